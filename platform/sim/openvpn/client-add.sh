#!/usr/bin/env bash
# Makes a client certificate and the client's part of its configuration,
# "<client>.ovpn" in the client folder.
# Usage: client-add.sh <client>
set -euo pipefail
. "$(dirname "$0")/common.sh"
[ $# -eq 1 ] || { echo "usage: $0 <client>" >&2; exit 2; }
check_client "$1"
[ -f "$EASYRSA_DIR/pki/ca.crt" ] || { echo "no certificate authority" >&2; exit 1; }
easyrsa build-client-full "$1" nopass >/dev/null 2>&1
mkdir -p "$USER_DIR"
tmp=$(mktemp "$USER_DIR/.client.XXXXXX")
{
  echo "<ca>"; cat "$EASYRSA_DIR/pki/ca.crt"; echo "</ca>"
  echo "<cert>"; sed -ne '/BEGIN CERTIFICATE/,$ p' "$EASYRSA_DIR/pki/issued/$1.crt"; echo "</cert>"
  echo "<key>"; cat "$EASYRSA_DIR/pki/private/$1.key"; echo "</key>"
  echo "<tls-crypt>"; sed -ne '/BEGIN OpenVPN Static key/,$ p' "$SERVER_DIR/tc.key"; echo "</tls-crypt>"
} >"$tmp"
chmod 0640 "$tmp"
mv "$tmp" "$USER_DIR/$1.ovpn"
