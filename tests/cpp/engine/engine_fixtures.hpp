#pragma once

// Small builders shared by the engine tests: a context on its own schema, facts, chunks and row reads.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <unistd.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/data_chunk.hpp"
#include "core/value.hpp"
#include "engine/client_context.hpp"
#include "engine/predicate_tables.hpp"
#include "engine/schema.hpp"
#include "program/atom.hpp"
#include "program/term.hpp"

namespace zelkor::engine_testing {

using Row = std::vector<Value>;
using Rows = std::vector<Row>;

// A context owning a schema of its own, so tests never touch the process-wide catalog.
class EngineTest : public ::testing::Test {
protected:
    EngineTest() : context(std::make_unique<Schema>("default")) {}

    PredicateTables& tables(const std::string& name, uint32_t arity) {
        Predicate* predicate = context.getSchema()->createPredicate(&context, name, arity);
        return *context.getSchema()->getPredicateTable(predicate);
    }

    // A distinct predicate name/2 typed INTEGER, INTEGER, with its distinct table made.
    PredicateTables& distinctTables(const std::string& name) {
        PredicateTables& p = tables(name, 2);
        p.getPredicate()->setDistinct();
        p.types = {LogicalType(LogicalTypeId::INTEGER), LogicalType(LogicalTypeId::INTEGER)};
        p.getPartitionedPRLHashTable();
        return p;
    }

    ClientContext context;
};

// The atom name(terms...) over the predicate of `target`.
inline Atom factAtom(PredicateTables& target, std::vector<Term> terms) {
    return Atom::createClassicalAtom(target.getPredicate(), std::move(terms));
}

inline Term range(int lo, int hi) { return Term::createRange(lo, hi); }

// A chunk of the given types whose row i holds rows[i] (each value cast to its column's storage type).
inline std::unique_ptr<DataChunk> makeChunk(const std::vector<LogicalType>& types, const Rows& rows) {
    auto chunk = std::make_unique<DataChunk>();
    chunk->initialize(types);
    if (rows.size() > chunk->capacity) {
        chunk->resize(rows.size());
    }
    for (uint64_t r = 0; r < rows.size(); r++) {
        for (uint64_t c = 0; c < types.size(); c++) {
            chunk->setValue(c, r, rows[r][c].cast(types[c].getPhysicalType()));
        }
    }
    chunk->count = rows.size();
    return chunk;
}

// Every row of a chunk, in order.
inline Rows chunkRows(const DataChunk& chunk) {
    Rows rows;
    for (uint64_t r = 0; r < chunk.count; r++) {
        Row row;
        for (uint64_t c = 0; c < chunk.columnCount(); c++) {
            row.push_back(chunk.getValue(c, r));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// Every row of the table's collection, in storage order.
inline Rows collectionRows(const PredicateTables& table) {
    Rows rows;
    for (const auto& chunk : table.chunkCollection.chunks) {
        Rows part = chunkRows(*chunk);
        rows.insert(rows.end(), part.begin(), part.end());
    }
    return rows;
}

// Every row of a row table, sorted (its scan order is not part of its contract).
inline Rows tableRows(PartitionedPRLHashTable& table) {
    Rows rows;
    DataChunk slice;
    slice.initialize(table.getTypes());
    for (uint64_t offset = 0; offset < table.getSize(); offset += STANDARD_VECTOR_SIZE) {
        slice.count = 0;
        table.scan(offset, slice, STANDARD_VECTOR_SIZE);
        Rows part = chunkRows(slice);
        rows.insert(rows.end(), part.begin(), part.end());
        slice.reset();
    }
    std::sort(rows.begin(), rows.end());
    return rows;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline uint64_t countOccurrences(const std::string& text, const std::string& needle) {
    uint64_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        count++;
    }
    return count;
}

// A log file of its own for the duration of a test; the log is closed afterwards.
class ScopedLog {
public:
    explicit ScopedLog(const std::string& name)
        : path(::testing::TempDir() + name + "_" + std::to_string(::getpid()) + ".log") {
        std::remove(path.c_str());
        init_logger(path.c_str(), 0);
    }
    ~ScopedLog() {
        close_logger();
        std::remove(path.c_str());
    }
    std::string text() const { return readFile(path); }

    const std::string path;
};

// The name of a log of its own in the temporary folder, for an engine the test starts with "-l" (several may, one
// after another): the log is closed and removed once the test is done with it, however it ends.
class TestLogName {
public:
    explicit TestLogName(const std::string& name)
        : path(::testing::TempDir() + name + "_" + std::to_string(::getpid()) + ".log") {}
    ~TestLogName() {
        close_logger();
        std::remove(path.c_str());
    }
    TestLogName(const TestLogName&) = delete;
    TestLogName& operator=(const TestLogName&) = delete;

    const std::string path;
};

} // namespace zelkor::engine_testing
