#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/data_chunk.hpp"
#include "core/types.hpp"
#include "parquet/column_reader.hpp"
#include "parquet/statistics.hpp"
#include "parquet/thrift_transport.hpp"
#include "parquet_types.h"

namespace zelkor {

class TableFilterSet;

struct ParquetOptions {
    // Kept for the readers; every BYTE_ARRAY column reads as STRING whatever it says.
    bool binary_as_string = false;
};

// The decoded footer of one file, shared read-only by the reader and its scans.
class ParquetReader;

struct ParquetFileMetadataCache {
    format::FileMetaData metadata;
};

// One scan task's position in the row groups it reads, with its own input, transport and readers. A state
// initialized again on the same file keeps them, and with them the readers' page buffers.
struct ParquetReaderScanState {
    static constexpr uint64_t SKIP_COLUMN = ~uint64_t(0);

    // The reader whose file the input, transport and readers below belong to.
    const ParquetReader* source = nullptr;

    std::vector<uint64_t> groupList;
    int64_t currentGroup = -1;
    // Per output column: the file column read into it, or SKIP_COLUMN.
    std::vector<uint64_t> columnIds;
    uint64_t groupOffset = 0;
    std::unique_ptr<ParquetInput> input;
    std::unique_ptr<ThriftFileTransport> transport;
    std::unique_ptr<ThriftFileProtocol> protocol;
    std::unique_ptr<StructColumnReader> rootReader;
    bool finished = false;
    const TableFilterSet* filters = nullptr;
    uint8_t defineLevels[STANDARD_VECTOR_SIZE];
    uint8_t repeatLevels[STANDARD_VECTOR_SIZE];
    // Row groups whose pages were read; groups the statistics excluded are not counted.
    uint64_t groupsRead = 0;
};

// Reads flat Parquet files: checks the trailer, decodes the footer, maps the schema to engine types and scans
// row groups into chunks of up to 1024 rows, skipping groups whose statistics rule out a filter.
class ParquetReader {
public:
    // expectedColumns (when not 0) is the column count of the first file of a glob, named originalFile: this file
    // must have as many. Their types meet in meetColumnTypes.
    ParquetReader(ParquetInputOpener opener, uint64_t expectedColumns = 0, ParquetOptions options = {},
                  std::string originalFile = "");

    // The types the file columns `columns` of one read's files meet in: the files that hold rows type them (the
    // first file, where none does); integers of any width and sign meet as the narrowest type that holds both,
    // UBIGINT and a signed type as BIGINT when every unsigned value fits it, else as UBIGINT when no signed value
    // is negative; integers and floats as DOUBLE; a DECIMAL beside an integer or another DECIMAL as DECIMAL(18, the
    // larger scale), beside a float as DOUBLE, as rows meet. Any other pair is refused naming the file, the column
    // and both types. Each file of rows is set to read its columns as the met types (readAs).
    static std::vector<LogicalType> meetColumnTypes(const std::vector<std::unique_ptr<ParquetReader>>& readers,
                                                    const std::vector<uint64_t>& columns);
    // Reads file column `column` as `type`, a number type its own type widens to.
    void readAs(uint64_t column, const LogicalType& type);

    const format::FileMetaData& getFileMetadata() const { return metadata->metadata; }
    uint64_t numRows() const { return uint64_t(getFileMetadata().num_rows); }
    uint64_t numRowGroups() const { return getFileMetadata().row_groups.size(); }
    // The normalized column names, in file order, separated by ", ".
    std::string getAvailableColumns() const;

    static LogicalType deriveLogicalType(const format::SchemaElement& schema);
    std::unique_ptr<StructColumnReader> createReader() const;
    // The statistics of file column `fileColumn` over every row group of `metadata`, merged; null when the file
    // has no row groups or one of them stores none for the column.
    static std::unique_ptr<BaseStatistics> readStatistics(const ParquetReader& reader, uint64_t fileColumn,
                                                          const format::FileMetaData& metadata);

