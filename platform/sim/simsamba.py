"""Samba of the virtual appliance: Debian's smbd and nmbd as the units "smbd" and
"nmbd", and the stand-ins `pdbedit` and `smbcontrol`.

The daemons run in the foreground on the root's generated configuration
(`-s <root>/etc/samba/smb.conf`) through `simns exec --net`: inside the root's mount
namespace (so the Samba logins' accounts are the root's) and the appliance's network
namespace (so port 445 and the NetBIOS broadcasts never reach this machine's network).
Their state folders and log file lie under the root and are given on the command line
(`--option=name=value`), never in the generated files, so they also hold after smbd
switches to a login's own file through `config file`. The tools get the same `-s` and
the same options, so they see the daemons' password database and message sockets.

A unit is active while its daemon runs; the daemons are tracked by pid under
$TARVELLE_ROOT/run/sim/pids and stopped by their process group, never by name.
"""

import contextlib
import os
import signal
import subprocess
import time

import simproc
import simstate as S

HERE = os.path.dirname(os.path.realpath(__file__))
SIMNS = os.path.join(HERE, "simns")
DAEMONS = {"smbd": "/usr/sbin/smbd", "nmbd": "/usr/sbin/nmbd"}
TOOLS = {"pdbedit": "/usr/bin/pdbedit", "smbcontrol": "/usr/bin/smbcontrol"}
CONF = "/etc/samba/smb.conf"
SMB_PORT = 445
START_LIMIT = 20.0

# Samba's folders, as appliance paths (placed under the root).
FOLDERS = (
    ("private dir", "/var/lib/samba/private"),
    ("state directory", "/var/lib/samba"),
    ("cache directory", "/var/cache/samba"),
    ("lock directory", "/run/samba/lock"),
    ("pid directory", "/run/samba"),
    ("ncalrpc dir", "/run/samba/ncalrpc"),
)


def conf_path():
    """The root's generated configuration; until the core has written one, an empty
    file in its place (as the package's own file serves before anything is
    configured), so that a later reload reads the generated one."""
    path = S.host(CONF)
    if not os.path.exists(path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        open(path, "a").close()
    return path


def options(program):
    """The -s and --option arguments every Samba program of this root gets."""
    out = ["-s", conf_path()]
    for name, path in FOLDERS:
        out.append("--option=%s=%s" % (name, S.host(path)))
    out.append("--option=log file=%s" % S.host("/var/log/samba/log." + program))
    return out


def make_folders():
    for _, path in FOLDERS:
        os.makedirs(S.host(path), exist_ok=True)
    os.chmod(S.host("/var/lib/samba/private"), 0o700)
    os.makedirs(S.host("/var/log/samba"), exist_ok=True)


def pid_file(daemon):
    return os.path.join(simproc.pid_dir(), daemon + ".pid")


def comm_of(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return None


def daemon_pid(daemon):
    """The pid of the root's running daemon, else None."""
    try:
        with open(pid_file(daemon)) as f:
            pid = int(f.read().strip())
    except (OSError, ValueError):
        return None
    return pid if simproc.alive(pid, daemon) else None


def listens(pid, port):
    """Whether the network namespace of pid has a TCP socket listening on port."""
    want = ":%04X" % port
    for name in ("tcp", "tcp6"):
        try:
            with open("/proc/%d/net/%s" % (pid, name)) as f:
                next(f, None)
                for line in f:
                    fields = line.split()
                    if len(fields) > 3 and fields[1].endswith(want) and fields[3] == "0A":
                        return True
        except OSError:
            pass
    return False


def log_tail(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()[-2000:]
    except OSError:
        return ""


def start(daemon):
    if daemon_pid(daemon):
        return 0, ""
    make_folders()
    logpath = os.path.join(S.run_dir(), daemon + ".out")
    log = open(logpath, "wb")
    argv = [SIMNS, "exec", "--net", "--", DAEMONS[daemon], "--foreground", "--no-process-group"] + options(daemon)
    try:
        p = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                             start_new_session=True, close_fds=True)
    except OSError as e:
        return 1, "%s: %s\n" % (daemon, e)
    finally:
        log.close()
    with open(pid_file(daemon), "w") as f:
        f.write(str(p.pid))
    deadline = time.time() + START_LIMIT
    while time.time() < deadline:
        if p.poll() is not None:
            return 1, log_tail(logpath) + log_tail(S.host("/var/log/samba/log." + daemon))
        # simns has executed the daemon in its place once the name is the daemon's.
        if comm_of(p.pid) == daemon and (daemon != "smbd" or listens(p.pid, SMB_PORT)):
            return 0, ""
        time.sleep(0.05)
    stop(daemon)
    return 1, "%s did not start within %d s\n" % (daemon, START_LIMIT)


def stop(daemon):
    """TERM to the daemon's process group (the daemon and the children it forked), KILL
    after a grace time; a pid that now names a process of another root is left alone."""
    try:
        with open(pid_file(daemon)) as f:
            pid = int(f.read().strip())
    except (OSError, ValueError):
        return
    if simproc.alive(pid) and simproc.started_for_this_root(pid):
        for sig, grace in ((signal.SIGTERM, 5.0), (signal.SIGKILL, 2.0)):
            with contextlib.suppress(OSError):
                os.killpg(pid, sig)
            deadline = time.time() + grace
            while time.time() < deadline and group_alive(pid):
                time.sleep(0.05)
            if not group_alive(pid):
                break
    with contextlib.suppress(OSError):
        os.unlink(pid_file(daemon))


def group_alive(pgid):
    try:
        os.killpg(pgid, 0)
    except OSError:
        return False
    # Zombies of the group count as gone.
    for pid in (int(x) for x in os.listdir("/proc") if x.isdigit()):
        try:
            with open("/proc/%d/stat" % pid) as f:
                stat = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(stat[2]) == pgid and stat[0] not in ("Z", "X"):
            return True
    return False


def tool_main(tool, argv, net=False):
    """pdbedit / smbcontrol: the real program inside the root's namespace, with this
    root's configuration and folders."""
    make_folders()
    import simns
    return simns.run_in(TOOLS[tool], options(tool) + list(argv), net=net)


def stop_all():
    for daemon in DAEMONS:
        stop(daemon)
