#include "function/read_csv.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

#include "core/error_handler.hpp"
#include "core/run_on_threads.hpp"
#include "core/string_util.hpp"
#include "csv/csv_file_splitter.hpp"
#include "engine/client_context.hpp"
#include "execution/buffer_slab.hpp"
#include "function/function_register.hpp"
#include "storage/files/input_files.hpp"

namespace zelkor {

namespace {

// Every named parameter the atom takes; a program that gives another is refused before it runs.
const std::unordered_map<std::string, PhysicalType> READ_CSV_PARAMETERS = {
    {"sep", PhysicalType::STRING},           {"delim", PhysicalType::STRING},
    {"quote", PhysicalType::STRING},         {"escape", PhysicalType::STRING},
    {"columns", PhysicalType::STRING},       {"header", PhysicalType::UTINYINT},
    {"auto_detect", PhysicalType::UTINYINT}, {"sample_size", PhysicalType::BIGINT},
    {"sample_chunks", PhysicalType::BIGINT}, {"all_varchar", PhysicalType::UTINYINT},
    {"compression", PhysicalType::STRING},   {"columns_mapping", PhysicalType::STRING}};

int64_t integerParameter(const Value& value) {
    switch (value.getPhysicalType()) {
    case PhysicalType::TINYINT:
        return value.getValueUnsafe<int8_t>();
    case PhysicalType::SMALLINT:
        return value.getValueUnsafe<int16_t>();
    case PhysicalType::INTEGER:
        return value.getValueUnsafe<int32_t>();
    case PhysicalType::UTINYINT:
        return value.getValueUnsafe<uint8_t>();
    case PhysicalType::USMALLINT:
        return value.getValueUnsafe<uint16_t>();
    case PhysicalType::UINTEGER:
        return value.getValueUnsafe<uint32_t>();
    case PhysicalType::UBIGINT:
        return static_cast<int64_t>(value.getValueUnsafe<uint64_t>());
    case PhysicalType::BIGINT:
        return value.getValueUnsafe<int64_t>();
    default:
        ErrorHandler::errorParsing("Error, read_csv expects an integer, received: " + value.toString());
    }
}

const Value* findParameter(const NamedParameters& parameters, const char* name) {
    auto found = parameters.find(name);
    return found == parameters.end() ? nullptr : &found->second;
}

// The reader parses a delimiter of one byte and a quote and escape of at most one. A longer text is most often an
// escape sequence written out (`sep="\t"`, a backslash and a t), which the program's strings keep as it is.
void checkDialectBytes(const NamedParameters& parameters, const BufferedCSVReaderOptions& options) {
    struct Given {
        const char* name;
        const std::string& text;
        bool given;
        uint64_t fewest;
    };
    const char* delimiterName = findParameter(parameters, "sep") ? "sep" : "delim";
    for (const Given& given : {Given{delimiterName, options.delimiter, options.has_delimiter, 1},
                               Given{"quote", options.quote, options.has_quote, 0},
                               Given{"escape", options.escape, options.has_escape, 0}}) {
        if (!given.given || (given.text.size() <= 1 && given.text.size() >= given.fewest)) {
            continue;
        }
        const bool delimiter = given.fewest == 1;
        ErrorHandler::errorParsing(
            "Error, read_csv: \"" + std::string(given.name) + "\" takes " +
            (delimiter ? "one character" : "at most one character") + " (of one byte), got \"" + given.text + "\" (" +
            std::to_string(given.text.size()) + " bytes)" +
            (delimiter ? std::string(": a tab is given as the tab character itself (\"\\t\" in a Python string "
                                     "that is not raw; the text's escapes are not read), or " +
                                     std::string(given.name) + " is left out and detection finds the delimiter.")
                       : std::string(".")));
    }
}

// Applies the named parameters; the result never depends on the order of the map.
void applyParameters(const NamedParameters& parameters, BufferedCSVReaderOptions& options,
                     std::vector<std::string>& givenNames, std::vector<LogicalTypeId>& givenTypes,
                     std::string& mapping) {
    applyDialectParameters(parameters, "read_csv", options);
    checkDialectBytes(parameters, options);
    if (options.has_delimiter) {
        options.auto_detect = false;
    }
    if (const Value* autoDetect = findParameter(parameters, "auto_detect")) {
        options.auto_detect = flagParameter("&read_csv", "auto_detect", *autoDetect);
    }
    if (const Value* sampleSize = findParameter(parameters, "sample_size")) {
        int64_t n = integerParameter(*sampleSize);
        if (n < 1) {
            ErrorHandler::errorParsing("Error, read_csv needs a \"sample_size\" of at least 1.");
        }
        options.sample_chunk_size = n > 1024 ? 1024 : static_cast<uint64_t>(n);
        options.sample_chunks = n > 1024 ? static_cast<uint64_t>(n / 1024) : 1;
    }
    if (const Value* sampleChunks = findParameter(parameters, "sample_chunks")) {
        int64_t n = integerParameter(*sampleChunks);
        if (n < 1) {
            ErrorHandler::errorParsing("Error, read_csv needs a \"sample_chunks\" of at least 1.");
        }
        options.sample_chunks = static_cast<uint64_t>(n);
    }
    if (const Value* allVarchar = findParameter(parameters, "all_varchar")) {
        options.all_varchar = flagParameter("&read_csv", "all_varchar", *allVarchar);
    }
    if (const Value* compression = findParameter(parameters, "compression")) {
        options.compression = compression->toString();
    }
    if (const Value* columns = findParameter(parameters, "columns")) {
        parseCsvColumns(columns->toString(), givenNames, givenTypes);
    }
    if (const Value* columnsMapping = findParameter(parameters, "columns_mapping")) {
        mapping = columnsMapping->toString();
    }
}

// The options a file of the read is read with once detection has read the first: its dialect, lines to skip and
// header, and where detection found them, when it did.
BufferedCSVReaderOptions laterFileOptions(const ReadCSVData& data, const std::string& file) {
    BufferedCSVReaderOptions options = data.options;
    options.file_path = file;
    options.dialect_file = data.options.auto_detect ? data.reader->options.file_path : std::string();
    options.auto_detect = false;
    return options;
}

// Checks that a later file fits what was found in the first: the same header, no row among the lines skipped.
// An empty file fits any: it holds neither.
void checkLikeFirstFile(const ReadCSVData& data, const BufferedCSVReader& reader) {
    const BufferedCSVReaderOptions& options = reader.options;
    const std::string& first = data.reader->options.file_path;
    if (options.header && !reader.holds_no_line && reader.header_row != data.reader->header_row) {
        ErrorHandler::errorParsing("Error in file " + options.file_path + ": its header differs from the header of " +
                                   first + ".");
    }
    if (options.skip_rows > 0 && reader.skipped_line_values >= data.types.size()) {
        ErrorHandler::errorParsing("Error in file " + options.file_path + ": a line skipped before the table, as in " +
                                   first + ", holds a row of the table.");
    }
}

// What the samples of a later file of a read tell of its columns, sampled with the first file's dialect, lines to
// skip and header; a file unlike the first is refused as its read would refuse it.
std::vector<CSVColumnGuess> sampleLaterFile(const ReadCSVData& data, const std::string& file) {
    BufferedCSVReaderOptions options = laterFileOptions(data, file);
    options.sample_threads = 1;
    BufferedCSVReader reader(*data.file_system, *data.allocator, options,
                             std::vector<LogicalTypeId>(data.types.size(), LogicalTypeId::STRING));
    checkLikeFirstFile(data, reader);
    reader.sampleTypes();
    return reader.sampledGuesses();
}

// What the files of a read tell of each column, met in the files' order: `met`, and the file of the first value
// that fits no number (`textFiles`, the one met.text_value comes from; null while none is noted). Each file is
// folded in as it is sampled, so a read of many files keeps no file's guesses once it has met them.
struct MetGuesses {
    std::vector<CSVColumnGuess> met;
    // The place in the files' order of the file each text is from (UINT64_MAX: none yet), and that file.
    std::vector<uint64_t> textOrder;
    std::vector<const std::string*> textFiles;

