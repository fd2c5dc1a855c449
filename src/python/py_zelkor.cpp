#include "python/py_zelkor.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <unordered_set>

#include "core/error_recorder.hpp"
#include "core/run_on_threads.hpp"
#include "execution/buffer_slab.hpp"
#include "kernels/cast/vector_cast.hpp"
#include "python/evaluation_signals.hpp"
#include "python/result_conversion.hpp"
#include "sql/sql_query_normalizer.hpp"

namespace zelkor::python {

namespace {

bool isGeneratedName(const char* name) { return name[0] == '#'; }

// Where a statement over stored predicates of its result's name writes until it has succeeded. No program and no
// statement can name it: a derived table "AS x" is "#x", and no name holds a space.
constexpr const char SQL_RESULT_NAME[] = "#sql result";

// Runs one request on this thread. An engine error reaches Python with its message first, then the lines the
// request logged as errors (the position of a parse error, the unsafe rule), so that print(e) says where and why.
template <class Request> auto withRecordedErrors(Request&& request) -> decltype(request()) {
    ErrorRecorder recorder;
    try {
        return request();
    } catch (const ZelkorException& error) {
        rethrowWithDetails(error, recorder.text());
    }
}

std::string notFound(const std::string& name, int32_t arity) {
    std::string message = "Predicate not found: " + name;
    if (arity != -1) {
        message += "/" + std::to_string(arity);
    }
    return message;
}

// Every row of the frame, converted into chunks that own their bytes, grouped by 4096-row unit so that the
// rows keep the frame's order. Several threads convert at once; the first error stops the rest and is raised.
// Each thread carves its chunks' buffers from blocks of up to a huge page: a large frame then costs one page fault
// per 2 MiB of rows instead of one per 4 KiB, and one allocation per block instead of one per column of a chunk.
std::vector<std::vector<std::unique_ptr<DataChunk>>> convertFrame(PandasScanData& data, uint64_t workers) {
    const uint64_t unitCount = (data.rows + PANDAS_SCAN_UNIT - 1) / PANDAS_SCAN_UNIT;
    std::vector<std::vector<std::unique_ptr<DataChunk>>> units(unitCount);
    runOnThreads(std::max<uint64_t>(1, std::min(workers, unitCount)), [&](const std::atomic<bool>& failed) {
        BufferSlab slab;
        uint64_t start;
        uint64_t end;
        while (!failed.load(std::memory_order_relaxed) && data.claimUnit(start, end)) {
            auto& produced = units[start / PANDAS_SCAN_UNIT];
            for (uint64_t row = start; row < end; row += STANDARD_VECTOR_SIZE) {
                auto chunk = std::make_unique<DataChunk>();
                chunk->initializeEmpty(data.types);
                for (uint64_t j = 0; j < data.types.size(); j++) {
                    chunk->columns[j] = slab.takeVector(data.types[j]);
                }
                convertRows(data, row, std::min(end - row, STANDARD_VECTOR_SIZE), *chunk, ColumnTarget::OWNED);
                produced.push_back(std::move(chunk));
            }
        }
    });
    return units;
}

} // namespace

EngineState::EngineState() : engine(std::make_unique<Schema>("default")) {}

EngineState::~EngineState() {
    // The frames go before the engine: releasing them needs the interpreter lock, which the caller holds.
    registeredObjects.clear();
}

std::unique_lock<std::mutex> lockEngine(EngineState& state) {
    std::unique_lock<std::mutex> guard(state.lock, std::try_to_lock);
    if (!guard.owns_lock()) {
        // Another thread evaluates on this engine: let it (and its workers) have the interpreter meanwhile.
        py::gil_scoped_release release;
        guard.lock();
    }
    return guard;
}

void checkAlias(const std::string& alias) {
    if (alias.empty() || alias[0] < 'a' || alias[0] > 'z') {
        throw py::value_error("Alias must start with lower case character [a-z]");
    }
    for (char c : alias) {
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!allowed) {
            throw py::value_error("Alias must match [a-z][A-Za-z0-9_]*");
        }
    }
}

std::vector<std::string> buildFlagLine(const std::map<std::string, std::string>& flags) {
    std::vector<std::string> line{"ZelkorDB", "-p"};
    for (const auto& [key, value] : flags) {
        line.push_back(key);
        if (!value.empty()) {
            line.push_back(value);
        }
    }
    return line;
}

// ---- PredicateTable ----

