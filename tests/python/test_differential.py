"""Random programs and SQL statements evaluated by the engine and by the references in differential.py.

Every mode runs fixed seeds: ZELKOR_DIFF_SEEDS scales their number (default 1: the counts in SEEDS; 0.3 under
the sanitizers),
ZELKOR_DIFF_FIRST_SEED (default 0) and ZELKOR_DIFF_THREADS (default "1,4") choose the programs and the thread
counts. Features the engine is known to answer wrongly (differential.KNOWN_FAULTS) run in tests of their own that
are expected to fail; ZELKOR_DIFF_FIXED (e.g. "outer_aggregates,anonymous_alone") names the faults that are fixed,
which switches them on in the mode's own seeds and makes their own test strict. scripts/differential.py runs fresh
seeds and minimizes failures.
"""
import collections
import os

import pytest

import differential
import zelkordb

# Under the sanitizers (their runtime preloaded) a third of the seeds keeps the run short.
SANITIZED = any(name in os.environ.get("LD_PRELOAD", "") for name in ("libasan", "libclang_rt.asan"))
SCALE = float(os.environ.get("ZELKOR_DIFF_SEEDS", "0.3" if SANITIZED else "1"))
FIRST_SEED = int(os.environ.get("ZELKOR_DIFF_FIRST_SEED", "0"))
THREADS = tuple(int(t) for t in os.environ.get("ZELKOR_DIFF_THREADS", "1,4").split(","))
FIXED = {f for f in os.environ.get("ZELKOR_DIFF_FIXED", ",".join(differential.FIXED_FAULTS)).split(",") if f}
SEEDS = {"sets": 300, "outer": 100, "limit": 150, "bag": 150, "sql": 300, "requests": 200, "files": 100}
FAULT_SEEDS = 100
CHUNK = 50


def fixed_for(mode):
    return sorted(f for f in FIXED if differential.KNOWN_FAULTS[f][0] == mode)


def mismatches(mode, seeds, known_faults):
    failures = []
    for seed in seeds:
        program = differential.generate(seed, mode=mode, known_faults=known_faults)
        if program is None:
            continue
        mismatch = differential.check(zelkordb, program, THREADS)
        if mismatch is not None:
            failures.append("seed %d: %s\n%s" % (seed, mismatch, differential.program_text(program)))
    return failures


def chunks():
    for mode in differential.MODES:
        need = differential.MODE_NEEDS.get(mode)
        if need and need not in FIXED:
            continue  # nothing but a known fault: its own test below runs it
        count = int(SEEDS[mode] * SCALE)
        for start in range(FIRST_SEED, FIRST_SEED + count, CHUNK):
            yield pytest.param(mode, start, min(start + CHUNK, FIRST_SEED + count), id="%s-%d" % (mode, start))


@pytest.mark.parametrize("mode, start, end", chunks())
def test_random_programs_agree_with_the_reference(mode, start, end):
    failures = mismatches(mode, range(start, end), fixed_for(mode))
    assert not failures, "%d of %d programs differ:\n\n%s" % (len(failures), end - start, "\n".join(failures[:3]))


def fault_params():
    for fault, (mode, reason) in differential.KNOWN_FAULTS.items():
        marks = [] if fault in FIXED else [pytest.mark.xfail(reason="known fault: " + reason, strict=False)]
        yield pytest.param(fault, mode, marks=marks, id=fault)


@pytest.mark.release_only
@pytest.mark.parametrize("fault, mode", fault_params())
def test_known_fault_features(fault, mode):
    """The mode with one known-fault feature switched on: expected to fail until the engine is fixed."""
    seeds = range(FIRST_SEED, FIRST_SEED + int(FAULT_SEEDS * SCALE))
    failures = mismatches(mode, seeds, sorted(set(fixed_for(mode)) | {fault}))
    assert not failures, "%d of %d programs differ:\n\n%s" % (len(failures), len(seeds), "\n".join(failures[:3]))


COMMON = {"negation", "comparison", "arithmetic", "assignment", "aggregate", "explicit groups", "multi-aggregate",
          "guard", "zero arity", "string", "long string", "anonymous", "constant in atom", "repeated variable",
          "aggregate negation", "big relation"}
# File atoms at every place of a body, and aggregates grouped by a key of another type than their key column.
FILE_ATOMS = {"file csv", "file csv columns=", "file parquet", "file atom first", "file atom later",
              "file atom after a join", "file atom after a negation", "file atom after a comparison", "two file atoms",
              "file atom sharing a variable", "file atom sharing none", "file atom in an aggregate"}
KEY_TYPES = {"key types wider", "key types narrower", "key types signed against unsigned",
             "key types integer against float", "key types beyond the column", "key types plain",
             "key types in a recursion"}
# Rules that cannot fire over file atoms whose paths name nothing to read, many files or a pattern.
SKIPPED_FILE_RULES = {"skipped file rule: " + path for path in differential.SKIPPED_PATHS} | {
    "skipped file rule: e30 first", "skipped file rule: e30 after the file atom", "skipped file rule: e30 in an aggregate",
    "skipped file rule into a derived head"}
# Stored columns of every type met by later facts, rules, frames and files.
TYPED_COLUMNS = {"typed BOOLEAN column", "typed DATE column", "typed TIMESTAMP column", "typed DECIMAL column",
                 "typed FLOAT column", "typed column from a csv", "typed column from a csv of no row",
                 "typed column from a frame", "typed column from a parquet", "typed column from a parquet of no row",
                 "typed met by facts", "typed met by rule", "typed met by facts and rule", "typed met by file",
                 "typed met by frame", "typed met by its own type", "typed met where no row typed the column",
                 "typed refused", "typed refused where no row typed the column", "typed no row: met as usual",
                 "typed no row: the rows' type wins", "typed widened to DOUBLE", "typed widened to an integer",
                 "typed DECIMAL scaled", "typed float32 kept", "typed text read as DATE",
                 "typed DECIMAL(18,17) column", "typed DECIMAL(18,17) met by a range fact",
                 "typed range fact past DECIMAL(18,17), refused", "typed empty csv rule beside rows",
                 "typed empty parquet rule beside rows", "typed column from a Parquet folder",
                 "typed Parquet folder of several widths", "typed Parquet folder with missing values",
                 "typed Parquet folder with a file of no row", "typed Parquet folder refused",
                 "typed Parquet folder written by the engine", "typed facts in another order",
                 "typed DECIMAL no row typed met by a wide rule beside facts",
                 "typed integers meeting as DOUBLE beside a rule's floats",
                 "typed integers meeting as DOUBLE beside a float rule of no row",
                 "typed new column beside a range fact of no value",
                 "typed rule of no row over a frame", "typed rule of no row over a csv",
                 "typed rule of no row over a file", "typed rules of no row beside rules of rows",
                 "typed rules of no row beside facts", "typed rules of no row beside nothing",
                 "typed rules of no row into a new column", "typed rules of no row beside a range fact",
                 "typed rule of no row left out",
                 "typed rule of no row giving way to another rule", "typed rule of no row typing the column",
                 "typed column left untyped by rules of no row"}
