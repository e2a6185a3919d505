"""The "cifs" mount type against a real Samba server of the test (scripts/smbd.sh on a
loopback address of its own): logins as mount.cifs makes them, the password never
among the options, failures in mount.cifs's words, the served folder bound at the
mount point while mounted."""

import os
import random
import shutil
import socket
import subprocess
import unittest

from simtest import REPO, SimCase


def free_loopback():
    start = random.randint(20, 250)
    for i in range(231):
        addr = "127.0.0.%d" % (20 + (start - 20 + i) % 231)
        with socket.socket() as s:
            try:
                s.bind((addr, 445))
                return addr
            except OSError:
                continue
    return None


@unittest.skipUnless(shutil.which("smbd") and shutil.which("socat") and shutil.which("smbclient"),
                     "samba, smbclient or socat is not installed (scripts/packages/core.txt)")
class Cifs(SimCase):
    def setUp(self):
        super().setUp()
        self.served = os.path.join(self.root, "srv", "docs")
        os.makedirs(self.served)
        with open(os.path.join(self.served, "a.txt"), "w") as f:
            f.write("from the server")
        os.makedirs(self.host("/mnt/share1"))
        self.addr = free_loopback()
        self.assertIsNotNone(self.addr)
        self.smbd("start", "--share", "docs=" + self.served, input="backup:pw-a\n")

    def tearDown(self):
        self.run_tool("umount", "-f", "/mnt/share1")
        self.smbd("stop")
        super().tearDown()

    def smbd(self, action, *args, input=""):
        p = subprocess.run(["bash", os.path.join(REPO, "scripts", "smbd.sh"), action, "--root", self.root,
                            "--addr", self.addr] + list(args), env=self.env, input=input, capture_output=True,
                           text=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)

    def mount(self, options, password=None, source=None):
        env = dict(self.env)
        env.pop("PASSWD", None)
        if password is not None:
            env["PASSWD"] = password
        return subprocess.run(["mount", "-t", "cifs", source or "//%s/docs" % self.addr, "/mnt/share1", "-o", options],
                              env=env, capture_output=True, text=True, timeout=60)

    def visible(self):
        return os.path.exists(self.host("/mnt/share1/a.txt"))

    def test_mounted_with_the_password_in_the_environment_then_unmounted(self):
        p = self.mount("username=backup,multichannel,max_channels=2", password="pw-a")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stderr, "")
        self.assertTrue(self.visible())
        self.assertIn("//%s/docs on /mnt/share1 type cifs" % self.addr, self.ok("mount", "-t", "cifs"))
        busy = self.mount("username=backup", password="pw-a")
        self.assertEqual(busy.returncode, 32)
        self.assertIn("mount error(16)", busy.stderr)
        self.ok("umount", "-f", "/mnt/share1")
        self.assertFalse(self.visible())
        self.assertEqual(self.ok("mount", "-t", "cifs"), "")
        with open(os.path.join(self.root, "sim", "cifs.log")) as f:
            self.assertNotIn("pw-a", f.read())

    def test_a_credentials_file_gives_the_account(self):
        cred = os.path.join(self.root, "cred")
        with open(cred, "w") as f:
            f.write("username=backup\npassword=pw-a\n")
        p = self.mount("credentials=" + cred)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertTrue(self.visible())

    def test_failures_as_mount_cifs_reports_them(self):
        cases = [
            ("password among the options", "username=backup,password=pw-a", "pw-a", None,
             "refusing a password among the mount options"),
            ("wrong password", "username=backup", "nope", None, "mount error(13): Permission denied"),
            ("missing share", "username=backup", "pw-a", "//%s/nothing" % self.addr,
             "mount error(2): No such file or directory"),
            ("no server", "username=backup", "pw-a", "//127.255.255.254/docs", "mount error(113)"),
            ("unknown option", "username=backup,frobnicate", "pw-a", None, "mount error(22): Invalid argument"),
        ]
        for name, options, password, source, want in cases:
            with self.subTest(name):
                p = self.mount(options, password=password, source=source)
                self.assertEqual(p.returncode, 32, p.stderr)
                self.assertIn(want, p.stderr)
                self.assertFalse(self.visible())

    def test_a_server_that_is_not_ours_cannot_be_mounted_here(self):
        os.remove(os.path.join(self.root, "sim", "smb", self.addr + ".json"))
        p = self.mount("username=backup", password="pw-a")
        self.assertEqual(p.returncode, 32)
        self.assertIn("mount error(19): No such device", p.stderr)
        self.assertFalse(self.visible())
