"""The appliance's network as NetworkManager keeps it: the `nmcli` stand-in and the
guard of `ip`.

Connections are held as NetworkManager holds them: read from the keyfiles in
$TARVELLE_ROOT/etc/NetworkManager/system-connections when the state is first made,
kept in $TARVELLE_ROOT/sim/nm.json (with what is active on which device and which
devices are managed, under an fcntl lock), and written back to their keyfile (INI,
0600) on every change; a keyfile deleted behind its back changes nothing until the
state is made again. The host name is $TARVELLE_ROOT/etc/hostname. Automatic (DHCP)
addresses are leased from the local network of scripts/netns.sh (192.168.77.0/24,
router and DNS server 192.168.77.1) and recorded as lease files in
$TARVELLE_ROOT/var/lib/NetworkManager.

Activating a connection changes the kernel's links for real through `ip`: addresses,
default routes, masters and enslaved ports. This kernel has no bonding driver, so a
bond is played by a kernel bridge of the bond's name; its mode is kept in the
connection. Every command that reads or changes links refuses to run unless the
process sits in the appliance's network namespace, named by TARVELLE_NETNS (see
scripts/netns.sh): this machine's own network is never touched.

Connections become active only through `connection up` and `device connect`.
Exit codes as nmcli's: 2 bad arguments, 3 timeout, 4 activation failed, 6 disconnect
failed, 7 deletion failed, 10 no such connection or device.
"""

import configparser
import contextlib
import fcntl
import json
import os
import subprocess
import sys
import time
import uuid as uuidlib

import simstate as S

REAL_IP = next((p for p in ("/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip") if os.path.exists(p)), "ip")
KEYFILE_DIR = "/etc/NetworkManager/system-connections"
LEASE_DIR = "/var/lib/NetworkManager"
LAN_PREFIX = "192.168.77."
LAN_ROUTER = "192.168.77.1"
METHODS = ("auto", "link-local", "manual", "shared", "disabled")
TYPES = ("ethernet", "bond", "bond-slave", "bridge", "bridge-slave")


def err(msg, code):
    raise S.SimError("Error: " + msg, code)


# ---------------------------------------------------------------- the namespace guard

def in_appliance_netns():
    """True when this process sits in the network namespace named by TARVELLE_NETNS."""
    name = os.environ.get("TARVELLE_NETNS", "")
    if not name or "/" in name:
        return False
    try:
        mine = os.stat("/proc/self/ns/net")
        theirs = os.stat(os.path.join("/run/netns", name))
    except OSError:
        return False
    return (mine.st_ino, mine.st_dev) == (theirs.st_ino, theirs.st_dev)


def require_netns(prog):
    S.root()
    if not in_appliance_netns():
        raise S.SimError("%s: refusing to run outside the appliance's network namespace "
                         "(TARVELLE_NETNS, see scripts/netns.sh)" % prog, 1)


# ---------------------------------------------------------------- kernel

def ip(*args, check=True):
    p = subprocess.run([REAL_IP] + list(args), capture_output=True, text=True, timeout=30)
    if check and p.returncode != 0:
        raise S.SimError("Error: %s" % (p.stderr.strip() or "ip %s failed" % " ".join(args)), 1)
    return p.stdout


def links():
    """The kernel's links by name: index, kind, master, flags, operstate, address."""
    out = {}
    for l in json.loads(ip("-j", "-d", "link", "show") or "[]"):
        kind = (l.get("linkinfo") or {}).get("info_kind", "")
        out[l["ifname"]] = {"index": l["ifindex"], "kind": kind, "master": l.get("master", ""),
                            "flags": l.get("flags", []), "operstate": l.get("operstate", ""),
                            "mac": l.get("address", "")}
    return out


def ipv4_of(dev):
    out = []
    for l in json.loads(ip("-j", "-4", "addr", "show", "dev", dev, check=False) or "[]"):
        for a in l.get("addr_info", []):
            out.append("%s/%s" % (a["local"], a["prefixlen"]))
    return out


def default_gateway(dev):
    for r in json.loads(ip("-j", "-4", "route", "show", "default", "dev", dev, check=False) or "[]"):
        if r.get("gateway"):
            return r["gateway"]
    return ""


def device_type(name, link):
    if link["kind"] == "bridge":
        return "bond" if name.startswith("bond") else "bridge"
    if name == "lo" or "LOOPBACK" in link["flags"]:
        return "loopback"
    return "ethernet"


