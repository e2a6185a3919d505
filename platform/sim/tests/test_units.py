"""The systemctl stand-in with recorded units, and stop-all, which leaves no follower
running."""

import os
import subprocess
import time
import unittest

from simtest import SimCase


class Units(SimCase):
    def test_recorded_unit(self):
        self.fails("systemctl", "is-active", "minidlna", code=3)
        self.assertEqual(self.run_tool("systemctl", "is-active", "minidlna").stdout, "inactive\n")
        self.ok("systemctl", "--system", "start", "minidlna.service")
        self.assertEqual(self.ok("systemctl", "is-active", "minidlna"), "active\n")
        self.assertEqual(self.ok("systemctl", "show", "--system", "-p", "ActiveState", "minidlna"),
                         "ActiveState=active\n")
        self.assertEqual(self.ok("systemctl", "show", "--property=SubState", "--value", "minidlna"), "running\n")
        self.ok("systemctl", "restart", "tgt")
        self.ok("systemctl", "stop", "minidlna")
        self.assertEqual(self.ok("systemctl", "show", "-p", "SubState", "minidlna"), "SubState=dead\n")
        self.ok("systemctl", "enable", "ssh.socket")
        self.assertEqual(self.ok("systemctl", "is-enabled", "ssh.socket"), "enabled\n")
        self.fails("systemctl", "reload", "minidlna", code=1, err="is not active")
        self.fails("systemctl", "start", "bad name", code=1, err="Invalid unit name")

    def test_stop_all_ends_followers(self):
        p = subprocess.Popen(["zpool", "events", "-Hf"], env=self.env, stdout=subprocess.DEVNULL)
        try:
            deadline = time.time() + 10
            run = self.host("/run/sim")
            while time.time() < deadline and not (os.path.isdir(run) and any(
                    n.startswith("follower-") for n in os.listdir(run))):
                time.sleep(0.05)
            self.ok("simctl", "stop-all")
            self.assertEqual(p.wait(timeout=10), -15)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait(timeout=5)


if __name__ == "__main__":
    unittest.main()
