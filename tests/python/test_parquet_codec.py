"""An unknown codec of &write_parquet is refused before anything is written or removed."""
import pytest

import zelkordb

MESSAGE = 'Error, &write_parquet: codec expects UNCOMPRESSED, SNAPPY, GZIP or ZSTD, got {}.'


@pytest.mark.parametrize("threads", ["1", "8"])
@pytest.mark.parametrize("single_file", [0, 1])
@pytest.mark.parametrize("codec,shown", [('"LZ4"', '"LZ4"'), ('"snappy"', '"snappy"'), ('"Zstd"', '"Zstd"'),
                                         ('""', '""'), ("5", "5")])
def test_an_unknown_codec_is_refused_and_the_earlier_output_stays(tmp_path, threads, single_file, codec, shown):
    db = zelkordb.db({"-t": threads})
    db.run("n(1). n(2). n(X)?")
    path = tmp_path / ("out.parquet" if single_file else "out")
    db.run(f'&write_parquet("{path}"; single_file={single_file}; X) :- n(X).')
    before = {p.name: p.read_bytes() for p in ([path] if single_file else sorted(path.iterdir()))}
    with pytest.raises(RuntimeError) as raised:
        db.run(f'&write_parquet("{path}"; codec={codec}, single_file={single_file}; X) :- n(X).')
    assert str(raised.value).splitlines()[0] == MESSAGE.format(shown)
    after = {p.name: p.read_bytes() for p in ([path] if single_file else sorted(path.iterdir()))}
    assert after == before
    assert sorted(p.name for p in tmp_path.iterdir() if p.name != "zkdb.log") == [path.name]
