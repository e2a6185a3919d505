#!/usr/bin/env bash
# Makes the certificate authority, the server's certificate, the revocation list and
# the tunnel's shared key (once; an existing authority is kept).
# Usage: openvpn-install-rsa.sh <server address>
set -euo pipefail
. "$(dirname "$0")/common.sh"
[ $# -eq 1 ] || { echo "usage: $0 <address>" >&2; exit 2; }
check_ip "$1"
mkdir -p "$SERVER_DIR"
if [ ! -f "$EASYRSA_DIR/pki/ca.crt" ]; then
  rm -rf "$EASYRSA_DIR"
  mkdir -p "$EASYRSA_DIR"
  cp -r /usr/share/easy-rsa/. "$EASYRSA_DIR/"
  easyrsa init-pki >/dev/null
  EASYRSA_REQ_CN="Tarvelle OpenVPN CA" easyrsa build-ca nopass >/dev/null 2>&1
  easyrsa build-server-full server nopass >/dev/null 2>&1
fi
easyrsa gen-crl >/dev/null 2>&1
install -m 0644 "$EASYRSA_DIR/pki/ca.crt" "$SERVER_DIR/ca.crt"
install -m 0644 "$EASYRSA_DIR/pki/issued/server.crt" "$SERVER_DIR/server.crt"
install -m 0600 "$EASYRSA_DIR/pki/private/server.key" "$SERVER_DIR/server.key"
install -m 0644 "$EASYRSA_DIR/pki/crl.pem" "$SERVER_DIR/crl.pem"
[ -f "$SERVER_DIR/tc.key" ] || openvpn --genkey secret "$SERVER_DIR/tc.key"
chmod 0600 "$SERVER_DIR/tc.key"
mkdir -p "$USER_DIR"
chmod 0750 "$USER_DIR"
