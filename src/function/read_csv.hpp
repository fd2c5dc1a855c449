#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/data_chunk.hpp"
#include "csv/buffered_csv_reader.hpp"
#include "function/function.hpp"
#include "storage/files/input_files.hpp"

namespace zelkor {

class FunctionRegister;

// One work unit: a whole file (offsets 0, 0) or the rows of one stretch of a large file. A split file is cut at
// fixed offsets, whatever its bytes. The first unit's rows start at its start_offset (behind the header); each
// unit ends with the first row whose line break lies at or after the next unit's start_offset, and the next
// unit's rows start behind it. So every row belongs to exactly one unit; where a unit's first row starts is
// only known once the unit before is read, and is guessed until then (see SplitReadChain).
struct CSVReadUnit {
    uint64_t file_index;
    uint64_t start_offset;
    // The last byte of the unit's stretch (the next unit's start_offset - 1); 0: the end of the file.
    uint64_t end_offset;
    // Lines before start_offset, for messages (the first unit of a split file and whole files only).
    uint64_t first_line;
    // A unit of a split file: plain rows, no lines skipped and no header.
    bool split;
    // Its number among the units.
    uint64_t index = 0;
};

// The units of a split file are read at once, each from a guessed first row: the first line break at or after
// its start_offset, as if it lay outside quotes. Units are checked in order: a unit's guess holds when it is
// where the unit before (itself checked) ended; then its rows are handed on. Until then they are held here, and
// a unit whose guess was wrong, or whose read failed, is read again from where it really starts (and only then
// may its error stand), by the task that finds it out. Rows are thus never lost, doubled or invented, and an
// error in the file is reported for the first bad row, with its line number.
class SplitReadChain {
public:
    struct Result {
        bool read = false;
        // The guessed read raised an error or gave up.
        bool failed = false;
        // Where the guessed read began, the offset just past its last row, and the lines it read (rows and
        // blank lines, as a reader counts them for messages).
        uint64_t start = 0;
        uint64_t end = 0;
        uint64_t lines = 0;
        std::vector<std::unique_ptr<DataChunk>> chunks;
    };
    // A unit to read again: from `start`, its rows numbered from the line after `firstLine`.
    struct Reread {
        uint64_t unit = UINT64_MAX;
        uint64_t start = 0;
        uint64_t firstLine = 0;
    };

    // For a file whose first unit starts at `dataStart`, `dataStartLine` lines in.
    void reset(uint64_t units, uint64_t dataStart, uint64_t dataStartLine);
    // Records a unit's read, then checks units in order as far as they are read: the held rows of every unit
    // found right become ready. A unit found wrong is returned for reading again, and nothing further is checked
    // until `settle` gives its end and rows; unit UINT64_MAX when none.
    Reread record(uint64_t unit, Result result);
    Reread settle(uint64_t unit, uint64_t end, uint64_t lines, std::vector<std::unique_ptr<DataChunk>> rows);
    // A ready chunk, for any task to hand on (so that a long run of units found right at once is shared out);
    // null when none is ready. A task ends only once none is, and rows become ready only in record and settle,
    // so every ready chunk is taken by a task still running.
    std::unique_ptr<DataChunk> take();

private:
    Reread advance();
    // Moves the chunks to `ready` (the lock held).
    void makeReady(std::vector<std::unique_ptr<DataChunk>>& chunks);

    std::mutex mutex;
    std::vector<Result> results;
    std::vector<std::unique_ptr<DataChunk>> ready;
    // ready's size, read without the lock: most calls of take() find nothing and need not wait for it.
    std::atomic<uint64_t> readyCount{0};
    // Units before it are checked; the offset the next one must start at and the lines before it.
    uint64_t frontier = 0;
    uint64_t frontierStart = 0;
    uint64_t frontierLine = 0;
    bool rereading = false;
};

// Bind data of "&read_csv": the files, the options that detection settled on the first file, and the work
// units, handed out by an atomic counter.
class ReadCSVData : public FunctionData {
public:
    // Builds the units on the first call (a large single file is cut at fixed offsets when `threads` is above 1);
    // later calls give the same number.
    uint64_t getMaxThread(uint64_t threads = 1);
    // Sets `unit` to the next unit; false once every unit is taken.
    bool getNextFileToRead(CSVReadUnit& unit);

    // The files, held from the bind on; every reader of them opens them through it (file_system).
    std::unique_ptr<InputFiles> inputs;
    std::vector<std::string> files;
    BufferedCSVReaderOptions options;
    std::vector<uint64_t> column_ids;
    std::vector<LogicalTypeId> types;
    std::unique_ptr<BufferedCSVReader> reader;
    std::atomic<uint64_t> next_unit{0};
    std::vector<CSVReadUnit> units;
    bool units_built = false;
    SplitReadChain chain;
    // A single file this large is split when several workers read it; its units hold about unit_lines rows
    // (unit_bytes, when set, gives their size in bytes instead).
    uint64_t split_size = 104857600;
    uint64_t unit_lines = 4096;
    uint64_t unit_bytes = 0;
    std::string extension = ".csv";
    FileSystem* file_system = nullptr;
    Allocator* allocator = nullptr;
    // Detection found no row in any file: each is empty or a header alone.
    bool holds_no_rows = false;

    // Per column of the files: why detection made it text (textCauses in read_csv.cpp), or empty.
    std::vector<std::string> text_causes;

    bool readsNoRows() const override { return holds_no_rows; }
    std::string textCause(uint64_t output) const override {
        return output < column_ids.size() && column_ids[output] < text_causes.size() ? text_causes[column_ids[output]]
                                                                                     : std::string();
    }
};

// "&read_csv(path; options; columns)": the rows of one or many CSV files, as a rule's source.
class ReadCsvFunc : public FunctionGenerator {
public:
    std::string getName() const override { return "&read_csv"; }
    std::shared_ptr<Function> createFunction(const std::vector<LogicalType>& arguments) override;
    static void registerFunction(FunctionRegister& functions);
};

// The "columns" text "A: INTEGER; B : STRING" as names and types; an unknown type raises
// "Error type T is UNKNOWN.".
void parseCsvColumns(const std::string& text, std::vector<std::string>& names, std::vector<LogicalTypeId>& types);

} // namespace zelkor
