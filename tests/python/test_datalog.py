import pytest

import zelkordb

CLOSURE = ("edge(1,2). edge(2,3). path(X,Y) :- edge(X,Y). path(X,Z) :- path(X,Y), edge(Y,Z). path(X,Y)?")


def test_new_db_lists_no_predicate():
    assert zelkordb.db({"-t": "2"}).get_output_predicates() == []


def test_closure_is_read_back_as_tuples_and_frames():
    db = zelkordb.db({"-t": "2"})
    db.run(CLOSURE)
    assert db.get_output_predicates() == [("path", 2)]
    t = db.get_table("path", 2)
    assert (t.name, t.arity, len(t)) == ("path", 2, 3)
    assert sorted(t.tuples()) == [(1, 2), (1, 3), (2, 3)]
    assert t.to_df().columns.tolist() == ["COL_0", "COL_1"]
    assert t.to_df(["a", "b"]).columns.tolist() == ["a", "b"]
    assert db.get_table("path").arity == 2


def test_queried_facts_are_read_back():
    db = zelkordb.db({"-t": "2"})
    db.run("path(1,2). path(1,3). path(2,3). edge(7,8). path(X,Y)?")
    assert db.get_output_predicates() == [("path", 2)]
    t = db.get_table("path", 2)
    assert (t.name, t.arity, len(t)) == ("path", 2, 3)
    assert sorted(t.tuples()) == [(1, 2), (1, 3), (2, 3)]
    assert db.get_table("path").arity == 2


def test_explain_returns_rules_and_stores_nothing():
    db = zelkordb.db()
    assert db.explain(CLOSURE) == "path(X,Y) :- edge(X,Y).\npath(X,Z) :- path(X,Y), edge(Y,Z).\n"
    assert db.get_output_predicates() == []


def test_run_file_prints_facts_and_run_does_not(capfd, tmp_path):
    program = tmp_path / "p.dl"
    program.write_text("p(1). p(X)?")
    db = zelkordb.db({"-t": "1"})
    capfd.readouterr()
    db.run_file(str(program))
    assert "p(1)." in capfd.readouterr().out.splitlines()
    other = zelkordb.db({"-t": "1"})
    capfd.readouterr()
    other.run("p(1). p(X)?")
    assert "p(1)." not in capfd.readouterr().out.splitlines()


def test_run_file_reads_its_file_for_that_request_only(tmp_path):
    program = tmp_path / "p.dl"
    program.write_text("p(1). p(X)?")
    db = zelkordb.db({"-t": "1"})
    db.run_file(str(program))
    # An empty text is an empty program, not the file again: p keeps its one row.
    db.run("")
    assert db.get_table("p", 1).tuples() == [(1,)]


def test_failed_run_leaves_nothing_and_a_retry_stores_once():
    db = zelkordb.db({"-t": "1"})
    with pytest.raises(RuntimeError):
        db.run("q(1). q(2). q(X)? p(X :- .")
    assert db.get_output_predicates() == []
    db.run("q(1). q(2). q(X)?")
    assert sorted(db.get_table("q", 1).tuples()) == [(1,), (2,)]


def test_distinct_flag_keeps_one_copy_of_a_fact():
    plain = zelkordb.db({"-t": "1"})
    plain.run("p(1). p(1). p(2). p(X)?")
    assert sorted(plain.get_table("p").tuples()) == [(1,), (1,), (2,)]
    distinct = zelkordb.db({"-t": "1", "-d": ""})
    distinct.run("p(1). p(1). p(2). p(X)?")
    assert sorted(distinct.get_table("p").tuples()) == [(1,), (2,)]
    assert len(distinct.get_table("p")) == 2


