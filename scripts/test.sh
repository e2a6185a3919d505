#!/usr/bin/env bash
# Runs every test through ctest. Usage: scripts/test.sh <build-dir> [jobs]
set -euo pipefail
build=${1:-build}
jobs=${2:-$(nproc)}
here=$(cd "$(dirname "$0")/.." && pwd)
export PATH="$here/platform/sim:$PATH"
export ALSA_CONFIG_PATH="$here/platform/sim/alsa/asound.conf"
umask 022
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600
