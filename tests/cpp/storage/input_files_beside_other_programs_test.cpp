#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "file_fixtures.hpp"
#include "storage/files/input_files.hpp"
#include "storage/files/local_file_system.hpp"

using namespace zelkor;
using namespace zelkor::testing_support;

namespace {

// The local file system, letting another program act before and after each listing of a read's files (counted from
// 1: a read lists them, holds them, and lists them again), and, while `isShort` is set, holding no file.
class ListingsBesideChanges : public LocalFileSystem {
public:
    std::vector<std::string> glob(const std::string& pattern, bool folder) override {
        // The walk that finds a folder's directories ends its pattern in a separator; a listing of files does not.
        const bool files = !pattern.empty() && pattern.back() != '/';
        if (files) {
            listings++;
            change(listings, false);
        }
        std::vector<std::string> found = LocalFileSystem::glob(pattern, folder);
        if (files) {
            change(listings, true);
        }
        return found;
    }
    bool canHoldFiles(uint64_t count) override { return !isShort && LocalFileSystem::canHoldFiles(count); }

    // (listing, whether it has ended)
    std::function<void(uint64_t, bool)> change = [](uint64_t, bool) {};
    bool isShort = false;
    uint64_t listings = 0;
};

const std::vector<std::string> OTHERS = {"a0.csv", "a1.csv", "a2.csv", "a3.csv"};

// logs/ of OTHERS and events.csv ("first"), and next.csv outside it ("second"), which a rotation puts in its place.
void makeLogs() {
    makeDirectory("logs");
    for (const std::string& name : OTHERS) {
        writeFile("logs/" + name, "X\n" + name + "\n");
    }
    writeFile("logs/events.csv", "X\nfirst\n");
    writeFile("next.csv", "X\nsecond\n");
}

// A rotation's two renames: the file out of the folder, and a new one in at its name.
void rotateAway() { ASSERT_EQ(std::rename("logs/events.csv", "rotated.csv"), 0); }
void rotateIn() { ASSERT_EQ(std::rename("next.csv", "logs/events.csv"), 0); }

std::string readWhole(InputFiles& inputs, const std::string& path) {
    auto handle = inputs.openFile(path, OPEN_READ);
    std::string bytes(256, '\0');
    bytes.resize(static_cast<size_t>(inputs.read(*handle, bytes.data(), static_cast<int64_t>(bytes.size()))));
    return bytes;
}

} // namespace

// Another program removes or rotates files of a folder while a read lists and holds them. A file removed before the
// read holds it is no part of the read, one removed after is read as held, or (a read that cannot hold its files)
// refused as removed; a rotation never leaves the rotated name out: the read takes one version of it, whole, or
// refuses it as replaced. No removal is taken for a rotation.
TEST(InputFilesTest, ARemovalLeavesAFileOutAndARotationNeverDoes) {
    struct Case {
        const char* name;
        // What the other program does at a listing (counted from 1), before it or once it has ended.
        std::function<void(uint64_t, bool)> change;
        // The names read, and what events.csv reads as, or the refusal of its open, held and not.
        std::vector<std::string> read;
        std::string events;
        std::string eventsUnheld;
    };
    const auto allBut = [](const std::string& left) {
        std::vector<std::string> names = {"events.csv"};
        std::copy_if(OTHERS.begin(), OTHERS.end(), std::back_inserter(names),
                     [&](const std::string& name) { return name != left; });
        return names;
    };
    std::vector<std::string> every = allBut("");
    // Each earlier file removed once a listing ends, or before a listing again (as a consumer removes what it read).
    const auto removeAfterEach = [](bool again) {
        return [again](uint64_t listing, bool ended) {
            if (ended != again && (listing % 2 == 0) == again) {
                std::remove(("logs/a" + std::to_string((listing - 1) / 2) + ".csv").c_str());
            }
        };
    };
    const std::string removed = "it was removed while the read went on";
    const std::string replaced = "it was replaced while the read went on";
    std::vector<std::string> withNew = every;
    for (const char* name : {"new2.csv", "new4.csv", "new6.csv"}) {
        withNew.push_back(name);
    }
    const std::vector<Case> cases = {
        {"a file removed as each listing ends, before the read holds it", removeAfterEach(false), allBut("a0.csv"),
         "X\nfirst\n", "X\nfirst\n"},
        {"a file removed before each listing again, once the read holds it", removeAfterEach(true), every, "X\nfirst\n",
         "X\nfirst\n"},
        {"a new file before each listing again, and events.csv rotated as the fourth listing starts and ends",
         [](uint64_t listing, bool ended) {
             if (!ended && listing % 2 == 0 && listing < 7) {
                 writeFile("logs/new" + std::to_string(listing) + ".csv", "X\nnew\n");
             }
             if (listing == 7 && !ended) {
                 rotateAway();
             }
             if (listing == 8 && !ended) {
                 rotateIn();
             }
         },
         withNew, "X\nsecond\n", "X\nsecond\n"},
        {"rotated as the read holds it, its new file in before the listing again",
         [](uint64_t listing, bool ended) {
             if (listing == 1 && ended) {
                 rotateAway();
             }
             if (listing == 2 && !ended) {
                 rotateIn();
             }
         },
         every, "X\nsecond\n", "X\nsecond\n"},
        {"rotated as the read holds it, its new file in once the listing again ended",
         [](uint64_t listing, bool ended) {
             if (listing == 1 && ended) {
                 rotateAway();
             }
             if (listing == 2 && ended) {
                 rotateIn();
             }
         },
         every, "X\nsecond\n", "X\nsecond\n"},
        {"rotated once the read holds it, the listing again between its renames",
         [](uint64_t listing, bool ended) {
             if (listing == 2) {
                 ended ? rotateIn() : rotateAway();
             }
         },
         every, "X\nfirst\n", replaced},
        {"removed once the read holds it, and the file a0.csv before",
         [](uint64_t listing, bool ended) {
             if (listing == 1 && ended) {
                 std::remove("logs/a0.csv");
             }
             if (listing == 2 && !ended) {
                 std::remove("logs/events.csv");
             }
         },
         allBut("a0.csv"), "X\nfirst\n", removed},
    };
    for (const bool isShort : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (isShort ? ", no file held" : ", every file held"));
            ScratchDirectory dir(true);
            makeLogs();
            ListingsBesideChanges fs;
            fs.change = c.change;
            fs.isShort = isShort;
            InputFiles inputs(fs, "logs", ".csv");
            std::vector<std::string> names;
            for (const std::string& path : inputs.paths()) {
                names.push_back(path.substr(path.rfind('/') + 1));
            }
            std::sort(names.begin(), names.end());
            std::vector<std::string> expected = c.read;
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(names, expected);
            std::string events;
            try {
                events = readWhole(inputs, "logs/events.csv");
            } catch (const std::exception& refused) {
                events = refused.what();
            }
            const std::string& want = isShort ? c.eventsUnheld : c.events;
            if (want.rfind("X\n", 0) == 0) {
                EXPECT_EQ(events, want);
            } else {
                EXPECT_NE(events.find("Could not read file \"logs/events.csv\": " + want), std::string::npos) << events;
            }
        }
    }
}
