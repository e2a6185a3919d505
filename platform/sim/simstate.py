"""State of the virtual appliance, shared by every stand-in program.

The whole platform (disks in bays, partitions, file-system signatures, LUKS
containers and their open mappings, ZFS pools, datasets, snapshots, the ZFS event
log, udev events) lives in one JSON file, $TARVELLE_ROOT/sim/state.json, guarded by
an fcntl lock on a file beside it. Every program opens the state with `session()`,
which takes the lock, loads the file, lets the caller read or change it and, when
changed, writes it back through a temporary file and a rename, then brings the
device nodes under $TARVELLE_ROOT/dev in line with it.

Device nodes are plain empty files (sda, sda1, dm-0, zd0) and symbolic links
(disk/by-id, disk/by-uuid, disk/by-partuuid, disk/by-label, disk/by-path, mapper,
zvol). Paths given on command lines may be appliance paths (/dev/sda) or paths
already under the root; both resolve to the same device.
"""

import contextlib
import fcntl
import json
import os
import random
import sys
import time
import uuid as uuidlib

STATE_VERSION = 1
MIB = 1024 * 1024
DEFAULT_DISK_SIZE = 4000787030016  # a "4 TB" drive
LUKS_HEADER = 16 * MIB


class SimError(Exception):
    """A failure that a stand-in reports the way the real program does."""

    def __init__(self, message, code=1, commit=False):
        super().__init__(message)
        self.message = message
        self.code = code
        self.commit = commit  # the state changes made before the failure are kept


# ---------------------------------------------------------------- paths

def root():
    r = os.environ.get("TARVELLE_ROOT", "").rstrip("/")
    if not r:
        raise SimError("TARVELLE_ROOT is not set: the stand-in platform only runs inside a sandbox root", 1)
    return r


def host(path):
    """The host path of an appliance path; a path already under the root is kept."""
    r = root()
    if path == r or path.startswith(r + "/"):
        return path
    if not path.startswith("/"):
        return path
    return r + path


def appliance(path):
    """The appliance form of a path: the root prefix removed."""
    r = root()
    if path == r:
        return "/"
    if path.startswith(r + "/"):
        return path[len(r):]
    return path


def sim_dir():
    return os.path.join(root(), "sim")


def state_path():
    return os.path.join(sim_dir(), "state.json")


def run_dir():
    d = os.path.join(root(), "run", "sim")
    os.makedirs(d, exist_ok=True)
    return d



def follow(log, seq_key, last, interval, handle):
    """Follows the event list st[log] as `zpool events -f` and `udevadm monitor` do.

    Every `interval` seconds calls handle(e) for each entry whose seq_key is above
    `last`, then flushes the output. Registers a follower pid file in the run folder
    (so a reboot of the virtual appliance stops it) and ends when the state is removed
    or the reader goes away. Returns the exit status, 0."""
    pidfile = os.path.join(run_dir(), "follower-%d.pid" % os.getpid())
    with open(pidfile, "w") as f:
        f.write(str(os.getpid()))
    try:
        while True:
            time.sleep(interval)
            if not os.path.exists(state_path()):
                return 0
            with session() as s:
                new = [e for e in s.st[log] if e[seq_key] > last]
                if new:
                    last = new[-1][seq_key]
            for e in new:
                handle(e)
            sys.stdout.flush()
    except (BrokenPipeError, KeyboardInterrupt):
        return 0
    finally:
        try:
            os.unlink(pidfile)
        except OSError:
            pass

# ---------------------------------------------------------------- state file

def empty_state():
    return {
        "version": STATE_VERSION,
        "settings": {"scrub_seconds": 3.0, "resilver_seconds": 0.0,
                     "selftest_short_seconds": 12.0, "selftest_long_seconds": 60.0},
        "disks": {},
        "shelf": {},
        "mappings": {},
        "pools": {},
        "datasets": {},
        "snapshots": {},
        "events": [],
        "events_cleared": 0,
        "next_eid": 1,
        "uevents": [],
        "next_useq": 1,
        "mounts": {},
        "dev_nodes": [],
        "next_serial": 1,
        "next_dm": 0,
        "next_zd": 0,
        "next_nvme": 0,
        "dmi": {},
        "boot_time": time.time(),
    }


