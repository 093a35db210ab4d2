#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 Kolvane developers
"""Relay benchmark: the gateway against a byte pump (socat) and ser2net.

The harness is both ends of the line at once. It plays the terminal on the
master side of a pseudo-terminal pair whose slave is the relay's serial device,
and the telnet host as a TCP server on 127.0.0.1. For every relay it measures,
in rounds of one fresh session per relay (A B C, B C A, ...), so that run-by-run
ratios hold on a busy machine:

  * host->terminal and terminal->host throughput (one payload, checked by hash),
  * the keystroke round trip (terminal byte -> host echo -> terminal),
  * the idle cost of an open session (CPU time, voluntary context switches),
  * start-up time and peak resident memory.

Every wait is bounded, and the run stops by itself. Exit status: 0 when every
measurement completed, 1 when --check-targets was given and the gateway missed
a target, 2 when a measurement failed (a relay died, a transfer was not
byte-exact, a time-out).

    python3 bench/relay_bench.py --exe build-bench/kolvane
"""

from __future__ import annotations

import argparse
import ctypes
import ctypes.util
import errno
import hashlib
import os
import random
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import tty
from dataclasses import dataclass, field
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
CHUNK = 65536
IAC, SB, SE = 255, 250, 240
# The same payload goes through every relay in both directions, so it holds only
# bytes that every relay passes unchanged: no 0 (the gateway cuts a terminal
# block at a zero byte), no 255 (telnet's IAC) and no 17/19 (XON/XOFF).
PAYLOAD_BYTES = bytes(b for b in range(1, 255) if b not in (17, 19))
GREETING_END = b"TELNET >"


class BenchError(Exception):
    """A measurement that could not be completed; the run reports it and fails."""


# --------------------------------------------------------------------------
# The two ends of the line

