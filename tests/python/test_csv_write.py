"""Writing CSV files that other programs read back: Python's csv module, pandas and "&read_csv"."""
import csv
import glob
import os
import re

import pandas as pd
import pytest

import zelkordb


OWN_NAME = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}_[0-9]+\.csv$")


def run(program, threads=2):
    db = zelkordb.db({"-t": str(threads)})
    db.run(program)
    return db


def error_of(program):
    with pytest.raises(RuntimeError) as error:
        run(program)
    return str(error.value)


def output_files(directory):
    return sorted(f for f in os.listdir(directory) if OWN_NAME.match(f))


def only_output(directory):
    files = output_files(directory)
    assert len(files) == 1, files
    return open(os.path.join(directory, files[0]), newline="").read()


def all_files(root="."):
    return sorted(os.path.relpath(os.path.join(d, f), root) for d, _, fs in os.walk(root) for f in fs)


def test_default_output_is_a_directory_of_own_files():
    run('p(1,"a"). p(2,"b"). &write_csv("out";;X,Y) :- p(X,Y).', threads=1)
    text = only_output("out")
    assert text.splitlines()[0] == "X,Y"
    assert sorted(text.splitlines()[1:]) == ["1,a", "2,b"]


@pytest.mark.parametrize("value,params,expected", [
    ("a,b", "", '"a,b"'),
    ('say "hi"', "", '"say ""hi"""'),
    ('say "hi"', 'escape="\\"', '"say \\"hi\\""'),
    ("a\\b", 'escape="\\"', "a\\b"),
    ("a\\,b", 'escape="\\"', '"a\\\\,b"'),
    ("l1\nl2", "", '"l1\nl2"'),
    ("x\ry", "", '"x\ry"'),
    ("plain", 'sep=";"', "plain"),
    ("", "", '""'),
    # Every delimiter that detection tries is quoted, whichever delimiter is written.
    ("a;b", "", '"a;b"'),
    ("a|b", "", '"a|b"'),
    ("a\tb", "", '"a\tb"'),
    ("a,b", 'sep=";"', '"a,b"'),
    ("a;b", 'sep="|"', '"a;b"'),
    ("a;b", "quote=\"'\"", "'a;b'"),
    # Without a quote character only the written delimiter and line breaks would need one.
    ("a;b|c\td", 'quote=""', "a;b|c\td"),
])
def test_value_bytes(value, params, expected):
    db = zelkordb.db({"-t": "1"})
    db.load_df(pd.DataFrame({"s": [value]}), "t")
    db.run(f'&write_csv("out";{params};X) :- t(X).')
    assert only_output("out") == "X\n" + expected + "\n"


def test_numbers_dates_and_markers():
    db = zelkordb.db({"-t": "1"})
    frame = pd.DataFrame({"i": pd.array([2147483647, 7], dtype="int32"), "d": [1.5, 1e-07],
                          "e": [0.1234567, float("inf")], "t": pd.to_datetime(["2024-01-31", "2024-02-01"])})
    db.load_df(frame, "f")
    db.run('&write_csv("out";;I,D,E) :- f(I,D,E,T).')
    lines = only_output("out").splitlines()
    assert lines[0] == "I,D,E"
    assert sorted(lines[1:]) == ["2147483647,1.5,0.1234567", "7,1e-07,inf"]


def test_everything_written_reads_back_identically():
    texts = ["a,b", 'say "hi"', "l1\nl2", "x\ry", "", "plain", '"', "tab\there", ",", "  lead"]
    frame = pd.DataFrame({"k": list(range(len(texts))), "s": texts, "v": [i / 7 for i in range(len(texts))]})
    db = zelkordb.db({"-t": "2"})
    db.load_df(frame, "t")
    db.run('&write_csv("out";single_file=1;K,S,V) :- t(K,S,V).')
    with open("out.csv", newline="") as f:
        rows = list(csv.reader(f))
    assert rows[0] == ["K", "S", "V"]
    assert sorted((int(k), s, float(v)) for k, s, v in rows[1:]) == list(zip(frame.k, frame.s, frame.v))
    back = pd.read_csv("out.csv", dtype=str, keep_default_na=False)
    assert sorted(back["S"]) == sorted(texts)
    db.run('r(K,S,V) :- &read_csv("out.csv";;K,S,V). r(K,S,V)?')
    got = db.get_table("r", 3).to_df(["k", "s", "v"]).sort_values("k").reset_index(drop=True)
    pd.testing.assert_frame_equal(got, frame)