PredicateTables& PyPredicateTable::lookUp() {
    PredicateTables* tables = nullptr;
    if (arity >= 0) {
        tables = state->engine.getSchema()->findPredicateTable(name.c_str(), static_cast<uint32_t>(arity));
    }
    if (!tables) {
        throw std::runtime_error(notFound(name, arity));
    }
    return *tables;
}

py::list PyPredicateTable::tuples() {
    auto guard = lockEngine(*state);
    return predicateToTuples(lookUp());
}

py::object PyPredicateTable::toDf(const std::vector<std::string>& colNames) {
    std::vector<std::string> names = colNames;
    if (names.empty()) {
        for (int32_t i = 0; i < arity; i++) {
            names.push_back("COL_" + std::to_string(i));
        }
    }
    if (names.size() != static_cast<uint64_t>(arity)) {
        throw std::invalid_argument("col_names size (" + std::to_string(names.size()) +
                                    ") does not match column count (" + std::to_string(arity) + ")");
    }
    std::unordered_set<std::string> seen;
    for (const std::string& column : names) {
        if (!seen.insert(column).second) {
            throw std::invalid_argument("col_names holds a repeated name: " + column);
        }
    }
    auto guard = lockEngine(*state);
    return predicateToDataFrame(lookUp(), names, state->engine.getWorkerCount());
}

uint64_t PyPredicateTable::length() {
    auto guard = lockEngine(*state);
    return predicateRowCount(lookUp());
}

// ---- db ----

PyZelkor::PyZelkor(const std::map<std::string, std::string>& args) : state(std::make_shared<EngineState>()) {
    state->flags = args;
    applyFlags(state->flags);
    std::unique_ptr<FunctionGenerator> scan = std::make_unique<PandasScanFunc>(&state->loadedFrames);
    state->engine.getFunctionRegister().registerFunctionGen(scan);
}

PyZelkor::~PyZelkor() {
    // Tables may keep the engine; the frames are released with the db all the same.
    auto guard = lockEngine(*state);
    state->registeredObjects.clear();
    state->loadedFrames.addresses.clear();
}

void PyZelkor::applyFlags(const std::map<std::string, std::string>& flags) {
    std::vector<std::string> line = buildFlagLine(flags);
    std::vector<const char*> argv;
    argv.reserve(line.size());
    for (const std::string& word : line) {
        argv.push_back(word.c_str());
    }
    std::ostringstream out;
    std::ostringstream err;
    int code = state->engine.parseArgs(static_cast<int>(argv.size()), argv.data(), out, err);
    // A refused flag or a help request: the parser's own text, and no engine.
    if (code != 0 || !out.str().empty() || !err.str().empty()) {
        throw std::invalid_argument(out.str() + err.str());
    }
}

void PyZelkor::run(const std::string& program) {
    // Before the engine's lock: a handler of a signal already pending may use this db.
    const EvaluationSignals signals;
    auto guard = lockEngine(*state);
    py::gil_scoped_release release;
    withRecordedErrors([&] { state->engine.runProgramText(program); });
    state->engine.getSchema()->deleteInternalPredicates();
}

