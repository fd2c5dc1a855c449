#pragma once

// Predicates with stored facts for the stage tests: plain ones (stored chunks) and distinct ones (a duplicate-free
// table), filled from literal integer rows.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/client_context.hpp"
#include "engine/predicate_tables.hpp"
#include "execution/chunk_builders.hpp"

namespace zelkor::testing_support {

// One engine context per test binary: the buffer manager the distinct tables need.
inline ClientContext& testContext() {
    static ClientContext context(std::make_unique<Schema>("stage_tests"));
    return context;
}

// A predicate of the given column types holding the rows, added `chunkRows` rows at a time. A distinct predicate
// keeps each different row once.
inline std::unique_ptr<PredicateTables> storedPredicate(const std::string& name, const std::vector<LogicalType>& types,
                                                        const std::vector<std::vector<int64_t>>& rows,
                                                        bool distinct = false, uint64_t chunkRows = 1024) {
    auto tables = std::make_unique<PredicateTables>(&testContext(), name.c_str(), static_cast<uint32_t>(types.size()));
    tables->types = types;
    tables->chunkCollection.types = types;
    if (distinct) {
        tables->getPredicate()->setDistinct();
    }
    for (uint64_t first = 0; first < rows.size(); first += chunkRows) {
        uint64_t end = std::min<uint64_t>(rows.size(), first + chunkRows);
        std::vector<std::vector<int64_t>> columns(types.size());
        for (uint64_t r = first; r < end; r++) {
            for (uint64_t c = 0; c < types.size(); c++) {
                columns[c].push_back(rows[r][c]);
            }
        }
        DataChunk chunk = intChunk(types, columns);
        if (distinct) {
            tables->appendInDistinctHT(chunk);
        } else {
            tables->appendInChunkCollection(chunk);
        }
    }
    return tables;
}

// Rows 0..n-1 of (i, i * 10) as BIGINT pairs.
inline std::vector<std::vector<int64_t>> numberedRows(uint64_t n, int64_t first = 0) {
    std::vector<std::vector<int64_t>> rows;
    for (uint64_t i = 0; i < n; i++) {
        int64_t v = first + static_cast<int64_t>(i);
        rows.push_back({v, v * 10});
    }
    return rows;
}

} // namespace zelkor::testing_support
