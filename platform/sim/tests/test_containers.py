"""The container runtime of the virtual appliance: the real containerd that systemctl
starts under the root, and the nerdctl stand-in that works through ctr against it."""

import json
import os
import shutil
import subprocess
import time
import unittest

from simtest import SIM, SimCase


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except OSError:
        return False


@unittest.skipUnless(shutil.which("containerd") and shutil.which("ctr"),
                     "containerd is not installed (scripts/packages/containers.txt)")
class Containers(SimCase):
    def setUp(self):
        super().setUp()
        self.ok("systemctl", "start", "--system", "containerd")
        self.sock = self.host("/run/containerd/containerd.sock")

    def ctr(self, ns, *args):
        return self.ok("ctr", "--address", self.sock, "--namespace", ns, *args)

    def image(self, ref, name="img.tar"):
        path = os.path.join(self.root, name)
        self.ok(os.path.join(SIM, "mkimage"), path, ref)
        return path

    def test_containerd_runs_under_the_root_and_stops_by_pid(self):
        pid = int(self.ok("systemctl", "show", "-p", "MainPID", "--value", "containerd"))
        self.assertTrue(alive(pid))
        self.assertIn("Version", self.ok("ctr", "--address", self.sock, "version"))
        with open(os.path.join(self.root, "run/sim/containerd.toml")) as f:
            conf = f.read()
        for key in ("root", "state"):
            line = [l for l in conf.splitlines() if l.startswith(key + " =")][0]
            self.assertIn('"%s/' % self.root, line)
        # starting again keeps the one daemon
        self.ok("systemctl", "start", "--system", "containerd")
        self.assertEqual(int(self.ok("systemctl", "show", "-p", "MainPID", "--value", "containerd")), pid)
        self.ok("systemctl", "stop", "--system", "containerd")
        self.assertFalse(alive(pid))
        self.assertEqual(self.run_tool("systemctl", "is-active", "containerd").stdout, "inactive\n")
        self.fails("ctr", "--address", self.sock, "version")

    def test_nerdctl_loads_lists_and_removes_in_its_namespace(self):
        self.ok("nerdctl", "--namespace=alice-main", "load", "-i", self.image("docker.io/library/busybox:latest"))
        self.ok("nerdctl", "-n", "alice-main", "load", "-i",
                self.image("127.0.0.1:5000/team/tool:2", "tool.tar"))
        listing = self.ok("nerdctl", "--namespace=alice-main", "images")
        self.assertRegex(listing, r"docker\.io/library/busybox\s+latest\s+[0-9a-f]{12}")
        self.assertRegex(listing, r"127\.0\.0\.1:5000/team/tool\s+2\s+")
        # another namespace holds nothing of it
        self.assertEqual(self.ok("nerdctl", "--namespace=bob-main", "images").count("\n"), 1)
        # names resolve as nerdctl resolves them
        self.ok("nerdctl", "rmi", "--namespace=alice-main", "127.0.0.1:5000/team/tool:2")
        self.ok("nerdctl", "--namespace=alice-main", "rmi", "busybox")
        self.assertEqual(self.ctr("alice-main", "images", "ls", "-q"), "")

    def test_nerdctl_fails_as_nerdctl_fails(self):
        self.ok("nerdctl", "--namespace=carol-main", "load", "-i", self.image("docker.io/library/busybox:latest"))
        self.ctr("carol-main", "containers", "create", "docker.io/library/busybox:latest", "c1")
        junk = os.path.join(self.root, "junk.tar")
        with open(junk, "w") as f:
            f.write("not an archive")
        cases = [
            ("image in use", ["rmi", "busybox:latest"], "image is being used by container c1"),
            ("missing image", ["rmi", "nope:1"], "No such image: nope:1"),
            ("bad archive", ["load", "-i", junk], "level=fatal"),
            ("missing archive", ["load", "-i", junk + ".none"], "no such file or directory"),
            ("unknown command", ["frobnicate"], 'unknown command'),
        ]
        for name, args, err in cases:
            with self.subTest(name):
                p = self.fails("nerdctl", "--namespace=carol-main", *args, code=1, err=err)
                self.assertIn("level=fatal", p.stderr)
        # the refused removal changed nothing
        self.assertIn("docker.io/library/busybox:latest", self.ctr("carol-main", "images", "ls", "-q"))

    def test_nerdctl_containers_keep_their_labels_run_log_and_go(self):
        self.ok("nerdctl", "--namespace=dave-main", "load", "-i", self.image("docker.io/library/busybox:latest"))
        out = self.ok("nerdctl", "create", "--namespace=dave-main", "--restart=on-failure:2", "-p", "8080:80/tcp",
                      "-v", "%s:/data" % self.root, "--memory=536870912", "--env", "A=1", "--label", "customData={}",
                      "--name", "web", "busybox:latest", "sh", "-c", "echo hello; sleep 30")
        self.assertRegex(out, r"^[0-9a-f]{64}\n$")
        cid = out.strip()
        info = json.loads(self.ctr("dave-main", "containers", "info", cid))
        labels = info["Labels"]
        self.assertEqual(labels["nerdctl/name"], "web")
        self.assertEqual(json.loads(labels["nerdctl/networks"]), ["bridge"])
        self.assertEqual(json.loads(labels["nerdctl/ports"]),
                         [{"HostPort": 8080, "ContainerPort": 80, "Protocol": "tcp", "HostIP": "0.0.0.0"}])
        self.assertEqual(labels["containerd.io/restart.policy"], "on-failure:2")
        self.assertEqual(labels["customData"], "{}")
        binds = [m for m in info["Spec"]["mounts"] if m["type"] == "none"]
        self.assertEqual([(m["source"], m["destination"]) for m in binds], [(self.root, "/data")])
        self.assertEqual(info["Spec"]["linux"]["resources"]["memory"]["limit"], 536870912)

        self.ok("nerdctl", "-n", "dave-main", "start", cid)
        self.assertIn("RUNNING", self.ctr("dave-main", "tasks", "ls"))
        for _ in range(50):
            if "hello" in self.ok("nerdctl", "-n", "dave-main", "logs", cid):
                break
            time.sleep(0.1)
        self.assertIn("hello", self.ok("nerdctl", "-n", "dave-main", "logs", cid))
        self.ok("nerdctl", "-n", "dave-main", "pause", cid)
        self.assertIn("PAUSED", self.ctr("dave-main", "tasks", "ls"))
        self.ok("nerdctl", "-n", "dave-main", "unpause", cid)
        self.fails("nerdctl", "-n", "dave-main", "rm", cid, code=1, err="force removal")
        self.ok("nerdctl", "-n", "dave-main", "rm", "-v", "-f", cid)
        self.assertEqual(self.ctr("dave-main", "containers", "ls", "-q"), "")

        cases = [
            ("missing image", ["create", "nope:1"], "not found"),
            ("bad option", ["create", "--bogus", "busybox"], "unknown flag: --bogus"),
            ("bad restart policy", ["create", "--restart=sometimes", "busybox"], "unsupported restart policy"),
            ("unknown container", ["start", "c-none"], "no such container: c-none"),
        ]
        for name, args, err in cases:
            with self.subTest(name):
                self.fails("nerdctl", "--namespace=dave-main", *args, code=1, err=err)
        self.ok("nerdctl", "--namespace=dave-main", "create", "--name", "one", "busybox")
        self.fails("nerdctl", "--namespace=dave-main", "create", "--name", "one", "busybox", code=1,
                   err='name \\"one\\" is already used')

    def test_nerdctl_refuses_to_run_without_a_root(self):
        env = {k: v for k, v in self.env.items() if k != "TARVELLE_ROOT"}
        p = subprocess.run(["nerdctl", "images"], env=env, capture_output=True, text=True, timeout=30)
        self.assertNotEqual(p.returncode, 0)
        self.assertIn("TARVELLE_ROOT", p.stderr)


if __name__ == "__main__":
    unittest.main()
