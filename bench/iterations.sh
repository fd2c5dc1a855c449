#!/bin/sh
# Recursions bound by their number of passes: the counter to 16,000 and to 1,000,000, a recursion whose body
# joins two complete predicates that no pass changes, and the closure of a 2,000-node chain, each at -t 1 and
# -t 8 in a fresh process. Prints evaluation time, microseconds per pass (of the longest recursion), VmSize and
# peak RSS after the evaluation; a wrong fact count is marked.
# Usage: bench/iterations.sh [build directory, default build/release] [task ...]
set -eu
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$repo/build/release}" && pwd)
[ $# -gt 0 ] && shift
ninja -C "$build" zelkordb_module > /dev/null
PYTHONPATH=$build/python /usr/bin/python3 "$repo/bench/iterations.py" report "$@"
