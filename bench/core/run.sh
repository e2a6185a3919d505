#!/usr/bin/env bash
# The core's module server against nginx, both on loopback in the same run.
#
#   bash bench/core/run.sh [build-dir]      (default: build)
#
# Requests per second (wrk, 64 connections) of
#   - the core route HEAD /tvl/status/ready beside nginx's fixed reply;
#   - a proxied GET to a small upstream (an nginx fixed reply) beside nginx proxy_pass
#     to the same upstream;
# then configuration reloads through the admin endpoint while wrk runs against the
# core route: the time of each reload, and the failed requests (socket errors and
# non-2xx replies) across them.
# and, when h2load is installed (nghttp2-client), the core route over HTTP/2 on TLS
# (64 connections, 10 streams each) beside nginx's fixed reply over HTTP/2 on TLS;
# then the request path against a stand-in OS service (fixed envelopes on its I/O
# threads), the core writing its access log as on the appliance, in interleaved
# rounds (BENCH_ROUNDS, default 5) at 64 and 512 connections, with medians of
# requests per second, p99, CPU per request (and its user and system parts) and the
# core's posts per request, and for the two goals against a peer also the ratio of
# each round's pair (median, lowest and highest):
#   - GET /tvl/fan/list logged in with a cached token, beside its unchecked twin
#     /tvl/fan/list/bench (both forwarded to /os/fan/list), beside the same GET,
#     headers and all, through nginx proxy_pass (upstream keep-alive) to the same OS
#     service, the same again with nginx writing a JSON access line of the core's
#     fields (a reference: the goal is judged against nginx without a log), and
#     beside GET /os/fan/list sent to the OS service directly;
#   - the core's own HEAD /tvl/status/ready beside the OS service's own HEAD
#     /os/status/ready called directly, and beside the same route of a second core
#     that writes no access log (a reference: it shows what the log costs; the goal is
#     judged on the core that logs).
# Goals: core route >= 0.9x nginx, proxied >= 0.8x nginx proxy_pass, HTTP/2 >= 0.8x
# nginx's HTTP/2, zero failures across reloads; the logged-in forward >= 1.0x nginx
# proxy_pass with a p99 at most 1.5x nginx's; the core's own route >= 0.9x the OS
# service's own; checks cost at most 10% with a cached token.
#
# BENCH_SERVER_CPUS (a taskset list, e.g. 8-11) pins the servers (the core, the OS
# stand-in and nginx) and BENCH_WRK_CPUS pins wrk; nginx runs as many workers as the
# core has I/O threads: one a CPU the servers may use, at most 8 (BENCH_WORKERS sets
# nginx's alone). BENCH_ONLY=path runs only the request path rounds.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/preamble.sh"
command -v wrk >/dev/null || { echo "wrk not installed (scripts/packages/web.txt)"; exit 1; }
command -v nginx >/dev/null || { echo "nginx not installed (scripts/packages/web.txt)"; exit 1; }

duration=${BENCH_SECONDS:-5}
only=${BENCH_ONLY:-}
pin_srv=()
pin_wrk=()
[ -n "${BENCH_SERVER_CPUS:-}" ] && pin_srv=(taskset -c "$BENCH_SERVER_CPUS")
# The core's own choice: one I/O thread a CPU it may run on, at most 8.
io_threads=$("${pin_srv[@]}" nproc)
[ "$io_threads" -gt 8 ] && io_threads=8
workers=${BENCH_WORKERS:-$io_threads}
[ -n "${BENCH_WRK_CPUS:-}" ] && pin_wrk=(taskset -c "$BENCH_WRK_CPUS")
wrk_bin=$(type -P wrk || true)
wrk() { "${pin_wrk[@]}" "$wrk_bin" "$@"; }
reloads=${BENCH_RELOADS:-20}
. "$here/../workdir.sh"
bench_work core
tmp=$work

up=$(port)
ng=$(port)
ours=$(port)
admin=$(port)
ng_tls=$(port)
ng_log=$(port)
ours_tls=$(port)
os=$(port)
quiet=$(port)
quiet_admin=$(port)
openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 \
  -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null
