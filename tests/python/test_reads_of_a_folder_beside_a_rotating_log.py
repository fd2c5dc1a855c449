"""A read of a folder while a logger rotates a file in it (renames it to a name of its own, then puts a new file at
its name): the read lists the folder and holds its files one after another, so the name it listed may hold another
file by then, the rotated one under a name the listing did not have. Every read holds each generation of the log
once, or is refused naming the file; never one with a generation missing."""
import os
import subprocess
import sys
import time

import pytest

import zelkordb

ROTATE = r"""
import os, sys, time
g = 0
while not os.path.exists("stop"):
    os.rename("logs/events.csv", "logs/events.%d.csv" % g)
    g += 1
    with open("new.csv", "w") as handle:
        handle.write("G\n%d\n" % g)
    os.rename("new.csv", "logs/events.csv")
    time.sleep(float(sys.argv[1]))
"""


@pytest.mark.parametrize("pause", [0.005, 0.05], ids=["rotating every 5 ms", "rotating every 50 ms"])
@pytest.mark.parametrize("threads", [1, 8])
def test_reads_beside_a_rotating_log_hold_every_generation_once(tmp_path, monkeypatch, threads, pause):
    monkeypatch.chdir(tmp_path)
    os.mkdir("logs")
    for i in range(1000):
        with open("logs/a%04d.csv" % i, "w") as handle:
            handle.write("G\n-1\n")
    with open("logs/events.csv", "w") as handle:
        handle.write("G\n0\n")
    rotator = subprocess.Popen([sys.executable, "-c", ROTATE, str(pause)])
    reads, refused, faults = 0, 0, []
    try:
        while not os.path.exists("logs/events.3.csv"):
            time.sleep(0.001)
        deadline = time.monotonic() + 4
        while time.monotonic() < deadline:
            db = zelkordb.db({"-t": str(threads)})
            try:
                db.run('r(G) :- &read_csv("logs";;G). r(G)?')
            except RuntimeError as error:
                assert "events.csv\": it was replaced each time the read listed its folder" in str(error)
                refused += 1
                continue
            reads += 1
            generations = sorted(g for (g,) in db.get_table("r", 1).tuples() if g >= 0)
            if generations != list(range(len(generations))):
                faults.append(sorted(set(range(generations[-1] + 1)) - set(generations)))
    finally:
        open("stop", "w").close()
        rotator.wait(timeout=60)
    assert faults == []
    assert reads > 0 or pause < 0.01
