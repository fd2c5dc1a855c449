"""&read_parquet and &write_parquet from Python, over files of independent writers (tests/data/parquet)."""

import json
import re
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import zelkordb
from parquet_int64_writer import decimal_column, int32_column, write_parquet



DATA = Path(__file__).resolve().parents[1] / "data" / "parquet"
BUILD = Path(zelkordb.__file__).resolve().parent.parent

MARKERS = {"BOOLEAN": 255, "TINYINT": 2**7 - 1, "SMALLINT": 2**15 - 1, "INTEGER": 2**31 - 1, "BIGINT": 2**63 - 1, "UTINYINT": 255, "USMALLINT": 65535,
           "UINTEGER": 2**32 - 1, "UBIGINT": 2**64 - 1, "DATE": 2**31 - 1, "TIMESTAMP": 2**63 - 1}


def expected_table():
    fixtures = []
    for line in (DATA / "expected.tsv").read_text().splitlines():
        kind, *fields = line.split("\t")
        if kind == "file":
            fixtures.append({"file": fields[0], "error": None, "rows": []})
        elif kind == "error":
            fixtures[-1]["error"] = fields[0]
        elif kind in ("names", "types"):
            fixtures[-1][kind] = fields
        elif kind == "row":
            fixtures[-1]["rows"].append(fields)
    return fixtures


def tuple_value(type_name, text):
    """The value tuples() gives for a cell written in expected.tsv's storage form."""
    null = text == "\\N"
    decimal = re.fullmatch(r"DECIMAL\((\d+),(\d+)\)", type_name)
    if decimal:
        width, scale = int(decimal.group(1)), int(decimal.group(2))
        stored = (2**15 - 1 if width < 5 else 2**31 - 1 if width < 10 else 2**63 - 1) if null else int(text)
        return stored / 10**scale
    if type_name == "STRING":
        return "" if null else text
    if type_name == "FLOAT":
        return float(np.finfo(np.float32).max) if null else float(np.float32(text))
    if type_name == "DOUBLE":
        return float(np.finfo(np.float64).max) if null else float(text)
    value = MARKERS[type_name] if null else int(text)
    return str(value) if type_name in ("BOOLEAN", "DATE", "TIMESTAMP") else value


def read_program(path, names, head="p"):
    variables = ",".join(f"V{i}" for i in range(len(names)))
    mapping = "; ".join(f"V{i}: {name.upper()}" for i, name in enumerate(names))
    return f'{head}({variables}) :- &read_parquet("{path}"; columns_mapping="{mapping}";{variables}). {head}({variables})?'


@pytest.mark.parametrize("fixture", expected_table(), ids=lambda fixture: fixture["file"])
def test_peer_files_read_as_the_table_says(fixture):
    db = zelkordb.db({"-t": "4"})
    path = DATA / fixture["file"]
    if fixture["error"]:
        with pytest.raises(RuntimeError, match=re.escape(fixture["error"])):
            db.run(read_program(path, fixture["names"]))
        return
    db.run(read_program(path, fixture["names"]))
    expected = sorted(tuple(tuple_value(t, v) for t, v in zip(fixture["types"], row)) for row in fixture["rows"])
    assert sorted(db.get_table("p", len(fixture["names"])).tuples()) == expected