def has_carrier(link):
    return "NO-CARRIER" not in link["flags"] and link["operstate"] not in ("DOWN", "LOWERLAYERDOWN")


# ---------------------------------------------------------------- keyfiles

class Conn:
    def __init__(self, path, cp):
        self.path = path
        self.cp = cp

    def get(self, section, key, default=""):
        return self.cp.get(section, key, fallback=default)

    @property
    def id(self):
        return self.get("connection", "id")

    @property
    def uuid(self):
        return self.get("connection", "uuid")

    @property
    def ctype(self):
        return self.get("connection", "type")

    @property
    def ifname(self):
        return self.get("connection", "interface-name")

    @property
    def master(self):
        return self.get("connection", "master")

    @property
    def method(self):
        return self.get("ipv4", "method", "auto")

    def set(self, section, key, value):
        if not self.cp.has_section(section):
            self.cp.add_section(section)
        if value == "":
            self.cp.remove_option(section, key)
        else:
            self.cp.set(section, key, value)

    def addresses(self):
        out, i = [], 1
        while self.cp.has_option("ipv4", "address%d" % i):
            out.append(self.cp.get("ipv4", "address%d" % i))
            i += 1
        return out

    def set_addresses(self, addrs):
        for k in [k for k in self.cp.options("ipv4")] if self.cp.has_section("ipv4") else []:
            if k.startswith("address"):
                self.cp.remove_option("ipv4", k)
        for i, a in enumerate(addrs, 1):
            self.set("ipv4", "address%d" % i, a)

    def dns(self):
        return [d for d in self.get("ipv4", "dns").split(";") if d]

    def save(self):
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        tmp = self.path + ".tmp"
        with open(tmp, "w") as f:
            self.cp.write(f, space_around_delimiters=False)
        os.chmod(tmp, 0o600)
        os.replace(tmp, self.path)


def new_parser():
    cp = configparser.ConfigParser(interpolation=None, delimiters=("=",))
    cp.optionxform = str
    return cp


def keyfile_dir():
    return S.host(KEYFILE_DIR)


_ST = {}


def load_keyfiles():
    """The keyfiles on disk, as NetworkManager reads them when it starts."""
    d = keyfile_dir()
    out = []
    if not os.path.isdir(d):
        return out
    for n in sorted(os.listdir(d)):
        p = os.path.join(d, n)
        if not n.endswith(".nmconnection") or not os.path.isfile(p):
            continue
        cp = new_parser()
        try:
            cp.read(p)
        except configparser.Error:
            continue
        if cp.has_section("connection") and cp.get("connection", "id", fallback=""):
            out.append({"file": p, "data": {sec: dict(cp.items(sec)) for sec in cp.sections()}})
    return out


def connections():
    """The connections NetworkManager holds in memory. Like NetworkManager, it reads the
    keyfiles when it starts and writes a connection's file when it changes; a keyfile
    deleted behind its back changes nothing until the next start."""
    out = []
    for rec in _ST["connections"]:
        cp = new_parser()
        cp.read_dict(rec["data"])
        out.append(Conn(rec["file"], cp))
    return out


def store(c):
    data = {sec: dict(c.cp.items(sec)) for sec in c.cp.sections()}
    for rec in _ST["connections"]:
        if rec["data"].get("connection", {}).get("uuid") == c.uuid:
            rec["data"] = data
            rec["file"] = c.path
            break
    else:
        _ST["connections"].append({"file": c.path, "data": data})
    c.save()


def forget(c):
    _ST["connections"] = [r for r in _ST["connections"] if r["data"].get("connection", {}).get("uuid") != c.uuid]
    with contextlib.suppress(OSError):
        os.remove(c.path)


def find_conn(ref):
    """A connection by id or uuid (nmcli's "id"/"uuid" keywords are allowed before it)."""
    for c in connections():
        if c.id == ref or c.uuid == ref:
            return c
    err("unknown connection '%s'." % ref, 10)


# ---------------------------------------------------------------- runtime state

@contextlib.contextmanager
def runtime():
    d = S.sim_dir()
    os.makedirs(d, exist_ok=True)
    lock = open(os.path.join(d, "nm.lock"), "a+")
    try:
        fcntl.flock(lock, fcntl.LOCK_EX)
        p = os.path.join(d, "nm.json")
        try:
            with open(p) as f:
                st = json.load(f)
        except (OSError, ValueError):
            st = {}
        st.setdefault("devices", {})
        if "connections" not in st:
            st["connections"] = load_keyfiles()
        _ST.clear()
        _ST.update(st)
        before = json.dumps(st, sort_keys=True)
        yield _ST
        st = _ST
        if json.dumps(st, sort_keys=True) != before:
            with open(p + ".tmp", "w") as f:
                json.dump(st, f, indent=1, sort_keys=True)
            os.replace(p + ".tmp", p)
    finally:
        fcntl.flock(lock, fcntl.LOCK_UN)
        lock.close()


