#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 Kolvane developers
# Sets up kolvane on a Debian 12 machine: installs what is missing, builds, then
#   ./setup.sh run    starts the gateway
#   ./setup.sh test   runs the whole test suite (ctest), also under AddressSanitizer and UBSan
#   ./setup.sh windows  cross-builds the Windows build (build-windows/kolvane/, kolvane.zip) with
#                       mingw-w64 and a Qt built for it once into a cache, and runs its tests under wine
set -euo pipefail
cd "$(dirname "$0")"

mode=${1:-run}
jobs=$(nproc)

build_packages=(build-essential cmake ninja-build pkg-config qt6-base-dev qt6-serialport-dev libssh-dev
                libsystemd-dev qt6-qpa-plugins fonts-liberation2)
# dpkg-dev, lintian and systemd (systemd-analyze): the package and unit tests in tests/packaging.
# openssh-server and openssh-client: the ssh tests' own sshd and the ssh bench's peer.
# appstream (appstreamcli): the metainfo check in tests/packaging. x11-utils (xprop): the window's
# hints read back from the X server in tests/gateway. prometheus: its promtool checks the metrics file.
# lrzsz: sz and rz for the ZMODEM transfer through a session with a character set chosen.
# asciinema: plays the session records back in tests/record.
test_packages=(clang libclang-rt-14-dev python3 socat inetutils-telnetd picocom tmux ser2net xvfb xauth prometheus
               dpkg-dev lintian systemd openssh-server openssh-client appstream x11-utils lrzsz asciinema)

# Installed, or provided by an installed package: dpkg-query knows a virtual package only by the
# packages that provide it, so asking for its own status would install it again on every run.
# The Windows build: the mingw-w64 cross compiler (posix threads), wine64 to run its tests, Xvfb for
# the window of its black-box test.
windows_packages=(g++-mingw-w64-x86-64-posix mingw-w64-tools wine64 xvfb xauth ninja-build python3)

installed() {
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed" && return 0
    dpkg-query -W -f='${Status}|${Provides}\n' 2>/dev/null | awk -F'|' -v name="$1" '
        $1 == "install ok installed" {
            n = split($2, provided, /, */)
            for (i = 1; i <= n; i++) { sub(/ .*/, "", provided[i]); if (provided[i] == name) found = 1 }
        }
        END { exit !found }'
}

install_missing() {
    local missing=()
    for pkg in "$@"; do
        installed "$pkg" || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo=sudo
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

build() {  # build DIR [cmake args...]
    local dir=$1; shift
    cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
}

case "$mode" in
run)
    install_missing "${build_packages[@]}"
    build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF
    if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}${QT_QPA_PLATFORM:-}" ]; then
        echo "No display: the gateway runs headless (QT_QPA_PLATFORM=offscreen); stop it with Ctrl+C."
        export QT_QPA_PLATFORM=offscreen
    fi
    exec ./build/kolvane
    ;;
test)
    install_missing "${build_packages[@]}" "${test_packages[@]}"
    export QT_QPA_PLATFORM=offscreen
    build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
    ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600
    # The same suite with the sanitizers, and the fuzz targets replaying their corpora.
    CC=clang CXX=clang++ build build-asan -DCMAKE_BUILD_TYPE=Debug -DKOLVANE_SANITIZE=ON -DKOLVANE_FUZZ=ON
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0 \
        ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 900
    ;;
windows)
    install_missing "${build_packages[@]}" "${windows_packages[@]}"
    KOLVANE_WINDOWS_PREFIX=$(packaging/windows/qt-mingw.sh)
    export KOLVANE_WINDOWS_PREFIX
    build build-windows -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_TOOLCHAIN_FILE="$PWD/packaging/windows/mingw-toolchain.cmake" \
        -DCMAKE_PREFIX_PATH="$KOLVANE_WINDOWS_PREFIX" -DQT_HOST_PATH=/usr \
        -DCMAKE_CROSSCOMPILING_EMULATOR="$PWD/packaging/windows/wine-run.sh"
    ctest --test-dir build-windows --output-on-failure -j "$jobs" --timeout 600
    ;;
*)
    echo "usage: $0 run|test|windows" >&2
    exit 2
    ;;
esac
