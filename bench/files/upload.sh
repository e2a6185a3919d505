#!/usr/bin/env bash
# Uploads in one run: a file through the core's one-request upload route (the body
# streamed into the file) and through its chunked upload (8 MiB chunks, 8 at a time,
# each checked against its XXH3-64 etag, then joined with an MD5 check of the whole
# file), each over HTTP/1.1 and over HTTP/2 (prior knowledge on the plain port),
# beside nginx's WebDAV PUT and `rclone serve webdav`'s PUT of the same file, every
# uploaded file compared with its source; for each, the server's CPU time, context
# switches and futex calls per GiB (perf stat on the server's process; "-" where perf
# cannot count here); and the level-3 hash of a file through the core's hash route
# beside `xxhsum -H2` of the same file.
# Goals: the one-request upload at least 0.9 of nginx and 1.5 times rclone, the
# chunked upload at least 0.9 of nginx, the core's CPU per GiB at most 1.5 times
# nginx's, each upload over HTTP/2 at least 0.8 of the same over HTTP/1.1, the hash
# at least 0.9 of xxhsum.
# Usage: bench/files/upload.sh <build-dir> [MiB, default 1024] [hash MiB, default 4096]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
mib=${2:-1024}
hash_mib=${3:-4096}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../workdir.sh"
bench_work upload

space="$work/root/home/alice/main/syspool"
mkdir -p "$space" "$work/src" "$work/dav" "$work/rclone" "$work/nginx/tmp" "$work/nginx/logs"
chmod 777 "$work/dav" "$work/nginx/tmp"
head -c $((mib << 20)) /dev/urandom >"$work/src/up.bin"
(cd "$work/src" && split -b 8M -d -a 5 up.bin chunk.)

os_port=$(port); core_port=$(port); nginx_port=$(port); rclone_port=$(port)
python3 "$here/os_standin.py" "$os_port" & pids+=($!)
TARVELLE_ROOT="$work/root" TVL_CORE_OS_URL="http://127.0.0.1:$os_port" \
  TVL_CORE_HTTP_LISTEN="127.0.0.1:$core_port" TVL_CORE_HTTPS_LISTEN="127.0.0.1:$(port)" \
  TVL_CORE_ADMIN_LISTEN="127.0.0.1:$(port)" TVL_CORE_SFTP_LISTEN="127.0.0.1:$(port)" TVL_CORE_RELAY_LISTEN="127.0.0.1:$(port)" DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/no-bus" \
  "$build/bin/tarvellecore" run >"$work/core.log" 2>&1 & pids+=($!)
