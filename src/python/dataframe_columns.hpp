#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "core/types.hpp"

namespace zelkor {
class Vector;
class VectorDataMngr;
}

namespace zelkor::python {

namespace py = pybind11;

// How a DataFrame column is read.
enum class DataFrameColumnKind : uint8_t {
    BOOL = 0,
    INT8 = 1,
    INT16 = 2,
    INT32 = 3,
    INT64 = 4,
    UINT8 = 5,
    UINT16 = 6,
    UINT32 = 7,
    UINT64 = 8,
    FLOAT32 = 9,
    FLOAT64 = 10,
    DATETIME_NS = 11,
    TIMEDELTA_NS = 12,
    STRING_DTYPE = 13,
    OBJECT = 14,
    CATEGORY = 15
};

// One DataFrame column as the scan reads it. The raw pointers are taken while the interpreter lock is held
// and stay valid while `array` and `mask` are referenced; workers read them without the lock.
struct ScanColumn {
    ScanColumn() = default;
    ScanColumn(ScanColumn&&) = default;
    ScanColumn& operator=(ScanColumn&&) = default;

    DataFrameColumnKind kind = DataFrameColumnKind::INT64;
    // The column's label, made distinct, for messages.
    std::string name;
    py::object array;
    const uint8_t* data = nullptr;
    // Bytes between consecutive elements; negative for a reversed view.
    int64_t stride = 0;
    py::object mask;
    // Holds `array` for the vectors that read it in place. Made under the interpreter lock and shared by those
    // vectors on worker threads, which must not change Python's reference counts.
    std::shared_ptr<VectorDataMngr> keeper;
    const uint8_t* maskData = nullptr;
    int64_t maskStride = 1;
    // Width in bytes of the codes of a CATEGORY column (1, 2 or 4).
    uint32_t codesWidth = 0;
    std::string codesDtype;
    // Texts made by str() during the scan; engine strings may point into them. Changed under the interpreter lock.
    std::vector<py::object> keptObjects;
    std::vector<std::string> categories;
};

// Whether a converted vector may point into the frame's buffers (a pipeline source, whose consumer copies what
// it keeps) or must own every byte (rows that go straight into predicate storage).
enum class ColumnTarget : uint8_t { IN_PLACE = 0, OWNED = 1 };

// Fills type and kind from the dtype text of the column `name`; raises ValueError "unsupported python type
// <dtype>", then the column and a conversion that loads.
void dtypeToColumnKind(const std::string& dtype, LogicalType& type, DataFrameColumnKind& kind, const std::string& name);

// Describes every column of `frame` (interpreter lock held). Labels come back made distinct: a repeat gets "_"
// and the count of its earlier occurrences. The frame itself is not changed.
void analyzeDataFrame(py::handle frame, std::vector<ScanColumn>& columns, std::vector<LogicalType>& types,
                      std::vector<std::string>& labels);

// Rows first .. first + count - 1 (count <= 1024) of the column become the first count elements of `target`,
// whose type is the column's LogicalType. Runs without the interpreter lock; takes it only for str() of a
// non-string object.
void convertColumn(ScanColumn& column, uint64_t first, uint64_t count, Vector& target, ColumnTarget mode);

// Repeats get "_" and the number of earlier occurrences of the same text (x, x, x_1 → x, x_1, x_1_1).
void makeNamesDistinct(std::vector<std::string>& names);

} // namespace zelkor::python