class Session:
    """An open, locked state. `st` is the JSON document; set `dirty` to save."""

    def __init__(self, st, writable):
        self.st = st
        self.writable = writable
        self.dirty = False


@contextlib.contextmanager
def session(write=True, require=True):
    """Opens the state under its lock (exclusive when write is set).

    require: fail with the real tools' "no state" error when simctl init has not
    run. The state is saved on a normal exit when it was marked dirty."""
    d = sim_dir()
    os.makedirs(d, exist_ok=True)
    lock = open(os.path.join(d, "state.lock"), "a+")
    try:
        fcntl.flock(lock, fcntl.LOCK_EX if write else fcntl.LOCK_SH)
        p = state_path()
        if os.path.exists(p):
            with open(p) as f:
                st = json.load(f)
        elif require:
            raise SimError("the virtual appliance is not initialised (run: simctl init)", 1)
        else:
            st = None
        s = Session(st, write)
        if st is not None and write:
            if tick(st):
                s.dirty = True
        yield s
        if write and s.dirty and s.st is not None:
            save(s.st)
            sync_dev(s.st)
            write_mountinfo(s.st)
    finally:
        fcntl.flock(lock, fcntl.LOCK_UN)
        lock.close()


def save(st):
    p = state_path()
    tmp = p + ".tmp"
    with open(tmp, "w") as f:
        json.dump(st, f, indent=1, sort_keys=True)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, p)


def now(st):
    """The appliance's clock: the real time plus the offset that `simctl set clock-offset`
    gives, so that tests move time-driven work (scrubs, resilvers, self-tests) forward
    without sleeping."""
    return time.time() + float(st["settings"].get("clock_offset", 0.0))


def tick(st):
    """Advances time-driven work (scrubs, resilvers, self-tests). True when changed."""
    changed = False
    for pool in st["pools"].values():
        scan = pool.get("scan")
        if scan and scan.get("state") == "scanning" and now(st) >= scan["end"]:
            scan["state"] = "finished"
            if scan["func"] == "resilver":
                finish_replacing(pool)
            add_event(st, "sysevent.fs.zfs.%s_finish" % scan["func"], pool["name"], when=scan["end"])
            changed = True
    for disk in st["disks"].values():
        t = disk.get("selftest")
        if t and t.get("state") == "running" and now(st) >= t["end"]:
            t["state"] = "done"
            changed = True
    if reconcile_leaves(st):
        changed = True
    for m in list(st["mappings"].values()):
        if m.get("deferred") and not mapping_in_use(st, m["name"]):
            del st["mappings"][m["name"]]
            changed = True
    return changed


def finish_replacing(pool):
    """A finished rebuild ends every replacement: the new device takes the old one's place."""
    for i, top in enumerate(pool["vdevs"]):
        if top.get("type") == "replacing":
            new = top["children"][-1]
            new["class"] = top.get("class", "normal")
            pool["vdevs"][i] = new
            continue
        for j, c in enumerate(top.get("children") or []):
            if c.get("type") == "replacing":
                top["children"][j] = c["children"][-1]


# ---------------------------------------------------------------- events

def add_event(st, cls, pool=None, vdev=None, when=None):
    eid = st["next_eid"]
    st["next_eid"] = eid + 1
    st["events"].append({"eid": eid, "time": when or time.time(), "class": cls,
                         "pool": pool, "vdev": vdev})
    if len(st["events"]) > 1000:
        st["events"] = st["events"][-1000:]


def add_uevent(st, action, devpath, subsystem="block"):
    seq = st["next_useq"]
    st["next_useq"] = seq + 1
    st["uevents"].append({"seq": seq, "time": time.time(), "action": action, "devpath": devpath,
                          "subsystem": subsystem})
    if len(st["uevents"]) > 500:
        st["uevents"] = st["uevents"][-500:]


# ---------------------------------------------------------------- identities

def new_uuid():
    return str(uuidlib.uuid4())


def new_guid():
    return str(random.getrandbits(63) | (1 << 62))