PROMISED = [
    ("sets", (), COMMON | {"recursion", "distinct"}),
    ("outer", (), {"outer cmp", "outer negation", "outer assign", "outer aggregate", "outer aggregate in a recursion",
                   "outer aggregate and joined group", "outer aggregate and joined group in a recursion",
                   "two aggregates"}),
    ("outer", ("explicit_groups_beside_inferred",), {"explicit groups beside inferred"}),
    ("sets", (), {"group key bound outside", "group key bound outside beside its own group",
                  "group key bound outside in a recursion",
                  "group key bound outside beside its own group in a recursion"}),
    ("outer", (), {"group key bound outside", "group key bound outside beside its own group"}),
    ("bag", (), {"group key bound outside", "group key bound outside beside its own group"}),
    ("limit", (), {"limit", "order_by", "limit without order", "distinct"}),
    ("bag", (), COMMON | {"bag join", "bag test", "bag unsettled"}),
    ("sql", (), {"join 2", "join 3", "derived table", "group by", "aggregate COUNT", "aggregate SUM",
                 "aggregate MIN", "aggregate MAX", "aggregate AVG", "aggregate without group by", "in list",
                 "in subquery", "scalar subquery", "correlated subquery", "order by", "limit", "or",
                 "select arithmetic", "distinct", "long string"}),
    ("sql", ("sql_unused_source",), {"unused source"}),
    ("sql", (), {"alias overwrite"}),
    ("sql", (), {"joined aggregate", "self-join aggregate", "joined aggregate, group by",
                 "joined aggregate, no group by", "aggregate over join key", "aggregate over group column",
                 "unaliased aggregate"}),
    ("sql", ("sql_alias_append",), {"alias overwrite", "alias append"}),
    ("sql", (), {"copy column", "copy alias", "copy arithmetic", "copy constant", "copy aggregate",
                 "copy of a derived table"}),
    ("sql", (), {"derived table, repeated name", "derived table, unaliased aggregate",
                 "derived table, first of a name"}),
    ("sql", (), {"file source quoted", "file source read_csv", "file source of text columns",
                 "file source in a subquery", "subquery source hides an outer one"}),
    ("sql", (), {"unqualified name", "unqualified name in a subquery", "unqualified outer name in a subquery",
                 "count subquery", "count subquery, correlated", "derived table named like its source",
                 "subquery in a derived table", "nested subquery"}),
    ("sql", (), {"count subquery on the left", "scalar subquery on the left", "order by a bare name"}),
    ("sql", (), {"two subqueries compared", "two subqueries compared, correlated", "two subqueries compared, count",
                 "derived join", "derived join, shared name", "derived join, star", "derived join, unqualified name",
                 "two subqueries compared in a subquery"}),
    ("sets", ("unfirable_rule_in_layer",), {"unfirable empty", "unfirable undefined", "unfirable not n",
                                            "unfirable no match"}),
    ("sets", ("constant_atom_over_recursion",), {"constant atom recursive", "constant atom mutual"}),
    ("sets", (), {"staggered heads"}),
    ("sets", (), {"date", "timestamp", "temporal difference", "temporal arithmetic", "temporal difference compared",
                  "temporal comparison", "temporal join", "temporal aggregate", "temporal refusal"}),
    ("outer", (), {"path aggregates 1"}),
    ("sets", (), {"unsigned frame", "unsigned parquet", "unsigned constants", "unsigned computed part",
                  "unsigned earlier rule", "unsigned recursion", "unsigned head mix", "unsigned compared"}),
    ("bag", (), {"unsigned frame", "unsigned parquet", "unsigned computed part", "unsigned earlier rule",
                 "unsigned head mix"}),
    ("sets", (), {"widening repeated head variable", "widening copied by an assignment",
                  "widening read by another head"}),
    ("sets", (), {"bounds signed key", "bounds unsigned key", "bounds sum", "bounds min", "bounds max",
                  "bounds count", "bounds earlier head", "bounds two aggregates", "bounds compared"}),
    ("outer", (), {"widening repeated head variable", "widening copied by an assignment",
                   "widening read by another head"}),
    ("limit", (), {"widening repeated head variable", "widening copied by an assignment",
                   "widening read by another head"}),
    ("outer", ("two_aggregates_over_recursion",), {"path aggregates 1", "path aggregates 2"}),
    ("requests", (), {"sequence", "join request", "derive again", "distinct"}),
    ("requests", ("set_mark_outlives_recursion", "join_table_reappended"),
     {"recursive request", "recursion over a stored bag", "closure request", "unfirable rule in a request",
      "bag after recursion"}),
    ("requests", (), {"stored rows sequence", "appended facts", "appended frame", "removed", "derive again",
                      "repeated 0-ary fact", "repeated 1-ary fact", "repeated 2-ary fact", "0-ary read first",
                      "0-ary read second", "0-ary read between", "0-ary negated", "1-ary negated", "1-ary read second",
                      "negated fact", "negated 2-ary fact", "0-ary head", "0-ary head of 0-ary atoms",
                      "0-ary in aggregate first", "0-ary in aggregate second", "0-ary negated in aggregate",
                      "grouped aggregate", "recursion that cannot fire over 0-ary",
                      "recursion that cannot fire over 1-ary", "recursion that cannot fire over 2-ary",
                      "second 0-ary recursion reads it", "0-ary reads 0-ary", "closure",
                      "0-ary read in a recursion that fires", "reach from a stored bag", "0-ary head fires",
                      "distinct"}),
    ("requests", (), TYPED_COLUMNS),
    ("requests", tuple(sorted(f for f in differential.OPEN_FAULTS if f.startswith("typed_"))),
     {"typed fault " + f for f in differential.OPEN_FAULTS if f.startswith("typed_")}),
    ("requests", ("typed_range_beside_unsigned",), {"typed fault typed_range_beside_unsigned"}),
    ("sets", (), FILE_ATOMS | {"file atom in a recursion"} | KEY_TYPES),
    ("bag", (), FILE_ATOMS),
    ("outer", (), KEY_TYPES),
    ("files", (), {"csv", "parquet", "detection", "columns=", "min/max/sum groups", "boolean", "tinyint", "smallint",
                   "timestamp", "missing timestamp", "timestamp before 1970", "timestamp nanoseconds",
                   "timestamp at midnight", "samples disagree: ts, number", "samples disagree: bool, number",
                   "samples disagree in a file", "samples disagree across files", "timestamp texts",
                   "timestamp T separator", "timestamp past microseconds", "timestamp with a zone",
                   "date among timestamps", "boolean texts", "n/a among texts", "blank texts",
                   "odd value past the samples", "parquet nanoseconds", "parquet micro- or milliseconds",
                   "parquet null timestamp", "whole float in exponent form"}),
    ("files", (), {"partitioned overwrite with fewer partitions", "partitioned overwrite with no rows",
                   "append onto a file without a final line break", "append onto a file with a final line break",
                   "append onto a file by the engine", "append onto CRLF", "append onto quoted values"}),
    ("files", ("csv_missing_values", "csv_unsigned_detection", "csv_exponent_floats", "csv_leading_empty",
               "csv_nul_strings", "parquet_nul_strings", "csv_parallel_files", "nan_min_max", "sum_overflow"),
     {"missing value", "type maximum", "unsigned 2^63", "exponent float", "empty values first", "NUL string",
      "one file per thread", "NaN in MIN/MAX", "large NaN group", "sum past the type", "narrow type maximum",
      "pandas dates only", "samples disagree: sign, 2^63", "files of only NaT"}),
    ("files", (), {"re-run over earlier outputs"} |
     {"empty write: " + shape for shape in differential.RERUN_SHAPES if shape != "rows again"}),
    ("sets", (), SKIPPED_FILE_RULES),
    ("bag", (), SKIPPED_FILE_RULES),
    ("files", (), {"skipped rule over " + path for path in differential.SKIP_PATHS_READ + differential.SKIP_PATHS_NONE} |
     {"skipped rule: " + blocker for blocker in differential.SKIP_INPUTS} |
     {"skipped rule over csv", "skipped rule over parquet", "skipped rule over files of no row",
      "skipped rule into a typed head"}),
]


@pytest.mark.parametrize("mode, faults, expected", PROMISED)
def test_generator_covers_the_shapes_it_promises(mode, faults, expected):
    """The fixed seeds reach every feature, so a change to the generator cannot quietly narrow the test."""
    seen = set()
    # Generating runs no engine, so a sanitized build takes every seed too (its scale shortens the runs).
    for seed in range(FIRST_SEED, FIRST_SEED + max(int(SEEDS[mode] * SCALE), SEEDS[mode])):
        program = differential.generate(seed, mode=mode, known_faults=faults)
        if program is not None:
            seen |= differential.features(program)
    assert expected <= seen, "never generated: %s" % sorted(expected - seen)


V = differential.Var
C = differential.Const
A = differential.Atom
_ = differential.Anon()


def test_reference_follows_the_engine_semantics():
    """The reference evaluator itself, on hand-checked programs."""
    facts = {"e": [(1, 2), (1, 3), (2, 3), (4, 4)], "f": [(3,)]}
    arities = {"e": 2, "f": 1, "s1p0": 2, "s2p1": 1, "s2p2": 2}
    rules = [
        # Transitive closure.
        differential.Rule(A("s1p0", [V("X"), V("Y")]), [A("e", [V("X"), V("Y")])]),
        differential.Rule(A("s1p0", [V("X"), V("Z")]), [A("s1p0", [V("X"), V("Y")]), A("e", [V("Y"), V("Z")])]),
        # Repeated variable, negation of a lower stratum.
        differential.Rule(A("s2p1", [V("X")]), [A("s1p0", [V("X"), V("X")]), A("f", [V("X")], negative=True)]),
        # Inferred group: one row per X with a non-empty set; the sum reads distinct values.
        differential.Rule(A("s2p2", [V("X"), V("S")]),
                          [A("e", [V("X"), differential.Anon()]),
                           differential.Agg(["sum"], [V("S")], [V("Y")], [], [A("s1p0", [V("X"), V("Y")]),
                                                                             differential.Cmp(V("Y"), "<", C(4))])]),
    ]
    result = differential.reference_result(differential.Program(arities, facts, rules))
    assert result["s1p0"] == {(1, 2), (1, 3), (2, 3), (4, 4)}
    assert result["s2p1"] == {(4,)}
    assert result["s2p2"] == {(1, 5), (2, 3)}


