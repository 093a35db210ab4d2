#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
# Copyright (C) 2026 Kolvane developers
"""Runs the README's unattended shell blocks, in order, as a reader would in one shell.

A block takes part when the line before its ```sh fence is
    <!-- test -->                    the block must succeed
    <!-- test expect="TEXT" -->      ... and print TEXT
The blocks run in one bash (so variables and background jobs carry from block to block) with
`set -e -o pipefail`, in a scratch directory where ./build is the gateway's build directory, with a
private HOME and XDG_RUNTIME_DIR and the offscreen platform. Everything the run starts is ended
with it. Exit status 77 (skipped) when a program the blocks use is not installed.

    readme_commands.py README.md BUILD_DIR
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

BLOCK = re.compile(r'^<!-- test(?: expect="(?P<expect>[^"]*)")? -->\n```sh\n(?P<code>.*?)^```$',
                   re.MULTILINE | re.DOTALL)
SECONDS_PER_BLOCK = 30
NEEDED = ["bash", "socat", "/usr/sbin/telnetd"]


def blocks_of(readme):
    return [(m.group("code"), m.group("expect")) for m in BLOCK.finditer(readme)]


def script_of(blocks):
    lines = ["set -e -o pipefail"]
    for number, (code, _) in enumerate(blocks, 1):
        lines += [f"echo '@@begin {number}'", code.rstrip("\n"), f"echo '@@end {number}'"]
    return "\n".join(lines) + "\n"


def outputs_of(log):
    """Each block's output, by block number, for the blocks that began."""
    outputs, current = {}, None
    for line in log.splitlines():
        begin = re.fullmatch(r"@@begin (\d+)", line)
        end = re.fullmatch(r"@@end (\d+)", line)
        if begin:
            current = int(begin.group(1))
            outputs[current] = []
        elif end:
            current = None
        elif current is not None:
            outputs[current].append(line)
    return {number: "\n".join(text) for number, text in outputs.items()}


def run(blocks, build_dir, scratch):
    home = os.path.join(scratch, "home")
    runtime = os.path.join(scratch, "runtime")
    work = os.path.join(scratch, "tree")
    for path in (home, runtime, work):
        os.makedirs(path, mode=0o700)
    os.symlink(os.path.abspath(build_dir), os.path.join(work, "build"))
    env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
    env.update(HOME=home, XDG_RUNTIME_DIR=runtime, QT_QPA_PLATFORM="offscreen", LC_ALL="C.UTF-8")
    script = os.path.join(scratch, "blocks.sh")
    with open(script, "w") as f:
        f.write(script_of(blocks))
    # A session of its own, so whatever the blocks leave behind ends with it. The output goes to a
    # file: a background job that outlives a failed block must not hold the reading open.
    log_path = os.path.join(scratch, "output.txt")
    with open(log_path, "w") as log_file:
        proc = subprocess.Popen(["bash", script], cwd=work, env=env, stdout=log_file,
                                stderr=subprocess.STDOUT, start_new_session=True)
    try:
        status = proc.wait(timeout=SECONDS_PER_BLOCK * len(blocks))
    except subprocess.TimeoutExpired:
        status = None
    finally:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()
    with open(log_path, encoding="utf-8", errors="replace") as f:
        log = f.read()
    return status, log


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    readme_path, build_dir = sys.argv[1:]
    missing = [tool for tool in NEEDED if not shutil.which(tool)]
    if missing:
        print("SKIP: not installed:", " ".join(missing))
        return 77
    with open(readme_path, encoding="utf-8") as f:
        blocks = blocks_of(f.read())
    if not blocks:
        print(f"FAIL: no block of {readme_path} is marked <!-- test -->")
        return 1

    with tempfile.TemporaryDirectory(prefix="kolvane-readme.") as scratch:
        status, log = run(blocks, build_dir, scratch)
    outputs = outputs_of(log)
    failures = []
    for number, (code, expect) in enumerate(blocks, 1):
        first_line = code.splitlines()[0]
        if number not in outputs:
            failures.append(f"block {number} ({first_line}) did not run")
        elif f"@@end {number}" not in log:
            why = "timed out" if status is None else f"failed with status {status}"
            failures.append(f"block {number} ({first_line}) {why}")
        elif expect and expect not in outputs[number]:
            failures.append(f"block {number} ({first_line}) did not print {expect!r}")
    if failures:
        print("\n".join("FAIL: " + failure for failure in failures))
        print("--- output ---")
        print(log)
        return 1
    print(f"PASS: {len(blocks)} blocks")
    return 0


if __name__ == "__main__":
    sys.exit(main())