def short_hex(n):
    return "".join(random.choice("0123456789abcdef") for _ in range(n))


def human_model(transport):
    return {"sata": "TVL HD4000-S", "usb": "USB Flash Disk", "nvme": "TVL NV1000"}[transport]


def next_disk_name(st, transport):
    used = set(st["disks"].keys())
    if transport == "nvme":
        i = 0
        while "nvme%dn1" % i in used:
            i += 1
        return "nvme%dn1" % i
    letters = "abcdefghijklmnopqrstuvwxyz"
    for a in letters:
        if "sd" + a not in used:
            return "sd" + a
    for a in letters:
        for b in letters:
            if "sd" + a + b not in used:
                return "sd" + a + b
    raise SimError("no free disk name")


def make_disk(st, slot, transport="sata", size=None, model=None, name=None):
    n = st["next_serial"]
    st["next_serial"] = n + 1
    transport = transport or "sata"
    if name is None or name in st["disks"]:
        name = next_disk_name(st, transport)
    serial = "TVL%s%05d" % ({"sata": "S", "usb": "U", "nvme": "N"}[transport], n)
    disk = {
        "name": name,
        "slot": slot,
        "transport": transport,
        "vendor": {"sata": "ATA     ", "usb": "Generic ", "nvme": None}[transport],
        "model": model or human_model(transport),
        "rev": {"sata": "SC60", "usb": "1.00", "nvme": "2B2QEXM7"}[transport],
        "serial": serial,
        "wwn": "0x5000c500%08x" % (0xa1b20000 + n),
        "size": int(size or (DEFAULT_DISK_SIZE if transport != "usb" else 32010928128)),
        "rotational": transport == "sata",
        "power": "active/idle",
        "failed": False,
        "smart_enabled": True,
        "smart": {"power_on_hours": 1200 + n * 7, "power_cycles": 40 + n, "temperature": 34 + n % 5,
                  "reallocated": 0, "pending": 0, "seek_error_value": 100},
        "selftest": None,
        "pttype": None,
        "ptuuid": None,
        "partitions": [],
        "fs": None,
    }
    return disk


# ---------------------------------------------------------------- topology

def bay_hctl(slot):
    """The SCSI address of a bay's SATA port: bay N sits on host N-1."""
    return "%d:0:0:0" % max(int(slot or 0) - 1, 0)


def hctl_of(disk):
    if disk["transport"] == "sata":
        return bay_hctl(disk.get("slot"))
    if disk["transport"] == "usb":
        return "%d:0:0:0" % (6 + int(disk["name"][2:3] and (ord(disk["name"][2]) - 97) % 4))
    return None


def devpath_of(disk):
    name = disk["name"]
    if disk["transport"] == "sata":
        h = max(int(disk.get("slot") or 0) - 1, 0)
        return "/devices/pci0000:00/0000:00:17.0/ata%d/host%d/target%d:0:0/%d:0:0:0/block/%s" % (h + 1, h, h, h, name)
    if disk["transport"] == "usb":
        return "/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/%s" % name
    ctrl = name.split("n")[0] if name.startswith("nvme") else name
    idx = int(ctrl[4:] or 0)
    return "/devices/pci0000:00/0000:00:1c.%d/0000:%02x:00.0/nvme/%s/%s" % (4 + idx, 4 + idx, ctrl, name)


def part_name(disk_name, number):
    if disk_name[-1].isdigit():
        return "%sp%d" % (disk_name, number)
    return "%s%d" % (disk_name, number)


def by_id_names(disk):
    if not disk.get("transport"):
        return ["mmc-TVL032G_%s" % disk["serial"]]
    model = (disk["model"] or "").strip().replace(" ", "_")
    if disk["transport"] == "sata":
        return ["ata-%s_%s" % (model, disk["serial"]), "wwn-%s" % disk["wwn"]]
    if disk["transport"] == "usb":
        vendor = (disk["vendor"] or "").strip().replace(" ", "_")
        return ["usb-%s_%s_%s-0:0" % (vendor, model, disk["serial"])]
    return ["nvme-%s_%s" % (model, disk["serial"]), "nvme-eui.%s" % disk["wwn"][2:].rjust(16, "0")]


