#!/usr/bin/env bash
# The web layer against nginx, both on loopback in the same run.
#
#   bash bench/web/run.sh [build-dir]      (default: build)
#
# Requests per second, p99 latency (wrk), CPU time per request and context switches
# per request (from /proc, all threads of the server; for nginx its master and
# workers) at 64 and 512 connections of: HEAD /os/status/ready; a small JSON route
# (inline, and declared non-blocking); a JSON route that waits 2 ms in a marked call
# (nginx: proxy_pass to a second copy of our bench server whose route sleeps 2 ms,
# the only sleeping upstream at hand that keeps up); a 64 KiB streamed reply (nginx:
# a 64 KiB file). Then the throughput (curl) of a 1 GiB file with and without a
# Range header (nginx: sendfile). Each case runs BENCH_ROUNDS times (default 3),
# ours and nginx taking turns; the medians are printed with the ratio to nginx.
# Also a small reply reverse-proxied to a local upstream (a second nginx with a fixed
# reply), beside nginx proxy_pass (with upstream keep-alive) to the same upstream; the
# CPU per request of that row counts the proxy alone, not the upstream. The same again
# to that upstream's TLS listener (a certificate from a CA made for the run, checked
# with its host name by both proxies, connections kept alive).
# BENCH_CASES picks the rows (default: "ready json json-nb json-wait stream proxy
# tls-proxy file").
# Goals: ready probe and small JSON >= 0.9 of nginx's requests per second with p99 no worse
# than twice its own, proxied reply >= 0.8, >= 0.9 of its file throughput.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=${1:-$repo/build}
server=$build/bin/web_bench_server
[ -x "$server" ] || { echo "missing $server (build the target web_bench_server)"; exit 1; }
command -v wrk >/dev/null || { echo "wrk not installed (scripts/packages/web.txt)"; exit 1; }
command -v nginx >/dev/null || { echo "nginx not installed (scripts/packages/web.txt)"; exit 1; }

duration=${BENCH_SECONDS:-5}
rounds=${BENCH_ROUNDS:-3}
workers=${BENCH_WORKERS:-8}
. "$here/../workdir.sh"
bench_work web
tmp=$work

echo "preparing a 1 GiB file..."
dd if=/dev/zero of="$tmp/big.bin" bs=1M count=1024 status=none
head -c 65536 /dev/zero | tr '\0' x >"$tmp/64k.bin"
json='{"code":"A00200","data":{"mode":3,"status":"ok"},"msg":"success"}'
cases=${BENCH_CASES:-ready json json-nb json-wait stream proxy tls-proxy file}

# A certificate authority for the run and the TLS upstream's certificate from it.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=bench-ca \
  -keyout "$tmp/ca.key" -out "$tmp/ca.pem" >/dev/null 2>&1
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost -keyout "$tmp/up.key" -out "$tmp/up.csr" >/dev/null 2>&1
openssl x509 -req -in "$tmp/up.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" -CAcreateserial -days 2 \
  -copy_extensions copy -out "$tmp/up.pem" >/dev/null 2>&1
