#include "csv/csv_file_splitter.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>

#include "storage/block_memory.hpp"

namespace zelkor {

namespace {

// A block is a frame of BlockMemory's huge pages, which stay faulted in from scan to scan.
constexpr uint64_t SCAN_BLOCK_SIZE = 1 << 20;
// A parallel scan cuts the file into about this many segments per thread, of at least MIN_SEGMENT_SIZE bytes.
constexpr uint64_t SEGMENTS_PER_THREAD = 2;
constexpr uint64_t MIN_SEGMENT_SIZE = 4 << 20;

// Reads the file block by block; single bytes outside the current block are read on their own (rare: at the
// edges of blocks only).
class BlockScanner {
public:
    BlockScanner(FileSystem& fileSystem, FileHandle& handle, uint64_t fileSize)
        : fileSystem(fileSystem), handle(handle), fileSize(fileSize), block(SCAN_BLOCK_SIZE) {}

    // Loads at most `limit` bytes from `offset` as the block; its length.
    uint64_t load(uint64_t offset, uint64_t limit) {
        base = offset;
        length = std::min({SCAN_BLOCK_SIZE, fileSize - offset, limit});
        fileSystem.read(handle, block.data(), static_cast<int64_t>(length), offset);
        return length;
    }
    // The byte at an absolute offset, or -1 outside the file.
    int byteAt(uint64_t offset) {
        if (offset >= fileSize) {
            return -1;
        }
        if (offset >= base && offset < base + length) {
            return block.data()[offset - base];
        }
        uint8_t byte;
        fileSystem.read(handle, &byte, 1, offset);
        return byte;
    }
    const uint8_t* data() const { return block.data(); }
    uint64_t getBase() const { return base; }

private:
    FileSystem& fileSystem;
    FileHandle& handle;
    uint64_t fileSize;
    BlockMemory block;
    uint64_t base = 0;
    uint64_t length = 0;
};

uint64_t countLineFeeds(const uint8_t* from, const uint8_t* to) {
    // Counted in byte lanes (a compare and a subtract per vector), summed before a lane can overflow: std::count
    // widens every byte to a 64-bit sum, several times slower, and this count runs over every byte of the file.
    constexpr uint64_t LANES = 64;
    constexpr uint64_t MOST_BLOCKS = 255;
    uint64_t total = 0;
    while (static_cast<uint64_t>(to - from) >= LANES) {
        const uint64_t blocks = std::min<uint64_t>(static_cast<uint64_t>(to - from) / LANES, MOST_BLOCKS);
        uint8_t lanes[LANES] = {};
        for (uint64_t b = 0; b < blocks; b++) {
            for (uint64_t i = 0; i < LANES; i++) {
                lanes[i] = static_cast<uint8_t>(lanes[i] + (from[b * LANES + i] == '\n'));
            }
        }
        for (uint64_t i = 0; i < LANES; i++) {
            total += lanes[i];
        }
        from += blocks * LANES;
    }
    return total + static_cast<uint64_t>(std::count(from, to, static_cast<uint8_t>('\n')));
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

struct Quoting {
    uint8_t delimiter;
    bool hasQuote;
    uint8_t quote;
    bool hasEscape;
    uint8_t escape;

    explicit Quoting(const CSVDialect& dialect)
        : delimiter(dialect.delimiterByte()), hasQuote(!dialect.quote.empty()), quote(dialect.quoteByte()),
          hasEscape(dialect.escapesQuotes()), escape(hasEscape ? dialect.escapeByte() : 0) {}
};

// Cut targets lie on a fixed grid, dataStart + k * unitBytes (k >= 1): a cut is the first row end at or after
// the next target, and the target after a cut is the first grid point behind it. Unlike targets counted from
// the previous cut, these let a segment be scanned without knowing where the cuts before it fell.
struct CutGrid {
    uint64_t dataStart;
    uint64_t unitBytes;
    // The first target at or after `offset`.
    uint64_t after(uint64_t offset) const {
        const uint64_t k = offset <= dataStart ? 1 : std::max<uint64_t>(1, (offset - dataStart + unitBytes - 1) / unitBytes);
        return dataStart + k * unitBytes;
    }
};

// Where a scan stands: the next byte, whether it lies inside a quoted value, the target the next cut resolves
// (at or before `position`: the first row end found), and the line feeds before `position`.
struct ScanState {
    uint64_t position;
    bool inQuotes;
    uint64_t nextCut;
    uint64_t lines;
    // Whether the scan met a quote byte.
    bool sawQuote = false;
};

// A cut: the byte that ends a range's last row, and the line feeds through it.
struct Cut {
    uint64_t offset;
    uint64_t lines;
};

// Scans from state.position up to `end` (the scan may stop a byte past it, behind an escaped byte, a doubled
// quote or a carriage return and line feed), appending the cuts it makes. A quote opens a value only where a
// value starts; a doubled quote or an escaped byte stays inside it; a cut is never made at the file's last
// row end (the last range reaches the end of the file).
void scanSegment(BlockScanner& scanner, uint64_t fileSize, uint64_t end, const Quoting& quoting, const CutGrid& grid,
                 ScanState& state, std::vector<Cut>& cuts) {
    uint64_t position = state.position;
    uint64_t lines = state.lines;
    uint64_t nextCut = state.nextCut;
    bool inQuotes = state.inQuotes;
    bool sawQuote = state.sawQuote;
    const uint8_t quote = quoting.quote;
    const uint8_t escape = quoting.escape;
    while (position < end) {
        const uint64_t length = scanner.load(position, end - position);
        const uint8_t* data = scanner.data();
        const uint8_t* stop = data + length;
        const uint8_t* p = data;
        while (p < stop) {
            if (!inQuotes) {
                const uint8_t* stretchEnd = quoting.hasQuote ? findEither(p, stop, quote, false, 0) : stop;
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
                    // The line feed of a carriage return and line feed may be the first byte past the stop.
                    const uint8_t* next = data + (cut + 1 - scanner.getBase());
                    lines += countLineFeeds(p, std::min(next, stop)) + (next > stop ? 1 : 0);
                    p = next;
                    cuts.push_back({cut, lines});
                    nextCut = grid.after(cut + 1);
                    if (p >= stop) {
                        break;
                    }
                }
                if (p >= stop) {
                    break;
                }
                lines += countLineFeeds(p, stretchEnd);
                if (stretchEnd == stop) {
                    p = stop;
                    break;
                }
                sawQuote = true;
                uint64_t quoteAt = scanner.getBase() + static_cast<uint64_t>(stretchEnd - data);
                int before = quoteAt == grid.dataStart ? '\n' : scanner.byteAt(quoteAt - 1);
                // A quote opens a value only where a value starts; elsewhere it is data.
                inQuotes = before == quoting.delimiter || before == '\n' || before == '\r';
                p = stretchEnd + 1;
            } else {
                const uint8_t* found = findEither(p, stop, quote, quoting.hasEscape, escape);
                lines += countLineFeeds(p, found);
                if (found == stop) {
                    p = stop;
                    break;
                }
                uint64_t at = scanner.getBase() + static_cast<uint64_t>(found - data);
                if (quoting.hasEscape && *found == escape) {
                    p = found + 2;
                    continue;
                }
                int next = scanner.byteAt(at + 1);
                if (next == quote && !quoting.hasEscape) {
                    p = found + 2;
                    continue;
                }
                inQuotes = false;
                p = found + 1;
            }
        }
        position = scanner.getBase() + static_cast<uint64_t>(p - data);
    }
    state = {position, inQuotes, nextCut, lines, sawQuote};
}

// What a segment's scan gives from its first byte in one quoting state, with its first row end taken as a
// cut (a target pending) and line feeds counted from 0.
struct SegmentScan {
    std::vector<Cut> cuts;
    ScanState exit{};
};

} // namespace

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

std::vector<CSVByteRange> splitCSVFile(FileSystem& fileSystem, FileHandle& handle, uint64_t fileSize,
                                       uint64_t dataStart, uint64_t dataStartLine, uint64_t unitBytes,
                                       const BufferedCSVReaderOptions& dialect, uint64_t threads,
                                       uint64_t segmentBytes) {
    const Quoting quoting(dialect);
    const CutGrid grid{dataStart, unitBytes};
    const uint64_t dataBytes = fileSize > dataStart ? fileSize - dataStart : 0;
    if (segmentBytes == 0) {
        segmentBytes = std::max(MIN_SEGMENT_SIZE, dataBytes / std::max<uint64_t>(1, threads * SEGMENTS_PER_THREAD) + 1);
    }
    const uint64_t segments = dataBytes == 0 ? 1 : (dataBytes + segmentBytes - 1) / segmentBytes;
    const auto segmentStart = [&](uint64_t i) { return std::min(fileSize, dataStart + i * segmentBytes); };

    // The first segment is scanned from its exact state, every other one ahead from both quoting states, on up
    // to `threads` threads with handles of their own; stitching then picks the scan that matches the state the
    // segment before left.
    const ScanState initial{dataStart, false, grid.after(dataStart + 1), dataStartLine};
    std::vector<SegmentScan> ahead(2 * segments);
    const auto scanAhead = [&](const std::vector<uint64_t>& scans) {
        std::atomic<uint64_t> next{0};
        std::vector<std::exception_ptr> failures(threads);
        std::vector<std::thread> workers;
        for (uint64_t t = 0; t < std::min<uint64_t>(threads, scans.size()); t++) {
            workers.emplace_back([&, t] {
                try {
                    auto own = fileSystem.openFile(handle.path, OPEN_READ);
                    BlockScanner scanner(fileSystem, *own, fileSize);
                    for (uint64_t i = next++; i < scans.size(); i = next++) {
                        const uint64_t segment = scans[i] / 2;
                        SegmentScan& result = ahead[scans[i]];
                        result.exit = scans[i] == 0 ? initial
                                                    : ScanState{segmentStart(segment), scans[i] % 2 == 1,
                                                                segmentStart(segment), 0};
                        scanSegment(scanner, fileSize, segmentStart(segment + 1), quoting, grid, result.exit,
                                    result.cuts);
                    }
                } catch (...) {
                    failures[t] = std::current_exception();
                }
            });
        }
        for (auto& worker : workers) {
            worker.join();
        }
        for (auto& failure : failures) {
            if (failure) {
                std::rethrow_exception(failure);
            }
        }
    };
    if (threads > 1 && segments > 1) {
        std::vector<uint64_t> scans;
        for (uint64_t segment = 0; segment < segments; segment++) {
            scans.push_back(2 * segment);
        }
        scanAhead(scans);
        // Inside quotes, a segment without a quote byte (and with no escape byte that could matter) stays there
        // to its end: no cuts, every line feed counted. Only the others are scanned again.
        scans.clear();
        for (uint64_t segment = 1; segment < segments; segment++) {
            const ScanState& outside = ahead[2 * segment].exit;
            const uint64_t end = segmentStart(segment + 1);
            if (outside.sawQuote || quoting.hasEscape) {
                scans.push_back(2 * segment + 1);
                continue;
            }
            // The scan outside quotes may have taken the line feed of a carriage return and line feed just
            // behind the segment.
            const uint64_t lines = outside.lines - (outside.position > end ? 1 : 0);
            ahead[2 * segment + 1].exit = {end, true, segmentStart(segment), lines};
        }
        scanAhead(scans);
    }

    std::vector<Cut> cuts;
    BlockScanner scanner(fileSystem, handle, fileSize);
    ScanState state = initial;
    const bool scannedAhead = threads > 1 && segments > 1;
    if (scannedAhead) {
        cuts = std::move(ahead[0].cuts);
        state = ahead[0].exit;
    }
    for (uint64_t segment = scannedAhead ? 1 : 0; segment < segments; segment++) {
        const uint64_t start = segmentStart(segment);
        const uint64_t end = segmentStart(segment + 1);
        const bool scanned = scannedAhead;
        if (state.position >= end) {
            continue;
        }
        if (!scanned || state.position != start) {
            // The first segment, or one the scan before left a byte into: scanned here, from the exact state.
            scanSegment(scanner, fileSize, end, quoting, grid, state, cuts);
            continue;
        }
        const SegmentScan& result = ahead[2 * segment + (state.inQuotes ? 1 : 0)];
        // The scan ahead took the segment's first row end as a cut, as it is with a target pending. With the
        // next target further on (the first grid point in the segment), that row end is a cut only when it
        // lies at or after the target; after it, both scans go alike.
        const bool targetAhead = state.nextCut > start;
        const uint64_t first =
            targetAhead && !result.cuts.empty() && result.cuts[0].offset < state.nextCut ? 1 : 0;
        for (uint64_t i = first; i < result.cuts.size(); i++) {
            cuts.push_back({result.cuts[i].offset, state.lines + result.cuts[i].lines});
        }
        const uint64_t nextCut = targetAhead && result.cuts.empty() ? state.nextCut : result.exit.nextCut;
        state = {result.exit.position, result.exit.inQuotes, nextCut, state.lines + result.exit.lines};
    }

    std::vector<CSVByteRange> ranges;
    uint64_t rangeStart = dataStart;
    uint64_t rangeLine = dataStartLine;
    for (const Cut& cut : cuts) {
        ranges.push_back({rangeStart, cut.offset, rangeLine});
        rangeStart = cut.offset + 1;
        rangeLine = cut.lines;
    }
    ranges.push_back({rangeStart, 0, rangeLine});
    return ranges;
}

} // namespace zelkor
