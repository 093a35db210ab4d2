#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 Kolvane developers
"""The serial component on the Win32 API, run under wine against a pty on this machine.

Makes a pty pair, maps a free COM port of the wine prefix onto its slave ($WINEPREFIX/dosdevices/comN
as a link to it), runs tst_comport_win.exe through wine-run.sh with KOLVANE_TEST_COM naming that
port, and plays the terminal on the master. The test exe drives the conversation with commands on
the line, each a text line the peer answers:

  LINE             "LINE <speed> cstopb=0|1 crtscts=0|1 ixon=0|1 ixoff=0|1": the slave's settings
  ECHO n           the next n bytes are sent back as they come
  SEND n           n bytes of the pattern are sent at once
  SINK n           n bytes are read and checked against the pattern: "OK <microseconds>" or "BAD <at>"
  HOLD n ms        nothing is read for ms milliseconds (the line fills), then as SINK n
  XOFF n ms        XOFF is sent, and XON ms milliseconds later; then as SINK n
  DROP ms          nothing is read for ms milliseconds, then what comes until a quiet second:
                   "GOT <count> prefix" (a prefix of the pattern) or "GOT <count> bad"
  IDLE ms          "IDLE", then the CPU of the exe and of the wineserver over ms milliseconds
  PLUG ms          "PLUG"; ms milliseconds later the missing port appears: a second name for this pty
  HANGUP           the master is closed (the terminal went) and the port's name removed; 1.5 s
                   later a fresh pty takes the name, and the conversation goes on on it

Usage: tst_comport_win.py <tst_comport_win.exe> <wine-run.sh> [test function...]
KOLVANE_PEER_DEBUG=1 prints what the peer reads and the commands it takes.
"""
import fcntl
import os
import select
import struct
import subprocess
import sys
import tempfile
import termios
import time
import tty

TOTAL_TIMEOUT = 240          # seconds for the whole exe
IDLE_CPU_LIMIT = 0.05        # share of one CPU an idle open port may cost (exe and wineserver)


