"""Detection over files with a malformed line among well-formed ones: the file is read with the dialect the other
rows share, and the malformed line is refused with its line number and why, never read as one column. Files
that read right keep reading as Python's csv module reads them. In a file where no value is quoted as a whole,
a quote is text: the file reads as split at its delimiter, the quotes kept. Line numbers are Python's strict
reader's."""
import csv
import random

import pytest

import zelkordb

from conftest import python_refusal_line

QUOTE_MESSAGE = "quote should be followed by end of value, end of row or another quote."
UNTERMINATED_MESSAGE = ": unterminated quotes."


def table_lines(sep, rows, seed, quote_every=7):
    """A header and rows of a code, a place name (quoted with the delimiter in it every few rows) and two numbers."""
    rng = random.Random(seed)
    lines = [sep.join(["CODE", "NAME", "LAT", "LON"])]
    for i in range(rows):
        name = f"Place {i}"
        if i % quote_every == 0:
            name = f'"Place {i}{sep} Island"'
        lines.append(sep.join([f"C{i}", name, str(rng.randint(-90, 90)), str(rng.randint(-180, 180))]))
    return lines


def geodesy(sep):
    # 229 lines: 228 plain rows and, as in a file a geodesy package ships, one with a character after a
    # closing quote.
    lines = table_lines(sep, 227, 1)
    lines.insert(120, sep.join(["C999", f'"South Georgia and the South Sandwich Salvage Is{sep}"I', "N -28", "9"]))
    return "\n".join(lines) + "\n"


def replaced(text, index, line):
    lines = text.split("\n")
    lines[index] = line
    return "\n".join(lines)


PLAIN = "\n".join(table_lines(",", 40, 2)) + "\n"
QUOTED_WORD = '"Quoted" Title'

# (name, text, delimiter the rows share, what the read gives: "rows", "text" (the lines split at the delimiter,
# quotes kept) or the refusal's message)
CASES = [
    ("one malformed line of 229, comma", geodesy(","), ",", QUOTE_MESSAGE),
    ("one malformed line of 229, semicolon", geodesy(";"), ";", QUOTE_MESSAGE),
    ("one malformed line of 229, tab", geodesy("\t"), "\t", QUOTE_MESSAGE),
    ("one malformed line of 229, pipe", geodesy("|"), "|", QUOTE_MESSAGE),
    ("a malformed header", replaced(PLAIN, 0, 'CODE,"NAME"x,LAT,LON'), ",", QUOTE_MESSAGE),
    ("a malformed last line", PLAIN + 'Z,"last"z,1,2\n', ",", QUOTE_MESSAGE),
    ("an unterminated quote in the last line", PLAIN + 'Z,"never closed,1,2\n', ",", UNTERMINATED_MESSAGE),
    ("a blank between a closing quote and the delimiter", replaced(PLAIN, 17, 'C17,"spaced" ,4,5'), ",",
     QUOTE_MESSAGE),
    ("a malformed line of four where another value is quoted", 'a,b,c\n0,"0, 1",0\n1,"x"y,2\n1,1,1\n', ",",
     QUOTE_MESSAGE),
    ("two malformed lines: the first is named",
     replaced(replaced(PLAIN, 30, 'X1,"Bad One"x,1,2'), 35, 'X2,"Bad Two"y,3,4'), ",", QUOTE_MESSAGE),
    ("a tab-separated title that opens with a quoted word where another title is quoted",
     "id\ttitle\tn\n" + "".join(f"{i}\t{QUOTED_WORD if i == 9 else 'Plain Title'}\t{i}\n" for i in range(30))
     + '30\t"Title\twith a tab"\t30\n', "\t", QUOTE_MESSAGE),
    ("a malformed line after a line skipped before the table",
     "Stations of the survey\n" + replaced(PLAIN, 12, 'C12,"Cape"s,1,2'), ",", QUOTE_MESSAGE),
    # No value is quoted as a whole: the quotes are text, as a reader that splits at the delimiter keeps them.
    ("a value opening with a quoted number, where every double-quote reading breaks",
     "x,y\n" + "".join(f"{i},{i}\n" for i in range(5)) + '"5"x,5\n' + "".join(f"{i},{i}\n" for i in range(6, 20)),
     ",", "text"),
    ("a quoted word in a line of four", 'a,b,c\n0,0,0\n1,"x"y,2\n1,1,1\n', ",", "text"),
    ("a header and a row with a quoted word", 'a,b,c\n1,"x"y,2\n', ",", "text"),
    ("a tab-separated title that opens with a quoted word",
     "id\ttitle\tn\n" + "".join(f"{i}\t{QUOTED_WORD if i == 9 else 'Plain Title'}\t{i}\n" for i in range(30)),
     "\t", "text"),
    # Files that read right, and must keep reading so.
    ("a quote inside an unquoted value, comma", replaced(PLAIN, 5, 'C5,ab"cd ef,1,2'), ",", "rows"),
    ("a quote inside an unquoted value, semicolon",
     replaced("\n".join(table_lines(";", 40, 3)) + "\n", 8, 'C8;Salvage Is"I;-28;9'), ";", "rows"),
    ("stray quotes in a tab file", "id\tsize\tn\n" + "".join(f'{i}\t{i}" pipe\t{i}\n' for i in range(20)), "\t",
     "rows"),
    ("stray quotes in a pipe file", "id|text\n" + "".join(f'{i}|5\'10" tall, {i}"\n' for i in range(20)), "|", "rows"),
    ("a delimiter inside quotes", PLAIN, ",", "rows"),
    ("doubled quotes", 'id,text\n1,"he said ""hello"""\n2,"""fully quoted"""\n3,plain\n', ",", "rows"),
    ("a header of quoted names", '"id","name"\n' + "".join(f'{i},"n {i}"\n' for i in range(10)), ",", "rows"),
    ("line breaks inside quotes", 'id,text,n\n1,"a\nb",2\n3,"c\r\nd",4\n5,e,6\n', ",", "rows"),
    ("commas in the text of a semicolon file",
     "id;text;n\n" + "".join(f"{i};a, b and c;{i},5\n" for i in range(20)), ";", "rows"),
    ("quotes and commas in the text of a tab file",
     "id\tdescription\n" + "".join(f'{i}\tHe said "hi", then left\n' for i in range(20)), "\t", "rows"),
]


