#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/chunk_collection.hpp"
#include "core/types.hpp"
#include "parquet/page_codec.hpp"
#include "parquet_types.h"

namespace zelkor {

// Writes one Parquet file: "PAR1", then row groups as they are flushed, then the footer. Every column is
// OPTIONAL with one PLAIN data page per row group; a value that is its type's missing-value marker is written
// as a null. Bytes go to the sink strictly in file order.
class ParquetWriter {
public:
    using Sink = std::function<void(const uint8_t* bytes, uint64_t count)>;

    // Writes the leading magic. Raises for a column type that cannot be written.
    ParquetWriter(std::vector<LogicalType> types, std::vector<std::string> names, PageCodec codec, Sink sink);

    // Raises "Parquet write type not supported: <type>" for the first type that cannot be written.
    static void checkWritable(const std::vector<LogicalType>& types);

    // Appends the rows as one row group (more when a page would near 2 GiB); none for no rows. Threads may
    // flush at once: pages are built and compressed outside the lock, written under it.
    void flush(ChunkCollection& rows);
    // Writes the footer; nothing may be written afterwards.
    void finalize();

    const format::FileMetaData& getMetadata() const { return metadata; }

private:
    struct RowGroupBytes {
        std::string bytes;
        format::RowGroup group;
    };
    void encodeRowGroup(ChunkCollection& rows, uint64_t firstChunk, uint64_t endChunk, RowGroupBytes& out) const;
    void write(const std::string& bytes);

    std::vector<LogicalType> types;
    std::vector<std::string> names;
    PageCodec codec;
    Sink sink;
    std::mutex lock; // guards metadata, totalWritten and the sink
    format::FileMetaData metadata;
    uint64_t totalWritten = 0;
};

} // namespace zelkor
