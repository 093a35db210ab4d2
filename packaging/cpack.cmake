# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 Kolvane developers
# The Debian package: `cpack -G DEB` in the build directory gives kolvane_1.0_<arch>.deb for /usr.
set(CPACK_PACKAGE_NAME kolvane)
set(CPACK_PACKAGE_VENDOR "Hadrell")
set(CPACK_PACKAGE_CONTACT "Kolvane developers <kolvane@hadrell.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "serial-line-to-telnet gateway for character terminals")
set(CPACK_PACKAGE_DESCRIPTION "A character terminal on a serial port, or on a pseudo-terminal,
gets the prompt TELNET >, types open host[:port], and works on that host
through the gateway. The gateway takes the telnet commands out of the
host's data and answers its option negotiation (terminal type, echo,
window size, terminal speed) on the terminal's behalf. One small window
with five pages; it also runs without a display, as a systemd user unit
or as one system service per serial line (kolvane@COM1 ...).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries it links come from dpkg-shlibdeps; what Qt loads at run time must be named here.
# The xcb and offscreen platform plugins ship in libqt6gui6 itself; the window's font does not.
# adduser: the postinst makes the service user with it where systemd-sysusers is missing.
find_program(DPKG_SHLIBDEPS_EXECUTABLE dpkg-shlibdeps)
if(DPKG_SHLIBDEPS_EXECUTABLE)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-liberation2, adduser")
else()
  # Without dpkg-dev: the libraries it links, at the versions of Debian 12.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libstdc++6 (>= 11), libgcc-s1, libqt6core6 (>= 6.4.0), \
libqt6gui6 (>= 6.4.0), libqt6widgets6 (>= 6.4.0), libssh-4 (>= 0.10.0), libsystemd0 (>= 252), \
fonts-liberation2, adduser")
endif()
# The system user and /etc/kolvane of the kolvane@ services, made at installation.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/postinst ${CMAKE_CURRENT_LIST_DIR}/postrm
    ${CMAKE_CURRENT_LIST_DIR}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "picocom, socat, inetutils-telnetd")

include(CPack)
