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

std::vector<LogicalTypeId> typesOf(const std::vector<CSVColumnGuess>& guesses) {
    std::vector<LogicalTypeId> types;
    for (const CSVColumnGuess& guess : guesses) {
        types.push_back(guess.type());
    }
    return types;
}

struct QuoteRule {
    std::vector<std::string> quotes;
    std::vector<std::string> escapes;
};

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
// (the earliest of equal runs), or, when no row has two values, the whole sample. Malformed rows
// (BufferedCSVReader::MALFORMED_ROW) neither end a run nor count in it: a dialect is judged by the rows it
// reads. The rows skipped before the table are only those, from the start, with fewer values than the table: a
// row that could belong to it (a malformed one too) is never skipped, and reading reports it if it is wrong.
struct TableShape {
    uint64_t num_cols = 0;
    uint64_t consistent_rows = 0;
    uint64_t first_row = 0;
    uint64_t malformed_rows = 0;
};

TableShape findTable(const std::vector<uint64_t>& counts) {
    constexpr uint64_t MALFORMED = BufferedCSVReader::MALFORMED_ROW;
    TableShape shape;
    const uint64_t malformed = static_cast<uint64_t>(std::count(counts.begin(), counts.end(), MALFORMED));
    for (uint64_t i = 0; i < counts.size();) {
        if (counts[i] == MALFORMED) {
            i++;
            continue;
        }
        uint64_t end = i;
        uint64_t rows = 0;
        while (end < counts.size() && (counts[end] == counts[i] || counts[end] == MALFORMED)) {
            rows += counts[end] == counts[i] ? 1 : 0;
            end++;
        }
        if (counts[i] >= 2 && rows > shape.consistent_rows) {
            shape = {counts[i], rows, i, malformed};
        }
        i = end;
    }
    if (shape.consistent_rows == 0) {
        shape = {counts.empty() ? uint64_t(0) : uint64_t(1), counts.size() - malformed, 0, malformed};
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

// Whether a reading with malformed rows is still a reading of the file: a table of two columns or more that
// holds at least half the sampled rows from its first on (a header and one malformed row too). One malformed
// line then does not make the file one column, and the read refuses that line; a reading that breaks on most
// lines is none.
bool readsDespiteMalformedRows(const TableShape& shape, uint64_t rows) {
    return shape.num_cols >= 2 && shape.consistent_rows * 2 >= rows - shape.first_row;
}

} // namespace

void BufferedCSVReader::noteSample(std::vector<CSVColumnGuess>& guesses, bool firstRowApart) const {
    const uint64_t apart = firstRowApart && parse_chunk.count > 0 ? 1 : 0;
    // Every row of a type sample has its place; a chunk read otherwise has none.
    const bool placed = sample_row_offsets.size() == parse_chunk.count;
    for (uint64_t c = 0; c < guesses.size() && c < parse_chunk.columnCount(); c++) {
        const auto texts = reinterpret_cast<const ZelkString*>(parse_chunk.columns[c].getData());
        if (apart) {
            guesses[c].note(texts[0].c_str(), texts[0].getLength());
        }
        guesses[c].note(texts + apart, parse_chunk.count - apart, placed ? sample_row_offsets.data() + apart : nullptr,
                        placed && sample_lines_known ? sample_row_lines.data() + apart : nullptr);
    }
}

std::vector<LogicalTypeId> BufferedCSVReader::sniffCSV(const std::vector<LogicalTypeId>& requestedTypes) {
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
    if (candidates.empty() && holds_no_line) {
        // Nothing to detect: the read gives no rows, of the given columns or (none given) of those asked for.
        options = initialOptions;
        holds_no_row = true;
        return requestedTypes;
    }
    if (candidates.empty()) {
        ErrorHandler::errorParsing("Error in file " + options.file_path +
                                   ": CSV options could not be auto-detected. Consider setting parser options "
                                   "manually.");
    }
    std::vector<CSVColumnGuess> guesses;
    std::vector<std::string> headerRow;
    const bool guessedFromRows = detectCandidateTypes(candidates, guesses, headerRow);
    detectHeader(guesses, headerRow, requestedTypes, guessedFromRows);
    // The file's first line is its only one (after those skipped): as its header, the read gives no row.
    holds_no_row = !guessedFromRows && options.header;
    return refineTypeDetection(requestedTypes, guesses);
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
    // Every trial reads the same bytes: one that reads no row finds the file empty (or of blank lines only).
    holds_no_line = true;
    // A reading with double quotes parsed the sample (but for a few malformed rows) and took values as quoted:
    // they are not read by another quote, which would split them or keep their quotes.
    bool doubleQuotesRead = false;
    // Per delimiter: a quote broke rows of its reading while quoting no value as a whole there. Such quotes are
    // text (`"Red" wine glass`), so a reading that quotes nothing gives way to the one without a quote, which
    // reads the same sample and keeps them as text past it too.
    std::vector<bool> quotesAreText(delimiters.size(), false);
    for (auto& rule : rules) {
        for (auto& quote : rule.quotes) {
            for (uint64_t d = 0; d < delimiters.size(); d++) {
                const std::string& delimiter = delimiters[d];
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
                        quoted_value_read = false;
                        DataChunk scratch;
                        std::string error;
                        const bool parsed = tryParseCSV(ParserMode::MODE_SNIFF_DIALECT, scratch, error);
                        holds_no_line = holds_no_line && parsed && row_column_counts.empty();
                        if (!parsed) {
                            continue;
                        }
                    } catch (const ParsingException& e) {
                        holds_no_line = false;
                        // A quote that never closes runs into the line-size limit: not this dialect. When no
                        // dialect is left, the limit is the file's fault.
                        lineTooLong |= std::string(e.what()).rfind(maximumLineSizeMessage(), 0) == 0;
                        continue;
                    }
                    TableShape shape = findTable(row_column_counts);
                    const bool malformed = shape.malformed_rows > 0;
                    // A quote the user gave is the dialect's: its broken rows are refused with their lines.
                    if (!initialOptions.has_quote && !options.quote.empty() && !quoted_value_read) {
                        if (malformed) {
                            quotesAreText[d] = true;
                            continue;
                        }
                        if (quotesAreText[d]) {
                            continue;
                        }
                    }
                    if (malformed && !readsDespiteMalformedRows(shape, row_column_counts.size())) {
                        continue;
                    }
                    if (options.quoteByte() == '"') {
                        doubleQuotesRead = doubleQuotesRead || quoted_value_read;
                    } else if (unquoted_double_quote && doubleQuotesRead) {
                        // This reading cuts quoted values apart (a delimiter or a line break inside them).
                        continue;
                    }
                    const bool whole = shape.first_row == 0 && shape.consistent_rows == row_column_counts.size();
                    uint64_t firstRowOffset =
                        row_start_offsets.empty() ? sampleStart : row_start_offsets[shape.first_row];
                    bool moreValues = shape.consistent_rows > bestConsistentRows && shape.num_cols >= bestNumCols;
                    bool singleColumnBefore = bestNumCols < 2 && shape.num_cols > bestNumCols;
                    bool quoteIsNew = std::none_of(candidates.begin(), candidates.end(),
                                                   [&](auto& c) { return c.quote == options.quote; });
                    // A reading with malformed rows only ever wins on its counts: as an alternative, its type
                    // sample would fail on them and drop it.
                    bool alternative = !malformed && shape.consistent_rows >= 2 && shape.num_cols >= 2 &&
                                       !candidates.empty() && firstRowOffset <= bestFirstRowOffset && quoteIsNew;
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
                    if (buffer && firstRowOffset > sampleStart && sampleStart >= buffer_offset &&
                        firstRowOffset <= buffer_offset + buffer_length) {
                        // Counted in the bytes the trial parsed, which the buffer still holds: the file may have
                        // been rewritten since the trial that read them.
                        const uint8_t* prefix = buffer->get() + (sampleStart - buffer_offset);
                        candidate.skip_rows += static_cast<uint64_t>(
                            std::count(prefix, prefix + (firstRowOffset - sampleStart), static_cast<uint8_t>('\n')));
                    } else if (firstRowOffset > sampleStart) {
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

bool BufferedCSVReader::detectCandidateTypes(const std::vector<BufferedCSVReaderOptions>& candidates,
                                             std::vector<CSVColumnGuess>& bestGuesses,
                                             std::vector<std::string>& bestHeaderRow) {
    const BufferedCSVReaderOptions* best = nullptr;
    bool bestFromRows = false;
    uint64_t bestNumCols = candidates.front().num_cols;
    uint64_t fewestStringColumns = bestNumCols + 1;
    for (uint64_t k = 0; k < candidates.size(); k++) {
        const auto& candidate = candidates[k];
        options = candidate;
        std::vector<CSVColumnGuess> guesses(candidate.num_cols);
        column_types.assign(candidate.num_cols, LogicalTypeId::STRING);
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
                guesses[c].note(value.c_str(), value.getLength());
            }
            initSampleChunk(column_types.size());
            parseCSV(ParserMode::MODE_SNIFF_TYPES);
        } catch (const ParsingException&) {
            if (k == 0) {
                throw;
            }
            continue;
        }
        const bool fromRows = parse_chunk.count > 0;
        if (fromRows) {
            // The first row decides the types only when it is the only one.
            guesses.assign(candidate.num_cols, CSVColumnGuess{});
            noteSample(guesses);
        }
        uint64_t stringColumns = 0;
        for (const CSVColumnGuess& guess : guesses) {
            stringColumns += guess.type() == LogicalTypeId::STRING ? 1 : 0;
        }
        if (stringColumns < fewestStringColumns &&
            static_cast<double>(candidate.num_cols) > static_cast<double>(bestNumCols) * 0.7) {
            best = &candidate;
            fewestStringColumns = stringColumns;
            bestGuesses = std::move(guesses);
            bestHeaderRow = std::move(headerRow);
            bestFromRows = fromRows;
        }
    }
    if (!best) {
        ErrorHandler::errorParsing("Error in file " + options.file_path +
                                   ": CSV options could not be auto-detected. Consider setting parser options "
                                   "manually.");
    }
    options = *best;
    return bestFromRows;
}

void BufferedCSVReader::detectHeader(const std::vector<CSVColumnGuess>& bestGuesses,
                                     const std::vector<std::string>& bestHeaderRow,
                                     const std::vector<LogicalTypeId>& requestedTypes, bool guessedFromRows) {
    // Detection reads booleans, dates and timestamps as texts: for such a column the kind of its texts, and the
    // type `columns=` gives, tell a header ("B" over "true" and "false") from a row. A column that detection
    // gives a number type is judged by that type alone, so that a given type narrower than the values refuses
    // a first row it cannot hold rather than drop it as a header; so is a first row of the kind of the rows after
    // it (a timestamp over dates given DATE). A first row alone is judged by the given type: it is its own kind.
    const bool given = requestedTypes.size() == bestGuesses.size();
    // A line alone of names is a header over no rows, as the file of an empty answer is: each value a text of no
    // other kind that starts as a name does (a letter or "_"), not a number or digits too long for one.
    bool namesAlone = !guessedFromRows;
    for (uint64_t c = 0; c < bestGuesses.size() && namesAlone; c++) {
        const std::string& text = bestHeaderRow[c];
        const auto first = static_cast<unsigned char>(text.empty() ? '\0' : text[0]);
        const bool letter = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || first >= 0x80;
        namesAlone = bestGuesses[c].plainText() && (letter || first == '_');
    }
    bool firstRowConsistent = !namesAlone;
    for (uint64_t c = 0; c < bestGuesses.size(); c++) {
        const std::string& text = bestHeaderRow[c];
        const LogicalTypeId guess = bestGuesses[c].type();
        if (!tryCastValue(text.data(), text.size(), guess) ||
            (guess == LogicalTypeId::STRING && bestGuesses[c].differsInKind(text.data(), text.size())) ||
            (given && guess == LogicalTypeId::STRING && !(guessedFromRows && bestGuesses[c].sharesKind(text.data(), text.size())) &&
             !fitsGivenType(text.data(), text.size(), requestedTypes[c]))) {
            firstRowConsistent = false;
        }
    }
    options.header = options.has_header ? options.header : !firstRowConsistent;
    header_over_no_rows = !options.has_header && namesAlone;
    first_row = bestHeaderRow;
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

std::vector<LogicalTypeId> BufferedCSVReader::refineTypeDetection(const std::vector<LogicalTypeId>& requestedTypes,
                                                                  std::vector<CSVColumnGuess>& guesses) {
    column_types.assign(options.num_cols, LogicalTypeId::STRING);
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
    if (options.header) {
        // A file of one line had its guesses made from that line, which as a header holds no value; otherwise
        // they came from the rows after the header, which the first sample reads again.
        guesses.assign(options.num_cols, CSVColumnGuess{});
    }
    narrowTypes(guesses);
    sniffed_guesses = guesses;
    return typesOf(guesses);
}

namespace {

// One sample taken at a jump, and what its values alone tell of each column.
struct JumpSample {
    bool taken = false;
    std::vector<CSVColumnGuess> guesses;
};

} // namespace

void BufferedCSVReader::sampleTypes() {
    // Sampled after the rows were read, the file is read again from its start: with the lines written since.
    end_found_after = UINT64_MAX;
    column_types.assign(options.num_cols, LogicalTypeId::STRING);
    sniffed_guesses.assign(options.num_cols, CSVColumnGuess{});
    narrowTypes(sniffed_guesses);
}

std::vector<LogicalTypeId> BufferedCSVReader::agreedTypes(const std::vector<std::vector<CSVColumnGuess>>& files) {
    // The type that every file's values fit.
    std::vector<CSVColumnGuess> guesses = files.front();
    for (const std::vector<CSVColumnGuess>& file : files) {
        for (uint64_t c = 0; c < guesses.size(); c++) {
            guesses[c].meet(file[c]);
        }
    }
    return typesOf(guesses);
}

bool BufferedCSVReader::readJumpSample(uint64_t target) {
    QuietErrors quiet(sniffing, true);
    try {
        file_handle->seek(target);
        resetBuffer();
        bytes_left = UINT64_MAX;
        at_end_of_file = false;
        byte_order_mark_checked = true;
        sample_lines_known = false;
        skipLines(1);
        initSampleChunk(column_types.size());
        DataChunk scratch;
        std::string error;
        return tryParseCSV(ParserMode::MODE_SNIFF_TYPES, scratch, error);
    } catch (const ParsingException&) {
        return false;
    }
}

void BufferedCSVReader::narrowTypes(std::vector<CSVColumnGuess>& guesses) {
    for (CSVColumnGuess& guess : guesses) {
        guess.keepTypesOnly();
    }
    sampleTypesOver(guesses);
    for (uint64_t c = 0; c < guesses.size(); c++) {
        CSVColumnGuess& guess = guesses[c];
        if (!guess.number_noted) {
            continue;
        }
        // A first row read as a row only because the column is text is named only when no other value made it so.
        if (guess.text_value.empty() && !options.header && c < first_row.size()) {
            guess.note(&first_row[c], table_start_line);
        }
        if (!guess.text_value.empty() && guess.text_line == UINT64_MAX && guess.text_offset != UINT64_MAX) {
            // Found in a sample taken at a jump: its line is counted once here.
            guess.text_line = lineAt(guess.text_offset);
        }
    }
}

void BufferedCSVReader::sampleTypesOver(std::vector<CSVColumnGuess>& guesses) {
    sample_lines_known = true;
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
        // Without a header the first row is a row, which may be a header among text columns.
        noteSample(guesses, sample == 0 && !options.header);
        if (at_end_of_file) {
            return;
        }
        if (sample == 0) {
            // A large file is sampled at places spread over it instead. A jump lands on a line start, which is
            // a record start only while no value spans lines; samples that still come out wrong are dropped. A
            // file whose listed length ends before the sample did (one the system makes as it is read, which
            // lists 0) is sampled from its start only.
            uint64_t sampleBytes = buffer_offset + position - dataStart;
            jump = file_handle->onDiskFile() && file_handle->canSeek() && !quoted_newline_seen && sampleBytes > 0 &&
                   file_size > dataStart &&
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
    // each with its own reader, and narrow a guess of their own; the guesses then meet, in any order.
    std::vector<JumpSample> samples(options.sample_chunks);
    std::atomic<uint64_t> next{1};
    auto takeSamples = [&](BufferedCSVReader& reader, const std::atomic<bool>& failed) {
        for (uint64_t sample = next.fetch_add(1); sample < samples.size() && !failed.load(std::memory_order_relaxed);
             sample = next.fetch_add(1)) {
            uint64_t target = dataStart + sample * ((file_size - dataStart) / options.sample_chunks);
            if (!reader.readJumpSample(target)) {
                continue;
            }
            JumpSample& taken = samples[sample];
            // Starting from the guesses of the first sample spares the tests they already failed.
            taken.guesses = guesses;
            reader.noteSample(taken.guesses);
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
        for (uint64_t c = 0; c < guesses.size(); c++) {
            guesses[c].meet(sample.guesses[c]);
        }
    }
}

} // namespace zelkor
