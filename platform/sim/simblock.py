"""Block-device tools of the virtual appliance: lsblk, blkid, udevadm, cryptsetup,
parted, wipefs, the mkfs family and hdparm.

They read and change the disks of the shared state (simstate) and never touch a
device of the host: a path such as /dev/sdb names the virtual disk sdb.
"""

import getopt
import hashlib
import json
import os
import random
import sys
import time

import simstate as S
from simstate import fail

LSBLK_COLUMNS = ["NAME", "KNAME", "PATH", "MAJ:MIN", "HCTL", "TYPE", "VENDOR", "MODEL", "REV", "RO", "RM",
                 "TRAN", "SERIAL", "SIZE", "MOUNTPOINT", "MOUNTPOINTS", "LABEL", "UUID", "FSTYPE", "FSVER",
                 "FSSIZE", "FSUSED", "FSUSE%", "FSAVAIL", "PARTLABEL", "PARTUUID", "PARTTYPE", "PTTYPE",
                 "PTUUID", "START", "ROTA", "WWN", "PKNAME", "STATE", "DISC-MAX"]
NUMERIC_COLUMNS = {"SIZE", "FSSIZE", "FSUSED", "FSAVAIL", "START", "DISC-MAX"}
BOOL_COLUMNS = {"RO", "RM", "ROTA"}
SYSTEM_DISK = "mmcblk0"


# ---------------------------------------------------------------- the system disk

def system_nodes():
    """The appliance's own eMMC, holding the operating system (read-only here)."""
    disk = {"name": SYSTEM_DISK, "transport": None, "vendor": None, "model": None, "rev": None,
            "serial": "0x8a3f21c0", "size": 31268536320, "rotational": False, "pttype": "gpt",
            "ptuuid": "6b8f0c2e-0d5e-4f53-9d55-2a1f37c0a001", "wwn": None, "slot": None}
    parts = [
        {"number": 1, "start": 1 * S.MIB, "end": 513 * S.MIB,
         "fs": {"type": "vfat", "uuid": "3A1C-7F2E", "label": "EFI", "ver": "FAT32"},
         "partlabel": "EFI", "partuuid": "6b8f0c2e-0d5e-4f53-9d55-2a1f37c0a011", "mount": "/boot/efi"},
        {"number": 2, "start": 513 * S.MIB, "end": 31268536320 - S.MIB,
         "fs": {"type": "ext4", "uuid": "c2b1d6a4-5f7e-4c1a-9b8e-1d2c3b4a5f60", "label": "rootfs", "ver": "1.0"},
         "partlabel": "rootfs", "partuuid": "6b8f0c2e-0d5e-4f53-9d55-2a1f37c0a012", "mount": "/"},
    ]
    disk["partitions"] = parts
    out = {SYSTEM_DISK: {"kind": "disk", "disk": disk, "name": SYSTEM_DISK, "system": True}}
    for p in parts:
        n = "%sp%d" % (SYSTEM_DISK, p["number"])
        out[n] = {"kind": "part", "disk": disk, "part": p, "name": n, "system": True}
    return out


def all_nodes(st):
    ns = S.nodes(st)
    ns.update(system_nodes())
    return ns


def lookup(st, arg, ns):
    try:
        return S.resolve(st, arg, ns)
    except KeyError:
        return None


def mount_of(st, node):
    if node.get("system"):
        return node.get("part", {}).get("mount")
    m = st.get("mounts", {}).get(S.node_file(node))
    return m["target"] if m else None


def children_of(st, node, ns):
    """Dependent devices: partitions of a disk, open mappings on a disk or partition."""
    out = []
    if node["kind"] == "disk":
        for p in sorted(node["disk"]["partitions"], key=lambda p: p["number"]):
            n = S.part_name(node["name"], p["number"]) if not node.get("system") else "%sp%d" % (
                SYSTEM_DISK, p["number"])
            if n in ns:
                out.append(ns[n])
    for n in ns.values():
        if n["kind"] == "crypt" and n["disk"] is node.get("disk"):
            if (node["kind"] == "disk" and n["part"] is None) or (
                    node["kind"] == "part" and n["part"] is node.get("part")):
                out.append(n)
    return out


def parents_of(st, node, ns):
    """What a device sits on (lsblk -s)."""
    if node["kind"] == "part":
        return [ns[node["disk"]["name"]]] if node["disk"]["name"] in ns else []
    if node["kind"] == "crypt":
        if node["part"] is not None:
            n = S.part_name(node["disk"]["name"], node["part"]["number"])
            return [ns[n]] if n in ns else []
        return [ns[node["disk"]["name"]]]
    return []


