"""CSV detection of two builds side by side, each file judged against Python's csv module: the corpus of
csv_corpus.py (made afresh, the same on every run) and, with --real, the UTF-8 CSV files found on this machine.

    csv_detection.py OLD_BUILD NEW_BUILD [--corpus DIR] [--real] [--find-root /] [--show all|changed|wrong]

Each build reads every file with `SELECT * FROM 'file'` in a process of its own. Python reads the file with the
dialect of the corpus's manifest, or, for a found file, with the delimiter of ",|;\\t" under which most rows
share one count of two values or more (double quotes as the quote). A read is "exact" when it gives Python's
rows (less the first few: a header and lines before the table), value by value as the read's column types hold them; "error" when
the read is refused; anything else says how it differs. A read of fewer columns than Python finds in most rows,
without an error, is marked FEWER: that is never right. For a file that Python's strict reading refuses, the
line it names is shown beside the line of the read's refusal. A refusal is marked REFUSED when the old build
reads the file split at its delimiter (not as fewer columns), or when the file holds a double quote and every
one of its lines splits at the delimiter into one count of values (as a reader that takes quotes as text, such
as DuckDB on these files, reads it). Detection judges the quoting by its first sample: a file whose first
quote comes after it is read with double quotes, and a line that breaks them there is refused.

Prints one line per file (those whose outcome changed, or all with --show all), the counts of each outcome in
each build, and how many files the two builds read identically (the same rows and columns, or the same
refusal)."""
import argparse
import csv
import hashlib
import json
import math
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"
MISSING_BIGINT = 2**63 - 1

WORKER = r"""
import json, math, sys
import zelkordb
out = []
for path in json.load(open(sys.argv[1])):
    db = zelkordb.db({"-t": "1"})
    try:
        db.sql("SELECT * FROM '" + path.replace("'", "''") + "'")
        table = db.get_table("query")
        rows = [[[type(v).__name__, v if not (isinstance(v, float) and not math.isfinite(v)) else repr(v)]
                 for v in row] for row in table.tuples()]
        out.append({"path": path, "arity": table.arity, "rows": rows})
    except Exception as error:
        out.append({"path": path, "error": str(error).split("\n")[0]})
json.dump(out, open(sys.argv[2], "w"))
"""


def engine_reads(build, paths, scratch):
    listing = os.path.join(scratch, "paths.json")
    result = os.path.join(scratch, "result.json")
    json.dump(paths, open(listing, "w"))
    env = dict(os.environ, PYTHONPATH=os.path.join(os.path.abspath(build), "python"))
    subprocess.run([PYTHON, "-c", WORKER, listing, result], env=env, cwd=scratch, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=1200)
    return {entry["path"]: entry for entry in json.load(open(result))}


def python_rows(path, delimiter, quotechar, strict=False):
    with open(path, newline="", encoding="utf-8-sig") as f:
        if quotechar:
            reader = csv.reader(f, delimiter=delimiter, quotechar=quotechar, strict=strict)
        else:
            reader = csv.reader(f, delimiter=delimiter, quoting=csv.QUOTE_NONE, strict=strict)
        try:
            return [row for row in reader if row], None
        except csv.Error as error:
            return None, (reader.line_num, str(error))


def modal_count(rows):
    counts = {}
    for row in rows:
        counts[len(row)] = counts.get(len(row), 0) + 1
    if not counts:
        return 0, False
    count, rows_with_it = max(counts.items(), key=lambda item: (item[1], item[0]))
    return count, rows_with_it * 2 > len(rows)


def found_dialect(path):
    """The delimiter under which most rows share one count of at least two values; "," for one column."""
    best = (",", 0)
    for delimiter in [",", "|", ";", "\t"]:
        rows, _ = python_rows(path, delimiter, '"')
        if rows is None:
            continue
        count, most = modal_count(rows)
        shared = sum(1 for row in rows if len(row) == count)
        if count >= 2 and most and shared > best[1]:
            best = (delimiter, shared)
    return best[0], '"'


def matches(value, text):
    kind, v = value
    if kind == "int":
        if text.strip() == "":
            return v == MISSING_BIGINT
        try:
            return int(text.strip().strip('"')) == v
        except ValueError:
            try:
                return float(text.strip().strip('"')) == v
            except ValueError:
                return False
    if kind == "float":
        try:
            parsed = float(text.strip().strip('"'))
        except ValueError:
            return False
        if isinstance(v, str):
            return math.isnan(parsed) if "nan" in v else str(parsed) == v
        return parsed == v or (math.isnan(parsed) and math.isnan(v))
    return text == v


def same_rows(engine_rows, expected):
    if len(engine_rows) != len(expected):
        return False
    # Rows in file order, one thread: compared in order.
    return all(len(a) == len(b) and all(matches(v, t) for v, t in zip(a, b)) for a, b in zip(engine_rows, expected))


