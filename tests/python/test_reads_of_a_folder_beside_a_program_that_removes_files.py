"""A read of a folder while another program removes its files one after another (a consumer deleting what it has
processed): each read takes the folder as it stood, a file removed before the read held it left out, and is never
refused as if a file had been rotated. A read that cannot hold its files reads each by its name, and one removed
before it is opened is refused as removed, naming it."""
import json
import os
import resource

import pytest

from test_reads_beside_rotations_of_many_files import reads_beside

FILES = 3000

REMOVE = r"""
import os, sys, time
for i in range(int(sys.argv[1])):
    if os.path.exists("stop"):
        break
    os.remove("inbox/f%04d.csv" % i)
    time.sleep(0.005)
"""

# Reads the folder again and again for a few seconds; after each read, lists it as it stands then. One JSON line per
# read, marked "@": the values read, or the refusal's first line, and the names there after the read.
READ = r"""
import json, os, resource, sys, time
limit = json.loads(sys.argv[1])
if limit:
    resource.setrlimit(resource.RLIMIT_NOFILE, tuple(limit))
import zelkordb
end = time.monotonic() + 3
while time.monotonic() < end and len(os.listdir("inbox")) > 100:
    db = zelkordb.db({"-t": sys.argv[2]})
    try:
        db.run('r(X) :- &read_csv("inbox";;X). r(X)?')
        got = [r[0] for r in db.get_table("r", 1).tuples()]
    except Exception as error:
        got = str(error).splitlines()[0]
    print("@" + json.dumps({"got": got, "after": sorted(os.listdir("inbox"))}), flush=True)
"""

HARD = resource.getrlimit(resource.RLIMIT_NOFILE)[1]

# (name, the reader's limit of open files, whether the read can hold its files)
LIMITS = [
    ("its files held", None, HARD >= 4 * FILES),
    ("soft and hard limit 1024", [1024, 1024], False),
]


@pytest.mark.parametrize("limit_name,limit,holds", LIMITS, ids=[l[0] for l in LIMITS])
@pytest.mark.parametrize("threads", [1, 8])
def test_a_read_beside_a_program_that_removes_files_takes_the_folder_as_it_stood(threads, limit_name, limit, holds):
    os.mkdir("inbox")
    for i in range(FILES):
        with open("inbox/f%04d.csv" % i, "w") as handle:
            handle.write("X\n%d\n" % i)
    refused = 0
    for read in reads_beside(REMOVE, FILES, read=READ, read_args=[json.dumps(limit), threads]):
        got = read["got"]
        if isinstance(got, str):
            # Only a read that opens its files by name, and then for the file removed.
            assert not holds, got
            assert "rotation" not in got and "replaced" not in got, got
            assert got.startswith('Could not read file "inbox/f') and "it was removed while the read went on" in got, got
            refused += 1
            continue
        # No file twice, none but the folder's, and every file still there after the read.
        assert len(got) == len(set(got)) and set(got) <= set(range(FILES))
        still = {int(name[1:5]) for name in read["after"]}
        assert still <= set(got), sorted(still - set(got))[:10]
    if holds:
        assert refused == 0