mkdir -p "$tmp/nginx"
{
  nginx_conf_head "$tmp/nginx" $workers
  cat <<EOF
  upstream small { server 127.0.0.1:$up; keepalive 256; }
  upstream osup { server 127.0.0.1:$os; keepalive 256; }
  # A JSON line a request with the core's fields, for the peer that logs as the core does
  # (buffered in the worker, written at most once a second).
  log_format tvl escape=json '{"duration":\$request_time,"level":"info","logger":"http.log.access.default",'
    '"msg":"handled request","request":{"headers":{"Host":["\$http_host"],"x-device-id":["\$http_x_device_id"]},'
    '"host":"\$host","method":"\$request_method","proto":"\$server_protocol","remote_addr":"\$remote_addr:\$remote_port",'
    '"remote_ip":"\$remote_addr","tls":false,"uri":"\$request_uri"},"size":\$body_bytes_sent,"status":\$status,"ts":\$msec}';
  server {
    listen 127.0.0.1:$up;
    location / { default_type text/plain; return 200 'hello from the upstream\n'; }
  }
  server {
    listen 127.0.0.1:$ng;
    location = /tvl/status/ready { return 200; }
    location /up/ { proxy_pass http://small/; proxy_http_version 1.1; proxy_set_header Connection ""; }
    location /os/ { proxy_pass http://osup; proxy_http_version 1.1; proxy_set_header Connection ""; }
  }
  server {
    listen 127.0.0.1:$ng_log;
    access_log $tmp/nginx/access.log tvl buffer=256k flush=1s;
    location /os/ { proxy_pass http://osup; proxy_http_version 1.1; proxy_set_header Connection ""; }
  }
  server {
    listen 127.0.0.1:$ng_tls ssl http2;
    ssl_certificate $tmp/cert.pem;
    ssl_certificate_key $tmp/key.pem;
    location = /tvl/status/ready { return 200; }
  }
}
EOF
} >"$tmp/nginx/nginx.conf"
"${pin_srv[@]}" nginx -c "$tmp/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)
"${pin_srv[@]}" "$server" os "$os" >"$tmp/os.log" 2>&1 &
pids+=($!)
mkdir -p "$tmp/log" "$tmp/root"
stats=$(port)
TARVELLE_ROOT="$tmp/root" TVL_CORE_OS_URL="http://127.0.0.1:$os" TVL_BENCH_LOG_DIR="$tmp/log" TVL_BENCH_STATS_PORT="$stats" \
  "${pin_srv[@]}" "$server" "$ours" "$admin" "$up" "$ours_tls" "$tmp/cert.pem" "$tmp/key.pem" >"$tmp/ours.log" 2>&1 &
pids+=($!)
# The reference core: the same server with no access log.
mkdir -p "$tmp/root-quiet"
TARVELLE_ROOT="$tmp/root-quiet" TVL_CORE_OS_URL="http://127.0.0.1:$os" \
  "${pin_srv[@]}" "$server" "$quiet" "$quiet_admin" "$up" >"$tmp/quiet.log" 2>&1 &
pids+=($!)
wait_port "$up"
wait_port "$ng"
wait_port "$ours"
wait_port "$admin"
wait_port "$ng_tls"
wait_port "$ng_log"
wait_port "$ours_tls"
wait_port "$os"
wait_port "$stats"
wait_port "$quiet"

cat >"$tmp/head.lua" <<'EOF'
wrk.method = "HEAD"
EOF

failures_of() {
  local errs non2xx
  errs=$(awk '/Socket errors/ {gsub(",", ""); print $4 + $6 + $8 + $10}' <<<"$1")
  non2xx=$(awk '/Non-2xx/ {print $5}' <<<"$1")
  echo $(( ${errs:-0} + ${non2xx:-0} ))
}
# wrk_run <url> [script] -> "rps failures"
wrk_run() {
  local args=(-t4 -c64 -d"${duration}s")
  [ -n "${2:-}" ] && args+=(-s "$2")
  local out
  out=$(wrk "${args[@]}" "$1")
  echo "$(awk '/Requests\/sec/ {print $2}' <<<"$out") $(failures_of "$out")"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "nan"}'; }

echo "fairness: nginx $workers workers, the core and the OS stand-in $io_threads I/O threads each;" \
  "servers on CPUs ${BENCH_SERVER_CPUS:-any}, wrk on ${BENCH_WRK_CPUS:-any}"
if [ "$only" != path ]; then
printf "%-34s %12s %12s %7s %6s\n" "case" "ours rps" "nginx rps" "ratio" "goal"
read -r o_rps _ < <(wrk_run "http://127.0.0.1:$ours/tvl/status/ready" "$tmp/head.lua")
read -r n_rps _ < <(wrk_run "http://127.0.0.1:$ng/tvl/status/ready" "$tmp/head.lua")
printf "%-34s %12s %12s %7s %6s\n" "core route vs nginx fixed reply" "$o_rps" "$n_rps" "$(ratio "$o_rps" "$n_rps")" "0.9"
read -r o_rps _ < <(wrk_run "http://127.0.0.1:$ours/up/x")
read -r n_rps _ < <(wrk_run "http://127.0.0.1:$ng/up/x")
printf "%-34s %12s %12s %7s %6s\n" "proxied vs nginx proxy_pass" "$o_rps" "$n_rps" "$(ratio "$o_rps" "$n_rps")" "0.8"

# HTTP/2 over TLS (ALPN "h2") with h2load: "rps failures".
h2_run() {
  local out
  out=$(h2load -t4 -c64 -m10 -D "$duration" "$1" 2>&1)
  echo "$(awk '/^finished in/ {print $4}' <<<"$out") $(awk '/^requests:/ {print $10 + $12 + $14}' <<<"$out")"
}
if command -v h2load >/dev/null; then
  read -r o_rps o_fail < <(h2_run "https://127.0.0.1:$ours_tls/tvl/status/ready")
  read -r n_rps _ < <(h2_run "https://127.0.0.1:$ng_tls/tvl/status/ready")
  printf "%-34s %12s %12s %7s %6s\n" "HTTP/2 over TLS vs nginx" "$o_rps" "$n_rps" "$(ratio "$o_rps" "$n_rps")" "0.8"
  [ "${o_fail:-0}" = "0" ] || echo "HTTP/2: $o_fail requests failed"
else
  echo "HTTP/2 over TLS: h2load not installed (nghttp2-client, scripts/packages/web.txt)"
fi

# Reloads under load: two configurations alternate through the admin endpoint.
curl -sf "http://127.0.0.1:$admin/config/" >"$tmp/a.json"
python3 - "$tmp/a.json" "$tmp/b.json" <<'EOF'
import json, sys
c = json.load(open(sys.argv[1]))
c["servers"]["srv0"]["routes"][0]["handle"][0]["routes"].insert(
    0, {"group": "extra", "match": [{"path": ["/extra"]}], "handle": [{"handler": "static_response", "body": "x"}]})
json.dump(c, open(sys.argv[2], "w"))
EOF
wrk -t4 -c64 -d"$((duration * 2))s" -s "$tmp/head.lua" "http://127.0.0.1:$ours/tvl/status/ready" >"$tmp/wrk-reload.txt" &
wrk_pid=$!
sleep 1
times=()
for i in $(seq "$reloads"); do
  f="$tmp/a.json"
  [ $((i % 2)) -eq 1 ] && f="$tmp/b.json"
  t=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' -H 'Content-Type: application/json' \
      --data-binary "@$f" "http://127.0.0.1:$admin/load")
  [ "${t%% *}" = "200" ] || echo "reload $i answered ${t%% *}"
  times+=("${t#* }")
  sleep 0.1
done
wait "$wrk_pid"
out=$(cat "$tmp/wrk-reload.txt")
total=$(awk '/requests in/ {print $1}' <<<"$out")
printf '%s\n' "${times[@]}" | sort -n |
  awk -v n="$reloads" '{a[NR] = $1} END {printf "reload time: median %.1f ms, max %.1f ms over %d reloads\n", a[int((NR + 1) / 2)] * 1000, a[NR] * 1000, n}'
echo "requests during reloads: ${total:-0}, failed: $(failures_of "$out") (goal 0)"
fi

# The request path, interleaved rounds at 64 and 512 connections; medians. The core
# writes its access log as on the appliance. CPU per request counts the process that
# answers the client (the core, nginx, or the OS service called directly); posts are
# the core's hand-offs between threads per request, from its counters.
rounds=${BENCH_ROUNDS:-5}
ticks=$(getconf CLK_TCK)
nginx_pids() { local m; m=$(cat "$tmp/nginx/nginx.pid" 2>/dev/null) || return 0; echo "$m" $(pgrep -P "$m"); }
# counters -> "requests posts" of the core
counters() {
  curl -s "http://127.0.0.1:$stats/bench/stats" | python3 -c 'import json,sys; j=json.load(sys.stdin); print(j["requests"], j["posts"])'
}
# wrk_lat <conns> <url> [wrk args...] -> "rps p99-ms failures requests"
wrk_lat() {
  local conns=$1 url=$2 threads=4
  shift 2
  [ "$conns" -ge 256 ] && threads=8
  local out p99
  out=$(wrk -t"$threads" -c"$conns" -d"${duration}s" --latency "$@" "$url")
  p99=$(awk '$1 == "99%" {v = $2; if (v ~ /us$/) {sub("us", "", v); v /= 1000} else if (v ~ /ms$/) {sub("ms", "", v)} else if (v ~ /s$/) {sub("s", "", v); v *= 1000}; printf "%.2f", v}' <<<"$out")
  echo "$(awk '/Requests\/sec/ {print $2}' <<<"$out") ${p99:-nan} $(failures_of "$out") $(awk '/requests in/ {print $1}' <<<"$out")"
}
# The replies are envelopes with status 200 whatever their code: each route must
# really pass its checks and reach the OS service before it is measured.
for route in /tvl/fan/list /tvl/fan/list/bench; do
  got=$(curl -s "${login[@]}" "http://127.0.0.1:$ours$route")
  case "$got" in *'"fan1"'*) ;; *) echo "$route did not come back from the OS service: $got"; exit 1 ;; esac