@pytest.mark.parametrize("threads", ["1", "8"])
def test_get_table_without_an_arity_refuses_a_name_stored_in_two_and_checks_a_given_one(threads):
    db = zelkordb.db({"-t": threads})
    db.run("p(1). p(X)? p(1, 2). p(X, Y)?")
    for _ in range(3):
        with pytest.raises(ValueError, match=r"^Predicate p is stored in more than one arity \(p/1, p/2\): give "
                                             r"the arity, e\.g\. get_table\(\"p\", 1\)$"):
            db.get_table("p")
    assert db.get_table("p", 1).tuples() == [(1,)]
    assert db.get_table("p", 2).tuples() == [(1, 2)]
    db.remove_table("p", 1)
    assert db.get_table("p").tuples() == [(1, 2)]
    with pytest.raises(RuntimeError, match="^Predicate not found: p/3$"):
        db.get_table("p", 3)
    with pytest.raises(RuntimeError, match="^Predicate not found: p/-2$"):
        db.get_table("p", -2)


def test_remove_table_deletes_only_that_arity():
    db = zelkordb.db()
    db.run("p(1). p(X)? p(1, 2). p(X, Y)?")
    db.remove_table("p", 1)
    assert db.get_output_predicates() == [("p", 2)]


def test_stored_text_comes_back_whole():
    db = zelkordb.db()
    db.run('s("héllo wörld, a text longer than twelve bytes"). s("a"). s(X)?')
    assert sorted(db.get_table("s").tuples()) == [("a",), ("héllo wörld, a text longer than twelve bytes",)]
    df = db.get_table("s").to_df(["v"])
    assert sorted(df["v"].tolist()) == ["a", "héllo wörld, a text longer than twelve bytes"]


def test_invalid_utf8_raises_on_read():
    db = zelkordb.db()
    db.run(b'p("\xff\xfe"). p(X)?')
    t = db.get_table("p", 1)
    assert len(t) == 1
    with pytest.raises(UnicodeDecodeError):
        t.tuples()
    with pytest.raises(UnicodeDecodeError):
        t.to_df()


def test_log_lines_are_echoed_to_standard_output(capfd):
    db = zelkordb.db()
    capfd.readouterr()
    with pytest.raises(RuntimeError):
        db.run("p(X :- .")
    assert "ERROR" in capfd.readouterr().out


@pytest.mark.parametrize("distinct", [False, True], ids=["bag", "-d"])
@pytest.mark.parametrize("threads", ["1", "8"])
@pytest.mark.parametrize("program", ["", "  \n\t", "% only a comment", "% one\r\n%two\n"])
def test_a_program_of_only_blanks_and_comments_has_nothing_to_do(threads, distinct, program):
    db = zelkordb.db({"-t": threads, "-d": ""} if distinct else {"-t": threads})
    db.run("p(1). p(2). p(X)?")
    db.run(program)
    assert db.explain(program) == ""
    assert db.get_output_predicates() == [("p", 1)]
    assert sorted(db.get_table("p", 1).tuples()) == [(1,), (2,)]


@pytest.mark.parametrize("threads", ["1", "8"])
def test_a_query_holding_a_constant_keeps_every_row_and_the_log_warns_once(capfd, tmp_path, threads):
    db = zelkordb.db({"-t": threads})
    capfd.readouterr()
    db.run("path(1, 2). path(2, 3). path(1, 4). path(1, Y)?")
    assert sorted(db.get_table("path", 2).tuples()) == [(1, 2), (1, 4), (2, 3)]
    expected = ("WARNING - Query path(1,Y)? keeps every row of path/2: the terms of a query do not filter. For the "
                "rows that match, derive them in a rule and query its head, e.g. q(Y) :- path(1,Y). q(Y)?")
    for lines in (capfd.readouterr().out.splitlines(), (tmp_path / "zkdb.log").read_text().splitlines()):
        assert [line.endswith(expected) for line in lines if "WARNING" in line] == [True]
    # The rule the warning shows keeps the rows that match.
    db.run("from1(Y) :- path(1, Y). from1(Y)?")
    assert sorted(db.get_table("from1", 1).tuples()) == [(2,), (4,)]
    db.run("path(X, Y)? path(_, Y)? path(X, X)?")
    assert not [line for line in capfd.readouterr().out.splitlines() if "WARNING" in line]
