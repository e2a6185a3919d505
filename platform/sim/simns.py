"""The sandbox root's own mount namespace: where account tools and daemons run.

    simns exec [--net] -- PROGRAM ARGS...   run PROGRAM inside the root's namespace
    simns pid                               the holder's pid (exit 1 when none runs)
    simns stop                              end the holder and every process inside

The namespace is made on first use by a holder process of the root (`unshare --mount
--propagation private`, the root's TARVELLE_ROOT in its environment, its working folder
the root) that keeps it alive until `simns stop` or `simctl stop-all`. Inside it:

  /etc   an overlay: this machine's /etc below, the root's changes in
         $TARVELLE_ROOT/sim/etc/upper (work folder sim/etc/work), so `useradd`,
         `passwd`, vsftpd's login database and the daemons' configuration files land
         in the root and this machine's accounts never change;
  /run   the root's run folder ($TARVELLE_ROOT/run) bound over it;
  /var   the root's var folder ($TARVELLE_ROOT/var) bound over it ("run" and "lock"
         in it are links to ../run and ../run/lock, as on Debian).

So every path that the account tools and the daemons write is either in the overlay or
an appliance path of the root (/var/log/samba inside is $TARVELLE_ROOT/var/log/samba
outside). The accounts made in one holder's life stay in the root for the next.

With --net the program also enters the appliance's network namespace: the one
TARVELLE_NETNS names, else the root's own (scripts/netns.sh up --root, made on first
use and deleted again by `simns stop`).

`exec` enters the namespaces itself (setns) and then executes the program, so the
program keeps this process's id, streams and exit status and no descriptor of ours
crosses the exec. Before that it checks that the descriptor it holds is the holder's
namespace and that /etc is the overlay there: a stale pid file whose number now names
another process never puts a program into this machine's namespace.

Every process inside the namespace got there through `simns exec` of this root, so
`simns stop` ends all of them (TERM, KILL after a grace time) together with the holder.
"""

import contextlib
import ctypes
import errno
import fcntl
import os
import select
import signal
import subprocess
import sys
import time

import simstate as S

HERE = os.path.dirname(os.path.realpath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
SELF = os.path.join(HERE, "simns")
NETNS_SH = os.path.join(REPO, "scripts", "netns.sh")
UNSHARE = "/usr/bin/unshare"

CLONE_NEWNS = 0x00020000
CLONE_NEWNET = 0x40000000
MS_BIND = 0x1000
MS_REC = 0x4000
MS_PRIVATE = 1 << 18

# The machine folders that the root's own folders replace inside the namespace.
BOUND = ("/run", "/var")
# Folders that a root must not lie below: inside the namespace they are replaced.
SHADOWED = ("/etc", "/run", "/var")

_libc = None


def libc():
    global _libc
    if _libc is None:
        _libc = ctypes.CDLL(None, use_errno=True)
        _libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p]
        _libc.setns.argtypes = [ctypes.c_int, ctypes.c_int]
    return _libc


def sys_mount(source, target, fstype, flags, data):
    def b(s):
        return s.encode() if s is not None else None
    if libc().mount(b(source), b(target), b(fstype), flags, b(data)) != 0:
        e = ctypes.get_errno()
        raise S.SimError("simns: mount %s on %s: %s" % (source or fstype, target, os.strerror(e)), 1)


# ---------------------------------------------------------------- paths

def check_root():
    r = S.root()
    for d in SHADOWED:
        if r == d or r.startswith(d + "/"):
            S.fail("simns: the root %s lies below %s, which the namespace replaces" % (r, d), 2)
    return r


def etc_upper():
    return os.path.join(S.sim_dir(), "etc", "upper")


def etc_work():
    return os.path.join(S.sim_dir(), "etc", "work")


def pid_path():
    return os.path.join(S.run_dir(), "simns.pid")


def netns_marker():
    return os.path.join(S.run_dir(), "simns-netns")


def log_path():
    return os.path.join(S.run_dir(), "simns.log")


