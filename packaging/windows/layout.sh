#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 Kolvane developers
# Lays out the Windows build's folder: kolvane.exe with every DLL it loads that Windows itself does
# not ship (Qt's and the mingw runtime's, found by walking the import tables), the Qt plugins it
# needs, a qt.conf that points Qt at them, and the documents; then zips the folder.
#   packaging/windows/layout.sh BUILD_DIR QT_PREFIX     makes BUILD_DIR/kolvane/ and BUILD_DIR/kolvane.zip
set -euo pipefail
build=$(realpath "$1")
qt=$(realpath "$2")
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
out=$build/kolvane
objdump=x86_64-w64-mingw32-objdump
gxx=x86_64-w64-mingw32-g++-posix

# Where the non-system DLLs come from, in the order they are looked up.
search=("$qt/bin"
        "$(dirname "$($gxx -print-file-name=libstdc++-6.dll)")"
        "$(dirname "$($gxx -print-file-name=libwinpthread-1.dll)")")
plugins=(platforms/qwindows.dll platforms/qoffscreen.dll styles/qwindowsvistastyle.dll imageformats/qico.dll)

[ -e "$build/kolvane.exe" ] || { echo "layout.sh: $build/kolvane.exe is missing; build it first" >&2; exit 1; }
rm -rf "$out" "$build/kolvane.zip"
mkdir -p "$out"
# The build keeps its debugging symbols; the folder's copy goes without them.
x86_64-w64-mingw32-strip --strip-debug -o "$out/kolvane.exe" "$build/kolvane.exe"
cp "$source_dir/README.md" "$source_dir/ui/help/TERMINAL.html" "$out/"
cp "$source_dir/LICENSE" "$out/LICENSE.txt"
for plugin in "${plugins[@]}"; do
    [ -e "$qt/plugins/$plugin" ] || continue
    mkdir -p "$out/plugins/$(dirname "$plugin")"
    cp "$qt/plugins/$plugin" "$out/plugins/$plugin"
done
# Qt would derive its prefix from Qt6Core.dll's place and find plugins/ there by itself; the file
# makes the folder the prefix outright, however Qt's own guess changes.
printf '[Paths]\nPrefix = .\nPlugins = plugins\n' >"$out/qt.conf"

# The import tables, walked from the exe and the plugins; a name found in none of the search
# folders is one of Windows' own (KERNEL32, USER32, WS2_32, ...) and stays out.
find_dll() {
    local name=$1 dir hit
    for dir in "${search[@]}"; do
        hit=$(find "$dir" -maxdepth 1 -iname "$name" -print -quit)
        [ -n "$hit" ] && { echo "$hit"; return 0; }
    done
    return 1
}
declare -A seen=()
queue=("$out/kolvane.exe")
while IFS= read -r -d '' plugin; do queue+=("$plugin"); done < <(find "$out/plugins" -name '*.dll' -print0)
while [ ${#queue[@]} -gt 0 ]; do
    file=${queue[0]}; queue=("${queue[@]:1}")
    while read -r name; do
        key=${name,,}
        [ -n "${seen[$key]:-}" ] && continue
        seen[$key]=1
        if dll=$(find_dll "$name"); then
            cp "$dll" "$out/"
            queue+=("$out/$(basename "$dll")")
        fi
    done < <($objdump -p "$file" | sed -n 's/^\s*DLL Name: //p')
done

(cd "$build" && python3 -c '
import os, zipfile
with zipfile.ZipFile("kolvane.zip", "w", zipfile.ZIP_DEFLATED) as z:
    for root, dirs, files in os.walk("kolvane"):
        dirs.sort()
        for name in sorted(files):
            z.write(os.path.join(root, name))
')
echo "$out: $(find "$out" -type f | wc -l) files, $(du -sh "$out" | cut -f1); $build/kolvane.zip: $(du -sh "$build/kolvane.zip" | cut -f1)"
