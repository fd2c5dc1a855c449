#include <gtest/gtest.h>

#include <ctime>
#include <fcntl.h>
#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "file_fixtures.hpp"
#include "storage/files/leftover_files.hpp"
#include "storage/files/output_files.hpp"

using namespace zelkor;
using namespace zelkor::testing_support;

namespace {

const std::string UUID = "0123abcd-0000-4000-8000-00000000abcd";
// Seconds a file must be unchanged to be a leftover; the files made old here are an hour old.
constexpr int64_t IDLE_SECONDS = 5;

// Sets the file's (or link's) times an hour back: as a killed writer's file looks the next day.
void makeOld(const std::string& path) {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = std::time(nullptr) - 7 * 3600;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

bool present(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

ino_t inodeOf(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

// The hidden files of a set's pass in `directory` (and the partition directories below), by path.
std::map<std::string, ino_t> hiddenBelow(const std::string& directory) {
    std::map<std::string, ino_t> found;
    for (const std::string& path : listTree(directory)) {
        const auto slash = path.rfind('/');
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        if (OutputFileSet::isTemporaryName(name)) {
            found[directory + "/" + path] = inodeOf(directory + "/" + path);
        }
    }
    return found;
}

} // namespace

// Each kind of file at a hidden name, and whether the file system takes it for a leftover of a writer no longer
// running.
TEST(LeftoverFilesTest, OnlyAnIdleUnlockedRegularFileOfThisUserWithOneNameIsRemoved) {
    struct Case {
        const char* what;
        // Makes the file at `path`; what it returns is kept open (a lock) while the file is looked at.
        std::function<std::unique_ptr<FileHandle>(LocalFileSystem&, const std::string&)> make;
        bool removed;
    };
    const auto plain = [](LocalFileSystem&, const std::string& path) {
        writeFile(path, "rows");
        makeOld(path);
        return std::unique_ptr<FileHandle>();
    };
    const std::vector<Case> cases = {
        {"idle and unlocked", plain, true},
        {"changed a moment ago",
         [](LocalFileSystem&, const std::string& path) {
             writeFile(path, "rows");
             return std::unique_ptr<FileHandle>();
         },
         false},
        {"locked by another handle of this process",
         [&](LocalFileSystem& fs, const std::string& path) {
             plain(fs, path);
             auto handle = fs.openFile(path, OPEN_WRITE, FileLockType::LOCK_WRITE);
             makeOld(path);
             return handle;
         },
         false},
        {"open without a lock",
         [&](LocalFileSystem& fs, const std::string& path) {
             plain(fs, path);
             return fs.openFile(path, OPEN_READ);
         },
         true},
        {"a link to an idle file",
         [](LocalFileSystem&, const std::string& path) {
             writeFile(path + ".target", "rows");
             makeOld(path + ".target");
             EXPECT_EQ(symlink((path + ".target").c_str(), path.c_str()), 0);
             makeOld(path);
             return std::unique_ptr<FileHandle>();
         },
         false},
        {"a second name of a file",
         [](LocalFileSystem&, const std::string& path) {
             writeFile(path + ".first", "rows");
             EXPECT_EQ(link((path + ".first").c_str(), path.c_str()), 0);
             makeOld(path);
             return std::unique_ptr<FileHandle>();
         },
         false},
        {"a directory",
         [](LocalFileSystem&, const std::string& path) {
             makeDirectory(path);
             makeOld(path);
             return std::unique_ptr<FileHandle>();
         },
         false},
        {"a FIFO",
         [](LocalFileSystem&, const std::string& path) {
             EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
             makeOld(path);
             return std::unique_ptr<FileHandle>();
         },
         false},
        {"nothing there", [](LocalFileSystem&, const std::string&) { return std::unique_ptr<FileHandle>(); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDirectory dir;
        LocalFileSystem fs;
        const std::string path = dir / ("." + UUID + "_7.tmp");
        auto held = c.make(fs, path);
        const bool existed = present(path);
        EXPECT_EQ(fs.tryRemoveLeftover(path, IDLE_SECONDS), c.removed);
        EXPECT_EQ(present(path), existed && !c.removed);
        // What a link or a second name leads to is never touched.
        EXPECT_EQ(readFile(path + ".target"), present(path + ".target") ? "rows" : "");
        EXPECT_EQ(readFile(path + ".first"), present(path + ".first") ? "rows" : "");
        if (c.removed) {
            EXPECT_FALSE(fs.tryRemoveLeftover(path, IDLE_SECONDS));
        }
    }
    if (geteuid() == 0) {
        SCOPED_TRACE("another user's");
        ScratchDirectory dir;
        LocalFileSystem fs;
        const std::string path = dir / ("." + UUID + "_7.tmp");
        plain(fs, path);
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(fs.tryRemoveLeftover(path, IDLE_SECONDS));
        EXPECT_EQ(readFile(path), "rows");
    }
}

// Two sets of this process in one folder: the one that has written and prepared its files, and waits to be placed,
// keeps them however old they look while the other places its output there; a killed writer's file goes.
TEST(LeftoverFilesTest, APreparedSetKeepsItsFilesWhileAnotherPlacesBesideIt) {
    for (bool singleFile : {false, true}) {
        SCOPED_TRACE(singleFile ? "single file" : "partitions");
        ScratchDirectory dir(true);
        // A single file's hidden file has a name only where the file system makes no unnamed files.
        NamedFilesOnly fs;
        makeDirectory("out");
        OutputFileSet waiting(fs, singleFile ? "out/w.csv" : "out", ".csv", singleFile, true);
        OutputFile& file = waiting.getFile(singleFile ? std::vector<std::string>{} : std::vector<std::string>{"R=a"});
        waiting.write(file, "X\n1\n", 4);
        const std::string placed = file.final_path;
        waiting.prepare();
        const auto pending = hiddenBelow("out");
        ASSERT_EQ(pending.size(), 1u);
        makeOld(pending.begin()->first);
        // What a writer killed before placing left, beside it and in a partition folder.
        const std::vector<std::string> killed = {"out/." + UUID + "_1.tmp", "out/R=a/." + UUID + "_2.tmp",
                                                 "out/.w." + UUID + ".tmp"};
        makeDirectory("out/R=a");
        for (const std::string& path : killed) {
            writeFile(path, "killed");
            makeOld(path);
        }
        // A placing journal's name in a partition folder: another output's placing, never a leftover.
        writeFile("out/R=a/.zelkordb-placing.tmp", "zelkordb placing\n");
        makeOld("out/R=a/.zelkordb-placing.tmp");
        {
            OutputFileSet other(fs, "out", ".csv", false, false);
            other.write(other.getFile({"R=b"}), "X\n2\n", 4);
            other.commit();
        }
        EXPECT_EQ(hiddenBelow("out").count(pending.begin()->first), 1u);
        EXPECT_EQ(inodeOf(pending.begin()->first), pending.begin()->second);
        for (const std::string& path : killed) {
            EXPECT_FALSE(present(path)) << path;
        }
        EXPECT_EQ(readFile("out/R=a/.zelkordb-placing.tmp"), "zelkordb placing\n");
        // Not in the engine's form, it would fail the overwrite below as it fails a read of the folder.
        ASSERT_EQ(::unlink("out/R=a/.zelkordb-placing.tmp"), 0);
        waiting.commit();
        EXPECT_FALSE(present(pending.begin()->first));
        EXPECT_EQ(readFile(placed), "X\n1\n");
        EXPECT_EQ(inodeOf(placed), pending.begin()->second);
    }
}

// The files of a set stay open, locked, from creation until placed or removed, and no longer: a later writer finds
// them locked while the set lives, and nothing of the set once it is placed or destroyed.
TEST(LeftoverFilesTest, ASetHoldsTheLockOfEachFileUntilPlacedOrRemoved) {
    for (bool place : {true, false}) {
        SCOPED_TRACE(place ? "placed" : "destroyed");
        ScratchDirectory dir(true);
        LocalFileSystem fs;
        std::string hidden;
        std::string placed;
        ino_t inode = 0;
        {
            OutputFileSet set(fs, "out", ".csv", false, true);
            OutputFile& file = set.getFile({"R=a"});
            set.write(file, "X\n1\n", 4);
            hidden = file.temporary_path;
            placed = file.final_path;
            inode = inodeOf(hidden);
            makeOld(hidden);
            EXPECT_FALSE(fs.tryRemoveLeftover(hidden, LeftoverFiles::IDLE_SECONDS)) << "while written";
            set.prepare();
            makeOld(hidden);
            EXPECT_FALSE(fs.tryRemoveLeftover(hidden, LeftoverFiles::IDLE_SECONDS)) << "prepared";
            EXPECT_EQ(inodeOf(hidden), inode);
            if (place) {
                set.commit();
            }
        }
        EXPECT_FALSE(present(hidden));
        if (place) {
            // The placed file is the one written, and no lock of the set is left on it.
            EXPECT_EQ(inodeOf(placed), inode);
            EXPECT_EQ(readFile(placed), "X\n1\n");
            auto again = fs.openFile(placed, OPEN_WRITE, FileLockType::LOCK_WRITE);
            EXPECT_NE(again, nullptr);
        }
    }
}

// A writer of a single file whose hidden file had no name till its placing leaves nothing when killed, so it lists
// no folder for others' leftovers: a folder of many files costs it nothing. Where hidden files are named, the folder
// is listed and a killed writer's old file there goes.
TEST(LeftoverFilesTest, ASingleFileWriterListsItsFolderOnlyWhereHiddenFilesHaveNames) {
    class NamedAndCounted : public FaultyFileSystem {
    public:
        std::unique_ptr<FileHandle> tryOpenUnnamedFile(const std::string&, bool) override { return nullptr; }
    };
    for (const bool named : {false, true}) {
        for (const bool overwrite : {false, true}) {
            SCOPED_TRACE(std::string(named ? "named" : "unnamed") + (overwrite ? ", overwrite" : ", append"));
            ScratchDirectory dir(true);
            FaultyFileSystem unnamedFiles;
            NamedAndCounted namedFiles;
            FaultyFileSystem& fs = named ? namedFiles : unnamedFiles;
            makeDirectory("crowd");
            writeFile("crowd/s.csv", "X\n0\n");
            const std::string killed = "crowd/.s." + UUID + ".tmp";
            writeFile(killed, "killed");
            makeOld(killed);
            {
                OutputFileSet set(fs, "crowd/s.csv", ".csv", true, overwrite);
                set.write(set.getFile({}, [&](OutputFile& file) {
                    if (overwrite) {
                        fs.writeAll(*file.handle, "X\n", 2);
                        file.header_bytes = 2;
                    }
                }), "1\n", 2);
                set.commit();
            }
            EXPECT_EQ(readFile("crowd/s.csv"), overwrite ? "X\n1\n" : "X\n0\n1\n");
            EXPECT_EQ(fs.listingsOf("crowd"), named ? 1u : 0u);
            EXPECT_EQ(present(killed), !named);
            // Nothing of the request stays hidden beside the file.
            auto hidden = hiddenBelow("crowd");
            hidden.erase(killed);
            EXPECT_TRUE(hidden.empty()) << hidden.begin()->first;
        }
    }
}

// A folder append looks for leftovers once an hour in the folder, whichever process of the user looked last: the look
// notes itself on the folder, and a note that is not that folder's recent look by this user (none, old, from the
// future, a copy's, another user's, not a note) is looked past. Each folder is named by a path of its own, as a
// process that never wrote there names it.
TEST(LeftoverFilesTest, AFolderLookedInWithinTheHourByAnotherProcessIsNotListedAgain) {
    ScratchDirectory dir(true);
    makeDirectory("probe");
    if (setxattr("probe", "user.zelkordb.probe", "1", 1, 0) != 0) {
        GTEST_SKIP() << "the scratch folder takes no extended attributes";
    }
    // The folder and the user a note names, before its time.
    const auto identityOf = [](const std::string& path, uid_t user = geteuid()) {
        struct stat status;
        EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
        return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino) + ":" + std::to_string(user) + ":";
    };
    const auto note = [](const std::string& path, const std::string& text) {
        ASSERT_EQ(setxattr(path.c_str(), "user.zelkordb.looked", text.data(), text.size(), 0), 0) << path;
    };
    const int64_t now = std::time(nullptr);
    struct Case {
        const char* name;
        // Notes the folder before its append, given its path.
        std::function<void(const std::string&)> noted;
        bool listed;
    };
    const std::vector<Case> cases = {
        {"no note", [](const std::string&) {}, true},
        {"looked a minute ago", [&](const std::string& p) { note(p, identityOf(p) + std::to_string(now - 60)); },
         false},
        {"looked over an hour ago", [&](const std::string& p) { note(p, identityOf(p) + std::to_string(now - 3700)); },
         true},
        {"a note from the future", [&](const std::string& p) { note(p, identityOf(p) + std::to_string(now + 600)); },
         true},
        {"a copy's: another folder's look", [&](const std::string& p) { note(p, "1:2:0:" + std::to_string(now)); },
         true},
        {"another user's look, which left this user's files",
         [&](const std::string& p) { note(p, identityOf(p, geteuid() + 1) + std::to_string(now - 60)); }, true},
        {"not a note", [&](const std::string& p) { note(p, identityOf(p) + std::to_string(now) + "x"); }, true},
    };
    FaultyFileSystem fs;
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = "out" + std::to_string(number++);
        makeDirectory(folder);
        const std::string killed = folder + "/." + UUID + "_1.tmp";
        writeFile(killed, "killed");
        makeOld(killed);
        c.noted(folder);
        const auto append = [&](const std::string& path) {
            OutputFileSet set(fs, path, ".csv", false, false);
            set.write(set.getFile({}), "X\n1\n", 4);
            set.commit();
        };
        append(folder);
        EXPECT_EQ(fs.listingsOf(folder), c.listed ? 1u : 0u);
        EXPECT_EQ(present(killed), !c.listed);
        // A look notes itself: the same folder by another path, as another process would write it, is not listed.
        writeFile(killed, "killed");
        makeOld(killed);
        append("./" + folder);
        EXPECT_EQ(fs.listingsOf("./" + folder), 0u);
        EXPECT_TRUE(present(killed));
        EXPECT_EQ(listTree(folder).size(), 3u);
    }
}
