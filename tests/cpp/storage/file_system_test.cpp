#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <linux/capability.h>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

#include "core/error_handler.hpp"
#include "core/hash.hpp"
#include "core/string_util.hpp"
#include "file_fixtures.hpp"
#include "storage/files/input_files.hpp"
#include "storage/files/local_file_system.hpp"
#include "storage/files/local_file_system_internal.hpp"
#include "storage/memory/allocator.hpp"
#include "storage/memory/file_buffer.hpp"
#include "test_support.hpp"

using namespace zelkor;
using namespace zelkor::testing_support;

namespace {

// Sets HOME for one test and puts the old value back.
class HomeOverride {
public:
    explicit HomeOverride(const char* home) {
        const char* old = std::getenv("HOME");
        hadHome = old != nullptr;
        previous = old ? old : "";
        if (home) {
            setenv("HOME", home, 1);
        } else {
            unsetenv("HOME");
        }
    }
    ~HomeOverride() {
        if (hadHome) {
            setenv("HOME", previous.c_str(), 1);
        } else {
            unsetenv("HOME");
        }
    }

private:
    bool hadHome;
    std::string previous;
};

// globEach hands on glob's paths in glob's order, and stops where it is asked to.
void expectGlobEachAsGlob(FileSystem& fs, const std::string& pattern) {
    SCOPED_TRACE(pattern);
    const std::vector<std::string> all = fs.glob(pattern);
    for (uint64_t wanted = 1; wanted <= all.size() + 1; wanted++) {
        std::vector<std::string> handed;
        fs.globEach(pattern, [&](const std::string& path) {
            handed.push_back(path);
            return handed.size() < wanted;
        });
        EXPECT_EQ(handed, std::vector<std::string>(all.begin(), all.begin() + std::min<uint64_t>(wanted, all.size())));
    }
}

} // namespace

TEST(LocalFileSystemTest, OpenFailuresNameTheFileAndTheReason) {
    ScratchDirectory dir(true);
    LocalFileSystem fs;
    expectRaises<GenericException>([&] { fs.openFile("missing.csv", OPEN_READ); },
                                   "Cannot open file \"missing.csv\":No such file or directory");
    expectRaises<NotImplementedException>([&] { fs.openFile("missing.csv", 0); },
                                          "READ, WRITE or both should be specified when opening a file");
    writeFile("a.csv", "x");
    expectRaises<NotImplementedException>(
        [&] { fs.openFile("a.csv", OPEN_READ, FileLockType::LOCK_NONE, FileCompressionType::COMPRESSION_GZIP); },
        "Unsupported compression type for default file system");
    expectRaises<NotImplementedException>(
        [&] { fs.openFile("new.csv", OPEN_WRITE | OPEN_CREATE, FileLockType::LOCK_NONE,
                          FileCompressionType::COMPRESSION_AUTO); },
        "Unsupported compression type for default file system");
    EXPECT_FALSE(fs.fileExists("new.csv")) << "the compression check comes before anything is opened";
    auto handle = fs.openFile("a.csv", OPEN_READ);
    expectRaises<NotImplementedException>([&] { handle->reset(); },
                                          "Reset is not implemented in filesystem: LocalFileSystem");
}

TEST(LocalFileSystemTest, ReadsWritesAndFileFacts) {
    ScratchDirectory dir(true);
    LocalFileSystem fs;
    writeFile("ten.bin", "0123456789");
    auto handle = fs.openFile("ten.bin", OPEN_READ);
    char buffer[100];
    try {
        handle->read(buffer, 100, 0);
        ADD_FAILURE() << "a positional read past the end must raise";
    } catch (const GenericException& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Could not read file \"ten.bin\":", 0), 0u) << e.what();
    }
    EXPECT_EQ(handle->read(buffer, 100), 10);
    EXPECT_EQ(std::string(buffer, 10), "0123456789");
    EXPECT_EQ(handle->read(buffer, 100), 0);
    handle->read(buffer, 3, 4);
    EXPECT_EQ(std::string(buffer, 3), "456");
    EXPECT_EQ(handle->getFileSize(), 10);
    EXPECT_EQ(handle->getType(), FileType::FILE_REGULAR);
    EXPECT_TRUE(handle->canSeek());
    handle->seek(7);
    EXPECT_EQ(handle->seekPosition(), 7u);

    // OPEN_CREATE keeps the contents even beside OPEN_CREATE_TRUNCATE; OPEN_CREATE_TRUNCATE alone empties.
    fs.openFile("ten.bin", OPEN_WRITE | OPEN_CREATE | OPEN_CREATE_TRUNCATE);
    EXPECT_EQ(readFile("ten.bin"), "0123456789");
    {
        auto appender = fs.openFile("ten.bin", OPEN_WRITE | OPEN_APPEND);
        fs.writeAll(*appender, "ab", 2);
    }
    EXPECT_EQ(readFile("ten.bin"), "0123456789ab");
    {
        auto writer = fs.openFile("ten.bin", OPEN_WRITE | OPEN_CREATE_TRUNCATE);
        writer->write("xyz", 3, 2);
        writer->truncate(4);
    }
    EXPECT_EQ(readFile("ten.bin"), std::string("\0\0xy", 4));

    // An explicit close makes the destructor do nothing: the descriptor number may be reused meanwhile.
    auto closing = fs.openFile("ten.bin", OPEN_READ);
    int fd = static_cast<UnixFileHandle&>(*closing).fd;
    closing->close();
    EXPECT_EQ(static_cast<UnixFileHandle&>(*closing).fd, -1);
    int reused = open("ten.bin", O_RDONLY);
    EXPECT_EQ(reused, fd);
    closing.reset();
    EXPECT_NE(fcntl(reused, F_GETFD), -1) << "the destructor closed a descriptor it no longer owned";
    ::close(reused);
}

// A copy inside the system puts the bytes after the output's own, or declines an output opened to append (the
// caller copies those), leaving it as it was; a range past the input's end raises.
TEST(LocalFileSystemTest, CopyRangeAppendsOrDeclines) {
    struct Case {
        const char* name;
        FileOpenFlags outputFlags;
        uint64_t location;
        uint64_t count;
        bool copied;
        const char* output;
    };
    for (const Case& c : std::vector<Case>{{"whole", OPEN_WRITE, 0, 10, true, "ab0123456789"},
                                           {"a middle range", OPEN_WRITE, 3, 4, true, "ab3456"},
                                           {"onto a file opened to append", OPEN_WRITE | OPEN_APPEND, 0, 10, false,
                                            "ab"}}) {
        SCOPED_TRACE(c.name);
        ScratchDirectory dir(true);
        LocalFileSystem fs;
        writeFile("ten.bin", "0123456789");
        writeFile("out.bin", "");
        auto input = fs.openFile("ten.bin", OPEN_READ);
        auto output = fs.openFile("out.bin", c.outputFlags);
        fs.writeAll(*output, "ab", 2);
        EXPECT_EQ(fs.copyRange(*input, c.location, c.count, *output), c.copied);
        output->close();
        EXPECT_EQ(readFile("out.bin"), c.output);
    }
    ScratchDirectory dir(true);
    LocalFileSystem fs;
    writeFile("ten.bin", "0123456789");
    auto input = fs.openFile("ten.bin", OPEN_READ);
    auto output = fs.openFile("out.bin", OPEN_WRITE | OPEN_CREATE_TRUNCATE);
    EXPECT_THROW(fs.copyRange(*input, 8, 5, *output), GenericException);
}

