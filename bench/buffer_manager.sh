#!/usr/bin/env bash
# Buffer manager benchmarks (allocate and release, pin and unpin; 1 and 8 threads), medians of 5 runs.
# Usage: bench/buffer_manager.sh [build dir] [extra benchmark flags...]
set -euo pipefail
build_dir="${1:-build/release}"
shift || true
ninja -C "$build_dir" -j3 zelkor_bench
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
"$build_dir/bench/zelkor_bench" \
    --benchmark_filter='BM_Buffer' \
    --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true \
    "$@"
