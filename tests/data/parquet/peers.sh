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
if ! cmp -s "$here/package-lock.json" "$npm_dir/package-lock.json" || [ ! -d "$npm_dir/node_modules" ]; then
  cp "$here/package.json" "$here/package-lock.json" "$npm_dir/"
  (cd "$npm_dir" && npm ci --no-audit --no-fund --silent)
fi
cp "$here"/*.mjs "$npm_dir/"
exec node "$npm_dir/$script" "$@"
