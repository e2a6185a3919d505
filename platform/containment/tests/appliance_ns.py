"""The appliance as `make run` starts it, in a network namespace of the test's own.

`ApplianceInNamespace` makes the namespace (its only way out a veth pair to a second
namespace, where a raw socket records every frame that arrives; the namespace's
resolver points there too), starts scripts/run.sh in it with a fresh sandbox root, and
ends everything of the run and removes both namespaces and the root afterwards.

Needs root (network namespaces) and the built programs (TARVELLE_BUILD_DIR, default
<source>/build). The appliance's default ports are used: inside the namespace they are
nobody else's.
"""
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.realpath(__file__))
SOURCE = os.path.realpath(os.environ.get("TARVELLE_SOURCE_DIR") or os.path.join(HERE, "..", "..", ".."))
BUILD = os.path.realpath(os.environ.get("TARVELLE_BUILD_DIR") or os.path.join(SOURCE, "build"))

IP = next(p for p in ("/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip") if os.path.exists(p))
APPLIANCE_ADDR, RECORDER_ADDR = "192.0.2.2", "192.0.2.1"  # TEST-NET-1: never routed anywhere
# The appliance's own ports, reserved in the namespace as its OS service reserves them
# on the appliance: they lie in the kernel's ephemeral range, and an outgoing
# connection of the run must not take one before its service binds it.
with open(os.path.join(SOURCE, "scripts", "reserved_ports.txt")) as f:
    RESERVED_PORTS = "".join(l.strip() for l in f if not l.startswith("#"))
OS = "http://127.0.0.1:40000"
CORE = "http://127.0.0.1:40100"


def run(cmd, timeout=60, check=True, **kw):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=timeout, **kw)
    if check and r.returncode != 0:
        raise AssertionError("%s: exit %d: %s" % (" ".join(cmd), r.returncode, r.stderr.strip()))
    return r


def wait(cond, limit, poll=0.2):
    until = time.time() + limit
    while time.time() < until:
        if cond():
            return True
        time.sleep(poll)
    return bool(cond())


