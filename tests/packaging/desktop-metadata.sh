#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 Kolvane developers
# The desktop's view of an installed build tree: the AppStream metainfo passes
# `appstreamcli validate` (pedantic, no network) under the name it is installed as, names the
# installed desktop entry, and shows only screenshots that exist in docs/screenshots; the icon is
# there at every size a panel, a menu or a launcher asks for. Skipped without appstreamcli.
#   desktop-metadata.sh CMAKE BUILD_DIR SOURCE_DIR
set -u
cmake=$1 build=$2 source=$3

if ! command -v appstreamcli >/dev/null; then
    echo "appstreamcli is not installed (package appstream): skipped"
    exit 77
fi
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
if ! "$cmake" --install "$build" --prefix "$root/usr" >"$root/install.log" 2>&1; then
    cat "$root/install.log"
    echo "FAIL: the build tree does not install"
    exit 1
fi
share=$root/usr/share
metainfo=$share/metainfo/org.hadrell.kolvane.metainfo.xml
status=0
fail() { echo "FAIL: $*"; status=1; }

if [ ! -f "$metainfo" ]; then
    echo "FAIL: no $metainfo installed"
    exit 1
fi
appstreamcli validate --no-net --pedantic --explain "$metainfo" || fail "appstreamcli validate"

desktop=$(sed -n 's:.*<launchable type="desktop-id">\(.*\)</launchable>.*:\1:p' "$metainfo")
[ -n "$desktop" ] && [ -f "$share/applications/$desktop" ] || fail "the launchable '$desktop' is not installed"

images=$(sed -n 's:.*<image[^>]*>\(.*\)</image>.*:\1:p' "$metainfo")
[ -n "$images" ] || fail "no screenshots"
for url in $images; do
    [ -f "$source/docs/screenshots/$(basename "$url")" ] || fail "screenshot $url is not in docs/screenshots"
    case $url in */docs/screenshots/*) ;; *) fail "screenshot $url does not point at docs/screenshots" ;; esac
done

# A PNG's width and height: the first two big-endian words of its IHDR chunk, at byte 16.
png_size() {
    od -An -tu1 -j16 -N8 "$1" | awk '{ print $1 * 16777216 + $2 * 65536 + $3 * 256 + $4 "x" $5 * 16777216 + $6 * 65536 + $7 * 256 + $8 }'
}
for size in 16 22 24 32 48 64 128 256; do
    icon=$share/icons/hicolor/${size}x$size/apps/kolvane.png
    if [ ! -f "$icon" ]; then
        fail "no ${size}x$size icon"
    elif [ "$(png_size "$icon")" != "${size}x$size" ]; then
        fail "$icon is $(png_size "$icon") pixels"
    fi
done

[ $status -eq 0 ] && echo "metainfo, desktop entry, screenshots and icons are in order"
exit $status
