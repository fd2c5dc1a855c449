"""A #min or #max of a uint64 frame column meets signed values none negative in one head: the head becomes uint64
and keeps every value, as a copy of the column does, instead of being planned int64 and refusing the value above
2^63 - 1 as "negative values and values above 9223372036854775807" when it is stored."""
import numpy as np
import pandas as pd
import pytest

import zelkordb
from conftest import OWN_JOURNAL

BIG = 2 ** 63 + 3


def frame(dtype, *columns):
    return pd.DataFrame({"c%d" % i: np.array(values, dtype=dtype) for i, values in enumerate(columns)})


# (label, frames loaded: alias -> frame, program, head, its rows)
CASES = [
    ("max into a stored int64 column", {"t": frame(np.int64, [1]), "u": frame(np.uint64, [BIG, 1])},
     "t(C) :- C = #max{X : u(X)}. t(X)?", "t", [(1,), (BIG,)]),
    ("min into a stored int64 column", {"t": frame(np.int64, [1]), "u": frame(np.uint64, [BIG, BIG + 2])},
     "t(C) :- C = #min{X : u(X)}. t(X)?", "t", [(1,), (BIG,)]),
    ("max beside a copy of an int64 column", {"v": frame(np.int64, [1]), "u": frame(np.uint64, [BIG, 1])},
     "t(C) :- C = #max{X : u(X)}. t(X) :- v(X). t(X)?", "t", [(1,), (BIG,)]),
    ("max per group beside a copy", {"v": frame(np.int64, [1], [2]), "u": frame(np.uint64, [1, 1, 2], [BIG, 4, 5])},
     "t(G, C) :- v(G, _), C = #max{X : u(G, X)}. t(G, X) :- v(G, X). t(G, X)?", "t", [(1, 2), (1, BIG)]),
]


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("label,frames,program,head,rows", CASES, ids=[c[0] for c in CASES])
def test_min_max_of_uint64_meets_signed_values_none_negative(threads, label, frames, program, head, rows):
    db = zelkordb.db({"-t": str(threads)})
    for alias, loaded in frames.items():
        db.load_df(loaded, alias)
    db.run(program)
    table = db.get_table(head, len(rows[0]))
    assert sorted(table.tuples()) == rows
    assert str(table.to_df().dtypes.iloc[-1]) == "uint64"



# A placing killed part way, in a folder moved before the engine next reads it: the journal knows its folder by its
# identity and names its files within it, so the moved folder is taken back, and the file a user has since put at
# the old path is never touched.
KILLED_IN_A_MOVED_FOLDER = [
    ("append", '&write_csv("d/s.csv";single_file=1,mode="append";X) :- q(X).'),
    ("overwrite", '&write_csv("d/s.csv";single_file=1;X) :- q(X). &write_csv("d/t.csv";single_file=1;X) :- q(X).'),
]


@pytest.mark.parametrize("label,killed", KILLED_IN_A_MOVED_FOLDER, ids=[c[0] for c in KILLED_IN_A_MOVED_FOLDER])
def test_a_killed_placing_taken_back_in_a_moved_folder_leaves_the_old_path_alone(tmp_path, monkeypatch, label,
                                                                              killed):
    import os
    import signal

    from test_killed_placing import start

    monkeypatch.chdir(tmp_path)
    zelkordb.db({"-t": "1"}).run('q(1). q(2). &write_csv("d/s.csv";single_file=1;X) :- q(X). '
                                  '&write_csv("d/t.csv";single_file=1;X) :- q(X).')
    child = start(1, "q(3). q(4). q(5). " + killed, 1)
    child.communicate(timeout=120)
    assert child.returncode == -signal.SIGKILL
    assert OWN_JOURNAL in os.listdir("d")
    os.rename("d", "moved")
    os.mkdir("d")
    with open("d/s.csv", "w") as handle:
        handle.write("X\n100\n200\n300\n")
    db = zelkordb.db({"-t": "1"})
    db.run('r(X) :- &read_csv("moved/s.csv";;X). r(X)?')
    assert sorted(db.get_table("r", 1).tuples()) == [(1,), (2,)]
    assert sorted(os.listdir("moved")) == ["s.csv", "t.csv"]
    assert open("d/s.csv").read() == "X\n100\n200\n300\n"
