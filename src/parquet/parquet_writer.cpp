#include "parquet/parquet_writer.hpp"

#include <cstring>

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

// The bytes one column of one chunk adds to a page, and its present values.
struct ChunkSize {
    uint64_t present = 0;
    uint64_t valueBytes = 0;
};

template <class Op> ChunkSize fixedSize(const Vector& column, uint64_t count) {
    const auto* values = FlatVector::getData<typename Op::Storage>(column);
    uint64_t present = 0;
    for (uint64_t i = 0; i < count; i++) {
        present += !isMarker(values[i]);
    }
    return {present, present * Op::WIDTH};
}

template <class Op> void fixedWrite(const Vector& column, uint64_t count, uint8_t*& out, const Op& op) {
    const auto* values = FlatVector::getData<typename Op::Storage>(column);
    if constexpr (Op::BULK) {
        uint64_t start = 0;
        // Runs between markers are copied whole.
        for (uint64_t i = 0; i <= count; i++) {
            if (i == count || isMarker(values[i])) {
                std::memcpy(out, values + start, (i - start) * Op::WIDTH);
                out += (i - start) * Op::WIDTH;
                start = i + 1;
            }
        }
    } else {
        for (uint64_t i = 0; i < count; i++) {
            if (!isMarker(values[i])) {
                op(out, values[i]);
            }
        }
    }
}

ChunkSize stringSize(const Vector& column, uint64_t count) {
    const auto* values = FlatVector::getData<ZelkString>(column);
    uint64_t bytes = 0;
    for (uint64_t i = 0; i < count; i++) {
        bytes += sizeof(uint32_t) + values[i].getLength();
    }
    return {count, bytes};
}

void stringWrite(const Vector& column, uint64_t count, uint8_t*& out) {
    const auto* values = FlatVector::getData<ZelkString>(column);
    for (uint64_t i = 0; i < count; i++) {
        const uint32_t length = values[i].getLength();
        store(out, length);
        if (length > 0) {
            std::memcpy(out, values[i].c_str(), length);
        }
        out += length;
    }
}

// Booleans: one bit per present value, least significant first, packed across chunks.
struct BooleanPacker {
    uint64_t bit = 0;
    void write(const Vector& column, uint64_t count, uint8_t* start) {
        const auto* values = FlatVector::getData<uint8_t>(column);
        for (uint64_t i = 0; i < count; i++) {
            if (isMarker(values[i])) {
                continue;
            }
            if ((bit & 7) == 0) {
                start[bit >> 3] = 0;
            }
            start[bit >> 3] |= uint8_t((values[i] != 0) << (bit & 7));
            bit++;
        }
    }
};

// The dispatch of one column type: its physical type, its converted type and its two per-chunk steps.
struct ColumnWriteOps {
    format::Type::type physical;
    bool utf8;
    ChunkSize (*size)(const Vector&, uint64_t);
    void (*write)(const Vector&, uint64_t, uint8_t*&, double divisor);
};

template <class Op> ColumnWriteOps fixedOps() {
    return {Op::PHYSICAL, false, &fixedSize<Op>,
            [](const Vector& column, uint64_t count, uint8_t*& out, double divisor) {
                Op op;
                op.divisor = divisor;
                fixedWrite(column, count, out, op);
            }};
}