// An unnamed file is named by its descriptor where the kernel allows it, and through /proc where it refuses: a
// thread whose credentials are no longer those the file was opened with is refused the first (ENOENT), and the
// name must land all the same, then and for every file after. A name that stands already, or a folder that is
// gone, is refused as the system says, whichever way was tried.
TEST(LocalFileSystemTest, AnUnnamedFileIsNamedWhicheverWayTheKernelAllows) {
    ScratchDirectory dir(true);
    LocalFileSystem fs;
    const auto unnamed = [&](const std::string& bytes) {
        auto handle = fs.tryOpenUnnamedFile(".");
        if (handle) {
            fs.writeAll(*handle, bytes.data(), bytes.size());
        }
        return handle;
    };
    auto first = unnamed("first");
    if (!first) {
        GTEST_SKIP() << "no unnamed files here";
    }
    writeFile("taken.csv", "taken");
    EXPECT_EQ(fs.tryNameFile(*first, "taken.csv"), EEXIST);
    EXPECT_EQ(readFile("taken.csv"), "taken");
    EXPECT_EQ(fs.tryNameFile(*first, "gone/first.csv"), ENOENT);
    ASSERT_EQ(fs.tryNameFile(*first, "first.csv"), 0);
    EXPECT_EQ(readFile("first.csv"), "first");

    // Credentials of its own for one thread (the raw call, which the C library would make on every thread), without
    // the capability that lets any descriptor be linked so: the kernel refuses it the descriptor's way.
    auto second = unnamed("second");
    int refused = 0;
    int named = -1;
    bool own = false;
    std::thread([&] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[2]{};
        own = syscall(SYS_capget, &header, caps) == 0;
        caps[0].effective &= ~(1u << CAP_DAC_READ_SEARCH);
        own = own && syscall(SYS_capset, &header, caps) == 0;
        if (own) {
            refused = linkat(static_cast<UnixFileHandle&>(*second).fd, "", AT_FDCWD, "probe.csv", AT_EMPTY_PATH) == 0
                          ? 0
                          : errno;
            named = fs.tryNameFile(*second, "second.csv");
        }
    }).join();
    if (!own) {
        GTEST_SKIP() << "this thread may not set its capabilities";
    }
    if (refused == 0) {
        unlink("probe.csv");
    }
    // A kernel older than 6.10 refuses every descriptor so; this one only that thread's.
    EXPECT_EQ(refused, ENOENT);
    EXPECT_EQ(named, 0);
    EXPECT_EQ(readFile("second.csv"), "second");
    auto third = unnamed("third");
    EXPECT_EQ(fs.tryNameFile(*third, "taken.csv"), EEXIST);
    ASSERT_EQ(fs.tryNameFile(*third, "third.csv"), 0);
    EXPECT_EQ(readFile("third.csv"), "third");
}

TEST(LocalFileSystemTest, ReadLineDropsCarriageReturns) {
    ScratchDirectory dir(true);
    LocalFileSystem fs;
    writeFile("lines", "a\r\nb");
    auto handle = fs.openFile("lines", OPEN_READ);
    EXPECT_EQ(handle->readLine(), "a");
    EXPECT_EQ(handle->readLine(), "b");
    EXPECT_EQ(handle->readLine(), "");
    writeFile("cr", "x\ry\n");
    EXPECT_EQ(fs.openFile("cr", OPEN_READ)->readLine(), "xy");
}

TEST(LocalFileSystemTest, DirectoriesAndPaths) {
    ScratchDirectory dir(true);
    LocalFileSystem fs;
    fs.createDirectory("d");
    fs.createDirectory("d");
    EXPECT_TRUE(fs.directoryExists("d"));
    EXPECT_FALSE(fs.fileExists("d"));
    writeFile("f", "");
    expectRaises<GenericException>([&] { fs.createDirectory("f"); },
                                   "Could not create directory \"f\":Not a directory");
    expectRaises<GenericException>([&] { fs.createDirectory("no/such"); },
                                   "Could not create directory \"no/such\":No such file or directory");
    bool called = false;
    EXPECT_FALSE(fs.listFiles("missing", [&](const std::string&, bool) { called = true; }));
    EXPECT_FALSE(called);
    fs.moveFile("f", "d/g");
    EXPECT_TRUE(fs.fileExists("d/g"));
    expectRaises<GenericException>([&] { fs.moveFile("f", "h"); },
                                   "Could not move  \"f\":No such file or directory (target \"h\")");
    makeDirectory("d/e");
    writeFile("d/e/x", "1");
    fs.removeDirectory("d");
    EXPECT_FALSE(fs.directoryExists("d"));
    expectRaises<GenericException>([&] { fs.removeFile("gone"); },
                                   "Could not remove file \"gone\":No such file or directory");

    EXPECT_EQ(FileSystem::joinPath("dir/", "f"), "dir//f");
    EXPECT_EQ(FileSystem::joinPath("", "f"), "/f");
    EXPECT_EQ(FileSystem::extractBaseName("dir/file.tar.gz"), "file");
    EXPECT_EQ(FileSystem::extractBaseName(".hidden"), "hidden");
    EXPECT_TRUE(FileSystem::isCSVFile("DATA.CSV"));
    EXPECT_TRUE(FileSystem::isCSVFile(".csv"));
    EXPECT_FALSE(FileSystem::isCSVFile("csv"));
    EXPECT_FALSE(FileSystem::isCSVFile("data.csv.gz"));
    EXPECT_TRUE(FileSystem::isParquetFile("x.Parquet"));
    EXPECT_GT(FileSystem::getAvailableMemory(), 0u);
}

TEST(LocalFileSystemTest, HomeDirectoryExpansion) {
    {
        HomeOverride home("/home/someone");
        EXPECT_EQ(FileSystem::getHomeDirectory(), "/home/someone");
        EXPECT_EQ(FileSystem::expandPath("~"), "/home/someone");
        EXPECT_EQ(FileSystem::expandPath("~/res"), "/home/someone/res");
        EXPECT_EQ(FileSystem::expandPath("~user/res"), "~user/res");
        EXPECT_EQ(FileSystem::expandPath("a/~/b"), "a/~/b");
    }
    HomeOverride unset(nullptr);
    EXPECT_EQ(FileSystem::getHomeDirectory(), "");
    EXPECT_EQ(FileSystem::expandPath("~/res"), "~/res");
}

TEST(LocalFileSystemTest, GlobTable) {
    ScratchDirectory dir(true);
    writeFile("a.csv", "");
    writeFile("b.txt", "");
    makeDirectory("sub");
    writeFile("sub/c.csv", "");
    LocalFileSystem fs;
    struct Case {
        std::string pattern;
        std::vector<std::string> expected;
    };
    std::vector<Case> cases = {
        {"*.csv", {"a.csv"}},
        {"*/*.csv", {"sub/c.csv"}},
        {"**/*.csv", {"a.csv", "sub/c.csv"}},
        // Last, "**" takes every file below (its folders too for Python; the engine reads files only).
        {"**", {"a.csv", "b.txt", "sub/c.csv"}},
        {"sub", {}},
        {"a.csv", {"a.csv"}},
        {"missing.csv", {}},
        {"*/c.csv", {"sub/c.csv"}},
        {"./*.csv", {"./a.csv"}},
        {"/da*/x.csv", {}},
        {"*/a.csv", {}},
        {"*/c.csv/", {}},
        {"sub/*/", {}},
        {"**/c.csv", {"sub/c.csv"}},
        {"/*.csv", {}},
        {"*/", {"sub/"}},
        {"s?b/[abc].csv", {"sub/c.csv"}},
        {dir.path + "/*.csv", {dir.path + "/a.csv"}},
        {"", {}},
    };
    for (auto& c : cases) {
        EXPECT_EQ(sorted(fs.glob(c.pattern)), c.expected) << c.pattern;
        expectGlobEachAsGlob(fs, c.pattern);
    }
    // A folder whose entries take the system several calls to list: the order holds across them.
    makeDirectory("big");
    makeDirectory("big/sub");
    for (int i = 0; i < 400; i++) {
        writeFile("big/file-with-a-longer-name-" + std::to_string(i) + ".csv", "");
        writeFile("big/sub/" + std::to_string(i) + ".csv", "");
    }
    for (const char* pattern : {"big/*.csv", "big/**/*.csv", "big/*/*.csv"}) {
        ASSERT_EQ(fs.glob(pattern).size(), std::string(pattern) == "big/**/*.csv" ? 800u : 400u);
        expectGlobEachAsGlob(fs, pattern);
    }
}

TEST(LocalFileSystemTest, GlobExpandsHomeAndEndsSymbolicLinkLoops) {
    ScratchDirectory dir(true);
    makeDirectory("home");
    writeFile("home/h.csv", "");
    makeDirectory("loop");
    writeFile("loop/l.csv", "");
    ASSERT_EQ(symlink("..", "loop/up"), 0);
    LocalFileSystem fs;
    {
        HomeOverride home((dir.path + "/home").c_str());
        EXPECT_EQ(fs.glob("~/*.csv"), std::vector<std::string>{dir.path + "/home/h.csv"});
    }
    // loop/up leads back to the start: every directory is visited once.
    EXPECT_EQ(sorted(fs.glob("**/*.csv")), (std::vector<std::string>{"home/h.csv", "loop/l.csv"}));
    for (const char* pattern : {"**/*.csv", "**", "*/**/*.csv", "**/**", "loop/**/*.csv", "~/*.csv"}) {
        expectGlobEachAsGlob(fs, pattern);
    }
}