def dev_state(st, name):
    return st["devices"].setdefault(name, {"managed": True, "active": None})


def active_conn(st, name):
    uid = st["devices"].get(name, {}).get("active")
    if not uid:
        return None
    for c in connections():
        if c.uuid == uid:
            return c
    st["devices"][name]["active"] = None  # its keyfile was removed behind our back
    return None


# ---------------------------------------------------------------- activation

def lease_path(conn, dev):
    return os.path.join(S.host(LEASE_DIR), "internal-%s-%s.lease" % (conn.uuid, dev))


def clear_ipv4(dev):
    ip("-4", "addr", "flush", "dev", dev, check=False)
    ip("-4", "route", "flush", "dev", dev, check=False)


def deactivate(st, dev, ls):
    c = active_conn(st, dev)
    if c is None:
        return
    st["devices"][dev]["active"] = None
    link = ls.get(dev)
    if c.ctype in ("bond", "bridge"):
        for other, ds in st["devices"].items():
            sc = active_conn(st, other) if ds.get("active") else None
            if sc is not None and sc.master in (dev, c.id, c.uuid):
                deactivate(st, other, ls)
        if link is not None:
            ip("link", "del", dev, check=False)
    elif c.master:
        if link is not None:
            ip("link", "set", "dev", dev, "nomaster", check=False)
    elif link is not None:
        clear_ipv4(dev)
    with contextlib.suppress(OSError):
        os.remove(lease_path(c, dev))


def apply_ipv4(c, dev, ls, wait, background=False):
    link = ls[dev]
    clear_ipv4(dev)
    method = c.method
    if method == "manual":
        for a in c.addresses():
            addr = a.split(",")[0]
            ip("addr", "add", addr, "brd", "+", "dev", dev)
        gw = c.get("ipv4", "gateway")
        if gw:
            ip("route", "add", "default", "via", gw, "dev", dev, "metric", str(100 + link["index"]))
    elif method == "auto":
        if not has_carrier(link):
            if background:
                return  # NetworkManager keeps trying in the background
            # the lease never comes: nmcli gives up after its --wait time
            time.sleep(wait)
            err("Timeout expired (%d seconds)" % wait, 3)
        addr = "%s%d" % (LAN_PREFIX, 100 + link["index"] % 150)
        ip("addr", "add", addr + "/24", "brd", "+", "dev", dev)
        ip("route", "add", "default", "via", LAN_ROUTER, "dev", dev, "metric", str(100 + link["index"]))
        os.makedirs(S.host(LEASE_DIR), exist_ok=True)
        with open(lease_path(c, dev), "w") as f:
            f.write("ADDRESS=%s\nNETMASK=255.255.255.0\nROUTER=%s\nDNS=%s\n" % (addr, LAN_ROUTER, LAN_ROUTER))
    elif method == "link-local":
        ip("addr", "add", "169.254.%d.%d/16" % (link["index"] % 254 + 1, 7), "dev", dev)


def activate(st, c, wait, background=False):
    dev = c.ifname
    ls = links()
    if not dev:
        err("Connection activation failed: No suitable device found for this connection.", 4)
    kind = c.ctype
    current = active_conn(st, dev) if dev in ls else None
    if kind in ("bond", "bridge") and current is not None and current.uuid == c.uuid:
        pass  # a master brought up again keeps its ports; its IP settings are applied anew
    elif dev in ls or kind not in ("bond", "bridge"):
        deactivate(st, dev, ls)
        ls = links()
    if kind in ("bond", "bridge") and dev not in ls:
        ip("link", "add", "name", dev, "type", "bridge")
        mac = c.get("ethernet", "cloned-mac-address")
        if mac:
            ip("link", "set", "dev", dev, "address", mac)
        ls = links()
    if dev not in ls:
        err("Connection activation failed: No suitable device found for this connection "
            "(device %s not available because device not found)." % dev, 4)
    if not dev_state(st, dev)["managed"]:
        err("Connection activation failed: No suitable device found for this connection "
            "(device %s not available because device is strictly unmanaged)." % dev, 4)
    if c.master:
        m = c.master
        mc = next((x for x in connections() if m in (x.id, x.uuid) and x.ctype in ("bond", "bridge")), None)
        mdev = mc.ifname if mc else m
        if mdev not in ls and mc is not None:
            activate(st, mc, wait, background=True)  # a port brings its master up
            ls = links()
        if mdev not in ls:
            err("Connection activation failed: Master device '%s' is not available." % mdev, 4)
        clear_ipv4(dev)
        ip("link", "set", "dev", dev, "master", mdev)
    else:
        if ls[dev]["master"]:
            ip("link", "set", "dev", dev, "nomaster")
        ip("link", "set", "dev", dev, "up")
        ls = links()
        apply_ipv4(c, dev, ls, wait, background)
    ip("link", "set", "dev", dev, "up")
    dev_state(st, dev)["active"] = c.uuid


