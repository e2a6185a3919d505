"""The "cifs" type of mount and umount: the kernel's CIFS client is missing here.

`mount -t cifs //HOST/SHARE TARGET -o OPTIONS` takes mount.cifs's options. A password
among the options is refused (a command line is visible to every process): it comes
from PASSWD in the environment or from a credentials file (credentials=FILE with
"username=", "password=" and "domain=" lines), as mount.cifs reads them. The account
logs in to the real server with smbclient (the password passed in its environment
again); failures are mount.cifs's ("mount error(N): text", status 32).

The share's files are made visible at TARGET by a bind mount of the served folder when
the server is one of this root's test servers: a server registers itself in
$TARVELLE_ROOT/sim/smb/<host>.json ({"conf": its smb.conf}), from which the share's
"path" is read. Any other server fails as a machine without the CIFS module does.
Mounts are kept in sim/cifs.json; `umount [-f] TARGET` undoes one. Every mount's
arguments are appended to sim/cifs.log.
"""

import configparser
import contextlib
import fcntl
import json
import os
import re
import subprocess

import simstate as S
from simstate import fail

REFER = "Refer to the mount.cifs(8) manual page (e.g. man mount.cifs) and kernel log messages (dmesg)"
KNOWN = {"username", "user", "credentials", "cred", "domain", "dom", "workgroup", "multichannel", "max_channels",
         "vers", "uid", "gid", "forceuid", "forcegid", "file_mode", "dir_mode", "ro", "rw", "port", "noperm", "nounix",
         "sec", "iocharset", "soft", "hard", "seal", "cache", "noserverino", "serverino", "nobrl", "actimeo"}


def mount_error(code, text):
    fail("mount error(%d): %s\n%s" % (code, text, REFER), 32)


def state_file():
    return os.path.join(S.sim_dir(), "cifs.json")


@contextlib.contextmanager
def mounts():
    d = S.sim_dir()
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "cifs.lock"), "a+") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            st = {}
            if os.path.exists(state_file()):
                with open(state_file()) as f:
                    st = json.load(f)
            before = json.dumps(st, sort_keys=True)
            yield st
            if json.dumps(st, sort_keys=True) != before:
                tmp = state_file() + ".tmp"
                with open(tmp, "w") as f:
                    json.dump(st, f, indent=1, sort_keys=True)
                os.replace(tmp, state_file())
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)


def real(prog):
    for d in ("/usr/bin", "/bin", "/usr/sbin", "/sbin"):
        p = os.path.join(d, prog)
        if os.path.exists(p) and os.path.dirname(os.path.realpath(p)) != os.path.dirname(os.path.realpath(__file__)):
            return p
    return None


def parse_options(opts):
    items = []
    for i, o in enumerate(opts):
        if o in ("-o", "--options") and i + 1 < len(opts):
            items += [x for x in opts[i + 1].split(",") if x]
    out = {}
    for item in items:
        key, _, value = item.partition("=")
        if key in ("password", "pass", "password2"):
            fail("mount: refusing a password among the mount options (every process can read a command line): "
                 "give it in PASSWD or in a credentials file", 32)
        if key not in KNOWN:
            mount_error(22, "Invalid argument")
        out[key] = value
    return out


def read_credentials(path):
    creds = {}
    try:
        with open(path) as f:
            for line in f:
                key, _, value = line.rstrip("\n").partition("=")
                key = key.strip()
                if key in ("username", "user"):
                    creds["username"] = value
                elif key in ("password", "pass"):
                    creds["password"] = value
                elif key in ("domain", "dom", "workgroup"):
                    creds["domain"] = value
    except OSError:
        fail("Error opening credential file %s" % path, 32)
    return creds


def served_folder(host, share):
    """The folder a test server of this root serves as `share`, or None."""
    reg = os.path.join(S.sim_dir(), "smb", host + ".json")
    try:
        with open(reg) as f:
            conf = json.load(f)["conf"]
    except (OSError, ValueError, KeyError):
        return None
    parser = configparser.ConfigParser(interpolation=None, strict=False)
    try:
        parser.read(conf)
    except configparser.Error:
        return None
    for section in parser.sections():
        if section.lower() == share.lower() and section.lower() not in ("global", "homes", "printers"):
            path = parser[section].get("path")
            return path.strip() if path else None
    return None


