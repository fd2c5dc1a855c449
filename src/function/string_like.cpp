/*
 * Searches for literals in raw bytes and builds on that a row filter for patterns with "%"
 * wildcards. The pattern is cut into literals once, at bind time, and the resulting StringLikeData
 * is only read while chunks are filtered. For each chunk likeFunction calls match on the strings,
 * match deals with a leading literal, and matchFrom places the remaining ones through find. find
 * picks a comparison by needle length and leaves the scan to filteredSearch, while containsGeneric
 * is a separate search with a rolling sum. Matching rows leave as a selection over the input's
 * columns, so no string is rewritten.
 */
#include "function/string_like.hpp"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/data_chunk.hpp"
#include "core/error_handler.hpp"
#include "core/vector.hpp"
#include "function/function_register.hpp"

namespace zelkor {

namespace {

// Goes through memcpy because p may have any alignment. Needle and haystack words are loaded the
// same way, so testing them for equality does not depend on byte order.
template <class W> W loadWord(const char* p) {
    W w;
    std::memcpy(&w, p, sizeof(W));
    return w;
}

// Tests every window from `start` on whose first and last bytes equal the needle's with equalAt, which compares
// a few words (never a byte outside the window). Sixteen windows at a time are filtered by those two bytes, so
// the full comparison runs only on rare candidates.
template <class EQUAL>
uint64_t filteredSearch(const char* haystack, uint64_t length, const char* needle, uint64_t needleLength,
                        uint64_t start, EQUAL equalAt) {
    // Needs 1 <= needleLength <= length, or this subtraction wraps; find returns early in the
    // other cases.
    const uint64_t lastStart = length - needleLength;
    const char first = needle[0];
    const char last = needle[needleLength - 1];
    uint64_t offset = start;
#if defined(__SSE2__)
    const __m128i firstBytes = _mm_set1_epi8(first);
    const __m128i lastBytes = _mm_set1_epi8(last);
    // Both loads stay inside the haystack: the second ends at lastStart + needleLength - 1 at the most.
    for (; offset + 15 <= lastStart; offset += 16) {
        __m128i heads = _mm_loadu_si128(reinterpret_cast<const __m128i*>(haystack + offset));
        __m128i tails = _mm_loadu_si128(reinterpret_cast<const __m128i*>(haystack + offset + needleLength - 1));
        auto candidates = static_cast<uint32_t>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(heads, firstBytes), _mm_cmpeq_epi8(tails, lastBytes))));
        // The lowest set bit is the leftmost window, so taking bits from the bottom up returns the
        // first occurrence. The and with candidates - 1 drops the bit just rejected.
        while (candidates != 0) {
            uint64_t at = offset + static_cast<uint64_t>(__builtin_ctz(candidates));
            if (equalAt(haystack + at)) {
                return at;
            }
            candidates &= candidates - 1;
        }
    }
    // The windows left over: one more block that ends at the last window, the ones already seen masked off.
    if (offset <= lastStart && lastStart >= 15) {
        // With length 40, needleLength 4 and start 0, lastStart is 36 and the main loop stops at
        // offset 32. The block then starts at 21, and the mask clears its low 11 bits (windows 21
        // to 31), leaving 32 to 36. The main loop's exit condition makes offset greater than
        // block, so the shift is between 1 and 15.
        const uint64_t block = lastStart - 15;
        __m128i heads = _mm_loadu_si128(reinterpret_cast<const __m128i*>(haystack + block));
        __m128i tails = _mm_loadu_si128(reinterpret_cast<const __m128i*>(haystack + block + needleLength - 1));
        auto candidates = static_cast<uint32_t>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(heads, firstBytes), _mm_cmpeq_epi8(tails, lastBytes))));
        candidates &= ~((uint32_t(1) << (offset - block)) - 1);
        while (candidates != 0) {
            uint64_t at = block + static_cast<uint64_t>(__builtin_ctz(candidates));
            if (equalAt(haystack + at)) {
                return at;
            }
            candidates &= candidates - 1;
        }
        return INVALID_POSITION;
    }
