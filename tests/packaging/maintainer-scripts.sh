#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 Kolvane developers
# Runs the package's postinst and postrm on a build tree installed into a scratch root (DPKG_ROOT):
# configure makes the system user kolvane and gives it /etc/kolvane (0750), a second configure (an
# upgrade) changes nothing, and purge removes the logs but keeps a settings folder with files in it.
# Then the same without systemd-sysusers and systemd-tmpfiles, where adduser and install do it, in
# a mount namespace over a copy of /etc; and with neither, where the postinst says so.
# Needs root (the folder goes to another user); each part skips without its tools.
#   maintainer-scripts.sh CMAKE BUILD_DIR PACKAGING_DIR
set -u
cmake=$1 build=$2 scripts=$3

if [ "$(id -u)" -ne 0 ]; then
    echo "needs root to give /etc/kolvane to another user: skipped"
    exit 77
fi
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
status=0
ran=0
fail() { echo "FAIL: $*"; status=1; }

# Without systemd's tools: a PATH holding every command but them (and systemctl, so the host's
# manager is never asked to reload), /etc a copy without a kolvane user, in a mount namespace.
without_systemd() {
    if ! command -v adduser >/dev/null || ! command -v unshare >/dev/null; then
        echo "adduser or unshare is not installed: the run without systemd is skipped"
        return
    fi
    fallback=$root/fallback
    mkdir -p "$fallback/bin" "$fallback/bare"
    for tool in /usr/local/sbin/* /usr/local/bin/* /usr/sbin/* /usr/bin/* /sbin/* /bin/*; do
        name=${tool##*/}
        case $name in systemd-sysusers|systemd-tmpfiles|systemctl) continue ;; esac
        [ -e "$fallback/bin/$name" ] || ln -s "$tool" "$fallback/bin/$name"
        case $name in adduser|addgroup|useradd|groupadd) continue ;; esac
        [ -e "$fallback/bare/$name" ] || ln -s "$tool" "$fallback/bare/$name"
    done
    cp -a /etc "$fallback/etc"
    for db in passwd group shadow gshadow; do
        [ -f "$fallback/etc/$db" ] && sed -i '/^kolvane:/d' "$fallback/etc/$db"
    done
    rm -rf "$fallback/etc/kolvane"
    # shellcheck disable=SC2016
    env -u DPKG_ROOT unshare --mount sh -c '
        mount --make-rprivate / && mount --bind "$1/etc" /etc || { echo "no mount namespace"; exit 77; }
        for run in install upgrade; do
            PATH=$1/bin sh "$2/postinst" configure || { echo "postinst configure ($run) failed"; exit 1; }
        done
        echo "entry: $(getent passwd kolvane)"
        echo "count: $(grep -c "^kolvane:" /etc/passwd)"
        echo "folder: $(stat -c "%U:%G %a" /etc/kolvane 2>&1)"
        rm -rf /etc/kolvane
        sed -i "/^kolvane:/d" /etc/passwd /etc/group /etc/shadow /etc/gshadow
        PATH=$1/bare sh "$2/postinst" configure 2>&1 || echo "bare postinst failed"
        echo "bare folder: $(ls -d /etc/kolvane 2>&1)"
    ' sh "$fallback" "$scripts" >"$fallback/out" 2>&1
    case $? in
    0) ;;
    77) cat "$fallback/out"; echo "the run without systemd is skipped"; return ;;
    *) cat "$fallback/out"; fail "postinst without systemd"; return ;;
    esac
    ran=1
    entry=$(sed -n 's/^entry: //p' "$fallback/out")
    uid=$(echo "$entry" | cut -d: -f3)
    [ -n "$uid" ] && [ "$uid" -lt 1000 ] || fail "adduser made no system user kolvane: '$entry'"
    [ "$(echo "$entry" | cut -d: -f6)" = /nonexistent ] || fail "kolvane has a home: '$entry'"
    grep -qx 'count: 1' "$fallback/out" || fail "the upgrade without systemd made a second user kolvane"
    grep -qx 'folder: kolvane:kolvane 750' "$fallback/out" || fail "/etc/kolvane without systemd: $(grep '^folder' "$fallback/out")"
    grep -q 'kolvane: neither systemd-sysusers nor adduser' "$fallback/out" ||
        fail "with neither tool the postinst does not say so: $(cat "$fallback/out")"
    grep -q '^bare folder: .*No such file' "$fallback/out" || fail "with neither tool a folder was made all the same"
    grep -q 'bare postinst failed' "$fallback/out" && fail "with neither tool the postinst fails the installation"
}
without_systemd

if ! command -v systemd-sysusers >/dev/null || ! command -v systemd-tmpfiles >/dev/null; then
    echo "systemd-sysusers or systemd-tmpfiles is not installed: the run with them is skipped"
    [ $ran -eq 1 ] || exit 77
    exit $status
fi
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
