#!/usr/bin/env bash
# Uploads in one run: a file through the core's one-request upload route (the body
# streamed into the file) and through its chunked upload (8 MiB chunks, 8 at a time,
# each checked against its XXH3-64 etag, then joined with an MD5 check of the whole
# file), beside nginx's WebDAV PUT and `rclone serve webdav`'s PUT of the same file;
# and the level-3 hash of a file through the core's hash route beside `xxhsum -H2` of
# the same file.
# Goals: the one-request upload at least 0.9 of nginx and 1.5 times rclone, the
# chunked upload at least 0.8 of nginx, the hash at least 0.9 of xxhsum.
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
  TVL_CORE_ADMIN_LISTEN="127.0.0.1:$(port)" TVL_CORE_SFTP_LISTEN="127.0.0.1:$(port)" DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/no-bus" \
  "$build/bin/tarvellecore" run >"$work/core.log" 2>&1 & pids+=($!)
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
rclone serve webdav "$work/rclone" --addr "127.0.0.1:$rclone_port" --config /dev/null >"$work/rclone.log" 2>&1 &
pids+=($!)
for p in $core_port $nginx_port $rclone_port; do
  for _ in $(seq 1 200); do curl -s -o /dev/null "127.0.0.1:$p/" && break; sleep 0.05; done
done

auth=(-H 'x-token: tok' -H 'x-device-id: bench')
chunked() {  # seconds for one whole chunked upload
  python3 - "$work/src" "$core_port" "$1" <<'PY'
import json, os, subprocess, sys, time, urllib.request, concurrent.futures
src, port, name = sys.argv[1], sys.argv[2], sys.argv[3]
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
with concurrent.futures.ThreadPoolExecutor(8) as ex:
    list(ex.map(send, range(len(chunks))))
_, body = post("%s/concat?taskUUID=%s&hash=md5&etag=%s" % (base, task, md5))
assert json.loads(body)["code"] == "A00200", body
print(time.time() - t0)
PY
}
best_chunked=1e9; best_dav=1e9; best_put=1e9; best_rclone=1e9; best_hash=1e9; best_xxh=1e9
for i in 1 2 3; do
  s=$(curl -s -o "$work/put.json" -w '%{time_total}' -X POST -T "$work/src/up.bin" "${auth[@]}" \
    "127.0.0.1:$core_port/tvl/v2/fs/object?ufi=/ufi/pool-raw/syspool/put$i.bin")
  grep -q '"A00200"' "$work/put.json" || { echo "upload route failed: $(cat "$work/put.json")" >&2; exit 1; }
  cmp -s "$work/src/up.bin" "$space/put$i.bin" || { echo "uploaded file differs" >&2; exit 1; }
  best_put=$(python3 -c "print(min($best_put, $s))")
  rm -f "$space/put$i.bin"
  s=$(curl -s -o /dev/null -w '%{time_total}' -T "$work/src/up.bin" "127.0.0.1:$rclone_port/up$i.bin")
  best_rclone=$(python3 -c "print(min($best_rclone, $s))")
  rm -f "$work/rclone/up$i.bin"
  s=$(chunked "up$i.bin"); best_chunked=$(python3 -c "print(min($best_chunked, $s))")
  rm -f "$space/up$i.bin"
  s=$(curl -s -o /dev/null -w '%{time_total}' -T "$work/src/up.bin" "127.0.0.1:$nginx_port/up$i.bin")
  best_dav=$(python3 -c "print(min($best_dav, $s))")
  rm -f "$work/dav/up$i.bin"
done
rm -f "$work"/src/chunk.*
head -c $((hash_mib << 20)) /dev/urandom >"$space/hash.bin"
for i in 1 2 3; do
  s=$(curl -s -o /dev/null -w '%{time_total}' "${auth[@]}" \
    "127.0.0.1:$core_port/tvl/v2/fs/object/hash?ufi=/ufi/pool-raw/syspool/hash.bin&level=3")
  best_hash=$(python3 -c "print(min($best_hash, $s))")
  s=$(python3 -c "import subprocess, sys, time; t = time.time(); subprocess.run(['xxhsum', '-H2', sys.argv[1]], capture_output=True, check=True); print(time.time() - t)" "$space/hash.bin")
  best_xxh=$(python3 -c "print(min($best_xxh, $s))")
done

printf '%-62s %10s\n' "(best of 3)" "MB/s"
python3 - "$mib" "$hash_mib" "$best_chunked" "$best_dav" "$best_hash" "$best_xxh" "$best_put" "$best_rclone" <<'PY'
import sys
mib, hmib, ch, dav, h, x, put, rc = map(float, sys.argv[1:])
mb, hmb = mib * 1048576 / 1e6, hmib * 1048576 / 1e6
print("%-62s %10.0f" % ("%d MiB one-request upload through tarvellecore" % mib, mb / put))
print("%-62s %10.0f" % ("the same file, nginx WebDAV PUT", mb / dav))
print("%-62s %10.0f" % ("the same file, rclone serve webdav PUT", mb / rc))
print("ratio %.2f to nginx (goal >= 0.9), %.2f to rclone (goal >= 1.5)" % (dav / put, rc / put))
print("%-62s %10.0f" % ("%d MiB chunked upload through tarvellecore (8 MiB x 8)" % mib, mb / ch))
print("ratio %.2f to nginx (goal >= 0.8)" % (dav / ch))
print("%-62s %10.0f" % ("%d MiB level-3 hash through tarvellecore" % hmib, hmb / h))
print("%-62s %10.0f" % ("the same file, xxhsum -H2", hmb / x))
print("ratio %.2f (goal >= 0.9)" % (x / h))
PY
