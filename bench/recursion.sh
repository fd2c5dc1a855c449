#!/bin/sh
# Transitive closure over a 2,000-node chain (left- and right-linear, 1 and 8 workers); over 50 chains of 630
# nodes and over 500 chains of 200 nodes (about 10 million facts each, with small and with large deltas); the
# cost of one iteration that derives a single fact; the cost of planning one rule.
# Usage: bench/recursion.sh [build directory, default build/release]
set -eu
build=${1:-build/release}
ninja -C "$build" zelkor_bench > /dev/null
"$build/bench/zelkor_bench" --benchmark_filter='BM_TransitiveClosureChain|BM_IterationOverhead|BM_PlanOneRule' \
    --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
