#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "core/data_chunk.hpp"
#include "core/types.hpp"

namespace zelkor {
class PredicateTables;
}

namespace zelkor::python {

namespace py = pybind11;

// One tuple per row of the chunk, appended to `rows`.
void appendRowTuples(py::list& rows, DataChunk& chunk);

// One typed NumPy array per column, filled chunk by chunk.
class NumpyColumnBuffer {
public:
    // Raises std::runtime_error for a type that has no NumPy dtype.
    explicit NumpyColumnBuffer(const LogicalType& type);
    void allocate(uint64_t elements);
    void resize(uint64_t elements);
    // Converts count rows of `vector` to elements count.. of the array.
    void append(Vector& vector, uint64_t rows);
    // Converts count rows of `vector` to elements position.. of the allocated array; count is left as it is.
    // Threads may write disjoint ranges at once unless the type is STRING (which makes Python objects).
    void write(Vector& vector, uint64_t rows, uint64_t position);

    py::array array;
    uint8_t* data = nullptr;
    LogicalType type;
    uint64_t width = 0;
    uint64_t count = 0;
};

class NumpyTableBuilder {
public:
    NumpyTableBuilder(const std::vector<LogicalType>& types, uint64_t capacity);
    void append(DataChunk& chunk);
    // Arrays cut to the row count, under the given names (as many as columns).
    py::dict finish(const std::vector<std::string>& names);

    std::vector<NumpyColumnBuffer> columns;
    uint64_t count = 0;
    uint64_t capacity = 0;
};

// The whole predicate as tuples, or as a pandas DataFrame with the given (already checked) column names.
py::list predicateToTuples(PredicateTables& tables);
// Without STRING columns, up to `workers` threads convert the rows (the interpreter lock is released meanwhile).
py::object predicateToDataFrame(PredicateTables& tables, const std::vector<std::string>& names, uint64_t workers);
// Stored rows without building any object.
uint64_t predicateRowCount(PredicateTables& tables);

} // namespace zelkor::python