#endif
    // Reached with windows left to test when there are fewer than 16 possible starts, or when SSE2
    // is not available.
    for (; offset <= lastStart; offset++) {
        if (haystack[offset] == first && haystack[offset + needleLength - 1] == last && equalAt(haystack + offset)) {
            return offset;
        }
    }
    return INVALID_POSITION;
}

} // namespace

// An empty needle is found at base, even in an empty haystack. Otherwise the sum is built for the
// first window and then updated by one byte in and one byte out per step. For "cd" in "abcd" it
// runs -4, -2, 0, and the result is base + 2.
uint64_t containsGeneric(const char* haystack, uint64_t haystackLength, const char* needle, uint64_t needleLength,
                         uint64_t base) {
    if (haystackLength < needleLength || needleLength == 0) {
        return needleLength == 0 ? base : INVALID_POSITION;
    }
    const auto* h = reinterpret_cast<const uint8_t*>(haystack);
    const auto* n = reinterpret_cast<const uint8_t*>(needle);
    // Sum of (haystack byte - needle byte) over the window, wrapping: memcmp runs only where it is 0.
    uint32_t sum = 0;
    for (uint64_t k = 0; k < needleLength; k++) {
        sum += static_cast<uint32_t>(h[k]) - static_cast<uint32_t>(n[k]);
    }
    const uint8_t first = n[0];
    const uint8_t* window = h;
    const uint8_t* last = h + (haystackLength - needleLength);
    for (;;) {
        // A zero sum is necessary but not sufficient: "ab" and "ba" have the same sum, so the
        // bytes still have to be compared.
        if (sum == 0 && *window == first && std::memcmp(window, n, needleLength) == 0) {
            return base + static_cast<uint64_t>(window - h);
        }
        // Must come before the sum is rolled on: at the last window, window[needleLength] would
        // lie past the haystack.
        if (window == last) {
            return INVALID_POSITION;
        }
        sum += static_cast<uint32_t>(window[needleLength]) - static_cast<uint32_t>(window[0]);
        window++;
    }
}

// The length checks come first because memchr's count would wrap for a needle longer than the
// haystack. The first hit of the needle's first byte becomes the scan's start, since no occurrence
// can begin earlier.
uint64_t find(const char* haystack, uint64_t haystackLength, const char* needle, uint64_t needleLength) {
    if (needleLength == 0) {
        return 0;
    }
    if (needleLength > haystackLength) {
        return INVALID_POSITION;
    }
    // Only offsets where the whole needle still fits can start an occurrence.
    const void* first = std::memchr(haystack, needle[0], haystackLength - needleLength + 1);
    if (first == nullptr) {
        return INVALID_POSITION;
    }
    const auto start = static_cast<uint64_t>(static_cast<const char*>(first) - haystack);
    const uint64_t n = needleLength;
    if (n == 1) {
        return start;
    }
    // Two overlapping words cover the needle: 2 or 3 bytes as 16 bits plus the last byte, 4 to 8 bytes as two
    // 32-bit words, longer needles as their first 64 bits and then the rest.
    if (n <= 3) {
        const auto head = loadWord<uint16_t>(needle);
        const char tail = needle[n - 1];
        return filteredSearch(haystack, haystackLength, needle, n, start,
                              [&](const char* p) { return loadWord<uint16_t>(p) == head && p[n - 1] == tail; });
    }
    // For 5 bytes the words cover bytes 0 to 3 and 1 to 4. The overlap is harmless, and neither
    // load leaves the window.
    if (n <= 8) {
        const auto head = loadWord<uint32_t>(needle);
        const auto tail = loadWord<uint32_t>(needle + n - 4);
        return filteredSearch(haystack, haystackLength, needle, n, start, [&](const char* p) {
            return loadWord<uint32_t>(p) == head && loadWord<uint32_t>(p + n - 4) == tail;
        });
    }
    const auto head = loadWord<uint64_t>(needle);
    return filteredSearch(haystack, haystackLength, needle, n, start, [&](const char* p) {
        return loadWord<uint64_t>(p) == head && std::memcmp(p + 8, needle + 8, n - 8) == 0;
    });
}

