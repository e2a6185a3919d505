# Shared by the OpenVPN installation scripts of the virtual appliance: the folders
# under the sandbox root and the checks of the arguments.
if [ -z "${TARVELLE_ROOT:-}" ]; then
  echo "openvpn scripts: TARVELLE_ROOT is not set" >&2
  exit 2
fi
ROOT=${TARVELLE_ROOT%/}
SERVER_DIR="$ROOT/etc/openvpn/server"
EASYRSA_DIR="$SERVER_DIR/easy-rsa"
USER_DIR="$ROOT/userdata/tarvelle/openvpn/user"
VPN_NET=10.8.0.0
VPN_MASK=255.255.255.0
VPN_CIDR=10.8.0.0/24
VPN_PORT=1194

# An IPv4 address in dotted form.
check_ip() {
  [[ "$1" =~ ^[0-9]{1,3}(\.[0-9]{1,3}){3}$ ]] || { echo "invalid address: $1" >&2; exit 2; }
}

# A client name: user name, "-", session id.
check_client() {
  [[ "$1" =~ ^[A-Za-z0-9_][A-Za-z0-9_.-]{0,100}$ && "$1" != *..* ]] || { echo "invalid client name" >&2; exit 2; }
}

easyrsa() {
  (cd "$EASYRSA_DIR" && EASYRSA_BATCH=1 EASYRSA_PKI="$EASYRSA_DIR/pki" EASYRSA_ALGO=ec EASYRSA_CURVE=prime256v1 \
    EASYRSA_CRL_DAYS=3650 ./easyrsa "$@")
}
