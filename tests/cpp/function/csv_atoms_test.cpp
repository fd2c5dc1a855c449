/*
 * Runs the "&read_csv" and "&write_csv" atoms against real files and checks rows, errors, output
 * trees and file-system traffic. Write tests run a small program in an engine, then inspect the
 * "out" folder it leaves. Read tests either run a rule or drive the atom by hand: bind fills names
 * and types, getMaxThread cuts the input into units, and tasks then call the atom until it returns
 * an empty chunk. Faults and counters live in the file system handed to the engine, so they are
 * set before it is moved in. Paths are relative, and a ScratchDirectory is made before the first
 * file is touched.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <string>

#include "core/error_handler.hpp"
#include "engine/zelkor_db.hpp"
#include "execution/physical_pred_function.hpp"
#include "function/read_csv.hpp"
#include "function/write_csv.hpp"
#include "optimizer/table_filter.hpp"
#include "storage/file_fixtures.hpp"
#include "storage/files/output_files.hpp"
#include "test_support.hpp"

using namespace zelkor;
using namespace zelkor::testing_support;

namespace {

// Filters by the engine's own naming rule, so unrelated entries in the folder do not count as
// output. Names come back without the directory and in listing order, which callers must not take
// as sorted.
std::vector<std::string> ownFiles(const std::string& directory) {
    std::vector<std::string> names;
    LocalFileSystem().listFiles(directory, [&](const std::string& name, bool) {
        if (OutputFileSet::isOutputFileName(name, ".csv")) {
            names.push_back(name);
        }
    });
    return names;
}

// Binds without running anything, so a test can look at the units. The names are taken by value
// because bind may rewrite them, as it does for "*"; the types it finds are dropped here.
std::unique_ptr<ReadCSVData> bindRead(ClientContext& context, const std::string& path,
                                      std::vector<std::string> names) {
    auto function = context.getFunctionRegister().getFunction("&read_csv", {LogicalType(LogicalTypeId::STRING)});
    auto& atom = static_cast<PredFunction&>(*function);
    std::vector<LogicalType> types;
    TableFilterSet filters;
    auto data = atom.bind(context, {Value(path)}, {LogicalType(LogicalTypeId::STRING)}, {}, {}, types, names, filters);
    // release() hands over the only ownership before the downcast, so the data is freed once, by
    // the returned pointer. The static_cast is unchecked and relies on this atom's bind returning
    // ReadCSVData.
    return std::unique_ptr<ReadCSVData>(static_cast<ReadCSVData*>(data.release()));
}

// A file of `size` bytes: a header line, then rows "i,i" padded by a last row of the right length.
void writeSizedFile(const std::string& path, uint64_t size) {
    // The header takes bytes 0 to 3, so data begins at offset 4, which the split test relies on.
    // The size must be at least 7, the header plus "0," and a line feed; below that the padding
    // length would wrap around.
    std::string bytes = "a,b\n";
    bytes.reserve(size);
    // Stops within 40 bytes of the end so that a whole row never overshoots. At the sizes used
    // here rows grow to 16 bytes, so the last row is left with 22 to 37 padding digits.
    for (uint64_t i = 0; bytes.size() + 40 < size; i++) {
        std::string n = std::to_string(i);
        bytes += n + "," + n + "\n";
    }
    bytes += "0,";
    // The 1 taken off keeps room for the final line feed, which makes the file exactly the
    // requested size.
    bytes += std::string(size - bytes.size() - 1, '7');
    bytes += "\n";
    writeFile(path, bytes);
}


// What a read gives: its rows as texts, sorted, or its error.
struct ReadResult {
    // One text per row with values joined by "|", such as "7|abc". Sorted because the order in
    // which tasks deliver rows depends on scheduling.
    std::vector<std::string> rows;
    std::string error;
};

// Reads `path` through "&read_csv" as `tasks` tasks, one thread each, with a single file split into units of
// `unitBytes` (0: not split).
ReadResult readAsTasks(ClientContext& context, const std::string& path, NamedParameters parameters,
                       uint64_t unitBytes, uint64_t tasks) {
    // Follows the engine's own sequence of bind, units, init per task and repeated calls, but with
    // chosen unit sizes and thread counts, so that tiny files can be split too.
    auto function = context.getFunctionRegister().getFunction("&read_csv", {LogicalType(LogicalTypeId::STRING)});
    auto& atom = static_cast<PredFunction&>(*function);
    std::vector<LogicalType> types;
    std::vector<std::string> names = {"*"};
    TableFilterSet filters;
    auto bound = atom.bind(context, {Value(path)}, {LogicalType(LogicalTypeId::STRING)}, parameters, {}, types, names,
                           filters);
    auto& data = static_cast<ReadCSVData&>(*bound);
    data.split_size = 0;
    data.unit_bytes = unitBytes;
    // Called for its effect: it cuts the units from unit_bytes, so it must come after the two
    // assignments above and before a task calls init. Asking for 1 worker keeps the file whole.
    data.getMaxThread(unitBytes == 0 ? 1 : 2);
    ReadResult result;
    // One slot per task, sized before the threads start, so that threads write without a lock and
    // no vector of slots is resized under them.
    std::vector<std::vector<std::string>> rows(tasks);
    std::vector<std::string> errors(tasks);
    std::vector<std::thread> threads;
    for (uint64_t t = 0; t < tasks; t++) {
        // t is captured by value because the loop goes on changing it while the thread runs; the
        // rest is shared by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            try {
                auto state = atom.init(context, bound.get());
                while (true) {
                    DataChunk output;
                    output.initializeEmpty(types);
                    atom.function(context, bound.get(), state.get(), nullptr, output);
                    // An empty chunk is the end signal for this task, not for the others, which go
                    // on until they get their own.
                    if (output.size() == 0) {
                        return;
                    }
                    for (uint64_t r = 0; r < output.size(); r++) {
                        std::string row;
                        for (uint64_t c = 0; c < output.columnCount(); c++) {
                            row += (c ? "|" : "") + output.getValue(c, r).toString();
                        }
                        rows[t].push_back(row);
                    }
                }
            } catch (const ParsingException& error) {
                errors[t] = error.what();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (uint64_t t = 0; t < tasks; t++) {
        // Rows a task delivered before an error are merged as well. How many there are depends on
        // timing, so callers compare rows only when there is no error.
        result.rows.insert(result.rows.end(), rows[t].begin(), rows[t].end());
        if (!errors[t].empty()) {
            // Several tasks may fail, but each must report the same text; otherwise the error a
            // user sees would depend on which task came first.
            EXPECT_TRUE(result.error.empty() || result.error == errors[t]) << "two errors: " << result.error << " / "
                                                                            << errors[t];
            result.error = errors[t];
        }
    }
    std::sort(result.rows.begin(), result.rows.end());
    return result;
}

} // namespace

// Writes one good output file, then overwrites it through a file system that fails, either during
// the writing or at the final move. In both cases the error must surface and the old file must
// remain, name and bytes.
TEST(CSVAtomsTest, FailingWritesLeaveTheOldOutput) {
    struct Case {
        const char* name;
        uint64_t failWrite;
        bool failMove;
    };
    for (auto& c : std::vector<Case>{{"third write", 3, false}, {"final move", 0, true}}) {
        SCOPED_TRACE(c.name);
        ScratchDirectory dir(true);
        {
            auto db = engineWith(std::make_unique<LocalFileSystem>(), 2);
            db->runFromInputString("p(1,\"a\"). &write_csv(\"out\";;X,Y) :- p(X,Y).");
        }
        auto before = listTree("out");
        ASSERT_EQ(before.size(), 1u);
        std::string old = readFile("out/" + before[0]);
        auto faulty = std::make_unique<FaultyFileSystem>();
        faulty->writeChunk = 1;
        faulty->failWrite = c.failWrite;
        faulty->failMove = c.failMove;
        auto db = engineWith(std::move(faulty), 2);
        try {
            db->runFromInputString("p(2,\"bb\"). p(3,\"cc\"). &write_csv(\"out\";;X,Y) :- p(X,Y).");
            // Records a failure without throwing, so the handler below cannot swallow it.
            ADD_FAILURE() << "the fault must surface";
        } catch (const ZelkorException& e) {
            std::string message = e.what();
            // rfind with position 0 is a prefix test; the rest of the message is left open.
            EXPECT_TRUE(message.rfind("Could not write file \"", 0) == 0 || message.rfind("Could not move  \"", 0) == 0)
                << message;
        }
        // Compares the whole tree, so a leftover entry fails as well as a missing one. The engine
        // is still alive here, so cleaning up cannot wait for its destructor.
        EXPECT_EQ(listTree("out"), before);
        EXPECT_EQ(readFile("out/" + before[0]), old);
    }
}

TEST(CSVAtomsTest, OneBytePerWriteStillWritesWholeFiles) {
    ScratchDirectory dir(true);
    auto faulty = std::make_unique<FaultyFileSystem>();
    faulty->writeChunk = 1;
    auto db = engineWith(std::move(faulty), 1);
    db->runFromInputString("p(1,\"a,b\"). p(2,\"c\"). &write_csv(\"out\";;X,Y) :- p(X,Y).");
    auto files = ownFiles("out");
    ASSERT_EQ(files.size(), 1u);
    std::string text = readFile("out/" + files[0]);
    // Either row order is accepted. The header comes from the rule's variable names, and only the
    // value that contains the separator is quoted.
    EXPECT_TRUE(text == "X,Y\n1,\"a,b\"\n2,c\n" || text == "X,Y\n2,c\n1,\"a,b\"\n") << text;
}

// The two sizes differ by one byte and pin the limit from which a file is split. Later calls must
// return the units already cut, whatever worker count they pass, since tasks may hold on to them.
TEST(CSVAtomsTest, LargeSingleFilesAreSplitIdempotently) {
    ScratchDirectory dir(true);
    auto db = engineWith(std::make_unique<LocalFileSystem>(), 2);
    writeSizedFile("below.csv", 104857599);
    auto below = bindRead(*db, "below.csv", {"A"});
    EXPECT_EQ(below->getMaxThread(2), 1u);
    // Removed before the next file is written, so two files of this size are not on disk together.
    std::remove("below.csv");

    writeSizedFile("at.csv", 104857600);
    EXPECT_EQ(bindRead(*db, "at.csv", {"A", "B"})->getMaxThread(1), 1u) << "one worker reads it through";
    // Needs a fresh bind, because a data object keeps the units it was first given.
    auto at = bindRead(*db, "at.csv", {"A", "B"});
    uint64_t units = at->getMaxThread(2);
    EXPECT_GT(units, 1000u);
    EXPECT_EQ(at->getMaxThread(2), units);
    EXPECT_EQ(at->getMaxThread(1), units) << "asked again, the units stay";
    EXPECT_EQ(at->units.size(), units);
    EXPECT_EQ(at->units.front().start_offset, 4u) << "the first unit starts behind the header";
    for (uint64_t i = 1; i < units; i++) {
        // end_offset is inclusive: each unit begins at the byte right after the one before it, so
        // no byte is skipped or given out twice.
        EXPECT_EQ(at->units[i].start_offset, at->units[i - 1].end_offset + 1);
    }
    // The last unit carries 0 instead of a byte position, so code that walks the units must not
    // take its end as an offset.
    EXPECT_EQ(at->units.back().end_offset, 0u);
}

TEST(CSVAtomsTest, AFolderReadGetsATaskPerWorkerAtMostAndReadsEveryFile) {
    // Tasks take files until none is left, so tasks beyond the workers would find nothing to do.
    ScratchDirectory dir(true);
    LocalFileSystem().createDirectory("d");
    for (int f = 0; f < 6; f++) {
        writeFile("d/f" + std::to_string(f) + ".csv", "a,b\n" + std::to_string(f) + ",1\n" + std::to_string(f) + ",2\n");
    }
    auto db = engineWith(std::make_unique<LocalFileSystem>(), 2);
    std::unique_ptr<FunctionData> data = bindRead(*db, "d", {"A", "B"});
    auto function = db->getFunctionRegister().getFunction("&read_csv", {LogicalType(LogicalTypeId::STRING)});
    std::vector<uint64_t> projected;
    std::vector<uint64_t> selected{0, 1};
    PhysicalPredFunction atom(*db, {LogicalType(LogicalTypeId::BIGINT), LogicalType(LogicalTypeId::BIGINT)},
                              projected, selected, static_cast<PredFunction*>(function.get()), data);
    EXPECT_EQ(atom.getMaxThreads(), 6u) << "a unit per file";
    // The task count is the smaller of workers and units: 2 workers for 6 files give 2 tasks, and
    // 16 workers still give 6.
    EXPECT_EQ(atom.getTaskCount(2), 2u);
    EXPECT_EQ(atom.getTaskCount(16), 6u);

    db->runFromInputString("r(A,B) :- &read_csv(\"d\";;A,B).");
    PredicateTables& r = *db->getSchema()->findPredicateTable("r", 2);
    std::multiset<int64_t> rows;
    for (uint64_t i = 0; i < r.chunkCollection.count; i++) {
        // Packs a row into one number: file 3 holds rows 3,1 and 3,2, which become 31 and 32. The
        // multiset keeps duplicates, so a file read twice fails as surely as one left out.
        rows.insert(r.chunkCollection.getValue(0, i).getValueUnsafe<int64_t>() * 10 +
                    r.chunkCollection.getValue(1, i).getValueUnsafe<int64_t>());
    }
    EXPECT_EQ(rows, (std::multiset<int64_t>{1, 2, 11, 12, 21, 22, 31, 32, 41, 42, 51, 52}));
}

TEST(CSVAtomsTest, SplitReadsGiveTheRowsAndTheErrorOfAWholeRead) {
    // Units a few bytes long start anywhere: inside quoted values and line breaks, between a doubled quote or an
    // escape and the byte after it, between a carriage return and its line feed. Whatever the guesses, the rows
    // (or the first error, with its line number) are those of one read through.
    ScratchDirectory dir(true);
    auto db = engineWith(std::make_unique<LocalFileSystem>(), 1);
    // The fixed seed gives the same files on every run, so a failing round can be repeated.
    std::mt19937 random(11);
    const std::vector<std::string> pieces = {"a", "bc", ",", "\"", "\"\"", "\n", "\r\n", "\r", "\\", "x,y", "1"};
    uint64_t errors = 0;
    for (uint64_t round = 0; round < 40; round++) {
        SCOPED_TRACE(round);
        const bool escape = round % 3 == 0;
        // Well-formed rows of a number and a text; some rounds break one row.
        std::string bytes;
        for (uint64_t row = 0; row < 300; row++) {
            std::string text;
            const uint64_t length = random() % 8;
            for (uint64_t i = 0; i < length; i++) {
                text += pieces[random() % pieces.size()];
            }
            std::string quoted;
            for (char c : text) {
                // Encodes the text for the quoting style of the round. With an escape, a quote and
                // a backslash each get a backslash in front; without one, a quote is doubled and a
                // backslash stays plain data.
                quoted += c == '"' ? (escape ? "\\\"" : "\"\"") : (c == '\\' && escape ? "\\\\" : std::string(1, c));
            }
            const char* lineEnd = row % 5 == 0 ? "\r\n" : "\n";
            // A third value in a two-column file is the error. Rounds 1, 5, 9 up to 37 have one,
            // at row 150 plus the round. This test comes before the blank-line one because row 175
            // of round 25 would otherwise be blank and the round would lose its error.
            if (round % 4 == 1 && row == 150 + round) {
                bytes += std::to_string(row) + ",\"" + quoted + "\",extra" + lineEnd;
            } else if (row % 9 == 4) {
                bytes += lineEnd;
            } else {
                bytes += std::to_string(row) + ",\"" + quoted + "\"" + lineEnd;
            }
        }
        const std::string path = "f" + std::to_string(round) + ".csv";
        writeFile(path, bytes);
        // The files have no header line, so names and types are given here.
        NamedParameters parameters{{"sep", Value(",")}, {"columns", Value("N:BIGINT;T:STRING")}};
        if (escape) {
            parameters.emplace("escape", Value("\\"));
        }
        // The reference result: one task reading the unsplit file.
        ReadResult whole = readAsTasks(*db, path, parameters, 0, 1);
        if (!whole.error.empty()) {
            errors++;
        }
        // 3 bytes is shorter than any non-blank row, the shortest being five bytes such as 1,""
        // and its line feed, so many units hold no row start at all. 500 bytes span several rows.
        for (uint64_t unitBytes : {3, 29, 500}) {
            for (uint64_t tasks : {2, 8}) {
                ReadResult split = readAsTasks(*db, path, parameters, unitBytes, tasks);
                ASSERT_EQ(split.error, whole.error) << unitBytes << " " << tasks;
                if (whole.error.empty()) {
                    ASSERT_EQ(split.rows, whole.rows) << unitBytes << " " << tasks;
                }
            }
        }
    }
    // Guards against a test that passes because nothing fails: ten rounds carry a broken row, and
    // at least eight must raise.
    EXPECT_GE(errors, 8u) << "the broken rounds raise";
}

// bind replaces the single "*" with one upper-cased name per column, in file order rather than
// sorted, and fills a type for each from the data: 1, x and 2.5 give BIGINT, STRING and DOUBLE.
TEST(CSVAtomsTest, StarNamesEveryFileColumnInOrder) {
    ScratchDirectory dir(true);
    auto db = engineWith(std::make_unique<LocalFileSystem>(), 1);
    writeFile("s.csv", "b,a,c\n1,x,2.5\n");
    std::vector<std::string> names = {"*"};
    auto function = db->getFunctionRegister().getFunction("&read_csv", {LogicalType(LogicalTypeId::STRING)});
    std::vector<LogicalType> types;
    TableFilterSet filters;
    static_cast<PredFunction&>(*function).bind(*db, {Value("s.csv")}, {LogicalType(LogicalTypeId::STRING)}, {}, {},
                                               types, names, filters);
    EXPECT_EQ(names, (std::vector<std::string>{"B", "A", "C"}));
    EXPECT_EQ(types, (std::vector<LogicalType>{LogicalType(LogicalTypeId::BIGINT), LogicalType(LogicalTypeId::STRING),
                                               LogicalType(LogicalTypeId::DOUBLE)}));
}

namespace {

// The local file system, counting the files opened for reading.
class CountingFileSystem : public LocalFileSystem {
public:
    std::unique_ptr<FileHandle> openFile(const std::string& path, FileOpenFlags flags, FileLockType lock,
                                         FileCompressionType compression) override {
        if (flags & OPEN_READ) {
            reads++;
        }
        return LocalFileSystem::openFile(path, flags, lock, compression);
    }

    // Adds up over the life of the object, so the cost of one run is the difference between two
    // readings.
    uint64_t reads = 0;
};

} // namespace

TEST(CSVAtomsTest, ARuleReadsItsFileAsOftenWhetherItsHeadIsNewOrTyped) {
    // Planning a rule types a new head from the pass that binds the file atom: that pass is kept, so the file is
    // not opened and detected a second time. A head typed otherwise (here widened to DOUBLE) still re-plans.
    ScratchDirectory dir(true);
    writeFile("c.csv", "a,b\n1,2\n3,4\n");
    writeFile("d.csv", "a,b\n1,2.5\n");
    auto counting = std::make_unique<CountingFileSystem>();
    // Taken before the move: the engine then owns the object, but it stays at the same address, so
    // the counter can still be read.
    CountingFileSystem& files = *counting;
    auto db = engineWith(std::move(counting), 1);
    db->runFromInputString("r(A,B) :- &read_csv(\"c.csv\";;A,B).");
    const uint64_t firstRun = files.reads;
    db->runFromInputString("r(A,B) :- &read_csv(\"c.csv\";;A,B).");
    // In the first run the head r is new, in the second it already has types; both must open the
    // file equally often.
    EXPECT_EQ(files.reads - firstRun, firstRun);
    EXPECT_EQ(db->getSchema()->findPredicateTable("r", 2)->getCount(), 4u) << "no set semantics without -d";

    // The fact types the second column as an integer, then 2.5 from the file forces DOUBLE. Both
    // rows must survive the widening.
    db->runFromInputString("s(1,2). s(A,B) :- &read_csv(\"d.csv\";;A,B). s(A,B)?");
    PredicateTables& s = *db->getSchema()->findPredicateTable("s", 2);
    EXPECT_EQ(s.types[1], LogicalType(LogicalTypeId::DOUBLE));
    EXPECT_EQ(s.getCount(), 2u);
}

TEST(CSVAtomsTest, AWriteListsItsFolderOnlyForWhatItReplaces) {
    // Into a folder of many files, an overwrite lists what it replaces, once; a folder's other writes list nothing
    // there but, once in a while, the hidden files a killed writer may have left; a single file's, whose hidden
    // file has no name before its placing, nothing at all. Each request is a new engine, as a program that runs
    // one request after another makes.
    struct Case {
        const char* name;
        const char* write;
        std::vector<std::string> folders;
        // Listings expected of each folder in the first request; the field after it holds the
        // number for the second and third.
        uint64_t first;
        uint64_t again;
    };
    const std::vector<Case> cases = {
        {"folder overwrite", "&write_csv(\"out\";;X,Y) :- p(X,Y).", {"out"}, 1, 1},
        {"folder append", "&write_csv(\"out\";mode=\"append\";X,Y) :- p(X,Y).", {"out"}, 1, 0},
        {"single file overwrite", "&write_csv(\"out/s.csv\";single_file=1;X,Y) :- p(X,Y).", {"out"}, 0, 0},
        {"single file append", "&write_csv(\"out/s.csv\";single_file=1,mode=\"append\";X,Y) :- p(X,Y).", {"out"}, 0,
         0},
        {"partitioned overwrite", "&write_csv(\"out\";partitions=\"X\";X,Y) :- p(X,Y).", {"out", "out/X=1", "out/X=2"},
         1, 1},
        {"partitioned append", "&write_csv(\"out\";partitions=\"X\",mode=\"append\";X,Y) :- p(X,Y).",
         {"out", "out/X=1", "out/X=2"}, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDirectory dir(true);
        makeDirectory("out");
        // Files that are not output: they make the folder large and must survive an overwrite.
        for (int f = 0; f < 300; f++) {
            writeFile("out/f" + std::to_string(f) + ".txt", "x\n");
        }
        for (int request = 0; request < 3; request++) {
            SCOPED_TRACE(request);
            // No fault is set; this file system serves only to count listings. A new one per
            // request starts the counts at zero.
            auto faulty = std::make_unique<FaultyFileSystem>();
            FaultyFileSystem& fs = *faulty;
            auto db = engineWith(std::move(faulty), 2);
            db->runFromInputString("p(1,\"a\"). p(2,\"b\"). " + std::string(c.write));
            // A partition level the first request makes holds its hidden files before they are placed: looked in
            // as the folder is.
            for (const std::string& folder : c.folders) {
                EXPECT_EQ(fs.listingsOf(folder), request == 0 ? c.first : c.again) << folder;
            }
        }
        EXPECT_EQ(readFile("out/f0.txt"), "x\n");
    }
}
