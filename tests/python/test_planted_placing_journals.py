"""A file named as the engine's placing journal that this engine did not write in that folder: another user's, one
unpacked from an archive or copied with its folder, a link, one naming files outside its folder, one too large to be
a journal, or no journal at all. No engine read changes any file because of it, and no write changes any file but
its own target; the access that finds a journal it does not act on fails, naming it and why."""
import os
import uuid

import pytest

import zelkordb
from conftest import OWN_JOURNAL

NOBODY = 65534
JOURNAL = ".zelkordb-placing.tmp"


def field(value):
    value = value if isinstance(value, bytes) else str(value).encode()
    return b"%d:%s " % (len(value), value)


def journal(directory_identity, *lines, header=b"zelkordb placing 2\n"):
    """A journal of the engine's form: the folder it names, then each line (a tag and its fields)."""
    text = header + b"D " + b"".join(field(v) for v in directory_identity) + b"\n"
    for tag, *fields in lines:
        text += tag.encode() + b" " + b"".join(field(v) for v in fields) + b"\n"
    return text + b"planned\n"


def identity(path):
    status = os.lstat(path)
    return status.st_dev, status.st_ino


def tree(*roots):
    """Every entry below the roots: its kind, bytes (or link target), inode and size."""
    state = {}
    for root in roots:
        for directory, folders, names in os.walk(root):
            for name in folders + names:
                path = os.path.join(directory, name)
                status = os.lstat(path)
                if os.path.islink(path):
                    state[path] = ("link", os.readlink(path), status.st_ino)
                elif os.path.isdir(path):
                    state[path] = ("folder", status.st_ino)
                else:
                    with open(path, "rb") as handle:
                        state[path] = ("file", handle.read(1 << 20), status.st_size, status.st_ino,
                                       status.st_mtime_ns)
    return state


def hidden(stem, extension=".tmp"):
    return ".%s.%s%s" % (stem, uuid.uuid4(), extension)


@pytest.fixture
def shared(tmp_path, monkeypatch):
    """A user's files in home/, a folder shared/ that others may write (1777) with data.csv, data.parquet and a
    link into home/."""
    monkeypatch.chdir(tmp_path)
    os.mkdir("home")
    with open("home/ledger.dat", "w") as handle:
        handle.write("K,V\n" + "".join("%d,%d\n" % (i, i * i) for i in range(36)))
    with open("home/notes.txt", "w") as handle:
        handle.write("notes\n")
    os.mkdir("shared")
    os.chmod("shared", 0o1777)
    with open("shared/data.csv", "w") as handle:
        handle.write("A,B\n1,2\n")
    zelkordb.db({"-t": "1"}).run('p(1, 2). &write_parquet("shared/data.parquet";single_file=1;A,B) :- p(A,B).')
    os.symlink("../home", "shared/lnk")
    return tmp_path