void PyZelkor::sql(const std::string& program, const std::string& alias, bool overwrite) {
    if (!alias.empty()) {
        checkAlias(alias);
    }
    // Before the engine's lock: a handler of a signal already pending may use this db.
    const EvaluationSignals signals;
    auto guard = lockEngine(*state);
    Schema& schema = *state->engine.getSchema();
    // What the statement writes: the alias, else its own "(...) AS name", else "query".
    std::string name;
    bool exportsToFile = false;
    {
        py::gil_scoped_release release;
        name = withRecordedErrors([&] {
            std::string own = state->engine.sqlResultName(program, exportsToFile);
            if (alias.empty() || own == alias || own == sql::SqlQueryNormalizer::QUERY_RESULT_PRED_NAME) {
                return alias.empty() ? own : alias;
            }
            log_message("ERROR", "Error: The statement names its result %s, the alias %s ", own.c_str(), alias.c_str());
            ErrorHandler::errorParsing("aborting due to incorrect sql.");
        });
    }
    if (state->engine.printsProgramOnly()) {
        // Nothing runs: the rules are printed with the user's name as their head, and nothing stored changes.
        py::gil_scoped_release release;
        withRecordedErrors([&] { state->engine.runSql(program, alias); });
        schema.deleteInternalPredicates();
        return;
    }
    // Stored predicates of the result's name are read by the statement as they were before the call: it writes
    // under a name of its own, and only once it has succeeded do its rows replace them (or, without overwrite, join
    // them, as an INSERT ... SELECT adds rows it read before). A COPY's result is internal and dropped, so they stay.
    // A failing statement leaves them, as a failed request leaves every stored fact.
    std::vector<uint32_t> stored;
    if (!name.empty()) {
        for (uint32_t arity : schema.aritiesOf(name)) {
            stored.push_back(arity);
        }
    }
    {
        py::gil_scoped_release release;
        withRecordedErrors(
            [&] { state->engine.runSql(program, stored.empty() ? alias : std::string(SQL_RESULT_NAME), name); });
        schema.deleteInternalPredicates();
    }
    if (stored.empty() || exportsToFile) {
        return;
    }
    std::optional<uint32_t> arity = schema.findArityByName(SQL_RESULT_NAME);
    if (!overwrite && arity && std::find(stored.begin(), stored.end(), *arity) != stored.end()) {
        py::gil_scoped_release release;
        try {
            withRecordedErrors([&] { state->engine.appendRows(SQL_RESULT_NAME, name, *arity); });
        } catch (...) {
            schema.deletePredicate(SQL_RESULT_NAME, *arity);
            throw;
        }
        schema.deletePredicate(SQL_RESULT_NAME, *arity);
        return;
    }
    // The rename is the one step here that can fail, and it fails before anything has changed: it goes first, and
    // a result it could not name goes with the error, as a failed request's rows do.
    if (arity) {
        try {
            schema.renamePredicate(SQL_RESULT_NAME, *arity, name, overwrite);
        } catch (...) {
            schema.deletePredicate(SQL_RESULT_NAME, *arity);
            throw;
        }
    }
    if (overwrite) {
        for (uint32_t storedArity : stored) {
            if (!arity || storedArity != *arity) {
                schema.deletePredicate(name, storedArity);
            }
        }
        unregister(name);
    }
}

std::string PyZelkor::explain(const std::string& program) {
    auto guard = lockEngine(*state);
    py::gil_scoped_release release;
    return withRecordedErrors([&] { return state->engine.explainProgramText(program); });
}

void PyZelkor::runFile(const std::string& filepath) {
    // Before the engine's lock: a handler of a signal already pending may use this db.
    const EvaluationSignals signals;
    auto guard = lockEngine(*state);
    py::gil_scoped_release release;
    withRecordedErrors([&] { state->engine.runFiles({filepath}); });
    std::fflush(stdout);
    state->engine.getSchema()->deleteInternalPredicates();
}

py::list PyZelkor::getOutputPredicates() {
    auto guard = lockEngine(*state);
    py::list result;
    for (Predicate* predicate : state->engine.getSchema()->getPredicates()) {
        if (isGeneratedName(predicate->getName())) {
            continue;
        }
        result.append(py::make_tuple(py::str(predicate->getName()), predicate->getArity()));
    }
    return result;
}

PyPredicateTable PyZelkor::getTable(const std::string& name, int32_t arity) {
    auto guard = lockEngine(*state);
    std::set<uint32_t> arities;
    for (Predicate* predicate : state->engine.getSchema()->getPredicates()) {
        if (isGeneratedName(predicate->getName()) || name != predicate->getName()) {
            continue;
        }
        if (static_cast<int64_t>(predicate->getArity()) == arity) {
            return PyPredicateTable(state, name, arity);
        }
        arities.insert(predicate->getArity());
    }
    if (arity != -1 || arities.empty()) {
        throw std::runtime_error(notFound(name, arity));
    }
    // Without an arity the name must say which table it means: the schema's order is no choice.
    if (arities.size() > 1) {
        std::string stored;
        for (uint32_t each : arities) {
            stored += (stored.empty() ? "" : ", ") + name + "/" + std::to_string(each);
        }
        throw std::invalid_argument("Predicate " + name + " is stored in more than one arity (" + stored +
                                    "): give the arity, e.g. get_table(\"" + name + "\", " +
                                    std::to_string(*arities.begin()) + ")");
    }
    return PyPredicateTable(state, name, static_cast<int32_t>(*arities.begin()));
}

void PyZelkor::removeTable(const std::string& name, int32_t arity) {
    if (arity < 0) {
        throw std::invalid_argument("arity must be >= 0");
    }
    auto guard = lockEngine(*state);
    Schema& schema = *state->engine.getSchema();
    if (name.empty() || isGeneratedName(name.c_str()) ||
        !schema.findPredicateTable(name.c_str(), static_cast<uint32_t>(arity))) {
        throw std::runtime_error(notFound(name, arity));
    }
    schema.deletePredicate(name, static_cast<uint32_t>(arity));
    auto registered = state->registeredObjects.find(name);
    if (registered != state->registeredObjects.end() && registered->second->arity == static_cast<uint32_t>(arity)) {
        unregister(name);
    }
}

