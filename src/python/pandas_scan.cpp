/*
 * Feeds the rows of a DataFrame to the engine in chunks, for a rule that names the frame by its
 * memory address. Bind checks that address and analyses the frame's columns into shared scan data.
 * Each task then claims one unit of rows at init and converts it chunk by chunk until an empty
 * chunk ends it. Loading a frame into stored predicates reuses the same analysis, claiming and row
 * conversion, but asks for owned bytes. Bind and the scan data's destructor take the interpreter
 * lock themselves.
 */
#include "python/pandas_scan.hpp"

#include <algorithm>
#include <stdexcept>

#include "core/error_handler.hpp"
#include "engine/client_context.hpp"

namespace zelkor::python {

namespace {

const char* const NOT_LOADED = "&pandas_scan input is not a DataFrame loaded into this db";

// The address may arrive in any numeric type. Signed values are sign-extended, so a TINYINT -1
// becomes 2^64 - 1; the result is just a number until bind has found it among the loaded frames.
// Other types, strings included, raise an error.
uint64_t readFrameAddress(const Value& value) {
    switch (value.getPhysicalType()) {
    case PhysicalType::TINYINT: return static_cast<uint64_t>(value.getValueUnsafe<int8_t>());
    case PhysicalType::SMALLINT: return static_cast<uint64_t>(value.getValueUnsafe<int16_t>());
    case PhysicalType::INTEGER: return static_cast<uint64_t>(value.getValueUnsafe<int32_t>());
    case PhysicalType::BIGINT: return static_cast<uint64_t>(value.getValueUnsafe<int64_t>());
    case PhysicalType::UTINYINT: return value.getValueUnsafe<uint8_t>();
    case PhysicalType::USMALLINT: return value.getValueUnsafe<uint16_t>();
    case PhysicalType::UINTEGER: return value.getValueUnsafe<uint32_t>();
    case PhysicalType::UBIGINT: return value.getValueUnsafe<uint64_t>();
    case PhysicalType::FLOAT: return static_cast<uint64_t>(value.getValueUnsafe<float>());
    case PhysicalType::DOUBLE: return static_cast<uint64_t>(value.getValueUnsafe<double>());
    default: ErrorHandler::errorNotImplemented("Term getValue not supported");
    }
}

// Goes through the function register of the context's own engine, so a frame loaded into another
// db is not found. Null when no generator has the name or it is of another class; bind treats that
// like an unknown address.
const LoadedFrames* findLoadedFrames(ClientContext& context) {
    auto& generators = context.getFunctionRegister().generators;
    auto found = generators.find("&pandas_scan");
    if (found == generators.end()) {
        return nullptr;
    }
    auto* generator = dynamic_cast<PandasScanFunc*>(found->second.get());
    return generator ? generator->loadedFrames() : nullptr;
}

std::unique_ptr<FunctionData> pandasScanBind(ClientContext& context, const std::vector<Value>& inputs,
                                             const std::vector<LogicalType>&, const NamedParameters&,
                                             const BoundColumns&, std::vector<LogicalType>& returnTypes,
                                             std::vector<std::string>& names, TableFilterSet&) {
    if (inputs.empty()) {
        throw std::runtime_error(NOT_LOADED);
    }
    const uint64_t address = readFrameAddress(inputs[0]);
    // Checked before the number is ever taken as an object.
    const LoadedFrames* frames = findLoadedFrames(context);
    if (!frames || frames->addresses.count(address) == 0) {
        throw std::runtime_error(NOT_LOADED);
    }
    // Requests evaluate with the interpreter lock let go, so it is taken back before the frame is
    // touched. Declared before `data`, it is still held if a mismatch below destroys the scan
    // data.
    py::gil_scoped_acquire gil;
    auto data = makePandasScanData(py::handle(reinterpret_cast<PyObject*>(address)));
    if (names.size() != data->columns.size()) {
        throw std::runtime_error("&pandas_scan atom has " + std::to_string(names.size()) +
                                 " terms but the DataFrame has " + std::to_string(data->columns.size()) + " columns");
    }
    returnTypes.insert(returnTypes.end(), data->types.begin(), data->types.end());
    return data;
}

// An upper bound: 10000 rows give 10000 / 4096 + 1 = 3, and so do 8192 rows, which hold two units.
// Zero rows still give 1.
uint64_t pandasScanMaxThread(ClientContext&, const FunctionData* bindData) {
    return static_cast<const PandasScanData*>(bindData)->rows / PANDAS_SCAN_UNIT + 1;
}

std::unique_ptr<FunctionOperatorData> pandasScanInit(ClientContext&, const FunctionData* bindData) {
    // Claiming a unit is the one change to the shared bind data; claimUnit guards it.
    auto& data = const_cast<PandasScanData&>(static_cast<const PandasScanData&>(*bindData));
    auto state = std::make_unique<PandasScanOperatorData>();
    if (!data.claimUnit(state->position, state->end)) {
        // An empty range makes the task's first scan call report zero rows.
        state->position = state->end = 0;
    }
    state->chunk.initialize(data.types);
    return state;
}

void pandasScanFunction(ClientContext&, const FunctionData* bindData, FunctionOperatorData* operatorData, DataChunk*,
                        DataChunk& output) {
    auto& data = const_cast<PandasScanData&>(static_cast<const PandasScanData&>(*bindData));
    auto& state = static_cast<PandasScanOperatorData&>(*operatorData);
    // The unit is used up. No further one is claimed here, only at init.
    if (state.position == state.end) {
        output.count = 0;
        return;
    }
    const uint64_t count = std::min(state.end - state.position, STANDARD_VECTOR_SIZE);
    convertRows(data, state.position, count, state.chunk, ColumnTarget::IN_PLACE);
    state.position += count;
    output.reference(state.chunk);
    output.count = count;
    // Back on own buffers for the next call; the output keeps this call's.
    state.chunk.reset();
}

} // namespace

PandasScanData::~PandasScanData() {
    // Members are destroyed after this body, when the lock is already released, so the columns are
    // cleared by hand while it is held.
    py::gil_scoped_acquire gil;
    columns.clear();
}

// With 10000 rows the calls yield [0, 4096), [4096, 8192) and [8192, 10000); `next` is then 12288
// and later calls return false, leaving both outputs untouched.
bool PandasScanData::claimUnit(uint64_t& start, uint64_t& end) {
    std::lock_guard<std::mutex> guard(lock);
    if (next >= rows) {
        return false;
    }
    start = next;
    end = std::min(next + PANDAS_SCAN_UNIT, rows);
    next += PANDAS_SCAN_UNIT;
    return true;
}

std::unique_ptr<PandasScanData> makePandasScanData(py::handle frame) {
    auto data = std::make_unique<PandasScanData>();
    std::vector<std::string> labels;
    analyzeDataFrame(frame, data->columns, data->types, labels);
    // Only the number is kept, which adds no reference to the frame; the columns hold their own
    // arrays.
    data->frame = reinterpret_cast<uint64_t>(frame.ptr());
    data->rows = py::len(frame);
    return data;
}

// `first` counts rows of the frame, while the chunk is filled from its element 0. Threads may call
// this at once for different rows, each with its own chunk.
void convertRows(PandasScanData& data, uint64_t first, uint64_t count, DataChunk& chunk, ColumnTarget mode) {
    for (uint64_t j = 0; j < data.columns.size(); j++) {
        convertColumn(data.columns[j], first, count, chunk.columns[j], mode);
    }
    chunk.count = count;
}

// The argument types are ignored: the one parameter is declared as ADDRESS, and bind reads
// whatever numeric type the value has.
std::shared_ptr<Function> PandasScanFunc::createFunction(const std::vector<LogicalType>&) {
    return std::make_shared<PredFunction>(getName(), std::vector<LogicalType>{LogicalType(LogicalTypeId::ADDRESS)},
                                          &pandasScanFunction, &pandasScanBind, &pandasScanInit, &pandasScanMaxThread);
}

} // namespace zelkor::python