def nm_restart():
    """What a (re)start of NetworkManager does to the links: every connection that was
    active is applied again (a lost address comes back, a lease is taken anew), and a
    managed device without one gets its own autoconnect ethernet connection. Nothing
    is deleted. A device whose activation fails stays as it is."""
    with runtime() as st:
        ls = links()
        conns = connections()
        for dev in list(ls):
            if dev == "lo" or not st["devices"].get(dev, {}).get("managed", True):
                continue
            c = active_conn(st, dev)
            if c is None:
                c = next((x for x in conns if x.ifname == dev and x.ctype == "ethernet" and not x.master
                          and x.get("connection", "autoconnect", "true") == "true"), None)
            if c is None or c.master:
                continue
            try:
                activate(st, c, 0, background=True)
            except S.SimError:
                pass


# ---------------------------------------------------------------- output

def esc(v):
    return str(v).replace("\\", "\\\\").replace(":", "\\:")


def print_table(rows, fields, terse):
    if terse:
        for r in rows:
            print(":".join(esc("" if r[f] == "--" else r[f]) for f in fields))
        return
    widths = [max([len(f)] + [len(str(r[f])) for r in rows]) + 2 for f in fields]
    print("".join(f.ljust(w) for f, w in zip(fields, widths)).rstrip() + "  ")
    for r in rows:
        print("".join(str(r[f]).ljust(w) for f, w in zip(fields, widths)).rstrip() + "  ")


def print_props(props, fields, terse):
    """props: list of (name, value). fields: selected names or groups (prefix before '.')."""
    for k, v in props:
        if fields and not any(k == f or k.split(".")[0] == f or k.split("[")[0] == f for f in fields):
            continue
        if terse:
            print("%s:%s" % (k, v))
        else:
            print((k + ":").ljust(40) + (v if v != "" else "--"))


def device_rows(st):
    ls = links()
    rows = []
    for name, l in ls.items():
        t = device_type(name, l)
        ds = st["devices"].get(name, {"managed": t != "loopback", "active": None})
        c = active_conn(st, name) if ds.get("active") else None
        if t == "loopback":
            state = "unmanaged" if not ds.get("active") else "connected"
            if "lo" not in st["devices"]:
                state = "unmanaged"
        elif not ds.get("managed", True):
            state = "unmanaged"
        elif c is not None:
            state = "connected"
        elif not has_carrier(l):
            state = "unavailable"
        else:
            state = "disconnected"
        rows.append({"DEVICE": name, "TYPE": t, "STATE": state, "CONNECTION": c.id if c else "--"})
    return rows


def conn_rows(st):
    rows = []
    for c in connections():
        dev = ""
        for name, ds in st["devices"].items():
            if ds.get("active") == c.uuid:
                dev = name
        t = c.ctype
        rows.append({"NAME": c.id, "UUID": c.uuid, "TYPE": {"ethernet": "ethernet"}.get(t, t), "DEVICE": dev or "--"})
    return rows


def conn_props(st, c):
    dev = next((n for n, ds in st["devices"].items() if ds.get("active") == c.uuid), "")
    props = [("connection.id", c.id), ("connection.uuid", c.uuid), ("connection.type", c.ctype),
             ("connection.interface-name", c.ifname), ("connection.autoconnect", c.get("connection", "autoconnect", "true") == "true" and "yes" or "no"),
             ("connection.master", c.master), ("connection.slave-type", c.get("connection", "slave-type")),
             ("802-3-ethernet.cloned-mac-address", c.get("ethernet", "cloned-mac-address")),
             ("ipv4.method", c.method), ("ipv4.dns", ",".join(c.dns())),
             ("ipv4.addresses", ", ".join(a.split(",")[0] for a in c.addresses())),
             ("ipv4.gateway", c.get("ipv4", "gateway"))]
    if c.ctype == "bond":
        props.append(("bond.options", "mode=%s" % c.get("bond", "mode", "balance-rr")))
    props.append(("GENERAL.DEVICES", dev))
    props.append(("GENERAL.STATE", "activated" if dev else ""))
    return props


