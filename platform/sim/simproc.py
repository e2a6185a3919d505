"""fuser, lsof, killall, pkill, pgrep and pidof for the sandbox.

In the sandbox a dataset or a virtual disk is a folder, not a mount of its own, so the
real `fuser -m <folder>` would name (and with -k kill) every process of the machine's
file system that holds the folder. Here the file system of a folder is the folder's
tree: -m matches processes using anything below the path, without -m only the path
itself. Output and exit status follow the real program: the path on standard error,
the process ids with their access letters on standard output, 1 when nobody uses it.

`lsof PATH...` lists the processes using anything below each path in the same way (a
path names its own tree, as a mount point names its file system), one line per process
and use in lsof's columns; `-t` prints the process ids alone. Every other form (`-i`
and the rest) runs the real program.
"""

import os
import signal
import sys
import time

import simstate as S

SIGNALS = {name[3:]: getattr(signal, name) for name in dir(signal)
           if name.startswith("SIG") and not name.startswith("SIG_") and isinstance(getattr(signal, name), int)}


def users(path, below):
    """pid -> access letters of the processes that use path (or anything below it)."""
    target = os.path.realpath(path)

    def hits(p):
        if not p:
            return False
        p = p.split(" (deleted)")[0]
        return p == target or (below and p.startswith(target.rstrip("/") + "/"))
    out = {}
    me = os.getpid()
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == me:
            continue
        base = "/proc/" + pid
        letters = ""
        try:
            if hits(os.readlink(base + "/cwd")):
                letters += "c"
            if hits(os.readlink(base + "/root")) and target != "/":
                letters += "r"
            if hits(os.readlink(base + "/exe")):
                letters += "e"
        except OSError:
            continue
        try:
            for fd in os.listdir(base + "/fd"):
                try:
                    if hits(os.readlink(base + "/fd/" + fd)):
                        letters += "f" if "f" not in letters else ""
                except OSError:
                    pass
        except OSError:
            pass
        try:
            with open(base + "/maps") as f:
                for line in f:
                    parts = line.split(None, 5)
                    if len(parts) == 6 and hits(parts[5].strip()):
                        letters += "m"
                        break
        except OSError:
            pass
        if letters:
            out[int(pid)] = letters
    return out


def fuser_main(argv):
    kill = silent = below = False
    sig = signal.SIGKILL
    paths = []
    for a in argv:
        if a == "--":
            continue
        if a.startswith("-") and len(a) > 1:
            name = a[1:]
            if name.upper() in SIGNALS or name.isdigit():
                sig = int(name) if name.isdigit() else SIGNALS[name.upper()]
                continue
            for ch in name:
                if ch == "k":
                    kill = True
                elif ch == "m" or ch == "M":
                    below = True
                elif ch == "s":
                    silent = True
                elif ch in "vuaw":
                    pass
                else:
                    sys.stderr.write("fuser: Invalid option %s\n" % a)
                    return 1
            continue
        paths.append(a)
    if not paths:
        sys.stderr.write("No process name or pattern given\n")
        return 1
    found = False
    for p in paths:
        host = S.host(p) if p.startswith("/") else p
        if not os.path.exists(host):
            if not silent:
                sys.stderr.write("%s: No such file or directory\n" % p)
            continue
        who = users(host, below)
        if not silent:
            sys.stderr.write("%s:" % p)
            sys.stdout.write("".join(" %6d%s" % (pid, letters) for pid, letters in sorted(who.items())))
            sys.stdout.flush()
            sys.stderr.write("\n")
        for pid in sorted(who):
            found = True
            if kill:
                try:
                    os.kill(pid, sig)
                except OSError:
                    pass
    return 0 if found else 1


FD_OF = {"c": "cwd", "r": "rtd", "e": "txt", "f": "3r", "m": "mem"}


def lsof_main(argv):
    terse = False
    paths = []
    for a in argv:
        if a == "-t":
            terse = True
        elif a.startswith("-") or not a.startswith("/"):
            os.execvp("/usr/bin/lsof", ["lsof"] + list(argv))
        else:
            paths.append(a)
    if not paths:
        os.execvp("/usr/bin/lsof", ["lsof"] + list(argv))
    rows = []
    for p in paths:
        host = S.host(p)
        if not os.path.exists(host):
            sys.stderr.write("lsof: status error on %s: No such file or directory\n" % p)
            continue
        for pid, letters in sorted(users(host, True).items()):
            try:
                with open("/proc/%d/comm" % pid) as f:
                    command = f.read().strip()[:9]
            except OSError:
                continue
            for ch in dict.fromkeys(letters):
                rows.append((command, pid, FD_OF.get(ch, "3r"), p))
    if not rows:
        return 1
    if terse:
        sys.stdout.write("".join("%d\n" % pid for pid in sorted({r[1] for r in rows})))
        return 0
    sys.stdout.write("COMMAND     PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME\n")
    for command, pid, fd, p in rows:
        sys.stdout.write("%-9s %5d root %4s    DIR   0,53     4096    2 %s\n" % (command, pid, fd, p))
    return 0


# ---------------------------------------------------------------- killall, pkill

