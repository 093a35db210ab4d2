#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 Kolvane developers
# Runs a Windows executable of this build under wine64: the emulator CTest puts before every test
# of the Windows suite. Environment: KOLVANE_WINDOWS_PREFIX (the Qt for mingw), WINEPREFIX (made on
# first use; default build-windows/wine beside this build). The DLLs are found through WINEPATH:
# Qt's, and the mingw runtime's; KOLVANE_WINE_BARE=1 leaves that path and Qt's plugin path out, so
# a program of the laid-out folder finds only what the folder holds, as on a Windows PC.
#   packaging/windows/wine-run.sh PROGRAM.exe [ARGS...]   runs it
#   packaging/windows/wine-run.sh --init                  only makes the prefix (once, bounded)
set -euo pipefail
export WINEPREFIX=${WINEPREFIX:-$(cd "$(dirname "$0")/../.." && pwd)/build-windows/wine}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}   # no Mono or Gecko install dialogs
windows_path() { local p; p=$(realpath -m "$1"); echo "Z:${p//\//\\}"; }
if [ "${KOLVANE_WINE_BARE:-0}" = 1 ]; then
    unset QT_PLUGIN_PATH
else
    : "${KOLVANE_WINDOWS_PREFIX:?the Qt for mingw: packaging/windows/qt-mingw.sh prints it}"
    runtime=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=libstdc++-6.dll)")
    pthread=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-file-name=libwinpthread-1.dll)")
    export WINEPATH="$(windows_path "$KOLVANE_WINDOWS_PREFIX/bin");$(windows_path "$runtime");$(windows_path "$pthread")"
    export QT_PLUGIN_PATH=$(windows_path "$KOLVANE_WINDOWS_PREFIX/plugins")
fi

# Without a console window (output to a pipe or a file, as under CTest), QtTest's plain log goes
# to OutputDebugString, which nobody reads here; this sends it to stdout as on Linux.
export QT_FORCE_STDERR_LOGGING=${QT_FORCE_STDERR_LOGGING:-1}
# wine keeps every QT_* variable of the Linux side away from Windows programs (they are meant for
# the host's Qt) and hands WINEQT_x to them as QT_x instead; so each QT_* setting given here
# (QT_QPA_PLATFORM=offscreen from the tests, say) travels under that name.
for name in $(compgen -e); do
    [[ $name == QT_* ]] && export "WINE$name=${!name}"
done

# The first use makes the prefix (wineboot, about ten seconds); tests run in parallel, so one of
# them makes it under a lock while the others wait, and a hung wineboot is cut off.
ready=$WINEPREFIX/.kolvane-ready
if [ ! -e "$ready" ]; then
    mkdir -p "$(dirname "$WINEPREFIX")"
    exec 9>"$WINEPREFIX.lock"
    flock -w 400 9 || { echo "wine-run.sh: another run holds $WINEPREFIX.lock" >&2; exit 1; }
    if [ ! -e "$ready" ]; then
        mkdir -p "$WINEPREFIX"
        timeout 300 /usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1 ||
            { echo "wine-run.sh: wineboot --init failed or took over 300 s in $WINEPREFIX" >&2; exit 1; }
        timeout 60 /usr/lib/wine/wineserver -w || true
        touch "$ready"
    fi
    exec 9>&-
fi
[ "${1:-}" = --init ] && exit 0
exec /usr/lib/wine/wine64 "$@"
