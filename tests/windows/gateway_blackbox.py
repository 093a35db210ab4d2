#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 Kolvane developers
"""kolvane.exe from outside, as a Windows PC runs it, under wine on this machine.

A wine prefix of the test's own whose COM1 is a pseudo-terminal the test holds; the settings put
into the registry key with reg add, as text values; the gateway's window on a private X server
(Xvfb). The terminal side reads the greeting and the prompt on the pty, types "open" to a telnet
host on 127.0.0.1 that asks for the terminal type, and bytes go both ways; the host ends the
session, the window is closed (WM_CLOSE, as its close box does), and the key must then hold the
settings the gateway wrote back at exit, in their stored form.

    gateway_blackbox.py KOLVANE_EXE WINE_RUN [SCREENSHOT.xwd]

Exit status 77 (skipped) when kolvane.exe was not built or Xvfb is missing.
"""

import os
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty

IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240
TTYPE, SEND, IS = 24, 1, 0
KEY = r"HKCU\Software\Hadrell\Kolvane\v1.0"
TERM_TYPE = "VT220"
WELCOME = "Kolvane on wine, test line"
HOST_TEXT = b"host says: hello terminal \xe9\xfc\r\n"
TERMINAL_TEXT = b"typed on the terminal \xe9\r"


class Failure(Exception):
    pass


def skip(reason):
    print(f"SKIP: {reason}")
    sys.exit(77)