def test_reference_computes_unsigned_values_as_the_engine_does():
    """An assignment of operands none negative meeting uint64 values is exact up to 2^64 - 1 and wraps beyond,
    step by step; any other keeps to the small range."""
    big = 2 ** 63 + 5
    rules = [
        differential.Rule(A("s1p0", [V("U"), V("V")]),
                          [A("ub0", [V("U")]), A("un0", [V("X")]),
                           differential.Assign(V("V"), differential.Arith(V("U"), "+", differential.Arith(
                               V("X"), "*", V("X"))), unsigned=True)]),
        differential.Rule(A("s1p1", [V("V")]),
                          [A("ub0", [V("U")]), differential.Assign(V("V"), differential.Arith(differential.Arith(
                              V("U"), "+", V("U")), "/", C(2)), unsigned=True)]),
    ]
    program = differential.Program({"ub0": 1, "un0": 1, "s1p0": 2, "s1p1": 1}, {"un0": [(3,)]}, rules,
                                    unsigned={"ub0": ("frame", [(7,), (big,), (2 ** 64 - 2,)])})
    result = differential.reference_result(program)
    assert result["s1p0"] == {(7, 16), (big, big + 9), (2 ** 64 - 2, 7)}
    assert result["s1p1"] == {(7,), (5,), (2 ** 63 - 2,)}
    plain = differential.Program({"ub0": 1, "s1p1": 1}, {}, [differential.Rule(
        A("s1p1", [V("V")]), [A("ub0", [V("U")]), differential.Assign(V("V"), differential.Arith(V("U"), "+", C(1)))])],
        unsigned={"ub0": ("frame", [(big,)])})
    with pytest.raises(differential.Overflow):
        differential.reference_result(plain)


@pytest.mark.parametrize("kind", ["BIGINT", "UBIGINT"])
def test_model_keeps_a_missing_integer_missing_in_a_decimal_column(kind):
    """An integer type's missing marker meeting a DECIMAL that rows typed is the DECIMAL's own marker; where no row
    typed the DECIMAL it gives way to the integer's type, and a value past the DECIMAL that is no marker is
    refused."""
    missing = differential.INT_RANGES[kind][1]
    held = differential.TypedColumn("DECIMAL", [150])
    met = differential.typed_meet(held, [(kind, missing, False), ("TINYINT", 4, False)])
    assert (met.type, met.values) == ("DECIMAL", [150, differential.DECIMAL_MISSING, 400])
    untyped = differential.typed_meet(differential.TypedColumn("DECIMAL", []), [(kind, missing, False)])
    assert (untyped.type, untyped.values) == (kind, [missing])
    with pytest.raises(differential.TypeRefused):
        differential.typed_meet(held, [(kind, missing - 1, False)])


def test_reference_computes_aggregates_over_frames_as_the_engine_types_them():
    """Over a frame's key and values none negative, arithmetic with a group's key and results (distinct values
    per group) is exact up to 2^64 - 1 and wraps beyond, in an assignment as in a comparison."""
    k, x, z = V("K"), V("X"), V("Z")

    def aggregate(function):
        return differential.Agg([function], [x], [V("V")], [k], [A("bf0", [k, V("V")])])

    double = differential.Assign(z, differential.Arith(x, "+", x), unsigned=True)
    rules = [
        differential.Rule(A("s1p0", [k, z]), [aggregate("sum"), double]),
        differential.Rule(A("s1p1", [k, z]), [aggregate("max"), differential.Assign(z, differential.Arith(
            differential.Arith(k, "*", x), "*", C(2 ** 62)), unsigned=True)]),
        differential.Rule(A("s1p2", [z]), [aggregate("count"), differential.Cmp(
            differential.Arith(k, "*", C(2 ** 63)), ">", C(2 ** 63 - 1), unsigned=True), differential.Assign(z, k)]),
    ]
    rows = [(0, 2 ** 62), (0, 2 ** 62 - 10), (0, 2 ** 62 - 10), (1, 6)]
    program = differential.Program({"bf0": 2, "s1p0": 2, "s1p1": 2, "s1p2": 1}, {}, rules,
                                   frames={"bf0": (["int64", "int64"], rows)})
    result = differential.reference_result(program)
    assert result["s1p0"] == {(0, 2 ** 64 - 20), (1, 12)}
    assert result["s1p1"] == {(0, 0), (1, 6 * 2 ** 62 % 2 ** 64)}
    assert result["s1p2"] == {(1,)}
    assert "bf0 is a frame (load_df) of int64, int64" in differential.program_text(program)


def count_of_smaller(body):
    """w(C,N) :- x(N), C = #count{M : x(M), <body>}: the aggregate reads N, which only the rule binds."""
    agg = differential.Agg(["count"], [V("C")], [V("M")], [], [A("x", [V("M")])] + body)
    return differential.Program({"x": 1, "y": 2, "s1p0": 2}, {"x": [(1,), (2,)], "y": [(1, 2)]},
                                [differential.Rule(A("s1p0", [V("C"), V("N")]), [A("x", [V("N")]), agg])],
                                outer=True)


@pytest.mark.parametrize("body, rows", [
    ([differential.Cmp(V("M"), "<", V("N"))], {(1, 2)}),  # N = 1 has an empty set: no row
    ([A("y", [V("M"), V("N")], negative=True)], {(2, 1), (1, 2)}),
    ([differential.Assign(V("T"), differential.Arith(V("M"), "+", V("N"))), differential.Cmp(V("T"), ">", C(2))],
     {(1, 1), (2, 2)}),
])
def test_reference_computes_an_aggregate_for_each_outer_binding(body, rows):
    program = count_of_smaller(body)
    assert differential.is_valid(program)
    assert differential.reference_result(program)["s1p0"] == rows
    program.outer = False  # outside the "outer" mode such a body is not generated
    assert not differential.is_valid(program)


def test_bag_reference_counts_rows_as_the_readme_states():
    facts = {"e": [(1,), (1,), (2,)], "q": [(7,)], "r": [(5,), (6,)]}
    rules = [
        # The README's example: one row per q row, however many rows r has.
        differential.Rule(A("s1p0", [V("X")]), [A("q", [V("X")]), A("r", [_])]),
        # Only "_": a non-emptiness test, whatever the body's shape.
        differential.Rule(A("s2p1", [C(1)]), [A("e", [_])]),
        differential.Rule(A("s3p2", [C(1)]), [A("e", [_]), A("e", [_])]),
        # A join counts each matching row: e(1) twice, r twice.
        differential.Rule(A("s4p3", [V("X")]), [A("e", [V("X")]), A("e", [V("X")])]),
        differential.Rule(A("s5p4", [V("X"), V("Y")]), [A("e", [V("X")]), A("r", [V("Y")])]),
        # A variable named nowhere else: unsettled.
        differential.Rule(A("s6p5", [V("X")]), [A("q", [V("X")]), A("r", [V("Y")])]),
    ]
    arities = {"e": 1, "q": 1, "r": 1, "s1p0": 1, "s2p1": 1, "s3p2": 1, "s4p3": 1, "s5p4": 2, "s6p5": 1}
    counts, unsettled = differential.bag_result(differential.Program(arities, facts, rules, mode="bag"))
    assert counts["s1p0"] == collections.Counter({(7,): 1})
    assert counts["s2p1"] == counts["s3p2"] == collections.Counter({(1,): 1})
    assert counts["s4p3"] == collections.Counter({(1,): 4, (2,): 1})
    assert counts["s5p4"] == collections.Counter({(1, 5): 2, (1, 6): 2, (2, 5): 1, (2, 6): 1})
    assert unsettled == {"s6p5"}
    assert differential.anonymous_alone(rules[1]) and not differential.anonymous_alone(rules[0])


TOP2 = differential.Rule(A("p", [V("X"), V("Y")]), [], limit=2, order=[("X", "ASC")])
FULL = {(1, 5), (1, 6), (2, 7), (3, 8)}


