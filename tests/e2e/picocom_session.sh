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
#   picocom_session.sh KOLVANE ssh     as pty, but "ssh 127.0.0.1:PORT" to an OpenSSH sshd of the
#                                      test's own (host key, config, authorized_keys, pid file): the
#                                      host key question, the gateway's own key authorised from the
#                                      line it logs, a shell, exit, a second session without the
#                                      question, and SIGTERM in it.
#
# Exit status 77 (skipped) when one of the programs is not installed, or sshd cannot run here.
set -uo pipefail

kolvane=${1:?usage: picocom_session.sh KOLVANE pty|cable}
mode=${2:-pty}
case "$mode" in
ssh) tools=(tmux picocom python3 /usr/sbin/sshd ssh-keygen) ;;
*) tools=(tmux picocom socat python3 /usr/sbin/telnetd) ;;
esac
for tool in "${tools[@]}"; do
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

# An sshd of the test's own on 127.0.0.1: every login gets the host shell above, whatever the
# user's own shell and start files say.
start_ssh_host() {
    port=$(free_port)
    local dir=$work/sshd
    mkdir -p "$dir"
    ssh-keygen -q -t ed25519 -N '' -C kvtest -f "$dir/host_ed25519" || fail "ssh-keygen did not make a host key"
    : > "$dir/authorized_keys"
    printf '%s\n' "Port $port" "ListenAddress 127.0.0.1" "HostKey $dir/host_ed25519" "PidFile $dir/sshd.pid" \
        "AuthorizedKeysFile $dir/authorized_keys" "PermitRootLogin prohibit-password" "UsePAM no" "StrictModes no" \
        "PasswordAuthentication no" "KbdInteractiveAuthentication no" "PrintMotd no" "PrintLastLog no" \
        "ForceCommand $host_shell" > "$dir/sshd_config"
    [ "$(id -u)" -ne 0 ] || mkdir -p /run/sshd   # privilege separation's folder, made at boot elsewhere
    /usr/sbin/sshd -D -e -f "$dir/sshd_config" 2>"$work/sshd.err" &
    local sshd=$!
    pids+=("$sshd")
    local deadline=$((SECONDS + 10))
    until python3 -c 'import socket,sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1).close()' "$port" 2>/dev/null; do
        if ! kill -0 "$sshd" 2>/dev/null || ((SECONDS >= deadline)); then
            echo "SKIP: sshd cannot run here:"
            cat "$work/sshd.err"
            exit 77
        fi
        sleep 0.1
    done
}

# Waits, bounded, for the line the gateway logs with its new public key, and authorises it.
authorise_gateway_key() {
    local deadline=$((SECONDS + 10)) line
    until line=$(grep -m1 -o 'ssh-ed25519 .*' "$work/gateway.err"); do
        ((SECONDS < deadline)) || fail "the gateway logged no public key"
        sleep 0.1
    done
    echo "$line" >> "$work/sshd/authorized_keys"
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

# A line typed at the host's shell, edited on the way: a sum, Backspace (DEL, picocom's key) that
# reaches the host's line discipline, so "kolx" loses its x before the shell reads it, and an arrow
# key's escape sequence that reaches the host's line editor whole (two steps left, then an
# insertion makes "lft" into "left").
type_at_the_host_shell() {
    type_line 'echo $((6 * 7))'
    expect_line '^42$'
    type_keys -l 'echo kolx'
    type_keys BSpace
    type_line 'vane'
    expect_line '^kolvane$'
    type_keys -l 'echo lft'
    type_keys Left Left
    type_line 'e'
    expect_line '^left$'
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

    type_at_the_host_shell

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

# The same person at the same prompt, on an ssh host.
run_ssh() {
    start_ssh_host
    start_gateway pty
    local device=$work/runtime/kolvane/COM2
    local known_hosts=$work/config/Hadrell/Kolvane/known_hosts
    wait_for_path "$device"
    start_terminal "$device"
    sleep 0.5
    type_keys Enter
    expect_line '^TELNET >$'

    type_line "ssh 127.0.0.1:$port"
    expect_line '^Trying to connect to 127\.0\.0\.1\.\.\.$'
    expect_line '^ssh-ed25519 key fingerprint is SHA256:'
    expect_line '^Accept this host key\? \(yes/no\)'
    authorise_gateway_key
    type_line 'yes'
    expect_line '^kvhost[#$] ?$'
    ssh-keygen -F "[127.0.0.1]:$port" -f "$known_hosts" >/dev/null || fail "the host key is not in $known_hosts"

    type_at_the_host_shell
    # The pty the host was asked for: the configured type and the w and h fields' size.
    type_line 'echo "type=$TERM size=$(stty size)"'
    expect_line '^type=VT100 size=24 80$'

    type_line 'exit'
    expect_line '^SSH session closed\.\.\.$'
    expect_line '^TELNET >$'

    # The key is known now: no question, straight to the shell.
    type_line 'clear'
    expect_line '^TELNET >clear$'
    type_line "ssh 127.0.0.1:$port"
    expect_line '^kvhost[#$] ?$'
    local asked
    asked=$("${tmux_cmd[@]}" capture-pane -p -S -200 -t kv | grep -c 'Accept this host key')
    [ "$asked" -eq 1 ] || fail "the host key was asked about $asked times"
    type_line 'echo second'
    expect_line '^second$'

    stop_gateway
    expect_line '^Serial connection closed$'
    [ "$(grep -c . "$known_hosts")" -eq 1 ] || fail "known_hosts holds more than the one key"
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
ssh) run_ssh ;;
*) echo "unknown mode $mode"; exit 2 ;;
esac
echo "PASS ($mode)"