def by_path_name(disk):
    if not disk.get("transport"):
        return "platform-80c00000.mmc"
    if disk["transport"] == "sata":
        return "pci-0000:00:17.0-ata-%d" % int(disk.get("slot") or 1)
    if disk["transport"] == "usb":
        return "pci-0000:00:14.0-usb-0:1:1.0-scsi-0:0:0:0"
    return "pci-0000:%s-nvme-1" % devpath_of(disk).split("/")[3].split(":", 1)[1]


def present_disks(st):
    return [d for d in st["disks"].values()]


def find_disk_by_serial(st, serial):
    for d in st["disks"].values():
        if d["serial"] == serial:
            return d
    return None


def mapping_parent(st, m):
    """(disk, partition or None) that hold a mapping, or (None, None) when gone."""
    for d in st["disks"].values():
        if d.get("fs") and d["fs"].get("type") == "crypto_LUKS" and d["fs"].get("uuid") == m["uuid"]:
            return d, None
        for p in d["partitions"]:
            if p.get("fs") and p["fs"].get("type") == "crypto_LUKS" and p["fs"].get("uuid") == m["uuid"]:
                return d, p
    return None, None


def dm_name(m):
    return "dm-%d" % m["dm"]


def nodes(st):
    """Every block device node of the appliance: name -> descriptor.

    A descriptor has kind ("disk", "part", "crypt", "zvol"), the owning disk, and
    the partition or mapping it stands for."""
    out = {}
    for d in st["disks"].values():
        out[d["name"]] = {"kind": "disk", "disk": d, "name": d["name"]}
        for p in d["partitions"]:
            n = part_name(d["name"], p["number"])
            out[n] = {"kind": "part", "disk": d, "part": p, "name": n}
    for m in st["mappings"].values():
        d, p = mapping_parent(st, m)
        if d is None:
            continue
        out[m["name"]] = {"kind": "crypt", "disk": d, "part": p, "map": m, "name": m["name"]}
    for name, ds in st["datasets"].items():
        if ds.get("type") == "volume" and pool_imported(st, name):
            zd = "zd%d" % ds["zd"]
            out[zd] = {"kind": "zvol", "dataset": name, "ds": ds, "name": zd}
    return out


def node_fs(node):
    if node["kind"] == "disk":
        return node["disk"].get("fs")
    if node["kind"] == "part":
        return node["part"].get("fs")
    if node["kind"] == "crypt":
        return node["map"].get("fs")
    return None


def set_node_fs(node, fs):
    if node["kind"] == "disk":
        node["disk"]["fs"] = fs
    elif node["kind"] == "part":
        node["part"]["fs"] = fs
    elif node["kind"] == "crypt":
        node["map"]["fs"] = fs
    else:
        raise SimError("cannot write a signature to %s" % node["name"])


def node_size(node):
    if node["kind"] == "disk":
        return node["disk"]["size"]
    if node["kind"] == "part":
        return node["part"]["end"] - node["part"]["start"]
    if node["kind"] == "crypt":
        base = node["part"]["end"] - node["part"]["start"] if node["part"] else node["disk"]["size"]
        return base - LUKS_HEADER
    return int(node["ds"]["props"].get("volsize", 0))


def node_links(st, node):
    """Appliance paths of the links under /dev that point at a node."""
    links = []
    k = node["kind"]
    if k == "disk":
        d = node["disk"]
        links += ["/dev/disk/by-id/" + n for n in by_id_names(d)]
        links.append("/dev/disk/by-path/" + by_path_name(d))
    elif k == "part":
        d, p = node["disk"], node["part"]
        links += ["/dev/disk/by-id/%s-part%d" % (n, p["number"]) for n in by_id_names(d)]
        links.append("/dev/disk/by-path/%s-part%d" % (by_path_name(d), p["number"]))
        if p.get("partuuid"):
            links.append("/dev/disk/by-partuuid/" + p["partuuid"])
        if p.get("partlabel"):
            links.append("/dev/disk/by-partlabel/" + p["partlabel"])
    elif k == "crypt":
        m = node["map"]
        links.append("/dev/mapper/" + m["name"])
        links.append("/dev/disk/by-id/dm-name-" + m["name"])
        links.append("/dev/disk/by-id/dm-uuid-CRYPT-LUKS2-%s-%s" % (m["uuid"].replace("-", ""), m["name"]))
    elif k == "zvol":
        links.append("/dev/zvol/" + node["dataset"])
    fs = node_fs(node)
    if fs and fs.get("uuid") and fs.get("type") not in ("zfs_member",):
        links.append("/dev/disk/by-uuid/" + fs["uuid"])
    if fs and fs.get("label") and fs.get("type") not in ("zfs_member", "crypto_LUKS"):
        links.append("/dev/disk/by-label/" + fs["label"].replace("/", "\\x2f").replace(" ", "\\x20"))
    return links


