#!/usr/bin/env bash
# Where a request's processor cycles go: the core beside nginx proxy_pass and the OS
# stand-in, split by program and by user and kernel time, on loopback in the same run.
#
#   bash bench/core/cycles.sh [build-dir]      (default: build)
#
# The servers (the core, the OS stand-in, nginx) are pinned to BENCH_SERVER_CPUS
# (default 0-3) and wrk to BENCH_WRK_CPUS (default 8-11). While wrk runs a case for
# BENCH_SECONDS (default 4), perf samples BENCH_EVENT (default cycles) on the servers'
# CPUs alone, every program on them, and each sample goes to the program it was
# taken in and to its user or kernel side; the sums are divided by the requests wrk
# saw answered. A forward's cost is the proxy's and the OS stand-in's together, so
# the two proxies are compared on both. Counting CPUs rather than processes leaves
# no per-thread counter to save at each context switch, which on a virtual machine
# costs the switching programs unevenly. Cases, in interleaved rounds (BENCH_ROUNDS,
# default 3; medians) at each of BENCH_CONNS (default "64 512") connections:
#   checked  GET /tvl/fan/list logged in with a cached token (forwarded to the OS stand-in)
#   bare     GET /tvl/fan/list/bench with the same headers, forwarded with no login check
#   ngfwd    the same GET (its headers too) to /os/fan/list through nginx proxy_pass
#            (upstream keep-alive)
#   direct   GET /os/fan/list straight to the OS stand-in
#   ready    HEAD /tvl/status/ready, the core's own route
#   osready  HEAD /os/status/ready, the OS stand-in's own route
# BENCH_CASES picks cases (default all, in the order above). The core writes its
# access log as on the appliance. With BENCH_TOP=N the last round also lists the N
# functions of the core's user side with the most of the event a request.
#
# Needs perf and the processor's own counters (a virtual machine may offer none);
# BENCH_EVENT may name any perf event (L1-dcache-load-misses, ...), sampled every
# BENCH_PERIOD events (default: about 4000 samples a second).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/preamble.sh"
for t in wrk nginx perf python3; do command -v "$t" >/dev/null || { echo "$t not installed"; exit 1; }; done

duration=${BENCH_SECONDS:-4}
rounds=${BENCH_ROUNDS:-3}
conn_list=${BENCH_CONNS:-64 512}
cases=${BENCH_CASES:-checked ngfwd direct ready osready}
event=${BENCH_EVENT:-cycles}
top=${BENCH_TOP:-0}
srv_cpus=${BENCH_SERVER_CPUS:-0-3}
wrk_cpus=${BENCH_WRK_CPUS:-8-11}
sampling=(-F 4000)
[ -n "${BENCH_PERIOD:-}" ] && sampling=(-c "$BENCH_PERIOD")
perf stat -e "$event" -o /dev/null -- true 2>/dev/null ||
  { echo "perf cannot count $event here (no processor counters on this machine?)"; exit 1; }
pin_srv=(taskset -c "$srv_cpus")
pin_wrk=(taskset -c "$wrk_cpus")
io_threads=$("${pin_srv[@]}" nproc)
[ "$io_threads" -gt 8 ] && io_threads=8
. "$here/path_servers.sh"
start_path_servers cycles
nginx_worker_pids=$(nginx_workers)

