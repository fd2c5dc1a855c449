import gc
import subprocess
import sys
import weakref

import numpy as np
import pandas as pd
import pytest

import zelkordb
from conftest import module_env

LONG_ASCII = "a" * 40
NON_ASCII = "héllo wörld, longer than eleven bytes"


def test_table_after_removal_raises_and_sees_a_recreated_predicate():
    db = zelkordb.db()
    db.run("t(1, 2). t(X, Y)?")
    table = db.get_table("t", 2)
    db.remove_table("t", 2)
    for read in (table.tuples, table.to_df, lambda: len(table)):
        with pytest.raises(RuntimeError, match="^Predicate not found: t/2$"):
            read()
    assert (table.name, table.arity) == ("t", 2)
    db.run("t(5, 6). t(X, Y)?")
    assert table.tuples() == [(5, 6)]


def test_table_outlives_its_db():
    db = zelkordb.db()
    db.run('t(1, "x"). t(X, Y)?')
    table = db.get_table("t", 2)
    del db
    gc.collect()
    assert table.tuples() == [(1, "x")]
    assert table.to_df()["COL_1"].tolist() == ["x"]


def churn():
    # Reuses freed memory, so a dangling pointer would read garbage.
    return [("z" * 50 + str(i)) for i in range(200000)]


def test_loaded_strings_outlive_the_frame():
    db = zelkordb.db({"-t": "4"})
    frame = pd.DataFrame({"s": np.array([LONG_ASCII, NON_ASCII, 10**30] * 3000, dtype=object)})
    db.load_df(frame, "t")
    table = db.get_table("t", 1)
    del frame
    gc.collect()
    junk = churn()
    assert table.tuples()[:3] == [(LONG_ASCII,), (NON_ASCII,), (str(10**30),)]
    assert len(junk) == 200000


def test_strings_copied_by_a_rule_outlive_alias_and_frame():
    db = zelkordb.db({"-t": "4"})
    frame = pd.DataFrame({"s": np.array([LONG_ASCII, NON_ASCII, 10**30] * 3000, dtype=object)})
    db.load_df(frame, "src")
    db.run("copy(X) :- src(X). copy(X)?")
    db.remove_table("src", 1)
    del frame
    gc.collect()
    junk = churn()
    rows = db.get_table("copy", 1).tuples()
    assert sorted(set(rows)) == sorted({(LONG_ASCII,), (NON_ASCII,), (str(10**30),)})
    assert len(junk) == 200000


def test_facts_read_in_place_by_a_scan_do_not_follow_later_writes_to_the_frame():
    db = zelkordb.db({"-t": "2"})
    frame = pd.DataFrame({"a": np.arange(5000, dtype=np.int64)})
    db.load_df(frame, "src")
    db.run(f"t(A) :- &pandas_scan({id(frame)};;A). t(A)?")
    frame["a"].values[:] = 7
    assert sorted(db.get_table("t", 1).tuples()) == [(i,) for i in range(5000)]


SCANS_IN_PLACE = r"""
import sys
import numpy as np, pandas as pd
import zelkordb
frame = pd.DataFrame({"a": np.arange(2_000_000, dtype=np.int64)})
values = frame._mgr.blocks[0].values
values = values.base if values.base is not None else values
before = sys.getrefcount(values)
db = zelkordb.db({"-t": "8"})
db.load_df(frame, "src")
counts = []
for i in range(20):
    db.run(f"t{i}(A) :- &pandas_scan({id(frame)};;A), A >= 1999990. t{i}(A)?")
    counts.append(len(db.get_table(f"t{i}", 1)))
del db
print(counts == [10] * 20, before == sys.getrefcount(values))
"""


# Worker threads share what keeps a frame's buffer alive while their vectors read it in place: none of them may
# change a Python reference count, which only the interpreter lock's holder may. A lost count freed the array
# under the scan, or kept it for ever.
def test_scans_in_place_on_many_threads_keep_the_frame_alive_exactly():
    done = subprocess.run([sys.executable, "-c", SCANS_IN_PLACE], env=module_env(), capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split() == ["True", "True"]


def test_caller_frame_is_left_as_it_was():
    masked = pd.array([1, None, 3, None], dtype="Int32")
    frame = pd.DataFrame({"a": masked, "b": [1, 2, 3, 4], "c": ["x", "y", "z", "w"]})
    frame.columns = ["a", "a", "b c"]
    data_before = frame.iloc[:, 0].array._data.copy()
    labels_before = list(frame.columns)
    db = zelkordb.db({"-t": "2"})
    db.load_df(frame, "t")
    assert list(frame.columns) == labels_before
    np.testing.assert_array_equal(frame.iloc[:, 0].array._data, data_before)
    assert db.get_table("t", 3).tuples()[1] == (2147483647, 2, "y")


@pytest.mark.parametrize("how", ["removed", "failed"])
def test_frame_is_released(how):
    db = zelkordb.db()
    if how == "removed":
        frame = pd.DataFrame({"a": [1, 2]})
        db.load_df(frame, "t")
    else:
        class Bad:
            def __str__(self):
                raise ValueError("boom")
        frame = pd.DataFrame({"a": ["ok", Bad()]})
        with pytest.raises(ValueError):
            db.load_df(frame, "t")
    ref = weakref.ref(frame)
    del frame
    gc.collect()
    if how == "removed":
        assert ref() is not None
        db.remove_table("t", 1)
    gc.collect()
    assert ref() is None


class ForgetsBase(zelkordb.db):
    def __init__(self):
        pass


def test_subclass_that_forgets_the_base_constructor_is_refused_when_made():
    with pytest.raises(TypeError, match="__init__"):
        ForgetsBase()


@pytest.mark.parametrize("cls", [zelkordb.db, ForgetsBase], ids=["db", "subclass"])
@pytest.mark.parametrize("call", [
    lambda db: db.run("e(1)."),
    lambda db: db.sql("SELECT 1"),
    lambda db: db.explain("e(1)."),
    lambda db: db.run_file("x.dl"),
    lambda db: db.get_output_predicates(),
    lambda db: db.get_table("e"),
    lambda db: db.load_df(pd.DataFrame({"a": [1]}), "e"),
    lambda db: db.remove_table("e", 1),
], ids=["run", "sql", "explain", "run_file", "get_output_predicates", "get_table", "load_df", "remove_table"])
def test_db_whose_constructor_did_not_run_raises(cls, call):
    db = cls.__new__(cls)
    with pytest.raises(RuntimeError, match="^db is not initialised$"):
        call(db)
    del db
    assert zelkordb.db({"-t": "2"}).run("e(1). e(X)?") is None


@pytest.mark.parametrize("call", [
    lambda t: t.tuples(), lambda t: t.to_df(), lambda t: len(t), lambda t: t.name, lambda t: t.arity,
], ids=["tuples", "to_df", "len", "name", "arity"])
def test_table_whose_constructor_did_not_run_raises(call):
    table = zelkordb.PredicateTable.__new__(zelkordb.PredicateTable)
    with pytest.raises(RuntimeError, match="^PredicateTable is not initialised$"):
        call(table)
