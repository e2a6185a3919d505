#!/usr/bin/env bash
# The virtual appliance's own network: a network namespace with the appliance's ports,
# and a second namespace that plays the local network behind them.
#
#   scripts/netns.sh up   [--root DIR]   make both namespaces (idempotent), print the name
#   scripts/netns.sh down [--root DIR]   delete both namespaces
#   scripts/netns.sh name [--root DIR]   print the appliance namespace's name
#
# The root defaults to $TARVELLE_ROOT; the names derive from it ("tvl-" and ten hex
# digits of its hash, the local network "<name>-lan"), so concurrent runs in other
# roots never share a namespace. Inside the appliance namespace: lo, the wired ports
# "eth0" and "eth1" and the Thunderbolt link "thunderbolt0", all veth links whose
# peers sit in the local network's namespace, where the bridge "lan" joins them and
# holds 192.168.77.1/24 and fd77::1/64 (the router and DNS server of that network).
# The ports are up and carry no address: addresses come from NetworkManager (the nmcli
# stand-in). This machine's own links, addresses and packet filter are never touched:
# every command names its namespace.
#
# Programs meant to act on this network run inside it (`ip netns exec <name> …`) with
# TARVELLE_NETNS=<name> in their environment; the network stand-ins refuse to change
# anything anywhere else.
set -euo pipefail

cmd=${1:-}
[ $# -gt 0 ] && shift
root=${TARVELLE_ROOT:-}
while [ $# -gt 0 ]; do
  case "$1" in
    --root) root=$2; shift 2 ;;
    *) echo "netns.sh: unknown argument: $1" >&2; exit 2 ;;
  esac
done
root=${root%/}
if [ -z "$root" ]; then
  echo "netns.sh: no root: set TARVELLE_ROOT or give --root" >&2
  exit 2
fi
IP=$(PATH=/usr/sbin:/sbin:/usr/bin:/bin command -v ip)
name="tvl-$(printf '%s' "$root" | sha1sum | cut -c1-10)"
lan="$name-lan"

exists() { [ -e "/run/netns/$1" ]; }

up() {
  if exists "$name" && exists "$lan"; then echo "$name"; return 0; fi
  down_quiet
  "$IP" netns add "$name"
  "$IP" netns add "$lan"
  "$IP" -n "$lan" link add lan type bridge
  "$IP" -n "$lan" addr add 192.168.77.1/24 dev lan
  "$IP" -n "$lan" addr add fd77::1/64 dev lan nodad
  local i=0
  for port in eth0 eth1 thunderbolt0; do
    "$IP" -n "$name" link add "$port" type veth peer name "lan$i" netns "$lan"
    "$IP" -n "$lan" link set "lan$i" master lan up
    i=$((i + 1))
  done
  "$IP" -n "$lan" link set lan up
  "$IP" -n "$lan" link set lo up
  "$IP" -n "$name" link set lo up
  # The appliance's own ports lie in the kernel's ephemeral range: reserved in the
  # namespace (its setting only), as the OS service reserves them on the appliance, so
  # that no outgoing connection takes one before its service binds it.
  local ports
  ports=$(grep -v '^#' "$(dirname "$0")/reserved_ports.txt")
  "$IP" netns exec "$name" sh -c "echo $ports > /proc/sys/net/ipv4/ip_local_reserved_ports"
  for port in eth0 eth1 thunderbolt0; do
    "$IP" -n "$name" link set "$port" up
  done
  echo "$name"
}

down_quiet() {
  exists "$name" && "$IP" netns del "$name" 2>/dev/null || true
  exists "$lan" && "$IP" netns del "$lan" 2>/dev/null || true
}

case "$cmd" in
  up) up ;;
  down) down_quiet ;;
  name) echo "$name" ;;
  *) echo "usage: netns.sh up|down|name [--root DIR]" >&2; exit 2 ;;
esac
