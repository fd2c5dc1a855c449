#pragma once

#include <cstdint>
#include <memory>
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

// Python strings from stored texts. A text equal to one met shortly before gets the same object again: result
// columns repeat their values (names, categories), and sharing the immutable object saves the interpreter's
// allocation and its memory. Only short ASCII texts are kept, in a small direct-mapped table. Used with the
// interpreter lock held, for one result at a time: the table holds no references, since every object it hands
// out stays in the result being built (an array or a list), which keeps it alive while the cache is in use.
class PyStringCache {
public:
    // A new reference to a str equal to the UTF-8 text; raises UnicodeDecodeError for invalid UTF-8.
    PyObject* make(const ZelkString& text);

private:
    static constexpr uint64_t SLOT_BITS = 12;
    static constexpr uint32_t MAX_KEPT_LENGTH = 64;
    // The hash sits beside the object so that a miss does not touch the object's memory.
    struct Slot {
        uint64_t hash;
        PyObject* object;
    };
    std::unique_ptr<Slot[]> slots;
};

// One tuple per row of the chunk, appended to `rows`; texts of column j go through strings[j] when given.
void appendRowTuples(py::list& rows, DataChunk& chunk, std::vector<PyStringCache>* strings = nullptr);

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
    PyStringCache strings;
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