def in_this_root(pid):
    """Whether a process belongs to this sandbox: it runs with this TARVELLE_ROOT in its
    environment, or its working folder lies under the root."""
    r = S.root()
    try:
        with open("/proc/%d/environ" % pid, "rb") as f:
            env = f.read().split(b"\0")
        if ("TARVELLE_ROOT=" + r).encode() in env or ("TARVELLE_ROOT=" + r + "/").encode() in env:
            return True
    except OSError:
        pass
    try:
        cwd = os.readlink("/proc/%d/cwd" % pid)
        return cwd == r or cwd.startswith(r + "/")
    except OSError:
        return False


def processes():
    me = os.getpid()
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == me:
            continue
        try:
            with open("/proc/%s/comm" % pid) as f:
                comm = f.read().strip()
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:
            continue
        yield int(pid), comm, cmdline


def parse_signal(args):
    sig = signal.SIGTERM
    rest = []
    i = 0
    while i < len(args):
        a = args[i]
        if a in ("-s", "--signal") and i + 1 < len(args):
            v = args[i + 1]
            sig = int(v) if v.isdigit() else SIGNALS.get(v.upper().replace("SIG", "", 1), sig)
            i += 2
            continue
        if a.startswith("-") and len(a) > 1 and (a[1:].isdigit() or a[1:].upper().replace("SIG", "", 1) in SIGNALS):
            v = a[1:]
            sig = int(v) if v.isdigit() else SIGNALS[v.upper().replace("SIG", "", 1)]
        else:
            rest.append(a)
        i += 1
    return sig, rest


def killall_main(argv):
    """killall by name, limited to the processes of this sandbox root."""
    sig, rest = parse_signal(argv)
    quiet = "-q" in rest or "--quiet" in rest
    names = [a for a in rest if not a.startswith("-")]
    if not names:
        sys.stderr.write("Usage: killall [OPTION]... [--] NAME...\n")
        return 1
    code = 0
    for name in names:
        hit = False
        for pid, comm, _ in processes():
            if comm == name[:15] and in_this_root(pid):
                try:
                    os.kill(pid, sig)
                    hit = True
                except OSError:
                    pass
        if not hit:
            if not quiet:
                sys.stderr.write("%s: no process found\n" % name)
            code = 1
    return code


def pidof_main(argv):
    """pidof by program name, limited to the processes of this sandbox root: network
    namespaces share the pid space, so the real pidof would also name the daemons of
    other roots. A process matches by its command name or the base name of its first
    argument; the ids go out on one line, newest first, separated by blanks (-s: the
    first alone). Exit 1 when none matches."""
    single = "-s" in argv
    names = [a for a in argv if not a.startswith("-")]
    if not names:
        return 1
    hits = []
    for pid, comm, _ in processes():
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                arg0 = os.path.basename(f.read().split(b"\0")[0].decode(errors="replace"))
        except OSError:
            continue
        if any(comm == n[:15] or arg0 == n for n in names) and in_this_root(pid):
            hits.append(pid)
    hits.sort(reverse=True)
    if single:
        hits = hits[:1]
    if hits:
        sys.stdout.write(" ".join(str(p) for p in hits) + "\n")
    return 0 if hits else 1


