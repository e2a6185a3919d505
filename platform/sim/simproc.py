"""fuser for the sandbox.

In the sandbox a dataset or a virtual disk is a folder, not a mount of its own, so the
real `fuser -m <folder>` would name (and with -k kill) every process of the machine's
file system that holds the folder. Here the file system of a folder is the folder's
tree: -m matches processes using anything below the path, without -m only the path
itself. Output and exit status follow the real program: the path on standard error,
the process ids with their access letters on standard output, 1 when nobody uses it.
"""

import os
import signal
import sys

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
        sys.stderr.write("No process specification given\n")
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
