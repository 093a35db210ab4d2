#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 Kolvane developers
"""SSH session benchmark: the gateway's ssh session against OpenSSH's own client.

Both clients sit on the same kind of line and log in to the same host. The
harness plays the terminal on the master side of a pseudo-terminal pair whose
slave is the client's terminal: the gateway's serial device, or the standard
input and output of `ssh -tt`. The host is an OpenSSH sshd on 127.0.0.1 that the
benchmark starts with its own host key, config and authorized_keys. Both clients
ask for a pty and a shell; sshd runs one forced command in their place, under
that pty: socat, which makes the remote pty raw and connects it to the harness's
host socket. So both paths are

  terminal pty <-> client <-> sshd <-> remote pty <-> socat <-> host socket

and everything but the client is the same process for both. The measurements
are the relay benchmark's, in rounds of one fresh session per client: throughput
both ways (SHA-256 checked), the keystroke round trip (terminal byte -> host
echo -> terminal), the client's CPU time per MiB, idle cost, session set-up
time and peak resident memory.

Every wait is bounded. Exit status: 0 when every measurement completed, 1 when
--check-targets was given and the gateway missed a target, 2 when a measurement
failed (a client died, a login failed, a transfer was not byte-exact, a time-out),
77 when sshd, ssh, ssh-keygen or socat is not installed.

    python3 bench/ssh_bench.py --exe build-bench/kolvane
"""

from __future__ import annotations

import argparse
import fcntl
import os
import pwd
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import termios
import time
from pathlib import Path

import relay_bench as rb

SSHD = "/usr/sbin/sshd"
CANNOT_RUN = 77                 # what ctest takes for a skipped test
TERM_TYPE = "VT100"             # the gateway's default TermType; the ssh client gets it as TERM
TERM_COLS, TERM_ROWS = 80, 24


def user_name() -> str:
    return pwd.getpwuid(os.geteuid()).pw_name


def make_key_pair(path: Path) -> str:
    """A new ed25519 key pair at path and path.pub; the public line."""
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "ssh-bench", "-f", str(path)],
                   check=True, timeout=30, stdin=subprocess.DEVNULL)
    return (path.parent / (path.name + ".pub")).read_text().strip()


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Sshd:
    """OpenSSH's sshd on 127.0.0.1 for the whole run, in a folder of its own.

    Its forced command reads the harness's host port from a file that every
    session points at its own host socket before the client logs in.
    """

    def __init__(self, folder: Path, remote_pty: bool) -> None:
        self.folder = folder
        self.remote_pty = remote_pty
        self.port = 0
        self.proc: subprocess.Popen | None = None
        self.client_key = folder / "client_ed25519"
        self.port_file = folder / "host-port"
        self.log = folder / "sshd.log"

    @staticmethod
    def available() -> str | None:
        for program in (SSHD, "ssh", "ssh-keygen", "socat"):
            if not shutil.which(program):
                return f"{program} is not installed"
        if not os.path.isdir("/run/sshd") and os.geteuid() != 0:
            return "sshd's privilege separation folder /run/sshd is missing"
        return None

    def start(self, timeout: float) -> None:
        self.folder.mkdir(parents=True)
        host_line = make_key_pair(self.folder / "host_ed25519").split()
        self.host_key = f"{host_line[0]} {host_line[1]}"
        (self.folder / "authorized_keys").write_text(make_key_pair(self.client_key) + "\n")
        self.port = free_port()
        socat = shutil.which("socat")
        # cfmakeraw: the remote pty passes every byte as it is and echoes nothing.
        stdio = "STDIO,cfmakeraw" if self.remote_pty else "STDIO"
        forced = f"exec {socat} -b 65536 {stdio} TCP:127.0.0.1:$(cat {self.port_file}),nodelay"
        config = self.folder / "sshd_config"
        config.write_text("\n".join([
            f"Port {self.port}",
            "ListenAddress 127.0.0.1",
            f"HostKey {self.folder / 'host_ed25519'}",
            f"PidFile {self.folder / 'sshd.pid'}",
            f"AuthorizedKeysFile {self.folder / 'authorized_keys'}",
            "PermitRootLogin prohibit-password",
            "UsePAM no",
            "StrictModes no",
            "UseDNS no",
            "PasswordAuthentication no",
            "KbdInteractiveAuthentication no",
            "PrintMotd no",
            "PrintLastLog no",
            "AllowAgentForwarding no",
            "AllowTcpForwarding no",
            "X11Forwarding no",
            # Without a pty the clients' requests are refused and both go on without one.
            f"PermitTTY {'yes' if self.remote_pty else 'no'}",
            # DEBUG1 names the cipher each session negotiates; nothing per packet.
            "LogLevel DEBUG1",
            f"ForceCommand {forced}",
        ]) + "\n")
        if os.geteuid() == 0:
            os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        with open(self.log, "ab") as log:
            self.proc = subprocess.Popen([SSHD, "-D", "-e", "-f", str(config)], stdin=subprocess.DEVNULL,
                                         stdout=log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise rb.BenchError(f"sshd exited with {self.proc.returncode}; see {self.log}")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.02)
        raise rb.BenchError(f"sshd never took connections; see {self.log}")

    def known_hosts_line(self) -> str:
        return f"[127.0.0.1]:{self.port} {self.host_key}\n"

    def point_at(self, host: rb.Host) -> None:
        self.port_file.write_text(f"{host.port}\n")

    def ciphers(self) -> list[str]:
        """The cipher of every session so far, in order (sshd's DEBUG1 lines)."""
        found = []
        for line in self.log.read_text(errors="replace").splitlines():
            if "kex: client->server cipher:" in line:
                found.append(line.split("cipher:", 1)[1].split()[0])
        return found

    def stop(self) -> None:
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)