chmod 644 "$tmp"/*.key

# The upstream of the proxied rows: its own nginx, so that its CPU is not counted.
upng=$(port)
upngs=$(port)
mkdir -p "$tmp/upstream"
{
  nginx_conf_head "$tmp/upstream" 4
  cat <<EOF
  server {
    listen 127.0.0.1:$upng;
    listen 127.0.0.1:$upngs ssl;
    ssl_certificate $tmp/up.pem;
    ssl_certificate_key $tmp/up.key;
    keepalive_timeout 300s;
    location = /os/small { default_type "application/json; charset=utf-8"; return 200 '$json\n'; }
  }
}
EOF
} >"$tmp/upstream/nginx.conf"
nginx -c "$tmp/upstream/nginx.conf" -g 'daemon off;' &
pids+=($!)

ours=$(port)
TVL_BENCH_UPSTREAM="http://127.0.0.1:$upng" TVL_BENCH_TLS_UPSTREAM="https://localhost:$upngs" \
  TVL_BENCH_TLS_CA="$tmp/ca.pem" TVL_WEB_IO_THREADS=$workers "$server" "$ours" "$tmp/big.bin" >"$tmp/ours.log" 2>&1 &
ours_pid=$!
pids+=($ours_pid)
# nginx's sleeping upstream for the 2 ms case.
up=$(port)
TVL_WEB_IO_THREADS=$workers "$server" "$up" "$tmp/big.bin" >"$tmp/upstream.log" 2>&1 &
pids+=($!)

ng=$(port)
mkdir -p "$tmp/nginx"
cat >"$tmp/nginx/nginx.conf" <<EOF
worker_processes $workers;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  upstream sleeper { server 127.0.0.1:$up; keepalive 512; }
  upstream tvl_upstream {
    server 127.0.0.1:$upng;
    keepalive 512;
  }
  upstream tvl_tls_upstream {
    server 127.0.0.1:$upngs;
    keepalive 512;
  }
  server {
    listen 127.0.0.1:$ng;
    location /up/ {
      proxy_pass http://tvl_upstream/os/;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }
    location /tls-up/ {
      proxy_pass https://tvl_tls_upstream/os/;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_ssl_verify on;
      proxy_ssl_trusted_certificate $tmp/ca.pem;
      proxy_ssl_name localhost;
      proxy_ssl_server_name on;
      proxy_ssl_session_reuse on;
    }
    location = /os/json-wait { proxy_pass http://sleeper; proxy_http_version 1.1; proxy_set_header Connection ""; }
    location = /os/stream { default_type application/octet-stream; alias $tmp/64k.bin; }
    location = /os/status/ready { return 200; }
    location = /os/json { default_type "application/json; charset=utf-8"; return 200 '$json\n'; }
    location = /os/json-nb { default_type "application/json; charset=utf-8"; return 200 '$json\n'; }
    location = /os/file { default_type application/octet-stream; alias $tmp/big.bin; }
  }
}
EOF
nginx -c "$tmp/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)
wait_port "$ours"
wait_port "$up"
wait_port "$upng"
wait_port "$upngs"
wait_port "$ng"

cat >"$tmp/head.lua" <<'EOF'
wrk.method = "HEAD"
EOF

nginx_pids() { local m; m=$(cat "$tmp/nginx/nginx.pid" 2>/dev/null) || return 0; echo "$m" $(pgrep -P "$m"); }
ticks=$(getconf CLK_TCK)
# usage_of <pid...> -> "cpu_ticks context_switches" summed over every thread
usage_of() {
  local t=0 c=0 p st
  for p in "$@"; do
    [ -r "/proc/$p/stat" ] || continue
    # Fields after the command name, which ends with ")": utime and stime are 12 and 13.
    st=$(sed 's/^.*) //' "/proc/$p/stat")
    t=$((t + $(awk '{print $12 + $13}' <<<"$st")))
    c=$((c + $(cat /proc/"$p"/task/*/status 2>/dev/null | awk '/ctxt_switches/ {s += $2} END {print s + 0}')))
  done
  echo "$t $c"
}
# per_request <before> <after> <requests> -> "cpu_us_per_request switches_per_request"
per_request() {
  awk -v t0="${1% *}" -v c0="${1#* }" -v t1="${2% *}" -v c1="${2#* }" -v n="$3" -v hz="$ticks" \
    'BEGIN {if (n > 0) printf "%.1f %.2f\n", (t1 - t0) * 1e6 / hz / n, (c1 - c0) / n; else print "nan nan"}'
}

# wrk_run <url> <connections> [script] -> "rps p99_ms requests"
wrk_run() {
  local url=$1 conns=$2 script=${3:-} threads=4
  [ "$conns" -ge 256 ] && threads=8
  local args=(-t"$threads" -c"$conns" -d"${duration}s" --latency)
  [ -n "$script" ] && args+=(-s "$script")
  local out
  out=$(wrk "${args[@]}" "$url")
  local rps p99
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  local total
  total=$(awk '/requests in/ {print $1}' <<<"$out")
  p99=$(awk '$1=="99%" {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v=v*1000}; print v}' <<<"$out")
  echo "$rps ${p99:-nan} ${total:-0}"
}

# median of the arguments
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {if (NR==0) print "nan"; else print v[int((NR+1)/2)]}'; }

