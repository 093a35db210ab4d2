#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 Kolvane developers
# The gateway as a person at a terminal sees it: picocom runs in a tmux pane on the gateway's COM2,
# a real telnetd serves a shell on 127.0.0.1, and every check reads what the pane shows.
#
#   picocom_session.sh KOLVANE pty     COM2 is the gateway's own pseudo-terminal; picocom opens it
#                                      after the gateway has started, presses Enter for the prompt,
#                                      and runs a whole telnet session.
#   picocom_session.sh KOLVANE cable   COM2 is one end of a null-modem pair (socat); picocom sits on
#                                      the other end before the gateway starts, as on a real cable,
#                                      so the greeting is on the screen; SIGTERM then closes the link.
#
# Exit status 77 (skipped) when one of the programs is not installed.
set -uo pipefail

kolvane=${1:?usage: picocom_session.sh KOLVANE pty|cable}
mode=${2:-pty}
for tool in tmux picocom socat python3 /usr/sbin/telnetd; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
work=$(mktemp -d /tmp/kolvane-e2e.XXXXXX)
# The host's shell: bash gives line editing, so an arrow key shows its effect on the screen, and
# without start files its prompt is known.
host_shell=$work/host-shell
printf '#!/bin/sh\nPS1="kvhost\\$ " exec bash --norc --noprofile -i\n' > "$host_shell"
chmod 755 "$host_shell"
tmux_cmd=(tmux -S "$work/tmux.sock" -f "$work/tmux.conf")
pids=()

cleanup() {
    "${tmux_cmd[@]}" kill-server 2>/dev/null
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*"
    echo "--- screen ---"
    screen_text
    echo "--- gateway stderr ---"
    cat "$work/gateway.err" 2>/dev/null
    exit 1
}

screen_text() {
    "${tmux_cmd[@]}" capture-pane -p -t kv 2>/dev/null
}

# Polls the pane until a line matches the extended regex; 10 s at most.
expect_line() {
    local regex=$1 deadline=$((SECONDS + 10))
    while ((SECONDS < deadline)); do
        screen_text | grep -Eq -- "$regex" && return 0
        sleep 0.1
    done
    fail "no line on the screen matches: $regex"
}

type_keys() {  # tmux key names or literal text, as send-keys takes them
    "${tmux_cmd[@]}" send-keys -t kv "$@"
}

type_line() {
    "${tmux_cmd[@]}" send-keys -t kv -l "$1"
    "${tmux_cmd[@]}" send-keys -t kv Enter
}

wait_for_path() {
    local deadline=$((SECONDS + 10))
    until [ -e "$1" ]; do
        ((SECONDS < deadline)) || fail "$1 did not appear"
        sleep 0.05
    done
}

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

start_gateway() {  # the COM2 device
    mkdir -p "$work/config/Hadrell/Kolvane" "$work/runtime"
    chmod 700 "$work/runtime"
    printf '[General]\nComPort=1\nComDevice2=%s\nSerialAtStartup=1\nHandShake=0\nClearScreen=0\n' "$1" \
        > "$work/config/Hadrell/Kolvane/v1.0.conf"
    HOME=$work XDG_CONFIG_HOME=$work/config XDG_RUNTIME_DIR=$work/runtime QT_QPA_PLATFORM=offscreen \
        timeout 120 "$kolvane" >"$work/gateway.out" 2>"$work/gateway.err" &
    gateway=$!
    pids+=("$gateway")
}

start_terminal() {  # the device picocom opens
    # The pane stays when picocom ends, so the last screen can still be read.
    printf 'set -g remain-on-exit on\n' > "$work/tmux.conf"
    "${tmux_cmd[@]}" new-session -d -s kv -x 100 -y 40 "picocom -q '$1'" || fail "tmux did not start"
}

start_telnet_host() {
    port=$(free_port)
    socat TCP-LISTEN:"$port",bind=127.0.0.1,reuseaddr,fork \
        EXEC:"/usr/sbin/telnetd -h -E $host_shell",nofork 2>"$work/socat.err" &
    pids+=($!)
    local deadline=$((SECONDS + 10))
    until python3 -c 'import socket,sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1).close()' "$port" 2>/dev/null; do
        ((SECONDS < deadline)) || fail "the telnet host on port $port did not come up"
        sleep 0.1
    done
}

# Stops the gateway the way a service manager does and waits, bounded, for its orderly end.
stop_gateway() {
    kill -TERM "$gateway"
    local deadline=$((SECONDS + 10))
    while kill -0 "$gateway" 2>/dev/null; do
        ((SECONDS < deadline)) || fail "the gateway did not end within 10 s of SIGTERM"
        sleep 0.1
    done
    wait "$gateway"
    local status=$?
    [ "$status" -eq 0 ] || fail "the gateway ended with status $status after SIGTERM"
}

run_pty() {
    start_telnet_host
    start_gateway pty
    local device=$work/runtime/kolvane/COM2
    wait_for_path "$device"
    start_terminal "$device"
    # picocom empties the line's input queue when it opens it, greeting included: a person who
    # comes later presses Enter for a fresh prompt.
    sleep 0.5
    type_keys Enter
    expect_line '^TELNET >$'

    type_line "open 127.0.0.1:$port"
    expect_line '^Trying to connect to 127\.0\.0\.1\.\.\.$'
    expect_line '^kvhost[#$] ?$'   # the host's shell prompt

    type_line 'echo $((6 * 7))'
    expect_line '^42$'

    # Backspace goes to the host's line discipline: "kolx" loses its x before the shell reads it.
    type_keys -l 'echo kolx'
    type_keys BSpace
    type_line 'vane'
    expect_line '^kolvane$'

    # An arrow key's escape sequence reaches the host's line editor whole: two steps left, then an
    # insertion makes "lft" into "left".
    type_keys -l 'echo lft'
    type_keys Left Left
    type_line 'e'
    expect_line '^left$'

    # The host's terminal type is the one the gateway answered with (telnetd lower-cases it).
    type_line 'echo "type=$TERM"'
    expect_line '^type=(VT100|vt100)$'

    type_line 'exit'
    expect_line '^Telnet session closed\.\.\.$'
    expect_line '^TELNET >$'
    # Back at the gateway's own command line: a line that is no command earns the prompt again.
    type_line 'help'
    expect_line '^TELNET >help$'

    # The closing text reaches the screen before the pseudo-terminal goes away.
    stop_gateway
    expect_line '^Serial connection closed$'
    [ ! -e "$device" ] || fail "the link $device is still there after the gateway ended"
}

run_cable() {
    socat PTY,link="$work/gateway-end",raw,echo=0 PTY,link="$work/terminal-end",raw,echo=0 \
        2>"$work/nullmodem.err" &
    pids+=($!)
    wait_for_path "$work/gateway-end"
    wait_for_path "$work/terminal-end"
    start_terminal "$work/terminal-end"
    sleep 0.5
    start_gateway "$work/gateway-end"
    expect_line '^KOLVANE v1\.0$'
    expect_line '^\(.+//\./COM2\)$'
    expect_line '^TELNET >$'
    # The command line echoes what is typed.
    type_line 'no such command'
    expect_line '^TELNET >no such command$'

    stop_gateway
    expect_line '^Serial connection closed$'
}

case "$mode" in
pty) run_pty ;;
cable) run_cable ;;
*) echo "unknown mode $mode"; exit 2 ;;
esac
echo "PASS ($mode)"