bool opsFor(const LogicalType& type, ColumnWriteOps& ops) {
    switch (type.getLogicalTypeId()) {
    case LogicalTypeId::BOOLEAN:
        ops = {format::Type::BOOLEAN, false,
               [](const Vector& column, uint64_t count) {
                   const ChunkSize size =
                       fixedSize<DirectValue<uint8_t, format::Type::BOOLEAN, uint8_t>>(column, count);
                   return ChunkSize{size.present, (size.present + 7) / 8};
               },
               nullptr};
        return true;
    case LogicalTypeId::TINYINT: ops = fixedOps<DirectValue<int8_t, format::Type::INT32, int32_t>>(); return true;
    case LogicalTypeId::SMALLINT: ops = fixedOps<DirectValue<int16_t, format::Type::INT32, int32_t>>(); return true;
    case LogicalTypeId::INTEGER: ops = fixedOps<DirectValue<int32_t, format::Type::INT32, int32_t>>(); return true;
    case LogicalTypeId::BIGINT: ops = fixedOps<DirectValue<int64_t, format::Type::INT64, int64_t>>(); return true;
    case LogicalTypeId::FLOAT: ops = fixedOps<DirectValue<float, format::Type::FLOAT, float>>(); return true;
    case LogicalTypeId::DOUBLE: ops = fixedOps<DirectValue<double, format::Type::DOUBLE, double>>(); return true;
    case LogicalTypeId::DATE: ops = fixedOps<DateValue>(); return true;
    case LogicalTypeId::TIMESTAMP: ops = fixedOps<TimestampValue>(); return true;
    case LogicalTypeId::STRING:
        ops = {format::Type::BYTE_ARRAY, true, &stringSize,
               [](const Vector& column, uint64_t count, uint8_t*& out, double) { stringWrite(column, count, out); }};
        return true;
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

// Definition levels as one bit-packed run of width 1: a set bit for a present value. The padding bits of
// the last byte stay set, as are all bits of a column without nulls.
template <class T> void clearNullBits(const Vector& column, uint64_t count, uint64_t firstRow, uint8_t* levels) {
    const auto* values = FlatVector::getData<T>(column);
    for (uint64_t i = 0; i < count; i++) {
        if (isMarker(values[i])) {
            const uint64_t row = firstRow + i;
            levels[row >> 3] &= uint8_t(~(1u << (row & 7)));
        }
    }
}

void markNulls(const LogicalType& type, const Vector& column, uint64_t count, uint64_t firstRow, uint8_t* levels) {
    switch (type.getPhysicalType()) {
    case PhysicalType::STRING: return; // "" is a value, not a marker
    case PhysicalType::TINYINT: return clearNullBits<int8_t>(column, count, firstRow, levels);
    case PhysicalType::SMALLINT: return clearNullBits<int16_t>(column, count, firstRow, levels);
    case PhysicalType::INTEGER: return clearNullBits<int32_t>(column, count, firstRow, levels);
    case PhysicalType::BIGINT: return clearNullBits<int64_t>(column, count, firstRow, levels);
    case PhysicalType::UTINYINT: return clearNullBits<uint8_t>(column, count, firstRow, levels);
    case PhysicalType::FLOAT: return clearNullBits<float>(column, count, firstRow, levels);
    case PhysicalType::DOUBLE: return clearNullBits<double>(column, count, firstRow, levels);
    default: return;
    }
}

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
        metadata.schema.push_back(element);
    }
    write("PAR1");
}

