"""Hardware programs of the virtual appliance: smartctl, sensors, dmidecode, modprobe
(the fan chip's driver only), reboot and shutdown (which only record the call)."""

import getopt
import json
import math
import os
import sys
import time

import simstate as S
from simstate import fail

SMARTCTL_VERSION = [7, 3]
SHORT_MINUTES, LONG_MINUTES = 2, 480


def scan_type(disk):
    return {"sata": "sat", "usb": "sntjmicron", "nvme": "nvme"}[disk["transport"]]


def smart_doc(st, disk, dtype, argv):
    now = S.now(st)
    t = disk.get("selftest")
    sm = disk["smart"]
    doc = {
        "json_format_version": [1, 0],
        "smartctl": {"version": SMARTCTL_VERSION, "svn_revision": "5338", "platform_info": "x86_64-linux-6.1.0",
                     "build_info": "(local build)", "argv": ["smartctl"] + argv,
                     "drive_database_version": {"string": "7.3/5319"}, "exit_status": 0},
        "local_time": {"time_t": int(now), "asctime": time.strftime("%a %b %d %H:%M:%S %Y", time.localtime(now))},
        "device": {"name": "/dev/" + disk["name"], "info_name": "/dev/%s [SAT]" % disk["name"],
                   "type": dtype.split(",")[0], "protocol": "NVMe" if disk["transport"] == "nvme" else "ATA"},
        "model_name": disk["model"],
        "serial_number": disk["serial"],
        "firmware_version": disk["rev"],
        "user_capacity": {"blocks": disk["size"] // 512, "bytes": disk["size"]},
        "logical_block_size": 512,
        "smart_support": {"available": True, "enabled": bool(disk.get("smart_enabled", True))},
        "smart_status": {"passed": not disk.get("failed")},
        "power_on_time": {"hours": sm["power_on_hours"], "minutes": 12},
        "power_cycle_count": sm["power_cycles"],
        "temperature": {"current": sm["temperature"]},
    }
    if disk["transport"] == "nvme":
        doc["device"]["info_name"] = "/dev/" + disk["name"]
        doc["nvme_smart_health_information_log"] = {
            "critical_warning": 0x04 if disk.get("failed") else 0, "temperature": sm["temperature"],
            "available_spare": 100, "available_spare_threshold": 10, "percentage_used": 3,
            "data_units_read": 1834211, "data_units_written": 2210934, "host_reads": 31022191,
            "host_writes": 40233110, "controller_busy_time": 211, "power_cycles": sm["power_cycles"],
            "power_on_hours": sm["power_on_hours"], "unsafe_shutdowns": 7,
            "media_errors": 12 if disk.get("failed") else 0, "num_err_log_entries": 0,
            "warning_temp_time": 0, "critical_comp_time": 0}
        return doc
    doc.update({
        "model_family": "Tarvelle Desktop HDD" if disk["rotational"] else "Tarvelle SSD",
        "wwn": {"naa": 5, "oui": 3152, "id": int(disk["wwn"], 16) & 0xffffffff},
        "physical_block_size": 4096 if disk["rotational"] else 512,
        "rotation_rate": 5400 if disk["rotational"] else 0,
        "form_factor": {"ata_value": 2, "name": "3.5 inches"},
        "trim": {"supported": not disk["rotational"]},
        "in_smartctl_database": False,
        "ata_version": {"string": "ACS-3 T13/2161-D revision 5", "major_value": 2040, "minor_value": 109},
        "sata_version": {"string": "SATA 3.1", "value": 127},
        "interface_speed": {"max": {"sata_value": 14, "string": "6.0 Gb/s", "units_per_second": 60,
                                    "bits_per_unit": 100000000},
                            "current": {"sata_value": 3, "string": "6.0 Gb/s", "units_per_second": 60,
                                        "bits_per_unit": 100000000}},
    })
    status = {"value": 0, "string": "completed without error", "passed": True}
    if t and t.get("state") == "running":
        frac = max(t["end"] - now, 0) / max(t["end"] - t["start"], 0.001)
        remaining = min(90, max(10, int(math.ceil(frac * 10)) * 10))
        status = {"value": 240 + remaining // 10, "string": "in progress, %d%% remaining" % remaining,
                  "remaining_percent": remaining}
    elif t and t.get("state") == "aborted":
        status = {"value": 25, "string": "aborted by host", "passed": False}
    elif disk.get("failed"):
        status = {"value": 121, "string": "completed: read failure", "passed": False}
    doc["ata_smart_data"] = {
        "offline_data_collection": {"status": {"value": 130, "string": "was completed without error",
                                               "passed": True}, "completion_seconds": 0},
        "self_test": {"status": status, "polling_minutes": {"short": SHORT_MINUTES, "extended": LONG_MINUTES}},
        "capabilities": {"values": [123, 3], "exec_offline_immediate_supported": True,
                         "offline_is_aborted_upon_new_cmd": False, "offline_surface_scan_supported": True,
                         "self_tests_supported": True, "conveyance_self_test_supported": False,
                         "selective_self_test_supported": True, "attribute_autosave_enabled": True,
                         "error_logging_supported": True, "gp_logging_supported": True},
    }
    doc["ata_sct_capabilities"] = {"value": 12477, "error_recovery_control_supported": True,
                                   "feature_control_supported": True, "data_table_supported": True}

    def attr(i, name, value, worst, thresh, raw, prefail, when=""):
        flags_value = 0x0b if prefail else 0x32
        return {"id": i, "name": name, "value": value, "worst": worst, "thresh": thresh, "when_failed": when,
                "flags": {"value": flags_value, "string": ("POSR--K " if prefail else "-O--CK "),
                          "prefailure": prefail, "updated_online": True, "performance": False,
                          "error_rate": prefail, "event_count": not prefail, "auto_keep": True},
                "raw": {"value": raw, "string": str(raw)}}
    seek = sm.get("seek_error_value", 100)
    doc["ata_smart_attributes"] = {"revision": 16, "table": [
        attr(1, "Raw_Read_Error_Rate", 200, 200, 51, 0, True),
        attr(3, "Spin_Up_Time", 181, 176, 21, 5925, True),
        attr(4, "Start_Stop_Count", 100, 100, 0, sm["power_cycles"] * 3, False),
        attr(5, "Reallocated_Sector_Ct", 200 if not sm["reallocated"] else 140, 200, 140, sm["reallocated"], True),
        attr(7, "Seek_Error_Rate", seek, min(seek, 100), 30, 0, True, "FAILING_NOW" if seek < 30 else ""),
        attr(9, "Power_On_Hours", 98, 98, 0, sm["power_on_hours"], False),
        attr(10, "Spin_Retry_Count", 100, 100, 0, 0, False),
        attr(12, "Power_Cycle_Count", 100, 100, 0, sm["power_cycles"], False),
        attr(194, "Temperature_Celsius", 116, 103, 0, sm["temperature"], False),
        attr(197, "Current_Pending_Sector", 200, 200, 0, sm["pending"], False),
        attr(199, "UDMA_CRC_Error_Count", 200, 200, 0, 0, False),
    ]}
    doc["ata_smart_error_log"] = {"summary": {"revision": 1, "count": 3 if disk.get("failed") else 0}}
    doc["ata_smart_self_test_log"] = {"standard": {"revision": 1, "count": len(disk.get("selftest_log", []))}}
    doc["ata_smart_selective_self_test_log"] = {
        "revision": 1,
        "table": [{"lba_min": 0, "lba_max": 0, "status": {"value": 0, "string": "Not_testing"}}] * 5,
        "flags": {"value": 0, "remainder_scan_enabled": False}, "power_up_scan_resume_minutes": 0}
    return doc


def exit_bits(disk):
    code = 0
    if disk.get("failed"):
        code |= 8 | 16 if disk["transport"] != "nvme" else 8
    return code


def smartctl_main(argv):
    try:
        o, rest = getopt.gnu_getopt(argv, "ajxiHAd:s:t:Xn:", ["scan", "scan-open", "json", "all", "xall", "info",
                                                                "health", "attributes", "device=", "smart=",
                                                                "test=", "abort", "nocheck="])
    except getopt.GetoptError as e:
        fail("=======> UNRECOGNIZED OPTION: %s\nUse smartctl -h to get a usage summary" % (e.opt or ""), 1)
    flags = {}
    for k, v in o:
        flags[k] = v
    as_json = "-j" in flags or "--json" in flags
    with S.session() as s:
        st = s.st
        if "--scan" in flags or "--scan-open" in flags:
            for name in sorted(st["disks"]):
                d = st["disks"][name]
                t = scan_type(d)
                if t == "nvme":
                    ctrl = name.split("n1")[0] if name.endswith("n1") else name
                    sys.stdout.write("/dev/%s -d nvme # /dev/%s, NVMe device\n" % (ctrl, ctrl))
                elif t == "sat":
                    sys.stdout.write("/dev/%s -d sat # /dev/%s [SAT], ATA device\n" % (name, name))
                else:
                    sys.stdout.write("/dev/%s -d %s # /dev/%s [USB JMicron], ATA device\n" % (name, t, name))
            return 0
        if not rest:
            fail("ERROR: smartctl requires a device name as the final command-line argument.\n\n"
                 "Use smartctl -h to get a usage summary", 1)
        dev = rest[0]
        from simblock import lookup, all_nodes
        n = lookup(st, dev, all_nodes(st))
        dtype = flags.get("-d", flags.get("--device", "auto"))
        if n is None or n["kind"] != "disk" or n.get("system") or n.get("disk") is None:
            msg = "Smartctl open device: %s failed: No such device" % dev
            if as_json:
                json.dump({"json_format_version": [1, 0],
                           "smartctl": {"version": SMARTCTL_VERSION, "argv": ["smartctl"] + argv,
                                        "messages": [{"string": msg, "severity": "error"}], "exit_status": 2},
                           "local_time": {"time_t": int(time.time())}}, sys.stdout, indent=2)
                sys.stdout.write("\n")
                return 2
            fail(msg, 2)
        disk = n["disk"]
        known = {"sat": ("sata", "usb"), "sat,12": ("usb", "sata"), "sat,16": ("usb", "sata"),
                 "sntjmicron": ("usb",), "nvme": ("nvme",), "scsi": ("sata", "usb"), "auto": ("sata", "usb", "nvme"),
                 "ata": ("sata",)}
        if dtype not in known:
            fail("=======> INVALID ARGUMENT TO -d: %s" % dtype, 1)
        if disk["transport"] not in known[dtype]:
            msg = "%s: Unknown device type '%s'" % (dev, dtype) if disk["transport"] == "nvme" else \
                "Read Device Identity failed: Input/output error"
            fail(msg, 2)
        if disk.get("power") != "active/idle" and flags.get("-n", flags.get("--nocheck")) != "standby":
            disk["power"] = "active/idle"
            s.dirty = True
        sw = flags.get("-s", flags.get("--smart"))
        if sw in ("on", "off"):
            disk["smart_enabled"] = sw == "on"
            s.dirty = True
            sys.stdout.write("=== START OF ENABLE/DISABLE COMMANDS SECTION ===\n")
            sys.stdout.write("SMART Enabled.\n" if sw == "on" else
                             "SMART Disabled. Use option -s with argument 'on' to enable it.\n")
            return 0
        if sw is not None:
            fail("=======> INVALID ARGUMENT TO -s: %s" % sw, 1)
        test = flags.get("-t", flags.get("--test"))
        if test is not None:
            if test not in ("short", "long", "force"):
                fail("=======> INVALID ARGUMENT TO -t: %s" % test, 1)
            t = disk.get("selftest")
            if t and t.get("state") == "running" and test != "force":
                left = min(90, max(10, int(math.ceil(max(t["end"] - S.now(st), 0) / max(t["end"] - t["start"], 0.001) * 10)) * 10))
                fail("Can't start self-test without aborting current test (%d%% remaining),\n"
                     "add '-t force' option to override, or run 'smartctl -X' to abort test." % left, 4)
            if disk["transport"] == "nvme":
                sys.stdout.write("Self-test has begun\nUse smartctl -X to abort test\n")
                return 0
            secs = float(st["settings"].get("selftest_%s_seconds" % ("long" if test == "long" else "short"), 12))
            now = S.now(st)
            disk["selftest"] = {"state": "running", "type": test, "start": now, "end": now + secs}
            s.dirty = True
            sys.stdout.write("=== START OF OFFLINE IMMEDIATE AND SELF-TEST SECTION ===\n"
                             "Sending command: \"Execute SMART %s self-test routine immediately in off-line mode\".\n"
                             "Drive command \"Execute SMART %s self-test routine immediately in off-line mode\" "
                             "successful.\nTesting has begun.\nPlease wait %d minutes for test to complete.\n" % (
                                 "Short" if test == "short" else "Extended",
                                 "Short" if test == "short" else "Extended",
                                 SHORT_MINUTES if test == "short" else LONG_MINUTES))
            return 0
        if "-X" in flags or "--abort" in flags:
            t = disk.get("selftest")
            if t and t.get("state") == "running":
                t["state"] = "aborted"
                s.dirty = True
            sys.stdout.write("=== START OF OFFLINE IMMEDIATE AND SELF-TEST SECTION ===\n"
                             "Sending command: \"Abort SMART off-line mode self-test routine\".\n"
                             "Self-testing aborted!\n")
            return 0
        doc = smart_doc(st, disk, dtype, argv)
        code = exit_bits(disk)
        if not disk.get("smart_enabled", True) and disk["transport"] != "nvme":
            for k in ("ata_smart_data", "ata_smart_attributes", "ata_smart_error_log", "ata_smart_self_test_log",
                      "ata_smart_selective_self_test_log"):
                doc.pop(k, None)
            doc["smartctl"]["messages"] = [{"string": "SMART Disabled. Use option -s with argument 'on' to enable "
                                                      "it.", "severity": "error"}]
            code |= 4
        doc["smartctl"]["exit_status"] = code
        if as_json:
            json.dump(doc, sys.stdout, indent=2)
            sys.stdout.write("\n")
        else:
            sys.stdout.write("smartctl 7.3 2022-02-28 r5338 [x86_64-linux-6.1.0] (local build)\n\n"
                             "=== START OF INFORMATION SECTION ===\nDevice Model:     %s\nSerial Number:    %s\n"
                             "User Capacity:    %d bytes\n\n=== START OF READ SMART DATA SECTION ===\n"
                             "SMART overall-health self-assessment test result: %s\n" % (
                                 disk["model"], disk["serial"], disk["size"],
                                 "FAILED!" if disk.get("failed") else "PASSED"))
        return code


# ---------------------------------------------------------------- sensors

CHIP_NAMES = {"acpitz": ("acpitz-acpi-0", "ACPI interface"), "coretemp": ("coretemp-isa-0000", "ISA adapter"),
              "it8613": ("it8613-isa-0a30", "ISA adapter")}


def read_num(path):
    try:
        with open(path) as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return None


def sensors_main(argv):
    as_json = "-j" in argv
    base = S.host("/sys/class/hwmon")
    chips = []
    for d in sorted(os.listdir(base)) if os.path.isdir(base) else []:
        p = os.path.join(base, d)
        try:
            with open(os.path.join(p, "name")) as f:
                name = f.read().strip()
        except OSError:
            continue
        key, adapter = CHIP_NAMES.get(name, ("%s-isa-0000" % name, "ISA adapter"))
        feats = {}
        for fn in sorted(os.listdir(p)):
            for kind, scale in (("temp", 1000.0), ("fan", 1.0), ("in", 1000.0)):
                if fn.startswith(kind) and "_" in fn and fn[len(kind):fn.index("_")].isdigit():
                    feat = fn[:fn.index("_")]
                    v = read_num(os.path.join(p, fn))
                    if v is None:
                        continue
                    label_path = os.path.join(p, feat + "_label")
                    label = feat
                    if os.path.exists(label_path):
                        with open(label_path) as f:
                            label = f.read().strip()
                    if fn.endswith("_label"):
                        continue
                    feats.setdefault(label, {})[fn] = v / scale
        chips.append((key, adapter, feats))
    if not chips:
        fail("No sensors found!\nMake sure you loaded all the kernel drivers you need.\n"
             "Try sensors-detect to find out which these are.", 1)
    if as_json:
        out = ["{"]
        for ci, (key, adapter, feats) in enumerate(chips):
            out.append('   "%s":{' % key)
            items = ['      "Adapter": "%s"' % adapter]
            for label, vals in feats.items():
                inner = ",\n".join('         "%s": %.3f' % (k, v) for k, v in sorted(vals.items()))
                items.append('      "%s":{\n%s\n      }' % (label, inner))
            out.append(",\n".join(items))
            out.append("   }" + ("," if ci < len(chips) - 1 else ""))
        out.append("}")
        sys.stdout.write("\n".join(out) + "\n")
        return 0
    for key, adapter, feats in chips:
        sys.stdout.write("%s\nAdapter: %s\n" % (key, adapter))
        for label, vals in feats.items():
            main = [k for k in vals if k.endswith("_input")]
            if not main:
                continue
            v = vals[main[0]]
            unit = " RPM" if label.startswith("fan") else ("°C" if main[0].startswith("temp") else " V")
            sys.stdout.write("%-13s %+.1f%s\n" % (label + ":", v, unit) if unit == "°C" else
                             "%-13s %.0f%s\n" % (label + ":", v, unit))
        sys.stdout.write("\n")
    return 0


# ---------------------------------------------------------------- dmidecode

def dmidecode_main(argv):
    try:
        o, rest = getopt.gnu_getopt(argv, "t:s:q", ["type=", "string="])
    except getopt.GetoptError as e:
        fail("dmidecode: invalid option -- '%s'" % (e.opt or ""), 2)
    with S.session() as s:
        dmi = s.st.get("dmi") or {}
    strings = {"system-manufacturer": dmi.get("system_manufacturer"), "system-product-name": dmi.get("system_product"),
               "system-version": dmi.get("system_version"), "system-serial-number": dmi.get("system_serial"),
               "system-uuid": dmi.get("system_uuid"), "baseboard-manufacturer": dmi.get("board_manufacturer"),
               "baseboard-product-name": dmi.get("board_product"), "baseboard-serial-number": dmi.get("board_serial"),
               "bios-vendor": "American Megatrends International, LLC.", "bios-version": "TV4.1.07"}
    for k, v in o:
        if k in ("-s", "--string"):
            if v not in strings:
                fail("Invalid string keyword: %s" % v, 2)
            sys.stdout.write("%s\n" % strings[v])
            return 0
    types = []
    for k, v in o:
        if k in ("-t", "--type"):
            types += v.split(",")
    sections = {
        "bios": ("0x0000", 0, "BIOS Information", [("Vendor", strings["bios-vendor"]),
                                                   ("Version", strings["bios-version"]),
                                                   ("Release Date", "03/14/2025")]),
        "system": ("0x0001", 1, "System Information", [
            ("Manufacturer", dmi.get("system_manufacturer")), ("Product Name", dmi.get("system_product")),
            ("Version", dmi.get("system_version")), ("Serial Number", dmi.get("system_serial")),
            ("UUID", dmi.get("system_uuid")), ("Wake-up Type", "Power Switch"), ("SKU Number", "TV4"),
            ("Family", "Tarvelle NAS")]),
        "baseboard": ("0x0002", 2, "Base Board Information", [
            ("Manufacturer", dmi.get("board_manufacturer")), ("Product Name", dmi.get("board_product")),
            ("Version", "1.0"), ("Serial Number", dmi.get("board_serial")), ("Asset Tag", "Default string")]),
    }
    aliases = {"0": "bios", "1": "system", "2": "baseboard", "bios": "bios", "system": "system",
               "baseboard": "baseboard"}
    wanted = []
    for t in types or ["bios", "system", "baseboard"]:
        if t not in aliases:
            fail("Invalid type keyword: %s" % t, 2)
        wanted.append(aliases[t])
    sys.stdout.write("# dmidecode 3.4\nGetting SMBIOS data from sysfs.\nSMBIOS 3.2.0 present.\n\n")
    for w in wanted:
        handle, typ, title, fields = sections[w]
        sys.stdout.write("Handle %s, DMI type %d, 27 bytes\n%s\n" % (handle, typ, title))
        for k, v in fields:
            sys.stdout.write("\t%s: %s\n" % (k, v))
        sys.stdout.write("\n")
    return 0


# ---------------------------------------------------------------- modprobe, power

FAN_MODULE = "it87"


def modprobe_main(argv):
    mods = [a for a in argv if not a.startswith("-")]
    if mods and mods[0] == FAN_MODULE:
        record("modprobe", argv, "modules.log")
        return 0
    for real in ("/usr/sbin/modprobe", "/sbin/modprobe"):
        if os.path.exists(real):
            os.execv(real, ["modprobe"] + argv)
    fail("modprobe: FATAL: Module %s not found in directory /lib/modules/%s" % (
        mods[0] if mods else "", os.uname().release), 1)


def record(prog, argv, log="power.log"):
    """Appends the call to a log under $TARVELLE_ROOT/sim."""
    path = os.path.join(S.sim_dir(), log)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "a") as f:
        f.write("%s %s %s\n" % (time.strftime("%Y-%m-%dT%H:%M:%S"), prog, " ".join(argv)))


def power_main(prog):
    def main(argv):
        record(prog, argv)
        if prog == "shutdown" and "-c" not in argv:
            sys.stderr.write("Shutdown scheduled (recorded by the virtual appliance).\n")
        return 0
    return main