def pattern(n, start=0):
    return bytes(((i + i // 256) & 0xFF) for i in range(start, start + n))


def line_speed(fd):
    """c_ospeed of the kernel's termios2 (TCGETS2): the speed by number, BOTHER speeds included."""
    TCGETS2 = 0x802C542A
    raw = fcntl.ioctl(fd, TCGETS2, bytes(44))
    return struct.unpack("IIIIB19sII", raw)[7]


def cpu_ticks(exe_name, prefix):
    """utime + stime of every process of the exe and of the prefix's wineserver, and their count."""
    total, count = 0, 0
    for pid in filter(str.isdigit, os.listdir("/proc")):
        if int(pid) == os.getpid():
            continue   # this script names the exe in its own command line
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmdline = f.read()
            ours = exe_name.encode() in cmdline
            if not ours and b"wineserver" in cmdline:
                with open(f"/proc/{pid}/environ", "rb") as f:
                    ours = f"WINEPREFIX={prefix}".encode() in f.read().split(b"\0")
            if ours:
                with open(f"/proc/{pid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                total += int(fields[11]) + int(fields[12])
                count += 1
        except OSError:
            continue
    return total, count


class Peer:
    def __init__(self, link, missing_link, exe_name, prefix):
        self.link = link
        self.missing_link = missing_link
        self.exe_name = exe_name
        self.prefix = prefix
        self.inbuf = bytearray()
        self.out = bytearray()
        self.mode = "cmd"
        self.timed = []            # (time, action) of the steps to come
        self.failures = []
        self.idle_results = []
        self.holder = None
        self.make_line()

    def make_line(self):
        self.master, self.slave = os.openpty()
        # Raw on the slave before wine opens it: the bytes must pass untranslated both ways, and
        # wine's SetCommState changes only the flags it knows. The peer holds the slave open too,
        # so that the exe's closes and opens between its tests do not hang the master up.
        tty.setraw(self.slave)
        os.set_blocking(self.master, False)
        # A session of our own takes the pty as its controlling terminal first. Else the wineserver
        # (a session leader without one, opening the device without O_NOCTTY) would, and the
        # master's close would send it SIGHUP, which it answers with a dump of its objects.
        self.holder = subprocess.Popen(
            [sys.executable, "-c", "import os, signal, sys; os.open(sys.argv[1], os.O_RDWR); signal.pause()",
             os.ttyname(self.slave)], start_new_session=True)
        tmp = self.link + ".new"
        if os.path.lexists(tmp):
            os.unlink(tmp)
        os.symlink(os.ttyname(self.slave), tmp)
        os.replace(tmp, self.link)

    def close_line(self):
        for fd in (self.master, self.slave):
            if fd is not None:
                os.close(fd)
        self.master = self.slave = None
        if self.holder:
            self.holder.kill()   # the hang-up has ended it already, unless it came first
            self.holder.wait()
            self.holder = None

    def reply(self, text):
        self.out += text.encode() + b"\n"

    def command(self, words):
        if os.environ.get("KOLVANE_PEER_DEBUG"):
            print("peer: got", words)
        name, args = words[0], [int(w) for w in words[1:]]
        if name == "LINE":
            iflag, cflag = termios.tcgetattr(self.master)[0:3:2]
            flags = [("cstopb", cflag & termios.CSTOPB), ("crtscts", cflag & termios.CRTSCTS),
                     ("ixon", iflag & termios.IXON), ("ixoff", iflag & termios.IXOFF)]
            self.reply("LINE %d " % line_speed(self.master) + " ".join("%s=%d" % (n, 1 if v else 0) for n, v in flags))
        elif name == "ECHO":
            self.mode, self.left = "echo", args[0]
        elif name == "SEND":
            self.out += pattern(args[0])
        elif name == "SINK":
            self.start_sink(args[0])
        elif name == "HOLD":
            self.mode = "hold"
            self.later(args[1], lambda: self.start_sink(args[0]))
        elif name == "XOFF":
            self.out += b"\x13"
            self.later(args[1], lambda: self.out.extend(b"\x11"))
            self.start_sink(args[0])
        elif name == "DROP":
            self.mode = "hold"
            self.later(args[0], self.start_drop)
        elif name == "IDLE":
            self.reply("IDLE")
            before, _ = cpu_ticks(self.exe_name, self.prefix)
            started = time.monotonic()

            def measured():
                seconds = time.monotonic() - started
                after, count = cpu_ticks(self.exe_name, self.prefix)
                share = (after - before) / os.sysconf("SC_CLK_TCK") / seconds
                self.idle_results.append(share)
                print("peer: the idle open port cost %.2f %% of one CPU over %.1f s (%d processes: the exe's, the wineserver)"
                      % (share * 100, seconds, count))
            self.later(args[0] - 500, measured)   # inside the exe's idle time
        elif name == "PLUG":
            self.reply("PLUG")
            self.later(args[0], lambda: os.symlink(os.ttyname(self.slave), self.missing_link))
        elif name == "HANGUP":
            self.close_line()
            # The name goes with the device, as a pulled adapter's does: the pty's number is free
            # for the next pty of anyone on this machine.
            os.unlink(self.link)
            self.mode = "down"

            def back():
                self.make_line()
                self.mode = "cmd"
            self.later(1500, back)
        else:
            self.failures.append("unknown command %r" % words)

    def later(self, ms, action):
        self.timed.append((time.monotonic() + ms / 1000, action))

    def start_sink(self, n):
        self.mode, self.left, self.at, self.bad, self.first = "sink", n, 0, None, None

    def start_drop(self):
        self.mode, self.at, self.bad, self.quiet_since = "drop", 0, False, time.monotonic()

    def take(self):
        """Works through what came, as the mode says."""
        while self.inbuf:
            if self.mode == "cmd":
                end = self.inbuf.find(b"\n")
                if end < 0:
                    return
                words = bytes(self.inbuf[:end]).decode("latin-1").split()
                del self.inbuf[:end + 1]
                if words:
                    self.command(words)
            elif self.mode == "echo":
                n = min(self.left, len(self.inbuf))
                self.out += self.inbuf[:n]
                del self.inbuf[:n]
                self.left -= n
                if self.left == 0:
                    self.mode = "cmd"
            elif self.mode == "sink":
                if self.first is None:
                    self.first = time.monotonic()
                n = min(self.left, len(self.inbuf))
                if self.bad is None and bytes(self.inbuf[:n]) != pattern(n, self.at):
                    self.bad = self.at
                del self.inbuf[:n]
                self.at += n
                self.left -= n
                if self.left == 0:
                    self.mode = "cmd"
                    micros = int((time.monotonic() - self.first) * 1e6)
                    self.reply("OK %d" % micros if self.bad is None else "BAD %d" % self.bad)
            elif self.mode == "drop":
                n = len(self.inbuf)
                self.bad = self.bad or bytes(self.inbuf) != pattern(n, self.at)
                del self.inbuf[:]
                self.at += n
                self.quiet_since = time.monotonic()
            else:
                return

    def step(self, timeout):
        for step in [step for step in self.timed if time.monotonic() >= step[0]]:
            self.timed.remove(step)
            step[1]()
        if self.mode == "drop" and time.monotonic() - self.quiet_since > 1.0:
            self.mode = "cmd"
            self.reply("GOT %d %s" % (self.at, "bad" if self.bad else "prefix"))
        if self.master is None:
            time.sleep(timeout)
            return
        reading = self.mode != "hold"
        r, w, _ = select.select([self.master] if reading else [], [self.master] if self.out else [], [], timeout)
        if r:
            try:
                more = os.read(self.master, 65536)
                if os.environ.get("KOLVANE_PEER_DEBUG"):
                    print("peer: read", len(more), more[:40])
                self.inbuf += more
            except (BlockingIOError, InterruptedError):
                pass
            self.take()
        if w and self.out:
            try:
                n = os.write(self.master, self.out[:65536])
                del self.out[:n]
            except (BlockingIOError, InterruptedError):
                pass


def free_com(dosdevices, start):
    for n in range(start, 256):
        if not os.path.lexists(os.path.join(dosdevices, "com%d" % n)):
            return n
    raise SystemExit("no free COM port name in " + dosdevices)


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    exe, wine_run = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    prefix = os.environ.get("WINEPREFIX") or os.path.join(os.path.dirname(exe), "wine")
    env = dict(os.environ, WINEPREFIX=prefix)
    if not os.path.exists(os.path.join(prefix, "system.reg")):
        # wine-run.sh makes the prefix on first use; dosdevices must exist before the exe runs.
        subprocess.run(["timeout", "-k", "5", "180", wine_run, "cmd", "/c", "exit"], env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    dosdevices = os.path.join(prefix, "dosdevices")
    line_com = free_com(dosdevices, 20)
    missing_com = free_com(dosdevices, line_com + 1)
    link = os.path.join(dosdevices, "com%d" % line_com)
    missing_link = os.path.join(dosdevices, "com%d" % missing_com)
    peer = Peer(link, missing_link, os.path.basename(exe), prefix)
    log = tempfile.NamedTemporaryFile(prefix="tst_comport_win-", suffix=".txt", delete=False)
    log.close()
    windows_log = "Z:" + log.name.replace("/", "\\")
    env.update(KOLVANE_TEST_COM="COM%d" % line_com, KOLVANE_TEST_MISSING_COM="COM%d" % missing_com,
               QT_QPA_PLATFORM="offscreen")
    print("peer: COM%d is %s; COM%d is missing" % (line_com, os.ttyname(peer.slave), missing_com))
    try:
        proc = subprocess.Popen(["timeout", "-k", "5", str(TOTAL_TIMEOUT), wine_run, exe, "-o", windows_log + ",txt"]
                                + sys.argv[3:], env=env)
        while proc.poll() is None:
            peer.step(0.05)
        code = proc.returncode
    finally:
        for path in (link, missing_link):
            if os.path.lexists(path):
                os.unlink(path)
        peer.close_line()
        with open(log.name, errors="replace") as f:
            sys.stdout.write(f.read())
        os.unlink(log.name)
    for share in peer.idle_results:
        if share > IDLE_CPU_LIMIT:
            peer.failures.append("the idle open port cost %.1f %% of one CPU" % (share * 100))
    for failure in peer.failures:
        print("FAIL (peer): " + failure)
    if code == 124:
        print("FAIL: the exe did not end within %d s" % TOTAL_TIMEOUT)
    sys.exit(1 if peer.failures or code else 0)


if __name__ == "__main__":
    main()
