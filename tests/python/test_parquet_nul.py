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