    explicit MetGuesses(uint64_t columns) : met(columns), textOrder(columns, UINT64_MAX), textFiles(columns) {}
    // Meets a file's guesses, or another MetGuesses', of the file(s) at `order` (per column for another's): the
    // texts are kept from the file earliest in the order whatever order they are met in.
    void meet(const std::vector<CSVColumnGuess>& guesses, const uint64_t* order, const std::string* const* files,
              bool perColumn) {
        for (uint64_t c = 0; c < met.size() && c < guesses.size(); c++) {
            const uint64_t at = order[perColumn ? c : 0];
            met[c].meet(guesses[c]);
            if (!guesses[c].text_value.empty() && at < textOrder[c]) {
                met[c].text_value = guesses[c].text_value;
                met[c].text_offset = guesses[c].text_offset;
                met[c].text_line = guesses[c].text_line;
                textOrder[c] = at;
                textFiles[c] = files[perColumn ? c : 0];
            }
        }
    }
    void meetFile(const std::vector<CSVColumnGuess>& guesses, uint64_t order, const std::string& file) {
        const std::string* named = &file;
        meet(guesses, &order, &named, false);
    }
    void meet(const MetGuesses& other) { meet(other.met, other.textOrder.data(), other.textFiles.data(), true); }
};

// The types of a read of many files: each later file is sampled on several threads, and each column takes the
// widest type any file needs, so that every file of one write reads back as written whichever is listed first. A
// file that fails is reported as its read would report it; of several, the first listed. `met` holds the guesses
// of the file detection read, which comes first in the order; the later files' are met into it.
std::vector<LogicalTypeId> agreeOnTypes(const ReadCSVData& data, uint64_t workers, MetGuesses& met) {
    // Every file but the one detection read, which need not be the first listed.
    std::vector<const std::string*> others;
    for (const std::string& file : data.files) {
        if (file != data.reader->options.file_path) {
            others.push_back(&file);
        }
    }
    const uint64_t later = others.size();
    // Only what each file's samples tell is kept, and met at once: a reader goes once it has sampled, with its
    // open file and buffer, so a read of many files keeps about one file open per worker.
    std::vector<std::exception_ptr> errors(later);
    std::atomic<uint64_t> next{0};
    std::mutex metLock;
    runOnThreads(std::clamp<uint64_t>(workers, 1, later), [&](const std::atomic<bool>&) {
        MetGuesses mine(met.met.size());
        for (uint64_t i = next.fetch_add(1); i < later; i = next.fetch_add(1)) {
            try {
                mine.meetFile(sampleLaterFile(data, *others[i]), i + 1, *others[i]);
            } catch (...) {
                errors[i] = std::current_exception();
            }
        }
        std::lock_guard<std::mutex> guard(metLock);
        met.meet(mine);
    });
    for (const std::exception_ptr& error : errors) {
        if (error) {
            std::rethrow_exception(error);
        }
    }
    return BufferedCSVReader::agreedTypes({met.met});
}

// Per column of the file: for a column detection made text although values of it are numbers, what made it text
// (the first value that is no number, in the files' order) and how to read it as numbers or as text.
std::vector<std::string> textCauses(const ReadCSVData& data, const std::string& path, const MetGuesses& guesses) {
    const std::vector<std::string>& names = data.reader->column_names;
    std::vector<std::string> causes(data.types.size());
    for (uint64_t c = 0; c < data.types.size() && c < names.size() && c < guesses.met.size(); c++) {
        if (data.types[c] != LogicalTypeId::STRING) {
            continue;
        }
        const CSVColumnGuess& met = guesses.met[c];
        const std::string* file = guesses.textFiles[c];
        if (!file || !met.number_noted) {
            continue;
        }
        // A long text is cut: the message names the value, it does not repeat the file.
        constexpr uint64_t SHOWN_BYTES = 64;
        const std::string& value = met.text_value;
        const std::string shown = value.size() > SHOWN_BYTES ? value.substr(0, SHOWN_BYTES) + "..." : value;
        std::string columns;
        for (uint64_t k = 0; k < data.types.size() && k < names.size(); k++) {
            columns +=
                (k == 0 ? "" : ";") + names[k] + ":" + logicalTypeToString(k == c ? met.numberType() : data.types[k]);
        }
        const std::string place = met.text_line == UINT64_MAX
                                      ? "in " + *file
                                      : "on line " + std::to_string(met.text_line + 1) + " of " + *file;
        causes[c] = "Column " + names[c] + " of &read_csv(\"" + path + "\") is text because \"" + shown + "\" " +
                    place + " is no number: columns=\"" + columns +
                    "\" gives it a number type (then a value that is none is refused with its line, and an empty "
                    "field is a missing value), or all_varchar=1 reads every column as text.";
    }
    return causes;
}

bool everyColumnValued(const std::vector<std::vector<CSVColumnGuess>>& guesses) {
    for (uint64_t c = 0; c < guesses[0].size(); c++) {
        if (std::none_of(guesses.begin(), guesses.end(), [&](const auto& file) { return file[c].valued; })) {
            return false;
        }
    }
    return true;
}

// As agreeOnTypes, from as few files as give every column a value, in the order listed (detection's file first):
// the types a read of them all gives where the later files' values fit the same types.
std::vector<LogicalTypeId> typesOfFirstValues(const ReadCSVData& data) {
    std::vector<std::vector<CSVColumnGuess>> guesses{data.reader->sampledGuesses()};
    for (const std::string& file : data.files) {
        if (everyColumnValued(guesses)) {
            break;
        }
        if (file != data.reader->options.file_path) {
            guesses.push_back(sampleLaterFile(data, file));
        }
    }
    return BufferedCSVReader::agreedTypes(guesses);
}

// For a column not found in a file that detection read without a header over columns of text only (where a
// header looks like a row), or whose first row names the column: what the first row holds and that header=1
// takes it as the header.
std::string headerHint(const BufferedCSVReader& reader, const std::string& path, const std::string& column) {
    const BufferedCSVReaderOptions& options = reader.options;
    if (!options.auto_detect || options.header || options.has_header || reader.first_row.empty()) {
        return "";
    }
    std::string row;
    bool named = false;
    for (const std::string& text : reader.first_row) {
        row += (row.empty() ? "" : ", ") + text;
        named = named || StringUtils::normalizeColumnName(text) == column;
    }
    const bool allText = std::all_of(reader.column_types.begin(), reader.column_types.end(),
                                     [](LogicalTypeId type) { return type == LogicalTypeId::STRING; });
    if (!named && !allText) {
        return "";
    }
    return ". The file " + reader.options.file_path + " was read without a header" +
           (allText ? ", as its columns are all text" : "") + "; its first row (" + row + ") " +
           (named ? "names " + column : "does not name " + column + " either") + ". &read_csv(\"" + path +
           "\"; header=1; ...) reads the first row as the header.";
}

// The options the parameters give and the detection of the first file of rows (else the first that holds a line):
// the dialect, lines to skip, header and the types its samples give. Types only: no other file is sampled.
void detectFirstFile(ClientContext& context, const NamedParameters& namedParameters, ReadCSVData& data,
                     std::string& mapping) {
    data.allocator = &context.getAllocator();
    data.file_system = data.inputs.get();
    data.files = data.inputs->paths();
    BufferedCSVReaderOptions& options = data.options;
    std::vector<std::string> givenNames;
    std::vector<LogicalTypeId> givenTypes;
    applyParameters(namedParameters, options, givenNames, givenTypes, mapping);
    if (!options.auto_detect && givenTypes.empty()) {
        ErrorHandler::errorParsing("read_csv requires columns to be specified or specify auto_detect=1.");
    }
    if (!options.compression.empty() && options.compression != "gzip" && options.compression != "none" &&
        options.compression != "infer") {
        ErrorHandler::errorParsing("read_csv currently only supports 'gzip' compression.");
    }
    options.sample_threads = context.getWorkerCount();
    options.given_types = !givenTypes.empty();

    // An empty file holds no header and no rows, and a line alone says little of a header: the first file of rows
    // decides for the read, else the first that holds a line.
    std::unique_ptr<BufferedCSVReader> lineAlone;
    bool linesDiffer = false;
    // Whether every file read so far holds no row, as detection found.
    data.holds_no_rows = true;
    for (const std::string& file : data.files) {
        options.file_path = file;
        data.reader =
            std::make_unique<BufferedCSVReader>(*data.file_system, context.getAllocator(), options, givenTypes);
        if (data.reader->holds_no_line) {
            continue;
        }
        if (!data.reader->header_over_no_rows) {
            // A file of one line, its header only when detection or the parameters say so; the files after it are
            // not looked at (a header alone beside files of rows types nothing).
            data.holds_no_rows =
                data.files.size() == 1 && data.reader->options.auto_detect && data.reader->holds_no_row;
            break;
        }
        if (!lineAlone) {
            lineAlone = std::move(data.reader);
        } else {
            linesDiffer = linesDiffer || data.reader->first_row != lineAlone->first_row;
        }
    }
    if (lineAlone && linesDiffer && (!data.reader || data.reader->holds_no_line || data.reader->header_over_no_rows)) {
        // Only lines alone, and not all the same: they are rows, not one header.
        options.file_path = lineAlone->options.file_path;
        options.has_header = true;
        options.header = false;
        lineAlone =
            std::make_unique<BufferedCSVReader>(context.getFileSystem(), context.getAllocator(), options, givenTypes);
        data.holds_no_rows = false;
    }
    // A file of rows of text alone is read without a header, as its first row looks like one of the others; a line
    // alone that is that first row says it is a header.
    if (lineAlone && (!data.reader || data.reader->holds_no_line || data.reader->header_over_no_rows ||
                      (!data.reader->options.header && data.reader->first_row == lineAlone->first_row))) {
        data.reader = std::move(lineAlone);
    }
    BufferedCSVReader& reader = *data.reader;
    if (!givenTypes.empty()) {
        reader.column_names = givenNames;
    }
    // The dialect, lines to skip and header that detection settled on hold for every file.
    options = reader.options;
    data.types = reader.column_types;
}

// The file columns the outputs `names` read ("*": every column) and their types.
void findOutputColumns(ReadCSVData& data, const std::string& path, const std::string& mapping,
                       std::vector<LogicalType>& returnTypes, std::vector<std::string>& names) {
    BufferedCSVReader& reader = *data.reader;
    const std::vector<std::string>& fileNames = reader.column_names;
    if (names.size() == 1 && names[0] == "*") {
        names = fileNames;
    }
    auto mapped = StringUtils::parseColMapping(mapping, names);
    if (data.types.empty()) {
        // Every file is empty: the read gives no rows of the columns asked for.
        for (auto& name : names) {
            const std::string& column = mapped.count(name) ? mapped.at(name) : name;
            if (std::find(reader.column_names.begin(), reader.column_names.end(), column) ==
                reader.column_names.end()) {
                reader.column_names.push_back(column);
            }
        }
        data.types.assign(reader.column_names.size(), LogicalTypeId::STRING);
        reader.column_types = data.types;
    }
    // A wide file is named by its first columns only: the message stays readable.
    constexpr uint64_t NAMED_COLUMNS = 8;
    std::string available;
    for (uint64_t i = 0; i < fileNames.size() && i < NAMED_COLUMNS; i++) {
        available += (i == 0 ? "" : ", ") + fileNames[i];
    }
    if (fileNames.size() > NAMED_COLUMNS) {
        available += ", ... (" + std::to_string(fileNames.size()) + " columns)";
    }
    data.column_ids.clear();
    for (auto& name : names) {
        const std::string& column = mapped.count(name) ? mapped.at(name) : name;
        auto found = std::find(fileNames.begin(), fileNames.end(), column);
        if (found == fileNames.end()) {
            ErrorHandler::errorParsing("Column " + column + " does not exist. Available columns: [" + available + "]" +
                                       headerHint(reader, path, column));
        }
        uint64_t index = static_cast<uint64_t>(found - fileNames.begin());
        data.column_ids.push_back(index);
        returnTypes.emplace_back(data.types[index]);
    }
}

std::unique_ptr<FunctionData> readCSVBind(ClientContext& context, const std::vector<Value>& inputs,
                                          const std::vector<LogicalType>&, const NamedParameters& namedParameters,
                                          const BoundColumns&, std::vector<LogicalType>& returnTypes,
                                          std::vector<std::string>& names, TableFilterSet&) {
    if (inputs.empty()) {
        ErrorHandler::errorParsing("Error, read_csv requires the path of a file, a folder or a pattern.");
    }
    auto data = std::make_unique<ReadCSVData>();
    const std::string path = inputs[0].toString();
    data->inputs =
        std::make_unique<InputFiles>(context.getFileSystem(), path, data->extension, context.getWorkerCount());
    std::string mapping;
    detectFirstFile(context, namedParameters, *data, mapping);
    if (data->options.auto_detect && !data->options.given_types && !data->options.all_varchar && !data->types.empty()) {
        const std::vector<CSVColumnGuess> first = data->reader->sampledGuesses();
        MetGuesses met(first.size());
        met.meetFile(first, 0, data->reader->options.file_path);
        if (data->files.size() > 1) {
            data->types = agreeOnTypes(*data, context.getWorkerCount(), met);
        }
        data->text_causes = textCauses(*data, path, met);
    }
    findOutputColumns(*data, path, mapping, returnTypes, names);
    return data;
}

// The types a rule's read would give its outputs, from the first file's detection, and from the files after it only
// while a column has no value in those sampled: a rule that derives nothing samples no other file, so a read of many
// files whose later files need wider types than the first types its outputs as the first file does.
bool readCSVTypeOutputs(ClientContext& context, const std::vector<Value>& inputs,
                        const NamedParameters& namedParameters, std::vector<LogicalType>& returnTypes,
                        std::vector<std::string>& names) {
    if (inputs.empty()) {
        ErrorHandler::errorParsing("Error, read_csv requires the path of a file, a folder or a pattern.");
    }
    const std::string path = inputs[0].toString();
    // The first file listed, unless it holds no row (or a column of it no value): then detection chooses among all
    // of them, as a read's does.
    std::unique_ptr<ReadCSVData> data;
    std::string mapping;
    for (const uint64_t count : {uint64_t{1}, UINT64_MAX}) {
        data = std::make_unique<ReadCSVData>();
        data->inputs = InputFiles::forTypes(context.getFileSystem(), path, data->extension, count);
        if (!data->inputs) {
            return false;
        }
        mapping.clear();
        detectFirstFile(context, namedParameters, *data, mapping);
        const bool agreed = data->options.auto_detect && !data->options.given_types && !data->options.all_varchar &&
                            !data->types.empty();
        if (agreed && count == UINT64_MAX && data->files.size() > 1) {
            data->types = typesOfFirstValues(*data);
        }
        if (!data->reader->holds_no_line && !data->reader->header_over_no_rows &&
            (!agreed || everyColumnValued({data->reader->sampledGuesses()}))) {
            break;
        }
    }
    findOutputColumns(*data, path, mapping, returnTypes, names);
    return true;
}

// A guessed first row is given up for the next line break when the read from it fails this early: a guess inside
// a quoted value usually fails within a few rows (a row of the wrong length, a text where a number belongs).
constexpr uint64_t GUESS_RETRY_ROWS = 64;
constexpr uint64_t GUESS_RETRIES = 16;

// Per task: the reader of its current unit and the chunk it parses into. A task takes units until none is
// left; the units of a split file are read by one reader, moved from unit to unit, so its file handle and
// buffer serve them all.
class ReadCSVOperatorData : public FunctionOperatorData {
public:
    std::unique_ptr<BufferedCSVReader> reader;
    DataChunk chunk;
    CSVReadUnit unit{};
    bool finished = false;
    // The file's column types, and which of them are requested.
    std::vector<LogicalType> types;
    std::vector<bool> requested;
    // The arrays of the numeric columns: a chunk handed on is usually stored for good, and carving its arrays
    // from large blocks costs one allocation (and one free when the facts go) per block instead of per chunk.
    BufferSlab slab;

