#!/usr/bin/env bash
# The update tool's package download against curl, both from the local registry
# (platform/sim/registry, HTTPS on 127.0.0.1) in the same run.
#
#   bash bench/update/run.sh [build-dir]      (default: build)
#
# A 1 GiB package, fetched fresh and resumed from its middle: GetDiffZipFile (with its
# progress published to a stand-in OS service, so every whole percent costs a port
# probe and a POST) beside `curl` (`-C -` for the resume). Each figure is the median of
# BENCH_RUNS runs (default 3). Goal: at least 0.9 of curl's throughput.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=${1:-$repo/build}
fetch=$build/bin/bench_update_fetch
[ -x "$fetch" ] || { echo "missing $fetch (build the target bench_update_fetch)"; exit 1; }
runs=${BENCH_RUNS:-3}
size=${BENCH_BYTES:-1073741824}
reg=$repo/platform/sim/registry
tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

wait_file() { for _ in $(seq 200); do [ -s "$1" ] && return 0; sleep 0.05; done; echo "$1 did not appear"; exit 1; }

"$reg/mkcerts" "$tmp/certs"
mkdir -p "$tmp/mod"
echo "module" > "$tmp/mod/version"
cat > "$tmp/desc.json" <<JSON
{"releases": [{"moduleName": "tarvelle", "srcModuleVersion": "1.0.0.0001", "latestVersion": "2.0.0",
  "latestBuild": "0001", "package": "bench.zip", "padTo": $size,
  "modules": [{"id": 1, "name": "tarvelle", "dir": "$tmp/mod", "version": "2.0.0"}]}]}
JSON
"$reg/pack" "$tmp/data" "$tmp/desc.json" > /dev/null
python3 "$reg/registry.py" --dir "$tmp/data" --cert "$tmp/certs/server.pem" --key "$tmp/certs/server.key" \
  --port-file "$tmp/port" & pids+=($!)
# A stand-in OS service that accepts the progress notices.
cat > "$tmp/os.py" <<'PY'
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        b = b'{"code":"A00200","data":null,"msg":"ok"}'
        self.send_response(200); self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(b))); self.end_headers(); self.wfile.write(b)
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
open(sys.argv[1], "w").write(str(s.server_address[1]))
s.serve_forever()
PY
python3 "$tmp/os.py" "$tmp/osport" & pids+=($!)
wait_file "$tmp/port"; wait_file "$tmp/osport"
port=$(cat "$tmp/port")
url="https://127.0.0.1:$port/dl/bench.zip"
export REGISTRY_URL_ENV="https://127.0.0.1:$port" KUP_CA_FILE="$tmp/certs/ca.pem" KUP_OS_ADDR="127.0.0.1:$(cat "$tmp/osport")"
half=$((size / 2))
mkdir -p "$tmp/ours" "$tmp/curl"

ours() {  # $1 = fresh|resume
  rm -f "$tmp/ours/pkg.zip"
  [ "$1" = resume ] && head -c "$half" "$tmp/data/packages/bench.zip" > "$tmp/ours/pkg.zip"
  "$fetch" tarvelle 1.0.0.0001 "$tmp/ours/pkg.zip" 2>&1 >/dev/null | sed -n 's/^seconds=//p'
}
peer() {
  rm -f "$tmp/curl/pkg.zip"
  local extra=()
  if [ "$1" = resume ]; then head -c "$half" "$tmp/data/packages/bench.zip" > "$tmp/curl/pkg.zip"; extra=(-C -); fi
  curl -sS --cacert "$tmp/certs/ca.pem" "${extra[@]}" -o "$tmp/curl/pkg.zip" -w '%{time_total}\n' "$url"
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

printf "%-8s %12s %12s %8s\n" case "ours MB/s" "curl MB/s" ratio
for mode in fresh resume; do
  bytes=$size; [ "$mode" = resume ] && bytes=$((size - half))
  o=$(for _ in $(seq "$runs"); do ours "$mode"; done | median)
  c=$(for _ in $(seq "$runs"); do peer "$mode"; done | median)
  cmp -s "$tmp/ours/pkg.zip" "$tmp/data/packages/bench.zip" || { echo "ours: the file differs from the package"; exit 1; }
  awk -v m="$mode" -v b="$bytes" -v o="$o" -v c="$c" \
    'BEGIN { printf "%-8s %12.0f %12.0f %8.2f\n", m, b/o/1e6, b/c/1e6, c/o }'
done