@pytest.mark.parametrize("rule, rows, problem", [
    (TOP2, [(1, 5), (1, 6)], None),
    (TOP2, [(1, 6), (1, 5)], None),
    (differential.Rule(TOP2.head, [], limit=3, order=[("X", "ASC")]), [(1, 5), (1, 6), (2, 7)], None),
    # Ties at the limit may be either row.
    (differential.Rule(TOP2.head, [], limit=1, order=[("X", "ASC")]), [(1, 6)], None),
    (differential.Rule(TOP2.head, [], limit=1, order=[("X", "ASC")]), [(2, 7)], "not the first rows"),
    (TOP2, [(1, 5)], "kept 1 rows where the limit keeps 2 of 4"),  # the repeat of a bag dropped late
    (TOP2, [(1, 5), (2, 7)], "not the first rows"),
    (TOP2, [(1, 5), (9, 9)], "rows no rule derives"),
    (differential.Rule(TOP2.head, [], limit=2, order=[("X", "DESC")]), [(3, 8), (2, 7)], None),
    (differential.Rule(TOP2.head, [], limit=2), [(3, 8), (1, 5)], None),
    (differential.Rule(TOP2.head, [], limit=9, order=[("Y", "DESC")]), sorted(FULL), None),
])
def test_limit_check_accepts_exactly_the_rows_a_limit_may_keep(rule, rows, problem):
    found = differential.limit_problem(rule, FULL, rows)
    assert (found is None) if problem is None else (found is not None and found.startswith(problem)), found


SQL_TABLES = [differential.SqlTable("t0", ["i"], [(1,), (2,)]), differential.SqlTable("t1", ["i"], [(5,), (6,), (7,)])]


@pytest.mark.parametrize("flags, tail, engine_rows, problem", [
    # The unused source joins: six rows, as a bag.
    ("", "", [(1,), (1,), (1,), (2,), (2,), (2,)], None),
    ("", "", [(1,), (2,)], "rows (engine not sqlite)"),
    ("-d", "", [(1,), (2,)], None),
    ("-d", "", [(1,), (1,), (2,)], "duplicate rows"),
    # A limit takes rows of the bag, ties at the cut in any choice.
    ("", " ORDER BY o0 ASC LIMIT 4", [(1,), (1,), (1,), (2,)], None),
    ("", " ORDER BY o0 DESC LIMIT 4", [(2,), (2,), (2,), (1,)], None),
    ("", " ORDER BY o0 ASC LIMIT 4", [(1,), (1,), (2,), (2,)], "not the first rows"),
    ("", " LIMIT 2", [(2,), (2,)], None),
    ("", " LIMIT 2", [(2,), (3,)], "rows sqlite does not give"),
    ("-d", " LIMIT 2", [(2,)], "kept 1 rows"),
])
def test_sql_check_compares_bags_and_limits(flags, tail, engine_rows, problem):
    limit = int(tail.split()[-1]) if tail else 0
    order = [(0, tail.split()[3])] if "ORDER" in tail else []
    case = differential.SqlCase(SQL_TABLES, "SELECT a1.c0 AS o0 FROM @t0@ AS a1, @t1@ AS a2", flags == "-d", limit,
                                order, tail=tail)
    found = differential.sql_problem(case, differential.sqlite_rows(case), engine_rows)
    assert (found is None) if problem is None else (found is not None and found.startswith(problem)), found


# Seeds whose statements the generator once made wrongly: a subquery that counts the rows of a file of text
# columns alone and names none of them, so that detection reads the file's header as a row (the outer statement
# names a source of the subquery's alias, which the subquery hides).
REMADE_SQL_SEEDS = [1798604720450]


@pytest.mark.parametrize("seed", REMADE_SQL_SEEDS)
def test_sql_seed_agrees_with_sqlite(seed):
    case = differential.generate(seed, mode="sql", known_faults=fixed_for("sql"))
    assert case is not None
    assert differential.check(zelkordb, case, THREADS) is None


def test_sql_reference_gives_no_row_for_an_aggregate_over_no_rows():
    case = differential.SqlCase(SQL_TABLES, "SELECT COUNT(*) AS o0 FROM @t0@ AS a1 WHERE a1.c0 > 5@HAVING@")
    assert case.text() == "SELECT COUNT(*) AS o0 FROM t0(c0) AS a1 WHERE a1.c0 > 5"
    assert differential.sqlite_rows(case) == []


def test_follow_up_request_leaves_earlier_outputs_as_they_read():
    """The re-read after a later request: a change of any row, or of their number, is reported."""
    db = zelkordb.db({"-t": "2"})
    db.run('e("a_string_well_past_the_inline_size", 1). f(X, Y) :- e(X, Y). f(X, Y)?')
    first = differential.read_tables(db, [("f", 2), ("g", 1)])
    assert differential.follow_up(db) is None
    again = differential.read_tables(db, [("f", 2), ("g", 1)])
    assert first == again == {("f", 2): [("a_string_well_past_the_inline_size", 1)], ("g", 1): []}
    assert differential.stored_change(first, again) is None
    assert differential.stored_change(first, {("f", 2): [("a_string_well_past_the_inline_size", 2)],
                                              ("g", 1): []}).startswith("f/2 changed")
    assert differential.stored_change(first, {("f", 2): first[("f", 2)], ("g", 1): [(1,)]}).startswith("g/1")


@pytest.mark.parametrize("values, low, high", [
    ([2.0, float("nan")], 2.0, "NaN"),
    ([float("nan"), 2.0], 2.0, "NaN"),
    ([float("nan"), 0.5, 0.125], 0.125, "NaN"),
    ([float("nan"), float("nan")], "NaN", "NaN"),
    ([0.5, -1.0], -1.0, 0.5),
])
def test_files_reference_ranks_nan_above_every_number(values, low, high):
    assert tuple(differential.value_key(v) for v in differential.nan_min_max(values)) == (low, high)


BIG = 2 ** 63 - 2


@pytest.mark.parametrize("groups, got, problem", [
    ([(0, 0, 0.5, 2), (0, 1, 0.5, 3), (1, 2, 0.5, -1)], [(0, 5), (1, -1)], None),
    ([(0, 0, 0.5, 2), (0, 1, 0.5, 3)], [(0, 6)], "#sum per group"),
    ([(0, 0, 0.5, 2)], RuntimeError("overflow"), "#sum refused"),
    # Past BIGINT: refused, or exact in a wider type, never wrapped.
    ([(0, 0, 0.5, BIG), (0, 1, 0.5, BIG - 1)], RuntimeError("overflow"), None),
    ([(0, 0, 0.5, BIG), (0, 1, 0.5, BIG - 1)], [(0, 2 * BIG - 1)], None),
    ([(0, 0, 0.5, BIG), (0, 1, 0.5, BIG - 1)], [(0, -5)], "#sum per group"),
])
def test_files_reference_takes_exact_or_refused_sums(groups, got, problem):
    found = differential.sum_problem(groups, got)
    assert (found is None) if problem is None else (found is not None and found.startswith(problem)), found


NEW_YEAR_2020 = 1577836800 * 10 ** 9  # nanoseconds
I64 = str(2 ** 63 - 1)


@pytest.mark.parametrize("format, pandas, typed, values, expected", [
    # Floored to the microsecond, before 1970 as after; NaT is the largest int64.
    ("csv", False, True, [NEW_YEAR_2020 + 123456789, None, -1, -500, -1000, -1001],
     ["1577836800123456", I64, "-1", "-1", "-1", "-2"]),
    ("parquet", False, False, [None, -86400 * 10 ** 9], [I64, "-86400000000"]),
    # Detection keeps the texts "&write_csv" wrote: microseconds floored, no trailing zeros, NaT empty.
    ("csv", False, False, [NEW_YEAR_2020 + 123456789, None, -1, -1001, NEW_YEAR_2020 + 5 * 10 ** 8, NEW_YEAR_2020],
     ["2020-01-01 00:00:00.123456", "", "1969-12-31 23:59:59.999999", "1969-12-31 23:59:59.999998",
      "2020-01-01 00:00:00.5", "2020-01-01 00:00:00"]),
    # Only empty fields: text when detection types the column, missing timestamps when columns= does.
    ("csv", False, False, [None, None], ["", ""]),
    ("csv", False, True, [None, None], [I64, I64]),
    ("parquet", False, False, [None], [I64]),
    # pandas writes a column of only midnights as dates, which stay text; columns= takes them as midnights.
    ("csv", True, False, [NEW_YEAR_2020, None, -86400 * 10 ** 9], ["2020-01-01", "", "1969-12-31"]),
    ("csv", True, True, [NEW_YEAR_2020, None], ["1577836800000000", I64]),
    # pandas gives every value of a column the fraction digits its finest value needs.
    ("csv", True, False, [NEW_YEAR_2020, NEW_YEAR_2020 + 1000], ["2020-01-01 00:00:00.000000",
                                                                 "2020-01-01 00:00:00.000001"]),
])
def test_files_reference_reads_timestamps_back(format, pandas, typed, values, expected):
    case = differential.FilesCase(["ts"], [values], format, typed=typed, pandas=pandas)
    assert differential.column_read_back(case, "ts", values) == expected