def column(st, node, col):
    k = node["kind"]
    d = node.get("disk")
    fs = S.node_fs(node) if not node.get("system") or k == "disk" else node["part"].get("fs")
    if node.get("system") and k == "disk":
        fs = None
    whole = k == "disk"
    mnt = mount_of(st, node)
    if col == "NAME" or col == "KNAME":
        return node["name"] if (col == "NAME" or k != "crypt") else S.dm_name(node["map"])
    if col == "PATH":
        return "/dev/mapper/" + node["name"] if k == "crypt" else "/dev/" + node["name"]
    if col == "MAJ:MIN":
        return "8:0"
    if col == "HCTL":
        return S.hctl_of(d) if whole and d and d.get("transport") in ("sata", "usb") else None
    if col == "TYPE":
        return {"disk": "disk", "part": "part", "crypt": "crypt", "zvol": "disk"}[k]
    if col == "VENDOR":
        return d.get("vendor") if whole and d else None
    if col == "MODEL":
        return d.get("model") if whole and d else None
    if col == "REV":
        return d.get("rev") if whole and d else None
    if col in ("RO", "RM"):
        return col == "RM" and whole and bool(d) and d.get("transport") == "usb"
    if col == "ROTA":
        return bool(d and d.get("rotational")) if k != "zvol" else False
    if col == "TRAN":
        return d.get("transport") if whole and d else None
    if col == "SERIAL":
        return d.get("serial") if whole and d and d.get("transport") else None
    if col == "WWN":
        return d.get("wwn") if whole and d and d.get("transport") == "sata" else None
    if col == "SIZE":
        if node.get("system") and k == "part":
            return node["part"]["end"] - node["part"]["start"]
        return S.node_size(node)
    if col == "MOUNTPOINT":
        return mnt
    if col == "MOUNTPOINTS":
        return [mnt] if mnt else [None]
    if col == "LABEL":
        return fs.get("label") if fs else None
    if col == "UUID":
        return fs.get("uuid") if fs else None
    if col == "FSTYPE":
        return fs.get("type") if fs else None
    if col == "FSVER":
        return fs.get("ver") if fs else None
    if col in ("FSSIZE", "FSUSED", "FSUSE%", "FSAVAIL"):
        if not mnt or not fs:
            return None
        size = (node["part"]["end"] - node["part"]["start"]) if k == "part" else S.node_size(node)
        fssize = int(size * 0.96) // 4096 * 4096
        used = 0
        if node.get("system"):
            used = int(fssize * 0.31)
        else:
            import simzfs
            used = simzfs.walk_size(S.host(mnt), set()) + 65536
        return {"FSSIZE": fssize, "FSUSED": used, "FSAVAIL": fssize - used,
                "FSUSE%": "%d%%" % (used * 100 // fssize if fssize else 0)}[col]
    if col == "PARTLABEL":
        return node["part"].get("partlabel") if k == "part" else None
    if col == "PARTUUID":
        return node["part"].get("partuuid") if k == "part" else None
    if col == "PARTTYPE":
        return "0fc63daf-8483-4772-8e79-3d69d8477de4" if k == "part" else None
    if col == "PTTYPE":
        if k == "disk":
            return d.get("pttype")
        if k == "part":
            return d.get("pttype")
        return None
    if col == "PTUUID":
        return d.get("ptuuid") if k in ("disk", "part") else None
    if col == "START":
        return node["part"]["start"] // 512 if k == "part" else None
    if col == "PKNAME":
        if k == "part":
            return d["name"]
        if k == "crypt":
            return S.part_name(d["name"], node["part"]["number"]) if node["part"] else d["name"]
        return None
    if col == "STATE":
        return "running" if whole else None
    if col == "DISC-MAX":
        return 0
    return None


def json_value(v):
    return json.dumps(v, ensure_ascii=False)


def write_json(rows, indent=0):
    """lsblk's own JSON layout: three-blank indents, "},{" between records."""
    pad = " " * indent
    recs = []
    for pairs, kids in rows:
        items = ['%s   "%s": %s' % (pad, k, json_value(v)) for k, v in pairs]
        if kids:
            items.append('%s   "children": [\n%s\n%s   ]' % (pad, write_json(kids, indent + 6), pad))
        recs.append(",\n".join(items))
    return pad + "{\n" + ("\n" + pad + "},{\n").join(recs) + "\n" + pad + "}"


def lsblk_main(argv):
    try:
        o, rest = getopt.gnu_getopt(argv, "Jbo:lsnpdfPrae", ["json", "bytes", "output=", "list", "inverse",
                                                               "noheadings", "paths", "nodeps", "fs", "pairs",
                                                               "raw", "all", "tree"])
    except getopt.GetoptError as e:
        fail("lsblk: invalid option -- '%s'\nTry 'lsblk --help' for more information." % (e.opt or ""), 1)
    f = {k for k, _ in o}
    as_json = "-J" in f or "--json" in f
    flat = "-l" in f or "--list" in f
    inverse = "-s" in f or "--inverse" in f
    nodeps = "-d" in f or "--nodeps" in f
    pairs_out = "-P" in f or "--pairs" in f
    raw = "-r" in f or "--raw" in f
    exact = "-b" in f or "--bytes" in f
    noheadings = "-n" in f or "--noheadings" in f
    paths = "-p" in f or "--paths" in f
    cols = ["NAME", "MAJ:MIN", "RM", "SIZE", "RO", "TYPE", "MOUNTPOINTS"]
    if "-f" in f or "--fs" in f:
        cols = ["NAME", "FSTYPE", "FSVER", "LABEL", "UUID", "FSAVAIL", "FSUSE%", "MOUNTPOINTS"]
    for k, v in o:
        if k in ("-o", "--output"):
            cols = [c.strip().upper() for c in v.split(",") if c.strip()]
    for c in cols:
        if c not in LSBLK_COLUMNS:
            fail("lsblk: unknown column: %s" % c, 1)
    with S.session() as s:
        st = s.st
        ns = all_nodes(st)
        code = 0
        if rest:
            tops = []
            missing = 0
            for a in rest:
                n = lookup(st, a, ns)
                if n is None:
                    sys.stderr.write("lsblk: %s: not a block device\n" % a)
                    missing += 1
                else:
                    tops.append(n)
            if missing:
                code = 32 if not tops else 64
        else:
            if inverse:
                tops = [n for n in ns.values() if not children_of(st, n, ns)]
            else:
                tops = [n for n in ns.values() if n["kind"] in ("disk", "zvol")]
            tops.sort(key=lambda n: n["name"])

        def kids(n):
            if nodeps:
                return []
            return parents_of(st, n, ns) if inverse else children_of(st, n, ns)

        def record(n):
            vals = []
            for c in cols:
                v = column(st, n, c)
                if c == "NAME" and paths:
                    v = column(st, n, "PATH")
                if c in NUMERIC_COLUMNS and v is not None and not exact and c != "START":
                    v = human(v)
                vals.append((c.lower(), v))
            return vals

        def tree(n, seen=()):
            if n["name"] in seen:
                return (record(n), [])
            return (record(n), [tree(k, seen + (n["name"],)) for k in kids(n)])

        if flat or pairs_out or raw:
            rows = []
            done = set()

            def walk(n):
                if n["name"] not in done:
                    done.add(n["name"])
                    rows.append((record(n), []))
                for k in kids(n):
                    walk(k)
            for n in tops:
                walk(n)
        else:
            rows = [tree(n) for n in tops]
        if as_json:
            body = write_json(rows, 6) if rows else ""
            sys.stdout.write("{\n   \"blockdevices\": [\n%s\n   ]\n}\n" % body if rows else
                             "{\n   \"blockdevices\": [\n   ]\n}\n")
            return code
        if pairs_out:
            for vals, _ in rows:
                sys.stdout.write(" ".join('%s="%s"' % (k.upper(), text(v)) for k, v in vals) + "\n")
            return code
        lines = []

        def flatten(rows, depth, last_flags):
            for i, (vals, kids_) in enumerate(rows):
                prefix = ""
                if depth and not raw and not flat:
                    prefix = "".join("  " if lf else "│ " for lf in last_flags[1:]) + (
                        "└─" if i == len(rows) - 1 else "├─")
                cells = [text(v) for _, v in vals]
                cells[0] = prefix + cells[0]
                lines.append(cells)
                flatten(kids_, depth + 1, last_flags + [i == len(rows) - 1])
        flatten(rows, 0, [])
        if raw:
            if not noheadings:
                sys.stdout.write(" ".join(cols) + "\n")
            for cells in lines:
                sys.stdout.write(" ".join(c.replace(" ", "\\x20") for c in cells) + "\n")
            return code
        widths = [len(c) for c in cols]
        for cells in lines:
            for i, c in enumerate(cells):
                widths[i] = max(widths[i], len(c))
        if not noheadings:
            lines.insert(0, cols)
        for cells in lines:
            sys.stdout.write(" ".join(c.ljust(widths[i]) for i, c in enumerate(cells)).rstrip() + "\n")
        return code


def text(v):
    if v is None:
        return ""
    if isinstance(v, bool):
        return "1" if v else "0"
    if isinstance(v, list):
        return "\n".join(text(x) for x in v)
    return str(v)


def human(n):
    n = int(n)
    units = "BKMGTPE"
    i = 0
    v = float(n)
    while v >= 1024 and i < len(units) - 1:
        v /= 1024
        i += 1
    if i == 0:
        return "%dB" % n
    return ("%.1f%s" % (v, units[i])).replace(".0" + units[i], units[i])


# ---------------------------------------------------------------- blkid

def blkid_tags(st, node):
    fs = S.node_fs(node) if not node.get("system") else (node.get("part") or {}).get("fs")
    tags = []
    if fs:
        if fs.get("label") and fs.get("type") != "zfs_member":
            tags.append(("LABEL", fs["label"]))
        if fs.get("type") == "zfs_member":
            tags.append(("LABEL", fs["label"]))
        if fs.get("uuid"):
            tags.append(("UUID", fs["uuid"]))
        if fs.get("type") == "zfs_member":
            tags.append(("UUID_SUB", str(int(hashlib.md5(node["name"].encode()).hexdigest()[:15], 16))))
        if fs.get("type") in ("ext2", "ext3", "ext4", "xfs"):
            tags.append(("BLOCK_SIZE", "4096"))
        if fs.get("type") == "crypto_LUKS":
            tags.append(("VERSION", fs.get("ver", "2")))
        tags.append(("TYPE", fs["type"]))
    elif node["kind"] == "disk" and node["disk"].get("pttype"):
        tags.append(("PTUUID", node["disk"].get("ptuuid") or ""))
        tags.append(("PTTYPE", node["disk"]["pttype"]))
    if node["kind"] == "part":
        if node["part"].get("partlabel"):
            tags.append(("PARTLABEL", node["part"]["partlabel"]))
        if node["part"].get("partuuid"):
            tags.append(("PARTUUID", node["part"]["partuuid"]))
    return tags


def blkid_main(argv):
    try:
        o, rest = getopt.gnu_getopt(argv, "U:L:o:s:c:pdgilt:", ["uuid=", "label=", "output=", "match-tag=",
                                                                   "cache-file=", "probe", "match-token="])
    except getopt.GetoptError as e:
        fail("blkid: invalid option -- '%s'" % (e.opt or ""), 2)
    fmt = "full"
    tags_wanted = []
    find_uuid = find_label = token = None
    for k, v in o:
        if k in ("-U", "--uuid"):
            find_uuid = v
        elif k in ("-L", "--label"):
            find_label = v
        elif k in ("-o", "--output"):
            fmt = v
        elif k in ("-s", "--match-tag"):
            tags_wanted.append(v)
        elif k in ("-t", "--match-token"):
            token = v
    with S.session() as s:
        st = s.st
        ns = all_nodes(st)
        ordered = sorted(ns.values(), key=lambda n: n["name"])
        if find_uuid is not None or find_label is not None:
            for n in ordered:
                fs = S.node_fs(n) if not n.get("system") else (n.get("part") or {}).get("fs")
                if not fs:
                    continue
                if (find_uuid is not None and fs.get("uuid") == find_uuid) or (
                        find_label is not None and fs.get("label") == find_label):
                    sys.stdout.write(column(st, n, "PATH") + "\n")
                    return 0
            return 2
        if rest:
            targets = []
            for a in rest:
                n = lookup(st, a, ns)
                if n is None:
                    continue
                targets.append((a if a.startswith("/") else "/dev/" + a, n))
        else:
            targets = [(column(st, n, "PATH"), n) for n in ordered]
        found = False
        for path, n in targets:
            tags = blkid_tags(st, n)
            if token:
                k, v = token.split("=", 1)
                if (k, v.strip('"')) not in tags:
                    continue
            if tags_wanted:
                tags = [t for t in tags if t[0] in tags_wanted]
            if not tags:
                continue
            found = True
            if fmt == "value":
                for _, v in tags:
                    sys.stdout.write(v + "\n")
            elif fmt == "export":
                sys.stdout.write("DEVNAME=%s\n" % S.appliance(path))
                for k, v in tags:
                    sys.stdout.write("%s=%s\n" % (k, v))
                sys.stdout.write("\n")
            elif fmt == "device":
                sys.stdout.write(S.appliance(path) + "\n")
            else:
                sys.stdout.write("%s: %s\n" % (S.appliance(path), " ".join('%s="%s"' % t for t in tags)))
        return 0 if found else 2


# ---------------------------------------------------------------- udevadm

def devpath(st, node):
    if node["kind"] == "disk":
        return S.devpath_of(node["disk"]) if not node.get("system") else \
            "/devices/platform/80c00000.mmc/mmc_host/mmc0/mmc0:0001/block/mmcblk0"
    if node["kind"] == "part":
        return devpath(st, {"kind": "disk", "disk": node["disk"], "system": node.get("system")}) + "/" + node["name"]
    if node["kind"] == "crypt":
        return "/devices/virtual/block/" + S.dm_name(node["map"])
    return "/devices/virtual/block/" + node["name"]


def symlinks(st, node):
    if node.get("system"):
        return []
    return [l[len("/dev/"):] for l in S.node_links(st, node)]


def properties(st, node):
    d = node.get("disk")
    p = [("DEVPATH", devpath(st, node)), ("DEVNAME", "/dev/" + (S.dm_name(node["map"]) if node["kind"] == "crypt"
                                                                 else node["name"])),
         ("DEVTYPE", "partition" if node["kind"] == "part" else "disk"), ("SUBSYSTEM", "block")]
    if d and d.get("transport"):
        p += [("ID_BUS", {"sata": "ata", "usb": "usb", "nvme": "nvme"}[d["transport"]]),
              ("ID_MODEL", (d["model"] or "").replace(" ", "_")), ("ID_SERIAL_SHORT", d["serial"]),
              ("ID_SERIAL", "%s_%s" % ((d["model"] or "").replace(" ", "_"), d["serial"]))]
        if d.get("wwn"):
            p.append(("ID_WWN", d["wwn"]))
        if d["transport"] == "sata":
            p.append(("ID_ATA", "1"))
    fs = S.node_fs(node) if not node.get("system") else None
    if fs:
        p += [("ID_FS_TYPE", fs["type"]), ("ID_FS_UUID", fs.get("uuid") or "")]
        if fs.get("label"):
            p.append(("ID_FS_LABEL", fs["label"]))
    links = symlinks(st, node)
    if links:
        p.append(("DEVLINKS", " ".join("/dev/" + l for l in links)))
    return p


def udevadm_main(argv):
    if not argv:
        fail("udevadm: missing or unknown command", 1)
    cmd, args = argv[0], argv[1:]
    if cmd in ("settle", "trigger", "control"):
        return 0
    if cmd == "info":
        return udevadm_info(args)
    if cmd == "monitor":
        return udevadm_monitor(args)
    fail("udevadm: missing or unknown command", 1)


def udevadm_info(args):
    try:
        o, rest = getopt.gnu_getopt(args, "q:n:p:ra", ["query=", "name=", "path=", "root", "attribute-walk"])
    except getopt.GetoptError as e:
        fail("udevadm: invalid option -- '%s'" % (e.opt or ""), 1)
    query = "all"
    name = None
    for k, v in o:
        if k in ("-q", "--query"):
            query = v
        elif k in ("-n", "--name"):
            name = v
        elif k in ("-p", "--path"):
            name = os.path.basename(v)
    if name is None and rest:
        name = rest[0]
    if name is None:
        fail("A device name or path is required", 1)
    if query not in ("name", "symlink", "path", "property", "env", "all"):
        fail("udevadm: unknown query type", 1)
    with S.session() as s:
        st = s.st
        ns = all_nodes(st)
        n = lookup(st, name, ns)
        if n is None:
            fail("Unknown device \"%s\": No such device" % (name if name.startswith("/") else "/dev/" + name), 1)
        if query == "path":
            sys.stdout.write(devpath(st, n) + "\n")
        elif query == "symlink":
            sys.stdout.write(" ".join(symlinks(st, n)) + "\n")
        elif query == "name":
            sys.stdout.write((S.dm_name(n["map"]) if n["kind"] == "crypt" else n["name"]) + "\n")
        elif query in ("property", "env"):
            for k, v in properties(st, n):
                sys.stdout.write("%s=%s\n" % (k, v))
        else:
            sys.stdout.write("P: %s\nN: %s\n" % (devpath(st, n), n["name"]))
            for l in symlinks(st, n):
                sys.stdout.write("S: %s\n" % l)
            for k, v in properties(st, n):
                sys.stdout.write("E: %s=%s\n" % (k, v))
            sys.stdout.write("\n")
    return 0


def udevadm_monitor(args):
    try:
        o, rest = getopt.gnu_getopt(args, "kupHs:t:", ["kernel", "udev", "property", "subsystem-match=",
                                                        "tag-match="])
    except getopt.GetoptError as e:
        fail("udevadm: invalid option -- '%s'" % (e.opt or ""), 1)
    f = {k for k, _ in o}
    kernel = "-k" in f or "--kernel" in f
    udev = "-u" in f or "--udev" in f
    if not kernel and not udev:
        kernel = udev = True
    matches = [v for k, v in o if k in ("-s", "--subsystem-match")]
    # events count from here on: taken before the header, so a reader that waits for
    # the header misses nothing
    with S.session() as s:
        last = s.st["next_useq"] - 1
        boot = s.st.get("boot_time", time.time())
    sys.stdout.write("monitor will print the received events for:\n")
    if udev:
        sys.stdout.write("UDEV - the event which udev sends out after rule processing\n")
    if kernel:
        sys.stdout.write("KERNEL - the kernel uevent\n")
    sys.stdout.write("\n")
    sys.stdout.flush()

    def wanted(ev):
        if not matches:
            return True
        subsystem = ev.get("subsystem", "block")
        if subsystem != "block":
            return any(m.partition("/")[0] == subsystem for m in matches)
        is_part = ev["devpath"].split("/")[-2] != "block"
        for m in matches:
            sub, _, typ = m.partition("/")
            if sub != "block":
                continue
            if not typ or (typ == "disk" and not is_part) or (typ == "partition" and is_part):
                return True
        return False

    def show(e):
        if not wanted(e):
            return
        stamp = "%.6f" % (e["time"] - boot)
        sub = e.get("subsystem", "block")
        if kernel:
            sys.stdout.write("KERNEL[%s] %-8s %s (%s)\n" % (stamp, e["action"], e["devpath"], sub))
        if udev:
            sys.stdout.write("UDEV  [%s] %-8s %s (%s)\n" % (stamp, e["action"], e["devpath"], sub))
    return S.follow("uevents", "seq", last, 0.1, show)


# ---------------------------------------------------------------- cryptsetup

def existing_device(st, arg, ns):
    """The node of a device argument; fails as cryptsetup does when there is none."""
    n = lookup(st, arg, ns)
    if n is None:
        fail("Device %s does not exist or access denied." % arg, 4)
    return n


def is_luks(fs):
    return bool(fs) and fs.get("type") == "crypto_LUKS"


def open_luks(st, arg, ns):
    """The LUKS header of a device argument; fails when the device is missing or not LUKS."""
    fs = S.node_fs(existing_device(st, arg, ns))
    if not is_luks(fs):
        fail("Device %s is not a valid LUKS device." % arg, 1)
    return fs


def passphrase_hash(p):
    return hashlib.sha256(b"tvl-sim-luks:" + p).hexdigest()


LUKS_SLOTS = 32


def key_slot_opt(opts):
    """The --key-slot (-S) number, or None; fails as cryptsetup does on a bad one."""
    v = opts.get("--key-slot", opts.get("-S"))
    if v is None:
        return None
    if not v.isdigit() or int(v) >= LUKS_SLOTS:
        fail("Key slot %s is invalid." % v, 1)
    return int(v)


def read_stdin():
    data = sys.stdin.buffer.read() if not sys.stdin.isatty() else b""
    return data


def cryptsetup_main(argv):
    try:
        o, rest = getopt.gnu_getopt(argv, "c:s:h:qvd:S:y", [
            "cipher=", "key-size=", "hash=", "uuid=", "label=", "batch-mode", "tries=", "test-passphrase",
            "deferred", "type=", "key-file=", "verbose", "debug", "force-password", "pbkdf=", "iter-time=",
            "allow-discards", "readonly", "version", "key-slot="])
    except getopt.GetoptError as e:
        fail("cryptsetup: %s" % e.msg, 1)
    opts = {}
    for k, v in o:
        opts[k] = v
    if "--version" in opts:
        sys.stdout.write("cryptsetup 2.6.1 flags: UDEV BLKID KEYRING KERNEL_CAPI\n")
        return 0
    if not rest:
        fail("Argument <action> missing.", 1)
    action, args = rest[0], rest[1:]
    if action == "open" and opts.get("--type", "luks").startswith("luks"):
        action = "luksOpen"
    elif action == "close":
        action = "luksClose"
    with S.session() as s:
        st = s.st
        ns = S.nodes(st)
        if action == "luksFormat":
            if not args:
                fail("Command requires device as argument.", 1)
            n = existing_device(st, args[0], ns)
            if n["kind"] not in ("disk", "part"):
                fail("Cannot format device %s in use." % args[0], 5)
            if any(m["uuid"] == (S.node_fs(n) or {}).get("uuid") for m in st["mappings"].values()) or \
                    st["mounts"].get(S.node_file(n)) or _zfs_owner(st, n):
                fail("Cannot format device %s in use." % args[0], 5)
            key = read_stdin()
            if "--batch-mode" not in opts and "-q" not in opts:
                fail("Operation aborted, the device will NOT be formatted.\n"
                     "(the stand-in only formats with --batch-mode)", 1)
            if not key:
                fail("Nothing to read on input.", 1)
            uuid = opts.get("--uuid") or S.new_uuid()
            fs = {"type": "crypto_LUKS", "uuid": uuid, "label": opts.get("--label"), "ver": "2",
                  "keys": [passphrase_hash(key)], "cipher": opts.get("-c", "aes-xts-plain64")}
            if n["kind"] == "disk":
                n["disk"]["partitions"] = []
                n["disk"]["pttype"] = None
            S.set_node_fs(n, fs)
            s.dirty = True
            return 0
        if action in ("luksOpen",):
            if len(args) < (1 if "--test-passphrase" in opts else 2):
                fail("Command requires device and mapped name as arguments.", 1)
            fs = open_luks(st, args[0], ns)
            key = read_stdin()
            slot = key_slot_opt(opts)
            keys = fs.get("keys", [])
            if slot is not None:
                keys = keys[slot:slot + 1] if slot < len(keys) else []
            if passphrase_hash(key) not in keys and passphrase_hash(key.rstrip(b"\n")) not in keys:
                fail("No key available with this passphrase.", 2)
            if "--test-passphrase" in opts:
                return 0
            name = args[1]
            if name in st["mappings"]:
                fail("Device %s already exists." % name, 5)
            for m in st["mappings"].values():
                if m["uuid"] == fs["uuid"]:
                    fail("Cannot use device %s which is in use (already mapped or mounted)." % args[0], 5)
            st["mappings"][name] = {"name": name, "uuid": fs["uuid"], "dm": st["next_dm"], "fs": None,
                                    "deferred": False}
            st["next_dm"] += 1
            s.dirty = True
            return 0
        if action == "luksClose":
            if not args:
                fail("Command requires device as argument.", 1)
            name = os.path.basename(args[0])
            m = st["mappings"].get(name)
            if m is None:
                fail("Device %s is not active." % name, 4)
            if S.mapping_in_use(st, name) or st["mounts"].get("/dev/" + S.dm_name(m)):
                if "--deferred" in opts:
                    m["deferred"] = True
                    s.dirty = True
                    return 0
                fail("Device %s is still in use." % name, 5)
            del st["mappings"][name]
            s.dirty = True
            return 0
        if action in ("luksChangeKey", "luksAddKey", "luksRemoveKey", "luksKillSlot"):
            if not args:
                fail("Command requires device as argument.", 1)
            fs = open_luks(st, args[0], ns)
            keys = fs.setdefault("keys", [])
            if st["settings"].get("luks_key_fail") == fs["uuid"]:
                fail("Keyslot open failed.\nDevice %s: write of the LUKS header failed: Input/output error." % args[0], 5)
            data = read_stdin()
            if action == "luksKillSlot":
                if len(args) < 2 or not args[1].isdigit():
                    fail("Command requires device and key slot number as arguments.", 1)
                n = int(args[1])
                if n >= len(keys) or keys[n] is None:
                    fail("Keyslot %d is not active." % n, 1)
                others = [k for i, k in enumerate(keys) if i != n and k is not None]
                if "--batch-mode" not in opts and "-q" not in opts and passphrase_hash(data) not in others:
                    fail("No key available with this passphrase.", 2)
                keys[n] = None
                s.dirty = True
                return 0
            old, _, new = data.partition(b"\n")
            if action == "luksRemoveKey":
                old = data.rstrip(b"\n")
            if passphrase_hash(old) not in keys:
                fail("No key available with this passphrase.", 2)
            index = keys.index(passphrase_hash(old))
            if action == "luksRemoveKey":
                keys[index] = None
                s.dirty = True
                return 0
            if not new:
                fail("Nothing to read on input.", 1)
            new_hash = passphrase_hash(new.rstrip(b"\n"))
            if action == "luksChangeKey":
                keys[index] = new_hash
            else:
                slot = key_slot_opt(opts)
                if slot is None:
                    slot = keys.index(None) if None in keys else len(keys)
                if slot >= LUKS_SLOTS:
                    fail("All key slots full.", 1)
                if slot < len(keys) and keys[slot] is not None:
                    fail("Key slot %d is full, please select another one." % slot, 1)
                keys.extend([None] * (slot + 1 - len(keys)))
                keys[slot] = new_hash
            s.dirty = True
            return 0
        if action == "status":
            if not args:
                fail("Command requires device as argument.", 1)
            name = os.path.basename(args[0])
            m = st["mappings"].get(name)
            if m is None or S.mapping_parent(st, m)[0] is None:
                sys.stdout.write("/dev/mapper/%s is inactive.\n" % name)
                return 4
            d, p = S.mapping_parent(st, m)
            sys.stdout.write("/dev/mapper/%s is active%s.\n  type:    LUKS2\n  cipher:  aes-xts-plain64\n"
                             "  keysize: 512 bits\n  device:  /dev/%s\n" % (
                                 name, " and is in use" if S.mapping_in_use(st, name) else "",
                                 S.part_name(d["name"], p["number"]) if p else d["name"]))
            return 0
        if action in ("isLuks", "luksUUID", "luksDump"):
            if not args:
                fail("Command requires device as argument.", 1)
            if action == "isLuks":
                return 0 if is_luks(S.node_fs(existing_device(st, args[0], ns))) else 1
            fs = open_luks(st, args[0], ns)
            if action == "luksUUID":
                sys.stdout.write(fs["uuid"] + "\n")
            elif action == "luksDump":
                sys.stdout.write("LUKS header information\nVersion:       \t2\nUUID:          \t%s\n"
                                 "Label:         \t%s\n" % (fs["uuid"], fs.get("label") or "(no label)"))
            return 0
    fail("Unknown action.", 1)


def _zfs_owner(st, node):
    import simzfs
    return simzfs.owner_pool(st, node) is not None


# ---------------------------------------------------------------- parted

def mib_text(b):
    """A byte position as parted prints it in MiB: two decimals below 10, one below
    100, none above (1.00MiB, 50.5MiB, 513MiB)."""
    d = b / S.MIB
    w = d + (0.005 if d < 10 else 0.05 if d < 100 else 0.5)
    p = 2 if w < 10 else 1 if w < 100 else 0
    return "%.*fMiB" % (p, d)


def parse_pos(text, disk_size):
    """A parted position (MiB, GiB, MB, GB, %, s) in bytes."""
    t = text.strip()
    units = [("MiB", S.MIB), ("GiB", 1024 ** 3), ("TiB", 1024 ** 4), ("KiB", 1024), ("MB", 10 ** 6),
             ("GB", 10 ** 9), ("TB", 10 ** 12), ("kB", 1000), ("B", 1), ("s", 512), ("%", None)]
    for u, mult in units:
        if t.endswith(u):
            num = t[: -len(u)]
            try:
                v = float(num)
            except ValueError:
                return None
            if mult is None:
                return int(disk_size * v / 100)
            return int(v * mult)
    try:
        return int(float(t) * 10 ** 6)
    except ValueError:
        return None


def free_areas(disk):
    """Free stretches of a partitioned disk in bytes: [(start, end)]."""
    first = 17408 if disk["pttype"] == "gpt" else 512
    last = disk["size"] - (16896 if disk["pttype"] == "gpt" else 0)
    out = []
    pos = first
    for p in sorted(disk["partitions"], key=lambda p: p["start"]):
        if p["start"] - pos >= 512:
            out.append((pos, p["start"]))
        pos = max(pos, p["end"])
    if last - pos >= 512:
        out.append((pos, last))
    return out


def parted_main(argv):
    script = False
    machine = False
    as_json = False
    fix = False
    words = []
    for a in argv:
        if a in ("-s", "--script"):
            script = True
        elif a in ("-m", "--machine"):
            machine = True
        elif a in ("-j", "--json"):
            as_json = True
        elif a in ("-f", "--fix"):
            fix = True
        elif a in ("-a",):
            continue
        else:
            words.append(a)
    if not words:
        fail("Error: no device given (the stand-in has no interactive mode)", 1)
    dev, cmds = words[0], words[1:]
    with S.session() as s:
        st = s.st
        ns = all_nodes(st)
        n = lookup(st, dev, ns)
        if n is None:
            fail("Error: Could not stat device %s - No such file or directory." % dev, 1)
        if n["kind"] != "disk":
            fail("Error: %s: unrecognised disk label" % dev, 1) if n["kind"] == "part" else None
        disk = n["disk"]
        unit = S.MIB
        i = 0
        free = False
        code = 0
        while i < len(cmds):
            c = cmds[i]
            if c == "unit":
                i += 2
                continue
            if c == "free":
                free = True
                i += 1
                continue
            if c == "print":
                i += 1
                if i < len(cmds) and cmds[i] == "free":
                    free = True
                    i += 1
                code = parted_print(st, n, dev, machine, as_json, free or "free" in cmds)
                continue
            if n.get("system"):
                fail("Error: Partition(s) on %s are being used." % dev, 1)
            if c == "mklabel":
                if i + 1 >= len(cmds):
                    fail("Error: Expecting a disk label type.", 1)
                label = cmds[i + 1]
                if label not in ("gpt", "msdos", "loop"):
                    fail("Error: Expecting a disk label type.", 1)
                for p in disk["partitions"]:
                    pn = S.part_name(disk["name"], p["number"])
                    if st["mounts"].get("/dev/" + pn):
                        fail("Error: Partition(s) %d on %s have been written, but we have been unable to inform the "
                             "kernel of the change, probably because it/they are in use." % (p["number"], dev), 1)
                disk["pttype"] = label if label != "msdos" else "dos"
                disk["ptuuid"] = S.new_uuid() if label == "gpt" else "%08x" % random.getrandbits(32)
                disk["partitions"] = []
                disk["fs"] = None
                s.dirty = True
                i += 2
                continue
            if c == "mkpart":
                args = cmds[i + 1:]
                if args and args[0] in ("primary", "logical", "extended") or (args and disk.get("pttype") == "gpt"
                                                                               and len(args) >= 3):
                    name = args[0]
                    args = args[1:]
                else:
                    name = None
                if args and args[0] in ("ext2", "ext3", "ext4", "fat32", "fat16", "ntfs", "xfs", "btrfs",
                                        "linux-swap") and len(args) >= 3:
                    args = args[1:]
                if len(args) < 2:
                    fail("Error: Expecting a partition type." if not args else "Error: Invalid number.", 1)
                if not disk.get("pttype"):
                    fail("Error: %s: unrecognised disk label" % dev, 1)
                start = parse_pos(args[0], disk["size"])
                end = parse_pos(args[1], disk["size"])
                if start is None or end is None:
                    fail("Error: Invalid number.", 1)
                if args[0] in ("0%", "0", "0MiB", "0B"):
                    start = S.MIB
                start = max(start, S.MIB) // S.MIB * S.MIB if start < S.MIB else start
                if args[1] == "100%" or end > disk["size"] - 16896:
                    end = disk["size"] - 16896
                    end = end // S.MIB * S.MIB
                if end <= start:
                    fail("Error: Can't have a partition outside the disk!" if start >= disk["size"] else
                         "Error: Can't have the end before the start!", 1)
                for p in disk["partitions"]:
                    if start < p["end"] and end > p["start"]:
                        fail("Error: You requested a partition from %s to %s (sectors %d..%d).\n"
                             "The closest location we can manage is %s to %s (sectors %d..%d)." % (
                                 mib_text(start), mib_text(end), start // 512, end // 512 - 1,
                                 mib_text(p["end"]), mib_text(p["end"]), p["end"] // 512, p["end"] // 512), 1)
                used = {p["number"] for p in disk["partitions"]}
                num = next(k for k in range(1, 129) if k not in used)
                disk["partitions"].append({"number": num, "start": start, "end": end, "fs": None,
                                           "partlabel": name if disk["pttype"] == "gpt" else None,
                                           "partuuid": S.new_uuid()})
                disk["partitions"].sort(key=lambda p: p["number"])
                s.dirty = True
                i = len(cmds)
                continue
            if c == "rm":
                if i + 1 >= len(cmds):
                    fail("Error: Expecting a partition number.", 1)
                try:
                    num = int(cmds[i + 1])
                except ValueError:
                    fail("Error: Expecting a partition number.", 1)
                p = next((p for p in disk["partitions"] if p["number"] == num), None)
                if p is None:
                    fail("Error: Partition doesn't exist.", 1)
                if st["mounts"].get("/dev/" + S.part_name(disk["name"], num)):
                    fail("Error: Partition %s is being used. You must unmount it before you modify it with Parted."
                         % S.part_name(disk["name"], num), 1)
                disk["partitions"].remove(p)
                s.dirty = True
                i += 2
                continue
            if c in ("name", "set", "toggle", "resizepart", "align-check"):
                i = len(cmds)
                continue
            fail("Error: unknown command \"%s\" (parted stand-in)" % c, 1)
        return code


def parted_print(st, n, dev, machine, as_json, free):
    disk = n["disk"]
    transport = {"sata": "scsi", "usb": "scsi", "nvme": "nvme", None: "unknown"}[disk.get("transport")]
    model = " ".join(x for x in [(disk.get("vendor") or "").strip(), disk.get("model") or ""] if x) or "MMC"
    size = mib_text(disk["size"])
    label = disk.get("pttype") or "unknown"
    label = "msdos" if label == "dos" else label
    path = S.appliance(dev) if dev.startswith("/") else "/dev/" + dev
    entries = []
    if disk.get("pttype"):
        parts = sorted(disk["partitions"], key=lambda p: p["start"])
        areas = free_areas(disk) if free else []
        items = [("p", p["start"], p) for p in parts] + [("f", a[0], a) for a in areas]
        items.sort(key=lambda x: x[1])
        for kind, _, obj in items:
            if kind == "f":
                entries.append({"number": 0, "start": mib_text(obj[0]), "end": mib_text(obj[1]),
                                "size": mib_text(obj[1] - obj[0]), "type": "free"})
            else:
                fs = obj.get("fs") or {}
                e = {"number": obj["number"], "start": mib_text(obj["start"]), "end": mib_text(obj["end"]),
                     "size": mib_text(obj["end"] - obj["start"]), "type": "primary"}
                if disk["pttype"] == "gpt":
                    e["name"] = obj.get("partlabel") or ""
                ftype = {"vfat": "fat32", "crypto_LUKS": "", "zfs_member": "zfs"}.get(fs.get("type"), fs.get("type"))
                if ftype:
                    e["filesystem"] = ftype
                if obj.get("flags"):
                    e["flags"] = obj["flags"]
                entries.append(e)
    if as_json:
        d = {"path": path, "size": size, "model": model, "transport": transport,
             "logical-sector-size": 512, "physical-sector-size": 4096 if disk.get("rotational") else 512,
             "label": label, "max-partitions": 128 if label == "gpt" else (4 if label == "msdos" else 1)}
        if disk.get("pttype"):
            d["uuid"] = disk.get("ptuuid")
            d["partitions"] = entries
        body = json.dumps({"disk": d}, indent=3, ensure_ascii=False)
        sys.stdout.write(body.replace("\n      },\n      {", "\n      },{") + "\n")
        if not disk.get("pttype"):
            sys.stderr.write("Error: %s: unrecognised disk label\n" % path)
            return 1
        return 0
    if machine:
        sys.stdout.write("BYT;\n%s:%s:%s:512:%d:%s:%s:;\n" % (
            path, size, transport, 4096 if disk.get("rotational") else 512, label, model))
        for e in entries:
            if e["type"] == "free":
                sys.stdout.write("1:%s:%s:%s:free;\n" % (e["start"], e["end"], e["size"]))
            else:
                sys.stdout.write("%d:%s:%s:%s:%s:%s:%s;\n" % (e["number"], e["start"], e["end"], e["size"],
                                                                e.get("filesystem", ""), e.get("name", ""),
                                                                ", ".join(e.get("flags", []))))
        if not disk.get("pttype"):
            sys.stderr.write("Error: %s: unrecognised disk label\n" % path)
            return 1
        return 0
    sys.stdout.write("Model: %s (%s)\nDisk %s: %s\nSector size (logical/physical): 512B/%dB\nPartition Table: %s\n"
                     "Disk Flags: \n\n" % (model, transport, path, size, 4096 if disk.get("rotational") else 512,
                                           label))
    if not disk.get("pttype"):
        sys.stderr.write("Error: %s: unrecognised disk label\n" % path)
        return 1
    sys.stdout.write("Number  Start     End       Size      File system  Name  Flags\n")
    for e in entries:
        sys.stdout.write(" %-6s %-9s %-9s %-9s %-12s %s\n" % (
            "" if e["type"] == "free" else e["number"], e["start"], e["end"], e["size"],
            "Free Space" if e["type"] == "free" else e.get("filesystem", ""), e.get("name", "")))
    return 0


# ---------------------------------------------------------------- wipefs, mkfs

def device_in_use(st, node):
    if st["mounts"].get(S.node_file(node)):
        return True
    fs = S.node_fs(node)
    if fs and fs.get("type") == "crypto_LUKS" and any(m["uuid"] == fs.get("uuid") for m in st["mappings"].values()):
        return True
    import simzfs
    p = simzfs.owner_pool(st, node)
    return bool(p and p.get("imported"))


def wipefs_main(argv):
    try:
        o, rest = getopt.gnu_getopt(argv, "afnqt:o:", ["all", "force", "no-act", "quiet", "types=", "offset="])
    except getopt.GetoptError as e:
        fail("wipefs: invalid option -- '%s'" % (e.opt or ""), 1)
    f = {k for k, _ in o}
    wipe = "-a" in f or "--all" in f
    force = "-f" in f or "--force" in f
    if not rest:
        fail("wipefs: no device specified\nTry 'wipefs --help' for more information.", 1)
    with S.session() as s:
        st = s.st
        ns = S.nodes(st)
        for a in rest:
            n = lookup(st, a, ns)
            if n is None:
                fail("wipefs: error: %s: probing initialization failed: No such file or directory" % a, 1)
            if wipe and not force and device_in_use(st, n):
                fail("wipefs: error: %s: probing initialization failed: Device or resource busy" % a, 1)
            fs = S.node_fs(n)
            sigs = []
            if fs:
                sigs.append((fs["type"], "0x00000438" if fs["type"].startswith("ext") else "0x00000000"))
            if n["kind"] == "disk" and n["disk"].get("pttype"):
                sigs.append(("gpt" if n["disk"]["pttype"] == "gpt" else "dos", "0x00000200"))
            if not wipe:
                if sigs:
                    sys.stdout.write("DEVICE OFFSET      TYPE   UUID LABEL\n")
                    for t, off in sigs:
                        sys.stdout.write("%s %s %s %s %s\n" % (os.path.basename(a), off, t, (fs or {}).get("uuid", ""),
                                                              (fs or {}).get("label") or ""))
                continue
            for t, off in sigs:
                sys.stdout.write("%s: 8 bytes were erased at offset %s (%s): %s\n" % (
                    S.appliance(a) if a.startswith("/") else "/dev/" + a, off, t, "45 46 49 20 50 41 52 54"))
            if n["kind"] == "crypt":
                n["map"]["fs"] = None
            elif n["kind"] in ("disk", "part"):
                S.set_node_fs(n, None)
                if n["kind"] == "disk":
                    n["disk"]["pttype"] = None
                    n["disk"]["ptuuid"] = None
                    n["disk"]["partitions"] = []
            s.dirty = True
    return 0


MKFS = {
    "mkfs.ext2": ("ext2", "1.0"), "mkfs.ext3": ("ext3", "1.0"), "mkfs.ext4": ("ext4", "1.0"),
    "mkfs.fat": ("vfat", "FAT32"), "mkfs.vfat": ("vfat", "FAT32"), "mkfs.ntfs": ("ntfs", None),
    "mkfs.exfat": ("exfat", "1.0"),
}


def mkfs_main(prog, argv):
    fstype, ver = MKFS[prog]
    ext = fstype.startswith("ext")
    short = {"ext": "FL:U:b:t:qm:O:E:T:", "vfat": "n:F:I:vs:S:i:", "ntfs": "L:fQqFU:", "exfat": "L:fqU:"}
    key = "ext" if ext else fstype
    try:
        o, rest = getopt.gnu_getopt(argv, short[key], ["fast", "quick", "force", "label=", "volume-label="])
    except getopt.GetoptError as e:
        fail("%s: invalid option -- '%s'" % (prog, e.opt or ""), 1)
    label = None
    uuid = None
    for k, v in o:
        if k in ("-L", "-n", "--label", "--volume-label"):
            label = v
        elif k == "-U":
            uuid = v
        elif k == "-i" and fstype == "vfat":
            uuid = "%s-%s" % (v[:4].upper(), v[4:8].upper())
    if not rest:
        fail("Usage: %s [options] device" % prog, 1)
    dev = rest[0]
    with S.session() as s:
        st = s.st
        ns = S.nodes(st)
        n = lookup(st, dev, ns)
        if n is None:
            if ext:
                fail("mke2fs 1.47.0 (5-Feb-2023)\nThe file %s does not exist and no size was specified." % dev, 1)
            fail("%s: unable to open %s: No such file or directory" % (prog, dev), 1)
        if device_in_use(st, n):
            if ext:
                fail("mke2fs 1.47.0 (5-Feb-2023)\n%s is apparently in use by the system; will not make a filesystem "
                     "here!" % dev, 1)
            fail("%s: unable to open %s: Device or resource busy" % (prog, dev), 1)
        if fstype == "vfat":
            if label is not None and len(label.encode()) > 11:
                fail("mkfs.fat: Label can be no longer than 11 characters", 1)
            uuid = uuid or "%04X-%04X" % (random.getrandbits(16), random.getrandbits(16))
            label = label.upper() if label else None
        elif ext:
            if label is not None and len(label.encode()) > 16:
                sys.stderr.write("Warning: label too long; will be truncated to '%s'\n\n" % label.encode()[:16].decode(
                    errors="ignore"))
                label = label.encode()[:16].decode(errors="ignore")
            if uuid is not None:
                import uuid as uuidlib
                try:
                    uuid = str(uuidlib.UUID(uuid))
                except ValueError:
                    if uuid not in ("clear", "random", "time"):
                        fail("mke2fs 1.47.0 (5-Feb-2023)\nInvalid UUID format: %s" % uuid, 1)
                    uuid = None
            uuid = uuid or S.new_uuid()
        elif fstype == "ntfs":
            uuid = "%016X" % random.getrandbits(64)
        else:
            if label is not None and len(label) > 11:
                fail("exfatprogs version : 1.2.0\nvolume label is too long", 1)
            uuid = "%04X-%04X" % (random.getrandbits(16), random.getrandbits(16))
        S.set_node_fs(n, {"type": fstype, "uuid": uuid, "label": label, "ver": ver})
        if n["kind"] == "disk":
            n["disk"]["partitions"] = []
            n["disk"]["pttype"] = None
        s.dirty = True
        if ext:
            sys.stdout.write("mke2fs 1.47.0 (5-Feb-2023)\nCreating filesystem with %d 4k blocks\n"
                             "Filesystem UUID: %s\nWriting superblocks and filesystem accounting information: done\n"
                             % (S.node_size(n) // 4096, uuid))
        elif fstype == "vfat":
            sys.stdout.write("mkfs.fat 4.2 (2021-01-31)\n")
        elif fstype == "exfat":
            sys.stdout.write("exfatprogs version : 1.2.0\nCreating exFAT filesystem(%s, cluster size=131072)\n\n"
                             "exFAT format complete!\n" % dev)
        else:
            sys.stdout.write("Cluster size has been automatically set to 4096 bytes.\nCreating NTFS volume "
                             "structures.\nmkntfs completed successfully. Have a nice day.\n")
    return 0


# ---------------------------------------------------------------- hdparm

def hdparm_main(argv):
    try:
        o, rest = getopt.gnu_getopt(argv, "CyYIi")
    except getopt.GetoptError as e:
        fail("hdparm: invalid option -- '%s'" % (e.opt or ""), 1)
    f = {k for k, _ in o}
    if not rest:
        fail("hdparm: no device specified", 1)
    code = 0
    with S.session() as s:
        st = s.st
        ns = all_nodes(st)
        for a in rest:
            n = lookup(st, a, ns)
            path = S.appliance(a) if a.startswith("/") else a
            if n is None:
                sys.stderr.write("%s: No such file or directory\n" % path)
                code = 2
                continue
            d = n.get("disk")
            sys.stdout.write("\n%s:\n" % path)
            if "-y" in f:
                sys.stdout.write(" issuing standby command\n")
                if d and not n.get("system"):
                    d["power"] = "standby"
                    s.dirty = True
            if "-Y" in f:
                sys.stdout.write(" issuing sleep command\n")
                if d and not n.get("system"):
                    d["power"] = "sleeping"
                    s.dirty = True
            if "-C" in f:
                if d and d.get("transport") == "nvme":
                    sys.stderr.write(" SG_IO: bad/missing sense data, sb[]:  70 00 05 00 00 00 00 0a\n")
                    sys.stdout.write(" drive state is:  unknown\n")
                elif d and d.get("failed"):
                    sys.stderr.write(" HDIO_DRIVE_CMD(check powermode) failed: Input/output error\n")
                    code = 5
                else:
                    state = d.get("power", "active/idle") if d else "active/idle"
                    sys.stdout.write(" drive state is:  %s\n" % state)
            if "-I" in f or "-i" in f:
                if d:
                    sys.stdout.write("\nATA device, with non-removable media\n\tModel Number:       %s\n"
                                     "\tSerial Number:      %s\n\tFirmware Revision:  %s\n" % (
                                         d.get("model"), d.get("serial"), d.get("rev")))
    return code


def wake(st, disk):
    """Reading a disk spins it up."""
    if disk.get("power") != "active/idle":
        disk["power"] = "active/idle"
        return True
    return False