done
core_pid=${pids[2]}
os_pid=${pids[1]}
quiet_pid=${pids[3]}
cases="checked bare ngfwd nglog direct ready quiet osready"
# One measurement: "rps p99 cpu_us posts failures user_us sys_us".
measure() {
  local c=$1 conns=$2 url pidset=() args=() core=0
  case $c in
    nglog) url="http://127.0.0.1:$ng_log/os/fan/list"; args=("${login[@]}") ;;
    quiet) url="http://127.0.0.1:$quiet/tvl/status/ready"; args=(-s "$tmp/head.lua") ;;
    *) path_case "$c" ;;
  esac
  case $c in
    checked | bare | ready) pidset=("$core_pid"); core=1 ;;
    ngfwd | nglog) read -ra pidset < <(nginx_pids) ;;
    quiet) pidset=("$quiet_pid") ;;
    *) pidset=("$os_pid") ;;
  esac
  local u0 s0 k0=(0 0) k1=(0 0) rps p99 f n u1 s1
  [ "$core" = 1 ] && read -ra k0 < <(counters)
  read -r u0 s0 < <(cpu_of "${pidset[@]}")
  read -r rps p99 f n < <(wrk_lat "$conns" "$url" "${args[@]}")
  read -r u1 s1 < <(cpu_of "${pidset[@]}")
  [ "$core" = 1 ] && read -ra k1 < <(counters)
  awk -v rps="$rps" -v p99="$p99" -v f="$f" -v n="${n:-0}" -v tu="$((u1 - u0))" -v ts="$((s1 - s0))" -v hz="$ticks" \
    -v core="$core" -v r0="${k0[0]}" -v r1="${k1[0]}" -v p0="${k0[1]}" -v p1="${k1[1]}" \
    'BEGIN {
      user = n > 0 ? tu * 1e6 / hz / n : 0
      sys = n > 0 ? ts * 1e6 / hz / n : 0
      posts = (core && r1 > r0) ? sprintf("%.3f", (p1 - p0) / (r1 - r0)) : "-"
      printf "%s %s %.1f %s %d %.1f %.1f\n", rps, p99, user + sys, posts, f, user, sys
    }'
}
fails=0
declare -A R
read -ra case_list <<<"$cases"
for conns in 64 512; do
  for r in $(seq "$rounds"); do
    # Each round starts one case further on, so that no case is always the first
    # after a pause or a change of the connection count.
    for i in "${!case_list[@]}"; do
      c=${case_list[$(((i + r - 1) % ${#case_list[@]}))]}
      read -r a b cpu posts f user sys < <(measure "$c" "$conns")
      R[$c.$conns.rps]+="$a " R[$c.$conns.p99]+="$b " R[$c.$conns.cpu]+="$cpu "
      R[$c.$conns.user]+="$user " R[$c.$conns.sys]+="$sys "
      R[$c.$conns.posts]="$posts"
      fails=$((fails + f))
      # The peer's log is not rolled: keep the temporary folder small.
      [ "$c" = nglog ] && : >"$tmp/nginx/access.log"
    done
  done
done
med() { printf '%s\n' ${R[$1]} | median; }
# paired <case> <peer> <conns>: the rate ratio of each round's pair (the two ran
# within one round, under much the same load of the host), as "median (lowest to
# highest)".
paired() {
  local -a a b
  read -ra a <<<"${R[$1.$3.rps]}"
  read -ra b <<<"${R[$2.$3.rps]}"
  local i rs=()
  for i in "${!a[@]}"; do rs+=("$(ratio "${a[$i]}" "${b[$i]:-0}")"); done
  printf '%s (%s to %s)' "$(printf '%s\n' "${rs[@]}" | median)" \
    "$(printf '%s\n' "${rs[@]}" | sort -g | head -1)" "$(printf '%s\n' "${rs[@]}" | sort -g | tail -1)"
}
label() {
  case $1 in
    checked) echo "GET /tvl/fan/list, logged in, cached token" ;;
    bare) echo "GET /tvl/fan/list/bench, no checks (forwarded)" ;;
    ngfwd) echo "GET /os/fan/list through nginx proxy_pass" ;;
    nglog) echo "the same, nginx writing a JSON access line" ;;
    direct) echo "GET /os/fan/list, straight to the OS service" ;;
    ready) echo "HEAD /tvl/status/ready, the core's own route" ;;
    quiet) echo "the same, a core writing no access log" ;;
    osready) echo "HEAD /os/status/ready, the OS service's own" ;;
  esac
}
verdict() { awk -v v="$1" -v g="$2" -v d="$3" 'BEGIN {ok = (d == "le") ? (v <= g) : (v >= g); print ok ? "met" : "not met"}'; }
echo
echo "request path: $rounds interleaved rounds of ${duration}s, medians (load average $(cut -d' ' -f1-3 /proc/loadavg)); access log on"
for conns in 64 512; do
  printf "\n%-50s %10s %9s %9s %10s %8s %8s\n" "case, $conns connections" "rps" "p99 ms" "cpu us" "posts/req" \
    "user us" "sys us"
  for c in $cases; do
    printf "%-50s %10s %9s %9s %10s %8s %8s\n" "$(label "$c")" "$(med "$c.$conns.rps")" "$(med "$c.$conns.p99")" \
      "$(med "$c.$conns.cpu")" "${R[$c.$conns.posts]}" "$(med "$c.$conns.user")" "$(med "$c.$conns.sys")"
  done
  fwd=$(ratio "$(med "checked.$conns.rps")" "$(med "ngfwd.$conns.rps")")
  p99r=$(ratio "$(med "checked.$conns.p99")" "$(med "ngfwd.$conns.p99")")
  own=$(ratio "$(med "ready.$conns.rps")" "$(med "osready.$conns.rps")")
  cost=$(awk -v c="$(med "checked.$conns.rps")" -v b="$(med "bare.$conns.rps")" 'BEGIN {if (b > 0) printf "%.1f", (1 - c / b) * 100; else print "nan"}')
  echo "logged-in forward: ${fwd}x nginx proxy_pass (goal at least 1.0: $(verdict "$fwd" 1.0 ge)), p99 ${p99r}x nginx's (goal at most 1.5: $(verdict "$p99r" 1.5 le)); $(ratio "$(med "checked.$conns.rps")" "$(med "direct.$conns.rps")")x the direct call; $(ratio "$(med "checked.$conns.rps")" "$(med "nglog.$conns.rps")")x nginx writing an access line as the core does; round by round $(paired checked ngfwd "$conns")"
  echo "core's own route: ${own}x the OS service's own route called directly (goal at least 0.9: $(verdict "$own" 0.9 ge)); round by round $(paired ready osready "$conns"); a core writing no access log $(ratio "$(med "quiet.$conns.rps")" "$(med "osready.$conns.rps")")x, round by round $(paired quiet osready "$conns")"
  echo "checks cost: ${cost}% of the unchecked route's rate (goal at most 10%: $(verdict "$cost" 10 le))"
done
echo "failed requests in these rounds: $fails (goal 0)"
dropped=$(grep -o 'lines dropped on a full queue ([0-9]* in all)' "$tmp/ours.log" | tail -1 | grep -o '[0-9]*' || true)
echo "access log: $(ls "$tmp/log" | wc -l) files, lines dropped on a full queue: ${dropped:-0}"
