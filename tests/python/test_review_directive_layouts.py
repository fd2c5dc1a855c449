"""#limit and #order_by give the same rows in every layout: on lines of their own, with comments and blank lines,
with CRLF line ends, in any spelling of asc and desc, with a trailing comma, with any run of blanks and tabs
between the words, and sharing the line with the rule they apply to (also when the rule's head is named like an
ordering word), with and without "-d". The rows are computed in Python."""
import pytest

import zelkordb

FACTS = "p(1,5). p(2,5). p(3,9). p(4,1). p(5,7). p(6,7)."
ROWS = [(1, 5), (2, 5), (3, 9), (4, 1), (5, 7), (6, 7)]
# Y descending, then X ascending, the first three.
EXPECTED = sorted(sorted(ROWS, key=lambda r: (-r[1], r[0]))[:3])

LAYOUTS = [
    ("own lines", "#limit 3\n#order_by Y desc, X asc\n{head}(X,Y) :- p(X,Y)."),
    ("comments and blank lines", "% top\n#limit 3 % three\n\n#order_by Y DESC,X % then X\n\n{head}(X,Y) :- p(X,Y)."),
    ("crlf", "#limit 3\r\n#order_by Y Descending , X Ascending\r\n{head}(X,Y) :- p(X,Y)."),
    ("one line", "#limit 3 #order_by Y desc, X asc {head}(X,Y) :- p(X,Y)."),
    ("order first", "#order_by Y desc, X\n#limit 3 {head}(X,Y) :- p(X,Y)."),
    ("trailing comma, rule below", "#limit 3\n#order_by Y desc, X asc,\n{head}(X,Y) :- p(X,Y)."),
    ("trailing comma, same line", "#limit 3\n#order_by Y desc, X asc, {head}(X,Y) :- p(X,Y)."),
    ("trailing comma, blank before the head", "#limit 3\n#order_by Y desc, X , {head} (X,Y) :- p(X,Y)."),
    # Any run of blanks between the words.
    ("two blanks", "#limit  3  #order_by  Y  desc,  X  asc  {head}(X,Y) :- p(X,Y)."),
    ("tabs", "#limit\t3\t#order_by\tY\tdesc,\tX\tasc\t{head}(X,Y) :- p(X,Y)."),
    ("tabs and blanks, own lines", "#limit \t 3\n#order_by \tY \t\tDESC ,\t X\n{head}(X,Y) :- p(X,Y)."),
    ("blanks, crlf", "#limit   3\r\n#order_by Y    desc\t, X   asc\r\n{head}(X,Y) :- p(X,Y)."),
]
HEADS = ["top", "asc", "desc", "descending"]


@pytest.mark.parametrize("distinct", [False, True], ids=["bag", "-d"])
@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("head", HEADS)
@pytest.mark.parametrize("name,layout", LAYOUTS, ids=[l[0] for l in LAYOUTS])
def test_every_layout_gives_the_ordered_first_rows(threads, head, name, layout, distinct):
    db = zelkordb.db({"-t": str(threads), "-d": ""} if distinct else {"-t": str(threads)})
    db.run(FACTS + "\n" + layout.format(head=head) + f"\n{head}(X,Y)?")
    assert sorted(db.get_table(head, 2).tuples()) == EXPECTED
