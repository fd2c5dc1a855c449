"""Inputs a request must refuse, and refuse with a message a user can act on: invalid UTF-8 from every reader,
NUL bytes in program texts, files that are not regular files, over-long CSV rows under detection, CSV row errors
of many files. After each refusal the stored facts are as they were."""
import csv
import glob
import os
import shutil
import subprocess
import sys
import textwrap

import pandas as pd
import pytest

import zelkordb
from conftest import snapshot

THREADS = ["1", "8"]


def engine(threads):
    """A db holding facts of its own, which no failed request may change."""
    db = zelkordb.db({"-t": threads})
    db.run('keep(1, "x"). keep(2, "y"). keep(A, B)?')
    return db


def refused(db, program, error=RuntimeError):
    """The first line of the error a program raises; the stored facts must be untouched by it."""
    before = snapshot(db)
    with pytest.raises(error) as raised:
        db.run(program)
    assert snapshot(db) == before
    return str(raised.value).splitlines()[0]


# Byte sequences that are not UTF-8 although a check of lead bytes alone lets most of them through.
BAD_UTF8 = [
    ("overlong slash", b"\xc0\xaf"),
    ("overlong NUL", b"\xc0\x80"),
    ("overlong three bytes", b"\xe0\x80\xaf"),
    ("surrogate", b"\xed\xa0\x80"),
    ("above U+10FFFF", b"\xf4\x90\x80\x80"),
    ("F5 lead", b"\xf5\x80\x80\x80"),
    ("F8 lead", b"\xf8\x88\x80\x80\x80"),
    ("FF byte", b"\xff"),
]
BAD_IDS = [name for name, _ in BAD_UTF8]


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("bad", [b for _, b in BAD_UTF8], ids=BAD_IDS)
@pytest.mark.parametrize("params", ["", 'sep=",",header=1,columns="ID:BIGINT;NAME:STRING"'], ids=["auto", "given"])
def test_csv_reader_refuses_invalid_utf8(bad, params, threads):
    open("bad.csv", "wb").write(b"id,name\n1,ok\n2,a" + bad + b"b\n3,\xc3\xa9\n")
    db = engine(threads)
    message = refused(db, f'p(ID,NAME) :- &read_csv("bad.csv";{params};ID,NAME). p(ID,NAME)?')
    assert message.startswith("Error in file bad.csv between line ") and message.endswith(
        ' in column "NAME": file is not valid UTF8.'), message
    # The same file without the bad value is read.
    open("bad.csv", "wb").write(b"id,name\n1,ok\n3,\xc3\xa9\n")
    db.run(f'p(ID,NAME) :- &read_csv("bad.csv";{params};ID,NAME). p(ID,NAME)?')
    assert sorted(db.get_table("p", 2).tuples()) == [(1, "ok"), (3, "é")]


def parquet_with(tmp_path, bad):
    """A Parquet file of strings, one of which holds the bytes `bad`: written by the engine with a placeholder
    of the same length that is then overwritten (no compression, no statistics: the value is stored once)."""
    placeholder = b"Q" * len(bad)
    db = zelkordb.db({"-t": "1"})
    db.load_df(pd.DataFrame({"id": [1, 2, 3], "name": ["ok", placeholder.decode(), "é"]}), "v")
    db.run(f'&write_parquet("{tmp_path}/p.parquet"; single_file=1; ID, NAME) :- v(ID, NAME).')
    data = open(tmp_path / "p.parquet", "rb").read()
    assert data.count(placeholder) == 1
    open(tmp_path / "p.parquet", "wb").write(data.replace(placeholder, bad))
    return tmp_path / "p.parquet"


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("bad", [b for _, b in BAD_UTF8], ids=BAD_IDS)
def test_parquet_reader_refuses_invalid_utf8(tmp_path, bad, threads):
    path = parquet_with(tmp_path, bad)
    db = engine(threads)
    message = refused(db, f'p(ID,NAME) :- &read_parquet("{path}";;ID,NAME). p(ID,NAME)?')
    assert message.startswith("Invalid string encoding found in Parquet file: value is not UTF8!"), message
    # Not reading the column reads the file.
    db.run(f'p(ID) :- &read_parquet("{path}";;ID). p(ID)?')
    assert sorted(db.get_table("p", 1).tuples()) == [(1,), (2,), (3,)]


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("bad", [b for _, b in BAD_UTF8], ids=BAD_IDS)
def test_load_df_refuses_strings_without_utf8_form(bad, threads):
    # What a Python str makes of the bytes: lone surrogates, which no UTF-8 text holds.
    text = "a" + bad.decode("utf-8", "surrogateescape") + "b"
    frame = pd.DataFrame({"id": [1, 2, 3], "name": ["ok", text, "é"]})
    db = engine(threads)
    before = snapshot(db)
    with pytest.raises(ValueError) as raised:
        db.load_df(frame, "frame")
    message = str(raised.value)
    assert message.startswith('Invalid string in column "name" at row 1: the lone surrogate U+DC'), message
    assert snapshot(db) == before
    assert ("frame", 2) not in db.get_output_predicates()
    # The alias stays free for the frame without that row.
    db.load_df(frame.drop(index=1), "frame")
    assert sorted(db.get_table("frame", 2).tuples()) == [(1, "ok"), (3, "é")]


