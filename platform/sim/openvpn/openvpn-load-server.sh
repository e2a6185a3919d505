#!/usr/bin/env bash
# Writes the server's configuration and starts the server's unit.
# Usage: openvpn-load-server.sh <server address>
set -euo pipefail
. "$(dirname "$0")/common.sh"
[ $# -eq 1 ] || { echo "usage: $0 <address>" >&2; exit 2; }
check_ip "$1"
[ -f "$SERVER_DIR/ca.crt" ] || { echo "no certificate authority: run openvpn-install-rsa.sh first" >&2; exit 1; }
tmp=$(mktemp "$SERVER_DIR/server.conf.XXXXXX")
cat >"$tmp" <<CONF
port $VPN_PORT
proto tcp-server
dev tun
ca $SERVER_DIR/ca.crt
cert $SERVER_DIR/server.crt
key $SERVER_DIR/server.key
dh none
auth SHA512
tls-crypt $SERVER_DIR/tc.key
crl-verify $SERVER_DIR/crl.pem
topology subnet
server $VPN_NET $VPN_MASK
keepalive 10 120
data-ciphers AES-256-GCM:AES-128-GCM:AES-256-CBC
persist-key
persist-tun
status $SERVER_DIR/status.log
verb 3
CONF
chmod 0644 "$tmp"
mv "$tmp" "$SERVER_DIR/server.conf"
systemctl enable --now openvpn-server@server