def login(host, share, user, password, domain, port):
    """Logs in to the share with smbclient; the mount error of a failure, or None."""
    prog = real("smbclient")
    if prog is None:
        return (19, "No such device")
    env = {k: v for k, v in os.environ.items() if k not in ("PASSWD", "PASSWD_FD", "PASSWD_FILE", "USER")}
    env["PASSWD"] = password
    account = user if not domain else domain + "/" + user
    args = [prog, "//%s/%s" % (host, share), "-U", account, "-p", str(port), "-s", "/dev/null", "-m", "SMB3",
            "-c", "exit"]
    try:
        r = subprocess.run(args, env=env, capture_output=True, text=True, timeout=30, stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        return (112, "Host is down")
    if r.returncode == 0:
        return None
    text = r.stdout + r.stderr
    with open(os.path.join(S.sim_dir(), "cifs.log"), "a") as f:
        f.write(json.dumps({"smbclient": text}) + "\n")
    if re.search(r"LOGON_FAILURE|ACCESS_DENIED|WRONG_PASSWORD|ACCOUNT_DISABLED|ACCOUNT_LOCKED", text):
        return (13, "Permission denied")
    if "BAD_NETWORK_NAME" in text:
        return (2, "No such file or directory")
    if re.search(r"CONNECTION_REFUSED|HOST_UNREACHABLE|NETWORK_UNREACHABLE|IO_TIMEOUT|Connection to", text):
        return (113, "could not connect to %sUnable to find suitable address." % host)
    return (5, "Input/output error")


def record(argv):
    """Appends the call's arguments to sim/cifs.log (a JSON array a line), as the real
    program's command line would show them to every process."""
    os.makedirs(S.sim_dir(), exist_ok=True)
    with open(os.path.join(S.sim_dir(), "cifs.log"), "a") as f:
        f.write(json.dumps(argv) + "\n")


def mount(opts, pos):
    record(["mount"] + opts + pos)
    if len(pos) != 2:
        fail("mount.cifs: a source (//server/share) and a mount point are needed", 1)
    source, target = pos
    m = re.fullmatch(r"//([^/\\]+)/([^/\\]*)(?:/.*)?", source)
    if not m:
        fail("mount.cifs: bad UNC (%s)" % source, 1)
    host, share = m.group(1), m.group(2)
    options = parse_options(opts)
    user = options.get("username", options.get("user", ""))
    domain = options.get("domain", options.get("dom", options.get("workgroup", "")))
    password = os.environ.get("PASSWD", "")
    cred = options.get("credentials", options.get("cred"))
    if cred:
        creds = read_credentials(cred)
        user = creds.get("username", user)
        password = creds.get("password", password)
        domain = creds.get("domain", domain)
    host_target = S.host(target)
    if not os.path.isdir(host_target):
        fail("Couldn't chdir to %s: No such file or directory" % target, 32)
    with mounts() as st:
        if host_target in st:
            mount_error(16, "Device or resource busy")
        err = login(host, share, user, password, domain, int(options.get("port") or 445))
        if err:
            mount_error(*err)
        folder = served_folder(host, share)
        if folder is None or not os.path.isdir(folder):
            fail("mount error: cifs filesystem not supported by the system\nmount error(19): No such device\n" + REFER, 32)
        prog = real("mount")
        args = [prog, "--bind", folder, host_target]
        r = subprocess.run(args, capture_output=True, text=True)
        if r.returncode != 0:
            fail(r.stderr.strip() or "mount: bind of %s failed" % folder, 32)
        if "ro" in options:
            subprocess.run([prog, "-o", "remount,bind,ro", host_target], capture_output=True)
        st[host_target] = {"source": source, "target": S.appliance(host_target), "user": user, "folder": folder}
    return 0


def lines(types):
    if types and "cifs" not in types:
        return []
    try:
        with mounts() as st:
            return ["%s on %s type cifs (rw,relatime,vers=3.1.1,username=%s)" % (m["source"], m["target"], m["user"])
                    for _, m in sorted(st.items())]
    except (OSError, ValueError, S.SimError):
        return []


def find(arg):
    """The host path of the CIFS mount named by `arg` (mount point or source), or None."""
    try:
        with mounts() as st:
            for h, m in st.items():
                if arg in (h, m["target"], m["source"]) or S.host(arg) == h:
                    return h
    except (OSError, ValueError, S.SimError):
        return None
    return None


def umount(host_target, opts):
    with mounts() as st:
        prog = real("umount")
        args = [prog] + [o for o in opts if o in ("-f", "-l")] + [host_target]
        r = subprocess.run(args, capture_output=True, text=True)
        if r.returncode != 0 and os.path.ismount(host_target):
            fail(r.stderr.strip() or "umount: %s: target is busy." % S.appliance(host_target), 32)
        st.pop(host_target, None)
    return 0
