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
