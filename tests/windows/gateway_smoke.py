#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 Kolvane developers
"""kolvane.exe starts under wine: --help prints the help text to a pipe; on Xvfb the system menu's
entries are in the windows' own menus (tst_system_menu.exe); the window comes up, the hide command
posted as the menu posts it hides it and shows it again, the help command opens the help window;
and Ctrl+C in the console it was started from, like the end of the user's session (WM_ENDSESSION)
with the window hidden, runs the orderly shut-down, exit status 0.

Usage: gateway_smoke.py --wine-run wine-run.sh --exe kolvane.exe --probe system_menu_probe.exe
                        --menu-test tst_system_menu.exe --work DIR
Runs itself again under xvfb-run for the parts that need a display; exit status 77 (skipped)
when there is no xvfb-run."""
import argparse
import os
import pathlib
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import time


def fail(text):
    print(f"FAIL: {text}")
    sys.exit(1)


def windows_path(path):
    return "Z:" + str(pathlib.Path(path).resolve()).replace("/", "\\")


def run(args, command, timeout=120):
    return subprocess.run([args.wine_run, *command], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          stdin=subprocess.DEVNULL, timeout=timeout, text=True, errors="replace")


def check_help(args):
    result = run(args, [args.exe, "--help"])
    if result.returncode != 0:
        fail(f"--help: exit status {result.returncode}: {result.stderr[-2000:]}")
    for text in ("Usage:", "Show this help and exit.", "--headless", "--check-config"):
        if text not in result.stdout:
            fail(f"--help: {text!r} missing from standard output:\n{result.stdout[-2000:]}")
    print("--help prints the help text")


def check_menu_test(args):
    log = pathlib.Path(args.work) / "tst_system_menu.txt"
    log.unlink(missing_ok=True)
    result = run(args, [args.menu_test, "-o", windows_path(log) + ",txt"], timeout=180)
    text = log.read_text(errors="replace") if log.exists() else result.stdout + result.stderr
    print(text)
    if result.returncode != 0 or "Totals:" not in text:
        fail(f"tst_system_menu: exit status {result.returncode}")


def windows(args, title="Kolvane v1.0"):
    """The gateway's top-level windows of that title as the probe sees them: [(visible, width, height)]."""
    result = run(args, [args.probe, "list"], timeout=60)
    found = []
    for line in result.stdout.splitlines():
        m = re.match(r"window (\d) (\d+)x(\d+) (.*)$", line)
        if m and m.group(4) == title:
            found.append((m.group(1) == "1", int(m.group(2)), int(m.group(3))))
    return found


def visible_size(args):
    shown = [(w, h) for visible, w, h in windows(args) if visible]
    return shown[0] if len(shown) == 1 else None


def wait_for(what, probe, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = probe()
        if value:
            return value
        time.sleep(0.5)
    fail(f"{what}: not within {seconds} s")


class Console:
    """The gateway started in a pseudo-terminal: wine makes it the console kolvane.exe attaches to."""

    def __init__(self, args):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execv(args.wine_run, [args.wine_run, args.exe])
        self.output = b""
        self.status = None

    def pump(self, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and self.status is None:
            ready, _, _ = select.select([self.fd], [], [], 0.2)
            if ready:
                try:
                    self.output += os.read(self.fd, 65536)
                except OSError:
                    pass
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = os.waitstatus_to_exitcode(status)

    def text(self):
        # wine's console draws with escape sequences and moves the cursor for blanks: compare
        # the letters alone.
        plain = re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", self.output).decode("utf-8", "replace")
        return re.sub(r"\s+", "", plain)

    def kill(self):
        if self.status is None:
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)


def started(args):
    """The gateway in a console of its own, its main window up: (console, the window's size). The
    settings of an earlier start go first: one that ended hidden would start hidden."""
    run(args, ["reg", "delete", r"HKCU\Software\Hadrell", "/f"], timeout=60)
    console = Console(args)

    def shown():
        console.pump(0.2)   # the console's output must not fill the pty while we look
        return visible_size(args)

    try:
        return console, wait_for("the main window", shown, 90)
    except BaseException:
        console.kill()
        raise


def ended_in_order(console, how):
    console.pump(60)
    if console.status is None:
        fail(f"{how}: the gateway still runs after 60 s")
    if console.status != 0:
        fail(f"{how}: exit status {console.status}")
    if "kolvane:Serialconnectionto" not in console.text():
        fail(f"{how}: no orderly shut-down in the console's text: {console.text()[-1500:]}")
    print(f"{how} ends the gateway in order, exit status 0")


def check_window(args):
    console, main = started(args)
    try:
        def shown():
            console.pump(0.2)
            return visible_size(args)

        if len(windows(args)) != 2:
            fail(f"expected the main window and the hidden stand-in, found {windows(args)}")
        run(args, [args.probe, "post", "1026"], timeout=60)
        small = wait_for("the stand-in window after 1026", lambda: (s := shown()) and s != main and s, 30)
        run(args, [args.probe, "post", "1026"], timeout=60)
        wait_for("the main window again after 1026", lambda: shown() == main, 30)
        print(f"1026 hides the main window ({main[0]}x{main[1]}) behind the stand-in ({small[0]}x{small[1]}) and shows it again")
        run(args, [args.probe, "post", "1027"], timeout=60)
        wait_for("the help window after 1027",
                 lambda: (console.pump(0.2), any(v for v, _, _ in windows(args, "Kolvane v1.0 Help")))[1], 30)
        print("1027 opens the help window")
        console.pump(2)
        os.write(console.fd, b"\x03")
        ended_in_order(console, "Ctrl+C")
    finally:
        console.kill()

    # The end of the user's session reaches a program with a window as WM_ENDSESSION; hidden, so
    # that no visible window's close can stand in for the gateway's own shut-down.
    console, main = started(args)
    try:
        run(args, [args.probe, "post", "1026"], timeout=60)
        wait_for("the stand-in window after 1026", lambda: (console.pump(0.2), visible_size(args) not in (None, main))[1], 30)
        run(args, [args.probe, "endsession"], timeout=90)
        ended_in_order(console, "WM_ENDSESSION")
    finally:
        console.kill()


def main():
    parser = argparse.ArgumentParser()
    for name in ("--wine-run", "--exe", "--probe", "--menu-test", "--work"):
        parser.add_argument(name, required=True)
    parser.add_argument("--inner", action="store_true")
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    # A prefix of the test's own: the gateway's settings key and hidden state stay here.
    os.environ["WINEPREFIX"] = str(pathlib.Path(args.work) / "wine")
    if not args.inner:
        check_help(args)
        if not shutil.which("xvfb-run"):
            print("SKIP: no xvfb-run for the window (apt-get install xvfb)")
            return 77
        command = ["xvfb-run", "-a", "-s", "-screen 0 1024x768x24", sys.executable, __file__, "--inner", *sys.argv[1:]]
        return subprocess.run(command, timeout=380).returncode
    check_menu_test(args)
    check_window(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