class ApplianceInNamespace(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root for network namespaces")
        for prog in ("tarvelleos", "tarvellecore", "tarvelleai", "tarveapt"):
            if not os.access(os.path.join(BUILD, "bin", prog), os.X_OK):
                raise AssertionError("%s is not built in %s" % (prog, BUILD))

    # The sandbox root's place in the test's work folder.
    ROOT = "root"

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="tvl-containment-")
        # Open to the database's own user, as a repository checkout's var/root is.
        os.chmod(self.work, 0o755)
        self.root = os.path.join(self.work, self.ROOT)
        os.makedirs(self.root)
        tag = os.path.basename(self.work).rsplit("-", 1)[-1].lower()
        self.ns = "tvlc-" + "".join(c for c in tag if c.isalnum())[:8]
        self.rec_ns = self.ns + "-rec"
        self.frames = os.path.join(self.work, "frames.jsonl")
        self.recorder = None
        self.runs = []
        self.addCleanup(self.cleanup)
        self.make_namespaces()

    # ---- the network --------------------------------------------------------------
    def make_namespaces(self):
        run([IP, "netns", "add", self.ns])
        run([IP, "netns", "add", self.rec_ns])
        # The pair is made inside the namespaces: this machine's own links stay as they are.
        run([IP, "-n", self.ns, "link", "add", "wan0", "type", "veth", "peer", "name", "rec0", "netns", self.rec_ns])
        for ns, dev in ((self.ns, "wan0"), (self.rec_ns, "rec0")):
            # No IPv6 on the pair (router solicitations and the like would be frames of
            # the kernel's, not of the appliance); settings of the namespace only.
            run([IP, "netns", "exec", ns, "sh", "-c", "echo 1 > /proc/sys/net/ipv6/conf/%s/disable_ipv6" % dev])
        run([IP, "netns", "exec", self.ns, "sh", "-c",
             "echo %s > /proc/sys/net/ipv4/ip_local_reserved_ports" % RESERVED_PORTS])
        run([IP, "-n", self.ns, "addr", "add", APPLIANCE_ADDR + "/30", "dev", "wan0"])
        run([IP, "-n", self.rec_ns, "addr", "add", RECORDER_ADDR + "/30", "dev", "rec0"])
        for ns, dev in ((self.ns, "lo"), (self.ns, "wan0"), (self.rec_ns, "lo"), (self.rec_ns, "rec0")):
            run([IP, "-n", ns, "link", "set", dev, "up"])
        # Every address beyond loopback leads to the recorder, which forwards nothing.
        run([IP, "-n", self.ns, "route", "add", "default", "via", RECORDER_ADDR])
        self.recorder = subprocess.Popen(
            [IP, "netns", "exec", self.rec_ns, "/usr/bin/python3", os.path.join(SOURCE, "platform", "containment", "recorder.py"),
             "rec0", self.frames], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.assertEqual(self.recorder.stdout.readline().strip(), "ready")
        self.resolv = os.path.join(self.work, "resolv.conf")
        with open(self.resolv, "w") as f:
            f.write("nameserver %s\n" % RECORDER_ADDR)

    def in_ns(self, *cmd):
        return [IP, "netns", "exec", self.ns] + list(cmd)

    def http(self, method, url, headers=(), body=None, timeout=30):
        """(status, body) of one exchange made inside the appliance's namespace."""
        cmd = ["curl", "-s", "-m", str(timeout), "-X", method, "-o", "-", "-w", "\n%{http_code}"]
        if method == "HEAD":
            cmd = ["curl", "-s", "-m", str(timeout), "-I", "-o", "/dev/null", "-w", "\n%{http_code}"]
        for h in headers:
            cmd += ["-H", h]
        if body is not None:
            cmd += ["-H", "Content-Type: application/json", "--data-binary", "@-"]
        r = subprocess.run(self.in_ns(*cmd, url), input=body if body is not None else "", stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True, timeout=timeout + 10)
        text, _, code = r.stdout.rpartition("\n")
        return int(code or 0), text

    def envelope(self, method, url, headers=(), body=None, timeout=30):
        status, text = self.http(method, url, headers, body, timeout)
        try:
            j = json.loads(text)
        except ValueError:
            j = None
        self.assertIsInstance(j, dict, "%s %s: %d %r" % (method, url, status, text[:300]))
        return j

    # ---- the appliance -------------------------------------------------------------
    def start_run(self, name):
        """scripts/run.sh as `make run` runs it, inside the namespace, its resolver the
        recorder; returns the process and its output file once the banner is out."""
        out = os.path.join(self.work, name + ".log")
        env = {k: v for k, v in os.environ.items() if not k.startswith(("TARVELLE_", "TVL_", "REGISTRY_", "KUP_"))}
        env["TARVELLE_ROOT"] = self.root
        log = open(out, "w")
        p = subprocess.Popen(
            self.in_ns("/bin/sh", "-c", 'mount --bind "$1" /etc/resolv.conf && exec bash "$2" "$3"', "sh",
                       self.resolv, os.path.join(SOURCE, "scripts", "run.sh"), BUILD),
            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, env=env, start_new_session=True)
        log.close()
        self.runs.append(p)
        ok = wait(lambda: "stop: Ctrl-C" in self.read(out) or p.poll() is not None, 600, poll=0.5)
        self.assertTrue(ok and p.poll() is None, "%s did not come up:\n%s" % (name, self.read(out)[-4000:]))
        self.assertIn("is ready on", self.read(out))
        return p, out

    @staticmethod
    def read(path):
        try:
            with open(path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def run_processes(self):
        """pid -> (command name, parent) of every process of this run (TARVELLE_RUN
        names the root)."""
        mark = ("TARVELLE_RUN=" + self.root).encode()
        out = {}
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open("/proc/%s/environ" % pid, "rb") as f:
                    if mark not in f.read().split(b"\0"):
                        continue
                with open("/proc/%s/stat" % pid) as f:
                    stat = f.read()
            except OSError:
                continue
            if stat.rsplit(")", 1)[1].split()[0] in ("Z", "X"):
                continue
            out[int(pid)] = (stat[stat.index("(") + 1:stat.rindex(")")], int(stat.rsplit(")", 1)[1].split()[1]))
        return out

    def os_service_of(self, script):
        """The OS service that the run script `script` started."""
        return [pid for pid, (comm, parent) in self.run_processes().items() if comm == "tarvelleos" and parent == script.pid]

    def simctl(self, *args):
        env = dict(os.environ, TARVELLE_ROOT=self.root, PATH=os.path.join(SOURCE, "platform", "sim") + ":" + os.environ["PATH"])
        return run(["simctl"] + list(args), env=env, check=False, timeout=120)

    def cleanup(self):
        """Ends what is left of the runs and removes the namespaces and the root; may
        run twice."""
        for p in self.runs:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        self.runs = []
        for pid in self.run_processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        self.simctl("stop-all")
        if self.recorder is not None and self.recorder.poll() is None:
            self.recorder.terminate()
            try:
                self.recorder.wait(10)
            except subprocess.TimeoutExpired:
                self.recorder.kill()
                self.recorder.wait()
        if self.recorder is not None and self.recorder.stdout is not None:
            self.recorder.stdout.close()
        run([IP, "netns", "del", self.ns], check=False)
        run([IP, "netns", "del", self.rec_ns], check=False)
        wait(lambda: not self.run_processes(), 20)
        shutil.rmtree(self.work, ignore_errors=True)
