#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 Kolvane developers
# Takes the README's screenshots: the gateway on a private X server (Xvfb), one picture per page of
# the window and one of the help window, each cropped to its window.
#
#   tools/screenshots.sh [BUILD_DIR [OUT_DIR]]      default: build docs/screenshots
#
# Needs xvfb, xdotool and imagemagick. The gateway runs with settings of its own (COM2 on a
# pseudo-terminal, one favorite host), so the pictures never show the user's settings. The Serial
# link page is taken with the link closed; the other pages in a second run that opens the link at
# start-up, so they show a working gateway and the status log has something to say.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
out=${2:-docs/screenshots}
kolvane=$build/kolvane
[ -x "$kolvane" ] || { echo "no gateway at $kolvane: build it first" >&2; exit 1; }
for tool in Xvfb xdotool import compare; do
    command -v "$tool" >/dev/null || { echo "$tool is missing: apt-get install xvfb xdotool imagemagick" >&2; exit 1; }
done
mkdir -p "$out"

work=$(mktemp -d /tmp/kv.XXXX)   # short: its path shows in the status log
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

# The window was laid out at 96 dpi: 8 point is 11 pixels there.
Xvfb -displayfd 3 -screen 0 1024x768x24 -dpi 96 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "Xvfb did not start:" >&2; cat "$work/xvfb.log" >&2; exit 1; }
export DISPLAY=:$(cat "$work/display")

window_named() {
    timeout 10 xdotool search --sync --onlyvisible --name "$1" | head -1
}

shoot() {  # WINDOW FILE
    import -window "$1" "$2"
}

click() {  # WINDOW X Y, in the window's own pixels
    xdotool mousemove --window "$1" "$2" "$3" click 1
}

# Starts the gateway with the given settings lines and waits for its window in $main.
start_gateway() {
    rm -rf "$work/config" "$work/runtime"
    mkdir -p "$work/config/Hadrell/Kolvane" "$work/runtime"
    chmod 700 "$work/runtime"
    printf '[General]\nComPort=1\nComDevice2=pty\nFavorite0=myhost\nIPaddress=myhost\n%s\n' "$1" \
        > "$work/config/Hadrell/Kolvane/v1.0.conf"
    HOME=$work XDG_CONFIG_HOME=$work/config XDG_RUNTIME_DIR=$work/runtime \
        timeout 120 "$kolvane" >"$work/gateway.out" 2>"$work/gateway.err" &
    gateway=$!
    pids+=("$gateway")
    main=$(window_named '^Kolvane v1\.0$')
    [ -n "$main" ] || { echo "the gateway's window did not appear:" >&2; cat "$work/gateway.err" >&2; exit 1; }
    sleep 0.5   # the first paint
    # No window manager: keyboard focus goes where it is put, and stays off the pointer's way.
    xdotool mousemove --window "$main" 4 300
    xdotool windowfocus --sync "$main"
}

stop_gateway() {
    kill -TERM "$gateway"
    wait "$gateway" || true
}

# Ctrl+Tab moves to the next page; waits until the window's picture has changed.
next_page() {
    shoot "$main" "$work/before.png"
    xdotool key ctrl+Tab
    for _ in $(seq 50); do
        sleep 0.1
        shoot "$main" "$work/after.png"
        [ "$(compare -metric AE "$work/before.png" "$work/after.png" null: 2>&1 || true)" != 0 ] && return 0
    done
    echo "the page did not change on Ctrl+Tab" >&2
    exit 1
}

# The Serial link page as the operator first sees it, with the link closed and every setting open.
start_gateway SerialAtStartup=0
shoot "$main" "$out/serial-link.png"
stop_gateway

# The other pages with the link open, so the status log and the buttons show a working gateway.
start_gateway SerialAtStartup=1
for page in telnet-settings status-log options about; do
    next_page
    shoot "$main" "$out/$page.png"
done

# "Help" is at 288,276 (75 x 25) on the window.
click "$main" 325 288
help=$(window_named '^Kolvane v1\.0 Help$')
[ -n "$help" ] || { echo "the help window did not appear" >&2; exit 1; }
sleep 0.5
shoot "$help" "$out/help.png"
stop_gateway
echo "screenshots written to $out:" $(cd "$out" && ls serial-link.png telnet-settings.png status-log.png options.png about.png help.png)
