#!/bin/sh
# Recursion and grouped aggregation at scale through the Python module: transitive closure (left- and
# right-linear), same generation, a 2,000-node chain and a 10M-row count-and-sum, each at -t 1 and -t 8 in a
# fresh process, checked against the generator's expected sizes; DuckDB runs the closure and the aggregation in
# the same run. Prints evaluation and process times, peak RSS, bytes per output fact, speed-ups and ratios.
# Usage: bench/scale.sh [build directory, default build/release] [task ...]
#        REPEAT=n (default 3) runs each measurement n times and reports medians.
set -eu
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$repo/build/release}" && pwd)
[ $# -gt 0 ] && shift
python=/usr/bin/python3
ninja -C "$build" zelkordb_module > /dev/null
data=$build/bench-data
if [ ! -e "$data/expected.json" ]; then
    generator=$repo/../shared/bench/gen_inputs.py
    [ -e "$generator" ] || generator=/work/shared/bench/gen_inputs.py
    (cd "$build" && "$python" "$generator" "$data" > /dev/null)
    mv "$data/expected-agg-chain-rand-tree.json" "$data/expected.json"
fi
node_dir=$build/bench-node
if [ ! -d "$node_dir/node_modules/@duckdb/node-api" ]; then
    mkdir -p "$node_dir"
    npm install --silent --no-audit --no-fund --prefix "$node_dir" @duckdb/node-api > /dev/null
fi
cp "$repo/bench/scale_duckdb.mjs" "$node_dir/"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
PYTHONPATH=$build/python "$python" "$repo/bench/scale.py" report "$data" "$node_dir" "${REPEAT:-3}" "$@"