def peers(*arguments):
    if not shutil.which("node") or not shutil.which("npm"):
        pytest.skip("node and npm are needed to run the peer readers")
    result = subprocess.run([str(DATA / "peers.sh"), str(BUILD), *arguments], capture_output=True, text=True,
                            timeout=300)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def test_people_read_filtered_and_written_back(tmp_path):
    db = zelkordb.db({"-t": "4"})
    db.run(f'p(ID,NAME,BORN,OK) :- &read_parquet("{DATA}/people_zstd.parquet";;ID,NAME,BORN,OK), ID >= 2. '
           'p(A,B,C,D)?')
    df = db.get_table("p", 4).to_df(["id", "name", "born", "ok"]).sort_values("id").reset_index(drop=True)
    assert list(df["id"]) == [2, 3]
    assert list(df["name"]) == ["", "ccc"]
    assert pd.isna(df["born"][0]) and df["born"][1] == pd.Timestamp("2024-01-02")
    assert str(df["ok"].dtype) == "boolean"
    assert pd.isna(df["ok"][0]) and not df["ok"][1]

    out = tmp_path / "out"
    db.run(f'&write_parquet("{out}"; codec="GZIP"; ID,NAME,BORN,OK) :- p(ID,NAME,BORN,OK).')
    files = sorted(str(f) for f in out.glob("*.parquet"))
    assert len(files) >= 1 and not list(out.glob("*.tmp"))
    rows = [row for file_rows in peers("read_with_peers.mjs", *files).values() for row in file_rows]
    assert sorted(rows, key=str) == sorted([["2", "", None, None], ["3", "ccc", "1704153600000000", "false"]],
                                           key=str)


def test_a_folder_reads_every_parquet_file_below_it_and_home_is_expanded(tmp_path, monkeypatch):
    (tmp_path / "d" / "deeper").mkdir(parents=True)
    shutil.copy(DATA / "sequence_stats.parquet", tmp_path / "d" / "a.parquet")
    shutil.copy(DATA / "sequence_nostats.parquet", tmp_path / "d" / "deeper" / "b.parquet")
    (tmp_path / "d" / "note.txt").write_text("not parquet")
    db = zelkordb.db({"-t": "4"})
    db.run(f'r(X) :- &read_parquet("{tmp_path}/d";;X). r(X)?')
    assert sorted(db.get_table("r", 1).tuples()) == sorted([(i,) for i in range(4500)] * 2)
    monkeypatch.setenv("HOME", str(tmp_path))
    db = zelkordb.db({"-t": "2"})
    db.run('h(X) :- &read_parquet("~/d/a.parquet";;X), X < 3. h(X)?')
    assert sorted(db.get_table("h", 1).tuples()) == [(0,), (1,), (2,)]


@pytest.mark.parametrize("program, message", [
    ('r(X) :- &read_parquet("{f}"; columns_mapping="X: price";X). r(X)?',
     "Column price does not exist. Avaliable columns: [ID, NAME, BORN, OK]"),
    ('r(X) :- &read_parquet("{d}/none_here";;X). r(X)?', "No files found in the folder: {d}/none_here"),
    ('r(X) :- &read_parquet("{d}/*.nothing";;X). r(X)?', "No files found that match the pattern: {d}/*.nothing"),
])
def test_read_errors_are_clear(program, message):
    db = zelkordb.db({"-t": "1"})
    f = DATA / "people_zstd.parquet"
    with pytest.raises(RuntimeError, match=re.escape(message.format(d=DATA, f=f))):
        db.run(program.format(d=DATA, f=f))


def test_a_decimal_wider_than_the_engine_holds_is_refused_naming_the_column_and_what_to_do(tmp_path):
    """A SUM of a DECIMAL written by DuckDB is DECIMAL(38, s), stored as FIXED_LEN_BYTE_ARRAY. The refusal names
    the file, the column, its precision, the widest the engine holds and what to write instead; the file's schema
    is refused as a whole, so the INT column cannot be read alone either. Of 18 digits the same column reads."""
    wide = tmp_path / "sums.parquet"
    write_parquet(str(wide), [decimal_column("total", 30, 2, [12345, -250, None]), int32_column("id", [1, 2, 3])])
    message = (f'Failed to read Parquet file "{wide}": column "total" is DECIMAL(30,2), wider than the 18 digits of '
               "the widest DECIMAL this engine holds: cast it to DOUBLE or to a DECIMAL of at most 18 digits before "
               "writing the file")
    db = zelkordb.db({"-t": "2"})
    for request in (lambda: db.run(f'r(ID) :- &read_parquet("{wide}";;ID). r(X)?'),
                    lambda: db.run(f'r(ID, TOTAL) :- &read_parquet("{wide}";;ID, TOTAL). r(X, Y)?'),
                    lambda: db.sql(f"SELECT s.id FROM '{wide}' AS s")):
        with pytest.raises(RuntimeError) as refused:
            request()
        assert str(refused.value).split("\n")[0] == message
    narrow = tmp_path / "narrow.parquet"
    write_parquet(str(narrow), [decimal_column("total", 18, 2, [12345, -250]), int32_column("id", [1, 2])])
    db.run(f'n(ID, TOTAL) :- &read_parquet("{narrow}";;ID, TOTAL). n(X, Y)?')
    assert sorted(db.get_table("n", 2).tuples()) == [(1, 123.45), (2, -2.5)]


