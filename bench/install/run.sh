#!/usr/bin/env bash
# The install pipeline's archive step against the command-line tools, on the same
# package in the same run.
#
#   bash bench/install/run.sh [build-dir]      (default: build)
#
# A package of five module archives (BENCH_BYTES in all, default 500 MiB, of
# incompressible files) made by the registry's package script: unzipTarGz (MD5 of
# every archive while it is read, unpacked into staging folders) beside `unzip`, then
# `md5sum` of the five archives, then `tar xzf` of each. Each figure is the median of
# BENCH_RUNS runs (default 3). Goal: at least 0.8 of the tools' throughput.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=${1:-$repo/build}
unpack=$build/bin/bench_install_unpack
[ -x "$unpack" ] || { echo "missing $unpack (build the target bench_install_unpack)"; exit 1; }
runs=${BENCH_RUNS:-3}
size=${BENCH_BYTES:-524288000}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

per=$((size / 5))
mods=""
for i in 1 2 3 4 5; do
  mkdir -p "$tmp/mod$i/bin" "$tmp/mod$i/share"
  head -c "$((per / 2))" /dev/urandom > "$tmp/mod$i/bin/payload"
  head -c "$((per - per / 2))" /dev/urandom > "$tmp/mod$i/share/data"
  echo "true" > "$tmp/mod$i/install.sh"
  mods="$mods${mods:+,}{\"id\": $i, \"name\": \"m$i\", \"dir\": \"$tmp/mod$i\", \"version\": \"1.0.0\"}"
done
cat > "$tmp/desc.json" <<JSON
{"releases": [{"moduleName": "tarvelle", "srcModuleVersion": "1.0.0.0001", "latestVersion": "2.0.0",
  "package": "bench.zip", "modules": [$mods]}]}
JSON
"$repo/platform/sim/registry/pack" "$tmp/data" "$tmp/desc.json" > /dev/null
pkg=$tmp/data/packages/bench.zip
bytes=$(stat -c %s "$pkg")
rm -rf "$tmp"/mod?

ours() {
  rm -rf "$tmp/ours"
  "$unpack" "$pkg" "$tmp/data/index.json" "$tmp/ours" 2>&1 | sed -n 's/^seconds=//p'
}
peer() {
  rm -rf "$tmp/peer"
  mkdir -p "$tmp/peer"
  local t0 t1
  t0=$(date +%s.%N)
  unzip -q "$pkg" -d "$tmp/peer"
  (cd "$tmp/peer" && md5sum ./*.tar.gz > /dev/null)
  for a in "$tmp"/peer/*.tar.gz; do
    mkdir -p "$a-install"
    tar xzf "$a" -C "$a-install"
  done
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", b - a }'
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

o=$(for _ in $(seq "$runs"); do ours; done | median)
c=$(for _ in $(seq "$runs"); do peer; done | median)
diff -r "$tmp/ours/1.tar.gz-install" "$tmp/peer/1.tar.gz-install" > /dev/null || { echo "ours: module 1 differs"; exit 1; }
printf "%-10s %12s %12s %8s\n" package "ours MB/s" "tools MB/s" ratio
awk -v b="$bytes" -v o="$o" -v c="$c" 'BEGIN { printf "%-10s %12.0f %12.0f %8.2f\n", b/1048576 " MiB", b/o/1e6, b/c/1e6, c/o }'
