#include "csv/csv_file_splitter.hpp"

#include <algorithm>
#include <cstring>

namespace zelkor {

namespace {

// First of up to two bytes in [from, to), or `to`.
const uint8_t* findEither(const uint8_t* from, const uint8_t* to, uint8_t a, bool useB, uint8_t b) {
    auto first = static_cast<const uint8_t*>(std::memchr(from, a, static_cast<size_t>(to - from)));
    const uint8_t* end = first ? first : to;
    if (useB) {
        auto second = static_cast<const uint8_t*>(std::memchr(from, b, static_cast<size_t>(end - from)));
        if (second) {
            return second;
        }
    }
    return end;
}

} // namespace

uint64_t nextLineStart(FileSystem& fileSystem, FileHandle& handle, uint64_t fileSize, uint64_t offset) {
    constexpr uint64_t PIECE_SIZE = 1 << 12;
    uint8_t piece[PIECE_SIZE + 1];
    while (offset < fileSize) {
        // One byte more than is searched, to see the line feed behind a carriage return at the piece's end.
        const uint64_t count = std::min(PIECE_SIZE + 1, fileSize - offset);
        fileSystem.read(handle, piece, static_cast<int64_t>(count), offset);
        const uint64_t searched = std::min(PIECE_SIZE, count);
        const uint8_t* lineBreak = findEither(piece, piece + searched, '\n', true, '\r');
        if (lineBreak != piece + searched) {
            const auto at = static_cast<uint64_t>(lineBreak - piece);
            const bool pair = *lineBreak == '\r' && at + 1 < count && piece[at + 1] == '\n';
            return offset + at + (pair ? 2 : 1);
        }
        offset += searched;
    }
    return fileSize;
}

uint64_t estimateRowBytes(FileSystem& fileSystem, FileHandle& handle, uint64_t fileSize, uint64_t dataStart,
                          uint64_t lines) {
    constexpr uint64_t SAMPLE_LINES = 1024;
    // Read in small pieces: the sample lines usually take a few kilobytes of the megabyte looked at.
    constexpr uint64_t PIECE_SIZE = 1 << 14;
    const uint64_t length = std::min<uint64_t>(1 << 20, fileSize - dataStart);
    uint8_t piece[PIECE_SIZE];
    uint64_t seen = 0;
    uint64_t end = 0;
    for (uint64_t offset = 0; offset < length && seen < SAMPLE_LINES; offset += PIECE_SIZE) {
        const uint64_t count = std::min(PIECE_SIZE, length - offset);
        fileSystem.read(handle, piece, static_cast<int64_t>(count), dataStart + offset);
        for (uint64_t i = 0; i < count && seen < SAMPLE_LINES; i++) {
            if (piece[i] == '\n') {
                seen++;
                end = offset + i + 1;
            }
        }
    }
    return seen == 0 ? 0 : end * lines / seen;
}

} // namespace zelkor
