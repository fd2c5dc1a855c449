"""A frame's alias belongs to the predicate it was loaded into: removing another arity of the name keeps it."""
import pandas as pd
import pytest

import zelkordb


@pytest.mark.parametrize("flags", [{"-t": "1"}, {"-t": "8"}, {"-t": "1", "-d": ""}, {"-t": "8", "-d": ""}])
@pytest.mark.parametrize("removed,alias_kept", [(1, True), (2, False)])
def test_removing_a_predicate_frees_the_alias_only_for_the_frames_arity(flags, removed, alias_kept):
    db = zelkordb.db(flags)
    db.load_df(pd.DataFrame({"a": [1, 2], "b": [3, 4]}), "t")
    db.run("t(9). t(X)?")
    db.remove_table("t", removed)
    second = pd.DataFrame({"a": [5], "b": [6]})
    if alias_kept:
        with pytest.raises(RuntimeError, match="^Alias dataframe t already exist$"):
            db.load_df(second, "t")
        assert sorted(db.get_table("t", 2).tuples()) == [(1, 3), (2, 4)]
    else:
        db.load_df(second, "t")
        assert sorted(db.get_table("t", 2).tuples()) == [(5, 6)]
        assert db.get_table("t", 1).tuples() == [(9,)]