@pytest.mark.parametrize("kind, typed, values, expected", [
    # Detection keeps every text as written.
    ("ts_text", False, ["1969-12-31 23:59:59.9999995", "2020-01-01T00:00:00.5", "", "n/a", "2020-01-01",
                        "2020-01-01 00:00:00Z"],
     ["1969-12-31 23:59:59.9999995", "2020-01-01T00:00:00.5", "", "n/a", "2020-01-01", "2020-01-01 00:00:00Z"]),
    ("bool_text", False, ["true", "False", "", "1", "n/a"], ["true", "False", "", "1", "n/a"]),
    # Digits alone are numbers to detection, a blank among them the missing BIGINT.
    ("bool_text", False, ["1", "", "0"], [1, 2 ** 63 - 1, 0]),
    # columns= reads the types, floored to the microsecond; a date alone is midnight, a blank the missing value.
    ("ts_text", True, ["1969-12-31 23:59:59.9999995", "2020-01-01T00:00:00.5", ""], ["-1", "1577836800500000", I64]),
    ("ts_text", True, ["1900-03-01 12:00:00.000001"], ["-2203847999999999"]),
    ("ts_text", True, ["2020-01-01", "", "2020-01-01 00:00:01"], ["1577836800000000", I64, "1577836801000000"]),
    ("bool_text", True, ["true", "False", "TRUE", "1", "0", ""], ["1", "0", "1", "1", "0", "255"]),
])
def test_files_reference_reads_timestamp_and_boolean_texts(kind, typed, values, expected):
    case = differential.FilesCase([kind], [values], typed=typed, hand=True)
    assert differential.column_read_back(case, kind, values) == expected


@pytest.mark.parametrize("kind, values, expected", [
    ("ts_ns", [1704164645123456789, -1, -1000, -1001, None], ["1704164645123456", "-1", "-1", "-2", I64]),
    ("ts_us", [-7, None], ["-7", I64]),
    ("ts_ms", [-7, 3], ["-7000", "3000"]),
])
def test_files_reference_floors_parquet_timestamps_of_every_unit(kind, values, expected):
    case = differential.FilesCase([kind], [values], "parquet", hand=True)
    assert differential.column_read_back(case, kind, values) == expected


def test_files_reference_tells_doubles_from_integers():
    case = differential.FilesCase(["signs", "bool"], [[-5, 2 ** 64 - 2], [True, False]], hand=True)
    assert differential.files_expected(case) == {(("double", -5.0), "True"): 1, (("double", 2.0 ** 64), "False"): 1}
    assert differential.row_key(-5) != differential.row_key(-5.0)
    assert differential.row_key(float("nan")) == differential.row_key(float("nan"))
    # "&write_csv" writes 7.0 as 7.0: every path reads back a DOUBLE, never the integer 7.
    for format, typed in [("csv", False), ("csv", True), ("parquet", False)]:
        case = differential.FilesCase(["float"], [[7.0]], format, typed=typed)
        assert differential.rows_counted(case, [(7,)]) != differential.files_expected(case), format
        assert differential.rows_counted(case, [(7.0,)]) == differential.files_expected(case), format


def test_files_candidates_keep_both_kinds_of_a_disagreeing_column():
    """A smaller case still mixes the two kinds of values, and its first file keeps the rows it had."""
    big = 2 ** 63
    case = differential.FilesCase(["signs"], [[-5, -4, -3, big, -2]], hand=True, split=3)
    assert [(c.columns[0], c.split) for c in differential.files_candidates(case)] == [
        ([-4, -3, big, -2], 2), ([-5, -3, big, -2], 2), ([-5, -4, big, -2], 2), ([-5, -4, -3, big], 3)]


def requests_of(distinct, *requests):
    arities = {"e0": 2, "e1": 1, "p": 1, "q1": 1, "z1": 1}
    return differential.Sequence(arities, [differential.Request(f, l, q) for f, l, q in requests], distinct)


STEP = differential.Rule(A("p", [V("Y")]), [A("p", [V("X")]), A("e0", [V("X"), V("Y")])])
COPY = differential.Rule(A("q1", [V("X")]), [A("p", [V("X")]), A("e1", [V("X")])])


@pytest.mark.parametrize("distinct, requests, after", [
    # A recursion makes p a set in its request; the later facts count as in any bag.
    (False, [({"p": [(1,), (1,)]}, [], ["p"]), ({"e0": [(1, 2)]}, [[STEP]], ["p", "e0"]),
             ({"p": [(7,), (7,)]}, [], ["p", "e0"])],
     [{"p": {(1,): 2}}, {"p": {(1,): 1, (2,): 1}, "e0": {(1, 2): 1}}, {"p": {(1,): 1, (2,): 1, (7,): 2}}]),
    (True, [({"p": [(1,), (1,)]}, [], ["p"]), ({"p": [(7,), (7,)]}, [], ["p"])],
     [{"p": {(1,): 1}}, {"p": {(1,): 1, (7,): 1}}]),
    # A join counts each pair of rows, and grows a predicate derived again; a predicate stored before stays
    # without a query, one the request makes does not.
    (False, [({"p": [(1,), (1,)], "e1": [(1,), (1,)]}, [[COPY]], ["p", "e1", "q1"]),
             ({"p": [(2,)]}, [[COPY]], ["q1"]), ({"z1": [(1,)]}, [], [])],
     [{"q1": {(1,): 4}}, {"q1": {(1,): 8}, "p": {(1,): 2, (2,): 1}}, {"p": {(1,): 2, (2,): 1}, "z1": {}}]),
    # A predicate queried without rows is stored: later facts stay in it unqueried.
    (False, [({"e1": [(1,)]}, [], ["e1", "p"]), ({"p": [(5,)]}, [], ["e1"])], [{"p": {}}, {"p": {(5,): 1}}]),
])
def test_requests_reference_keeps_bags_apart_from_recursions(distinct, requests, after):
    results = differential.sequence_results(requests_of(distinct, *requests))
    for got, want in zip(results, after):
        for pred, counts in want.items():
            assert got.get(pred, collections.Counter()) == collections.Counter(counts), (pred, got)


F0 = A("f0", [])


@pytest.mark.parametrize("distinct, requests, after", [
    # A recursion that cannot fire leaves its 0-ary head the set's row, once; a later fact makes it a bag again.
    (False, [({"f0": [(), ()]}, [], ["f0"], [], {}),
             ({}, [[differential.Rule(F0, [F0, A("z0", [])])]], [], [], {}),
             ({"f0": [()]}, [], [], [], {})],
     [{"f0": {(): 2}}, {"f0": {(): 1}}, {"f0": {(): 2}}]),
    # A rule reading a 0-ary predicate counts each of its rows; a removed predicate reads as empty, and a frame
    # adds its rows to what is stored.
    (False, [({"f0": [(), ()], "a1": [(1,)]}, [], ["f0", "a1"], [], {}),
             ({}, [[differential.Rule(A("d1", [V("X")]), [A("a1", [V("X")]), F0])]], ["d1"], [], {"a1": [(1,)]}),
             ({}, [[differential.Rule(A("d1", [V("X")]), [A("a1", [V("X")]), F0])]], [], ["f0"], {})],
     [{"f0": {(): 2}, "a1": {(1,): 1}}, {"d1": {(1,): 4}, "a1": {(1,): 2}}, {"d1": {(1,): 4}, "f0": {}}]),
])
def test_requests_reference_keeps_stored_0_ary_rows(distinct, requests, after):
    arities = {"f0": 0, "z0": 0, "a1": 1, "d1": 1}
    sequence = differential.Sequence(arities, [differential.Request(*request) for request in requests], distinct)
    for got, want in zip(differential.sequence_results(sequence), after):
        for pred, counts in want.items():
            assert got.get(pred, collections.Counter()) == collections.Counter(counts), (pred, got)


def test_requests_catch_a_reference_whose_0_ary_recursion_head_keeps_no_stored_row(monkeypatch):
    """A fault planted in the reference (a 0-ary head of a recursion loses the rows stored before it) is found."""
    run = differential.Reference.run

    def planted(self, strata):
        for rules in strata:
            for rule in rules:
                if not rule.head.terms and any(isinstance(l, A) and l.pred == rule.head.pred for l in rule.body):
                    self.db[rule.head.pred] = set()
        return run(self, strata)

    monkeypatch.setattr(differential.Reference, "run", planted)
    caught = 0
    for seed in range(60):
        sequence = differential.generate(seed, mode="requests")
        if sequence is not None and "stored rows sequence" in sequence.shapes:
            caught += differential.check(zelkordb, sequence, (1,)) is not None
    assert caught >= 3