core_pid=$!
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events {}
http {
  access_log off;
  client_max_body_size 0;
  client_body_temp_path $work/nginx/tmp;
  server { listen 127.0.0.1:$nginx_port; root $work/dav; dav_methods PUT; }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" & pids+=($!)
nginx_pid=$!
rclone serve webdav "$work/rclone" --addr "127.0.0.1:$rclone_port" --config /dev/null >"$work/rclone.log" 2>&1 &
pids+=($!)
rclone_pid=$!
for p in $core_port $nginx_port $rclone_port; do
  for _ in $(seq 1 200); do curl -s -o /dev/null "127.0.0.1:$p/" && break; sleep 0.05; done
done

auth=(-H 'x-token: tok' -H 'x-device-id: bench')
# `counted NAME PIDS CMD...`: runs CMD (a command or a function; its output is the
# seconds it took) while perf counts the processes PIDS (comma-separated, with their
# threads); keeps the seconds in $work/NAME.s and the counts in $work/NAME.perf.
counted() {
  local name=$1 pids=$2 perf_pid=""
  shift 2
  if command -v perf >/dev/null; then
    perf stat -x, -e task-clock,context-switches,syscalls:sys_enter_futex -p "$pids" -o "$work/$name.perf" \
      2>/dev/null &
    perf_pid=$!
    sleep 0.3  # attached before the upload starts
  fi
  "$@" >"$work/$name.s"
  if [ -n "$perf_pid" ]; then kill -INT "$perf_pid" 2>/dev/null || true; wait "$perf_pid" 2>/dev/null || true; fi
}
# nginx's worker does the work: count the master and its worker.
nginx_pids() { echo "$nginx_pid$(pgrep -P "$nginx_pid" | sed 's/^/,/' | tr -d '\n')"; }
chunked() {  # seconds for one whole chunked upload; "h2": the chunks over HTTP/2
  python3 - "$work/src" "$core_port" "$1" "${2:-h1}" <<'PY'
import json, os, subprocess, sys, time, urllib.request, concurrent.futures
src, port, name, proto = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
chunks = sorted(f for f in os.listdir(src) if f.startswith("chunk."))
etag = {}
for c in chunks:
    out = subprocess.run(["xxhsum", "-H3", os.path.join(src, c)], capture_output=True, text=True).stdout
    etag[c] = out.strip().split(" = ")[-1]
md5 = subprocess.run(["md5sum", os.path.join(src, "up.bin")], capture_output=True, text=True).stdout.split()[0]
size = os.path.getsize(os.path.join(src, "up.bin"))
base = "http://127.0.0.1:%s/tvl/v2/fs/chunk/sfs" % port
hdr = {"x-token": "tok", "x-device-id": "bench"}
def post(url, body=b""):
    r = urllib.request.urlopen(urllib.request.Request(url, data=body, headers=hdr, method="POST"))
    return r.status, r.read()
t0 = time.time()
desc = {"feid": name, "ufi": "/ufi/pool-raw/syspool/" + name, "size": size, "chunkSize": 8 << 20,
        "chunks": [{"index": i, "etag": etag[c]} for i, c in enumerate(chunks)], "mtime": 1}
_, body = post(base + "/start", json.dumps(desc).encode())
task = json.loads(body)["data"]["taskUUID"]
def send(i):
    with open(os.path.join(src, chunks[i]), "rb") as f:
        data = f.read()
    st, _ = post("%s/upload?taskUUID=%s&index=%d&etag=%s" % (base, task, i, etag[chunks[i]]), data)
    assert st == 200, st
if proto == "h2":
    # One HTTP/2 connection a chunk, eight at a time (this curl fails a second
    # transfer on a connection it opened with prior knowledge).
    def send_h2(i):
        subprocess.run(["curl", "-sS", "--fail", "-o", "/dev/null", "--http2-prior-knowledge", "-H", "x-token: tok",
                        "-H", "x-device-id: bench", "-X", "POST", "-T", os.path.join(src, chunks[i]),
                        "%s/upload?taskUUID=%s&index=%d&etag=%s" % (base, task, i, etag[chunks[i]])], check=True)
    with concurrent.futures.ThreadPoolExecutor(8) as ex:
        list(ex.map(send_h2, range(len(chunks))))
else:
    with concurrent.futures.ThreadPoolExecutor(8) as ex:
        list(ex.map(send, range(len(chunks))))
_, body = post("%s/concat?taskUUID=%s&hash=md5&etag=%s" % (base, task, md5))
assert json.loads(body)["code"] == "A00200", body
print(time.time() - t0)
PY
}
# Each upload is counted on its server, then the stored file is compared with the source.
check() { cmp -s "$work/src/up.bin" "$1" || { echo "uploaded file differs: $1" >&2; exit 1; }; }
for i in 1 2 3; do
  counted "put_h1.$i" "$core_pid" curl -s -o "$work/put.json" -w '%{time_total}' -X POST -T "$work/src/up.bin" \
    "${auth[@]}" "127.0.0.1:$core_port/tvl/v2/fs/object?ufi=/ufi/pool-raw/syspool/put$i.bin"
  grep -q '"A00200"' "$work/put.json" || { echo "upload route failed: $(cat "$work/put.json")" >&2; exit 1; }
  check "$space/put$i.bin"; rm -f "$space/put$i.bin"
  counted "put_h2.$i" "$core_pid" curl -s --http2-prior-knowledge -o "$work/put.json" -w '%{time_total}' -X POST \
    -T "$work/src/up.bin" "${auth[@]}" "127.0.0.1:$core_port/tvl/v2/fs/object?ufi=/ufi/pool-raw/syspool/h2put$i.bin"
  grep -q '"A00200"' "$work/put.json" || { echo "upload route over HTTP/2 failed: $(cat "$work/put.json")" >&2; exit 1; }
  check "$space/h2put$i.bin"; rm -f "$space/h2put$i.bin"
  counted "rclone.$i" "$rclone_pid" curl -s -o /dev/null -w '%{time_total}' -T "$work/src/up.bin" \
    "127.0.0.1:$rclone_port/up$i.bin"
  check "$work/rclone/up$i.bin"; rm -f "$work/rclone/up$i.bin"
  counted "chunk_h1.$i" "$core_pid" chunked "up$i.bin"
  check "$space/up$i.bin"; rm -f "$space/up$i.bin"
  counted "chunk_h2.$i" "$core_pid" chunked "h2up$i.bin" h2
  check "$space/h2up$i.bin"; rm -f "$space/h2up$i.bin"
  counted "dav.$i" "$(nginx_pids)" curl -s -o /dev/null -w '%{time_total}' -T "$work/src/up.bin" \
    "127.0.0.1:$nginx_port/up$i.bin"
  check "$work/dav/up$i.bin"; rm -f "$work/dav/up$i.bin"
done
rm -f "$work"/src/chunk.*
best_hash=1e9; best_xxh=1e9
head -c $((hash_mib << 20)) /dev/urandom >"$space/hash.bin"
for i in 1 2 3; do
  s=$(curl -s -o /dev/null -w '%{time_total}' "${auth[@]}" \
    "127.0.0.1:$core_port/tvl/v2/fs/object/hash?ufi=/ufi/pool-raw/syspool/hash.bin&level=3")
  best_hash=$(python3 -c "print(min($best_hash, $s))")
  s=$(python3 -c "import subprocess, sys, time; t = time.time(); subprocess.run(['xxhsum', '-H2', sys.argv[1]], capture_output=True, check=True); print(time.time() - t)" "$space/hash.bin")
  best_xxh=$(python3 -c "print(min($best_xxh, $s))")
done

python3 - "$work" "$mib" "$hash_mib" "$best_hash" "$best_xxh" <<'PY'
import os, sys
work, mib, hmib, h, x = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5])
mb, hmb, gib = mib * 1048576 / 1e6, hmib * 1048576 / 1e6, mib / 1024
def best(name):
    """(seconds, counts per GiB or None) of the fastest of the three rounds."""
    rounds = []
    for i in (1, 2, 3):
        with open(os.path.join(work, "%s.%d.s" % (name, i))) as f:
            secs = float(f.read().split()[-1])
        counts = None
        try:
            counts = {}
            with open(os.path.join(work, "%s.%d.perf" % (name, i))) as f:
                for line in f:
                    parts = line.strip().split(",")
                    if len(parts) > 2 and parts[0] and parts[0][0].isdigit():
                        counts[parts[2]] = float(parts[0])
            counts = (counts["task-clock"] / 1000 / gib, counts["context-switches"] / gib,
                      counts["syscalls:sys_enter_futex"] / gib)
        except (OSError, KeyError):
            counts = None
        rounds.append((secs, counts))
    return min(rounds, key=lambda r: r[0])
