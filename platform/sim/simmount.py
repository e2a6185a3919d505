"""mount and umount for the virtual disks, passing everything else to the real programs.

Mounting a virtual device (/dev/sdb1 and the like) makes no kernel mount: the files of
its file system live under $TARVELLE_ROOT/sim/fs/<uuid> while it is unmounted and are
moved into the mount point while it is mounted, the same way the ZFS datasets keep
theirs. `mount` without a device lists the real mounts followed by the virtual ones,
in the real program's line format, so `mount | grep '^/dev/sdb'` finds them. Any other
use (bind mounts of folders, tmpfs, listing with options) runs the real program.
"""

import os
import shutil
import sys

import simstate as S
from simstate import fail

UNMOUNTABLE = {"crypto_LUKS", "zfs_member", "swap", "linux_raid_member", "LVM2_member"}
OPTIONS_WITH_VALUE = {"-o", "-t", "-O", "-L", "-U", "--options", "--types", "-B", "-M"}


def real(prog):
    here = os.path.dirname(os.path.realpath(__file__))
    for d in ("/usr/bin", "/bin", "/usr/sbin", "/sbin"):
        p = os.path.join(d, prog)
        if os.path.exists(p) and os.path.dirname(os.path.realpath(p)) != here:
            return p
    return None


def exec_real(prog, argv):
    p = real(prog)
    if p is None:
        fail("%s: not found" % prog, 32)
    sys.stdout.flush()
    os.execv(p, [prog] + argv)


def split_args(argv):
    opts, pos = [], []
    i = 0
    while i < len(argv):
        a = argv[i]
        if a in OPTIONS_WITH_VALUE and i + 1 < len(argv):
            opts += [a, argv[i + 1]]
            i += 2
            continue
        (opts if a.startswith("-") else pos).append(a)
        i += 1
    return opts, pos


def is_virtual_source(arg):
    try:
        r = S.root()
    except S.SimError:
        return False
    return arg.startswith("/dev/") or arg.startswith(r + "/dev/")


def fs_store(fs):
    return os.path.join(S.sim_dir(), "fs", fs.get("uuid") or "none")


def move_in(src, dst):
    os.makedirs(src, exist_ok=True)
    for e in os.listdir(src):
        shutil.move(os.path.join(src, e), os.path.join(dst, e))


def detach(st, devfile):
    """Ends a virtual mount: its files go back to the file system's store."""
    m = st["mounts"].pop(devfile, None)
    if not m:
        return
    store = os.path.join(S.sim_dir(), "fs", m.get("uuid") or "none")
    if os.path.isdir(m["host"]):
        os.makedirs(store, exist_ok=True)
        move_in(m["host"], store)


def listing(types):
    """The virtual mounts in mount's own line format: mounted datasets (by the mount
    point they were given), then virtual devices (by the folder they were given)."""
    import simzfs
    lines = []
    with S.session() as s:
        st = s.st
        for name in sorted(st["datasets"]):
            if st["datasets"][name].get("mounted"):
                mp, _ = simzfs.prop_value(st, name, "mountpoint")
                lines.append(("zfs", "%s on %s type zfs (rw,noatime,xattr,posixacl,casesensitive)" % (name, mp)))
        for dev, m in sorted(st.get("mounts", {}).items()):
            lines.append((m.get("fstype"), "%s on %s type %s (rw,relatime)" % (dev, m["target"], m.get("fstype"))))
    for fstype, line in lines:
        if not types or fstype in types:
            sys.stdout.write(line + "\n")