void PyZelkor::unregister(const std::string& alias) {
    auto found = state->registeredObjects.find(alias);
    if (found == state->registeredObjects.end()) {
        return;
    }
    state->loadedFrames.addresses.erase(reinterpret_cast<uint64_t>(found->second->obj.ptr()));
    state->registeredObjects.erase(found);
}

namespace {

bool isInteger(const LogicalType& type) {
    return type.getLogicalTypeId() >= LogicalTypeId::TINYINT && type.getLogicalTypeId() <= LogicalTypeId::UBIGINT;
}

[[noreturn]] void refuseFrameColumn(const PandasScanData& data, const std::vector<LogicalType>& stored,
                                    const std::string& alias, uint32_t j) {
    throw py::value_error("Column " + data.columns[j].name + " (" + std::to_string(j) + ") of the frame is " +
                          logicalTypeToString(data.types[j].getLogicalTypeId()) + ", but " + alias + "/" +
                          std::to_string(data.types.size()) + " stores " +
                          logicalTypeToString(stored[j].getLogicalTypeId()) + " there");
}

// A frame's integers meet a DECIMAL column only where each has no more digits before the point than the DECIMAL
// they meet in holds: a cast would store other numbers. Where no row gave the column its type, such a column takes
// the frame's type (the columns are returned); where rows did, the frame is refused.
std::vector<uint32_t> valuesOutsideDecimals(std::vector<std::vector<std::unique_ptr<DataChunk>>>& units,
                                            const PredicateTables& tables, const PandasScanData& data,
                                            const std::string& alias) {
    std::vector<uint32_t> ownTypes;
    for (uint32_t j = 0; j < tables.types.size() && j < data.types.size(); j++) {
        const LogicalType met = getColumnCommonType(tables.types[j], data.types[j]);
        if (!met.isDecimal() || data.types[j].isDecimal()) {
            continue;
        }
        bool fits = true;
        for (auto& unit : units) {
            for (uint64_t c = 0; fits && c < unit.size(); c++) {
                DataChunk& chunk = *unit[c];
                Vector converted(met, std::max<uint64_t>(chunk.count, STANDARD_VECTOR_SIZE));
                fits = VectorOperations::tryCast(chunk.columns[j], converted, chunk.count, nullptr) &&
                       !(tables.holdsNoRow() &&
                         VectorOperations::holdsMissingBeyondDecimal(chunk.columns[j], chunk.count, met));
            }
        }
        if (fits) {
            continue;
        }
        if (!tables.holdsNoRow()) {
            throw py::value_error("Column " + data.columns[j].name + " (" + std::to_string(j) +
                                  ") of the frame holds a value that does not fit " + decimalTypeText(met) +
                                  ", which " + alias + "/" + std::to_string(data.types.size()) + " stores there");
        }
        ownTypes.push_back(j);
    }
    return ownTypes;
}

} // namespace

void PyZelkor::checkStoredTypes(const PandasScanData& data, const std::string& alias) {
    const auto arity = static_cast<uint32_t>(data.types.size());
    PredicateTables* tables = state->engine.getSchema()->findPredicateTable(alias.c_str(), arity);
    if (!tables) {
        return;
    }
    const std::vector<LogicalType> stored = tables->getTypes();
    for (uint32_t j = 0; j < arity && j < stored.size(); j++) {
        // Columns of types that have no common one (a string and a number, say) cannot share a column. UBIGINT
        // against a signed type depends on the values, which are read once the frame is converted.
        const bool integers = isInteger(data.types[j]) && isInteger(stored[j]);
        if (integers ||
            tables->storedColumnType(j, stored[j], data.types[j]).getLogicalTypeId() != LogicalTypeId::UNKNOWN) {
            continue;
        }
        refuseFrameColumn(data, stored, alias, j);
    }
}