def device_props(st, name, l):
    c = active_conn(st, name)
    props = [("GENERAL.DEVICE", name), ("GENERAL.TYPE", device_type(name, l)),
             ("GENERAL.HWADDR", l["mac"].upper()), ("GENERAL.STATE", next(
                 r["STATE"] for r in device_rows(st) if r["DEVICE"] == name)),
             ("GENERAL.CONNECTION", c.id if c else "")]
    addrs = ipv4_of(name)
    for i, a in enumerate(addrs, 1):
        props.append(("IP4.ADDRESS[%d]" % i, a))
    props.append(("IP4.GATEWAY", default_gateway(name)))
    dns = []
    if c is not None and not c.master:
        dns = list(c.dns())
        if c.method == "auto" and os.path.exists(lease_path(c, name)):
            dns.append(LAN_ROUTER)
    for i, d in enumerate(dns, 1):
        props.append(("IP4.DNS[%d]" % i, d))
    if c is not None and not c.master:
        props.append(("IP4.METHOD", c.method))
    return props


# ---------------------------------------------------------------- commands

def pick(word, choices, what):
    for ch in choices:
        if ch == word:
            return ch
    m = [ch for ch in choices if ch.startswith(word)] if word else []
    if len(m) == 1:
        return m[0]
    err("argument '%s' not understood; %s expected." % (word, what), 2)


def cmd_general(opts, args):
    sub = pick(args[0], ("hostname", "status"), "hostname") if args else "status"
    if sub != "hostname":
        err("only 'general hostname' is played here.", 2)
    path = S.host("/etc/hostname")
    if len(args) > 1:
        name = args[1]
        if not name or len(name) > 64 or not all(ch.isalnum() or ch in "-." for ch in name):
            err("hostname '%s' is invalid." % name, 1)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path + ".tmp", "w") as f:
            f.write(name + "\n")
        os.replace(path + ".tmp", path)
        return 0
    try:
        with open(path) as f:
            print(f.read().strip() or "localhost")
    except OSError:
        print("localhost")
    return 0


def parse_setting(key):
    """A property name of `connection add|modify` -> (section, keyfile key)."""
    aliases = {"ipv4.method": ("ipv4", "method"), "ipv4.gateway": ("ipv4", "gateway"),
               "ipv4.addresses": ("ipv4", "addresses"), "ipv4.dns": ("ipv4", "dns"),
               "802-3-ethernet.cloned-mac-address": ("ethernet", "cloned-mac-address"),
               "ethernet.cloned-mac-address": ("ethernet", "cloned-mac-address"),
               "connection.autoconnect": ("connection", "autoconnect"), "autoconnect": ("connection", "autoconnect"),
               "bond.options": ("bond", "options"), "mode": ("bond", "mode"),
               "master": ("connection", "master"), "connection.master": ("connection", "master"),
               "ifname": ("connection", "interface-name"), "connection.interface-name": ("connection", "interface-name"),
               "con-name": ("connection", "id"), "connection.id": ("connection", "id")}
    if key in aliases:
        return aliases[key]
    err("invalid or not allowed setting '%s'." % key, 2)


def set_prop(c, key, value):
    sec, k = parse_setting(key)
    if sec == "ipv4" and k == "method":
        value = pick(value, METHODS, "one of [%s]" % ", ".join(METHODS)) if value else "auto"
        c.set("ipv4", "method", value)
    elif sec == "ipv4" and k == "addresses":
        addrs = [a.strip() for a in value.split(",") if a.strip()]
        for a in addrs:
            check_cidr(a)
        c.set_addresses(addrs)
    elif sec == "ipv4" and k == "gateway":
        if value and not is_ipv4(value):
            err("failed to modify ipv4.gateway: invalid IP address: %s." % value, 2)
        c.set("ipv4", "gateway", value)
    elif sec == "ipv4" and k == "dns":
        ds = [d.strip() for d in value.replace(" ", ",").split(",") if d.strip()]
        for d in ds:
            if not is_ipv4(d):
                err("failed to modify ipv4.dns: invalid IPv4 address '%s'." % d, 2)
        c.set("ipv4", "dns", "".join(d + ";" for d in ds))
    elif sec == "ethernet":
        if value and (len(value.split(":")) != 6 or not all(len(x) == 2 for x in value.split(":"))):
            err("failed to modify 802-3-ethernet.cloned-mac-address: '%s' is not a valid Ethernet MAC." % value, 2)
        c.set(sec, k, value.lower())
    elif sec == "connection" and k == "autoconnect":
        c.set(sec, k, "true" if pick(value, ("yes", "no", "true", "false"), "yes or no") in ("yes", "true") else "false")
    elif sec == "bond" and k == "options":
        for kv in value.split(","):
            if kv.startswith("mode="):
                c.set("bond", "mode", kv[5:])
    else:
        c.set(sec, k, value)