@contextlib.contextmanager
def lock():
    with open(os.path.join(S.run_dir(), "simns.lock"), "a") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(f, fcntl.LOCK_UN)


def prepare_folders(r):
    for d in (etc_upper(), etc_work(), os.path.join(r, "run", "lock"), os.path.join(r, "var", "log"),
              os.path.join(r, "var", "mail"), os.path.join(r, "var", "lib"), os.path.join(r, "var", "cache"),
              os.path.join(r, "var", "spool")):
        os.makedirs(d, mode=0o755, exist_ok=True)
    tmp = os.path.join(r, "var", "tmp")
    os.makedirs(tmp, exist_ok=True)
    os.chmod(tmp, 0o1777)
    for name, target in (("run", "../run"), ("lock", "../run/lock")):
        link = os.path.join(r, "var", name)
        if not os.path.lexists(link):
            os.symlink(target, link)


# ---------------------------------------------------------------- namespaces of processes

def ns_of(pid, kind="mnt"):
    """The namespace link of a process ("mnt:[4026531841]"), or None when it is gone."""
    try:
        return os.readlink("/proc/%s/ns/%s" % (pid, kind))
    except OSError:
        return None


def ns_inode(link):
    return int(link[link.index("[") + 1:-1]) if link else 0


def read_holder():
    """(pid, namespace inode) from the pid file, or None."""
    try:
        with open(pid_path()) as f:
            words = f.read().split()
        return int(words[0]), int(words[1])
    except (OSError, ValueError, IndexError):
        return None


def holder_alive(pid, inode):
    """The process is the holder of this root's namespace: it still runs in the
    namespace it recorded, and is the holder program of this root."""
    if not inode or ns_inode(ns_of(pid)) != inode:
        return False
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            argv = f.read().split(b"\0")
    except OSError:
        return False
    if b"_hold" not in argv or not any(a.endswith(b"/simns") or a.endswith(b"/simns.py") for a in argv):
        return False
    import simproc
    return simproc.in_this_root(pid)


def ancestors():
    import simproc
    keep = set()
    p = os.getpid()
    while p and p not in keep:
        keep.add(p)
        p = simproc.parent_of(p) or 0
    return keep


def members(inode, only_own):
    """Every process in the namespace `inode` (with only_own: of this root), never this
    process or its ancestors."""
    import simproc
    keep = ancestors()
    out = []
    for name in os.listdir("/proc"):
        if name.isdigit() and int(name) not in keep and ns_inode(ns_of(name)) == inode:
            if not only_own or simproc.in_this_root(int(name)):
                out.append(int(name))
    return out


def end_namespace(inode, only_own):
    """Ends every process inside the namespace: TERM, KILL after 5 s, and waits. A
    namespace whose holder is gone may be gone too and its number taken again by
    another: then only processes of this root count (only_own)."""
    if not inode or inode == ns_inode(ns_of("self")):
        return
    pids = members(inode, only_own)
    for sig, grace in ((signal.SIGTERM, 5.0), (signal.SIGKILL, 2.0)):
        for pid in pids:
            with contextlib.suppress(OSError):
                os.kill(pid, sig)
        deadline = time.time() + grace
        while time.time() < deadline:
            pids = [p for p in pids if ns_inode(ns_of(p)) == inode and not zombie(p)]
            if not pids:
                return
            time.sleep(0.05)


