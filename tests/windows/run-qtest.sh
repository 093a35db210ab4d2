#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 Kolvane developers
# Runs a QtTest executable under the emulator with its log written to a file, then shows the log:
# what a Windows console program writes to stdout does not come through wine. The result is the
# test's own exit status (the count of failures); a log without its totals line (the program
# died) fails too.
# Usage: run-qtest.sh EMULATOR TEST.exe [test arguments...]
set -uo pipefail
emulator=$1
exe=$2
shift 2
log=$(mktemp "${TMPDIR:-/tmp}/qtest-log.XXXXXX")
trap 'rm -f "$log"' EXIT
"$emulator" "$exe" -o "Z:${log//\//\\},txt" "$@"   # the Windows name of the file: / is drive Z: in wine
status=$?
cat "$log"
if [ "$status" -eq 0 ] && ! grep -q '^Totals:' "$log"; then
    echo "run-qtest.sh: $(basename "$exe") left no totals line" >&2
    status=1
fi
exit "$status"
