#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/types.hpp"
#include "core/vector.hpp"
#include "parquet/byte_buffer.hpp"
#include "parquet/rle_bp_decoder.hpp"
#include "parquet/thrift_transport.hpp"
#include "parquet_types.h"

namespace zelkor {

// Decodes one leaf column of a Parquet file into vectors, row group by row group and page by page. The base
// reads page headers, decompresses pages and decodes levels and dictionary indexes per run of rows; the typed
// subclasses turn PLAIN values and dictionary entries into the vector's storage type through the hooks below.
class ColumnReader {
public:
    ColumnReader(LogicalType type, const format::SchemaElement& schema, uint64_t leafIndex, uint64_t maxDefine,
                 uint64_t maxRepeat);
    virtual ~ColumnReader() = default;

    // The reader for a leaf of the given type.
    static std::unique_ptr<ColumnReader> createReader(const LogicalType& type, const format::SchemaElement& schema,
                                                      uint64_t leafIndex, uint64_t maxDefine, uint64_t maxRepeat);
    // The reader of a leaf of number type `fileType` into vectors of the wider number type `readType` (the type
    // the files of one read meet in); a null takes readType's marker.
    static std::unique_ptr<ColumnReader> createWideningReader(const LogicalType& readType, const LogicalType& fileType,
                                                              const format::SchemaElement& schema, uint64_t leafIndex,
                                                              uint64_t maxDefine, uint64_t maxRepeat);

    // Positions the reader on its chunk of the row group; pages are read through the scan's transport.
    virtual void initializeRowGroup(const std::vector<format::ColumnChunk>& columns, ThriftFileProtocol& protocol);
    virtual uint64_t rowsLeftInGroup() const { return groupRowsLeft; }

    // Stores the next `count` rows (at most 1024, at most the rows left in the group) into result[0, count),
    // their definition and repetition levels into the level arrays. Returns count.
    virtual uint64_t read(uint64_t count, uint8_t* defines, uint8_t* repeats, Vector& result);

    const LogicalType& getType() const { return type; }
    // The type of the file's values, which its statistics are in; getType() unless the reader widens them.
    const LogicalType& getFileType() const { return fileType; }
    const format::SchemaElement& getSchema() const { return schema; }
    uint64_t getLeafIndex() const { return leafIndex; }
    uint64_t getMaxDefine() const { return maxDefine; }

protected:
    // `defines` is null when every row of the run has a value; otherwise a row whose level is below maxDefine is
    // null and consumes nothing. Rows go to result[offset, offset + count).
    virtual void plain(ByteBuffer& page, const uint8_t* defines, uint64_t count, uint64_t offset, Vector& result) = 0;
    // Takes over a dictionary page of `entries` PLAIN values for the data pages that follow.
    virtual void dictionary(const std::shared_ptr<ResizeableBuffer>& page, uint64_t entries) = 0;
    // One index per non-null row, already checked against the dictionary's size.
    virtual void offsets(const uint32_t* indexes, const uint8_t* defines, uint64_t count, uint64_t offset,
                         Vector& result) = 0;
    // Keep the bytes that stored values point into alive with the vector.
    virtual void dictReference(Vector&) {}
    virtual void plainReference(const std::shared_ptr<ResizeableBuffer>&, Vector&) {}
    // A data page starts (bit-packed booleans start again at bit 0 of each page).
    virtual void startDataPage() {}

    // Entries of the dictionary in force; 0 before the first dictionary page.
    uint64_t dictionaryEntries = 0;
    bool hasDictionary = false;

    LogicalType type;
    LogicalType fileType;
    const format::SchemaElement& schema;
    uint64_t leafIndex;
    uint64_t maxDefine;
    uint64_t maxRepeat;

private:
    void prepareRead();
    void preparePage(const format::PageHeader& header);
    void prepareDataPage(const format::PageHeader& header);
    std::shared_ptr<ResizeableBuffer> freshPageBuffer(uint64_t size);
    [[noreturn]] void corrupt(const std::string& what) const;

    const format::ColumnChunk* columnChunk = nullptr;
    ThriftFileProtocol* protocol = nullptr;
    ThriftFileTransport* transport = nullptr;
    uint64_t pageRowsLeft = 0;
    uint64_t groupRowsLeft = 0;
    uint64_t chunkPosition = 0;
    // End of the column chunk in the file: no page may reach past it.
    uint64_t chunkEnd = 0;
    std::shared_ptr<ResizeableBuffer> pageBuffer;
    ResizeableBuffer compressedBuffer;
    ResizeableBuffer offsetBuffer;
    std::unique_ptr<RleBpDecoder> indexDecoder;
    std::unique_ptr<RleBpDecoder> defineDecoder;
    std::unique_ptr<RleBpDecoder> repeatDecoder;
};

// The reader of the schema root: it only holds the leaf readers, in schema order.
class StructColumnReader {
public:
    StructColumnReader(std::vector<std::unique_ptr<ColumnReader>> childReaders,
                       std::vector<std::pair<std::string, LogicalType>> childTypes)
        : childReaders(std::move(childReaders)), childTypes(std::move(childTypes)) {}

    void initializeRowGroup(const std::vector<format::ColumnChunk>& columns, ThriftFileProtocol& protocol) {
        for (auto& child : childReaders) {
            child->initializeRowGroup(columns, protocol);
        }
    }

    std::vector<std::unique_ptr<ColumnReader>> childReaders;
    std::vector<std::pair<std::string, LogicalType>> childTypes;
};

// A Thrift enum field as its number: a corrupt file may hold any number there, which the enum type need not
// be able to hold, so the field is never read as the enum.
template <class E> int32_t enumValue(const E& field) {
    static_assert(sizeof(E) == sizeof(int32_t));
    int32_t value;
    std::memcpy(&value, &field, sizeof(value));
    return value;
}

// The 12-byte INT96 timestamp: nanoseconds within the day, then the Julian day.
struct Int96 {
    uint32_t value[3];
};

// Engine timestamps (microseconds since 1970-01-01) from the Parquet forms; nanoseconds are floored.
int64_t impalaTimestampToTimestamp(Int96 raw);
int64_t parquetTimestampMsToTimestamp(int64_t raw);
int64_t parquetTimestampMicrosToTimestamp(int64_t raw);
int64_t parquetTimestampNanosToTimestamp(int64_t raw);
int32_t parquetIntToDate(int32_t raw);

// The unit of an INT64 column's timestamps: its timestamp annotation's, else its converted type's (which has no
// nanoseconds); NONE for a column of no timestamps.
enum class TimestampUnit : uint8_t { NONE, MILLIS, MICROS, NANOS };
TimestampUnit int64TimestampUnit(const format::SchemaElement& schema);

} // namespace zelkor