def is_ipv4(text):
    parts = text.split(".")
    return len(parts) == 4 and all(p.isdigit() and len(p) <= 3 and int(p) <= 255 for p in parts)


def check_cidr(a):
    addr, _, plen = a.partition("/")
    if not is_ipv4(addr) or (plen and (not plen.isdigit() or int(plen) > 32)):
        err("failed to modify ipv4.addresses: invalid IP address: Invalid IPv4 address '%s'." % a, 2)


def pairs(args):
    if len(args) % 2:
        err("value for '%s' is missing." % args[-1], 2)
    return [(args[i], args[i + 1]) for i in range(0, len(args), 2)]


def cmd_con_add(st, opts, args):
    kv = pairs(args)
    d = dict(kv)
    if "type" not in d:
        err("'type' argument is required.", 2)
    ctype = pick(d["type"], TYPES, "a connection type")
    slave = ctype.endswith("-slave")
    if ctype in ("bond", "bridge", "bond-slave", "bridge-slave", "ethernet") and not d.get("ifname"):
        err("'ifname' argument is required.", 2)
    if slave and not d.get("master"):
        err("'master' is required for '%s'." % ctype, 2)
    cp = new_parser()
    cid = d.get("con-name") or "%s-%s" % (ctype, d.get("ifname", ""))
    c = Conn("", cp)
    c.set("connection", "id", cid)
    c.set("connection", "uuid", str(uuidlib.uuid4()))
    c.set("connection", "type", ctype.replace("-slave", "") if not slave else "ethernet")
    if slave:
        c.set("connection", "slave-type", ctype[:-6])
    c.set("connection", "autoconnect", "true")
    if not slave:
        c.set("ipv4", "method", "auto")
    for k, v in kv:
        if k in ("type", "con-name"):
            continue
        if k == "mode" and ctype != "bond":
            err("invalid or not allowed setting 'mode': only for bonds.", 2)
        if k.startswith("ipv4.") and slave:
            err("invalid or not allowed setting 'ipv4': a port connection has no IP settings.", 2)
        set_prop(c, k, v)
    if ctype == "bond" and not c.get("bond", "mode"):
        c.set("bond", "mode", "balance-rr")
    if c.method == "manual" and not c.addresses():
        err("Failed to add '%s' connection: ipv4.addresses: this property cannot be empty for 'method=manual'" % cid, 2)
    base = os.path.join(keyfile_dir(), cid.replace("/", "_"))
    path = base + ".nmconnection"
    if os.path.exists(path):
        path = "%s-%s.nmconnection" % (base, c.uuid[:8])
    c.path = path
    store(c)
    print("Connection '%s' (%s) successfully added." % (cid, c.uuid))
    autoconnect(st, c)
    return 0


def autoconnect(st, c):
    """A new connection with autoconnect comes up by itself when its device is free:
    a plain ethernet on a managed device without an active connection, and a bond or
    bridge (whose kernel link appears). Ports wait for `connection up`."""
    if c.get("connection", "autoconnect", "true") != "true" or c.master:
        return
    ls = links()
    dev = c.ifname
    if c.ctype == "ethernet":
        if dev not in ls or not dev_state(st, dev)["managed"] or active_conn(st, dev) is not None:
            return
    elif c.ctype not in ("bond", "bridge") or dev in ls:
        return
    try:
        activate(st, c, 0, background=True)
    except S.SimError:
        pass


def cmd_con_modify(st, opts, args):
    if not args:
        err("No connection specified.", 2)
    args = strip_kw(args)
    c = find_conn(args[0])
    for k, v in pairs(args[1:]):
        set_prop(c, k, v)
    if c.method == "manual" and not c.addresses() and not c.master:
        err("Failed to modify connection '%s': ipv4.addresses: this property cannot be empty for 'method=manual'" % c.id, 4)
    store(c)
    return 0