def zombie(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except OSError:
        return True


# ---------------------------------------------------------------- the holder

def start_holder(r):
    """Starts the holder and waits until its namespace is ready; (pid, inode). The holder
    is no child of this process (it is started through a short-lived middle process), so
    no program that this process becomes waits for it or reaps it; it reports on a pipe
    that it is ready, or fails and closes the pipe."""
    try:
        prepare_folders(r)
    except OSError as e:
        S.fail("simns: the root's folders for the namespace: %s" % e, 1)
    with contextlib.suppress(OSError):
        os.unlink(pid_path())
    machine = ns_inode(ns_of("self"))
    rfd, wfd = os.pipe()
    log = os.open(log_path(), os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_CLOEXEC, 0o644)
    middle = os.fork()
    if middle == 0:
        code = 0
        try:
            os.close(rfd)
            os.setsid()
            if os.fork() == 0:
                code = 127
                os.chdir(r)
                devnull = os.open(os.devnull, os.O_RDONLY)
                os.dup2(devnull, 0)
                os.dup2(log, 1)
                os.dup2(log, 2)
                os.set_inheritable(wfd, True)
                os.execv(UNSHARE, [UNSHARE, "--mount", "--propagation", "private", "--", sys.executable, SELF,
                                   "_hold", str(machine), str(wfd)])
        finally:
            os._exit(code)
    os.close(wfd)
    os.close(log)
    os.waitpid(middle, 0)
    said = b""
    deadline = time.time() + 20
    while time.time() < deadline:
        ready, _, _ = select.select([rfd], [], [], max(deadline - time.time(), 0))
        if not ready:
            break
        chunk = os.read(rfd, 64)
        if not chunk:
            break
        said += chunk
    os.close(rfd)
    h = read_holder()
    if said.startswith(b"ok") and h and holder_alive(*h):
        return h
    try:
        with open(log_path(), errors="replace") as f:
            tail = f.read()[-2000:].strip()
    except OSError:
        tail = ""
    S.fail("simns: the namespace holder did not start" + (": " + tail if tail else ""), 1)


def hold_main(argv):
    """The holder: checks that it runs in a new mount namespace, mounts the overlay and
    the root's folders, records itself and waits for TERM."""
    r = check_root()
    machine = int(argv[0]) if argv else 0
    ready = int(argv[1]) if len(argv) > 1 else -1
    if ns_inode(ns_of("self")) in (0, machine):
        S.fail("simns: the holder is not in a mount namespace of its own", 1)
    # No mount made here may reach the namespace it was copied from.
    sys_mount(None, "/", None, MS_REC | MS_PRIVATE, None)
    sys_mount("overlay", "/etc", "overlay", 0,
              "lowerdir=/etc,upperdir=%s,workdir=%s" % (etc_upper(), etc_work()))
    for d in BOUND:
        sys_mount(r + d, d, None, MS_BIND, None)
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))
    tmp = pid_path() + ".%d" % os.getpid()
    with open(tmp, "w") as f:
        f.write("%d %d\n" % (os.getpid(), ns_inode(ns_of("self"))))
    os.rename(tmp, pid_path())
    if ready >= 0:
        os.write(ready, b"ok\n")
        os.close(ready)
    while not stop:
        signal.pause()
    return 0


def holder(start=True):
    """The running holder's (pid, inode); started first when none runs and `start`."""
    r = check_root()
    with lock():
        h = read_holder()
        if h and holder_alive(*h):
            return h
        if h:
            # Its holder is gone; whatever still runs inside keeps the old overlay busy.
            end_namespace(h[1], only_own=True)
            with contextlib.suppress(OSError):
                os.unlink(pid_path())
        if not start:
            return None
        return start_holder(r)


# ---------------------------------------------------------------- network namespace

def netns_name():
    """The appliance network namespace to enter, made first when it is the root's own."""
    name = os.environ.get("TARVELLE_NETNS", "")
    if name:
        if not os.path.exists("/run/netns/" + name):
            S.fail("simns: network namespace %s (TARVELLE_NETNS) does not exist" % name, 1)
        return name
    r = S.root()
    with lock():
        out = subprocess.run(["bash", NETNS_SH, "name", "--root", r], capture_output=True, text=True)
        name = out.stdout.strip()
        if out.returncode != 0 or not name:
            S.fail("simns: netns.sh name: " + out.stderr.strip(), 1)
        if not os.path.exists("/run/netns/" + name):
            up = subprocess.run(["bash", NETNS_SH, "up", "--root", r], capture_output=True, text=True,
                                stdin=subprocess.DEVNULL)
            if up.returncode != 0:
                S.fail("simns: netns.sh up: " + up.stderr.strip(), 1)
            with open(netns_marker(), "w") as f:
                f.write(name + "\n")
    return name


