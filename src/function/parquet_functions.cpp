// "&read_parquet" and "&write_parquet": the external atoms over the Parquet reader and writer.

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "core/data_chunk.hpp"
#include "core/error_handler.hpp"
#include "core/string_util.hpp"
#include "engine/client_context.hpp"
#include "function/file_function_hooks.hpp"
#include "function/function_register.hpp"
#include "optimizer/table_filter.hpp"
#include "parquet/file_parquet_input.hpp"
#include "parquet/parquet_reader.hpp"
#include "parquet/parquet_writer.hpp"
#include "storage/files/input_files.hpp"
#include "storage/files/output_files.hpp"

namespace zelkor {

namespace {

// Row groups handed to one task: consecutive groups of one file, together at most this many rows (a larger
// group is a unit by itself).
constexpr uint64_t ROWS_PER_UNIT = 4096;

class ReadParquetData : public FunctionData {
public:
    // The files, held from the bind on; every reader opens them through it.
    std::unique_ptr<InputFiles> inputs;
    std::vector<std::string> files;
    // One reader per file, every one opened by bind (a read that only types its outputs opens the first alone).
    std::vector<std::unique_ptr<ParquetReader>> readers;
    ParquetOptions options;
    // Per output column, the file column that feeds it, and the type the files meet in there.
    std::vector<uint64_t> columnIds;
    std::vector<LogicalType> outputTypes;
    // Keyed by output column.
    TableFilterSet filters;
    std::vector<ParquetReadUnit> units;
    bool unitsBuilt = false;
    std::atomic<uint64_t> nextUnit{0};