def strip_kw(args):
    if args and args[0] in ("id", "uuid") and len(args) > 1:
        return args[1:]
    return args


def cmd_con_delete(st, opts, args):
    args = strip_kw(args)
    if not args:
        err("No connection specified.", 2)
    ls = links()
    for ref in args:
        c = next((x for x in connections() if ref in (x.id, x.uuid)), None)
        if c is None:
            err("unknown connection '%s'.\nError: cannot delete unknown connection(s): '%s'." % (ref, ref), 10)
        for dev, ds in list(st["devices"].items()):
            if ds.get("active") == c.uuid:
                deactivate(st, dev, ls)
                ls = links()
        forget(c)
        print("Connection '%s' (%s) successfully deleted." % (c.id, c.uuid))
    return 0


def cmd_con_up(st, opts, args):
    args = strip_kw(args)
    if not args:
        err("No connection specified.", 2)
    c = find_conn(args[0])
    activate(st, c, opts["wait"])
    print("Connection successfully activated (D-Bus active path: /org/freedesktop/NetworkManager/ActiveConnection/1)")
    return 0


def cmd_con_show(st, opts, args):
    if not args or args[0] == "--active":
        rows = conn_rows(st)
        if args:
            rows = [r for r in rows if r["DEVICE"] != "--"]
        fields = opts["fields"] or ["NAME", "UUID", "TYPE", "DEVICE"]
        for f in fields:
            if f not in ("NAME", "UUID", "TYPE", "DEVICE"):
                err("invalid field '%s'; allowed fields: NAME,UUID,TYPE,DEVICE." % f, 2)
        print_table(rows, fields, opts["terse"])
        return 0
    c = find_conn(strip_kw(args)[0])
    print_props(conn_props(st, c), opts["fields"], opts["terse"])
    return 0


def cmd_connection(st, opts, args):
    sub = pick(args[0], ("show", "add", "modify", "delete", "up", "down"), "a connection command") if args else "show"
    rest = args[1:]
    if sub == "show":
        return cmd_con_show(st, opts, rest)
    if sub == "add":
        return cmd_con_add(st, opts, rest)
    if sub == "modify":
        return cmd_con_modify(st, opts, rest)
    if sub == "delete":
        return cmd_con_delete(st, opts, rest)
    if sub == "up":
        return cmd_con_up(st, opts, rest)
    c = find_conn(strip_kw(rest)[0] if rest else "")
    for dev, ds in list(st["devices"].items()):
        if ds.get("active") == c.uuid:
            deactivate(st, dev, links())
            return 0
    err("'%s' is not an active connection." % c.id, 10)


def need_device(name):
    ls = links()
    if name not in ls:
        err("Device '%s' not found." % name, 10)
    return ls


def cmd_device(st, opts, args):
    sub = pick(args[0], ("status", "show", "connect", "disconnect", "set"), "a device command") if args else "status"
    rest = args[1:]
    if sub == "status":
        fields = opts["fields"] or ["DEVICE", "TYPE", "STATE", "CONNECTION"]
        for f in fields:
            if f not in ("DEVICE", "TYPE", "STATE", "CONNECTION"):
                err("invalid field '%s'; allowed fields: DEVICE,TYPE,STATE,CONNECTION." % f, 2)
        print_table(device_rows(st), fields, opts["terse"])
        return 0
    if not rest:
        err("No interface specified.", 2)
    name = rest[0]
    ls = need_device(name)
    if sub == "show":
        print_props(device_props(st, name, ls[name]), opts["fields"], opts["terse"])
        return 0
    if sub == "set":
        kv = pairs(rest[1:])
        for k, v in kv:
            if pick(k, ("managed", "autoconnect"), "managed or autoconnect") == "managed":
                on = pick(v, ("yes", "no", "true", "false", "on", "off"), "yes or no") in ("yes", "true", "on")
                if not on:
                    deactivate(st, name, ls)
                dev_state(st, name)["managed"] = on
        return 0
    if sub == "disconnect":
        if not dev_state(st, name)["managed"]:
            err("Device '%s' (/org/freedesktop/NetworkManager/Devices/%d) disconnecting failed: "
                "This device is not active" % (name, ls[name]["index"]), 6)
        deactivate(st, name, ls)
        print("Device '%s' successfully disconnected." % name)
        return 0
    # connect: the device's own connection (not a port connection), else the first that fits
    cands = [c for c in connections() if c.ifname == name]
    cands.sort(key=lambda c: (bool(c.master), c.id != name))
    if not cands:
        err("Failed to add/activate new connection: No suitable connection found for device '%s'." % name, 4)
    activate(st, cands[0], opts["wait"])
    print("Device '%s' successfully activated with '%s'." % (name, cands[0].uuid))
    return 0


