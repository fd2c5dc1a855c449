"""An overwrite of a single file whose target another program turns into a folder while the request places it, the
request killed a few steps later: the folder is never moved to the hidden name the overwrite keeps the replaced file
by, so the next access of the folder leaves it at its name, and goes on."""
import os
import re
import subprocess
import sys
import time

import pytest

import zelkordb
from conftest import OWN_JOURNAL, module_env
from test_kill_inside_a_swap import CHILD, KILLING, PAUSING

SINGLE = 'q(1). q(2). &write_csv("out/s.csv";single_file=1;X) :- q(X).'
NEXT_ACCESSES = {
    "write beside": 'r(3). &write_csv("out/c.csv";single_file=1;X) :- r(X).',
    "read beside": 'r(L) :- &read_csv("out/c.csv";header=0,all_varchar=1,columns_mapping="L:column0";L). r(L)?',
}


def folder():
    """What out/ holds, the request's uuid in a hidden name shown as *, the journal aside: a folder as its names."""
    held = {}
    for name in os.listdir("out"):
        path = os.path.join("out", name)
        if name == OWN_JOURNAL:
            continue
        key = re.sub(r"\.[0-9a-f-]{36}\.", ".*.", name)
        held[key] = sorted(os.listdir(path)) if os.path.isdir(path) else open(path, "rb").read()
    return held


# Placing step 1 gives the replaced s.csv its second name; a folder is put at s.csv just before, which that step cannot
# link. Moved aside instead, it stood under the hidden name when the kill came (step 3), before it was found to be
# another program's and moved back: the take-back then refused the journal, and the folder stayed hidden.
@pytest.mark.parametrize("access", sorted(NEXT_ACCESSES))
def test_a_kill_while_another_programs_folder_stands_under_the_kept_name_leaves_it_at_its_name(tmp_path, monkeypatch,
                                                                                             access):
    monkeypatch.chdir(tmp_path)
    os.mkdir("out")
    with open("out/s.csv", "wb") as handle:
        handle.write(b"the earlier file\n")
    with open("out/c.csv", "wb") as handle:
        handle.write(b"X\n0\n")
    env = module_env()
    env["LD_PRELOAD"] = " ".join(p for p in [env.get("LD_PRELOAD", ""), PAUSING, KILLING] if p)
    child = subprocess.Popen([sys.executable, "-c", CHILD, PAUSING, KILLING, "1", "3", SINGLE], env=env)
    deadline = time.time() + 60
    while not os.path.exists("reached"):
        assert child.poll() is None and time.time() < deadline
        time.sleep(0.005)
    os.remove("out/s.csv")
    os.mkdir("out/s.csv")
    with open("out/s.csv/theirs.txt", "wb") as handle:
        handle.write(b"the other program's file\n")
    open("release", "w").close()
    # Refused (the folder is another program's) or killed: either way the folder stays at its name.
    assert child.wait(timeout=60) in (1, -9)
    zelkordb.db({"-t": "1"}).run(NEXT_ACCESSES[access])
    assert os.listdir("out/s.csv") == ["theirs.txt"]
    assert not [name for name in folder() if name.startswith(".")], folder()
