#!/usr/bin/env bash
# Nested-loop join benchmarks (match under several key types and comparisons, filter), one thread, medians of 3.
# Usage: bench/nested_loop.sh [build dir] [extra benchmark flags...]
set -euo pipefail
build_dir="${1:-build/release}"
shift || true
ninja -C "$build_dir" -j3 zelkor_bench
"$build_dir/bench/zelkor_bench" \
    --benchmark_filter='BM_NestedLoop' \
    --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true \
    --benchmark_counters_tabular=true \
    "$@"
