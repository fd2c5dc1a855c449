"""A large file read by all workers at once: every row once, whatever the line ends, quoting and preamble.

The files are above the split size (100 MiB), so each is cut into pieces that the workers parse in parallel;
CSV_PARALLEL_MB sets their size (110 by default)."""
import csv
import os

import numpy as np
import pytest

import zelkordb


TARGET_BYTES = int(float(os.environ.get("CSV_PARALLEL_MB", "110")) * 1e6)
# The rows themselves are compared (through to_df) only for files that fit that comparison in memory.
CHECK_ROWS = TARGET_BYTES <= 200e6


def text_of(i):
    # Commas, doubled quotes and, every 7th row, a line break inside the quoted value.
    return f't{i}, "q" {i % 13}' + ("\nsecond line" if i % 7 == 0 else "")


def generate(path, form):
    """Writes the file (quotes doubled, doubles as their shortest text); returns the ids, texts and doubles."""
    end = "\r\n" if form in ("crlf", "ids") else "\n"
    row_bytes = 8 if form == "ids" else 38
    n = TARGET_BYTES // row_bytes
    ids = np.arange(n, dtype=np.int64)
    texts = doubles = None
    with open(path, "w", newline="") as f:
        if form == "preamble":
            f.write("exported by a test\nall rows below\n")
        if form == "ids":
            f.write("id" + end + end.join(map(str, range(n))) + end)
        else:
            f.write("id,text,value" + end)
            row = '%d,"t%d, ""q"" %d%s",%r' + end
            breaks = ["\nsecond line" if i % 7 == 0 else "" for i in range(7)]
            step = 100_000
            for lo in range(0, n, step):
                values = []
                for i in range(lo, min(n, lo + step)):
                    values += (i, i, i % 13, breaks[i % 7], i * 0.25 + 0.5)
                f.write((row * (len(values) // 5)) % tuple(values))
            texts = [text_of(i) for i in range(n)] if CHECK_ROWS else None
            doubles = ids * 0.25 + 0.5
    assert os.path.getsize(path) >= TARGET_BYTES, os.path.getsize(path)
    return ids, texts, doubles


def aggregates(path, columns, threads, keep_rows):
    db = zelkordb.db({"-t": str(threads)})
    names = ",".join(columns)
    program = f'r({names}) :- &read_csv("{path}";;{names}).\n'
    program += "c(N) :- N = #count{I : r(" + names.replace("ID", "I", 1) + ")}.\n"
    for agg in ("sum", "min", "max"):
        program += f"{agg}i(S) :- S = #{agg}{{I : r({names.replace('ID', 'I', 1)})}}.\n"
        if "VALUE" in columns:
            program += f"{agg}v(S) :- S = #{agg}{{V : r({names.replace('VALUE', 'V', 1)})}}.\n"
    program += "c(N)? sumi(S)? mini(S)? maxi(S)?" + (" sumv(S)? minv(S)? maxv(S)?" if "VALUE" in columns else "")
    if keep_rows:
        program += f" r({names})?"
    db.run(program)
    result = {name: db.get_table(name, 1).tuples() for name in ["c", "sumi", "mini", "maxi"]}
    if "VALUE" in columns:
        result.update({name: db.get_table(name, 1).tuples() for name in ["sumv", "minv", "maxv"]})
    return result, db.get_table("r", len(columns)) if keep_rows else None


# Four files of 110 MB read twice each: minutes under the sanitizers, so the Release module alone reads them.
@pytest.mark.release_only
@pytest.mark.parametrize("form", ["lf", "crlf", "preamble", "ids"])
def test_parallel_read_loses_and_invents_nothing(form):
    path = f"{form}.csv"
    ids, texts, doubles = generate(path, form)
    if form == "lf":
        # Python's csv module reads the same rows, counted as they stream by.
        with open(path, newline="") as f:
            reader = csv.reader(f)
            next(reader)
            count = id_sum = 0
            for row in reader:
                assert int(row[0]) == count and float(row[2]) == doubles[count]
                if count < 100:
                    assert row[1] == text_of(count)
                count += 1
                id_sum += int(row[0])
        assert count == len(ids) and id_sum == int(ids.sum())
    columns = ["ID"] if form == "ids" else ["ID", "TEXT", "VALUE"]
    expected = {"c": [(len(ids),)], "sumi": [(int(ids.sum()),)], "mini": [(0,)], "maxi": [(int(ids[-1]),)]}
    if form != "ids":
        expected.update({"sumv": [(float(doubles.sum()),)], "minv": [(0.5,)], "maxv": [(float(doubles[-1]),)]})
    for threads in (1, 8):
        got, table = aggregates(path, columns, threads, keep_rows=CHECK_ROWS and threads == 8)
        assert {k: v for k, v in got.items() if k != "sumv"} == {k: v for k, v in expected.items() if k != "sumv"}
        if form != "ids":
            assert got["sumv"][0][0] == pytest.approx(expected["sumv"][0][0], rel=1e-12)
        if table is not None:
            df = table.to_df([c.lower() for c in columns]).sort_values("id").reset_index(drop=True)
            assert np.array_equal(df["id"].to_numpy(), ids)
            if form != "ids":
                assert df["text"].tolist() == texts
                assert np.array_equal(df["value"].to_numpy(), doubles)
