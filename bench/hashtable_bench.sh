#!/usr/bin/env bash
# Hash table benchmarks (distinct insert, join build and probe), medians of 3 runs.
# Usage: bench/hashtable_bench.sh [build dir] [extra benchmark flags...]
set -euo pipefail
build_dir="${1:-build/release}"
shift || true
ninja -C "$build_dir" -j3 zelkor_bench
"$build_dir/bench/zelkor_bench" \
    --benchmark_filter='BM_(Distinct|Join)' \
    --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true \
    --benchmark_counters_tabular=true \
    "$@"