# samples_of <perf.data> <requests> <top> : "core_user core_kernel nginx_user nginx_kernel
# os_user os_kernel other" a request, then with top > 0 the core's leading functions.
samples_of() {
  perf script -i "$1" -F pid,period,ip,sym,dso 2>/dev/null |
    python3 -c '
import collections, sys
n, top, core, os_ = float(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
nginx = set(sys.argv[5].split(","))
sums, funcs = collections.Counter(), collections.Counter()
for line in sys.stdin:
    f = line.split()
    if len(f) < 4 or not f[0].isdigit() or not f[1].isdigit():
        continue
    pid, period, dso = f[0], int(f[1]), f[-1]
    side = "kernel" if "kernel" in dso else "user"
    who = "core" if pid == core else "os" if pid == os_ else "nginx" if pid in nginx else "other"
    sums[who, side] += period
    if who == "core" and side == "user":
        funcs[" ".join(f[3:-1]) or "?"] += period
print(" ".join("%.0f" % (sums[w, s] / n) for w in ("core", "nginx", "os") for s in ("user", "kernel")),
      "%.0f" % ((sums["other", "user"] + sums["other", "kernel"]) / n))
for name, v in funcs.most_common(top):
    print("TOP %8.0f  %s" % (v / n, name[:150]))
' "$2" "$3" "$core_pid" "$os_pid" "$nginx_worker_pids"
}

declare -A R
echo "$event a request, sampled on CPUs $srv_cpus (servers; wrk on $wrk_cpus), $rounds interleaved rounds" \
  "of ${duration}s, medians (load average $(cut -d' ' -f1-3 /proc/loadavg)); the core writes its access log"
read -ra case_list <<<"$cases"
for conns in $conn_list; do
  threads=4
  [ "$conns" -ge 256 ] && threads=8
  for r in $(seq "$rounds"); do
    for i in "${!case_list[@]}"; do
      c=${case_list[$(((i + r - 1) % ${#case_list[@]}))]}
      path_case "$c" || { echo "unknown case $c"; exit 1; }
      "${pin_wrk[@]}" wrk -t"$threads" -c"$conns" -d1s "${args[@]}" "$url" >/dev/null
      perf record -q -a -C "$srv_cpus" -e "$event" "${sampling[@]}" -o "$tmp/perf.data" -- \
        "${pin_wrk[@]}" wrk -t"$threads" -c"$conns" -d"${duration}s" "${args[@]}" "$url" >"$tmp/wrk" 2>/dev/null
      n=$(awk '/requests in/ {print $1}' "$tmp/wrk")
      [ "${n:-0}" -gt 0 ] || { echo "no request of $c was answered: $(cat "$tmp/wrk")"; exit 1; }
      want=0
      [ "$r" = "$rounds" ] && want=$top
      samples_of "$tmp/perf.data" "$n" "$want" >"$tmp/split"
      R[$c.$conns]+="$(head -1 "$tmp/split")"$'\n'
      R[$c.$conns.rps]+="$(awk '/Requests\/sec/ {print $2}' "$tmp/wrk") "
      grep '^TOP' "$tmp/split" | sed 's/^TOP//' >"$tmp/top.$c.$conns" || true
      : >"$tmp/perf.data"
    done
  done
done

for conns in $conn_list; do
  echo
  echo "$conns connections"
  printf '  %-8s %9s %11s %11s %11s %11s %11s %11s %11s\n' case "req/s" "core user" "core kern" \
    "nginx user" "nginx kern" "os user" "os kern" "all"
  for c in $cases; do
    cols=()
    for k in 1 2 3 4 5 6; do cols+=("$(printf '%s' "${R[$c.$conns]}" | awk -v k=$k 'NF {print $k}' | median)"); done
    all=$(printf '%s' "${R[$c.$conns]}" | awk 'NF {s = 0; for (i = 1; i <= 7; i++) s += $i; print s}' | median)
    printf '  %-8s %9.0f %11.0f %11.0f %11.0f %11.0f %11.0f %11.0f %11.0f\n' "$c" \
      "$(printf '%s\n' ${R[$c.$conns.rps]} | median)" "${cols[@]}" "$all"
  done
  if [ "$top" -gt 0 ]; then
    for c in $cases; do
      [ -s "$tmp/top.$c.$conns" ] || continue
      echo "  the core's user side, $c at $conns connections, $event a request:"
      sed 's/^/   /' "$tmp/top.$c.$conns"
    done
  fi
done
