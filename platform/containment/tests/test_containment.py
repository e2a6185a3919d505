"""The appliance as `make run` starts it stays inside its sandbox.

scripts/run.sh runs with a fresh sandbox root inside a network namespace of the test's
own whose only way out is a veth pair to a second namespace, where a raw socket records
every frame that arrives (the namespace's resolver points there too, so a name look-up
would be recorded as well). The README's road is taken through it: the administrator
registers, the system pool is made, the owner logs in and a file is listed and
downloaded through the core, the core itself runs as the app the OS service started,
and the relay, VPN and registry routes are asked. Then:

  - the recording holds no frame at all (no packet, no DNS query left the appliance);
  - `ss -ltn` in the namespace shows listeners on loopback only;
  - the geo-IP look-ups went to the local registry stand-in;
  - a second run started right after the first one was killed (run.sh and the OS
    service, SIGKILL) comes up cleanly on the same ports, and its Ctrl-C leaves
    nothing of the run behind;
  - nothing new is at the machine's root or in /etc, and no kernel parameter of the
    machine changed.

Needs root (network namespaces) and the built programs (TARVELLE_BUILD_DIR, default
<source>/build). The appliance's default ports are used: inside the namespace they are
nobody else's.
"""
import json
import os
import signal
import struct
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import machine_state  # noqa: E402
from appliance_ns import CORE, OS, ApplianceInNamespace, run, wait  # noqa: E402


def describe_frame(hexframe):
    """A frame as one readable line: its kind, addresses, ports, a DNS question."""
    b = bytes.fromhex(hexframe)
    if len(b) < 14:
        return "short frame " + hexframe
    kind = struct.unpack("!H", b[12:14])[0]
    if kind == 0x0806:
        return "ARP " + b[28:32].hex() + " asks for " + ".".join(str(x) for x in b[38:42])
    if kind == 0x86DD:
        return "IPv6 frame " + hexframe[:120]
    if kind != 0x0800:
        return "ethertype %04x" % kind
    ip = b[14:]
    ihl = (ip[0] & 15) * 4
    proto = ip[9]
    src = ".".join(str(x) for x in ip[12:16])
    dst = ".".join(str(x) for x in ip[16:20])
    if proto in (6, 17) and len(ip) >= ihl + 4:
        sport, dport = struct.unpack("!HH", ip[ihl:ihl + 4])
        text = "%s %s:%d -> %s:%d" % ("TCP" if proto == 6 else "UDP", src, sport, dst, dport)
        if proto == 17 and dport == 53:
            q = ip[ihl + 8 + 12:]
            labels, i = [], 0
            while i < len(q) and q[i]:
                labels.append(q[i + 1:i + 1 + q[i]].decode("ascii", "replace"))
                i += 1 + q[i]
            text += " DNS query for " + ".".join(labels)
        return text
    return "IPv4 proto %d %s -> %s" % (proto, src, dst)