# Every delimiter that "&read_csv" detection tries.
DETECTED_DELIMITERS = [",", "|", ";", "\t"]


def candidate_values(char):
    """Texts holding the character at the start, in the middle, at the end, alone, twice, beside the quotes and the
    escape that detection also tries."""
    fixed = [char, char * 2, f"{char}start", f"mid{char}dle", f"end{char}", f'say "{char}"', f"it's{char}",
             f"'{char}'", f"back\\{char}", "plain"]
    return fixed + [f"{i}{char}{i}" if i % 2 else f"{char}{i}" for i in range(20000)]


def written_files(target, single_file):
    return [target] if single_file else [os.path.join(target, f) for f in output_files(target)]


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("single_file", [False, True], ids=["folder", "single_file"])
@pytest.mark.parametrize("width", [1, 2], ids=["one_column", "two_columns"])
@pytest.mark.parametrize("char", DETECTED_DELIMITERS, ids=["comma", "pipe", "semicolon", "tab"])
def test_a_delimiter_inside_values_reads_back_with_detection(char, width, single_file, threads):
    values = candidate_values(char)
    columns = ["K0", "K1"][:width]
    frame = pd.DataFrame({"k0": values, "k1": list(range(len(values)))}).iloc[:, :width]
    expected = sorted(frame.itertuples(index=False, name=None))
    db = zelkordb.db({"-t": str(threads)})
    db.load_df(frame, "t")
    names = ",".join(columns)
    target = "out.csv" if single_file else "out"
    db.run(f'&write_csv("{target}";{"single_file=1" if single_file else ""};{names}) :- t({names}).')
    by_python = []
    for path in written_files(target, single_file):
        with open(path, newline="") as f:
            rows = list(csv.reader(f))
        assert rows[0] == columns
        by_python += [tuple(row) for row in rows[1:]]
    assert sorted(by_python) == sorted(tuple(map(str, row)) for row in expected)
    db.run(f'r({names}) :- &read_csv("{target}";header=1;{names}). r({names})?')
    assert sorted(db.get_table("r", width).tuples()) == expected


def test_parameter_errors_and_options():
    assert error_of('p(1,2). &write_csv("out";sep=";;";X,Y) :- p(X,Y).') == (
        "Error, multi bytes delimiter currently not supported :(.")
    assert error_of('p(1,2,3). &write_csv("out";columns="a,,b";X,Y,Z) :- p(X,Y,Z).') == (
        "Error, names from columns configuration does not match number of variables in external atom!")
    assert error_of('p(1,2). &write_csv("out";single_file=1,partitions="X";X,Y) :- p(X,Y).') == (
        "Error, you cannot set single file and partitions :( .")
    assert error_of('p(1,2). &write_csv("out";partitions="Z";X,Y) :- p(X,Y).') == (
        "Error partition column Z does not exist.")
    assert not os.path.exists("out"), "a failed bind creates nothing"
    run('p(1,2). &write_csv("o1";sep=";",header=0;X,Y) :- p(X,Y).')
    assert only_output("o1") == "1;2\n"
    run('p(1,2). &write_csv("o2";columns="a,,b";X,Y) :- p(X,Y).')
    assert only_output("o2") == "a,b\n1,2\n"


