# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 Kolvane developers
# Run by `cmake --install` and by cpack after everything else is in place (packaging is the last
# folder added), with CMAKE_INSTALL_PREFIX the prefix of this install and DESTDIR the staging root.
set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")

# The systemd units, with ExecStart= naming the executable under this install's prefix.
set(KOLVANE_EXECUTABLE "${CMAKE_INSTALL_PREFIX}/${KOLVANE_EXECUTABLE_NAME}")
foreach(unit IN ITEMS user/kolvane.service system/kolvane@.service)
  get_filename_component(name "${unit}" NAME)
  set(target "${root}/lib/systemd/${unit}")
  message(STATUS "Installing: ${target}")
  configure_file("${KOLVANE_PACKAGING_DIR}/${name}.in" "${target}" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${target}")
endforeach()

# A stripped executable also loses the compiler's version notes, as dh_strip does it.
if(CMAKE_INSTALL_DO_STRIP AND KOLVANE_OBJCOPY)
  execute_process(COMMAND "${KOLVANE_OBJCOPY}" --remove-section=.comment --remove-section=.note
                          "${root}/${KOLVANE_EXECUTABLE_NAME}"
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "objcopy could not tidy ${root}/${KOLVANE_EXECUTABLE_NAME}")
  endif()
endif()

# A commented example settings file for the kolvane@ services, in /etc/kolvane for a /usr install
# (the package's prefix) and under <prefix>/etc otherwise. The package marks it a conffile.
# file(INSTALL) puts DESTDIR in front of the destination itself.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(etc "/etc")
else()
  set(etc "${CMAKE_INSTALL_PREFIX}/etc")
endif()
file(INSTALL "${KOLVANE_PACKAGING_DIR}/example.conf" DESTINATION "${etc}/kolvane"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
