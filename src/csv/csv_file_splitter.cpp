#include "csv/csv_file_splitter.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

namespace zelkor {

namespace {

constexpr uint64_t SCAN_BLOCK_SIZE = 8 << 20;

// Reads the file block by block; single bytes outside the current block are read on their own (rare: at the
// edges of blocks only).
class BlockScanner {
public:
    BlockScanner(FileSystem& fileSystem, FileHandle& handle, uint64_t fileSize)
        : fileSystem(fileSystem), handle(handle), fileSize(fileSize), block(new uint8_t[SCAN_BLOCK_SIZE]) {}

    // Loads the block that starts at `offset`; its length.
    uint64_t load(uint64_t offset) {
        base = offset;
        length = std::min(SCAN_BLOCK_SIZE, fileSize - offset);
        fileSystem.read(handle, block.get(), static_cast<int64_t>(length), offset);
        return length;
    }
    // The byte at an absolute offset, or -1 outside the file.
    int byteAt(uint64_t offset) {
        if (offset >= fileSize) {
            return -1;
        }
        if (offset >= base && offset < base + length) {
            return block[offset - base];
        }
        uint8_t byte;
        fileSystem.read(handle, &byte, 1, offset);
        return byte;
    }
    const uint8_t* data() const { return block.get(); }
    uint64_t getBase() const { return base; }

private:
    FileSystem& fileSystem;
    FileHandle& handle;
    uint64_t fileSize;
    std::unique_ptr<uint8_t[]> block;
    uint64_t base = 0;
    uint64_t length = 0;
};

uint64_t countLineFeeds(const uint8_t* from, const uint8_t* to) {
    return static_cast<uint64_t>(std::count(from, to, static_cast<uint8_t>('\n')));
}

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

uint64_t estimateRowBytes(FileSystem& fileSystem, FileHandle& handle, uint64_t fileSize, uint64_t dataStart,
                          uint64_t lines) {
    constexpr uint64_t SAMPLE_LINES = 1024;
    uint64_t length = std::min<uint64_t>(1 << 20, fileSize - dataStart);
    std::unique_ptr<uint8_t[]> sample(new uint8_t[length]);
    fileSystem.read(handle, sample.get(), static_cast<int64_t>(length), dataStart);
    uint64_t seen = 0;
    uint64_t end = 0;
    for (uint64_t i = 0; i < length && seen < SAMPLE_LINES; i++) {
        if (sample[i] == '\n') {
            seen++;
            end = i + 1;
        }
    }
    return seen == 0 ? 0 : end * lines / seen;
}

std::vector<CSVByteRange> splitCSVFile(FileSystem& fileSystem, FileHandle& handle, uint64_t fileSize,
                                       uint64_t dataStart, uint64_t dataStartLine, uint64_t unitBytes,
                                       const BufferedCSVReaderOptions& dialect) {
    const uint8_t delimiter = static_cast<uint8_t>(dialect.delimiter[0]);
    const bool hasQuote = !dialect.quote.empty();
    const uint8_t quote = hasQuote ? static_cast<uint8_t>(dialect.quote[0]) : 0;
    const bool hasEscape = !dialect.escape.empty() && static_cast<uint8_t>(dialect.escape[0]) != quote;
    const uint8_t escape = hasEscape ? static_cast<uint8_t>(dialect.escape[0]) : 0;

    std::vector<CSVByteRange> ranges;
    BlockScanner scanner(fileSystem, handle, fileSize);
    uint64_t rangeStart = dataStart;
    uint64_t rangeLine = dataStartLine;
    uint64_t nextCut = dataStart + unitBytes;
    uint64_t lines = dataStartLine; // line feeds before `position`
    uint64_t position = dataStart;
    bool inQuotes = false;

    while (position < fileSize) {
        uint64_t length = scanner.load(position);
        const uint8_t* data = scanner.data();
        const uint8_t* end = data + length;
        const uint8_t* p = data;
        while (p < end) {
            if (!inQuotes) {
                const uint8_t* stretchEnd = hasQuote ? findEither(p, end, quote, false, 0) : end;
                // Cuts inside this stretch of unquoted bytes: the first line end at or after each target.
                while (nextCut < scanner.getBase() + static_cast<uint64_t>(stretchEnd - data)) {
                    uint64_t target = nextCut > scanner.getBase() ? nextCut - scanner.getBase() : 0;
                    const uint8_t* from = std::max(p, data + target);
                    const uint8_t* lineEnd = findEither(from, stretchEnd, '\n', true, '\r');
                    if (lineEnd == stretchEnd) {
                        break;
                    }
                    uint64_t cut = scanner.getBase() + static_cast<uint64_t>(lineEnd - data);
                    if (*lineEnd == '\r' && scanner.byteAt(cut + 1) == '\n') {
                        cut++;
                    }
                    if (cut + 1 >= fileSize) {
                        nextCut = fileSize;
                        break;
                    }
                    // The line feed of a carriage return and line feed may be the first byte of the next block.
                    const uint8_t* next = data + (cut + 1 - scanner.getBase());
                    lines += countLineFeeds(p, std::min(next, end)) + (next > end ? 1 : 0);
                    p = next;
                    ranges.push_back({rangeStart, cut, rangeLine});
                    rangeStart = cut + 1;
                    rangeLine = lines;
                    nextCut = rangeStart + unitBytes;
                    if (p >= end) {
                        break;
                    }
                }
                if (p >= end) {
                    break;
                }
                lines += countLineFeeds(p, stretchEnd);
                if (stretchEnd == end) {
                    p = end;
                    break;
                }
                uint64_t quoteAt = scanner.getBase() + static_cast<uint64_t>(stretchEnd - data);
                int before = quoteAt == dataStart ? '\n' : scanner.byteAt(quoteAt - 1);
                // A quote opens a value only where a value starts; elsewhere it is data.
                inQuotes = before == delimiter || before == '\n' || before == '\r';
                p = stretchEnd + 1;
            } else {
                const uint8_t* found = findEither(p, end, quote, hasEscape, escape);
                lines += countLineFeeds(p, found);
                if (found == end) {
                    p = end;
                    break;
                }
                uint64_t at = scanner.getBase() + static_cast<uint64_t>(found - data);
                if (hasEscape && *found == escape) {
                    p = found + 2;
                    continue;
                }
                int next = scanner.byteAt(at + 1);
                if (next == quote && !hasEscape) {
                    p = found + 2;
                    continue;
                }
                inQuotes = false;
                p = found + 1;
            }
        }
        position = scanner.getBase() + static_cast<uint64_t>(p - data);
    }
    ranges.push_back({rangeStart, 0, rangeLine});
    return ranges;
}

} // namespace zelkor
