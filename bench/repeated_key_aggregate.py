"""Per-key totals whose key an outer atom binds many times, two builds side by side: `lib(L, F)` gives each of KEYS
keys FILES files, `sym(F, W)` a weight per file, and the rule

    n(L, S) :- depc(L, _), S = #sum{W, F; L : lib(L, F), sym(F, W)}.

reads `depc`, which holds each key once, twice or four times ("repeats 1x", "2x", "4x"); "one row per key" reads
`one(L)` instead and "no outer atom" leaves the outer atom out. The "by weight" forms group by the weight too,
`#sum{W, F; L, W : ...}`, a group that only the aggregate binds beside the key: each outer row meets its key's
groups; they take KEYS_BY_WEIGHT keys of FILES_BY_WEIGHT files, about a group per file. Each round runs both
builds in fresh processes, taking turns (OLD NEW, then NEW OLD, ...); prints per form the median seconds of the
request of each build and NEW / OLD:

    /usr/bin/python3 bench/repeated_key_aggregate.py OLD_BUILD/python NEW_BUILD/python [--rounds 5] [--threads 1,8]

With one evaluation per distinct key the repeated forms stay near "one row per key". Every answer is checked: each
key's total (or each of its weights' totals), once per outer row (heads are bags).
"""
import argparse
import statistics
import subprocess

PYTHON = "/usr/bin/python3"
KEYS = 2000
FILES = 50
KEYS_BY_WEIGHT = 8000
FILES_BY_WEIGHT = 13
FORMS = {
    "repeats 1x": ("depc(L, _), ", 1, "L", KEYS, FILES),
    "repeats 2x": ("depc(L, _), ", 2, "L", KEYS, FILES),
    "repeats 4x": ("depc(L, _), ", 4, "L", KEYS, FILES),
    "one row per key": ("one(L), ", 1, "L", KEYS, FILES),
    "no outer atom": ("", 1, "L", KEYS, FILES),
    "by weight 1x": ("depc(L, _), ", 1, "L, W", KEYS_BY_WEIGHT, FILES_BY_WEIGHT),
    "by weight 2x": ("depc(L, _), ", 2, "L, W", KEYS_BY_WEIGHT, FILES_BY_WEIGHT),
    "by weight 4x": ("depc(L, _), ", 4, "L, W", KEYS_BY_WEIGHT, FILES_BY_WEIGHT),
    "by weight, one": ("one(L), ", 1, "L, W", KEYS_BY_WEIGHT, FILES_BY_WEIGHT),
    "by weight, none": ("", 1, "L, W", KEYS_BY_WEIGHT, FILES_BY_WEIGHT),
}

# Run by a fresh interpreter: prints the seconds of the request.
WORKER = """
import sys, time
import numpy as np, pandas as pd
import zelkordb
keys, files, repeats, outer, groups = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], sys.argv[6]
db = zelkordb.db({"-t": sys.argv[1]})
f = np.arange(keys * files, dtype=np.int64)
db.load_df(pd.DataFrame({"l": np.repeat(np.arange(keys, dtype=np.int64), files), "f": f}), "lib")
db.load_df(pd.DataFrame({"f": f, "w": f % 13}), "sym")
db.load_df(pd.DataFrame({"l": np.repeat(np.arange(keys, dtype=np.int64), repeats),
                        "d": np.arange(keys * repeats, dtype=np.int64)}), "depc")
db.load_df(pd.DataFrame({"l": np.arange(keys, dtype=np.int64)}), "one")
begin = time.perf_counter()
db.run("n(L, S) :- " + outer + "S = #sum{W, F; " + groups + " : lib(L, F), sym(F, W)}. n(L, S)?")
elapsed = time.perf_counter() - begin
got = sorted(db.get_table("n", 2).tuples())
totals = []
for k in range(keys):
    weights = np.arange(k * files, (k + 1) * files) % 13
    if groups == "L":
        totals.append((k, int(weights.sum())))
    else:
        totals += [(k, int(w) * int((weights == w).sum())) for w in np.unique(weights)]
want = sorted(totals * (repeats if outer.startswith("depc") else 1))
if got != want:
    raise SystemExit("wrong answer: %d rows" % len(got))
print(elapsed)
"""


def run(build, threads, outer, repeats, groups, keys, files):
    out = subprocess.run([PYTHON, "-c", WORKER, str(threads), str(keys), str(files), str(repeats), outer, groups],
                         env={"PYTHONPATH": build}, capture_output=True, text=True, check=True)
    return float(out.stdout.strip())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--threads", default="1,8")
    args = parser.parse_args()
    for threads in (int(t) for t in args.threads.split(",")):
        for form, (outer, repeats, groups, keys, files) in FORMS.items():
            times = {"old": [], "new": []}
            for round_ in range(args.rounds):
                order = ("old", "new") if round_ % 2 == 0 else ("new", "old")
                for which in order:
                    times[which].append(run(getattr(args, which), threads, outer, repeats, groups, keys, files))
            old = statistics.median(times["old"])
            new = statistics.median(times["new"])
            print("-t %d %-16s old %.3f s  new %.3f s  new/old %.2f" % (threads, form, old, new, new / old))


if __name__ == "__main__":
    main()
