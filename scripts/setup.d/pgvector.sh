#!/usr/bin/env bash
# Installs the `vector` extension (platform/sim/pgvector, SQL only) into the extension
# folder of every installed PostgreSQL major version, so CREATE EXTENSION vector works.
# Idempotent: files already in place with the same content are left alone.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
src="$here/platform/sim/pgvector"
shopt -s nullglob
installed=0
for bin in /usr/lib/postgresql/*/bin; do
  major=$(basename "$(dirname "$bin")")
  dest="/usr/share/postgresql/$major/extension"
  [ -d "$dest" ] || continue
  for f in "$src"/vector.control "$src"/vector--*.sql; do
    target="$dest/$(basename "$f")"
    if ! cmp -s "$f" "$target"; then
      if [ ! -w "$dest" ]; then
        echo "pgvector.sh: $dest is not writable (run as root)" >&2
        exit 1
      fi
      install -m 0644 "$f" "$target"
      installed=1
    fi
  done
done
[ "$installed" = 1 ] && echo "pgvector.sh: vector extension installed" || true
