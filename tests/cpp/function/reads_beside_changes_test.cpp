#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/error_handler.hpp"
#include "engine/zelkor_db.hpp"
#include "storage/file_fixtures.hpp"

using namespace zelkor;
using namespace zelkor::testing_support;

namespace {

using Rows = std::vector<std::pair<int64_t, int64_t>>;

// The rows of a file of two integer columns under a header, as its bytes say.
Rows rowsOfText(const std::string& text) {
    Rows rows;
    uint64_t line = text.find('\n') + 1;
    while (line < text.size()) {
        const uint64_t end = text.find('\n', line);
        const std::string row = text.substr(line, end - line);
        const uint64_t comma = row.find(',');
        rows.emplace_back(std::stoll(row.substr(0, comma)), std::stoll(row.substr(comma + 1)));
        line = end + 1;
    }
    return rows;
}

std::string csvOf(const Rows& rows) {
    std::string text = "X,Y\n";
    for (const auto& [x, y] : rows) {
        text += std::to_string(x) + "," + std::to_string(y) + "\n";
    }
    return text;
}

Rows numbered(int64_t first, uint64_t count, int64_t step = 1) {
    Rows rows;
    for (uint64_t i = 0; i < count; i++) {
        rows.emplace_back(first + static_cast<int64_t>(i) * step, static_cast<int64_t>(i));
    }
    return rows;
}

Rows sortedRows(Rows rows) {
    std::sort(rows.begin(), rows.end());
    return rows;
}

// The rows of r(X, Y) after `request`, sorted.
Rows readRows(ZelkorDB& db, const std::string& request) {
    db.runFromInputString(request);
    PredicateTables& r = *db.getSchema()->findPredicateTable("r", 2);
    Rows rows;
    for (uint64_t i = 0; i < r.chunkCollection.count; i++) {
        rows.emplace_back(r.chunkCollection.getValue(0, i).getValueUnsafe<int64_t>(),
                          r.chunkCollection.getValue(1, i).getValueUnsafe<int64_t>());
    }
    return sortedRows(rows);
}

// Writes `rows` as the Parquet file `path` (through a folder of its own, then moved there).
void writeParquet(const std::string& path, const Rows& rows) {
    writeFile("rows.csv", csvOf(rows));
    engineWith(std::make_unique<LocalFileSystem>(), 1)
        ->runFromInputString("&write_parquet(\"" + path +
                             "\"; single_file=1; X, Y) :- &read_csv(\"rows.csv\"; ; X, Y).");
}

} // namespace

// A read of a folder of 400 files lists and holds them all; another program then rewrites one in place (opened
// "r+", written, cut: the shell's ">" keeps the file too) before the read reaches it. The read takes that file
// whole as it is then, never cut at the length it was listed with; an engine append onto it waits until the read
// has read it, which takes it as listed. Checked against the bytes of every file.
TEST(ReadsBesideChangesTest, AFolderReadTakesAFileRewrittenInPlaceAfterTheListingWhole) {
    struct Case {
        const char* name;
        std::function<void()> change;
        bool asListed;
    };
    const Rows listed = numbered(0, 1000);
    std::thread appending;
    const std::vector<Case> cases = {
        // Longer than listed: cut at the listed length, its 3,636th row would read "9000".
        {"rewritten longer", [] { rewriteInPlace("d/z.csv", csvOf(numbered(9000000000, 5000))); }, false},
        {"rewritten shorter", [] { rewriteInPlace("d/z.csv", csvOf(numbered(7, 10, 11))); }, false},
        // Another db's append onto the file waits until the read has read it: the read takes it as listed.
        {"appended to by the engine",
         [&] {
             appending = std::thread([] {
                 engineWith(std::make_unique<LocalFileSystem>(), 2)
                     ->runFromInputString("a(5000000, 1). a(5000001, 2). "
                                          "&write_csv(\"d/z.csv\"; single_file=1, mode=\"append\"; X, Y) :- a(X, Y).");
             });
         },
         true},
    };
    for (const Case& c : cases) {
        for (uint64_t threads : {1, 8}) {
            SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
            ScratchDirectory dir(true);
            makeDirectory("d");
            for (uint64_t f = 0; f < 399; f++) {
                writeFile("d/f" + std::to_string(f) + ".csv", csvOf(numbered(static_cast<int64_t>(f) * 10, 3)));
            }
            writeFile("d/z.csv", csvOf(listed));
            auto changing = std::make_unique<ChangingFileSystem>();
            changing->name = "/z.csv";
            changing->atReopen = 1;
            changing->change = c.change;
            ChangingFileSystem& files = *changing;
            auto db = engineWith(std::move(changing), threads);
            const Rows got = readRows(*db, "r(X, Y) :- &read_csv(\"d\"; ; X, Y). r(X, Y)?");
            ASSERT_TRUE(files.changed);
            Rows expected;
            for (uint64_t f = 0; f < 399; f++) {
                const Rows file = rowsOfText(readFile("d/f" + std::to_string(f) + ".csv"));
                expected.insert(expected.end(), file.begin(), file.end());
            }
            const Rows z = c.asListed ? listed : rowsOfText(readFile("d/z.csv"));
            expected.insert(expected.end(), z.begin(), z.end());
            EXPECT_EQ(got, sortedRows(expected));
            if (appending.joinable()) {
                appending.join();
                Rows placed = listed;
                placed.emplace_back(5000000, 1);
                placed.emplace_back(5000001, 2);
                EXPECT_EQ(sortedRows(rowsOfText(readFile("d/z.csv"))), sortedRows(placed));
            }
        }
    }
}

