#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 Kolvane developers
"""The settings store in the registry key under wine, from outside.

1. tst_registry_store.exe runs its own cases on scratch keys.
2. The gateway's key is filled with `reg add` and `reg import` as an older install or a user leaves
   it (a hexadecimal index, a Boolean "2", a text without its zero byte, a REG_EXPAND_SZ, a
   multi-line welcome text); the executable loads it, saves it and checks the data lengths of what
   it stored; `reg query` then shows every value as REG_SZ with the texts expected.
3. A REG_DWORD where text belongs fails the load, and the load leaves it as it was.

A QtTest executable's stdout is lost under wine: each run writes its log to a file (-o FILE,txt),
printed here. Every wine call is bounded."""
import argparse
import os
import pathlib
import re
import subprocess
import sys

KEY = r"HKCU\Software\Hadrell\Kolvane\v1.0"
KEY_LONG = r"HKEY_CURRENT_USER\Software\Hadrell\Kolvane\v1.0"
# Every value a save writes to a key that held none of the optional ones.
SAVED = ["ComPort", "Baudrate", "DataBits", "Parity", "HandShake", "Port", "TermType", "Welcome Msg",
         "KeyBoard", "ClearScreen", "SerialAtStartup", "SaveLog", "IPaddress", "HideWindow"] \
    + [f"Favorite{n}" for n in range(8)] + [f"ComDevice{n}" for n in range(1, 5)] \
    + ["StopBits", "TermOpt", "EchoOpt", "NAWSOpt", "Width", "Height"]


def windows_path(path: pathlib.Path) -> str:
    return "Z:" + str(path.resolve()).replace("/", "\\")


class Wine:
    def __init__(self, wine_run: str):
        self.wine_run = wine_run

    def run(self, *args, timeout=120, env=None, check=True):
        done = subprocess.run([self.wine_run, *args], capture_output=True, timeout=timeout,
                              env={**os.environ, **(env or {})})
        if check and done.returncode != 0:
            raise SystemExit(f"FAIL: {' '.join(args)} exited {done.returncode}: "
                             f"{done.stdout.decode(errors='replace')}{done.stderr.decode(errors='replace')}")
        return done

    def reg(self, *args, check=True):
        return self.run("reg", *args, check=check)

    def query(self) -> dict:
        """name -> (type, data) as `reg query` prints them."""
        out = self.reg("query", KEY).stdout.decode(errors="replace")
        values = {}
        for line in out.splitlines():
            found = re.match(r"^    (.+?)    (REG_\w+)    ?(.*)$", line.rstrip("\r"))
            if found:
                values[found.group(1)] = (found.group(2), found.group(3))
        return values


def run_cases(wine: Wine, exe: str, work: pathlib.Path, name: str, functions=(), scenario=None) -> None:
    log = work / f"{name}.txt"
    log.unlink(missing_ok=True)
    env = {"KOLVANE_PREPARED_KEY": scenario} if scenario else {}
    done = wine.run(exe, *functions, "-o", windows_path(log) + ",txt", timeout=180, env=env, check=False)
    text = log.read_text(errors="replace") if log.exists() else "<no log written>\n"
    print(f"--- {name} ---\n{text}", end="")
    if done.returncode != 0 or not re.search(r"^Totals: \d+ passed, 0 failed", text, re.MULTILINE):
        raise SystemExit(f"FAIL: {name}: exit {done.returncode}")


def registry_file(values: dict) -> bytes:
    """A .reg file of version 5 (UTF-16) setting raw REG_SZ data: name -> the exact characters."""
    lines = ["Windows Registry Editor Version 5.00", "", f"[{KEY_LONG}]"]
    for name, chars in values.items():
        data = ",".join(f"{b:02x}" for b in chars.encode("utf-16-le"))
        lines.append(f'"{name}"=hex(1):{data}')
    return ("\ufeff" + "\r\n".join(lines + ["", ""])).encode("utf-16-le")


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine-run", required=True)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    work = pathlib.Path(args.work)
    work.mkdir(parents=True, exist_ok=True)
    wine = Wine(args.wine_run)

    run_cases(wine, args.exe, work, "cases")

    # An older install's key, as `reg` leaves it: strings with their zero byte, other types as asked.
    wine.reg("delete", KEY, "/f", check=False)
    for name, kind, data in [("ComPort", "REG_SZ", "0x3"), ("Baudrate", "REG_SZ", "20"), ("KeyBoard", "REG_SZ", "2"),
                             ("TermType", "REG_EXPAND_SZ", "%TERM%"), ("Favorite2", "REG_SZ", "host.example")]:
        wine.reg("add", KEY, "/v", name, "/t", kind, "/d", data, "/f")
    # Data `reg add` cannot give: a text without its zero byte, line breaks inside a text.
    imported = work / "old-install.reg"
    imported.write_bytes(registry_file({"Port": "2323", "Welcome Msg": "Hello\r\nWorld\0"}))
    wine.reg("import", windows_path(imported))
    run_cases(wine, args.exe, work, "old-install", ["preparedKey"], "old-install")

    values = wine.query()
    problems = [f"{name} missing" for name in SAVED if name not in values]
    problems += [f"{name} is {kind}, not REG_SZ" for name, (kind, _) in values.items() if kind != "REG_SZ"]
    expected_texts = {"Port": "2323", "TermType": "%TERM%", "Favorite2": "host.example", "ComDevice1": "COM1",
                      "Height": "24"}
    problems += [f"{name} holds {values.get(name)!r}, not {text!r}" for name, text in expected_texts.items()
                 if values.get(name, ("", ""))[1] != text]
    if problems:
        print("\n".join(problems))
        return 1
    print(f"reg query: {len(values)} values, all REG_SZ")

    # A number stored as REG_DWORD: the load fails at it and writes nothing.
    wine.reg("delete", KEY, "/f", check=False)
    wine.reg("add", KEY, "/v", "ComPort", "/t", "REG_SZ", "/d", "0x2", "/f")
    wine.reg("add", KEY, "/v", "Port", "/t", "REG_DWORD", "/d", "23", "/f")
    run_cases(wine, args.exe, work, "dword", ["preparedKey"], "dword")
    values = wine.query()
    if values != {"ComPort": ("REG_SZ", "0x2"), "Port": ("REG_DWORD", "0x17")}:
        print(f"the failed load changed the key: {values}")
        return 1
    wine.reg("delete", KEY, "/f", check=False)
    print("registry store: all passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
