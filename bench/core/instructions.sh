#!/usr/bin/env bash
# Instructions a request of the request path, counted exactly under callgrind, for the
# core beside nginx proxy_pass and the OS stand-in in the same run.
#
#   bash bench/core/instructions.sh [build-dir]      (default: build)
#
# Rates on a shared or virtual machine swing with its load; the instructions a request
# do not. Each answering process runs alone under callgrind (nginx as one process with
# no master); wrk (one thread, BENCH_CONNS connections, default 4) warms a case up for
# 2 s, then callgrind counts only while wrk runs BENCH_SECONDS (default 5), and the
# count is divided by the requests wrk saw answered. Cases:
#   checked  GET /tvl/fan/list logged in with a cached token (forwarded to the OS stand-in)
#   bare     GET /tvl/fan/list/bench with the same headers, forwarded with no login check
#   ngfwd    the same GET (its headers too) to /os/fan/list through nginx proxy_pass
#            (upstream keep-alive)
#   ready    HEAD /tvl/status/ready, the core's own route
#   osready  HEAD /os/status/ready, the OS stand-in's own route
# The core writes its access log as on the appliance; the compression of a rolled file
# (a background task, not the request's) is taken out of its count and shown apart.
#
# With BENCH_LOCKED=1 callgrind also records each instruction's count, and the figures
# add the locked read-modify-write instructions a request (a lock prefix, or xchg with
# memory: atomic counts, reference counts, mutexes), from objdump of each object.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/preamble.sh"
for t in wrk nginx valgrind callgrind_control callgrind_annotate python3; do
  command -v "$t" >/dev/null || { echo "$t not installed (scripts/packages/web.txt, bench.txt)"; exit 1; }
done
locked=${BENCH_LOCKED:-}
[ -z "$locked" ] || command -v objdump >/dev/null || { echo "objdump not installed (binutils)"; exit 1; }

duration=${BENCH_SECONDS:-5}
conns=${BENCH_CONNS:-4}
. "$here/../workdir.sh"
bench_work instructions
tmp=$work

os=$(port)
os_cg=$(port)
ng=$(port)
ours=$(port)
admin=$(port)
unused=$(port)
mkdir -p "$tmp/nginx" "$tmp/log" "$tmp/root"
nginx_os_proxy_conf "$tmp/nginx" 1 "$ng" "$os" >"$tmp/nginx/nginx.conf"

cg=(valgrind --tool=callgrind --instr-atstart=no)
[ -n "$locked" ] && cg+=(--dump-instr=yes --dump-line=no --compress-pos=no --compress-strings=no)
# The upstream of both forwards, outside callgrind.
"$server" os "$os" >"$tmp/os.log" 2>&1 &
pids+=($!)
"${cg[@]}" --callgrind-out-file="$tmp/os.cg" "$server" os "$os_cg" >"$tmp/os_cg.log" 2>&1 &
os_cg_pid=$!
pids+=($!)
"${cg[@]}" --callgrind-out-file="$tmp/nginx.cg" nginx -c "$tmp/nginx/nginx.conf" -g 'daemon off; master_process off;' \
  >"$tmp/nginx.log" 2>&1 &
ng_pid=$!
pids+=($!)
TARVELLE_ROOT="$tmp/root" TVL_CORE_OS_URL="http://127.0.0.1:$os" TVL_BENCH_LOG_DIR="$tmp/log" \
  "${cg[@]}" --callgrind-out-file="$tmp/core.cg" "$server" "$ours" "$admin" "$unused" >"$tmp/core.log" 2>&1 &
core_pid=$!
pids+=($!)
# Under callgrind the programs start slowly: wait up to a minute for each.
for p in "$os" "$os_cg" "$ng" "$ours"; do
  for _ in $(seq 600); do (exec 3<>/dev/tcp/127.0.0.1/"$p") 2>/dev/null && break; sleep 0.1; done
  (exec 3<>/dev/tcp/127.0.0.1/"$p") 2>/dev/null || { echo "port $p did not open"; exit 1; }
