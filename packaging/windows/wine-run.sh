#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 Kolvane developers
# Runs a Windows executable of this build under wine64: the emulator CTest puts before every test
# of the Windows suite. Environment: KOLVANE_WINDOWS_PREFIX (the Qt for mingw), WINEPREFIX (made on
# first use; default build-windows/wine beside this build). The DLLs are found through WINEPATH:
# Qt's, and the mingw runtime's.
set -euo pipefail
: "${KOLVANE_WINDOWS_PREFIX:?the Qt for mingw: packaging/windows/qt-mingw.sh prints it}"
export WINEPREFIX=${WINEPREFIX:-$(cd "$(dirname "$0")/../.." && pwd)/build-windows/wine}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}   # no Mono or Gecko install dialogs
windows_path() { local p; p=$(realpath -m "$1"); echo "Z:${p//\//\\}"; }
runtime=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=libstdc++-6.dll)")
pthread=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=libwinpthread-1.dll)")
export WINEPATH="$(windows_path "$KOLVANE_WINDOWS_PREFIX/bin");$(windows_path "$runtime");$(windows_path "$pthread")"
export QT_PLUGIN_PATH=$(windows_path "$KOLVANE_WINDOWS_PREFIX/plugins")
if [ ! -e "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$WINEPREFIX"
    /usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1 || true
    /usr/lib/wine/wineserver -w || true
fi
exec /usr/lib/wine/wine64 "$@"
