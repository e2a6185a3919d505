"""What the tests of `make run` share: the source and build folders, the programs the run
needs, the run script's environment, bounded waits and the processes of one run."""
import os
import time

HERE = os.path.dirname(os.path.realpath(__file__))
SOURCE = os.path.realpath(os.environ.get("TARVELLE_SOURCE_DIR") or os.path.join(HERE, "..", ".."))
BUILD = os.path.realpath(os.environ.get("TARVELLE_BUILD_DIR") or os.path.join(SOURCE, "build"))
IP = next(p for p in ("/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip") if os.path.exists(p))
PROGRAMS = ("tarvelleos", "tarvellecore", "tarvelleai", "tarveapt")


def require_programs():
    for prog in PROGRAMS:
        if not os.access(os.path.join(BUILD, "bin", prog), os.X_OK):
            raise AssertionError("%s is not built in %s" % (prog, BUILD))


def run_env(root):
    """The environment of scripts/run.sh for `root`: none of the settings of the caller's
    own programs."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("TARVELLE_", "TVL_", "REGISTRY_", "KUP_"))}
    env["TARVELLE_ROOT"] = root
    return env


def wait(cond, limit, poll=0.2):
    until = time.time() + limit
    while time.time() < until:
        if cond():
            return True
        time.sleep(poll)
    return bool(cond())


def run_processes(root):
    """pid -> (command name, parent) of every live process of the run of `root`
    (TARVELLE_RUN names the root)."""
    mark = ("TARVELLE_RUN=" + root).encode()
    out = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                if mark not in f.read().split(b"\0"):
                    continue
            with open("/proc/%s/stat" % pid) as f:
                stat = f.read()
        except OSError:
            continue
        state = stat.rsplit(")", 1)[1].split()
        if state[0] not in ("Z", "X"):
            out[int(pid)] = (stat[stat.index("(") + 1:stat.rindex(")")], int(state[1]))
    return out