def nmcli_main(argv):
    S.root()
    opts = {"terse": False, "fields": None, "wait": 90}
    args = list(argv)
    while args and args[0].startswith("-"):
        o = args.pop(0)
        if o in ("-t", "--terse"):
            opts["terse"] = True
        elif o in ("-f", "--fields"):
            if not args:
                err("option '%s' requires an argument." % o, 2)
            f = args.pop(0)
            opts["fields"] = None if f in ("all", "common") else f.split(",")
        elif o in ("-w", "--wait"):
            if not args or not args[0].isdigit():
                err("'--wait' option requires a time value.", 2)
            opts["wait"] = int(args.pop(0))
        elif o in ("-p", "--pretty", "-c", "--colors", "-e", "--escape"):
            if o in ("-c", "--colors", "-e", "--escape") and args:
                args.pop(0)
        else:
            err("Option '%s' is unknown, try 'nmcli -help'." % o, 2)
    obj = pick(args[0], ("general", "connection", "device"), "an object") if args else "general"
    if obj == "general" and args[1:2] and args[1].startswith("h"):
        return cmd_general(opts, args[1:])
    require_netns("nmcli")
    with runtime() as st:
        if obj == "connection":
            return cmd_connection(st, opts, args[1:])
        if obj == "device":
            return cmd_device(st, opts, args[1:])
        return cmd_general(opts, args[1:])


# ---------------------------------------------------------------- ip guard

IP_READS = ("show", "list", "lst", "ls", "get", "help", "monitor")


def ip_main(argv):
    """Runs the real `ip`. A command that may change links, addresses, routes, rules or
    neighbours of the current namespace runs only inside the appliance's namespace;
    reading (show, list, get), `netns` and commands aimed at a named namespace (-n)
    pass unchanged."""
    args = list(argv)
    i, named = 0, False
    while i < len(args) and args[i].startswith("-"):
        o = args[i].lstrip("-")
        if o in ("n", "netns"):
            named = True
            i += 2
            continue
        i += 2 if o in ("b", "batch", "f", "family", "rc", "rcvbuf") else 1
    rest = args[i:]
    obj = rest[0] if rest else ""
    action = rest[1] if len(rest) > 1 else ""
    reading = (not obj or obj.startswith("-") or (len(obj) >= 3 and "netns".startswith(obj))
               or "monitor".startswith(obj) or not action
               or any(r.startswith(action) for r in IP_READS if len(action) >= 1 and action != "s")
               or action in ("s", "sh", "dev"))
    if not reading and not named:
        require_netns("ip")
    os.execv(REAL_IP, [REAL_IP] + args)


# ---------------------------------------------------------------- iptables

REAL_IPTABLES = next((p for p in ("/usr/sbin/iptables-nft", "/sbin/iptables-nft", "/usr/sbin/iptables",
                                  "/sbin/iptables") if os.path.exists(p)), "")


NSENTER = "/usr/bin/nsenter"


def iptables_main(argv):
    """Runs Debian's iptables with these arguments inside the appliance's network
    namespace; anywhere else it refuses, whatever the arguments (even listing), so a
    caller that forgot the namespace learns it at once. With TARVELLE_ROOT_FILTER=1 a
    caller outside the namespace has the packet filter of the root's own appliance
    namespace instead (made on first use, deleted by `simctl stop-all`): `make run`'s
    OS service runs outside and builds its chains there, never in this machine's."""
    if not REAL_IPTABLES:
        raise S.SimError("iptables: Debian's iptables is not installed (scripts/packages/network.txt)", 1)
    if not in_appliance_netns() and os.environ.get("TARVELLE_ROOT_FILTER") == "1" and S.root():
        import simns  # the root's namespaces are needed only here
        name = simns.netns_name()
        sys.stdout.flush()
        os.execv(NSENTER, [NSENTER, "--net=/run/netns/" + name, "--", REAL_IPTABLES] + list(argv))
    require_netns("iptables")
    sys.stdout.flush()
    os.execv(REAL_IPTABLES, [REAL_IPTABLES] + list(argv))
