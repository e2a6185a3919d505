#!/usr/bin/env bash
# Starts the appliance in a sandbox root. Usage: scripts/run.sh <build-dir>
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")/.." && pwd)
export TARVELLE_ROOT=${TARVELLE_ROOT:-$here/var/root}
export PATH="$here/platform/sim:$PATH"
umask 022
mkdir -p "$TARVELLE_ROOT"
echo "sandbox root: $TARVELLE_ROOT"
echo "nothing to start yet"
