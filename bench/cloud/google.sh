#!/usr/bin/env bash
# The Google Drive against curl on the cloud-drive providers' stand-in
# (platform/sim/clouddrive, HTTPS on 127.0.0.1), all in one run:
#  - a 1 GiB file downloaded through the core server's download route (tarvellecore run
#    as bench/files runs it, the drive mounted again from its stored configuration)
#    beside `curl` fetching "alt=media" of the same file with the same token;
#  - a 1 GiB copy from a pool space into the drive through the copy task's executor
#    (bench_cloud_google copy, as bench/sfscopy drives it) beside `curl` uploading the
#    same file through a resumable session in one PUT.
# Goals: 0.9 of curl for the download, 0.8 for the copy.
#
#   bash bench/cloud/google.sh [build-dir]      (default: build)
set -euo pipefail
. "$(cd "$(dirname "$0")" && pwd)/drive_bench.sh"
bench_drive cloud-google "${1:-}"
export TVL_GOOGLE_ACCOUNTS_HOST=$host TVL_GOOGLE_OAUTH_HOST=$host TVL_GOOGLE_API_HOST=$host TVL_REGISTRY_CA_FILE=$ca
json() { python3 -c "import json,sys; print(json.load(sys.stdin)$1)"; }
control() { curl -sS --cacert "$ca" -H 'Content-Type: application/json' -d "$2" "$base$1"; }
acc=$(control /_sim/account '{"provider":"google","name":"bench"}')
drive=$(echo "$acc" | json '["drive"]')
at=$(echo "$acc" | json '["access_token"]')
rt=$(echo "$acc" | json '["refresh_token"]')
folder() { control /_sim/google/file "{\"account\":\"bench\",\"name\":\"$1\",\"folder\":true}" | json '["id"]'; }
# A new file `name` in the folder `parent` with the content of `file`: a resumable
# session and one PUT of the whole file; prints the file's id.
upload() {
  local session
  session=$(curl -sS --cacert "$ca" -H "Authorization: Bearer $at" -H 'Content-Type: application/json' \
    -d "{\"name\":\"$1\",\"parents\":[\"$2\"]}" -o /dev/null -D - "$base/upload/drive/v3/files?uploadType=resumable" |
    tr -d '\r' | sed -n 's/^[Ll]ocation: //p')
  curl -sS --cacert "$ca" -H "Authorization: Bearer $at" -H "Content-Range: bytes 0-$((size - 1))/$size" \
    -T "$3" "$session" | json '["id"]'
}
head -c "$size" /dev/urandom >"$space/big.bin"
object=$(upload object.bin root "$space/big.bin")
cmp -s "$drive/c-$object" "$space/big.bin" || { echo "the stand-in did not keep the uploaded object"; exit 1; }
uuid=$(TARVELLE_ROOT=$root "$build/bin/bench_cloud_google" store bench@example.com "$at" "$rt")

start_core "/ufi/google-drive/$uuid/"

ours_get() { curl -s "${auth[@]}" -o "$work/ours.bin" -w '%{time_total}' \
  "127.0.0.1:$core_port/tvl/v2/fs/object?ufi=/ufi/google-drive/$uuid/object.bin"; }
curl_get() { curl -sS --cacert "$ca" -H "Authorization: Bearer $at" -o "$work/curl.bin" -w '%{time_total}' \
  "$base/drive/v3/files/$object?alt=media"; }
o=$(best ours_get)
cmp -s "$work/ours.bin" "$space/big.bin" || { echo "the download through the core differs from the object"; exit 1; }
c=$(best curl_get)
cmp -s "$work/curl.bin" "$space/big.bin" || { echo "curl's download differs from the object"; exit 1; }
rm -f "$work/ours.bin" "$work/curl.bin"
kill "$core_pid" 2>/dev/null || true

# Each copy goes into a folder of its own, so that every run makes a new file.
ours_copy() {
  local up
  up=up-$(date +%s%N)
  folder "$up" >/dev/null
  TARVELLE_ROOT=$root "$build/bin/bench_cloud_google" copy /big.bin "/$up" 2>&1 >/dev/null | sed -n 's/^seconds=//p'
}
curl_copy() {
  local t0 t1 parent id
  parent=$(folder curl)
  t0=$(date +%s.%N)
  id=$(upload big.bin "$parent" "$space/big.bin")
  t1=$(date +%s.%N)
  cmp -s "$drive/c-$id" "$space/big.bin" || { echo "curl's upload differs from the pool file" >&2; exit 1; }
  rm -f "$drive/c-$id"
  python3 -c "print($t1 - $t0)"
}
oc=$(best ours_copy)
copied=$(curl -sS --cacert "$ca" -H "Authorization: Bearer $at" -G \
  --data-urlencode "q=name = 'big.bin' and trashed = false" --data-urlencode 'fields=files(id,parents)' \
  "$base/drive/v3/files" | python3 -c 'import json,sys; print(" ".join(f["id"] for f in json.load(sys.stdin)["files"]))')
[ "$(echo "$copied" | wc -w)" = 3 ] || { echo "the copies did not each make one file: $copied"; exit 1; }
for id in $copied; do
  cmp -s "$drive/c-$id" "$space/big.bin" || { echo "the copy into the drive differs from the pool file"; exit 1; }
  rm -f "$drive/c-$id"
done
cc=$(best curl_copy)

printf "%-44s %10s %10s %7s %5s\n" "Google Drive, $((size >> 20)) MiB (best of 3)" "ours MB/s" "curl MB/s" ratio goal
awk -v b="$size" -v o="$o" -v c="$c" 'BEGIN { printf "%-44s %10.0f %10.0f %7.2f %5s\n", "download route / curl of alt=media", b/o/1e6, b/c/1e6, c/o, "0.9" }'
awk -v b="$size" -v o="$oc" -v c="$cc" 'BEGIN { printf "%-44s %10.0f %10.0f %7.2f %5s\n", "copy task / curl resumable session, one PUT", b/o/1e6, b/c/1e6, c/o, "0.8" }'
