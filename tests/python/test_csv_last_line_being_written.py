"""A short line is refused with its line and file; when it is the file's last line and no line break ends it (a
logger's line that another program is still writing), the refusal says so after that text. A short line elsewhere,
or a last one that ends in a line break, keeps the text alone, and a whole last line without a line break reads."""
import os

import pytest

import zelkordb

ROWS = "".join(f"{i},x{i},{i * 2},y\n" for i in range(1688))
SHORT = 'Error on line 1690 : expected 4 values per row, but got 2. (file "logs/events.csv")'
BEING_WRITTEN = (" It is the last line of the file and ends without a line break: another program may still be "
                 "writing it.")

# (name, the text after the header and 1688 rows, the refusal: None when the file reads)
CASES = [
    ("a short last line without a line break", ROWS + "1688,x", SHORT + BEING_WRITTEN),
    ("a short last line whose quoted value ends the file", ROWS + '1688,"x"', SHORT + BEING_WRITTEN),
    ("a short last line after CRLF lines", ROWS.replace("\n", "\r\n") + "1688,x", SHORT + BEING_WRITTEN),
    ("a short last line ending in a line feed", ROWS + "1688,x\n", SHORT),
    ("a short last line ending in CRLF", ROWS + "1688,x\r\n", SHORT),
    ("a short line in the middle", ROWS + "1688,x\n1689,a,2,y\n", SHORT),
    ("a short line in the middle, the last without a line break", ROWS + "1688,x\n1689,a,2,y", SHORT),
    ("a whole last line without a line break", ROWS + "1688,a,2,y", None),
]


@pytest.mark.parametrize("threads", ["1", "8"])
@pytest.mark.parametrize("path", ["logs", "logs/events.csv"])
@pytest.mark.parametrize("name, tail, refusal", CASES, ids=[c[0] for c in CASES])
def test_a_short_last_line_without_a_line_break_is_said_to_be_still_written(threads, path, name, tail, refusal):
    os.mkdir("logs")
    for k in range(3):
        with open(f"logs/old{k}.csv", "w", newline="") as f:
            f.write("A,B,C,D\n" + "".join(f"{i},x{i},{i * 2},y\n" for i in range(50)))
    with open("logs/events.csv", "w", newline="") as f:
        f.write("A,B,C,D\n" + tail)
    db = zelkordb.db({"-t": threads})
    program = f'e(A, B) :- &read_csv("{path}"; ; A, B). e(A, B)?'
    if refusal is None:
        db.run(program)
        assert len(db.get_table("e", 2)) == 1689 + (150 if path == "logs" else 0)
        return
    with pytest.raises(RuntimeError) as error:
        db.run(program)
    assert str(error.value).split("\n")[0] == refusal