def without_agent(env: dict[str, str]) -> dict[str, str]:
    """Both clients log in with the one key: no agent to offer others first."""
    return {k: v for k, v in env.items() if k != "SSH_AUTH_SOCK"}


class GatewayOverSsh(rb.Gateway):
    """The gateway, told `ssh user@127.0.0.1:PORT` at its prompt."""

    def __init__(self, sshd: Sshd) -> None:
        super().__init__()
        self.telnet = False            # an ssh session passes bytes unchanged
        self.sshd = sshd

    def argv(self, args, term, host, work):
        argv = super().argv(args, term, host, work)
        # known_hosts and id_ed25519 live beside the settings file: the host key is
        # known, so no question is asked, and the key is the one sshd authorises.
        folder = self.settings_dir(work)
        (folder / "known_hosts").write_text(self.sshd.known_hosts_line())
        key = folder / "id_ed25519"
        shutil.copyfile(self.sshd.client_key, key)
        key.chmod(0o600)
        self.sshd.point_at(host)
        return argv

    def env(self, work):
        return without_agent(super().env(work))

    def open_command(self, host):
        return f"ssh {user_name()}@127.0.0.1:{self.sshd.port}\r".encode()


class OpenSshClient(rb.Relay):
    """OpenSSH's ssh with the pty slave as its standard input and output."""

    def __init__(self, sshd: Sshd) -> None:
        super().__init__("ssh", telnet=False, greets=False, startup_label="exec to host connection")
        self.sshd = sshd

    def available(self, args):
        return None if shutil.which("ssh") else "ssh is not installed"

    def argv(self, args, term, host, work):
        known_hosts = work / "known_hosts.ssh"
        known_hosts.write_text(self.sshd.known_hosts_line())
        self.sshd.point_at(host)
        # -tt: a pty even though the command is forced; without a remote pty -T, as
        # OpenSSH takes a refused pty it was told to have for a failure.
        return ["ssh", "-tt" if self.sshd.remote_pty else "-T", "-F", "/dev/null",
                "-e", "none",                                      # no escape character: ~. is data
                "-i", str(self.sshd.client_key), "-o", "IdentitiesOnly=yes", "-o", "IdentityAgent=none",
                "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes",
                "-o", f"UserKnownHostsFile={known_hosts}", "-o", "GlobalKnownHostsFile=/dev/null",
                "-o", "UpdateHostKeys=no", "-o", "ControlMaster=no", "-o", "ControlPath=none",
                "-o", "LogLevel=ERROR", "-p", str(self.sshd.port), f"{user_name()}@127.0.0.1"]

    def env(self, work):
        home = work / "home"
        home.mkdir(mode=0o700, exist_ok=True)
        return dict(without_agent(dict(os.environ)), TERM=TERM_TYPE.lower(), HOME=str(home))

    def stdio(self, term, log):
        # The size the gateway asks for by default, so both remote ptys are alike.
        fcntl.ioctl(term.fd, termios.TIOCSWINSZ, struct.pack("HHHH", TERM_ROWS, TERM_COLS, 0, 0))
        return {"stdin": term.slave_fd, "stdout": term.slave_fd, "stderr": log}