def parent_of(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("PPid:"):
                    return int(line.split()[1])
    except (OSError, ValueError):
        pass
    return None


def pgrep_main(argv):
    """pgrep by pattern (a regular expression over the process name, or the whole
    command line with -f; -x whole match), limited to the processes of this sandbox
    root; prints one id a line. Exit 1 when nothing matches, 2 on usage errors."""
    import re
    full = exact = False
    patterns = []
    for a in argv:
        if a in ("-f", "--full"):
            full = True
        elif a in ("-x", "--exact"):
            exact = True
        elif a.startswith("-") and len(a) > 1:
            sys.stderr.write("pgrep: invalid option -- '%s'\n" % a.lstrip("-")[:1])
            return 2
        else:
            patterns.append(a)
    if len(patterns) > 1:
        sys.stderr.write("pgrep: only one pattern can be provided\n")
        return 2
    if not patterns:
        sys.stderr.write("pgrep: no matching criteria specified\n")
        return 2
    try:
        rx = re.compile(patterns[0])
    except re.error:
        sys.stderr.write("pgrep: invalid pattern\n")
        return 2
    hits = []
    for pid, comm, cmdline in processes():
        text = cmdline if full else comm
        if not (rx.fullmatch(text) if exact else rx.search(text)):
            continue
        if in_this_root(pid):
            hits.append(pid)
    for pid in sorted(hits):
        sys.stdout.write("%d\n" % pid)
    return 0 if hits else 1


def pkill_main(argv):
    """pkill by pattern, limited to the processes of this sandbox root; with -P the
    children of the given process ids, which name their processes exactly."""
    import re
    sig, rest = parse_signal(argv)
    parents = None
    words = []
    i = 0
    while i < len(rest):
        a = rest[i]
        if a in ("-P", "--parent") and i + 1 < len(rest):
            try:
                parents = {int(x) for x in rest[i + 1].split(",") if x}
            except ValueError:
                sys.stderr.write("pkill: invalid argument for option 'P' -- %s\n" % rest[i + 1])
                return 2
            i += 2
            continue
        words.append(a)
        i += 1
    full = "-f" in words or "--full" in words
    exact = "-x" in words or "--exact" in words
    patterns = [a for a in words if not a.startswith("-")]
    if len(patterns) > 1:
        sys.stderr.write("pkill: only one pattern can be provided\n")
        return 2
    if not patterns and parents is None:
        sys.stderr.write("pkill: no matching criteria specified\n")
        return 2
    try:
        rx = re.compile(patterns[0]) if patterns else None
    except re.error:
        sys.stderr.write("pkill: invalid pattern\n")
        return 2
    hit = False
    for pid, comm, cmdline in processes():
        if parents is not None and parent_of(pid) not in parents:
            continue
        if rx is not None:
            text = cmdline if full else comm
            if not (rx.fullmatch(text) if exact else rx.search(text)):
                continue
        if parents is None and not in_this_root(pid):
            continue
        try:
            os.kill(pid, sig)
            hit = True
        except OSError:
            pass
    return 0 if hit else 1


# ---------------------------------------------------------------- listeners

def started_for_this_root(pid):
    """in_this_root, or a daemon whose command line names a path under the root (a
    daemon that drops its environment and leaves its folder, such as PgBouncer)."""
    if in_this_root(pid):
        return True
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return (S.root() + "/").encode() in f.read()
    except OSError:
        return False


def _address(hex_addr):
    """An address of /proc/net/tcp{,6} ("0100007F:9C40") as "127.0.0.1:40000"."""
    import socket
    import struct
    a, p = hex_addr.split(":")
    port = int(p, 16)
    raw = bytes.fromhex(a)
    if len(raw) == 4:
        return "%s:%d" % (socket.inet_ntop(socket.AF_INET, raw[::-1]), port)
    words = struct.unpack("<4I", raw)
    host = socket.inet_ntop(socket.AF_INET6, struct.pack(">4I", *words))
    return "[%s]:%d" % (host, port)


def listening_sockets(pid):
    """The listening TCP sockets a process holds: a list of "host:port" texts, read
    from the kernel's tables of the process's own network namespace."""
    inodes = set()
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
    except OSError:
        return []
    out = []
    for table in ("tcp", "tcp6"):
        try:
            with open("/proc/%d/net/%s" % (pid, table)) as f:
                next(f, None)
                for line in f:
                    cols = line.split()
                    if len(cols) > 9 and cols[3] == "0A" and cols[9] in inodes:
                        out.append(_address(cols[1]))
        except OSError:
            continue
    return sorted(set(out))


def program_name(pid, comm):
    """The program a process runs, by its file ("tarvelleai", not the "exe" of a program
    that started itself again through /proc/self/exe; a Python stand-in by its script)."""
    try:
        name = os.path.basename(os.readlink("/proc/%d/exe" % pid)).split(" (deleted)")[0]
    except OSError:
        return comm
    if name.startswith("python"):
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                args = [a.decode(errors="replace") for a in f.read().split(b"\0") if a]
            script = next((a for a in args[1:] if not a.startswith("-")), "")
            if script:
                return os.path.basename(script)
        except OSError:
            pass
    return name or comm


def listeners_main():
    """`simctl listeners`: every listening TCP socket of this root's processes, one a
    line: address, program name and pid, sorted by port. Exit 1 when there is none."""
    rows = set()
    for pid, comm, _ in processes():
        if not started_for_this_root(pid):
            continue
        for addr in listening_sockets(pid):
            rows.add((int(addr.rsplit(":", 1)[1]), addr, program_name(pid, comm), pid))
    for _, addr, comm, pid in sorted(rows):
        sys.stdout.write("%-22s %s (pid %d)\n" % (addr, comm, pid))
    return 0 if rows else 1


def pid_dir():
    d = os.path.join(S.run_dir(), "pids")
    os.makedirs(d, exist_ok=True)
    return d


def alive(pid, comm=None):
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return False
    state = stat.rsplit(")", 1)[1].split()[0]
    if state in ("Z", "X"):
        # A leader that has exited while its other threads still wind down keeps the
        # process's files (and so its locks and sockets) until the last one is gone.
        try:
            return len(os.listdir("/proc/%d/task" % pid)) > 1
        except OSError:
            return False
    if comm:
        name = stat[stat.index("(") + 1: stat.rindex(")")]
        return name == comm
    return True


def stop_pid(pid, comm=None, grace=5.0):
    """Stops one process that this root started: TERM, then KILL after the grace time.
    A pid that now names a process of another root (a pid file outliving its daemon,
    the number taken again) is left alone."""
    if not alive(pid, comm):
        return
    if not started_for_this_root(pid):
        return
    try:
        os.kill(pid, signal.SIGTERM)
    except OSError:
        return
    deadline = time.time() + grace
    while time.time() < deadline:
        if not alive(pid):
            return
        time.sleep(0.05)
    try:
        os.kill(pid, signal.SIGKILL)
    except OSError:
        return
    deadline = time.time() + 2
    while time.time() < deadline and alive(pid):
        time.sleep(0.05)
