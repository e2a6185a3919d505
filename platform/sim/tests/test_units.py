"""The systemctl stand-in with recorded units, and stop-all, which leaves no follower
running."""

import os
import subprocess
import time
import unittest

from simtest import SimCase


class Units(SimCase):
    def test_recorded_unit(self):
        self.fails("systemctl", "is-active", "netatalk", code=3)
        self.assertEqual(self.run_tool("systemctl", "is-active", "netatalk").stdout, "inactive\n")
        self.ok("systemctl", "--system", "start", "netatalk.service")
        self.assertEqual(self.ok("systemctl", "is-active", "netatalk"), "active\n")
        self.assertEqual(self.ok("systemctl", "show", "--system", "-p", "ActiveState", "netatalk"),
                         "ActiveState=active\n")
        self.assertEqual(self.ok("systemctl", "show", "--property=SubState", "--value", "netatalk"), "running\n")
        self.ok("systemctl", "restart", "tgt")
        self.ok("systemctl", "stop", "netatalk")
        self.assertEqual(self.ok("systemctl", "show", "-p", "SubState", "netatalk"), "SubState=dead\n")
        self.ok("systemctl", "enable", "ssh.socket")
        self.assertEqual(self.ok("systemctl", "is-enabled", "ssh.socket"), "enabled\n")
        self.fails("systemctl", "reload", "netatalk", code=1, err="is not active")
        self.fails("systemctl", "start", "bad name", code=1, err="Invalid unit name")
        # every reload of the unit files is recorded
        self.ok("systemctl", "daemon-reload")
        self.ok("systemctl", "daemon-reload")
        with open(self.host("/run/sim/daemon-reload.log")) as f:
            self.assertEqual(len(f.read().splitlines()), 2)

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


class Fuser(SimCase):
    def spawn(self, cwd):
        os.makedirs(cwd, exist_ok=True)
        p = subprocess.Popen(["sleep", "60"], cwd=cwd)
        self.addCleanup(lambda: (p.poll() is None and p.kill(), p.wait(timeout=5)))
        return p

    def test_kill_by_mount_point_stays_inside_the_folder(self):
        inside = self.spawn(self.host("/home/alice/main/syspool/Photos"))
        outside = self.spawn(self.host("/home/bob/main/syspool"))
        deadline = time.time() + 5
        while time.time() < deadline and not os.path.exists("/proc/%d/cwd" % inside.pid):
            time.sleep(0.02)
        # without -m only the folder itself counts
        self.assertEqual(self.run_tool("fuser", "/home/alice/main/syspool").returncode, 1)
        p = self.run_tool("fuser", "-m", "/home/alice/main/syspool")
        self.assertEqual(p.returncode, 0)
        self.assertIn("%dc" % inside.pid, p.stdout.replace(" ", ""))
        self.ok("fuser", "-km", "/home/alice/main/syspool")
        self.assertEqual(inside.wait(timeout=5), -9)
        self.assertIsNone(outside.poll())
        self.assertEqual(self.run_tool("fuser", "-km", "/home/alice/main/syspool").returncode, 1)

    def test_lsof_lists_only_users_below_the_folder(self):
        inside = self.spawn(self.host("/tarvelle/mnt/system/pg"))
        outside = self.spawn(self.host("/home/bob"))
        deadline = time.time() + 5
        while time.time() < deadline and not os.path.exists("/proc/%d/cwd" % inside.pid):
            time.sleep(0.02)
        out = self.ok("lsof", "/tarvelle/mnt/system")
        lines = out.splitlines()
        self.assertTrue(lines[0].startswith("COMMAND"))
        pids = [int(line.split()[1]) for line in lines[1:]]
        self.assertIn(inside.pid, pids)
        self.assertNotIn(outside.pid, pids)
        self.assertIn("%d\n" % inside.pid, self.ok("lsof", "-t", "/tarvelle/mnt/system"))
        os.makedirs(self.host("/srv/empty"), exist_ok=True)
        self.assertEqual(self.run_tool("lsof", "/srv/empty").returncode, 1)
        self.assertEqual(self.run_tool("lsof", "/no/such").returncode, 1)

    def test_killall_and_pkill_stay_inside_the_root(self):
        ours = subprocess.Popen(["sleep", "61"], env=self.env, cwd=self.root)
        theirs = subprocess.Popen(["sleep", "61"], cwd="/")
        self.addCleanup(lambda: [(p.poll() is None and p.kill(), p.wait(timeout=5)) for p in (ours, theirs)])
        time.sleep(0.1)
        self.ok("killall", "sleep")
        self.assertEqual(ours.wait(timeout=5), -15)
        self.assertIsNone(theirs.poll())
        self.fails("killall", "sleep", code=1, err="sleep: no process found")
        ours = subprocess.Popen(["sleep", "62"], env=self.env)
        self.addCleanup(lambda: (ours.poll() is None and ours.kill(), ours.wait(timeout=5)))
        time.sleep(0.1)
        self.ok("pkill", "-9", "-f", "sleep 62")
        self.assertEqual(ours.wait(timeout=5), -9)
        self.assertIsNone(theirs.poll())
        self.assertEqual(self.run_tool("pkill", "-f", "sleep 62").returncode, 1)
        # -P names the parent by id: its children go, wherever they run
        parent = subprocess.Popen(["sh", "-c", "sleep 63 & sleep 63 & wait"], cwd="/")
        self.addCleanup(lambda: (parent.poll() is None and parent.kill(), parent.wait(timeout=5)))
        time.sleep(0.2)
        self.ok("pkill", "-KILL", "-P", str(parent.pid))
        self.assertEqual(parent.wait(timeout=5), 0)
        self.assertIsNone(theirs.poll())

    def test_pidof_names_only_this_roots_processes(self):
        ours = [subprocess.Popen(["sleep", "64"], env=self.env) for _ in range(2)]
        theirs = subprocess.Popen(["sleep", "64"], cwd="/")
        self.addCleanup(lambda: [(p.poll() is None and p.kill(), p.wait(timeout=5)) for p in ours + [theirs]])
        time.sleep(0.1)
        self.assertEqual(self.ok("pidof", "sleep"), "%d %d\n" % (ours[1].pid, ours[0].pid))
        self.assertEqual(self.ok("pidof", "-s", "sleep"), "%d\n" % ours[1].pid)
        for p in ours:
            p.kill()
            p.wait(timeout=5)
        self.assertEqual(self.run_tool("pidof", "sleep").returncode, 1)
        self.assertIsNone(theirs.poll())

    def test_unmount_all_leaves_the_machine_alone(self):
        # Other test runs on this machine come and go with their own network
        # namespaces and container layers while this one runs: only the machine's
        # lasting mounts are compared.
        def lasting():
            out = subprocess.run(["/usr/bin/mount"], capture_output=True, text=True, timeout=30).stdout
            return [l for l in out.splitlines()
                    if not (" type nsfs " in l or " on /tmp/" in l
                            or " on /run/netns/" in l or " on /run/containerd/" in l)]
        before = lasting()
        self.ok("umount", "-a", "-t", "overlay")
        self.ok("mount", "-a")
        self.assertEqual(before, lasting())


if __name__ == "__main__":
    unittest.main()