    // Positions the state on the row groups; a state that last scanned this reader's file keeps its input and
    // column readers.
    void initializeScan(ParquetReaderScanState& state, std::vector<uint64_t> columnIds, std::vector<uint64_t> groupList,
                        const TableFilterSet* filters) const;
    // Fills the chunk (whose count is 0) with the next rows; false once the scan is exhausted.
    bool scan(ParquetReaderScanState& state, DataChunk& result) const;
    // The next `count` scans read the file together, as one read: the last of them to end checks what all of them
    // read. A scan no count announces checks what it read alone.
    void expectScans(uint64_t count) const;

    std::string fileName;
    // The file's own column types.
    std::vector<LogicalType> returnTypes;
    // Per file column, the type its values are read as: returnTypes unless readAs widened it.
    std::vector<LogicalType> readTypes;
    std::vector<std::string> names;
    std::vector<std::string> normalizedNames;
    std::unordered_map<std::string, uint64_t> nameMap;
    std::shared_ptr<ParquetFileMetadataCache> metadata;
    ParquetOptions options;

private:
    void loadMetadata(ParquetInput& input);
    void initializeSchema(uint64_t expectedColumns, const std::string& originalFile);
    // The least and the greatest value of an integer file column, as the statistics of every row group give them,
    // else as its values are; a file of no rows gives none.
    std::optional<std::pair<int64_t, uint64_t>> integerBounds(uint64_t column) const;
    std::unique_ptr<ColumnReader> createReaderRecursive(uint64_t depth, uint64_t maxDefine, uint64_t maxRepeat,
                                                        uint64_t& nextSchemaIndex, uint64_t& nextFileColumn,
                                                        std::vector<std::unique_ptr<ColumnReader>>* leaves,
                                                        std::vector<std::pair<std::string, LogicalType>>* types) const;
    // `column` is set to the file column being read while it is read, for the message of a failure.
    bool scanInternal(ParquetReaderScanState& state, DataChunk& result, uint64_t& column) const;
    // False when the statistics of a filtered column rule the current group out.
    bool groupMayMatch(ParquetReaderScanState& state) const;
    [[noreturn]] void refuse(const std::string& message) const;
    // Raises the failure being handled again as an engine exception of its kind whose message names the file
    // and, where known (not -1, not SKIP_COLUMN), the row group and the column; a failure text from a corrupt
    // file may hold any byte, so bytes outside printable ASCII are shown escaped. Memory exhaustion passes
    // through as it is.
    [[noreturn]] void raiseWithPlace(int64_t rowGroup, uint64_t column) const;
    // At the end of a scan: where it is the last of a read and the file's status changed since its footer was read,
    // fails naming the file unless every byte the read took (footer and pages) is still in the file as it was.
    void finishScan(ParquetReaderScanState& state) const;

    ParquetInputOpener opener;
    // The size and time of the file the footer was read from: a scan that opens the file again reads at the
    // footer's offsets only in that very file, and fails naming it once it was written since.
    uint64_t footerFileSize = 0;
    int64_t footerFileModified = 0;
    // Its status change time before the footer was read: a scan that fails in a file changed since was written
    // while read (at the same length, its time set back), whatever its bytes show.
    int64_t footerFileChanged = 0;
    // The ranges the footer was read from; then, guarded by scansLock, those the scans of the read took so far and
    // how many of them have yet to end.
    std::vector<ParquetReadRange> footerRanges;
    mutable std::mutex scansLock;
    mutable std::vector<ParquetReadRange> scannedRanges;
    mutable uint64_t scansLeft = 0;
    // The latest status change time the scans' inputs saw after their reads.
    mutable int64_t scannedChanged = 0;
};

// Consecutive row groups of one file that one scan task reads.
struct ParquetReadUnit {
    uint64_t fileIndex;
    uint64_t firstRowGroup;
    uint64_t lastRowGroup;
};

// Appends the units of a file: consecutive row groups of at most `unitRows` rows together; a larger group is a
// unit by itself, and a file without row groups adds none.
void appendReadUnits(uint64_t fileIndex, const format::FileMetaData& metadata, uint64_t unitRows,
                     std::vector<ParquetReadUnit>& units);

// Bounds of a column over one row group from the statistics the file stores, or null when there are none
// that can be trusted. Rows without a value hold the type's marker, which the bounds then cover.
std::unique_ptr<BaseStatistics> parquetTransformColumnStatistics(const format::SchemaElement& schema,
                                                                 const LogicalType& type,
                                                                 const format::ColumnChunk& chunk);

} // namespace zelkor
