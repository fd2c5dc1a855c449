// What the source files of a read's files share: how many files a thread holds, how often a read lists its folders,
// and whether another read of this thread may hold files.
#pragma once

#include <cstdint>

#include "storage/files/input_files.hpp"

namespace zelkor::input_files {

// A folder of many files is held, and let go, on several threads, as its files would be opened by the read's
// workers: a thread for each this many files.
constexpr uint64_t FILES_PER_THREAD = 256;
// Listings of a read whose files were replaced at each: the read is refused after these. A read whose folder only
// gained files is listed again fewer times.
constexpr uint64_t MOST_LISTINGS = 100;
constexpr uint64_t FEW_LISTINGS = 4;

// Whether this thread made another read than `read` whose files may be held now.
bool heldByOtherReadsOfThisThread(const InputFiles* read);

} // namespace zelkor::input_files
