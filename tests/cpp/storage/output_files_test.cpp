#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <latch>
#include <thread>

#include "core/error_handler.hpp"
#include "core/string_util.hpp"
#include "file_fixtures.hpp"
#include "storage/files/killed_rows.hpp"
#include "storage/files/local_file_system.hpp"
#include "storage/files/output_files.hpp"
#include "test_support.hpp"

using namespace zelkor;
using namespace zelkor::testing_support;

namespace {

const std::string EARLIER = "0123abcd-0000-4000-8000-00000000abcd_42.csv";

void writeHeader(OutputFileSet& set, OutputFile& file) {
    set.getFileSystem().writeAll(*file.handle, "X,Y\n", 4);
    file.header_bytes = 4;
}

// Writes each line through the set from a thread of its own; the threads live at the same time, so their
// identifiers differ and each has its own file (one shared file with a single-file set).
void writeFromThreads(OutputFileSet& set, const std::vector<std::string>& lines,
                      const std::vector<std::string>& levels = {}) {
    std::latch allAlive(static_cast<std::ptrdiff_t>(lines.size()));
    std::vector<std::exception_ptr> errors(lines.size());
    std::vector<std::thread> workers;
    for (uint64_t i = 0; i < lines.size(); i++) {
        workers.emplace_back([&, i] {
            try {
                OutputFile& file = set.getFile(levels, [&](OutputFile& f) { writeHeader(set, f); });
                set.write(file, lines[i].data(), lines[i].size());
            } catch (...) {
                errors[i] = std::current_exception();
            }
            allAlive.arrive_and_wait();
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    for (auto& error : errors) {
        if (error) {
            std::rethrow_exception(error);
        }
    }
}

std::vector<std::string> outputFiles(const std::string& directory) {
    std::vector<std::string> names;
    LocalFileSystem().listFiles(directory, [&](const std::string& name, bool isDirectory) {
        if (!isDirectory && OutputFileSet::isOutputFileName(name, ".csv")) {
            names.push_back(name);
        }
    });
    return names;
}

// A sandbox with files the writer must never touch, and one file of an earlier run.
void fillSandbox() {
    makeDirectory("out");
    makeDirectory("out/sub");
    makeDirectory("out1");
    writeFile("out/notes.txt", "n");
    writeFile("out/keep.csv", "k");
    writeFile("out/sub/x.csv", "x");
    writeFile("out/" + EARLIER, "old");
    writeFile("out1/y.csv", "y");
}

} // namespace

TEST(OutputFilesTest, NamesAndPartitionEscapes) {
    std::string uuid = StringUtils::getUUID();
    struct NameCase {
        std::string name;
        bool own;
    };
    for (auto& c : std::vector<NameCase>{{"." + uuid + "_123.tmp", true},
                                         {".data." + uuid + ".tmp", true},
                                         {"." + uuid + "_123.csv." + uuid + ".old", true},
                                         {".." + uuid + ".old", true},
                                         {uuid + "_123.tmp", false},
                                         {"data." + uuid + ".tmp", false},
                                         {"." + uuid + "_.tmp", false},
                                         {"." + uuid + "_1.csv", false},
                                         {".data." + uuid + "x.tmp", false},
                                         {".data" + uuid + ".tmp", false},
                                         {".notes.tmp", false}}) {
        EXPECT_EQ(OutputFileSet::isTemporaryName(c.name), c.own) << c.name;
    }
    for (auto& c : std::vector<NameCase>{{uuid + "_123.csv", true},
                                         {EARLIER, true},
                                         {uuid + "_.csv", false},
                                         {uuid + "_12a.csv", false},
                                         {uuid + "_1.parquet", false},
                                         {uuid + "_1.tmp", false},
                                         {"keep.csv", false},
                                         {StringUtils::upper(uuid) + "_1.csv", false}}) {
        EXPECT_EQ(OutputFileSet::isOutputFileName(c.name, ".csv"), c.own) << c.name;
    }
    struct EscapeCase {
        std::string value;
        std::string escaped;
    };
    for (auto& c : std::vector<EscapeCase>{{"eu", "eu"},
                                           {"a/b", "a%2Fb"},
                                           {"50%", "50%25"},
                                           {std::string("a\0b", 3), "a%00b"},
                                           {".", "%2E"},
                                           {"..", "%2E%2E"},
                                           {"...", "..."},
                                           {"1.5", "1.5"}}) {
        EXPECT_EQ(OutputFileSet::escapePartitionValue(c.value), c.escaped) << c.value;
    }
}

TEST(OutputFilesTest, NothingExistsBeforeTheFirstFile) {
    ScratchDirectory dir(true);
    LocalFileSystem fs;
    {
        OutputFileSet set(fs, "out", ".csv", false, true);
        EXPECT_TRUE(set.empty());
    }
    EXPECT_FALSE(fs.directoryExists("out"));
    {
        OutputFileSet set(fs, "out", ".csv", false, true);
        writeFromThreads(set, {"1,a\n"}, {"R=eu"});
        EXPECT_TRUE(fs.directoryExists("out/R=eu"));
    }
    EXPECT_FALSE(fs.directoryExists("out")) << "a set destroyed without commit removes what it made";
}

TEST(OutputFilesTest, MissingParentFoldersAreMadeAndTakenBackOnFailure) {
    struct Case {
        const char* path;
        bool singleFile;
        std::vector<std::string> levels;
        const char* folder; // where the file lands
    };
    for (const Case& c : std::vector<Case>{{"a/b/c", false, {}, "a/b/c"},
                                           {"a/b/", false, {}, "a/b"},
                                           {"a/b", false, {"R=eu", "S=x"}, "a/b/R=eu/S=x"},
                                           {"a/b/c.csv", true, {}, "a/b"},
                                           {"made/a/b", false, {}, "made/a/b"}}) {
        SCOPED_TRACE(c.path);
        for (bool fail : {false, true}) {
            SCOPED_TRACE(fail ? "a write fails" : "committed");
            ScratchDirectory dir(true);
            makeDirectory("made");
            FaultyFileSystem fs;
            fs.failWrite = fail ? 2 : 0;
            try {
                OutputFileSet set(fs, c.path, ".csv", c.singleFile, true);
                writeFromThreads(set, {"1,a\n"}, c.levels);
                set.commit();
                EXPECT_FALSE(fail);
            } catch (const GenericException& e) {
                EXPECT_TRUE(fail) << e.what();
            }
            if (fail) {
                EXPECT_EQ(listTree("."), std::vector<std::string>{"made/"}) << "every level made is removed";
                continue;
            }
            const std::vector<std::string> files =
                c.singleFile ? std::vector<std::string>{"c.csv"} : outputFiles(c.folder);
            ASSERT_EQ(files.size(), 1u);
            EXPECT_EQ(readFile(std::string(c.folder) + "/" + files[0]), "X,Y\n1,a\n");
        }
    }
}

// A link to nothing at a level of the path is a name the user had, not a folder a pass made: the pass is
// refused before it writes, and its failure leaves the link.
TEST(OutputFilesTest, ALinkToNothingOnThePathIsRefusedAndKept) {
    struct Case {
        const char* path;
        bool singleFile;
        const char* link; // the level refused
    };
    for (const Case& c : std::vector<Case>{{"dangling/a", false, "dangling"},
                                           {"dangling/a/b", false, "dangling"},
                                           {"dangling", false, "dangling"},
                                           {"dangling/c.csv", true, "dangling"},
                                           {"made/dangling/a", false, "made/dangling"}}) {
        SCOPED_TRACE(c.path);
        ScratchDirectory dir(true);
        makeDirectory("made");
        ASSERT_EQ(symlink("nowhere/at/all", "dangling"), 0);
        ASSERT_EQ(symlink("../nowhere", "made/dangling"), 0);
        LocalFileSystem fs;
        expectRaises<GenericException>(
            [&] {
                OutputFileSet set(fs, c.path, ".csv", c.singleFile, true);
                writeFromThreads(set, {"1,a\n"});
                set.commit();
            },
            "Could not create directory \"" + std::string(c.link) + "\":File exists");
        for (const char* link : {"dangling", "made/dangling"}) {
            struct stat status;
            EXPECT_TRUE(lstat(link, &status) == 0 && S_ISLNK(status.st_mode)) << link << " is left";
        }
        EXPECT_EQ(listTree("."), std::vector<std::string>{"made/"}) << "nothing made is left (a listing passes over "
                                                                        "the links)";
    }
}

TEST(OutputFilesTest, OverwriteReplacesOnlyItsOwnEarlierFiles) {
    ScratchDirectory dir(true);
    fillSandbox();
    LocalFileSystem fs;
    OutputFileSet set(fs, "out", ".csv", false, true);
    writeFromThreads(set, {"1,a\n", "2,b\n"});
    EXPECT_EQ(readFile("out/" + EARLIER), "old") << "nothing is removed before commit";
    set.commit();
    auto written = outputFiles("out");
    ASSERT_EQ(written.size(), 2u);
    std::vector<std::string> contents{readFile("out/" + written[0]), readFile("out/" + written[1])};
    EXPECT_EQ(sorted(contents), (std::vector<std::string>{"X,Y\n1,a\n", "X,Y\n2,b\n"}));
    auto tree = listTree("out");
    std::vector<std::string> expected{"keep.csv", "notes.txt", "sub/", "sub/x.csv", written[0], written[1]};
    EXPECT_EQ(tree, sorted(expected));
    EXPECT_EQ(listTree("out1"), std::vector<std::string>{"y.csv"});
}

// Every earlier file of the pattern in the folder and its partition folders goes, in partitions this pass did not
// write too; other files stay, and so does what lies in other folders or behind a link to a directory.
TEST(OutputFilesTest, OverwriteReplacesEveryEarlierFileOfItsPartitions) {
    ScratchDirectory dir(true);
    makeDirectory("out");
    makeDirectory("out/archive");
    writeFile("out/archive/" + EARLIER, "kept");
    makeDirectory("out/R=eu");
    makeDirectory("out/R=fr");
    makeDirectory("out/R=fr/S=1");
    makeDirectory("elsewhere");
    writeFile("out/R=eu/" + EARLIER, "old");
    writeFile("out/R=fr/" + EARLIER, "old");
    writeFile("out/R=fr/S=1/" + EARLIER, "old");
    writeFile("out/R=fr/notes.csv", "mine");
    writeFile("elsewhere/" + EARLIER, "linked");
    ASSERT_EQ(symlink((dir.path + "/elsewhere").c_str(), "out/R=de"), 0);
    LocalFileSystem fs;
    OutputFileSet set(fs, "out", ".csv", false, true);
    writeFromThreads(set, {"eu,1\n"}, {"R=eu"});
    writeFromThreads(set, {"us,2\n"}, {"R=us"});
    set.commit();
    ASSERT_EQ(outputFiles("out/R=eu").size(), 1u);
    EXPECT_EQ(readFile("out/R=eu/" + outputFiles("out/R=eu")[0]), "X,Y\neu,1\n");
    EXPECT_EQ(outputFiles("out/R=us").size(), 1u);
    EXPECT_EQ(listTree("out/R=fr"), (std::vector<std::string>{"S=1/", "notes.csv"}));
    EXPECT_EQ(readFile("elsewhere/" + EARLIER), "linked");
    EXPECT_EQ(readFile("out/archive/" + EARLIER), "kept");
    EXPECT_TRUE(outputFiles("out").empty());
}

// The local file system with few free descriptors while `isShort` is set; counts how often it is asked.
class ShortOfDescriptors : public LocalFileSystem {
public:
    bool canHoldFiles(uint64_t count) override {
        probes++;
        return !isShort && LocalFileSystem::canHoldFiles(count);
    }
    bool isShort = false;
    uint64_t probes = 0;
};

// More files than descriptors allow: files written longest ago close between writes and are opened again by their
// next write, which goes on at their end; each partition's file ends with its header and every row in order.
TEST(OutputFilesTest, FilesCloseBetweenWritesWhenDescriptorsRunShort) {
    ScratchDirectory dir(true);
    ShortOfDescriptors fs;
    OutputFileSet set(fs, "out", ".csv", false, true);
    constexpr int PARTITIONS = 40;
    std::vector<OutputFile*> files;
    fs.isShort = true;
    for (int round = 0; round < 3; round++) {
        for (int p = 0; p < PARTITIONS; p++) {
            OutputFile& file = set.getFile({"K=" + std::to_string(p)}, [&](OutputFile& f) { writeHeader(set, f); });
            if (round == 0) {
                files.push_back(&file);
            }
            const std::string row = std::to_string(p) + "," + std::to_string(round) + "\n";
            set.write(file, row.data(), row.size());
        }
    }
    const auto closed = std::count_if(files.begin(), files.end(), [](OutputFile* f) { return !f->handle; });
    EXPECT_GT(closed, 0) << "no file closed while descriptors ran short";
    EXPECT_LT(closed, PARTITIONS);
    set.commit();
    for (int p = 0; p < PARTITIONS; p++) {
        const std::string level = "out/K=" + std::to_string(p);
        const auto written = outputFiles(level);
        ASSERT_EQ(written.size(), 1u) << level;
        const std::string k = std::to_string(p);
        EXPECT_EQ(readFile(level + "/" + written[0]), "X,Y\n" + k + ",0\n" + k + ",1\n" + k + ",2\n") << level;
        EXPECT_EQ(listTree(level), (std::vector<std::string>{written[0]})) << "a hidden file left in " << level;
    }
}

// A folder output of many partitions asks for the free descriptors once for many new files, not once a file; but
// once for each while a set that closed files between writes lives: its closes leave holes below open
// descriptors, which the lowest free one does not count.
TEST(OutputFilesTest, DescriptorsAreProbedOnceForManyFilesUnlessASetClosedSome) {
    constexpr uint64_t PARTITIONS = 64;
    struct Case {
        const char* name;
        bool besideASetThatClosedFiles;
        uint64_t fewestProbes;
        uint64_t mostProbes;
    };
    const std::vector<Case> cases = {
        {"descriptors to spare", false, 1, 2},
        {"beside a set that closed files", true, PARTITIONS - 4, 2 * PARTITIONS},
    };
    for (const Case& c : cases) {
        ScratchDirectory dir(true);
        ShortOfDescriptors fs;
        std::unique_ptr<OutputFileSet> closing;
        if (c.besideASetThatClosedFiles) {
            closing = std::make_unique<OutputFileSet>(fs, "other", ".csv", false, true);
            fs.isShort = true;
            std::vector<OutputFile*> files;
            for (int p = 0; p < 8; p++) {
                files.push_back(
                    &closing->getFile({"K=" + std::to_string(p)}, [&](OutputFile& f) { writeHeader(*closing, f); }));
            }
            ASSERT_TRUE(std::any_of(files.begin(), files.end(), [](OutputFile* f) { return !f->handle; })) << c.name;
            fs.isShort = false;
        }
        OutputFileSet set(fs, "out", ".csv", false, true);
        fs.probes = 0;
        for (uint64_t p = 0; p < PARTITIONS; p++) {
            set.getFile({"K=" + std::to_string(p)}, [&](OutputFile& f) { writeHeader(set, f); });
        }
        EXPECT_GE(fs.probes, c.fewestProbes) << c.name;
        EXPECT_LE(fs.probes, c.mostProbes) << c.name;
    }
}

// A closed file that another program replaced, cut or wrote to meanwhile is not written on: the write fails naming
// the output, and the file stays as the other program left it.
TEST(OutputFilesTest, AClosedFileChangedMeanwhileIsNotWrittenOn) {
    const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> changes = {
        {"replaced",
         [](const std::string& path) {
             writeFile(path + ".planted", "someone else's");
             ASSERT_EQ(rename((path + ".planted").c_str(), path.c_str()), 0);
         }},
        {"truncated", [](const std::string& path) { ASSERT_EQ(truncate(path.c_str(), 0), 0); }},
        {"appended to", [](const std::string& path) { writeFile(path, readFile(path) + "9,9\n"); }},
    };
    for (const auto& [name, change] : changes) {
        ScratchDirectory dir(true);
        ShortOfDescriptors fs;
        OutputFileSet set(fs, "out", ".csv", false, true);
        fs.isShort = true;
        std::vector<OutputFile*> files;
        for (int p = 0; p < 20; p++) {
            files.push_back(&set.getFile({"K=" + std::to_string(p)}, [&](OutputFile& f) { writeHeader(set, f); }));
        }
        OutputFile& first = *files[0];
        ASSERT_FALSE(first.handle) << "the file written longest ago stays open";
        change(first.temporary_path);
        const std::string left = readFile(first.temporary_path);
        try {
            set.write(first, "0,0\n", 4);
            ADD_FAILURE() << name << ": a write went onto the file";
        } catch (const std::exception& error) {
            EXPECT_NE(std::string(error.what()).find("was replaced or changed"), std::string::npos) << error.what();
            EXPECT_NE(std::string(error.what()).find(first.final_path), std::string::npos) << error.what();
        }
        EXPECT_EQ(readFile(first.temporary_path), left) << name;
    }
}

// Until placed, a file has a hidden name beside its final one; so has a single file while it is replaced.
TEST(OutputFilesTest, PendingFilesAreHiddenUntilPlaced) {
    ScratchDirectory dir(true);
    LocalFileSystem fs;
    makeDirectory("out");
    {
        OutputFileSet set(fs, "out", ".csv", false, true);
        writeFromThreads(set, {"1\n"}, {"R=a"});
        set.prepare();
        auto pending = listTree("out/R=a");
        ASSERT_EQ(pending.size(), 1u);
        EXPECT_EQ(pending[0][0], '.');
        EXPECT_TRUE(OutputFileSet::isTemporaryName(pending[0])) << pending[0];
    }
    // A single file's rows have no name at all until placed; where the file system makes no unnamed files, a
    // hidden one beside the file.
    NamedFilesOnly named;
    for (FileSystem* system : std::vector<FileSystem*>{&fs, &named}) {
        OutputFileSet single(*system, "out/data", ".csv", true, true);
        writeFromThreads(single, {"1\n"});
        single.prepare();
        auto pending = listTree("out");
        pending.erase(std::remove(pending.begin(), pending.end(), "R=a/"), pending.end());
        if (system == &fs) {
            EXPECT_TRUE(pending.empty()) << pending[0];
        } else {
            ASSERT_EQ(pending.size(), 1u);
            EXPECT_EQ(pending[0].rfind(".data.", 0), 0u) << pending[0];
            EXPECT_TRUE(OutputFileSet::isTemporaryName(pending[0])) << pending[0];
        }
        single.commit();
        EXPECT_EQ(readFile("out/data.csv"), "X,Y\n1\n");
        std::remove("out/data.csv");
    }
}

TEST(OutputFilesTest, PathsAreLiteralAndTildeIsHome) {
    ScratchDirectory dir(true);
    makeDirectory("out1");
    writeFile("out1/" + EARLIER, "old");
    LocalFileSystem fs;
    OutputFileSet set(fs, "out[1]", ".csv", false, true);
    writeFromThreads(set, {"1\n"});
    set.commit();
    EXPECT_EQ(outputFiles("out[1]").size(), 1u);
    EXPECT_EQ(readFile("out1/" + EARLIER), "old");

    std::string previous = FileSystem::getHomeDirectory();
    setenv("HOME", (dir.path + "/out1").c_str(), 1);
    {
        OutputFileSet home(fs, "~/res", ".csv", false, true);
        writeFromThreads(home, {"1\n"});
        home.commit();
    }
    setenv("HOME", previous.c_str(), 1);
    EXPECT_EQ(outputFiles("out1/res").size(), 1u);
    EXPECT_FALSE(fs.directoryExists("~"));
}

TEST(OutputFilesTest, SingleFileOverwritesAndAppendsWithoutSecondHeader) {
    ScratchDirectory dir(true);
    LocalFileSystem fs;
    makeDirectory("out");
    for (std::string path : {"out/data.csv", "out/data"}) {
        OutputFileSet set(fs, path, ".csv", true, true);
        writeFromThreads(set, {"1,a\n"});
        writeFromThreads(set, {"2,b\n"});
        set.commit();
        EXPECT_EQ(readFile("out/data.csv"), "X,Y\n1,a\n2,b\n") << path;
    }
    {
        OutputFileSet set(fs, "out/data", ".csv", true, false);
        writeFromThreads(set, {"3,c\n"});
        set.commit();
    }
    EXPECT_EQ(readFile("out/data.csv"), "X,Y\n1,a\n2,b\n3,c\n");
    EXPECT_EQ(listTree("out"), std::vector<std::string>{"data.csv"});
    {
        OutputFileSet set(fs, "out/fresh.csv", ".csv", true, false);
        writeFromThreads(set, {"9,z\n"});
        set.commit();
    }
    EXPECT_EQ(readFile("out/fresh.csv"), "X,Y\n9,z\n") << "an append to nothing keeps its header";
}

TEST(OutputFilesTest, ShortWritesStillGiveWholeFiles) {
    ScratchDirectory dir(true);
    FaultyFileSystem fs;
    fs.writeChunk = 1;
    OutputFileSet set(fs, "out", ".csv", false, true);
    writeFromThreads(set, {"12345,abcdef\n"});
    set.commit();
    auto written = outputFiles("out");
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(readFile("out/" + written[0]), "X,Y\n12345,abcdef\n");
}

// A prepared set has its files synced and closed but in no final place: destroyed without a commit, it leaves
// the earlier output exactly as it was; committed, it replaces it.
TEST(OutputFilesTest, PreparedSetsChangeNothingUntilCommitted) {
    for (bool commit : {false, true}) {
        SCOPED_TRACE(commit ? "committed" : "destroyed");
        ScratchDirectory dir(true);
        fillSandbox();
        LocalFileSystem fs;
        const std::vector<std::string> before = listTree("out");
        {
            OutputFileSet set(fs, "out", ".csv", false, true);
            writeFromThreads(set, {"1,a\n"});
            set.prepare();
            EXPECT_EQ(outputFiles("out"), std::vector<std::string>{EARLIER});
            if (commit) {
                set.commit();
            }
        }
        if (commit) {
            auto written = outputFiles("out");
            ASSERT_EQ(written.size(), 1u);
            EXPECT_NE(written[0], EARLIER);
            EXPECT_EQ(readFile("out/" + written[0]), "X,Y\n1,a\n");
        } else {
            EXPECT_EQ(listTree("out"), before);
        }
    }
}

TEST(OutputFilesTest, FailuresLeaveTheOldOutputAndNoTemporaryFile) {
    struct Case {
        const char* name;
        bool singleFile;
        bool overwrite;
        uint64_t failWrite;
        bool failMove;
        bool failList = false;
        bool failAside = false;
        // Counted back from the last write of a request that does not fail: the marker "committed\n" of its
        // placing, in writes of two bytes, comes after the append's.
        uint64_t failFromEnd = 0;
    };
    for (auto& c : std::vector<Case>{{"third write", false, true, 3, false},
                                     {"final move", false, true, 0, true},
                                     {"single third write", true, true, 3, false},
                                     {"single move", true, true, 0, true},
                                     {"placing journal", true, false, 6, false},
                                     {"append onto the file, after the moves", true, false, 0, false, false, false, 6},
                                     // Listed before anything moves: the new files must not stay beside the old.
                                     {"listing the earlier output", false, true, 0, false, true},
                                     // An earlier file that cannot go: nothing new is in place.
                                     {"setting the earlier output aside", false, true, 0, false, false, true}}) {
        SCOPED_TRACE(c.name);
        ScratchDirectory dir(true);
        fillSandbox();
        writeFile("out/data.csv", "X,Y\nold\n");
        FaultyFileSystem fs;
        fs.writeChunk = 2;
        fs.failWrite = c.failWrite;
        fs.failMove = c.failMove;
        fs.failList = c.failList;
        fs.failAside = c.failAside;
        if (c.failFromEnd != 0) {
            ScratchDirectory counted(true);
            fillSandbox();
            writeFile("out/data.csv", "X,Y\nold\n");
            FaultyFileSystem counting;
            counting.writeChunk = 2;
            OutputFileSet set(counting, "out/data.csv", ".csv", true, c.overwrite);
            writeFromThreads(set, {"1,a\n"});
            set.commit();
            ASSERT_EQ(readFile("out/data.csv"), "X,Y\nold\n1,a\n");
            fs.failWrite = counting.writes - c.failFromEnd + 1;
        }
        std::vector<std::string> before = listTree("out");
        try {
            OutputFileSet set(fs, c.singleFile ? "out/data.csv" : "out", ".csv", c.singleFile, c.overwrite);
            writeFromThreads(set, {"1,a\n"});
            set.commit();
            ADD_FAILURE() << "the fault must surface";
        } catch (const GenericException& e) {
            std::string message = e.what();
            EXPECT_TRUE(message.rfind("Could not write file \"", 0) == 0 || message.rfind("Could not move  \"", 0) == 0 ||
                        message == "Cannot open directory \"out\":Permission denied" ||
                        message == "Could not replace the earlier output \"out/" + EARLIER +
                                       "\":Operation not permitted (the request's output is not written)")
                << message;
            // The file the user asked for, never the hidden one it was written under.
            EXPECT_EQ(message.find(".tmp"), std::string::npos) << message;
        }
        EXPECT_EQ(listTree("out"), before);
        EXPECT_EQ(readFile("out/data.csv"), "X,Y\nold\n");
        EXPECT_EQ(readFile("out/" + EARLIER), "old");
    }
}

// An append onto a file that fails part way (the disk full: its last write cut short, then refused) takes out of the
// file exactly what it wrote, and only that: alone with the file, every byte of it. Where the file cannot be had
// alone (another program keeps it open, with or without lines of its own among the rows; no leases on the file
// system; another user's file), a line could land between the look at the length and a cut: nothing is cut, the
// file keeps its length, and exactly the bytes the request wrote become line feeds, so no row of it is read again
// and every line of the other program stands whole where it was; the warning says so.
TEST(OutputFilesTest, AnAppendThatFailsPartWayTakesOutOnlyWhatItWrote) {
    struct Case {
        const char* name;
        // Another program has the file open while the rows are written, appends a line before the 3rd write of
        // them, and lets the file go before the failing write.
        bool openElsewhere;
        bool outsideLine;
        bool letGo;
        // The file afterwards; empty: the request's bytes are line feeds, beside the other program's line if any.
        std::string after;
        // The error the file system gives for a hold of the file, where it grants none.
        int noHold = 0;
    };
    const std::vector<Case> cases = {
        {"alone with the file", false, false, false, "X\n1\n"},
        {"another program has it open, appends nothing", true, false, false, ""},
        {"another program appends a line and keeps the file open", true, true, false, ""},
        {"another program appends a line and lets the file go", true, true, true, "X\n1\no1\n"},
        {"no leases on the file system, alone with the file", false, false, false, "", EINVAL},
        {"no leases on the file system, another program has it open", true, false, false, "", EINVAL},
        {"no leases on the file system, another program appends a line", true, true, false, "", EINVAL},
        {"another user's file, another program has it open", true, false, false, "", EACCES},
        {"another user's file, another program appends a line", true, true, false, "", EACCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDirectory dir(true);
        makeDirectory("out");
        writeFile("out/s.csv", "X\n1\n");
        const std::string log = dir / "log.txt";
        ASSERT_EQ(init_logger(log.c_str(), 0), 0);
        int outside = c.openElsewhere ? open("out/s.csv", O_WRONLY | O_APPEND) : -1;
        FaultyFileSystem fs;
        fs.faultPath = "out/s.csv";
        fs.noHold = c.noHold;
        // Each write of the rows lands 6 bytes: rows are cut, and the 5th write fails.
        fs.writeChunk = 6;
        fs.failWrite = 5;
        int64_t sizeAtFailure = -1;
        fs.beforeWrite = [&](uint64_t write) {
            if (write == 3 && c.outsideLine) {
                ASSERT_EQ(::write(outside, "o1\n", 3), 3);
            }
            if (write == 5) {
                struct stat status {};
                ASSERT_EQ(::stat("out/s.csv", &status), 0);
                sizeAtFailure = status.st_size;
                if (c.letGo && outside != -1) {
                    close(outside);
                    outside = -1;
                }
            }
        };
        {
            OutputFileSet set(fs, "out/s.csv", ".csv", true, false);
            writeFromThreads(set, {"100001,a\n100002,b\n100003,c\n100004,d\n100005,e\n"});
            EXPECT_THROW(set.commit(), GenericException);
        }
        if (outside != -1) {
            close(outside);
        }
        const std::string file = readFile("out/s.csv");
        const std::string logged = readFile(log);
        if (!c.after.empty()) {
            EXPECT_EQ(file, c.after);
            EXPECT_EQ(logged.find("Warning"), std::string::npos) << logged;
        } else {
            // The header, the earlier row, the other program's line where it wrote one, and empty lines where the
            // request's bytes stood: the length the file had when the write failed.
            ASSERT_EQ(file.compare(0, 4, "X\n1\n"), 0) << file;
            EXPECT_EQ(static_cast<int64_t>(file.size()), sizeAtFailure) << file;
            uint64_t outsideLines = 0;
            uint64_t at = 4;
            while (at < file.size()) {
                const uint64_t end = file.find('\n', at);
                ASSERT_NE(end, std::string::npos) << file;
                const std::string line = file.substr(at, end - at);
                outsideLines += line == "o1";
                EXPECT_TRUE(line.empty() || line == "o1") << "a row of the failed request: " << line;
                at = end + 1;
            }
            EXPECT_EQ(outsideLines, c.outsideLine ? 1u : 0u) << file;
            EXPECT_NE(logged.find("Warning: the rows appended to \"out/s.csv\" could not be taken out"),
                      std::string::npos)
                << logged;
            EXPECT_NE(logged.find("are line feeds now"), std::string::npos) << logged;
        }
        EXPECT_EQ(listTree("out"), std::vector<std::string>{"s.csv"});
        init_logger("/dev/null", 0);
    }
}

// A placing journal in a folder is taken back by the next commit there only under the folder's lock: where the
// folder cannot be locked, the journal may be a writer's that is placing now, and is left as it is.
TEST(OutputFilesTest, APlacingJournalIsTakenBackOnlyUnderTheLock) {
    for (bool locks : {true, false}) {
        SCOPED_TRACE(locks ? "locked" : "no locks");
        ScratchDirectory dir(true);
        fillSandbox();
        // A placing that set the earlier file aside and stopped there.
        const std::string hidden = "." + EARLIER + ".0123abcd-0000-4000-8000-00000000abcd.old";
        const std::string aside = dir / ("out/" + hidden);
        leaveJournal("out", [&](PlacingJournal& journal) { journal.setAside(EARLIER, hidden); });
        ASSERT_EQ(rename(("out/" + EARLIER).c_str(), aside.c_str()), 0);
        FaultyFileSystem fs;
        fs.noLocks = !locks;
        OutputFileSet set(fs, "out/new.csv", ".csv", true, true);
        writeFromThreads(set, {"1,a\n"});
        set.commit();
        EXPECT_EQ(readFile("out/new.csv"), "X,Y\n1,a\n");
        auto exists = [](const std::string& path) { return std::ifstream(path).good(); };
        EXPECT_EQ(exists("out/" + PlacingJournal::ownName()), !locks);
        EXPECT_EQ(exists("out/" + EARLIER), locks);
        EXPECT_EQ(exists(aside), !locks);
    }
}

namespace {

// The sandbox with a file "out/data.csv" of one row to append to.
void fillSandboxToAppendTo() {
    fillSandbox();
    writeFile("out/data.csv", "X,Y\n0,z\n");
}

// Whether `path` is at this user's journal name.
bool atJournalsName(const std::string& path) { return path.substr(path.rfind('/') + 1) == PlacingJournal::ownName(); }

// The placing journals `fs` gave a name to, in the order it named them.
std::vector<std::string> journalsNamed(const FaultyFileSystem& fs) {
    std::vector<std::string> journals;
    std::copy_if(fs.named.begin(), fs.named.end(), std::back_inserter(journals),
                 [](const std::string& path) { return path.find(".zelkordb-placing") != std::string::npos; });
    return journals;
}

// Appends `rows` onto the single file `path` through `fs`, as one request does; `beforePlacing` runs once the rows are
// written, before they are placed.
void appendThrough(FileSystem& fs, const std::string& path, const std::string& rows,
                   const std::function<void()>& beforePlacing = nullptr) {
    OutputFileSet set(fs, path, ".csv", true, false);
    writeFromThreads(set, {rows});
    if (beforePlacing) {
        beforePlacing();
    }
    set.commit();
}

} // namespace

// An append beside a placing journal of this user's that it cannot take back (the folder's lock could not be had)
// makes no journal of its own: that one may be a writer's placing now, at the only name this user's journal has.
// Under the lock the old one is taken back and the append's journal made at that name, once.
TEST(OutputFilesTest, AnAppendBesideAJournalItCannotTakeBackMakesNoneOfItsOwn) {
    for (bool locks : {true, false}) {
        SCOPED_TRACE(locks ? "locked" : "no locks");
        ScratchDirectory dir(true);
        fillSandboxToAppendTo();
        const std::string hidden = "." + EARLIER + ".0123abcd-0000-4000-8000-00000000abcd.old";
        leaveJournal("out", [&](PlacingJournal& journal) { journal.setAside(EARLIER, hidden); });
        ASSERT_EQ(rename(("out/" + EARLIER).c_str(), (dir / ("out/" + hidden)).c_str()), 0);
        const std::string left = readFile("out/" + PlacingJournal::ownName());
        FaultyFileSystem fs;
        fs.noLocks = !locks;
        appendThrough(fs, "out/data.csv", "1,a\n");
        EXPECT_EQ(readFile("out/data.csv"), "X,Y\n0,z\n1,a\n");
        const std::vector<std::string> journals = journalsNamed(fs);
        EXPECT_EQ(journals, locks ? std::vector<std::string>{dir / ("out/" + PlacingJournal::ownName())}
                                  : std::vector<std::string>());
        EXPECT_EQ(std::ifstream("out/" + PlacingJournal::ownName()).good(), !locks);
        if (!locks) {
            EXPECT_EQ(readFile("out/" + PlacingJournal::ownName()), left);
        }
    }
}

// A file system that makes no file without a name (as one without O_TMPFILE, or a process without /proc) and locks
// no folder. Before each move and removal it lists the folder "out": what a kill at that step leaves there. While
// `noRoom` is set, a journal's file cannot be made (the disk filled since the request's rows were written).
class NoUnnamedFiles : public FaultyFileSystem {
public:
    NoUnnamedFiles() { noLocks = true; }
    std::unique_ptr<FileHandle> tryOpenUnnamedFile(const std::string&, bool) override { return nullptr; }
    std::unique_ptr<FileHandle>
    openFile(const std::string& path, FileOpenFlags flags, FileLockType lock = FileLockType::LOCK_NONE,
             FileCompressionType compression = FileCompressionType::COMPRESSION_NONE) override {
        if (noRoom && lastPiece(path).rfind(".zelkordb-placing.", 0) == 0) {
            ErrorHandler::errorGeneric("Could not open file \"" + path + "\":No space left on device");
        }
        return FaultyFileSystem::openFile(path, flags, lock, compression);
    }
    int tryMoveFileNoReplace(const std::string& source, const std::string& target) override {
        leftAtSteps.push_back(listTree("out"));
        return FaultyFileSystem::tryMoveFileNoReplace(source, target);
    }
    int tryRemoveFile(const std::string& path) override {
        leftAtSteps.push_back(listTree("out"));
        return FaultyFileSystem::tryRemoveFile(path);
    }
    static std::string lastPiece(const std::string& path) { return path.substr(path.rfind('/') + 1); }

    bool noRoom = false;
    std::vector<std::vector<std::string>> leftAtSteps;
};

// An append beside a placing journal of this user's that it cannot take back makes no journal of its own, on a file
// system that names every file it makes too: a kill at any of its steps leaves no journal of the append's in the
// folder (one left there would stay: its take-back needs the folder's lock, which cannot be had), and a disk with
// no room left for a journal's file stops nothing, as the append needs none.
TEST(OutputFilesTest, AnAppendBesideAJournalItCannotTakeBackMakesNoFileOfAJournal) {
    for (bool room : {true, false}) {
        SCOPED_TRACE(room ? "room" : "no room for a journal");
        ScratchDirectory dir(true);
        fillSandboxToAppendTo();
        const std::string hidden = "." + EARLIER + ".0123abcd-0000-4000-8000-00000000abcd.old";
        leaveJournal("out", [&](PlacingJournal& journal) { journal.setAside(EARLIER, hidden); });
        ASSERT_EQ(rename(("out/" + EARLIER).c_str(), (dir / ("out/" + hidden)).c_str()), 0);
        const std::vector<std::string> before = listTree("out");
        NoUnnamedFiles fs;
        EXPECT_NO_THROW(appendThrough(fs, "out/data.csv", "1,a\n", [&] { fs.noRoom = !room; }));
        EXPECT_EQ(readFile("out/data.csv"), "X,Y\n0,z\n1,a\n");
        EXPECT_EQ(listTree("out"), before);
        for (const std::vector<std::string>& left : fs.leftAtSteps) {
            for (const std::string& name : left) {
                EXPECT_TRUE(name.rfind(".zelkordb-placing.", 0) != 0 || name == PlacingJournal::ownName()) << name;
            }
        }
    }
}

// A file system that locks no folder, where the placing of another process of this user's ends (its journal goes) the
// moment a journal is found at that name: a writer that ends its placing beside a request's.
class WriterEndsItsPlacing : public FaultyFileSystem {
public:
    WriterEndsItsPlacing() { noLocks = true; }
    int tryNameFile(FileHandle& handle, const std::string& path) override {
        const int error = FaultyFileSystem::tryNameFile(handle, path);
        if (error == EEXIST && !ended && atJournalsName(path)) {
            ended = true;
            ::unlink(path.c_str());
        }
        return error;
    }
    int tryMoveFileNoReplace(const std::string& source, const std::string& target) override {
        const int error = FaultyFileSystem::tryMoveFileNoReplace(source, target);
        if (error == EEXIST && !ended && atJournalsName(target)) {
            ended = true;
            ::unlink(target.c_str());
        }
        return error;
    }
    bool ended = false;
};

// An append in a folder that cannot be locked, beside a live writer of this user's whose journal stands there, goes
// on whenever that writer ends its placing: before the append looks at the journal's name, or after.
TEST(OutputFilesTest, AnAppendGoesOnWhenAWriterBesideItEndsItsPlacing) {
    ScratchDirectory dir(true);
    fillSandboxToAppendTo();
    leaveJournal("out",
                 [](PlacingJournal& journal) { journal.temporary(".data.0123abcd-0000-4000-8000-00000000abcd.tmp"); });
    // Nothing of the append's stays; the writer's journal is its own.
    const auto othersThanTheWritersJournal = [] {
        std::vector<std::string> names = listTree("out");
        names.erase(std::remove(names.begin(), names.end(), PlacingJournal::ownName()), names.end());
        return names;
    };
    const std::vector<std::string> before = othersThanTheWritersJournal();
    WriterEndsItsPlacing fs;
    EXPECT_NO_THROW(appendThrough(fs, "out/data.csv", "1,a\n"));
    EXPECT_EQ(readFile("out/data.csv"), "X,Y\n0,z\n1,a\n");
    EXPECT_EQ(othersThanTheWritersJournal(), before);
}

// A file system where another program points the link an append goes through at a file in another folder while the
// append waits for the file's turn: the first exclusive lock of the file `held` names is refused as a reader's would
// be, the link retargeted first. The folders the append locks were found before it waited.
class LinkRetargetedWhileWaiting : public FaultyFileSystem {
public:
    int tryLockFile(FileHandle& handle, bool exclusive) override {
        FileIdentity locked, first;
        if (exclusive && !retargeted && identify(handle, locked) && identify(held, first, true) &&
            locked.sameFile(first)) {
            retargeted = true;
            ::unlink(link.c_str());
            EXPECT_EQ(::symlink(to.c_str(), link.c_str()), 0);
            return EAGAIN;
        }
        return FaultyFileSystem::tryLockFile(handle, exclusive);
    }
    // Where files cannot be made without a name, a journal gets its name by a move, recorded as tryNameFile's are.
    int tryMoveFileNoReplace(const std::string& source, const std::string& target) override {
        const int error = FaultyFileSystem::tryMoveFileNoReplace(source, target);
        if (error == 0) {
            std::lock_guard<std::mutex> guard(listingsLock);
            named.push_back(target);
        }
        return error;
    }
    std::string held, link, to;
    bool retargeted = false;
};

// An append through a link retargeted, while it waited for the file's turn, at a file in a folder holding a journal
// of this user's (one its locks do not cover: a writer's placing there now, or a kill's) places its rows onto the
// file the link leads to now, and makes no journal beside that one.
TEST(OutputFilesTest, AnAppendThroughALinkRetargetedWhileItWaitedMakesNoJournalBesideOne) {
    ScratchDirectory dir(true);
    makeDirectory("a");
    makeDirectory("b");
    makeDirectory("out");
    writeFile("a/data.csv", "X,Y\n0,a\n");
    writeFile("b/data.csv", "X,Y\n0,b\n");
    ASSERT_EQ(symlink("../a/data.csv", "out/current.csv"), 0);
    leaveJournal("b",
                 [](PlacingJournal& journal) { journal.temporary(".data.0123abcd-0000-4000-8000-00000000abcd.tmp"); });
    const std::string left = readFile("b/" + PlacingJournal::ownName());
    LinkRetargetedWhileWaiting fs;
    fs.held = "a/data.csv";
    fs.link = "out/current.csv";
    fs.to = "../b/data.csv";
    appendThrough(fs, "out/current.csv", "1,z\n");
    ASSERT_TRUE(fs.retargeted);
    EXPECT_EQ(readFile("a/data.csv"), "X,Y\n0,a\n");
    EXPECT_EQ(readFile("b/data.csv"), "X,Y\n0,b\n1,z\n");
    const std::vector<std::string> journals = journalsNamed(fs);
    EXPECT_EQ(journals, std::vector<std::string>());
    EXPECT_EQ(readFile("b/" + PlacingJournal::ownName()), left);
}

// A file system that locks no folder, where another writer of this user's starts its placing (its journal at that
// name) just after the first look, once `armed`, finds nothing at that name. Records the names journals are moved to.
class WriterStartsAfterTheFirstLook : public FaultyFileSystem {
public:
    WriterStartsAfterTheFirstLook() { noLocks = true; }
    using FaultyFileSystem::identify;
    bool identify(const std::string& path, FileIdentity& identity, bool follow) override {
        const bool found = FaultyFileSystem::identify(path, identity, follow);
        if (armed && !started && !found && atJournalsName(path)) {
            started = true;
            leaveJournal(path.substr(0, path.rfind('/')), [](PlacingJournal& journal) {
                journal.temporary(".data.0123abcd-0000-4000-8000-00000000abcd.tmp");
            });
        }
        return found;
    }
    int tryMoveFileNoReplace(const std::string& source, const std::string& target) override {
        const int error = FaultyFileSystem::tryMoveFileNoReplace(source, target);
        if (error == 0) {
            std::lock_guard<std::mutex> guard(listingsLock);
            named.push_back(target);
        }
        return error;
    }
    bool armed = false;
    bool started = false;
};

// Appends to two files of a folder that cannot be locked, placed as one step, where a writer of this user's starts
// placing there between the two sets' looks at its journal's name: the second look finds that writer's journal, and
// the request makes no journal beside it (one its locks do not cover), as where the first look had found it.
TEST(OutputFilesTest, AppendsToTwoFilesOfAFolderMakeNoJournalBesideOneTheSecondLookFinds) {
    ScratchDirectory dir(true);
    makeDirectory("out");
    writeFile("out/a.csv", "X,Y\n0,a\n");
    writeFile("out/b.csv", "X,Y\n0,b\n");
    WriterStartsAfterTheFirstLook fs;
    {
        OutputFileSet first(fs, "out/a.csv", ".csv", true, false);
        OutputFileSet second(fs, "out/b.csv", ".csv", true, false);
        writeFromThreads(first, {"1,y\n"});
        writeFromThreads(second, {"1,z\n"});
        fs.armed = true;
        OutputFileSet::placeUnderLocks({&first, &second}, {"out"});
    }
    ASSERT_TRUE(fs.started);
    EXPECT_EQ(readFile("out/a.csv"), "X,Y\n0,a\n1,y\n");
    EXPECT_EQ(readFile("out/b.csv"), "X,Y\n0,b\n1,z\n");
    const std::vector<std::string> journals = journalsNamed(fs);
    EXPECT_EQ(journals, std::vector<std::string>());
}

// A file system where another program points the link `link`, a folder an append goes through, at `to` the moment
// the first look, once `armed`, finds nothing at this user's journal's name through it. Records the names journals
// are moved to.
class FolderRetargetedAfterTheLook : public FaultyFileSystem {
public:
    using FaultyFileSystem::identify;
    bool identify(const std::string& path, FileIdentity& identity, bool follow) override {
        const bool found = FaultyFileSystem::identify(path, identity, follow);
        if (armed && !retargeted && !found && path == link + "/" + PlacingJournal::ownName()) {
            retargeted = true;
            ::unlink(link.c_str());
            EXPECT_EQ(::symlink(to.c_str(), link.c_str()), 0);
        }
        return found;
    }
    int tryMoveFileNoReplace(const std::string& source, const std::string& target) override {
        const int error = FaultyFileSystem::tryMoveFileNoReplace(source, target);
        if (error == 0) {
            std::lock_guard<std::mutex> guard(listingsLock);
            named.push_back(target);
        }
        return error;
    }
    std::string link, to;
    bool armed = false;
    bool retargeted = false;
};

// An append through a folder's link that another program points, just after the append looked for its journal there,
// at a folder holding a journal of this user's (one its locks do not cover) makes no journal beside that one.
TEST(OutputFilesTest, AnAppendThroughAFolderRetargetedAfterItsLookMakesNoJournalBesideOne) {
    ScratchDirectory dir(true);
    makeDirectory("a");
    makeDirectory("b");
    writeFile("a/data.csv", "X,Y\n0,a\n");
    writeFile("b/data.csv", "X,Y\n0,b\n");
    ASSERT_EQ(symlink("a", "out"), 0);
    leaveJournal("b",
                 [](PlacingJournal& journal) { journal.temporary(".data.0123abcd-0000-4000-8000-00000000abcd.tmp"); });
    const std::string left = readFile("b/" + PlacingJournal::ownName());
    FolderRetargetedAfterTheLook fs;
    fs.link = "out";
    fs.to = "b";
    appendThrough(fs, "out/data.csv", "1,z\n", [&] { fs.armed = true; });
    ASSERT_TRUE(fs.retargeted);
    const std::vector<std::string> journals = journalsNamed(fs);
    EXPECT_EQ(journals, std::vector<std::string>());
    EXPECT_EQ(readFile("b/" + PlacingJournal::ownName()), left);
}

// A file system where another writer of this user's makes its journal at that name just before a journal is named
// there, and ends its placing (its journal goes) just after.
class WriterPlacesForAMoment : public FaultyFileSystem {
public:
    int tryNameFile(FileHandle& handle, const std::string& path) override {
        if (placed || !atJournalsName(path)) {
            return FaultyFileSystem::tryNameFile(handle, path);
        }
        placed = true;
        writeFile(path, "zelkordb placing 4\n");
        const int error = FaultyFileSystem::tryNameFile(handle, path);
        ::unlink(path.c_str());
        return error;
    }
    bool placed = false;
};

// An append whose journal's name a writer beside it takes and gives up again while the append names its journal
// goes on, its journal at that name: what stood there is in no one's way by the look that follows.
TEST(OutputFilesTest, AnAppendGoesOnWhenAWriterTakesAndGivesUpTheJournalsNameAsItNamesItsOwn) {
    ScratchDirectory dir(true);
    fillSandboxToAppendTo();
    const std::vector<std::string> before = listTree("out");
    WriterPlacesForAMoment fs;
    EXPECT_NO_THROW(appendThrough(fs, "out/data.csv", "1,a\n"));
    ASSERT_TRUE(fs.placed);
    EXPECT_EQ(readFile("out/data.csv"), "X,Y\n0,z\n1,a\n");
    EXPECT_EQ(fs.named.front(), dir / ("out/" + PlacingJournal::ownName()));
    EXPECT_EQ(listTree("out"), before);
}

// The sets of one request placed as one step, a move of it failing at each point in turn: the earlier output is
// whole again, byte for byte, and nothing of any pass stays. Without a failure, the file holds the overwrite's
// rows, then the appended ones, whichever set was made first, and the folder its new file only.
TEST(OutputFilesTest, PlacedSetsTakenBackWhenAMoveFails) {
    for (bool appendFirst : {false, true}) {
        // The earlier file set aside, the folder's new file, the single file's new content.
        for (uint64_t failAt : {0, 1, 2, 3}) {
            SCOPED_TRACE(std::string(appendFirst ? "append made first" : "overwrite made first") + ", failing move " +
                         std::to_string(failAt));
            ScratchDirectory dir(true);
            FaultyFileSystem fs;
            fs.failTryMoveAt = failAt;
            makeDirectory("out");
            writeFile("out/data.csv", "X,Y\nold\n");
            writeFile("out/" + EARLIER, "old");
            const std::vector<std::string> before = listTree("out");
            {
                std::unique_ptr<OutputFileSet> appending;
                if (appendFirst) {
                    appending = std::make_unique<OutputFileSet>(fs, "out/data.csv", ".csv", true, false);
                }
                auto replacing = std::make_unique<OutputFileSet>(fs, "out/data.csv", ".csv", true, true);
                if (!appendFirst) {
                    appending = std::make_unique<OutputFileSet>(fs, "out/data.csv", ".csv", true, false);
                }
                writeFromThreads(*replacing, {"1,a\n"});
                writeFromThreads(*appending, {"2,b\n"});
                auto folder = std::make_unique<OutputFileSet>(fs, "out", ".csv", false, true);
                writeFromThreads(*folder, {"3,c\n"});
                try {
                    OutputFileSet::placeUnderLocks({folder.get(), appending.get(), replacing.get()}, {"out"});
                    EXPECT_EQ(failAt, 0u);
                } catch (const GenericException& e) {
                    EXPECT_NE(failAt, 0u);
                    const std::string message = e.what();
                    EXPECT_TRUE(message.rfind("Could not write file \"out/", 0) == 0 ||
                                message.rfind("Could not replace the earlier output \"out/" + EARLIER, 0) == 0)
                        << message;
                }
            }
            const std::vector<std::string> files = listTree("out");
            if (failAt == 0) {
                EXPECT_EQ(readFile("out/data.csv"), "X,Y\n1,a\n2,b\n");
                ASSERT_EQ(files.size(), 2u);
                ASSERT_EQ(outputFiles("out").size(), 1u);
                EXPECT_NE(outputFiles("out")[0], EARLIER);
                EXPECT_EQ(readFile("out/" + outputFiles("out")[0]), "X,Y\n3,c\n");
            } else {
                EXPECT_EQ(files, before);
                EXPECT_EQ(readFile("out/data.csv"), "X,Y\nold\n");
                EXPECT_EQ(readFile("out/" + EARLIER), "old");
            }
        }
    }
}
