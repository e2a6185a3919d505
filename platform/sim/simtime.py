"""Time zone and scheduled power-off of the virtual appliance.

`timedatectl` keeps the zone in $TARVELLE_ROOT/etc/timezone (with etc/localtime as a
link into the system's zone database); `shutdown` keeps one planned power-off in
$TARVELLE_ROOT/sim/shutdown.json and answers `--show` as systemd does, in that zone.
Every call of `shutdown` is also recorded in sim/power.log."""
import datetime
import json
import os
import sys
import time
import zoneinfo

import simstate as S
import simhw

ZONEINFO = "/usr/share/zoneinfo"


def zone_name():
    try:
        with open(S.host("/etc/timezone")) as f:
            name = f.read().strip()
        return name or "UTC"
    except OSError:
        return "UTC"


def zone():
    try:
        return zoneinfo.ZoneInfo(zone_name())
    except Exception:
        return datetime.timezone.utc


def known_zones():
    return sorted(z for z in zoneinfo.available_timezones() if not z.startswith(("posix/", "right/")))


def timedatectl_main(argv):
    args = [a for a in argv if not a.startswith("--no-") and a != "--no-pager"]
    if not args:
        sys.stdout.write("               Local time: %s\n           Time zone: %s\n" % (
            datetime.datetime.now(zone()).strftime("%a %Y-%m-%d %H:%M:%S %Z"), zone_name()))
        return 0
    verb, rest = args[0], args[1:]
    if verb == "list-timezones":
        for z in known_zones():
            sys.stdout.write(z + "\n")
        return 0
    if verb == "show":
        props = [a.split("=", 1)[1] for a in rest if a.startswith("--property=")]
        value = "--value" in rest
        values = {"Timezone": zone_name(), "LocalRTC": "no", "NTP": "no", "NTPSynchronized": "no"}
        for k, v in values.items():
            if props and k not in props:
                continue
            sys.stdout.write((v if value else "%s=%s" % (k, v)) + "\n")
        return 0
    if verb == "set-timezone":
        if len(rest) != 1:
            S.fail("Too many arguments." if rest else "Too few arguments.", 1)
        name = rest[0]
        if name not in known_zones():
            S.fail("Failed to set time zone: Invalid or unknown time zone", 1)
        etc = S.host("/etc")
        os.makedirs(etc, exist_ok=True)
        tmp = os.path.join(etc, ".timezone.tmp")
        with open(tmp, "w") as f:
            f.write(name + "\n")
        os.replace(tmp, os.path.join(etc, "timezone"))
        link = os.path.join(etc, "localtime")
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(os.path.join(ZONEINFO, name), link)
        return 0
    S.fail("Unknown command verb %s." % verb, 1)


def plan_path():
    return os.path.join(S.sim_dir(), "shutdown.json")


def show_line(when):
    t = datetime.datetime.fromtimestamp(when, zone())
    return "Shutdown scheduled for %s, use 'shutdown -c' to cancel.\n" % t.strftime("%a %Y-%m-%d %H:%M:%S %Z")


def parse_when(arg, now):
    if arg == "now":
        return now
    if arg.startswith("+"):
        try:
            return now + int(arg[1:]) * 60
        except ValueError:
            return None
    try:
        h, m = arg.split(":")
        h, m = int(h), int(m)
    except ValueError:
        return None
    if not (0 <= h < 24 and 0 <= m < 60):
        return None
    local = datetime.datetime.fromtimestamp(now, zone())
    t = local.replace(hour=h, minute=m, second=0, microsecond=0)
    if t.timestamp() <= now:
        t = (local + datetime.timedelta(days=1)).replace(hour=h, minute=m, second=0, microsecond=0)
    return t.timestamp()


def shutdown_main(argv):
    simhw.record("shutdown", argv)
    os.makedirs(S.sim_dir(), exist_ok=True)
    if "--show" in argv:
        try:
            with open(plan_path()) as f:
                when = json.load(f)["when"]
        except (OSError, ValueError, KeyError):
            sys.stderr.write("No scheduled shutdown.\n")
            return 0
        sys.stderr.write(show_line(when))
        return 0
    if "-c" in argv:
        try:
            os.unlink(plan_path())
        except OSError:
            pass
        return 0
    times = [a for a in argv if not a.startswith("-")]
    when = parse_when(times[0] if times else "+1", time.time())
    if when is None:
        S.fail("Failed to parse time: %s" % times[0], 1)
    tmp = plan_path() + ".tmp"
    with open(tmp, "w") as f:
        json.dump({"when": int(when), "args": argv}, f)
    os.replace(tmp, plan_path())
    sys.stderr.write(show_line(when))
    return 0
