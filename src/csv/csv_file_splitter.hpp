#pragma once

#include <cstdint>
#include <vector>

#include "csv/buffered_csv_reader_options.hpp"
#include "storage/file_system.hpp"

namespace zelkor {

// Bytes start_offset through end_offset (the byte that ends the range's last row) of a CSV file, read as plain
// rows; first_line counts the lines before start_offset.
struct CSVByteRange {
    uint64_t start_offset;
    uint64_t end_offset;
    uint64_t first_line;
};

// Cuts the rows of a file, from `dataStart` (a row start, `dataStartLine` lines in) to the end, into ranges of
// about `unitBytes` bytes. Every cut is a real row end: the first one at or after a target, the targets lying
// `unitBytes` apart from `dataStart`. The file is scanned with the dialect's quoting (a quote opens a value
// only at its start, a doubled quote or an escaped byte stays inside it), so no cut falls inside a quoted
// value, and a carriage return followed by a line feed stays whole. The last range ends at the end of the
// file. With `threads` above 1 the file is scanned in segments (of `segmentBytes`, 0: a size from the file and
// the threads) on that many threads, each from outside quotes and, when it holds a quote byte or an escape is
// set, again from inside them, and stitched in order; a segment that the scan before it left a byte into is
// scanned again in order. The ranges are those of one scan from the start.
std::vector<CSVByteRange> splitCSVFile(FileSystem& fileSystem, FileHandle& handle, uint64_t fileSize,
                                       uint64_t dataStart, uint64_t dataStartLine, uint64_t unitBytes,
                                       const BufferedCSVReaderOptions& dialect, uint64_t threads = 1,
                                       uint64_t segmentBytes = 0);

// The estimated size of `lines` rows: the average length of up to 1024 lines after `dataStart`, times `lines`.
uint64_t estimateRowBytes(FileSystem& fileSystem, FileHandle& handle, uint64_t fileSize, uint64_t dataStart,
                          uint64_t lines);

} // namespace zelkor
