#!/usr/bin/env bash
# Downloads through the whole core path (token check, mount registry, pool-raw
# backend, content server) beside nginx's sendfile and rclone's HTTP server of the
# same files, in one run: a 1 GiB file, a folder as a streamed ZIP (beside
# `zip -r -` of the same folder), and the listing of a 100,000-entry folder (beside
# rclone's folder page). Goals: the file at least 0.9 of nginx and 1.5 times rclone.
# Usage: bench/files/run.sh <build-dir>
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../workdir.sh"
bench_work files

space="$work/root/home/alice/main/syspool"
mkdir -p "$space/folder" "$space/many"
head -c $((1 << 30)) /dev/urandom >"$space/big.bin"
for i in $(seq 1 64); do head -c $((4 << 20)) /dev/urandom >"$space/folder/f$i.bin"; done
python3 - "$space/many" <<'PY'
import os, sys
d = sys.argv[1]
for i in range(100000):
    open(os.path.join(d, "e%06d.txt" % i), "w").close()
PY

os_port=$(port); core_port=$(port); nginx_port=$(port); rclone_port=$(port)
python3 "$here/os_standin.py" "$os_port" & pids+=($!)
TARVELLE_ROOT="$work/root" TVL_CORE_OS_URL="http://127.0.0.1:$os_port" \
  TVL_CORE_HTTP_LISTEN="127.0.0.1:$core_port" TVL_CORE_HTTPS_LISTEN="127.0.0.1:$(port)" \
  TVL_CORE_ADMIN_LISTEN="127.0.0.1:$(port)" TVL_CORE_RELAY_LISTEN="127.0.0.1:$(port)" TVL_CORE_SFTP_LISTEN="127.0.0.1:$(port)" DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/no-bus" \
  "$build/bin/tarvellecore" run >"$work/core.log" 2>&1 & pids+=($!)
mkdir -p "$work/nginx/logs"
cat >"$work/nginx/nginx.conf" <<CONF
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
  server { listen 127.0.0.1:$nginx_port; root $space; }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" & pids+=($!)
rclone serve http "$space" --addr "127.0.0.1:$rclone_port" --config /dev/null -q & pids+=($!)
for p in $core_port $nginx_port $rclone_port; do
  for _ in $(seq 1 200); do curl -s -o /dev/null "127.0.0.1:$p/" && break; sleep 0.05; done
done

auth=(-H 'x-token: tok' -H 'x-device-id: bench')
rate() {  # best of three, MB/s
  local best=0
  for _ in 1 2 3; do
    local s
    s=$(curl -s -o /dev/null -w '%{speed_download}' "$@")
    best=$(python3 -c "print(max($best, $s / 1e6))")
  done
  echo "$best"
}
secs() {  # best of three, seconds
  local best=1e9
  for _ in 1 2 3; do
    local s
    s=$(curl -s -o /dev/null -w '%{time_total}' "$@")
    best=$(python3 -c "print(min($best, $s))")
  done
  echo "$best"
}
core_file=$(rate "${auth[@]}" "127.0.0.1:$core_port/tvl/v2/fs/object?ufi=/ufi/pool-raw/syspool/big.bin")
nginx_file=$(rate "127.0.0.1:$nginx_port/big.bin")
rclone_file=$(rate "127.0.0.1:$rclone_port/big.bin")
core_zip=$(rate "${auth[@]}" "127.0.0.1:$core_port/tvl/v2/fs/package?ufi=/ufi/pool-raw/syspool/folder")
zip_s=$( { /usr/bin/time -f '%e' sh -c "cd '$space' && zip -q -r - folder >/dev/null"; } 2>&1 || echo nan)
core_list=$(secs "${auth[@]}" -H 'Content-Type: application/json' \
  -d '{"pufi":"/ufi/pool-raw/syspool/many","page":1,"pageSize":1001}' "127.0.0.1:$core_port/tvl/v2/fs/object/list")
core_stream=$(secs "${auth[@]}" -H 'Content-Type: application/json' \
  -d '{"pufi":"/ufi/pool-raw/syspool/many"}' "127.0.0.1:$core_port/tvl/v2/fs/object/stream/list")
rclone_list=$(secs "127.0.0.1:$rclone_port/many/")

printf '%-58s %10s\n' "download (best of 3)" "MB/s"
printf '%-58s %10.0f\n' "1 GiB file through tarvellecore (token, VFS, pool-raw)" "$core_file"
printf '%-58s %10.0f\n' "1 GiB file, nginx sendfile" "$nginx_file"
printf '%-58s %10.0f\n' "1 GiB file, rclone serve http" "$rclone_file"
python3 -c "print('ratio to nginx %.2f (goal >= 0.9), to rclone %.2f (goal >= 1.5)' % ($core_file/$nginx_file, $core_file/$rclone_file))"
printf '%-58s %10.0f\n' "256 MiB folder as ZIP through tarvellecore" "$core_zip"
printf '%-58s %10s s\n' "the same folder, zip -q -r - (seconds)" "$zip_s"
printf '%-58s %10s s\n' "100,000-entry folder, whole listing through tarvellecore" "$core_list"
printf '%-58s %10s s\n' "100,000-entry folder, streamed listing through tarvellecore" "$core_stream"
printf '%-58s %10s s\n' "100,000-entry folder, rclone serve http folder page" "$rclone_list"