// A Parquet file rewritten in place after the listing reads whole as it is when its footer is read; rewritten after
// that (between the footer and the row groups, or while they are read) the read fails naming it, never mixing the
// bytes of two files at the offsets of one footer.
TEST(ReadsBesideChangesTest, AParquetFileRewrittenInPlaceReadsWholeOrFailsNamingIt) {
    struct Case {
        const char* name;
        uint64_t atReopen;
        uint64_t atRead;
        bool fails;
    };
    const Rows listed = numbered(0, 3000);
    const Rows rewritten = numbered(9000000000, 9000);
    for (const Case& c : std::vector<Case>{{"before its footer is read", 1, 0, false},
                                           {"after its footer is read", 2, 0, true},
                                           {"while its row groups are read", 0, 4, true}}) {
        SCOPED_TRACE(c.name);
        ScratchDirectory dir(true);
        makeDirectory("p");
        for (uint64_t f = 0; f < 20; f++) {
            writeParquet("p/f" + std::to_string(f) + ".parquet", numbered(static_cast<int64_t>(f) * 10, 3));
        }
        writeParquet("p/z.parquet", listed);
        writeParquet("new.parquet", rewritten);
        auto changing = std::make_unique<ChangingFileSystem>();
        changing->name = "/z.parquet";
        changing->atReopen = c.atReopen;
        changing->atRead = c.atRead;
        changing->change = [] { rewriteInPlace("p/z.parquet", readFile("new.parquet")); };
        ChangingFileSystem& files = *changing;
        auto db = engineWith(std::move(changing), 4);
        Rows got;
        std::string failure;
        try {
            got = readRows(*db, "r(X, Y) :- &read_parquet(\"p\"; ; X, Y). r(X, Y)?");
        } catch (const ZelkorException& error) {
            failure = error.what();
        }
        ASSERT_TRUE(files.changed);
        if (c.fails) {
            EXPECT_NE(failure.find("Could not read file \"p/z.parquet\": it was written while it was read"),
                      std::string::npos)
                << failure;
            continue;
        }
        ASSERT_EQ(failure, "");
        Rows expected = rewritten;
        for (uint64_t f = 0; f < 20; f++) {
            const Rows file = numbered(static_cast<int64_t>(f) * 10, 3);
            expected.insert(expected.end(), file.begin(), file.end());
        }
        EXPECT_EQ(got, sortedRows(expected));
    }
}

// A Parquet file of several row groups restored in place from a copy of its length, its times set back as `cp -p`
// and `rsync --inplace -t` do, at one read of its scan: the read gives the rows of one file whole, or fails naming
// it, never the first file's row groups with the second's. The engine writes no statistics, so both files have the
// same footer: only their pages differ. A chmod, a new link, an attribute or a chown at that read changes no byte:
// the read gives the file's rows exactly.
TEST(ReadsBesideChangesTest, AParquetFileRestoredInPlaceWithItsTimesReadsAsOneFileOrFails) {
    struct Case {
        const char* name;
        std::function<void()> act;
        bool rewrites;
    };
    const auto restoreWithTimes = [] {
        struct stat before {};
        ASSERT_EQ(stat("z.parquet", &before), 0);
        rewriteInPlace("z.parquet", readFile("copy.parquet"));
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(utimensat(AT_FDCWD, "z.parquet", times, 0), 0);
    };
    const std::vector<Case> cases = {
        {"restored with its times", restoreWithTimes, true},
        {"chmod", [] { ASSERT_EQ(chmod("z.parquet", 0600), 0); }, false},
        {"a new link", [] { ASSERT_EQ(link("z.parquet", "z-link.parquet"), 0); }, false},
        {"an attribute set", [] { ASSERT_EQ(setxattr("z.parquet", "user.note", "1", 1, 0), 0); }, false},
        {"chown", [] { ASSERT_EQ(chown("z.parquet", getuid(), getgid()), 0); }, false},
    };
    // Five row groups, each a unit of the read.
    const Rows listed = numbered(0, 600000);
    const Rows copy = numbered(10000000, 600000);
    for (const Case& c : cases) {
        for (uint64_t threads : {1, 8}) {
            for (uint64_t atRead : {2, 4, 8, 16}) {
                SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads) + ", at read " +
                             std::to_string(atRead));
                ScratchDirectory dir(true);
                writeParquet("z.parquet", listed);
                writeParquet("copy.parquet", copy);
                ASSERT_EQ(readFile("z.parquet").size(), readFile("copy.parquet").size());
                auto changing = std::make_unique<ChangingFileSystem>();
                changing->name = "z.parquet";
                changing->atRead = atRead;
                changing->change = c.act;
                ChangingFileSystem& files = *changing;
                auto db = engineWith(std::move(changing), threads);
                Rows got;
                std::string failure;
                try {
                    got = readRows(*db, "r(X, Y) :- &read_parquet(\"z.parquet\"; ; X, Y). r(X, Y)?");
                } catch (const ZelkorException& error) {
                    failure = error.what();
                }
                ASSERT_TRUE(files.changed);
                if (!c.rewrites) {
                    ASSERT_EQ(failure, "");
                    EXPECT_EQ(got, listed);
                    continue;
                }
                if (!failure.empty()) {
                    EXPECT_NE(failure.find("Could not read file \"z.parquet\": it was written while it was read"),
                              std::string::npos)
                        << failure;
                    continue;
                }
                EXPECT_TRUE(got == listed || got == copy)
                    << got.size() << " rows, from " << got.front().first << " to " << got.back().first;
            }
        }
    }
}
