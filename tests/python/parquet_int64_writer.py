"""A small Parquet writer for tests, independent of the engine: INT64 columns plain or annotated as a timestamp of
a given unit ("MILLIS", "MICROS" or "NANOS", with no converted type, as writers of nanosecond timestamps leave
it), INT32 columns, and DECIMAL columns of any precision as FIXED_LEN_BYTE_ARRAY (as writers store wide
decimals); nulls as None. One row group, one uncompressed PLAIN data page per column, with min_value, max_value
and null_count statistics where asked for.

The footer is Thrift's compact protocol, written here field by field with the ids of the Parquet format."""
import struct

# Compact protocol field types.
_BOOL_TRUE, _BOOL_FALSE, _I32, _I64, _BINARY, _LIST, _STRUCT = 1, 2, 5, 6, 8, 9, 12
_INT32, _INT64, _FIXED_LEN_BYTE_ARRAY, _OPTIONAL, _PLAIN, _RLE, _DATA_PAGE, _UNCOMPRESSED = 1, 2, 7, 1, 0, 3, 0, 0
_CONVERTED_DECIMAL = 5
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


class Column:
    """One column: its physical type (INT32, INT64 or FIXED_LEN_BYTE_ARRAY) and the schema fields that annotate it."""

    def __init__(self, name, values, physical=_INT64, width=8, annotate=None, encode=None):
        self.name, self.values, self.physical, self.width = name, values, physical, width
        self.annotate = annotate or (lambda element: None)
        self.encode = encode or (lambda value: struct.pack("<q", value))


def int64_column(name, unit, values):
    def annotate(element):
        if unit is not None:
            timestamp = _Struct().boolean(1, False).struct(2, _Struct().struct(_UNIT_FIELDS[unit], _Struct()))
            element.struct(10, _Struct().struct(_TIMESTAMP_FIELD, timestamp))
    return Column(name, values, annotate=annotate)


def int32_column(name, values):
    return Column(name, values, _INT32, 4, encode=lambda value: struct.pack("<i", value))


def decimal_column(name, precision, scale, values, width=16):
    """values: the unscaled integers, stored big-endian in `width` bytes, as writers store wide decimals."""
    def annotate(element):
        element.i32(6, _CONVERTED_DECIMAL).i32(7, scale).i32(8, precision)
    return Column(name, values, _FIXED_LEN_BYTE_ARRAY, width, annotate,
                  lambda value: value.to_bytes(width, "big", signed=True))


def write_int64_parquet(path, columns):
    """columns: (name, unit or None, values) triples of equal length."""
    write_parquet(path, [int64_column(name, unit, values) for name, unit, values in columns])


def write_parquet(path, columns, statistics=False):
    """columns: Column values of equal length. statistics: give each chunk the bounds of its values (in the order
    of the values as Python compares them, which is the format's for plain integers) and its null count."""
    rows = len(columns[0].values)
    body = bytearray(b"PAR1")
    chunks = []
    for column in columns:
        name, values = column.name, column.values
        page = _levels(values) + b"".join(column.encode(v) for v in values if v is not None)
        data_page = _Struct().i32(1, len(values)).i32(2, _PLAIN).i32(3, _RLE).i32(4, _RLE)
        header = _Struct().i32(1, _DATA_PAGE).i32(2, len(page)).i32(3, len(page)).struct(5, data_page).bytes()
        offset = len(body)
        body += header + page
        size = len(header) + len(page)
        meta = (_Struct().i32(1, column.physical).list(2, _I32, [_zigzag(_PLAIN), _zigzag(_RLE)])
                .list(3, _BINARY, [_varint(len(name.encode())) + name.encode()]).i32(4, _UNCOMPRESSED)
                .i64(5, len(values)).i64(6, size).i64(7, size).i64(9, offset))
        if statistics:
            present = [v for v in values if v is not None]
            bounds = _Struct().i64(3, len(values) - len(present))
            if present:
                bounds.binary(5, column.encode(max(present))).binary(6, column.encode(min(present)))
            meta.struct(12, bounds)
        chunks.append((offset, size, _Struct().i64(2, offset).struct(3, meta).bytes()))
    schema = [_Struct().binary(4, b"schema").i32(5, len(columns)).bytes()]
    for column in columns:
        element = _Struct().i32(1, column.physical)
        if column.physical == _FIXED_LEN_BYTE_ARRAY:
            element.i32(2, column.width)
        element.i32(3, _OPTIONAL).binary(4, column.name.encode())
        column.annotate(element)
        schema.append(element.bytes())
    total = sum(size for _, size, _ in chunks)
    group = _Struct().list(1, _STRUCT, [chunk for _, _, chunk in chunks]).i64(2, total).i64(3, rows).bytes()
    footer = (_Struct().i32(1, 1).list(2, _STRUCT, schema).i64(3, rows).list(4, _STRUCT, [group])
              .binary(6, b"zelkordb tests").bytes())
    body += footer + struct.pack("<I", len(footer)) + b"PAR1"
    with open(path, "wb") as f:
        f.write(bytes(body))