done
got=$(curl -s "${login[@]}" "http://127.0.0.1:$ours/tvl/fan/list")
case "$got" in *'"fan1"'*) ;; *) echo "/tvl/fan/list did not come back from the OS stand-in: $got"; exit 1 ;; esac
echo 'wrk.method = "HEAD"' >"$tmp/head.lua"
dumps() { find "$tmp" -maxdepth 1 -name '*.cg.*' | wc -l; }

# locked_of <callgrind file> : the locked instructions the file counts, by object.
locked_of() {
  python3 - "$1" <<'EOF'
import collections, re, subprocess, sys
counts = collections.defaultdict(lambda: collections.Counter())
ob = None
skip = False
for line in open(sys.argv[1]):
    if line.startswith("ob="):
        ob = line[3:].strip()
    elif line.startswith("calls="):
        skip = True  # the next line is the call's inclusive cost
    elif line.startswith("0x"):
        if skip:
            skip = False
            continue
        addr, cost = line.split()[:2]
        counts[ob][int(addr, 16)] += int(cost)
total = 0
for ob, at in counts.items():
    dis = subprocess.run(["objdump", "-d", "--no-show-raw-insn", ob], capture_output=True, text=True).stdout
    for l in dis.splitlines():
        m = re.match(r"\s*([0-9a-f]+):\s+(\S+)\s*(.*)", l)
        if not m or int(m.group(1), 16) not in at:
            continue
        op, args = m.group(2), m.group(3)
        if op == "lock" or (op.startswith("xchg") and "(" in args):
            total += at[int(m.group(1), 16)]
print(total)
EOF
}

printf '%-8s %-34s %9s %12s %14s' case route requests "instr/req" "roll instr/req"
[ -n "$locked" ] && printf ' %12s' "locked/req"
echo
for c in checked bare ngfwd ready osready; do
  case $c in
    # The stand-in counted on its own route runs under callgrind apart.
    osready) url="http://127.0.0.1:$os_cg/os/status/ready"; args=(-s "$tmp/head.lua"); pid=$os_cg_pid ;;
    ngfwd) path_case "$c"; pid=$ng_pid ;;
    *) path_case "$c"; pid=$core_pid ;;
  esac
  wrk -t1 -c"$conns" -d2s "${args[@]}" "$url" >/dev/null
  callgrind_control -z "$pid" >/dev/null 2>&1
  callgrind_control -i on "$pid" >/dev/null 2>&1
  res=$(wrk -t1 -c"$conns" -d"${duration}s" "${args[@]}" "$url")
  callgrind_control -i off "$pid" >/dev/null 2>&1
  n=$(awk '/requests in/ {print $1}' <<<"$res")
  before=$(dumps)
  callgrind_control -d "$c" "$pid" >/dev/null 2>&1
  for _ in $(seq 100); do [ "$(dumps)" -gt "$before" ] && break; sleep 0.1; done
  f=$(ls -t "$tmp"/*.cg.* | head -1)
  ir=$(awk '/^totals:/ {print $2}' "$f")
  # The roll's compression runs on the log's background thread.
  roll=$(callgrind_annotate --auto=no --inclusive=yes "$f" 2>/dev/null |
    awk '/RollingFile::Background::Loop\(\)/ {gsub(",", "", $1); if ($1 > m) m = $1} END {print m + 0}')
  printf '%-8s %-34s %9d %12.0f %14.0f' "$c" "${url#http://127.0.0.1:*/}" "$n" \
    "$(awk -v a="$ir" -v r="$roll" -v n="$n" 'BEGIN {print (a - r) / n}')" "$(awk -v r="$roll" -v n="$n" 'BEGIN {print r / n}')"
  [ -n "$locked" ] && printf ' %12.1f' "$(awk -v a="$(locked_of "$f")" -v n="$n" 'BEGIN {print a / n}')"
  echo
done
