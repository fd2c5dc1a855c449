"""A small Parquet writer of INT64 columns for tests, independent of the engine: each column plain or annotated
as a timestamp of a given unit ("MILLIS", "MICROS" or "NANOS", with no converted type, as writers of nanosecond
timestamps leave it), nulls as None. One row group, one uncompressed PLAIN data page per column.

The footer is Thrift's compact protocol, written here field by field with the ids of the Parquet format."""
import struct

# Compact protocol field types.
_BOOL_TRUE, _BOOL_FALSE, _I32, _I64, _BINARY, _LIST, _STRUCT = 1, 2, 5, 6, 8, 9, 12
_INT64, _OPTIONAL, _PLAIN, _RLE, _DATA_PAGE, _UNCOMPRESSED = 2, 1, 0, 3, 0, 0
_UNIT_FIELDS = {"MILLIS": 1, "MICROS": 2, "NANOS": 3}
_TIMESTAMP_FIELD = 8  # of the LogicalType union


def _varint(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def _zigzag(value):
    return _varint((value << 1) ^ (value >> 63))


class _Struct:
    """Fields of one compact-protocol struct, added in increasing id order."""

    def __init__(self):
        self.out = bytearray()
        self.last = 0

    def _header(self, field, kind):
        delta = field - self.last
        if 0 < delta <= 15:
            self.out.append((delta << 4) | kind)
        else:
            self.out.append(kind)
            self.out += _zigzag(field)
        self.last = field

    def i32(self, field, value):
        self._header(field, _I32)
        self.out += _zigzag(value)
        return self

    def i64(self, field, value):
        self._header(field, _I64)
        self.out += _zigzag(value)
        return self

    def boolean(self, field, value):
        self._header(field, _BOOL_TRUE if value else _BOOL_FALSE)
        return self

    def binary(self, field, data):
        self._header(field, _BINARY)
        self.out += _varint(len(data)) + data
        return self

    def struct(self, field, value):
        self._header(field, _STRUCT)
        self.out += value.bytes()
        return self

    def list(self, field, kind, items):
        """items: encoded elements of `kind` (_I32, _BINARY or _STRUCT)."""
        self._header(field, _LIST)
        size = len(items)
        self.out += bytes([(size << 4) | kind]) if size < 15 else bytes([0xF0 | kind]) + _varint(size)
        for item in items:
            self.out += item
        return self

    def bytes(self):
        return bytes(self.out) + b"\x00"


def _levels(values):
    """Definition levels (1 present, 0 null) as one bit-packed run of the RLE/bit-packing hybrid, length first."""
    groups = (len(values) + 7) // 8
    packed = bytearray(groups)
    for i, value in enumerate(values):
        if value is not None:
            packed[i // 8] |= 1 << (i % 8)
    run = _varint((groups << 1) | 1) + bytes(packed)
    return struct.pack("<I", len(run)) + run


def write_int64_parquet(path, columns):
    """columns: (name, unit or None, values) triples of equal length."""
    rows = len(columns[0][2])
    body = bytearray(b"PAR1")
    chunks = []
    for name, _, values in columns:
        page = _levels(values) + b"".join(struct.pack("<q", v) for v in values if v is not None)
        data_page = _Struct().i32(1, len(values)).i32(2, _PLAIN).i32(3, _RLE).i32(4, _RLE)
        header = _Struct().i32(1, _DATA_PAGE).i32(2, len(page)).i32(3, len(page)).struct(5, data_page).bytes()
        offset = len(body)
        body += header + page
        size = len(header) + len(page)
        meta = (_Struct().i32(1, _INT64).list(2, _I32, [_zigzag(_PLAIN), _zigzag(_RLE)])
                .list(3, _BINARY, [_varint(len(name.encode())) + name.encode()]).i32(4, _UNCOMPRESSED)
                .i64(5, len(values)).i64(6, size).i64(7, size).i64(9, offset))
        chunks.append((offset, size, _Struct().i64(2, offset).struct(3, meta).bytes()))
    schema = [_Struct().binary(4, b"schema").i32(5, len(columns)).bytes()]
    for name, unit, _ in columns:
        element = _Struct().i32(1, _INT64).i32(3, _OPTIONAL).binary(4, name.encode())
        if unit is not None:
            timestamp = _Struct().boolean(1, False).struct(2, _Struct().struct(_UNIT_FIELDS[unit], _Struct()))
            element.struct(10, _Struct().struct(_TIMESTAMP_FIELD, timestamp))
        schema.append(element.bytes())
    total = sum(size for _, size, _ in chunks)
    group = _Struct().list(1, _STRUCT, [chunk for _, _, chunk in chunks]).i64(2, total).i64(3, rows).bytes()
    footer = (_Struct().i32(1, 1).list(2, _STRUCT, schema).i64(3, rows).list(4, _STRUCT, [group])
              .binary(6, b"zelkordb tests").bytes())
    body += footer + struct.pack("<I", len(footer)) + b"PAR1"
    with open(path, "wb") as f:
        f.write(bytes(body))
