"""A first start and a stop of the appliance as `make run` runs it leave clean logs.

scripts/run.sh runs with a fresh sandbox root inside a network namespace of the test's
own (appliance_ns.py), comes up with the core, and is stopped with Ctrl-C. Then:

  - no log file of the root and not the run's own output holds a terminal escape byte;
  - none of them holds an error line (an error, fatal or panic mark in any of the
    programs' line shapes), and the run script reported no trouble of its own;
  - every program ran under its own name, the one `ps` shows and `pgrep` matches;
  - nothing of the run is left running.

Needs root (network namespaces) and the built programs (TARVELLE_BUILD_DIR, default
<source>/build).
"""
import os
import re
import signal
import subprocess
import unittest

from appliance_ns import ApplianceInNamespace, wait

# The level marks of an error or worse in the line shapes the run's programs write: ours
# ("[ERRO]", "[FATA]", "[PANI]"), the AI server's ("[ERROR]: "), NATS ("[ERR]", "[FTL]")
# and the Go programs' key-value lines ("level=error").
ERROR_LINE = re.compile(r"\[(ERRO|FATA|PANI|ERROR|FATAL|PANIC|ERR|FTL)\]|\blevel=(error|fatal|panic)\b")
PROGRAMS = ("tarvelleos", "tarvellecore", "tarvelleai", "tarveapt")


def read(path):
    with open(path, "rb") as f:
        return f.read()


class CleanLogsTest(ApplianceInNamespace):
    def test_a_first_start_and_stop_log_no_error_and_no_escape(self):
        run, out = self.start_run("run")
        names = {comm for comm, _ in self.run_processes().values()}
        for prog in PROGRAMS:
            self.assertIn(prog, names, "the run's processes by name")

        os.kill(run.pid, signal.SIGINT)
        try:
            run.wait(180)
        except subprocess.TimeoutExpired:
            self.fail("Ctrl-C did not end the run:\n" + self.read(out)[-3000:])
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
