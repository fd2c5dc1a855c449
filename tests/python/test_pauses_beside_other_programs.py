"""A sample of tests/python/pauses_beside_other_programs.py: every act on a shared file (the overwrite of a folder, of
a single CSV and Parquet file, of partitions; an append onto a single CSV file; a take-back after a kill, by a read
and by an append; a take-out of recorded killed rows, by a truncate and by a move of another program's line; the
undo of a failed append; a single overwrite killed after another program's rename over its target; a Parquet read)
paused at a step of every kind it takes, at -t 1 and -t 8, with every action of another program there that the act
meets (an append, a rewrite in place of the same length, a rename over, a second name, an open kept, a lock held;
beside an append, a cut and rewrite of the file by a program that has it open; a copy restored in place with its
times, a change of status alone). Every byte the other program wrote is at a name it gave them, no killed row is
read, and every outcome is a whole output or one of the README's refusals."""
import tempfile

import pytest

from file_system_features import leases_here
from pauses_beside_other_programs import (ACT_NAMES, ALL_ACTIONS, Engine, FailedAppendUndo, TakeOut, act_named,
                                          actions_of, content, csv_of, engine_read, run_cases, step_counts)

LEASE = 3
TRUNCATE = 4
UNDO = FailedAppendUndo("failed append's undo")


def covering_cases():
    """Each act with each action once, the act's kinds of steps taken in turn, the thread counts alternating: every
    act, action and kind of step at least once, at both thread counts."""
    acts = [act for act in ACT_NAMES if act != UNDO.name or UNDO.available()]
    # A take-out moves another program's lines only under a lease: where the cases' file system grants none, the
    # recorded rows become line feeds at once, whatever the other program does.
    leases = leases_here(tempfile.gettempdir())
    if not leases:
        acts = [act for act in acts if not isinstance(act_named(act), TakeOut)]
    counts = step_counts([(act, threads) for act in acts for threads in (1, 8)])
    cases = []
    for act in acts:
        kinds = [kind for kind, count in enumerate(counts[(act, 1)])
                 if count and (act_named(act).kinds is None or kind in act_named(act).kinds)]
        for i, action in enumerate(actions_of(act, ALL_ACTIONS)):
            threads = (1, 8)[i % 2]
            kind = kinds[i % len(kinds)]
            if not leases and action == "open kept" and kind == TRUNCATE and len(kinds) > 1:
                # A file open elsewhere is kept from a truncate only by a lease: without one the engine truncates
                # nothing, and the pause is taken at another kind of step.
                kind = kinds[(i + 1) % len(kinds)]
            count = counts[(act, threads)][kind]
            # A read in the middle of the file's reads; the first step of any other kind.
            n = (count + 1) // 2 if kind == 2 else 1
            if not leases and action == "rename over" and kind == 2:
                # An append never had alone reads its rows back once it looked at its name, and a rename in those
                # reads is one after that look, as after the request: the rename comes at the first read, the only one
                # of a file had alone, before the look.
                n = 1
            cases.append((act, threads, kind, n, action))
    return cases


def test_another_programs_bytes_are_kept_at_every_kind_of_pause_of_every_act():
    lines = []
    cases = covering_cases()
    assert {c[4] for c in cases} == set(ALL_ACTIONS) and {c[1] for c in cases} == {1, 8}
    table, broken = run_cases(cases, lines.append)
    assert broken == [], "\n".join(lines)
    # Every case reached its pause: none is passed over.
    assert sum(n for (_, _, what), n in table.items() if what == "cases") == len(cases), table


@pytest.mark.parametrize("threads", [1, 8])
def test_a_failed_appends_rows_after_a_line_of_a_program_that_keeps_the_file_open_are_line_feeds_at_once(
        tmp_path, threads):
    if not UNDO.available():
        pytest.skip("the preloaded operator new is not the one called (a sanitizer runtime's comes first)")
    ctx = UNDO.setup(threads)
    # Paused at its write lease, before its rows: the other program opens the file and appends a line, and keeps it
    # open while the rows land after that line and the failure undoes them.
    engine = Engine(threads, ctx["request"], LEASE, 1, fail=ctx["fail"])
    engine.wait_reached()
    logger = open("a.csv", "ab", buffering=0)
    logger.write(b"-900002\n")
    engine.release()
    assert engine.outcome()["outcome"] == "MemoryError"
    # The file is not had alone: nothing is cut, and the rows "7\n8\n9\n" are line feeds where they landed, the
    # other program's line before them as it was.
    blanked = csv_of([1, 2, 3, -900002]) + b"\n" * 6
    assert content("a.csv") == blanked
    for _ in range(2):
        assert engine_read('r(X) :- &read_csv("a.csv";;X).') == [-900002, 1, 2, 3]
        assert content("a.csv") == blanked
        logger.close()
