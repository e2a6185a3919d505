"""The outside endpoints of a root (simctl endpoints), the root's listeners (simctl
listeners) and stop-all's care for pids that no longer name the root's own daemons."""

import json
import os
import ssl
import subprocess
import time
import urllib.request

from simtest import SimCase

REGIONS = ("DEFAULT", "CN", "EU", "SEA", "US_EAST", "US_WEST", "MANAGER")


def read(path):
    with open(path) as f:
        return f.read()


class Endpoints(SimCase):
    def settings(self):
        out = self.ok("simctl", "endpoints")
        return dict(line.split("=", 1) for line in out.splitlines())

    def get(self, url, ca):
        ctx = ssl.create_default_context(cafile=ca)
        with urllib.request.urlopen(url, context=ctx, timeout=10) as r:
            return json.loads(r.read())

    def test_every_outside_endpoint_is_the_roots_local_registry(self):
        s = self.settings()
        port = s["REGISTRY_HOST_CN"].rsplit(":", 1)[1]
        for region in REGIONS:
            self.assertEqual(s["REGISTRY_HOST_" + region], "127.0.0.1:" + port)
        base = "https://127.0.0.1:" + port
        for key in ("REGISTRY_URL_ENV", "TVL_CLOUD_PROXY_URL", "TARVELLE_HUB_SERVER", "TARVELLE_HUB_MIRROR", "TARVELLE_HUB_PUBLIC_MIRROR"):
            self.assertEqual(s[key], base, key)
        self.assertEqual(s["TVL_REGISTRY_CA_FILE"], s["KUP_CA_FILE"])
        self.assertTrue(s["TVL_REGISTRY_CA_FILE"].startswith(self.root + "/"))
        for key in ("TVL_SUPPORT_RELAY_HOST", "KUP_SUPPORT_RELAY_HOST"):
            self.assertEqual(s[key], "127.0.0.1", key)
        self.assertEqual(s["TARVELLE_PROBE_HOSTS"], "127.0.0.1,127.0.0.1")
        # Off, not an internet default.
        for key in ("TVL_CORE_RTC_PUBLIC_STUN", "TVL_CORE_RTC_RELAY_HOST", "TVL_CORE_ERROR_DSN"):
            self.assertEqual(s[key], "", key)
        # The geo-IP answers over TLS with the root's CA place the appliance in region CN.
        first = self.get(s["TVL_GEOIP_FIRST_URL"], s["TVL_REGISTRY_CA_FILE"])
        second = self.get(s["TVL_GEOIP_SECOND_URL"], s["TVL_REGISTRY_CA_FILE"])
        self.assertEqual((first["country_code"], second["country"]), ("CN", "CN"))
        # An empty relay node table: the relay routes answer without any node.
        nodes = json.loads(read(os.path.join(self.root, "sim", "registry", "data", "frp.json")))
        self.assertEqual(nodes["nodes"], [])

    def test_it_starts_once_and_ends_with_the_roots_daemons(self):
        first = self.settings()
        self.assertEqual(self.settings(), first, "a second call started a second registry")
        pid = int(read(os.path.join(self.root, "run", "sim", "registry.pid")))
        listed = self.ok("simctl", "listeners")
        self.assertIn("%s " % first["REGISTRY_HOST_CN"], listed)
        self.assertIn("registry.py (pid %d)" % pid, listed)
        self.ok("simctl", "stop-all")
        self.assertFalse(os.path.exists("/proc/%d" % pid) and read("/proc/%d/stat" % pid).split()[2] not in "ZX")
        self.assertEqual(self.run_tool("simctl", "listeners").returncode, 1)
        again = self.settings()
        self.assertNotEqual(int(read(os.path.join(self.root, "run", "sim", "registry.pid"))), pid)
        self.assertEqual(set(again), set(first))
        self.ok("simctl", "endpoints", "--stop")
        self.assertEqual(self.run_tool("simctl", "listeners").returncode, 1)

    def test_stop_all_leaves_a_stranger_behind_a_stale_pid_file(self):
        # A pid file outliving its daemon, its number now taken by another root's process
        # of the same name (aria2c of a root elsewhere).
        import shutil
        import tempfile
        other = tempfile.mkdtemp(prefix="tvl-sim-other-")
        self.addCleanup(shutil.rmtree, other, True)
        shutil.copy("/bin/sleep", os.path.join(other, "aria2c"))
        stranger = subprocess.Popen([os.path.join(other, "aria2c"), "61"], cwd="/",
                                    env={"PATH": "/usr/bin:/bin", "TARVELLE_ROOT": other})
        self.addCleanup(lambda: (stranger.poll() is None and stranger.kill(), stranger.wait(timeout=5)))
        pids = os.path.join(self.root, "run", "sim", "pids")
        os.makedirs(pids, exist_ok=True)
        with open(os.path.join(pids, "aria2.pid"), "w") as f:
            f.write("%d\n" % stranger.pid)
        time.sleep(0.2)
        self.ok("simctl", "stop-all")
        self.assertIsNone(stranger.poll(), "another root's process was stopped")
