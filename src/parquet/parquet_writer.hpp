#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/chunk_collection.hpp"
#include "core/data_chunk.hpp"
#include "core/types.hpp"
#include "parquet/page_codec.hpp"
#include "parquet_types.h"
#include "storage/memory/block_memory.hpp"

namespace zelkor {

// Writes one Parquet file: "PAR1", then row groups as they fill, then the footer. Every column is OPTIONAL
// with one PLAIN data page per row group; a value that is its type's missing-value marker is written as a
// null. Bytes go to the sink strictly in file order.
//
// Rows reach the file through a RowGroupBuffer per task: each chunk is encoded straight into the pages of
// the buffer's row group, and a full group is compressed by the task that filled it and written under the
// writer's lock, so tasks encode and compress at once while the file takes whole row groups one at a time.
class ParquetWriter {
public:
    using Sink = std::function<void(const uint8_t* bytes, uint64_t count)>;

    // Rows in one row group at most; fewer when a page would near 2 GiB or a task ends.
    static constexpr uint64_t ROW_GROUP_ROWS = 120 * 1024;

    // The row group one task is filling: per column, its definition levels and its PLAIN values.
    class RowGroupBuffer {
    public:
        uint64_t rowCount() const { return rows; }

    private:
        friend class ParquetWriter;
        struct Column {
            // Room for the page's level prefix, then the values.
            BlockMemory page;
            uint64_t valueBytes = 0;
            // BOOLEAN: values packed so far.
            uint64_t bits = 0;
            // One bit per row, set for a present value.
            std::vector<uint8_t> levels;
            ResizeableBuffer compressed;
            std::string header;
        };
        std::vector<Column> columns;
        uint64_t rows = 0;
    };

    // Writes the leading magic. Raises for a column type that cannot be written.
    ParquetWriter(std::vector<LogicalType> types, std::vector<std::string> names, PageCodec codec, Sink sink);

    // Raises "Parquet write type not supported: <type>" for the first type that cannot be written.
    static void checkWritable(const std::vector<LogicalType>& types);

    // Encodes the chunk's rows into the buffer (flattening its vectors), writing each row group that fills.
    void append(RowGroupBuffer& buffer, DataChunk& chunk);
    // Writes the rows the buffer holds as a row group (none for no rows) and empties it.
    void flush(RowGroupBuffer& buffer);
    // Appends the rows as row groups of their own: one, or more past ROW_GROUP_ROWS or before a page nears
    // 2 GiB; none for no rows.
    void flush(ChunkCollection& rows);
    // Writes the footer; nothing may be written afterwards.
    void finalize();

    const format::FileMetaData& getMetadata() const { return metadata; }

private:
    // Completes the column's page, compresses it and fills the chunk's metadata, at `pageStart` within the
    // group (moved past the page); returns the bytes that follow the page header in the file.
    const uint8_t* encodeColumnPage(RowGroupBuffer::Column& column, uint64_t index, uint64_t rows,
                                    format::ColumnChunk& chunk, uint64_t& pageStart) const;
    void write(const uint8_t* bytes, uint64_t count);

    std::vector<LogicalType> types;
    std::vector<std::string> names;
    PageCodec codec;
    Sink sink;
    std::mutex lock; // guards metadata, totalWritten and the sink
    format::FileMetaData metadata;
    uint64_t totalWritten = 0;
};

} // namespace zelkor
