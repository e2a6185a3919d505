"""ZFS of the virtual appliance: the `zpool` and `zfs` stand-ins.

Pools are built from the virtual disks of the state (simstate). A dataset that is
mounted keeps its files in the real folder of its mount point under the root; an
unmounted one keeps them under $TARVELLE_ROOT/sim/zfs/<guid>, so export and import
move the files away and back. Snapshots are copies of a dataset's folder with a
manifest of inode numbers, which is what rollback restores and diff compares.
Outputs follow the real programs' layouts (status tree, -H tabs, -p exact numbers).
"""

import getopt
import os
import shutil
import sys
import time

import simstate as S
from simstate import SimError, fail

KIB = 1024
SUFFIXES = "BKMGTPE"

POOL_PROPS_DEFAULT = {
    "ashift": "0", "autotrim": "off", "autoexpand": "off", "autoreplace": "off",
    "failmode": "wait", "cachefile": "-", "comment": "-", "delegation": "on",
    "listsnapshots": "off", "multihost": "off", "readonly": "off", "bootfs": "-",
}
POOL_READONLY = {"size", "free", "allocated", "capacity", "health", "guid", "fragmentation",
                 "dedupratio", "expandsize", "freeing", "leaked", "checkpoint", "version", "altroot",
                 "load_guid"}

INHERITABLE = {"mountpoint", "compression", "atime", "xattr", "acltype", "recordsize", "sync",
               "logbias", "primarycache", "secondarycache", "readonly", "checksum", "dedup",
               "relatime", "snapdir", "exec", "setuid", "devices", "dnodesize"}
DS_DEFAULTS = {
    "compression": "off", "atime": "on", "relatime": "off", "xattr": "on", "acltype": "off",
    "recordsize": "131072", "sync": "standard", "logbias": "latency", "primarycache": "all",
    "secondarycache": "all", "readonly": "off", "canmount": "on", "checksum": "on", "dedup": "off",
    "quota": "0", "refquota": "0", "reservation": "0", "refreservation": "0", "snapdir": "hidden",
    "exec": "on", "setuid": "on", "devices": "on", "dnodesize": "legacy", "volblocksize": "16384",
}
NUMERIC = {"quota", "refquota", "reservation", "refreservation", "recordsize", "volsize", "volblocksize"}
ONOFF = {"atime", "relatime", "readonly", "exec", "setuid", "devices"}
CHOICES = {
    "compression": {"on", "off", "lz4", "gzip", "zle", "lzjb", "zstd"} | {"gzip-%d" % i for i in range(1, 10)},
    "canmount": {"on", "off", "noauto"},
    "xattr": {"on", "off", "sa", "dir"},
    "acltype": {"off", "noacl", "posixacl", "posix", "nfsv4"},
    "sync": {"standard", "always", "disabled"},
    "logbias": {"latency", "throughput"},
    "primarycache": {"all", "none", "metadata"},
    "secondarycache": {"all", "none", "metadata"},
    "checksum": {"on", "off", "fletcher4", "sha256", "sha512", "blake3"},
    "dedup": {"on", "off", "verify", "sha256"},
    "snapdir": {"hidden", "visible"},
    "dnodesize": {"legacy", "auto", "1k", "2k", "4k", "8k", "16k"},
}
LIST_COLUMNS = {"name", "used", "available", "avail", "referenced", "refer", "mountpoint", "quota",
                "creation", "type", "compression", "mounted", "origin", "volsize", "canmount", "guid",
                "reservation", "recordsize", "atime", "xattr", "acltype", "usedbysnapshots",
                "usedbydataset", "usedbychildren", "written", "logicalused", "refquota",
                "refreservation", "readonly", "sync", "logbias", "primarycache", "compressratio",
                "volblocksize", "checksum", "dedup", "relatime", "snapdir", "exec", "setuid", "devices",
                "secondarycache", "dnodesize"}
ALIASES = {"avail": "available", "refer": "referenced", "lused": "logicalused", "ratio": "compressratio"}
EMPTY_DS_BYTES = 24576
EMPTY_VOL_BYTES = 57344


# ---------------------------------------------------------------- numbers

def parse_size(text):
    """A zfs size ("10G", "1.5T", "4096", "100B", "none") in bytes; None when invalid."""
    t = text.strip()
    if not t:
        return None
    num = t.rstrip("BbKkMmGgTtPpEeIi")
    suffix = t[len(num):].upper().replace("I", "")
    try:
        value = float(num)
    except ValueError:
        return None
    if suffix.endswith("B") and len(suffix) == 2:
        suffix = suffix[0]
    if suffix in ("", "B"):
        mult = 1
    elif len(suffix) == 1 and suffix in SUFFIXES:
        mult = 1024 ** SUFFIXES.index(suffix)
    else:
        return None
    if value < 0:
        return None
    return int(value * mult)


def nicenum(n):
    """The way zfs prints sizes: 0B, 512B, 96K, 1.23G, 12.3G, 123G."""
    n = int(n)
    if n < 1024:
        return "%dB" % n
    i = 0
    v = float(n)
    while v >= 1024 and i < len(SUFFIXES) - 1:
        v /= 1024
        i += 1
    if n % (1024 ** i) == 0:
        return "%d%s" % (int(v), SUFFIXES[i])
    for prec in (2, 1, 0):
        s = "%.*f%s" % (prec, v, SUFFIXES[i])
        if len(s) <= 5:
            return s
    return "%d%s" % (int(v), SUFFIXES[i])


def ctime_text(t):
    return time.strftime("%a %b %e %H:%M %Y", time.localtime(t))


def status_time(t):
    return time.strftime("%a %b %d %H:%M:%S %Y", time.localtime(t))


