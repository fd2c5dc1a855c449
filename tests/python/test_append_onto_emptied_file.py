"""An append onto a file another program emptied (a rotation's copytruncate, `: > s.csv`) writes the header a new file
gets, so a read of the file by its column names finds them; a file that holds bytes gets only the rows."""
import os
import signal
import subprocess
import sys

import pytest
import zelkordb

ROWS = "r(1, 10). r(2, 20). "
# Each append: its request, the header an emptied file gets, and the rows (as lines, in any order) it appends.
APPENDS = [
    ("default header", '&write_csv("s.csv";single_file=1,mode="append";K,V) :- r(K, V).', "K,V", ["1,10", "2,20"]),
    ("named columns", '&write_csv("s.csv";single_file=1,mode="append",columns="key,value";K,V) :- r(K, V).',
     "key,value", ["1,10", "2,20"]),
    ("another separator", '&write_csv("s.csv";single_file=1,mode="append",sep=";";K,V) :- r(K, V).', "K;V",
     ["1;10", "2;20"]),
    ("no header asked for", '&write_csv("s.csv";single_file=1,mode="append",header=0;K,V) :- r(K, V).', None,
     ["1,10", "2,20"]),
    ("two appends of one request", '&write_csv("s.csv";single_file=1,mode="append";K,V) :- r(K, V). '
     '&write_csv("s.csv";single_file=1,mode="append";K,V) :- r(K, W), V = W + 1.', "K,V",
     ["1,10", "2,20", "1,11", "2,21"]),
]


def lines_of(path):
    with open(path) as handle:
        return handle.read().split("\n")


@pytest.mark.parametrize("threads", ["1", "8"])
@pytest.mark.parametrize("name, request_text, header, rows", APPENDS, ids=[a[0] for a in APPENDS])
def test_an_append_onto_an_emptied_file_writes_the_header_a_new_file_gets(threads, name, request_text, header, rows):
    with open("s.csv", "w") as handle:
        handle.write("K,V\n7,70\n")
    # What a rotation by copytruncate leaves: the same file, of no bytes.
    os.truncate("s.csv", 0)
    db = zelkordb.db({"-t": threads})
    db.run(ROWS + request_text)
    lines = lines_of("s.csv")
    assert lines[-1] == ""
    body = lines[:-1]
    if header is not None:
        assert body[0] == header
        body = body[1:]
    assert sorted(body) == sorted(rows)
    # Read back by the column names the header gives.
    if header == "K,V":
        db.run('back(K, V) :- &read_csv("s.csv";;K,V). back(K, V)?')
        assert sorted(db.get_table("back").tuples()) == sorted({tuple(map(int, r.split(","))) for r in rows})


@pytest.mark.parametrize("threads", ["1", "8"])
def test_an_append_onto_a_file_with_bytes_writes_no_header(threads):
    with open("s.csv", "w") as handle:
        handle.write("K,V\n7,70\n")
    zelkordb.db({"-t": threads}).run(ROWS + '&write_csv("s.csv";single_file=1,mode="append";K,V) :- r(K, V).')
    lines = lines_of("s.csv")
    assert lines[:2] == ["K,V", "7,70"] and sorted(lines[2:]) == ["", "1,10", "2,20"]


KILLED = r"""
import sys
import numpy as np, pandas as pd, zelkordb
db = zelkordb.db({"-t": sys.argv[1]})
db.load_df(pd.DataFrame({"x": np.arange(10, 10 + int(sys.argv[2]), dtype=np.int64)}), "big")
print("loaded", flush=True)
db.run('&write_csv("s.csv";single_file=1,mode="append";X) :- big(X).')
"""
BLOCK = 1500000


@pytest.mark.parametrize("threads", ["1", "8"])
def test_an_append_killed_onto_an_emptied_file_is_taken_back_to_no_bytes(threads):
    # The header is one of the append's own writes: a kill once the rows have started leaves the file as it found
    # it, of no bytes, or whole, the header first.
    from conftest import line_of, module_env
    whole = "X\n" + "".join("%d\n" % v for v in range(10, 10 + BLOCK))
    cuts = 0
    for _ in range(8):
        open("s.csv", "w").close()
        child = subprocess.Popen([sys.executable, "-c", KILLED, threads, str(BLOCK)], env=module_env(),
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        assert line_of(child) == b"loaded\n", child.stderr.read()
        while child.poll() is None and os.path.getsize("s.csv") == 0:
            pass
        child.send_signal(signal.SIGKILL)
        child.communicate(timeout=600)
        cut = 0 < os.path.getsize("s.csv") < len(whole)
        db = zelkordb.db({"-t": threads})
        db.run('r(X) :- &read_csv("s.csv";;X). r(X)?')
        count = len(db.get_table("r", 1).tuples())
        with open("s.csv") as handle:
            text = handle.read()
        # Taken back: cut to no bytes, or (where the engine holds no lease on the file) the killed rows made line
        # feeds in place.
        blanked = set(text) <= {"\n"}
        assert (count == 0 and blanked) or (count == BLOCK and text.startswith("X\n") and len(text) == len(whole))
        if cut:
            assert blanked, "an append killed half way is taken back"
            # The file is empty again (or only line feeds), and the next append heads it as a new file.
            db.run('m(7). &write_csv("s.csv";single_file=1,mode="append";X) :- m(X).')
            with open("s.csv") as handle:
                assert handle.read() == text + "X\n7\n"
            cuts += 1
            break
    assert cuts > 0, "no append was killed while its rows went onto the file"