@pytest.mark.parametrize("threads", THREADS)
def test_load_df_refuses_a_lone_surrogate_in_a_str_subclass(threads):
    class Text(str):
        pass

    frame = pd.DataFrame({"k": [1, 2], "s": pd.array([Text("fine"), Text("x\ud800")], dtype=object)})
    db = engine(threads)
    with pytest.raises(ValueError, match=r'^Invalid string in column "s" at row 1: the lone surrogate U\+D800 '):
        db.load_df(frame, "frame")


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("program,column", [
    ('p("a\x00b"). p(X)?', 5),
    ("p('a\x00'). p(X)?", 5),
    ('p(X) :- &read_csv("data\x00.csv";;X). p(X)?', 24),
    ('p(X) :- &read_parquet("data\x00.parquet";;X). p(X)?', 28),
])
def test_a_nul_byte_in_a_string_is_a_parse_error_naming_its_column(program, column, threads):
    open("data", "w").write("x\n1\n")
    db = engine(threads)
    before = snapshot(db)
    with pytest.raises(RuntimeError) as raised:
        db.run(program)
    lines = str(raised.value).splitlines()
    assert lines[0] == "aborting due to parser errors."
    assert f"Lexical syntax error (NUL byte in a string at column {column})" in lines, lines
    assert snapshot(db) == before
    assert ("p", 1) not in db.get_output_predicates()


def run_isolated(script, cwd):
    """Runs a script in a child process, so that a read that blocks fails the test instead of hanging it."""
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True,
                            timeout=60, cwd=cwd, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert result.returncode == 0, result.stderr
    # The lines the script marks: the log is echoed to standard output too.
    return [line[2:] for line in result.stdout.splitlines() if line.startswith("> ")]


@pytest.mark.parametrize("threads", THREADS)
def test_inputs_that_are_not_regular_files_are_refused_at_once(tmp_path, threads):
    os.mkfifo(tmp_path / "pipe.csv")
    os.mkfifo(tmp_path / "pipe.parquet")
    lines = run_isolated(f"""
        import zelkordb
        db = zelkordb.db({{"-t": "{threads}"}})
        db.run('keep(1). keep(X)?')
        for program in ['p(X) :- &read_csv("pipe.csv";;X). p(X)?',
                        'p(X) :- &read_csv("pipe.csv";sep=",",columns="X:BIGINT";X). p(X)?',
                        'p(X) :- &read_parquet("pipe.parquet";;X). p(X)?',
                        'p(X) :- &read_csv("/dev/zero";;X). p(X)?']:
            try:
                db.run(program)
                print("> read")
            except RuntimeError as error:
                print(">", str(error).splitlines()[0])
        print(">", db.get_output_predicates(), db.get_table("keep", 1).tuples())
    """, tmp_path)
    assert lines == [
        'Cannot open file "pipe.csv": not a regular file',
        'Cannot open file "pipe.csv": not a regular file',
        'Cannot open file "pipe.parquet": not a regular file',
        'Cannot open file "/dev/zero": not a regular file',
        "[('keep', 1)] [(1,)]",
    ]


@pytest.mark.parametrize("threads", THREADS)
def test_row_errors_name_the_file_of_a_many_file_read(threads):
    os.makedirs("m")
    for i in range(6):
        open(f"m/{i}.csv", "w").write("a,b\n" + "".join(f"{i},{j}\n" for j in range(50)))
    db = engine(threads)
    # Detection agrees on the types over every file, so a text among numbers fails only against given types.
    given = 'sep=",", header=1, columns="A:BIGINT;B:BIGINT"'
    cases = [
        ("3,4,5\n", "", "Error on line 4 : expected 2 values per row, but got more."),
        ("3\n", "", "Error on line 4 : expected 2 values per row, but got 1."),
        ("x,4\n", given,
         "Error: Error during conversion!; in column \"A\" between line 2 and 52: \"x\" is not a number, as BIGINT needs"),
        ("3," + "7" * 1100000 + "\n", "", "Maximum line size of 1048576 bytes exceeded!"),
    ]
    good = open("m/4.csv").read()
    for bad_row, params, message in cases:
        # The header and two rows, then the bad row: line 4.
        lines = good.splitlines(True)
        open("m/4.csv", "w").write("".join(lines[:3] + [bad_row] + lines[3:]))
        program = f'p(A,B) :- &read_csv("m/*.csv";{params};A,B). p(A,B)?'
        assert refused(db, program) == message + ' (file "m/4.csv")'
        open("m/4.csv", "w").write(good)
    db.run('p(A,B) :- &read_csv("m/*.csv";;A,B). p(A,B)?')
    assert len(db.get_table("p", 2).tuples()) == 300


