#!/usr/bin/env bash
# Installs the locked peer packages (independent Parquet readers and writers, used by tests and benchmarks
# only) under <build tree>/npm and runs one of this folder's scripts there: peers.sh <build tree> <script> [args].
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "$1" && pwd)"
script="$2"
shift 2
npm_dir="$build/npm"
mkdir -p "$npm_dir"
# Tests run in parallel: one installs while the others wait, so none runs against a half-written tree.
exec 9> "$npm_dir/.install.lock"
flock 9
if ! cmp -s "$here/package-lock.json" "$npm_dir/package-lock.json" || [ ! -d "$npm_dir/node_modules" ]; then
  cp "$here/package.json" "$here/package-lock.json" "$npm_dir/"
  (cd "$npm_dir" && npm ci --no-audit --no-fund --silent)
fi
# A script another test is running is not rewritten unless it changed.
for f in "$here"/*.mjs; do
  cmp -s "$f" "$npm_dir/$(basename "$f")" || cp "$f" "$npm_dir/"
done
flock -u 9
exec node "$npm_dir/$script" "$@"
