#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "csv/csv_dialect.hpp"
#include "function/function.hpp"
#include "storage/files/output_files.hpp"
#include "storage/memory/serializer.hpp"

namespace zelkor {

class FunctionRegister;

// Bind data of "&write_csv": the dialect, the header, the partitioning and the files of this pass.
class WriteCSVData : public FunctionData {
public:
    // A header is written unless "header" says otherwise.
    WriteCSVData() { dialect.header = true; }

    // `column_names` joined by the delimiter, each name quoted like a value when it needs it.
    std::string getHeader() const;
    // The calling thread's file in the partition directory of `levels`, made (with its header) on first use.
    OutputFile& getFileToWrite(const std::vector<std::string>& levels);

    std::string file_path;
    CSVDialect dialect;
    std::vector<std::string> column_names;
    std::vector<uint64_t> partition_columns;
    bool overwrite = true;
    bool single_file = false;
    std::string extension = ".csv";
    std::string newline = "\n";
    std::unique_ptr<OutputFileSet> files;
};

// "&write_csv(path; options; columns)": writes a rule's rows as CSV files, as the rule's head.
class WriteCsvFunc : public FunctionGenerator {
public:
    std::string getName() const override { return "&write_csv"; }
    std::shared_ptr<Function> createFunction(const std::vector<LogicalType>& arguments) override;
    static void registerFunction(FunctionRegister& functions);
};

// Appends one value as a CSV field: quoted when it holds a line break, the quote, the delimiter or (given a quote)
// any delimiter that detection tries, with each quote inside doubled (no escape, or the quote as escape) or
// preceded by the escape, which is itself doubled.
void writeCSVValue(BufferedSerializer& serializer, const WriteCSVData& data, const char* bytes, uint64_t length);

// The non-empty pieces of a comma-separated list, untrimmed.
void splitNameList(const std::string& text, std::vector<std::string>& names);

} // namespace zelkor
