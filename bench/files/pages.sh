#!/usr/bin/env bash
# Folder pages and the core server's memory, in one run beside rclone.
#   - scrolling a 10,000-entry pool folder page by page (pages of 100 sorted by name,
#     one keep-alive connection) against one whole listing of it and against
#     `rclone serve webdav` answering PROPFIND "Depth: 1" of the same folder; each
#     side taking turns, BENCH_ROUNDS rounds (default 3), medians printed;
#   - the core's resident memory (VmRSS) idle, then BENCH_IDLE seconds (default 30)
#     after 20 whole listings one after another, after 20 at once, and after 150 JSON
#     bodies of 7 MB to the listing route.
# Goals: the whole folder scrolled page by page within 2 times one whole listing;
# the core's memory at most 100 MB above idle after each run.
# CORE_PRELOAD=<library> starts the core with that allocator preloaded (MALLOC_CONF
# from the environment), for comparing allocators in the same script.
# Usage: bench/files/pages.sh <build-dir>
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
command -v rclone >/dev/null || { echo "rclone not installed (scripts/packages/bench.txt)"; exit 1; }
rounds=${BENCH_ROUNDS:-3}
idle=${BENCH_IDLE:-30}
. "$here/../workdir.sh"
bench_work pages

space="$work/root/home/alice/main/syspool"
mkdir -p "$space/many"
python3 - "$space/many" <<'PY'
import os, sys
for i in range(10000):
    with open(os.path.join(sys.argv[1], "e%05d.txt" % i), "w") as f:
        f.write("x" * (i % 100))
PY

os_port=$(port); core_port=$(port); rclone_port=$(port)
python3 "$here/os_standin.py" "$os_port" & pids+=($!)
preload=()
[ -n "${CORE_PRELOAD:-}" ] && preload=(env LD_PRELOAD="$CORE_PRELOAD")
NATS_PORT=$(port) TARVELLE_ROOT="$work/root" TVL_CORE_OS_URL="http://127.0.0.1:$os_port" \
  TVL_CORE_HTTP_LISTEN="127.0.0.1:$core_port" TVL_CORE_HTTPS_LISTEN="127.0.0.1:$(port)" \
  TVL_CORE_ADMIN_LISTEN="127.0.0.1:$(port)" TVL_CORE_RELAY_LISTEN="127.0.0.1:$(port)" \
  TVL_CORE_SFTP_LISTEN="127.0.0.1:$(port)" DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/no-bus" \
  "${preload[@]}" "$build/bin/tarvellecore" run >"$work/core.log" 2>&1 & core_pid=$!
pids+=($core_pid)
rclone serve webdav "$space" --addr "127.0.0.1:$rclone_port" --config /dev/null -q & pids+=($!)
for p in $core_port $rclone_port; do
  for _ in $(seq 1 200); do curl -s -o /dev/null "127.0.0.1:$p/" && break; sleep 0.05; done
done

python3 - "$core_port" "$rclone_port" "$core_pid" "$rounds" "$idle" <<'PY'
import http.client, json, statistics, sys, threading, time

core, rclone, pid, rounds, idle = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
HDR = {"x-token": "tok", "x-device-id": "bench", "Content-Type": "application/json"}
PUFI = "/ufi/pool-raw/syspool/many"

def rss_mb():
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0

def post(conn, body):
    conn.request("POST", "/tvl/v2/fs/object/list", body=body, headers=HDR)
    r = conn.getresponse()
    data = r.read()
    return r.status, data

def listing(conn, page, size):
    st, data = post(conn, json.dumps({"pufi": PUFI, "page": page, "pageSize": size, "orderBy": "name", "orderASC": True}))
    j = json.loads(data)
    assert j["code"] == "A00200", data[:200]
    return j["data"]

def scroll():
    conn = http.client.HTTPConnection("127.0.0.1", core)
    t = time.perf_counter()
    page, seen = 1, 0
    while True:
        d = listing(conn, page, 100)
        seen += len(d["data"])
        if not d["hasMore"]:
            break
        page += 1
    dt = time.perf_counter() - t
    assert seen == 10000, seen
    conn.close()
    return dt

def whole():
    conn = http.client.HTTPConnection("127.0.0.1", core)
    t = time.perf_counter()
    d = listing(conn, 1, 1001)
    dt = time.perf_counter() - t
    assert len(d["data"]) == 10000
    conn.close()
    return dt

def propfind():
    conn = http.client.HTTPConnection("127.0.0.1", rclone)
    t = time.perf_counter()
    conn.request("PROPFIND", "/many/", headers={"Depth": "1"})
    r = conn.getresponse()
    body = r.read()
    dt = time.perf_counter() - t
    assert r.status == 207 and body.count(b"<d:response>") + body.count(b"<D:response>") >= 10000, r.status
    conn.close()
    return dt

whole()  # warms the collator and the page cache of the folder
idle_rss = rss_mb()
s, w, p = [], [], []
for _ in range(rounds):
    s.append(scroll()); w.append(whole()); p.append(propfind())
ms, mw, mp = statistics.median(s), statistics.median(w), statistics.median(p)
print("%-62s %10s" % ("10,000-entry folder (median of %d)" % rounds, "seconds"))
print("%-62s %10.3f" % ("100 pages of 100 through tarvellecore", ms))
print("%-62s %10.3f" % ("one whole listing through tarvellecore", mw))
print("%-62s %10.3f" % ("rclone serve webdav, PROPFIND Depth 1", mp))
print("pages / whole %.2f (goal <= 2.0); whole listing / PROPFIND %.2f" % (ms / mw, mw / mp))

def settled():
    time.sleep(idle)
    return rss_mb()

def many(n, fn, concurrent):
    if not concurrent:
        for _ in range(n):
            fn()
        return
    ts = [threading.Thread(target=fn) for _ in range(n)]
    for t in ts: t.start()
    for t in ts: t.join()

print("%-62s %10s" % ("tarvellecore resident memory", "MB"))
print("%-62s %10.0f" % ("idle", idle_rss))
many(20, whole, False)
peak = rss_mb()
print("%-62s %10.0f  (right after: %.0f)" % ("%d s after 20 whole listings in turn" % idle, settled(), peak))
many(20, whole, True)
peak = rss_mb()
print("%-62s %10.0f  (right after: %.0f)" % ("%d s after 20 whole listings at once" % idle, settled(), peak))
big = json.dumps({"pufi": PUFI, "page": 1, "pageSize": 10, "pad": "x" * (7 << 20)})
def bodies():
    conn = http.client.HTTPConnection("127.0.0.1", core)
    for _ in range(15):
        post(conn, big)
    conn.close()
many(10, bodies, True)
peak = rss_mb()
print("%-62s %10.0f  (right after: %.0f)" % ("%d s after 150 JSON bodies of 7 MB" % idle, settled(), peak))
PY
