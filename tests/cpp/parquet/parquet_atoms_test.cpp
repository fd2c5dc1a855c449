/*
 * Drives &read_csv and &write_parquet through a whole engine run and reads the resulting files
 * back with ParquetReader. One test checks that each input row arrives once and that row groups
 * keep to ROW_GROUP_ROWS, with one thread and with eight. The other makes the file system fail
 * during a second run and checks that the output of the first is still there, byte for byte. Both
 * generate in.csv first and then run the same program text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/zelkor_db.hpp"
#include "parquet/file_parquet_input.hpp"
#include "parquet/parquet_reader.hpp"
#include "parquet/parquet_writer.hpp"
#include "storage/file_fixtures.hpp"
#include "storage/files/output_files.hpp"

using namespace zelkor;
using namespace zelkor::testing_support;

namespace {

// Rows "i,3i+1" for i in [0, rows), under the header "a,b".
void writeRows(const std::string& path, uint64_t rows) {
    std::string text = "a,b\n";
    for (uint64_t i = 0; i < rows; i++) {
        text += std::to_string(i) + "," + std::to_string(3 * i + 1) + "\n";
    }
    writeFile(path, text);
}

// The rows pass through the predicate n between reading and writing, so the write starts from
// engine data and not from the CSV text.
const char* const WRITE = "n(A,B) :- &read_csv(\"in.csv\";;A,B). &write_parquet(\"out\"; codec=\"SNAPPY\"; A,B) :- n(A,B).";

// The group sizes follow the order of files and of groups within them, while the rows are sorted,
// so the two cannot be matched by position.
struct Written {
    std::vector<std::string> files;
    std::vector<int64_t> groupRows;
    std::vector<std::pair<int64_t, int64_t>> rows;
};

// Every row of the files this kind of pass wrote in the directory, with their row groups' sizes.
Written readOutput(const std::string& directory) {
    Written written;
    LocalFileSystem fileSystem;
    fileSystem.listFiles(directory, [&](const std::string& name, bool) {
        // Files under other names are passed over here; the first test looks for such leftovers
        // with listTree.
        if (OutputFileSet::isOutputFileName(name, ".parquet")) {
            written.files.push_back(directory + "/" + name);
        }
    });
    for (const std::string& file : written.files) {
        ParquetReader reader(FileParquetInput::opener(fileSystem, file));
        std::vector<uint64_t> groups;
        for (uint64_t g = 0; g < reader.numRowGroups(); g++) {
            groups.push_back(g);
            written.groupRows.push_back(reader.getFileMetadata().row_groups[g].num_rows);
        }
        ParquetReaderScanState state;
        // Reads both columns of all row groups; the null pointer stands for no filters.
        reader.initializeScan(state, {0, 1}, groups, nullptr);
        DataChunk chunk;
        chunk.initialize(reader.returnTypes);
        while (reader.scan(state, chunk)) {
            for (uint64_t r = 0; r < chunk.size(); r++) {
                written.rows.emplace_back(FlatVector::getData<int64_t>(chunk.columns[0])[r],
                                          FlatVector::getData<int64_t>(chunk.columns[1])[r]);
            }
            // The chunk is used for every scan call, so it is emptied once its rows have been
            // copied out.
            chunk.reset();
        }
    }
    // Parallel tasks may write rows in any order and spread them over several files. Sorting by
    // the first column puts row i at index i.
    std::sort(written.rows.begin(), written.rows.end());
    return written;
}

} // namespace

TEST(ParquetAtomsTest, ParallelWritesHoldEveryRowOnceInFullRowGroups) {
    // Two full row groups and a rest of 1000 rows, so that both the full and the partly filled
    // case occur.
    const uint64_t rows = 2 * ParquetWriter::ROW_GROUP_ROWS + 1000;
    for (uint64_t threads : {1, 8}) {
        SCOPED_TRACE(threads);
        ScratchDirectory dir(true);
        writeRows("in.csv", rows);
        engineWith(std::make_unique<LocalFileSystem>(), threads)->runFromInputString(WRITE);
        const Written written = readOutput("out");
        // Has to stop the test on a mismatch, as the loop below indexes up to rows. With the count
        // right and row i at index i, no row is missing or doubled.
        ASSERT_EQ(written.rows.size(), rows);
        for (uint64_t i = 0; i < rows; i++) {
            ASSERT_EQ(written.rows[i], std::make_pair(int64_t(i), int64_t(3 * i + 1))) << i;
        }
        // With eight threads the split among tasks is not fixed, so only the upper limit can be
        // checked for both settings.
        for (int64_t groupRows : written.groupRows) {
            EXPECT_LE(groupRows, int64_t(ParquetWriter::ROW_GROUP_ROWS));
        }
        if (threads == 1) {
            // One task fills its groups before it starts the next.
            EXPECT_EQ(written.files.size(), 1u);
            EXPECT_EQ(written.groupRows, (std::vector<int64_t>{int64_t(ParquetWriter::ROW_GROUP_ROWS),
                                                                int64_t(ParquetWriter::ROW_GROUP_ROWS), 1000}));
        }
        for (const std::string& name : listTree("out")) {
            EXPECT_TRUE(OutputFileSet::isOutputFileName(name, ".parquet")) << name << " is left over";
        }
    }
}

TEST(ParquetAtomsTest, FailingWritesLeaveTheOldOutput) {
    struct Case {
        const char* name;
        uint64_t failWrite;
        bool failMove;
    };
    // The first write is a file's leading magic; by the sixth, row groups have gone out.
    for (const Case& c : std::vector<Case>{{"first write", 1, false}, {"sixth write", 6, false}, {"final move", 0, true}}) {
        SCOPED_TRACE(c.name);
        ScratchDirectory dir(true);
        // This run writes ROW_GROUP_ROWS + 5000 rows without faults, and the next one is given a
        // full group more. New output that replaced the old would therefore differ in content.
        writeRows("in.csv", ParquetWriter::ROW_GROUP_ROWS + 5000);
        engineWith(std::make_unique<LocalFileSystem>(), 4)->runFromInputString(WRITE);
        const std::vector<std::string> before = listTree("out");
        std::vector<std::string> contents;
        for (const std::string& name : before) {
            contents.push_back(readFile("out/" + name));
        }
        writeRows("in.csv", 2 * ParquetWriter::ROW_GROUP_ROWS + 5000);
        // Only the second run gets the faulty file system, in an engine of its own, so the old
        // output is known to be complete.
        auto faulty = std::make_unique<FaultyFileSystem>();
        faulty->failWrite = c.failWrite;
        faulty->failMove = c.failMove;
        auto db = engineWith(std::move(faulty), 4);
        try {
            db->runFromInputString(WRITE);
            // Records the failure without throwing, so the catch block is not entered and the
            // comparison of the files still runs.
            ADD_FAILURE() << "the fault must surface";
        } catch (const ZelkorException& e) {
            const std::string message = e.what();
            // Finding the text at position 0 means that the message starts with it. Either start
            // will do, since the cases fail at a write or at the move.
            EXPECT_TRUE(message.rfind("Could not write file \"", 0) == 0 || message.rfind("Could not move  \"", 0) == 0)
                << message;
        }
        // Comparing the whole listing also catches new or temporary files that the failed run left
        // behind.
        EXPECT_EQ(listTree("out"), before);
        for (uint64_t i = 0; i < before.size(); i++) {
            EXPECT_EQ(readFile("out/" + before[i]), contents[i]);
        }
    }
}