def node_file(node):
    if node["kind"] == "crypt":
        return "/dev/" + dm_name(node["map"])
    return "/dev/" + node["name"]


def resolve(st, arg, ns=None):
    """The node that a device argument names: a kernel name, /dev/<name>, a link
    under /dev, or the same under the root. Raises KeyError when there is none."""
    ns = ns if ns is not None else nodes(st)
    if not arg:
        raise KeyError(arg)
    a = appliance(arg) if arg.startswith("/") else arg
    if not a.startswith("/"):
        if a in ns:
            return ns[a]
        for prefix in ("/dev/", "/dev/disk/by-id/", "/dev/mapper/"):
            try:
                return resolve(st, prefix + a, ns)
            except KeyError:
                pass
        raise KeyError(arg)
    a = os.path.normpath(a)
    for node in ns.values():
        if node_file(node) == a:
            return node
        if node["kind"] == "crypt" and a == "/dev/mapper/" + node["name"]:
            return node
    for node in ns.values():
        if a in node_links(st, node):
            return node
    raise KeyError(arg)


def mapping_in_use(st, name):
    """Whether an imported pool holds the mapping open. ZFS lets go of a member that
    was removed, faulted or taken offline."""
    for pool in st["pools"].values():
        if not pool.get("imported"):
            continue
        for leaf in iter_leaves(pool):
            if leaf.get("map") == name and leaf.get("state") not in ("REMOVED", "UNAVAIL", "FAULTED", "OFFLINE"):
                return True
    return False


# ---------------------------------------------------------------- pool helpers used here

def iter_tops(pool):
    return list(pool["vdevs"])


def iter_leaves(pool):
    """Every leaf of a pool (also members of spare and replacing groups)."""
    out = []

    def walk(v):
        if v.get("children"):
            for c in v["children"]:
                walk(c)
        else:
            out.append(v)
    for v in pool["vdevs"]:
        walk(v)
    return out


def pool_imported(st, dataset_name):
    pool = st["pools"].get(dataset_name.split("/")[0].split("@")[0])
    return bool(pool and pool.get("imported"))


def leaf_present(st, leaf):
    """Whether the device behind a leaf is there and readable."""
    if leaf.get("map"):
        m = st["mappings"].get(leaf["map"])
        if not m:
            return False
        d, _ = mapping_parent(st, m)
        return d is not None and not d.get("failed")
    d = find_disk_by_serial(st, leaf.get("serial"))
    return d is not None and not d.get("failed")


def leaf_failed(st, leaf):
    if leaf.get("map"):
        m = st["mappings"].get(leaf["map"])
        d, _ = mapping_parent(st, m) if m else (None, None)
    else:
        d = find_disk_by_serial(st, leaf.get("serial"))
    return bool(d and d.get("failed"))


def reconcile_leaves(st):
    """Marks leaves of imported pools whose device vanished or failed."""
    changed = False
    for pool in st["pools"].values():
        if not pool.get("imported"):
            continue
        for leaf in iter_leaves(pool):
            if leaf.get("state") in ("ONLINE", "AVAIL", "INUSE"):
                if leaf_failed(st, leaf):
                    leaf["state"] = "FAULTED"
                    leaf["errors"] = 18
                    add_event(st, "resource.fs.zfs.statechange", pool["name"], leaf["name"])
                    changed = True
                elif not leaf_present(st, leaf):
                    leaf["state"] = "REMOVED" if leaf.get("state") == "ONLINE" else "UNAVAIL"
                    add_event(st, "resource.fs.zfs.removed", pool["name"], leaf["name"])
                    changed = True
    return changed


