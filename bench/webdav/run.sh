#!/usr/bin/env bash
# WebDAV shares through the core server's own route (basic authentication, then the
# WebDAV module over the pool-raw storage) beside `rclone serve webdav` and nginx
# with its dav modules, all serving the same folder behind basic authentication
# (rclone's --user/--pass, nginx's auth_basic with a plain user file), in one run,
# taking turns: PROPFIND with Depth 1 of a 1,000-entry folder (wrk: requests per
# second and p99), then GET and PUT of a 1 GiB file (curl: bytes per second).
# Each case runs BENCH_ROUNDS times (default 3); the medians are printed with the
# ratios. Goals: PROPFIND at least 1.5 times rclone's rate with a lower p99 and at
# least 0.8 of nginx's; GET at least 1.2 times rclone and 0.9 of nginx; PUT at least
# rclone's and 0.8 of nginx's.
# Usage: bench/webdav/run.sh <build-dir>
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
command -v wrk >/dev/null || { echo "wrk not installed (scripts/packages/web.txt)"; exit 1; }
command -v rclone >/dev/null || { echo "rclone not installed (scripts/packages/bench.txt)"; exit 1; }
dav_ext=/usr/lib/nginx/modules/ngx_http_dav_ext_module.so
[ -f "$dav_ext" ] || { echo "libnginx-mod-http-dav-ext not installed (scripts/packages/bench.txt)"; exit 1; }
rounds=${BENCH_ROUNDS:-3}
duration=${BENCH_SECONDS:-5}
. "$here/../workdir.sh"
bench_work webdav

user=bench
pass=bench-pass
id=b3c4d5e6
space="$work/root/home/alice/main/syspool"
share="$space/share"
mkdir -p "$share/many"
chmod -R 777 "$space"
python3 - "$share/many" <<'PY'
import os, sys
for i in range(1000):
    with open(os.path.join(sys.argv[1], "e%04d.txt" % i), "w") as f:
        f.write("x" * i)
PY
head -c $((1 << 30)) /dev/urandom >"$work/big.bin"
cp "$work/big.bin" "$share/big.bin"
chmod 666 "$share/big.bin"

os_port=$(port); core_port=$(port); admin_port=$(port); nginx_port=$(port); rclone_port=$(port)
python3 "$repo/bench/files/os_standin.py" "$os_port" & pids+=($!)
TARVELLE_ROOT="$work/root" TVL_CORE_OS_URL="http://127.0.0.1:$os_port" \
  TVL_CORE_HTTP_LISTEN="127.0.0.1:$core_port" TVL_CORE_HTTPS_LISTEN="127.0.0.1:$(port)" \
  TVL_CORE_ADMIN_LISTEN="127.0.0.1:$admin_port" TVL_CORE_RELAY_LISTEN="127.0.0.1:$(port)" \
  TVL_CORE_SFTP_LISTEN="127.0.0.1:$(port)" DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/no-bus" \
  "$build/bin/tarvellecore" run >"$work/core.log" 2>&1 & pids+=($!)

mkdir -p "$work/nginx/logs" "$work/nginx/tmp"
chmod 777 "$work/nginx/tmp"
printf '%s:{PLAIN}%s\n' "$user" "$pass" >"$work/nginx/users"
cat >"$work/nginx/nginx.conf" <<CONF
load_module $dav_ext;
daemon off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events {}
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $work/nginx/tmp;
  client_max_body_size 0;
  server {
    listen 127.0.0.1:$nginx_port;
    root $share;
    location / {
      auth_basic "bench";
      auth_basic_user_file $work/nginx/users;
      dav_methods PUT DELETE MKCOL COPY MOVE;
      dav_ext_methods PROPFIND OPTIONS;
      dav_access user:rw group:rw all:rw;
    }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" & pids+=($!)
rclone serve webdav "$share" --addr "127.0.0.1:$rclone_port" --user "$user" --pass "$pass" --config /dev/null -q &
pids+=($!)
for p in $core_port $nginx_port $rclone_port $admin_port; do
  for _ in $(seq 1 200); do curl -s -o /dev/null "127.0.0.1:$p/" && break; sleep 0.05; done
done

# The share's route, of the shape the share routes write, in front of the rest.
python3 - "$admin_port" "$id" "$user" "$pass" <<'PY'
import base64, crypt, json, sys, urllib.request
admin, share_id, user, password = sys.argv[1:5]
hashed = base64.b64encode(crypt.crypt(password, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 10)).encode()).decode()
cfg = json.load(urllib.request.urlopen("http://127.0.0.1:%s/config/" % admin))
route = {"group": share_id, "terminal": True,
         "match": [{"path": ["/webdav/" + share_id, "/webdav/" + share_id + "/*"]}],
         "handle": [{"handler": "authentication",
                     "providers": {"http_basic": {"accounts": [{"username": user, "password": hashed}]}}},
                    {"handler": "tvl_webdav", "id": share_id, "gen_username": user, "gen_password": hashed,
                     "username": "alice", "groupname": "alice", "namespace": "main",
                     "pufi": "/ufi/pool-raw/syspool/share"}]}