def test_columns_are_found_by_normalized_name_or_mapping():
    db = zelkordb.db({"-t": "1"})
    db.run(f'a(NAME) :- &read_parquet("{DATA}/people_zstd.parquet";;NAME). a(X)? '
           f'b(X) :- &read_parquet("{DATA}/people_zstd.parquet"; columns_mapping="X: NAME";X). b(X)?')
    assert sorted(db.get_table("a", 1).tuples()) == sorted(db.get_table("b", 1).tuples()) == [("",), ("ann",),
                                                                                             ("ccc",)]


def test_many_row_groups_at_eight_threads_give_each_row_once(tmp_path):
    db = zelkordb.db({"-t": "8"})
    db.run(f'r(X) :- &read_parquet("{DATA}/sequence_nostats.parquet";;X). r(X)?')
    assert sorted(db.get_table("r", 1).tuples()) == [(i,) for i in range(4500)]


def test_statistics_skip_row_groups_without_changing_the_result():
    for name in ("sequence_stats", "sequence_nostats"):
        db = zelkordb.db({"-t": "4"})
        db.run(f'r(X) :- &read_parquet("{DATA}/{name}.parquet";;X), X >= 3500. r(X)?')
        assert sorted(db.get_table("r", 1).tuples()) == [(i,) for i in range(3500, 4500)]


def test_writes_at_eight_threads_add_up_and_read_back(tmp_path):
    out = tmp_path / "out"
    db = zelkordb.db({"-t": "8"})
    db.run(f'n(X) :- &read_parquet("{DATA}/sequence_nostats.parquet";;X). '
           f'&write_parquet("{out}"; codec="SNAPPY"; X) :- n(X).')
    db.run(f'm(X) :- &read_parquet("{out}";;X). m(X)?')
    assert sorted(db.get_table("m", 1).tuples()) == [(i,) for i in range(4500)]
    # Overwrite replaces this pass's earlier files, never other .parquet files or deeper ones.
    (out / "keep.parquet").write_bytes((DATA / "people_zstd.parquet").read_bytes())
    (out / "sub").mkdir()
    shutil.copy(DATA / "people_zstd.parquet", out / "sub" / "x.parquet")
    before = {f.name for f in out.glob("*_*.parquet")}
    db = zelkordb.db({"-t": "8"})
    db.run(f'n(X) :- &read_parquet("{DATA}/sequence_nostats.parquet";;X). &write_parquet("{out}";; X) :- n(X).')
    after = {f.name for f in out.glob("*_*.parquet")}
    assert before and after and not (before & after)
    assert (out / "keep.parquet").exists() and (out / "sub" / "x.parquet").exists()


