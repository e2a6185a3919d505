"""Units whose daemons run for real: aria2 here, nats-server and PostgreSQL through their
owners' scripts. Each test picks free ports and stops what it started."""

import base64
import hashlib
import json
import os
import shutil
import socket
import subprocess
import time
import unittest
import urllib.request

from simtest import REPO, SimCase


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except OSError:
        return False


def bencode(x):
    if isinstance(x, int):
        return b"i%de" % x
    if isinstance(x, str):
        x = x.encode()
    if isinstance(x, bytes):
        return b"%d:%s" % (len(x), x)
    return b"d" + b"".join(bencode(k) + bencode(x[k]) for k in sorted(x)) + b"e"


def tiny_torrent():
    data = b"x" * 1000
    info = {"name": "a.bin", "length": len(data), "piece length": 16384, "pieces": hashlib.sha1(data).digest()}
    return bencode({"announce": "http://127.0.0.1:9/announce", "info": info})


def listening_addresses(pid):
    """The local addresses of the TCP and UDP sockets `pid` listens on."""
    out = subprocess.run(["ss", "-H", "-lntup"], capture_output=True, text=True).stdout
    return [line.split()[4] for line in out.splitlines() if "pid=%d," % pid in line]


class Daemons(SimCase):
    @unittest.skipUnless(shutil.which("aria2c"), "aria2c is not installed (scripts/packages/sim.txt)")
    def test_aria2_runs_for_real_and_stop_all_ends_it(self):
        port = free_port()
        self.env["ARIA2_RPC_PORT"] = str(port)
        self.ok("systemctl", "--system", "start", "aria2")
        self.assertEqual(self.ok("systemctl", "show", "-p", "SubState", "--value", "aria2"), "running\n")
        conf = self.host("/etc/aria2/aria2.conf")
        self.assertEqual(os.stat(conf).st_mode & 0o777, 0o600)
        with open(conf) as f:
            secret = [l.split("=", 1)[1] for l in f.read().splitlines() if l.startswith("rpc-secret=")][0]
        self.assertRegex(secret, r"^[0-9a-f]{20}$")
        body = json.dumps({"jsonrpc": "2.0", "id": "1", "method": "aria2.getVersion",
                           "params": ["token:" + secret]}).encode()
        with urllib.request.urlopen(urllib.request.Request("http://127.0.0.1:%d/jsonrpc" % port, body),
                                    timeout=5) as r:
            self.assertIn("version", json.loads(r.read())["result"])
        self.assertTrue(os.path.exists(self.host("/userdata/tarvelle/aria2/aria2.session")))
        with open(self.host("/run/sim/pids/aria2.pid")) as f:
            pid = int(f.read())
        self.assertTrue(alive(pid))

        # A torrent opens the peer port: on loopback only, like every other socket.
        body = json.dumps({"jsonrpc": "2.0", "id": "2", "method": "aria2.addTorrent",
                           "params": ["token:" + secret, base64.b64encode(tiny_torrent()).decode()]}).encode()
        with urllib.request.urlopen(urllib.request.Request("http://127.0.0.1:%d/jsonrpc" % port, body),
                                    timeout=5) as r:
            self.assertIn("result", json.loads(r.read()))
        deadline = time.time() + 10
        listening = listening_addresses(pid)
        while len(listening) < 2 and time.time() < deadline:
            time.sleep(0.1)
            listening = listening_addresses(pid)
        self.assertGreaterEqual(len(listening), 2, listening)
        self.assertLessEqual({a.rsplit(":", 1)[0] for a in listening}, {"127.0.0.1", "[::1]"}, listening)
        self.ok("simctl", "stop-all")
        deadline = time.time() + 10
        while alive(pid) and time.time() < deadline:
            time.sleep(0.05)
        self.assertFalse(alive(pid))
        self.fails("systemctl", "is-active", "aria2", code=3)

    def test_node_exporter_serves_metrics_on_its_setting_and_stops(self):
        port = free_port()
        self.env["TARVELLE_NODE_EXPORTER_LISTEN"] = "127.0.0.1:%d" % port
        self.ok("systemctl", "start", "--system", "node-exporter")
        self.assertEqual(self.ok("systemctl", "is-active", "node-exporter"), "active\n")
        with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=5) as r:
            self.assertIn("node_memory_MemTotal_bytes", r.read().decode())
        with open(self.host("/run/sim/pids/node-exporter.pid")) as f:
            pid = int(f.read())
        # A second start keeps the running exporter.
        self.ok("systemctl", "start", "node-exporter")
        with open(self.host("/run/sim/pids/node-exporter.pid")) as f:
            self.assertEqual(int(f.read()), pid)
        self.ok("systemctl", "stop", "node-exporter")
        self.assertFalse(alive(pid))
        self.fails("systemctl", "is-active", "node-exporter", code=3)

    def test_node_exporter_without_its_setting_only_records(self):
        self.env.pop("TARVELLE_NODE_EXPORTER_LISTEN", None)
        self.ok("systemctl", "start", "node-exporter")
        self.assertEqual(self.ok("systemctl", "is-active", "node-exporter"), "active\n")
        self.assertFalse(os.path.exists(self.host("/run/sim/pids/node-exporter.pid")))

    def test_node_exporter_refuses_a_bad_listen_setting(self):
        self.env["TARVELLE_NODE_EXPORTER_LISTEN"] = "127.0.0.1:http"
        self.fails("systemctl", "start", "node-exporter", code=1, err="node-exporter.service failed")
        self.assertEqual(self.run_tool("systemctl", "is-active", "node-exporter").stdout, "failed\n")

    @unittest.skipUnless(shutil.which("nats-server") and os.path.exists(os.path.join(REPO, "scripts/nats.sh")),
                         "nats-server or scripts/nats.sh missing")
    def test_nats_unit_uses_the_bus_script(self):
        self.env["NATS_PORT"] = str(free_port())
        self.ok("systemctl", "start", "nats-server")
        self.assertEqual(self.ok("systemctl", "is-active", "nats-server"), "active\n")
        with socket.create_connection(("127.0.0.1", int(self.env["NATS_PORT"])), timeout=5) as s:
            self.assertTrue(s.recv(4).startswith(b"INFO"))
        self.ok("systemctl", "stop", "nats-server")
        self.fails("systemctl", "is-active", "nats-server", code=3)

    @unittest.skipUnless(shutil.which("nats-server") and os.path.exists(os.path.join(REPO, "scripts/nats.sh")),
                         "nats-server or scripts/nats.sh missing")
    def test_a_killed_daemon_leaves_its_unit_failed_a_stopped_one_dead(self):
        self.env["NATS_PORT"] = str(free_port())
        self.ok("systemctl", "start", "nats-server")
        with open(self.host("/run/tarvelle/nats-server.pid")) as f:
            pid = int(f.read())
        os.kill(pid, 9)
        for _ in range(100):
            if not alive(pid):
                break
            time.sleep(0.05)
        show = ["systemctl", "show", "-p", "ActiveState,SubState,Result", "--value", "nats-server"]
        self.assertEqual(self.ok(*show), "failed\nfailed\nsignal\n")
        self.assertEqual(self.ok("systemctl", "is-failed", "nats-server"), "failed\n")
        self.ok("systemctl", "start", "nats-server")
        self.assertEqual(self.ok(*show), "active\nrunning\nsuccess\n")
        self.ok("systemctl", "stop", "nats-server")
        self.assertEqual(self.ok(*show), "inactive\ndead\nsuccess\n")
        self.fails("systemctl", "is-failed", "nats-server", code=1)

    @unittest.skipUnless(os.path.exists("/usr/lib/postgresql/15/bin/postgres") and
                         os.path.exists(os.path.join(REPO, "scripts/postgres.sh")),
                         "PostgreSQL 15 or scripts/postgres.sh missing")
    def test_postgres_unit_uses_the_database_script(self):
        self.env["PG_PORT"] = str(free_port())
        self.env["PGBOUNCER_PORT"] = str(free_port())
        self.ok("systemctl", "--system", "start", "postgresql@15-main")
        self.assertEqual(self.ok("systemctl", "show", "--system", "-p", "ActiveState", "postgresql@15-main"),
                         "ActiveState=active\n")
        self.assertTrue(os.path.isdir(self.host("/var/lib/postgresql/15/main/data")))
        with socket.create_connection(("127.0.0.1", int(self.env["PGBOUNCER_PORT"])), timeout=5):
            pass
        self.ok("simctl", "stop-all")
        self.fails("systemctl", "is-active", "postgresql@15-main", code=3)

    def processes_of_root(self):
        """Processes started for this root: its TARVELLE_ROOT in their environment, or
        their command line naming it (the cluster, PgBouncer, the unit script)."""
        out = []
        mine = ("TARVELLE_ROOT=" + self.root).encode()
        for pid in (int(x) for x in os.listdir("/proc") if x.isdigit()):
            if pid == os.getpid():
                continue
            try:
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    cmd = f.read().replace(b"\0", b" ").decode(errors="replace")
                with open("/proc/%d/environ" % pid, "rb") as f:
                    env = f.read().split(b"\0")
            except OSError:
                continue
            if (self.root in cmd or mine in env) and alive(pid):
                out.append("%d %s" % (pid, cmd))
        return out

    @unittest.skipUnless(os.path.exists("/usr/lib/postgresql/15/bin/postgres") and
                         os.path.exists(os.path.join(REPO, "scripts/postgres.sh")),
                         "PostgreSQL 15 or scripts/postgres.sh missing")
    def test_stop_all_ends_a_database_start_still_running(self):
        # A program that exits in the middle of the database unit's start leaves its
        # systemctl call running (in a process group of its own, as the program runs
        # it). stop-all, at any moment of that start, ends it and every daemon it
        # launched, and nothing is started after it returned.
        folder = self.host("/var/lib/postgresql/15/main")
        moments = [("while the cluster is made", os.path.join(folder, "log/initdb.log")),
                   ("once PgBouncer is launched", os.path.join(folder, "pgbouncer/pgbouncer.ini"))]
        for name, mark in moments:
            with self.subTest(name):
                shutil.rmtree(folder, ignore_errors=True)
                self.env["PG_PORT"] = str(free_port())
                self.env["PGBOUNCER_PORT"] = str(free_port())
                call = subprocess.Popen(["systemctl", "--system", "start", "postgresql@15-main"], env=self.env,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, start_new_session=True)
                try:
                    deadline = time.time() + 60
                    while not os.path.exists(mark) and call.poll() is None and time.time() < deadline:
                        time.sleep(0.01)
                    self.assertTrue(os.path.exists(mark), "the start never reached: %s" % name)
                    self.ok("simctl", "stop-all")
                    call.wait(timeout=10)
                    time.sleep(1)  # a start that went on would launch its daemons now
                    self.assertEqual(self.processes_of_root(), [])
                    self.fails("systemctl", "is-active", "postgresql@15-main", code=3)
                finally:
                    if call.poll() is None:
                        os.killpg(call.pid, 9)
                        call.wait()
                    self.run_tool("simctl", "stop-all", timeout=60)

    @unittest.skipUnless(os.path.exists("/usr/lib/postgresql/15/bin/postgres") and
                         os.path.exists(os.path.join(REPO, "scripts/postgres.sh")),
                         "PostgreSQL 15 or scripts/postgres.sh missing")
    def test_stop_all_ends_the_database_after_its_folder_moved_away(self):
        # The dataset under the database folder was unmounted (its files move away)
        # while PostgreSQL and PgBouncer ran: stop-all still ends both.
        self.env["PG_PORT"] = str(free_port())
        self.env["PGBOUNCER_PORT"] = str(free_port())
        self.ok("systemctl", "--system", "start", "postgresql@15-main")
        folder = self.host("/var/lib/postgresql/15/main")
        self.assertEqual(len([p for p in self.processes_of_root() if folder + "/" in p]), 2)
        os.rename(folder, folder + ".away")
        try:
            self.ok("simctl", "stop-all")
            self.assertEqual([p for p in self.processes_of_root() if folder + "/" in p], [])
        finally:
            os.rename(folder + ".away", folder)


if __name__ == "__main__":
    unittest.main()
