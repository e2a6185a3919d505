#!/usr/bin/env bash
# Stops the server, removes its rules, its configuration and its certificates.
set -uo pipefail
. "$(dirname "$0")/common.sh"
systemctl disable --now openvpn-server@server
del() {
  local table=$1; shift
  while iptables -t "$table" -C "$@" 2>/dev/null; do iptables -t "$table" -D "$@" || break; done
}
del filter INPUT -p tcp --dport "$VPN_PORT" -j ACCEPT
del filter FORWARD -s "$VPN_CIDR" -j ACCEPT
del filter FORWARD -m state --state RELATED,ESTABLISHED -j ACCEPT
iptables -t nat -S POSTROUTING 2>/dev/null | grep -- "-s $VPN_CIDR " | sed 's/^-A /-D /' | while read -r line; do
  # shellcheck disable=SC2086
  iptables -t nat $line || true
done
rm -rf "$SERVER_DIR"
exit 0
