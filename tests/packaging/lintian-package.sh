#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 Kolvane developers
# Builds the Debian package from a build tree, as `cpack -G DEB` does, and holds it to lintian: an
# error or a warning fails, and so, for an optimised build, does a missing hardening feature (which
# lintian reports as information). The units must name the packaged executable, the AppStream
# metainfo must be in it, and it may depend on no Qt library that the executable does not link.
#   lintian-package.sh CPACK BUILD_DIR BUILD_TYPE COMPILER_ID
set -u
cpack=$1 build=$2 type=$3 compiler=$4

if ! command -v lintian >/dev/null; then
    echo "lintian is not installed: skipped"
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# -B keeps the package and its staging tree out of the build tree.
if ! "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log"
    echo "FAIL: cpack could not build the package"
    exit 1
fi
deb=$(ls "$work"/*.deb)
status=0

for unit in system/kolvane@.service user/kolvane.service; do
    if ! dpkg-deb --fsys-tarfile "$deb" | tar -xOf - "./usr/lib/systemd/$unit" 2>/dev/null |
            grep -q '^ExecStart=/usr/bin/kolvane --headless'; then
        echo "FAIL: /usr/lib/systemd/$unit is missing or does not start /usr/bin/kolvane --headless"
        status=1
    fi
done

dpkg-deb --contents "$deb" | grep -q ' \./usr/share/metainfo/org\.hadrell\.kolvane\.metainfo\.xml$' ||
    { echo "FAIL: the package does not install the AppStream metainfo"; status=1; }

# Every Qt library the package depends on is one the executable links (libqt6serialport6 is
# linked on Windows only).
dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/bin/kolvane >"$work/kolvane"
linked=$(readelf -d "$work/kolvane" | sed -n 's/.*Shared library: \[libQt6\([A-Za-z]*\)\.so\.6\].*/libqt6\1/p' | tr 'A-Z' 'a-z')
for package in $(dpkg-deb --field "$deb" Depends | tr ',|' '\n\n' | sed -n 's/^ *\(libqt6[a-z]*\)6\b.*/\1/p'); do
    echo "$linked" | grep -qx "$package" || { echo "FAIL: the package depends on ${package}6, which kolvane does not link"; status=1; }
done

lintian --display-info "$deb" >"$work/lintian.txt" 2>"$work/lintian.err"
case $? in
0|2) ;;  # 2: tags at the fail-on level, judged below
*) cat "$work/lintian.err"; echo "FAIL: lintian did not run"; exit 1 ;;
esac
cat "$work/lintian.txt"
if grep -q '^[EW]: ' "$work/lintian.txt"; then
    echo "FAIL: lintian reports errors or warnings"
    status=1
fi
case $type in
Release|RelWithDebInfo|MinSizeRel)
    # clang 14 has no fortified printf family (glibc's needs __builtin_va_arg_pack), so a clang
    # build reads as unfortified though it has the flag; the package is built with gcc.
    missing=$(grep '^I: .* hardening-' "$work/lintian.txt")
    [ "$compiler" = Clang ] && missing=$(printf '%s\n' "$missing" | grep -v 'hardening-no-fortify-functions')
    if [ -n "$missing" ]; then
        echo "FAIL: a $type build lacks the distribution's hardening"
        status=1
    fi
    ;;
esac
[ $status -eq 0 ] && echo "lintian: $(basename "$deb") is clean"
exit $status
