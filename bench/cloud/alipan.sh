#!/usr/bin/env bash
# The Alipan drive against curl on the cloud-drive providers' stand-in
# (platform/sim/clouddrive, HTTPS on 127.0.0.1), all in one run:
#  - a 1 GiB file downloaded through the core server's download route (tarvellecore run
#    as bench/files runs it, the drive mounted again from its stored configuration)
#    beside `curl` fetching the same object's download link from the stand-in;
#  - a 1 GiB copy from a pool space into the drive through the copy task's executor
#    (bench_cloud_alipan copy, as bench/sfscopy drives it) beside `curl` uploading the
#    same file in one part (create, one PUT, complete).
# Goals: 0.9 of curl for the download, 0.8 for the copy.
#
#   bash bench/cloud/alipan.sh [build-dir]      (default: build)
set -euo pipefail
. "$(cd "$(dirname "$0")" && pwd)/drive_bench.sh"
bench_drive cloud-alipan "${1:-}"
export TVL_ALIPAN_API_HOST=$host TVL_REGISTRY_CA_FILE=$ca
json() { python3 -c "import json,sys; print(json.load(sys.stdin)$1)"; }
acc=$(curl -sS --cacert "$ca" -H 'Content-Type: application/json' \
  -d '{"provider":"alipan","name":"bench"}' "$base/_sim/account")
drive=$(echo "$acc" | json '["drive"]')
at=$(echo "$acc" | json '["access_token"]')
rt=$(echo "$acc" | json '["refresh_token"]')
api() { curl -sS --cacert "$ca" -H "Authorization: Bearer $at" -H 'Content-Type: application/json' -d "$2" "$base$1"; }
head -c "$size" /dev/urandom >"$drive/object.bin"
cp "$drive/object.bin" "$space/big.bin"
mkdir -p "$drive/up" "$drive/curl"
uuid=$(TARVELLE_ROOT=$root "$build/bin/bench_cloud_alipan" store bench "$at" "$rt")

start_core "/ufi/alipan/$uuid/"

ours_get() { curl -s "${auth[@]}" -o "$work/ours.bin" -w '%{time_total}' \
  "127.0.0.1:$core_port/tvl/v2/fs/object?ufi=/ufi/alipan/$uuid/object.bin"; }
file_id=$(api /adrive/v1.0/openFile/get_by_path '{"file_path":"/object.bin"}' | json '["file_id"]')
curl_get() {
  local url
  url=$(api /adrive/v1.0/openFile/getDownloadUrl "{\"file_id\":\"$file_id\"}" | json '["url"]')
  curl -sS --cacert "$ca" -H "Authorization: Bearer $at" -o "$work/curl.bin" -w '%{time_total}' "$url"
}
o=$(best ours_get)
cmp -s "$work/ours.bin" "$drive/object.bin" || { echo "the download through the core differs from the object"; exit 1; }
c=$(best curl_get)
rm -f "$work/ours.bin" "$work/curl.bin"
kill "$core_pid" 2>/dev/null || true

ours_copy() {
  rm -f "$drive/up/big.bin"
  TARVELLE_ROOT=$root "$build/bin/bench_cloud_alipan" copy /big.bin /up 2>&1 >/dev/null | sed -n 's/^seconds=//p'
}
curl_copy() {
  rm -f "$drive/curl/big.bin"
  local t0 t1 parent created up_id fid url
  t0=$(date +%s.%N)
  parent=$(api /adrive/v1.0/openFile/get_by_path '{"file_path":"/curl"}' | json '["file_id"]')
  created=$(api /adrive/v1.0/openFile/create "{\"parent_file_id\":\"$parent\",\"name\":\"big.bin\",\"type\":\"file\",\"check_name_mode\":\"refuse\",\"part_info_list\":[{\"part_number\":1}],\"size\":$size}")
  up_id=$(echo "$created" | json '["upload_id"]')
  fid=$(echo "$created" | json '["file_id"]')
  url=$(echo "$created" | json '["part_info_list"][0]["upload_url"]')
  curl -sS --cacert "$ca" -T "$space/big.bin" -o /dev/null "$url"
  api /adrive/v1.0/openFile/complete "{\"file_id\":\"$fid\",\"upload_id\":\"$up_id\"}" >/dev/null
  t1=$(date +%s.%N)
  python3 -c "print($t1 - $t0)"
}
oc=$(best ours_copy)
cmp -s "$drive/up/big.bin" "$space/big.bin" || { echo "the copy into the drive differs from the pool file"; exit 1; }
cc=$(best curl_copy)
cmp -s "$drive/curl/big.bin" "$space/big.bin" || { echo "curl's upload differs from the pool file"; exit 1; }

printf "%-44s %10s %10s %7s %5s\n" "Alipan, $((size >> 20)) MiB (best of 3)" "ours MB/s" "curl MB/s" ratio goal
awk -v b="$size" -v o="$o" -v c="$c" 'BEGIN { printf "%-44s %10.0f %10.0f %7.2f %5s\n", "download route / curl of the link", b/o/1e6, b/c/1e6, c/o, "0.9" }'
awk -v b="$size" -v o="$oc" -v c="$cc" 'BEGIN { printf "%-44s %10.0f %10.0f %7.2f %5s\n", "copy task / curl create, one PUT, complete", b/o/1e6, b/c/1e6, c/o, "0.8" }'
