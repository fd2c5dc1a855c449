#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/data_chunk.hpp"
#include "function/function.hpp"
#include "python/dataframe_columns.hpp"

namespace zelkor::python {

// Rows handed to one task of the scan; a produced chunk holds at most STANDARD_VECTOR_SIZE of them.
constexpr uint64_t PANDAS_SCAN_UNIT = 4096;

// Addresses of the frames that one db has loaded: the only objects "&pandas_scan" may read. Read and changed
// under the db's engine lock.
struct LoadedFrames {
    std::unordered_set<uint64_t> addresses;
};

// Bind data of one scan: the analysed frame and the next row to hand out.
class PandasScanData final : public FunctionData {
public:
    PandasScanData() = default;
    // Releases the Python references under the interpreter lock.
    ~PandasScanData() override;

    // The next unit [start, end) in frame order; false when every row is claimed.
    bool claimUnit(uint64_t& start, uint64_t& end);

    uint64_t frame = 0;
    uint64_t rows = 0;
    std::vector<ScanColumn> columns;
    std::vector<LogicalType> types;

private:
    uint64_t next = 0;
    std::mutex lock;
};

// Per-task state: the claimed unit and the chunk that the columns are converted into.
class PandasScanOperatorData final : public FunctionOperatorData {
public:
    uint64_t position = 0;
    uint64_t end = 0;
    DataChunk chunk;
};

// Analyses a frame (interpreter lock held) into scan data with every row unclaimed.
std::unique_ptr<PandasScanData> makePandasScanData(py::handle frame);

// Converts rows [first, first + count) of every column into `chunk` (initialised with the scan's types).
void convertRows(PandasScanData& data, uint64_t first, uint64_t count, DataChunk& chunk, ColumnTarget mode);

// Generator of "&pandas_scan": one input, the address of a frame loaded into the same db.
class PandasScanFunc final : public FunctionGenerator {
public:
    explicit PandasScanFunc(const LoadedFrames* frames) : frames(frames) {}
    std::string getName() const override { return "&pandas_scan"; }
    std::shared_ptr<Function> createFunction(const std::vector<LogicalType>& arguments) override;
    const LoadedFrames* loadedFrames() const { return frames; }

private:
    const LoadedFrames* frames;
};

} // namespace zelkor::python