ONE_COLUMN = [
    ["a,b"],
    ["x", "a,b", "c"],
    ["a\nb"],
    ["x", "a\nb", "y"],
    ["a\r\nb"],
    ["q😀;é"],
    ["q😀;é", "plain", "c,d"],
    ['say "hi"', "it's, so"],
]


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("values", ONE_COLUMN, ids=[repr(v) for v in ONE_COLUMN])
def test_one_column_file_reads_back_as_written(values, threads):
    db = zelkordb.db({"-t": threads})
    db.load_df(pd.DataFrame({"v": values}), "k")
    db.run('&write_csv("out";header=1;K0) :- k(K0).')
    written = []
    for path in glob.glob("out/*.csv"):
        with open(path, newline="") as f:
            rows = list(csv.reader(f))
        assert rows[0] == ["K0"]
        written += [row[0] for row in rows[1:]]
    assert sorted(written) == sorted(values)
    db.run('r(K0) :- &read_csv("out";header=1,columns="K0:STRING";K0). r(K0)?')
    assert sorted(db.get_table("r", 1).tuples()) == sorted((v,) for v in values)
    if not any(";" in v or "|" in v for v in values):
        # Detected alone, the quoted values stay whole too.
        db.run('d(K0) :- &read_csv("out";header=1;K0). d(K0)?')
        assert sorted(db.get_table("d", 1).tuples()) == sorted((v,) for v in values)
    shutil.rmtree("out")


WIDE_LINE = """
    import resource, sys, time
    # The budget of a small container: far less than a column per value costs.
    resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
    import zelkordb
    kind, size = sys.argv[1], int(sys.argv[2])
    # A row of about `size` bytes: values "1" and delimiters, or one value.
    unit = b"1," if kind == "values" else b"x"
    count = size // len(unit) - 1
    with open("wide.csv", "wb") as f:
        for _ in range(count // 65536):
            f.write(unit * 65536)
        f.write(unit * (count % 65536) + b"1\\n")
    db = zelkordb.db({"-t": "8"})
    db.run('keep(1). keep(X)?')
    start = time.time()
    try:
        db.run('p(A) :- &read_csv("wide.csv";;A). p(A)?')
        print("read")
    except RuntimeError as error:
        print(str(error).splitlines()[0])
    print(f"{time.time() - start:.2f}")
    # The peak of this process image only (ru_maxrss would carry the forking parent's over the exec).
    print(next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmHWM:")) // 1024)
    print(db.get_table("keep", 1).tuples())
"""


@pytest.mark.release_only
@pytest.mark.parametrize("kind,size,message", [
    ("values", 100 << 20, 'Maximum line size of 1048576 bytes exceeded! (file "wide.csv")'),
    ("one value", 100 << 20, 'Maximum line size of 1048576 bytes exceeded! (file "wide.csv")'),
    # Just below the limit: a table of one row of 524,288 columns, named by a few of them.
    ("values", 1 << 20, "Column A does not exist. Available columns: [column0, column1, column2, column3, "
                        "column4, column5, column6, column7, ... (524288 columns)]"),
])
def test_a_long_csv_line_under_detection_costs_memory_by_its_bytes(tmp_path, kind, size, message):
    script = tmp_path / "wide.py"
    script.write_text(textwrap.dedent(WIDE_LINE))
    result = subprocess.run([sys.executable, str(script), kind, str(size)], capture_output=True, text=True,
                            timeout=120, cwd=tmp_path, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert result.returncode == 0, result.stderr[-2000:]
    error, seconds, peak_mib, kept = result.stdout.strip().splitlines()[-4:]
    assert error == message
    assert kept == "[(1,)]"
    # Peak resident memory of the whole process, interpreter and module included.
    assert int(peak_mib) < 400, (seconds, peak_mib)
    print(f"{kind} {size} bytes: {seconds} s, peak {peak_mib} MiB")
