"""The root's own mount namespace (simns) and the account tools that run inside it:
Debian's useradd, userdel, passwd and getent change the root's overlay of /etc, never
this machine's account files; one holder per root, ended by stop-all with everything
inside; --net enters the appliance's network namespace."""

import os
import subprocess
import threading
import time
import unittest

from simtest import SimCase, REPO

NETNS_SH = os.path.join(REPO, "scripts", "netns.sh")

ACCOUNT_FILES = ("/etc/passwd", "/etc/shadow", "/etc/group", "/etc/gshadow", "/etc/subuid", "/etc/subgid")


def machine_accounts():
    out = {}
    for p in ACCOUNT_FILES:
        try:
            with open(p, "rb") as f:
                out[p] = f.read()
        except OSError:
            out[p] = None
    return out


def mnt_ns(pid):
    return os.readlink("/proc/%s/ns/mnt" % pid)


class NamespaceCase(SimCase):
    @classmethod
    def setUpClass(cls):
        cls.machine_before = machine_accounts()

    @classmethod
    def tearDownClass(cls):
        # Checked once more after every case of the class has run and cleaned up.
        assert machine_accounts() == cls.machine_before, "this machine's account files changed"

    def tearDown(self):
        super().tearDown()
        self.assertEqual(machine_accounts(), self.machine_before, "this machine's account files changed")

    def holder_pid(self):
        p = self.run_tool("simns", "pid")
        return int(p.stdout) if p.returncode == 0 else None

    def passwd_line(self, name):
        p = self.run_tool("getent", "passwd", "--", name)
        return p.stdout.strip() if p.returncode == 0 else None


class Accounts(NamespaceCase):
    def test_accounts_live_in_the_roots_overlay(self):
        home = self.root + "/home/alice/main/syspool/films"
        for name in ("alice.123", "Alice.123", "9bob.123"):
            self.ok("useradd", "-d", home, "-s", "/sbin/nologin", "-c", "tvl-vuser", "--", name)
        self.ok("passwd", "-l", "--", "alice.123")
        fields = self.passwd_line("alice.123").split(":")
        self.assertEqual(fields[4:], ["tvl-vuser", home, "/sbin/nologin"])
        shadow = self.ok("getent", "shadow", "--", "alice.123").strip().split(":")
        self.assertTrue(shadow[1].startswith("!"), shadow)
        # The root's overlay holds them; this machine's files do not.
        with open(self.root + "/sim/etc/upper/passwd") as f:
            self.assertIn("alice.123:", f.read())
        with open("/etc/passwd") as f:
            self.assertNotIn("alice.123:", f.read())
        self.ok("userdel", "--", "9bob.123")
        self.assertIsNone(self.passwd_line("9bob.123"))
        # The accounts outlive the holder: the next namespace sees the same overlay.
        self.ok("simctl", "stop-all")
        self.assertIsNone(self.holder_pid())
        self.assertIsNotNone(self.passwd_line("Alice.123"))

    def test_tools_fail_as_the_real_ones(self):
        cases = [
            (("userdel", "--", "nosuch"), 6, "does not exist"),
            (("passwd", "-l", "--", "nosuch"), 1, "does not exist"),
            (("getent", "passwd", "--", "nosuch"), 2, None),
            (("useradd", "-d", "/x", "-s", "/sbin/nologin", "--", "users"), 9, "group users exists"),
            (("useradd", "-d", "/x", "--", "a" * 40), 3, "invalid user name"),
        ]
        for args, code, err in cases:
            with self.subTest(args=args):
                self.fails(*args, code=code, err=err)

    def test_machine_accounts_are_seen_and_kept(self):
        # Accounts of the machine show through the overlay and are never changed.
        self.assertTrue(self.passwd_line("daemon").startswith("daemon:x:1:"))
        self.ok("passwd", "-l", "--", "daemon")
        with open(self.root + "/sim/etc/upper/shadow") as f:
            self.assertRegex(f.read(), r"(?m)^daemon:!")

    def test_no_root_no_tool(self):
        env = dict(self.env)
        del env["TARVELLE_ROOT"]
        for args in (("useradd", "-d", "/x", "--", "nobody.1"), ("getent", "passwd", "root"),
                     ("simns", "exec", "--", "true")):
            with self.subTest(args=args):
                p = subprocess.run(list(args), env=env, capture_output=True, text=True, timeout=30)
                self.assertNotEqual(p.returncode, 0)
                self.assertIn("TARVELLE_ROOT", p.stderr)


