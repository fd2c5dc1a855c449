"""A file of nothing but its header line holds no value, so it leaves every column's type to the other files of
the read, whether it is listed first or later. Listed first, its names counted as values and made every column
STRING."""
import pytest
import zelkordb

DATA = "X,T,B\n1,2020-01-02 03:04:05,true\n2,1969-12-31 23:59:59.5,FALSE\n"
# The values of DATA as tuples() gives them: BIGINT, and the timestamps and booleans as the texts they are.
ROWS = [(1, "2020-01-02 03:04:05", "true"), (2, "1969-12-31 23:59:59.5", "FALSE")]


@pytest.mark.parametrize("threads", ["1", "8"])
@pytest.mark.parametrize("names", [("a.csv", "b.csv"), ("b.csv", "a.csv")], ids=["header-only first", "header-only last"])
def test_a_header_only_file_leaves_the_types_to_the_other_files(tmp_path, threads, names):
    header_only, data = names
    (tmp_path / "in").mkdir()
    (tmp_path / "in" / header_only).write_text("X,T,B\n")
    (tmp_path / "in" / data).write_text(DATA)
    db = zelkordb.db({"-t": threads})
    db.run(f'p(X,T,B) :- &read_csv("{tmp_path / "in"}"; header=1; X,T,B). p(X,T,B)?')
    table = db.get_table("p", 3)
    assert sorted(table.tuples()) == ROWS
    assert [str(t) for t in table.to_df().dtypes] == ["int64", "object", "object"]