class Terminal:
    """The master side of a fresh pseudo-terminal pair, in raw mode.

    The harness keeps its own descriptor of the slave open for the whole
    session, so a relay that closes and reopens the device never makes the
    master see a hang-up.
    """

    def __init__(self) -> None:
        libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
        libc.ptsname.restype = ctypes.c_char_p
        fd = libc.posix_openpt(os.O_RDWR | os.O_NOCTTY)
        if fd < 0 or libc.grantpt(fd) != 0 or libc.unlockpt(fd) != 0:
            raise BenchError(f"posix_openpt: {os.strerror(ctypes.get_errno())}")
        self.fd = fd
        self.slave_path = libc.ptsname(fd).decode()
        self.slave_fd = os.open(self.slave_path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        os.set_blocking(self.fd, False)

    def close(self) -> None:
        os.close(self.fd)
        os.close(self.slave_fd)


class TelnetStripper:
    """Drops telnet commands from what a telnet-speaking relay sends the host.

    The payloads hold no 255, so after the first few bytes every block takes
    the fast path; the byte-wise path only ever sees negotiation.
    """

    def __init__(self) -> None:
        self.state = 0          # 0 data, 1 after IAC, 2 option byte, 3 in SB, 4 IAC in SB
        self.commands = 0

    def feed(self, data: bytes) -> bytes:
        if self.state == 0 and IAC not in data:
            return data
        out = bytearray()
        for b in data:
            if self.state == 0:
                if b == IAC:
                    self.state = 1
                else:
                    out.append(b)
            elif self.state == 1:
                if b == IAC:
                    out.append(IAC)
                    self.state = 0
                else:
                    self.commands += 1
                    self.state = 2 if 251 <= b <= 254 else 3 if b == SB else 0
            elif self.state == 2:
                self.state = 0
            elif self.state == 3:
                if b == IAC:
                    self.state = 4
            else:
                self.state = 0 if b == SE else 3
        return bytes(out)


class Host:
    """The telnet host: a listening socket on 127.0.0.1 and, later, its one peer."""

    def __init__(self, telnet: bool) -> None:
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.sock: socket.socket | None = None
        self.stripper = TelnetStripper() if telnet else None

    def accept(self, wait) -> None:
        if not wait(self.listener.fileno()):
            raise BenchError("the relay never connected to the host")
        self.sock, _ = self.listener.accept()
        self.sock.setblocking(False)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def clean(self, data: bytes) -> bytes:
        return self.stripper.feed(data) if self.stripper else data

    def close(self) -> None:
        if self.sock:
            self.sock.close()
        self.listener.close()


def wait_readable(fd: int, deadline: float) -> bool:
    remaining = deadline - time.monotonic()
    if remaining <= 0:
        return False
    readable, _, _ = select.select([fd], [], [], remaining)
    return bool(readable)


def read_some(fd: int) -> bytes:
    try:
        return os.read(fd, CHUNK)
    except BlockingIOError:
        return b""
    except OSError as e:            # EIO: every slave descriptor is gone
        if e.errno == errno.EIO:
            return b""
        raise


def recv_some(sock: socket.socket) -> bytes:
    try:
        data = sock.recv(CHUNK)
    except BlockingIOError:
        return b""
    if not data:
        raise BenchError("the relay closed the host connection")
    return data


def drain(term: Terminal, host: Host, seconds: float) -> None:
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        fds = [term.fd] + ([host.sock.fileno()] if host.sock else [])
        readable, _, _ = select.select(fds, [], [], max(0.0, end - time.monotonic()))
        if term.fd in readable:
            read_some(term.fd)
        if host.sock and host.sock.fileno() in readable:
            host.clean(recv_some(host.sock))


# --------------------------------------------------------------------------
# The relays

@dataclass
class Relay:
    name: str
    telnet: bool                 # speaks telnet towards the host
    greets: bool                 # sends a greeting and waits for an open command
    startup_label: str

    def argv(self, args: argparse.Namespace, term: Terminal, host: Host, work: Path) -> list[str]:
        raise NotImplementedError

    def env(self, work: Path) -> dict[str, str]:
        return dict(os.environ)

    def stdio(self, term: Terminal, log) -> dict:
        """The relay's standard streams (Popen arguments): its output goes to its log."""
        return {"stdin": subprocess.DEVNULL, "stdout": log, "stderr": subprocess.STDOUT}

    def open_command(self, host: Host) -> bytes:
        """What the terminal types at a greeting relay's prompt to reach the host."""
        return f"open 127.0.0.1:{host.port}\r".encode()

    def available(self, args: argparse.Namespace) -> str | None:
        """None when the relay can run here, else why not."""
        return None


class Gateway(Relay):
    def __init__(self, name: str = "kolvane", charset: str = "") -> None:
        super().__init__(name, telnet=True, greets=True,
                         startup_label="exec to last greeting byte")
        self.charset = charset     # TerminalCharset; with one, run with --payload text

    def available(self, args):
        return None if os.access(args.exe, os.X_OK) else f"{args.exe} is not an executable"

    @staticmethod
    def settings_dir(work: Path) -> Path:
        return work / "config" / "Hadrell" / "Kolvane"

    def argv(self, args, term, host, work):
        conf = self.settings_dir(work)
        conf.mkdir(parents=True, exist_ok=True)
        # COM2 on the benchmark's pty, opened at start-up, 38400 8N1 and no
        # handshake: with Xon/Xoff on, 17 and 19 would be flow control.
        (conf / "v1.0.conf").write_text(
            "[General]\nComPort=1\n"
            f"ComDevice2={term.slave_path}\n"
            "SerialAtStartup=1\nBaudrate=5\nHandShake=0\nDataBits=3\nParity=0\n"
            + (f"TerminalCharset={self.charset}\n" if self.charset else ""))
        return [str(args.exe)]

    def env(self, work):
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen",
                   XDG_CONFIG_HOME=str(work / "config"), XDG_RUNTIME_DIR=str(work / "run"))
        (work / "run").mkdir(mode=0o700, exist_ok=True)
        return env


class RecordingGateway(Gateway):
    """The gateway with session records on: every session's output goes to a .cast file
    (RecordFormat as given) in the work folder, bounded by RecordLimitMiB as in service."""

    def __init__(self, name: str, record_format: str) -> None:
        super().__init__()
        self.name = name
        self.record_format = record_format

    def argv(self, args, term, host, work):
        command = super().argv(args, term, host, work)
        records = work / "records"
        with open(self.settings_dir(work) / "v1.0.conf", "a") as conf:
            conf.write(f"RecordDir={records}\nRecordFormat={self.record_format}\nRecordLimitMiB=1024\n")
        return command


class Socat(Relay):
    def __init__(self) -> None:
        super().__init__("socat", telnet=False, greets=False,
                         startup_label="exec to host connection (no greeting)")

    def available(self, args):
        return None if shutil.which("socat") else "socat is not installed"

    def argv(self, args, term, host, work):
        return ["socat", "-b", "65536", f"{term.slave_path},raw,echo=0",
                f"TCP:127.0.0.1:{host.port}"]


class Ser2net(Relay):
    def __init__(self, name: str, options: dict[str, str]) -> None:
        super().__init__(name, telnet=True, greets=False,
                         startup_label="exec to host connection (no greeting)")
        self.options = options

    def available(self, args):
        return None if shutil.which("ser2net") else "ser2net is not installed"

    def argv(self, args, term, host, work):
        # conacc makes the serial device the accepting side, so the connection is
        # set up at once and ser2net connects out to the host as a telnet client.
        # 38400n81 is the gateway's line, and what sizes ser2net's character delay.
        # mdns only announces the port; without a daemon to talk to it logs an error.
        options = "".join(f"    {k}: {v}\n" for k, v in {"mdns": "false", **self.options}.items())
        config = work / "ser2net.yaml"
        config.write_text(
            "%YAML 1.1\n---\n"
            "connection: &bench\n"
            f"  accepter: conacc,serialdev(nouucplock),{term.slave_path},38400n81,local\n"
            f"  connector: telnet,tcp,127.0.0.1,{host.port}\n"
            f"  options:\n{options}")
        return ["ser2net", "-d", "-u", "-c", str(config)]


