#!/bin/sh
# SMART metrics of every drive in the Prometheus text format, scraped through the OS
# API's GET /os/metrics. Series are named "smartmon_..." and carry the label
# disk="/dev/<name>": the health verdict, temperature, power-on hours, and for every
# ATA attribute its value, worst, threshold and raw value (for example
# smartmon_raw_read_error_rate_value and smartmon_raw_read_error_rate_threshold).
# Needs smartctl 7 (JSON output) and python3.
set -u
export LC_ALL=C
smartctl --scan-open 2>/dev/null | while read -r dev _ type _; do
  case "$dev" in /dev/*) ;; *) continue ;; esac
  case "$type" in sntjmicron) type="sat,12" ;; sat|scsi|nvme) ;; *) continue ;; esac
  # An NVMe controller (/dev/nvme0) is read through its first namespace.
  case "$dev" in /dev/nvme[0-9]*) [ -e "$dev" ] || dev="${dev}n1" ;; esac
  smartctl -a -d "$type" "$dev" -j 2>/dev/null | /usr/bin/python3 -c '
import json, re, sys
dev = sys.argv[1]
try:
    doc = json.load(sys.stdin)
except ValueError:
    sys.exit(0)
def put(name, value, extra=""):
    if isinstance(value, bool):
        value = int(value)
    if isinstance(value, (int, float)):
        print("smartmon_%s{disk=\"%s\"%s} %s" % (name, dev, extra, value))
put("device_active", 1)
put("device_smart_healthy", doc.get("smart_status", {}).get("passed", False))
put("device_smart_enabled", doc.get("smart_support", {}).get("enabled", True))
put("temperature_celsius_raw_value", doc.get("temperature", {}).get("current"))
put("power_on_hours_raw_value", doc.get("power_on_time", {}).get("hours"))
put("power_cycle_count_raw_value", doc.get("power_cycle_count"))
for row in doc.get("ata_smart_attributes", {}).get("table", []):
    name = re.sub(r"[^a-z0-9_]", "_", str(row.get("name", "")).lower())
    if not name:
        continue
    put(name + "_value", row.get("value"))
    put(name + "_worst", row.get("worst"))
    put(name + "_threshold", row.get("thresh"))
    put(name + "_raw_value", row.get("raw", {}).get("value"))
nvme = doc.get("nvme_smart_health_information_log")
if isinstance(nvme, dict):
    for key in ("critical_warning", "available_spare", "percentage_used", "media_errors", "unsafe_shutdowns"):
        put("nvme_" + key, nvme.get(key))
' "$dev"
done
exit 0
