#!/usr/bin/env bash
# Opens the OpenVPN port and lets the tunnel's clients out through the appliance.
# Usage: openvpn-load-iptable.sh <server address>
set -euo pipefail
. "$(dirname "$0")/common.sh"
[ $# -eq 1 ] || { echo "usage: $0 <address>" >&2; exit 2; }
check_ip "$1"
rule() {
  local table=$1; shift
  iptables -t "$table" -C "$@" 2>/dev/null || iptables -t "$table" -I "$@"
}
rule filter INPUT -p tcp --dport "$VPN_PORT" -j ACCEPT
rule filter FORWARD -s "$VPN_CIDR" -j ACCEPT
rule filter FORWARD -m state --state RELATED,ESTABLISHED -j ACCEPT
rule nat POSTROUTING -s "$VPN_CIDR" ! -d "$VPN_CIDR" -j SNAT --to "$1"
