"""`sysctl` for the virtual appliance: kernel parameters kept as files under the
sandbox root ("$TARVELLE_ROOT/proc/sys/<key with dots as slashes>"), never in this
machine's kernel.

    sysctl -w KEY=VALUE...     set (each argument one assignment)
    sysctl [-n] KEY...         print "KEY = VALUE" (-n: the value alone)

Only the parameters the kernel of the appliance has are known; any other key is refused
as the real tool refuses it ("cannot stat /proc/sys/...", exit 255). A congestion
control that the kernel lacks is refused with "Invalid argument". Every successful
change is appended to "$TARVELLE_ROOT/sim/sysctl.log" ("KEY=VALUE" a line).
"""
import os
import re
import sys

import simstate as S

# The parameters of the appliance's kernel with their boot values.
KNOWN = {
    "fs.file-max": "9223372036854775807",
    "net.core.default_qdisc": "pfifo_fast",
    "net.core.netdev_budget": "300",
    "net.core.netdev_max_backlog": "1000",
    "net.core.optmem_max": "20480",
    "net.core.rmem_default": "212992",
    "net.core.rmem_max": "212992",
    "net.core.somaxconn": "4096",
    "net.core.wmem_default": "212992",
    "net.core.wmem_max": "212992",
    "net.ipv4.conf.all.accept_redirects": "1",
    "net.ipv4.conf.all.accept_source_route": "0",
    "net.ipv4.conf.all.forwarding": "0",
    "net.ipv4.conf.all.send_redirects": "1",
    "net.ipv4.ipfrag_high_thresh": "4194304",
    "net.ipv4.ipfrag_low_thresh": "3145728",
    "net.ipv4.ip_local_reserved_ports": "",
    "net.ipv4.ping_group_range": "1\t0",
    "net.ipv4.tcp_congestion_control": "cubic",
    "net.ipv4.tcp_fin_timeout": "60",
    "net.ipv4.tcp_max_syn_backlog": "512",
    "net.ipv4.tcp_max_tw_buckets": "16384",
    "net.ipv4.tcp_mtu_probing": "0",
    "net.ipv4.tcp_rmem": "4096\t131072\t6291456",
    "net.ipv4.tcp_wmem": "4096\t16384\t4194304",
    "vm.min_free_kbytes": "67584",
    "vm.swappiness": "60",
    "vm.vfs_cache_pressure": "100",
}
CONGESTION = ("reno", "cubic", "bbr")
QDISCS = ("pfifo_fast", "fq", "fq_codel", "sfq")


def key_file(key):
    return S.host("/proc/sys/" + key.replace(".", "/"))


def read(key):
    try:
        with open(key_file(key)) as f:
            return f.read().rstrip("\n")
    except OSError:
        return KNOWN[key]


def unknown(key):
    return S.SimError("sysctl: cannot stat /proc/sys/%s: No such file or directory" % key.replace(".", "/"), 255)


def write(key, value):
    if key not in KNOWN:
        raise unknown(key)
    if key == "net.ipv4.tcp_congestion_control" and value not in CONGESTION:
        raise S.SimError('sysctl: setting key "%s": No such file or directory' % key, 255)
    if key == "net.core.default_qdisc" and value not in QDISCS:
        raise S.SimError('sysctl: setting key "%s": No such file or directory' % key, 255)
    if key == "net.ipv4.ip_local_reserved_ports":
        # A comma-separated list of ports and ranges ("40000,40100-40110"), or none.
        if value and not re.fullmatch(r"\d+(-\d+)?(,\d+(-\d+)?)*", value):
            raise S.SimError('sysctl: setting key "%s": Invalid argument' % key, 255)
        words = [value]
    else:
        words = value.split()
        if not words or not all(w.lstrip("-").isdigit() for w in words) and key not in (
                "net.ipv4.tcp_congestion_control", "net.core.default_qdisc"):
            raise S.SimError('sysctl: setting key "%s": Invalid argument' % key, 255)
    path = key_file(key)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path + ".tmp", "w") as f:
        f.write("\t".join(words) + "\n")
    os.replace(path + ".tmp", path)
    os.makedirs(S.sim_dir(), exist_ok=True)
    with open(os.path.join(S.sim_dir(), "sysctl.log"), "a") as f:
        f.write("%s=%s\n" % (key, value))


def main(argv):
    S.root()
    write_mode = False
    bare = False
    items = []
    for a in argv:
        if a in ("-w", "--write"):
            write_mode = True
        elif a in ("-n", "--values"):
            bare = True
        elif a in ("-q", "--quiet"):
            pass
        elif a.startswith("-"):
            raise S.SimError("sysctl: invalid option -- '%s'" % a.lstrip("-")[:1], 255)
        else:
            items.append(a)
    if not items:
        raise S.SimError("sysctl: no variables specified", 255)
    code = 0
    for item in items:
        if "=" in item:
            if not write_mode:
                # sysctl takes "KEY=VALUE" without -w as well.
                pass
            key, value = item.split("=", 1)
            key = key.strip().replace("/", ".")
            try:
                write(key, value.strip())
            except S.SimError as e:
                sys.stderr.write(e.message + "\n")
                code = e.code
                continue
            if not bare:
                print("%s = %s" % (key, value.strip()))
        else:
            key = item.replace("/", ".")
            if key not in KNOWN:
                e = unknown(key)
                sys.stderr.write(e.message + "\n")
                code = e.code
                continue
            v = read(key)
            print(v if bare else "%s = %s" % (key, v))
    return code