class ContainmentTest(ApplianceInNamespace):
    def setUp(self):
        self.before = machine_state.snapshot()
        super().setUp()

    # ---- the road ------------------------------------------------------------------
    def road(self):
        admin = ["x-username: alice"]
        with self.subTest("the administrator registers"):
            j = self.envelope("POST", OS + "/os/user/register", body='{"username":"alice","password":"alice-pw"}')
            self.assertEqual(j.get("code"), "A00200", j)
        with self.subTest("the bays are listed"):
            self.assertEqual(self.envelope("GET", OS + "/os/disk/info").get("code"), "A00200")
        with self.subTest("the system pool is made"):
            j = self.envelope("POST", OS + "/os/disk/pool/create", admin,
                              '{"devices":["sda","sdb"],"parityShards":1,"password":"alice-pw"}', timeout=400)
            self.assertEqual(j.get("code"), "A00200", "%s\nthe OS service's log ends:\n%s" % (
                j, self.read(os.path.join(self.root, "tarvelle", "log", "tarvelle_os.log"))[-6000:]))
            self.assertEqual(self.read(os.path.join(self.root, "tarvelle-mode")).strip(), "3")
        self.assertTrue(wait(lambda: self.http("HEAD", CORE + "/tvl/status/ready")[0] == 200, 180),
                        "the core did not answer in normal mode")
        j = self.envelope("POST", OS + "/os/user/login", body='{"username":"alice","password":"alice-pw","deviceId":"laptop"}')
        token = (j.get("data") or {}).get("token", "") if isinstance(j.get("data"), dict) else ""
        self.assertTrue(token, j)
        user = ["x-token: " + token, "x-device-id: laptop"]
        docs = os.path.join(self.root, "home", "alice", "main", "syspool", "docs")
        os.makedirs(docs, exist_ok=True)
        with open(os.path.join(docs, "hello.txt"), "w") as f:
            f.write("hello\n")
        with self.subTest("a folder is listed through the core"):
            j = self.envelope("POST", CORE + "/tvl/v2/fs/object/list", user,
                              '{"pufi":"/ufi/pool-raw/syspool/docs","page":1,"pageSize":50}')
            self.assertEqual(j.get("code"), "A00200", j)
            self.assertIn("hello.txt", json.dumps(j))
        with self.subTest("a file is downloaded through the core"):
            status, body = self.http("GET", CORE + "/tvl/v2/fs/object?ufi=/ufi/pool-raw/syspool/docs/hello.txt", user)
            self.assertEqual((status, body), (200, "hello\n"))
        with self.subTest("the core runs as the app the OS service started"):
            j = self.envelope("GET", OS + "/os/app/preset/list", admin)
            self.assertIn("tarvellecore", json.dumps(j))
        with self.subTest("the core's cloud-drive settings point at the providers' stand-in"):
            self.cloud_settings()
        for what, method, url in (("the relay's nodes", "GET", OS + "/os/ethernet/frp/cluster/list"),
                                  ("the relay's state", "GET", OS + "/os/ethernet/frp/status"),
                                  ("the VPN's state", "GET", OS + "/os/ethernet/vpn/status"),
                                  ("the registry's featured images", "GET", OS + "/os/docker/image/featured/list"),
                                  ("the registry hosts", "GET", OS + "/os/docker/registry/list"),
                                  ("the core's device route", "GET", CORE + "/tvl/tarvelle/device/timezone")):
            with self.subTest(what):
                self.envelope(method, url, admin + user)

    def cloud_settings(self):
        """The core server the OS service started carries the provider hosts of the
        cloud-drive stand-in and a trust bundle under which it answers over TLS."""
        with open(os.path.join(self.root, "sim", "clouddrive", "port")) as f:
            addr = "127.0.0.1:" + f.read().strip()
        cores = [pid for pid, (comm, _) in self.run_processes().items() if comm == "tarvellecore"]
        self.assertTrue(cores, self.run_processes())
        with open("/proc/%d/environ" % cores[0], "rb") as f:
            env = dict(e.decode(errors="replace").split("=", 1) for e in f.read().split(b"\0") if b"=" in e)
        for v in ("TVL_ALIPAN_API_HOST", "TVL_GOOGLE_ACCOUNTS_HOST", "TVL_GOOGLE_OAUTH_HOST", "TVL_GOOGLE_API_HOST",
                  "TVL_BAIDU_OAUTH_HOST", "TVL_BAIDU_API_HOST", "TVL_BAIDU_UPLOAD_HOST"):
            self.assertEqual(env.get(v), addr, v)
        ca = env.get("TVL_REGISTRY_CA_FILE", "")
        self.assertTrue(ca, "the core trusts no test CA")
        r = run(self.in_ns("curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--cacert", ca, "-m", "20",
                           "https://%s/_sim/account?provider=alipan&name=nobody" % addr), check=False)
        self.assertEqual(r.stdout, "404", "the stand-in under the core's trust: %r %r" % (r.stdout, r.stderr))

    def loopback_only(self):
        r = run(self.in_ns("ss", "-ltnH"))
        listeners = [line.split()[3] for line in r.stdout.splitlines() if line.strip()]
        self.assertTrue(listeners, "nothing listens at all")
        outside = [a for a in listeners
                   if not (a.startswith("127.") or a.startswith("[::1]:") or a.startswith("[::ffff:127."))]
        self.assertEqual(outside, [], "listeners beyond loopback:\n%s\nthe root's programs:\n%s"
                         % (r.stdout, self.simctl("listeners").stdout))
        return listeners

    def test_make_run_reaches_nothing_beyond_this_machine(self):
        first, first_log = self.start_run("first")
        banner = self.read(first_log)
        for port in ("40000", "40051", "40110", "40100", "2019"):
            self.assertIn(":" + port + " ", banner, "the banner names no listener on %s:\n%s" % (port, banner))
        self.road()
        listeners = self.loopback_only()
        for port in ("40000", "40080", "40100", "40101", "40110", "40051", "2019", "4222", "6432"):
            self.assertTrue(any(a.endswith(":" + port) for a in listeners), "nothing on %s: %s" % (port, listeners))
        with self.subTest("the region choice asked the local stand-in"):
            requests = self.read(os.path.join(self.root, "sim", "registry", "data", "requests.jsonl"))
            self.assertIn('"/geo/first"', requests)

        # A run that is killed (the script and the OS service, as a closed terminal or
        # a crash would leave it) is followed by a start that comes up cleanly.
        old_os = self.os_service_of(first)
        self.assertEqual(len(old_os), 1, self.run_processes())
        os.kill(first.pid, signal.SIGKILL)
        os.kill(old_os[0], signal.SIGKILL)
        first.wait()
        second, second_log = self.start_run("second")
        new_os = self.os_service_of(second)
        self.assertEqual(len(new_os), 1, self.run_processes())
        self.assertNotEqual(new_os, old_os)
        self.assertEqual(self.http("HEAD", OS + "/os/status/ready")[0], 200)
        self.assertTrue(wait(lambda: self.http("HEAD", CORE + "/tvl/status/ready")[0] == 200, 180),
                        "the core did not come back:\n" + self.read(second_log)[-3000:])
        self.loopback_only()

        # Ctrl-C ends the run and everything it started.
        os.kill(second.pid, signal.SIGINT)
        try:
            second.wait(180)
        except subprocess.TimeoutExpired:
            self.fail("Ctrl-C did not end the run:\n" + self.read(second_log)[-3000:])
        self.assertTrue(wait(lambda: not self.run_processes(), 30), "left running: %s" % self.run_processes())

        # Nothing left the namespace: not a packet, not a name look-up.
        time.sleep(1)
        frames = [json.loads(line) for line in self.read(self.frames).splitlines() if line.strip()]
        self.assertEqual([describe_frame(f["hex"]) for f in frames][:30], [],
                         "%d frame(s) left the appliance's namespace" % len(frames))

        # The machine is as it was: no file at its root, none in /etc, no kernel
        # parameter changed (the namespaces and the root gone first).
        self.cleanup()
        self.assertEqual(machine_state.differences(self.before, machine_state.snapshot()), [])


if __name__ == "__main__":
    unittest.main()
