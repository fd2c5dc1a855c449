"""A folder of drops is read with what the first file in the folder's own order (which is not sorted) gives: the
dialect and header that detection found in a CSV file, a Parquet file's columns. A later file that does not fit is
refused with the reader's text, the file that does not fit, and the file the read took them from, whichever of the
two is listed first."""
import os

import pytest

import zelkordb
from parquet_int64_writer import int32_column, write_parquet

GOOD = "id,name,amount\n1,ann,5\n2,bo,6\n"
SEMICOLONS = "id;name;amount\n3;cy;7\n"
EXTRA = "id,name,amount,note\n4,di,8,x\n"
LATE_EXTRA = "id,name,amount\n5,ed,9\n6,fa,10,x\n"

# (first file's text, second file's text, the line refused in the second, what the reader expected and got)
CASES = [
    (SEMICOLONS, GOOD, 1, "expected 3 values per row, but got 1."),
    (GOOD, SEMICOLONS, 1, "expected 3 values per row, but got 1."),
    (EXTRA, GOOD, 1, "expected 4 values per row, but got 3."),
    (GOOD, EXTRA, 1, "expected 3 values per row, but got more."),
]


def drops_in_listed_order(first_text, second_text):
    """Two drops whose texts go to the files in the order the folder lists them: the engine lists as readdir does."""
    os.mkdir("drops")
    for name in ("good.csv", "odd.csv"):
        open(os.path.join("drops", name), "w").close()
    first, second = os.listdir("drops")
    for name, text in ((first, first_text), (second, second_text)):
        with open(os.path.join("drops", name), "w") as f:
            f.write(text)
    return first, second


def refusal(threads, source):
    db = zelkordb.db({"-t": str(threads)})
    with pytest.raises(RuntimeError) as error:
        if source == "sql":
            db.sql("SELECT d.ID, d.AMOUNT FROM 'drops' AS d", alias="got")
        else:
            db.run('got(ID, AMOUNT) :- &read_csv("drops";;ID, AMOUNT).')
    return str(error.value).splitlines()[0]


@pytest.mark.parametrize("source", ["read_csv", "sql"])
@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("first_text, second_text, line, reason", CASES)
def test_a_drop_that_does_not_fit_is_named_with_the_drop_detection_read(first_text, second_text, line, reason,
                                                                        threads, source):
    first, second = drops_in_listed_order(first_text, second_text)
    assert refusal(threads, source) == (
        f'Error on line {line} : {reason} (file "drops/{second}", read with the dialect and header found in '
        f'"drops/{first}")')


@pytest.mark.parametrize("threads", [1, 8])
def test_a_bad_row_after_a_header_that_fits_names_only_its_file(threads):
    first, second = drops_in_listed_order(GOOD, LATE_EXTRA)
    assert refusal(threads, "read_csv") == (
        f'Error on line 3 : expected 3 values per row, but got more. (file "drops/{second}")')


def test_a_file_read_alone_or_with_its_columns_given_names_only_itself():
    os.mkdir("drops")
    with open("drops/a.csv", "w") as f:
        f.write(LATE_EXTRA)
    db = zelkordb.db({"-t": "1"})
    with pytest.raises(RuntimeError) as error:
        db.run('got(ID) :- &read_csv("drops";;ID).')
    assert str(error.value).splitlines()[0] == (
        'Error on line 3 : expected 3 values per row, but got more. (file "drops/a.csv")')
    with open("drops/b.csv", "w") as f:
        f.write(SEMICOLONS)
    # With detection off the columns come from the atom, not from a file: only the file refused is named.
    db = zelkordb.db({"-t": "1"})
    with pytest.raises(RuntimeError) as error:
        db.run('got(ID) :- &read_csv("drops/b.csv";auto_detect=0,header=1,sep=",",'
               'columns="ID:BIGINT;NAME:STRING;AMOUNT:BIGINT";ID).')
    assert str(error.value).splitlines()[0] == (
        'Error on line 1 : expected 3 values per row, but got 1. (file "drops/b.csv")')


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("wide_first", [True, False])
def test_a_parquet_drop_of_other_columns_is_named_with_the_first_drop(wide_first, threads):
    os.mkdir("drops")
    for name in ("a.parquet", "b.parquet"):
        write_parquet(os.path.join("drops", name), [int32_column("ID", [1])])
    first, second = os.listdir("drops")
    wide = [int32_column("ID", [2]), int32_column("NOTE", [3])]
    write_parquet(os.path.join("drops", first if wide_first else second), wide)
    counts = (2, 1) if wide_first else (1, 2)
    db = zelkordb.db({"-t": str(threads)})
    with pytest.raises(RuntimeError) as error:
        db.run('got(ID) :- &read_parquet("drops";;ID). got(ID)?')
    assert str(error.value).splitlines()[0] == (
        f'Failed to read Parquet file "drops/{second}": column count mismatch: {counts[1]} columns, but the '
        f'original file "drops/{first}" has {counts[0]}')