void ParquetWriter::write(const std::string& bytes) {
    sink(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    totalWritten += bytes.size();
}

void ParquetWriter::encodeRowGroup(ChunkCollection& rows, uint64_t firstChunk, uint64_t endChunk,
                                   RowGroupBytes& out) const {
    uint64_t rowCount = 0;
    for (uint64_t c = firstChunk; c < endChunk; c++) {
        rowCount += rows.chunks[c]->size();
    }
    out.group.num_rows = int64_t(rowCount);
    out.group.total_byte_size = 0;
    ResizeableBuffer page;
    ResizeableBuffer compressed;
    for (uint64_t column = 0; column < types.size(); column++) {
        ColumnWriteOps ops{};
        opsFor(types[column], ops);
        uint64_t valueBytes = 0;
        for (uint64_t c = firstChunk; c < endChunk; c++) {
            const ChunkSize size = ops.size(rows.chunks[c]->columns[column], rows.chunks[c]->size());
            valueBytes += ops.physical == format::Type::BOOLEAN ? size.present : size.valueBytes;
        }
        if (ops.physical == format::Type::BOOLEAN) {
            valueBytes = (valueBytes + 7) / 8;
        }
        const uint64_t groups = (rowCount + 7) / 8;
        const uint64_t header = (groups << 1) | 1;
        const uint64_t levelBytes = varintSize(header) + groups;
        const uint64_t size = sizeof(uint32_t) + levelBytes + valueBytes;
        page.resize(size);
        uint8_t* cursor = page.begin();
        store(cursor, uint32_t(levelBytes));
        writeVarint(cursor, header);
        std::memset(cursor, 0xFF, groups);
        const int32_t scale =
            types[column].getLogicalTypeId() == LogicalTypeId::DECIMAL ? types[column].getDecimalScale() : 0;
        const double divisor = scale > 0 ? double(NumericHelper::POWERS_OF_TEN[scale]) : 1.0;
        uint64_t firstRow = 0;
        for (uint64_t c = firstChunk; c < endChunk; c++) {
            markNulls(types[column], rows.chunks[c]->columns[column], rows.chunks[c]->size(), firstRow, cursor);
            firstRow += rows.chunks[c]->size();
        }
        cursor += groups;
        if (ops.physical == format::Type::BOOLEAN) {
            BooleanPacker packer;
            for (uint64_t c = firstChunk; c < endChunk; c++) {
                packer.write(rows.chunks[c]->columns[column], rows.chunks[c]->size(), cursor);
            }
        } else {
            for (uint64_t c = firstChunk; c < endChunk; c++) {
                ops.write(rows.chunks[c]->columns[column], rows.chunks[c]->size(), cursor, divisor);
            }
        }

        const uint8_t* body = page.begin();
        uint64_t bodySize = size;
        if (codec != PageCodec::UNCOMPRESSED) {
            bodySize = compressPage(codec, page.begin(), size, compressed);
            body = compressed.begin();
        }
        format::PageHeader pageHeader;
        pageHeader.type = format::PageType::DATA_PAGE;
        pageHeader.uncompressed_page_size = int32_t(size);
        pageHeader.compressed_page_size = int32_t(bodySize);
        format::DataPageHeader dataHeader;
        dataHeader.num_values = int32_t(rowCount);
        dataHeader.encoding = format::Encoding::PLAIN;
        dataHeader.definition_level_encoding = format::Encoding::RLE;
        dataHeader.repetition_level_encoding = format::Encoding::BIT_PACKED;
        pageHeader.__set_data_page_header(dataHeader);

        const uint64_t pageStart = out.bytes.size();
        appendThrift(pageHeader, out.bytes);
        const uint64_t headerSize = out.bytes.size() - pageStart;
        out.bytes.append(reinterpret_cast<const char*>(body), bodySize);

        // Offsets are relative to the row group here; flush moves them to the file position.
        format::ColumnMetaData meta;
        meta.type = ops.physical;
        meta.encodings = {format::Encoding::RLE, format::Encoding::PLAIN};
        meta.path_in_schema = {names[column]};
        meta.codec = format::CompressionCodec::type(codec);
        meta.num_values = int64_t(rowCount);
        meta.total_uncompressed_size = int64_t(headerSize + size);
        meta.total_compressed_size = int64_t(headerSize + bodySize);
        meta.data_page_offset = int64_t(pageStart);
        format::ColumnChunk chunk;
        chunk.file_offset = int64_t(pageStart);
        chunk.__set_meta_data(meta);
        out.group.columns.push_back(chunk);
        out.group.total_byte_size += meta.total_uncompressed_size;
    }
}

void ParquetWriter::flush(ChunkCollection& rows) {
    const uint64_t chunkCount = rows.chunks.size();
    uint64_t first = 0;
    while (first < chunkCount) {
        // A row group takes chunks while every page stays below the limit; a single chunk always fits.
        uint64_t end = first;
        std::vector<uint64_t> pageBytes(types.size(), 0);
        while (end < chunkCount) {
            DataChunk& chunk = *rows.chunks[end];
            chunk.normalify();
            bool fits = true;
            for (uint64_t column = 0; column < types.size(); column++) {
                ColumnWriteOps ops{};
                opsFor(types[column], ops);
                const uint64_t bytes = ops.size(chunk.columns[column], chunk.size()).valueBytes + chunk.size();
                fits = fits && pageBytes[column] + bytes < PAGE_SIZE_LIMIT;
                pageBytes[column] += bytes;
            }
            if (!fits && end > first) {
                break;
            }
            end++;
        }
        RowGroupBytes encoded;
        encodeRowGroup(rows, first, end, encoded);
        first = end;
        if (encoded.group.num_rows == 0) {
            continue;
        }
        std::lock_guard<std::mutex> guard(lock);
        const int64_t base = int64_t(totalWritten);
        encoded.group.__set_file_offset(base);
        encoded.group.__set_total_compressed_size(int64_t(encoded.bytes.size()));
        for (format::ColumnChunk& chunk : encoded.group.columns) {
            chunk.file_offset += base;
            chunk.meta_data.data_page_offset += base;
        }
        write(encoded.bytes);
        metadata.num_rows += encoded.group.num_rows;
        metadata.row_groups.push_back(std::move(encoded.group));
    }
}

void ParquetWriter::finalize() {
    std::lock_guard<std::mutex> guard(lock);
    std::string footer;
    appendThrift(metadata, footer);
    const uint32_t length = uint32_t(footer.size());
    footer.append(reinterpret_cast<const char*>(&length), sizeof(length));
    footer.append("PAR1");
    write(footer);
}

} // namespace zelkor