# ---------------------------------------------------------------- device nodes on disk

def sync_dev(st):
    """Makes the files and links under $TARVELLE_ROOT/dev match the state."""
    r = root()
    want_files = set()
    want_links = {}
    for node in nodes(st).values():
        f = node_file(node)
        want_files.add(f)
        for link in node_links(st, node):
            if link not in want_links:
                want_links[link] = f
    want_files.add("/dev/mmcblk0")
    want_files.add("/dev/mmcblk0p1")
    want_files.add("/dev/mmcblk0p2")
    old = set(st.get("dev_nodes", []))
    new = set(want_files) | set(want_links.keys())
    for p in sorted(old - new, key=len, reverse=True):
        hp = r + p
        try:
            if os.path.islink(hp) or os.path.isfile(hp):
                os.unlink(hp)
        except OSError:
            pass
    for f in want_files:
        hp = r + f
        os.makedirs(os.path.dirname(hp), exist_ok=True)
        if os.path.islink(hp):
            os.unlink(hp)
        if not os.path.exists(hp):
            open(hp, "a").close()
    # A volume's device file has the volume's size, sparse, so that a block-device
    # user (the iSCSI target daemon) sees a disk of that size.
    for node in nodes(st).values():
        if node["kind"] == "zvol":
            hp = r + node_file(node)
            size = node_size(node)
            try:
                if os.path.isfile(hp) and os.path.getsize(hp) != size:
                    os.truncate(hp, size)
            except OSError:
                pass
    for link, target in want_links.items():
        hp = r + link
        os.makedirs(os.path.dirname(hp), exist_ok=True)
        rel = os.path.relpath(r + target, os.path.dirname(hp))
        try:
            if os.path.islink(hp) and os.readlink(hp) == rel:
                continue
            if os.path.lexists(hp):
                os.unlink(hp)
            os.symlink(rel, hp)
        except OSError:
            pass
    st["dev_nodes"] = sorted(new)
    # The saved list must match what is on disk; save again only when it changed.
    if old != new:
        save(st)


MOUNTINFO = "/proc/self/mountinfo"
SYSTEM_MOUNTS = [("/dev/mmcblk0p2", "/", "ext4", "179:2"), ("/dev/mmcblk0p1", "/boot/efi", "vfat", "179:1")]


def mountinfo_escape(path):
    """The kernel's escapes of a mountinfo path field: blank, tab, line end, backslash."""
    out = []
    for ch in path:
        out.append("\\%03o" % ord(ch) if ch in " \t\n\\" else ch)
    return "".join(out)


def write_mountinfo(st):
    """Keeps $TARVELLE_ROOT/proc/self/mountinfo in the kernel's format: the system
    disk's mounts, then mounted datasets, then mounted virtual devices (mount points
    as appliance paths), so the system's one mount-table reader serves both worlds."""
    rows = list(SYSTEM_MOUNTS)
    for name in sorted(st.get("datasets", {})):
        ds = st["datasets"][name]
        if ds.get("mounted"):
            rows.append((name, appliance(ds["mounted"]), "zfs", "0:%d" % (40 + len(rows))))
    for dev, m in sorted(st.get("mounts", {}).items()):
        rows.append((dev, appliance(m["target"]), m.get("fstype") or "auto", "8:%d" % len(rows)))
    lines = []
    for i, (src, target, fstype, majmin) in enumerate(rows):
        mid = 21 + i
        parent = 1 if target == "/" else 21
        opts = "rw,noatime" if fstype == "zfs" else "rw,relatime"
        lines.append("%d %d %s / %s %s shared:%d - %s %s rw" % (
            mid, parent, majmin, mountinfo_escape(target), opts, i + 1, fstype, mountinfo_escape(src)))
    path = host(MOUNTINFO)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write("".join(line + "\n" for line in lines))
    os.replace(tmp, path)


