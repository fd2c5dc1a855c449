import importlib
import inspect
import types

import pytest

import zelkordb


def test_module_doc_names_the_bindings():
    assert zelkordb.__doc__ == "Zelkor Datalog analytics engine Python bindings"


DOCSTRINGS = [
    ("PredicateTable", None,
     "Represents the result of a predicate query.\n\nCall tuples() to materialize and retrieve the rows."),
    ("PredicateTable", "tuples", "Materialize and return the rows as a list of tuples."),
    ("PredicateTable", "to_df", "Materialize and return the rows as a pandas dataframe."),
    ("PredicateTable", "name", "Predicate name."),
    ("PredicateTable", "arity", "Predicate arity (number of columns)."),
    ("db", "__init__",
     "\nCreate a ZelkorDB instance.\n\nargs: dict mapping CLI flags to values, e.g. "
     "{\"-t\": \"4\", \"-d\": \"\", \"-a\": \"\"}\n"
     "Boolean flags (like --distinct, --print-all) use an empty string as value.\n"),
    ("db", "run", "Run a Datalog/SQL program given as a string."),
    ("db", "sql",
     "Run a SQL program given as a string (no %@sql prefix needed). If alias is provided, wraps the query as "
     "(query) AS alias. If overwrite is True (default), the query reads any existing predicate with the same "
     "alias as it is, and its result replaces that predicate once the query has succeeded."),
    ("db", "explain",
     "Parse a Datalog/SQL program and return the generated Datalog rules as a string without executing them "
     "(equivalent to --print-program CLI flag)."),
    ("db", "run_file", "Run a program from a file."),
    ("db", "get_output_predicates", "Return list of (name, arity) tuples for non-internal predicates."),
    ("db", "get_table",
     "Return a PredicateTable for the given predicate name and arity. Call .tuples() on the result to "
     "materialize the rows."),
    ("db", "load_df",
     "Load a pandas DataFrame as a predicate with the given alias name. The alias must start with a lowercase "
     "letter [a-z]."),
    ("db", "remove_table",
     "Remove a predicate table by name and arity. Raises RuntimeError if the predicate does not exist."),
]


@pytest.mark.parametrize("cls, member, text", DOCSTRINGS)
def test_docstrings_follow_the_generated_signature(cls, member, text):
    owner = getattr(zelkordb, cls)
    if member is None:
        assert owner.__doc__ == text
        return
    doc = getattr(owner, member).__doc__
    if isinstance(getattr(owner, member), property):
        assert doc == text
    else:
        # The binding library puts the signature line first.
        assert doc.startswith(member + "(")
        assert doc.endswith("\n\n" + text + "\n")


def test_db_docstring_shows_flags_and_entry_points():
    doc = zelkordb.db.__doc__
    for part in ("Zelkor", "{'-t': '4', '-d': '', '-a': ''}", "run(program_str)", "run_file(path)",
                 "get_table(name, arity)", "get_output_predicates()"):
        assert part in doc


def test_arguments_by_keyword():
    import pandas as pd
    db = zelkordb.db(args={"-t": "1"})
    db.run(program="p(1, 2). p(X, Y)?")
    db.load_df(df=pd.DataFrame({"a": [1]}), alias="q")
    assert db.get_table(name="p", arity=2).to_df(col_names=["x", "y"]).columns.tolist() == ["x", "y"]
    assert db.explain(program="r(X) :- p(X, Y).") == "r(X) :- p(X,Y).\n"
    db.remove_table(name="q", arity=1)
    assert db.get_output_predicates() == [("p", 2)]


def test_flags_from_any_mapping():
    db = zelkordb.db(types.MappingProxyType({"-t": "1"}))
    db.run("p(1). p(X)?")
    assert db.get_table("p").tuples() == [(1,)]


def test_reload_is_harmless():
    reloaded = importlib.reload(zelkordb)
    assert reloaded.db is zelkordb.db
    db = reloaded.db()
    db.run("p(1). p(X)?")
    assert db.get_output_predicates() == [("p", 1)]


def test_default_arguments():
    db = zelkordb.db()
    db.run("p(1, 2). p(X, Y)?")
    assert db.get_table("p").arity == 2
    assert db.get_table("p").to_df().columns.tolist() == ["COL_0", "COL_1"]
    assert inspect.isclass(zelkordb.PredicateTable)
