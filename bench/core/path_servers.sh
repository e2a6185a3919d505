# Shared by syscalls.sh and cycles.sh: `start_path_servers NAME` makes the run's folder
# (bench_work NAME, $tmp) and starts, each under the command in the array pin_srv
# (empty: unpinned), nginx proxy_pass on $ng to the OS stand-in on $os ($os_pid) and
# the core on $ours ($core_pid, admin on $admin) forwarding to the same stand-in and
# writing its access log in $tmp/log; nginx runs $io_threads workers. It waits until
# each listens, checks that the logged-in forward reaches the stand-in, and writes
# $tmp/head.lua for wrk's HEAD requests. Needs $here, $server, $io_threads and $login.
# `nginx_workers` prints the pids of nginx's workers, comma-separated.
. "$here/../workdir.sh"
start_path_servers() {
  bench_work "$1"
  tmp=$work
  ng=$(port)
  ours=$(port)
  admin=$(port)
  os=$(port)
  local unused got p
  unused=$(port)
  mkdir -p "$tmp/nginx" "$tmp/log" "$tmp/root"
  nginx_os_proxy_conf "$tmp/nginx" "$io_threads" "$ng" "$os" >"$tmp/nginx/nginx.conf"
  "${pin_srv[@]}" nginx -c "$tmp/nginx/nginx.conf" -g 'daemon off;' &
  pids+=($!)
  "${pin_srv[@]}" "$server" os "$os" >"$tmp/os.log" 2>&1 &
  os_pid=$!
  pids+=($!)
  TARVELLE_ROOT="$tmp/root" TVL_CORE_OS_URL="http://127.0.0.1:$os" TVL_BENCH_LOG_DIR="$tmp/log" \
    "${pin_srv[@]}" "$server" "$ours" "$admin" "$unused" >"$tmp/ours.log" 2>&1 &
  core_pid=$!
  pids+=($!)
  for p in "$ng" "$ours" "$admin" "$os"; do wait_port "$p"; done
  got=$(curl -s "${login[@]}" "http://127.0.0.1:$ours/tvl/fan/list")
  case "$got" in *'"fan1"'*) ;; *) echo "/tvl/fan/list did not come back from the OS stand-in: $got"; exit 1 ;; esac
  echo 'wrk.method = "HEAD"' >"$tmp/head.lua"
}
nginx_workers() { pgrep -P "$(cat "$tmp/nginx/nginx.pid")" | paste -sd,; }