// Runs of "%" act as one, because a literal is stored only when it is not empty. "ab%%cd%" gives
// the segments "ab" and "cd" with ends_with_percent set. An empty pattern leaves no segments and
// both flags false.
StringLikeData::StringLikeData(const std::string& pattern, uint64_t columnIndex) : column_index(columnIndex) {
    std::string literal;
    for (uint64_t i = 0; i < pattern.size(); i++) {
        if (pattern[i] != '%') {
            literal.push_back(pattern[i]);
            continue;
        }
        if (i == 0) {
            starts_with_percent = true;
        }
        if (i + 1 == pattern.size()) {
            ends_with_percent = true;
        }
        if (!literal.empty()) {
            segments.push_back(std::move(literal));
            literal.clear();
        }
    }
    if (!literal.empty()) {
        segments.push_back(std::move(literal));
    }
    // For a head of "ab" headLength is 2 and headMask is 0xFFFF, which on a little-endian machine
    // selects the first two bytes in memory. The unused bytes of headWord stay 0, as the masked
    // comparison requires. Length 8 has its own case because shifting a 64-bit value by 64 is
    // undefined.
    if (!starts_with_percent && !segments.empty() && segments[0].size() <= 8) {
        headInPrefix = true;
        headLength = segments[0].size();
        std::memcpy(&headWord, segments[0].data(), headLength);
        headMask = headLength == 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * headLength)) - 1;
    }
}

// The overload for ZelkString comes here when there is no leading literal of at most 8 bytes.
bool StringLikeData::match(const char* s, uint64_t n) const {
    if (segments.empty()) {
        // No literal: "" matches only the empty string, a pattern of "%" runs matches everything.
        return starts_with_percent || n == 0;
    }
    if (starts_with_percent) {
        return matchFrom(s, n, 0);
    }
    const std::string& head = segments[0];
    if (n < head.size() || std::memcmp(s, head.data(), head.size()) != 0) {
        return false;
    }
    if (segments.size() == 1) {
        return n == head.size() || ends_with_percent;
    }
    // The head is cut off first so that later literals cannot overlap it: "ab%ba" rejects "aba",
    // as only "a" is left for "ba".
    return matchFrom(s + head.size(), n - head.size(), 1);
}

// Needs at least one segment at or after next. Taking a middle literal leftmost leaves the most
// bytes for the rest, so no backtracking is needed.
bool StringLikeData::matchFrom(const char* s, uint64_t n, uint64_t next) const {
    // Middle literals are taken leftmost, each after the end of the one before.
    for (; next + 1 < segments.size(); next++) {
        const std::string& middle = segments[next];
        uint64_t position = find(s, n, middle.data(), middle.size());
        if (position == INVALID_POSITION) {
            return false;
        }
        s += position + middle.size();
        n -= position + middle.size();
    }
    const std::string& last = segments.back();
    if (ends_with_percent) {
        return find(s, n, last.data(), last.size()) != INVALID_POSITION;
    }
    // Without a closing "%" the last literal must sit at the very end, so it is compared there and
    // not searched for. With "%ab%b" and "abab", "ab" is taken at 0 and "b" is compared with the
    // final byte. The length test also stops it from reusing bytes a middle literal has taken.
    return n >= last.size() && std::memcmp(s + n - last.size(), last.data(), last.size()) == 0;
}

