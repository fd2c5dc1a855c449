import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pandas as pd

import zelkordb
from conftest import module_env

def facts(n):
    return " ".join(f"f({i},{i + 1})." for i in range(n)) + " f(X,Y)?"


FACTS = facts(400000)


def chain(n):
    return " ".join(f"e({i},{i + 1})." for i in range(n)) + " p(X,Y) :- e(X,Y). p(X,Z) :- p(X,Y), e(Y,Z). p(X,Y)?"


class Counter(threading.Thread):
    def __init__(self):
        super().__init__()
        self.count = 0
        self.running = True

    def run(self):
        while self.running:
            self.count += 1


def counts_while(call):
    counter = Counter()
    counter.start()
    time.sleep(0.05)
    start = counter.count
    began = time.perf_counter()
    call()
    elapsed = time.perf_counter() - began
    advanced = counter.count - start
    counter.running = False
    counter.join()
    return elapsed, advanced


def test_interpreter_runs_other_threads_while_a_program_is_read():
    # The program grows until reading it lasts long enough to tell a held lock from a released one.
    for n in (400000, 1600000):
        db = zelkordb.db({"-t": "2"})
        text = facts(n)
        elapsed, advanced = counts_while(lambda: db.run(text))
        if elapsed >= 0.3:
            break
    assert elapsed >= 0.3
    assert advanced > 1000


def test_interpreter_runs_other_threads_while_rules_evaluate():
    # The closure grows until one evaluation lasts long enough to tell a held lock from a released one.
    for nodes in (700, 1400, 2800, 4000):
        db = zelkordb.db({"-t": "2"})
        elapsed, advanced = counts_while(lambda: db.run(chain(nodes)))
        if elapsed >= 0.3:
            break
    assert elapsed >= 0.3
    assert advanced > 1000


def test_another_thread_waits_for_the_run_and_sees_its_result():
    db = zelkordb.db({"-t": "2"})
    seen = {}
    runner = threading.Thread(target=db.run, args=(FACTS,))
    runner.start()
    time.sleep(0.05)
    seen["predicates"] = db.get_output_predicates()
    runner.join()
    assert seen["predicates"] == [("f", 2)]


def test_two_dbs_load_at_once():
    results = {}

    def load(key, offset):
        db = zelkordb.db({"-t": "2"})
        frame = pd.DataFrame({"a": np.arange(offset, offset + 50000), "s": [f"v{i}" for i in range(50000)]})
        db.load_df(frame, "t")
        results[key] = db.get_table("t").to_df(["a", "s"])

    threads = [threading.Thread(target=load, args=(k, k * 1000000)) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for k in range(2):
        np.testing.assert_array_equal(results[k]["a"].to_numpy(), np.arange(k * 1000000, k * 1000000 + 50000))
        assert results[k]["s"].iloc[-1] == "v49999"


def test_two_dbs_evaluate_closures_at_once():
    results = {}

    def closure(key, n):
        db = zelkordb.db({"-t": "2"})
        db.run(chain(n))
        results[key] = len(db.get_table("p", 2))

    threads = [threading.Thread(target=closure, args=(n, n)) for n in (120, 150)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == {120: 120 * 121 // 2, 150: 150 * 151 // 2}


def test_hand_written_scan_of_objects_under_run_does_not_deadlock(tmp_path):
    script = textwrap.dedent("""
        import pandas as pd, zelkordb
        db = zelkordb.db({"-t": "4"})
        frame = pd.DataFrame({"o": pd.array([7, 2.5], dtype=object)})
        db.load_df(frame, "src")
        db.run(f"u(A) :- &pandas_scan({id(frame)};;A). u(A)?")
        print(sorted(db.get_table("u", 1).tuples()))
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                            cwd=tmp_path, env=module_env())
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip().splitlines()[-1] == "[('2.5',), ('7',)]"
