#!/usr/bin/python3
"""What a run of the appliance or of the tests must leave as it found it on this machine:
the entries at the machine's root, the files below /etc and the kernel parameters.

  machine_state.py snapshot FILE    write the current state to FILE (JSON)
  machine_state.py compare FILE     compare the current state with FILE: prints every
                                    difference, one a line, and exits 1 when there is
                                    any (0 when the machine is as it was)

Compared: the names directly under "/" (new ones only: the machine's own may come and
go), every path below "/etc" that is new, and the value of every writable kernel
parameter of this network namespace under /proc/sys (those that change by themselves,
such as kernel.ns_last_pid, are left out). Nothing here writes anything but FILE.
"""
import json
import os
import sys

# Writable parameters that the kernel or the machine's own life changes.
VOLATILE = {
    "kernel.ns_last_pid",
    "kernel.random.boot_id",
    "kernel.random.uuid",
    "fs.dentry-state",
    "fs.inode-nr",
    "fs.inode-state",
    "fs.file-nr",
}
VOLATILE_PREFIXES = ("kernel.random.", "fs.quota.", "dev.cdrom.")


def root_entries():
    try:
        return sorted(os.listdir("/"))
    except OSError:
        return []


def etc_paths():
    out = []
    for dirpath, dirnames, filenames in os.walk("/etc", onerror=lambda e: None):
        for n in dirnames + filenames:
            out.append(os.path.join(dirpath, n))
    return sorted(out)


def kernel_parameters():
    params = {}
    for dirpath, _, filenames in os.walk("/proc/sys", onerror=lambda e: None):
        for n in filenames:
            path = os.path.join(dirpath, n)
            key = path[len("/proc/sys/"):].replace("/", ".")
            if key in VOLATILE or key.startswith(VOLATILE_PREFIXES):
                continue
            try:
                if not os.stat(path).st_mode & 0o222:
                    continue
                with open(path) as f:
                    params[key] = f.read().strip()
            except OSError:
                continue
    return params


def snapshot():
    return {"root": root_entries(), "etc": etc_paths(), "sysctl": kernel_parameters()}


def differences(before, now):
    out = []
    for name in sorted(set(now["root"]) - set(before["root"])):
        out.append("new at the machine's root: /" + name)
    for path in sorted(set(now["etc"]) - set(before["etc"])):
        out.append("new in /etc: " + path)
    for key in sorted(set(before["sysctl"]) | set(now["sysctl"])):
        a, b = before["sysctl"].get(key), now["sysctl"].get(key)
        if a != b and a is not None and b is not None:
            out.append("kernel parameter %s changed: %r -> %r" % (key, a, b))
    return out


def main(argv):
    if len(argv) != 2 or argv[0] not in ("snapshot", "compare"):
        sys.stderr.write("usage: machine_state.py snapshot|compare FILE\n")
        return 2
    if argv[0] == "snapshot":
        tmp = argv[1] + ".tmp"
        with open(tmp, "w") as f:
            json.dump(snapshot(), f)
        os.rename(tmp, argv[1])
        return 0
    with open(argv[1]) as f:
        before = json.load(f)
    diff = differences(before, snapshot())
    for line in diff:
        sys.stdout.write(line + "\n")
    return 1 if diff else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
