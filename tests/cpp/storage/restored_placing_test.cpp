#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <tuple>
#include <utility>
#include <vector>

#include "core/error_handler.hpp"
#include "file_fixtures.hpp"
#include "storage/files/input_files.hpp"
#include "storage/files/local_file_system.hpp"
#include "storage/files/placing_journal.hpp"

using namespace zelkor;
using namespace zelkor::testing_support;

namespace {

// The local file system as another one may show a folder restored from a backup: the folder made anew, or each copy
// in it, with the device and inode of the one removed before it (ext4 often hands them out again), and, where
// `noBirths`, no birth times at all.
class RestoredIdentities : public LocalFileSystem {
public:
    bool identify(const std::string& path, FileIdentity& identity, bool follow) override {
        return LocalFileSystem::identify(path, identity, follow) && shown(identity);
    }
    bool identify(FileHandle& handle, FileIdentity& identity) override {
        return LocalFileSystem::identify(handle, identity) && shown(identity);
    }
    bool identifyWhenOpened(FileHandle& handle, FileIdentity& identity) override {
        return LocalFileSystem::identifyWhenOpened(handle, identity) && shown(identity);
    }

    std::map<std::pair<uint64_t, uint64_t>, std::pair<uint64_t, uint64_t>> as;
    bool noBirths = false;

private:
    template <class Identity> bool shown(Identity& identity) {
        const auto found = as.find({identity.device, identity.inode});
        if (found != as.end()) {
            std::tie(identity.device, identity.inode) = found->second;
        }
        if constexpr (requires { identity.birth; }) {
            if (noBirths) {
                identity.birth = 0;
            }
        }
        return true;
    }
};

const std::string PASS = "0123abcd-0000-4000-8000-00000000abcd";
const std::string EARLIER[] = {"00000000-0000-4000-8000-000000000001_1.csv",
                               "00000000-0000-4000-8000-000000000002_1.csv"};
const std::string NEW[] = {"00000000-0000-4000-8000-000000000003_1", "00000000-0000-4000-8000-000000000004_1"};

std::string asideOf(const std::string& name) { return "." + name + "." + PASS + ".old"; }

// An overwrite of out (two earlier files, two new ones) killed after its first `done` moves.
void killedOverwrite(int done) {
    makeDirectory("out");
    writeFile("out/" + EARLIER[0], "X\n1\n");
    writeFile("out/" + EARLIER[1], "X\n2\n");
    writeFile("out/." + NEW[0] + ".tmp", "X\n7\n");
    writeFile("out/." + NEW[1] + ".tmp", "X\n8\n");
    leaveJournal("out", [](PlacingJournal& journal) {
        for (const std::string& name : EARLIER) {
            journal.setAside(name, asideOf(name));
        }
        for (const std::string& name : NEW) {
            journal.moveIn("." + name + ".tmp", name + ".csv", "");
        }
        for (const std::string& name : NEW) {
            journal.temporary("." + name + ".tmp");
        }
    });
    const std::vector<std::pair<std::string, std::string>> moves = {
        {EARLIER[0], asideOf(EARLIER[0])},
        {EARLIER[1], asideOf(EARLIER[1])},
        {"." + NEW[0] + ".tmp", NEW[0] + ".csv"},
        {"." + NEW[1] + ".tmp", NEW[1] + ".csv"}};
    for (int i = 0; i < done; i++) {
        ASSERT_EQ(rename(("out/" + moves[i].first).c_str(), ("out/" + moves[i].second).c_str()), 0);
    }
}

// An append onto out/s.csv killed when part of its rows were on the file.
void killedAppend(int) {
    makeDirectory("out");
    writeFile("out/s.csv", "X\n1\n");
    const std::string source = ".s.csv." + PASS + ".tmp";
    writeFile("out/" + source, "X\n7\n8\n9\n");
    LocalFileSystem fs;
    auto file = fs.openFile("out/s.csv", OPEN_WRITE | OPEN_APPEND);
    leaveJournal("out", [&](PlacingJournal& journal) {
        journal.append("s.csv", *file, 4, "", {6});
        journal.appendSource(source, 2);
        journal.temporary(source);
    });
    // Killed while it wrote its first rows: the write under way recorded, none landed yet.
    writeFile("out/" + PlacingJournal::ownName(), readFile("out/" + PlacingJournal::ownName()) + "P 1:0 1:6 0: \n");
    writeFile("out/s.csv", "X\n1\n7\n");
}

// Each file of the folder: its bytes, inode, size and time.
std::map<std::string, std::tuple<std::string, uint64_t, int64_t, int64_t>> state(const std::string& folder) {
    std::map<std::string, std::tuple<std::string, uint64_t, int64_t, int64_t>> files;
    for (const std::string& name : listTree(folder)) {
        struct stat status;
        EXPECT_EQ(lstat((folder + "/" + name).c_str(), &status), 0);
        files[name] = {readFile(folder + "/" + name), status.st_ino, status.st_size,
                       status.st_mtim.tv_sec * 1000000000 + status.st_mtim.tv_nsec};
    }
    return files;
}

std::pair<uint64_t, uint64_t> inodeOf(const std::string& path) {
    struct stat status;
    EXPECT_EQ(lstat(path.c_str(), &status), 0);
    return {status.st_dev, status.st_ino};
}

struct Restore {
    const char* name;
    // What the user does once the process is killed.
    const char* commands;
    // The folder, or each file too, shown with the identity of the one it replaces; or each file with another
    // inode than the one it replaces, where the file system gave it the same.
    bool folderAsBefore;
    bool filesAsBefore;
    bool filesElsewhere;
    bool noBirths;
    // What the refusal names, or nullptr where the placing is taken back.
    const char* refusal;
};

} // namespace