# ---------------------------------------------------------------- default appliance

# The bays of the virtual case.
BAYS = (1, 2, 3, 4)
BOARD_CONFIG = "/oem/board-config"


def write_board_config():
    """The board configuration the factory writes on the OEM partition: the built-in
    names of the system and the case's bays at their SATA ports, so the system
    numbers a disk by the bay it sits in. A configuration already there (one the
    factory route stored) is kept."""
    path = host(BOARD_CONFIG)
    if os.path.exists(path):
        return
    lines = ["main-board:", "  name: Tarvelle", "  homepage: https://www.tarvelle.com",
             "  brandName: Tarvelle", "  brandNameEn: Tarvelle", "  manufacturer:", "    name: Tarvelle",
             "  sata:"]
    for slot in BAYS:
        lines += ['    - hctl: "%s"' % bay_hctl(slot), "      slotNum: %d" % slot]
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write("".join(line + "\n" for line in lines))
    os.chmod(tmp, 0o664)
    os.replace(tmp, path)


def init_state():
    st = empty_state()
    for slot in BAYS:
        d = make_disk(st, slot, "sata")
        st["disks"][d["name"]] = d
    st["dmi"] = {
        "system_manufacturer": "Tarvelle",
        "system_product": "TV-4 Bay",
        "system_version": "1.0",
        "system_serial": "TV4%s" % short_hex(9).upper(),
        "system_uuid": new_uuid(),
        "board_manufacturer": "Tarvelle",
        "board_product": "TVB-N5105",
        "board_serial": "TVB%s" % short_hex(9).upper(),
    }
    return st


def write_hwmon():
    """A hardware-monitor tree under the root: CPU sensors and the super-I/O chip
    with two fan headers (fan1 connected, fan2 empty) and three temperature
    channels. Existing files are kept, so the program's writes survive."""
    base = host("/sys/class/hwmon")
    files = {
        "hwmon0": {"name": "acpitz", "temp1_input": "27800", "temp1_crit": "119000"},
        "hwmon1": {"name": "coretemp", "temp1_input": "41000", "temp1_max": "105000",
                   "temp1_crit": "105000", "temp1_label": "Package id 0",
                   "temp2_input": "39000", "temp2_max": "105000", "temp2_label": "Core 0"},
        "hwmon2": {"name": "it8613", "fan1_input": "1180", "fan2_input": "0",
                   "fan1_min": "0", "fan2_min": "0",
                   "pwm1": "128", "pwm1_enable": "2", "pwm1_auto_channels_temp": "1",
                   "pwm2": "128", "pwm2_enable": "2", "pwm2_auto_channels_temp": "2",
                   "temp1_input": "38000", "temp1_max": "100000", "temp1_type": "4",
                   "temp2_input": "45000", "temp2_max": "100000", "temp2_type": "4",
                   "temp3_input": "32000", "temp3_max": "100000", "temp3_type": "4",
                   "in0_input": "1044"},
    }
    for d, fs in files.items():
        p = os.path.join(base, d)
        os.makedirs(p, exist_ok=True)
        for name, value in fs.items():
            fp = os.path.join(p, name)
            if not os.path.exists(fp):
                with open(fp, "w") as f:
                    f.write(value + "\n")


# ---------------------------------------------------------------- output helpers

def fail(message, code=1):
    raise SimError(message, code)


def run_locked(fn, args, changes):
    """Runs fn(state, args) in a locked session. The state is saved when the command
    changes it and succeeds, or fails with an error that keeps its changes."""
    pending = None
    with session() as s:
        try:
            code = fn(s.st, args)
        except SimError as e:
            if not e.commit:
                raise
            pending = e
        if changes:
            s.dirty = True
    if pending is not None:
        raise pending
    return code


def run_main(fn):
    """Runs a stand-in's main function and turns SimError into stderr and exit code."""
    try:
        code = fn(sys.argv[1:])
    except SimError as e:
        if e.message:
            sys.stderr.write(e.message.rstrip("\n") + "\n")
        code = e.code
    except BrokenPipeError:
        code = 0
    sys.stdout.flush()
    sys.exit(code or 0)
