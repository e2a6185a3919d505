# Sourced first by the scripts of bench/core, after they set $here: $repo, $build (the
# script's first argument, default build), the benchmark server $server (it must be
# built), and `median`, which reads numbers one a line and prints their median (the
# mean of the middle two for an even count; nan for none). `login` holds wrk's
# arguments for the logged-in client's headers (its cached token and device): every
# forward, through either proxy, carries them, so that both proxies get the same
# request and only the core's checks tell them apart.
repo=$(cd "$here/../.." && pwd)
build=${1:-$repo/build}
server=$build/bin/core_bench_server
[ -x "$server" ] || { echo "missing $server (build the target core_bench_server)"; exit 1; }
median() { sort -g | awk '{a[NR] = $1} END {if (NR == 0) print "nan"; else if (NR % 2) print a[(NR + 1) / 2]; else printf "%.2f", (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
login=(-H "x-token: tok" -H "x-device-id: dev1")
# `path_case CASE` sets url and args (wrk's arguments) for a request-path case that
# the scripts share, from the ports $ours (the core), $ng (nginx proxy_pass) and $os
# (the OS stand-in), read when it is called; it fails for any other case.
path_case() {
  args=()
  case $1 in
    checked) url="http://127.0.0.1:$ours/tvl/fan/list"; args=("${login[@]}") ;;
    bare) url="http://127.0.0.1:$ours/tvl/fan/list/bench"; args=("${login[@]}") ;;
    ngfwd) url="http://127.0.0.1:$ng/os/fan/list"; args=("${login[@]}") ;;
    direct) url="http://127.0.0.1:$os/os/fan/list" ;;
    ready) url="http://127.0.0.1:$ours/tvl/status/ready"; args=(-s "$tmp/head.lua") ;;
    osready) url="http://127.0.0.1:$os/os/status/ready"; args=(-s "$tmp/head.lua") ;;
    *) return 1 ;;
  esac
}