// As the shell and Python's glob: a wildcard or "**" takes a name that begins with a dot only where the pattern's
// component begins with one; a name the pattern spells out is taken whatever it begins with. A folder reached by
// two paths (a link beside it) is walked on both.
TEST(LocalFileSystemTest, GlobTakesHiddenNamesOnlyWhereThePatternNamesThem) {
    ScratchDirectory dir(true);
    makeDirectory("d");
    writeFile("d/a.csv", "");
    writeFile("d/.a.csv", "");
    makeDirectory(".git");
    writeFile(".git/a.csv", "");
    makeDirectory("d/.cache");
    writeFile("d/.cache/a.csv", "");
    ASSERT_EQ(symlink("d", "link"), 0);
    LocalFileSystem fs;
    struct Case {
        std::string pattern;
        std::vector<std::string> expected;
    };
    std::vector<Case> cases = {
        {"d/*.csv", {"d/a.csv"}},
        {"d/.*.csv", {"d/.a.csv"}},
        {"d/[.]a.csv", {}},
        {"*/a.csv", {"d/a.csv", "link/a.csv"}},
        {".*/a.csv", {".git/a.csv"}},
        {"**/a.csv", {"d/a.csv", "link/a.csv"}},
        {"*/.a.csv", {"d/.a.csv", "link/.a.csv"}},
        {"d/.cache/*.csv", {"d/.cache/a.csv"}},
        {"**", {"d/a.csv", "link/a.csv"}},
    };
    for (auto& c : cases) {
        EXPECT_EQ(sorted(fs.glob(c.pattern)), c.expected) << c.pattern;
        expectGlobEachAsGlob(fs, c.pattern);
    }
}

TEST(InputFilesTest, ResolvesFilesFoldersAndPatterns) {
    ScratchDirectory dir(true);
    LocalFileSystem fs;
    makeDirectory("d");
    makeDirectory("d/deep");
    writeFile("d/one.csv", "");
    writeFile("d/deep/two.csv", "");
    writeFile("d/skip.txt", "");
    makeDirectory("empty");
    EXPECT_EQ(resolveInputFiles(fs, "d/one.csv", ".csv"), std::vector<std::string>{"d/one.csv"});
    EXPECT_EQ(sorted(resolveInputFiles(fs, "d", ".csv")),
              (std::vector<std::string>{"d/deep/two.csv", "d/one.csv"}));
    EXPECT_EQ(resolveInputFiles(fs, "d/*.csv", ".csv"), std::vector<std::string>{"d/one.csv"});
    expectRaises<ParsingException>([&] { resolveInputFiles(fs, "nope.csv", ".csv"); },
                                   "No files found in the folder: nope.csv\n\"nope.csv\": No such file or directory");
    // Below a file: the system's reason is another one.
    expectRaises<ParsingException>(
        [&] { resolveInputFiles(fs, "d/one.csv/x.csv", ".csv"); },
        "No files found in the folder: d/one.csv/x.csv\n\"d/one.csv/x.csv\": Not a directory");
    expectRaises<ParsingException>([&] { resolveInputFiles(fs, "d/**/*.parquet", ".csv"); },
                                   "No files found that match the pattern: d/**/*.parquet");
    expectRaises<ParsingException>([&] { resolveInputFiles(fs, "empty", ".csv"); },
                                   "No files found that match the pattern: empty/**/*.csv");
    HomeOverride home((dir.path + "/d").c_str());
    EXPECT_EQ(resolveInputFiles(fs, "~/one.csv", ".csv"), std::vector<std::string>{dir.path + "/d/one.csv"});
    EXPECT_EQ(resolveInputFiles(fs, "~/deep", ".csv").size(), 1u);
}