# ---------------------------------------------------------------- exec

def etc_is_overlay():
    with open("/proc/self/mountinfo") as f:
        for line in f:
            left, _, right = line.partition(" - ")
            fields = left.split()
            if len(fields) > 4 and fields[4] == "/etc" and right.split()[:1] == ["overlay"]:
                return True
    return False


def enter(net):
    """Moves this process into the root's namespace (and the appliance network's)."""
    fds = []
    try:
        netfd = None
        if net:
            netfd = os.open("/run/netns/" + netns_name(), os.O_RDONLY | os.O_CLOEXEC)
            fds.append(netfd)
        pid, inode = holder()
        mntfd = os.open("/proc/%d/ns/mnt" % pid, os.O_RDONLY | os.O_CLOEXEC)
        fds.append(mntfd)
        if os.fstat(mntfd).st_ino != inode:
            S.fail("simns: the namespace holder went away", 1)
        if netfd is not None and libc().setns(netfd, CLONE_NEWNET) != 0:
            S.fail("simns: entering the network namespace: " + os.strerror(ctypes.get_errno()), 1)
        if ns_inode(ns_of("self")) != inode:
            cwd = os.getcwd()
            if libc().setns(mntfd, CLONE_NEWNS) != 0:
                S.fail("simns: entering the mount namespace: " + os.strerror(ctypes.get_errno()), 1)
            try:
                os.chdir(cwd)
            except OSError:
                os.chdir(S.root())
        if not etc_is_overlay():
            S.fail("simns: /etc is not the root's overlay here; nothing runs", 1)
    finally:
        for fd in fds:
            os.close(fd)


def run_in(program, args, net=False):
    """Executes program with args inside the namespace; returns only on failure."""
    enter(net)
    sys.stdout.flush()
    sys.stderr.flush()
    try:
        os.execvp(program, [program] + list(args))
    except OSError as e:
        code = 127 if e.errno == errno.ENOENT else 126
        S.fail("simns: %s: %s" % (program, e.strerror), code)


def stop():
    """Ends the holder and everything inside its namespace; deletes the network
    namespace that simns made. Nothing to do is no error."""
    try:
        S.root()
    except S.SimError:
        return 0
    if not os.path.isdir(os.path.join(S.root(), "run", "sim")):
        return 0
    with lock():
        h = read_holder()
        if h:
            end_namespace(h[1], only_own=not holder_alive(*h))
            with contextlib.suppress(OSError):
                os.unlink(pid_path())
        if os.path.exists(netns_marker()):
            subprocess.run(["bash", NETNS_SH, "down", "--root", S.root()], capture_output=True,
                           stdin=subprocess.DEVNULL)
            with contextlib.suppress(OSError):
                os.unlink(netns_marker())
    return 0


def main(argv):
    if not argv:
        S.fail("usage: simns exec [--net] -- PROGRAM ARGS... | simns pid | simns stop", 2)
    cmd, rest = argv[0], argv[1:]
    if cmd == "_hold":
        return hold_main(rest)
    if cmd == "stop":
        return stop()
    if cmd == "pid":
        h = holder(start=False)
        if not h:
            return 1
        sys.stdout.write("%d\n" % h[0])
        return 0
    if cmd == "exec":
        net = False
        while rest and rest[0] != "--":
            if rest[0] == "--net":
                net = True
                rest = rest[1:]
            else:
                S.fail("simns exec: unknown option %s" % rest[0], 2)
        if not rest or len(rest) < 2:
            S.fail("usage: simns exec [--net] -- PROGRAM ARGS...", 2)
        return run_in(rest[1], rest[2:], net)
    S.fail("simns: unknown command %s" % cmd, 2)