    // Every file holds no row: the rule derives nothing, and its types, from no value, give way to others'.
    bool readsNoRows() const override {
        return std::all_of(readers.begin(), readers.end(), [](const auto& reader) { return reader->numRows() == 0; });
    }
};

class ReadParquetOperatorData : public FunctionOperatorData {
public:
    ParquetReaderScanState scanState;
    DataChunk chunk;
    const ParquetReader* reader = nullptr;
    ParquetReadUnit unit{};
    bool finished = false;
    bool initialized = false;
};

// Opens the first file, or every file (each must have as many columns as the first), and finds the file column of
// each output ("*": every column) and its type: the first file's, or the type the files meet in.
void findOutputColumns(ReadParquetData& data, const NamedParameters& parameters, std::vector<LogicalType>& returnTypes,
                       std::vector<std::string>& names, bool everyFile) {
    data.files = data.inputs->paths();
    std::string mapping;
    for (const auto& [name, value] : parameters) {
        if (name == "binary_as_string") {
            data.options.binary_as_string = flagParameter("&read_parquet", name, value);
        } else if (name == "columns_mapping") {
            mapping = value.toString();
        }
    }
    data.readers.push_back(
        std::make_unique<ParquetReader>(FileParquetInput::opener(*data.inputs, data.files[0]), 0, data.options));
    const ParquetReader& reader = *data.readers[0];
    for (uint64_t i = 1; everyFile && i < data.files.size(); i++) {
        data.readers.push_back(std::make_unique<ParquetReader>(FileParquetInput::opener(*data.inputs, data.files[i]),
                                                               reader.returnTypes.size(), data.options,
                                                               data.files[0]));
    }
    if (names.size() == 1 && names[0] == "*") {
        names = reader.normalizedNames;
    }
    const auto columns = StringUtils::parseColMapping(mapping, names);
    returnTypes.clear();
    for (const std::string& name : names) {
        const auto mapped = columns.find(name);
        const std::string& column = mapped == columns.end() ? name : mapped->second;
        const auto found = reader.nameMap.find(column);
        if (found == reader.nameMap.end()) {
            ErrorHandler::errorParsing("Column " + column + " does not exist. Avaliable columns: [" +
                                       reader.getAvailableColumns() + "]");
        }
        data.columnIds.push_back(found->second);
        returnTypes.push_back(reader.returnTypes[found->second]);
    }
    if (everyFile) {
        returnTypes = ParquetReader::meetColumnTypes(data.readers, data.columnIds);
    }
    data.outputTypes = returnTypes;
}

std::unique_ptr<FunctionData> readParquetBind(ClientContext& context, const std::vector<Value>& inputs,
                                              const std::vector<LogicalType>&, const NamedParameters& parameters,
                                              const BoundColumns&, std::vector<LogicalType>& returnTypes,
                                              std::vector<std::string>& names, TableFilterSet& filters) {
    if (inputs.empty()) {
        ErrorHandler::errorParsing("Error, &read_parquet needs the path of the files to read!");
    }
    auto data = std::make_unique<ReadParquetData>();
    data->inputs = std::make_unique<InputFiles>(context.getFileSystem(), inputs[0].toString(), ".parquet",
                                                context.getWorkerCount());
    findOutputColumns(*data, parameters, returnTypes, names, true);
    for (auto& [column, filter] : filters.filters) {
        data->filters.pushFilter(column, std::move(filter));
    }
    filters.filters.clear();
    return data;
}

// A read takes its types from the first file alone, so a rule that derives nothing opens no other.
bool readParquetTypeOutputs(ClientContext& context, const std::vector<Value>& inputs, const NamedParameters& parameters,
                            std::vector<LogicalType>& returnTypes, std::vector<std::string>& names) {
    if (inputs.empty()) {
        ErrorHandler::errorParsing("Error, &read_parquet needs the path of the files to read!");
    }
    ReadParquetData data;
    data.inputs = InputFiles::forTypes(context.getFileSystem(), inputs[0].toString(), ".parquet", 1);
    if (!data.inputs) {
        return false;
    }
    findOutputColumns(data, parameters, returnTypes, names, false);
    return true;
}

// Units are built once per bind: asked again, the same units come back without reopening a file.
uint64_t readParquetMaxThread(ClientContext&, const FunctionData* bindData) {
    auto& data = const_cast<ReadParquetData&>(static_cast<const ReadParquetData&>(*bindData));
    if (!data.unitsBuilt) {
        for (uint64_t file = 0; file < data.readers.size(); file++) {
            // A file of no rows (whose types may be any: they met no other file's) is not scanned.
            if (data.readers[file]->numRows() == 0) {
                continue;
            }
            appendReadUnits(file, data.readers[file]->getFileMetadata(), ROWS_PER_UNIT, data.units);
        }
        data.unitsBuilt = true;
    }
    // Each file's units are scanned as one read of it, which its last unit to end checks.
    std::vector<uint64_t> unitsOfFile(data.readers.size(), 0);
    for (const ParquetReadUnit& unit : data.units) {
        unitsOfFile[unit.fileIndex]++;
    }
    for (uint64_t file = 0; file < data.readers.size(); file++) {
        data.readers[file]->expectScans(unitsOfFile[file]);
    }
    data.nextUnit = 0;
    return data.units.size();
}

// A task reads units until none is left, so that its input, column readers and their buffers serve many
// units: the task count only bounds the parallelism.
bool takeReadUnit(ReadParquetData& data, ReadParquetOperatorData& state) {
    const uint64_t next = data.nextUnit.fetch_add(1);
    if (next >= data.units.size()) {
        return false;
    }
    state.unit = data.units[next];
    state.initialized = false;
    return true;
}

std::unique_ptr<FunctionOperatorData> readParquetInit(ClientContext&, const FunctionData* bindData) {
    auto& data = const_cast<ReadParquetData&>(static_cast<const ReadParquetData&>(*bindData));
    auto state = std::make_unique<ReadParquetOperatorData>();
    state->finished = !takeReadUnit(data, *state);
    return state;
}

void readParquetFunction(ClientContext&, const FunctionData* bindData, FunctionOperatorData* operatorData, DataChunk*,
                         DataChunk& output) {
    auto& data = const_cast<ReadParquetData&>(static_cast<const ReadParquetData&>(*bindData));
    auto& state = static_cast<ReadParquetOperatorData&>(*operatorData);
    output.count = 0;
    while (!state.finished) {
        if (!state.initialized) {
            std::vector<uint64_t> groups;
            for (uint64_t group = state.unit.firstRowGroup; group <= state.unit.lastRowGroup; group++) {
                groups.push_back(group);
            }
            state.reader = data.readers[state.unit.fileIndex].get();
            state.reader->initializeScan(state.scanState, data.columnIds, std::move(groups), &data.filters);
            if (state.chunk.columnCount() == 0) {
                state.chunk.initialize(data.outputTypes);
            }
            state.initialized = true;
        }
        if (state.reader->scan(state.scanState, state.chunk)) {
            output.reference(state.chunk);
            output.count = state.chunk.count;
            // Back on own buffers for the next call; the output keeps this call's.
            state.chunk.reset();
            return;
        }
        if (!takeReadUnit(data, state)) {
            state.finished = true;
            state.chunk.destroy();
            state.scanState = ParquetReaderScanState();
        }
    }
}

class WriteParquetData : public FunctionData {
public:
    std::unique_ptr<OutputFileSet> files;
    PageCodec codec = PageCodec::UNCOMPRESSED;
    std::vector<LogicalType> types;
    std::vector<std::string> names;
    std::mutex writersLock; // guards writers
    std::map<OutputFile*, std::unique_ptr<ParquetWriter>> writers;
};

class WriteParquetOperatorData : public FunctionOperatorData {
public:
    ParquetWriter* writer = nullptr;
    // This task's rows, encoded as they arrive; full row groups are written at once.
    ParquetWriter::RowGroupBuffer rows;
};

std::unique_ptr<FunctionData> writeParquetBind(ClientContext& context, const std::vector<Value>& inputs,
                                               const std::vector<LogicalType>&, const NamedParameters& parameters,
                                               const BoundColumns&, std::vector<LogicalType>& returnTypes,
                                               std::vector<std::string>& names, TableFilterSet&) {
    if (inputs.empty()) {
        ErrorHandler::errorParsing("Error, &write_parquet needs the path to write to!");
    }
    auto data = std::make_unique<WriteParquetData>();
    bool overwrite = true;
    bool singleFile = false;
    for (const auto& [name, value] : parameters) {
        if (name == "mode") {
            const std::string mode = StringUtils::lower(value.toString());
            if (mode != "overwrite" && mode != "append") {
                // Refused at bind: a misspelt append taken as an overwrite would remove the earlier output.
                ErrorHandler::errorParsing("Error, &write_parquet: mode expects overwrite or append, got \"" +
                                           value.toString() + "\".");
            }
            overwrite = mode == "overwrite";
        } else if (name == "codec") {
            static const std::map<std::string, PageCodec> CODECS = {{"UNCOMPRESSED", PageCodec::UNCOMPRESSED},
                                                                    {"SNAPPY", PageCodec::SNAPPY},
                                                                    {"GZIP", PageCodec::GZIP},
                                                                    {"ZSTD", PageCodec::ZSTD}};
            // Refused here, before the output exists or an older one is removed: a file written with another
            // codec than asked for is not what the user wanted.
            const auto codec =
                value.getPhysicalType() == PhysicalType::STRING ? CODECS.find(value.toString()) : CODECS.end();
            if (codec == CODECS.end()) {
                const std::string given =
                    value.getPhysicalType() == PhysicalType::STRING ? "\"" + value.toString() + "\"" : value.toString();
                ErrorHandler::errorParsing(
                    "Error, &write_parquet: codec expects UNCOMPRESSED, SNAPPY, GZIP or ZSTD, got " + given + ".");
            }
            data->codec = codec->second;
        } else if (name == "single_file") {
            singleFile = flagParameter("&write_parquet", name, value);
        } else if (name == "columns") {
            data->names.clear();
            for (const std::string& piece : StringUtils::split(value.toString(), ",")) {
                if (!piece.empty()) {
                    data->names.push_back(piece);
                }
            }
        }
    }
    if (data->names.empty()) {
        data->names = names;
    }
    data->types = returnTypes;
    if (data->names.size() != data->types.size()) {
        ErrorHandler::errorParsing(
            "Error, names from columns configuration does not match number of variables in external atom!");
    }
    // Refused before any file exists: an append onto one file would have to rewrite its footer.
    if (singleFile && !overwrite) {
        ErrorHandler::errorParsing("Error, append is not supported for a single Parquet file.");
    }
    ParquetWriter::checkWritable(data->types);
    data->files = std::make_unique<OutputFileSet>(context.getFileSystem(), inputs[0].toString(), ".parquet", singleFile,
                                                  overwrite, &context.getMadeDirectories());
    data->files->setOrder(context.getWritingRule());
    return data;
}

// The calling thread's file and its writer, made on first use: a task that receives no row makes no file.
ParquetWriter& writerOfThread(WriteParquetData& data) {
    OutputFile& file = data.files->getFile();
    std::lock_guard<std::mutex> guard(data.writersLock);
    std::unique_ptr<ParquetWriter>& writer = data.writers[&file];
    if (!writer) {
        OutputFileSet& files = *data.files;
        writer = std::make_unique<ParquetWriter>(
            data.types, data.names, data.codec,
            [&files, &file](const uint8_t* bytes, uint64_t count) { files.write(file, bytes, count); });
    }
    return *writer;
}

std::unique_ptr<FunctionOperatorData> writeParquetInit(ClientContext&, const FunctionData*) {
    return std::make_unique<WriteParquetOperatorData>();
}

void writeParquetFunction(ClientContext&, const FunctionData* bindData, FunctionOperatorData* operatorData,
                          DataChunk*, DataChunk& chunk) {
    auto& state = static_cast<WriteParquetOperatorData&>(*operatorData);
    if (chunk.size() == 0) {
        return;
    }
    if (!state.writer) {
        state.writer = &writerOfThread(const_cast<WriteParquetData&>(static_cast<const WriteParquetData&>(*bindData)));
    }
    state.writer->append(state.rows, chunk);
}

void writeParquetCombine(ClientContext&, const FunctionData*, FunctionOperatorData* operatorData) {
    auto& state = static_cast<WriteParquetOperatorData&>(*operatorData);
    if (state.writer) {
        state.writer->flush(state.rows);
    }
}

void writeParquetFinalize(ClientContext& context, const FunctionData* bindData) {
    auto& data = const_cast<WriteParquetData&>(static_cast<const WriteParquetData&>(*bindData));
    // A pass without rows still leaves one file, of no rows.
    if (data.writers.empty()) {
        writerOfThread(data);
    }
    for (auto& [file, writer] : data.writers) {
        writer->finalize();
    }
    // The writers are done with the set: it outlives them, waiting for the end of the request.
    data.files->prepare();
    context.deferOutput(std::move(data.files));
}

} // namespace

class ReadParquetFuncGenerator : public FunctionGenerator {
public:
    std::string getName() const override { return "&read_parquet"; }
    std::shared_ptr<Function> createFunction(const std::vector<LogicalType>&) override {
        auto function = std::make_shared<PredFunction>(
            getName(), std::vector<LogicalType>{LogicalTypeId::STRING}, &readParquetFunction, &readParquetBind,
            &readParquetInit, &readParquetMaxThread, nullptr, nullptr,
            std::unordered_map<std::string, PhysicalType>{{"binary_as_string", PhysicalType::UTINYINT},
                                                          {"columns_mapping", PhysicalType::STRING}});
        function->typeOutputs = &readParquetTypeOutputs;
        function->tasksShareUnits = true;
        return function;
    }
};

class WriteParquetFuncGenerator : public FunctionGenerator {
public:
    std::string getName() const override { return "&write_parquet"; }
    std::shared_ptr<Function> createFunction(const std::vector<LogicalType>&) override {
        return std::make_shared<PredFunction>(
            getName(), std::vector<LogicalType>{LogicalTypeId::STRING}, &writeParquetFunction, &writeParquetBind,
            &writeParquetInit, nullptr, &writeParquetFinalize, &writeParquetCombine,
            std::unordered_map<std::string, PhysicalType>{{"columns", PhysicalType::STRING},
                                                          {"codec", PhysicalType::STRING},
                                                          {"mode", PhysicalType::STRING},
                                                          {"single_file", PhysicalType::UTINYINT}});
    }
};

void ReadParquetFunc::registerFunction(FunctionRegister& functions) {
    std::unique_ptr<FunctionGenerator> generator = std::make_unique<ReadParquetFuncGenerator>();
    functions.registerFunctionGen(generator);
}

void WriteParquetFunc::registerFunction(FunctionRegister& functions) {
    std::unique_ptr<FunctionGenerator> generator = std::make_unique<WriteParquetFuncGenerator>();
    functions.registerFunctionGen(generator);
}

} // namespace zelkor
