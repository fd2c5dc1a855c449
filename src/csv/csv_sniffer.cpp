#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "core/error_handler.hpp"
#include "core/string_util.hpp"
#include "csv/buffered_csv_reader.hpp"

namespace zelkor {

namespace {

// The type ladder of a column: the last entry is the current guess; STRING is never given up.
const std::vector<PhysicalType> TYPE_LADDER = {PhysicalType::STRING, PhysicalType::DOUBLE, PhysicalType::BIGINT};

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
    {
        QuietErrors quiet(sniffing, true);
        detectDialect(initialOptions, candidates);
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

void BufferedCSVReader::detectDialect(const BufferedCSVReaderOptions& initialOptions,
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
    std::vector<std::string> delimiters = {",", "|", ";", "\t"};
    if (initialOptions.has_delimiter) {
        delimiters = {initialOptions.delimiter};
    }

    uint64_t bestNumCols = 0;
    uint64_t bestConsistentRows = 0;
    uint64_t bestFirstRowOffset = 0;
    for (auto& rule : rules) {
        for (auto& quote : rule.quotes) {
            for (auto& delimiter : delimiters) {
                for (auto& escape : rule.escapes) {
                    options = initialOptions;
                    options.delimiter = delimiter;
                    options.quote = quote;
                    options.escape = escape;
                    column_types.clear();
                    uint64_t sampleStart;
                    try {
                        jumpToBeginning(initialOptions.skip_rows, false);
                        sampleStart = buffer_offset + position;
                        row_column_counts.clear();
                        row_start_offsets.clear();
                        DataChunk scratch;
                        std::string error;
                        if (!tryParseCSV(ParserMode::MODE_SNIFF_DIALECT, scratch, error)) {
                            continue;
                        }
                    } catch (const ParsingException&) {
                        // A quote that never closes runs into the line-size limit: not this dialect.
                        continue;
                    }
                    TableShape shape = findTable(row_column_counts);
                    uint64_t firstRowOffset =
                        row_start_offsets.empty() ? sampleStart : row_start_offsets[shape.first_row];
                    bool moreValues = shape.consistent_rows > bestConsistentRows && shape.num_cols >= bestNumCols;
                    bool singleColumnBefore = bestNumCols < 2 && shape.num_cols > bestNumCols;
                    bool quoteIsNew = std::none_of(candidates.begin(), candidates.end(),
                                                   [&](auto& c) { return c.quote == options.quote; });
                    bool alternative = shape.consistent_rows >= 2 && shape.num_cols >= 2 && !candidates.empty() &&
                                       firstRowOffset <= bestFirstRowOffset && quoteIsNew;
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
                        candidates.clear();
                    }
                    candidates.push_back(candidate);
                }
            }
        }
    }
    options = initialOptions;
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
            initParseChunk(column_types.size());
            parseCSV(ParserMode::MODE_SNIFF_TYPES);
        } catch (const ParsingException&) {
            if (k == 0) {
                throw;
            }
            continue;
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
        uint64_t stringColumns = static_cast<uint64_t>(std::count_if(
            ladders.begin(), ladders.end(), [](auto& ladder) { return ladder.back() == PhysicalType::STRING; }));
        if (stringColumns < fewestStringColumns &&
            static_cast<double>(candidate.num_cols) > static_cast<double>(bestNumCols) * 0.7) {
            best = &candidate;
            fewestStringColumns = stringColumns;
            bestTypeCandidates = std::move(ladders);
            bestHeaderRow = std::move(headerRow);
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
        if (!tryCastValue(text.data(), text.size(), bestTypeCandidates[c].back())) {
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
    std::vector<PhysicalType> result;
    for (auto& ladder : typeCandidates) {
        result.push_back(ladder.back());
    }
    return result;
}

void BufferedCSVReader::narrowTypes(std::vector<std::vector<PhysicalType>>& typeCandidates) {
    auto narrowSample = [&]() {
        for (uint64_t c = 0; c < parse_chunk.columnCount(); c++) {
            auto values = reinterpret_cast<ZelkString*>(parse_chunk.columns[c].getData());
            auto& ladder = typeCandidates[c];
            while (ladder.size() > 1) {
                PhysicalType guess = ladder.back();
                bool fits = true;
                for (uint64_t row = 0; row < parse_chunk.count && fits; row++) {
                    fits = tryCastValue(values[row].c_str(), values[row].getLength(), guess);
                }
                if (fits) {
                    break;
                }
                ladder.pop_back();
            }
        }
    };

    // Samples follow each other from the start of the table, so far as the file is read through.
    jumpToBeginning(options.skip_rows, options.header);
    uint64_t dataStart = buffer_offset + position;
    bool jump = false;
    for (uint64_t sample = 0; sample < options.sample_chunks; sample++) {
        initParseChunk(column_types.size());
        DataChunk scratch;
        std::string error;
        if (!tryParseCSV(ParserMode::MODE_SNIFF_TYPES, scratch, error)) {
            // The read reports it with its line.
            return;
        }
        narrowSample();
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
    for (uint64_t sample = 1; sample < options.sample_chunks; sample++) {
        uint64_t target = dataStart + sample * ((file_size - dataStart) / options.sample_chunks);
        QuietErrors quiet(sniffing, true);
        try {
            file_handle->seek(target);
            resetBuffer();
            bytes_left = UINT64_MAX;
            at_end_of_file = false;
            byte_order_mark_checked = true;
            skipLines(1);
            initParseChunk(column_types.size());
            DataChunk scratch;
            std::string error;
            if (!tryParseCSV(ParserMode::MODE_SNIFF_TYPES, scratch, error)) {
                continue;
            }
        } catch (const ParsingException&) {
            continue;
        }
        narrowSample();
    }
}

} // namespace zelkor