rows = [("put_h1", "%d MiB one-request upload through tarvellecore, HTTP/1.1" % mib),
        ("put_h2", "the same over HTTP/2"),
        ("dav", "the same file, nginx WebDAV PUT"),
        ("rclone", "the same file, rclone serve webdav PUT"),
        ("chunk_h1", "%d MiB chunked upload (8 MiB x 8), HTTP/1.1" % mib),
        ("chunk_h2", "the same over HTTP/2")]
got = {k: best(k) for k, _ in rows}
print("%-58s %8s %12s %12s %12s" % ("(best of 3; server per GiB)", "MB/s", "CPU s", "ctx switches", "futex"))
for k, label in rows:
    secs, c = got[k]
    cols = ("%12.2f %12.0f %12.0f" % c) if c else "%12s %12s %12s" % ("-", "-", "-")
    print("%-58s %8.0f %s" % (label, mb / secs, cols))
t = {k: v[0] for k, v in got.items()}
print("one-request: %.2f of nginx (goal >= 0.9), %.2f times rclone (goal >= 1.5), HTTP/2 %.2f of HTTP/1.1 (goal >= 0.8)"
      % (t["dav"] / t["put_h1"], t["rclone"] / t["put_h1"], t["put_h1"] / t["put_h2"]))
print("chunked: %.2f of nginx (goal >= 0.9), HTTP/2 %.2f of HTTP/1.1 (goal >= 0.8)"
      % (t["dav"] / t["chunk_h1"], t["chunk_h1"] / t["chunk_h2"]))
if got["dav"][1] and got["put_h1"][1]:
    print("CPU per GiB: one-request %.2f of nginx's, chunked %.2f (goal <= 1.5)"
          % (got["put_h1"][1][0] / got["dav"][1][0], got["chunk_h1"][1][0] / got["dav"][1][0]))
print("%-58s %8.0f" % ("%d MiB level-3 hash through tarvellecore" % hmib, hmb / h))
print("%-58s %8.0f" % ("the same file, xxhsum -H2", hmb / x))
print("ratio %.2f (goal >= 0.9)" % (x / h))
PY
