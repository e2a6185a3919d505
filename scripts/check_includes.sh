#!/usr/bin/env bash
# Fails when a package includes a header of a package it does not declare as a
# dependency in its CMakeLists.txt (see check_includes.py).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
python3 "$here/scripts/check_includes.py" "$here"