cfg["servers"]["srv0"]["routes"].insert(0, route)
req = urllib.request.Request("http://127.0.0.1:%s/load" % admin, data=json.dumps(cfg).encode(),
                             headers={"Content-Type": "application/json"})
urllib.request.urlopen(req).read()
PY

auth=$(printf '%s:%s' "$user" "$pass" | base64 -w0)
cat >"$work/propfind.lua" <<LUA
wrk.method = "PROPFIND"
wrk.headers["Depth"] = "1"
wrk.headers["Authorization"] = "Basic $auth"
LUA
declare -A base=(
  [tarvelle]="http://127.0.0.1:$core_port/webdav/$id"
  [rclone]="http://127.0.0.1:$rclone_port"
  [nginx]="http://127.0.0.1:$nginx_port"
)
declare -A rps p99 get put
for s in tarvelle rclone nginx; do rps[$s]=""; p99[$s]=""; get[$s]=""; put[$s]=""; done

# wrk's p99 in milliseconds.
ms() { awk '{v=$1; if (v ~ /us$/) {sub(/us$/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v*=1000}; printf "%.3f", v}'; }

for r in $(seq 1 "$rounds"); do
  for s in tarvelle rclone nginx; do
    out=$(wrk -t2 -c16 -d"${duration}s" --latency -s "$work/propfind.lua" "${base[$s]}/many/")
    rps[$s]+="$(awk '/Requests\/sec/ {print $2}' <<<"$out") "
    p99[$s]+="$(awk '$1 == "99%" {print $2}' <<<"$out" | ms) "
    get[$s]+="$(curl -s -o /dev/null -u "$user:$pass" -w '%{speed_download}' "${base[$s]}/big.bin") "
    put[$s]+="$(curl -s -o /dev/null -u "$user:$pass" -T "$work/big.bin" -w '%{speed_upload}' "${base[$s]}/put-$r.bin") "
  done
  echo "round $r of $rounds done"
done

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
declare -A m
for s in tarvelle rclone nginx; do
  m[rps_$s]=$(median <<<"${rps[$s]}")
  m[p99_$s]=$(median <<<"${p99[$s]}")
  m[get_$s]=$(median <<<"${get[$s]}")
  m[put_$s]=$(median <<<"${put[$s]}")
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
printf '%-34s %12s %12s %12s\n' "" tarvelle rclone nginx
printf '%-34s %12s %12s %12s\n' "PROPFIND Depth 1, 1,000 entries/s" "${m[rps_tarvelle]}" "${m[rps_rclone]}" "${m[rps_nginx]}"
printf '%-34s %12s %12s %12s\n' "PROPFIND p99 (ms)" "${m[p99_tarvelle]}" "${m[p99_rclone]}" "${m[p99_nginx]}"
printf '%-34s %12s %12s %12s\n' "GET 1 GiB (bytes/s)" "${m[get_tarvelle]}" "${m[get_rclone]}" "${m[get_nginx]}"
printf '%-34s %12s %12s %12s\n' "PUT 1 GiB (bytes/s)" "${m[put_tarvelle]}" "${m[put_rclone]}" "${m[put_nginx]}"
echo
echo "PROPFIND rate: $(ratio "${m[rps_tarvelle]}" "${m[rps_rclone]}") x rclone (goal >= 1.5), $(ratio "${m[rps_tarvelle]}" "${m[rps_nginx]}") x nginx (goal >= 0.8)"
echo "PROPFIND p99: $(ratio "${m[p99_tarvelle]}" "${m[p99_rclone]}") x rclone's (goal < 1)"
echo "GET: $(ratio "${m[get_tarvelle]}" "${m[get_rclone]}") x rclone (goal >= 1.2), $(ratio "${m[get_tarvelle]}" "${m[get_nginx]}") x nginx (goal >= 0.9)"
echo "PUT: $(ratio "${m[put_tarvelle]}" "${m[put_rclone]}") x rclone (goal >= 1), $(ratio "${m[put_tarvelle]}" "${m[put_nginx]}") x nginx (goal >= 0.8)"