RELAYS = {r.name: r for r in (
    Gateway(), Socat(),
    # Not run by default: the gateway converting to the terminal's character set (with --payload text).
    Gateway("kolvane-latin1", "ISO-8859-1"),
    # Not run by default: the gateway with session records on, to pair with the gateway without.
    RecordingGateway("kolvane-record", "cast"), RecordingGateway("kolvane-record-text", "text"),
    Ser2net("ser2net", {}),
    Ser2net("ser2net-nodelay", {"chardelay": "false"}),
    # Not run by default: ser2net with its 64-byte relay buffers raised as well.
    Ser2net("ser2net-tuned", {"chardelay": "false", "dev-to-net-bufsize": "65536",
                              "net-to-dev-bufsize": "65536"}),
)}
DEFAULT_RELAYS = ["kolvane", "socat", "ser2net", "ser2net-nodelay"]


# --------------------------------------------------------------------------
# /proc readings

def thread_counters(pid: int) -> dict[int, tuple[int, int, int]]:
    """Per thread: (CPU ns from schedstat, CPU clock ticks, voluntary switches)."""
    counters = {}
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            stat = (task / "stat").read_text()
            fields = stat[stat.rindex(")") + 2:].split()
            ticks = int(fields[11]) + int(fields[12])       # utime, stime
            sched = task / "schedstat"
            cpu_ns = int(sched.read_text().split()[0]) if sched.exists() else 0
            switches = 0
            for line in (task / "status").read_text().splitlines():
                if line.startswith("voluntary_ctxt_switches:"):
                    switches = int(line.split()[1])
            counters[int(task.name)] = (cpu_ns, ticks, switches)
        except (FileNotFoundError, ProcessLookupError):
            continue                                        # a thread that just ended
    return counters


class ThreadTracker:
    """What a process's threads did over a window, summed over every thread.

    A thread's counters vanish with it, so the window is sampled: a thread that
    ends inside it counts up to its last sample, one that starts counts whole.
    """

    def __init__(self, pid: int) -> None:
        self.pid = pid
        self.first = thread_counters(pid)
        self.last = dict(self.first)
        self.alive = set(self.first)
        self.started = self.ended = 0

    def sample(self) -> None:
        now = thread_counters(self.pid)
        self.started += len(now.keys() - self.alive)
        self.ended += len(self.alive - now.keys())
        self.alive = set(now)
        self.last.update(now)

    def totals(self) -> tuple[int, int, int]:
        self.sample()
        zero = (0, 0, 0)
        return tuple(sum(self.last[t][i] - self.first.get(t, zero)[i] for t in self.last)
                     for i in range(3))


