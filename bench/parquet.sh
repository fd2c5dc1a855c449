#!/usr/bin/env bash
# Parquet read and write against DuckDB (the peer, at 8 threads) on a 10M-row file of two BIGINT columns.
# Usage: bench/parquet.sh [build tree, default build/release]. Needs node and npm (the peer is installed under
# the build tree) and the zelkordb module of the build tree. Medians of 3; the machine's load makes single
# timings noisy.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build/release}" && pwd)"
work="$build/bench_parquet"
mkdir -p "$work"
peer() { "$root/tests/data/parquet/peers.sh" "$build" bench_peer.mjs "$@"; }

file="$work/bench.parquet"
[ -f "$file" ] || peer generate "$file"
echo "peer read   (-t 8): $(peer read "$file")"
rm -rf "$work/peer_out.parquet"
echo "peer write  (-t 8): $(peer write "$file" "$work/peer_out.parquet")"

PYTHONPATH="$build/python" /usr/bin/python3 - "$file" "$work/engine_out" <<'PY'
import json, shutil, statistics, sys, time
import zelkordb

file, out = sys.argv[1], sys.argv[2]

def median(action):
    times = []
    for _ in range(3):
        start = time.perf_counter()
        action()
        times.append(time.perf_counter() - start)
    return statistics.median(times)

for threads in (8, 1):
    def read():
        db = zelkordb.db({"-t": str(threads)})
        db.run(f'r(A, B) :- &read_parquet("{file}";;A, B), A - B == 7. r(A, B)?')
        read.rows = len(db.get_table("r", 2).tuples())
    seconds = median(read)
    print(f"engine read (-t {threads}): " + json.dumps({"seconds": round(seconds, 3), "rows": str(read.rows)}))

# Only queried predicates are kept between runs: the load asks for t once (untimed).
db = zelkordb.db({"-t": "8"})
db.run(f't(A, B) :- &read_parquet("{file}";;A, B). t(A, B)?')
def write():
    shutil.rmtree(out, ignore_errors=True)
    db.run(f'&write_parquet("{out}"; codec="SNAPPY"; A, B) :- t(A, B).')
print("engine write (-t 8): " + json.dumps({"seconds": round(median(write), 3)}))
PY
echo "peer reads the engine's files: $(peer check "$work/engine_out/*.parquet")"
echo "peer reads its source file:    $(peer check "$file")"
