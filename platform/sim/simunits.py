"""systemd units of the virtual appliance: the `systemctl` stand-in.

Units whose daemon Debian ships run for real, on 127.0.0.1, with their data under
the sandbox root; every other unit only records its state. The mapping lives in one
table, UNITS. Processes are tracked by PID under $TARVELLE_ROOT/run/sim and stopped
by PID, never by name.
"""

import contextlib
import fcntl
import json
import os
import re
import secrets
import signal
import socket
import subprocess
import sys
import time

import simstate as S
from simproc import alive, pid_dir, stop_pid  # noqa: F401 (used here and by callers)
from simstate import fail

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
POSTGRES_UNIT = re.compile(r"^postgresql(@\d+-main)?$")



def nats_args(verb, unit):
    return ["--root", S.root()]


def avahi_args(verb, unit):
    return ["--root", S.root()]


def postgres_args(verb, unit):
    """postgres.sh keeps the cluster, its sockets and PgBouncer's files in one folder;
    here that folder lies under the mount point of the database dataset. Ports come
    from PG_PORT and PGBOUNCER_PORT (5432 and 6432 by default)."""
    m = re.match(r"^postgresql@(\d+)-main$", unit)
    major = m.group(1) if m else "15"
    folder = S.host("/var/lib/postgresql/%s/main" % major)
    if verb == "start":
        return [folder, os.environ.get("PG_PORT", "5432"), os.environ.get("PGBOUNCER_PORT", "6432")]
    return [folder]


# unit -> how it runs: ("script", path under the repository, argument builder) runs
# the owner's script with start/stop/status (avahi-daemon on the root's private bus,
# in the caller's network namespace); ("aria2",) runs aria2c here; ("tgt",) runs
# tgtd when the test gave it ports (TGT_PORT, TGT_CONTROL_PORT); ("nm",) plays
# NetworkManager (below); ("containerd",) runs Debian's containerd with its root, state
# and socket under the sandbox root (below); ("node-exporter",) runs prometheus-node-exporter on
# TARVELLE_NODE_EXPORTER_LISTEN when it is set; ("openvpn",) runs Debian's openvpn with the
# root's etc/openvpn/server/<instance>.conf in the caller's network namespace, which must be
# the appliance's (TARVELLE_NETNS); every other
# unit only records its state.
UNITS = {
    "nats-server": ("script", "scripts/nats.sh", nats_args),
    "avahi-daemon": ("script", "scripts/avahi.sh", avahi_args),
    "postgresql": ("script", "scripts/postgres.sh", postgres_args),
    "aria2": ("aria2",),
    "tgt": ("tgt",),
    "NetworkManager": ("nm",),
    "node-exporter": ("node-exporter",),
    "containerd": ("containerd",),
    "openvpn-server@server": ("openvpn",),
    # The LAN share daemons (simlanshares.py).
    "nfs-ganesha": ("lanshare",),
    "vsftpd": ("lanshare",),
    "minidlna": ("lanshare",),
}
# Samba: Debian's smbd and nmbd in the root's namespaces (simsamba.py).
UNITS.update({"smbd": ("samba",), "nmbd": ("samba",)})
ARIA2_DEFAULT_PORT = 40800
ARIA2_SESSION = "/userdata/tarvelle/aria2/aria2.session"
ARIA2_CONF = "/etc/aria2/aria2.conf"
UNIT_NAME = re.compile(r"^[A-Za-z0-9:_.\\@-]+$")


def kind_of(unit):
    if POSTGRES_UNIT.match(unit):
        return UNITS["postgresql"]
    return UNITS.get(unit, ("record",))


def norm(unit):
    for suffix in (".service",):
        if unit.endswith(suffix):
            return unit[: -len(suffix)]
    return unit


def full(unit):
    return unit if "." in unit.split("@")[-1] and unit.rsplit(".", 1)[1] in (
        "socket", "timer", "target", "mount", "path") else unit + ".service"


# ---------------------------------------------------------------- records

@contextlib.contextmanager
def units_file():
    d = S.run_dir()
    lock = open(os.path.join(d, "units.lock"), "a+")
    try:
        fcntl.flock(lock, fcntl.LOCK_EX)
        p = os.path.join(d, "units.json")
        data = {}
        if os.path.exists(p):
            with open(p) as f:
                data = json.load(f)
        box = {"data": data}
        yield box
        tmp = p + ".tmp"
        with open(tmp, "w") as f:
            json.dump(box["data"], f, indent=1, sort_keys=True)
        os.replace(tmp, p)
    finally:
        fcntl.flock(lock, fcntl.LOCK_UN)
        lock.close()