def test_typed_requests_catch_a_reference_that_stores_integers_as_the_column_type(monkeypatch):
    """A fault planted in the model (integers into a stored BOOLEAN, DATE or TIMESTAMP column are kept, as the
    column's type, instead of refused) is found."""
    meet = differential.typed_meet

    def planted(column, items, *unknown):
        if column is not None and column.values and column.type in differential.STORAGE_WIDTHS and \
                any(t in differential.INT_RANGES for t, v, constant in items):
            return differential.TypedColumn(column.type, column.values + [v for t, v, constant in items])
        return meet(column, items, *unknown)

    monkeypatch.setattr(differential, "typed_meet", planted)
    caught = 0
    for seed in range(120):
        sequence = differential.generate(seed, mode="requests")
        if isinstance(sequence, differential.TypedSequence):
            caught += differential.check(zelkordb, sequence, (1,)) is not None
    assert caught >= 3


def test_typed_requests_catch_a_reference_that_casts_a_range_fact_without_its_check(monkeypatch):
    """A fault planted in the model (a range fact's values are cast to the column's DECIMAL type, with no check that
    they fit it) is found: DECIMAL(18,17) holds no integer past 9, so `c(8..11).` is refused there."""
    items = differential.typed_step_items

    def planted(step, columns):
        column = columns.get(step.target)
        if not step.ranges or column is None or column.type not in differential.DECIMAL_SCALES:
            return items(step, columns)
        rest = differential.TypedStep(step.target, facts=step.facts, copy=step.copy, file=step.file,
                                      frame=step.frame, empty=step.empty, folder=step.folder)
        scale = differential.DECIMAL_SCALES[column.type]
        return items(rest, columns) + [(column.type, v * scale, False) for lo, hi in step.ranges
                                       for v in range(lo, hi + 1)]

    sequences = [differential.TypedGenerator(seed, differential.FIXED_FAULTS).sequence() for seed in range(150)]
    sequences = [s for s in sequences if any(shape.startswith("typed range fact past") for shape in s.shapes)]
    monkeypatch.setattr(differential, "typed_step_items", planted)
    caught = sum(differential.check(zelkordb, sequence, (1,)) is not None for sequence in sequences)
    assert caught >= 3, "%d of %d sequences" % (caught, len(sequences))


def test_typed_requests_catch_a_reference_that_refuses_a_wide_rule_beside_facts_a_decimal_no_row_typed_holds(
        monkeypatch):
    """A fault planted in the model (a DECIMAL column no row typed that the request's facts fit keeps its type, so
    that a rule's integer past it is refused) is found."""
    meet = differential.typed_meet

    def planted(column, items, *unknown):
        if column is not None and not column.values and column.type in differential.DECIMAL_SCALES:
            scale = differential.DECIMAL_SCALES[column.type]
            past = [abs(v) * scale >= differential.DECIMAL_LIMIT for t, v, constant in items
                    if t in differential.INT_RANGES]
            if any(past) and not all(past):
                raise differential.TypeRefused("an integer past " + column.type)
        return meet(column, items, *unknown)

    sequences = [differential.TypedGenerator(seed, differential.FIXED_FAULTS).sequence() for seed in range(300)]
    sequences = [s for s in sequences if "typed DECIMAL no row typed met by a wide rule beside facts" in s.shapes]
    monkeypatch.setattr(differential, "typed_meet", planted)
    caught = sum(differential.check(zelkordb, sequence, (1,)) is not None for sequence in sequences)
    assert caught >= 3, "%d of %d sequences" % (caught, len(sequences))


I8_MAX, I16_MAX, I64_MAX, U64_MAX = 127, 32767, 2 ** 63 - 1, 2 ** 64 - 1


@pytest.mark.parametrize("files, want", [
    # Integer widths and signs meet as rows do; a missing value is no value, and reads as the met type's largest.
    ([("TINYINT", [-1, None]), ("UTINYINT", [200])], ("SMALLINT", [-1, I16_MAX, 200])),
    ([("TINYINT", [None]), ("TINYINT", [3])], ("TINYINT", [I8_MAX, 3])),
    ([("UBIGINT", [0, None]), ("TINYINT", [-1, 2])], ("BIGINT", [0, I64_MAX, -1, 2])),
    ([("UBIGINT", [None]), ("TINYINT", [-1, None])], ("BIGINT", [I64_MAX, -1, I64_MAX])),
    ([("UBIGINT", [2 ** 63, None]), ("TINYINT", [1])], ("UBIGINT", [2 ** 63, U64_MAX, 1])),
    ([("UBIGINT", [2 ** 63]), ("TINYINT", [-1])], "refused"),
    # A file of no row types nothing beside files of rows.
    ([("UBIGINT", []), ("TINYINT", [-1])], ("TINYINT", [-1])),
    ([("INTEGER", []), ("UTINYINT", [5, None])], ("UTINYINT", [5, 255])),
])
def test_typed_model_reads_a_parquet_folder_as_the_readme_states(files, want):
    sources = [differential.TypedSource(kind, values, "parquet") for kind, values in files]
    try:
        got = differential.folder_column(sources)
    except differential.TypeRefused:
        assert want == "refused"
        return
    assert (got.type, got.values) == want


@pytest.mark.parametrize("column, step, want", [
    # A rule over a file of no row gives way to the rules of rows beside it, wherever the head stands.
    (None, dict(copy="s", empty=("TINYINT", "parquet")), ("UTINYINT", [200])),
    (None, dict(copy="s", empty=("STRING", "csv")), ("UTINYINT", [200])),
    (("UTINYINT", [1]), dict(copy="s", empty=("DECIMAL", "parquet")), ("UTINYINT", [1, 200])),
    (("DECIMAL", []), dict(copy="s", empty=("DECIMAL", "parquet")), ("DECIMAL", [20000])),
    # Range facts meet DECIMAL(18,17) as facts do: past 9 refused, where no row typed it their own type.
    (("DECIMAL(18,17)", [150000000000000000]), dict(ranges=[(8, 11)]), "refused"),
    (("DECIMAL(18,17)", [150000000000000000]), dict(ranges=[(8, 9)]),
     ("DECIMAL(18,17)", [150000000000000000, 8 * 10 ** 17, 9 * 10 ** 17])),
    (("DECIMAL(18,17)", []), dict(ranges=[(8, 11)]), ("BIGINT", [8, 9, 10, 11])),
    # A rule's integer past a DECIMAL no row typed, beside facts it holds: all keep their own types.
    (("DECIMAL", []), dict(facts=[5], file=differential.TypedSource("UBIGINT", [2 ** 63 + 5], "csv")),
     ("UBIGINT", [5, 2 ** 63 + 5])),
    (("DECIMAL(18,17)", []), dict(facts=[-5], ranges=[(0, 1)], file=differential.TypedSource("BIGINT", [-3000000000],
                                                                                              "csv")),
     ("BIGINT", [-5, 0, 1, -3000000000])),
    # Facts in any order: the float among them makes the integers DOUBLE.
    (None, dict(facts=[-32768, 2 ** 63 + 5, 123456.75]), ("DOUBLE", [-32768.0, float(2 ** 63 + 5), 123456.75])),
    (None, dict(facts=[123456.75, 2 ** 63 + 5, -32768]), ("DOUBLE", [123456.75, float(2 ** 63 + 5), -32768.0])),
])
def test_typed_model_gives_way_to_rows_and_checks_range_facts(column, step, want):
    sources = {"s": differential.TypedSource("UTINYINT", [200], "frame")}
    if "empty" in step:
        step = dict(step, empty=differential.TypedSource(step["empty"][0], [], step["empty"][1]))
    steps = [differential.TypedStep("c", **step)]
    if column is not None:
        kind, values = column
        form = "parquet" if kind.startswith("DECIMAL") else "csv"
        steps.insert(0, differential.TypedStep("c", file=differential.TypedSource(kind, values, form)))
    refused, columns = differential.typed_results(differential.TypedSequence(sources, steps))[-1]
    if want == "refused":
        assert refused
        return
    assert not refused and (columns["c"].type, columns["c"].values) == want


@pytest.mark.parametrize("column, step, want", [
    # A range beside facts of UBIGINT: BIGINT where every value fits it, unless the column stored UBIGINT before.
    (None, dict(facts=[I64_MAX], ranges=[(0, 3)]), ("BIGINT", [I64_MAX, 0, 1, 2, 3])),
    (None, dict(facts=[I64_MAX, 2 ** 63], ranges=[(0, 1)]), ("UBIGINT", [I64_MAX, 2 ** 63, 0, 1])),
    (("UINTEGER", [7]), dict(facts=[I64_MAX], ranges=[(0, 1)]), ("BIGINT", [7, I64_MAX, 0, 1])),
    (("UBIGINT", [7]), dict(facts=[4294967295], ranges=[(0, 1)]), ("UBIGINT", [7, 4294967295, 0, 1])),
    (("UBIGINT", []), dict(facts=[I64_MAX], ranges=[(0, 1)]), ("UBIGINT", [I64_MAX, 0, 1])),
])
def test_typed_range_beside_unsigned_facts_meets_as_the_model_in_either_order(column, step, want):
    """The model's type, and the engine's at -t 1 and -t 8, where the facts come in either order (check turns
    them round at the second thread count)."""
    steps = [differential.TypedStep("c", **step)]
    if column is not None:
        steps.insert(0, differential.TypedStep("c", file=differential.TypedSource(column[0], column[1], "csv")))
    sequence = differential.TypedSequence({"s": differential.TypedSource("UTINYINT", [200], "frame")}, steps)
    refused, columns = differential.typed_results(sequence)[-1]
    assert not refused and (columns["c"].type, columns["c"].values) == want
    assert differential.check(zelkordb, sequence, (1, 8)) is None


