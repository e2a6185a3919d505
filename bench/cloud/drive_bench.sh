# Shared by the cloud drives' benchmark scripts (alipan.sh, google.sh), which source it:
#   bench_drive NAME [BUILD]
#                        the run's folder (bench/workdir.sh's `bench_work NAME`) with a
#                        sandbox root whose pool space of alice's main space is $space,
#                        and the providers' stand-in started (HTTPS on 127.0.0.1); sets
#                        $here, $repo, $build (default: build), $size (BENCH_BYTES,
#                        default 1 GiB), $sim, $work, $root, $space, $host, $base, $ca;
#   start_core PUFI      starts tarvellecore as bench/files runs it, beside the OS
#                        service's stand-in, and waits until the listing of PUFI
#                        answers (the stored mount came back); sets $core_pid,
#                        $core_port and the login headers $auth;
#   best CMD...          the best of three runs of CMD (which prints seconds).
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
. "$here/../workdir.sh"

bench_drive() {
  build=$(cd "${2:-$repo/build}" && pwd)
  size=${BENCH_BYTES:-1073741824}
  bench_work "$1"
  sim=$repo/platform/sim
  root=$work/root
  space=$root/home/alice/main/syspool
  mkdir -p "$space"
  echo 3 >"$root/tarvelle-mode"

  "$sim/registry/mkcerts" "$work/certs" >/dev/null
  /usr/bin/python3 "$sim/clouddrive/clouddrive.py" --dir "$work/data" --cert "$work/certs/server.pem" \
    --key "$work/certs/server.key" --port-file "$work/port" </dev/null >/dev/null 2>&1 & pids+=($!)
  for _ in $(seq 200); do [ -s "$work/port" ] && break; sleep 0.05; done
  host="127.0.0.1:$(cat "$work/port")"
  base="https://$host"
  ca="$work/certs/ca.pem"
}

start_core() {
  # The OS service's answers the core needs: the token check, the user list, pool labels.
  local os_port
  os_port=$(port); core_port=$(port)
  python3 "$here/../files/os_standin.py" "$os_port" & pids+=($!)
  TARVELLE_ROOT="$root" TVL_CORE_OS_URL="http://127.0.0.1:$os_port" NATS_PORT="$(port)" \
    TVL_CORE_HTTP_LISTEN="127.0.0.1:$core_port" TVL_CORE_HTTPS_LISTEN="127.0.0.1:$(port)" \
    TVL_CORE_ADMIN_LISTEN="127.0.0.1:$(port)" TVL_CORE_RELAY_LISTEN="127.0.0.1:$(port)" \
    TVL_CORE_SFTP_LISTEN="127.0.0.1:$(port)" DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/no-bus" \
    "$build/bin/tarvellecore" run >"$work/core.log" 2>&1 & core_pid=$!; pids+=($core_pid)
  auth=(-H 'x-token: tok' -H 'x-device-id: bench')
  for _ in $(seq 1 600); do
    curl -s "${auth[@]}" -H 'Content-Type: application/json' -d "{\"pufi\":\"$1\",\"page\":1,\"pageSize\":10}" \
      "127.0.0.1:$core_port/tvl/v2/fs/object/list" 2>/dev/null | grep -q '"A00200"' && break
    sleep 0.1
  done
}

best() {  # best of three, seconds
  local b=1e9
  for _ in 1 2 3; do b=$(python3 -c "print(min($b, $("$@")))"); done
  echo "$b"
}
