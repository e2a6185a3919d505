#!/usr/bin/env bash
# What the kernel does for one request of the request path: the core beside nginx
# proxy_pass and the OS stand-in, on loopback in the same run.
#
#   bash bench/core/syscalls.sh [build-dir]      (default: build)
#
# For each case wrk runs BENCH_SECONDS (default 3) at BENCH_CONNS connections
# (default 64) while perf counts, in the process that answers the client (the core,
# nginx's workers, or the OS stand-in called directly), the system calls by kind,
# minor page faults and context switches; /proc gives the voluntary and involuntary
# switches of each thread, grouped by thread name, as wake-ups per request and per
# second; then, with no load, the wake-ups a second of each program's threads.
# Cases:
#   checked  GET /tvl/fan/list logged in with a cached token (forwarded to the OS stand-in)
#   bare     GET /tvl/fan/list/bench with the same headers, forwarded with no login check
#   ngfwd    the same GET (its headers too) to /os/fan/list through nginx proxy_pass
#            (upstream keep-alive)
#   direct   GET /os/fan/list straight to the OS stand-in
#   ready    HEAD /tvl/status/ready, the core's own route
#   osready  HEAD /os/status/ready, the OS stand-in's own route
# The core writes its access log as on the appliance (10 MB rolls, gzipped).
#
# BENCH_SERVER_CPUS and BENCH_WRK_CPUS pin the servers and wrk as in run.sh;
# BENCH_CASES picks cases (default all, in the order above). Needs perf with the
# syscalls tracepoints (root). Counts, not rates: the figures do not depend much on
# the machine's load.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
. "$here/preamble.sh"
for t in wrk nginx perf; do command -v "$t" >/dev/null || { echo "$t not installed"; exit 1; }; done

duration=${BENCH_SECONDS:-3}
conns=${BENCH_CONNS:-64}
cases=${BENCH_CASES:-checked ngfwd direct ready osready}
pin_srv=()
pin_wrk=()
[ -n "${BENCH_SERVER_CPUS:-}" ] && pin_srv=(taskset -c "$BENCH_SERVER_CPUS")
[ -n "${BENCH_WRK_CPUS:-}" ] && pin_wrk=(taskset -c "$BENCH_WRK_CPUS")
io_threads=$("${pin_srv[@]}" nproc)
[ "$io_threads" -gt 8 ] && io_threads=8
. "$here/path_servers.sh"
start_path_servers syscalls

ticks=$(getconf CLK_TCK)
# thread_switches <pid...> -> lines "name voluntary involuntary" of every thread
thread_switches() {
  local p t
  for p in "$@"; do
    for t in /proc/"$p"/task/*; do
      [ -r "$t/status" ] || continue
      awk -v id="${t##*/}" '/^Name:/ {n = $2} /^voluntary_ctxt_switches/ {v = $2} /^nonvoluntary_ctxt_switches/ {i = $2}
        END {print id, n, v, i}' "$t/status" 2>/dev/null || true
    done
  done
}

events=(raw_syscalls:sys_enter minor-faults context-switches cpu-migrations)
kinds=(epoll_wait epoll_pwait epoll_ctl recvfrom read readv sendmsg sendto write writev futex timerfd_settime
  madvise munmap mmap openat close sched_yield clock_nanosleep accept4 newfstatat)
for k in "${kinds[@]}"; do events+=("syscalls:sys_enter_$k"); done
evlist=$(IFS=,; echo "${events[*]}")

echo "per request, $conns connections, ${duration}s a case; servers on CPUs ${BENCH_SERVER_CPUS:-any}," \
  "wrk on ${BENCH_WRK_CPUS:-any} (load average $(cut -d' ' -f1-3 /proc/loadavg)); the core writes its access log"