def planted_shapes(base):
    """(name, what is planted at shared/.zelkordb-placing.tmp: bytes, or a callable that makes it, whether the
    engine acts on nothing and refuses (True) or finds no journal there at all (False))."""
    ledger = str(base / "home" / "ledger.dat")
    notes = str(base / "home" / "notes.txt")
    here = identity("shared")
    data = identity("shared/data.csv")
    old_header = b"zelkordb placing\n"
    old = (old_header + b"A " + field(ledger) + field(0) + b"\nT " + field(notes) + b"\nE " + field(notes) +
           field(str(base / "shared" / hidden("notes", ".old"))) + b"\nplanned\n")
    aside = hidden("0123abcd-0000-4000-8000-00000000abcd_1")

    def link_to(target):
        return lambda path: os.symlink(target, path)

    def owned_by_nobody(text):
        def make(path):
            with open(path, "wb") as handle:
                handle.write(text)
            os.chown(path, NOBODY, NOBODY)
        return make

    def sparse(path):
        with open(path, "wb") as handle:
            handle.write(journal(here, ("T", hidden("x"), 1, 2)))
            handle.truncate(4 << 30)

    # A journal of the engine's form that, acted on, would remove data.csv: it names it as a file the request placed,
    # with its identity as it is now.
    removes_data = journal(here, ("N", hidden("data"), "data.csv", *data, os.lstat("shared/data.csv").st_size,
                                  os.lstat("shared/data.csv").st_mtime_ns, "", "", ""))
    return [
        ("absolute paths, an older form", old, True),
        ("absolute paths", journal(here, ("A", ledger, *identity(ledger), 0, ""), ("T", notes, *identity(notes))),
         True),
        ("relative paths out with ..", journal(here, ("A", "../home/ledger.dat", *identity(ledger), 0, ""),
                                               ("T", "../home/" + hidden("notes"), *identity(notes))), True),
        ("through a link in the folder", journal(here, ("A", "lnk/ledger.dat", *identity(ledger), 0, ""),
                                                 ("E", "lnk/notes.txt", "lnk/" + hidden("notes", ".old"),
                                                  *identity(notes))), True),
        ("a visible name as a temporary file", journal(here, ("T", "data.csv", *data)), True),
        ("a new file moved over a user file", journal(here, ("N", aside, "data.csv", *data, 9, 9, "", "", "")), False),
        # In the sticky folder, another user's journal decides nothing about files they could not change: the
        # reads of this user's own go on, and so do writes of new files, whose journal has this user's own name.
        ("another user's", owned_by_nobody(removes_data), None),
        ("written for another folder", journal(identity("home"), ("N", hidden("data"), "data.csv", *data,
                                                                  os.lstat("shared/data.csv").st_size,
                                                                  os.lstat("shared/data.csv").st_mtime_ns, "", "",
                                                                  "")), True),
        ("a sparse 4 GiB file", sparse, True),
        ("a link that leads nowhere", link_to("../home/made.csv"), True),
        ("a link to a user file", link_to("../home/notes.txt"), True),
        ("a journal cut short", removes_data[:len(removes_data) // 2], True),
        ("no journal: a user's own file", b"my own notes\n", None),
        ("no journal: a folder", lambda path: os.mkdir(path), None),
    ]


ACCESSES = [
    ("read of a file", lambda db: db.run('r(A,B) :- &read_csv("shared/data.csv";;A,B). r(A,B)?')),
    ("read of the folder", lambda db: db.run('r(A,B) :- &read_csv("shared";;A,B). r(A,B)?')),
    ("read of a pattern", lambda db: db.run('r(A,B) :- &read_csv("shared/*.csv";;A,B). r(A,B)?')),
    ("Parquet read", lambda db: db.run('r(A,B) :- &read_parquet("shared/data.parquet";;A,B). r(A,B)?')),
    ("SQL FROM a file", lambda db: db.sql("SELECT t.A, t.B FROM 'shared/data.csv' AS t", alias="r")),
    ("write of two files into the folder",
     lambda db: db.run('q(5, 6). &write_csv("shared/out.csv";single_file=1;A,B) :- q(A,B). '
                       '&write_csv("shared/out2.csv";single_file=1;A,B) :- q(A,B).')),
]


@pytest.mark.skipif(os.geteuid() != 0, reason="plants a journal of another user: needs root")
@pytest.mark.parametrize("access_name,access", ACCESSES, ids=[a[0] for a in ACCESSES])
def test_a_planted_journal_changes_no_file(shared, access_name, access):
    writes = access_name.startswith("write")
    for name, planted, refused in planted_shapes(shared):
        path = os.path.join("shared", JOURNAL)
        if callable(planted):
            planted(path)
        else:
            with open(path, "wb") as handle:
                handle.write(planted)
        before = tree("home", "shared")
        db = zelkordb.db({"-t": "2"})
        try:
            access(db)
            error = None
        except RuntimeError as raised:
            error = str(raised)
        after = tree("home", "shared")
        if writes and error is None:
            # The write's own target is all that changes.
            for target in ("shared/out.csv", "shared/out2.csv"):
                assert after.pop(target)[1] == b"A,B\n5,6\n", name
                os.remove(target)
        if refused is False:
            # The engine's own form, for this very folder: acted on, but the file it names is not the one recorded
            # (another size and time), so only the journal goes.
            assert after == {k: v for k, v in before.items() if k != path}, name
            before = after
        assert after == before, name
        if refused:
            assert error is not None and error.startswith('The placing journal "shared/%s" is not acted on: ' % JOURNAL), (
                name, error)
            if name == "written for another folder":
                # As a folder restored from a backup holds one: the refusal says what the hidden files hold and what
                # to do, and never that a copy holds no journal.
                assert '; nothing in "shared" is changed, as the folder may hold part of an output: ' in error, (
                    name, error)
                assert error.endswith("and remove the journal to read it") and "holds none" not in error, (name, error)
            else:
                assert error.endswith('; nothing in "shared" is changed'), (name, error)
        else:
            # A write keeps its journal under this user's own name: what stands at the older one is not in its way.
            assert error is None, (name, error)
            if not writes:
                assert sorted(db.get_table("r", 2).tuples()) == [(1, 2)], name
        if os.path.isdir(path) and not os.path.islink(path):
            os.rmdir(path)
        elif os.path.lexists(path):
            os.remove(path)


# Why each planted journal is not acted on, in the message: what a user needs to tell a stranger's file from the
# engine's own.
REASONS = [
    ("another user's", "it belongs to user %d, and the engine acts only on the journals of the user it runs as" % NOBODY),
    ("written for another folder", "it was written for another folder"),
    ("a sparse 4 GiB file", "it holds 4294967296 bytes, more than any journal the engine writes"),
    ("a link that leads nowhere", "it is a symbolic link"),
    ("relative paths out with ..", 'its entry "A ../home/ledger.dat" is not one the engine writes'),
    ("absolute paths, an older form", "it is not in the form of this engine's journals"),
]


@pytest.mark.skipif(os.geteuid() != 0, reason="plants a journal of another user: needs root")
def test_a_refused_journal_is_named_with_the_reason(shared):
    shapes = {name: planted for name, planted, _ in planted_shapes(shared)}
    path = os.path.join("shared", JOURNAL)
    for name, reason in REASONS:
        planted = shapes[name]
        if callable(planted):
            planted(path)
        else:
            with open(path, "wb") as handle:
                handle.write(planted)
        # Another user's journal decides only about files that user could change.
        os.chmod("shared/data.csv", 0o666 if name == "another user's" else 0o644)
        with pytest.raises(RuntimeError) as raised:
            zelkordb.db({"-t": "1"}).run('r(A,B) :- &read_csv("shared/data.csv";;A,B). r(A,B)?')
        assert reason in str(raised.value), (name, str(raised.value))
        os.remove(path)


def test_a_write_never_writes_through_a_journal_link(shared):
    """A link at the journal's name that leads nowhere: a write into the folder creates nothing where it leads."""
    os.symlink("../home/made.csv", os.path.join("shared", JOURNAL))
    with pytest.raises(RuntimeError, match="is a symbolic link"):
        zelkordb.db({"-t": "1"}).run('q(5). &write_csv("shared/out.csv";single_file=1;A) :- q(A).')
    assert not os.path.exists("home/made.csv")
    assert not os.path.exists("shared/out.csv")


def test_an_output_folder_named_as_the_journal_is_left_alone(tmp_path, monkeypatch):
    """A folder output written at the name this user's engine keeps its journal under: later single-file writes in
    out/ say why they cannot be placed, naming their target, and leave the folder as it is; reads of out/ go on."""
    monkeypatch.chdir(tmp_path)
    db = zelkordb.db({"-t": "1"})
    db.run('q(1). &write_csv("out/%s";;A) :- q(A).' % OWN_JOURNAL)
    with open("out/s.csv", "w") as handle:
        handle.write("A\n3\n")
    before = tree("out")
    # An append is placed with a journal beside the file, under a name of its own while the folder stands there.
    db.run('q(2). &write_csv("out/s.csv";single_file=1,mode="append";A) :- q(A).')
    after = tree("out")
    assert after["out/s.csv"][1] == b"A\n3\n2\n"
    assert {k: v for k, v in after.items() if k != "out/s.csv"} == {k: v for k, v in before.items() if k != "out/s.csv"}
    db.run('r(A) :- &read_csv("out/s.csv";;A). r(A)?')
    assert sorted(db.get_table("r", 1).tuples()) == [(2,), (3,)]
    # One rename places an overwrite of one file, which needs no journal.
    db.run('q(4). &write_csv("out/s.csv";single_file=1;A) :- q(A), A > 3.')
    with open("out/s.csv") as handle:
        assert handle.read() == "A\n4\n"
    assert tree("out/" + OWN_JOURNAL) == {k: v for k, v in before.items() if k.startswith("out/%s/" % OWN_JOURNAL)}