@pytest.mark.parametrize("column, source, step, want", [
    # A UBIGINT no row gave meets a rule's signed values as their own types do; facts keep it where none is negative.
    (("UBIGINT", []), ("SMALLINT", [2]), dict(copy="s"), ("BIGINT", [2])),
    (("UBIGINT", []), ("TINYINT", [0, -5]), dict(copy="s"), ("BIGINT", [0, -5])),
    (("UBIGINT", []), ("SMALLINT", [2]), dict(ranges=[(0, 1)], copy="s"), ("BIGINT", [0, 1, 2])),
    (("UBIGINT", []), ("SMALLINT", [2]), dict(ranges=[(0, 1)], copy="s", facts_last=True), ("BIGINT", [0, 1, 2])),
    (("UBIGINT", []), ("SMALLINT", [2]), dict(facts=[2 ** 63 + 5], copy="s"), ("UBIGINT", [2 ** 63 + 5, 2])),
    (("UBIGINT", []), ("SMALLINT", [2]), dict(ranges=[(0, 1)]), ("UBIGINT", [0, 1])),
    # Beside a rule of unsigned values, facts keep a UBIGINT no row gave where none is negative.
    (("UBIGINT", []), ("UINTEGER", [2]), dict(ranges=[(0, 1)], copy="s"), ("UBIGINT", [0, 1, 2])),
    (("UBIGINT", []), ("UBIGINT", [7]), dict(ranges=[(0, 1)], copy="s", facts_last=True), ("UBIGINT", [0, 1, 7])),
    (("UBIGINT", []), ("UINTEGER", [2]), dict(facts=[-1], copy="s"), ("BIGINT", [-1, 2])),
    # One that stores a row keeps UBIGINT where no value is negative.
    (("UBIGINT", [7]), ("SMALLINT", [2]), dict(copy="s"), ("UBIGINT", [7, 2])),
    (("UBIGINT", [7]), ("TINYINT", [0]), dict(facts=[4294967295], copy="s"), ("UBIGINT", [7, 4294967295, 0])),
    # A UBIGINT only the request's own facts gave is none stored: BIGINT where every value fits it, in either order.
    (None, ("TINYINT", [0]), dict(facts=[4294967295], copy="s"), ("BIGINT", [4294967295, 0])),
    (None, ("TINYINT", [0]), dict(facts=[4294967295], copy="s", facts_last=True), ("BIGINT", [4294967295, 0])),
    (None, ("TINYINT", [3, 0, 0]), dict(facts=[I64_MAX, 5], copy="s"), ("BIGINT", [I64_MAX, 5, 3, 0, 0])),
    (None, ("TINYINT", [0]), dict(facts=[2 ** 63 + 5], copy="s"), ("UBIGINT", [2 ** 63 + 5, 0])),
    (("UINTEGER", [7]), ("TINYINT", [0]), dict(facts=[I64_MAX], copy="s"), ("BIGINT", [7, I64_MAX, 0])),
])
def test_typed_ubigint_no_row_or_only_facts_gave_meets_a_signed_rule_as_the_model(column, source, step, want):
    """The model's type, and the engine's at -t 1, -t 8 and -d, where the column's UBIGINT was given by no row or by
    the request's own facts, beside a rule copying signed values."""
    steps = [differential.TypedStep("c", **step)]
    if column is not None:
        steps.insert(0, differential.TypedStep("c", file=differential.TypedSource(column[0], column[1], "csv")))
    sequence = differential.TypedSequence({"s": differential.TypedSource(source[0], source[1], "frame")}, steps)
    refused, columns = differential.typed_results(sequence)[-1]
    assert not refused and (columns["c"].type, columns["c"].values) == want
    assert differential.check_typed(zelkordb, sequence, (1, 8)) is None
    assert differential.check_typed(zelkordb, sequence, (1,), sets=True) is None


NO_ROW_SOURCES = {"s": ("UTINYINT", [200], "frame"), "f": ("FLOAT", [0.5], "csv"), "zu": ("UBIGINT", [], "frame"),
                  "zb": ("BOOLEAN", [], "frame"), "zs": ("STRING", [], "csv"), "zd": ("DOUBLE", [], "frame"),
                  "zi": ("TINYINT", [], "frame"), "zt": ("TIMESTAMP", [], "csv"), "zw": ("USMALLINT", [], "csv")}


def no_row_rules(names):
    """Rules of no row: a stored source of no row by its name, or "file:TYPE", a CSV file of a header alone."""
    return [differential.NoRowRule(n[5:]) if n.startswith("file:") else
            differential.NoRowRule(NO_ROW_SOURCES[n][0], n) for n in names]


@pytest.mark.parametrize("column, step, rules, want", [
    # The head's stored rows and the request's facts leave out a rule of no row of another kind, then one that
    # another rule still standing refuses gives way: the types left meet the column as a rule's types do.
    (None, dict(facts=[0]), ["zu", "zb"], ("UBIGINT", [0])),
    (("BIGINT", [4]), {}, ["zd", "zs"], ("DOUBLE", [4.0])),
    (("BIGINT", [4]), {}, ["zi"], ("BIGINT", [4])),
    (("DATE", [18263]), {}, ["zs", "zt", "zu"], ("DATE", [18263])),
    (("DECIMAL", [150]), {}, ["zd"], ("DOUBLE", [1.5])),
    (("DECIMAL", [150]), {}, ["zu"], ("DECIMAL", [150])),
    (None, {}, ["zu", "zi"], ("BIGINT", [])),
    # Read from a file, UBIGINT is not known to fit BIGINT when the rule is planned: none is negative, so UBIGINT.
    (None, {}, ["file:UBIGINT", "zi"], ("UBIGINT", [])),
    # Rules of no row that refuse each other leave a new column untyped, and one no row typed as it was.
    (None, {}, ["zs", "zb"], (None, [])),
    (("TIMESTAMP", []), {}, ["zs", "zu"], ("TIMESTAMP", [])),
    # A range fact of no value types a new column only where no rule of no row still stands.
    (None, dict(ranges=[(5, 4)]), ["zs", "zb"], ("BIGINT", [])),
    (None, dict(ranges=[(5, 4)]), ["zd"], ("DOUBLE", [])),
    (("BOOLEAN", []), dict(ranges=[(5, 4)]), ["zs", "zu"], ("BOOLEAN", [])),
    # Where no row typed the column, a rule of no row types it as a row would.
    (("BOOLEAN", []), {}, ["zs"], ("STRING", [])),
    (("BOOLEAN", []), dict(facts=[5]), ["zs"], ("UTINYINT", [5])),
    # A rule of rows refuses one of no row, which is then left out as if it were not there: the BOOLEAN rule
    # makes the USMALLINT one give way no more.
    (None, dict(copy="f"), ["zw", "zb"], ("DOUBLE", [0.5])),
    (None, dict(copy="f"), ["zw"], ("DOUBLE", [0.5])),
    # A rule reading a file of no row gives way to a rule of rows altogether; one copying a frame of no row only
    # where the rows' types refuse it.
    (None, dict(copy="s"), ["file:DOUBLE"], ("UTINYINT", [200])),
    (None, dict(copy="s"), ["zd"], ("DOUBLE", [200.0])),
    # Integers that meet as nothing but DOUBLE get no float from a rule of no row, and are refused.
    (None, dict(facts=[-1, 2 ** 64 - 2]), ["zd"], "refused"),
    (None, dict(facts=[-1, 2 ** 64 - 2], copy="f"), ["zb"], ("DOUBLE", [-1.0, float(2 ** 64 - 2), 0.5])),
    (("UBIGINT", [2 ** 64 - 2]), dict(facts=[-1]), ["zd"], "refused"),
    # Rows of a rule that the column or the facts refuse are met as a later float fact meets them: DOUBLE.
    (None, dict(facts=[-9], file=differential.TypedSource("UBIGINT", [2 ** 64 - 2], "csv")), ["zd"],
     ("DOUBLE", [-9.0, float(2 ** 64 - 2)])),
    (("DECIMAL", [150]), dict(file=differential.TypedSource("UBIGINT", [2 ** 63 + 5], "csv")), ["zd"],
     ("DOUBLE", [1.5, float(2 ** 63 + 5)])),
])
def test_typed_model_of_rules_of_no_row_as_the_readme_states(column, step, rules, want):
    """The model's type, and the engine's at -t 1 and -t 8 with the rules of no row written first and then in
    reverse order (check turns them round at the second thread count), and under "-d"."""
    sources = {name: differential.TypedSource(*source) for name, source in NO_ROW_SOURCES.items()}
    rules = no_row_rules(rules)
    steps = [differential.TypedStep("c", no_row=rules, no_row_places=[0] * len(rules), **step)]
    if column is not None:
        form = "parquet" if column[0].startswith("DECIMAL") else "csv"
        steps.insert(0, differential.TypedStep("c", file=differential.TypedSource(column[0], column[1], form)))
    sequence = differential.TypedSequence(sources, steps + [differential.TypedStep("c", facts=[1])])
    refused, columns = differential.typed_results(sequence)[-2]
    if want == "refused":
        assert refused
    else:
        assert not refused and (columns["c"].type, columns["c"].values) == want
    assert differential.check_typed(zelkordb, sequence, (1, 8)) is None
    assert differential.check_typed(zelkordb, sequence, (1,), sets=True) is None