    // A unit of a split file read from a guessed first row: where the guess put it, the rows held until the
    // guess is checked, and whether the read failed.
    bool guessing = false;
    uint64_t guessStart = 0;
    uint64_t guessRetries = 0;
    bool guessFailed = false;
    std::vector<std::unique_ptr<DataChunk>> held;
};

// A chunk with storage for the requested columns only; the others are never filled. STRING columns get their
// texts from the reader, which swaps in its own vector.
void initializeReadChunk(ReadCSVOperatorData& state, DataChunk& chunk) {
    chunk.destroy();
    chunk.capacity = STANDARD_VECTOR_SIZE;
    chunk.columns.reserve(state.types.size());
    for (uint64_t i = 0; i < state.types.size(); i++) {
        const LogicalType& type = state.types[i];
        if (state.requested[i] && type.getPhysicalType() != PhysicalType::STRING) {
            chunk.columns.push_back(state.slab.takeVector(type));
        } else {
            chunk.columns.emplace_back(type, state.requested[i], false);
        }
    }
}

std::unique_ptr<FunctionOperatorData> readCSVInit(ClientContext&, const FunctionData* bindData) {
    auto& data = const_cast<ReadCSVData&>(static_cast<const ReadCSVData&>(*bindData));
    auto state = std::make_unique<ReadCSVOperatorData>();
    state->finished = !data.getNextFileToRead(state->unit);
    // A task that finds every unit taken needs no chunk.
    if (!state->finished) {
        state->requested.assign(data.types.size(), false);
        for (uint64_t id : data.column_ids) {
            state->requested[id] = true;
        }
        for (LogicalTypeId type : data.types) {
            state->types.emplace_back(type);
        }
        initializeReadChunk(*state, state->chunk);
    }
    return state;
}

std::unique_ptr<BufferedCSVReader> openUnit(const ReadCSVData& data, const CSVReadUnit& unit) {
    BufferedCSVReaderOptions options = laterFileOptions(data, data.files[unit.file_index]);
    if (unit.split) {
        options.skip_rows = 0;
        options.header = false;
    }
    auto reader = std::make_unique<BufferedCSVReader>(*data.file_system, *data.allocator, options, data.types);
    // Only the requested columns are converted (none for an atom that only counts rows).
    reader->selectColumns(data.column_ids);
    reader->column_names = data.reader->column_names;
    if (!unit.split && unit.file_index > 0) {
        // Later files are read with the first file's dialect, header and types; they must fit them.
        checkLikeFirstFile(data, *reader);
    }
    return reader;
}

// A split unit's rows end with the first row whose line break lies at or after the next unit's start.
uint64_t unitStop(const CSVReadUnit& unit) { return unit.end_offset == 0 ? UINT64_MAX : unit.end_offset + 1; }

// Points the task's reader at a unit of a split file: the first unit from where the rows start, the others from
// a guess.
void startSplitUnit(const ReadCSVData& data, ReadCSVOperatorData& state) {
    BufferedCSVReader& reader = *state.reader;
    const CSVReadUnit& unit = state.unit;
    state.guessing = unit.index > 0;
    state.guessRetries = 0;
    state.guessFailed = false;
    state.held.clear();
    state.guessStart = state.guessing
                           ? nextLineStart(*data.file_system, *reader.file_handle, reader.file_size, unit.start_offset)
                           : unit.start_offset;
    reader.speculative = state.guessing;
    reader.setRowRange(state.guessStart, unitStop(unit), state.guessing ? 0 : unit.first_line);
}

// Reads a split unit from where it really starts into `rows`; its end and lines. A read that fails is repeated
// aloud, so that the error is raised as the file's.
std::pair<uint64_t, uint64_t> rereadSplitUnit(ReadCSVData& data, ReadCSVOperatorData& state,
                                              const SplitReadChain::Reread& again,
                                              std::vector<std::unique_ptr<DataChunk>>& rows) {
    BufferedCSVReader& reader = *state.reader;
    const CSVReadUnit& unit = data.units[again.unit];
    auto readAll = [&](bool quiet) {
        std::vector<std::unique_ptr<DataChunk>> read;
        reader.speculative = quiet;
        reader.setRowRange(again.start, unitStop(unit), again.firstLine);
        while (true) {
            auto chunk = std::make_unique<DataChunk>();
            initializeReadChunk(state, *chunk);
            reader.parseCSV(*chunk);
            if (chunk->size() == 0) {
                return read;
            }
            read.push_back(std::move(chunk));
        }
    };
    try {
        rows = readAll(true);
    } catch (const ParsingException&) {
        rows = readAll(false);
    }
    return {reader.rangeEnd(), reader.line_number - again.firstLine};
}

// A split unit is read: its rows are held by the chain until its start is checked; units found wrong are read
// again here.
void finishSplitUnit(ReadCSVData& data, ReadCSVOperatorData& state) {
    SplitReadChain::Result result;
    result.start = state.guessStart;
    result.failed = state.guessFailed;
    if (!state.guessFailed) {
        result.end = state.reader->rangeEnd();
        result.lines = state.reader->line_number - (state.guessing ? 0 : state.unit.first_line);
    }
    result.chunks = std::move(state.held);
    state.held.clear();
    SplitReadChain::Reread again = data.chain.record(state.unit.index, std::move(result));
    while (again.unit != UINT64_MAX) {
        std::vector<std::unique_ptr<DataChunk>> rows;
        const auto [end, lines] = rereadSplitUnit(data, state, again, rows);
        again = data.chain.settle(again.unit, end, lines, std::move(rows));
    }
}

// Reads the next chunk of the task's unit into state.chunk; false once the unit is read through. A guessed
// read that fails early starts over from the next line break; one that fails later gives up (the unit is read
// again once its start is known).
bool readUnitChunk(const ReadCSVData& data, ReadCSVOperatorData& state) {
    while (true) {
        if (state.guessFailed) {
            return false;
        }
        try {
            state.reader->parseCSV(state.chunk);
            return state.chunk.size() > 0;
        } catch (const ParsingException&) {
            if (!state.guessing) {
                throw;
            }
            initializeReadChunk(state, state.chunk);
            state.held.clear();
            if (state.reader->line_number >= GUESS_RETRY_ROWS || state.guessRetries == GUESS_RETRIES ||
                state.guessStart >= state.reader->file_size) {
                state.guessFailed = true;
                return false;
            }
            state.guessRetries++;
            state.guessStart =
                nextLineStart(*data.file_system, *state.reader->file_handle, state.reader->file_size, state.guessStart);
            state.reader->setRowRange(state.guessStart, unitStop(state.unit), 0);
        }
    }
}

void readCSVFunction(ClientContext&, const FunctionData* bindData, FunctionOperatorData* operatorData, DataChunk*,
                     DataChunk& output) {
    auto& data = const_cast<ReadCSVData&>(static_cast<const ReadCSVData&>(*bindData));
    auto& state = static_cast<ReadCSVOperatorData&>(*operatorData);
    while (true) {
        if (state.unit.split) {
            if (std::unique_ptr<DataChunk> ready = data.chain.take()) {
                // The output shares the chunk's storage; the chunk itself goes.
                output.reference(*ready, data.column_ids);
                return;
            }
        }
        if (state.finished) {
            break;
        }
        if (!state.reader) {
            state.reader = openUnit(data, state.unit);
            if (state.unit.split) {
                startSplitUnit(data, state);
            }
        }
        if (readUnitChunk(data, state)) {
            if (state.guessing) {
                state.held.push_back(std::make_unique<DataChunk>(std::move(state.chunk)));
                initializeReadChunk(state, state.chunk);
                continue;
            }
            output.reference(state.chunk, data.column_ids);
            // The output shares the chunk's storage until the next call.
            initializeReadChunk(state, state.chunk);
            return;
        }
        const bool splitBefore = state.unit.split;
        if (splitBefore) {
            finishSplitUnit(data, state);
        }
        if (!data.getNextFileToRead(state.unit)) {
            state.finished = true;
            state.reader.reset();
            state.chunk.destroy();
        } else if (splitBefore && state.unit.split) {
            startSplitUnit(data, state);
        } else {
            state.reader.reset();
        }
    }
    output.count = 0;
}

uint64_t readCSVGetMaxThread(ClientContext& context, const FunctionData* bindData) {
    auto& data = const_cast<ReadCSVData&>(static_cast<const ReadCSVData&>(*bindData));
    return data.getMaxThread(context.getWorkerCount());
}

} // namespace

uint64_t ReadCSVData::getMaxThread(uint64_t threads) {
    if (units_built) {
        return units.size();
    }
    units.clear();
    if (files.size() > 1) {
        for (uint64_t i = 0; i < files.size(); i++) {
            units.push_back({i, 0, 0, 0, false, i});
        }
    } else {
        FileHandle& handle = *reader->file_handle;
        const uint64_t size = reader->file_size;
        uint64_t dataStart = 0;
        uint64_t unitSize = 0;
        // One worker reads the file through in one unit.
        if (size >= split_size && handle.canSeek() && threads > 1) {
            dataStart = reader->dataStartOffset();
            unitSize = unit_bytes != 0 ? unit_bytes : estimateRowBytes(*file_system, handle, size, dataStart, unit_lines);
        }
        if (unitSize == 0 || dataStart + unitSize >= size) {
            units.push_back({0, 0, 0, 0, false, 0});
        } else {
            for (uint64_t offset = dataStart; offset < size; offset += unitSize) {
                const uint64_t next = offset + unitSize;
                units.push_back({0, offset, next < size ? next - 1 : 0, units.empty() ? reader->line_number : 0, true,
                                 units.size()});
            }
            chain.reset(units.size(), dataStart, units.front().first_line);
        }
    }
    units_built = true;
    return units.size();
}

void SplitReadChain::reset(uint64_t units, uint64_t dataStart, uint64_t dataStartLine) {
    std::lock_guard<std::mutex> guard(mutex);
    results.clear();
    results.resize(units);
    frontier = 0;
    frontierStart = dataStart;
    frontierLine = dataStartLine;
    rereading = false;
    ready.clear();
    readyCount.store(0);
}

SplitReadChain::Reread SplitReadChain::record(uint64_t unit, Result result) {
    std::lock_guard<std::mutex> guard(mutex);
    result.read = true;
    results[unit] = std::move(result);
    return advance();
}

SplitReadChain::Reread SplitReadChain::settle(uint64_t unit, uint64_t end, uint64_t lines,
                                              std::vector<std::unique_ptr<DataChunk>> rows) {
    // The rows of the wrong guess go once the lock is released.
    std::vector<std::unique_ptr<DataChunk>> wrong;
    std::lock_guard<std::mutex> guard(mutex);
    wrong = std::move(results[unit].chunks);
    results[unit].chunks.clear();
    makeReady(rows);
    frontierStart = end;
    frontierLine += lines;
    frontier++;
    rereading = false;
    return advance();
}

std::unique_ptr<DataChunk> SplitReadChain::take() {
    if (readyCount.load(std::memory_order_acquire) == 0) {
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(mutex);
    if (ready.empty()) {
        return nullptr;
    }
    std::unique_ptr<DataChunk> chunk = std::move(ready.back());
    ready.pop_back();
    readyCount.store(ready.size(), std::memory_order_release);
    return chunk;
}

void SplitReadChain::makeReady(std::vector<std::unique_ptr<DataChunk>>& chunks) {
    for (auto& chunk : chunks) {
        ready.push_back(std::move(chunk));
    }
    chunks.clear();
    readyCount.store(ready.size(), std::memory_order_release);
}

SplitReadChain::Reread SplitReadChain::advance() {
    while (!rereading && frontier < results.size() && results[frontier].read) {
        Result& result = results[frontier];
        if (!result.failed && result.start == frontierStart) {
            makeReady(result.chunks);
            frontierStart = result.end;
            frontierLine += result.lines;
            frontier++;
            continue;
        }
        rereading = true;
        return {frontier, frontierStart, frontierLine};
    }
    return {};
}

bool ReadCSVData::getNextFileToRead(CSVReadUnit& unit) {
    const uint64_t next = next_unit.fetch_add(1);
    if (next >= units.size()) {
        return false;
    }
    unit = units[next];
    return true;
}

void parseCsvColumns(const std::string& text, std::vector<std::string>& names, std::vector<LogicalTypeId>& types) {
    names.clear();
    types.clear();
    for (auto& piece : StringUtils::split(text, ';')) {
        auto colon = piece.find(':');
        if (piece.empty() || colon == std::string::npos) {
            continue;
        }
        std::string name = StringUtils::trim(piece.substr(0, colon));
        std::string type = StringUtils::trim(piece.substr(colon + 1));
        // BOOLEAN, DATE and TIMESTAMP too: what the writer writes of them reads back as the type it came from.
        static const std::vector<LogicalTypeId> KNOWN_TYPES = {
            LogicalTypeId::TINYINT,  LogicalTypeId::SMALLINT, LogicalTypeId::INTEGER, LogicalTypeId::BIGINT,
            LogicalTypeId::UTINYINT, LogicalTypeId::USMALLINT, LogicalTypeId::UINTEGER, LogicalTypeId::UBIGINT,
            LogicalTypeId::FLOAT,    LogicalTypeId::DOUBLE,   LogicalTypeId::STRING,  LogicalTypeId::BOOLEAN,
            LogicalTypeId::DATE,     LogicalTypeId::TIMESTAMP};
        auto known = std::find_if(KNOWN_TYPES.begin(), KNOWN_TYPES.end(),
                                  [&](LogicalTypeId id) { return logicalTypeToString(id) == type; });
        if (known == KNOWN_TYPES.end()) {
            ErrorHandler::errorParsing("Error type " + type + " is UNKNOWN.");
        }
        names.push_back(name);
        types.push_back(*known);
    }
}

std::shared_ptr<Function> ReadCsvFunc::createFunction(const std::vector<LogicalType>&) {
    auto function = std::make_shared<PredFunction>(
        getName(), std::vector<LogicalType>{LogicalType(LogicalTypeId::STRING)}, &readCSVFunction, &readCSVBind,
        &readCSVInit, &readCSVGetMaxThread, nullptr, nullptr, READ_CSV_PARAMETERS);
    function->typeOutputs = &readCSVTypeOutputs;
    function->tasksShareUnits = true;
    return function;
}

void ReadCsvFunc::registerFunction(FunctionRegister& functions) {
    std::unique_ptr<FunctionGenerator> generator = std::make_unique<ReadCsvFunc>();
    functions.registerFunctionGen(generator);
}

} // namespace zelkor
