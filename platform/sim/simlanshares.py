"""The LAN share daemons of the virtual appliance, for the `systemctl` stand-in.

    nfs-ganesha   rpcbind, then Debian's ganesha.nfsd (VFS backend) in the foreground with
                  the root's etc/ganesha/ganesha.conf, its pid file and log under the
                  root and DBUS_SYSTEM_BUS_ADDRESS on the root's private bus
                  (run/dbus/system_bus_socket)
    vsftpd        Debian's vsftpd with the root's etc/vsftpd.conf, in the foreground,
                  without the seccomp sandbox (it fails on this machine) and with the
                  root's user list; the root's etc/pam.d/vsftpd.vuser is copied into the
                  namespace's /etc/pam.d first (PAM reads nowhere else)
    minidlna      Debian's minidlnad with the root's etc/minidlna.conf in the foreground

All three bind every interface (minidlna also multicasts SSDP), so each runs through
`simns exec --net`: inside the root's mount namespace (its /etc overlay, /run and /var
the root's own) and the appliance's network namespace, never on this machine's
network. What this machine needs is given on their command lines, never in the files
the system writes. A start waits (bounded) until the daemon listens on its port;
processes are tracked by pid and stopped by pid.
"""

import contextlib
import os
import subprocess
import time

import simproc
import simstate as S

HERE = os.path.dirname(os.path.realpath(__file__))
SIMNS = os.path.join(HERE, "simns")

UNITS = ("nfs-ganesha", "vsftpd", "minidlna")
# unit -> the port it listens on once up
PORTS = {"nfs-ganesha": 2049, "vsftpd": 21, "minidlna": 40200}
START_LIMIT = 30.0


def pid_file(name):
    d = os.path.join(S.run_dir(), "pids")
    os.makedirs(d, exist_ok=True)
    return os.path.join(d, name + ".pid")


def running(name):
    """The pid of a daemon this root started under `name`, or None."""
    try:
        with open(pid_file(name)) as f:
            pid = int(f.read().strip())
    except (OSError, ValueError):
        return None
    return pid if simproc.alive(pid) and simproc.started_for_this_root(pid) else None


def log_path(name):
    return os.path.join(S.run_dir(), name + ".log")


def tail(name):
    try:
        with open(log_path(name), errors="replace") as f:
            return f.read()[-2000:]
    except OSError:
        return ""


def launch(name, argv, env=None):
    """Starts argv inside the root's namespaces; its pid (simns keeps the pid)."""
    log = open(log_path(name), "ab")
    try:
        p = subprocess.Popen([SIMNS, "exec", "--net", "--"] + argv, stdout=log, stderr=log,
                             stdin=subprocess.DEVNULL, start_new_session=True,
                             env=dict(os.environ, **(env or {})))
    finally:
        log.close()
    with open(pid_file(name), "w") as f:
        f.write(str(p.pid))
    return p


def listens(pid, port):
    return any(a.endswith(":%d" % port) for a in simproc.listening_sockets(pid))


def wait_listening(name, p, port):
    deadline = time.time() + START_LIMIT
    while time.time() < deadline:
        if p.poll() is not None:
            stop(name)
            return 1, "%s exited at start with status %d\n%s" % (name, p.returncode, tail(name))
        if listens(p.pid, port):
            return 0, ""
        time.sleep(0.05)
    stop(name)
    return 1, "%s did not listen on port %d within %d s\n%s" % (name, port, START_LIMIT, tail(name))


def stop(name):
    pid = running(name)
    if pid:
        simproc.stop_pid(pid, grace=5.0)
    with contextlib.suppress(OSError):
        os.unlink(pid_file(name))


# ---------------------------------------------------------------- the units

def rpcbind_start():
    if running("rpcbind"):
        return 0, ""
    sock = S.host("/run/rpcbind.sock")
    with contextlib.suppress(OSError):
        os.unlink(sock)
    p = launch("rpcbind", ["rpcbind", "-f"])
    deadline = time.time() + START_LIMIT
    while time.time() < deadline:
        if p.poll() is not None:
            return 1, "rpcbind exited at start with status %d\n%s" % (p.returncode, tail("rpcbind"))
        if os.path.exists(sock) and listens(p.pid, 111):
            return 0, ""
        time.sleep(0.05)
    stop("rpcbind")
    return 1, "rpcbind did not come up within %d s\n" % START_LIMIT


def ganesha_start():
    code, out = rpcbind_start()
    if code:
        return code, out
    for d in ("/var/lib/nfs/ganesha", "/var/log/ganesha", "/run/ganesha"):
        os.makedirs(S.host(d), exist_ok=True)
    bus = "unix:path=" + S.host("/run/dbus/system_bus_socket")
    p = launch("nfs-ganesha", ["ganesha.nfsd", "-F", "-f", S.host("/etc/ganesha/ganesha.conf"),
                               "-p", S.host("/run/ganesha/ganesha.pid"), "-L", S.host("/var/log/ganesha/ganesha.log")],
               env={"DBUS_SYSTEM_BUS_ADDRESS": bus})
    code, out = wait_listening("nfs-ganesha", p, PORTS["nfs-ganesha"])
    if code:
        out += tail_file(S.host("/var/log/ganesha/ganesha.log"))
    return code, out


def tail_file(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()[-2000:]
    except OSError:
        return ""


def vsftpd_start():
    pam = S.host("/etc/pam.d/vsftpd.vuser")
    if os.path.exists(pam):
        r = subprocess.run([SIMNS, "exec", "--", "install", "-D", "-m", "0644", pam, "/etc/pam.d/vsftpd.vuser"],
                           capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=30)
        if r.returncode != 0:
            return 1, r.stdout + r.stderr
    # vsftpd's own empty folder (secure_chroot_dir, /var/run/vsftpd/empty).
    os.makedirs(S.host("/run/vsftpd/empty"), mode=0o755, exist_ok=True)
    p = launch("vsftpd", ["vsftpd", S.host("/etc/vsftpd.conf"), "-obackground=NO", "-oseccomp_sandbox=NO",
                          "-ouserlist_file=" + S.host("/etc/vsftpd.user_list")])
    return wait_listening("vsftpd", p, PORTS["vsftpd"])


def minidlna_start():
    os.makedirs(S.host("/run/minidlna"), exist_ok=True)
    p = launch("minidlna", ["minidlnad", "-f", S.host("/etc/minidlna.conf"),
                            "-P", S.host("/run/minidlna/minidlna.pid"), "-S"])
    return wait_listening("minidlna", p, PORTS["minidlna"])


STARTS = {"nfs-ganesha": ganesha_start, "vsftpd": vsftpd_start, "minidlna": minidlna_start}


def start(unit):
    if running(unit):
        return 0, ""
    try:
        return STARTS[unit]()
    except FileNotFoundError as e:
        return 1, "%s: %s (scripts/packages/core.txt)\n" % (unit, e)


def stop_unit(unit):
    stop(unit)
    if unit == "nfs-ganesha":
        stop("rpcbind")
    return 0, ""


def active(unit):
    return running(unit) is not None


def main_pid(unit):
    return running(unit) or 0


def stop_all():
    for unit in UNITS:
        stop_unit(unit)