def mount_main(argv):
    opts, pos = split_args(argv)
    if pos and types_of(opts) == ["cifs"]:
        import simcifs
        return simcifs.mount(opts, pos)
    listing_only = not pos and all(o in ("-l", "-t", "-v") or not o.startswith("-") for o in opts)
    if listing_only:
        import subprocess
        p = real("mount")
        if p:
            out = subprocess.run([p] + argv, capture_output=True, text=True)
            sys.stdout.write(out.stdout)
            sys.stderr.write(out.stderr)
        types = []
        for i, o in enumerate(opts):
            if o == "-t" and i + 1 < len(opts):
                types = opts[i + 1].split(",")
        try:
            listing(types)
        except S.SimError:
            pass
        import simcifs
        for line in simcifs.lines(types):
            sys.stdout.write(line + "\n")
        return 0
    if "-a" in opts or "--all" in opts:
        # the machine's fstab is not the appliance's: nothing to mount in the sandbox
        return 0
    if len(pos) != 2 or not is_virtual_source(pos[0]) or "--bind" in opts or "-B" in opts:
        exec_real("mount", argv)
    source, target = pos
    with S.session() as s:
        st = s.st
        try:
            node = S.resolve(st, source)
        except KeyError:
            if os.path.exists(source) and not source.startswith(S.root()):
                # a device of the machine itself: never touched from the sandbox
                fail("mount: %s: special device %s does not exist." % (target, source), 32)
            fail("mount: %s: special device %s does not exist." % (target, source), 32)
        host = S.host(target)
        if not os.path.isdir(host):
            fail("mount: %s: mount point does not exist." % target, 32)
        devfile = S.node_file(node)
        if devfile in st["mounts"]:
            fail("mount: %s: %s already mounted on %s." % (target, source, st["mounts"][devfile]["target"]), 32)
        for m in st["mounts"].values():
            if m["host"] == host:
                fail("mount: %s: %s already mounted or mount point busy." % (target, source), 32)
        fs = S.node_fs(node)
        if not fs or fs.get("type") in UNMOUNTABLE:
            fail("mount: %s: wrong fs type, bad option, bad superblock on %s, missing codepage or helper program, "
                 "or other error." % (target, source) if fs else
                 "mount: %s: wrong fs type, bad option, bad superblock on %s, missing codepage or helper program, "
                 "or other error." % (target, source), 32)
        move_in(fs_store(fs), host)
        st["mounts"][devfile] = {"target": target, "host": host, "fstype": fs["type"], "uuid": fs.get("uuid"),
                                 "disk": node["disk"]["serial"] if node.get("disk") else None}
        s.dirty = True
    return 0


def types_of(opts):
    for i, o in enumerate(opts):
        if o in ("-t", "--types") and i + 1 < len(opts):
            return opts[i + 1].split(",")
    return []


def umount_main(argv):
    opts, pos = split_args(argv)
    if "-a" in opts or "--all" in opts:
        # never the machine's own mounts: only the virtual ones of the asked types
        types = types_of(opts)
        with S.session() as s:
            st = s.st
            for dev, m in list(st["mounts"].items()):
                if not types or m.get("fstype") in types:
                    detach(st, dev)
                    s.dirty = True
            if not types or "zfs" in types:
                import simzfs
                for name in sorted(st["datasets"], reverse=True):
                    if st["datasets"][name].get("mounted"):
                        simzfs.do_unmount(st, name)
                        s.dirty = True
        return 0
    if len(pos) != 1:
        exec_real("umount", argv)
    arg = pos[0]
    import simcifs
    cifs = simcifs.find(arg)
    if cifs is not None:
        return simcifs.umount(cifs, opts)
    try:
        with S.session() as s:
            st = s.st
            found = None
            for dev, m in st["mounts"].items():
                if dev == arg or S.appliance(arg) == dev or m["host"] == S.host(arg) or m["target"] == arg:
                    found = dev
            if found is None:
                # the mount point of a dataset: unmounting it is zfs unmount
                import simzfs
                for name, ds in st["datasets"].items():
                    if ds.get("mounted") and ds["mounted"] == S.host(arg):
                        simzfs.do_unmount(st, name)
                        s.dirty = True
                        return 0
                raise LookupError
            detach(st, found)
            s.dirty = True
            return 0
    except (LookupError, S.SimError):
        pass
    # A mount point of the appliance is a folder under the root, never the machine's own.
    try:
        inside = S.host(arg)
    except S.SimError:
        inside = arg
    if inside != arg and os.path.isdir(inside):
        argv = [inside if a == arg else a for a in argv]
    exec_real("umount", argv)
