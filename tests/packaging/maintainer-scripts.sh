#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 Kolvane developers
# Runs the package's postinst and postrm on a build tree installed into a scratch root (DPKG_ROOT):
# configure makes the system user kolvane and gives it /etc/kolvane (0750), a second configure (an
# upgrade) changes nothing, and purge removes the logs but keeps a settings folder with files in it.
# Needs root (the folder goes to another user) and systemd-sysusers; skipped otherwise.
#   maintainer-scripts.sh CMAKE BUILD_DIR PACKAGING_DIR
set -u
cmake=$1 build=$2 scripts=$3

if [ "$(id -u)" -ne 0 ]; then
    echo "needs root to give /etc/kolvane to another user: skipped"
    exit 77
fi
if ! command -v systemd-sysusers >/dev/null || ! command -v systemd-tmpfiles >/dev/null; then
    echo "systemd-sysusers or systemd-tmpfiles is not installed: skipped"
    exit 77
fi
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
if ! "$cmake" --install "$build" --prefix "$root/usr" >"$root/install.log" 2>&1; then
    cat "$root/install.log"
    echo "FAIL: the build tree does not install"
    exit 1
fi
# The root's own account database, with root alone in it.
mkdir -p "$root/etc"
echo 'root:x:0:0:root:/root:/bin/sh' >"$root/etc/passwd"
echo 'root:x:0:' >"$root/etc/group"
export DPKG_ROOT=$root
status=0
fail() { echo "FAIL: $*"; status=1; }

folder_state() { stat -c '%u:%g %a' "$root/etc/kolvane" 2>/dev/null; }

for run in install upgrade; do
    if ! sh "$scripts/postinst" configure >"$root/postinst.log" 2>&1; then
        cat "$root/postinst.log"
        echo "FAIL: postinst configure ($run)"
        exit 1
    fi
    entry=$(grep '^kolvane:' "$root/etc/passwd" 2>/dev/null)
    uid=$(echo "$entry" | cut -d: -f3) gid=$(echo "$entry" | cut -d: -f4)
    [ -n "$uid" ] && [ "$uid" -lt 1000 ] || fail "no system user kolvane after the $run: '$entry'"
    [ "$(echo "$entry" | cut -d: -f6)" = /nonexistent ] || fail "kolvane has a home: '$entry'"
    [ "$(folder_state)" = "$uid:$gid 750" ] || fail "/etc/kolvane after the $run: '$(folder_state)', not $uid:$gid 750"
    [ "$(grep -c '^kolvane:' "$root/etc/passwd")" -eq 1 ] || fail "the $run made a second user kolvane"
done

mkdir -p "$root/var/log/kolvane" && : >"$root/var/log/kolvane/COM1.log"
: >"$root/etc/kolvane/COM1.conf"
sh "$scripts/postrm" purge || fail "postrm purge"
[ ! -e "$root/var/log/kolvane" ] || fail "purge kept /var/log/kolvane"
[ -e "$root/etc/kolvane/COM1.conf" ] || fail "purge removed the administrator's settings"
rm "$root/etc/kolvane/COM1.conf"
sh "$scripts/postrm" purge || fail "postrm purge"
[ ! -e "$root/etc/kolvane" ] || fail "purge kept an empty /etc/kolvane"

[ $status -eq 0 ] && echo "postinst and postrm work on a scratch root"
exit $status
