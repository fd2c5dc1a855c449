#!/usr/bin/env bash
# Bucketed join probe beside the row-layout join probe (1M build rows, 10M probe rows) and the probe filter,
# medians of 3 runs. Usage: bench/join_probe.sh [build dir] [extra benchmark flags...]
set -euo pipefail
build_dir="${1:-build/release}"
shift || true
ninja -C "$build_dir" -j3 zelkor_bench
"$build_dir/bench/zelkor_bench" \
    --benchmark_filter='BM_(BucketedJoinProbe|RowLayoutJoinProbe|ProbeFilterLessThan)' \
    --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true \
    --benchmark_counters_tabular=true \
    "$@"
