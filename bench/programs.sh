#!/bin/sh
# Analyses as users write them (bench/programs/): Andersen's points-to analysis at two sizes, a points-to/alias
# analysis with three mutually recursive relations, reaching definitions with negation, and hop counts with a
# #min in the next stratum; each at -t 1 and -t 8 in a fresh process, with evaluation time, peak RSS and its
# output counts beside those of an independent solver. Then the skewed join q(4), p1(4, i) against distinct
# keys at two sizes. Inputs and expected counts are generated once into the build directory.
# Usage: bench/programs.sh [build directory, default build/release] [program ...]
#        TIMEOUT=s (default 45) stops a run after s seconds and reports "timeout".
set -eu
repo=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$repo/build/release}" && pwd)
[ $# -gt 0 ] && shift
python=/usr/bin/python3
ninja -C "$build" zelkordb_module > /dev/null
data=$build/bench-programs
for program in andersen-80k andersen-100k cspa reaching hops; do
    if [ ! -e "$data/$program/expected.json" ]; then
        "$python" "$repo/bench/programs/generate.py" "$data" "$program"
    fi
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
status=0
PYTHONPATH=$build/python "$python" "$repo/bench/programs/run.py" report "$data" "${TIMEOUT:-45}" "$@" || status=1
echo
for threads in 1 8; do
    PYTHONPATH=$build/python "$python" "$repo/bench/programs/run.py" skew "$threads"
done
exit $status