METRICS = [("connect", "session set-up", "ms", 1, lambda r: r.connect_ms, False) if m[0] == "start" else m
           for m in rb.METRICS]

THROUGHPUT_FLOOR = 1.0             # x OpenSSH's throughput, both ways
CPU_CEILING = 1.0                  # x OpenSSH's CPU time per MiB, both ways
ROUND_TRIP_MARGIN_US = 200         # over OpenSSH's round trip p50


def verdicts(results: dict[str, list[rb.RunResult]]) -> list[tuple[str, bool]]:
    """Throughput and CPU per MiB on the median of the paired ratios, the round
    trip on the median of the paired p50 differences."""
    ours, theirs = results.get("kolvane"), results.get("ssh")
    if not ours or not theirs:
        return []
    getters = {k: g for k, _, _, _, g, _ in METRICS}
    checks = []
    for key in ("h2t", "t2h"):
        ratio = rb.paired_ratio(ours, theirs, getters[key])
        checks.append((f"{key} at least {THROUGHPUT_FLOOR} x ssh (x {ratio:.2f})", ratio >= THROUGHPUT_FLOOR))
    for key in ("h2t_cpu", "t2h_cpu"):
        ratio = rb.paired_ratio(ours, theirs, getters[key])
        checks.append((f"{key} at most {CPU_CEILING} x ssh (x {ratio:.2f})", ratio <= CPU_CEILING))
    gap = statistics.median(getters["p50"](a) - getters["p50"](b) for a, b in zip(ours, theirs))
    checks.append((f"p50 within {ROUND_TRIP_MARGIN_US} us of ssh ({gap:+.0f} us)", gap <= ROUND_TRIP_MARGIN_US))
    return checks


def print_ciphers(sessions: list[str], ciphers: list[str]) -> None:
    if len(ciphers) != len(sessions):
        print(f"ciphers negotiated: {', '.join(ciphers) or 'none seen'}")
        return
    by_client: dict[str, set[str]] = {}
    for name, cipher in zip(sessions, ciphers):
        by_client.setdefault(name, set()).add(cipher)
    print("cipher negotiated: " + "; ".join(f"{n} {', '.join(sorted(c))}" for n, c in by_client.items()))


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    rb.add_run_arguments(ap, runs=5, size="64M", idle=5.0)
    ap.add_argument("--programs", default="kolvane,ssh",
                    help="comma-separated clients to run (default and known: kolvane,ssh)")
    ap.add_argument("--no-remote-pty", action="store_true",
                    help="sshd refuses the pty: the forced command talks to sshd through pipes")
    args = ap.parse_args()
    args.exe = args.exe.resolve()
    why_not = Sshd.available()
    if why_not:
        print(f"cannot run: {why_not}", file=sys.stderr)
        return CANNOT_RUN

    work = Path(tempfile.mkdtemp(prefix="ssh-bench-"))
    sshd = Sshd(work / "sshd", remote_pty=not args.no_remote_pty)
    clients = {c.name: c for c in (GatewayOverSsh(sshd), OpenSshClient(sshd))}
    relays = rb.choose_relays(ap, args, clients)
    status = 2
    try:
        sshd.start(args.timeout)
        order: list[str] = []

        def make_session(relay: rb.Relay) -> rb.Session:
            order.append(relay.name)
            return rb.Session(relay, args, work)

        status = rb.run_benchmark(args, relays, make_session, METRICS, verdicts, None, work)
        print_ciphers(order, sshd.ciphers())
    except (rb.BenchError, OSError, subprocess.SubprocessError) as e:
        print(f"FAILED: {e}", file=sys.stderr)
    finally:
        sshd.stop()
        rb.remove_work(work, args.keep or status == 2)
    return status


if __name__ == "__main__":
    sys.exit(main())
