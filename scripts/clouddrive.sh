# The cloud-drive providers' stand-in of the virtual appliance, sourced by run.sh
# (and by its test):
#
#   . scripts/clouddrive.sh
#   clouddrive_start ROOT [CA]  # starts it, exports the settings that point at it
#   clouddrive_stop         # stops it by its pid
#
# Alipan, Google Drive and Baidu Netdisk cannot be reached from the sandbox: one local
# HTTPS server (platform/sim/clouddrive/clouddrive.py) plays them on 127.0.0.1, with
# its data in ROOT/sim/clouddrive and its log in ROOT/tarvelle/log/clouddrive.log. Its
# certificate comes from the stand-ins' test CA in ROOT/sim/certs (made anew when it
# expires within an hour). Every provider host setting becomes "127.0.0.1:<port>".
# Unless TVL_REGISTRY_CA_FILE is set in the environment, it becomes ROOT/sim/certs/
# trust.pem: this test CA and CA, the one the programs trust already (the other
# stand-ins' CA, which run.sh finds in the installation's environment file), in one
# bundle. So the OS service and the core server it starts reach the stand-ins and
# nothing else.

clouddrive_here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
clouddrive_pid=
clouddrive_addr=

clouddrive_start() {
  local root=$1 also=${2:-} dir="$1/sim/clouddrive" certs="$1/sim/certs" v
  mkdir -p "$dir" "$root/tarvelle/log"
  if ! openssl x509 -checkend 3600 -noout -in "$certs/server.pem" >/dev/null 2>&1; then
    rm -rf "$certs"
    "$clouddrive_here/platform/sim/registry/mkcerts" "$certs" || echo "clouddrive: could not make the test certificates" >&2
  fi
  rm -f "$dir/port"
  /usr/bin/python3 "$clouddrive_here/platform/sim/clouddrive/clouddrive.py" --dir "$dir" --cert "$certs/server.pem" \
    --key "$certs/server.key" --host 127.0.0.1 --port 0 --port-file "$dir/port" \
    >>"$root/tarvelle/log/clouddrive.log" 2>&1 </dev/null &
  clouddrive_pid=$!
  for _ in $(seq 1 100); do
    [ -s "$dir/port" ] && break
    kill -0 "$clouddrive_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ ! -s "$dir/port" ]; then
    echo "clouddrive: the stand-in did not start (see $root/tarvelle/log/clouddrive.log)" >&2
    return 0
  fi
  clouddrive_addr="127.0.0.1:$(cat "$dir/port")"
  for v in TVL_ALIPAN_API_HOST TVL_GOOGLE_ACCOUNTS_HOST TVL_GOOGLE_OAUTH_HOST TVL_GOOGLE_API_HOST \
           TVL_BAIDU_OAUTH_HOST TVL_BAIDU_API_HOST TVL_BAIDU_UPLOAD_HOST; do
    export "$v=$clouddrive_addr"
  done
  if [ -z "${TVL_REGISTRY_CA_FILE:-}" ]; then
    cat "$certs/ca.pem" >"$certs/trust.pem.tmp"
    if [ -n "$also" ] && [ -s "$also" ] && [ "$also" != "$certs/ca.pem" ]; then
      cat "$also" >>"$certs/trust.pem.tmp"
    fi
    mv "$certs/trust.pem.tmp" "$certs/trust.pem"
    export TVL_REGISTRY_CA_FILE="$certs/trust.pem"
  fi
  echo "clouddrive (pid $clouddrive_pid) plays the cloud-drive providers on https://$clouddrive_addr"
}

clouddrive_stop() {
  if [ -n "$clouddrive_pid" ]; then
    kill -TERM "$clouddrive_pid" 2>/dev/null || true
    wait "$clouddrive_pid" 2>/dev/null || true
    clouddrive_pid=
  fi
  return 0
}
