"""Detection of files whose double quotes are text: where no value of a file is quoted as a whole, a value that
opens with a quoted word (`"Red" wine glass`, `"6" tall`) is read as written, the file split at its delimiter
as Python's csv module splits it with quoting off. A header that ends in an opening quote reads with the dialect
its rows share, never as one column of whole lines. Where other values are quoted as a whole, a line that breaks
the quoting is refused with the line Python's strict reader names."""
import csv

import pytest

import zelkordb

from conftest import python_refusal_line


def rows_of(sep, lines):
    return "".join(line.replace(",", sep) + "\n" for line in lines)


ITEMS = ["plate,12", "bowl,3", "cup,9", "tray,1", "jug,5"]
SEPARATORS = [(",", "comma"), (";", "semicolon"), ("\t", "tab")]

# (name, lines with "," for the delimiter, the column names, of which the rule reads those that are variables)
AS_TEXT = [
    ("a quoted word opens a value on line 2", ["item,qty", '"Red" wine glass,4'] + ITEMS, ["ITEM", "QTY"]),
    ("a quoted number and a word", ["item,n", '"6" tall,1'] + ITEMS + ['12" wide,3'], ["ITEM", "N"]),
    ("quoted words on several lines", ["item,qty"] + ITEMS + ['"Blue" mug,7', 'big "Green" pot,2', '"A" "B",1'],
     ["ITEM", "QTY"]),
    ("every row opens with a quoted word", ["id,said"] + [f'{i},"w{i}" said x' for i in range(30)], ["ID", "SAID"]),
    ("a header name opens with a quoted word", ['"id" no,name'] + [f"{i},n{i}" for i in range(20)],
     ["ID_NO", "NAME"]),
    # The quote of the header never closes: it is text too, the file neither one column nor one long value.
    ("a header ending in an opening quote", ['id,value,"'] + [f"{i},{i * 2},x{i}" for i in range(40)],
     ["ID", "VALUE", "_"]),
    ("a header whose last name opens with a quote", ['id,value,"note'] + [f"{i},{i * 2},n{i}" for i in range(40)],
     ["ID", "VALUE", "NOTE"]),
]


def python_split(path, sep):
    with open(path, newline="", encoding="utf-8") as f:
        return [row for row in csv.reader(f, delimiter=sep, quoting=csv.QUOTE_NONE) if row]


def typed(value, like):
    return type(like)(value) if not isinstance(like, str) else value


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("sep,tag", SEPARATORS, ids=[s[1] for s in SEPARATORS])
@pytest.mark.parametrize("name,lines,names", AS_TEXT, ids=[c[0] for c in AS_TEXT])
def test_quotes_inside_values_are_text(threads, sep, tag, name, lines, names):
    with open("f.csv", "w", newline="", encoding="utf-8") as f:
        f.write(rows_of(sep, lines))
    expected = python_split("f.csv", sep)
    assert all(len(row) == len(names) for row in expected)
    db = zelkordb.db({"-t": str(threads)})
    db.sql("SELECT * FROM 'f.csv'")
    got = db.get_table("query").tuples()
    assert len(got) == len(expected) - 1
    assert sorted(got, key=repr) == sorted(
        (tuple(typed(v, like) for v, like in zip(row, got[0])) for row in expected[1:]), key=repr)
    # A rule reads the columns by the header's names.
    kept = [i for i, column in enumerate(names) if column != "_"]
    variables = ", ".join(names[i] for i in kept)
    db.run(f'r({variables}) :- &read_csv("f.csv"; ; {variables}). r({variables})?')
    assert sorted(db.get_table("r", len(kept)).tuples(), key=repr) == sorted(
        (tuple(row[i] for i in kept) for row in got), key=repr)
    # A quote the user gives is the dialect's: the file does not read as text.
    with pytest.raises(RuntimeError):
        db.run(f"g({variables}) :- &read_csv(\"f.csv\"; quote='\"'; {variables}). g({variables})?")


# Other values are quoted as a whole: the line that breaks the quoting is refused with its line and why, and
# the line its quote opens on when that is another. (name, lines with "," for the delimiter, the opening line)
REFUSED = [
    ("a quoted word among quoted values",
     ["id,name,n", '1,"a, b",2', "3,plain,4", '5,"Red" wine glass,6', '7,"c, d",8'], None),
    ("a header ending in an opening quote over quoted values",
     ['id,value,"'] + [f'{i},"w{i}, x",{i}' for i in range(40)], 1),
    ("a quoted line break, then a malformed value",
     ["a,b", '1,"x', 'y"', "2,z", "3,w", '"abc"d,4'] + [f"{i},v{i}" for i in range(5, 20)], None),
]
QUOTE_MESSAGE = "quote should be followed by end of value, end of row or another quote."


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("sep,tag", SEPARATORS, ids=[s[1] for s in SEPARATORS])
@pytest.mark.parametrize("name,lines,opens", REFUSED, ids=[c[0] for c in REFUSED])
def test_a_line_that_breaks_the_quoting_of_the_other_rows_is_refused(threads, sep, tag, name, lines, opens):
    with open("f.csv", "w", newline="", encoding="utf-8") as f:
        f.write(rows_of(sep, lines))
    line = python_refusal_line("f.csv", sep)
    assert line is not None
    db = zelkordb.db({"-t": str(threads)})
    with pytest.raises(RuntimeError) as error:
        db.sql("SELECT * FROM 'f.csv'")
    opening = f" The quoted value opens on line {opens}." if opens else ""
    assert str(error.value).split("\n")[0] == f"Error in file f.csv on line {line} {QUOTE_MESSAGE}{opening}"

