"""A head that a UBIGINT column holding a value above 2^63 and a signed column of a file fill, where no value of the
file is negative: UBIGINT holds every row, wherever the reading atom stands in its body. Read after another atom,
the file is stored before the rule is planned and its values are known; read first, it streams, and the column
planned BIGINT before its values were known gives way to UBIGINT where the large value comes."""
import pathlib

import numpy as np
import pandas as pd
import pytest

import zelkordb

FLAGS = [{"-t": "1"}, {"-t": "8"}, {"-t": "1", "-d": ""}, {"-t": "8", "-d": ""}]
FLAG_IDS = [" ".join(f"{k}{v}" for k, v in f.items()) for f in FLAGS]

BIG = 2**63 + 5
# pos.csv and pos.parquet hold (A, B) = (1, 3), (2, 4), (2, 4): signed columns without a negative value.
FILE_ROWS = [(1, 3), (2, 4), (2, 4)]
CSV = '&read_csv("pos.csv"; columns_mapping="A:A;X:B"; A,X)'
PARQUET = '&read_parquet("pos.parquet"; columns_mapping="A:A;X:B"; A,X)'

# (id, the second rule's body, the X values it derives, once per row of the body); k holds 1 and 2.
CASES = [
    ("csv first", CSV + ", k(A)", [x for _, x in FILE_ROWS]),
    ("csv alone", CSV, [x for _, x in FILE_ROWS]),
    ("csv first, filtered", CSV + ", k(A), X > 3", [x for _, x in FILE_ROWS if x > 3]),
    ("parquet first", PARQUET + ", k(A)", [x for _, x in FILE_ROWS]),
]


@pytest.fixture
def files(tmp_path):
    pathlib.Path("pos.csv").write_text("A,B\n" + "".join("%d,%d\n" % row for row in FILE_ROWS))
    writer = zelkordb.db({})
    frame = pd.DataFrame({"A": np.array([a for a, _ in FILE_ROWS], dtype=np.int64),
                          "B": np.array([b for _, b in FILE_ROWS], dtype=np.int64)})
    writer.load_df(frame, "pos")
    writer.run('&write_parquet("pos.parquet"; single_file=1; A,B) :- pos(A,B).')
    return tmp_path


@pytest.mark.parametrize("flags", FLAGS, ids=FLAG_IDS)
@pytest.mark.parametrize("body,derived", [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_a_streamed_file_meets_ubigint_as_a_stored_one(files, flags, body, derived):
    db = zelkordb.db(flags)
    db.load_df(pd.DataFrame({"x": np.array([BIG], dtype=np.uint64)}), "p")
    db.run("k(1). k(2). r(X) :- p(X). r(X) :- %s. r(X)?" % body)
    rows = [BIG] + derived
    expected = sorted(set(rows)) if "-d" in flags else sorted(rows)
    assert sorted(x for (x,) in db.get_table("r", 1).tuples()) == expected
