#!/usr/bin/env bash
# The core server's shared REST client against curl, both on the cloud-drive
# providers' stand-in (platform/sim/clouddrive, HTTPS on 127.0.0.1) in the same run.
#
#   bash bench/cloud/run.sh [build-dir]      (default: build)
#
# A 1 GiB object: its streamed GET from a content link (pulled in 1 MiB reads into a
# file) beside `curl -o`, and its PUT to an upload link (a source of known length)
# beside `curl -T`. Each figure is the median of BENCH_RUNS runs (default 3). Goals: 0.9
# of curl's throughput for the GET, 0.8 for the PUT.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=${1:-$repo/build}
rest=$build/bin/bench_cloud_rest
[ -x "$rest" ] || { echo "missing $rest (build the target bench_cloud_rest)"; exit 1; }
runs=${BENCH_RUNS:-3}
size=${BENCH_BYTES:-1073741824}
sim=$repo/platform/sim
tmp=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

"$sim/registry/mkcerts" "$tmp/certs"
/usr/bin/python3 "$sim/clouddrive/clouddrive.py" --dir "$tmp/data" --cert "$tmp/certs/server.pem" \
  --key "$tmp/certs/server.key" --port-file "$tmp/port" </dev/null >/dev/null 2>&1 &
pid=$!
for _ in $(seq 200); do [ -s "$tmp/port" ] && break; sleep 0.05; done
base="https://127.0.0.1:$(cat "$tmp/port")"
ca="$tmp/certs/ca.pem"
export TVL_REGISTRY_CA_FILE=$ca
control() { curl -sS --cacert "$ca" -H 'Content-Type: application/json' -d "$2" "$base$1"; }
drive=$(control /_sim/account '{"provider":"google","name":"bench"}' | python3 -c 'import json,sys; print(json.load(sys.stdin)["drive"])')
head -c "$size" /dev/urandom > "$drive/object.bin"
cp "$drive/object.bin" "$tmp/upload.bin"
link() { control /_sim/link "{\"provider\":\"google\",\"name\":\"bench\",\"path\":\"$1\",\"method\":\"$2\"}" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["url"])'; }
get_url=$(link /object.bin GET)
put_url=$(link /uploaded.bin PUT)

ours() { "$rest" "$1" "$2" "$3" 2>&1 >/dev/null | sed -n 's/^seconds=//p'; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

printf "%-6s %12s %12s %8s %6s\n" case "ours MB/s" "curl MB/s" ratio goal
o=$(for _ in $(seq "$runs"); do ours get "$get_url" "$tmp/ours.bin"; done | median)
c=$(for _ in $(seq "$runs"); do curl -sS --cacert "$ca" -o "$tmp/curl.bin" -w '%{time_total}\n' "$get_url"; done | median)
cmp -s "$tmp/ours.bin" "$drive/object.bin" || { echo "ours: the download differs from the object"; exit 1; }
awk -v b="$size" -v o="$o" -v c="$c" 'BEGIN { printf "%-6s %12.0f %12.0f %8.2f %6s\n", "GET", b/o/1e6, b/c/1e6, c/o, "0.9" }'
rm -f "$tmp/ours.bin" "$tmp/curl.bin"
o=$(for _ in $(seq "$runs"); do ours put "$put_url" "$tmp/upload.bin"; done | median)
cmp -s "$tmp/upload.bin" "$drive/uploaded.bin" || { echo "ours: the upload differs from the file"; exit 1; }
c=$(for _ in $(seq "$runs"); do curl -sS --cacert "$ca" -T "$tmp/upload.bin" -o /dev/null -w '%{time_total}\n' "$put_url"; done | median)
awk -v b="$size" -v o="$o" -v c="$c" 'BEGIN { printf "%-6s %12.0f %12.0f %8.2f %6s\n", "PUT", b/o/1e6, b/c/1e6, c/o, "0.8" }'
