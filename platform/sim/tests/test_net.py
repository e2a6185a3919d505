"""The nmcli stand-in and the ip guard on the virtual appliance's network namespace
(scripts/netns.sh): the terse and plain outputs the network handler parses, the
kernel's view following each change, nmcli's failures, and the refusal to act
outside the appliance's namespace."""

import json
import os
import re
import subprocess
import time
import unittest

from simtest import REPO, SimCase

NETNS = os.path.join(REPO, "scripts", "netns.sh")


class NetCase(SimCase):
    def setUp(self):
        super().setUp()
        # registered first, so it runs even when the set-up fails half-way
        self.addCleanup(subprocess.run, ["bash", NETNS, "down", "--root", self.root], capture_output=True,
                        timeout=60)
        p = subprocess.run(["bash", NETNS, "up", "--root", self.root], capture_output=True, text=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.ns = p.stdout.strip()
        self.env["TARVELLE_NETNS"] = self.ns

    def inside(self, *args, timeout=30):
        return subprocess.run(["ip", "netns", "exec", self.ns] + list(args), env=self.env, capture_output=True,
                              text=True, timeout=timeout)

    def nm(self, *args):
        p = self.inside("nmcli", *args)
        self.assertEqual(p.returncode, 0, "nmcli %s: %s" % (" ".join(args), p.stderr))
        return p.stdout

    def nm_fails(self, code, err, *args):
        p = self.inside("nmcli", *args)
        self.assertEqual(p.returncode, code, p.stdout + p.stderr)
        self.assertIn(err, p.stderr)
        self.assertTrue(p.stderr.startswith("Error: "), p.stderr)

    def links(self):
        p = self.inside("ip", "-j", "link", "show")
        ls = {l["ifname"]: l for l in json.loads(p.stdout)}
        return ls

    def v4(self, dev):
        p = self.inside("ip", "-j", "-4", "addr", "show", "dev", dev)
        return ["%s/%s" % (a["local"], a["prefixlen"]) for l in json.loads(p.stdout) for a in l["addr_info"]]


class Outputs(NetCase):
    def test_terse_and_plain_outputs(self):
        self.nm("connection", "add", "type", "ethernet", "con-name", "eth0", "ifname", "eth0", "autoconnect", "no")
        self.nm("connection", "modify", "eth0", "ipv4.method", "manual", "ipv4.gateway", "192.168.77.1",
                "ipv4.addresses", "192.168.77.50/24,10.0.0.5/8", "ipv4.dns", "8.8.8.8,1.1.1.1")
        self.assertEqual(self.nm("-t", "-f", "DEVICE,TYPE,STATE", "device"),
                         "lo:loopback:unmanaged\neth0:ethernet:disconnected\neth1:ethernet:disconnected\n"
                         "thunderbolt0:ethernet:disconnected\n")
        self.nm("connection", "up", "eth0")
        self.assertEqual(self.nm("-t", "-f", "GENERAL.TYPE,GENERAL.DEVICE,IP4", "device", "show", "eth0"),
                         "GENERAL.DEVICE:eth0\nGENERAL.TYPE:ethernet\nIP4.ADDRESS[1]:192.168.77.50/24\n"
                         "IP4.ADDRESS[2]:10.0.0.5/8\nIP4.GATEWAY:192.168.77.1\nIP4.DNS[1]:8.8.8.8\n"
                         "IP4.DNS[2]:1.1.1.1\nIP4.METHOD:manual\n")
        self.assertEqual(self.nm("-t", "-f", "DEVICE,STATE", "device"),
                         "lo:unmanaged\neth0:connected\neth1:disconnected\nthunderbolt0:disconnected\n")
        self.assertEqual(self.nm("-t", "-f", "NAME", "connection", "show"), "eth0\n")
        self.assertEqual(self.nm("-t", "-f", "NAME,DEVICE", "con"), "eth0:eth0\n")
        self.assertRegex(self.nm("-f", "UUID", "-t", "connection", "show"), r"^[0-9a-f-]{36}\n$")
        plain = self.nm("device", "show", "eth0")
        self.assertIn("\nGENERAL.CONNECTION:                     eth0\n", plain)
        self.assertIn("\nipv4.method:                            manual\n", self.nm("connection", "show", "eth0"))
        # a device without a connection shows "--"; its connection cannot be shown
        self.assertIn("\nGENERAL.CONNECTION:                     --\n", self.nm("device", "show", "eth1"))
        self.nm_fails(10, "unknown connection '--'", "connection", "show", "--")
        # the kernel's view follows
        self.assertEqual(self.v4("eth0"), ["192.168.77.50/24", "10.0.0.5/8"])
        routes = json.loads(self.inside("ip", "-j", "-4", "route", "show", "default").stdout)
        self.assertEqual([(r["gateway"], r["dev"]) for r in routes], [("192.168.77.1", "eth0")])

    def test_keyfiles_and_leases_under_the_root(self):
        out = self.nm("connection", "add", "type", "ethernet", "con-name", "eth1", "ifname", "eth1")
        uuid = re.search(r"\(([0-9a-f-]{36})\)", out).group(1)
        keyfile = self.host("/etc/NetworkManager/system-connections/eth1.nmconnection")
        with open(keyfile) as f:
            text = f.read()
        self.assertIn("[connection]\nid=eth1\nuuid=%s\ntype=ethernet\nautoconnect=true\ninterface-name=eth1\n" % uuid, text)
        self.assertEqual(os.stat(keyfile).st_mode & 0o777, 0o600)
        # autoconnect: the new connection came up with a lease from the local network
        lease = self.host("/var/lib/NetworkManager/internal-%s-eth1.lease" % uuid)
        self.assertTrue(os.path.exists(lease))
        [addr] = self.v4("eth1")
        self.assertTrue(addr.startswith("192.168.77.") and addr.endswith("/24"), addr)
        # a keyfile removed behind NetworkManager's back: the connection lives on and
        # its next change writes the file again
        os.remove(keyfile)
        self.nm("connection", "modify", "eth1", "ipv4.method", "manual", "ipv4.addresses", "192.168.77.61/24")
        self.assertTrue(os.path.exists(keyfile))
        self.nm("connection", "up", "eth1")
        self.assertEqual(self.v4("eth1"), ["192.168.77.61/24"])
        self.assertFalse(os.path.exists(lease))
        self.nm("connection", "delete", "eth1")
        self.assertFalse(os.path.exists(keyfile))
        self.assertEqual(self.v4("eth1"), [])

    def test_general_hostname(self):
        self.assertEqual(self.ok("nmcli", "general", "hostname"), "localhost\n")
        self.ok("nmcli", "general", "hostname", "Tarvelle-AB12")
        self.assertEqual(self.ok("nmcli", "general", "hostname"), "Tarvelle-AB12\n")
        self.fails("nmcli", "general", "hostname", "bad name", code=1, err="is invalid")


class BondsAndBridges(NetCase):
    def test_bond_and_bridge_masters_enslave_ports(self):
        mac = self.links()["eth0"]["address"]
        self.nm("device", "disconnect", "eth0")
        self.nm("connection", "add", "type", "bond", "con-name", "bond0", "ifname", "bond0",
                "802-3-ethernet.cloned-mac-address", mac, "mode", "active-backup")
        for port in ("eth0", "eth1"):
            self.nm("connection", "add", "type", "bond-slave", "con-name", "bond0-slave-" + port, "ifname", port,
                    "master", "bond0")
        self.nm("connection", "modify", "bond0", "ipv4.method", "manual", "ipv4.gateway", "",
                "ipv4.addresses", "192.168.77.30/24")
        for c in ("bond0-slave-eth0", "bond0-slave-eth1", "bond0"):
            self.nm("connection", "up", c)
        ls = self.links()
        self.assertEqual(ls["eth0"].get("master"), "bond0")
        self.assertEqual(ls["eth1"].get("master"), "bond0")
        self.assertEqual(ls["bond0"]["address"], mac)
        self.assertEqual(self.v4("bond0"), ["192.168.77.30/24"])
        self.assertEqual(self.nm("-t", "-f", "NAME,DEVICE", "con"),
                         "bond0:bond0\nbond0-slave-eth0:eth0\nbond0-slave-eth1:eth1\n")
        self.assertEqual(self.nm("-t", "-f", "bond.options", "connection", "show", "bond0"),
                         "bond.options:mode=active-backup\n")
        self.assertIn("bond0:bond:connected\n", self.nm("-t", "-f", "DEVICE,TYPE,STATE", "device"))
        # deleting the master removes its link and frees the ports
        self.nm("connection", "delete", "bond0")
        ls = self.links()
        self.assertNotIn("bond0", ls)
        self.assertNotIn("master", ls["eth0"])
        self.assertEqual(self.nm("-t", "-f", "NAME,DEVICE", "con"), "bond0-slave-eth0:\nbond0-slave-eth1:\n")

    def test_a_port_brings_its_bridge_up(self):
        self.nm("connection", "add", "type", "bridge", "con-name", "bridge-eth1", "ifname", "bridge-eth1",
                "autoconnect", "no")
        self.nm("connection", "add", "type", "bridge-slave", "con-name", "bridge-slave-eth1", "ifname", "eth1",
                "master", "bridge-eth1")
        self.nm("connection", "up", "bridge-slave-eth1")
        self.assertEqual(self.links()["eth1"].get("master"), "bridge-eth1")
        self.assertIn("bridge-eth1:bridge:connected\n", self.nm("-t", "-f", "DEVICE,TYPE,STATE", "device"))


class Failures(NetCase):
    def test_fails_as_nmcli_fails(self):
        cases = [
            (10, "unknown connection 'eth9'", ["connection", "delete", "eth9"]),
            (10, "unknown connection 'eth9'", ["connection", "modify", "eth9", "ipv4.method", "auto"]),
            (10, "unknown connection 'eth9'", ["connection", "up", "eth9"]),
            (10, "Device 'eth9' not found", ["device", "disconnect", "eth9"]),
            (10, "Device 'eth9' not found", ["device", "show", "eth9"]),
            (2, "'type' argument is required", ["connection", "add", "con-name", "x", "ifname", "eth0"]),
            (2, "invalid or not allowed setting 'ipv4.bogus'",
             ["connection", "add", "type", "ethernet", "con-name", "x", "ifname", "eth0", "ipv4.bogus", "1"]),
            (2, "'master' is required", ["connection", "add", "type", "bond-slave", "con-name", "s", "ifname", "eth0"]),
            (2, "invalid IPv4 address '8.8.8'",
             ["connection", "add", "type", "ethernet", "con-name", "x", "ifname", "eth0", "ipv4.dns", "8.8.8"]),
            (2, "cannot be empty for 'method=manual'",
             ["connection", "add", "type", "ethernet", "con-name", "x", "ifname", "eth0", "ipv4.method", "manual"]),
            (2, "not understood", ["connection", "frobnicate"]),
        ]
        for code, err, args in cases:
            with self.subTest(args=args):
                self.nm_fails(code, err, *args)
        self.assertEqual(self.nm("-t", "-f", "NAME", "connection", "show"), "")

    def test_connection_up_without_carrier_does_not_finish(self):
        # the local network's end of eth1 goes down: no lease can come
        subprocess.run(["ip", "-n", self.ns + "-lan", "link", "set", "lan1", "down"], check=True, timeout=30)
        self.nm("connection", "add", "type", "ethernet", "con-name", "eth1", "ifname", "eth1", "autoconnect", "no")
        self.nm_fails(3, "Timeout expired (1 seconds)", "-w", "1", "connection", "up", "eth1")
        self.assertEqual(self.v4("eth1"), [])

    def test_ipv4_method_disable_is_accepted_as_a_prefix(self):
        self.nm("connection", "add", "type", "ethernet", "con-name", "eth0", "ifname", "eth0", "autoconnect", "no")
        self.nm("connection", "modify", "eth0", "ipv4.method", "disable")
        self.assertIn("ipv4.method:disabled\n", self.nm("-t", "connection", "show", "eth0"))


class Guard(NetCase):
    def test_refuses_outside_the_appliance_namespace(self):
        # these commands run in this machine's own namespace and must be refused
        # before anything happens (the link names do not exist anywhere)
        for env_change in ({"TARVELLE_NETNS": ""}, {"TARVELLE_NETNS": self.ns}, {"TARVELLE_ROOT": ""}):
            env = dict(self.env, **env_change)
            p = subprocess.run(["nmcli", "device", "disconnect", "tvl-no-such0"], env=env, capture_output=True,
                               text=True, timeout=30)
            self.assertEqual(p.returncode, 1, p.stderr)
            self.assertTrue("appliance's network namespace" in p.stderr or "TARVELLE_ROOT" in p.stderr, p.stderr)
            p = subprocess.run(["ip", "link", "set", "dev", "tvl-no-such0", "up"], env=env, capture_output=True,
                               text=True, timeout=30)
            self.assertEqual(p.returncode, 1, p.stderr)
            self.assertTrue("appliance's network namespace" in p.stderr or "TARVELLE_ROOT" in p.stderr, p.stderr)
        # reading, named namespaces and netns pass through to the real ip
        self.assertEqual(subprocess.run(["ip", "-br", "link", "show", "lo"], env=self.env, capture_output=True,
                                        timeout=30).returncode, 0)
        self.assertEqual(subprocess.run(["ip", "-n", self.ns, "link", "set", "eth0", "down"], env=self.env,
                                        timeout=30).returncode, 0)
        self.assertIn(self.ns, subprocess.run(["ip", "netns", "list"], env=self.env, capture_output=True,
                                              text=True, timeout=30).stdout)
        # inside the namespace the guard lets changes through
        p = self.inside("ip", "link", "set", "dev", "eth0", "up")
        self.assertEqual(p.returncode, 0, p.stderr)

    def test_names_differ_per_root(self):
        other = subprocess.run(["bash", NETNS, "name", "--root", self.root + "-other"], capture_output=True,
                               text=True, timeout=30).stdout.strip()
        self.assertNotEqual(other, self.ns)
        self.assertTrue(self.ns.startswith("tvl-"))


class Firewall(NetCase):
    def test_iptables_changes_only_the_appliance_filter(self):
        for env_change in ({"TARVELLE_NETNS": ""}, {"TARVELLE_NETNS": self.ns}, {"TARVELLE_ROOT": ""}):
            env = dict(self.env, **env_change)
            # run in this machine's own namespace: refused before anything happens
            p = subprocess.run(["iptables", "-t", "filter", "-N", "TVL-NO-SUCH"], env=env, capture_output=True,
                               text=True, timeout=30)
            self.assertEqual(p.returncode, 1, p.stderr)
            self.assertTrue("appliance's network namespace" in p.stderr or "TARVELLE_ROOT" in p.stderr, p.stderr)
        p = self.inside("iptables", "-t", "filter", "-N", "TVL-INPUT")
        self.assertEqual(p.returncode, 0, p.stderr)
        p = self.inside("iptables", "-t", "filter", "-A", "TVL-INPUT", "-p", "tcp", "--dport", "50000", "-j", "ACCEPT")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("-A TVL-INPUT -p tcp -m tcp --dport 50000 -j ACCEPT",
                      self.inside("iptables", "-t", "filter", "-S").stdout)
        # a check of a missing rule fails as the real program does
        p = self.inside("iptables", "-t", "filter", "-C", "TVL-INPUT", "-p", "udp", "--dport", "50000", "-j",
                        "ACCEPT")
        self.assertEqual(p.returncode, 1, p.stderr)


    def test_told_a_caller_outside_has_the_roots_own_filter(self):
        # `make run`'s setting: the chain lands in the root's own appliance namespace,
        # never in this machine's filter
        env = dict(self.env, TARVELLE_ROOT_FILTER="1")
        del env["TARVELLE_NETNS"]
        p = subprocess.run(["iptables", "-t", "filter", "-N", "TVL-ROOT-ONLY"], env=env, capture_output=True,
                           text=True, timeout=30)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("-N TVL-ROOT-ONLY", self.inside("iptables", "-t", "filter", "-S").stdout)
        real = next(p for p in ("/usr/sbin/iptables-nft", "/usr/sbin/iptables") if os.path.exists(p))
        self.assertNotIn("TVL-ROOT-ONLY", subprocess.run([real, "-t", "filter", "-S"], capture_output=True, text=True,
                                                         timeout=30).stdout)
        # without a root nothing runs at all
        p = subprocess.run(["iptables", "-S"], env=dict(env, TARVELLE_ROOT=""), capture_output=True, text=True,
                           timeout=30)
        self.assertEqual(p.returncode, 1, p.stderr)
        # the VPN server, which would listen on every address, still runs only inside
        p = subprocess.run(["systemctl", "start", "openvpn-server@server"], env=env, capture_output=True, text=True,
                           timeout=60)
        self.assertNotEqual(p.returncode, 0, p.stdout)
        with open(os.path.join(self.root, "run", "sim", "units.json")) as f:
            self.assertIn("outside the appliance's network namespace", json.load(f)["openvpn-server@server"]["log"])


class NetworkManagerUnit(NetCase):
    def systemctl(self, *args):
        return self.inside("systemctl", *args)

    def state(self):
        p = self.systemctl("show", "--system", "NetworkManager", "--property", "ActiveState")
        return p.stdout

    def test_restart_brings_a_lost_address_back_without_deleting(self):
        self.nm("connection", "add", "type", "ethernet", "con-name", "eth0", "ifname", "eth0")
        self.nm("connection", "up", "eth0")
        self.assertEqual(self.v4("eth0"), ["192.168.77.%d/24" % (100 + self.links()["eth0"]["ifindex"] % 150)])
        before = self.v4("eth0")
        self.assertEqual(self.inside("ip", "-4", "addr", "flush", "dev", "eth0").returncode, 0)
        self.assertEqual(self.v4("eth0"), [])
        p = self.systemctl("restart", "--system", "NetworkManager")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(self.v4("eth0"), before)
        self.assertIn("eth0", self.nm("-t", "-f", "NAME", "connection", "show"))
        # activating once after the start, then active
        self.assertEqual(self.state(), "ActiveState=activating\n")
        self.assertEqual(self.state(), "ActiveState=active\n")

    def test_restart_fails_while_told_to(self):
        self.ok("simctl", "set", "networkmanager-fail", "1")
        self.ok("simctl", "set", "networkmanager-activating", "2")
        p = self.systemctl("restart", "--system", "NetworkManager")
        self.assertEqual(p.returncode, 1)
        self.assertIn("Job for NetworkManager.service failed", p.stderr)
        self.assertEqual(self.state(), "ActiveState=failed\n")
        self.assertEqual(self.systemctl("restart", "--system", "NetworkManager").returncode, 0)
        self.assertEqual([self.state() for _ in range(3)],
                         ["ActiveState=activating\n"] * 2 + ["ActiveState=active\n"])


class Openvpn(NetCase):
    """The appliance's OpenVPN scripts and the openvpn-server@server unit inside the
    appliance's namespace, with a real client on the local network: a revoked client is
    turned away, and uninstalling leaves neither server nor rules."""

    SCRIPTS = os.path.join(REPO, "platform", "sim", "openvpn")

    def script(self, name, *args):
        return self.inside("bash", os.path.join(self.SCRIPTS, name), *args, timeout=120)

    def client_reaches_tunnel(self, client):
        conf = os.path.join(self.root, client + ".conf")
        with open(conf, "w") as f:
            f.write("client\ndev tun\nproto tcp\nremote 192.168.77.60 1194\nnobind\nremote-cert-tls server\n"
                    "auth SHA512\ncipher AES-256-CBC\nverb 3\nconnect-retry-max 1\n")
            with open(os.path.join(self.root, "userdata/tarvelle/openvpn/user", client + ".ovpn")) as c:
                f.write(c.read())
        self.attempts = getattr(self, "attempts", 0) + 1
        log = os.path.join(self.root, "%s-%d.log" % (client, self.attempts))
        p = subprocess.Popen(["ip", "netns", "exec", self.ns + "-lan", "openvpn", "--config", conf, "--log", log],
                             env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.time() + 20
            while time.time() < deadline and p.poll() is None:
                if os.path.exists(log):
                    with open(log, errors="replace") as f:
                        if "Initialization Sequence Completed" in f.read():
                            break
                time.sleep(0.2)
            # the appliance's end of the tunnel: the server's own port behind 10.8.0.1
            c = subprocess.run(["ip", "netns", "exec", self.ns + "-lan", "timeout", "5", "bash", "-c",
                                "exec 3<>/dev/tcp/10.8.0.1/1194"], capture_output=True, timeout=30)
            self.last_log = open(log, errors="replace").read() if os.path.exists(log) else ""
            with open(os.path.join(self.root, "run/sim/openvpn.log"), errors="replace") as f:
                self.last_log += "\n---- server\n" + f.read()[-3000:]
            self.last_log += "\n---- connect %d %r" % (c.returncode, c.stderr)
            return c.returncode == 0
        finally:
            p.terminate()
            p.wait(timeout=10)

    def test_install_connect_revoke_uninstall(self):
        self.assertEqual(self.inside("ip", "addr", "add", "192.168.77.60/24", "dev", "eth0").returncode, 0)
        for name in ("openvpn-load-iptable.sh", "openvpn-install-rsa.sh", "openvpn-load-server.sh"):
            p = self.script(name, "192.168.77.60")
            self.assertEqual(p.returncode, 0, name + ": " + p.stderr)
        self.assertEqual(self.inside("systemctl", "is-active", "--system", "openvpn-server@server").stdout,
                         "active\n")
        self.assertIn("--dport 1194 -j ACCEPT", self.inside("iptables", "-S", "INPUT").stdout)
        # arguments that are no client name or address are refused before anything runs
        for name, arg in (("client-add.sh", "../x"), ("client-add.sh", "-rf"), ("openvpn-load-server.sh", "1;id")):
            self.assertEqual(self.script(name, arg).returncode, 2, name + " " + arg)
        self.assertEqual(self.script("client-add.sh", "alice-s1").returncode, 0)
        self.assertTrue(self.client_reaches_tunnel("alice-s1"), self.last_log)
        # a revoked client is turned away (its file kept aside to try it)
        kept = os.path.join(self.root, "userdata/tarvelle/openvpn/user/alice-s1.ovpn")
        with open(kept) as f:
            old = f.read()
        self.assertEqual(self.script("client-delete.sh", "alice-s1").returncode, 0)
        self.assertFalse(os.path.exists(kept))
        with open(kept, "w") as f:
            f.write(old)
        self.assertFalse(self.client_reaches_tunnel("alice-s1"))
        # made again under the same name: a new certificate that connects
        self.assertEqual(self.script("client-add.sh", "alice-s1").returncode, 0)
        with open(kept) as f:
            self.assertNotEqual(f.read(), old)
        self.assertTrue(self.client_reaches_tunnel("alice-s1"), self.last_log)
        p = self.script("openvpn-uninstall.sh")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(self.inside("systemctl", "is-active", "openvpn-server@server").stdout, "inactive\n")
        self.assertNotIn("1194", self.inside("iptables", "-S", "INPUT").stdout)
        self.assertNotIn("10.8.0.0/24", self.inside("iptables", "-t", "nat", "-S", "POSTROUTING").stdout)


if __name__ == "__main__":
    unittest.main()