def test_single_file_names_one_file_and_no_rows_give_a_valid_file(tmp_path):
    for target in ("out/data.parquet", "out/data"):
        db = zelkordb.db({"-t": "4"})
        db.run(f'n(X) :- &read_parquet("{DATA}/sequence_stats.parquet";;X), X < 10. '
               f'&write_parquet("{tmp_path}/{target}"; single_file=1; X) :- n(X).')
        assert sorted(p.name for p in (tmp_path / "out").iterdir()) == ["data.parquet"]
        db.run(f'm(X) :- &read_parquet("{tmp_path}/out/data.parquet";;X). m(X)?')
        assert sorted(db.get_table("m", 1).tuples()) == [(i,) for i in range(10)]
    db = zelkordb.db({"-t": "4"})
    db.run(f'n(X) :- &read_parquet("{DATA}/sequence_stats.parquet";;X), X < 0. '
           f'&write_parquet("{tmp_path}/empty";; X) :- n(X).')
    for file in (tmp_path / "empty").glob("*.parquet"):
        db.run(f'e(X) :- &read_parquet("{file}";;X). e(X)?')
        assert db.get_table("e", 1).tuples() == []


@pytest.mark.parametrize("facts, dtype", [
    ("n(1). n(2).", "uint8"),
    ("n(0). n(60000).", "uint16"),
    ("n(7). n(4000000000).", "uint32"),
    ("n(3). n(18446744073709551614).", "uint64"),
])
@pytest.mark.parametrize("threads", ["1", "8"])
def test_unsigned_literals_are_written_and_read_back_unsigned(tmp_path, facts, dtype, threads):
    """A program's own small literals are unsigned: they are written, and read back as the same type."""
    db = zelkordb.db({"-t": threads})
    db.run(f'{facts} &write_parquet("{tmp_path}/out";;X) :- n(X). n(X)?')
    written = sorted(db.get_table("n", 1).tuples())
    assert db.get_table("n", 1).to_df(["x"]).dtypes["x"] == dtype
    db.run(f'back(X) :- &read_parquet("{tmp_path}/out";;X). back(X)?')
    assert sorted(db.get_table("back", 1).tuples()) == written
    assert db.get_table("back", 1).to_df(["x"]).dtypes["x"] == dtype


@pytest.mark.parametrize("parameters, message", [
    ('columns="A"', "Error, names from columns configuration does not match number of variables in external atom!"),
    ('single_file=1, mode="append"', "Error, append is not supported for a single Parquet file."),
])
def test_write_errors_are_raised_before_any_file_exists(tmp_path, parameters, message):
    db = zelkordb.db({"-t": "2"})
    with pytest.raises(RuntimeError, match=re.escape(message)):
        db.run(f'n(ID, NAME) :- &read_parquet("{DATA}/people_zstd.parquet";;ID, NAME). '
               f'&write_parquet("{tmp_path}/out"; {parameters}; ID, NAME) :- n(ID, NAME).')
    assert not (tmp_path / "out").exists() or not list((tmp_path / "out").iterdir())


def test_unrecognised_mode_and_a_codec_in_lower_case_are_refused_leaving_the_earlier_output(tmp_path):
    db = zelkordb.db({"-t": "2"})
    db.run(f'n(ID) :- &read_parquet("{DATA}/people_zstd.parquet";;ID). '
           f'&write_parquet("{tmp_path}/out"; ; ID) :- n(ID).')
    earlier = {path.name: path.read_bytes() for path in (tmp_path / "out").iterdir()}
    # A misspelt append must not be taken as an overwrite, which would remove the earlier files.
    with pytest.raises(RuntimeError, match=re.escape('mode expects overwrite or append, got "Apend".')):
        db.run(f'n(ID) :- &read_parquet("{DATA}/people_zstd.parquet";;ID). '
               f'&write_parquet("{tmp_path}/out"; codec="SNAPPY", mode="Apend"; ID) :- n(ID).')
    assert {path.name: path.read_bytes() for path in (tmp_path / "out").iterdir()} == earlier
    refusal = 'codec expects UNCOMPRESSED, SNAPPY, GZIP or ZSTD, got "snappy".'
    with pytest.raises(RuntimeError, match=re.escape(refusal)):
        db.run(f'n(ID) :- &read_parquet("{DATA}/people_zstd.parquet";;ID). '
               f'&write_parquet("{tmp_path}/out"; codec="snappy"; ID) :- n(ID).')