for c in $cases; do
  path_case "$c" || { echo "unknown case $c"; exit 1; }
  case $c in
    checked | bare | ready) target=$core_pid ;;
    ngfwd) target=$(nginx_workers) ;;
    *) target=$os_pid ;;
  esac
  IFS=, read -ra tpids <<<"$target"
  thread_switches "${tpids[@]}" >"$tmp/before"
  read -r u0 s0 < <(cpu_of "${tpids[@]}")
  perf stat -x, -o "$tmp/perf" -e "$evlist" -p "$target" -- \
    "${pin_wrk[@]}" wrk -t4 -c"$conns" -d"${duration}s" "${args[@]}" "$url" >"$tmp/wrk" 2>&1
  thread_switches "${tpids[@]}" >"$tmp/after"
  read -r u1 s1 < <(cpu_of "${tpids[@]}")
  n=$(awk '/requests in/ {print $1}' "$tmp/wrk")
  rps=$(awk '/Requests\/sec/ {print $2}' "$tmp/wrk")
  echo
  echo "== $c: $url, $n requests, $rps a second"
  awk -v n="$n" -v u="$((u1 - u0))" -v s="$((s1 - s0))" -v hz="$ticks" \
    'BEGIN {printf "  %-22s %9.2f\n  %-22s %9.2f\n", "user us", u * 1e6 / hz / n, "system us", s * 1e6 / hz / n}'
  # perf's CSV: value,unit,event,...
  awk -F, -v n="$n" '
    $3 != "" && $1 ~ /^[0-9]/ {
      e = $3; sub("syscalls:sys_enter_", "", e); sub("raw_syscalls:sys_enter", "all system calls", e)
      v[e] = $1; order[++k] = e
      if ($3 ~ /^syscalls:/) listed += $1
      if ($3 == "raw_syscalls:sys_enter") all = $1
    }
    END {
      for (i = 1; i <= k; i++) if (v[order[i]] > 0) printf "  %-22s %9.3f\n", order[i], v[order[i]] / n
      printf "  %-22s %9.3f\n", "other system calls", (all - listed) / n
    }' "$tmp/perf"
  # Wake-ups: voluntary switches by thread name (threads that ended meanwhile are not counted).
  join <(sort "$tmp/before") <(sort "$tmp/after") |
    awk -v n="$n" -v d="$duration" '{name[$2] += 0; vol[$2] += $6 - $3; inv[$2] += $7 - $4; thr[$2]++}
      END {
        printf "  %-22s %8s %9s %9s %9s\n", "thread (count)", "vol/req", "invol/req", "vol/s", "invol/s"
        for (t in name) if (vol[t] + inv[t] > 0)
          printf "  %-22s %8.3f %9.3f %9.0f %9.0f\n", t " (" thr[t] ")", vol[t] / n, inv[t] / n, vol[t] / d, inv[t] / d
      }'
done
# Idle: the wake-ups a second of each program's threads once the load has stopped
# (after a pause, so that timers of the load's end have run out).
idle=${BENCH_IDLE_SECONDS:-5}
sleep 3
echo
echo "idle, ${idle}s: wake-ups a second by thread (voluntary and involuntary switches)"
for prog in core os nginx; do
  case $prog in
    core) set -- "$core_pid" ;;
    os) set -- "$os_pid" ;;
    nginx) IFS=, read -ra ng_pids <<<"$(cat "$tmp/nginx/nginx.pid"),$(nginx_workers)"; set -- "${ng_pids[@]}" ;;
  esac
  thread_switches "$@" >"$tmp/before"
  sleep "$idle"
  thread_switches "$@" >"$tmp/after"
  join <(sort "$tmp/before") <(sort "$tmp/after") |
    awk -v p="$prog" -v d="$idle" '{w[$2] += $6 - $3 + $7 - $4; all += $6 - $3 + $7 - $4}
      END {printf "  %-6s %6.1f/s", p, all / d; for (t in w) if (w[t] > 0) printf "  %s %.1f", t, w[t] / d; print ""}'
done
dropped=$(grep -o 'lines dropped on a full queue ([0-9]* in all)' "$tmp/ours.log" | tail -1 | grep -o '[0-9]*' || true)
echo
echo "access log: $(ls "$tmp/log" | wc -l) files, lines dropped on a full queue: ${dropped:-0}"
