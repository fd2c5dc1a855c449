// Holding a read's listed files, and the listing again with every file held that finds the files replaced, renamed or
// made since.
#include "storage/files/input_files_internal.hpp"

#include <algorithm>
#include <atomic>
#include <iterator>

#include "core/run_on_threads.hpp"

namespace zelkor {

using input_files::FEW_LISTINGS;
using input_files::FILES_PER_THREAD;
using input_files::heldByOtherReadsOfThisThread;

std::string InputFiles::holdFiles(uint64_t count, uint64_t workers) {
    count = std::min<uint64_t>(count, files.size());
    unheld.clear();
    marks.clear();
    const bool holding = base.canHoldFiles(count);
    if (holding && count > 1) {
        base.makeRoomForFiles(count);
    }
    // A read of this thread that holds its files already may be what an append with a file's turn waits for: a
    // read made beside it takes its files then as before, and never waits for a turn while it holds them, so that
    // two such requests reading two files in opposite orders, each file with an append waiting, never wait for
    // each other. Only the reads holding nothing else give a waiting append its turn.
    const bool givesTurns = !heldByOtherReadsOfThisThread(this);
    // Sized only where files are held: a read holding none keeps what it knows of each of thousands as little as
    // it can.
    std::vector<std::unique_ptr<FileHandle>> handles(holding ? count : 0);
    std::vector<std::string> marked(holding ? count : 0);
    // What each file not held is now, under the folders' locks, by its place: its open by name later must find it.
    // Files past `count` are only typed, and none is looked at.
    std::vector<WhichFile> listed(files.size());
    std::atomic<uint64_t> next{0};
    std::atomic<uint64_t> busy{UINT64_MAX};
    // A listed file found gone as it was held: a folder listed again may have it back under a reused inode number.
    std::atomic<uint64_t> gone{UINT64_MAX};
    runOnThreads(std::clamp<uint64_t>(count / FILES_PER_THREAD, 1, std::max<uint64_t>(workers, 1)),
                 [&](const std::atomic<bool>& failed) {
                     for (uint64_t i = next.fetch_add(1); i < count && !failed && busy.load() == UINT64_MAX;
                          i = next.fetch_add(1)) {
                         bool taken = false;
                         if (holding) {
                             handles[i] = base.holdFile(sourceOf(files[i]), taken, marked[i]);
                         }
                         if (holding && handles[i] && givesTurns && base.appendHasTurn(*handles[i])) {
                             handles[i].reset();
                             taken = true;
                         }
                         if (taken) {
                             uint64_t none = UINT64_MAX;
                             busy.compare_exchange_strong(none, i);
                         } else if (!holding || !handles[i]) {
                             FileIdentity identity;
                             if (base.identify(sourceOf(files[i]), identity, true)) {
                                 listed[i] = WhichFile(identity);
                             } else {
                                 gone.store(i);
                             }
                         }
                     }
                 });
    if (busy.load() != UINT64_MAX) {
        return files[busy.load()];
    }
    goneWhenHeld.clear();
    if (gone.load() != UINT64_MAX && listAgain) {
        // Removed since the listing, it is no file of the folder the read takes; caught between the two renames of a
        // rotation, it is there again by its name, which the listing again tells (changedSinceListed).
        uint64_t kept = 0;
        for (uint64_t i = 0; i < files.size(); i++) {
            if (i < count && !(holding && handles[i]) && listed[i].inode == 0) {
                goneWhenHeld.push_back(std::move(files[i]));
                continue;
            }
            if (kept != i) {
                files[kept] = std::move(files[i]);
                listed[kept] = listed[i];
                if (holding && i < count) {
                    handles[kept] = std::move(handles[i]);
                    marked[kept] = std::move(marked[i]);
                }
            }
            kept++;
        }
        count -= goneWhenHeld.size();
        files.resize(kept);
        listed.resize(kept);
        if (holding) {
            handles.resize(count);
            marked.resize(count);
        }
        if (files.empty()) {
            // Every file gone: listed again, a folder of none is refused as one is.
            replacedSinceListed = true;
            return goneWhenHeld.front();
        }
    }
    // Before the held handles move into `held`: a file held is no unheld one.
    unheld.make(files, std::move(listed), [&](size_t i) { return i >= count || !holding || !handles[i]; });
    if (holding) {
        held.reserve(count);
        for (uint64_t i = 0; i < count; i++) {
            if (handles[i]) {
                held.emplace(files[i], std::move(handles[i]));
                if (!marked[i].empty()) {
                    marks.emplace_back(files[i], std::move(marked[i]));
                }
            }
        }
    }
    return std::string();
}

std::string InputFiles::changedSinceListed(uint64_t listings) {
    // A listing is no moment: a folder's entries are read one after another, and the files held after. Listed again
    // with every file held, the folder must hold the same entries, each naming the inode it named. Where a listed
    // name is gone or names another file (a log's rotation renamed it away, its rows under a name the listing may
    // not have held), the read lists again. Where only names were added, it lists again a few times, then reads
    // what it holds: they are most often new files, which a read made a moment before would not have had either.
    ListedInodes::into = &listedInodes;
    ListedInodes::listingAgain = true;
    std::vector<std::string> now;
    try {
        now = listAgain();
    } catch (...) {
        ListedInodes::into = nullptr;
        ListedInodes::listingAgain = false;
        throw;
    }
    ListedInodes::into = nullptr;
    ListedInodes::listingAgain = false;
    // A name not listed again: the file the read took by it must be the one its entry named. Looked at only for
    // such names, a removal's or a rotation's, never for every file.
    std::string changed = listedInodes.firstChanged([&](std::string_view path, uint64_t inode) {
        // Read in place of the file at its name, which a killed placing left there.
        if (!earlier.empty() && earlier.count(std::string(path))) {
            return false;
        }
        FileIdentity took;
        if (const auto found = held.find(std::string(path)); found != held.end()) {
            return !base.identify(*found->second, took) || took.inode != inode;
        }
        const WhichFile* const unheldFile = unheld.find(files, path);
        return unheldFile && unheldFile->inode != 0 && unheldFile->inode != inode;
    });
    if (changed.empty()) {
        changed = namesChangedSince(now, listings);
    }
    if (changed.empty()) {
        return changed;
    }
    replacedSinceListed = true;
    // Every path listed so far, against which the next listings are checked.
    std::vector<std::string> listedNow = std::move(now);
    listedNow.insert(listedNow.end(), files.begin(), files.end());
    listedNow.insert(listedNow.end(), goneWhenHeld.begin(), goneWhenHeld.end());
    std::sort(listedNow.begin(), listedNow.end());
    std::vector<std::string> merged;
    merged.reserve(listedBefore.size() + listedNow.size());
    std::set_union(listedBefore.begin(), listedBefore.end(), listedNow.begin(), listedNow.end(),
                   std::back_inserter(merged));
    merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
    listedBefore = std::move(merged);
    return changed;
}

std::string InputFiles::namesChangedSince(const std::vector<std::string>& listedAgain, uint64_t listings) {
    // Most often the folder lists the same paths in the same order, and nothing of before is to be looked for.
    if (listedAgain == files && goneWhenHeld.empty() && listedBefore.empty()) {
        return std::string();
    }
    std::vector<std::string> before = files;
    std::sort(before.begin(), before.end());
    std::vector<std::string> now = listedAgain;
    std::sort(now.begin(), now.end());
    std::vector<std::string> gone = goneWhenHeld;
    std::sort(gone.begin(), gone.end());
    const auto in = [](const std::vector<std::string>& sorted, const std::string& path) {
        return std::binary_search(sorted.begin(), sorted.end(), path);
    };
    // A path listed more often than now, and still listed: one listing met its entry twice as a rename moved it, and
    // the read would take the file twice.
    std::vector<std::string> fewer;
    std::set_difference(before.begin(), before.end(), now.begin(), now.end(), std::back_inserter(fewer));
    for (const std::string& path : fewer) {
        if (in(now, path)) {
            return path;
        }
    }
    // A path listed now that the read's files lack: listed more often now, or listed before (a file gone as the
    // read came to hold it, or a name an earlier listing gave) and there again, it was replaced; a name never
    // listed is most often a new file, which a read made a moment before would not have had either.
    std::vector<std::string> more;
    std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(more));
    for (const std::string& path : more) {
        if (in(before, path) || in(gone, path) || in(listedBefore, path)) {
            return path;
        }
    }
    if (!more.empty() && listings < FEW_LISTINGS) {
        return more.front();
    }
    // A path listed before that neither the read's files nor the listing again has: removed, or passed over by both
    // listings as a rotation moved its entry, and then there by its name.
    std::vector<std::string> earlier;
    std::set_union(listedBefore.begin(), listedBefore.end(), gone.begin(), gone.end(), std::back_inserter(earlier));
    for (const std::string& path : earlier) {
        FileIdentity identity;
        if (!in(before, path) && !in(now, path) && base.identify(path, identity)) {
            return path;
        }
    }
    return std::string();
}

} // namespace zelkor
