"""A placing cut by a kill, reached by a read that names the file another way than the write did: the read must not
take half the killed request's rows."""
import os
import shutil
import signal

import zelkordb
from blanked_rows import assert_blanked_from
from test_killed_placing import BLOCK, start


def rows_of(read):
    db = zelkordb.db({"-t": "2"})
    db.run("r(X) :- %s. r(X)?" % read)
    return sorted(db.get_table("r", 1).tuples())


def killed_append_through_link():
    """files/s.csv holds "X\\n1\\n"; links/s.csv leads to it; an append through the link is killed while its rows
    go onto the file (the file then holds part of them)."""
    # The whole append: the first rows, then one line per value of big.
    whole = 4 + sum(len(str(x)) + 1 for x in range(10, 10 + BLOCK))
    # A loaded machine may let the child copy every row before the kill lands: then it is tried again.
    for _ in range(5):
        shutil.rmtree("links", ignore_errors=True)
        shutil.rmtree("files", ignore_errors=True)
        os.makedirs("links")
        os.makedirs("files")
        with open("files/s.csv", "w") as handle:
            handle.write("X\n1\n")
        os.symlink("../files/s.csv", "links/s.csv")
        child = start(1, '&write_csv("links/s.csv";single_file=1,mode="append";X) :- big(X).', 0, BLOCK)
        while child.poll() is None and os.path.getsize("files/s.csv") < 1 << 20:
            pass
        child.send_signal(signal.SIGKILL)
        child.communicate(timeout=600)
        if child.returncode == -signal.SIGKILL and 1 << 20 <= os.path.getsize("files/s.csv") < whole:
            return
    raise AssertionError("no kill landed while the rows went onto the file")


def test_a_folder_read_of_a_link_to_a_file_whose_append_was_killed_takes_none_of_its_rows(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    killed_append_through_link()
    # The folder holds only the link: its rows are those of files/s.csv once the cut append is taken back.
    assert rows_of('&read_csv("links";;X)') == [(1,)]
    # Cut back, or (where the engine holds no lease on the file) the killed rows made line feeds in place.
    with open("files/s.csv", "rb") as handle:
        assert_blanked_from(handle.read(), b"X\n1\n")


def test_a_pattern_read_of_a_link_to_a_file_whose_append_was_killed_takes_none_of_its_rows(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    killed_append_through_link()
    assert rows_of('&read_csv("links/*.csv";;X)') == [(1,)]
    # Cut back, or (where the engine holds no lease on the file) the killed rows made line feeds in place.
    with open("files/s.csv", "rb") as handle:
        assert_blanked_from(handle.read(), b"X\n1\n")
