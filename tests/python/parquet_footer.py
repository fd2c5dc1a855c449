"""The column schema of a Parquet file, read from its footer (Thrift compact protocol) without the engine, so that a
test can check the types a write gave its columns apart from how the engine reads them back."""
import struct

PHYSICAL = {0: "BOOLEAN", 1: "INT32", 2: "INT64", 3: "INT96", 4: "FLOAT", 5: "DOUBLE", 6: "BYTE_ARRAY",
            7: "FIXED_LEN_BYTE_ARRAY"}
CONVERTED = {0: "UTF8", 5: "DECIMAL", 6: "DATE", 9: "TIMESTAMP_MICROS", 11: "UINT_8", 12: "UINT_16", 13: "UINT_32",
             14: "UINT_64", 15: "INT_8", 16: "INT_16", 17: "INT_32", 18: "INT_64"}


class _Reader:
    def __init__(self, data):
        self.data = data
        self.at = 0

    def byte(self):
        self.at += 1
        return self.data[self.at - 1]

    def varint(self):
        value = shift = 0
        while True:
            b = self.byte()
            value |= (b & 0x7F) << shift
            shift += 7
            if b < 0x80:
                return value

    def zigzag(self):
        value = self.varint()
        return (value >> 1) ^ -(value & 1)

    def value(self, kind):
        if kind in (1, 2):  # a boolean field carries its value in its type
            return kind == 1
        if kind == 3:
            return struct.unpack("b", bytes([self.byte()]))[0]
        if kind in (4, 5, 6):
            return self.zigzag()
        if kind == 7:
            self.at += 8
            return struct.unpack("<d", self.data[self.at - 8:self.at])[0]
        if kind == 8:
            length = self.varint()
            self.at += length
            return self.data[self.at - length:self.at]
        if kind in (9, 10):
            header = self.byte()
            size = header >> 4 if header >> 4 != 15 else self.varint()
            element = header & 0x0F
            # Booleans in a list take a byte each.
            return [self.byte() == 1 if element in (1, 2) else self.value(element) for _ in range(size)]
        if kind == 11:
            size = self.varint()
            kinds = self.byte() if size else 0
            return [(self.value(kinds >> 4), self.value(kinds & 0x0F)) for _ in range(size)]
        if kind == 12:
            fields = {}
            field = 0
            while True:
                header = self.byte()
                if header == 0:
                    return fields
                field = field + (header >> 4) if header >> 4 else self.zigzag()
                fields[field] = self.value(header & 0x0F)
        raise ValueError("unknown Thrift compact type %d" % kind)


def column_types(path):
    """[(name, physical type, converted type or None)] of the file's columns, in order."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:4] == b"PAR1" and data[-4:] == b"PAR1", path
    length = struct.unpack("<I", data[-8:-4])[0]
    metadata = _Reader(data[-8 - length:-8]).value(12)
    # The first element is the root, the group of all the columns.
    return [(element[4].decode(), PHYSICAL[element[1]], CONVERTED.get(element[6]) if 6 in element else None)
            for element in metadata[2][1:]]