def peak_rss_kib(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    raise BenchError("no VmHWM in /proc status")


# --------------------------------------------------------------------------
# One session: start the relay, bring the session up, measure, stop it

@dataclass
class RunResult:
    startup_ms: float = 0.0
    connect_ms: float = 0.0       # open command typed (or exec) to the host's connection
    h2t_mib_s: float = 0.0
    t2h_mib_s: float = 0.0
    h2t_cpu_ms_mib: float = 0.0   # the relay's own CPU time per MiB moved
    t2h_cpu_ms_mib: float = 0.0
    rtt_us: list[float] = field(default_factory=list)
    idle_cpu_us_s: float = 0.0
    idle_ticks: int = 0
    idle_vcsw_s: float = 0.0
    idle_threads: tuple[int, int] = (0, 0)   # threads started, ended in the idle window
    peak_rss_mib: float = 0.0
    harness_busy: dict[str, float] = field(default_factory=dict)


class Session:
    def __init__(self, relay: Relay, args: argparse.Namespace, work: Path) -> None:
        self.relay, self.args, self.work = relay, args, work
        self.term = Terminal()
        self.host = Host(relay.telnet)
        self.proc: subprocess.Popen | None = None
        self.log = work / f"{relay.name}.log"

    def deadline(self) -> float:
        return time.monotonic() + self.args.timeout

    def check_alive(self) -> None:
        if self.proc.poll() is not None:
            raise BenchError(f"{self.relay.name} exited with {self.proc.returncode}; see {self.log}")

    def wait(self, fd: int, deadline: float) -> bool:
        """wait_readable, in slices, so that a relay that dies fails the run at once."""
        while True:
            if wait_readable(fd, min(deadline, time.monotonic() + 0.25)):
                return True
            self.check_alive()
            if time.monotonic() >= deadline:
                return False

    def start(self, result: RunResult) -> None:
        argv = self.relay.argv(self.args, self.term, self.host, self.work)
        env = self.relay.env(self.work)
        with open(self.log, "ab") as log:
            t0 = time.monotonic()
            self.proc = subprocess.Popen(argv, env=env, **self.relay.stdio(self.term, log))
        deadline = self.deadline()
        wait = lambda fd: self.wait(fd, deadline)                       # noqa: E731
        if self.relay.greets:
            seen = b""
            while not seen.endswith(GREETING_END):
                if not wait(self.term.fd):
                    raise BenchError(f"no greeting from {self.relay.name}: {seen[-80:]!r}")
                seen += read_some(self.term.fd)
            result.startup_ms = (time.monotonic() - t0) * 1e3
            t0 = time.monotonic()
            os.write(self.term.fd, self.relay.open_command(self.host))
            self.accept(wait)
            result.connect_ms = (time.monotonic() - t0) * 1e3
        else:
            self.accept(wait)
            result.startup_ms = result.connect_ms = (time.monotonic() - t0) * 1e3
        self.synchronise()

    def accept(self, wait) -> None:
        try:
            self.host.accept(wait)
        except BenchError as e:
            # Whatever the relay told the terminal says why (a refused login, a question).
            shown = b""
            while len(shown) < 4096 and wait_readable(self.term.fd, time.monotonic() + 0.05):
                data = read_some(self.term.fd)
                if not data:
                    break
                shown += data
            raise BenchError(f"{e}; the terminal shows {shown[-200:]!r}") from None

    def synchronise(self) -> None:
        """Make sure both directions relay before anything is timed.

        The gateway takes the terminal's bytes as data only once it has seen its
        connection come up; a token it still took as a command line is retried.
        """
        token = b"<sync-h2t>"
        self.host.sock.sendall(token)
        seen = b""
        deadline = self.deadline()
        while token not in seen:
            if not self.wait(self.term.fd, deadline):
                raise BenchError("host data never reached the terminal")
            seen = seen[-64:] + read_some(self.term.fd)
        token = b"<sync-t2h>"
        seen = b""
        deadline = self.deadline()
        while token not in seen:
            os.write(self.term.fd, token)
            retry = min(deadline, time.monotonic() + 1.0)
            while token not in seen and self.wait(self.host.sock.fileno(), retry):
                seen = seen[-64:] + self.host.clean(recv_some(self.host.sock))
            if time.monotonic() >= deadline:
                raise BenchError("terminal data never reached the host")
        drain(self.term, self.host, 0.1)

    def round_trips(self, result: RunResult) -> None:
        term, sock = self.term.fd, self.host.sock
        interval = self.args.interval_ms / 1e3
        letters = b"abcdefghijklmnopqrstuvwxyz"
        next_at = time.monotonic()
        for i in range(self.args.samples):
            pause = next_at - time.monotonic()
            if pause > 0:
                time.sleep(pause)
            next_at = time.monotonic() + interval
            key = letters[i % len(letters):][:1]
            deadline = time.monotonic() + min(self.args.timeout, 5.0)
            t0 = time.perf_counter_ns()
            os.write(term, key)
            got = b""
            while not got:
                if not self.wait(sock.fileno(), deadline):
                    raise BenchError(f"keystroke {i} never reached the host")
                got = self.host.clean(recv_some(sock))
            sock.sendall(got)
            back = b""
            while len(back) < len(got):
                if not self.wait(term, deadline):
                    raise BenchError(f"echo {i} never reached the terminal")
                back += read_some(term)
            result.rtt_us.append((time.perf_counter_ns() - t0) / 1e3)
            if back != key:
                raise BenchError(f"keystroke {key!r} came back as {back!r}")

    def idle(self, result: RunResult) -> None:
        time.sleep(0.5)                # let the last echo's follow-up timers run out
        self.check_alive()
        tracker = ThreadTracker(self.proc.pid)
        t0 = time.monotonic()
        end = t0 + self.args.idle
        while time.monotonic() < end:
            time.sleep(min(0.25, max(0.0, end - time.monotonic())))
            tracker.sample()           # reads /proc only: the relay is not woken
        cpu_ns, ticks, switches = tracker.totals()
        span = time.monotonic() - t0
        result.idle_cpu_us_s = cpu_ns / 1e3 / span
        result.idle_ticks = ticks
        result.idle_vcsw_s = switches / span
        result.idle_threads = (tracker.started, tracker.ended)

    def transfer(self, payload: bytes, to_terminal: bool) -> tuple[float, float, float]:
        """Send the payload one way.

        Returns MiB/s, the relay's CPU milliseconds per MiB, and the share of the
        time the harness itself was busy (near 100% would make it the limit).
        """
        sock = self.host.sock
        if to_terminal:
            out_fd, in_fd = sock.fileno(), self.term.fd
            send = sock.send
            receive = lambda: read_some(in_fd)                       # noqa: E731
        else:
            out_fd, in_fd = self.term.fd, sock.fileno()
            send = lambda chunk: os.write(out_fd, chunk)             # noqa: E731
            receive = lambda: self.host.clean(recv_some(sock))       # noqa: E731
        way = "host->terminal" if to_terminal else "terminal->host"
        view = memoryview(payload)
        sent = received = 0
        digest = hashlib.sha256()
        poller = select.poll()
        poller.register(out_fd, select.POLLOUT)
        poller.register(in_fd, select.POLLIN)
        deadline = self.deadline()
        relay = ThreadTracker(self.proc.pid)
        cpu0 = time.process_time()
        t0 = time.monotonic()
        while received < len(payload):
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise BenchError(f"{way}: time-out after {received} of {len(payload)} bytes "
                                 f"({sent} sent)")
            events_seen = poller.poll(min(remaining, 0.25) * 1e3)
            if not events_seen:
                self.check_alive()
            for fd, events in events_seen:
                if fd == in_fd:
                    data = receive()
                    digest.update(data)
                    received += len(data)
                elif events & select.POLLOUT:
                    try:
                        sent += send(view[sent:sent + CHUNK])
                    except BlockingIOError:
                        pass
                    if sent == len(payload):
                        poller.unregister(out_fd)
                else:
                    raise BenchError(f"poll reported {events:#x} on the sending side")
        elapsed = time.monotonic() - t0
        busy = (time.process_time() - cpu0) / elapsed
        mib = len(payload) / (1 << 20)
        relay_ms = relay.totals()[0] / 1e6
        if received != len(payload) or digest.digest() != hashlib.sha256(payload).digest():
            raise BenchError(f"{way}: {received} bytes arrived, not byte-exact")
        return mib / elapsed, relay_ms / mib, busy

    def stray_check(self) -> None:
        """Nothing may come back the other way after a transfer (an echo, a reply)."""
        for fd, what in ((self.term.fd, "terminal"), (self.host.sock.fileno(), "host")):
            if wait_readable(fd, time.monotonic() + 0.05):
                data = read_some(fd) if fd == self.term.fd else self.host.clean(recv_some(self.host.sock))
                if data:
                    raise BenchError(f"{len(data)} unexpected bytes at the {what}: {data[:40]!r}")

    def run(self, payload: bytes) -> RunResult:
        result = RunResult()
        self.start(result)
        self.round_trips(result)
        self.idle(result)
        result.h2t_mib_s, result.h2t_cpu_ms_mib, result.harness_busy["h2t"] = \
            self.transfer(payload, to_terminal=True)
        self.stray_check()
        result.t2h_mib_s, result.t2h_cpu_ms_mib, result.harness_busy["t2h"] = \
            self.transfer(payload, to_terminal=False)
        self.stray_check()
        self.check_alive()
        result.peak_rss_mib = peak_rss_kib(self.proc.pid) / 1024
        return result

    def close(self) -> None:
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)
        self.host.close()
        self.term.close()


