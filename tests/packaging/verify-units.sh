#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 Kolvane developers
# Installs a build tree into a scratch prefix and checks both systemd units as installed there:
# `systemd-analyze verify` (the executable exists, the manual page of Documentation= is found, no
# directive is unknown or malformed), and that the system unit's sandbox leaves open only what the
# gateway needs. Skipped where systemd-analyze is missing or cannot run.
#   verify-units.sh CMAKE BUILD_DIR
set -u
cmake=$1 build=$2

if ! command -v systemd-analyze >/dev/null; then
    echo "systemd-analyze is not installed: skipped"
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/run"
# The user manager wants a runtime directory even offline.
export XDG_RUNTIME_DIR="$work/run"

# verify prints what it finds and still exits 0 for some of it (an unknown key), so any output fails.
analyze_quietly() {  # analyze_quietly SYSTEMD-ANALYZE-ARGUMENTS...
    out=$(systemd-analyze "$@" 2>&1)
    rc=$?
    if [ $rc -ne 0 ] || [ -n "$out" ]; then
        printf '%s\n' "$out"
        return 1
    fi
}

printf '[Service]\nExecStart=/bin/true\n' >"$work/canary.service"
for scope in "" --user; do
    if ! analyze_quietly $scope verify "$work/canary.service" >"$work/canary.log"; then
        cat "$work/canary.log"
        echo "systemd-analyze $scope verify cannot run here: skipped"
        exit 77
    fi
done

if ! "$cmake" --install "$build" --prefix "$work/usr" >"$work/install.log" 2>&1; then
    cat "$work/install.log"
    echo "FAIL: the build tree does not install"
    exit 1
fi
export MANPATH="$work/usr/share/man"

status=0
system=$work/usr/lib/systemd/system/kolvane@.service
user=$work/usr/lib/systemd/user/kolvane.service
analyze_quietly verify "$system" || { echo "FAIL: kolvane@.service"; status=1; }
analyze_quietly --user verify "$user" || { echo "FAIL: kolvane.service"; status=1; }
# What the system unit's sandbox leaves open, each for a reason: the serial lines and pseudo-terminals
# (devices, the dialout group), hosts anywhere (network, IP addresses), name service (AF_UNIX),
# the host's file system read-only with the settings folder, Qt's reads below /proc/sys, the
# other instances' user, group-readable logs. Anything else systemd-analyze security marks as
# exposed is a lost directive.
accepted='RootDirectory=/RootImage= SupplementaryGroups= PrivateDevices= DeviceAllow=
RestrictAddressFamilies=~AF_UNIX RestrictAddressFamilies=~AF_(INET|INET6) PrivateNetwork=
IPAddressDeny= ProcSubset= PrivateUsers= UMask='
if ! systemd-analyze security --offline=yes --no-pager "$system" >"$work/security.log" 2>&1; then
    cat "$work/security.log"
    echo "FAIL: systemd-analyze security cannot judge kolvane@.service"
    status=1
fi
for exposed in $(awk '$1 == "✗" { print $2 }' "$work/security.log"); do
    case " $(echo $accepted) " in
    *" $exposed "*) ;;
    *) echo "FAIL: kolvane@.service leaves open: $(grep -F "✗ $exposed " "$work/security.log")"; status=1 ;;
    esac
done
[ $status -eq 0 ] && echo "both units verify; $(grep -o 'Overall exposure level.*' "$work/security.log")"
exit $status
