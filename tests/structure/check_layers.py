#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 Kolvane developers
"""The product's folders form layers: a file includes headers of its own folder and of the folders
below it, never of a folder above, so the include graph between folders has no circle.

    common < platform < telnet, serial, settings, ssh, record < ui < app

One more rule: the TCP connect is written once. No product file but platform/TcpConnect.cpp calls
the system's ::connect.

Usage: check_layers.py SOURCE_DIR. Prints every include that breaks the order and exits 1."""
import pathlib
import re
import sys

LAYERS = [["common"], ["platform"], ["telnet", "serial", "settings", "ssh", "record"], ["ui"], ["app"]]
RANK = {folder: rank for rank, folders in enumerate(LAYERS) for folder in folders}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
# The system call, not Qt's QObject::connect: "::connect(" with nothing of a name before it.
SYSTEM_CONNECT = re.compile(r'(?<![\w:])::connect\s*\(')
CONNECT_FILE = pathlib.PurePath("platform/TcpConnect.cpp")


def main(top: pathlib.Path) -> int:
    owner = {}  # header file name -> folder that holds it
    for folder in RANK:
        for header in (top / folder).glob("**/*.h"):
            owner[header.name] = folder
    owner["ui_Form1.h"] = "app"  # generated from ui/Form1.ui into the controller's library
    faults = []
    for folder, rank in RANK.items():
        for source in sorted((top / folder).glob("**/*")):
            if source.suffix not in (".h", ".cpp"):
                continue
            text = source.read_text(errors="replace")
            if source.relative_to(top) != CONNECT_FILE and SYSTEM_CONNECT.search(text):
                faults.append(f"{source.relative_to(top)}: calls ::connect; only {CONNECT_FILE} may")
            for name in INCLUDE.findall(text):
                target = owner.get(pathlib.PurePath(name).name)
                if target is not None and RANK[target] > rank:
                    faults.append(f"{source.relative_to(top)}: includes {name} from {target}/, a folder above {folder}/")
                elif target is not None and RANK[target] == rank and target != folder:
                    faults.append(f"{source.relative_to(top)}: includes {name} from {target}/, a folder beside {folder}/")
    for fault in faults:
        print(fault)
    print(f"{len(faults)} fault(s) against the layer order")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")))
