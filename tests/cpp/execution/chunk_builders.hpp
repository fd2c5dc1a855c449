#pragma once

// Builds small chunks from literal columns and reads them back, for the stage tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/data_chunk.hpp"
#include "core/value.hpp"
#include "execution/physical_atom.hpp"

namespace zelkor::testing_support {

// A chunk of FLAT columns of the given types; column c holds values[c] (all columns equally long).
inline DataChunk chunkOf(const std::vector<LogicalType>& types, const std::vector<std::vector<Value>>& values) {
    DataChunk chunk;
    chunk.initialize(types);
    uint64_t rows = values.empty() ? 0 : values[0].size();
    if (rows > chunk.capacity) {
        chunk.resize(rows);
    }
    for (uint64_t c = 0; c < values.size(); c++) {
        for (uint64_t r = 0; r < rows; r++) {
            Value value = values[c][r];
            if (value.getPhysicalType() != types[c].getPhysicalType()) {
                value = value.cast(types[c].getPhysicalType());
            }
            chunk.setValue(c, r, value);
        }
    }
    chunk.count = rows;
    return chunk;
}

// Integer columns from int64 literals.
inline DataChunk intChunk(const std::vector<LogicalType>& types, const std::vector<std::vector<int64_t>>& values) {
    std::vector<std::vector<Value>> converted;
    for (const auto& column : values) {
        std::vector<Value> out;
        for (int64_t v : column) {
            out.emplace_back(v);
        }
        converted.push_back(std::move(out));
    }
    return chunkOf(types, converted);
}

// Column c of the chunk's rows as int64 values (through Value, so any vector kind reads correctly).
inline std::vector<int64_t> columnValues(const DataChunk& chunk, uint64_t column) {
    std::vector<int64_t> out;
    for (uint64_t r = 0; r < chunk.count; r++) {
        out.push_back(chunk.getValue(column, r).cast(PhysicalType::BIGINT).getValueUnsafe<int64_t>());
    }
    return out;
}

inline std::vector<int64_t> vectorValues(const Vector& vector, uint64_t count) {
    std::vector<int64_t> out;
    for (uint64_t r = 0; r < count; r++) {
        out.push_back(vector.getValue(r).cast(PhysicalType::BIGINT).getValueUnsafe<int64_t>());
    }
    return out;
}

// Rows as tuples of int64, for comparing joined outputs.
inline std::vector<std::vector<int64_t>> rowsOf(const DataChunk& chunk) {
    std::vector<std::vector<int64_t>> rows(chunk.count);
    for (uint64_t c = 0; c < chunk.columns.size(); c++) {
        std::vector<int64_t> values = columnValues(chunk, c);
        for (uint64_t r = 0; r < chunk.count; r++) {
            rows[r].push_back(values[r]);
        }
    }
    return rows;
}

// Drives one operator as the executor would: one state, one output chunk of the stage's types.
struct OperatorCall {
    explicit OperatorCall(const PhysicalAtom& stage) : stage(stage), state(stage.getState()) {
        output.initializeEmpty(stage.getTypes());
    }
    OperatorResultType operator()(DataChunk& input) { return stage.execute(context, input, output, *state); }

    const PhysicalAtom& stage;
    ThreadContext context{nullptr};
    std::unique_ptr<PhysicalAtomState> state;
    DataChunk output;
};

// Calls the operator with one input until it asks for the next; every output row in order. `sizes` receives each
// call's output row count.
inline std::vector<std::vector<int64_t>> drainOperator(OperatorCall& call, DataChunk& input,
                                                       std::vector<uint64_t>* sizes = nullptr) {
    std::vector<std::vector<int64_t>> rows;
    while (true) {
        OperatorResultType result = call(input);
        EXPECT_NE(result, OperatorResultType::FINISHED);
        if (sizes) {
            sizes->push_back(call.output.count);
        }
        std::vector<std::vector<int64_t>> batch = rowsOf(call.output);
        rows.insert(rows.end(), batch.begin(), batch.end());
        if (result != OperatorResultType::HAVE_MORE_OUTPUT) {
            return rows;
        }
    }
}

} // namespace zelkor::testing_support
