"""A pattern read by "&read_csv", "&read_parquet" or a SQL `FROM '...'` reads the regular files that Python's
glob.glob(pattern, recursive=True) finds: wildcards at any level, a plain name after them, "**" at the start and
in the middle, hidden names, links to files and to folders, a plain last part that is a folder."""
import glob
import os
import re

import pytest

import zelkordb
from parquet_int64_writer import int32_column, write_parquet

# Each file holds one row, its own number, so the rows read tell which files were read and how often.
FILES = ["d/a", "e/n", "f/s/y", "f/t", "d/.a", ".h/a", "f/.s/y", "e/a.x/m", "f/s/deep/a"]
FORMATS = {".csv": "&read_csv", ".parquet": "&read_parquet"}

PATTERNS = [
    "*/a{ext}",          # a plain last part after a wildcard folder: d/a only, not one per folder
    "f/**/y{ext}",       # "**" in the middle, a plain name after it
    "**/a{ext}",         # "**" first
    "**/*{ext}",
    "*/**/a{ext}",
    "f/*",
    "*/*/y{ext}",
    "?/t{ext}",
    "[de]/*{ext}",
    "[!d]/*{ext}",
    "*/.a{ext}",         # a hidden name is matched where the pattern names it
    ".*/a{ext}",         # and where the pattern's part begins with a dot
    "*/a.x",             # a plain last part that is a folder
    "*/s",
    "e/*/m{ext}",        # a wildcard folder whose name looks like a file's
    "l/*{ext}",          # through a link to a folder
    "*/b{ext}",          # a link to a file; the dangling one beside it
    "*/nothere{ext}",
    "f/**",              # "**" last: every file below, at any depth
    "*/**",
]


def make_tree(ext):
    for number, name in enumerate(FILES):
        path = name + ext
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if ext == ".csv":
            with open(path, "w") as f:
                f.write(f"id\n{number}\n")
        else:
            write_parquet(path, [int32_column("ID", [number])])
    # A folder named like a file of the format, a link to a folder, to a file, and one to nothing.
    os.makedirs("e/a" + ext + "/inner")
    os.symlink("f", "l")
    os.symlink(os.path.join("..", "e", "n" + ext), "d/b" + ext)
    os.symlink("missing" + ext, "e/b" + ext)


def expected_ids(pattern):
    """The numbers of the regular files Python's glob finds, each as often as it finds it."""
    found = [path for path in glob.glob(pattern, recursive=True) if os.path.isfile(path)]
    return sorted(open_row(path) for path in found)


def open_row(path):
    real = os.path.realpath(path)
    return next(n for n, name in enumerate(FILES) if os.path.realpath(name + os.path.splitext(path)[1]) == real)


def read_ids(source, pattern, threads):
    db = zelkordb.db({"-t": str(threads)})
    if source == "sql":
        db.sql(f"SELECT c.ID FROM '{pattern}' AS c", alias="got")
    else:
        db.run(f'got(ID) :- {source}("{pattern}";;ID). got(ID)?')
    return sorted(row[0] for row in db.get_table("got", 1).tuples())


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("ext", list(FORMATS))
@pytest.mark.parametrize("pattern", PATTERNS)
def test_a_pattern_reads_the_files_pythons_glob_finds(pattern, ext, threads):
    make_tree(ext)
    pattern = pattern.format(ext=ext)
    expected = expected_ids(pattern)
    sources = [FORMATS[ext]] + (["sql"] if pattern.endswith(ext) else [])
    for source in sources:
        if expected:
            assert read_ids(source, pattern, threads) == expected, (source, pattern)
        else:
            with pytest.raises(RuntimeError, match="No files found that match the pattern: " + re.escape(pattern)):
                read_ids(source, pattern, threads)


@pytest.mark.parametrize("threads", [1, 8])
def test_a_link_back_up_ends_the_walk_of_a_double_star(threads):
    make_tree(".csv")
    os.symlink("..", "f/s/up")
    # Python's glob would walk f/s/up/s/up/... until the system refuses the path; the walk stops at the loop.
    assert read_ids("&read_csv", "f/**/y.csv", threads) == [FILES.index("f/s/y")]
    assert read_ids("&read_csv", "**/t.csv", threads) == [FILES.index("f/t")] * 2


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("ext", list(FORMATS))
def test_a_folder_read_takes_every_file_below_it_once(ext, threads):
    # Not a pattern: a folder stands for every file of the format below it, hidden ones and those of hidden folders
    # too, and each folder once, however many links lead to it, so no file is read twice.
    make_tree(ext)
    os.symlink("s", "f/again")
    below = sorted(n for n, name in enumerate(FILES) if name.startswith("f/"))
    assert read_ids(FORMATS[ext], "f", threads) == below
    # Every file once, and e/n twice: a link to a file (d/b) is a file of its own.
    assert read_ids(FORMATS[ext], ".", threads) == sorted(list(range(len(FILES))) + [FILES.index("e/n")])
