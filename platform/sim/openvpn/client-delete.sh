#!/usr/bin/env bash
# Revokes a client certificate and removes the client's file.
# Usage: client-delete.sh <client>
set -euo pipefail
. "$(dirname "$0")/common.sh"
[ $# -eq 1 ] || { echo "usage: $0 <client>" >&2; exit 2; }
check_client "$1"
rm -f "$USER_DIR/$1.ovpn"
[ -f "$EASYRSA_DIR/pki/issued/$1.crt" ] || exit 0
easyrsa revoke "$1" >/dev/null 2>&1
easyrsa gen-crl >/dev/null 2>&1
install -m 0644 "$EASYRSA_DIR/pki/crl.pem" "$SERVER_DIR/crl.pem"
