"""Strings holding NUL come back from &write_parquet / &read_parquet with all their bytes, with every codec."""
import pandas as pd
import pytest

import zelkordb

STRINGS = ["nul\x00mid", "\x00", "\x00\x00", "trailing\x00", "a longer string past the inline size\x00tail",
           "plain", "", "é\x00ü"]


@pytest.mark.parametrize("threads", ["1", "8"])
@pytest.mark.parametrize("codec", ["UNCOMPRESSED", "SNAPPY", "GZIP", "ZSTD"])
def test_nul_strings_round_trip_through_parquet(threads, codec):
    # Repeats make dictionary pages likely as well as plain ones; enough rows for one file per thread.
    values = [STRINGS[i % len(STRINGS)] if i % 3 else f"row {i}\x00{i}" for i in range(6000)]
    frame = pd.DataFrame({"i": range(len(values)), "s": values})
    db = zelkordb.db({"-t": threads})
    db.load_df(frame, "t")
    db.run(f'&write_parquet("out"; codec="{codec}"; I, S) :- t(I, S).')
    db.run(f'&write_parquet("one.parquet"; codec="{codec}", single_file=1; I, S) :- t(I, S).')
    expected = sorted(zip(range(len(values)), values))
    for path in ("out", "one.parquet"):
        db.run(f'r(I, S) :- &read_parquet("{path}"; ; I, S). r(I, S)?')
        assert sorted(db.get_table("r", 2).tuples()) == expected, path
        db.remove_table("r", 2)


FILTERS = [
    ('S > "ab"', lambda s: s > "ab"),
    ('S >= "ab"', lambda s: s >= "ab"),
    ('S < "ab"', lambda s: s < "ab"),
    ('S = "ab"', lambda s: s == "ab"),
    ('S != "ab"', lambda s: s != "ab"),
    ('S < "ac"', lambda s: s < "ac"),
    ('S > ""', lambda s: s > ""),
]


@pytest.mark.parametrize("threads", ["1", "8"])
def test_filters_over_a_parquet_file_with_nul_strings_keep_every_matching_row(threads):
    # Row-group bounds must not be cut at a NUL: a group holding only "ab\0zz" is not below "ab".
    rows = [(0, "ab\x00zz"), (1, "ab\x00"), (2, "\x00")]
    db = zelkordb.db({"-t": threads})
    db.load_df(pd.DataFrame(rows, columns=["i", "s"]), "t")
    db.run('&write_parquet("f.parquet"; single_file=1; I, S) :- t(I, S).')
    for condition, holds in FILTERS:
        db.run(f'r(I, S) :- &read_parquet("f.parquet"; ; I, S), {condition}. r(I, S)?')
        listed = {name for name, _ in db.get_output_predicates()}
        read = sorted(db.get_table("r", 2).tuples()) if "r" in listed else []
        assert read == [row for row in rows if holds(row[1])], condition
        if "r" in listed:
            db.remove_table("r", 2)
