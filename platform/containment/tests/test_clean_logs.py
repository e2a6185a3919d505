"""A first start and a stop of the appliance as `make run` runs it leave clean logs.

scripts/run.sh runs with a fresh sandbox root inside a network namespace of the test's
own (loopback only, the appliance's default ports are nobody else's there), comes up
with the core, and is stopped with Ctrl-C. Then:

  - no log file of the root and not the run's own output holds a terminal escape byte;
  - none of them holds an error line (an error, fatal or panic mark in any of the
    programs' line shapes), and the run script reported no trouble of its own;
  - the AI server ran under its own name, as `ps` and `pgrep` show it;
  - nothing of the run is left running.

Needs root (network namespaces) and the built programs (TARVELLE_BUILD_DIR, default
<source>/build).
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
from appliance_run import BUILD, IP, PROGRAMS, SOURCE, require_programs, run_env, run_processes, wait  # noqa: E402

# The level marks of an error or worse in the line shapes the run's programs write: ours
# ("[ERRO]", "[FATA]", "[PANI]"), the AI server's ("[ERROR]: "), NATS ("[ERR]", "[FTL]")
# and the Go programs' key-value lines ("level=error").
ERROR_LINE = re.compile(r"\[(ERRO|FATA|PANI|ERROR|FATAL|PANIC|ERR|FTL)\]|\blevel=(error|fatal|panic)\b")


def read(path):
    with open(path, "rb") as f:
        return f.read()


class CleanLogsTest(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root for network namespaces")
        require_programs()

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="tvl-logs-")
        # Open to the database's own user, as a repository checkout's var/root is.
        os.chmod(self.work, 0o755)
        self.root = os.path.join(self.work, "root")
        tag = os.path.basename(self.work).rsplit("-", 1)[-1].lower()
        self.ns = "tvll-" + "".join(c for c in tag if c.isalnum())[:8]
        self.run = None
        self.addCleanup(self.cleanup)
        subprocess.run([IP, "netns", "add", self.ns], check=True, timeout=30)
        subprocess.run([IP, "-n", self.ns, "link", "set", "lo", "up"], check=True, timeout=30)

    def run_processes(self):
        return run_processes(self.root)

    def cleanup(self):
        if self.run is not None and self.run.poll() is None:
            os.killpg(self.run.pid, signal.SIGKILL)
            self.run.wait()
        for pid in self.run_processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        env = dict(os.environ, TARVELLE_ROOT=self.root,
                   PATH=os.path.join(SOURCE, "platform", "sim") + ":" + os.environ["PATH"])
        subprocess.run(["simctl", "stop-all"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=120, check=False)
        subprocess.run([IP, "netns", "del", self.ns], stderr=subprocess.DEVNULL, timeout=30, check=False)
        wait(lambda: not self.run_processes(), 20)
        shutil.rmtree(self.work, ignore_errors=True)

    def test_a_first_start_and_stop_log_no_error_and_no_escape(self):
        out = os.path.join(self.work, "run.out")
        env = run_env(self.root)
        with open(out, "w") as log:
            self.run = subprocess.Popen([IP, "netns", "exec", self.ns, "bash", os.path.join(SOURCE, "scripts", "run.sh"),
                                         BUILD], stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, env=env,
                                        start_new_session=True)
        up = wait(lambda: b"stop: Ctrl-C" in read(out) or self.run.poll() is not None, 600, poll=0.5)
        self.assertTrue(up and self.run.poll() is None, "the run did not come up:\n" + read(out).decode()[-4000:])
        self.assertIn(b"is ready on", read(out))
        # Every program by its own name, the one `ps` shows and `pgrep` matches.
        names = {comm for comm, _ in self.run_processes().values()}
        for prog in PROGRAMS:
            self.assertIn(prog, names, "the run's processes by name")

        os.kill(self.run.pid, signal.SIGINT)
        try:
            self.run.wait(180)
        except subprocess.TimeoutExpired:
            self.fail("Ctrl-C did not end the run:\n" + read(out).decode()[-3000:])
        self.assertTrue(wait(lambda: not self.run_processes(), 30), "left running: %s" % self.run_processes())

        logs = [out]
        for folder, _, files in os.walk(os.path.join(self.root, "tarvelle", "log")):
            logs += [os.path.join(folder, f) for f in files if not os.path.islink(os.path.join(folder, f))]
        self.assertGreater(len(logs), 3, logs)
        self.assertTrue(any(b"OS API listening on" in read(p) for p in logs), "the OS service's log was read")
        for path in logs:
            text = read(path)
            with self.subTest(log=os.path.relpath(path, self.work)):
                self.assertNotIn(b"\x1b", text)
                lines = text.decode(errors="replace").splitlines()
                self.assertEqual([l for l in lines if ERROR_LINE.search(l)], [])
                self.assertEqual([l for l in lines if l.startswith("run.sh:")], [])


if __name__ == "__main__":
    unittest.main()
