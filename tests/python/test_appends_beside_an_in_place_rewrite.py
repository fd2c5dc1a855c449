"""An append of many rows, written onto the file in several writes, while another program that has the file open
rewrites it in place between two of them: it cuts the file and writes its own lines, cuts it back to what it was
before the request, or writes its own bytes over rows that landed. The request succeeds only where every row stands
in the file whole; else it is refused, and the rows that stand whole are made line feeds in place (the other program
keeps the file open, so it is not cut), the other program's bytes as it wrote them."""
import os

import pytest

from pauses_beside_other_programs import Engine, content, csv_of, engine_read, values_in

WRITE = 6
ROWS = 300000
FIRST = 2000000
BEFORE = csv_of([1, 2, 3])
THEIRS = b"X\n-900004\n"
REFUSAL = ('Could not write file "a.csv": it was written in place by another program while the request appended its '
           'rows, which do not all stand in it whole')


def cut_and_write(handle):
    handle.truncate(0)
    os.pwrite(handle.fileno(), THEIRS, 0)


def cut_back(handle):
    handle.truncate(len(BEFORE))


def write_over(handle):
    # Its own digits over the first row the request wrote, at the same length.
    os.pwrite(handle.fileno(), b"5555555", len(BEFORE))


# The other program's act, the write of the request's rows it comes before (1: before any row), and the file's bytes
# that stay ("rows": the request's rows follow them; None: refused, the file as the act left it). Written over, the
# rows of the first write that the other program did not write over stay with it, named in a warning; the rows of the
# later writes, which stand whole, are taken off.
CASES = [
    ("cut and written anew, before the rows", cut_and_write, 1, THEIRS, True),
    ("cut and written anew, between writes", cut_and_write, 2, THEIRS, False),
    ("cut and written anew, before the last write", cut_and_write, 3, THEIRS, False),
    ("cut back to its length before", cut_back, 3, BEFORE, False),
    ("landed rows written over", write_over, 2, None, False),
]


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("name,act,write,left,placed", CASES, ids=[c[0] for c in CASES])
def test_an_append_cut_by_an_in_place_rewrite_is_placed_only_with_every_row_whole(tmp_path, monkeypatch, threads,
                                                                                   name, act, write, left, placed):
    monkeypatch.chdir(tmp_path)
    with open("a.csv", "wb") as handle:
        handle.write(BEFORE)
    new = list(range(FIRST, FIRST + ROWS))
    other = open("a.csv", "r+b", buffering=0)
    try:
        engine = Engine(threads, '&write_csv("a.csv";single_file=1,mode="append";X) :- big(X).', WRITE, write,
                        big=ROWS, first=FIRST)
        engine.wait_reached()
        act(other)
        acted = content("a.csv")
        engine.release()
        outcome = engine.outcome()["outcome"]
    finally:
        other.close()
    data = content("a.csv")
    if placed:
        assert outcome == "ok"
        assert data.startswith(left) and data.endswith(b"\n")
        assert sorted(values_in(data)) == sorted(values_in(left) + new)
    else:
        assert outcome.startswith("error " + REFUSAL), outcome
        stays = acted if left is None else left
        assert engine_read('r(X) :- &read_csv("a.csv";;X).') == sorted(values_in(stays))
        # The other program keeps the file open, so no lease can be had: the request's rows that stand whole are
        # made line feeds in place, not cut, and the other program's bytes stay at their offsets.
        lines = [line for line in data.split(b"\n") if line]
        assert lines == [line for line in stays.split(b"\n") if line]
        assert b"\0" not in data and len(data) > len(stays)
        if left is not None:
            assert data.startswith(left)
        else:
            assert data[len(BEFORE):len(BEFORE) + 7] == b"5555555"
    assert not os.path.exists(".zelkordb-placing.tmp")
    assert not os.path.exists(".zelkordb-killed-rows.tmp")
