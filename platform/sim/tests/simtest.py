"""Fixture of the stand-in tests: a fresh sandbox root per test, the stand-ins first
on PATH, and helpers that run them as the system's code does (argument vectors)."""

import json
import os
import queue
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

SIM = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
REPO = os.path.dirname(os.path.dirname(SIM))
DISK1 = "/dev/disk/by-id/ata-TVL_HD4000-S_TVLS00001"
DISK2 = "/dev/disk/by-id/ata-TVL_HD4000-S_TVLS00002"
DISK3 = "/dev/disk/by-id/ata-TVL_HD4000-S_TVLS00003"
DISK4 = "/dev/disk/by-id/ata-TVL_HD4000-S_TVLS00004"
CREATE_OPTS = ["create", "-f", "-o", "ashift=12", "-o", "failmode=continue", "-O", "atime=off",
               "-O", "acltype=posixacl", "-O", "xattr=sa", "-O", "mountpoint=none", "-O", "compression=lz4"]


class SimCase(unittest.TestCase):
    """Each test gets its own root with the default appliance (four SATA disks)."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tvl-sim-")
        self.env = dict(os.environ)
        self.env["TARVELLE_ROOT"] = self.root
        self.env["PATH"] = SIM + os.pathsep + self.env.get("PATH", "")
        self.env["PYTHONDONTWRITEBYTECODE"] = "1"
        self.ok("simctl", "init")

    def tearDown(self):
        subprocess.run(["simctl", "stop-all"], env=self.env, timeout=60, capture_output=True)
        shutil.rmtree(self.root, ignore_errors=True)

    def run_tool(self, *args, input=None, timeout=30):
        return subprocess.run(list(args), env=self.env, input=input, capture_output=True, text=True,
                              timeout=timeout)

    def ok(self, *args, input=None):
        p = self.run_tool(*args, input=input)
        self.assertEqual(p.returncode, 0, "%s failed: %s%s" % (" ".join(args), p.stdout, p.stderr))
        return p.stdout

    def fails(self, *args, code=None, err=None, input=None):
        p = self.run_tool(*args, input=input)
        self.assertNotEqual(p.returncode, 0, "%s succeeded: %s" % (" ".join(args), p.stdout))
        if code is not None:
            self.assertEqual(p.returncode, code, p.stderr)
        if err is not None:
            self.assertIn(err, p.stderr)
        return p

    def state(self):
        return json.loads(self.ok("simctl", "show"))

    def host(self, path):
        return self.root + path


def parse_status(text):
    """Reads a pool status the way the storage service does: the state line, whether a
    scrub runs, and the config tree as (level, name, state) rows, where level 1 lines
    begin with two blanks after the tab and level 2 lines with four."""
    state, scrubbing, rows = None, False, []
    key = ""
    for line in text.split("\n"):
        if not line:
            continue
        if line.startswith("\t"):
            body = line[1:]
        else:
            if ":" not in line:
                continue
            k, v = line.split(":", 1)
            key, body = k.strip(), v.strip()
            if not body:
                continue
            if key == "scan":
                scrubbing = "scrub in progress" in body
        if key == "state" and not line.startswith("\t"):
            state = body
        elif key == "config":
            fields = body.split()
            if body.startswith("    "):
                rows.append((2, fields[0], fields[1]))
            elif body.startswith("  "):
                rows.append((1, fields[0], fields[1]))
    return state, scrubbing, rows


class Follower:
    """Runs a program that keeps printing (zpool events -f, udevadm monitor) and hands
    its lines over through a queue, so every wait has a time limit."""

    def __init__(self, args, env):
        self.proc = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.proc.stdout:
            self.lines.put(line)

    def wait_for(self, word, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                line = self.lines.get(timeout=max(deadline - time.time(), 0.01))
            except queue.Empty:
                break
            self.seen.append(line)
            if word in line:
                return line
        raise AssertionError("no line with %r within %ss: %r" % (word, timeout, self.seen))

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=5)
        self.proc.stdout.close()
