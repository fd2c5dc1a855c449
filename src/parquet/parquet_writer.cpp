#include "parquet/parquet_writer.hpp"

#include <cstring>
#include <map>

#include "core/numeric_helper.hpp"
#include "parquet/byte_buffer.hpp"
#include "parquet/column_reader.hpp"
#include "parquet/thrift_transport.hpp"

namespace zelkor {

namespace {

constexpr uint64_t JULIAN_DAY_OF_EPOCH = 2440588;
constexpr int64_t MICROS_PER_DAY = 86400LL * 1000 * 1000;
// Page sizes are signed 32-bit in the page header: a row group is cut before any page grows past this.
constexpr uint64_t PAGE_SIZE_LIMIT = uint64_t(1) << 30;

template <class T> bool isMarker(T value) { return value == NumericLimits<T>::maximum(); }

template <class T> void store(uint8_t*& out, T value) {
    std::memcpy(out, &value, sizeof(T));
    out += sizeof(T);
}

Int96 toInt96(int64_t day, int64_t nanosOfDay) {
    const int64_t julian = day + int64_t(JULIAN_DAY_OF_EPOCH);
    if (julian < INT32_MIN || julian > INT32_MAX) {
        ErrorHandler::errorGeneric("Parquet write error: date " + std::to_string(day) +
                                   " days from 1970-01-01 lies outside the INT96 day range");
    }
    Int96 result;
    std::memcpy(result.value, &nanosOfDay, sizeof(nanosOfDay));
    result.value[2] = uint32_t(int32_t(julian));
    return result;
}

// How one column type is written: its Parquet physical type, and an op that turns a present storage value
// into the PLAIN bytes of that type. Markers never reach the op: they are written as nulls.
template <class T, format::Type::type Physical, class Out, bool Bulk = false> struct ValueWriter {
    using Storage = T;
    static constexpr format::Type::type PHYSICAL = Physical;
    static constexpr uint64_t WIDTH = sizeof(Out);
    // The storage bytes are the file's bytes: runs are copied whole.
    static constexpr bool BULK = Bulk;
    // 10^scale of a DECIMAL column.
    double divisor = 1.0;
};

template <class T, format::Type::type Physical, class Out>
struct DirectValue : ValueWriter<T, Physical, Out, std::is_same_v<T, Out>> {
    void operator()(uint8_t*& out, T value) const { store(out, Out(value)); }
};

template <class T> struct DecimalValue : ValueWriter<T, format::Type::DOUBLE, double> {
    void operator()(uint8_t*& out, T value) const {
        store(out, this->divisor == 1.0 ? double(value) : double(value) / this->divisor);
    }
};

struct DateValue : ValueWriter<int32_t, format::Type::INT96, Int96> {
    void operator()(uint8_t*& out, int32_t day) const { store(out, toInt96(day, 0)); }
};

struct TimestampValue : ValueWriter<int64_t, format::Type::INT96, Int96> {
    void operator()(uint8_t*& out, int64_t micros) const {
        // Floor division: an instant before 1970 has its time of day in [0, one day).
        int64_t day = micros / MICROS_PER_DAY;
        int64_t rest = micros % MICROS_PER_DAY;
        if (rest < 0) {
            rest += MICROS_PER_DAY;
            day--;
        }
        store(out, toInt96(day, rest * 1000));
    }
};

static_assert(sizeof(Int96) == 12);

// Where one column's rows go while a row group fills: the values area of its page and its level bits.
struct ColumnCursor {
    uint8_t* values;
    uint64_t& valueBytes;
    // BOOLEAN: bits packed so far.
    uint64_t& bits;
    uint8_t* levels;
    // The group's row of the first row appended.
    uint64_t firstRow;
};

void clearLevel(uint8_t* levels, uint64_t row) { levels[row >> 3] &= uint8_t(~(1u << (row & 7))); }

// Appends rows [offset, offset + count) of a fixed-width column: present values as PLAIN bytes, markers as a
// cleared level bit, in one pass.
template <class Op>
void fixedAppend(const Vector& column, uint64_t offset, uint64_t count, ColumnCursor& cursor, const Op& op) {
    const auto* values = FlatVector::getData<typename Op::Storage>(column) + offset;
    uint8_t* out = cursor.values + cursor.valueBytes;
    if constexpr (Op::BULK) {
        uint64_t start = 0;
        // Runs between markers are copied whole.
        for (uint64_t i = 0; i <= count; i++) {
            if (i == count || isMarker(values[i])) {
                std::memcpy(out, values + start, (i - start) * Op::WIDTH);
                out += (i - start) * Op::WIDTH;
                start = i + 1;
                if (i < count) {
                    clearLevel(cursor.levels, cursor.firstRow + i);
                }
            }
        }
    } else {
        for (uint64_t i = 0; i < count; i++) {
            if (isMarker(values[i])) {
                clearLevel(cursor.levels, cursor.firstRow + i);
            } else {
                op(out, values[i]);
            }
        }
    }
    cursor.valueBytes = uint64_t(out - cursor.values);
}

// Booleans: one bit per present value, least significant first, packed across chunks.
void booleanAppend(const Vector& column, uint64_t offset, uint64_t count, ColumnCursor& cursor, double) {
    const auto* values = FlatVector::getData<uint8_t>(column) + offset;
    uint64_t bit = cursor.bits;
    for (uint64_t i = 0; i < count; i++) {
        if (isMarker(values[i])) {
            clearLevel(cursor.levels, cursor.firstRow + i);
            continue;
        }
        if ((bit & 7) == 0) {
            cursor.values[bit >> 3] = 0;
        }
        cursor.values[bit >> 3] |= uint8_t((values[i] != 0) << (bit & 7));
        bit++;
    }
    cursor.bits = bit;
    cursor.valueBytes = (bit + 7) / 8;
}

// Strings have no marker: "" is a value.
void stringAppend(const Vector& column, uint64_t offset, uint64_t count, ColumnCursor& cursor, double) {
    const auto* values = FlatVector::getData<ZelkString>(column) + offset;
    uint8_t* out = cursor.values + cursor.valueBytes;
    for (uint64_t i = 0; i < count; i++) {
        const uint32_t length = values[i].getLength();
        store(out, length);
        if (length > 0) {
            std::memcpy(out, values[i].c_str(), length);
        }
        out += length;
    }
    cursor.valueBytes = uint64_t(out - cursor.values);
}

uint64_t stringBound(const Vector& column, uint64_t offset, uint64_t count) {
    const auto* values = FlatVector::getData<ZelkString>(column) + offset;
    uint64_t bytes = 0;
    for (uint64_t i = 0; i < count; i++) {
        bytes += sizeof(uint32_t) + values[i].getLength();
    }
    return bytes;
}

// The dispatch of one column type: its physical type, whether it is UTF8 text, the bit width of an integer
// narrower than its physical type or unsigned, negated for a signed one (0 for any other type), how many value
// bytes rows [offset, offset + count) add at most, and the step that appends them.
struct ColumnWriteOps {
    format::Type::type physical;
    bool utf8;
    int8_t integerBits;
    // The value bytes of a whole row group when every value has the same width, else 0.
    uint64_t fixedWidth;
    uint64_t (*bound)(const Vector&, uint64_t offset, uint64_t count);
    void (*append)(const Vector&, uint64_t offset, uint64_t count, ColumnCursor& cursor, double divisor);
};

template <class Op> ColumnWriteOps fixedOps(int8_t integerBits = 0) {
    return {Op::PHYSICAL, false, integerBits, Op::WIDTH,
            [](const Vector&, uint64_t, uint64_t count) { return count * Op::WIDTH; },
            [](const Vector& column, uint64_t offset, uint64_t count, ColumnCursor& cursor, double divisor) {
                Op op;
                op.divisor = divisor;
                fixedAppend(column, offset, count, cursor, op);
            }};
}

bool opsFor(const LogicalType& type, ColumnWriteOps& ops) {
    switch (type.getLogicalTypeId()) {
    case LogicalTypeId::BOOLEAN:
        ops = {format::Type::BOOLEAN, false, 0, 0,
               [](const Vector&, uint64_t, uint64_t count) { return (count + 7) / 8 + 1; }, &booleanAppend};
        return true;
    // Narrow integers are annotated, so that they read back as their own type, with their own missing value.
    case LogicalTypeId::TINYINT: ops = fixedOps<DirectValue<int8_t, format::Type::INT32, int32_t>>(-8); return true;
    case LogicalTypeId::SMALLINT:
        ops = fixedOps<DirectValue<int16_t, format::Type::INT32, int32_t>>(-16);
        return true;
    case LogicalTypeId::INTEGER: ops = fixedOps<DirectValue<int32_t, format::Type::INT32, int32_t>>(); return true;
    case LogicalTypeId::BIGINT: ops = fixedOps<DirectValue<int64_t, format::Type::INT64, int64_t>>(); return true;
    // Unsigned values keep their bits in the signed physical type of their width; the annotation says how to
    // read them.
    case LogicalTypeId::UTINYINT:
        ops = fixedOps<DirectValue<uint8_t, format::Type::INT32, int32_t>>(8);
        return true;
    case LogicalTypeId::USMALLINT:
        ops = fixedOps<DirectValue<uint16_t, format::Type::INT32, int32_t>>(16);
        return true;
    case LogicalTypeId::UINTEGER:
        ops = fixedOps<DirectValue<uint32_t, format::Type::INT32, uint32_t>>(32);
        return true;
    case LogicalTypeId::UBIGINT:
        ops = fixedOps<DirectValue<uint64_t, format::Type::INT64, uint64_t>>(64);
        return true;
    case LogicalTypeId::FLOAT: ops = fixedOps<DirectValue<float, format::Type::FLOAT, float>>(); return true;
    case LogicalTypeId::DOUBLE: ops = fixedOps<DirectValue<double, format::Type::DOUBLE, double>>(); return true;
    case LogicalTypeId::DATE: ops = fixedOps<DateValue>(); return true;
    case LogicalTypeId::TIMESTAMP: ops = fixedOps<TimestampValue>(); return true;
    case LogicalTypeId::STRING: ops = {format::Type::BYTE_ARRAY, true, 0, 0, &stringBound, &stringAppend}; return true;
    case LogicalTypeId::DECIMAL:
        switch (type.getPhysicalType()) {
        case PhysicalType::SMALLINT: ops = fixedOps<DecimalValue<int16_t>>(); return true;
        case PhysicalType::INTEGER: ops = fixedOps<DecimalValue<int32_t>>(); return true;
        case PhysicalType::BIGINT: ops = fixedOps<DecimalValue<int64_t>>(); return true;
        default: return false;
        }
    default: return false;
    }
}

double decimalDivisor(const LogicalType& type) {
    const int32_t scale = type.getLogicalTypeId() == LogicalTypeId::DECIMAL ? type.getDecimalScale() : 0;
    return scale > 0 ? double(NumericHelper::POWERS_OF_TEN[scale]) : 1.0;
}

uint64_t varintSize(uint64_t value) {
    uint64_t size = 1;
    while (value >= 0x80) {
        value >>= 7;
        size++;
    }
    return size;
}

void writeVarint(uint8_t*& out, uint64_t value) {
    while (value >= 0x80) {
        *out++ = uint8_t(value | 0x80);
        value >>= 7;
    }
    *out++ = uint8_t(value);
}

// Ahead of a page's values: the 4-byte length of its levels, then the levels as one bit-packed run of width
// 1 (a varint header and a bit per row, the padding bits of the last byte set), sized for a full row group.
constexpr uint64_t LEVEL_BYTES = ParquetWriter::ROW_GROUP_ROWS / 8;
constexpr uint64_t PREFIX_ROOM = sizeof(uint32_t) + 5 + LEVEL_BYTES;
static_assert(ParquetWriter::ROW_GROUP_ROWS % 8 == 0);

} // namespace

void ParquetWriter::checkWritable(const std::vector<LogicalType>& types) {
    ColumnWriteOps ops{};
    for (const LogicalType& type : types) {
        if (!opsFor(type, ops)) {
            ErrorHandler::errorNotImplemented("Parquet write type not supported: " + type.toString());
        }
    }
}

ParquetWriter::ParquetWriter(std::vector<LogicalType> types, std::vector<std::string> names, PageCodec codec, Sink sink)
    : types(std::move(types)), names(std::move(names)), codec(codec), sink(std::move(sink)) {
    checkWritable(this->types);
    if (this->names.size() != this->types.size()) {
        ErrorHandler::errorGeneric("Parquet writer needs one name per column");
    }
    metadata.version = 1;
    metadata.num_rows = 0;
    metadata.__set_created_by("Zelkor");
    format::SchemaElement root;
    root.name = "zelkor_schema";
    root.__set_num_children(int32_t(this->types.size()));
    metadata.schema.push_back(root);
    for (uint64_t i = 0; i < this->types.size(); i++) {
        ColumnWriteOps ops{};
        opsFor(this->types[i], ops);
        format::SchemaElement element;
        element.name = this->names[i];
        element.__set_type(ops.physical);
        element.__set_repetition_type(format::FieldRepetitionType::OPTIONAL);
        element.__set_num_children(0);
        if (ops.utf8) {
            element.__set_converted_type(format::ConvertedType::UTF8);
        }
        if (ops.integerBits != 0) {
            static const std::map<int8_t, format::ConvertedType::type> CONVERTED = {
                {-8, format::ConvertedType::INT_8},   {-16, format::ConvertedType::INT_16},
                {8, format::ConvertedType::UINT_8},   {16, format::ConvertedType::UINT_16},
                {32, format::ConvertedType::UINT_32}, {64, format::ConvertedType::UINT_64}};
            element.__set_converted_type(CONVERTED.at(ops.integerBits));
            format::IntType integer;
            integer.bitWidth = static_cast<int8_t>(ops.integerBits < 0 ? -ops.integerBits : ops.integerBits);
            integer.isSigned = ops.integerBits < 0;
            format::LogicalType annotation;
            annotation.__set_INTEGER(integer);
            element.__set_logicalType(annotation);
        }
        metadata.schema.push_back(element);
    }
    write(reinterpret_cast<const uint8_t*>("PAR1"), 4);
}

void ParquetWriter::write(const uint8_t* bytes, uint64_t count) {
    sink(bytes, count);
    totalWritten += count;
}

void ParquetWriter::append(RowGroupBuffer& buffer, DataChunk& chunk) {
    if (buffer.columns.empty()) {
        buffer.columns.resize(types.size());
    }
    chunk.normalify();
    std::vector<ColumnWriteOps> ops(types.size());
    for (uint64_t column = 0; column < types.size(); column++) {
        opsFor(types[column], ops[column]);
    }
    const uint64_t rows = chunk.size();
    uint64_t offset = 0;
    while (offset < rows) {
        uint64_t count = std::min({rows - offset, STANDARD_VECTOR_SIZE, ROW_GROUP_ROWS - buffer.rows});
        // A group ends before any of its pages grows past the limit; a first piece always fits.
        std::vector<uint64_t> bounds(types.size());
        bool fits = true;
        for (uint64_t column = 0; column < types.size(); column++) {
            bounds[column] = ops[column].bound(chunk.columns[column], offset, count);
            fits = fits && buffer.columns[column].valueBytes + bounds[column] + count < PAGE_SIZE_LIMIT;
        }
        if (!fits && buffer.rows > 0) {
            flush(buffer);
            continue;
        }
        for (uint64_t column = 0; column < types.size(); column++) {
            RowGroupBuffer::Column& target = buffer.columns[column];
            const uint64_t needed = PREFIX_ROOM + target.valueBytes + bounds[column];
            if (target.page.size() < needed) {
                // Doubling, up to the size of a full group of a fixed-width type.
                uint64_t size = std::max(needed, 2 * target.page.size());
                if (ops[column].fixedWidth > 0) {
                    size = std::min(size, PREFIX_ROOM + ROW_GROUP_ROWS * ops[column].fixedWidth);
                }
                if (target.page.size() == 0) {
                    target.page = BlockMemory(size);
                } else {
                    target.page.resize(size);
                }
            }
            const uint64_t levelBytes = (buffer.rows + count + 7) / 8;
            if (target.levels.size() < levelBytes) {
                target.levels.resize(levelBytes, 0xFF);
            }
            ColumnCursor cursor{target.page.data() + PREFIX_ROOM, target.valueBytes, target.bits,
                                target.levels.data(), buffer.rows};
            ops[column].append(chunk.columns[column], offset, count, cursor, decimalDivisor(types[column]));
        }
        buffer.rows += count;
        offset += count;
        if (buffer.rows == ROW_GROUP_ROWS) {
            flush(buffer);
        }
    }
}

const uint8_t* ParquetWriter::encodeColumnPage(RowGroupBuffer::Column& column, uint64_t index, uint64_t rows,
                                               format::ColumnChunk& chunk, uint64_t& pageStart) const {
    ColumnWriteOps ops{};
    opsFor(types[index], ops);
    // The level prefix goes right before the values.
    const uint64_t groups = (rows + 7) / 8;
    const uint64_t runHeader = (groups << 1) | 1;
    const uint64_t levelBytes = varintSize(runHeader) + groups;
    const uint64_t size = sizeof(uint32_t) + levelBytes + column.valueBytes;
    uint8_t* page = column.page.data() + PREFIX_ROOM - (sizeof(uint32_t) + levelBytes);
    uint8_t* cursor = page;
    store(cursor, uint32_t(levelBytes));
    writeVarint(cursor, runHeader);
    std::memcpy(cursor, column.levels.data(), groups);

    const uint8_t* body = page;
    uint64_t bodySize = size;
    if (codec != PageCodec::UNCOMPRESSED) {
        bodySize = compressPage(codec, page, size, column.compressed);
        body = column.compressed.begin();
    }
    format::PageHeader pageHeader;
    pageHeader.type = format::PageType::DATA_PAGE;
    pageHeader.uncompressed_page_size = int32_t(size);
    pageHeader.compressed_page_size = int32_t(bodySize);
    format::DataPageHeader dataHeader;
    dataHeader.num_values = int32_t(rows);
    dataHeader.encoding = format::Encoding::PLAIN;
    dataHeader.definition_level_encoding = format::Encoding::RLE;
    dataHeader.repetition_level_encoding = format::Encoding::BIT_PACKED;
    pageHeader.__set_data_page_header(dataHeader);
    column.header.clear();
    appendThrift(pageHeader, column.header);

    // Offsets are relative to the row group here; flush moves them to the file position.
    format::ColumnMetaData meta;
    meta.type = ops.physical;
    meta.encodings = {format::Encoding::RLE, format::Encoding::PLAIN};
    meta.path_in_schema = {names[index]};
    meta.codec = format::CompressionCodec::type(codec);
    meta.num_values = int64_t(rows);
    meta.total_uncompressed_size = int64_t(column.header.size() + size);
    meta.total_compressed_size = int64_t(column.header.size() + bodySize);
    meta.data_page_offset = int64_t(pageStart);
    chunk.file_offset = int64_t(pageStart);
    chunk.__set_meta_data(meta);
    pageStart += column.header.size() + bodySize;
    return body;
}

void ParquetWriter::flush(RowGroupBuffer& buffer) {
    if (buffer.rows == 0) {
        return;
    }
    format::RowGroup group;
    group.num_rows = int64_t(buffer.rows);
    group.total_byte_size = 0;
    group.columns.resize(types.size());
    std::vector<const uint8_t*> bodies(types.size());
    uint64_t groupBytes = 0;
    for (uint64_t column = 0; column < types.size(); column++) {
        bodies[column] = encodeColumnPage(buffer.columns[column], column, buffer.rows, group.columns[column], groupBytes);
        group.total_byte_size += group.columns[column].meta_data.total_uncompressed_size;
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        const int64_t base = int64_t(totalWritten);
        group.__set_file_offset(base);
        group.__set_total_compressed_size(int64_t(groupBytes));
        for (uint64_t column = 0; column < types.size(); column++) {
            format::ColumnChunk& chunk = group.columns[column];
            chunk.file_offset += base;
            chunk.meta_data.data_page_offset += base;
            const std::string& header = buffer.columns[column].header;
            write(reinterpret_cast<const uint8_t*>(header.data()), header.size());
            write(bodies[column], uint64_t(chunk.meta_data.total_compressed_size) - header.size());
        }
        metadata.num_rows += group.num_rows;
        metadata.row_groups.push_back(std::move(group));
    }
    buffer.rows = 0;
    for (RowGroupBuffer::Column& column : buffer.columns) {
        column.valueBytes = 0;
        column.bits = 0;
        std::fill(column.levels.begin(), column.levels.end(), uint8_t(0xFF));
    }
}

void ParquetWriter::flush(ChunkCollection& rows) {
    RowGroupBuffer buffer;
    for (auto& chunk : rows.chunks) {
        append(buffer, *chunk);
    }
    flush(buffer);
}

void ParquetWriter::finalize() {
    std::lock_guard<std::mutex> guard(lock);
    std::string footer;
    appendThrift(metadata, footer);
    const uint32_t length = uint32_t(footer.size());
    footer.append(reinterpret_cast<const char*>(&length), sizeof(length));
    footer.append("PAR1");
    write(reinterpret_cast<const uint8_t*>(footer.data()), footer.size());
}

} // namespace zelkor
