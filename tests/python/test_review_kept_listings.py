"""A shared folder's listing, kept while a watch of the folder reports no other user's record made there, is not
kept as watched where the watch's news went elsewhere while the listing was under way (after its last name was read,
before it was kept): another thread's request took the news of a record made in the folder, or, reading many other
folders, dropped every watch (and the news with them)."""
import json
import os
import subprocess
import sys

import pytest

import zelkordb
from conftest import module_env

AS_ROOT = os.geteuid() == 0
OTHER = 12345
PAUSING = os.path.join(os.path.dirname(os.path.abspath(zelkordb.__file__)), "..", "preload",
                       "libzelkor_pausing_steps.so")

# Run with the pausing preload: reads the folder "other" (now watched), then reads "paused" in a thread held at the
# end of its listing of that folder; meanwhile another user's journal is made in "paused" and "other" is read again;
# then "paused" is read once more. Prints the answers.
CHILD = r"""
import ctypes, json, os, sys, threading, time, zelkordb
case = json.loads(sys.argv[1])
pausing = ctypes.CDLL(case["pausing"])
pausing.pausing_steps_arm_named.argtypes = [ctypes.c_int, ctypes.c_int64, ctypes.c_char_p, ctypes.c_char_p,
                                            ctypes.c_char_p]

def read(folder):
    db = zelkordb.db({"-t": str(case["threads"]), "-l": "/dev/null"})
    try:
        db.run('r(A,B) :- &read_csv("%s/s.csv";;A,B). r(A,B)?' % folder)
        return sorted(map(list, db.get_table("r", 2).tuples()))
    except RuntimeError as error:
        return str(error)

answers = {"other": read(case["other"])}
reached, release = case["reached"], case["release"]
pausing.pausing_steps_arm_named(8, case["at"], b"paused", reached.encode(), release.encode())
thread = threading.Thread(target=lambda: answers.update(first=read(case["paused"])))
thread.start()
deadline = time.monotonic() + 60
while not os.path.exists(reached) and time.monotonic() < deadline:
    time.sleep(0.001)
answers["paused"] = os.path.exists(reached)
status = os.stat(case["paused"])
fields = "".join("%d:%s " % (len(str(v)), v) for v in (status.st_dev, status.st_ino, 0))
with open(case["journal"], "w") as handle:
    handle.write("zelkordb placing 4\nD " + fields + "\n")
os.chown(case["journal"], case["user"], case["user"])
if case["elsewhere"] == "many folders read":
    answers["other again"] = [read(folder) for folder in case["many"]][-1]
else:
    answers["other again"] = read(case["other"])
open(release, "w").close()
thread.join()
answers["after"] = read(case["paused"])
print(json.dumps(answers))
"""


def folder_with_a_file(root, name):
    folder = os.path.join(root, name)
    os.mkdir(folder)
    os.chmod(folder, 0o1777)
    with open(os.path.join(folder, "s.csv"), "w") as handle:
        handle.write("A,B\n1,2\n")
    os.chmod(os.path.join(folder, "s.csv"), 0o666)
    return folder


@pytest.mark.skipif(not AS_ROOT, reason="plants a file of another user: needs root")
@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("elsewhere", ["another folder read", "many folders read"])
def test_a_record_whose_news_went_elsewhere_during_a_listing_is_found(tmp_path, elsewhere, threads):
    os.chmod(tmp_path, 0o755)
    paused = folder_with_a_file(str(tmp_path), "paused")
    other = folder_with_a_file(str(tmp_path), "other")
    # More than a process keeps the listings of.
    count = 300 if elsewhere == "many folders read" else 0
    many = [folder_with_a_file(str(tmp_path), "many%03d" % i) for i in range(count)]
    journal = os.path.join(paused, ".zelkordb-placing.%d.tmp" % OTHER)
    case = {"pausing": PAUSING, "threads": threads, "paused": paused, "other": other, "journal": journal,
            "user": OTHER, "at": 1, "elsewhere": elsewhere, "many": many, "reached": str(tmp_path / "reached"),
            "release": str(tmp_path / "release")}
    env = module_env()
    env["LD_PRELOAD"] = " ".join(p for p in [env.get("LD_PRELOAD", ""), PAUSING] if p)
    done = subprocess.run([sys.executable, "-c", CHILD, json.dumps(case)], env=env, capture_output=True, text=True,
                          timeout=240)
    assert done.returncode == 0, done.stderr
    answers = json.loads(done.stdout.strip().splitlines()[-1])
    assert answers["paused"], answers
    assert answers["other"] == answers["other again"] == [[1, 2]], answers
    refusal = 'The placing journal "%s" is not acted on: it belongs to user %d' % (journal, OTHER)
    assert isinstance(answers["after"], str) and answers["after"].startswith(refusal), answers