// A killed placing, then a backup of the folder restored: the take-back acts on no copy, keeps the journal and fails
// naming the folder and what does not match, with every file as the restore left it. Where the file system gives
// the restored folder (or copy) the identity of the one removed, the birth time tells them apart; where it keeps no
// birth times, the copies at the request's hidden names do. A folder merely moved away and back is taken back.
TEST(RestoredPlacingTest, AFolderRestoredFromABackupIsNotActedOn) {
    const Restore restores[] = {
        {"made anew with the removed folder's inode", "cp -a out backup && rm -rf out && mkdir out && "
                                                     "cp -a backup/. out/", true, false, false, false, "was made at"},
        {"made anew with its inode, no birth times", "cp -a out backup && rm -rf out && mkdir out && "
                                                     "cp -a backup/. out/", true, false, true, true, "is another file than"},
        {"copies with the inodes of the files removed", "cp -a out backup && rm -rf out/* out/.[!.]* && "
                                                        "cp -a backup/. out/", false, true, false, false,
         "is another file than"},
        {"moved away and back", "mv out moved && mv moved out", false, false, false, false, nullptr},
    };
    const std::pair<const char*, void (*)(int)> kills[] = {{"overwrite", killedOverwrite},
                                                           {"append", killedAppend}};
    for (const Restore& restore : restores) {
        for (const auto& [kind, kill] : kills) {
            for (int done = 0; done <= (kill == killedOverwrite ? 4 : 0); done++) {
                SCOPED_TRACE(std::string(restore.name) + ", " + kind + " killed after " + std::to_string(done) +
                             " moves");
                ScratchDirectory dir(true);
                kill(done);
                const auto folder = inodeOf("out");
                std::map<std::string, std::pair<uint64_t, uint64_t>> files;
                for (const std::string& name : listTree("out")) {
                    files[name] = inodeOf("out/" + name);
                }
                ASSERT_EQ(std::system(restore.commands), 0);
                RestoredIdentities fs;
                fs.noBirths = restore.noBirths;
                if (restore.folderAsBefore) {
                    fs.as[inodeOf("out")] = folder;
                }
                for (const auto& [name, identity] : files) {
                    const auto copy = inodeOf("out/" + name);
                    if (restore.filesAsBefore) {
                        fs.as[copy] = identity;
                    } else if (restore.filesElsewhere && copy == identity) {
                        fs.as[copy] = {copy.first, copy.second + (uint64_t(1) << 40)};
                    }
                }
                const auto restored = state("out");
                if (restore.refusal == nullptr) {
                    InputFiles inputs(fs, "out", ".csv");
                    EXPECT_FALSE(fs.fileExists("out/" + PlacingJournal::ownName()));
                    if (kill == killedAppend) {
                        EXPECT_EQ(readFile("out/s.csv"), "X\n1\n");
                    } else {
                        EXPECT_EQ(listTree("out"), sorted({EARLIER[0], EARLIER[1]}));
                    }
                    continue;
                }
                for (int access = 0; access < 2; access++) {
                    try {
                        InputFiles inputs(fs, "out", ".csv");
                        ADD_FAILURE() << "read " << inputs.paths().size() << " files";
                    } catch (const GenericException& e) {
                        const std::string message = e.what();
                        EXPECT_EQ(message.rfind("The placing journal \"out/" + PlacingJournal::ownName() +
                                                    "\" is not acted on: ",
                                                0),
                                  0u)
                            << message;
                        EXPECT_NE(message.find(restore.refusal), std::string::npos) << message;
                        EXPECT_NE(message.find("nothing in \"out\" is changed"), std::string::npos) << message;
                    }
                    EXPECT_EQ(state("out"), restored);
                }
            }
        }
    }
}
