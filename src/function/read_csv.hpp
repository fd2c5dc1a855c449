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

namespace zelkor {

class FunctionRegister;

// One work unit: a whole file (offsets 0, 0) or the rows of one byte range of a large file.
struct CSVReadUnit {
    uint64_t file_index;
    uint64_t start_offset;
    // The byte that ends the unit's last row; 0: the end of the file.
    uint64_t end_offset;
    // Lines before start_offset, for messages.
    uint64_t first_line;
    // A range of a split file: its rows only, no lines skipped and no header.
    bool split;
};

// Bind data of "&read_csv": the files, the options that detection settled on the first file, and the work
// units, handed out by an atomic counter.
class ReadCSVData : public FunctionData {
public:
    // Builds the units on the first call (a large file is cut for several threads, the cuts found on up to
    // `threads` threads); later calls give the same number.
    uint64_t getMaxThread(uint64_t threads = 1);
    // Sets `unit` to the next unit; false once every unit is taken.
    bool getNextFileToRead(CSVReadUnit& unit);

    std::vector<std::string> files;
    BufferedCSVReaderOptions options;
    std::vector<uint64_t> column_ids;
    std::vector<PhysicalType> types;
    std::unique_ptr<BufferedCSVReader> reader;
    std::atomic<uint64_t> next_unit{0};
    std::vector<CSVReadUnit> units;
    bool units_built = false;
    std::string extension = ".csv";
    FileSystem* file_system = nullptr;
    Allocator* allocator = nullptr;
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
void parseCsvColumns(const std::string& text, std::vector<std::string>& names, std::vector<PhysicalType>& types);

} // namespace zelkor
