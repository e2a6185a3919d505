#!/usr/bin/env bash
# Runs every benchmark, each beside its named peer in the same run.
# Usage: scripts/bench.sh <build-dir>
set -uo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")/.." && pwd)
case "$build" in /*) ;; *) build="$here/$build" ;; esac
export TARVELLE_SOURCE_DIR=$here
export PATH="$here/platform/sim:$PATH"
for b in bench_base bench_db bench_bus bench_ai; do
  echo "== $b"
  "$build/bin/$b" || echo "$b failed" >&2
done
echo "== app SDK file events (against a plain libnats responder)"
"$build/bin/bench_sdk" || echo "sdk benchmark failed" >&2
echo "== app SDK remote files: a 256 MiB read through HTTPFile (against the core's own download)"
TARVELLE_BUILD_DIR="$build" "$build/bin/bench_sdk_files" || echo "sdk files benchmark failed" >&2
echo "== web (against nginx)"
bash "$here/bench/web/run.sh" "$build" || echo "web benchmark failed" >&2
echo "== update download (against curl)"
bash "$here/bench/update/run.sh" "$build" || echo "update benchmark failed" >&2
echo "== cloud-drive REST client: streamed GET and PUT of 1 GiB (against curl)"
bash "$here/bench/cloud/run.sh" "$build" || echo "cloud benchmark failed" >&2
echo "== system-data backup (against tar czf)"
"$build/bin/bench_backup" || echo "backup benchmark failed" >&2
echo "== install archive step (against unzip, md5sum and tar)"
bash "$here/bench/install/run.sh" "$build" || echo "install benchmark failed" >&2
echo "== folder listing of 100,000 entries (against ls -f and rclone serve webdav)"
"$build/bin/bench_meta" || echo "meta benchmark failed" >&2
echo "== the OS service's memory after 150 JSON bodies of 7 MB (goal at most 100 MB above idle 30 s after)"
TARVELLE_BUILD_DIR="$build" "$build/bin/bench_osmem" || echo "OS memory benchmark failed" >&2
echo "== websocket notices to 1,000 clients and logins (against a plain Beast broadcast and bare bcrypt)"
"$build/bin/bench_push" || echo "push benchmark failed" >&2
echo "== app-event lookups of a file-change burst (against PostgreSQL's indexed select)"
"$build/bin/bench_appevents" || echo "app-event benchmark failed" >&2
echo "== download list routes with 2,000 downloads (against the same calls straight to aria2)"
"$build/bin/bench_downloads" || echo "downloads benchmark failed" >&2
echo "== transcoding to level 0 and the stream list (against ffmpeg and ffprobe)"
"$build/bin/bench_transcode" || echo "transcode benchmark failed" >&2
echo "== an RTSP viewer of a 1080p publication at 720p and 1080p (against ffmpeg's libx264 ultrafast)"
"$build/bin/bench_rtsp" || echo "rtsp benchmark failed" >&2
echo "== file downloads, ZIP folders and listings of the file service (against nginx, rclone and zip)"
bash "$here/bench/files/run.sh" "$build" || echo "files benchmark failed" >&2
echo "== WebDAV shares (against rclone serve webdav and nginx's dav modules)"
bash "$here/bench/webdav/run.sh" "$build" || echo "webdav benchmark failed" >&2
echo "== SFTP get and put of 1 GiB (against OpenSSH's sftp-server behind sshd)"
bash "$here/bench/sftp/run.sh" "$build" || echo "sftp benchmark failed" >&2
echo "== SMB get and put of 1 GiB through the generated Samba configuration (against a hand-written one)"
bash "$here/bench/smb/run.sh" "$build" || echo "smb benchmark failed" >&2
echo "== thumbnails of 1,000 JPEG photos (against vipsthumbnail)"
"$build/bin/bench_thumbs" || echo "thumbnail benchmark failed" >&2
echo "== a 4000x3000 JPEG to a 256x256 PNG avatar (against vips resize and convert-im6.q16)"
"$build/bin/bench_imaging" || echo "imaging benchmark failed" >&2
echo "== metric routes (against Prometheus's own HTTP API)"
"$build/bin/bench_metrics" || echo "metrics benchmark failed" >&2
echo "== a copy task of 10,000 files across two spaces (against cp -a)"
"$build/bin/bench_sfscopy" || echo "copy benchmark failed" >&2
echo "== 50 shell sessions through the hub (against ctr task exec)"
"$build/bin/bench_containers" || echo "containers benchmark failed" >&2
echo "== the core server killed at random points of 100 uploads, copies and moves (files lost, corrupt or half-moved; goal none)"
"$build/bin/bench_crash" 100 || echo "crash check failed" >&2
