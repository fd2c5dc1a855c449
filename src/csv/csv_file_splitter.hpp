#pragma once

#include <cstdint>

#include "storage/files/file_system.hpp"

namespace zelkor {

// The offset just past the first line break (a line feed, a carriage return, or both in that order) at or after
// `offset`, or `fileSize` when none follows. Quoting is not looked at: a caller guessing where rows start checks
// the guess.
uint64_t nextLineStart(FileSystem& fileSystem, FileHandle& handle, uint64_t fileSize, uint64_t offset);

// The estimated size of `lines` rows: the average length of up to 1024 lines after `dataStart`, times `lines`.
uint64_t estimateRowBytes(FileSystem& fileSystem, FileHandle& handle, uint64_t fileSize, uint64_t dataStart,
                          uint64_t lines);

} // namespace zelkor