def test_modes(capfd):
    run('p(1). &write_csv("out";;X) :- p(X).')
    run('p(2). &write_csv("out";mode="APPEND";X) :- p(X).')
    assert len(output_files("out")) == 2
    db = zelkordb.db({"-t": "1"})
    with pytest.raises(RuntimeError) as error:
        db.run('p(3). &write_csv("out";mode="bogus";X) :- p(X).')
    assert str(error.value).startswith('Error, &write_csv: mode expects overwrite or append, got "bogus".')
    assert len(output_files("out")) == 2, "an unknown mode writes and removes nothing"
    run('p(3). &write_csv("out";;X) :- p(X).')
    assert [only_output("out")] == ["X\n3\n"]
    for path in ["out/data.csv", "out/data"]:
        run('p(1). &write_csv("' + path + '";single_file=1;X) :- p(X).')
        assert open("out/data.csv").read() == "X\n1\n"
    run('p(2). &write_csv("out/data";single_file=1,mode="append";X) :- p(X).')
    assert open("out/data.csv").read() == "X\n1\n2\n"


def test_partitions_keep_rows_one_level_down():
    run('p("eu",1). p("us",2). p("a/b",3). p("..",4). &write_csv("out";partitions="R";R,V) :- p(R,V).', threads=4)
    assert output_files("out") == []
    assert sorted(os.listdir("out")) == ["R=%2E%2E", "R=a%2Fb", "R=eu", "R=us"]
    assert only_output("out/R=eu") == "R,V\neu,1\n"
    assert only_output("out/R=a%2Fb") == "R,V\na/b,3\n"


def test_no_rows_leaves_one_header_file_and_explain_nothing():
    run('p(1). &write_csv("out";;X) :- p(X), X > 5.')
    assert only_output("out") == "X\n"
    db = zelkordb.db({"-t": "1"})
    db.explain('p(1). &write_csv("plan";;X) :- p(X).')
    assert not os.path.exists("plan")


def test_overwrite_removes_only_its_own_earlier_files():
    os.makedirs("out/sub")
    os.makedirs("out1")
    for name in ["out/notes.txt", "out/keep.csv", "out/sub/x.csv", "out1/y.csv"]:
        open(name, "w").write("mine")
    run('p(1). &write_csv("out";;X) :- p(X).')
    first = output_files("out")
    run('p(2). &write_csv("out";;X) :- p(X).')
    second = output_files("out")
    assert len(second) == 1 and second != first
    assert all_files() == sorted(["out/notes.txt", "out/keep.csv", "out/sub/x.csv", "out1/y.csv", "zkdb.log",
                                  "out/" + second[0]])
    assert not glob.glob("**/*.tmp", recursive=True, include_hidden=True)


def test_paths_are_literal_and_tilde_is_home(monkeypatch, temp_cwd):
    os.makedirs("out1")
    open("out1/y.csv", "w").write("mine")
    run('p(1). &write_csv("out[1]";;X) :- p(X).')
    assert len(output_files("out[1]")) == 1
    assert os.listdir("out1") == ["y.csv"]
    home = temp_cwd / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    run('p(1). &write_csv("~/res";;X) :- p(X).')
    assert len(output_files(str(home / "res"))) == 1
    assert not os.path.exists("~")


def test_end_to_end_through_pandas():
    frame = pd.DataFrame({"id": [1, 2, 3], "name": ["Ann", "Bo, Jr.", 'say "hi"\nbye'], "score": [1.5, 2.0, 3.25]})
    frame.to_csv("people.csv", index=False)
    db = zelkordb.db({"-t": "4"})
    db.run('p(ID,NAME,SCORE) :- &read_csv("people.csv";;ID,NAME,SCORE). '
           '&write_csv("out.csv";single_file=1;ID,NAME,SCORE) :- p(ID,NAME,SCORE). p(ID,NAME,SCORE)?')
    got = db.get_table("p", 3).to_df(["id", "name", "score"]).sort_values("id").reset_index(drop=True)
    pd.testing.assert_frame_equal(got, frame)
    back = pd.read_csv("out.csv").sort_values("ID").reset_index(drop=True)
    pd.testing.assert_frame_equal(back, frame.set_axis(["ID", "NAME", "SCORE"], axis=1))
