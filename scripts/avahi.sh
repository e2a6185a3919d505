#!/usr/bin/env bash
# Starts and stops the mDNS responder of one root: Debian's avahi-daemon on a private
# D-Bus system bus of its own (never the machine's bus).
#
#   scripts/avahi.sh start  [--root DIR] [--host NAME]   start bus and daemon, wait until
#                                                        the daemon is on the bus
#   scripts/avahi.sh stop   [--root DIR]                 stop both by their PIDs
#   scripts/avahi.sh status [--root DIR]                 exit 0 when the daemon runs
#   scripts/avahi.sh bus    [--root DIR]                 print the bus address
#
# The root defaults to $TARVELLE_ROOT. The bus listens on
# <root>/run/dbus/system_bus_socket; clients find it through DBUS_SYSTEM_BUS_ADDRESS
# (the address `bus` prints); a bus already serving that socket is joined. Bus and
# daemon configuration, PID files and logs lie
# under <root>/run/avahi. The daemon runs in a mount namespace of its own with a
# private /run (its compiled-in PID file and socket go there), as root without chroot,
# in the network namespace of the caller: start it inside the appliance's namespace
# (`ip netns exec`), so that no multicast leaves this machine. Every wait is bounded.
set -euo pipefail

cmd=${1:-}
[ $# -gt 0 ] && shift
root=${TARVELLE_ROOT:-}
host=""
while [ $# -gt 0 ]; do
  case "$1" in
    --root) root=$2; shift 2 ;;
    --host) host=$2; shift 2 ;;
    *) echo "avahi.sh: unknown argument: $1" >&2; exit 2 ;;
  esac
done
root=${root%/}
if [ -z "$root" ]; then
  echo "avahi.sh: no root: set TARVELLE_ROOT or give --root" >&2
  exit 2
fi
case "$host" in (*[!A-Za-z0-9-]*) echo "avahi.sh: bad host name: $host" >&2; exit 2 ;; esac

busdir="$root/run/dbus"
socket="$busdir/system_bus_socket"
dir="$root/run/avahi"
address="unix:path=$socket"

alive() {  # pidfile comm
  [ -f "$1" ] || return 1
  local pid
  pid=$(cat "$1" 2>/dev/null || true)
  case "$pid" in (''|*[!0-9]*) return 1 ;; esac
  [ -r "/proc/$pid/comm" ] || return 1
  [ "$(cat "/proc/$pid/comm")" = "$2" ] || return 1
  echo "$pid"
}

stop_one() {  # pidfile comm
  local pid i
  pid=$(alive "$1" "$2") || { rm -f "$1"; return 0; }
  kill "$pid" 2>/dev/null || true
  for i in $(seq 1 50); do
    alive "$1" "$2" >/dev/null || { rm -f "$1"; return 0; }
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
  for i in $(seq 1 50); do
    alive "$1" "$2" >/dev/null || break
    sleep 0.1
  done
  rm -f "$1"
}

bus_answers() {
  [ -S "$socket" ] && DBUS_SYSTEM_BUS_ADDRESS=$address dbus-send --system --print-reply --dest=org.freedesktop.DBus \
    /org/freedesktop/DBus org.freedesktop.DBus.ListNames >/dev/null 2>&1
}

on_bus() {
  DBUS_SYSTEM_BUS_ADDRESS=$address dbus-send --system --print-reply --dest=org.freedesktop.DBus \
    /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Avahi 2>/dev/null |
    grep -q "boolean true"
}

start() {
  command -v avahi-daemon >/dev/null || [ -x /usr/sbin/avahi-daemon ] || {
    echo "avahi.sh: avahi-daemon is not installed (scripts/packages/network.txt)" >&2; exit 1; }
  mkdir -p "$busdir" "$dir"
  # A bus that already serves the root (the systemd stand-in's) is joined, not replaced.
  if ! alive "$dir/dbus.pid" dbus-daemon >/dev/null && ! bus_answers; then
    rm -f "$socket"
    cat >"$dir/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>$address</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="root"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
EOF
    dbus-daemon --config-file="$dir/bus.conf" --fork --print-pid >"$dir/dbus.pid" 2>"$dir/dbus.log"
    for _ in $(seq 1 50); do [ -S "$socket" ] && break; sleep 0.1; done
    [ -S "$socket" ] || { echo "avahi.sh: the bus did not start" >&2; exit 1; }
  fi
  if alive "$dir/avahi.pid" avahi-daemon >/dev/null; then return 0; fi
  {
    echo "[server]"
    [ -n "$host" ] && echo "host-name=$host"
    echo "use-ipv4=yes"
    echo "use-ipv6=no"
    echo "enable-dbus=yes"
    echo "ratelimit-interval-usec=1000000"
    echo "ratelimit-burst=1000"
    echo "[wide-area]"
    echo "enable-wide-area=no"
    echo "[publish]"
    echo "publish-hinfo=no"
    echo "publish-workstation=no"
  } >"$dir/avahi-daemon.conf"
  DBUS_SYSTEM_BUS_ADDRESS=$address setsid unshare -m --propagation private sh -c \
    'mount -t tmpfs tmpfs /run && mkdir -p /run/avahi-daemon && exec avahi-daemon -f "$1" --no-drop-root --no-chroot --no-rlimits' \
    sh "$dir/avahi-daemon.conf" </dev/null >"$dir/avahi.log" 2>&1 &
  echo $! >"$dir/avahi.pid"
  for _ in $(seq 1 100); do
    on_bus && return 0
    kill -0 "$(cat "$dir/avahi.pid")" 2>/dev/null || break
    sleep 0.1
  done
  echo "avahi.sh: avahi-daemon did not come up: $(tail -3 "$dir/avahi.log" 2>/dev/null)" >&2
  exit 1
}

case "$cmd" in
  start) start ;;
  stop)
    stop_one "$dir/avahi.pid" avahi-daemon
    # Only a bus of this script's own is stopped, with its socket.
    if [ -f "$dir/dbus.pid" ]; then
      stop_one "$dir/dbus.pid" dbus-daemon
      rm -f "$socket"
    fi ;;
  status) alive "$dir/avahi.pid" avahi-daemon >/dev/null ;;
  bus) echo "$address" ;;
  *) echo "usage: avahi.sh start|stop|status|bus [--root DIR] [--host NAME]" >&2; exit 2 ;;
esac
