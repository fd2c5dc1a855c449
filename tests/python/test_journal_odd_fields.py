"""Journals of this user that are long where the engine's are short: fields longer than any buffer the take-back
reads through, which it compares with the file as it does short ones, truncating only the bytes that are the killed
request's; very many lines in a journal of another folder, which is refused without holding its lines; and bytes
that are no text, which the refusal shows escaped."""
import os
import subprocess
import sys

import pytest

import zelkordb
from conftest import OWN_KILLED_ROWS, module_env

JOURNAL = ".zelkordb-placing.tmp"
HEAD = b"A\n1\n"


def field(value):
    value = value if isinstance(value, bytes) else str(value).encode()
    return b"%d:%s " % (len(value), value)


def journal(directory, *lines):
    status = os.lstat(directory)
    text = b"zelkordb placing 2\nD " + field(status.st_dev) + field(status.st_ino) + b"\n"
    for tag, *fields in lines:
        text += tag.encode() + b" " + b"".join(field(v) for v in fields) + b"\n"
    return text + b"planned\n"


def changed_at(data, at):
    return data[:at] + bytes([data[at] ^ 1]) + data[at + 1:]


# (name, separator the journal records, bytes on the file after its earlier ones, whether they are all the request's)
SEPARATOR = b"\n" * ((1 << 16) + 1) + b"2\n" * (1 << 19)
CASES = [
    ("a separator one byte past 64 KiB, all on the file", SEPARATOR[:(1 << 16) + 1], SEPARATOR[:(1 << 16) + 1], True),
    ("a 1 MiB separator, all on the file", SEPARATOR, SEPARATOR, True),
    ("a 1 MiB separator, cut short by the kill", SEPARATOR, SEPARATOR[:(1 << 16) + 7], True),
    ("a 1 MiB separator, a byte past 64 KiB changed", SEPARATOR, changed_at(SEPARATOR, (1 << 16) + 3), False),
    ("a 1 MiB separator, its last byte changed", SEPARATOR, changed_at(SEPARATOR, len(SEPARATOR) - 1), False),
]


@pytest.mark.parametrize("name,separator,tail,own", CASES, ids=[c[0] for c in CASES])
def test_a_long_separator_is_compared_whole(tmp_path, monkeypatch, name, separator, tail, own):
    monkeypatch.chdir(tmp_path)
    os.mkdir("d")
    with open("d/s.csv", "wb") as handle:
        handle.write(HEAD + tail)
    status = os.lstat("d/s.csv")
    with open(os.path.join("d", JOURNAL), "wb") as handle:
        handle.write(journal("d", ("A", "s.csv", status.st_dev, status.st_ino, len(HEAD), separator)))
    db = zelkordb.db({"-t": "1"})
    if own:
        db.run('r(A) :- &read_csv("d/s.csv";;A). r(A)?')
        assert db.get_table("r", 1).tuples() == [(1,)]
        # Cut back, or (where the engine holds no lease on the file) the killed bytes made line feeds in place.
        with open("d/s.csv", "rb") as handle:
            assert handle.read() in (HEAD, HEAD + b"\n" * len(tail))
        assert not os.path.lexists(os.path.join("d", JOURNAL))
    else:
        # Bytes that may be the killed request's, with other bytes after them: the file is refused, naming where they
        # start, and stays as it is until the user has looked.
        with pytest.raises(RuntimeError) as raised:
            db.run('r(A) :- &read_csv("d/s.csv";;A). r(A)?')
        assert 'The file "d/s.csv" holds rows of a process killed while it appended them' in str(raised.value)
        assert ("they are at most the bytes from %d to " % len(HEAD)) in str(raised.value)
        with open("d/s.csv", "rb") as handle:
            assert handle.read() == HEAD + tail
        assert os.path.exists(os.path.join("d", OWN_KILLED_ROWS))


# Writes a journal of many short lines for another folder than d/, in pieces, and prints the growth of the peak
# memory of a read of d/ that meets it (in KiB), then the read's error.
MANY_LINES = r"""
import os, resource, sys
import zelkordb
os.mkdir("d")
with open("d/data.csv", "w") as handle:
    handle.write("A\n1\n")
line = b"T 1:x 1:1 1:1 \n"
with open("d/.zelkordb-placing.tmp", "wb") as handle:
    handle.write(b"zelkordb placing 2\nD 1:1 1:1 \n")
    piece = line * ((1 << 20) // len(line))
    for _ in range(int(sys.argv[1])):
        handle.write(piece)
    handle.write(b"planned\n")
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
try:
    zelkordb.db({"-t": "1"}).run('r(A) :- &read_csv("d/data.csv";;A). r(A)?')
    error = ""
except RuntimeError as raised:
    error = str(raised)
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
print(error)
"""


def test_a_journal_of_another_folder_is_refused_without_holding_its_lines(tmp_path):
    mebibytes = 64
    done = subprocess.run([sys.executable, "-c", MANY_LINES, str(mebibytes)], cwd=tmp_path, env=module_env(), capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    growth, error = done.stdout.splitlines()[-2:]
    assert error.startswith('The placing journal "d/.zelkordb-placing.tmp" is not acted on: it was written for '
                            'another folder (device 1, inode 1)'), error
    # The journal's bytes are read once; its four million lines, held, would take several times as many.
    assert int(growth) < 2 * mebibytes * 1024, growth


# (what holds bytes that are no UTF-8, the journal's lines but its folder, its folder's identity, what the refusal says)
NOT_TEXT = [
    ("the folder's device", [], (b"\xff", 1), "it was written for another folder (device \\xff, inode 1)"),
    ("the folder's inode", [], (1, b"1\x00\x80"), "it was written for another folder (device 1, inode 1\\x00\\x80)"),
    ("an entry's name", [("T", b"K=\xe9/.x\\y", 1, 1)], None, 'its entry "T K=\\xe9/.x\\x5cy" is not one the engine writes'),
    ("an entry's name, UTF-8", [("T", "K=\u00e9/x", 1, 1)], None, 'its entry "T K=\u00e9/x" is not one the engine writes'),
]


@pytest.mark.parametrize("name,lines,folder,said", NOT_TEXT, ids=[c[0] for c in NOT_TEXT])
def test_a_refusal_shows_bytes_that_are_no_text_escaped(tmp_path, monkeypatch, name, lines, folder, said):
    monkeypatch.chdir(tmp_path)
    os.mkdir("d")
    with open("d/data.csv", "w") as handle:
        handle.write("A\n1\n")
    text = journal("d", *lines)
    if folder is not None:
        status = os.lstat("d")
        text = text.replace(b"D " + field(status.st_dev) + field(status.st_ino), b"D " + field(folder[0]) +
                            field(folder[1]))
    with open(os.path.join("d", JOURNAL), "wb") as handle:
        handle.write(text)
    with pytest.raises(RuntimeError) as raised:
        zelkordb.db({"-t": "1"}).run('r(A) :- &read_csv("d";;A). r(A)?')
    assert str(raised.value).startswith('The placing journal "d/%s" is not acted on: %s' % (JOURNAL, said)), (
        str(raised.value))
    with open(os.path.join("d", JOURNAL), "rb") as handle:
        assert handle.read() == text
