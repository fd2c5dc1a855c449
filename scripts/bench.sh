#!/usr/bin/env bash
# Builds the Release tree and runs the micro-benchmarks on one thread.
# Extra arguments go to Google Benchmark, e.g. --benchmark_filter=Hash.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build build/release -j "$(nproc)" --target zelkor_bench
./build/release/bench/zelkor_bench --benchmark_min_time=0.5 "$@"