# --------------------------------------------------------------------------
# Report

def percentile(values: list[float], p: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


# (key, label, unit, digits, how a run's figure is taken, better when higher)
METRICS = [
    ("h2t", "host->terminal", "MiB/s", 1, lambda r: r.h2t_mib_s, True),
    ("t2h", "terminal->host", "MiB/s", 1, lambda r: r.t2h_mib_s, True),
    ("h2t_cpu", "relay CPU host->terminal", "ms/MiB", 2, lambda r: r.h2t_cpu_ms_mib, False),
    ("t2h_cpu", "relay CPU terminal->host", "ms/MiB", 2, lambda r: r.t2h_cpu_ms_mib, False),
    ("p50", "round trip p50", "us", 0, lambda r: percentile(r.rtt_us, 50), False),
    ("p99", "round trip p99", "us", 0, lambda r: percentile(r.rtt_us, 99), False),
    ("cpu", "idle CPU", "us/s", 1, lambda r: r.idle_cpu_us_s, False),
    ("vcsw", "idle wake-ups", "vcsw/s", 2, lambda r: r.idle_vcsw_s, False),
    ("start", "start-up", "ms", 1, lambda r: r.startup_ms, False),
    ("rss", "peak RSS", "MiB", 1, lambda r: r.peak_rss_mib, False),
]


def summary(runs: list[RunResult], getter) -> tuple[float, float, float]:
    values = [getter(r) for r in runs]
    return min(values), statistics.median(values), max(values)


def format_cell(stats: tuple[float, float, float], digits: int) -> str:
    lo, mid, hi = stats
    return f"{mid:.{digits}f} ({lo:.{digits}f}..{hi:.{digits}f})"


def paired_ratio(ours: list[RunResult], theirs: list[RunResult], getter) -> float | None:
    """Median of the run-by-run ratios: run i of both relays ran back to back, so
    each pair saw the same machine, and the median of the pairs is what holds."""
    pairs = [(getter(a), getter(b)) for a, b in zip(ours, theirs)]
    ratios = [a / b for a, b in pairs if b]
    return statistics.median(ratios) if ratios else None


def table(results: dict[str, list[RunResult]], gateway: str, metrics: list = METRICS) -> str:
    names = list(results)
    peers = [n for n in names if n != gateway]
    head = ["figure"] + names + ([f"{gateway}/{p}" for p in peers] if gateway in results else [])
    rows = [head, ["---"] * len(head)]
    for key, label, unit, digits, getter, _ in metrics:
        stats = {n: summary(results[n], getter) for n in names}
        row = [f"{label} [{unit}]"] + [format_cell(stats[n], digits) for n in names]
        if gateway in results:
            for p in peers:
                ratio = paired_ratio(results[gateway], results[p], getter)
                row.append("-" if ratio is None else f"{ratio:.2f}")
        rows.append(row)
    widths = [max(len(r[i]) for r in rows) for i in range(len(head))]
    lines = []
    for r in rows:
        cells = [c.ljust(w) if c != "---" else "-" * w for c, w in zip(r, widths)]
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def verdicts(results: dict[str, list[RunResult]], gateway: str) -> list[tuple[str, bool]]:
    """The gateway's targets. Comparisons with a peer on the median of the paired
    runs, start-up on the median, p99 on all samples pooled, idle cost and memory
    on the worst run."""
    if gateway not in results:
        return []
    ours = results[gateway]
    getters = {k: g for k, _, _, _, g, _ in METRICS}
    checks: list[tuple[str, bool]] = []
    if "socat" in results:
        for k, floor in (("h2t", 1.0), ("t2h", 0.95)):
            ratio = paired_ratio(ours, results["socat"], getters[k])
            checks.append((f"{k} at least {floor} x socat (x {ratio:.2f})", ratio >= floor))
        for k in ("h2t_cpu", "t2h_cpu"):
            ratio = paired_ratio(ours, results["socat"], getters[k])
            checks.append((f"relay {k} at most 1.1 x socat's (x {ratio:.2f})", ratio <= 1.1))
        gap = statistics.median(getters["p50"](a) - getters["p50"](b)
                                for a, b in zip(ours, results["socat"]))
        checks.append((f"p50 within 50 us of socat ({gap:+.0f} us)", gap <= 50))
    for peer in ("ser2net", "ser2net-nodelay"):
        if peer in results:
            for k in ("h2t", "t2h"):
                ratio = paired_ratio(ours, results[peer], getters[k])
                checks.append((f"{k} ahead of {peer} (x {ratio:.2f})", ratio > 1))
            ratio = paired_ratio(ours, results[peer], getters["p50"])
            checks.append((f"p50 at or below {peer} (x {ratio:.2f})", ratio <= 1))
    for variant in ("kolvane-record", "kolvane-record-text"):
        if variant in results:
            # The cost of a record: the variant against the gateway without one, paired.
            for k in ("h2t", "t2h"):
                ratio = paired_ratio(results[variant], ours, getters[k])
                checks.append((f"{variant}: {k} at least 0.95 x without a record (x {ratio:.2f})", ratio >= 0.95))
            for k in ("h2t_cpu", "t2h_cpu"):
                ratio = paired_ratio(results[variant], ours, getters[k])
                checks.append((f"{variant}: relay {k} at most 1.1 x without a record (x {ratio:.2f})", ratio <= 1.1))
    pooled = [s for r in ours for s in r.rtt_us]
    floor = ""
    if "socat" in results:
        floor = f"; socat's {percentile([s for r in results['socat'] for s in r.rtt_us], 99):.0f} us"
    checks.append((f"p99 below 2 ms over all samples ({percentile(pooled, 99):.0f} us{floor})",
                   percentile(pooled, 99) < 2000))
    worst_vcsw = max(r.idle_vcsw_s for r in ours)
    checks.append((f"idle: at most 1 voluntary switch/s in every run (worst {worst_vcsw:.2f})",
                   worst_vcsw <= 1.0))
    worst_ticks = max(r.idle_ticks for r in ours)
    worst_cpu = max(r.idle_cpu_us_s for r in ours)
    checks.append((f"idle: no measurable CPU in every run (worst {worst_ticks} clock ticks, "
                   f"{worst_cpu:.1f} us/s)", worst_ticks == 0))
    start = summary(ours, lambda r: r.startup_ms)
    checks.append((f"start-up to greeting under 300 ms (median {start[1]:.1f}, worst {start[2]:.1f} ms)",
                   start[1] < 300))
    worst_rss = max(r.peak_rss_mib for r in ours)
    checks.append((f"peak RSS under 60 MiB in every run (worst {worst_rss:.1f} MiB)", worst_rss < 60))
    return checks


def plot(results: dict[str, list[RunResult]], path: Path, work: Path) -> None:
    """Cumulative distribution of every round-trip sample, one curve per relay."""
    if not shutil.which("gnuplot"):
        print("gnuplot is not installed; no plot", file=sys.stderr)
        return
    curves = []
    for name, runs in results.items():
        samples = sorted(s for r in runs for s in r.rtt_us)
        data = work / f"rtt-{name}.dat"
        with open(data, "w") as f:
            for i, s in enumerate(samples):
                f.write(f"{s:.1f} {(i + 1) / len(samples):.5f}\n")
        curves.append(f"'{data}' using 1:2 with steps lw 2 title '{name} (p50 "
                      f"{percentile(samples, 50):.0f} us, p99 {percentile(samples, 99):.0f} us)'")
    script = "\n".join([
        "set terminal pngcairo size 900,540 font 'DejaVu Sans,10'",
        f"set output '{path}'",
        "set title 'Keystroke round trip: terminal -> relay -> host echo -> relay -> terminal'",
        "set xlabel 'round trip [us], log scale'",
        "set ylabel 'fraction of samples at or below'",
        "set logscale x", "set grid xtics mxtics ytics", "set key bottom right",
        "set yrange [0:1.02]",
        "plot " + ", ".join(curves),
    ])
    subprocess.run(["gnuplot"], input=script.encode(), check=True, timeout=60)
    print(f"plot written to {path}")


# --------------------------------------------------------------------------

def parse_size(text: str) -> int:
    units = {"k": 1 << 10, "m": 1 << 20, "g": 1 << 30}
    text = text.strip().lower().removesuffix("ib").removesuffix("b")
    if text and text[-1] in units:
        return int(float(text[:-1]) * units[text[-1]])
    return int(text)


def make_text_payload(size: int) -> bytes:
    """Terminal text instead: lines of words, a fifth of them coloured (CSI ... m), CR LF line
    ends, all printable ASCII otherwise. One MiB of it, repeated."""
    rng = random.Random(20240101)
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(1, 9)))
             for _ in range(512)]
    block = bytearray()
    while len(block) < (1 << 20):
        line = b" ".join(rng.choice(words) for _ in range(rng.randint(3, 14)))
        if rng.random() < 0.2:
            line = b"\x1b[1;3%dm" % rng.randint(1, 7) + line + b"\x1b[0m"
        block += line + b"\r\n"
    return (bytes(block) * (size // len(block) + 1))[:size]


def make_payload(size: int, kind: str = "binary") -> bytes:
    if kind == "text":
        return make_text_payload(size)
    table = bytes(PAYLOAD_BYTES[i % len(PAYLOAD_BYTES)] for i in range(256))
    rng = random.Random(20240101)
    step = 1 << 24                     # randbytes takes no more than 256 MiB at once
    return b"".join(rng.randbytes(min(step, size - at)).translate(table)
                    for at in range(0, size, step))


def add_run_arguments(ap: argparse.ArgumentParser, runs: int, size: str, idle: float) -> None:
    """The options every benchmark of a gateway session takes."""
    ap.add_argument("--exe", type=Path, default=REPO / "build-bench" / "kolvane",
                    help="the gateway executable (default: build-bench/kolvane)")
    ap.add_argument("--runs", type=int, default=runs, help=f"sessions per relay (default {runs})")
    ap.add_argument("--size", type=parse_size, default=parse_size(size),
                    help=f"bytes per transfer direction (default {size})")
    ap.add_argument("--samples", type=int, default=500, help="round trips per session (default 500)")
    ap.add_argument("--interval-ms", type=float, default=2.0, help="round-trip pacing (default 2 ms)")
    ap.add_argument("--idle", type=float, default=idle, help=f"idle window in seconds (default {idle:g})")
    ap.add_argument("--timeout", type=float, default=120.0, help="bound on any single wait, s")
    ap.add_argument("--payload", choices=("binary", "text"), default="binary",
                    help="binary: every byte 1..254 but 17 and 19 (default); text: terminal lines")
    ap.add_argument("--check-targets", action="store_true",
                    help="exit 1 when the gateway misses a target")
    ap.add_argument("--no-targets", action="store_true", help="do not judge the targets")
    ap.add_argument("--keep", action="store_true", help="keep the work directory with the relays' logs")


def choose_relays(ap: argparse.ArgumentParser, args: argparse.Namespace,
                  known: dict[str, Relay]) -> list[Relay]:
    """The relays named by --programs that can run here; the others are skipped with a note."""
    relays = []
    for name in filter(None, args.programs.split(",")):
        if name not in known:
            ap.error(f"unknown relay {name!r}; known: {', '.join(known)}")
        why_not = known[name].available(args)
        if why_not:
            print(f"skipping {name}: {why_not}", file=sys.stderr)
        else:
            relays.append(known[name])
    return relays


def print_run(run: int, name: str, r: RunResult) -> None:
    print(f"run {run + 1} {name:16} h2t {r.h2t_mib_s:7.1f} MiB/s "
          f"t2h {r.t2h_mib_s:7.1f} MiB/s  p50 {percentile(r.rtt_us, 50):6.0f} us "
          f"p99 {percentile(r.rtt_us, 99):6.0f} us  idle {r.idle_cpu_us_s:6.1f} us/s "
          f"{r.idle_vcsw_s:5.2f} vcsw/s  start {r.startup_ms:6.1f} ms  connect {r.connect_ms:6.1f} ms  "
          f"cpu {r.h2t_cpu_ms_mib:.2f}/{r.t2h_cpu_ms_mib:.2f} ms/MiB  "
          f"rss {r.peak_rss_mib:5.1f} MiB  harness busy "
          f"{r.harness_busy['h2t']:.0%}/{r.harness_busy['t2h']:.0%}"
          + (" idle threads +{}/-{}".format(*r.idle_threads) if any(r.idle_threads) else ""),
          flush=True)


def run_benchmark(args: argparse.Namespace, relays: list[Relay], make_session,
                  metrics: list, judge, plot_path: Path | None, work: Path) -> int:
    """Rounds of one fresh session per relay, then the table, the verdicts and the plot.

    make_session(relay) gives a Session; judge(results) the gateway's targets as
    (text, met) pairs. Returns the exit status."""
    if not relays:
        print("nothing to run", file=sys.stderr)
        return 2
    payload = make_payload(args.size, args.payload)
    results: dict[str, list[RunResult]] = {r.name: [] for r in relays}
    failed = False
    print(f"{os.cpu_count()} cores, {time.strftime('%Y-%m-%d %H:%M')}, {args.runs} runs, "
          f"{args.size / (1 << 20):g} MiB of {args.payload} per direction, {args.samples} round trips "
          f"every {args.interval_ms:g} ms, {args.idle:g} s idle", flush=True)
    for run in range(args.runs):
        # Each round starts with the next relay, so none always runs first.
        for relay in relays[run % len(relays):] + relays[:run % len(relays)]:
            session = make_session(relay)
            try:
                r = session.run(payload)
                results[relay.name].append(r)
                print_run(run, relay.name, r)
            except (BenchError, OSError) as e:
                failed = True
                print(f"run {run + 1} {relay.name}: FAILED: {e}", file=sys.stderr, flush=True)
            finally:
                session.close()
    results = {n: rs for n, rs in results.items() if rs}
    if not results:
        return 2
    print()
    print(table(results, "kolvane", metrics))
    if any(m[0] == "start" for m in metrics):
        for relay in relays:
            if relay.name in results:
                print(f"start-up of {relay.name}: {relay.startup_label}")
    missed = False
    if not args.no_targets:
        print()
        for text, ok in judge(results):
            missed |= not ok
            print(f"{'met   ' if ok else 'MISSED'} {text}")
    if plot_path:
        plot_path.parent.mkdir(parents=True, exist_ok=True)
        plot(results, plot_path.resolve(), work)
    if failed:
        return 2
    return 1 if args.check_targets and missed else 0


def remove_work(work: Path, keep: bool) -> None:
    if keep:
        print(f"work directory kept: {work}", file=sys.stderr)
    else:
        shutil.rmtree(work, ignore_errors=True)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    add_run_arguments(ap, runs=5, size="64M", idle=5.0)
    ap.add_argument("--programs", default=",".join(DEFAULT_RELAYS),
                    help=f"comma-separated relays to run (default: {','.join(DEFAULT_RELAYS)}; "
                         f"known: {','.join(RELAYS)})")
    ap.add_argument("--plot", type=Path, default=REPO / "docs" / "relay-rtt.png",
                    help="round-trip plot (PNG; default docs/relay-rtt.png)")
    ap.add_argument("--no-plot", action="store_true", help="write no plot")
    args = ap.parse_args()
    args.exe = args.exe.resolve()
    relays = choose_relays(ap, args, RELAYS)

    work = Path(tempfile.mkdtemp(prefix="relay-bench-"))
    status = 2
    try:
        status = run_benchmark(args, relays, lambda relay: Session(relay, args, work), METRICS,
                               lambda results: verdicts(results, "kolvane"),
                               None if args.no_plot else args.plot, work)
    finally:
        remove_work(work, args.keep or status == 2)
    return status


if __name__ == "__main__":
    sys.exit(main())
