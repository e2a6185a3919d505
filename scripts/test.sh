#!/usr/bin/env bash
# Runs every test through ctest. Usage: scripts/test.sh <build-dir> [jobs]
#
# The whole run must leave this machine as it found it: no new entry at its root, no
# new file in /etc, no kernel parameter changed (platform/containment/machine_state.py
# compares before and after; a difference fails the run and is named).
set -euo pipefail
build=${1:-build}
jobs=${2:-$(nproc)}
here=$(cd "$(dirname "$0")/.." && pwd)
export PATH="$here/platform/sim:$PATH"
export ALSA_CONFIG_PATH="$here/platform/sim/alsa/asound.conf"
umask 022
state=$(mktemp /tmp/tvl-machine-state-XXXXXX)
trap 'rm -f "$state"' EXIT
/usr/bin/python3 "$here/platform/containment/machine_state.py" snapshot "$state"
status=0
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600 || status=$?
if ! /usr/bin/python3 "$here/platform/containment/machine_state.py" compare "$state"; then
  echo "test.sh: the tests left this machine changed (above): every test runs inside its sandbox root" >&2
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