namespace {

// Takes one string parameter, the pattern, and one string input variable, whose name is looked up
// in boundColumns to get its column position. The code after each check relies on errorParsing not
// returning, for example when bound is dereferenced.
std::unique_ptr<FunctionData> likeBind(ClientContext&, const std::vector<Value>& inputs,
                                       const std::vector<LogicalType>& inputTypes, const NamedParameters&,
                                       const BoundColumns& boundColumns, std::vector<LogicalType>&,
                                       std::vector<std::string>& names, TableFilterSet&) {
    if (inputs.size() != 1 || inputs[0].getPhysicalType() != PhysicalType::STRING) {
        ErrorHandler::errorParsing("Error, like function expect only one string parameter!");
    }
    if (inputTypes.size() != 1 || inputTypes[0].getPhysicalType() != PhysicalType::STRING) {
        ErrorHandler::errorParsing("Error, like function expect only one input variable that point to string data!");
    }
    auto bound = names.empty() ? boundColumns.end() : boundColumns.find(names[0]);
    if (bound == boundColumns.end()) {
        ErrorHandler::errorParsing("Error, like function requires the input variable to be bound in the context!");
    }
    return std::make_unique<StringLikeData>(inputs[0].getValueUnsafe<std::string>(), bound->second);
}

// Matching keeps nothing between chunks, so the operator data is an empty object that likeFunction
// ignores.
std::unique_ptr<FunctionOperatorData> likeInit(ClientContext&, const FunctionData*) {
    return std::make_unique<StringLikeOperatorData>();
}

// bindData must be the object made by likeBind, since the cast is unchecked.
void likeFunction(ClientContext&, const FunctionData* bindData, FunctionOperatorData*, DataChunk* input,
                  DataChunk& output) {
    const auto& data = static_cast<const StringLikeData&>(*bindData);
    if (input == nullptr || data.column_index >= input->columnCount() ||
        input->columns[data.column_index].getPhysicalType() != PhysicalType::STRING) {
        // The bound column's type is first known here; refuse before any row is read.
        ErrorHandler::errorParsing("Error, like function expect only one input variable that point to string data!");
    }
    uint64_t rows = input->size();
    Vector& column = input->columns[data.column_index];
    SelectionVector selection(rows == 0 ? 1 : rows);
    sel_t* out = selection.data();
    uint64_t matched = 0;
    switch (column.getVectorType()) {
    case VectorType::FLAT: {
        const ZelkString* strings = FlatVector::getData<ZelkString>(column);
        for (uint64_t r = 0; r < rows; r++) {
            // The row is written unconditionally and kept only if matched advances, which avoids a
            // branch per row. For no, yes, yes the slots go 0, then 1 over it, then 2, leaving {1,
            // 2}. matched never exceeds r, so the write stays in bounds.
            out[matched] = static_cast<sel_t>(r);
            matched += data.match(strings[r]);
        }
        break;
    }
    case VectorType::CONSTANT:
        // One comparison decides the whole chunk. The selection can stay unfilled, because the
        // count is either all rows, which skips the slice, or 0.
        matched = rows > 0 && data.match(ConstantVector::getData<ZelkString>(column)[0]) ? rows : 0;
        break;
    default: {
        VectorData view;
        column.orrify(rows, view);
        const auto* strings = reinterpret_cast<const ZelkString*>(view.data);
        for (uint64_t r = 0; r < rows; r++) {
            // Stores the row number r and not the position from view.sel, because the selection is
            // applied to the whole chunk and not just to this column.
            out[matched] = static_cast<sel_t>(r);
            matched += data.match(strings[view.sel->get(r)]);
        }
        break;
    }
    }
    uint64_t shared = std::min(output.columnCount(), input->columnCount());
    for (uint64_t c = 0; c < shared; c++) {
        output.columns[c].reference(input->columns[c]);
    }
    output.capacity = input->capacity;
    output.count = matched;
    // When every row matches, the output stays a plain reference to the input's columns. The slice
    // has to follow the reference calls, as it narrows the columns set there.
    if (matched != rows) {
        output.slice(selection, matched);
    }
}

} // namespace

// The argument types are ignored here; likeBind checks the actual ones.
std::shared_ptr<Function> StringLikeFunc::createFunction(const std::vector<LogicalType>&) {
    return std::make_shared<PredFunction>(getName(), std::vector<LogicalType>{LogicalType(LogicalTypeId::STRING)},
                                          &likeFunction, &likeBind, &likeInit);
}

void StringLikeFunc::registerFunction(FunctionRegister& functions) {
    std::unique_ptr<FunctionGenerator> generator = std::make_unique<StringLikeFunc>();
    functions.registerFunctionGen(generator);
}

} // namespace zelkor