def judge(entry, rows, modal, most):
    if "error" in entry:
        line = re.search(r"on line (\d+)", entry["error"])
        return "error" + (f" line {line.group(1)}" if line else ""), entry["error"]
    arity, got = entry["arity"], entry["rows"]
    # The lines before the table and its header are not rows of the read.
    skipped = len(rows) - len(got) if rows is not None else -1
    if 0 <= skipped <= 10 and same_rows(got, rows[skipped:]):
        return "exact", ""
    if most and arity < modal:
        return f"FEWER columns ({arity} of {modal})", ""
    if rows is None:
        return f"read {len(got)}x{arity}", "Python refuses it"
    return f"differs ({len(got)}x{arity} vs Python {len(rows)}x{modal})", ""


def real_files(root):
    found = subprocess.run(["find", root, "-name", "*.csv", "-size", "-2M"], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True).stdout.split("\n")
    seen = {}
    for path in sorted(p for p in found if p and not p.startswith("/proc")):
        if not os.path.isfile(path):
            continue
        data = open(path, "rb").read()
        try:
            data.decode("utf-8")
        except UnicodeDecodeError:
            continue
        digest = hashlib.sha1(data).hexdigest()
        seen.setdefault(digest, path)
    return sorted(seen.values())


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("--corpus", help="folder for the corpus (default: a temporary one)")
    parser.add_argument("--real", action="store_true", help="also the CSV files found on this machine")
    parser.add_argument("--find-root", default="/")
    parser.add_argument("--exclude", action="append", default=[],
                        help="leave out found files under this prefix (repeatable)")
    parser.add_argument("--show", choices=["all", "changed", "wrong"], default="changed")
    args = parser.parse_args()
    sys.path.insert(0, HERE)
    with tempfile.TemporaryDirectory() as scratch:
        report(args, scratch)


def report(args, scratch):
    from csv_corpus import make_corpus

    corpus = args.corpus or os.path.join(scratch, "corpus")
    manifest = make_corpus(corpus)
    files = [(os.path.join(corpus, name), spec["delimiter"], spec["quotechar"], "corpus")
             for name, spec in sorted(manifest.items())]
    if args.real:
        for path in real_files(args.find_root):
            if any(path.startswith(prefix) for prefix in args.exclude + [corpus]):
                continue
            delimiter, quote = found_dialect(path)
            files.append((path, delimiter, quote, "real"))
    paths = [f[0] for f in files]
    old = engine_reads(args.old, paths, scratch)
    new = engine_reads(args.new, paths, scratch)

    totals = {}
    for path, delimiter, quote, group in files:
        rows, _ = python_rows(path, delimiter, quote)
        strict_rows, strict_error = python_rows(path, delimiter, quote, strict=True)
        modal, most = modal_count(rows or [])
        outcome_old, _ = judge(old[path], rows, modal, most)
        outcome_new, detail = judge(new[path], rows, modal, most)
        for build, outcome in (("old", outcome_old), ("new", outcome_new)):
            key = (group, build, outcome.split(" ")[0])
            totals[key] = totals.get(key, 0) + 1
        changed = outcome_old != outcome_new
        identical = {k: v for k, v in old[path].items()} == {k: v for k, v in new[path].items()}
        key = (group, "same", "identical" if identical else "different")
        totals[key] = totals.get(key, 0) + 1
        split_rows, _ = python_rows(path, delimiter, "")
        splits = '"' in open(path, encoding="utf-8-sig", errors="replace").read() and len(
            {len(row) for row in split_rows or []}) == 1
        old_split = "error" not in old[path] and not outcome_old.startswith("FEWER")
        if outcome_new.startswith("error") and (old_split or splits):
            outcome_new = "REFUSED " + outcome_new
            totals[(group, "new", "REFUSED")] = totals.get((group, "new", "REFUSED"), 0) + 1
        wrong = outcome_new.startswith("FEWER") or outcome_new.startswith("REFUSED") or (
            outcome_new.startswith("error") and strict_error is None and "line" not in outcome_new and
            rows is not None)
        if args.show == "all" or (args.show == "changed" and changed) or (args.show == "wrong" and wrong):
            strict = f"strict Python: line {strict_error[0]}" if strict_error else ""
            name = os.path.basename(path) if group == "corpus" else path
            print(f"{'*' if changed else ' '} {name:45} {repr(delimiter):5} py {modal:2}{'' if most else '?'} "
                  f"| old: {outcome_old:32} | new: {outcome_new:32} {strict}")
            if detail and outcome_new.startswith("error") and args.show == "all":
                print(f"      {detail[:150]}")
    print()
    for group in ("corpus", "real"):
        count = sum(1 for f in files if f[3] == group)
        if count == 0:
            continue
        for build in ("old", "new", "same"):
            parts = sorted((k[2], v) for k, v in totals.items() if k[0] == group and k[1] == build)
            print(f"{group} ({count} files), {build}: " + ", ".join(f"{name} {n}" for name, n in parts))


if __name__ == "__main__":
    main()