// Listed for their types only (a rule that derives nothing), a path that names nothing to read gives no files and
// no error; one that names files gives them as a read lists them, the first held as a read holds it.
TEST(InputFilesTest, AListingForTypesFindsNothingQuietlyAndHoldsTheFirstFile) {
    ScratchDirectory dir(true);
    LocalFileSystem fs;
    makeDirectory("d");
    makeDirectory("d/deep");
    writeFile("d/one.csv", "X\n1\n");
    writeFile("d/deep/two.csv", "X\n2\n");
    makeDirectory("empty");
    makeDirectory("hollow");
    makeDirectory("hollow/a");
    makeDirectory("hollow/a/b");
    makeDirectory("texts");
    writeFile("texts/notes.txt", "");
    struct Case {
        const char* path;
        bool found;
    };
    const std::vector<Case> cases = {
        {"missing", false},     {"missing/*.csv", false}, {"empty", false}, {"hollow", false}, {"texts", false},
        {"d/*.parquet", false}, {"d/one.csv", true},      {"d", true},      {"d/*.csv", true}, {"d/**/*.csv", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::unique_ptr<InputFiles> inputs = InputFiles::forTypes(fs, c.path, ".csv", UINT64_MAX);
        ASSERT_EQ(inputs != nullptr, c.found);
        if (!c.found) {
            continue;
        }
        EXPECT_EQ(inputs->paths(), resolveInputFiles(fs, c.path, ".csv"));
        // Listed no further than the first file, it is the read's first.
        EXPECT_EQ(InputFiles::forTypes(fs, c.path, ".csv", 1)->paths(),
                  std::vector<std::string>{resolveInputFiles(fs, c.path, ".csv")[0]});
        const std::string first = inputs->paths()[0];
        const std::string bytes = first == "d/one.csv" ? "X\n1\n" : "X\n2\n";
        ASSERT_EQ(rename(first.c_str(), "aside"), 0);
        auto handle = inputs->openFile(first, OPEN_READ);
        std::string read(bytes.size(), '\0');
        handle->read(read.data(), read.size(), 0);
        EXPECT_EQ(read, bytes);
        ASSERT_EQ(rename("aside", first.c_str()), 0);
    }
}

// The pending files of a write (and those a killed writer left) are no input, whatever pattern matches them.
TEST(InputFilesTest, PendingOutputFilesAreNeverInput) {
    ScratchDirectory dir(true);
    LocalFileSystem fs;
    const std::string uuid = StringUtils::getUUID();
    makeDirectory("gf");
    writeFile("gf/" + uuid + "_7.csv", "X\n1\n");
    writeFile("gf/." + uuid + "_7.tmp", "X\n2\n");
    writeFile("gf/.data." + uuid + ".tmp", "X\n3\n");
    writeFile("gf/." + uuid + "_7.csv." + uuid + ".old", "X\n4\n");
    writeFile(".sg." + uuid + ".tmp", "X\n5\n");
    writeFile("sg.csv", "X\n6\n");
    EXPECT_EQ(resolveInputFiles(fs, "gf/*", ".csv"), std::vector<std::string>{"gf/" + uuid + "_7.csv"});
    EXPECT_EQ(resolveInputFiles(fs, "gf", ".csv"), std::vector<std::string>{"gf/" + uuid + "_7.csv"});
    EXPECT_EQ(resolveInputFiles(fs, "*sg*", ".csv"), std::vector<std::string>{"sg.csv"});
    expectRaises<ParsingException>([&] { resolveInputFiles(fs, "gf/.*", ".csv"); },
                                   "No files found that match the pattern: gf/.*");
    expectRaises<ParsingException>([&] { resolveInputFiles(fs, ".sg." + uuid + ".tmp", ".csv"); },
                                   "No files found that match the pattern: .sg." + uuid + ".tmp");
}

// A read holds the files it listed: whatever a writer does to their names afterwards, an open of one opens the file
// that was listed.
TEST(InputFilesTest, AHeldFileOpensAsListedWhateverHappensToItsName) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> change;
    };
    const std::vector<Case> cases = {
        {"set aside", [](const std::string& path) { ASSERT_EQ(rename(path.c_str(), "d/.aside.old"), 0); }},
        {"removed", [](const std::string& path) { ASSERT_EQ(unlink(path.c_str()), 0); }},
        {"replaced",
         [](const std::string& path) {
             writeFile("d/new", "X\n2\n");
             ASSERT_EQ(rename("d/new", path.c_str()), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDirectory dir(true);
        LocalFileSystem fs;
        makeDirectory("d");
        writeFile("d/a.csv", "X\n1\n");
        InputFiles inputs(fs, "d", ".csv");
        ASSERT_EQ(inputs.paths(), std::vector<std::string>{"d/a.csv"});
        c.change("d/a.csv");
        for (int open = 0; open < 2; open++) {
            auto handle = inputs.openFile("d/a.csv", OPEN_READ);
            EXPECT_EQ(handle->path, "d/a.csv");
            std::string bytes(static_cast<uint64_t>(handle->getFileSize()), '\0');
            handle->read(bytes.data(), bytes.size(), 0);
            EXPECT_EQ(bytes, "X\n1\n");
        }
        // Two opens read on from positions of their own.
        auto first = inputs.openFile("d/a.csv", OPEN_READ);
        auto second = inputs.openFile("d/a.csv", OPEN_READ);
        std::string read(4, '\0');
        EXPECT_EQ(first->read(&read[0], 2), 2);
        EXPECT_EQ(second->read(&read[2], 1), 1);
        EXPECT_EQ(read.substr(0, 3), "X\nX");
        EXPECT_EQ(first->read(&read[3], 1), 1);
        EXPECT_EQ(read, "X\nX1");
        first->seek(1);
        EXPECT_EQ(first->seekPosition(), 1u);
        EXPECT_EQ(second->seekPosition(), 1u);
        // Read on to the end: the listed bytes and no more.
        std::string rest(16, '\0');
        EXPECT_EQ(first->read(rest.data(), rest.size()), 3);
        EXPECT_EQ(rest.substr(0, 3), "\n1\n");
        EXPECT_EQ(first->read(rest.data(), rest.size()), 0);
        EXPECT_THROW(first->read(rest.data(), 3, 2), std::exception);
    }
}

// A held file is read to its end, by every read, each time it is read from its start: a file unchanged since (one
// whose bytes the system makes as they are read lists 0 and keeps its time), and one appended to since by another
// program, which takes no lock.
TEST(InputFilesTest, AHeldFileIsReadToItsEnd) {
    struct Case {
        const char* name;
        std::string path;
        // Written before the listing; none for a file of the system.
        const char* listed;
        std::function<void(const std::string&)> change;
    };
    const auto append = [](const char* bytes) {
        return [bytes](const std::string& path) {
            std::ofstream out(path, std::ios::binary | std::ios::app);
            out << bytes;
        };
    };
    const std::vector<Case> cases = {
        {"system file of one line", "/proc/sys/kernel/pid_max", nullptr, nullptr},
        {"system file of lines", "/proc/filesystems", nullptr, nullptr},
        {"empty file", "d/a.csv", "", nullptr},
        {"empty file appended to by another program", "d/a.csv", "", append("X\n1\n")},
        {"file appended to by another program", "d/a.csv", "X\n1\n", append("2\n")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.listed && access(c.path.c_str(), R_OK) != 0) {
            continue;
        }
        ScratchDirectory dir(true);
        LocalFileSystem fs;
        makeDirectory("d");
        if (c.listed) {
            writeFile(c.path, c.listed);
        }
        InputFiles inputs(fs, c.path, ".csv");
        ASSERT_EQ(inputs.paths(), std::vector<std::string>{c.path});
        if (c.change) {
            c.change(c.path);
        }
        const std::string expected = readFile(c.path);
        ASSERT_FALSE(expected.empty() && !c.listed);
        auto handle = inputs.openFile(c.path, OPEN_READ);
        if (c.listed) {
            EXPECT_EQ(handle->getFileSize(), static_cast<int64_t>(expected.size()));
        }
        for (int pass = 0; pass < 2; pass++) {
            handle->seek(0);
            std::string got;
            char buffer[64];
            for (int64_t count; (count = handle->read(buffer, sizeof(buffer))) > 0;) {
                got.append(buffer, static_cast<uint64_t>(count));
            }
            EXPECT_EQ(got, expected) << "pass " << pass;
        }
        if (c.listed) {
            std::string bytes(expected.size() + 1, '\0');
            EXPECT_THROW(handle->read(bytes.data(), bytes.size(), 0), std::exception);
        }
    }
}

// A held file changed since the read listed it, as only another program can change it (the engine's appends wait
// for the read), is read whole as it is when read, whatever the change: never cut at the length it was listed with.
TEST(InputFilesTest, AHeldFileChangedSinceItWasListedIsReadWholeAsItIs) {
    const std::string listed = "X,Y\n1,10\n2,20\n";
    struct Case {
        const char* name;
        std::function<void(const std::string&)> change;
    };
    const auto lockedElsewhere = [](short type) {
        // A program's own lock of the file (lockf, fcntl), taken after the listing, held while it rewrites the file.
        return [type](const std::string& path) {
            const int fd = open(path.c_str(), O_RDWR);
            ASSERT_NE(fd, -1);
            struct flock region {};
            region.l_type = type;
            region.l_whence = SEEK_SET;
            const int locked = fcntl(fd, F_SETLK, &region);
            rewriteInPlace(path, "X,Y\n1000018,7\n8,80\n");
            if (locked == 0) {
                region.l_type = F_UNLCK;
                fcntl(fd, F_SETLK, &region);
            }
            close(fd);
        };
    };
    const std::vector<Case> cases = {
        {"rewritten in place, longer",
         [](const std::string& path) { rewriteInPlace(path, "X,Y\n9000003636,7\n8,80\n"); }},
        {"rewritten in place, shorter", [](const std::string& path) { rewriteInPlace(path, "X,Y\n5,6\n"); }},
        {"truncated to nothing", [](const std::string& path) { rewriteInPlace(path, ""); }},
        {"appended to by another program",
         [](const std::string& path) {
             std::ofstream out(path, std::ios::binary | std::ios::app);
             out << "3,30\n";
         }},
        {"rewritten by a program that holds a shared lock of it", lockedElsewhere(F_RDLCK)},
        {"rewritten by a program that asked for an exclusive lock of it", lockedElsewhere(F_WRLCK)},
        // Restored from an older copy in place (cp -p, tar -x): the same file, an earlier time, fewer rows.
        {"restored from an older copy in place",
         [](const std::string& path) {
             struct stat listedStatus;
             ASSERT_EQ(stat(path.c_str(), &listedStatus), 0);
             rewriteInPlace(path, "X,Y\n1,10\n");
             const struct timespec times[2] = {{0, UTIME_OMIT}, {listedStatus.st_mtim.tv_sec - 3600, 0}};
             ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDirectory dir(true);
        LocalFileSystem fs;
        makeDirectory("d");
        writeFile("d/a.csv", listed);
        // Listed a moment before the change, as a read of many files lists them before it reads this one.
        InputFiles inputs(fs, "d/a.csv", ".csv");
        c.change("d/a.csv");
        const std::string expected = readFile("d/a.csv");
        auto handle = inputs.openFile("d/a.csv", OPEN_READ);
        EXPECT_EQ(handle->getFileSize(), static_cast<int64_t>(expected.size()));
        std::string got;
        char buffer[5];
        for (int64_t count; (count = handle->read(buffer, sizeof(buffer))) > 0;) {
            got.append(buffer, static_cast<uint64_t>(count));
        }
        EXPECT_EQ(got, expected);
        // At a location too, on a handle of its own.
        auto located = inputs.openFile("d/a.csv", OPEN_READ);
        std::string whole(expected.size(), '\0');
        located->read(whole.data(), whole.size(), 0);
        EXPECT_EQ(whole, expected);
        std::string more(expected.size() + 1, '\0');
        EXPECT_THROW(located->read(more.data(), more.size(), 0), std::exception);
    }
}

// A held file keeps the engine's appends off it, by whatever name either knows it (a hard link in another folder, a
// symbolic link, the folder named through a link), until the read lets it go; a read waits for an append that holds
// the file, and holds it once the append is placed.
TEST(InputFilesTest, AHeldFileKeepsAppendsOffItByEveryName) {
    struct Case {
        const char* name;
        // The name the append knows the file by.
        const char* appended;
    };
    for (const Case& c : std::vector<Case>{{"its own name", "d/a.csv"},
                                           {"a hard link in another folder", "other/hard.csv"},
                                           {"a symbolic link", "other/soft.csv"},
                                           {"its folder through a link", "linked/a.csv"}}) {
        SCOPED_TRACE(c.name);
        ScratchDirectory dir(true);
        LocalFileSystem fs;
        makeDirectory("d");
        makeDirectory("other");
        writeFile("d/a.csv", "X\n1\n");
        ASSERT_EQ(link("d/a.csv", "other/hard.csv"), 0);
        ASSERT_EQ(symlink("../d/a.csv", "other/soft.csv"), 0);
        ASSERT_EQ(symlink("d", "linked"), 0);
        {
            InputFiles inputs(fs, "d/a.csv", ".csv");
            EXPECT_EQ(engineAppend(c.appended, "2\n", nullptr, false), nullptr);
            EXPECT_EQ(readFile("d/a.csv"), "X\n1\n");
        }
        auto appending = engineAppend(c.appended, "2\n", nullptr, false);
        ASSERT_NE(appending, nullptr);
        // A read now waits for the append, and reads the file as the append leaves it.
        std::thread placing([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            appending.reset();
        });
        InputFiles inputs(fs, "d/a.csv", ".csv");
        placing.join();
        auto handle = inputs.openFile("d/a.csv", OPEN_READ);
        std::string bytes(static_cast<uint64_t>(handle->getFileSize()), '\0');
        handle->read(bytes.data(), bytes.size(), 0);
        EXPECT_EQ(bytes, "X\n1\n2\n");
    }
}

// The folder whose lock a read takes is the one the writers of what it reads place their output under.
TEST(InputFilesTest, AReadLocksTheFolderItsWritersPlaceIn) {
    ScratchDirectory dir(true);
    LocalFileSystem fs;
    makeDirectory("out");
    makeDirectory("out/P=a");
    makeDirectory("out/P=a/Q=1");
    makeDirectory("k=v");
    struct Case {
        const char* path;
        const char* locked;
    };
    for (const Case& c : std::vector<Case>{{"out", "out"},
                                           {"out/", "out"},
                                           {"out/P=a", "out"},
                                           {"out/P=a/Q=1/", "out"},
                                           {"out/*.csv", "out"},
                                           {"out/P=*/x.csv", "out"},
                                           {"out/P=a/*", "out"},
                                           {"out/P=a/x.csv", "out"},
                                           {"s.csv", "."},
                                           {"sg*", "."},
                                           {"k=v", "."},
                                           {"out/s.csv", "out"},
                                           {"/s.csv", "/"}}) {
        EXPECT_EQ(InputFiles::lockedDirectory(fs, c.path), c.locked) << c.path;
    }
}

// A listing waits while a writer holds the folder, and then takes the writer's whole output.
TEST(InputFilesTest, AListingWaitsForTheWriterThatPlacesOutputInTheFolder) {
    ScratchDirectory dir(true);
    LocalFileSystem fs;
    makeDirectory("out");
    writeFile("out/old.csv", "X\n1\n");
    std::atomic<bool> listed{false};
    std::vector<std::string> paths;
    std::thread reader;
    {
        auto locks = fs.lockDirectories({"out"});
        ASSERT_EQ(locks.size(), 1u);
        reader = std::thread([&] {
            InputFiles inputs(fs, "out", ".csv");
            paths = inputs.paths();
            listed = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(listed.load()) << "listed while the writer placed its files";
        ASSERT_EQ(rename("out/old.csv", "out/.old.csv.old"), 0);
        writeFile("out/new1.csv", "X\n2\n");
        writeFile("out/new2.csv", "X\n3\n");
    }
    reader.join();
    EXPECT_EQ(sorted(paths), (std::vector<std::string>{"out/new1.csv", "out/new2.csv"}));
}

// A read waits for the writer that places output in any folder whose files it reads, not only in the folder above
// its partition levels, and then takes that writer's whole output: a folder below the folder read, a folder of the
// form name=value written as a target of its own, read itself or from above, and a folder a pattern's folders match;
// one the write makes holds only hidden files while it is placed.
TEST(InputFilesTest, AListingWaitsForTheWriterOfEveryFolderItReadsFrom) {
    struct Case {
        const char* read;
        const char* placed;
        bool earlier;
    };
    for (const Case& c : std::vector<Case>{{"data", "data/f", true},
                                           {"data", "data/f", false},
                                           {"data", "data/g/f", true},
                                           {"b/DAY=1", "b/DAY=1", true},
                                           {"b", "b/DAY=1", true},
                                           {"data/*/*.csv", "data/f", true},
                                           {"data/*/*.csv", "data/f", false},
                                           {"data/**/*.csv", "data/g/f", false}}) {
        ScratchDirectory dir(true);
        LocalFileSystem fs;
        const std::string placed = c.placed;
        for (auto slash = placed.find('/'); slash != std::string::npos; slash = placed.find('/', slash + 1)) {
            makeDirectory(placed.substr(0, slash));
        }
        makeDirectory(placed);
        writeFile(placed + (c.earlier ? "/old.csv" : "/.new1.csv.tmp"), "X\n1\n");
        std::atomic<bool> listed{false};
        std::vector<std::string> paths;
        std::string error;
        std::thread reader;
        {
            auto locks = fs.lockDirectories({placed});
            ASSERT_EQ(locks.size(), 1u);
            reader = std::thread([&] {
                try {
                    InputFiles inputs(fs, c.read, ".csv");
                    paths = inputs.paths();
                } catch (const std::exception& e) {
                    error = e.what();
                }
                listed = true;
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_FALSE(listed.load()) << c.read << " listed while " << placed << " was placed";
            if (c.earlier) {
                ASSERT_EQ(rename((placed + "/old.csv").c_str(), (placed + "/.old.csv.old").c_str()), 0);
            } else {
                ASSERT_EQ(rename((placed + "/.new1.csv.tmp").c_str(), (placed + "/new1.csv").c_str()), 0);
            }
            writeFile(placed + "/new1.csv", "X\n2\n");
            writeFile(placed + "/new2.csv", "X\n3\n");
        }
        reader.join();
        EXPECT_EQ(error, "") << c.read;
        EXPECT_EQ(sorted(paths), (std::vector<std::string>{placed + "/new1.csv", placed + "/new2.csv"})) << c.read;
    }
}

// A writer killed while it placed output in "out": old.csv set aside, its placing journal left behind.
void cutPlacingOfOld() {
    const std::string aside = ".old.csv.0123abcd-0000-4000-8000-00000000abcd.old";
    leaveJournal("out", [&](PlacingJournal& journal) { journal.setAside("old.csv", aside); });
    ASSERT_EQ(rename("out/old.csv", ("out/" + aside).c_str()), 0);
}

// A writer that waited for the folder while a read took back a killed placing there, and is killed in turn while
// it places, leaves a journal again before the read shares the lock: the read takes that back too.
TEST(InputFilesTest, APlacingCutWhileTheReadWaitedIsTakenBackToo) {
    struct CutAgain : LocalFileSystem {
        int shared = 0;
        std::unique_ptr<FileHandle> tryLockDirectoryShared(const std::string& directory, bool& busy) override {
            if (++shared == 2) {
                cutPlacingOfOld();
            }
            return LocalFileSystem::tryLockDirectoryShared(directory, busy);
        }
    };
    ScratchDirectory dir(true);
    CutAgain fs;
    makeDirectory("out");
    writeFile("out/old.csv", "X\n1\n");
    cutPlacingOfOld();
    InputFiles inputs(fs, "out", ".csv");
    EXPECT_GE(fs.shared, 2);
    EXPECT_EQ(inputs.paths(), std::vector<std::string>{"out/old.csv"});
    EXPECT_FALSE(fs.fileExists("out/" + PlacingJournal::ownName()));
}

// Handles of one process lock a file against each other as another process's would.
TEST(LocalFileSystemTest, AWriteLockRefusesASecondHandleOfTheProcess) {
    ScratchDirectory dir(true);
    LocalFileSystem fs;
    writeFile("f.csv", "X\n");
    auto first = fs.openFile("f.csv", OPEN_WRITE | OPEN_APPEND, FileLockType::LOCK_WRITE);
    expectRaises<GenericException>([&] { fs.openFile("f.csv", OPEN_WRITE | OPEN_APPEND, FileLockType::LOCK_WRITE); },
                                   "Cannot open file \"f.csv\":Resource temporarily unavailable");
    first.reset();
    EXPECT_NE(fs.openFile("f.csv", OPEN_WRITE | OPEN_APPEND, FileLockType::LOCK_WRITE), nullptr);
}

// The copies a read makes of a held file read that file, and keep it locked, for as long as any of them is there,
// though the held handle goes first: a file the process opens meanwhile (at the descriptor the held handle had) is
// never the one they read. So too once the process has forked, when the last handle lets the lock go itself, as a
// child may share the open file. The fork comes last: the process stays one that forked.
TEST(LocalFileSystemTest, AHeldFilesCopiesReadItAndKeepItLockedUntilTheLastGoes) {
    for (const bool forked : {false, true}) {
        SCOPED_TRACE(forked ? "forked" : "never forked");
        if (forked) {
            const pid_t child = fork();
            ASSERT_NE(child, -1);
            if (child == 0) {
                _exit(0);
            }
            ASSERT_EQ(waitpid(child, nullptr, 0), child);
        }
        ScratchDirectory dir(true);
        LocalFileSystem fs;
        writeFile("f.csv", "X\n1\n");
        writeFile("g.csv", "Y\n2\n");
        bool busy = true;
        std::string mark;
        auto held = fs.holdFile("f.csv", busy, mark);
        ASSERT_NE(held, nullptr);
        auto first = fs.reopenFile(*held);
        auto second = fs.reopenFile(*held);
        held.reset();
        auto other = fs.openFile("g.csv", OPEN_READ);
        const auto lockedForAppends = [&] {
            auto append = fs.openFile("f.csv", OPEN_WRITE | OPEN_APPEND);
            return fs.tryLockFile(*append, true) == EAGAIN;
        };
        for (auto* copy : {&first, &second}) {
            std::string bytes(4, '\0');
            (*copy)->read(bytes.data(), bytes.size(), 0);
            EXPECT_EQ(bytes, "X\n1\n");
            EXPECT_TRUE(lockedForAppends());
            copy->reset();
        }
        EXPECT_FALSE(lockedForAppends());
    }
}

// An append's turn of a file, by either of its names, is seen by every held handle of it at once, before the reads
// holding it have finished: a new read sees it too, though the file's own lock is still shared; the append waits only
// for those reads, and once its turn goes nothing is seen.
TEST(LocalFileSystemTest, AnAppendsTurnIsSeenByTheFilesReadsUntilItGoes) {
    ScratchDirectory dir(true);
    LocalFileSystem fs;
    writeFile("f.csv", "X\n1\n");
    ASSERT_EQ(link("f.csv", "g.csv"), 0);
    bool busy = true;
    std::string mark;
    auto before = fs.holdFile("f.csv", busy, mark);
    ASSERT_NE(before, nullptr);
    EXPECT_FALSE(fs.appendHasTurn(*before));
    std::unique_ptr<FileHandle> turn;
    std::atomic<bool> waited{false};
    std::thread append([&] {
        turn = fs.waitForFileTurn("g.csv", true);
        waited = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs.appendHasTurn(*before) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(fs.appendHasTurn(*before));
    auto after = fs.holdFile("f.csv", busy, mark);
    ASSERT_NE(after, nullptr) << "the file's own lock is still shared";
    EXPECT_TRUE(fs.appendHasTurn(*after));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(waited.load()) << "the append waits for the reads that hold the file";
    after.reset();
    before.reset();
    append.join();
    ASSERT_NE(turn, nullptr);
    // Beside its own turn, the append takes the file's lock.
    auto appended = fs.openFile("f.csv", OPEN_WRITE | OPEN_APPEND);
    EXPECT_EQ(fs.tryLockFile(*appended, true), 0);
    appended.reset();
    turn.reset();
    after = fs.holdFile("f.csv", busy, mark);
    ASSERT_NE(after, nullptr);
    EXPECT_FALSE(fs.appendHasTurn(*after));
}

// A file opened under its lock is identified under it: its length is the file's, it keeps writers' locks off
// until it goes, it is not opened while another holds the lock (and not waited for), and what is no regular file
// is refused, without waiting for a FIFO's writer.
TEST(LocalFileSystemTest, AFileOpenedUnderItsLockIsIdentifiedUnderIt) {
    ScratchDirectory dir(true);
    LocalFileSystem fs;
    writeFile("f.csv", "X\n1\n22\n");
    const auto lockedForWriters = [&] {
        auto writer = fs.openFile("f.csv", OPEN_WRITE | OPEN_APPEND);
        return fs.tryLockFile(*writer, true) == EAGAIN;
    };
    {
        auto handle = fs.openLockedForReading("f.csv");
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(handle->openedSize(), 7);
        FileIdentity opened, named;
        ASSERT_TRUE(fs.identifyWhenOpened(*handle, opened));
        ASSERT_TRUE(fs.identify("f.csv", named));
        EXPECT_TRUE(opened.sameFile(named));
        EXPECT_TRUE(lockedForWriters());
        std::string bytes(7, '\0');
        EXPECT_EQ(handle->read(bytes.data(), bytes.size()), 7);
        EXPECT_EQ(bytes, "X\n1\n22\n");
    }
    EXPECT_FALSE(lockedForWriters());
    {
        auto writer = fs.openFile("f.csv", OPEN_WRITE | OPEN_APPEND);
        ASSERT_EQ(fs.tryLockFile(*writer, true), 0);
        EXPECT_EQ(fs.openLockedForReading("f.csv"), nullptr);
    }
    EXPECT_NE(fs.openLockedForReading("f.csv"), nullptr);
    // A handle opened without the lock asks the file its length.
    auto plain = fs.openFile("f.csv", OPEN_READ);
    writeFile("f.csv", "X\n1\n22\n333\n");
    EXPECT_EQ(plain->openedSize(), 11);

    ASSERT_EQ(mkfifo("pipe.csv", 0600), 0);
    makeDirectory("folder.csv");
    for (const char* irregular : {"pipe.csv", "folder.csv"}) {
        SCOPED_TRACE(irregular);
        expectRaises<GenericException>([&] { fs.openLockedForReading(irregular); },
                                       "Cannot open file \"" + std::string(irregular) + "\": not a regular file");
    }
    expectRaises<GenericException>([&] { fs.openLockedForReading("missing.csv"); },
                                   "Cannot open file \"missing.csv\":No such file or directory");
}

// A descriptor only read through keeps the O_NONBLOCK of its open: where a read is refused for it (EAGAIN), the
// descriptor is made to wait, and the read may be asked again; so too where another reader made it wait meanwhile.
// Another error is the caller's to report, with its number.
TEST(LocalFileSystemTest, ADescriptorWaitsOnceAReadIsRefusedForItsNotWaiting) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
    char byte;
    ASSERT_EQ(read(ends[0], &byte, 1), -1);
    ASSERT_EQ(errno, EAGAIN);
    EXPECT_TRUE(local_files::readsWaitNow(ends[0]));
    EXPECT_EQ(fcntl(ends[0], F_GETFL) & O_NONBLOCK, 0);
    errno = EAGAIN;
    EXPECT_TRUE(local_files::readsWaitNow(ends[0]));
    ASSERT_EQ(fcntl(ends[1], F_GETFL) & O_NONBLOCK, O_NONBLOCK);
    errno = EIO;
    EXPECT_FALSE(local_files::readsWaitNow(ends[1]));
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(fcntl(ends[1], F_GETFL) & O_NONBLOCK, O_NONBLOCK);
    close(ends[0]);
    close(ends[1]);
}

namespace {

// What a table of every path gives where ListedInodes looks paths up in the order they were listed: each path
// listed since `clear`, in the order first listed, its inode from the last listing that gave it, and the inode a
// listing again gave it.
struct NaiveListedInodes {
    std::map<std::string, std::pair<uint64_t, uint64_t>> paths;
    std::vector<std::string> order;

    void keep(const std::string& path, uint64_t inode, bool again) {
        if (!again) {
            if (!paths.count(path)) {
                order.push_back(path);
            }
            paths[path].first = inode;
        } else if (paths.count(path)) {
            paths[path].second = inode;
        }
    }
    std::string firstChanged() const {
        for (const std::string& path : order) {
            if (paths.at(path).first != paths.at(path).second) {
                return path;
            }
        }
        return "";
    }
};

// Listings of (path, inode), the last one a listing again, through `listed` as a read makes them.
void listAll(ListedInodes& listed, const std::vector<std::vector<std::pair<std::string, uint64_t>>>& listings,
             NaiveListedInodes* naive = nullptr) {
    for (size_t listing = 0; listing < listings.size(); listing++) {
        const bool again = listing + 1 == listings.size();
        ListedInodes::into = &listed;
        ListedInodes::listingAgain = again;
        listed.startListing();
        for (const auto& [path, inode] : listings[listing]) {
            listed.keep(path, inode);
            if (naive) {
                naive->keep(path, inode, again);
            }
        }
        ListedInodes::into = nullptr;
        ListedInodes::listingAgain = false;
    }
}

} // namespace

// Listings a read checks against the one it holds the files of: the path first named another inode than the
// listing again finds (or, not listed again, than the file the read took by it), or none. A walk that reaches a
// folder by three routes lists its paths three times; a file made during the first listing is in the later passes
// only, and every pass of the listing again has it.
TEST(ListedInodesTest, AListingAgainNamesThePathFirstReplacedOrGone) {
    using Listing = std::vector<std::pair<std::string, uint64_t>>;
    const Listing thrice{{"d/p.csv", 1},   {"d/a.csv", 2}, {"d/p.csv", 1}, {"d/a.csv", 2},
                         {"d/new.csv", 3}, {"d/p.csv", 1}, {"d/a.csv", 2}, {"d/new.csv", 3}};
    const Listing thriceAgain{{"d/p.csv", 1},   {"d/a.csv", 2}, {"d/new.csv", 3}, {"d/p.csv", 1},  {"d/a.csv", 2},
                              {"d/new.csv", 3}, {"d/p.csv", 1}, {"d/a.csv", 2},   {"d/new.csv", 3}};
    const Listing three{{"a", 1}, {"b", 2}, {"c", 3}};
    const struct {
        const char* name;
        std::vector<Listing> listings;
        std::string changed;
        // Whether the file the read took by a name not listed again is another than the listing named there.
        bool tookAnother = true;
    } cases[] = {
        {"the same", {three, three}, ""},
        {"reordered", {three, {{"c", 3}, {"a", 1}, {"b", 2}}}, ""},
        {"a name added", {three, {{"a", 1}, {"new", 9}, {"b", 2}, {"c", 3}}}, ""},
        {"replaced", {three, {{"a", 1}, {"b", 7}, {"c", 3}}}, "b"},
        {"gone, the file taken by its name another than listed", {three, {{"a", 1}, {"c", 3}}}, "b"},
        {"gone, the file taken by its name the one listed", {three, {{"a", 1}, {"c", 3}}}, "", false},
        {"made a link, gone, or another kind of file", {three, {{"a", 1}, {"b", 0}, {"c", 3}}}, "b", false},
        {"replaced before the listing the read holds",
         {three, {{"a", 1}, {"b", 7}, {"c", 3}}, {{"c", 3}, {"b", 7}, {"a", 1}}},
         ""},
        {"a path given by three routes", {thrice, thriceAgain}, ""},
        {"a path given twice, replaced in between",
         {{{"a", 1}, {"b", 2}, {"a", 5}}, {{"a", 5}, {"b", 2}, {"a", 5}}},
         ""},
        {"a path given by three routes, replaced",
         {thrice, {{"d/p.csv", 1}, {"d/a.csv", 8}, {"d/new.csv", 3}}},
         "d/a.csv"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        ListedInodes listed;
        listAll(listed, test.listings);
        std::vector<std::pair<std::string, uint64_t>> asked;
        const auto replaced = [&](std::string_view path, uint64_t inode) {
            asked.emplace_back(path, inode);
            return test.tookAnother;
        };
        EXPECT_EQ(listed.firstChanged(replaced), test.changed);
        // Asked only of a name the listing again did not give, with the inode its entry named.
        for (const auto& [path, inode] : asked) {
            EXPECT_EQ(path, "b");
            EXPECT_EQ(inode, 2u);
        }
    }
}

// Listings as folders give them (the same order, a name added or gone, entries reordered, an inode replaced, a path
// given twice, a look up out of order), against a table of every path: the path first replaced, and whether a path
// was listed, agree.
TEST(ListedInodesTest, AListingCheckedInOrderAgreesWithATableOfEveryPath) {
    std::mt19937_64 random(7);
    for (int round = 0; round < 600; round++) {
        SCOPED_TRACE(round);
        const size_t pool = 1 + random() % 40;
        std::vector<std::string> names;
        for (size_t i = 0; i < pool; i++) {
            // Short names and names longer than a string keeps in place.
            names.push_back(i % 3 == 0 ? "f" + std::to_string(i)
                                       : "/data/drops/2026/events-" + std::to_string(i) + ".csv");
        }
        std::vector<uint64_t> inodes(pool);
        std::iota(inodes.begin(), inodes.end(), 100);
        std::vector<size_t> order(pool);
        std::iota(order.begin(), order.end(), 0);
        std::vector<std::vector<std::pair<std::string, uint64_t>>> listings(2 + random() % 3);
        for (auto& listing : listings) {
            // What the folder changed since the last listing.
            switch (random() % 6) {
            case 0: std::shuffle(order.begin(), order.end(), random); break;
            case 1:
                if (order.size() > 1) {
                    std::swap(order[random() % order.size()], order[random() % order.size()]);
                }
                break;
            case 2:
                if (!order.empty()) {
                    order.erase(order.begin() + static_cast<long>(random() % order.size()));
                }
                break;
            case 3: inodes[random() % pool] += 1000; break;
            case 4:
                // A path given twice (a walk reaching a folder by two routes).
                if (!order.empty()) {
                    const size_t twice = order[random() % order.size()];
                    order.insert(order.begin() + static_cast<long>(random() % order.size()), twice);
                }
                break;
            default: break;
            }
            for (const size_t i : order) {
                listing.emplace_back(names[i], inodes[i]);
            }
        }
        ListedInodes listed;
        NaiveListedInodes naive;
        listAll(listed, listings, &naive);
        EXPECT_EQ(listed.firstChanged([](std::string_view, uint64_t) { return true; }), naive.firstChanged());
        // Looked up as a read looks its files up, in order; then at random.
        std::vector<size_t> looks(pool);
        std::iota(looks.begin(), looks.end(), 0);
        for (int pass = 0; pass < 2; pass++) {
            for (const size_t i : looks) {
                EXPECT_EQ(listed.has(names[i]), naive.paths.count(names[i]) == 1) << names[i];
            }
            std::shuffle(looks.begin(), looks.end(), random);
        }
        listed.clear();
        EXPECT_EQ(listed.size(), 0u);
        EXPECT_FALSE(listed.has(names[0]));
    }
}

// A held file's mark is read only where the file has more than one name: a mark left on a file of one name costs a
// read of it nothing and changes nothing.
TEST(LocalFileSystemTest, AHeldFilesMarkIsReadWhereItHasSeveralNames) {
    ScratchDirectory dir(true);
    LocalFileSystem fs;
    writeFile("f.csv", "X\n");
    auto writer = fs.openFile("f.csv", OPEN_WRITE | OPEN_APPEND);
    std::string mark;
    EXPECT_EQ(fs.tryReadMark(*writer, mark), ENODATA);
    const int set = fs.trySetMark(*writer, "/some/folder/f.csv");
    if (set == ENOTSUP) {
        GTEST_SKIP() << "no user attributes here";
    }
    ASSERT_EQ(set, 0);
    ASSERT_EQ(fs.tryReadMark(*writer, mark), 0);
    EXPECT_EQ(mark, "/some/folder/f.csv");
    bool busy = true;
    mark = "stale";
    EXPECT_NE(fs.holdFile("f.csv", busy, mark), nullptr);
    EXPECT_FALSE(busy);
    EXPECT_EQ(mark, "");
    ASSERT_EQ(link("f.csv", "g.csv"), 0);
    EXPECT_NE(fs.holdFile("g.csv", busy, mark), nullptr);
    EXPECT_EQ(mark, "/some/folder/f.csv");
    EXPECT_EQ(fs.tryRemoveMark(*writer), 0);
    EXPECT_EQ(fs.tryRemoveMark(*writer), 0) << "none left is no failure";
    EXPECT_NE(fs.holdFile("g.csv", busy, mark), nullptr);
    EXPECT_EQ(mark, "");
    // Text that is no whole path is no mark of the engine's, nor is one a copy carried from another file.
    ASSERT_EQ(fs.trySetMark(*writer, "f.csv"), 0);
    EXPECT_EQ(fs.tryReadMark(*writer, mark), ENODATA);
    const std::string copied = "1:2:/some/folder/f.csv";
    ASSERT_EQ(setxattr("f.csv", "user.zelkordb.placing", copied.data(), copied.size(), 0), 0);
    EXPECT_EQ(fs.tryReadMark(*writer, mark), ENODATA);
    // A path the system would cut short is none of the engine's either.
    ASSERT_EQ(fs.trySetMark(*writer, std::string("/some/folder\0/f.csv", 19)), 0);
    EXPECT_EQ(fs.tryReadMark(*writer, mark), ENODATA);
}

// A directory locked by one caller keeps another (another thread here) waiting until the first lets go; one
// caller that names a directory twice holds one lock and does not wait for itself.
TEST(LocalFileSystemTest, DirectoryLocksWaitForTheHolder) {
    ScratchDirectory dir(true);
    LocalFileSystem fs;
    makeDirectory("out");
    makeDirectory("b");
    auto held = fs.lockDirectories({"out", "./out", dir.path + "/out", "b", "missing"});
    EXPECT_EQ(held.size(), 2u);
    std::atomic<bool> locked{false};
    std::thread other([&] {
        auto mine = fs.lockDirectories({"b"});
        locked = true;
        EXPECT_EQ(mine.size(), 1u);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(locked.load()) << "the second caller waits";
    EXPECT_TRUE(fs.directoryLocked("out"));
    held.clear();
    other.join();
    EXPECT_TRUE(locked.load());
    // A reader's shared lock is no writer's.
    EXPECT_FALSE(fs.directoryLocked("out"));
    auto reading = fs.lockDirectoryShared("out");
    EXPECT_FALSE(fs.directoryLocked("out"));
    EXPECT_FALSE(fs.directoryLocked("missing"));
}

namespace {

uint64_t occurrences(const std::string& text, const std::string& part) {
    uint64_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        count++;
    }
    return count;
}

} // namespace

// A lock held elsewhere for more than a second is said once, on stderr and in the log, naming the folder, and then
// still waited for; a lock nobody holds is taken without a word. The holder here is another handle of this process.
TEST(LocalFileSystemTest, ALockWaitedForASecondIsSaidOnceAndStillWaitedFor) {
    ScratchDirectory dir(true);
    LocalFileSystem fs;
    makeDirectory("out");
    const std::string log = dir / "zkdb.log";
    ASSERT_EQ(init_logger(log.c_str(), 0), 0);
    const std::string notice = "Warning: Waiting for the lock of the folder \"out\": another process, or another "
                               "request of this one, holds it (an engine write placing output there, or a lock taken "
                               "outside the engine, such as flock)";
    struct Case {
        const char* kind;
        std::function<bool()> lock;
    };
    const Case cases[] = {
        {"shared", [&] { return fs.lockDirectoryShared("out") != nullptr; }},
        {"exclusive", [&] { return fs.lockDirectories({"out"}).size() == 1; }},
    };
    uint64_t logged = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        testing::internal::CaptureStderr();
        EXPECT_TRUE(c.lock());
        EXPECT_EQ(occurrences(readFile(log), notice), logged) << "an uncontended lock is taken without a word";
        auto held = fs.lockDirectories({"out"});
        ASSERT_EQ(held.size(), 1u);
        std::atomic<bool> locked{false};
        std::thread waiter([&] {
            EXPECT_TRUE(c.lock());
            locked = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (occurrences(readFile(log), notice) == logged && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(locked.load()) << "said, and still waiting for the holder";
        held.clear();
        waiter.join();
        EXPECT_TRUE(locked.load());
        logged++;
        EXPECT_EQ(occurrences(readFile(log), notice), logged);
        EXPECT_EQ(occurrences(testing::internal::GetCapturedStderr(), notice + "\n"), 1u);
    }
    close_logger();
}

namespace {

struct CountingAllocator : PrivateAllocatorData {
    uint64_t allocated = 0;
    uint64_t freed = 0;
    uint64_t freedBytes = 0;
    static uint8_t* allocate(PrivateAllocatorData* data, uint64_t size) {
        static_cast<CountingAllocator*>(data)->allocated++;
        return static_cast<uint8_t*>(std::malloc(size));
    }
    static void release(PrivateAllocatorData* data, uint8_t* pointer, uint64_t size) {
        auto& self = *static_cast<CountingAllocator*>(data);
        self.freed++;
        self.freedBytes += size;
        std::free(pointer);
    }
    static uint8_t* reallocate(PrivateAllocatorData*, uint8_t* pointer, uint64_t size) {
        return static_cast<uint8_t*>(std::realloc(pointer, size));
    }
};

} // namespace

TEST(AllocatorTest, AllocatedDataFreesOnceWithItsSize) {
    auto counting = std::make_unique<CountingAllocator>();
    CountingAllocator* counts = counting.get();
    Allocator allocator(&CountingAllocator::allocate, &CountingAllocator::release, &CountingAllocator::reallocate,
                        std::move(counting));
    {
        AllocatedData data(allocator, allocator.allocateData(48), 48);
        ASSERT_NE(data.get(), nullptr);
        data.reset();
        data.reset();
        EXPECT_EQ(data.get(), nullptr);
    }
    { AllocatedData empty(allocator, nullptr, 0); }
    { AllocatedData kept(allocator, allocator.allocateData(16), 16); }
    EXPECT_EQ(counts->allocated, 2u);
    EXPECT_EQ(counts->freed, 2u);
    EXPECT_EQ(counts->freedBytes, 64u);

    Allocator plain;
    uint8_t* block = plain.allocateData(8);
    block = plain.reallocateData(block, 4096);
    ASSERT_NE(block, nullptr);
    block[4095] = 1;
    plain.freeData(block, 4096);
}

namespace {

struct RefusingAllocator {
    static uint8_t* allocate(PrivateAllocatorData*, uint64_t) { return nullptr; }
    static void release(PrivateAllocatorData*, uint8_t* pointer, uint64_t) { std::free(pointer); }
    static uint8_t* reallocate(PrivateAllocatorData*, uint8_t*, uint64_t) { return nullptr; }
};

} // namespace

TEST(FileBufferTest, SizesByType) {
    struct Case {
        FileBufferType type;
        uint64_t requested;
        uint64_t malloced;
        uint64_t internal;
        uint64_t payload;
    };
    Allocator allocator;
    for (auto& c : std::vector<Case>{{FileBufferType::BLOCK_BUFFER, 262144, 266239, 262144, 262136},
                                     {FileBufferType::BLOCK_BUFFER, 5000, 8192 + 4095, 8192, 8184},
                                     {FileBufferType::MANAGED_BUFFER, 1000, 1008, 1008, 1000},
                                     {FileBufferType::MANAGED_BUFFER, 4096, 4104, 4104, 4096},
                                     {FileBufferType::MANAGED_BUFFER, 262136, 262144, 262144, 262136}}) {
        FileBuffer buffer(allocator, c.type, c.requested);
        EXPECT_EQ(buffer.malloced_size, c.malloced) << c.requested;
        EXPECT_EQ(buffer.internal_size, c.internal) << c.requested;
        EXPECT_EQ(buffer.size, c.payload) << c.requested;
        EXPECT_EQ(buffer.buffer, buffer.internal_buffer + 8);
        if (c.type == FileBufferType::BLOCK_BUFFER) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.internal_buffer) % 4096, 0u);
        }
    }
    FileBuffer grown(allocator, FileBufferType::MANAGED_BUFFER, 16);
    std::memcpy(grown.buffer, "0123456789abcdef", 16);
    grown.resize(100000);
    EXPECT_EQ(grown.size, 100000u);
    EXPECT_EQ(std::memcmp(grown.buffer, "0123456789abcdef", 16), 0);
    FileBuffer moved(grown, FileBufferType::MANAGED_BUFFER);
    EXPECT_EQ(grown.malloced_buffer, nullptr);
    EXPECT_EQ(moved.size, 100000u);

    Allocator refusing(&RefusingAllocator::allocate, &RefusingAllocator::release, &RefusingAllocator::reallocate,
                       nullptr);
    EXPECT_THROW(FileBuffer(refusing, FileBufferType::MANAGED_BUFFER, 10), std::bad_alloc);
}

TEST(FileBufferTest, ChecksumTravelsWithTheBlock) {
    EXPECT_EQ(FileBuffer::checksum(nullptr, 0), 5381u);
    uint8_t nine[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    uint64_t word;
    std::memcpy(&word, nine, 8);
    EXPECT_EQ(FileBuffer::checksum(nine, 8), 5381u ^ Hash<uint64_t>(word));
    EXPECT_EQ(FileBuffer::checksum(nine, 9), 5381u ^ Hash<uint64_t>(word) ^ Hash(reinterpret_cast<char*>(nine + 8), 1));

    ScratchDirectory dir(true);
    LocalFileSystem fs;
    Allocator allocator;
    Block block(allocator, 7);
    for (uint64_t i = 0; i < block.size; i++) {
        block.buffer[i] = static_cast<uint8_t>(i * 31);
    }
    {
        auto handle = fs.openFile("blocks", OPEN_READ | OPEN_WRITE | OPEN_CREATE);
        block.checksumAndWrite(*handle, 4096);
        Block back(allocator, 7);
        back.readAndChecksum(*handle, 4096);
        EXPECT_EQ(std::memcmp(back.buffer, block.buffer, block.size), 0);
        uint8_t flipped = block.buffer[100] ^ 0xFF;
        handle->write(&flipped, 1, 4096 + 8 + 100);
        try {
            back.readAndChecksum(*handle, 4096);
            ADD_FAILURE() << "a flipped byte must be noticed";
        } catch (const GenericException& e) {
            uint64_t stored;
            std::memcpy(&stored, back.internal_buffer, 8);
            EXPECT_EQ(std::string(e.what()), "Corrupt database file: computed checksum" +
                                                 std::to_string(FileBuffer::checksum(back.buffer, back.size)) +
                                                 " does not match stored checksum in block: " +
                                                 std::to_string(stored));
        }
    }
}
