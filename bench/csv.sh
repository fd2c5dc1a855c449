#!/usr/bin/env bash
# CSV benchmarks: "&read_csv" of 10,000,000 rows "i,10000000-i" (about 158 MB, above the split size) at -t 1 and
# -t 8 beside @duckdb/node-api's read_csv, "&write_csv" of 10,000,000 stored rows beside its COPY TO (medians, warm
# cache), then the parallel-read check of tests/python/test_csv_parallel.py on a file of CSV_BENCH_MB megabytes
# (default 1000). The machine may be shared: timings are noisy.
# Usage: bench/csv.sh [build directory, default build/release]
set -euo pipefail
build=$(realpath "${1:-build/release}")
here=$(cd "$(dirname "$0")/.." && pwd)
python=/usr/bin/python3
work="$build/csv_bench"
mkdir -p "$work"
if [ ! -d "$work/node_modules/@duckdb/node-api" ]; then
    npm install --prefix "$work" --no-save --silent @duckdb/node-api > /dev/null
fi
PYTHONPATH="$build/python" "$python" "$here/bench/csv_bench.py" "$work" "$work/node_modules"

echo "parallel read check at ${CSV_BENCH_MB:-1000} MB (LF form; -t 1 and -t 8 against the generated values):"
start=$(date +%s.%N)
(cd "$work" && CSV_PARALLEL_MB="${CSV_BENCH_MB:-1000}" PYTHONPATH="$build/python" \
    "$python" -m pytest -q -p no:cacheprovider "$here/tests/python/test_csv_parallel.py" -k lf)
echo "check took $(echo "$(date +%s.%N) - $start" | bc) s"