def python_rows(path, delimiter, quoting=csv.QUOTE_MINIMAL):
    with open(path, newline="", encoding="utf-8") as f:
        return [row for row in csv.reader(f, delimiter=delimiter, quoting=quoting) if row]


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("name,text,delimiter,outcome", CASES, ids=[c[0] for c in CASES])
def test_detection_reads_the_dialect_the_rows_share(threads, name, text, delimiter, outcome):
    with open("f.csv", "w", newline="", encoding="utf-8") as f:
        f.write(text)
    db = zelkordb.db({"-t": str(threads)})
    if outcome not in ("rows", "text"):
        line = python_refusal_line("f.csv", delimiter)
        assert line is not None
        with pytest.raises(RuntimeError) as error:
            db.sql("SELECT * FROM 'f.csv'")
        message = str(error.value).split("\n")[0]
        assert message.startswith(f"Error in file f.csv on line {line}"), message
        assert message.rstrip().endswith(outcome.rstrip()), message
        return
    assert (python_refusal_line("f.csv", delimiter) is None) == (outcome == "rows")
    db.sql("SELECT * FROM 'f.csv'")
    got = db.get_table("query").tuples()
    rows = python_rows("f.csv", delimiter, csv.QUOTE_MINIMAL if outcome == "rows" else csv.QUOTE_NONE)
    # The header is the first row, except in a file whose columns are all text.
    assert len(got) in (len(rows), len(rows) - 1)
    kinds = [type(value) for value in got[0]]
    expected = [tuple(kind(text) for kind, text in zip(kinds, row)) for row in rows[len(rows) - len(got):]]
    assert all(len(row) == len(kinds) for row in expected)
    assert sorted(got, key=repr) == sorted(expected, key=repr)


def test_a_rule_naming_a_column_gets_the_refusal_not_one_column():
    with open("f.csv", "w") as f:
        f.write(geodesy(","))
    db = zelkordb.db({"-t": "2"})
    with pytest.raises(RuntimeError) as error:
        db.run('p(CODE) :- &read_csv("f.csv";;CODE). p(C)?')
    assert str(error.value).split("\n")[0] == f"Error in file f.csv on line 121 {QUOTE_MESSAGE}"
    # Given the dialect, the same line is refused the same way.
    with pytest.raises(RuntimeError) as given:
        db.run('p(CODE) :- &read_csv("f.csv";sep=",",header=1,columns="CODE:STRING;NAME:STRING;LAT:BIGINT;'
               'LON:BIGINT";CODE). p(CODE)?')
    assert str(given.value).split("\n")[0] == f"Error in file f.csv on line 121 {QUOTE_MESSAGE}"
