#!/bin/sh
# Pipeline benchmarks with medians of repeated runs: scaling of the scan -> assignment -> filter -> store pipeline
# and of a row-layout hash join over 1 and 8 workers, the same memory traffic as a bare loop (how far the machine's
# memory bus lets any such pipeline scale), and the cost of a pass of two tiny priority groups.
# Usage: bench/pipeline_scaling.sh [build directory, default build/release]
set -eu
build=${1:-build/release}
"$build/bench/zelkor_bench" \
    --benchmark_filter='BM_ScanAssignFilterStore|BM_StreamingFloor|BM_RowLayoutJoinPass|BM_PassOverhead' \
    --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
