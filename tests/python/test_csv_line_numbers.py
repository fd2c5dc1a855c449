"""The lines CSV refusals name are lines of the file, as a text reader counts them (LF, CR LF or CR ends one),
also after quoted values that hold line breaks: a malformed value is named by the line Python's strict csv
reader names, a row of the wrong length and an unterminated quote by the line they start on, a conversion
error by the lines its rows span."""
import csv

import pytest

import zelkordb

from conftest import python_refusal_line

QUOTE = "quote should be followed by end of value, end of row or another quote."
TAIL = "".join(f"{i},v{i}\n" for i in range(7, 12))

# (name, text of a file with the columns A and B and a header, the line the malformed value's quote opens on
# when that is another than Python's)
MALFORMED = [
    ("a line break inside quotes at lines 2-3", 'a,b\n1,"x\ny"\n2,z\n3,w\n"abc"d,4\n' + TAIL, None),
    ("a CR LF inside quotes", 'a,b\r\n1,"x\r\ny"\r\n2,z\r\n3,w\r\n"abc"d,4\r\n' + TAIL, None),
    ("a CR alone inside quotes", 'a,b\n1,"x\ry"\n2,z\n3,w\n"abc"d,4\n' + TAIL, None),
    ("three line breaks in one value, two values", 'a,b\n1,"x\n\n\ny"\n"p\nq",z\n"abc"d,4\n' + TAIL, None),
    ("the malformed quote on the last line of a record", 'a,b\n1,"x"\n"multi\nline" "then",4\n' + TAIL, 3),
]


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("given", [False, True], ids=["detected", "given"])
@pytest.mark.parametrize("name,text,opens", MALFORMED, ids=[c[0] for c in MALFORMED])
def test_a_malformed_value_is_named_by_the_line_python_names(threads, given, name, text, opens):
    with open("f.csv", "w", newline="") as f:
        f.write(text)
    line = python_refusal_line("f.csv")
    assert line is not None
    db = zelkordb.db({"-t": str(threads)})
    params = 'sep=",", header=1, columns="A:STRING;B:STRING"' if given else ""
    with pytest.raises(RuntimeError) as error:
        db.run(f'r(A) :- &read_csv("f.csv"; {params}; A, B). r(A)?')
    opening = f" The quoted value opens on line {opens}." if opens else ""
    assert str(error.value).split("\n")[0] == f"Error in file f.csv on line {line} {QUOTE}{opening}"


# (name, text, the columns given (none: detected), the refusal)
OTHER = [
    ("a row of three after a line break inside quotes", 'a,b\n1,"x\ny"\n2,3,4\n5,6\n', None,
     'Error on line 4 : expected 2 values per row, but got more. (file "f.csv")'),
    ("a row of one after two line breaks inside quotes", 'a,b\n1,"x\r\n\r\ny"\n2\n5,6\n', None,
     'Error on line 5 : expected 2 values per row, but got 1. (file "f.csv")'),
    ("a row of three that holds a line break is named by its first line", 'a,b\n1,2\n3,"x\ny",4\n', None,
     'Error on line 3 : expected 2 values per row, but got more. (file "f.csv")'),
    ("an unterminated quote after a line break inside quotes", 'a,b\n1,"x\ny"\n2,"never\n3,4\n', None,
     "Error in file f.csv on line 4 : unterminated quotes."),
    ("a value that does not convert, after a line break inside quotes", 'a,b\n1,"x\ny"\nzz,w\n', "A:BIGINT;B:STRING",
     'Error: Error during conversion!; in column "A" between line 2 and 4: "zz" is not a number, as BIGINT needs '
     '(file "f.csv")'),
]


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("name,text,columns,message", OTHER, ids=[c[0] for c in OTHER])
def test_rows_and_quotes_are_named_by_the_lines_of_the_file(threads, name, text, columns, message):
    with open("f.csv", "w", newline="") as f:
        f.write(text)
    db = zelkordb.db({"-t": str(threads)})
    params = f'sep=",", header=1, columns="{columns}"' if columns else ""
    with pytest.raises(RuntimeError) as error:
        db.run(f'r(A) :- &read_csv("f.csv"; {params}; A, B). r(A)?')
    assert str(error.value).split("\n")[0].rstrip() == message
