#!/usr/bin/env bash
# Sets up kolvane on a Debian 12 machine: installs what is missing, builds, then
#   ./setup.sh run    starts the gateway
#   ./setup.sh test   runs the whole test suite (ctest), also under AddressSanitizer and UBSan
set -euo pipefail
cd "$(dirname "$0")"

mode=${1:-run}
jobs=$(nproc)

build_packages=(build-essential cmake ninja-build pkg-config qt6-base-dev qt6-serialport-dev libssh-dev
                libqt6serialport6-dev qt6-qpa-plugins fonts-liberation2)
test_packages=(clang libclang-rt-14-dev python3 socat inetutils-telnetd picocom tmux ser2net xvfb xauth
               openssh-server openssh-client)

install_missing() {
    local missing=()
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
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
*)
    echo "usage: $0 run|test" >&2
    exit 2
    ;;
esac