# ---------------------------------------------------------------- script units

def script_path(kind):
    return os.path.join(REPO, kind[1])


def run_script(kind, verb, unit, timeout=40):
    path = script_path(kind)
    if not os.path.exists(path):
        return 1, "%s is not there yet\n" % kind[1]
    try:
        p = subprocess.run(["bash", path, verb] + kind[2](verb, unit), capture_output=True, text=True,
                           timeout=timeout, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        return 1, "%s %s timed out\n" % (kind[1], verb)
    return p.returncode, p.stdout + p.stderr


# ---------------------------------------------------------------- aria2

def aria2_conf():
    """The daemon's configuration under the root; made at first start with a fresh
    RPC secret (0600), which the download manager reads from the same file."""
    path = S.host(ARIA2_CONF)
    if not os.path.exists(path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        port = int(os.environ.get("ARIA2_RPC_PORT", ARIA2_DEFAULT_PORT))
        secret = os.environ.get("ARIA2_RPC_SECRET") or secrets.token_hex(10)
        tmp = path + ".tmp"
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            # No DHT, local peer discovery or peer exchange: nothing of the virtual
            # appliance announces itself beyond its own network.
            f.write("enable-rpc=true\nrpc-listen-all=false\nrpc-listen-port=%d\nrpc-secret=%s\n"
                    "dir=%s\ncontinue=true\nmax-concurrent-downloads=5\n"
                    "enable-dht=false\nenable-dht6=false\nbt-enable-lpd=false\nenable-peer-exchange=false\n" % (
                        port, secret, S.host("/userdata/tarvelle/aria2/downloads")))
        os.replace(tmp, path)
    conf = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#") and "=" in line:
                k, v = line.split("=", 1)
                conf[k.strip()] = v.strip()
    return path, conf


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


def aria2_pid():
    try:
        with open(os.path.join(pid_dir(), "aria2.pid")) as f:
            pid = int(f.read().strip())
    except (OSError, ValueError):
        return None
    return pid if alive(pid, "aria2c") else None


def aria2_confinement():
    """On this machine's own network every socket of the daemon stays on loopback: the
    peer port of a torrent would otherwise open on all of its interfaces. Inside a
    network namespace of ours (the appliance's, as the program tests run it) the
    daemon reaches the namespace's local network like the appliance's does."""
    try:
        mine = os.stat("/proc/self/ns/net")
        named = os.listdir("/run/netns")
    except OSError:
        return ["--interface=127.0.0.1"]
    for name in named:
        try:
            theirs = os.stat(os.path.join("/run/netns", name))
        except OSError:
            continue
        if (mine.st_ino, mine.st_dev) == (theirs.st_ino, theirs.st_dev):
            return []
    return ["--interface=127.0.0.1"]


def aria2_start():
    if aria2_pid():
        return 0, ""
    path, conf = aria2_conf()
    port = int(conf.get("rpc-listen-port", ARIA2_DEFAULT_PORT))
    session = S.host(ARIA2_SESSION)
    os.makedirs(os.path.dirname(session), exist_ok=True)
    if not os.path.exists(session):
        open(session, "a").close()
    os.makedirs(conf.get("dir", S.host("/userdata/tarvelle/aria2/downloads")), exist_ok=True)
    log = open(os.path.join(S.run_dir(), "aria2.log"), "ab")
    try:
        p = subprocess.Popen(["aria2c", "--conf-path=" + path] + aria2_confinement() +
                             ["--enable-rpc=true", "--rpc-listen-all=false",
                              "--rpc-listen-port=%d" % port, "--input-file=" + session,
                              "--save-session=" + session, "--save-session-interval=30", "--daemon=false"],
                             stdout=log, stderr=log, stdin=subprocess.DEVNULL, start_new_session=True)
    except FileNotFoundError:
        return 1, "aria2c is not installed (scripts/packages/sim.txt)\n"
    with open(os.path.join(pid_dir(), "aria2.pid"), "w") as f:
        f.write(str(p.pid))
    deadline = time.time() + 10
    while time.time() < deadline:
        if p.poll() is not None:
            return 1, "aria2c exited at start with status %d\n" % p.returncode
        if port_open(port):
            return 0, ""
        time.sleep(0.05)
    stop_pid(p.pid, "aria2c")
    return 1, "aria2c did not listen on 127.0.0.1:%d within 10 s\n" % port


def aria2_stop():
    pid = aria2_pid()
    if pid:
        stop_pid(pid, "aria2c")
    try:
        os.unlink(os.path.join(pid_dir(), "aria2.pid"))
    except OSError:
        pass
    return 0, ""


# ---------------------------------------------------------------- tgt

TGT_CONF_DIR = "/etc/tgt/conf.d"


def tgt_ports():
    """Portal and control port of the root's iSCSI target daemon; None when the test
    or run gave none (the unit then only records). tgtd takes control ports below
    32768 only."""
    port, ctl = os.environ.get("TGT_PORT"), os.environ.get("TGT_CONTROL_PORT")
    if not port or not ctl:
        return None
    return int(port), int(ctl)


def tgt_pid():
    try:
        with open(os.path.join(pid_dir(), "tgtd.pid")) as f:
            pid = int(f.read().strip())
    except (OSError, ValueError):
        return None
    return pid if alive(pid, "tgtd") else None


def tgt_config():
    """The root's target files, loaded as the appliance loads /etc/tgt/conf.d, with
    device paths moved under the root. Returns the path of the generated main file."""
    d = os.path.join(S.run_dir(), "tgt")
    os.makedirs(d, exist_ok=True)
    for name in os.listdir(d):
        os.unlink(os.path.join(d, name))
    src = S.host(TGT_CONF_DIR)
    names = sorted(n for n in os.listdir(src) if n.endswith(".conf")) if os.path.isdir(src) else []
    for n in names:
        with open(os.path.join(src, n)) as f:
            text = f.read()
        text = re.sub(r"(?m)^(\s*backing-store\s+)(/\S+)", lambda m: m.group(1) + S.host(m.group(2)), text)
        with open(os.path.join(d, n), "w") as f:
            f.write(text)
    main = os.path.join(S.run_dir(), "tgt-targets.conf")
    with open(main, "w") as f:
        f.write("default-driver iscsi\n")
        if names:
            f.write("include %s/*.conf\n" % d)
    return main


def tgt_start():
    if tgt_pid():
        return 0, ""
    ports = tgt_ports()
    if ports is None:
        return 0, ""
    port, ctl = ports
    log = open(os.path.join(S.run_dir(), "tgtd.log"), "ab")
    try:
        p = subprocess.Popen(["tgtd", "-f", "-C", str(ctl), "--iscsi", "portal=127.0.0.1:%d" % port],
                             stdout=log, stderr=log, stdin=subprocess.DEVNULL, start_new_session=True)
    except FileNotFoundError:
        return 1, "tgtd is not installed (scripts/packages/sim.txt)\n"
    with open(os.path.join(pid_dir(), "tgtd.pid"), "w") as f:
        f.write(str(p.pid))
    deadline = time.time() + 10
    up = False
    while time.time() < deadline and not up:
        if p.poll() is not None:
            return 1, "tgtd exited at start with status %d\n" % p.returncode
        up = subprocess.run(["tgtadm", "-C", str(ctl), "--lld", "iscsi", "--op", "show", "--mode", "sys"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0 and port_open(port)
        if not up:
            time.sleep(0.05)
    if not up:
        tgt_stop()
        return 1, "tgtd did not answer on control port %d within 10 s\n" % ctl
    r = subprocess.run(["tgt-admin", "-C", str(ctl), "-c", tgt_config(), "-e"], capture_output=True, text=True,
                       timeout=30)
    if r.returncode != 0:
        tgt_stop()
        return 1, r.stdout + r.stderr
    return 0, ""


def tgt_stop():
    pid = tgt_pid()
    if pid:
        # tgtd leaves on its own control request (it ignores TERM while it has targets).
        ports = tgt_ports()
        if ports is not None:
            subprocess.run(["tgtadm", "-C", str(ports[1]), "--op", "delete", "--mode", "system"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10)
        stop_pid(pid, "tgtd", grace=2.0)
    try:
        os.unlink(os.path.join(pid_dir(), "tgtd.pid"))
    except OSError:
        pass
    return 0, ""


# ---------------------------------------------------------------- node-exporter

def node_exporter_set():
    """The exporter runs for real only when the run or test names its address (as the
    OS service reads it for its scrape target); without it the unit only records, so
    that runs without monitoring never take the machine's port 9100."""
    return bool(os.environ.get("TARVELLE_NODE_EXPORTER_LISTEN"))


def node_exporter_listen():
    """host:port from TARVELLE_NODE_EXPORTER_LISTEN; None when it is not host:port."""
    value = os.environ.get("TARVELLE_NODE_EXPORTER_LISTEN", "")
    host, _, port = value.rpartition(":")
    if not port.isdigit() or not 0 < int(port) < 65536:
        return None
    return (host.strip("[]") or "127.0.0.1"), int(port)


def node_exporter_pid():
    try:
        with open(os.path.join(pid_dir(), "node-exporter.pid")) as f:
            pid = int(f.read().strip())
    except (OSError, ValueError):
        return None
    return pid if alive(pid, "prometheus-node") else None


def node_exporter_start():
    if node_exporter_pid() or not node_exporter_set():
        return 0, ""
    listen = node_exporter_listen()
    if listen is None:
        return 1, "TARVELLE_NODE_EXPORTER_LISTEN is not host:port\n"
    host, port = listen
    log = open(os.path.join(S.run_dir(), "node-exporter.log"), "ab")
    try:
        p = subprocess.Popen(["prometheus-node-exporter", "--web.listen-address=%s:%d" % (host, port)],
                             stdout=log, stderr=log, stdin=subprocess.DEVNULL, start_new_session=True)
    except FileNotFoundError:
        return 1, "prometheus-node-exporter is not installed (scripts/packages/sim.txt)\n"
    with open(os.path.join(pid_dir(), "node-exporter.pid"), "w") as f:
        f.write(str(p.pid))
    deadline = time.time() + 10
    while time.time() < deadline:
        if p.poll() is not None:
            return 1, "prometheus-node-exporter exited at start with status %d\n" % p.returncode
        if port_open(port):
            return 0, ""
        time.sleep(0.05)
    stop_pid(p.pid, "prometheus-node")
    return 1, "prometheus-node-exporter did not listen on %s:%d within 10 s\n" % (host, port)


def node_exporter_stop():
    pid = node_exporter_pid()
    if pid:
        stop_pid(pid, "prometheus-node")
    try:
        os.unlink(os.path.join(pid_dir(), "node-exporter.pid"))
    except OSError:
        pass
    return 0, ""



# ---------------------------------------------------------------- containerd

CONTAINERD_SOCKET = "/run/containerd/containerd.sock"


def containerd_config():
    """containerd's configuration for this root: its root, state, socket and plugin
    folders all under the sandbox root, the CRI plugin off (the appliance works through
    the containerd API and nerdctl only), no debug socket. Written at every start."""
    path = os.path.join(S.run_dir(), "containerd.toml")
    text = "\n".join([
        "version = 2",
        'root = "%s"' % S.host("/var/lib/containerd"),
        'state = "%s"' % S.host("/run/containerd"),
        'disabled_plugins = ["io.containerd.grpc.v1.cri"]',
        "[grpc]",
        '  address = "%s"' % S.host(CONTAINERD_SOCKET),
        "[ttrpc]",
        '  address = "%s"' % S.host(CONTAINERD_SOCKET + ".ttrpc"),
        "[debug]",
        '  address = ""',
        '[plugins."io.containerd.internal.v1.opt"]',
        '  path = "%s"' % S.host("/opt/containerd"),
        ""])
    with open(path + ".tmp", "w") as f:
        f.write(text)
    os.replace(path + ".tmp", path)
    return path


def containerd_pid():
    try:
        with open(os.path.join(pid_dir(), "containerd.pid")) as f:
            pid = int(f.read().strip())
    except (OSError, ValueError):
        return None
    return pid if alive(pid, "containerd") else None


def socket_answers(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.settimeout(0.2)
        s.connect(path)
        return True
    except OSError:
        return False
    finally:
        s.close()


def cni_plugins_link():
    """The appliance's CNI plugin folder "/opt/cni/bin" holds Debian's
    containernetworking-plugins (linked, never run here)."""
    link = S.host("/opt/cni/bin")
    if os.path.lexists(link) or not os.path.isdir("/usr/lib/cni"):
        return
    os.makedirs(os.path.dirname(link), exist_ok=True)
    with contextlib.suppress(FileExistsError):
        os.symlink("/usr/lib/cni", link)


def containerd_start():
    """Starts the daemon and waits until its socket answers. Like the unit's
    Restart=always, a daemon that exits at once (a previous one still letting go of
    its state) is started again, up to three times."""
    cni_plugins_link()
    if containerd_pid():
        return 0, ""
    sock = S.host(CONTAINERD_SOCKET)
    os.makedirs(os.path.dirname(sock), exist_ok=True)
    conf = containerd_config()
    log_path = os.path.join(S.run_dir(), "containerd.log")
    err = ""
    for attempt in range(3):
        if attempt:
            time.sleep(0.5 * attempt)
        if os.path.exists(sock):
            os.unlink(sock)
        log = open(log_path, "ab")
        try:
            p = subprocess.Popen(["containerd", "--config", conf], stdout=log, stderr=log,
                                 stdin=subprocess.DEVNULL, start_new_session=True)
        except FileNotFoundError:
            return 1, "containerd is not installed (scripts/packages/containers.txt)\n"
        finally:
            log.close()
        with open(os.path.join(pid_dir(), "containerd.pid"), "w") as f:
            f.write(str(p.pid))
        deadline = time.time() + 10
        while time.time() < deadline:
            if p.poll() is not None:
                break
            if socket_answers(sock):
                return 0, ""
            time.sleep(0.05)
        if p.poll() is None:
            stop_pid(p.pid, "containerd")
            return 1, "containerd did not answer on %s within 10 s\n" % sock
        err = "containerd exited at start with status %d\n" % p.returncode
    return 1, err


def containerd_stop():
    """Stops the daemon by its PID, then removes the cgroup folders that its tasks'
    namespaces left behind (only empty folders named in the daemon's own namespace
    list, so nothing of another root is touched)."""
    pid = containerd_pid()
    namespaces = []
    meta = S.host("/var/lib/containerd/io.containerd.runtime.v2.task")
    if os.path.isdir(meta):
        namespaces = os.listdir(meta)
    if pid:
        stop_pid(pid, "containerd")
    try:
        os.unlink(os.path.join(pid_dir(), "containerd.pid"))
    except OSError:
        pass
    bases = ["/sys/fs/cgroup"]
    if os.path.isdir("/sys/fs/cgroup"):
        bases += [os.path.join("/sys/fs/cgroup", c) for c in sorted(os.listdir("/sys/fs/cgroup"))]
    for ns in namespaces:
        for base in bases:
            d = os.path.join(base, ns)
            if os.path.isdir(d):
                for sub in os.listdir(d):
                    with contextlib.suppress(OSError):
                        os.rmdir(os.path.join(d, sub))
                with contextlib.suppress(OSError):
                    os.rmdir(d)
    return 0, ""

# ---------------------------------------------------------------- openvpn

OPENVPN_DIR = "/etc/openvpn/server"


def openvpn_pid():
    try:
        with open(os.path.join(pid_dir(), "openvpn.pid")) as f:
            pid = int(f.read().strip())
    except (OSError, ValueError):
        return None
    return pid if alive(pid, "openvpn") else None


def openvpn_start(unit):
    """openvpn-server@NAME: Debian's openvpn with etc/openvpn/server/NAME.conf under the
    root, run in the caller's network namespace (the appliance's), as the packaged unit
    runs it. Started once its log says the server is up."""
    if openvpn_pid():
        return 0, ""
    import simnet  # the network stand-ins are needed only here
    if not simnet.in_appliance_netns():
        # it would listen on every address of this machine
        return 1, ("openvpn: refusing to run outside the appliance's network namespace "
                   "(TARVELLE_NETNS, see scripts/netns.sh)\n")
    d = S.host(OPENVPN_DIR)
    conf = os.path.join(d, unit.split("@", 1)[1] + ".conf")
    if not os.path.exists(conf):
        return 1, "Options error: In [CMD-LINE]:1: Error opening configuration file: %s\n" % conf
    logpath = os.path.join(S.run_dir(), "openvpn.log")
    log = open(logpath, "wb")
    try:
        p = subprocess.Popen(["openvpn", "--cd", d, "--config", conf], stdout=log, stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL, start_new_session=True)
    except FileNotFoundError:
        return 1, "openvpn is not installed (scripts/packages/network.txt)\n"
    finally:
        log.close()
    with open(os.path.join(pid_dir(), "openvpn.pid"), "w") as f:
        f.write(str(p.pid))
    deadline = time.time() + 20
    while time.time() < deadline:
        if p.poll() is not None:
            with open(logpath, errors="replace") as f:
                return 1, f.read()[-2000:]
        with open(logpath, errors="replace") as f:
            if "Initialization Sequence Completed" in f.read():
                return 0, ""
        time.sleep(0.1)
    openvpn_stop()
    return 1, "openvpn did not complete its start within 20 s\n"


def openvpn_stop():
    pid = openvpn_pid()
    if pid:
        stop_pid(pid, "openvpn", grace=5.0)
    with contextlib.suppress(OSError):
        os.unlink(os.path.join(pid_dir(), "openvpn.pid"))


# ---------------------------------------------------------------- unit operations

def is_active(unit, rec):
    kind = kind_of(unit)
    if kind[0] == "script":
        code, _ = run_script(kind, "status", unit, timeout=10)
        return code == 0
    if kind[0] == "aria2":
        return aria2_pid() is not None
    if kind[0] == "node-exporter" and node_exporter_set():
        return node_exporter_pid() is not None
    if kind[0] == "containerd":
        return containerd_pid() is not None
    if kind[0] == "tgt" and tgt_ports() is not None:
        return tgt_pid() is not None
    if kind[0] == "openvpn":
        return openvpn_pid() is not None
    if kind[0] == "samba":
        import simsamba
        return simsamba.daemon_pid(unit) is not None
    if kind[0] == "lanshare":
        import simlanshares
        return simlanshares.active(unit)
    return rec.get("active") == "active"


def current(unit, rec):
    """Whether the unit runs now. A unit recorded as started whose process has gone
    without a stop (killed, crashed) has failed, as systemd marks a unit whose main
    process died: it reads "failed" until it is started or stopped again."""
    act = is_active(unit, rec)
    if not act and rec.get("active") == "active":
        rec["active"] = "failed"
        rec["result"] = "signal"
        rec["since"] = time.time()
    return act


def do_start(unit, box):
    kind = kind_of(unit)
    rec = box["data"].setdefault(unit, {})
    if kind[0] == "script":
        code, out = run_script(kind, "start", unit)
    elif kind[0] == "aria2":
        code, out = aria2_start()
    elif kind[0] == "tgt":
        code, out = tgt_start()
    elif kind[0] == "nm":
        code, out = nm_start(rec)
    elif kind[0] == "node-exporter":
        code, out = node_exporter_start()
    elif kind[0] == "containerd":
        code, out = containerd_start()
    elif kind[0] == "openvpn":
        code, out = openvpn_start(unit)
    elif kind[0] == "samba":
        import simsamba
        code, out = simsamba.start(unit)
    elif kind[0] == "lanshare":
        import simlanshares
        code, out = simlanshares.start(unit)
    else:
        code, out = 0, ""
    if code != 0:
        rec["active"] = "failed"
        rec["result"] = "exit-code"
        rec["log"] = out[-2000:]
        return False
    if rec.get("active") != "active":
        rec["since"] = time.time()
    rec["active"] = "active"
    rec["starts"] = rec.get("starts", 0) + 1
    return True


def do_stop(unit, box):
    kind = kind_of(unit)
    rec = box["data"].setdefault(unit, {})
    if kind[0] == "script":
        run_script(kind, "stop", unit)
    elif kind[0] == "aria2":
        aria2_stop()
    elif kind[0] == "tgt":
        tgt_stop()
    elif kind[0] == "node-exporter":
        node_exporter_stop()
    elif kind[0] == "containerd":
        containerd_stop()
    elif kind[0] == "openvpn":
        openvpn_stop()
    elif kind[0] == "samba":
        import simsamba
        simsamba.stop(unit)
    elif kind[0] == "lanshare":
        import simlanshares
        simlanshares.stop_unit(unit)
    rec["active"] = "inactive"
    rec.pop("result", None)
    rec["since"] = time.time()
    return True


def nm_start(rec):
    """NetworkManager: a start (or restart) fails while the switch "fail" (set with
    `simctl set networkmanager-fail N`) counts down; otherwise the unit reports
    "activating" to the next `activating` readings of its ActiveState (1 unless set
    with `simctl set networkmanager-activating N`), then "active". Inside the
    appliance's network namespace the start brings every managed wired link with a
    connection of its own back up, as NetworkManager does when it starts."""
    if rec.get("fail", 0) > 0:
        rec["fail"] -= 1
        return 1, "NetworkManager failed to start (simctl set networkmanager-fail)"
    rec["activating"] = rec.get("activating_after_start", 1)
    import simnet  # the network stand-ins are needed only here
    if simnet.in_appliance_netns():
        try:
            simnet.nm_restart()
        except S.SimError as e:
            return 1, e.message
    return 0, ""


def job_failed(unit):
    return ("Job for %s failed because the control process exited with error code.\n"
            "See \"systemctl status %s\" and \"journalctl -xeu %s\" for details." % (full(unit), full(unit), full(unit)))


def properties(unit, rec, active):
    state = "active" if active else ("failed" if rec.get("active") == "failed" else "inactive")
    if active and rec.get("activating", 0) > 0:
        state = "activating"
    sub = {"active": "running", "activating": "start", "failed": "failed", "inactive": "dead"}[state]
    pid = 0
    if kind_of(unit)[0] == "aria2":
        pid = aria2_pid() or 0
    elif kind_of(unit)[0] == "node-exporter":
        pid = node_exporter_pid() or 0
    elif kind_of(unit)[0] == "containerd":
        pid = containerd_pid() or 0
    elif kind_of(unit)[0] == "lanshare":
        import simlanshares
        pid = simlanshares.main_pid(unit)
    return {
        "Id": full(unit), "Names": full(unit), "LoadState": "loaded", "ActiveState": state, "SubState": sub,
        "UnitFileState": "enabled" if rec.get("enabled") else "disabled", "MainPID": str(pid),
        "Result": rec.get("result", "exit-code") if state == "failed" else "success",
        "ActiveEnterTimestamp": time.strftime("%a %Y-%m-%d %H:%M:%S UTC", time.gmtime(rec["since"]))
        if rec.get("since") and active else "",
        "NRestarts": "0", "Type": "simple",
    }


def record_daemon_reload():
    """Every `systemctl daemon-reload` adds a line to run/sim/daemon-reload.log (the
    time), so that a caller's reload of the unit files can be seen."""
    with open(os.path.join(S.run_dir(), "daemon-reload.log"), "a") as f:
        f.write("%.3f\n" % time.time())


def systemctl_main(argv):
    props = []
    value_only = quiet = now = False
    words = []
    i = 0
    while i < len(argv):
        a = argv[i]
        if a in ("--system", "--no-block", "--no-pager", "--no-legend", "--full", "-l", "--plain", "--no-ask-password"):
            pass
        elif a in ("-q", "--quiet"):
            quiet = True
        elif a == "--value":
            value_only = True
        elif a == "--now":
            now = True
        elif a in ("-p", "--property"):
            i += 1
            if i >= len(argv):
                fail("systemctl: option requires an argument -- 'p'", 1)
            props += argv[i].split(",")
        elif a.startswith("--property="):
            props += a.split("=", 1)[1].split(",")
        elif a.startswith("-p") and len(a) > 2:
            props += a[2:].split(",")
        elif a == "--user":
            fail("Failed to connect to bus: No medium found", 1)
        elif a.startswith("-"):
            fail("systemctl: unrecognized option '%s'" % a, 1)
        else:
            words.append(a)
        i += 1
    if not words:
        fail("systemctl: missing verb", 1)
    verb, units = words[0], [norm(u) for u in words[1:]]
    if verb == "daemon-reload":
        record_daemon_reload()
    if verb in ("daemon-reload", "reset-failed", "daemon-reexec"):
        return 0
    for u in units:
        if not UNIT_NAME.match(u):
            fail("Invalid unit name \"%s\" escaped as \"%s\"." % (u, u), 1)
    if verb in ("start", "stop", "restart", "reload", "try-restart", "reload-or-restart", "enable", "disable",
                "is-active", "is-enabled", "is-failed", "status", "show", "mask", "unmask", "kill") and not units:
        if verb != "show":
            fail("Too few arguments.", 1)
    code = 0
    with units_file() as box:
        data = box["data"]
        for u in units:
            rec = data.setdefault(u, {})
            if verb == "start":
                if rec.get("masked"):
                    fail("Failed to start %s: Unit %s is masked." % (full(u), full(u)), 1)
                if not do_start(u, box):
                    sys.stderr.write(job_failed(u) + "\n")
                    code = 1
            elif verb == "stop":
                do_stop(u, box)
            elif verb in ("restart", "reload-or-restart", "reload"):
                if verb == "reload" and kind_of(u)[0] == "record" and rec.get("active") != "active":
                    sys.stderr.write("Failed to reload %s: Unit %s is not active.\n" % (full(u), full(u)))
                    code = 1
                    continue
                do_stop(u, box)
                if not do_start(u, box):
                    sys.stderr.write(job_failed(u) + "\n")
                    code = 1
            elif verb == "try-restart":
                if is_active(u, rec):
                    do_stop(u, box)
                    if not do_start(u, box):
                        code = 1
            elif verb == "kill":
                do_stop(u, box)
            elif verb in ("enable", "disable"):
                rec["enabled"] = verb == "enable"
                if now:
                    if verb == "enable" and not do_start(u, box):
                        sys.stderr.write(job_failed(u) + "\n")
                        code = 1
                    elif verb == "disable":
                        do_stop(u, box)
            elif verb in ("mask", "unmask"):
                rec["masked"] = verb == "mask"
            elif verb == "is-active":
                act = current(u, rec)
                word = "active" if act else ("failed" if rec.get("active") == "failed" else "inactive")
                if not quiet:
                    sys.stdout.write(word + "\n")
                if not act:
                    code = 3
            elif verb == "is-failed":
                failed = not current(u, rec) and rec.get("active") == "failed"
                if not quiet:
                    sys.stdout.write(("failed" if failed else "active" if is_active(u, rec) else "inactive") + "\n")
                if not failed:
                    code = 1
            elif verb == "is-enabled":
                word = "masked" if rec.get("masked") else ("enabled" if rec.get("enabled") else "disabled")
                if not quiet:
                    sys.stdout.write(word + "\n")
                if word != "enabled":
                    code = 1
            elif verb == "status":
                act = current(u, rec)
                p = properties(u, rec, act)
                sys.stdout.write("%s %s - %s\n     Loaded: loaded (/lib/systemd/system/%s; %s)\n"
                                 "     Active: %s (%s)%s\n" % (
                                     "●" if act else "○", full(u), u, full(u), p["UnitFileState"],
                                     p["ActiveState"], p["SubState"],
                                     " since " + p["ActiveEnterTimestamp"] if act else ""))
                if p["MainPID"] != "0":
                    sys.stdout.write("   Main PID: %s\n" % p["MainPID"])
                if not act:
                    code = 3
            elif verb == "show":
                p = properties(u, rec, current(u, rec))
                if p["ActiveState"] == "activating" and (not props or "ActiveState" in props):
                    rec["activating"] -= 1
                names = props or sorted(p)
                for n in names:
                    v = p.get(n, "")
                    sys.stdout.write((v if value_only else "%s=%s" % (n, v)) + "\n")
            else:
                fail("Unknown command verb %s." % verb, 1)
    return code


# ---------------------------------------------------------------- stop everything

def unit_calls():
    """The systemctl calls of this root still running, with their descendants (the unit
    scripts and what these run), never this process or its ancestors."""
    import simproc  # the process stand-ins are needed only here
    me = os.path.join(os.path.dirname(os.path.realpath(__file__)), "systemctl")
    keep = set()
    p = os.getpid()
    while p and p not in keep:
        keep.add(p)
        p = simproc.parent_of(p) or 0
    children = {}
    calls = []
    for pid in (int(x) for x in os.listdir("/proc") if x.isdigit()):
        parent = simproc.parent_of(pid)
        if parent is not None:
            children.setdefault(parent, []).append(pid)
        if pid in keep:
            continue
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                argv = [a.decode(errors="replace") for a in f.read().split(b"\0")]
        except OSError:
            continue
        if me in argv[:2] and simproc.in_this_root(pid):
            calls.append(pid)
    out, todo = [], list(calls)
    while todo:
        pid = todo.pop()
        if pid in keep or pid in out:
            continue
        out.append(pid)
        todo += children.get(pid, [])
    return out


def end_unit_calls():
    """A program that ended in the middle of a unit start leaves its systemctl call
    running: it would go on launching the unit's daemons after this stop. Ends those
    calls and everything they run (SIGTERM, SIGKILL after 20 s; a unit script's exit
    path stops what it had launched) and waits until they are gone."""
    pids = unit_calls()
    if not pids:
        return
    for pid in pids:
        with contextlib.suppress(OSError):
            os.kill(pid, signal.SIGTERM)
    deadline = time.time() + 20
    while time.time() < deadline and any(alive(p) for p in pids):
        time.sleep(0.05)
    for pid in pids:
        if alive(pid):
            with contextlib.suppress(OSError):
                os.kill(pid, signal.SIGKILL)
    deadline = time.time() + 5
    while time.time() < deadline and any(alive(p) for p in pids):
        time.sleep(0.05)


def stop_all():
    """Stops every process started under this root: the systemctl calls still running,
    the real daemons of the units, and the followers (zpool events -f, udevadm monitor)
    still running."""
    if not os.path.isdir(os.path.join(S.root(), "run", "sim")):
        return 0
    end_unit_calls()
    with units_file() as box:
        for u in list(box["data"]):
            kind = kind_of(u)
            if kind[0] != "record" and box["data"][u].get("active") in ("active", "failed"):
                do_stop(u, box)
    # daemons whose units were never recorded here but whose scripts track them
    for unit, kind in UNITS.items():
        if kind[0] == "script" and os.path.exists(script_path(kind)):
            run_script(kind, "stop", unit if unit != "postgresql" else "postgresql@15-main")
    aria2_stop()
    tgt_stop()
    node_exporter_stop()
    containerd_stop()
    openvpn_stop()
    import simsamba
    simsamba.stop_all()
    import simlanshares
    simlanshares.stop_all()
    d = S.run_dir()
    for name in os.listdir(d):
        if name.startswith("follower-") and name.endswith(".pid"):
            try:
                with open(os.path.join(d, name)) as f:
                    pid = int(f.read().strip())
                if alive(pid, "python3") or alive(pid, "zpool") or alive(pid, "udevadm"):
                    stop_pid(pid, grace=1.0)
            except (OSError, ValueError):
                pass
            try:
                os.unlink(os.path.join(d, name))
            except OSError:
                pass
    return 0
