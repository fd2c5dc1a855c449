#pragma once

// Row fixtures shared by the DataChunk and ChunkCollection tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "core/data_chunk.hpp"

namespace zelkor::testing_support {

inline const LogicalType INTEGER_TYPE(LogicalTypeId::INTEGER);
inline const LogicalType STRING_TYPE(LogicalTypeId::STRING);
inline const LogicalType BIGINT_TYPE(LogicalTypeId::BIGINT);

// Longer than the 11 inline bytes, so the bytes live in a vector's string heap.
inline std::string label(int64_t n) { return "row number " + std::to_string(n); }

// `rows` rows of (INTEGER first + r, STRING label(first + r)); more than 1024 rows are grown by DataChunk::append.
inline DataChunk numbered(uint64_t rows, int32_t first = 0) {
    DataChunk result;
    result.initialize({INTEGER_TYPE, STRING_TYPE});
    for (uint64_t done = 0; done < rows;) {
        DataChunk piece;
        piece.initialize({INTEGER_TYPE, STRING_TYPE});
        piece.count = std::min<uint64_t>(rows - done, STANDARD_VECTOR_SIZE);
        for (uint64_t r = 0; r < piece.count; r++) {
            auto n = static_cast<int32_t>(first + done + r);
            piece.setValue(0, r, Value(n));
            piece.setValue(1, r, Value(label(n)));
        }
        result.append(piece);
        done += piece.count;
    }
    return result;
}

// Rows begin..end-1 of `rows` (a DataChunk or a ChunkCollection, addressed by global row) hold the numbered
// rows starting at first.
template <class Rows>
testing::AssertionResult holdsNumbered(const Rows& rows, uint64_t begin, uint64_t end, int32_t first) {
    for (uint64_t r = begin; r < end; r++) {
        auto n = static_cast<int32_t>(first + (r - begin));
        Value number = rows.getValue(0, r);
        Value text = rows.getValue(1, r);
        if (number != Value(n) || text != Value(label(n))) {
            return testing::AssertionFailure()
                   << "row " << r << " holds (" << number.toString() << ", " << text.toString() << "), expected " << n;
        }
    }
    return testing::AssertionSuccess();
}

} // namespace zelkor::testing_support
