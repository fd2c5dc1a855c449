#!/usr/bin/python3
"""Runs the same random programs (tests/python/differential.py, of this tree) in two builds of the module and
compares the dtypes of the frames `to_df()` gives for every predicate, so that a change of a result's type shows
up even where the values agree. At the end it lists each class of difference (the dtype in the other build, the
dtype in this one, what the rules of the predicate do) with its count and the first seed that shows it.

    /usr/bin/python3 scripts/compare_dtypes.py --other /work/base/build/release/python \\
        --this build/release/python --mode all --threads 1,2,8 --seconds 1200

Each build runs in child processes of its own (PYTHONPATH set to its python folder), one per batch of seeds.
A program that either build refuses or that fails in either is counted apart and not compared. The modes are
the Datalog modes, "sql" and "requests" (after every request, the dtypes of what it queried); "files" is not
one, as what it reads back is the file readers' types.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(HERE, "..", "tests", "python")
MODES = ["sets", "outer", "limit", "bag", "sql", "requests"]


def dtypes_of(db, keys):
    """predicate -> its to_df dtypes as texts, for the keys the db lists ("untyped" for a predicate that never
    received a row, which to_df refuses)."""
    listed = set(db.get_output_predicates())
    result = {}
    for key in keys:
        if key in listed:
            try:
                result["%s/%d" % key] = [str(t) for t in db.get_table(*key).to_df().dtypes]
            except RuntimeError:
                result["%s/%d" % key] = ["untyped"] * key[1]
    return result


def run_datalog(zelkordb, differential, program, threads):
    return dtypes_of(differential.engine_db(zelkordb, program, threads),
                     [(pred, program.arities[pred]) for pred in program.predicates()])


def run_sql(zelkordb, differential, case, threads):
    with differential.sql_files(case) as folder:
        return dtypes_of(*differential.sql_engine_db(zelkordb, case, threads, folder))


def run_requests(zelkordb, differential, sequence, threads):
    flags = {"-t": str(threads)}
    if sequence.distinct:
        flags["-d"] = ""
    db = zelkordb.db(flags)
    result = {}
    for i, request in enumerate(sequence.requests):
        db.run(sequence.request_text(request))
        keys = [(pred, sequence.arities[pred]) for pred in sorted(set(request.queried))]
        for key, types in dtypes_of(db, keys).items():
            result["request %d: %s" % (i + 1, key)] = types
    return result


def child(first, count, threads, mode):
    """One JSON line per seed: {thread count: {predicate: dtypes}} or the error a run raised."""
    sys.path.insert(0, TESTS)
    import differential
    import zelkordb
    os.chdir(os.environ.get("TMPDIR", "/tmp"))
    records = os.fdopen(os.dup(1), "w")
    os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
    faults = differential.FIXED_FAULTS
    for seed in range(first, first + count):
        program = differential.generate(seed, mode=mode, known_faults=faults)
        record = {"seed": seed}
        if program is None:
            record["error"] = "no program"
        else:
            runner = {"sql": run_sql, "requests": run_requests}.get(mode, run_datalog)
            try:
                record["types"] = {str(t): runner(zelkordb, differential, program, t) for t in threads}
            except Exception as error:  # a refusal in either build: not compared
                record["error"] = "%s: %s" % (type(error).__name__, (str(error).splitlines() or [""])[0])
        records.write(json.dumps(record) + "\n")
        records.flush()


def rules_doing(program, key):
    """What the rules deriving a predicate do, in words: arithmetic, a count, recursion (for the classes)."""
    if not hasattr(program, "rules"):
        return "sql" if not hasattr(program, "requests") else "requests"
    pred = key.split(": ")[-1].split("/")[0]
    texts = []
    for rule in getattr(program, "rules", []):
        if rule.head.pred == pred:
            import differential
            texts.append(differential.rule_text(rule))
    words = []
    body = " ".join(texts)
    if re.search(r"=[^=]*[-+*/]", body):
        words.append("arithmetic")
    if "#count" in body:
        words.append("count")
    if any(re.search(r"\b%s\(" % re.escape(pred), t.split(":-", 1)[-1]) for t in texts if ":-" in t):
        words.append("recursive")
    if not texts:
        words.append("facts only")
    return ", ".join(words) or "copies"


def run_batch(python_dir, first, count, threads, mode, memory_gb):
    env = dict(os.environ, PYTHONPATH=os.path.abspath(python_dir))
    command = [sys.executable, os.path.abspath(__file__), "--threads", ",".join(map(str, threads)), "--mode", mode,
               "--child", str(first), str(count)]
    process = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env,
                             preexec_fn=lambda: __import__("resource").setrlimit(
                                 __import__("resource").RLIMIT_AS, (int(memory_gb * 2 ** 30), -1)))
    records = {}
    for line in process.stdout.splitlines():
        record = json.loads(line)
        records[record["seed"]] = record
    return records


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--other", help="python folder of the build to compare with (required)")
    parser.add_argument("--this", default=os.path.join(HERE, "..", "build", "release", "python"),
                        help="python folder of this build (default build/release/python)")
    parser.add_argument("--before", help="python folder of the tree this build was made from: each class then "
                        "says whether this build brought the other build's dtype back or kept the earlier one")
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--first-seed", type=int, default=None)
    parser.add_argument("--batch", type=int, default=50)
    parser.add_argument("--threads", default="1,8")
    parser.add_argument("--mode", default="all", help="modes, comma-separated, or all (%s)" % ", ".join(MODES))
    parser.add_argument("--memory-gb", type=float, default=4)
    parser.add_argument("--examples", type=int, default=2, help="seeds shown per class")
    parser.add_argument("--child", nargs=2, type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    threads = [int(t) for t in args.threads.split(",")]
    modes = MODES if args.mode == "all" else args.mode.split(",")
    if args.child:
        child(args.child[0], args.child[1], threads, modes[0])
        return 0
    if not args.other:
        parser.error("--other is required")
    seed = args.first_seed if args.first_seed is not None else int(time.time()) * 1000
    deadline = time.time() + args.seconds
    # label -> [columns, example seeds]; the label says how the column's dtype moved between the builds.
    classes = {}
    compared = skipped = differing = 0
    turn = 0
    sys.path.insert(0, TESTS)
    import differential
    builds = [args.other, args.this] + ([args.before] if args.before else [])
    while time.time() < deadline:
        mode = modes[turn % len(modes)]
        turn += 1
        runs = [run_batch(build, seed, args.batch, threads, mode, args.memory_gb) for build in builds]
        for s in range(seed, seed + args.batch):
            records = [run.get(s) for run in runs]
            if any(not r or "types" not in r for r in records):
                skipped += 1
                continue
            compared += 1
            program = None
            seen_here = False
            for t in map(str, threads):
                tables = [r["types"][t] for r in records]
                for key in sorted(set.intersection(*(set(table) for table in tables))):
                    columns = [table[key] for table in tables]
                    if all(c == columns[0] for c in columns):
                        continue
                    if program is None:
                        program = differential.generate(s, mode=mode, known_faults=differential.FIXED_FAULTS)
                    doing = rules_doing(program, key)
                    for column, types in enumerate(zip(*columns)):
                        if len(set(types)) == 1:
                            continue
                        label = "%s -> %s" % types[:2]
                        if len(types) == 3 and types[0] == types[1]:
                            label += ", brought back by this build from " + types[2]
                        elif len(types) == 3:
                            label += ", as before this build" if types[2] == types[1] else ", before: " + types[2]
                        label += " (%s; %s)" % (mode, doing)
                        entry = classes.setdefault(label, [0, []])
                        entry[0] += 1
                        if len(entry[1]) < args.examples and (s, key) not in entry[1]:
                            entry[1].append((s, key))
                    seen_here = seen_here or columns[0] != columns[1]
            differing += seen_here
        seed += args.batch
        print("%d programs compared, %d with a dtype that differs, %d skipped" % (compared, differing, skipped),
              flush=True)
    print("classes (columns: other build's dtype -> this build's):")
    for label, (count, examples) in sorted(classes.items(), key=lambda item: -item[1][0]):
        print("  %6d  %s   e.g. %s" % (count, label, ", ".join("seed %d %s" % e for e in examples)))
    print("%d programs compared, %d with a dtype that differs, %d skipped" % (compared, differing, skipped))
    return 0


if __name__ == "__main__":
    sys.exit(main())
