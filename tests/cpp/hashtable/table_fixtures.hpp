#pragma once

// Chunks built from values and rows read back as text, shared by the hash table tests.

#include <cstdint>
#include <string>
#include <vector>

#include "core/data_chunk.hpp"
#include "core/value.hpp"

namespace zelkor::table_fixtures {

using Row = std::vector<Value>;

inline DataChunk makeChunk(const std::vector<LogicalType>& types, const std::vector<Row>& rows) {
    DataChunk chunk;
    chunk.initialize(types);
    if (rows.size() > chunk.capacity) {
        chunk.resize(rows.size());
    }
    for (uint64_t r = 0; r < rows.size(); r++) {
        for (uint64_t c = 0; c < types.size(); c++) {
            chunk.setValue(c, r, rows[r][c]);
        }
    }
    chunk.count = rows.size();
    return chunk;
}

// Row r of the chunk as "v0|v1|...".
inline std::string rowText(const DataChunk& chunk, uint64_t r) {
    std::string text;
    for (uint64_t c = 0; c < chunk.columnCount(); c++) {
        text += (c ? "|" : "") + chunk.getValue(c, r).toString();
    }
    return text;
}

inline std::vector<std::string> rowTexts(const DataChunk& chunk) {
    std::vector<std::string> rows;
    for (uint64_t r = 0; r < chunk.count; r++) {
        rows.push_back(rowText(chunk, r));
    }
    return rows;
}

} // namespace zelkor::table_fixtures