printf '\n%-40s %12s %8s %8s %8s %12s %8s %8s %8s %7s\n' "case (medians of $rounds)" "tarvelle rps" "p99 ms" "cpu us" \
  "cs/req" "nginx rps" "p99 ms" "cpu us" "cs/req" "ratio"
for conns in 64 512; do
  for route in ready json json-nb json-wait stream proxy tls-proxy; do
    [[ " $cases " == *" $route "* ]] || continue
    script=""
    case $route in
      ready) path=/os/status/ready; script=$tmp/head.lua; name="HEAD /os/status/ready" ;;
      json) path=/os/json; name="GET small JSON (inline)" ;;
      json-nb) path=/os/json-nb; name="GET small JSON (non-blocking)" ;;
      json-wait) path=/os/json-wait; name="GET JSON after a 2 ms wait" ;;
      stream) path="/os/stream?n=65536"; name="GET 64 KiB streamed" ;;
      proxy) path=/up/small; name="GET /up/small (reverse proxy)" ;;
      tls-proxy) path=/tls-up/small; name="GET /tls-up/small (proxy to TLS)" ;;
    esac
    ours_rps=() ours_p99=() ours_cpu=() ours_cs=() ng_rps=() ng_p99=() ng_cpu=() ng_cs=()
    for _ in $(seq "$rounds"); do
      u0=$(usage_of "$ours_pid")
      read -r o_rps o_p99 o_n < <(wrk_run "http://127.0.0.1:$ours$path" "$conns" "$script")
      read -r o_cpu o_cs < <(per_request "$u0" "$(usage_of "$ours_pid")" "$o_n")
      u0=$(usage_of $(nginx_pids))
      read -r n_rps n_p99 n_n < <(wrk_run "http://127.0.0.1:$ng$path" "$conns" "$script")
      read -r n_cpu n_cs < <(per_request "$u0" "$(usage_of $(nginx_pids))" "$n_n")
      ours_rps+=("$o_rps") ours_p99+=("$o_p99") ours_cpu+=("$o_cpu") ours_cs+=("$o_cs")
      ng_rps+=("$n_rps") ng_p99+=("$n_p99") ng_cpu+=("$n_cpu") ng_cs+=("$n_cs")
    done
    o_rps=$(median "${ours_rps[@]}") n_rps=$(median "${ng_rps[@]}")
    ratio=$(awk -v a="$o_rps" -v b="$n_rps" 'BEGIN {printf "%.2f", (b>0)?a/b:0}')
    printf '%-40s %12.0f %8s %8s %8s %12.0f %8s %8s %8s %7s\n' "$name c=$conns" "$o_rps" "$(median "${ours_p99[@]}")" \
      "$(median "${ours_cpu[@]}")" "$(median "${ours_cs[@]}")" "$n_rps" "$(median "${ng_p99[@]}")" \
      "$(median "${ng_cpu[@]}")" "$(median "${ng_cs[@]}")" "$ratio"
  done
done

# best_speed <url> [range] -> bytes per second, best of three
best_speed() {
  local best=0 s
  for _ in 1 2 3; do
    if [ -n "${2:-}" ]; then s=$(curl -s -o /dev/null -H "Range: $2" -w '%{speed_download}' "$1")
    else s=$(curl -s -o /dev/null -w '%{speed_download}' "$1"); fi
    best=$(awk -v a="$best" -v b="$s" 'BEGIN {print (b>a)?b:a}')
  done
  echo "$best"
}

[[ " $cases " == *" file "* ]] || exit 0
printf '\n%-40s %14s %14s %8s\n' "file body (1 GiB)" "tarvelle MB/s" "nginx MB/s" "ratio"
for range in "" "bytes=1048576-"; do
  o=$(best_speed "http://127.0.0.1:$ours/os/file" "$range")
  n=$(best_speed "http://127.0.0.1:$ng/os/file" "$range")
  name="GET /os/file ${range:-(whole)}"
  awk -v name="$name" -v a="$o" -v b="$n" 'BEGIN {printf "%-34s %14.0f %14.0f %8.2f\n", name, a/1e6, b/1e6, (b>0)?a/b:0}'
done