void PyZelkor::loadDf(py::handle df, const std::string& alias) {
    checkAlias(alias);
    auto guard = lockEngine(*state);
    if (state->registeredObjects.count(alias) != 0) {
        throw std::runtime_error("Alias dataframe " + alias + " already exist");
    }
    std::unique_ptr<PandasScanData> data = makePandasScanData(df);
    checkStoredTypes(*data, alias);
    state->registeredObjects.emplace(alias,
                                     std::make_unique<RegisteredObject>(df, static_cast<uint32_t>(data->types.size())));
    // A frame loaded under another alias too keeps its address when this load fails.
    const uint64_t address = reinterpret_cast<uint64_t>(df.ptr());
    bool addressAdded = false;
    try {
        addressAdded = state->loadedFrames.addresses.insert(address).second;
        std::vector<std::vector<std::unique_ptr<DataChunk>>> units;
        {
            py::gil_scoped_release release;
            units = convertFrame(*data, state->engine.getWorkerCount());
        }
        // Every row converted: only now is the predicate touched, so a failure above leaves it as it was.
        Schema& schema = *state->engine.getSchema();
        const auto arity = static_cast<uint32_t>(data->types.size());
        PredicateTables* tables = schema.findPredicateTable(alias.c_str(), arity);
        const bool created = tables == nullptr;
        // What the frame's integer columns hold, where the stored column meets them only if the values fit.
        std::vector<PredicateTables::ValueRange> ranges(arity);
        if (!created) {
            const std::vector<LogicalType> stored = tables->getTypes();
            for (uint32_t j = 0; j < arity && j < stored.size(); j++) {
                if (getColumnCommonType(data->types[j], stored[j]).getLogicalTypeId() != LogicalTypeId::UNKNOWN) {
                    continue;
                }
                PredicateTables::ValueRange& range = ranges[j];
                range = {true, true};
                for (auto& unit : units) {
                    for (auto& chunk : unit) {
                        range.narrow(chunk->columns[j], chunk->count);
                    }
                }
                if (tables->storedColumnType(j, stored[j], data->types[j], range).getLogicalTypeId() ==
                    LogicalTypeId::UNKNOWN) {
                    refuseFrameColumn(*data, stored, alias, j);
                }
            }
        }
        std::optional<PredicateTables::RowMark> rowsBefore;
        if (created) {
            tables = schema.getPredicateTable(schema.createPredicate(&state->engine, alias, arity)).get();
        } else {
            // Facts still pending become rows under the types they were read with, before a column widens, and
            // the mark covers them: a failure below cuts the table back to exactly these rows and types.
            tables->initializeChunks();
            rowsBefore = tables->markRows();
        }
        auto rollBack = [&] {
            if (created) {
                schema.deletePredicate(alias, arity);
            } else {
                tables->restoreRows(*rowsBefore);
            }
        };
        std::vector<LogicalType> storedTypes;
        try {
            if (created) {
                tables->types = data->types;
            } else {
                const std::vector<uint32_t> ownTypes = valuesOutsideDecimals(units, *tables, *data, alias);
                tables->updateTypes(data->types, &ranges);
                if (!ownTypes.empty()) {
                    std::vector<LogicalType> types = tables->getTypes();
                    for (uint32_t j : ownTypes) {
                        types[j] = data->types[j];
                    }
                    tables->castEntirePredicateTable(types);
                }
            }
            storedTypes = tables->getTypes();
        } catch (...) {
            rollBack();
            throw;
        }
        Predicate& predicate = *tables->getPredicate();
        predicate.setInternal(false);
        if (state->engine.distinctAll) {
            predicate.setDistinct();
        }
        auto store = [&](DataChunk& chunk) {
            if (chunk.getTypes() != storedTypes) {
                chunk.cast(storedTypes);
            }
            if (predicate.isDistinct()) {
                tables->appendInDistinctHT(chunk);
            } else {
                tables->appendInChunkCollection(chunk);
            }
        };
        try {
            py::gil_scoped_release release;
            if (predicate.isDistinct()) {
                // Duplicates are dropped by hashing every row into the distinct table, which takes rows from
                // several threads at once; the rows' order there is the table's own either way.
                std::atomic<uint64_t> next{0};
                runOnThreads(std::max<uint64_t>(1, std::min(state->engine.getWorkerCount(), units.size())),
                             [&](const std::atomic<bool>& failed) {
                                 for (uint64_t u = next++; u < units.size() && !failed.load(std::memory_order_relaxed);
                                      u = next++) {
                                     for (auto& chunk : units[u]) {
                                         store(*chunk);
                                     }
                                 }
                             });
            } else {
                // Chunks are taken over in frame order, so the stored rows keep it.
                for (auto& unit : units) {
                    for (auto& chunk : unit) {
                        store(*chunk);
                    }
                }
            }
        } catch (...) {
            // The converted frame goes first: the rollback then runs with its memory free.
            units.clear();
            rollBack();
            throw;
        }
        if (!created) {
            tables->releaseSetAside();
        }
    } catch (...) {
        state->registeredObjects.erase(alias);
        if (addressAdded) {
            state->loadedFrames.addresses.erase(address);
        }
        throw;
    }
}

} // namespace zelkor::python
