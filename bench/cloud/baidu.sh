#!/usr/bin/env bash
# The Baidu Netdisk drive against curl on the cloud-drive providers' stand-in
# (platform/sim/clouddrive, HTTPS on 127.0.0.1), all in one run:
#  - a 1 GiB file downloaded through the core server's download route (tarvellecore run
#    as bench/files runs it, the drive mounted again from its stored configuration)
#    beside `curl` fetching the same file's download link from the stand-in;
#  - a 1 GiB copy from a pool space into the drive through the copy task's executor
#    (bench_cloud_baidu copy, as bench/sfscopy drives it) beside `curl` uploading the
#    same file as one block (precreate, one block upload, create).
# Goals: 0.9 of curl for the download, 0.8 for the copy.
#
#   bash bench/cloud/baidu.sh [build-dir]      (default: build)
set -euo pipefail
. "$(cd "$(dirname "$0")" && pwd)/drive_bench.sh"
bench_drive cloud-baidu "${1:-}"
export TVL_BAIDU_API_HOST=$host TVL_BAIDU_UPLOAD_HOST=$host TVL_BAIDU_OAUTH_HOST=$host TVL_REGISTRY_CA_FILE=$ca
json() { python3 -c "import json,sys; print(json.load(sys.stdin)$1)"; }
acc=$(curl -sS --cacert "$ca" -H 'Content-Type: application/json' \
  -d '{"provider":"baidu","name":"bench"}' "$base/_sim/account")
drive=$(echo "$acc" | json '["drive"]')
at=$(echo "$acc" | json '["access_token"]')
rt=$(echo "$acc" | json '["refresh_token"]')
api() { curl -sS --cacert "$ca" "$base$1&access_token=$at" "${@:2}"; }
head -c "$size" /dev/urandom >"$drive/object.bin"
cp "$drive/object.bin" "$space/big.bin"
mkdir -p "$drive/up" "$drive/curl"
uuid=$(TARVELLE_ROOT=$root "$build/bin/bench_cloud_baidu" store bench "$at" "$rt")

start_core "/ufi/baiduyun/$uuid/"

ours_get() { curl -s "${auth[@]}" -o "$work/ours.bin" -w '%{time_total}' \
  "127.0.0.1:$core_port/tvl/v2/fs/object?ufi=/ufi/baiduyun/$uuid/object.bin"; }
fs_id=$(api "/rest/2.0/xpan/file?method=list&dir=/&start=0&limit=100" |
  python3 -c 'import json,sys; print([e["fs_id"] for e in json.load(sys.stdin)["list"] if e["server_filename"] == "object.bin"][0])')
curl_get() {
  local link
  link=$(api "/rest/2.0/xpan/multimedia?method=filemetas&dlink=1&fsids=%5B$fs_id%5D" | json '["list"][0]["dlink"]')
  curl -sS --cacert "$ca" -H "User-Agent: $host" -o "$work/curl.bin" -w '%{time_total}' "$link&access_token=$at"
}
o=$(best ours_get)
cmp -s "$work/ours.bin" "$drive/object.bin" || { echo "the download through the core differs from the object"; exit 1; }
c=$(best curl_get)
cmp -s "$work/curl.bin" "$drive/object.bin" || { echo "curl's download differs from the object"; exit 1; }
rm -f "$work/ours.bin" "$work/curl.bin"
kill "$core_pid" 2>/dev/null || true

ours_copy() {
  rm -f "$drive/up/big.bin"
  TARVELLE_ROOT=$root "$build/bin/bench_cloud_baidu" copy /big.bin /up 2>&1 >/dev/null | sed -n 's/^seconds=//p'
}
md5=$(md5sum "$space/big.bin" | cut -d' ' -f1)
curl_copy() {
  rm -f "$drive/curl/big.bin"
  local t0 t1 form up_id server
  t0=$(date +%s.%N)
  form=(--data-urlencode path=/curl/big.bin -d isdir=0 -d "size=$size" -d "block_list=[\"$md5\"]" -d rtype=1)
  up_id=$(api "/rest/2.0/xpan/file?method=precreate" "${form[@]}" -d autoinit=1 | json '["uploadid"]')
  server=$(api "/rest/2.0/pcs/file?method=locateupload&appid=067633&path=1&upload_version=2.0&uploadid=$up_id" |
    json '["servers"][0]["server"]')
  curl -sS --cacert "$ca" -F "file=@$space/big.bin" -o /dev/null \
    "$server/rest/2.0/pcs/superfile2?method=upload&type=tmpfile&partseq=0&path=/curl/big.bin&uploadid=$up_id&access_token=$at"
  api "/rest/2.0/xpan/file?method=create" "${form[@]}" -d "uploadid=$up_id" >/dev/null
  t1=$(date +%s.%N)
  python3 -c "print($t1 - $t0)"
}
oc=$(best ours_copy)
cmp -s "$drive/up/big.bin" "$space/big.bin" || { echo "the copy into the drive differs from the pool file"; exit 1; }
cc=$(best curl_copy)
cmp -s "$drive/curl/big.bin" "$space/big.bin" || { echo "curl's upload differs from the pool file"; exit 1; }

printf "%-44s %10s %10s %7s %5s\n" "Baidu Netdisk, $((size >> 20)) MiB (best of 3)" "ours MB/s" "curl MB/s" ratio goal
awk -v b="$size" -v o="$o" -v c="$c" 'BEGIN { printf "%-44s %10.0f %10.0f %7.2f %5s\n", "download route / curl of the link", b/o/1e6, b/c/1e6, c/o, "0.9" }'
awk -v b="$size" -v o="$oc" -v c="$cc" 'BEGIN { printf "%-44s %10.0f %10.0f %7.2f %5s\n", "copy task / curl precreate, one block, create", b/o/1e6, b/c/1e6, c/o, "0.8" }'