class Terminal:
    """The pty master: what the terminal on COM1 receives, with bounded waits."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave, termios.TCSANOW)
        self.received = b""
        self.link = None
        # A session of its own takes the pty as its controlling terminal first; else the wineserver
        # (a session leader without one) would, and the master's close would hang it up.
        self.holder = subprocess.Popen(
            [sys.executable, "-c", "import os, signal, sys; os.open(sys.argv[1], os.O_RDWR); signal.pause()",
             self.slave_path()], start_new_session=True)

    def close(self):
        self.holder.kill()
        self.holder.wait(10)
        os.close(self.master)
        os.close(self.slave)

    def slave_path(self):
        return os.ttyname(self.slave)

    def expect(self, pattern, timeout=30.0, what=None):
        """Reads until the bytes received so far match the regex; returns the match."""
        regex = re.compile(pattern, re.S)
        deadline = time.monotonic() + timeout
        while True:
            match = regex.search(self.received)
            if match:
                return match
            left = deadline - time.monotonic()
            if left <= 0:
                link = os.readlink(self.link) if self.link and os.path.lexists(self.link) else None
                raise Failure(f"the terminal did not receive {what or pattern!r} within {timeout:.0f} s; "
                              f"it received {self.received!r} (COM1 is {link})")
            ready, _, _ = select.select([self.master], [], [], min(left, 0.2))
            if ready:
                try:
                    self.received += os.read(self.master, 4096)
                except OSError:
                    time.sleep(0.05)

    def type(self, data):
        os.write(self.master, data)

    def mark(self):
        """Forgets what was received, so the next expect looks only at what comes next."""
        self.received = b""


class TelnetHost(threading.Thread):
    """One telnet host on 127.0.0.1: asks for the terminal type, then sends its text, reads what the
    terminal types, and closes the connection."""

    def __init__(self):
        super().__init__(daemon=True)
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(60)
        self.port = self.listener.getsockname()[1]
        self.error = None
        self.done = threading.Event()
        self.send_text = threading.Event()
        self.close_now = threading.Event()
        self.from_terminal = b""

    def read_exactly(self, conn, expected, what):
        got = b""
        deadline = time.monotonic() + 20
        while len(got) < len(expected) and time.monotonic() < deadline:
            conn.settimeout(max(0.1, deadline - time.monotonic()))
            try:
                chunk = conn.recv(len(expected) - len(got))
            except socket.timeout:
                break
            if not chunk:
                break
            got += chunk
        if got != expected:
            raise Failure(f"{what}: the host expected {list(expected)}, it received {list(got)}")

    def run(self):
        try:
            conn, _ = self.listener.accept()
            with conn:
                conn.sendall(bytes([IAC, DO, TTYPE]))
                self.read_exactly(conn, bytes([IAC, WILL, TTYPE]), "answer to DO TTYPE")
                conn.sendall(bytes([IAC, SB, TTYPE, SEND, IAC, SE]))
                self.read_exactly(conn, bytes([IAC, SB, TTYPE, IS]) + TERM_TYPE.encode() + bytes([IAC, SE]),
                                  "answer to SB TTYPE SEND")
                conn.sendall(HOST_TEXT)
                deadline = time.monotonic() + 30
                while not self.from_terminal.endswith(TERMINAL_TEXT) and time.monotonic() < deadline:
                    conn.settimeout(0.2)
                    try:
                        chunk = conn.recv(4096)
                    except socket.timeout:
                        continue
                    if not chunk:
                        break
                    self.from_terminal += chunk
                self.close_now.wait(30)
        except Exception as error:  # reported by the main thread
            self.error = error
        finally:
            self.listener.close()
            self.done.set()


def run(cmd, env, timeout=60, check=True):
    # Output to a file, not a pipe: a wineserver that this call starts outlives it and would hold
    # a pipe open.
    with tempfile.TemporaryFile() as output:
        result = subprocess.run(cmd, env=env, stdout=output, stderr=subprocess.STDOUT, timeout=timeout)
        output.seek(0)
        text = output.read().decode(errors="replace")
    if check and result.returncode != 0:
        raise Failure(f"{' '.join(cmd)} exited with {result.returncode}: {text}")
    return text


def start_xvfb(work):
    """A private X server; -displayfd lets it pick a free display and say which once it accepts
    clients. Another server starting at the same moment can take the display it tried, so it gets
    three chances."""
    log_path = os.path.join(work, "xvfb.log")
    for _ in range(3):
        read_end, write_end = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24",
                                 "-dpi", "96", "-nolisten", "tcp"], pass_fds=(write_end,),
                                stdout=subprocess.DEVNULL, stderr=open(log_path, "wb"))
        os.close(write_end)
        ready, _, _ = select.select([read_end], [], [], 20)
        number = os.read(read_end, 16).decode().strip() if ready else ""
        os.close(read_end)
        if number:
            return xvfb, ":" + number
        xvfb.kill()
        xvfb.wait(10)
    raise Failure("Xvfb did not start: " + open(log_path, errors="replace").read()[-2000:])


def stored_values(user_reg):
    """The key's values as wine keeps them in user.reg: name -> the text after '='."""
    section = "[" + KEY.split("\\", 1)[1].replace("\\", "\\\\") + "]"
    values, inside = {}, False
    with open(user_reg, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("["):
                inside = line.split("]")[0] + "]" == section
            elif inside and line.startswith('"'):
                name, _, data = line.partition('"=')
                values[name[1:]] = data
    return values


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    exe, wine_run = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    screenshot = sys.argv[3] if len(sys.argv) > 3 else os.environ.get("KOLVANE_WINDOWS_SCREENSHOT")
    if not os.path.exists(exe):
        skip(f"{exe} was not built: the Windows build has no kolvane.exe yet")
    for tool in ("Xvfb", "/usr/lib/wine/wine64"):
        if not shutil.which(tool):
            skip(f"{tool} is not installed")

    work = tempfile.mkdtemp(prefix="kolvane-wine-")
    env = dict(os.environ, WINEPREFIX=os.path.join(work, "wine"), KOLVANE_WINE_BARE="1")
    env.pop("QT_QPA_PLATFORM", None)   # the real Windows platform plugin, on the X server
    xvfb = gateway = None
    terminal = Terminal()
    host = TelnetHost()
    try:
        # The X server first: the session wine starts with the first program keeps the display it
        # found, and the gateway's window needs one.
        xvfb, env["DISPLAY"] = start_xvfb(work)
        run([wine_run, "--init"], env, timeout=420)
        # COM1 is the test's pty: the device link wine opens for it, and the port table wine's
        # mount manager makes its links from when a session starts.
        com1 = os.path.join(env["WINEPREFIX"], "dosdevices", "com1")
        if os.path.lexists(com1):
            os.remove(com1)
        os.symlink(terminal.slave_path(), com1)
        terminal.link = com1
        run([wine_run, "reg", "add", r"HKLM\Software\Wine\Ports", "/v", "COM1", "/t", "REG_SZ",
             "/d", terminal.slave_path(), "/f"], env)
        settings = {"ComPort": "0", "Baudrate": "2", "DataBits": "3", "Parity": "0", "HandShake": "0",
                    "SerialAtStartup": "1", "TermType": TERM_TYPE, "Welcome Msg": WELCOME,
                    "Port": str(host.port), "ClearScreen": "0", "IPaddress": "127.0.0.1",
                    "Favorite0": "127.0.0.1:" + str(host.port)}
        for name, value in settings.items():
            run([wine_run, "reg", "add", KEY, "/v", name, "/t", "REG_SZ", "/d", value, "/f"], env)
        # The gateway starts a session of its own, which maps COM1 as set up here.
        subprocess.run(["/usr/lib/wine/wineserver", "-w"], env=env, timeout=60)

        log = open(os.path.join(work, "gateway.log"), "wb")
        gateway = subprocess.Popen([wine_run, exe], env=env, stdout=log, stderr=subprocess.STDOUT,
                                   start_new_session=True)

        # The greeting: the welcome text, the PC's short name and the port, the prompt.
        short_name = re.escape(socket.gethostname().split(".")[0].encode())
        terminal.expect(b"\r\n" + re.escape(WELCOME.encode()) + b"\r\n\r\n\\((?i:" + short_name +
                        b")//\\./COM1\\)\r\n\r\nTELNET >$", timeout=60, what="the greeting and the prompt")
        if os.path.lexists(com1) and os.readlink(com1) != terminal.slave_path():
            raise Failure(f"wine made COM1 {os.readlink(com1)} again")
        if screenshot:
            time.sleep(1.0)   # the first paint
            run(["xwd", "-root", "-display", env["DISPLAY"], "-out", screenshot], env, check=False)

        host.start()
        terminal.mark()
        terminal.type(f"open 127.0.0.1:{host.port}\r".encode())
        terminal.expect(rb"Trying to connect to 127\.0\.0\.1", what="Trying to connect to 127.0.0.1...")
        terminal.expect(re.escape(HOST_TEXT), what="the host's text")
        if host.error:
            raise host.error
        terminal.type(TERMINAL_TEXT)
        deadline = time.monotonic() + 20
        while not host.from_terminal.endswith(TERMINAL_TEXT) and time.monotonic() < deadline and not host.done.is_set():
            time.sleep(0.1)
        if host.error:
            raise host.error
        if not host.from_terminal.endswith(TERMINAL_TEXT):
            raise Failure(f"the host received {host.from_terminal!r}, not the terminal's {TERMINAL_TEXT!r}")

        # The host ends the session: the terminal is told so and gets the prompt again.
        terminal.mark()
        host.close_now.set()
        host.done.wait(10)
        terminal.expect(re.escape(b"\r\nTelnet session closed...\r\n\r\nTELNET >") + b"$",
                        what="the closing text and the prompt")

        # The window closed as its close box does: the link says goodbye, the settings are written.
        terminal.mark()
        said = run([wine_run, "taskkill", "/im", os.path.basename(exe)], env, timeout=60, check=False)
        try:
            terminal.expect(re.escape(b"\r\n\r\nSerial connection closed"), what="Serial connection closed")
        except Failure as failure:
            raise Failure(f"{failure}; taskkill said: {said.strip()!r}; kolvane.exe "
                          f"{'is still running' if gateway.poll() is None else 'ended with ' + str(gateway.returncode)}")
        try:
            status = gateway.wait(30)
        except subprocess.TimeoutExpired:
            raise Failure("kolvane.exe did not end within 30 s of the window's close")
        if status != 0:
            raise Failure(f"kolvane.exe ended with status {status}")
        gateway = None

        query = run([wine_run, "reg", "query", KEY], env)
        for name, value in settings.items():
            if not re.search(r"^\s*" + re.escape(name) + r"\s+REG_SZ\s+" + re.escape(value) + r"\s*$", query, re.M):
                raise Failure(f"the key does not hold {name} = {value!r} after the exit:\n{query}")
        for name in ("KeyBoard", "SaveLog", "HideWindow", "Favorite7"):
            if not re.search(r"^\s*" + re.escape(name) + r"\s+REG_SZ", query, re.M):
                raise Failure(f"the gateway did not write {name} back at exit:\n{query}")

        # The stored form: a number or a flag without a zero byte after it, a text with one.
        subprocess.run(["/usr/lib/wine/wineserver", "-w"], env=env, timeout=60)
        stored = stored_values(os.path.join(env["WINEPREFIX"], "user.reg"))
        for name, form in (("ComPort", "hex(1):30,00"), ("SerialAtStartup", "hex(1):31,00"),
                           ("HideWindow", "hex(1):30,00"), ("TermType", f'"{TERM_TYPE}"'),
                           ("Port", f'"{host.port}"')):
            if stored.get(name) != form:
                raise Failure(f"{name} is stored as {stored.get(name)!r}, not {form!r}")
        print("PASS: greeting and prompt on COM1, TTYPE answered VT220, bytes both ways, "
              "session closed with the prompt, settings written back to the key at exit")
        return 0
    except Failure as failure:
        print(f"FAIL: {failure}")
        log_file = os.path.join(work, "gateway.log")
        if os.path.exists(log_file):
            print("--- kolvane.exe's output ---")
            print(open(log_file, "rb").read().decode(errors="replace")[-4000:])
        return 1
    finally:
        if gateway is not None:
            subprocess.run([wine_run, "taskkill", "/f", "/im", os.path.basename(exe)], env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
            try:
                gateway.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(gateway.pid, 9)
        subprocess.run(["/usr/lib/wine/wineserver", "-k"], env=env, timeout=30,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if xvfb is not None:
            xvfb.terminate()
            xvfb.wait(10)
        terminal.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
