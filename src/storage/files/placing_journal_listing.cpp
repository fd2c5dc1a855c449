// Finding the records of the engine's users in a folder: other users' records, by a listing of the folder that is
// kept while a watch of the folder sees no other user's record made there (or, without one, while nothing changes
// there but the placings of this process), and this user's own records kept at names no one could have foreseen.
#include "storage/files/placing_journal_text.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/magic.h>
#include <map>
#include <mutex>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "core/error_handler.hpp"
#include "core/locks_across_forks.hpp"
#include "core/string_util.hpp"
#include "storage/files/killed_rows.hpp"
#include "storage/files/placing_journal.hpp"

namespace zelkor::placing_text {

bool stickyKeepsOff(const std::string& directory, uint64_t owner) {
    struct stat folder;
    return owner != 0 && ::stat(directory.c_str(), &folder) == 0 && (folder.st_mode & S_ISVTX) != 0 &&
           folder.st_uid != owner;
}

bool noOtherCouldChange(const std::string& path, const struct stat& file) {
    if (!S_ISREG(file.st_mode) || file.st_uid != FileSystem::currentUser() ||
        (file.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return false;
    }
    const auto slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    struct stat folder;
    return ::stat(parent.c_str(), &folder) == 0 &&
           ((folder.st_mode & S_ISVTX) != 0 || (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0);
}

bool noOtherCouldChange(const std::string& path) {
    struct stat file;
    return ::lstat(path.c_str(), &file) == 0 && noOtherCouldChange(path, file);
}

std::string unforeseenName(const char* prefix, uint64_t user) {
    std::string random;
    for (const char c : StringUtils::getUUID()) {
        if (random.size() < RANDOM_PART_LENGTH && c != '-') {
            random += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    return std::string(prefix) + "." + std::to_string(user) + "." + random + ".tmp";
}

bool unforeseenRecordName(const char* prefix, const std::string& name) {
    return recordUser(prefix, name) != UINT64_MAX && name.size() > std::strlen(prefix) + 1 + 4 + RANDOM_PART_LENGTH &&
           name[name.size() - 5 - RANDOM_PART_LENGTH] == '.';
}

std::vector<std::string> unforeseenOwnRecords(FileSystem& fileSystem, const std::string& directory,
                                              const char* prefix, const char* kind) {
    std::vector<std::string> found;
    const uint64_t user = FileSystem::currentUser();
    const std::string start = std::string(prefix) + "." + std::to_string(user) + ".";
    try {
        fileSystem.listFiles(directory, [&](const std::string& name, bool isDirectory) {
            if (isDirectory || name.compare(0, start.size(), start) != 0 || !unforeseenRecordName(prefix, name) ||
                recordUser(prefix, name) != user) {
                return;
            }
            const std::string path = FileSystem::joinPath(directory, name);
            FileIdentity there;
            std::string head(std::strlen(kind), '\0');
            if (fileSystem.identify(path, there) && there.type == FileType::FILE_REGULAR && there.owner == user &&
                fileSystem.tryReadAt(path, head.data(), head.size(), 0) == 0 && head == kind) {
                found.push_back(path);
            }
        });
    } catch (const GenericException&) {
        // A folder this user may not list: its own names alone are looked at.
    }
    std::sort(found.begin(), found.end());
    return found;
}

namespace {

// The record-like names a listing of a folder found, whoever's they are, and the folder's times before it began.
// `settled`: begun past the tick of the folder's mtime (racyNanoseconds); else (made by a placing, or kept across
// its own changes: OwnNameChanges) it is used for PROVISIONAL_NANOSECONDS from `listed`, when it began, and then made
// again.
struct FolderListing {
    int64_t modified = 0;
    int64_t changed = 0;
    std::vector<std::string> names;
    int64_t listed = 0;
    bool settled = false;
    // The folder's watch (inotify), added before the listing began, or -1: while it reports no name of another
    // user's record made there, the listing holds every one, whatever the folder's times.
    int watch = -1;
    // The user the listing was made for: their own records' names leave a watched listing as it is.
    uint64_t user = 0;
};

// A listing begun this long after its folder's mtime is no longer in the tick of any clock a file system keeps.
constexpr int64_t RACY_NANOSECONDS = 3'000'000'000;
// Nor one begun this long after it on a local file system that keeps times finer than 10 ms: the kernel stamps
// them from its coarse clock, whose tick is at most 10 ms (HZ 100), or finer.
constexpr int64_t FINE_RACY_NANOSECONDS = 100'000'000;
// How long a listing begun in the tick of its folder's mtime (or kept across this process's own changes there) is
// used before it is made again: a name another program made in that tick, after the listing, shows in no time of
// the folder.
constexpr int64_t PROVISIONAL_NANOSECONDS = 1'000'000'000;
constexpr uint64_t MOST_LISTINGS_KEPT = 256;

// The listings of shared folders in this process, by the folder's device and inode; requests of any thread and db
// use them, under the mutex.
std::mutex& listingsMutex() {
    static std::mutex* mutex = [] {
        auto* made = new std::mutex;
        holdAcrossForks(*made, ForkOrder::FILES);
        return made;
    }();
    return *mutex;
}

std::map<std::pair<uint64_t, uint64_t>, FolderListing>& listings() {
    static auto* kept = new std::map<std::pair<uint64_t, uint64_t>, FolderListing>;
    return *kept;
}

// The watches of kept listings, under the mutex. A forked child shares the parent's inotify descriptor, whose
// events a read takes from both: the child drops it, and its listings with it, before it looks at any.
int watches = -1;
std::atomic<bool> forkedSinceWatched{false};
// Counts the news taken from the watches that forgot a listing or could have (a record's name made, a folder gone or
// moved, news lost), and the watches stopped or dropped: a listing under way when it changed may have had its news
// taken before it was kept (by another thread's request), or its watch stopped, so it is kept as if unwatched.
uint64_t watchNews = 0;

void forgetWatchesInChild() { forkedSinceWatched.store(true, std::memory_order_relaxed); }

bool recordLike(const std::string& name);

void stopWatching(int watch) {
    if (watch >= 0 && watches >= 0) {
        ::inotify_rm_watch(watches, watch);
        watchNews++;
    }
}

// Forgets every kept listing that is watched, and the watches.
void dropWatched() {
    for (auto listing = listings().begin(); listing != listings().end();) {
        listing = listing->second.watch >= 0 ? listings().erase(listing) : std::next(listing);
    }
    if (watches >= 0) {
        ::close(watches);
        watches = -1;
    }
    watchNews++;
}

// Takes the events the watches have queued: a name made in a watched folder (or moved there) that may be a record
// of another user than the one its listing was made for forgets the folder's listing, as does the folder's own
// removal or move; a lost event forgets every watched one. Under the mutex.
void takeWatchEvents() {
    if (forkedSinceWatched.exchange(false, std::memory_order_relaxed)) {
        dropWatched();
        return;
    }
    if (watches < 0) {
        return;
    }
    alignas(struct inotify_event) char buffer[8192];
    while (true) {
        const ssize_t bytes = ::read(watches, buffer, sizeof(buffer));
        if (bytes <= 0) {
            if (bytes < 0 && errno == EINTR) {
                continue;
            }
            if (bytes < 0 && errno != EAGAIN) {
                dropWatched();
            }
            return;
        }
        // A read takes every queued event that fits: one that left room for the longest event took them all, and
        // what comes after it is news for the next look, as if it had come a moment later.
        const bool drained = static_cast<size_t>(bytes) + sizeof(struct inotify_event) + NAME_MAX + 1 <= sizeof(buffer);
        for (ssize_t at = 0; at < bytes;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
            if ((event->mask & IN_Q_OVERFLOW) != 0) {
                dropWatched();
                return;
            }
            auto listing = listings().begin();
            while (listing != listings().end() && listing->second.watch != event->wd) {
                ++listing;
            }
            const std::string name = event->len > 0 ? std::string(event->name) : std::string();
            const bool gone = (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0;
            if (listing == listings().end()) {
                // Maybe the news of a listing under way, not yet kept.
                if (gone || name.compare(0, 9, ".zelkordb") == 0) {
                    watchNews++;
                }
                continue;
            }
            const uint64_t user = listing->second.user;
            // The user's own records, and names no engine gives a record, leave the listing as it is.
            const bool record = name.compare(0, 9, ".zelkordb") == 0 &&
                                !(recordLike(name) && (recordUser(PlacingJournal::PREFIX, name) == user ||
                                                       recordUser(KilledRows::PREFIX, name) == user));
            if (gone) {
                listings().erase(listing);
                watchNews++;
            } else if (record) {
                listings().erase(listing);
                stopWatching(event->wd);
            }
        }
        if (drained) {
            return;
        }
    }
}

// A watch of `directory`, the folder of `key`, for names made there, added before it is listed; -1 where none can
// be had. Only where the kernel sees every change made to it (no network file system). Under the mutex.
int watchFolder(const std::string& directory, std::pair<uint64_t, uint64_t> key) {
    if (watches < 0) {
        static const bool registered = [] {
            ::pthread_atfork(nullptr, nullptr, forgetWatchesInChild);
            return true;
        }();
        (void)registered;
        watches = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (watches < 0) {
            return -1;
        }
    }
    const int watch = ::inotify_add_watch(watches, directory.c_str(),
                                          IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    if (watch < 0) {
        return -1;
    }
    // The name may have come to stand for another folder since its status: that one is watched, not this.
    struct stat now;
    if (::stat(directory.c_str(), &now) != 0 || static_cast<uint64_t>(now.st_dev) != key.first ||
        static_cast<uint64_t>(now.st_ino) != key.second) {
        stopWatching(watch);
        return -1;
    }
    return watch;
}

int64_t nanosecondsOf(const struct timespec& time) {
    return static_cast<int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

int64_t nanosecondsNow() {
    struct timespec now;
    return ::clock_gettime(CLOCK_REALTIME, &now) == 0 ? nanosecondsOf(now) : 0;
}

thread_local OwnNameChanges* ownNameChanges = nullptr;

// How long after `folder`'s mtime a change may still be given the same times. Fine only where the mtime shows a
// part of a second no clock of 10 ms or coarser gives (one in 10 million fine ones shows it too, and is taken for
// coarse), on a file system the kernel stamps itself (`local`): a network file system's server stamps from its own
// clock.
int64_t racyNanoseconds(bool local, const struct stat& folder) {
    return local && folder.st_mtim.tv_nsec % 10'000'000 != 0 ? FINE_RACY_NANOSECONDS : RACY_NANOSECONDS;
}

// Whether `directory` is on a file system of this machine's kernel, which stamps its times and sees its changes.
bool onLocalFileSystem(const std::string& directory) {
    struct statfs system;
    if (::statfs(directory.c_str(), &system) != 0) {
        return false;
    }
    const auto type = static_cast<uint64_t>(system.f_type);
    return type == EXT4_SUPER_MAGIC || type == TMPFS_MAGIC || type == RAMFS_MAGIC || type == XFS_SUPER_MAGIC ||
           type == BTRFS_SUPER_MAGIC;
}

bool recordLike(const std::string& name) {
    return recordUser(PlacingJournal::PREFIX, name) != UINT64_MAX || recordUser(KilledRows::PREFIX, name) != UINT64_MAX;
}

} // namespace

std::vector<OthersRecord> othersRecordsIn(FileSystem& fileSystem, const std::string& directory,
                                          const std::function<bool()>& onlyOwn) {
    std::vector<OthersRecord> found;
    // Before the folder's status: a change after that status gives the folder times no earlier than this.
    struct timespec began;
    const bool clocked = ::clock_gettime(CLOCK_REALTIME, &began) == 0;
    // The local file system is the only one with owners and modes.
    struct stat folder;
    if (::stat(directory.c_str(), &folder) != 0) {
        return found;
    }
    const uint64_t user = FileSystem::currentUser();
    const auto look = [&](const std::string& name) {
        const uint64_t journalOf = recordUser(PlacingJournal::PREFIX, name);
        const uint64_t named = journalOf != UINT64_MAX ? journalOf : recordUser(KilledRows::PREFIX, name);
        if (named == UINT64_MAX || named == user) {
            return;
        }
        // A file at another user's name that is not theirs was written by no engine: it decides nothing.
        const std::string path = FileSystem::joinPath(directory, name);
        FileIdentity there;
        if (fileSystem.identify(path, there) && there.type == FileType::FILE_REGULAR && there.owner == named) {
            found.push_back({path, named, journalOf != UINT64_MAX});
        }
    };
    const auto probeOwners = [&] {
        std::vector<uint64_t> others{static_cast<uint64_t>(folder.st_uid)};
        if (folder.st_uid != 0) {
            others.push_back(0);
        }
        for (const uint64_t other : others) {
            if (other != user) {
                look(recordName(PlacingJournal::PREFIX, other));
                look(recordName(KilledRows::PREFIX, other));
            }
        }
    };
    // Only its owner (and root) may make files here; or this user may write in it but not list it (mode 1733, as a
    // drop folder): the names of the users it can be told to have are looked at.
    if ((folder.st_mode & (S_IWGRP | S_IWOTH)) == 0 || ((folder.st_mode & S_ISVTX) != 0 && onlyOwn && onlyOwn()) ||
        (::faccessat(AT_FDCWD, directory.c_str(), R_OK | X_OK, AT_EACCESS) != 0 && errno == EACCES)) {
        probeOwners();
        return found;
    }
    // A name is made in or taken out of a folder only with its mtime and ctime set anew, so a folder whose times are
    // those it had before a listing holds the names that listing found; but a change in the same tick of a coarse
    // clock as the listing leaves them as they were, so only a listing begun past that tick (racyNanoseconds) is
    // kept. A chown changes no time of the folder: each name's owner is looked at again.
    const std::pair<uint64_t, uint64_t> key{static_cast<uint64_t>(folder.st_dev), static_cast<uint64_t>(folder.st_ino)};
    const int64_t modified = nanosecondsOf(folder.st_mtim);
    const int64_t changed = nanosecondsOf(folder.st_ctim);
    std::vector<std::string> names;
    bool kept = false;
    {
        const std::lock_guard<std::mutex> hold(listingsMutex());
        takeWatchEvents();
        const auto listing = listings().find(key);
        if (listing != listings().end() && listing->second.watch >= 0 && listing->second.user == user) {
            names = listing->second.names;
            kept = true;
        } else if (listing != listings().end() && listing->second.modified == modified &&
                   listing->second.changed == changed &&
                   (listing->second.settled ||
                    (clocked && nanosecondsOf(began) - listing->second.listed >= 0 &&
                     nanosecondsOf(began) - listing->second.listed < PROVISIONAL_NANOSECONDS))) {
            names = listing->second.names;
            kept = true;
        }
    }
    if (kept) {
        OwnNameChanges::found(directory, key, modified, changed);
        for (const std::string& name : names) {
            look(name);
        }
        return found;
    }
    // Watched from before the listing, a folder's listing is kept while no other user's record is made there.
    const bool local = onLocalFileSystem(directory);
    int watch = -1;
    uint64_t newsBefore = 0;
    if (local) {
        const std::lock_guard<std::mutex> hold(listingsMutex());
        watch = watchFolder(directory, key);
        newsBefore = watchNews;
    }
    try {
        fileSystem.listFiles(directory, [&](const std::string& name, bool isDirectory) {
            if (!isDirectory && name.size() > 9 && name.compare(0, 9, ".zelkordb") == 0) {
                if (recordLike(name)) {
                    names.push_back(name);
                }
                look(name);
            }
        });
    } catch (const GenericException&) {
        // Not to be listed after all: as above.
        if (watch >= 0) {
            const std::lock_guard<std::mutex> hold(listingsMutex());
            if (listings().find(key) == listings().end()) {
                stopWatching(watch);
            }
        }
        found.clear();
        probeOwners();
        return found;
    }
    // One begun in the tick of the folder's mtime is kept only by a placing, which holds the folder's lock, under
    // which every engine makes its records: for a second, as after the placing's own changes there.
    const bool settled = clocked && nanosecondsOf(began) - modified >= racyNanoseconds(local, folder);
    const std::lock_guard<std::mutex> hold(listingsMutex());
    if (watch >= 0 && watchNews != newsBefore) {
        watch = -1;
    }
    if (watch >= 0 || settled || (clocked && ownNameChanges)) {
        if (listings().size() >= MOST_LISTINGS_KEPT) {
            dropWatched();
            listings().clear();
            watch = -1;
        }
        // Unwatched after all, it is kept only as it would have been without a watch.
        if (watch >= 0 || settled || (clocked && ownNameChanges)) {
            listings()[key] =
                FolderListing{modified, changed, std::move(names), nanosecondsOf(began), settled, watch, user};
            OwnNameChanges::found(directory, key, modified, changed);
        }
    }
    return found;
}

OwnNameChanges::OwnNameChanges() : outer(ownNameChanges) { ownNameChanges = this; }

OwnNameChanges::~OwnNameChanges() {
    ownNameChanges = outer;
    for (const Folder& folder : folders) {
        struct stat now;
        if (::stat(folder.directory.c_str(), &now) != 0 || static_cast<uint64_t>(now.st_dev) != folder.key.first ||
            static_cast<uint64_t>(now.st_ino) != folder.key.second) {
            continue;
        }
        const std::lock_guard<std::mutex> hold(listingsMutex());
        const auto listing = listings().find(folder.key);
        if (listing == listings().end() || listing->second.watch >= 0 || listing->second.modified != folder.modified ||
            listing->second.changed != folder.changed) {
            continue;
        }
        // Left as it was, the listing stays settled; changed, it is this placing's changes that show in the times
        // now, and one in the same tick after them would not.
        const int64_t modified = nanosecondsOf(now.st_mtim);
        const int64_t changed = nanosecondsOf(now.st_ctim);
        if (modified == listing->second.modified && changed == listing->second.changed) {
            continue;
        }
        if (listing->second.settled) {
            listing->second.settled = false;
            listing->second.listed = nanosecondsNow();
        }
        listing->second.modified = modified;
        listing->second.changed = changed;
    }
}

void OwnNameChanges::found(const std::string& directory, std::pair<uint64_t, uint64_t> key, int64_t modified,
                           int64_t changed) {
    if (!ownNameChanges) {
        return;
    }
    for (Folder& folder : ownNameChanges->folders) {
        if (folder.key == key) {
            return;
        }
    }
    ownNameChanges->folders.push_back({directory, key, modified, changed});
}

} // namespace zelkor::placing_text
