#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 Kolvane developers
# Builds Qt's base module for 64-bit Windows with mingw-w64, once, into a cache outside the tree,
# and prints the install prefix. The cache is keyed by Qt's version and these options, so a change
# of either builds anew and an unchanged one is reused in seconds.
#   packaging/windows/qt-mingw.sh            prints the prefix (building it when missing)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
jobs=$(nproc)

qt_options=(
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF
    # The source tarball lacks the tablet header; the windows platform plugin needs OpenGL in 6.4.
    -DFEATURE_tabletevent=OFF -DFEATURE_opengl=ON -DINPUT_opengl=desktop
    -DFEATURE_sql=OFF -DFEATURE_dbus=OFF -DFEATURE_printsupport=OFF -DFEATURE_concurrent=OFF
    -DFEATURE_openssl=OFF -DFEATURE_testlib=ON -DFEATURE_network=ON -DFEATURE_xml=ON
)

cache_root=${KOLVANE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kolvane}
mkdir -p "$cache_root"

# The source comes from the distribution's own archive: a deb-src twin of the existing apt source
# entry, so no host name is written here.
fetch_source() {
    local dir=$cache_root/src
    mkdir -p "$dir"
    if ! ls "$dir"/qt6-base_*.orig.tar.* >/dev/null 2>&1; then
        local sudo=""
        [ "$(id -u)" -ne 0 ] && sudo=sudo
        local twin=/etc/apt/sources.list.d/kolvane-deb-src.sources
        if [ ! -e "$twin" ]; then
            local src
            src=$(ls /etc/apt/sources.list.d/*.sources 2>/dev/null | grep -v kolvane | head -1 || true)
            if [ -n "$src" ]; then
                sed 's/^Types:.*/Types: deb-src/' "$src" | $sudo tee "$twin" >/dev/null
            elif [ -e /etc/apt/sources.list ]; then
                grep '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' | $sudo tee "${twin%.sources}.list" >/dev/null
            fi
            $sudo apt-get update -qq
        fi
        (cd "$dir" && apt-get source --download-only -qq qt6-base >&2)
    fi
    ls "$dir"/qt6-base_*.orig.tar.* | head -1
}

tarball=$(fetch_source)
version=$(basename "$tarball" | sed -E 's/^qt6-base_([0-9.]+).*/\1/')
key=$( (echo "$version"; printf '%s\n' "${qt_options[@]}"; cat "$here/mingw-toolchain.cmake") | sha256sum | cut -c1-12)
prefix=$cache_root/qt-$version-mingw-$key
if [ -e "$prefix/.complete" ]; then
    echo "$prefix"
    exit 0
fi

work=$cache_root/build-qt-$key
rm -rf "$work" "$prefix"
mkdir -p "$work"
echo "Building Qt $version for Windows (about an hour of CPU time, once) in $work" >&2
tar -xf "$tarball" -C "$work"
srcdir=$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -1)
KOLVANE_WINDOWS_PREFIX=$prefix cmake -S "$srcdir" -B "$work/build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$here/mingw-toolchain.cmake" -DCMAKE_INSTALL_PREFIX="$prefix" \
    "${qt_options[@]}" >"$work/configure.log" 2>&1 || { tail -40 "$work/configure.log" >&2; exit 1; }
cmake --build "$work/build" -j "$jobs" >"$work/build.log" 2>&1 || { grep -m20 -B2 -A8 'error' "$work/build.log" >&2; exit 1; }
cmake --install "$work/build" >"$work/install.log" 2>&1
touch "$prefix/.complete"
rm -rf "$work"
echo "$prefix"