def duration(sec):
    sec = int(sec)
    return "%02d:%02d:%02d" % (sec // 3600, sec % 3600 // 60, sec % 60)


def print_table(rows, headers, scripted, right=()):
    if scripted:
        for r in rows:
            sys.stdout.write("\t".join(r) + "\n")
        return
    widths = [len(h) for h in headers]
    for r in rows:
        for i, c in enumerate(r):
            widths[i] = max(widths[i], len(c))
    lines = [headers] + rows
    for r in lines:
        cells = []
        for i, c in enumerate(r):
            last = i == len(r) - 1
            if headers[i].lower() in right:
                cells.append(c.rjust(widths[i]))
            elif last:
                cells.append(c)
            else:
                cells.append(c.ljust(widths[i]))
        sys.stdout.write("  ".join(cells).rstrip() + "\n")


# ---------------------------------------------------------------- pool layout

def group_name(pool, top):
    """The name that status shows for a top-level vdev."""
    if top.get("children") and top["type"] in ("spare", "replacing"):
        return "%s-%d" % (top["type"], top.get("index", 0))
    if top.get("children") and top["type"] in ("mirror", "raidz1", "raidz2", "raidz3"):
        idx = 0
        for v in pool["vdevs"]:
            if v is top:
                break
            if v["class"] in ("normal", "logs"):
                idx += 1
        return "%s-%d" % (top["type"], idx)
    return top["name"]


def parity(top):
    return {"raidz1": 1, "raidz2": 2, "raidz3": 3}.get(top["type"], 0)


def vdev_state(v):
    """State of a vdev from its leaves."""
    kids = v.get("children")
    if not kids:
        return v["state"]
    states = [vdev_state(c) for c in kids]
    bad = sum(1 for s in states if s not in ("ONLINE",))
    if v["type"] in ("mirror", "spare", "replacing"):
        if bad == 0:
            return "ONLINE"
        return "DEGRADED" if bad < len(states) else "UNAVAIL"
    p = parity(v)
    if bad == 0:
        return "ONLINE"
    return "DEGRADED" if bad <= p else "UNAVAIL"


def pool_state(pool):
    if pool.get("suspended"):
        return "SUSPENDED"
    state = "ONLINE"
    for top in pool["vdevs"]:
        s = vdev_state(top)
        if top["class"] == "normal":
            if s in ("UNAVAIL", "FAULTED", "REMOVED", "OFFLINE"):
                return "SUSPENDED" if pool.get("imported") else "UNAVAIL"
            if s == "DEGRADED":
                state = "DEGRADED"
        elif top["class"] == "logs" and s != "ONLINE":
            state = "DEGRADED"
    return state


def top_capacity(top):
    """(raw size, usable size) of a top-level vdev in bytes."""
    kids = top.get("children") or [top]
    sizes = [k.get("size", 0) for k in kids]
    m = min(sizes) if sizes else 0
    if top["type"] == "mirror":
        return m, m
    if top["type"].startswith("raidz"):
        return m * len(kids), m * (len(kids) - parity(top))
    return top.get("size", 0), top.get("size", 0)


def pool_sizes(pool):
    raw = usable = 0
    for top in pool["vdevs"]:
        if top["class"] != "normal":
            continue
        r, u = top_capacity(top)
        raw += r
        usable += u
    # ZFS keeps labels, metaslab overhead and the slop space out of reach.
    return int(raw * 0.99) // 4096 * 4096, int(usable * 0.965) // 4096 * 4096


# ---------------------------------------------------------------- devices for pools

def node_key(node):
    if node["kind"] == "disk":
        return ("disk", node["disk"]["serial"])
    if node["kind"] == "part":
        return ("part", node["disk"]["serial"], node["part"]["number"])
    if node["kind"] == "crypt":
        return ("map", node["name"])
    return ("zvol", node["name"])


def leaf_keys(leaf):
    if leaf.get("map"):
        return [("map", leaf["map"])]
    if leaf.get("partnum"):
        return [("part", leaf["serial"], leaf["partnum"])]
    # a whole disk that ZFS partitioned: the disk and its data partition
    return [("disk", leaf["serial"]), ("part", leaf["serial"], 1)]


def owner_pool(st, node, skip=None):
    key = node_key(node)
    for pool in st["pools"].values():
        if pool["name"] == skip:
            continue
        for leaf in S.iter_leaves(pool):
            if key in leaf_keys(leaf):
                return pool
    return None


def check_free(st, node, force, path, problems, hard):
    """Collects why a device cannot join a pool, as zpool words it."""
    p = owner_pool(st, node)
    if p:
        hard.append("%s is part of %s pool '%s'" % (path, "active" if p.get("imported") else "exported", p["name"]))
        return
    if node["kind"] == "zvol":
        hard.append("%s is a ZFS volume" % path)
        return
    fs = S.node_fs(node)
    if node["kind"] in ("disk", "part") and fs and fs.get("type") == "crypto_LUKS":
        for m in st["mappings"].values():
            if m["uuid"] == fs.get("uuid"):
                hard.append("cannot open '%s': Device or resource busy" % path)
                return
    mounted = [mp for dev, mp in st.get("mounts", {}).items() if dev == S.node_file(node)]
    if mounted:
        hard.append("%s is currently mounted on %s" % (path, mounted[0]))
        return
    if force:
        return
    if fs and fs.get("type") not in (None, "zfs_member"):
        problems.append("%s contains a filesystem of type '%s'" % (path, fs["type"]))
    elif node["kind"] == "disk":
        for part in node["disk"]["partitions"]:
            pfs = part.get("fs")
            if pfs and pfs.get("type") != "zfs_member":
                problems.append("%s%s contains a filesystem of type '%s'" % (
                    path, "-part%d" % part["number"] if "by-id" in path else str(part["number"]), pfs["type"]))
                break


def make_leaf(st, arg, pool_name, force, problems, hard, ns):
    try:
        node = S.resolve(st, arg, ns)
    except KeyError:
        hard.append("cannot resolve path '%s'" % arg)
        return None
    check_free(st, node, force, arg, problems, hard)
    leaf = {"type": "disk", "name": os.path.basename(S.appliance(arg)) if arg.startswith("/") else arg,
            "path": arg if arg.startswith("/") else S.node_file(node), "guid": S.new_guid(),
            "state": "ONLINE", "errors": 0, "size": S.node_size(node), "node": node}
    if node["kind"] == "crypt":
        leaf["map"] = node["name"]
    elif node["kind"] == "part":
        leaf["serial"] = node["disk"]["serial"]
        leaf["partnum"] = node["part"]["number"]
    elif node["kind"] == "disk":
        leaf["serial"] = node["disk"]["serial"]
    return leaf


def label_leaf(st, leaf, pool):
    """Writes the ZFS label onto a new member (a whole disk gets partitions 1 and 9)."""
    node = leaf.pop("node")
    sig = {"type": "zfs_member", "uuid": pool["guid"], "label": pool["name"], "ver": "5000"}
    if node["kind"] == "disk":
        d = node["disk"]
        d["fs"] = None
        d["pttype"] = "gpt"
        d["ptuuid"] = S.new_uuid()
        end9 = d["size"] - 1 * S.MIB
        d["partitions"] = [
            {"number": 1, "start": 1 * S.MIB, "end": end9 - 8 * S.MIB, "fs": sig,
             "partlabel": "zfs-%s" % S.short_hex(16), "partuuid": S.new_uuid()},
            {"number": 9, "start": end9 - 8 * S.MIB, "end": end9, "fs": None,
             "partlabel": None, "partuuid": S.new_uuid()},
        ]
        leaf["size"] = end9 - 9 * S.MIB
    else:
        S.set_node_fs(node, sig)


def parse_vdev_spec(st, args, pool_name, force, ns, allow_classes=True):
    """Turns the vdev arguments into top-level entries (not yet labelled)."""
    tops = []
    problems, hard = [], []
    cls = "normal"
    i = 0
    kinds = {"mirror": "mirror", "raidz": "raidz1", "raidz1": "raidz1", "raidz2": "raidz2", "raidz3": "raidz3"}
    classes = {"log": "logs", "logs": "logs", "cache": "cache", "spare": "spares", "spares": "spares"}
    while i < len(args):
        a = args[i]
        if a in classes:
            cls = classes[a]
            i += 1
            continue
        if a in ("special", "dedup", "draid"):
            fail("invalid vdev layout: '%s' is not supported here" % a)
        if a in kinds:
            typ = kinds[a]
            i += 1
            members = []
            while i < len(args) and args[i] not in kinds and args[i] not in classes:
                members.append(args[i])
                i += 1
            need = 2 if typ == "mirror" else parity({"type": typ}) + 1
            if len(members) < need:
                fail("invalid vdev layout: %s requires at least %d devices" % (
                    "raidz" if typ.startswith("raidz") else typ, need))
            if cls in ("cache", "spares"):
                fail("invalid vdev layout: %s devices cannot be grouped" % cls)
            kids = [make_leaf(st, m, pool_name, force, problems, hard, ns) for m in members]
            tops.append({"type": typ, "class": cls, "guid": S.new_guid(), "state": "ONLINE",
                         "errors": 0, "children": kids})
            continue
        leaf = make_leaf(st, a, pool_name, force, problems, hard, ns)
        if leaf:
            leaf["class"] = cls
            tops.append(leaf)
        i += 1
    seen = set()
    for top in tops:
        for leaf in (top.get("children") or [top]):
            if leaf is None:
                continue
            k = S.node_file(leaf["node"]) if "node" in leaf else leaf["name"]
            if k in seen:
                hard.append("%s is specified more than once" % leaf["path"])
            seen.add(k)
    if hard:
        fail("invalid vdev layout\nthe following errors must be manually repaired:\n" + "\n".join(hard))
    if problems:
        fail("invalid vdev layout\nuse '-f' to override the following errors:\n" + "\n".join(problems))
    if not tops:
        fail("missing vdev layout", 2)
    return tops


def find_vdev(pool, name):
    """(parent or None, entry) of a vdev named as status shows it, by path or guid."""
    def matches(v):
        if v.get("children"):
            return group_name(pool, v) == name or v.get("guid") == name
        return name in (v["name"], v["path"], v.get("guid"), S.appliance(name) if name.startswith("/") else None) \
            or (name.startswith("/") and S.appliance(name) == v["path"])
    for top in pool["vdevs"]:
        if matches(top):
            return None, top
        for c in top.get("children") or []:
            if matches(c):
                return top, c
            for g in c.get("children") or []:
                if matches(g):
                    return c, g
    return None, None


def open_pool(st, name, verb="open"):
    pool = st["pools"].get(name)
    if not pool or not pool.get("imported"):
        fail("cannot %s '%s': no such pool" % (verb, name))
    return pool


# ---------------------------------------------------------------- datasets

def ds_pool(name):
    return name.split("/")[0].split("@")[0]


def ds_parent(name):
    return name.rsplit("/", 1)[0] if "/" in name else None


def ds_children(st, name, recursive=True):
    out = []
    for n in st["datasets"]:
        if n.startswith(name + "/") and (recursive or "/" not in n[len(name) + 1:]):
            out.append(n)
    return sorted(out)


def prop_value(st, name, prop):
    """(value, source) of a dataset property, following inheritance."""
    ds = st["datasets"][name]
    local = ds["props"]
    if prop in local:
        return local[prop], "local"
    if prop == "mountpoint":
        if ds["type"] == "volume":
            return "-", "-"
        parent = ds_parent(name)
        if parent is None:
            return "/" + name, "default"
        pv, psrc = prop_value(st, parent, "mountpoint")
        if pv in ("none", "legacy"):
            return pv, "inherited from %s" % (parent if psrc in ("local",) else psrc.replace("inherited from ", ""))
        src = parent if psrc == "local" else (psrc.replace("inherited from ", "") if psrc.startswith("inherited") else None)
        return pv.rstrip("/") + "/" + name[len(parent) + 1:], ("inherited from %s" % src) if src else "default"
    if prop in INHERITABLE:
        p = ds_parent(name)
        while p is not None:
            if prop in st["datasets"][p]["props"]:
                return st["datasets"][p]["props"][prop], "inherited from %s" % p
            p = ds_parent(p)
    if prop in DS_DEFAULTS:
        return DS_DEFAULTS[prop], "default"
    return "-", "-"


def mount_dir(st, name):
    """Host folder where a dataset would be mounted, or None."""
    ds = st["datasets"][name]
    if ds["type"] != "filesystem":
        return None
    mp, _ = prop_value(st, name, "mountpoint")
    if mp in ("none", "legacy", "-"):
        return None
    if prop_value(st, name, "canmount")[0] == "off":
        return None
    return S.host(mp)


def store_dir(ds):
    return os.path.join(S.sim_dir(), "zfs", ds["guid"])


def data_dir(st, name):
    ds = st["datasets"][name]
    if ds.get("mounted"):
        return ds["mounted"]
    return store_dir(ds)


def nested_dirs(st, name):
    """Host folders of mounted descendants that lie inside this dataset's folder."""
    out = set()
    for n, ds in st["datasets"].items():
        if n != name and ds.get("mounted"):
            out.add(ds["mounted"])
    return out


def move_tree(src, dst):
    os.makedirs(os.path.dirname(dst), exist_ok=True)
    if os.path.isdir(dst) and not os.listdir(dst):
        os.rmdir(dst)
    if os.path.lexists(dst):
        # merge: move entries one by one
        for e in os.listdir(src):
            shutil.move(os.path.join(src, e), os.path.join(dst, e))
        os.rmdir(src)
        return
    try:
        os.rename(src, dst)
    except OSError:
        shutil.move(src, dst)


def do_mount(st, name, overlay=False):
    ds = st["datasets"][name]
    if ds.get("mounted") or ds["type"] != "filesystem":
        return
    target = mount_dir(st, name)
    if target is None:
        return
    if os.path.isdir(target) and os.listdir(target) and not overlay:
        fail("cannot mount '%s': directory is not empty" % S.appliance(target))
    src = store_dir(ds)
    if os.path.isdir(src):
        move_tree(src, target)
    else:
        os.makedirs(target, exist_ok=True)
    ds["mounted"] = target


def do_unmount(st, name):
    ds = st["datasets"][name]
    if not ds.get("mounted"):
        return
    for child in reversed(ds_children(st, name)):
        do_unmount(st, child)
    src = ds["mounted"]
    dst = store_dir(ds)
    if os.path.isdir(src):
        if os.path.lexists(dst):
            shutil.rmtree(dst, ignore_errors=True)
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        try:
            os.rename(src, dst)
        except OSError:
            shutil.copytree(src, dst, symlinks=True)
            shutil.rmtree(src, ignore_errors=True)
        os.makedirs(src, exist_ok=True)
    ds["mounted"] = None


def mount_all(st, pool_name=None, under=None):
    names = sorted(n for n in st["datasets"] if (pool_name is None or ds_pool(n) == pool_name)
                   and (under is None or n == under or n.startswith(under + "/")))
    names.sort(key=lambda n: (len((mount_dir(st, n) or "").split("/")), n))
    errors = []
    for n in names:
        if prop_value(st, n, "canmount")[0] != "on":
            continue
        try:
            do_mount(st, n)
        except SimError as e:
            errors.append(e.message)
    return errors


def walk_size(top, skip):
    total = 0
    if not os.path.isdir(top):
        return 0
    for dirpath, dirnames, filenames in os.walk(top):
        dirnames[:] = [d for d in dirnames if os.path.join(dirpath, d) not in skip]
        for f in filenames:
            try:
                total += os.lstat(os.path.join(dirpath, f)).st_size
            except OSError:
                pass
    return total


def snap_used(st, key):
    """Bytes that only the snapshot still holds: files whose inode is gone from the
    live folder or whose content changed since."""
    snap = st["snapshots"][key]
    ds_name = key.split("@")[0]
    live = manifest_of(data_dir(st, ds_name), nested_dirs(st, ds_name))
    by_ino = {ent[0]: ent for ent in live.values()}
    total = 0
    for rel, ent in snap["manifest"].items():
        if ent[4]:
            continue
        cur = by_ino.get(ent[0])
        if cur is not None and cur[1] == ent[1] and cur[2] == ent[2]:
            continue
        total += ent[1]
    return total


def usage(st, name, cache):
    """(used, referenced, usedbysnapshots, usedbychildren) of a dataset in bytes."""
    if name in cache:
        return cache[name]
    ds = st["datasets"][name]
    if ds["type"] == "volume":
        refer = EMPTY_VOL_BYTES + ds.get("written", 0)
        used = refer if ds["props"].get("refreservation", "0") in ("0", "none") else max(
            refer, int(ds["props"]["refreservation"]))
        snaps = 0
        res = (used, refer, snaps, 0)
        cache[name] = res
        return res
    refer = EMPTY_DS_BYTES + walk_size(data_dir(st, name), nested_dirs(st, name))
    snaps = sum(snap_used(st, k) for k in st["snapshots"] if k.split("@")[0] == name)
    children = sum(usage(st, c, cache)[0] for c in ds_children(st, name, recursive=False))
    used = refer + snaps + children
    res_prop = int(ds["props"].get("reservation", "0") or 0)
    used = max(used, res_prop)
    res = (used, refer, snaps, children)
    cache[name] = res
    return res


def available(st, name, cache):
    pool = st["pools"][ds_pool(name)]
    _, usable = pool_sizes(pool)
    root_used = usage(st, pool["name"], cache)[0]
    avail = max(usable - root_used, 0)
    n = name
    while n is not None:
        q = int(st["datasets"][n]["props"].get("quota", "0") or 0)
        if q:
            avail = min(avail, max(q - usage(st, n, cache)[0], 0))
        n = ds_parent(n)
    ds = st["datasets"][name]
    if ds["type"] == "volume":
        return avail
    return avail


def new_dataset(st, name, typ, props):
    guid = S.new_guid()
    ds = {"type": typ, "props": props, "created": int(time.time()), "guid": guid, "mounted": None}
    if typ == "volume":
        ds["zd"] = st["next_zd"]
        st["next_zd"] += 16
    st["datasets"][name] = ds
    return ds


def destroy_dataset(st, name):
    ds = st["datasets"].pop(name)
    for key in [k for k in st["snapshots"] if k.split("@")[0] == name]:
        drop_snapshot(st, key)
    if ds.get("mounted"):
        target = ds["mounted"]
        shutil.rmtree(target, ignore_errors=True)
    shutil.rmtree(store_dir(ds), ignore_errors=True)


def drop_snapshot(st, key):
    snap = st["snapshots"].pop(key)
    shutil.rmtree(snap["store"], ignore_errors=True)


# ---------------------------------------------------------------- properties

def check_ds_prop(st, name, prop, value):
    if ":" in prop:
        return value
    if prop in ("mountpoint",):
        if value in ("none", "legacy") or value.startswith("/"):
            return value.rstrip("/") or "/"
        fail("cannot set property for '%s': 'mountpoint' must be an absolute path, 'none', or 'legacy'" % name)
    if prop in NUMERIC:
        if value == "none" and prop not in ("volsize", "recordsize", "volblocksize"):
            return "0"
        n = parse_size(value)
        if n is None:
            fail("cannot set property for '%s': bad numeric value '%s'" % (name, value))
        if prop == "recordsize" and (n < 512 or n > 16 * S.MIB or n & (n - 1)):
            fail("cannot set property for '%s': 'recordsize' must be power of 2 from 512B to 1M" % name)
        if prop in ("quota", "refquota") and 0 < n:
            used = usage(st, name, {})[0] if name in st["datasets"] else 0
            if n < used:
                fail("cannot set property for '%s': size is less than current used or reserved space" % name)
        return str(n)
    if prop in ONOFF:
        if value not in ("on", "off"):
            fail("cannot set property for '%s': '%s' must be one of 'on | off'" % (name, prop))
        return value
    if prop in CHOICES:
        if value not in CHOICES[prop]:
            fail("cannot set property for '%s': '%s' must be one of '%s'" % (
                name, prop, " | ".join(sorted(CHOICES[prop]))))
        return value
    if prop in ("type", "used", "available", "referenced", "creation", "mounted", "origin", "guid",
                "usedbysnapshots", "usedbydataset", "usedbychildren", "written", "logicalused", "compressratio"):
        fail("cannot set property for '%s': '%s' is readonly" % (name, prop))
    fail("cannot set property for '%s': invalid property '%s'" % (name, prop))


def display_prop(st, name, prop, exact, cache):
    """(value text, source) of any property of a dataset or snapshot."""
    prop = ALIASES.get(prop, prop)
    if "@" in name:
        snap = st["snapshots"][name]
        base = name.split("@")[0]
        if prop == "name":
            return name, "-"
        if prop == "type":
            return "snapshot", "-"
        if prop == "creation":
            return (str(snap["created"]) if exact else ctime_text(snap["created"])), "-"
        if prop == "used":
            v = snap_used(st, name)
            return (str(v) if exact else nicenum(v)), "-"
        if prop == "referenced":
            v = EMPTY_DS_BYTES + sum(e[1] for e in snap["manifest"].values() if not e[4])
            return (str(v) if exact else nicenum(v)), "-"
        if prop in ("available", "mountpoint", "quota", "mounted", "reservation", "volsize", "canmount",
                    "origin", "refquota", "refreservation"):
            return "-", "-"
        if prop == "guid":
            return snap["guid"], "-"
        if prop in INHERITABLE or prop in DS_DEFAULTS:
            v, _ = prop_value(st, base, prop)
            return v, "inherited from %s" % base
        return "-", "-"
    ds = st["datasets"][name]
    if prop == "name":
        return name, "-"
    if prop == "type":
        return ds["type"], "-"
    if prop == "creation":
        return (str(ds["created"]) if exact else ctime_text(ds["created"])), "-"
    if prop in ("used", "referenced", "usedbysnapshots", "usedbychildren", "usedbydataset", "written",
                "logicalused"):
        u = usage(st, name, cache)
        v = {"used": u[0], "referenced": u[1], "usedbysnapshots": u[2], "usedbychildren": u[3],
             "usedbydataset": u[1], "written": u[1], "logicalused": u[0]}[prop]
        return (str(v) if exact else nicenum(v)), "-"
    if prop == "available":
        v = available(st, name, cache)
        return (str(v) if exact else nicenum(v)), "-"
    if prop == "compressratio":
        return ("1.00" if exact else "1.00x"), "-"
    if prop == "mounted":
        if ds["type"] != "filesystem":
            return "-", "-"
        return ("yes" if ds.get("mounted") else "no"), "-"
    if prop == "origin":
        return "-", "-"
    if prop == "guid":
        return ds["guid"], "-"
    if prop == "mountpoint":
        return prop_value(st, name, "mountpoint")
    if prop == "volsize":
        if ds["type"] != "volume":
            return "-", "-"
        v = int(ds["props"]["volsize"])
        return (str(v) if exact else nicenum(v)), "local"
    if prop in ("volblocksize",) and ds["type"] != "volume":
        return "-", "-"
    if prop in ("recordsize",) and ds["type"] == "volume":
        return "-", "-"
    v, src = prop_value(st, name, prop)
    if prop in NUMERIC and v not in ("-",):
        n = int(v)
        if n == 0 and prop in ("quota", "refquota", "reservation", "refreservation"):
            return ("0" if exact else "none"), src
        return (str(n) if exact else nicenum(n)), src
    return v, src


# ---------------------------------------------------------------- zpool status

def leaf_rows(pool, v, indent, rows):
    state = vdev_state(v)
    if v.get("children") and v["type"] in ("spare", "replacing"):
        name = "%s-%d" % (v["type"], v.get("index", 0))
    else:
        name = group_name(pool, v) if v.get("children") else v["name"]
    errs = str(v.get("errors", 0)) if not v.get("children") else "0"
    note = ""
    if not v.get("children") and state in ("REMOVED", "UNAVAIL", "FAULTED"):
        note = {"REMOVED": "", "UNAVAIL": "cannot open", "FAULTED": "too many errors"}[state]
    rows.append((indent + name, state, "0", errs if state == "FAULTED" else "0", "0", note))
    for c in v.get("children") or []:
        leaf_rows(pool, c, indent + "  ", rows)


def status_text(st, pool):
    state = pool_state(pool)
    out = ["  pool: %s" % pool["name"], " state: %s" % state]
    leaves = S.iter_leaves(pool)
    lstates = {l["state"] for l in leaves}
    if state != "ONLINE" or "REMOVED" in lstates or "FAULTED" in lstates:
        if "FAULTED" in lstates:
            out.append("status: One or more devices are faulted in response to persistent errors.\n"
                       "\tSufficient replicas exist for the pool to continue functioning in a\n"
                       "\tdegraded state.")
            out.append("action: Replace the faulted device, or use 'zpool clear' to mark the device\n\trepaired.")
        elif state in ("SUSPENDED", "UNAVAIL"):
            out.append("status: One or more devices are faulted in response to IO failures.")
            out.append("action: Make sure the affected devices are connected, then run 'zpool clear'.")
            out.append("   see: https://openzfs.github.io/openzfs-docs/msg/ZFS-8000-HC")
        else:
            out.append("status: One or more devices has been removed by the administrator.\n"
                       "\tSufficient replicas exist for the pool to continue functioning in a\n"
                       "\tdegraded state.")
            out.append("action: Online the device using zpool online' or replace the device with\n"
                       "\t'zpool replace'.")
    scan = pool.get("scan")
    if not scan:
        out.append("  scan: none requested")
    elif scan["state"] == "scanning":
        frac = min(max((S.now(st) - scan["start"]) / max(scan["end"] - scan["start"], 0.001), 0), 0.99)
        left = max(scan["end"] - S.now(st), 0)
        word = "scrub" if scan["func"] == "scrub" else "resilver"
        out.append("  scan: %s in progress since %s" % (word, status_time(scan["start"])))
        out.append("\t%s / %s scanned, %s / %s issued at 1.00M/s" % (
            nicenum(int(frac * 1048576)), "1M", nicenum(int(frac * 1048576)), "1M"))
        out.append("\t0B %s, %.2f%% done, %s to go" % (
            "repaired" if word == "scrub" else "resilvered", frac * 100, duration(left + 0.999)))
    elif scan["state"] == "finished":
        if scan["func"] == "scrub":
            out.append("  scan: scrub repaired 0B in %s with 0 errors on %s" % (
                duration(scan["end"] - scan["start"]), status_time(scan["end"])))
        else:
            out.append("  scan: resilvered %s in %s with 0 errors on %s" % (
                nicenum(scan.get("bytes", 1048576)), duration(scan["end"] - scan["start"]), status_time(scan["end"])))
    else:
        out.append("  scan: scrub canceled on %s" % status_time(scan["end"]))
    out.append("config:")
    out.append("")
    rows = [(pool["name"], state, "0", "0", "0", "")]
    sections = {"logs": [], "cache": [], "spares": []}
    for top in pool["vdevs"]:
        if top["class"] == "normal":
            leaf_rows(pool, top, "  ", rows)
        else:
            sections[top["class"]].append(top)
    extra = []
    for cls in ("logs", "cache", "spares"):
        if not sections[cls]:
            continue
        extra.append((cls, None))
        for top in sections[cls]:
            if cls == "spares":
                st_ = top["state"]
                if st_ == "ONLINE":
                    st_ = "AVAIL"
                extra.append(("  " + top["name"], st_, "", "", "", "currently in use" if st_ == "INUSE" else ""))
            else:
                r = []
                leaf_rows(pool, top, "  ", r)
                extra.extend(r)
    width = max([len("NAME")] + [len(r[0]) for r in rows] + [len(r[0]) for r in extra if r[1] is not None])
    width = max(width, 10)
    out.append("\t%-*s  %-8s %5s %5s %5s" % (width, "NAME", "STATE", "READ", "WRITE", "CKSUM"))
    for r in rows:
        out.append(("\t%-*s  %-8s %5s %5s %5s  %s" % (width, r[0], r[1], r[2], r[3], r[4], r[5])).rstrip())
    for r in extra:
        if r[1] is None:
            out.append("\t" + r[0])
        elif r[2] == "":
            out.append(("\t%-*s  %-8s  %s" % (width, r[0], r[1], r[5])).rstrip())
        else:
            out.append(("\t%-*s  %-8s %5s %5s %5s  %s" % (width, r[0], r[1], r[2], r[3], r[4], r[5])).rstrip())
    out.append("")
    out.append("errors: No known data errors")
    return "\n".join(out) + "\n"


# ---------------------------------------------------------------- zpool commands

def usage_error(text):
    fail(text, 2)


def opts(args, short, long=()):
    try:
        return getopt.gnu_getopt(args, short, list(long))
    except getopt.GetoptError as e:
        opt = e.opt or ""
        usage_error("invalid option '%s'" % opt)


def zpool_create(st, args):
    o, rest = opts(args, "fno:O:m:R:t:d")
    force = any(k == "-f" for k, _ in o)
    if not rest:
        usage_error("missing pool name argument")
    name = rest[0]
    check_pool_name(name, "create")
    if name in st["pools"]:
        fail("cannot create '%s': pool already exists" % name)
    if len(rest) < 2:
        usage_error("missing vdev layout")
    pool_props = dict(POOL_PROPS_DEFAULT)
    fs_props = {}
    mountpoint = None
    for k, v in o:
        if k in ("-o", "-O"):
            if "=" not in v:
                usage_error("missing '=' for property=value argument")
            pk, pv = v.split("=", 1)
            if k == "-o":
                if pk not in POOL_PROPS_DEFAULT and not pk.startswith("feature@"):
                    fail("property '%s' is not a valid pool or vdev property" % pk, 2)
                if pk == "ashift" and pv not in [str(i) for i in range(0, 17)]:
                    fail("property 'ashift' number %s is invalid." % pv, 2)
                if pk in ("autotrim", "autoexpand", "autoreplace") and pv not in ("on", "off"):
                    fail("property '%s' must be one of 'on | off'" % pk, 2)
                if pk == "failmode" and pv not in ("wait", "continue", "panic"):
                    fail("property 'failmode' must be one of 'wait | continue | panic'", 2)
                pool_props[pk] = pv
            else:
                fs_props[pk] = pv
        elif k == "-m":
            mountpoint = v
    ns = S.nodes(st)
    tops = parse_vdev_spec(st, rest[1:], name, force, ns)
    if not any(t["class"] == "normal" for t in tops):
        fail("invalid vdev layout: at least one toplevel vdev must be specified")
    pool = {"name": name, "guid": S.new_guid(), "imported": True, "props": pool_props, "vdevs": [],
            "scan": None, "created": time.time(), "history": []}
    # the root dataset's properties are checked before anything is written
    if mountpoint is not None:
        fs_props["mountpoint"] = mountpoint
    checked = {}
    for pk, pv in fs_props.items():
        checked[pk] = check_ds_prop(st, name, pk, pv)
    for top in tops:
        for leaf in top.get("children") or [top]:
            label_leaf(st, leaf, pool)
            if top.get("children"):
                leaf["class"] = top["class"]
        if top["class"] == "spares":
            top["state"] = "AVAIL"
    pool["vdevs"] = order_tops(tops)
    st["pools"][name] = pool
    new_dataset(st, name, "filesystem", checked)
    S.add_event(st, "sysevent.fs.zfs.pool_create", name)
    S.add_event(st, "sysevent.fs.zfs.config_sync", name)
    errs = mount_all(st, name)
    if errs:
        sys.stderr.write("\n".join(errs) + "\n")
    return 0


def order_tops(tops):
    rank = {"normal": 0, "logs": 1, "cache": 2, "spares": 3}
    return sorted(tops, key=lambda t: rank[t["class"]])


def check_pool_name(name, verb):
    import re
    if name in ("mirror", "raidz", "raidz1", "raidz2", "raidz3", "spare", "log", "cache", "draid"):
        fail("cannot %s '%s': name is reserved\npool name may have been omitted" % (verb, name))
    if not re.match(r"^[A-Za-z][A-Za-z0-9_.:-]*$", name):
        if not name or not name[0].isalpha():
            fail("cannot %s '%s': name must begin with a letter" % (verb, name))
        fail("cannot %s '%s': invalid character in pool name" % (verb, name))


def zpool_status(st, args):
    o, rest = opts(args, "xvPLgpDitT:")
    pools = rest or sorted(n for n, p in st["pools"].items() if p.get("imported"))
    if not rest and not pools:
        sys.stdout.write("no pools available\n")
        return 0
    code = 0
    texts = []
    for n in pools:
        p = st["pools"].get(n)
        if not p or not p.get("imported"):
            sys.stderr.write("cannot open '%s': no such pool\n" % n)
            code = 1
            continue
        texts.append(status_text(st, p))
    sys.stdout.write("\n".join(texts))
    return code


def pool_prop(st, pool, prop, exact):
    raw, usable = pool_sizes(pool)
    cache = {}
    alloc = usage(st, pool["name"], cache)[0] if pool["name"] in st["datasets"] else 0
    alloc = int(alloc * raw / usable) if usable else 0
    free = max(raw - alloc, 0)
    vals = {
        "name": pool["name"], "size": raw, "allocated": alloc, "alloc": alloc, "free": free,
        "capacity": None, "cap": None, "health": pool_state(pool), "guid": pool["guid"],
        "fragmentation": None, "frag": None, "dedupratio": None, "dedup": None, "expandsize": None,
        "expandsz": None, "checkpoint": None, "ckpoint": None, "altroot": "-", "version": "-",
        "freeing": 0, "leaked": 0, "load_guid": pool["guid"],
    }
    if prop in ("capacity", "cap"):
        pct = int(alloc * 100 / raw) if raw else 0
        return str(pct) if exact else "%d%%" % pct, "-"
    if prop in ("fragmentation", "frag"):
        return ("0" if exact else "0%"), "-"
    if prop in ("dedupratio", "dedup"):
        return ("1.00" if exact else "1.00x"), "-"
    if prop in ("expandsize", "expandsz", "checkpoint", "ckpoint"):
        return "-", "-"
    if prop in ("size", "allocated", "alloc", "free", "freeing", "leaked"):
        return (str(vals[prop]) if exact else nicenum(vals[prop])), "-"
    if prop in vals:
        return str(vals[prop]), "-"
    if prop in pool["props"]:
        v = pool["props"][prop]
        return v, "local" if v != POOL_PROPS_DEFAULT.get(prop) else "default"
    if prop.startswith("feature@"):
        return "active", "local"
    return None, None


def zpool_list(st, args):
    o, rest = opts(args, "Hpo:vgLPT:")
    scripted = any(k == "-H" for k, _ in o)
    exact = any(k == "-p" for k, _ in o)
    cols = ["name", "size", "alloc", "free", "ckpoint", "expandsz", "frag", "cap", "dedup", "health", "altroot"]
    for k, v in o:
        if k == "-o":
            cols = v.split(",")
    pools = rest or sorted(n for n, p in st["pools"].items() if p.get("imported"))
    rows, code = [], 0
    for n in pools:
        p = st["pools"].get(n)
        if not p or not p.get("imported"):
            sys.stderr.write("cannot open '%s': no such pool\n" % n)
            code = 1
            continue
        row = []
        for c in cols:
            v, _ = pool_prop(st, p, c, exact)
            if v is None:
                fail("property '%s' is not a valid pool or vdev property" % c, 2)
            row.append(v)
        rows.append(row)
    if not pools:
        sys.stdout.write("no pools available\n")
        return 0
    print_table(rows, [c.upper() for c in cols], scripted,
                right={"size", "alloc", "free", "ckpoint", "expandsz", "frag", "cap", "dedup"})
    return code


def zpool_get(st, args):
    o, rest = opts(args, "Hpo:")
    scripted = any(k == "-H" for k, _ in o)
    exact = any(k == "-p" for k, _ in o)
    fields = ["name", "property", "value", "source"]
    for k, v in o:
        if k == "-o":
            fields = v.split(",")
    if not rest:
        usage_error("missing property argument")
    props = rest[0].split(",")
    pools = rest[1:] or sorted(n for n, p in st["pools"].items() if p.get("imported"))
    if props == ["all"]:
        props = ["size", "capacity", "altroot", "health", "guid", "version", "bootfs", "delegation",
                 "autoreplace", "cachefile", "failmode", "listsnapshots", "autoexpand", "dedupratio",
                 "free", "allocated", "readonly", "ashift", "comment", "expandsize", "freeing",
                 "fragmentation", "leaked", "multihost", "checkpoint", "load_guid", "autotrim"]
    rows = []
    for n in pools:
        p = open_pool(st, n)
        for prop in props:
            v, src = pool_prop(st, p, prop, exact)
            if v is None:
                fail("property '%s' is not a valid pool or vdev property" % prop, 2)
            full = {"name": n, "property": prop, "value": v, "source": src}
            rows.append([full[f] for f in fields])
    print_table(rows, [f.upper() for f in fields], scripted)
    return 0


def zpool_set(st, args):
    if len(args) != 2 or "=" not in args[0]:
        usage_error("missing property=value argument" if not args or "=" not in args[0] else "too many pool names")
    prop, value = args[0].split("=", 1)
    pool = open_pool(st, args[1])
    if prop in POOL_READONLY:
        fail("cannot set property for '%s': property '%s' is readonly" % (pool["name"], prop))
    if prop not in POOL_PROPS_DEFAULT and not prop.startswith("feature@"):
        fail("property '%s' is not a valid pool or vdev property" % prop, 2)
    if prop in ("autotrim", "autoexpand", "autoreplace", "listsnapshots", "delegation", "multihost") \
            and value not in ("on", "off"):
        fail("property '%s' must be one of 'on | off'" % prop, 2)
    if prop == "failmode" and value not in ("wait", "continue", "panic"):
        fail("property 'failmode' must be one of 'wait | continue | panic'", 2)
    pool["props"][prop] = value
    return 0


def zpool_export(st, args):
    o, rest = opts(args, "fa")
    if any(k == "-a" for k, _ in o):
        rest = sorted(n for n, p in st["pools"].items() if p.get("imported"))
    elif not rest:
        usage_error("missing pool argument")
    for n in rest:
        pool = open_pool(st, n)
        for ds in sorted((d for d in st["datasets"] if ds_pool(d) == n), reverse=True):
            do_unmount(st, ds)
        pool["imported"] = False
        pool["suspended"] = False
        S.add_event(st, "sysevent.fs.zfs.pool_export", n)
    return 0


def importable(st, pool):
    """Whether enough devices of an exported pool are present to import it."""
    for leaf in S.iter_leaves(pool):
        leaf["state"] = "ONLINE" if S.leaf_present(st, leaf) else "UNAVAIL"
        if S.leaf_failed(st, leaf):
            leaf["state"] = "FAULTED"
        if leaf.get("class") == "spares" or any(t is leaf and t["class"] == "spares" for t in pool["vdevs"]):
            if leaf["state"] == "ONLINE":
                leaf["state"] = "AVAIL"
    for top in pool["vdevs"]:
        if top["class"] == "normal" and vdev_state(top) in ("UNAVAIL", "FAULTED"):
            return False
    return True


def zpool_import(st, args):
    o, rest = opts(args, "d:faNo:R:DFmlc:s", ["force"])
    dirs = [S.appliance(v) for k, v in o if k == "-d"]
    import_all = any(k == "-a" for k, _ in o)
    nomount = any(k == "-N" for k, _ in o)
    candidates = [p for p in st["pools"].values() if not p.get("imported")]
    if dirs:
        def visible(p):
            for leaf in S.iter_leaves(p):
                if leaf.get("map"):
                    if "/dev/mapper" in dirs or "/dev" in dirs:
                        return True
                elif any(d in ("/dev/disk/by-id", "/dev", "/dev/disk/by-path", "/dev/disk/by-uuid",
                               "/dev/disk/by-partuuid") for d in dirs):
                    return True
            return False
        candidates = [p for p in candidates if visible(p)]
    if not rest and not import_all:
        if not candidates:
            sys.stderr.write("no pools available to import\n")
            return 1
        for p in candidates:
            ok = importable(st, p)
            sys.stdout.write("   pool: %s\n     id: %s\n  state: %s\n action: %s\n config:\n\n" % (
                p["name"], p["guid"], "ONLINE" if ok else "UNAVAIL",
                "The pool can be imported using its name or numeric identifier." if ok else
                "The pool cannot be imported due to damaged devices or data."))
            rows = [(p["name"], pool_state(p) if ok else "UNAVAIL")]
            for top in p["vdevs"]:
                rows.append(("  " + group_name(p, top), vdev_state(top)))
                for c in top.get("children") or []:
                    rows.append(("    " + c["name"], c["state"]))
            w = max(len(r[0]) for r in rows) + 2
            for r in rows:
                sys.stdout.write("\t%-*s%s\n" % (w, r[0], r[1]))
            sys.stdout.write("\n")
        return 0
    names = [p["name"] for p in candidates] if import_all else [rest[0]]
    code = 0
    for n in names:
        pool = st["pools"].get(n)
        if pool is None:
            for p in st["pools"].values():
                if p["guid"] == n:
                    pool = p
        if pool is not None and pool.get("imported"):
            fail("cannot import '%s': a pool with that name already exists\n"
                 "use the form 'zpool import <pool | id> <newpool>' to give it a new name" % n)
        if pool is None or pool not in candidates:
            fail("cannot import '%s': no such pool available" % n)
        if not importable(st, pool):
            fail("cannot import '%s': no such pool or dataset\n\tDestroy and re-create the pool from\n"
                 "\ta backup source." % n)
        pool["imported"] = True
        pool["suspended"] = False
        S.add_event(st, "sysevent.fs.zfs.pool_import", pool["name"])
        if not nomount:
            errs = mount_all(st, pool["name"])
            if errs:
                sys.stderr.write("\n".join(errs) + "\n")
                code = 1
    return code


def release_leaf(st, leaf):
    """What a device keeps after it leaves a pool: the label stays, as on disk."""
    return


def zpool_destroy(st, args):
    o, rest = opts(args, "f")
    if not rest:
        usage_error("missing pool argument")
    n = rest[0]
    pool = st["pools"].get(n)
    if not pool or not pool.get("imported"):
        fail("cannot open '%s': no such pool" % n)
    for ds in sorted((d for d in st["datasets"] if ds_pool(d) == n), reverse=True):
        do_unmount(st, ds)
    for ds in sorted((d for d in st["datasets"] if ds_pool(d) == n), reverse=True):
        destroy_dataset(st, ds)
    del st["pools"][n]
    S.add_event(st, "sysevent.fs.zfs.pool_destroy", n)
    return 0


def start_scan(st, pool, func, seconds=None):
    if seconds is None:
        seconds = float(st["settings"].get("%s_seconds" % func, 0))
    now = S.now(st)
    pool["scan"] = {"func": func, "state": "scanning", "start": now, "end": now + seconds, "bytes": 1048576}
    S.add_event(st, "sysevent.fs.zfs.%s_start" % func, pool["name"])
    if seconds <= 0:
        pool["scan"]["state"] = "finished"
        S.add_event(st, "sysevent.fs.zfs.%s_finish" % func, pool["name"])


def zpool_scrub(st, args):
    o, rest = opts(args, "spw")
    stop = any(k == "-s" for k, _ in o)
    if not rest:
        usage_error("missing pool name argument")
    for n in rest:
        pool = open_pool(st, n)
        scanning = pool.get("scan") and pool["scan"]["state"] == "scanning"
        if stop:
            if not scanning or pool["scan"]["func"] != "scrub":
                fail("cannot cancel scrubbing %s: there is no active scrub" % n)
            pool["scan"]["state"] = "canceled"
            pool["scan"]["end"] = S.now(st)
            S.add_event(st, "sysevent.fs.zfs.scrub_abort", n)
            continue
        if pool_state(pool) in ("SUSPENDED", "UNAVAIL"):
            fail("cannot scrub %s: pool I/O is currently suspended" % n)
        if scanning:
            if pool["scan"]["func"] == "scrub":
                fail("cannot scrub %s: currently scrubbing; use 'zpool scrub -s' to cancel current scrub" % n)
            fail("cannot scrub %s: currently resilvering" % n)
        start_scan(st, pool, "scrub")
    return 0


def zpool_clear(st, args):
    o, rest = opts(args, "nFX")
    if not rest:
        usage_error("missing pool name")
    pool = open_pool(st, rest[0])
    targets = S.iter_leaves(pool)
    if len(rest) > 1:
        _, v = find_vdev(pool, rest[1])
        if v is None:
            fail("cannot clear errors for %s: no such device in pool" % rest[1])
        targets = [v] if not v.get("children") else S.iter_leaves({"vdevs": [v]})
    resilver = False
    for leaf in targets:
        leaf["errors"] = 0
        if leaf["state"] in ("REMOVED", "UNAVAIL", "FAULTED") and S.leaf_present(st, leaf):
            leaf["state"] = "AVAIL" if is_spare_top(pool, leaf) else "ONLINE"
            resilver = True
    if pool_state({"vdevs": pool["vdevs"], "imported": True}) not in ("SUSPENDED", "UNAVAIL"):
        pool["suspended"] = False
    if resilver:
        start_scan(st, pool, "resilver")
    return 0


def is_spare_top(pool, leaf):
    return any(t is leaf and t["class"] == "spares" for t in pool["vdevs"])


def zpool_online(st, args):
    o, rest = opts(args, "et")
    if len(rest) < 2:
        usage_error("missing device name")
    pool = open_pool(st, rest[0])
    for dev in rest[1:]:
        _, v = find_vdev(pool, dev)
        if v is None or v.get("children"):
            fail("cannot online %s: no such device in pool" % dev)
        if not S.leaf_present(st, v):
            sys.stdout.write("warning: device '%s' onlined, but remains in faulted state\n"
                             "use 'zpool replace' to replace devices that are no longer present\n" % dev)
            v["state"] = "UNAVAIL" if not S.leaf_failed(st, v) else "FAULTED"
            continue
        was = v["state"]
        v["state"] = "ONLINE"
        S.add_event(st, "sysevent.fs.zfs.vdev_online", pool["name"], v["name"])
        if was != "ONLINE":
            start_scan(st, pool, "resilver")
    if pool_state({"vdevs": pool["vdevs"], "imported": True}) not in ("SUSPENDED", "UNAVAIL"):
        pool["suspended"] = False
    return 0


def zpool_offline(st, args):
    o, rest = opts(args, "tf")
    if len(rest) < 2:
        usage_error("missing device name")
    pool = open_pool(st, rest[0])
    for dev in rest[1:]:
        parent, v = find_vdev(pool, dev)
        if v is None or v.get("children"):
            fail("cannot offline %s: no such device in pool" % dev)
        v["state"] = "OFFLINE"
        if pool_state({"vdevs": pool["vdevs"], "imported": False}) == "UNAVAIL":
            v["state"] = "ONLINE"
            fail("cannot offline %s: no valid replicas" % dev)
    return 0


def zpool_add(st, args):
    o, rest = opts(args, "fno:gLP")
    force = any(k == "-f" for k, _ in o)
    if len(rest) < 2:
        usage_error("missing vdev layout")
    pool = open_pool(st, rest[0])
    ns = S.nodes(st)
    tops = parse_vdev_spec(st, rest[1:], pool["name"], force, ns)
    if not force:
        kinds = {t["type"] for t in pool["vdevs"] if t["class"] == "normal"}
        for t in tops:
            if t["class"] == "normal" and kinds and t["type"] not in kinds:
                have = sorted(kinds)[0]
                fail("invalid vdev layout\nuse '-f' to override the following errors:\n"
                     "mismatched replication level: pool uses %s and new vdev is %s" % (have, t["type"]))
    for top in tops:
        for leaf in top.get("children") or [top]:
            label_leaf(st, leaf, pool)
            if top.get("children"):
                leaf["class"] = top["class"]
        if top["class"] == "spares":
            top["state"] = "AVAIL"
    pool["vdevs"] = order_tops(pool["vdevs"] + tops)
    S.add_event(st, "sysevent.fs.zfs.vdev_add", pool["name"])
    S.add_event(st, "sysevent.fs.zfs.config_sync", pool["name"])
    return 0


def zpool_remove(st, args):
    o, rest = opts(args, "nps")
    if len(rest) < 2:
        usage_error("missing device")
    pool = open_pool(st, rest[0])
    for dev in rest[1:]:
        parent, v = find_vdev(pool, dev)
        if v is None:
            fail("cannot remove %s: no such device in pool" % dev)
        if parent is not None:
            fail("cannot remove %s: operation not supported on this type of pool" % dev)
        if v["class"] == "normal":
            if any(t["type"].startswith("raidz") for t in pool["vdevs"] if t["class"] == "normal"):
                fail("cannot remove %s: invalid config; all top-level vdevs must have the same sector size "
                     "and not be raidz." % dev)
            if sum(1 for t in pool["vdevs"] if t["class"] == "normal") == 1:
                fail("cannot remove %s: out of space" % dev)
        pool["vdevs"].remove(v)
        S.add_event(st, "sysevent.fs.zfs.vdev_remove" + ("_aux" if v["class"] in ("cache", "spares") else ""),
                    pool["name"], v.get("name"))
    S.add_event(st, "sysevent.fs.zfs.config_sync", pool["name"])
    return 0


def zpool_attach(st, args):
    o, rest = opts(args, "fwo:s")
    force = any(k == "-f" for k, _ in o)
    if len(rest) < 3:
        usage_error("missing <device> argument" if len(rest) < 2 else "missing <new_device> argument")
    pool = open_pool(st, rest[0])
    old, new = rest[1], rest[2]
    parent, v = find_vdev(pool, old)
    if v is None:
        fail("cannot attach %s to %s: no such device in pool" % (new, old))
    if v.get("children"):
        if v["type"].startswith("raidz"):
            fail("cannot attach %s to %s: can only attach to mirrors and top-level disks" % (new, old))
        fail("cannot attach %s to %s: can only attach to mirrors and top-level disks" % (new, old))
    if parent is not None and parent["type"].startswith("raidz"):
        fail("cannot attach %s to %s: can only attach to mirrors and top-level disks" % (new, old))
    if (parent is None and v["class"] in ("cache", "spares")):
        fail("cannot attach %s to %s: can only attach to mirrors and top-level disks" % (new, old))
    problems, hard = [], []
    leaf = make_leaf(st, new, pool["name"], force, problems, hard, S.nodes(st))
    if hard:
        fail("invalid vdev layout\nthe following errors must be manually repaired:\n" + "\n".join(hard))
    if problems:
        fail("invalid vdev layout\nuse '-f' to override the following errors:\n" + "\n".join(problems))
    if leaf["size"] < v.get("size", 0):
        fail("cannot attach %s to %s: device is too small" % (new, old))
    label_leaf(st, leaf, pool)
    leaf["class"] = v.get("class") or (parent or {}).get("class", "normal")
    if parent is None:
        idx = pool["vdevs"].index(v)
        group = {"type": "mirror", "class": v["class"], "guid": S.new_guid(), "state": "ONLINE", "errors": 0,
                 "children": [v, leaf]}
        pool["vdevs"][idx] = group
    else:
        parent["children"].append(leaf)
    S.add_event(st, "sysevent.fs.zfs.vdev_attach", pool["name"], leaf["name"])
    start_scan(st, pool, "resilver")
    return 0


def zpool_detach(st, args):
    if len(args) < 2:
        usage_error("missing <device> argument")
    pool = open_pool(st, args[0])
    parent, v = find_vdev(pool, args[1])
    if v is None:
        fail("cannot detach %s: no such device in pool" % args[1])
    if parent is None or parent["type"] not in ("mirror", "spare", "replacing"):
        fail("cannot detach %s: only applicable to mirror and replacing vdevs" % args[1])
    if parent["type"] == "mirror":
        others = [c for c in parent["children"] if c is not v]
        if all(vdev_state(c) != "ONLINE" for c in others):
            fail("cannot detach %s: no valid replicas" % args[1])
    parent["children"].remove(v)
    collapse(pool, parent)
    S.add_event(st, "sysevent.fs.zfs.config_sync", pool["name"])
    return 0


def collapse(pool, group):
    """A group left with one member gives its place to that member."""
    if len(group["children"]) != 1:
        return
    only = group["children"][0]
    only["class"] = group.get("class", only.get("class", "normal"))
    if group["type"] == "spare":
        # the spare now stands in for good: it leaves the spares list
        for t in list(pool["vdevs"]):
            if t["class"] == "spares" and t["name"] == only["name"]:
                pool["vdevs"].remove(t)
    for i, t in enumerate(pool["vdevs"]):
        if t is group:
            pool["vdevs"][i] = only
            return
        for j, c in enumerate(t.get("children") or []):
            if c is group:
                t["children"][j] = only
                only.pop("class", None) if False else None
                return


def zpool_replace(st, args):
    o, rest = opts(args, "fwo:s")
    force = any(k == "-f" for k, _ in o)
    if len(rest) < 2:
        usage_error("missing <device> argument")
    pool = open_pool(st, rest[0])
    old = rest[1]
    new = rest[2] if len(rest) > 2 else old
    parent, v = find_vdev(pool, old)
    if v is None or v.get("children"):
        fail("cannot replace %s with %s: no such device in pool" % (old, new))
    # a hot spare of this pool stands in beside the old member
    spare_top = None
    for t in pool["vdevs"]:
        if t["class"] == "spares" and (new in (t["name"], t["path"]) or S.appliance(new) == t["path"]):
            spare_top = t
    if spare_top is not None:
        if spare_top["state"] != "AVAIL":
            fail("cannot replace %s with %s: device is reserved as a hot spare" % (old, new))
        if not S.leaf_present(st, spare_top):
            fail("cannot replace %s with %s: no such device in pool" % (old, new))
        spare_top["state"] = "INUSE"
        stand_in = {k: val for k, val in spare_top.items() if k not in ("class",)}
        stand_in["state"] = "ONLINE"
        group = {"type": "spare", "guid": S.new_guid(), "state": "ONLINE", "errors": 0,
                 "children": [v, stand_in], "index": 0}
        place(pool, parent, v, group)
        start_scan(st, pool, "resilver")
        return 0
    problems, hard = [], []
    leaf = make_leaf(st, new, pool["name"], force, problems, hard, S.nodes(st))
    if hard:
        fail("cannot replace %s with %s: %s" % (old, new, hard[0]))
    if problems:
        fail("invalid vdev layout\nuse '-f' to override the following errors:\n" + "\n".join(problems))
    if leaf["size"] < v.get("size", 0):
        fail("cannot replace %s with %s: device is too small" % (old, new))
    label_leaf(st, leaf, pool)
    if "class" in v:
        leaf["class"] = v["class"]
    if float(st["settings"].get("resilver_seconds", 0)) > 0:
        # while the rebuild runs, status shows the old and the new device side by side
        group = {"type": "replacing", "guid": S.new_guid(), "state": "ONLINE", "errors": 0,
                 "children": [v, leaf], "index": 0}
        if "class" in v:
            group["class"] = v["class"]
        place(pool, parent, v, group)
    else:
        place(pool, parent, v, leaf)
    start_scan(st, pool, "resilver")
    return 0


def place(pool, parent, old, new):
    if parent is None:
        pool["vdevs"][pool["vdevs"].index(old)] = new
    else:
        parent["children"][parent["children"].index(old)] = new


def fmt_event_time(t):
    return time.strftime("%b %d %Y %H:%M:%S", time.localtime(t)) + (".%09d" % int((t % 1) * 1e9))


def zpool_events(args):
    o, rest = opts(args, "vHfc")
    flags = {k for k, _ in o}
    if "-c" in flags:
        with S.session() as s:
            st = s.st
            n = sum(1 for e in st["events"] if e["eid"] > st["events_cleared"])
            st["events_cleared"] = st["next_eid"] - 1
            s.dirty = True
        sys.stdout.write("cleared %d events\n" % n)
        return 0
    scripted = "-H" in flags
    verbose = "-v" in flags

    def emit(e):
        if scripted:
            sys.stdout.write("%s\t%s\n" % (fmt_event_time(e["time"]), e["class"]))
        else:
            sys.stdout.write("%-30s %s\n" % (fmt_event_time(e["time"]), e["class"]))
        if verbose:
            sys.stdout.write("        class = \"%s\"\n" % e["class"])
            if e.get("pool"):
                sys.stdout.write("        pool = \"%s\"\n" % e["pool"])
            if e.get("vdev"):
                sys.stdout.write("        vdev_path = \"%s\"\n" % e["vdev"])
            sys.stdout.write("\n")
    last = 0
    with S.session() as s:
        st = s.st
        if not scripted:
            sys.stdout.write("%-30s %s\n" % ("TIME", "CLASS"))
        for e in st["events"]:
            if e["eid"] > st["events_cleared"]:
                emit(e)
        last = st["next_eid"] - 1
    sys.stdout.flush()
    if "-f" not in flags:
        return 0
    return S.follow("events", "eid", last, 0.2, emit)


def zpool_upgrade(st, args):
    o, rest = opts(args, "aV:v")
    for n in rest:
        open_pool(st, n)
        sys.stdout.write("This system supports ZFS pool feature flags.\n\n"
                         "Pool '%s' already has all supported features enabled.\n" % n)
    return 0


ZPOOL_COMMANDS = {
    "create": zpool_create, "status": zpool_status, "list": zpool_list, "get": zpool_get, "set": zpool_set,
    "export": zpool_export, "import": zpool_import, "destroy": zpool_destroy, "scrub": zpool_scrub,
    "clear": zpool_clear, "online": zpool_online, "offline": zpool_offline, "add": zpool_add,
    "remove": zpool_remove, "attach": zpool_attach, "detach": zpool_detach, "replace": zpool_replace,
    "upgrade": zpool_upgrade,
}
READ_ONLY_ZPOOL = {"status", "list", "get"}


def zpool_main(argv):
    if not argv:
        usage_error("missing command\nusage: zpool command args ...")
    cmd, args = argv[0], argv[1:]
    if cmd == "events":
        return zpool_events(args)
    if cmd == "version":
        sys.stdout.write("zfs-2.1.11-1\nzfs-kmod-2.1.11-1\n")
        return 0
    fn = ZPOOL_COMMANDS.get(cmd)
    if fn is None:
        usage_error("unrecognized command '%s'" % cmd)
    code = S.run_locked(fn, args, cmd not in READ_ONLY_ZPOOL)
    if code == 0 and cmd in ("replace", "attach", "scrub") and "-w" in args:
        wait_scan(next(a for a in args if not a.startswith("-")))
    return code


def wait_scan(pool_name):
    """-w: returns once the pool's scrub or resilver has ended."""
    while True:
        with S.session() as s:
            p = s.st["pools"].get(pool_name)
            if not p or not p.get("scan") or p["scan"]["state"] != "scanning":
                return
            left = p["scan"]["end"] - S.now(s.st)
        time.sleep(min(max(left, 0.01), 0.2))


# ---------------------------------------------------------------- zfs commands

def check_ds_name(name, verb):
    import re
    if "@" in name:
        fail("cannot %s '%s': snapshot delimiter '@' is not expected here" % (verb, name))
    if not re.match(r"^[A-Za-z0-9][A-Za-z0-9_.:-]*(/[A-Za-z0-9_.:-]+)*$", name):
        fail("cannot %s '%s': invalid character in name" % (verb, name) if name and "//" not in name and
             not name.endswith("/") else "cannot %s '%s': empty component in name" % (verb, name))


def zfs_create(st, args):
    o, rest = opts(args, "po:V:sb:u")
    parents = any(k == "-p" for k, _ in o)
    sparse = any(k == "-s" for k, _ in o)
    volsize = None
    props = {}
    for k, v in o:
        if k == "-o":
            if "=" not in v:
                usage_error("missing '=' for property=value argument")
            pk, pv = v.split("=", 1)
            props[pk] = pv
        elif k == "-V":
            volsize = v
        elif k == "-b":
            props["volblocksize"] = v
    if len(rest) != 1:
        usage_error("missing filesystem argument" if not rest else "too many arguments")
    name = rest[0]
    check_ds_name(name, "create")
    pool = st["pools"].get(ds_pool(name))
    if not pool or not pool.get("imported"):
        fail("cannot create '%s': no such pool '%s'" % (name, ds_pool(name)))
    if name in st["datasets"]:
        fail("cannot create '%s': dataset already exists" % name)
    if "/" not in name:
        fail("cannot create '%s': missing dataset name" % name)
    parent = ds_parent(name)
    if parent not in st["datasets"]:
        if not parents:
            fail("cannot create '%s': parent does not exist" % name)
    elif st["datasets"][parent]["type"] == "volume":
        fail("cannot create '%s': parent is not a filesystem" % name)
    checked = {}
    for pk, pv in props.items():
        checked[pk] = check_ds_prop(st, name, pk, pv)
    typ = "filesystem"
    if volsize is not None:
        n = parse_size(volsize)
        if n is None or n == 0:
            fail("bad volume size '%s': bad numeric value '%s'" % (volsize, volsize))
        bs = int(checked.get("volblocksize", "16384"))
        n = (n + bs - 1) // bs * bs  # rounded up to whole blocks, as zfs create does
        checked["volsize"] = str(n)
        if not sparse:
            checked["refreservation"] = str(n + n // 64)
            cache = {}
            if available(st, pool["name"], cache) < n:
                fail("cannot create '%s': out of space" % name)
        typ = "volume"
        for bad in ("mountpoint", "canmount", "recordsize"):
            if bad in checked:
                fail("cannot create '%s': '%s' does not apply to datasets of this type" % (name, bad))
    if parents:
        chain = []
        p = parent
        while p not in st["datasets"]:
            chain.append(p)
            p = ds_parent(p)
        for c in reversed(chain):
            new_dataset(st, c, "filesystem", {})
            try:
                do_mount(st, c)
            except SimError:
                pass
    new_dataset(st, name, typ, checked)
    S.add_event(st, "sysevent.fs.zfs.history_event", pool["name"])
    if typ == "filesystem" and prop_value(st, name, "canmount")[0] == "on" and not any(k == "-u" for k, _ in o):
        try:
            do_mount(st, name)
        except SimError as e:
            raise SimError("filesystem successfully created, but not mounted\n" + e.message, 1, commit=True)
    return 0


def check_not_busy(st, names):
    """A mounted dataset that a process uses (working folder, open file) cannot be
    unmounted, as on the appliance, even with -f."""
    import simproc
    for n in names:
        mounted = st["datasets"][n].get("mounted")
        if mounted and os.path.isdir(mounted) and simproc.users(mounted, True):
            fail("cannot unmount '%s': pool or dataset is busy" % S.appliance(mounted))


def zfs_destroy(st, args):
    o, rest = opts(args, "rRfnpvd")
    flags = {k for k, _ in o}
    recursive = "-r" in flags or "-R" in flags
    if len(rest) != 1:
        usage_error("missing dataset argument" if not rest else "too many arguments")
    name = rest[0]
    if "@" in name:
        base, snap = name.split("@", 1)
        if base not in st["datasets"]:
            fail("cannot open '%s': dataset does not exist" % base)
        targets = [base] + (ds_children(st, base) if recursive else [])
        keys = []
        for t in targets:
            for s_ in snap.split(","):
                if "%" in s_:
                    lo, hi = s_.split("%", 1)
                    names = sorted((st["snapshots"][k]["created"], k) for k in st["snapshots"]
                                   if k.split("@")[0] == t)
                    inside = False
                    for _, k in names:
                        sn = k.split("@")[1]
                        if sn == lo or lo == "":
                            inside = True
                        if inside:
                            keys.append(k)
                        if sn == hi:
                            inside = False
                elif "%s@%s" % (t, s_) in st["snapshots"]:
                    keys.append("%s@%s" % (t, s_))
        if not keys:
            fail("could not find any snapshots to destroy; check snapshot names.")
        for k in keys:
            drop_snapshot(st, k)
        return 0
    if name not in st["datasets"]:
        fail("cannot open '%s': dataset does not exist" % name)
    if "/" not in name and not recursive:
        fail("cannot destroy '%s': operation does not apply to pools\n"
             "use 'zfs destroy -r %s' to destroy all datasets in the pool\n"
             "use 'zpool destroy %s' to destroy the pool itself" % (name, name, name))
    kids = ds_children(st, name)
    snaps = sorted(k for k in st["snapshots"] if k.split("@")[0] == name)
    if not recursive and (kids or snaps):
        fail("cannot destroy '%s': filesystem has children\nuse '-r' to destroy the following datasets:\n%s" % (
            name, "\n".join(kids + snaps)))
    check_not_busy(st, ([name] if "/" in name else []) + kids)
    for k in reversed(kids):
        do_unmount(st, k)
    for k in reversed(kids):
        destroy_dataset(st, k)
    if "/" in name:
        do_unmount(st, name)
        destroy_dataset(st, name)
    else:
        for k in snaps:
            drop_snapshot(st, k)
    return 0


def manifest_of(top, skip):
    out = {}
    if not os.path.isdir(top):
        return out
    for dirpath, dirnames, filenames in os.walk(top):
        dirnames[:] = [d for d in dirnames if os.path.join(dirpath, d) not in skip]
        for n in dirnames + filenames:
            p = os.path.join(dirpath, n)
            try:
                s = os.lstat(p)
            except OSError:
                continue
            rel = os.path.relpath(p, top)
            out[rel] = [s.st_ino, s.st_size, s.st_mtime_ns, s.st_ctime_ns, os.path.isdir(p) and not os.path.islink(p)]
    return out


def copy_tree(src, dst, skip):
    os.makedirs(dst, exist_ok=True)
    if not os.path.isdir(src):
        return
    for dirpath, dirnames, filenames in os.walk(src):
        dirnames[:] = [d for d in dirnames if os.path.join(dirpath, d) not in skip]
        rel = os.path.relpath(dirpath, src)
        target = os.path.join(dst, rel) if rel != "." else dst
        for d in dirnames:
            sp = os.path.join(dirpath, d)
            tp = os.path.join(target, d)
            if os.path.islink(sp):
                os.symlink(os.readlink(sp), tp)
            else:
                os.makedirs(tp, exist_ok=True)
                shutil.copystat(sp, tp, follow_symlinks=False)
        for f in filenames:
            sp = os.path.join(dirpath, f)
            tp = os.path.join(target, f)
            try:
                if os.path.islink(sp):
                    os.symlink(os.readlink(sp), tp)
                else:
                    shutil.copy2(sp, tp)
            except OSError:
                pass


def zfs_snapshot(st, args):
    o, rest = opts(args, "ro:")
    recursive = any(k == "-r" for k, _ in o)
    if not rest:
        usage_error("missing snapshot argument")
    for full in rest:
        if "@" not in full:
            fail("cannot create snapshot '%s': missing '@' delimiter in snapshot name" % full)
        base, snap = full.split("@", 1)
        if not snap or "@" in snap or "/" in snap:
            fail("cannot create snapshot '%s': empty component or misplaced '@' or '#' delimiter in name" % full)
        if base not in st["datasets"]:
            fail("cannot open '%s': dataset does not exist" % base)
        targets = [base] + (ds_children(st, base) if recursive else [])
        for t in targets:
            if "%s@%s" % (t, snap) in st["snapshots"]:
                fail("cannot create snapshot '%s@%s': dataset already exists" % (t, snap))
        for t in targets:
            key = "%s@%s" % (t, snap)
            guid = S.new_guid()
            store = os.path.join(S.sim_dir(), "snapshots", st["datasets"][t]["guid"], guid)
            live = data_dir(st, t)
            skip = nested_dirs(st, t)
            copy_tree(live, store, skip)
            st["snapshots"][key] = {"created": int(time.time()), "created_ns": time.time_ns(), "guid": guid,
                                    "store": store, "manifest": manifest_of(live, skip)}
    return 0


def clear_dir(top, skip):
    if not os.path.isdir(top):
        os.makedirs(top, exist_ok=True)
        return
    for e in os.listdir(top):
        p = os.path.join(top, e)
        if p in skip:
            continue
        if os.path.isdir(p) and not os.path.islink(p):
            if any(s.startswith(p + "/") for s in skip):
                clear_dir(p, skip)
            else:
                shutil.rmtree(p, ignore_errors=True)
        else:
            try:
                os.unlink(p)
            except OSError:
                pass


def zfs_rollback(st, args):
    o, rest = opts(args, "rRf")
    recursive = any(k in ("-r", "-R") for k, _ in o)
    if len(rest) != 1:
        usage_error("missing dataset argument" if not rest else "too many arguments")
    full = rest[0]
    if "@" not in full:
        fail("'%s' is not a snapshot" % full)
    if full not in st["snapshots"]:
        fail("cannot open '%s': dataset does not exist" % full)
    base = full.split("@")[0]
    snap = st["snapshots"][full]
    later = sorted((st["snapshots"][k]["created_ns"], k) for k in st["snapshots"]
                   if k.split("@")[0] == base and st["snapshots"][k]["created_ns"] > snap["created_ns"])
    if later and not recursive:
        fail("cannot rollback to '%s': more recent snapshots or bookmarks exist\n"
             "use '-r' to force deletion of the following snapshots and bookmarks:\n%s" % (
                 full, "\n".join(k for _, k in later)))
    for _, k in later:
        drop_snapshot(st, k)
    live = data_dir(st, base)
    skip = nested_dirs(st, base)
    clear_dir(live, skip)
    copy_tree(snap["store"], live, set())
    # the restored files are the snapshot's content: remember their new inodes
    fresh = manifest_of(live, skip)
    for rel, ent in fresh.items():
        if rel in snap["manifest"]:
            snap["manifest"][rel] = ent
    return 0


def escape_path(p):
    out = []
    for ch in p:
        if ch == " " or ch == "\\" or not ch.isprintable() or ord(ch) >= 0x7f:
            for b in ch.encode():
                out.append("\\%04o" % b)
        else:
            out.append(ch)
    return "".join(out)


def zfs_diff(st, args):
    o, rest = opts(args, "FHth")
    flags = {k for k, _ in o}
    if not rest or len(rest) > 2:
        usage_error("must provide at least one snapshot name" if not rest else "too many arguments")
    a = rest[0]
    if "@" not in a:
        fail("Badly formed snapshot name %s" % a)
    if a not in st["snapshots"]:
        fail("cannot open '%s': dataset does not exist" % a)
    base = a.split("@")[0]
    mp, _ = prop_value(st, base, "mountpoint")
    old = st["snapshots"][a]["manifest"]
    if len(rest) == 2:
        b = rest[1]
        if b.startswith("@"):
            b = base + b
        if "@" in b:
            if b not in st["snapshots"]:
                fail("cannot open '%s': dataset does not exist" % b)
            if b.split("@")[0] != base:
                fail("Cannot diff snapshots of different file systems")
            new = st["snapshots"][b]["manifest"]
        else:
            if b != base:
                fail("%s is not a descendant dataset of %s" % (b, base) if b in st["datasets"] else
                     "cannot open '%s': dataset does not exist" % b)
            new = manifest_of(data_dir(st, base), nested_dirs(st, base))
    else:
        new = manifest_of(data_dir(st, base), nested_dirs(st, base))
    by_ino_old = {ent[0]: rel for rel, ent in old.items()}
    by_ino_new = {ent[0]: rel for rel, ent in new.items()}
    lines = []
    for ino, rel in by_ino_old.items():
        ent = old[rel]
        if ino not in by_ino_new:
            lines.append((ent[3], "-", rel, None, ent[4]))
        elif by_ino_new[ino] != rel:
            nent = new[by_ino_new[ino]]
            lines.append((nent[3], "R", rel, by_ino_new[ino], ent[4]))
        else:
            nent = new[rel]
            if not ent[4] and (nent[1] != ent[1] or nent[2] != ent[2]):
                lines.append((nent[3], "M", rel, None, False))
    for ino, rel in by_ino_new.items():
        if ino not in by_ino_old:
            nent = new[rel]
            lines.append((nent[3], "+", rel, None, nent[4]))
    lines.sort(key=lambda x: (x[2], x[1]))
    prefix = mp.rstrip("/") if mp not in ("none", "legacy", "-") else ""
    for ctime_ns, kind, rel, newrel, isdir in lines:
        path = prefix + "/" + rel
        if "-h" not in flags:
            path = escape_path(path)
        cols = []
        if "-t" in flags:
            cols.append("%d.%09d" % (ctime_ns // 10 ** 9, ctime_ns % 10 ** 9))
        cols.append(kind)
        if "-F" in flags:
            cols.append("/" if isdir else "F")
        cols.append(path)
        if newrel is not None:
            np = prefix + "/" + newrel
            cols.append(np if "-h" in flags else escape_path(np))
        if "-H" in flags:
            sys.stdout.write("\t".join(cols) + "\n")
        else:
            sys.stdout.write("\t".join(cols[:-1]) + "\t" + cols[-1] if newrel is None else
                             "\t".join(cols[:-2]) + "\t" + cols[-2] + " -> " + cols[-1])
            sys.stdout.write("\n")
    return 0


def zfs_list(st, args):
    o, rest = opts(args, "Hpro:t:d:s:S:")
    flags = {k for k, _ in o}
    scripted, exact = "-H" in flags, "-p" in flags
    recursive = "-r" in flags
    depth = None
    cols = ["name", "used", "avail", "refer", "mountpoint"]
    types = None
    for k, v in o:
        if k == "-o":
            cols = v.split(",")
        elif k == "-t":
            types = set()
            for t in v.split(","):
                t = {"fs": "filesystem", "snap": "snapshot", "vol": "volume"}.get(t, t)
                if t == "all":
                    types |= {"filesystem", "volume", "snapshot"}
                elif t in ("filesystem", "volume", "snapshot", "bookmark"):
                    types.add(t)
                else:
                    usage_error("invalid type '%s'" % t)
        elif k == "-d":
            if not v.isdigit():
                usage_error("invalid depth '%s'" % v)
            depth = int(v)
            recursive = True
    for c in cols:
        if ALIASES.get(c, c) not in LIST_COLUMNS and ":" not in c:
            usage_error("bad property list: invalid property '%s'" % c)
    explicit_types = types is not None
    if types is None:
        types = {"filesystem", "volume"}
    names = []
    code = 0
    imported = {n for n, p in st["pools"].items() if p.get("imported")}

    def add_with_snaps(n, with_ds):
        if with_ds and st["datasets"][n]["type"] in types:
            names.append(n)
        if "snapshot" in types:
            for k in sorted(st["snapshots"], key=lambda k: st["snapshots"][k]["created_ns"]):
                if k.split("@")[0] == n:
                    names.append(k)
    if rest:
        for n in rest:
            if "@" in n:
                if n not in st["snapshots"] or ds_pool(n) not in imported:
                    sys.stderr.write("cannot open '%s': dataset does not exist\n" % n)
                    code = 1
                    continue
                names.append(n)
                continue
            if n not in st["datasets"] or ds_pool(n) not in imported:
                sys.stderr.write("cannot open '%s': dataset does not exist\n" % n)
                code = 1
                continue
            base_depth = n.count("/")
            todo = [n] + (ds_children(st, n) if recursive else [])
            for t in todo:
                if depth is not None and t.count("/") - base_depth > depth:
                    continue
                # a named dataset with -t snapshot and no -r lists its own snapshots
                add_with_snaps(t, True)
    else:
        for n in sorted(st["datasets"]):
            if ds_pool(n) in imported:
                add_with_snaps(n, True)
    rows = []
    cache = {}
    for n in names:
        row = []
        for c in cols:
            if ":" in c:
                v = st["datasets"].get(n, {}).get("props", {}).get(c, "-")
            else:
                v, _ = display_prop(st, n, c, exact, cache)
            row.append(v)
        rows.append(row)
    if not rows and not rest:
        if not scripted:
            sys.stdout.write("no datasets available\n")
        return 0
    print_table(rows, [ALIASES.get(c, c).upper() if c not in ("avail", "refer") else c.upper() for c in cols],
                scripted, right={"used", "avail", "refer", "quota", "volsize", "reservation", "available",
                                 "referenced"})
    return code


def zfs_get(st, args):
    o, rest = opts(args, "Hpro:s:t:d:")
    flags = {k for k, _ in o}
    scripted, exact, recursive = "-H" in flags, "-p" in flags, "-r" in flags
    fields = ["name", "property", "value", "source"]
    for k, v in o:
        if k == "-o":
            fields = v.split(",")
            for f in fields:
                if f not in ("name", "property", "value", "received", "source"):
                    usage_error("invalid field '%s'" % f)
    if not rest:
        usage_error("missing property argument")
    props = rest[0].split(",")
    if props == ["all"]:
        props = ["type", "creation", "used", "available", "referenced", "compressratio", "mounted", "quota",
                 "reservation", "recordsize", "mountpoint", "compression", "atime", "canmount", "xattr",
                 "acltype", "guid", "usedbysnapshots", "usedbydataset", "usedbychildren", "logbias", "sync",
                 "primarycache", "volsize"]
    for p in props:
        if ALIASES.get(p, p) not in LIST_COLUMNS and ":" not in p:
            usage_error("bad property list: invalid property '%s'" % p)
    names = []
    code = 0
    for n in rest[1:] or sorted(st["datasets"]):
        exists = (n in st["snapshots"]) if "@" in n else (n in st["datasets"])
        if not exists or not pool_imported_name(st, n):
            sys.stderr.write("cannot open '%s': dataset does not exist\n" % n)
            code = 1
            continue
        names.append(n)
        if recursive and "@" not in n:
            names.extend(ds_children(st, n))
    rows = []
    cache = {}
    for n in names:
        for p in props:
            if ":" in p:
                v = st["datasets"].get(n, {}).get("props", {}).get(p, "-")
                src = "local" if v != "-" else "-"
            else:
                v, src = display_prop(st, n, p, exact, cache)
            if p == "volsize" and props != ["volsize"] and v == "-":
                continue
            full = {"name": n, "property": p, "value": v, "source": src, "received": "-"}
            rows.append([full[f] for f in fields])
    print_table(rows, [f.upper() for f in fields], scripted)
    return code


def pool_imported_name(st, n):
    p = st["pools"].get(ds_pool(n))
    return bool(p and p.get("imported"))


def zfs_set(st, args):
    o, rest = opts(args, "u")
    pairs = [a for a in rest if "=" in a]
    targets = [a for a in rest if "=" not in a]
    if not pairs:
        usage_error("missing property=value argument(s)")
    if not targets:
        usage_error("missing dataset name(s)")
    for n in targets:
        if n not in st["datasets"] or not pool_imported_name(st, n):
            fail("cannot open '%s': dataset does not exist" % n)
    for n in targets:
        for pair in pairs:
            prop, value = pair.split("=", 1)
            prop = ALIASES.get(prop, prop)
            ds = st["datasets"][n]
            if prop == "volsize":
                if ds["type"] != "volume":
                    fail("cannot set property for '%s': 'volsize' does not apply to datasets of this type" % n)
            elif prop in ("mountpoint", "canmount", "recordsize") and ds["type"] == "volume":
                fail("cannot set property for '%s': '%s' does not apply to datasets of this type" % (n, prop))
            v = check_ds_prop(st, n, prop, value)
            if prop in ("mountpoint", "canmount"):
                mounted = [c for c in [n] + ds_children(st, n) if st["datasets"][c].get("mounted")]
                for c in reversed(mounted):
                    do_unmount(st, c)
                ds["props"][prop] = v
                mount_all(st, under=n)
            else:
                ds["props"][prop] = v
    return 0


def zfs_inherit(st, args):
    o, rest = opts(args, "rS")
    if len(rest) < 2:
        usage_error("missing dataset argument")
    prop = rest[0]
    for n in rest[1:]:
        if n not in st["datasets"]:
            fail("cannot open '%s': dataset does not exist" % n)
        targets = [n] + (ds_children(st, n) if any(k == "-r" for k, _ in o) else [])
        for t in targets:
            if prop in ("mountpoint",):
                do_unmount(st, t)
            st["datasets"][t]["props"].pop(prop, None)
            if prop in ("mountpoint",):
                mount_all(st, under=t)
    return 0


def zfs_mount(st, args):
    o, rest = opts(args, "aRvlOo:f")
    flags = {k for k, _ in o}
    if not rest and "-a" not in flags:
        for n in sorted(st["datasets"]):
            ds = st["datasets"][n]
            if ds.get("mounted"):
                mp, _ = prop_value(st, n, "mountpoint")
                sys.stdout.write("%-30s  %s\n" % (n, mp))
        return 0
    if "-a" in flags:
        errs = []
        for p in st["pools"].values():
            if p.get("imported"):
                errs += mount_all(st, p["name"])
        if errs:
            fail("\n".join(errs))
        return 0
    for n in rest:
        if n not in st["datasets"] or not pool_imported_name(st, n):
            fail("cannot open '%s': dataset does not exist" % n)
        if "-R" in flags:
            errs = mount_all(st, under=n)
            if errs:
                fail("\n".join(errs))
            continue
        ds = st["datasets"][n]
        if ds.get("mounted"):
            fail("cannot mount '%s': filesystem already mounted" % n)
        mp, _ = prop_value(st, n, "mountpoint")
        if mp in ("none", "legacy"):
            fail("cannot mount '%s': no mountpoint set" % n if mp == "none" else
                 "cannot mount '%s': legacy mountpoint\nuse mount(8) to mount this filesystem" % n)
        if prop_value(st, n, "canmount")[0] == "off":
            fail("cannot mount '%s': 'canmount' property is set to 'off'" % n)
        do_mount(st, n, overlay="-O" in flags)
    return 0


def zfs_unmount(st, args):
    o, rest = opts(args, "afu")
    flags = {k for k, _ in o}
    if "-a" in flags:
        for n in sorted(st["datasets"], reverse=True):
            do_unmount(st, n)
        return 0
    if not rest:
        usage_error("missing filesystem argument")
    for n in rest:
        target = n
        if n.startswith("/"):
            for dn, ds in st["datasets"].items():
                if ds.get("mounted") and S.appliance(ds["mounted"]) == S.appliance(n):
                    target = dn
        if target not in st["datasets"]:
            fail("cannot unmount '%s': not a mounted filesystem" % n if n.startswith("/") else
                 "cannot open '%s': dataset does not exist" % n)
        if not st["datasets"][target].get("mounted"):
            fail("cannot unmount '%s': not currently mounted" % target)
        do_unmount(st, target)
    return 0


def zfs_rename(st, args):
    """zfs rename [-r] ds@old ds@new | ds@old new, and zfs rename [-p] [-f] old new
    for file systems and volumes within one pool (children and snapshots follow, mounts
    move to the new inherited place)."""
    o, rest = opts(args, "rpfu")
    flags = {k for k, _ in o}
    if len(rest) != 2:
        usage_error("missing target dataset argument" if len(rest) < 2 else "too many arguments")
    old, new = rest
    if "@" in old:
        base, snap = old.split("@", 1)
        if "@" in new:
            nbase, nsnap = new.split("@", 1)
            if nbase and nbase != base:
                fail("cannot rename to '%s': snapshots must be part of same dataset" % new)
        else:
            nsnap = new
        if not nsnap or any(c in nsnap for c in "@/%,"):
            fail("cannot rename to '%s@%s': invalid character in name" % (base, nsnap))
        if base not in st["datasets"]:
            fail("cannot open '%s': dataset does not exist" % old)
        targets = [base] + (ds_children(st, base) if "-r" in flags else [])
        keys = [t for t in targets if "%s@%s" % (t, snap) in st["snapshots"]]
        if base not in keys:
            fail("cannot open '%s': dataset does not exist" % old)
        for t in keys:
            if "%s@%s" % (t, nsnap) in st["snapshots"]:
                fail("cannot rename to '%s@%s': dataset already exists" % (t, nsnap))
        for t in keys:
            st["snapshots"]["%s@%s" % (t, nsnap)] = st["snapshots"].pop("%s@%s" % (t, snap))
        return 0
    if "-r" in flags:
        usage_error("-r is only for snapshots")
    if old not in st["datasets"]:
        fail("cannot open '%s': dataset does not exist" % old)
    if "/" not in old:
        fail("cannot rename '%s': operation does not apply to pools" % old)
    if "@" in new:
        fail("cannot rename to '%s': snapshot delimiter '@' is not expected here" % new)
    if ds_pool(new) != ds_pool(old):
        fail("cannot rename to '%s': datasets must be within same pool" % new)
    if new in st["datasets"]:
        fail("cannot rename to '%s': dataset already exists" % new)
    if new.startswith(old + "/"):
        fail("cannot rename to '%s': New dataset name cannot be a descendant of current dataset name" % new)
    parent = ds_parent(new)
    if parent not in st["datasets"]:
        if "-p" not in flags:
            fail("cannot rename to '%s': parent does not exist" % new)
        chain = []
        while parent not in st["datasets"]:
            chain.append(parent)
            parent = ds_parent(parent)
        for n in reversed(chain):
            new_dataset(st, n, "filesystem", {})
    check_not_busy(st, [old] + ds_children(st, old))
    moved = [old] + ds_children(st, old)
    for n in reversed(moved):
        do_unmount(st, n)
    for n in moved:
        nn = new + n[len(old):]
        st["datasets"][nn] = st["datasets"].pop(n)
        for key in [k for k in st["snapshots"] if k.split("@")[0] == n]:
            st["snapshots"][nn + "@" + key.split("@", 1)[1]] = st["snapshots"].pop(key)
    if "-u" not in flags:
        errors = mount_all(st, under=new)
        if errors:
            fail("\n".join(errors))
    return 0


ZFS_COMMANDS = {
    "create": zfs_create, "destroy": zfs_destroy, "list": zfs_list, "get": zfs_get, "set": zfs_set,
    "mount": zfs_mount, "unmount": zfs_unmount, "umount": zfs_unmount, "snapshot": zfs_snapshot,
    "snap": zfs_snapshot, "rollback": zfs_rollback, "diff": zfs_diff, "inherit": zfs_inherit,
    "rename": zfs_rename,
}
READ_ONLY_ZFS = {"list", "get", "diff"}


def zfs_main(argv):
    if not argv:
        usage_error("missing command\nusage: zfs command args ...")
    cmd, args = argv[0], argv[1:]
    if cmd == "version":
        sys.stdout.write("zfs-2.1.11-1\nzfs-kmod-2.1.11-1\n")
        return 0
    fn = ZFS_COMMANDS.get(cmd)
    if fn is None:
        usage_error("unrecognized command '%s'" % cmd)
    return S.run_locked(fn, args, cmd not in READ_ONLY_ZFS)
