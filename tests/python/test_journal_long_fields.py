"""Journals of this user for the very folder they lie in, with fields longer than any buffer the take-back reads
through: the take-back compares them with the file as it does short ones, and truncates only the bytes that are
the killed request's."""
import os

import pytest

import zelkordb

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
        with open("d/s.csv", "rb") as handle:
            assert handle.read() == HEAD
        assert not os.path.lexists(os.path.join("d", JOURNAL))
    else:
        with pytest.raises(RuntimeError) as raised:
            db.run('r(A) :- &read_csv("d/s.csv";;A). r(A)?')
        assert ("holds bytes after the rows the killed process was appending from byte %d on" % len(HEAD)) in str(
            raised.value)
        with open("d/s.csv", "rb") as handle:
            assert handle.read() == HEAD + tail
        assert os.path.exists(os.path.join("d", JOURNAL))
