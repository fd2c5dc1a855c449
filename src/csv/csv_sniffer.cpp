#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "core/error_handler.hpp"
#include "core/run_on_threads.hpp"
#include "core/string_util.hpp"
#include "csv/buffered_csv_reader.hpp"

namespace zelkor {

namespace {

// The type ladder of a column: the last entry is the current guess; STRING is never given up. UBIGINT comes
// before DOUBLE so that unsigned values above the signed range keep every digit.
const std::vector<PhysicalType> TYPE_LADDER = {PhysicalType::STRING, PhysicalType::DOUBLE, PhysicalType::UBIGINT,
                                               PhysicalType::BIGINT};

// Marks the columns of a sample that hold a value that is not empty. An empty field fits every number type
// (it is the type's missing value), so a column of nothing but empty fields is left a STRING.
void noteValues(const DataChunk& sample, std::vector<bool>& valued) {
    for (uint64_t c = 0; c < valued.size() && c < sample.columnCount(); c++) {
        if (valued[c]) {
            continue;
        }
        auto values = reinterpret_cast<const ZelkString*>(sample.columns[c].getData());
        for (uint64_t row = 0; row < sample.count; row++) {
            if (values[row].getLength() != 0) {
                valued[c] = true;
                break;
            }
        }
    }
}

struct QuoteRule {
    std::vector<std::string> quotes;
    std::vector<std::string> escapes;
};

// Gives up guesses from the end of the ladder until the text fits.
void narrow(std::vector<PhysicalType>& ladder, const ZelkString& text) {
    while (ladder.size() > 1 && !BufferedCSVReader::tryCastValue(text.c_str(), text.getLength(), ladder.back())) {
        ladder.pop_back();
    }
}

// Makes the reader's errors quiet (or not) for a scope.
class QuietErrors {
public:
    QuietErrors(bool& flag, bool quiet) : flag(flag), saved(flag) { flag = quiet; }
    ~QuietErrors() { flag = saved; }

private:
    bool& flag;
    bool saved;
};

std::string numberedColumnName(uint64_t index, const std::string& prefix) { return prefix + std::to_string(index); }

// Where the table lies among the sampled rows: the longest run of rows with one count of at least two values
// (the earliest of equal runs), or, when no row has two values, the whole sample. The rows skipped before it
// are only those, from the start, with fewer values than the table: a row that could belong to it is never
// skipped, and reading reports it if its count is wrong.
struct TableShape {
    uint64_t num_cols = 0;
    uint64_t consistent_rows = 0;
    uint64_t first_row = 0;
};

TableShape findTable(const std::vector<uint64_t>& counts) {
    TableShape shape;
    for (uint64_t i = 0; i < counts.size();) {
        uint64_t end = i;
        while (end < counts.size() && counts[end] == counts[i]) {
            end++;
        }
        if (counts[i] >= 2 && end - i > shape.consistent_rows) {
            shape = {counts[i], end - i, i};
        }
        i = end;
    }
    if (shape.consistent_rows == 0) {
        shape = {counts.empty() ? uint64_t(0) : uint64_t(1), counts.size(), 0};
        return shape;
    }
    for (uint64_t i = 0; i < shape.first_row; i++) {
        if (counts[i] >= shape.num_cols) {
            shape.first_row = i;
            break;
        }
    }
    return shape;
}

} // namespace

std::vector<PhysicalType> BufferedCSVReader::sniffCSV(const std::vector<PhysicalType>& requestedTypes) {
    BufferedCSVReaderOptions initialOptions = options;
    std::vector<BufferedCSVReaderOptions> candidates;
    bool lineTooLong;
    {
        QuietErrors quiet(sniffing, true);
        lineTooLong = detectDialect(initialOptions, requestedTypes.size(), candidates);
    }
    if (lineTooLong) {
        fail(inFile(maximumLineSizeMessage()));
    }
    if (candidates.empty()) {
        ErrorHandler::errorNotImplemented("Error in file " + options.file_path +
                                          ": CSV options could not be auto-detected. Consider setting parser "
                                          "options manually.");
    }
    std::vector<std::vector<PhysicalType>> typeCandidates;
    std::vector<std::string> headerRow;
    detectCandidateTypes(candidates, typeCandidates, headerRow);
    detectHeader(typeCandidates, headerRow);
    return refineTypeDetection(requestedTypes, typeCandidates);
}

bool BufferedCSVReader::detectDialect(const BufferedCSVReaderOptions& initialOptions, uint64_t requestedColumns,
                                      std::vector<BufferedCSVReaderOptions>& candidates) {
    std::vector<QuoteRule> rules = {{{"\""}, {""}}, {{"\"", "'"}, {"\\"}}, {{""}, {""}}};
    if (initialOptions.has_quote) {
        for (auto& rule : rules) {
            rule.quotes = {initialOptions.quote};
        }
    }
    if (initialOptions.has_escape) {
        QuoteRule rule = rules[initialOptions.escape.empty() ? 0 : 1];
        rule.escapes = {initialOptions.escape};
        rules = {rule};
    }
    std::vector<std::string> delimiters;
    if (initialOptions.has_delimiter) {
        delimiters = {initialOptions.delimiter};
    } else {
        for (char delimiter : DETECTED_DELIMITERS) {
            delimiters.emplace_back(1, delimiter);
        }
    }

    uint64_t bestNumCols = 0;
    uint64_t bestConsistentRows = 0;
    uint64_t bestFirstRowOffset = 0;
    // Whether the best reading so far takes every sampled row as a row of its table.
    bool bestWhole = false;
    // The first reading with the requested number of columns that takes every sampled row so.
    std::optional<BufferedCSVReaderOptions> requestedWhole;
    bool lineTooLong = false;
    // A reading with double quotes parsed the sample: values it took as quoted are not split by another quote.
    bool doubleQuotesRead = false;
    for (auto& rule : rules) {
        for (auto& quote : rule.quotes) {
            for (auto& delimiter : delimiters) {
                for (auto& escape : rule.escapes) {
                    options = initialOptions;
                    options.delimiter = delimiter;
                    options.quote = quote;
                    options.escape = escape;
                    prepareComplexParser();
                    column_types.clear();
                    uint64_t sampleStart;
                    try {
                        jumpToBeginning(initialOptions.skip_rows, false);
                        sampleStart = buffer_offset + position;
                        row_column_counts.clear();
                        row_start_offsets.clear();
                        unquoted_double_quote = false;
                        DataChunk scratch;
                        std::string error;
                        if (!tryParseCSV(ParserMode::MODE_SNIFF_DIALECT, scratch, error)) {
                            continue;
                        }
                    } catch (const ParsingException& e) {
                        // A quote that never closes runs into the line-size limit: not this dialect. When no
                        // dialect is left, the limit is the file's fault.
                        lineTooLong |= std::string(e.what()).rfind(maximumLineSizeMessage(), 0) == 0;
                        continue;
                    }
                    if (options.quoteByte() == '"') {
                        doubleQuotesRead = true;
                    } else if (unquoted_double_quote && doubleQuotesRead) {
                        // This reading cuts quoted values apart (a delimiter or a line break inside them).
                        continue;
                    }
                    TableShape shape = findTable(row_column_counts);
                    const bool whole = shape.first_row == 0 && shape.consistent_rows == row_column_counts.size();
                    uint64_t firstRowOffset =
                        row_start_offsets.empty() ? sampleStart : row_start_offsets[shape.first_row];
                    bool moreValues = shape.consistent_rows > bestConsistentRows && shape.num_cols >= bestNumCols;
                    bool singleColumnBefore = bestNumCols < 2 && shape.num_cols > bestNumCols;
                    bool quoteIsNew = std::none_of(candidates.begin(), candidates.end(),
                                                   [&](auto& c) { return c.quote == options.quote; });
                    bool alternative = shape.consistent_rows >= 2 && shape.num_cols >= 2 && !candidates.empty() &&
                                       firstRowOffset <= bestFirstRowOffset && quoteIsNew;
                    if (whole && requestedColumns > 0 && shape.num_cols == requestedColumns && !requestedWhole) {
                        requestedWhole = options;
                        requestedWhole->num_cols = shape.num_cols;
                        requestedWhole->skip_rows = initialOptions.skip_rows;
                    }
                    if (!moreValues && !singleColumnBefore && !alternative) {
                        continue;
                    }
                    BufferedCSVReaderOptions candidate = options;
                    candidate.num_cols = shape.num_cols;
                    // The lines before the table, counted as the reader skips them: by line feeds.
                    candidate.skip_rows = initialOptions.skip_rows;
                    if (firstRowOffset > sampleStart) {
                        std::string prefix(firstRowOffset - sampleStart, '\0');
                        file_handle->read(prefix.data(), prefix.size(), sampleStart);
                        candidate.skip_rows += static_cast<uint64_t>(std::count(prefix.begin(), prefix.end(), '\n'));
                    }
                    if (moreValues || singleColumnBefore) {
                        bestNumCols = shape.num_cols;
                        bestConsistentRows = shape.consistent_rows;
                        bestFirstRowOffset = firstRowOffset;
                        bestWhole = whole;
                        candidates.clear();
                    }
                    candidates.push_back(candidate);
                }
            }
        }
    }
    options = initialOptions;
    // Given columns decide between readings that fit the sample: one that needs rows dropped or skipped to get
    // another number of columns gives way to one that has the given number in every row.
    if (requestedWhole && !bestWhole && bestNumCols != requestedColumns) {
        candidates = {*requestedWhole};
    }
    return candidates.empty() && lineTooLong;
}

void BufferedCSVReader::detectCandidateTypes(const std::vector<BufferedCSVReaderOptions>& candidates,
                                             std::vector<std::vector<PhysicalType>>& bestTypeCandidates,
                                             std::vector<std::string>& bestHeaderRow) {
    const BufferedCSVReaderOptions* best = nullptr;
    uint64_t bestNumCols = candidates.front().num_cols;
    uint64_t fewestStringColumns = bestNumCols + 1;
    for (uint64_t k = 0; k < candidates.size(); k++) {
        const auto& candidate = candidates[k];
        options = candidate;
        std::vector<std::vector<PhysicalType>> ladders(candidate.num_cols, TYPE_LADDER);
        column_types.assign(candidate.num_cols, PhysicalType::STRING);
        std::vector<std::string> headerRow;
        // The best dialect's errors are the file's; an alternative that fails is passed over quietly.
        QuietErrors quiet(sniffing, k > 0);
        try {
            jumpToBeginning(candidate.skip_rows, true);
            if (parse_chunk.count == 0) {
                continue;
            }
            for (uint64_t c = 0; c < candidate.num_cols; c++) {
                auto& value = reinterpret_cast<ZelkString*>(parse_chunk.columns[c].getData())[0];
                headerRow.push_back(value.getString());
                narrow(ladders[c], value);
            }
            initSampleChunk(column_types.size());
            parseCSV(ParserMode::MODE_SNIFF_TYPES);
        } catch (const ParsingException&) {
            if (k == 0) {
                throw;
            }
            continue;
        }
        std::vector<bool> valued(candidate.num_cols, false);
        if (parse_chunk.count > 0) {
            noteValues(parse_chunk, valued);
        } else {
            for (uint64_t c = 0; c < candidate.num_cols; c++) {
                valued[c] = !headerRow[c].empty();
            }
        }
        if (parse_chunk.count > 0) {
            // The first row decides the types only when it is the only one.
            ladders.assign(candidate.num_cols, TYPE_LADDER);
            for (uint64_t c = 0; c < candidate.num_cols; c++) {
                auto values = reinterpret_cast<ZelkString*>(parse_chunk.columns[c].getData());
                for (uint64_t row = 0; row < parse_chunk.count; row++) {
                    narrow(ladders[c], values[row]);
                }
            }
        }
        uint64_t stringColumns = 0;
        for (uint64_t c = 0; c < candidate.num_cols; c++) {
            stringColumns += !valued[c] || ladders[c].back() == PhysicalType::STRING ? 1 : 0;
        }
        if (stringColumns < fewestStringColumns &&
            static_cast<double>(candidate.num_cols) > static_cast<double>(bestNumCols) * 0.7) {
            best = &candidate;
            fewestStringColumns = stringColumns;
            bestTypeCandidates = std::move(ladders);
            bestHeaderRow = std::move(headerRow);
            sniffed_values = std::move(valued);
        }
    }
    if (!best) {
        ErrorHandler::errorNotImplemented("Error in file " + options.file_path +
                                          ": CSV options could not be auto-detected. Consider setting parser "
                                          "options manually.");
    }
    options = *best;
}

void BufferedCSVReader::detectHeader(const std::vector<std::vector<PhysicalType>>& bestTypeCandidates,
                                     const std::vector<std::string>& bestHeaderRow) {
    bool firstRowConsistent = true;
    for (uint64_t c = 0; c < bestTypeCandidates.size(); c++) {
        const std::string& text = bestHeaderRow[c];
        // A column of empty fields so far is text, whatever its ladder.
        const bool valued = c < sniffed_values.size() && sniffed_values[c];
        if (!tryCastValue(text.data(), text.size(), valued ? bestTypeCandidates[c].back() : PhysicalType::STRING)) {
            firstRowConsistent = false;
        }
    }
    options.header = options.has_header ? options.header : !firstRowConsistent;
    column_names.clear();
    if (!options.header) {
        for (uint64_t c = 0; c < options.num_cols; c++) {
            column_names.push_back(numberedColumnName(c, "column"));
        }
        return;
    }
    std::unordered_map<std::string, uint64_t> seen;
    for (uint64_t c = 0; c < options.num_cols; c++) {
        std::string name = bestHeaderRow[c].empty() ? numberedColumnName(c, "column") : bestHeaderRow[c];
        name = StringUtils::normalizeColumnName(name);
        while (seen.count(name) != 0) {
            uint64_t suffix = ++seen[name];
            name = name + "_" + std::to_string(suffix);
        }
        seen[name] = 0;
        column_names.push_back(name);
    }
}

std::vector<PhysicalType> BufferedCSVReader::refineTypeDetection(
    const std::vector<PhysicalType>& requestedTypes, std::vector<std::vector<PhysicalType>>& typeCandidates) {
    column_types.assign(options.num_cols, PhysicalType::STRING);
    if (!requestedTypes.empty()) {
        if (requestedTypes.size() != options.num_cols) {
            ErrorHandler::errorParsing("Error while determining column types: found " +
                                       std::to_string(options.num_cols) + " columns but expected " +
                                       std::to_string(requestedTypes.size()) + ".");
        }
        return requestedTypes;
    }
    if (options.all_varchar) {
        return column_types;
    }
    narrowTypes(typeCandidates);
    sniffed_ladders = typeCandidates;
    return typesOf(typeCandidates);
}

namespace {

// Whether every text of a sample column converts to type.
bool columnFits(const DataChunk& sample, uint64_t column, PhysicalType type) {
    auto values = reinterpret_cast<const ZelkString*>(sample.columns[column].getData());
    for (uint64_t row = 0; row < sample.count; row++) {
        if (!BufferedCSVReader::tryCastValue(values[row].c_str(), values[row].getLength(), type)) {
            return false;
        }
    }
    return true;
}

// Gives up guesses from the end of each column's ladder while fits(column, place of the guess) says no.
template <class Fits> void narrowLadders(std::vector<std::vector<PhysicalType>>& typeCandidates, Fits&& fits) {
    for (uint64_t c = 0; c < typeCandidates.size(); c++) {
        auto& ladder = typeCandidates[c];
        while (ladder.size() > 1 && !fits(c, ladder.size() - 1)) {
            ladder.pop_back();
        }
    }
}

// Narrows until every whole sample column fits.
void narrowBySample(const DataChunk& sample, std::vector<std::vector<PhysicalType>>& typeCandidates) {
    narrowLadders(typeCandidates, [&](uint64_t c, uint64_t place) {
        return c >= sample.columnCount() || columnFits(sample, c, typeCandidates[c][place]);
    });
}

// One sample taken at a jump: its rows and, per column, the highest place of the ladders as they stood before
// the jumps whose type fits every row (0: none above STRING). Places above it are known not to fit.
struct JumpSample {
    bool taken = false;
    DataChunk rows;
    std::vector<uint64_t> best_fit;
};

} // namespace

void BufferedCSVReader::sampleTypes() {
    column_types.assign(options.num_cols, PhysicalType::STRING);
    sniffed_ladders.assign(options.num_cols, TYPE_LADDER);
    sniffed_values.assign(options.num_cols, false);
    narrowTypes(sniffed_ladders);
}

std::vector<PhysicalType> BufferedCSVReader::agreedTypes(const std::vector<const BufferedCSVReader*>& readers) {
    std::vector<PhysicalType> types;
    const uint64_t columns = readers.front()->sniffed_ladders.size();
    for (uint64_t c = 0; c < columns; c++) {
        // Every ladder is a prefix of the same ladder: the shortest is the type that every file's values fit.
        uint64_t place = TYPE_LADDER.size();
        bool valued = false;
        for (const BufferedCSVReader* reader : readers) {
            place = std::min<uint64_t>(place, reader->sniffed_ladders[c].size());
            valued = valued || reader->sniffed_values[c];
        }
        types.push_back(valued ? TYPE_LADDER[place - 1] : PhysicalType::STRING);
    }
    return types;
}

std::vector<PhysicalType> BufferedCSVReader::typesOf(const std::vector<std::vector<PhysicalType>>& ladders) const {
    std::vector<PhysicalType> result;
    for (uint64_t c = 0; c < ladders.size(); c++) {
        const bool valued = c < sniffed_values.size() && sniffed_values[c];
        result.push_back(valued ? ladders[c].back() : PhysicalType::STRING);
    }
    return result;
}

bool BufferedCSVReader::readJumpSample(uint64_t target) {
    QuietErrors quiet(sniffing, true);
    try {
        file_handle->seek(target);
        resetBuffer();
        bytes_left = UINT64_MAX;
        at_end_of_file = false;
        byte_order_mark_checked = true;
        skipLines(1);
        initSampleChunk(column_types.size());
        DataChunk scratch;
        std::string error;
        return tryParseCSV(ParserMode::MODE_SNIFF_TYPES, scratch, error);
    } catch (const ParsingException&) {
        return false;
    }
}

void BufferedCSVReader::narrowTypes(std::vector<std::vector<PhysicalType>>& typeCandidates) {
    // Samples follow each other from the start of the table, so far as the file is read through.
    jumpToBeginning(options.skip_rows, options.header);
    uint64_t dataStart = buffer_offset + position;
    bool jump = false;
    for (uint64_t sample = 0; sample < options.sample_chunks; sample++) {
        initSampleChunk(column_types.size());
        DataChunk scratch;
        std::string error;
        if (!tryParseCSV(ParserMode::MODE_SNIFF_TYPES, scratch, error)) {
            // The read reports it with its line.
            return;
        }
        narrowBySample(parse_chunk, typeCandidates);
        noteValues(parse_chunk, sniffed_values);
        if (at_end_of_file) {
            return;
        }
        if (sample == 0) {
            // A large file is sampled at places spread over it instead. A jump lands on a line start, which is
            // a record start only while no value spans lines; samples that still come out wrong are dropped.
            uint64_t sampleBytes = buffer_offset + position - dataStart;
            jump = file_handle->onDiskFile() && file_handle->canSeek() && !quoted_newline_seen && sampleBytes > 0 &&
                   static_cast<double>(file_size - dataStart) / static_cast<double>(sampleBytes) >=
                       static_cast<double>(options.sample_chunks);
            if (jump) {
                break;
            }
        }
    }
    if (!jump) {
        return;
    }

    // Each jump sample starts from a fresh buffer at its own place, so the samples are read on several threads,
    // each with its own reader. Narrowing then takes them in order, as one reader taking them one after another
    // would: a place a sample's walk down the ladder did not reach is tried on its rows then.
    std::vector<JumpSample> samples(options.sample_chunks);
    const std::vector<std::vector<PhysicalType>> ladders = typeCandidates;
    std::atomic<uint64_t> next{1};
    auto takeSamples = [&](BufferedCSVReader& reader, const std::atomic<bool>& failed) {
        for (uint64_t sample = next.fetch_add(1); sample < samples.size() && !failed.load(std::memory_order_relaxed);
             sample = next.fetch_add(1)) {
            uint64_t target = dataStart + sample * ((file_size - dataStart) / options.sample_chunks);
            if (!reader.readJumpSample(target)) {
                continue;
            }
            JumpSample& taken = samples[sample];
            taken.rows = std::move(reader.parse_chunk);
            taken.best_fit.assign(ladders.size(), 0);
            for (uint64_t c = 0; c < ladders.size(); c++) {
                uint64_t place = ladders[c].size() - 1;
                while (place > 0 && !columnFits(taken.rows, c, ladders[c][place])) {
                    place--;
                }
                taken.best_fit[c] = place;
            }
            taken.taken = true;
        }
    };
    const uint64_t threads = std::clamp<uint64_t>(options.sample_threads, 1, (samples.size() + 7) / 8);
    std::atomic<uint64_t> helper{0};
    runOnThreads(threads, [&](const std::atomic<bool>& failed) {
        if (helper.fetch_add(1) == 0) {
            takeSamples(*this, failed);
            return;
        }
        BufferedCSVReaderOptions own = options;
        own.auto_detect = false;
        own.skip_rows = 0;
        own.header = false;
        BufferedCSVReader reader(file_system, allocator, own, column_types);
        takeSamples(reader, failed);
    });
    for (const JumpSample& sample : samples) {
        if (!sample.taken) {
            continue;
        }
        noteValues(sample.rows, sniffed_values);
        narrowLadders(typeCandidates, [&](uint64_t c, uint64_t place) {
            return place == sample.best_fit[c] ||
                   (place < sample.best_fit[c] && columnFits(sample.rows, c, typeCandidates[c][place]));
        });
    }
}

} // namespace zelkor