def test_typed_requests_catch_a_reference_that_judges_rules_of_no_row_in_the_written_order(monkeypatch):
    """A fault planted in the model (the rules of no row are judged one after another, each against the rules not
    yet left out, as the engine once did) is found by the generated sequences."""
    def planted(step, met, columns):
        rows = [differential.type_kind(kind) for kind in differential.step_rule_types(step, columns)]
        gone = []
        for k, rule in enumerate(step.no_row):
            kind = differential.type_kind(rule.type)
            others = [differential.type_kind(r.type) for j, r in enumerate(step.no_row) if j != k and j not in gone]
            if (met is not None and differential.type_kind(met) != kind) or (rule.source is None and rows) or \
                    any(other != kind for other in rows + others):
                gone.append(k)
        return gone, [], [k for k in range(len(step.no_row)) if k not in gone]

    sequences = [differential.TypedGenerator(seed, differential.FIXED_FAULTS).sequence() for seed in range(300)]
    sequences = [s for s in sequences if any(len(step.no_row) > 1 for step in s.steps)]
    monkeypatch.setattr(differential, "no_row_outcome", planted)
    caught = sum(differential.check(zelkordb, sequence, (1,)) is not None for sequence in sequences)
    assert caught >= 3, "%d of %d sequences" % (caught, len(sequences))


@pytest.mark.parametrize("column, items, want", [
    # Integers meet as the narrowest type that holds both; UBIGINT with a signed type by the values.
    (("UTINYINT", [5]), [("TINYINT", -1)], ("SMALLINT", [5, -1])),
    (("UINTEGER", [3000000000]), [("INTEGER", -70000)], ("BIGINT", [3000000000, -70000])),
    (("UBIGINT", [7]), [("TINYINT", -1)], ("BIGINT", [7, -1])),
    (("UBIGINT", [2 ** 63 + 5]), [("TINYINT", -1)], "refused"),
    # Integers and floats as DOUBLE, float32 alone stays; DECIMAL(18,2) scales an integer, refuses one past it.
    (("FLOAT", [0.5]), [("UTINYINT", 5)], ("DOUBLE", [0.5, 5.0])),
    (("FLOAT", [0.5]), [("FLOAT", 0.25)], ("FLOAT", [0.5, 0.25])),
    (("DECIMAL", [150]), [("UTINYINT", 5)], ("DECIMAL", [150, 500])),
    (("DECIMAL", [150]), [("BIGINT", -3000000000)], ("DECIMAL", [150, -300000000000])),
    (("DECIMAL", [150]), [("BIGINT", -2 ** 63)], "refused"),
    (("DECIMAL", [150]), [("DOUBLE", 2.5)], ("DOUBLE", [1.5, 2.5])),
    # A STRING, DATE, TIMESTAMP or BOOLEAN column takes only its own type ...
    (("BOOLEAN", [True]), [("UTINYINT", 5)], "refused"),
    (("DATE", [18263]), [("INTEGER", -70000)], "refused"),
    # ... but one that holds no row refuses no row: the rows keep their own type.
    (("BOOLEAN", []), [("UTINYINT", 5)], ("UTINYINT", [5])),
    (("DATE", []), [("FLOAT", 0.5)], ("FLOAT", [0.5])),
    (("BIGINT", []), [("TINYINT", -1)], ("BIGINT", [-1])),
    (("DECIMAL", []), [("BIGINT", -2 ** 63)], ("BIGINT", [-2 ** 63])),
])
def test_typed_model_meets_columns_as_the_readme_states(column, items, want):
    stored = differential.TypedColumn(*column)
    try:
        got = differential.typed_meet(stored, [(t, v, False) for t, v in items])
    except differential.TypeRefused:
        assert want == "refused"
        return
    assert (got.type, got.values) == want


@pytest.mark.parametrize("column, texts, want", [
    (("DATE", [18263]), ["2020-01-03"], ("DATE", [18263, 18264])),
    (("TIMESTAMP", [0]), ["1970-01-02"], ("TIMESTAMP", [0, 86400 * 10 ** 6])),
    (("DATE", [18263]), ["2021-03-04 05:06:07"], "refused"),
    (("DATE", []), ["2020-01-03"], ("STRING", ["2020-01-03"])),
    (("DATE", []), ["2020-01-03", "soon"], ("STRING", ["2020-01-03", "soon"])),
    (("UTINYINT", [1]), ["ann"], "refused"),
])
def test_typed_model_reads_text_constants_as_the_column_type(column, texts, want):
    try:
        got = differential.typed_meet(differential.TypedColumn(*column), [("STRING", v, True) for v in texts])
    except differential.TypeRefused:
        assert want == "refused"
        return
    assert (got.type, got.values) == want


def test_requests_whose_bags_outgrow_the_reference_are_made_again():
    # This seed's first sequence joins a bag with itself in each request, past what the reference computes: the
    # check then raised in the child, read as a crash of the engine.
    seed = 1798510923091
    with pytest.raises(differential.Overflow):
        differential.sequence_results(differential.RequestGenerator(seed * 1000, ()).sequence())
    sequence = differential.generate(seed, mode="requests")
    assert sequence is not None
    assert len(differential.sequence_results(sequence)) == len(sequence.requests)


@pytest.mark.parametrize("overwrite, rows", [
    (True, [(2,)]),
    (False, [(1,), (2,), (2,)]),
])
def test_sql_alias_reference_reads_the_old_rows(overwrite, rows):
    tables = [differential.SqlTable("t0", ["i"], [(1,), (2,)])]
    case = differential.SqlCase(tables, "SELECT a1.c0 AS o0 FROM @t0@ AS a1 WHERE a1.c0 > 1", alias="t0",
                                overwrite=overwrite)
    assert sorted(differential.alias_rows(case)) == rows


def test_the_runner_records_a_seed_whose_child_a_signal_ends_as_a_mismatch(tmp_path):
    """A statement that ends the process is a mismatch of its seed, named by the signal, and the run goes on."""
    import subprocess
    import sys
    fake = tmp_path / "fake"
    fake.mkdir()
    (fake / "zelkordb.py").write_text("import os, signal\n\n\nclass db:\n    def __init__(self, *args):\n"
                                      "        os.kill(os.getpid(), signal.SIGSEGV)\n")
    script = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "differential.py")
    # The runner and the stand-in need no sanitizer runtime, whose handler would turn the signal into an exit.
    env = {key: value for key, value in os.environ.items() if key != "LD_PRELOAD"}
    env["PYTHONPATH"] = os.pathsep.join([str(fake)] + sys.path)
    result = subprocess.run([sys.executable, script, "--mode", "sql", "--threads", "1", "--seconds", "4",
                             "--first-seed", "7", "--out", str(tmp_path / "out")],
                            capture_output=True, text=True, timeout=120, env=env)
    assert result.returncode == 1, result.stdout + result.stderr
    crashes = [line for line in result.stdout.splitlines() if line.endswith("crash (signal SIGSEGV)")]
    assert crashes and crashes[0] == "sql seed 7: crash (signal SIGSEGV)"
    assert len(crashes) >= 2, "the run stopped at the first crash"
    written = (tmp_path / "out" / "sql-seed-7.dl").read_text()
    assert written.startswith("% sql seed 7: child process ended by signal SIGSEGV\n")
    assert differential.program_text(differential.generate(7, mode="sql")) in written
