# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 Kolvane developers
# The distribution's hardening for optimised builds (the package is built from one): stack
# protector, fortified libc calls, format checks, a read-only GOT bound at start-up, and a
# position-independent executable. The flags come from dpkg-buildflags with every hardening feature
# on, when it is installed; only the hardening ones are taken, since the optimisation level and
# debug information are the build type's. Sanitizer builds stay as they are: ASan and fortified
# functions get in each other's way.
set(kolvane_hardening_compile -fstack-protector-strong -Wformat -Werror=format-security -D_FORTIFY_SOURCE=2)
set(kolvane_hardening_link -Wl,-z,relro -Wl,-z,now)

if(WIN32)
  # mingw-w64: the stack protector (with its own runtime, linked in), and an executable that may be
  # loaded anywhere with data never executed (ASLR, DEP).
  set(kolvane_hardening_compile -fstack-protector-strong -Wformat -Werror=format-security)
  set(kolvane_hardening_link -fstack-protector-strong -static-libgcc -Wl,--dynamicbase -Wl,--nxcompat
      -Wl,--high-entropy-va)
else()
  find_program(DPKG_BUILDFLAGS_EXECUTABLE dpkg-buildflags)
endif()
if(DPKG_BUILDFLAGS_EXECUTABLE)
  function(kolvane_buildflags variable pattern out)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                            ${DPKG_BUILDFLAGS_EXECUTABLE} --get ${variable}
                    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    list(FILTER flags INCLUDE REGEX "${pattern}")
    if(status EQUAL 0)
      set(${out} ${flags} PARENT_SCOPE)
    endif()
  endfunction()
  set(compile_pattern "^(-fstack-protector|-fstack-clash-protection|-fcf-protection|-mbranch-protection|-Wformat|-Werror=format|-[DU]_FORTIFY_SOURCE)")
  kolvane_buildflags(CXXFLAGS "${compile_pattern}" cxxflags)
  kolvane_buildflags(CPPFLAGS "${compile_pattern}" cppflags)
  kolvane_buildflags(LDFLAGS "^-Wl,-z," ldflags)
  if(DEFINED cxxflags AND DEFINED cppflags AND DEFINED ldflags)
    set(kolvane_hardening_compile ${cxxflags} ${cppflags})
    set(kolvane_hardening_link ${ldflags})
  endif()
endif()

if(NOT KOLVANE_SANITIZE AND NOT KOLVANE_FUZZ)
  set(optimised $<CONFIG:Release,RelWithDebInfo,MinSizeRel>)
  add_compile_options("$<${optimised}:${kolvane_hardening_compile}>")
  add_link_options("$<${optimised}:${kolvane_hardening_link}>")
  if(NOT WIN32)
    set(CMAKE_POSITION_INDEPENDENT_CODE ON)
    include(CheckPIESupported)
    check_pie_supported()
    set(pie -pie)
  endif()
  string(JOIN " " shown ${kolvane_hardening_compile} ${kolvane_hardening_link} ${pie})
  message(STATUS "Hardening of optimised builds: ${shown}")
endif()