class Holder(NamespaceCase):
    def test_exec_keeps_status_streams_and_folder(self):
        work = self.root + "/work"
        os.makedirs(work)
        p = subprocess.run(["simns", "exec", "--", "sh", "-c", "pwd; cat; echo err >&2; exit 7"], env=self.env,
                           cwd=work, input="in\n", capture_output=True, text=True, timeout=30)
        self.assertEqual((p.returncode, p.stdout, p.stderr), (7, work + "\nin\n", "err\n"))
        self.fails("simns", "exec", "--", "/nonexistent/program", code=127)
        self.fails("simns", "exec", "true", code=2)

    def test_the_holder_is_no_child_of_its_first_caller(self):
        # A shell that waits for all its children ends: the holder is not among them.
        p = subprocess.run(["simns", "exec", "--", "sh", "-c", "wait; echo waited $PPID"], env=self.env,
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertTrue(p.stdout.startswith("waited"), p.stdout)
        with open("/proc/%d/status" % self.holder_pid()) as f:
            ppid = [int(line.split()[1]) for line in f if line.startswith("PPid:")][0]
        self.assertNotEqual(ppid, os.getpid())

    def test_a_holder_that_cannot_start_fails_at_once_with_its_reason(self):
        # The overlay's work folder inside its upper folder: the kernel refuses the mount.
        os.makedirs(self.root + "/sim/etc/upper/w")
        os.symlink("upper/w", self.root + "/sim/etc/work")
        begin = time.time()
        p = self.fails("simns", "exec", "--", "true", code=1)
        self.assertLess(time.time() - begin, 15)
        self.assertIn("holder did not start", p.stderr)
        self.assertIn("mount overlay on /etc", p.stderr)
        self.assertIsNone(self.holder_pid())
        # A root whose folders cannot be made: the reason, no trace.
        os.unlink(self.root + "/sim/etc/work")
        with open(self.root + "/sim/etc/work", "w") as f:
            f.write("not a folder")
        p = self.fails("simns", "exec", "--", "true", code=1)
        self.assertIn("simns: the root's folders", p.stderr)
        self.assertNotIn("Traceback", p.stderr)

    def test_run_and_var_are_the_roots(self):
        self.ok("simns", "exec", "--", "sh", "-c", "echo x > /var/log/probe; echo y > /run/probe; "
                "echo z > /var/run/probe2")
        with open(self.root + "/var/log/probe") as f:
            self.assertEqual(f.read(), "x\n")
        with open(self.root + "/run/probe") as f:
            self.assertEqual(f.read(), "y\n")
        self.assertTrue(os.path.exists(self.root + "/run/probe2"))
        self.assertFalse(os.path.exists("/var/log/probe"))
        self.assertFalse(os.path.exists("/run/probe"))

    def test_concurrent_first_uses_share_one_holder(self):
        results = []

        def one():
            p = subprocess.run(["simns", "exec", "--", "readlink", "/proc/self/ns/mnt"], env=self.env,
                               capture_output=True, text=True, timeout=60)
            results.append((p.returncode, p.stdout.strip(), p.stderr))
        threads = [threading.Thread(target=one) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual([r[0] for r in results], [0] * 8, results)
        self.assertEqual(len({r[1] for r in results}), 1, results)
        pid = self.holder_pid()
        self.assertEqual(mnt_ns(pid), results[0][1])
        self.assertNotEqual(mnt_ns("self"), results[0][1])
        holders = [x for x in os.listdir("/proc") if x.isdigit() and self._is_holder(int(x))]
        self.assertEqual(holders, [str(pid)])

    def _is_holder(self, pid):
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                argv = f.read().split(b"\0")
            with open("/proc/%d/environ" % pid, "rb") as f:
                env = f.read().split(b"\0")
        except OSError:
            return False
        return b"_hold" in argv and ("TARVELLE_ROOT=" + self.root).encode() in env

    def test_stop_all_ends_the_holder_and_everything_inside(self):
        inside = subprocess.Popen(["simns", "exec", "--", "sleep", "300"], env=self.env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 20
        pid = None
        while time.time() < deadline:
            pid = self.holder_pid()
            if pid and os.path.exists("/proc/%d" % inside.pid) and mnt_ns(inside.pid) == mnt_ns(pid):
                break
            time.sleep(0.05)
        self.assertIsNotNone(pid)
        self.assertEqual(mnt_ns(inside.pid), mnt_ns(pid))
        self.ok("simctl", "stop-all")
        self.assertEqual(inside.wait(timeout=20), -15)
        self.assertFalse(os.path.exists("/proc/%d" % pid) and self._is_holder(pid))
        self.assertIsNone(self.holder_pid())

    def test_a_stale_pid_file_never_enters_another_namespace(self):
        # A process of this machine (not of the root) takes the number of a holder gone.
        other = subprocess.Popen(["sleep", "300"], env={"PATH": "/usr/bin:/bin"})
        try:
            os.makedirs(self.root + "/run/sim", exist_ok=True)
            ino = int(mnt_ns(other.pid).split("[")[1].rstrip("]"))
            with open(self.root + "/run/sim/simns.pid", "w") as f:
                f.write("%d %d\n" % (other.pid, ino))
            seen = self.ok("simns", "exec", "--", "readlink", "/proc/self/ns/mnt").strip()
            self.assertNotEqual(seen, mnt_ns(other.pid))
            self.assertIsNone(other.poll())
            self.assertNotEqual(self.holder_pid(), other.pid)
        finally:
            other.kill()
            other.wait()

    def test_a_root_the_namespace_would_hide_is_refused(self):
        env = dict(self.env)
        env["TARVELLE_ROOT"] = "/var/tmp/tvl-not-a-root"
        p = subprocess.run(["simns", "exec", "--", "true"], env=env, capture_output=True, text=True, timeout=30)
        self.assertEqual(p.returncode, 2)
        self.assertIn("lies below /var", p.stderr)
        self.assertFalse(os.path.exists("/var/tmp/tvl-not-a-root/sim"))


class Network(NamespaceCase):
    def netns(self):
        return self.ok("bash", NETNS_SH, "name", "--root", self.root).strip()

    def test_net_enters_the_roots_own_network_made_on_first_use(self):
        name = self.netns()
        self.assertFalse(os.path.exists("/run/netns/" + name))
        links = self.ok("simns", "exec", "--net", "--", "ip", "-o", "link", "show")
        self.assertIn(" eth0@", links)
        self.assertEqual(self.ok("simns", "exec", "--net", "--", "readlink", "/proc/self/ns/net").strip(),
                         self.ok("ip", "netns", "exec", name, "readlink", "/proc/self/ns/net").strip())
        self.ok("simctl", "stop-all")
        self.assertFalse(os.path.exists("/run/netns/" + name))

    def test_net_names_its_namespace_through_tarvelle_netns(self):
        env = dict(self.env)
        env["TARVELLE_NETNS"] = "tvl-no-such-netns"
        p = subprocess.run(["simns", "exec", "--net", "--", "true"], env=env, capture_output=True, text=True,
                           timeout=30)
        self.assertEqual(p.returncode, 1)
        self.assertIn("tvl-no-such-netns", p.stderr)
        # A namespace made by somebody else is entered and left in place by stop-all.
        name = self.ok("bash", NETNS_SH, "up", "--root", self.root).strip()
        try:
            env["TARVELLE_NETNS"] = name
            p = subprocess.run(["simns", "exec", "--net", "--", "ip", "-o", "link", "show"], env=env,
                               capture_output=True, text=True, timeout=30)
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertIn(" thunderbolt0@", p.stdout)
            self.ok("simctl", "stop-all")
            self.assertTrue(os.path.exists("/run/netns/" + name))
        finally:
            self.run_tool("bash", NETNS_SH, "down", "--root", self.root)


if __name__ == "__main__":
    unittest.main()
