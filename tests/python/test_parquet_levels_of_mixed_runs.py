"""Nullable columns whose definition levels mix repeated runs and bit-packed runs of every length, over several data
pages (versions 1 and 2) and values plain or dictionary-encoded, read back with the null at every place: a bit-packed
run then starts and ends at any bit of a byte, inside a batch of levels and across batches and pages."""
import random
import struct

import pytest

import parquet_int64_writer as writer
import zelkordb

Struct = writer._Struct
INT32_MISSING, INT64_MISSING = 2147483647, 9223372036854775807


def hybrid(values, rng, width=1):
    """values in the RLE/bit-packing hybrid, cut into repeated runs and bit-packed runs of random lengths."""
    out = bytearray()
    at = 0
    while at < len(values):
        if rng.random() < 0.35:
            end = at
            while end < len(values) and values[end] == values[at]:
                end += 1
            length = rng.randint(1, end - at)
            out += writer._varint(length << 1) + values[at].to_bytes((width + 7) // 8, "little")
            at += length
        else:
            chunk = values[at:at + 8 * rng.choice([1, 1, 2, 3, 16, 130, 1000])]
            groups = (len(chunk) + 7) // 8
            packed = 0
            for i, value in enumerate(chunk):
                packed |= value << (i * width)
            out += writer._varint((groups << 1) | 1) + packed.to_bytes(groups * width, "little")
            at += len(chunk)
    return bytes(out)


def column_chunk(values, physical, dictionary, version, rng, start):
    """The pages of one column chunk (a dictionary page first if asked), cut at random rows."""
    fmt = "<i" if physical == writer._INT32 else "<q"
    present = [v for v in values if v is not None]
    body = bytearray()
    dictionary_offset = None
    if dictionary and present:
        entries = sorted(set(present))
        rng.shuffle(entries)
        index = {v: i for i, v in enumerate(entries)}
        page = b"".join(struct.pack(fmt, v) for v in entries)
        header = Struct().i32(1, 2).i32(2, len(page)).i32(3, len(page)).struct(7, Struct().i32(1, len(entries)).i32(2, 0))
        dictionary_offset = start
        body += header.bytes() + page
    data_offset = start + len(body)
    cuts = sorted(rng.sample(range(1, len(values)), min(len(values) - 1, rng.choice([0, 1, 3, 10]))))
    for first, end in zip([0] + cuts, cuts + [len(values)]):
        part = values[first:end]
        levels = hybrid([0 if v is None else 1 for v in part], rng)
        if dictionary_offset is not None:
            width = max(1, (len(index) - 1).bit_length())
            encoded = bytes([width]) + hybrid([index[v] for v in part if v is not None], rng, width)
            encoding = 8  # RLE_DICTIONARY
        else:
            encoded = b"".join(struct.pack(fmt, v) for v in part if v is not None)
            encoding = 0  # PLAIN
        nulls = sum(v is None for v in part)
        if version == 1:
            page = struct.pack("<I", len(levels)) + levels + encoded
            fields = Struct().i32(1, len(part)).i32(2, encoding).i32(3, 3).i32(4, 3)
            header = Struct().i32(1, 0).i32(2, len(page)).i32(3, len(page)).struct(5, fields)
        else:
            page = levels + encoded
            fields = (Struct().i32(1, len(part)).i32(2, nulls).i32(3, len(part)).i32(4, encoding).i32(5, len(levels))
                      .i32(6, 0).boolean(7, False))
            header = Struct().i32(1, 3).i32(2, len(page)).i32(3, len(page)).struct(8, fields)
        body += header.bytes() + page
    return bytes(body), data_offset, dictionary_offset


def write_file(path, columns, version, rng):
    """columns: (name, values with None for null, physical type, dictionary-encoded) in one row group."""
    rows = len(columns[0][1])
    body = bytearray(b"PAR1")
    chunks = []
    for name, values, physical, dictionary in columns:
        data, data_offset, dictionary_offset = column_chunk(values, physical, dictionary, version, rng, len(body))
        start = len(body)
        body += data
        meta = (Struct().i32(1, physical).list(2, writer._I32, [writer._zigzag(0), writer._zigzag(3), writer._zigzag(8)])
                .list(3, writer._BINARY, [writer._varint(len(name)) + name.encode()]).i32(4, 0)
                .i64(5, rows).i64(6, len(data)).i64(7, len(data)).i64(9, data_offset))
        if dictionary_offset is not None:
            meta.i64(11, dictionary_offset)
        chunks.append(Struct().i64(2, start).struct(3, meta).bytes())
    schema = [Struct().binary(4, b"schema").i32(5, len(columns)).bytes()]
    schema += [Struct().i32(1, physical).i32(3, 1).binary(4, name.encode()).bytes() for name, _, physical, _ in columns]
    group = Struct().list(1, writer._STRUCT, chunks).i64(2, len(body) - 4).i64(3, rows).bytes()
    footer = (Struct().i32(1, 1).list(2, writer._STRUCT, schema).i64(3, rows).list(4, writer._STRUCT, [group])
              .binary(6, b"zelkordb tests").bytes())
    body += footer + struct.pack("<I", len(footer)) + b"PAR1"
    with open(path, "wb") as f:
        f.write(bytes(body))


def null_patterns(rng):
    """Null masks: one null (or one value) at every place near bytes and batches, none, all, and random ones."""
    for rows in (9, 17, 1030):
        for place in list(range(min(rows, 24))) + [rows - 1]:
            yield [i == place for i in range(rows)]
            yield [i != place for i in range(rows)]
    for rows in (1, 7, 8, 9, 1023, 1024, 1025, 2049, 5000):
        yield [True] * rows
        yield [False] * rows
        yield [rng.random() < 0.5 for _ in range(rows)]
    for period in (2, 3, 9, 1023):
        yield [i % period == 0 for i in range(4100)]
    for _ in range(6):
        density = rng.random()
        yield [rng.random() < density for _ in range(rng.randint(1, 12000))]


@pytest.mark.parametrize("version", [1, 2])
@pytest.mark.parametrize("dictionary", [False, True], ids=["plain", "dictionary"])
def test_nulls_at_every_place_of_mixed_level_runs_read_back(tmp_path, version, dictionary):
    rng = random.Random(version * 2 + dictionary)
    failures = []
    for number, mask in enumerate(null_patterns(rng)):
        rows = len(mask)
        small = [None if null else rng.randrange(-5, 5) for null in mask]
        wide = [None if rng.random() < 0.3 else rng.randrange(-2**63, 2**63 - 1) for _ in range(rows)]
        columns = [("A", small, writer._INT32, dictionary), ("B", wide, writer._INT64, not dictionary),
                   ("I", list(range(rows)), writer._INT32, False)]
        path = tmp_path / f"f{number}.parquet"
        write_file(path, columns, version, rng)
        expected = sorted((INT32_MISSING if a is None else a, INT64_MISSING if b is None else b, i)
                          for i, (a, b) in enumerate(zip(small, wide)))
        for threads in ("1", "8"):
            db = zelkordb.db({"-t": threads})
            db.run(f'p(A, B, I) :- &read_parquet("{path}"; ; A, B, I). p(A, B, I)?')
            got = sorted(db.get_table("p", 3).tuples())
            if got != expected:
                wrong = [(g, e) for g, e in zip(got, expected) if g != e][:3]
                failures.append(f"pattern {number} ({rows} rows, {sum(mask)} nulls) at -t {threads}: {wrong}")
        path.unlink()
    assert not failures, "\n".join(failures[:5])
