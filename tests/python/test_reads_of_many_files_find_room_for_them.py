"""A fresh process's read of thousands of files, each held from its listing until read, finds the process's table of
descriptors grown already, when the module loaded: the kernel grows that table by doubling, and each growth in a
process of several threads waits for an RCU grace period, idle, so a read that grew it file by file waited for
several. The rows are checked against Python's csv module over the same files."""
import csv
import json
import os
import resource
import subprocess
import sys

import pytest

from conftest import module_env

# Under Debian's default soft limit, which the module raises to the hard one: prints the table's size (FDSize) after
# the import and after the read, and the rows read.
CHILD = r"""
import json, resource, sys
resource.setrlimit(resource.RLIMIT_NOFILE, (1024, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
import zelkordb

def table_size():
    with open("/proc/self/status") as status:
        return int(next(line for line in status if line.startswith("FDSize:")).split()[1])

db = zelkordb.db({"-t": sys.argv[2]})
loaded = table_size()
db.run('r(A,B) :- &read_csv("%s";;A,B). r(A,B)?' % sys.argv[1])
rows = sorted(map(list, db.get_table("r", 2).tuples()))
print(json.dumps({"loaded": loaded, "read": table_size(), "rows": rows}))
"""


def write_folder(folder, count):
    os.mkdir(folder)
    for f in range(count):
        with open(os.path.join(folder, "f%05d.csv" % f), "w", newline="") as handle:
            csv.writer(handle).writerows([["A", "B"], [f, "t%d" % (f % 7)], [f + 100000, "u"]])


def python_rows(folder):
    rows = []
    for name in os.listdir(folder):
        with open(os.path.join(folder, name), newline="") as handle:
            reader = csv.reader(handle)
            next(reader)
            rows.extend([int(a), b] for a, b in reader)
    return sorted(rows)


@pytest.mark.parametrize("count", [300, 3000])
@pytest.mark.parametrize("threads", [1, 8])
def test_a_fresh_process_holds_thousands_of_files_without_growing_its_descriptor_table(tmp_path, count, threads):
    # Held only where twice the files fit the hard limit; else the read opens them by name, a few at a time.
    if resource.getrlimit(resource.RLIMIT_NOFILE)[1] < 2 * count + 200:
        pytest.skip("the hard limit of open files is too low to hold the files")
    folder = str(tmp_path / "many")
    write_folder(folder, count)
    done = subprocess.run([sys.executable, "-c", CHILD, folder, str(threads)], env=module_env(), capture_output=True,
                          text=True, timeout=240)
    assert done.returncode == 0, done.stderr[-3000:]
    outcome = json.loads(done.stdout.splitlines()[-1])
    assert outcome["rows"] == python_rows(folder)
    assert outcome["loaded"] >= count, outcome["loaded"]
    assert outcome["read"] == outcome["loaded"], (outcome["loaded"], outcome["read"])
