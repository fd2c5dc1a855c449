// The files a read takes: listed under the folders' locks, kept held until read with the marks of killed appends on
// them settled, and opened for it.
#include "storage/files/input_files_internal.hpp"
#include "core/locks_across_forks.hpp"

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <mutex>
#include <thread>
#include <sys/stat.h>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <unistd.h>

#include "core/error_handler.hpp"
#include "core/run_on_threads.hpp"
#include "core/string_util.hpp"
#include "storage/files/killed_rows.hpp"
#include "storage/files/output_files.hpp"
#include "storage/files/placing_journal.hpp"
#include "storage/files/placing_journal_text.hpp"

namespace zelkor {

using input_files::FILES_PER_THREAD;
using input_files::heldByOtherReadsOfThisThread;
using input_files::MOST_LISTINGS;

namespace {

// The pattern of every file ending in `extension` below a folder.
std::string filesBelow(FileSystem& fileSystem, const std::string& extension) {
    std::string separator = fileSystem.getFileSeparator();
    return separator + "**" + separator + "*" + extension;
}

bool endsWithSeparator(const std::string& text, const std::string& separator) {
    return text.size() >= separator.size() &&
           text.compare(text.size() - separator.size(), separator.size(), separator) == 0;
}

} // namespace

namespace {

// The files `path` names, the first `count` of them; where it names none, raises (noneIsError) or gives none.
std::vector<std::string> listInputFiles(FileSystem& fileSystem, const std::string& path, const std::string& extension,
                                        bool noneIsError, uint64_t count = UINT64_MAX) {
    if (ListedInodes::into) {
        ListedInodes::into->startListing();
    }
    std::string expanded = FileSystem::expandPath(path);
    std::string pattern = path;
    std::string expandedPattern = expanded;
    // A folder stands for every file of the extension below it, as it always did: hidden names too, each directory
    // once; a pattern for what Python's glob finds.
    bool folder = false;
    if (!StringUtils::hasGlob(expanded) && !fileSystem.fileExists(expanded)) {
        if (!fileSystem.directoryExists(expanded)) {
            if (!noneIsError) {
                return {};
            }
            const std::string why = fileSystem.pathError(expanded);
            ErrorHandler::errorParsing("No files found in the folder: " + path +
                                       (why.empty() ? "" : "\n\"" + expanded + "\": " + why));
        }
        std::string below = filesBelow(fileSystem, extension);
        pattern += below;
        expandedPattern += below;
        folder = true;
    }
    // A write's pending files (and a killed writer's) are no input, whatever the pattern.
    const std::string separator = fileSystem.getFileSeparator();
    const auto pending = [&](const std::string& file) {
        const auto slash = file.rfind(separator);
        return OutputFileSet::isTemporaryName(slash == std::string::npos ? file
                                                                         : file.substr(slash + separator.size()));
    };
    std::vector<std::string> files;
    if (count == UINT64_MAX) {
        files = fileSystem.glob(expandedPattern, folder);
        files.erase(std::remove_if(files.begin(), files.end(), pending), files.end());
    } else if (count > 0) {
        fileSystem.globEach(
            expandedPattern,
            [&](const std::string& file) {
                if (!pending(file)) {
                    files.push_back(file);
                }
                return files.size() < count;
            },
            folder);
    }
    if (files.empty() && noneIsError) {
        ErrorHandler::errorParsing("No files found that match the pattern: " + pattern);
    }
    return files;
}

} // namespace

std::vector<std::string> resolveInputFiles(FileSystem& fileSystem, const std::string& path,
                                           const std::string& extension) {
    return listInputFiles(fileSystem, path, extension, true);
}

std::vector<std::string> findInputFiles(FileSystem& fileSystem, const std::string& path, const std::string& extension) {
    return listInputFiles(fileSystem, path, extension, false);
}

// `directory` without trailing separators, and then each folder above it while the last one's name is a partition
// level "<name>=<value>": the first folder that is no level ends the list. Output partitioned by hand (a folder
// "b/DAY=1" written as a target of its own) is placed under the lock of its own folder, a partitioned output under
// the lock of its top folder: a file there is governed by both.
std::vector<std::string> withPartitionLevels(const std::string& separator, std::string directory) {
    std::vector<std::string> levels;
    while (true) {
        while (directory.size() > separator.size() && endsWithSeparator(directory, separator)) {
            directory.resize(directory.size() - separator.size());
        }
        levels.push_back(directory);
        const auto slash = directory.rfind(separator);
        const std::string name = slash == std::string::npos ? directory : directory.substr(slash + separator.size());
        const auto equals = name.find('=');
        if (equals == std::string::npos || equals == 0) {
            return levels;
        }
        directory = slash == std::string::npos ? "." : directory.substr(0, slash == 0 ? 1 : slash);
    }
}

namespace {

// The folder of a file or before a pattern's first wildcard; a folder read, itself.
std::string directoryOfPath(FileSystem& fileSystem, const std::string& expanded) {
    const std::string separator = fileSystem.getFileSeparator();
    std::string::size_type slash;
    if (StringUtils::hasGlob(expanded)) {
        slash = expanded.rfind(separator, expanded.find_first_of("*?["));
    } else if (!fileSystem.directoryExists(expanded)) {
        slash = expanded.rfind(separator);
    } else {
        return expanded;
    }
    return slash == std::string::npos ? "." : expanded.substr(0, slash == 0 ? 1 : slash);
}

// Where a directory comes in the order lockDirectories takes its exclusive locks: by device, then inode. The shared
// locks of a read are taken in that order too, so a read waiting for a writer never holds a lock the writer waits
// for. A directory that cannot be looked at (gone, or on a file system that does not lock) comes last, by name.
struct LockOrder {
    bool known;
    dev_t device;
    ino_t inode;
    std::string directory;

    bool operator<(const LockOrder& other) const {
        if (known != other.known) {
            return known;
        }
        if (known) {
            return std::tie(device, inode) < std::tie(other.device, other.inode);
        }
        return directory < other.directory;
    }
    bool sameDirectory(const LockOrder& other) const {
        return known == other.known &&
               (known ? device == other.device && inode == other.inode : directory == other.directory);
    }
};

// The shared locks of one read and what they cover.
struct ReadLocks {
    std::vector<std::unique_ptr<FileHandle>> locks;
    // The directories to look for a killed placing in, by one of their names: each locked, or (a read of more
    // directories than it can keep open) only looked at.
    std::vector<std::string> checked;
    // Every name of a directory whose writers the locks keep out: locked, or on a file system that does not lock.
    std::unordered_set<std::string> covered;
};

// One lock per directory, however it is named: a second one would be taken out of order. A read never waits for a
// lock while it holds one: where a directory's writer holds its lock, every lock taken so far goes, the read waits
// for that one alone, and starts again; so a reader never keeps a writer of one folder waiting for a writer of
// another. Where the directories are more than the descriptors left allow to keep open, only `named` (the folder
// the read names, with its partition levels) are locked, and every other is only looked at for a killed placing.
ReadLocks lockShared(FileSystem& fileSystem, const std::vector<std::string>& directories,
                     const std::vector<std::string>& named) {
    std::vector<LockOrder> ordered;
    ordered.reserve(directories.size());
    for (const std::string& directory : directories) {
        // The identity lockDirectories sorts by; the local file system is the only one that locks.
        struct stat status;
        const bool known = ::stat(directory.c_str(), &status) == 0;
        ordered.push_back({known, known ? status.st_dev : 0, known ? status.st_ino : 0, directory});
    }
    std::sort(ordered.begin(), ordered.end());
    const bool lockAll = fileSystem.canHoldFiles((ordered.size() + 1) / 2);
    const std::unordered_set<std::string> mustLock(named.begin(), named.end());
    while (true) {
        ReadLocks read;
        bool previousCovered = false;
        bool waited = false;
        for (uint64_t i = 0; i < ordered.size() && !waited; i++) {
            const LockOrder& entry = ordered[i];
            if (i > 0 && entry.sameDirectory(ordered[i - 1])) {
                if (previousCovered) {
                    read.covered.insert(entry.directory);
                }
                continue;
            }
            if (!lockAll && !mustLock.count(entry.directory)) {
                previousCovered = true;
                read.covered.insert(entry.directory);
                read.checked.push_back(entry.directory);
                continue;
            }
            bool busy = false;
            auto lock = fileSystem.tryLockDirectoryShared(entry.directory, busy);
            if (busy) {
                read.locks.clear();
                fileSystem.lockDirectoryShared(entry.directory);
                waited = true;
                break;
            }
            // Missing when it was locked: a writer may make it (and place output there) before the read lists it.
            previousCovered = lock || fileSystem.directoryExists(entry.directory);
            if (previousCovered) {
                read.covered.insert(entry.directory);
            }
            if (lock) {
                read.locks.push_back(std::move(lock));
                read.checked.push_back(entry.directory);
            }
        }
        if (!waited) {
            return read;
        }
    }
}

// The reads whose files are held now, each with the thread that made it: a step of that thread that waited for the
// lock of a file one of them holds would wait for itself. A read may go on another thread than it was made on.
std::mutex heldReadsLock;
const bool heldReadsLockHeldAcrossForks = (holdAcrossForks(heldReadsLock, ForkOrder::FILES), true);
std::vector<std::pair<std::thread::id, const InputFiles*>> heldReads;

void addHeldRead(const InputFiles* read) {
    std::lock_guard<std::mutex> guard(heldReadsLock);
    heldReads.emplace_back(std::this_thread::get_id(), read);
}

void removeHeldRead(const InputFiles* read) noexcept {
    std::lock_guard<std::mutex> guard(heldReadsLock);
    heldReads.erase(std::remove_if(heldReads.begin(), heldReads.end(), [&](const auto& entry) { return entry.second == read; }),
                    heldReads.end());
}

} // namespace

bool input_files::heldByOtherReadsOfThisThread(const InputFiles* read) {
    std::lock_guard<std::mutex> guard(heldReadsLock);
    return std::any_of(heldReads.begin(), heldReads.end(), [&](const auto& entry) {
        return entry.first == std::this_thread::get_id() && entry.second != read;
    });
}

namespace {

bool heldByThisThread(const FileIdentity& file) {
    std::lock_guard<std::mutex> guard(heldReadsLock);
    return std::any_of(heldReads.begin(), heldReads.end(), [&](const auto& entry) {
        return entry.first == std::this_thread::get_id() && entry.second->holds(file);
    });
}

// Set while a read settles a mark as it opens one of its files (InputFiles::openFile).
thread_local bool settlingWhileReading = false;

// Runs `step` under the writers' lock of `directory`, as a placing has it. Where it needs the lock of a file another
// open file holds (FileLockBusy: an engine read of it by another name), every lock goes, that one is waited for, and
// the step starts again; a file a read of this very thread holds is not waited for, as that read waits for this one.
template <class Step>
auto underWritersLock(FileSystem& fileSystem, const std::string& directory, Step step) {
    // The turn of the file last waited for, kept while the step starts again so that new reads of it wait.
    std::unique_ptr<FileHandle> turn;
    while (true) {
        std::unique_ptr<FileLockBusy> busy;
        {
            const auto locks = fileSystem.lockDirectories({directory});
            if (locks.empty()) {
                ErrorHandler::errorGeneric("Could not take back the output a killed process was placing in \"" +
                                           directory + "\":the folder could not be locked");
            }
            try {
                return step();
            } catch (FileLockBusy& held) {
                busy = std::make_unique<FileLockBusy>(std::move(held));
            }
        }
        if (heldByReadsOfThisThread(fileSystem, busy->path)) {
            ErrorHandler::errorGeneric("Could not take back the output a killed process was placing in \"" + directory +
                                       "\": this request reads the file \"" + busy->path +
                                       "\" it appended to, by another name; read that file in a request of its own "
                                       "first");
        }
        // A read that settles a mark while it reads other files has some of them open under their locks, which it
        // cannot let go: it does not wait for one of them, which may be its own.
        if (settlingWhileReading) {
            ErrorHandler::errorGeneric("Could not take back the output a killed process was placing in \"" + directory +
                                       "\": the file \"" + busy->path + "\" is held, perhaps by this very read, "
                                       "which reads more files than it can hold; read \"" + directory +
                                       "\" in a request of its own first");
        }
        turn.reset();
        turn = fileSystem.waitForFileTurn(busy->path, busy->exclusive);
    }
}

// Takes back a placing a killed writer left in `directory`, under the writers' lock: false when its journal cannot
// be removed (this user may not), though the output there is whole again.
bool takeBackUnderWritersLock(FileSystem& fileSystem, const std::string& directory) {
    return underWritersLock(fileSystem, directory,
                            [&] { return PlacingJournal::takeBack(fileSystem, directory) == 0; });
}

std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

// The files of `files` (and `linked`, the files links among them lead to) that rows of killed appends stand in
// (KilledRows), by the folder that records them. Looked for under the read's shared locks.
std::vector<std::pair<std::string, std::vector<std::string>>> killedRowsAmong(
    FileSystem& fileSystem, const std::vector<std::string>& files, const std::vector<std::string>& linked,
    const std::unordered_map<std::string, std::vector<placing_text::OthersRecord>>& others) {
    std::vector<std::pair<std::string, std::vector<std::string>>> found;
    std::unordered_map<std::string, int64_t> folders;
    for (const std::vector<std::string>* list : {&files, &linked}) {
        for (const std::string& file : *list) {
            const std::string folder = folderOf(file);
            auto known = folders.find(folder);
            if (known == folders.end()) {
                // Other users' records under their own names, where one's owner could have changed the file.
                const auto theirs = others.find(folder);
                if (theirs != others.end()) {
                    for (const placing_text::OthersRecord& record : theirs->second) {
                        const bool could = !placing_text::stickyKeepsOff(folder, record.owner);
                        for (const std::vector<std::string>* all : {&files, &linked}) {
                            for (const std::string& other : *all) {
                                if (!record.journal && folderOf(other) == folder &&
                                    (could || PlacingJournal::couldChange(record.owner, other))) {
                                    placing_text::refuseOthersRecord(folder, record.path, record.owner, false);
                                }
                            }
                        }
                    }
                }
                const bool stands = KilledRows::standsIn(fileSystem, folder);
                if (stands) {
                    found.emplace_back(folder, std::vector<std::string>());
                }
                known = folders.emplace(folder, stands ? static_cast<int64_t>(found.size()) - 1 : -1).first;
            }
            if (known->second >= 0) {
                found[static_cast<uint64_t>(known->second)].second.push_back(file);
            }
        }
    }
    // Only the files the records name: every other file of those folders reads as ever. Another user's record in a
    // folder whose sticky bit keeps them off the files of others names none they could not have changed.
    std::vector<std::pair<std::string, std::vector<std::string>>> named;
    for (auto& [folder, among] : found) {
        const uint64_t owner = PlacingJournal::othersInStickyFolder(fileSystem, folder, KilledRows::NAME);
        if (owner != UINT64_MAX) {
            if (std::any_of(among.begin(), among.end(),
                            [&](const std::string& file) { return PlacingJournal::couldChange(owner, file); })) {
                placing_text::refuseOthersRecord(folder, FileSystem::joinPath(folder, KilledRows::NAME), owner, false);
            }
        }
        std::vector<std::string> files = KilledRows::namedAmong(fileSystem, folder, among);
        if (!files.empty()) {
            named.emplace_back(folder, std::move(files));
        }
    }
    return named;
}

// Each directory and its partition levels, onto `into`.
void addLevels(const std::string& separator, const std::vector<std::string>& directories,
               std::vector<std::string>& into) {
    for (const std::string& directory : directories) {
        for (std::string& level : withPartitionLevels(separator, directory)) {
            into.push_back(std::move(level));
        }
    }
}

// The directory of each file and its partition levels, onto `into`; for a file that is a link, also those of the
// file it leads to, where an append through a link is placed (that file onto `linked`).
void addFolders(FileSystem& fileSystem, const std::vector<std::string>& files, std::vector<std::string>& into,
                std::vector<std::string>& linked) {
    const std::string separator = fileSystem.getFileSeparator();
    // The files of a folder come one after another: its levels are added once for them all.
    std::string last;
    bool added = false;
    const auto add = [&](const std::string& file) {
        const auto slash = file.rfind(separator);
        const auto length = slash == std::string::npos ? 0 : slash == 0 ? 1 : slash;
        if (added && last.size() == length && file.compare(0, length, last) == 0) {
            return;
        }
        added = true;
        last = file.substr(0, length);
        for (std::string& level : withPartitionLevels(separator, length == 0 ? "." : last)) {
            into.push_back(std::move(level));
        }
    };
    // An entry the listing gave as a regular file's is no link (spared a stat of every file of a large folder).
    // Made a link since, it names another inode than its entry did, and the read lists its folder again
    // (InputFiles::changedSinceListed).
    const auto* regular = ListedInodes::into;
    for (const std::string& file : files) {
        add(file);
        if ((!regular || !regular->has(file)) && fileSystem.isLink(file)) {
            linked.push_back(fileSystem.resolvePath(file));
            add(linked.back());
        }
    }
}

// Lists a read's files with `list` while it holds shared locks of every directory whose writers' lock and journal
// govern them, and returns the locks, still held: the folder read, or the folder of the file or before the
// pattern's first wildcard, with its partition levels up to the folder lockedDirectory names; every directory
// below a folder read, or that the folders of a pattern match (an output folder holds no file the read takes at
// moments of its placing); and the folder of each file listed; each with its partition levels. A placing a killed
// writer left in one of them is taken back first, so that the read takes one request's whole output. The directories
// are found by listing, so the listing is done again under the locks until they cover what it finds.
// `walk`: false where only the folders of the files listed need their writers kept out (a listing for types).
// `past`: where a read may read past other users' killed placings (PlacingJournal::lastFinished), what it takes in
// their place, found before `list` is called; elsewhere such a journal is refused.
template <class List>
ReadLocks listUnderLocks(FileSystem& fileSystem, const std::string& path, std::vector<std::string>& files, List list,
                         bool walk = true, PlacingJournal::EarlierFiles* past = nullptr) {
    const std::string separator = fileSystem.getFileSeparator();
    const std::string expanded = FileSystem::expandPath(path);
    const std::string directory = directoryOfPath(fileSystem, expanded);
    std::vector<std::string> governing = withPartitionLevels(separator, directory);
    // A partition level named through a link, or with "." or "..", is still one: the writers of the folders above
    // it place there, and its levels are found as the system resolves it too.
    const std::string resolved = fileSystem.resolvePath(directory);
    if (resolved != directory) {
        for (std::string& level : withPartitionLevels(separator, resolved)) {
            governing.push_back(std::move(level));
        }
    }
    const std::vector<std::string> named = governing;
    // The directories the read may find files in, though they hold none it takes while they are placed: for a
    // folder, itself and every directory below it, each once, as a read of the folder lists them; for a pattern,
    // every directory its folders match. Walked once: a directory made since holds no file the read takes, or is
    // found again as the folder of one.
    std::string walkPattern;
    bool walkFolder = false;
    std::vector<std::string> walked;
    if (walk && StringUtils::hasGlob(expanded)) {
        const auto slash = expanded.rfind(separator);
        const std::string lastPart = slash == std::string::npos ? expanded : expanded.substr(slash + separator.size());
        if (lastPart.find("**") != std::string::npos) {
            // Its files lie at any depth below: every folder there, as the pattern with a separator after it walks.
            walkPattern = expanded + separator;
        } else if (slash != std::string::npos && StringUtils::hasGlob(expanded.substr(0, slash))) {
            walkPattern = expanded.substr(0, slash + separator.size());
        }
    } else if (walk && !fileSystem.fileExists(expanded) && fileSystem.directoryExists(expanded)) {
        walkPattern = expanded + separator + "**" + separator;
        walkFolder = true;
    }
    // A file named alone, as most reads name one, may be one no other user could have changed: their records in a
    // folder with the sticky bit are then not looked for among its every name. Asked only of such a folder.
    const auto onlyOwn = [&] { return !StringUtils::hasGlob(expanded) && placing_text::noOtherCouldChange(expanded); };
    // Taken back, but with a journal that cannot be removed: the output there is whole, and is read as it is.
    std::unordered_set<std::string> settled;
    while (true) {
        ReadLocks read = lockShared(fileSystem, governing, named);
        // Seen under the shared lock, a journal is no live writer's: a writer keeps the lock while it places.
        // Looked for again each time the locks are shared anew: a writer may have placed, and been killed, in
        // between.
        std::vector<std::string> cut;
        // Journals of other users in folders whose sticky bit keeps them off the files of others, by their owner:
        // each decides only about the files its owner could have changed, which are refused once listed.
        std::vector<std::tuple<std::string, uint64_t, std::string>> othersJournals;
        // Other users' records under their own names: a journal decides about the files its owner could have
        // changed (where a sticky bit keeps them off the files of others) or is refused; a record of killed
        // appends' rows, about the files its owner could have appended to (killedRowsAmong).
        std::unordered_map<std::string, std::vector<placing_text::OthersRecord>> othersRecords;
        if (past) {
            *past = PlacingJournal::EarlierFiles();
        }
        for (const std::string& directory : read.checked) {
            if (settled.count(directory)) {
                continue;
            }
            const bool older = PlacingJournal::olderStandsIn(fileSystem, directory);
            const uint64_t owner = older ? PlacingJournal::othersInStickyFolder(fileSystem, directory) : UINT64_MAX;
            if (owner != UINT64_MAX) {
                othersJournals.emplace_back(directory, owner, std::string());
            }
            if ((older && owner == UINT64_MAX) || PlacingJournal::ownStandsIn(fileSystem, directory)) {
                cut.push_back(directory);
            }
            for (placing_text::OthersRecord& record : placing_text::othersRecordsIn(fileSystem, directory, onlyOwn)) {
                if (!record.journal) {
                    othersRecords[directory].push_back(std::move(record));
                } else if (past && PlacingJournal::lastFinished(fileSystem, directory, record.path, record.owner,
                                                                *past)) {
                    // Read as the last finished request left the folder, which its owner's next access restores.
                    continue;
                } else if (placing_text::stickyKeepsOff(directory, record.owner)) {
                    othersJournals.emplace_back(directory, record.owner, record.path);
                } else {
                    placing_text::refuseOthersRecord(directory, record.path, record.owner, true, past != nullptr);
                }
            }
        }
        if (!cut.empty()) {
            // A read never waits for a writers' lock while it holds a lock of its own.
            read.locks.clear();
            for (const std::string& directory : cut) {
                if (!takeBackUnderWritersLock(fileSystem, directory)) {
                    settled.insert(directory);
                }
            }
            continue;
        }
        if (!walkPattern.empty()) {
            addLevels(separator, fileSystem.glob(walkPattern, walkFolder), walked);
            walkPattern.clear();
        }
        std::vector<std::string> found = named;
        found.insert(found.end(), walked.begin(), walked.end());
        const auto covered = [&] {
            // A directory gone since holds nothing the read takes.
            return std::all_of(found.begin(), found.end(), [&](const std::string& directory) {
                return read.covered.count(directory) != 0 || !fileSystem.directoryExists(directory);
            });
        };
        if (!covered()) {
            governing = std::move(found);
            continue;
        }
        files = list();
        // Also every folder a file was listed in: one made after the directories were walked may be placed now.
        std::vector<std::string> linked;
        addFolders(fileSystem, files, found, linked);
        if (!covered()) {
            governing = std::move(found);
            continue;
        }
        for (const auto& [directory, owner, journal] : othersJournals) {
            for (const std::vector<std::string>* list : {&files, &linked}) {
                for (const std::string& file : *list) {
                    if (PlacingJournal::couldChange(owner, file)) {
                        PlacingJournal::refuseOthers(directory, owner, file, journal, past != nullptr);
                    }
                }
            }
        }
        // A file rows of a killed append stand in is looked at again under its folder's writers' lock: the rows may
        // be gone, or the engine may take them out now; else the read is refused, naming them.
        const auto killed = killedRowsAmong(fileSystem, files, linked, othersRecords);
        if (killed.empty()) {
            return read;
        }
        read.locks.clear();
        for (const auto& [folder, named] : killed) {
            // Captured by an init-capture: clang before 16 refuses to capture a structured binding.
            underWritersLock(fileSystem, folder, [&fileSystem, &folder = folder, &named = named] {
                KilledRows::settleAmong(fileSystem, folder, named);
            });
        }
        // Settled: the rows are gone, and the files are listed again.
    }
}

// An append through a link to a file is placed in the directory of the file it leads to, where its writers take
// turns: a placing cut short there is taken back too before the link is read. Its lock is not kept, as a read
// never waits for a lock out of order.
void takeBackBehindLink(FileSystem& fileSystem, const std::string& path) {
    const std::string expanded = FileSystem::expandPath(path);
    if (StringUtils::hasGlob(expanded) || !fileSystem.isLink(expanded) || !fileSystem.fileExists(expanded)) {
        return;
    }
    const std::string resolved = fileSystem.resolvePath(expanded);
    std::vector<std::string> unused;
    listUnderLocks(fileSystem, resolved, unused, [] { return std::vector<std::string>{}; });
}

} // namespace

bool heldByReadsOfThisThread(FileSystem& fileSystem, const std::string& path) {
    FileIdentity file;
    return fileSystem.identify(path, file, true) && heldByThisThread(file);
}

void takeBackPlacingsAround(FileSystem& fileSystem, const std::string& directory) {
    std::vector<std::string> unused;
    listUnderLocks(fileSystem, directory, unused, [] { return std::vector<std::string>{}; });
}

bool settleMark(FileSystem& fileSystem, const std::string& marked, const std::string& file) {
    // A killed append's take-back is found through a record of this user's engine in the marked name's folder, or a
    // partition level above it. A mark that leads to none (no record there, or another user's, or no record at all)
    // has nothing to take back: it is taken off (or, where this user may not, passed over) without a look at that
    // folder, as anyone who can link the file and set its attributes could name a folder whose lock they hold for
    // good.
    const auto levels = withPartitionLevels(fileSystem.getFileSeparator(), folderOf(marked));
    const auto leads = [&] {
        return std::any_of(levels.begin(), levels.end(),
                           [&](const std::string& level) { return PlacingJournal::ownRecordIn(fileSystem, level); });
    };
    if (!leads()) {
        bool busy = false;
        std::string mark;
        const auto held = fileSystem.holdFile(file, busy, mark);
        // Held by an append now, or not to be held: the caller's next hold of the file tells.
        if (!held) {
            return false;
        }
        if (mark != marked) {
            return true;
        }
        // Taken off under the file's lock, with no record there still: an append marks a file under its lock only
        // once its journal is written, so a mark then is no live append's, and leads to no killed one.
        if (!leads()) {
            return fileSystem.tryRemoveMark(*held) == 0;
        }
    }
    const WaitCause cause("(waited for as \"" + file + "\" carries the attribute user.zelkordb.placing of an append " +
                          "killed by the name \"" + marked + "\"; where no append by that name was killed, " +
                          "`setfattr -x user.zelkordb.placing " + file + "` has it read as it is)");
    while (true) {
        std::string busy;
        // Seen gone, or taken off: a file that cannot be held now (descriptors short) keeps it.
        bool gone = false;
        // What the marked folder refuses is said as met through this file, with the way to read it as it is: the
        // mark may be another's, planted, or left beside a journal this engine does not act on.
        try {
            UnreportedErrors quiet;
            // The marked name's folder as a read of that name has it: its journal taken back, and the rows a killed
            // append left on the file there settled (or refused, naming them). Listed as that very name, whatever
            // characters it holds and whether or not it is still there (renamed, the journal finds the file), so
            // that its folder is locked and looked at.
            std::vector<std::string> listed;
            const auto locks =
                listUnderLocks(fileSystem, marked, listed, [&] { return std::vector<std::string>{marked}; }, false);
            bool taken = false;
            std::string mark;
            const auto held = fileSystem.holdFile(file, taken, mark);
            if (taken) {
                busy = file;
            } else if (held) {
                gone = mark != marked || fileSystem.tryRemoveMark(*held) == 0;
            }
        } catch (const OutOfMemoryException&) {
            throw;
        } catch (const InterruptedException&) {
            throw;
        } catch (const ZelkorException& refused) {
            ErrorHandler::errorGeneric(std::string(refused.what()) + " (met through \"" + file + "\", which carries " +
                                       "the attribute user.zelkordb.placing of an append killed by the name \"" +
                                       marked + "\"; where no append by that name was killed, `setfattr -x " +
                                       "user.zelkordb.placing` of the file has it read as it is)");
        }
        if (busy.empty()) {
            return gone;
        }
        if (settlingWhileReading) {
            ErrorHandler::errorGeneric("Could not read file \"" + file + "\": it is held, perhaps by this very read, "
                                       "which reads more files than it can hold, and an append by the name \"" +
                                       marked + "\" was killed; read \"" + marked + "\" in a request of its own first");
        }
        fileSystem.waitForFileLock(busy, false);
    }
}

bool folderHoldsFiles(FileSystem& fileSystem, const std::string& folder, const std::string& extension) {
    takeBackBehindLink(fileSystem, folder);
    std::vector<std::string> files;
    const auto locks = listUnderLocks(fileSystem, folder, files, [&] {
        return fileSystem.glob(FileSystem::expandPath(folder) + filesBelow(fileSystem, extension), true);
    });
    return !files.empty();
}

std::string InputFiles::lockedDirectory(FileSystem& fileSystem, const std::string& path) {
    return withPartitionLevels(fileSystem.getFileSeparator(), directoryOfPath(fileSystem, FileSystem::expandPath(path)))
        .back();
}

template <class Listed> void InputFiles::holdUnmarked(uint64_t count, uint64_t workers, Listed listed) {
    // Marks settled that stay (a file whose attributes this user may not change): passed over. One taken off that
    // is there again is a later append's.
    std::set<std::pair<std::string, std::string>> settled;
    for (uint64_t listings = 1;; listings++) {
        std::string busy;
        {
            // The folders' locks are held only while the files are listed and held: from then on each held file's
            // own lock keeps the engine's appends off it.
            // Kept only where the folders are listed again to check them.
            listedInodes.clear();
            ListedInodes::into = listAgain ? &listedInodes : nullptr;
            try {
                const auto locks = listed();
                ListedInodes::into = nullptr;
                busy = holdFiles(count, workers);
                if (busy.empty() && listAgain) {
                    busy = changedSinceListed(listings);
                }
            } catch (...) {
                ListedInodes::into = nullptr;
                throw;
            }
        }
        if (replacedSinceListed) {
            // Another program's rotation or save put another file at a listed name: the file that was there may
            // be under a name the listing did not hold. Listed again; a file replaced at every listing is refused.
            replacedSinceListed = false;
            letGo();
            unheld.clear();
            marks.clear();
            if (listings == MOST_LISTINGS) {
                ErrorHandler::errorGeneric("Could not read file \"" + busy + "\": it was replaced each time the read "
                                           "listed its folder (" + std::to_string(MOST_LISTINGS) + " times), as "
                                           "a rotation of a log replaces it; read it again");
            }
            continue;
        }
        marks.erase(std::remove_if(marks.begin(), marks.end(), [&](const auto& mark) { return settled.count(mark); }),
                    marks.end());
        if (busy.empty() && marks.empty()) {
            // Needed only to check a listing against the next: the read's scan has no use for them.
            listedInodes.clear();
            decltype(goneWhenHeld)().swap(goneWhenHeld);
            decltype(listedBefore)().swap(listedBefore);
            return;
        }
        letGo();
        unheld.clear();
        // A killed append by another name of the file left rows that its journal there takes back: with every lock
        // let go, as that name's read takes them.
        for (const auto& [file, mark] : std::vector<std::pair<std::string, std::string>>(std::move(marks))) {
            if (!settleMark(base, mark, file)) {
                settled.emplace(file, mark);
            }
        }
        marks.clear();
        // An append places rows onto that file, or has its turn: with every lock let go, the read waits for it
        // alone and starts again, so that a read and an append never wait for each other. A read made beside
        // another of this thread, which may hold its files, waits only for the append's placing (holdFiles).
        if (!busy.empty()) {
            if (heldByOtherReadsOfThisThread(this)) {
                base.waitForFileLock(busy, false);
            } else {
                base.waitForFileTurn(busy, false);
            }
        }
    }
}

InputFiles::InputFiles(FileSystem& base, const std::string& path, const std::string& extension, uint64_t workers)
    : base(base), workers(std::max<uint64_t>(workers, 1)) {
    takeBackBehindLink(base, path);
    // A single file named is read as held: no listing of a folder is behind it.
    const std::string expanded = FileSystem::expandPath(path);
    if (StringUtils::hasGlob(expanded) || base.directoryExists(expanded)) {
        listAgain = [this, &base, path, extension] { return listedPast(base, path, extension); };
    }
    takeNamesOf(base, path, extension);
    PlacingJournal::EarlierFiles past;
    holdUnmarked(UINT64_MAX, workers, [&] {
        return listUnderLocks(
            base, path, files,
            [&] {
                takePast(past);
                return listedPast(base, path, extension);
            },
            true, &past);
    });
    addHeldRead(this);
}

InputFiles::InputFiles(FileSystem& base, std::vector<std::string> files) : base(base), files(std::move(files)) {
    addHeldRead(this);
}

InputFiles::~InputFiles() {
    removeHeldRead(this);
    letGo();
    for (const auto& [path, copy] : copies) {
        ::close(copy.second);
    }
}

void InputFiles::letGo() noexcept {
    // Each held file's lock goes with its handle, in no order: the read has read them all, or holds none it will
    // read. Many are let go on several threads, as holdFiles held them.
    std::vector<std::unique_ptr<FileHandle>> handles;
    try {
        handles.reserve(held.size());
        for (auto& entry : held) {
            handles.push_back(std::move(entry.second));
        }
        held.clear();
        std::atomic<uint64_t> next{0};
        runOnThreads(std::clamp<uint64_t>(handles.size() / FILES_PER_THREAD, 1, workers),
                     [&](const std::atomic<bool>&) {
                         for (uint64_t i = next.fetch_add(1); i < handles.size(); i = next.fetch_add(1)) {
                             handles[i].reset();
                         }
                     });
    } catch (...) {
        // Short of memory or threads: those left go here, on this thread.
    }
    handles.clear();
    held.clear();
}

bool InputFiles::holds(const FileIdentity& file) const {
    for (const auto& entry : held) {
        FileIdentity identity;
        if (base.identify(*entry.second, identity) && identity.sameFile(file)) {
            return true;
        }
    }
    return false;
}

std::unique_ptr<InputFiles> InputFiles::forTypes(FileSystem& base, const std::string& path,
                                                 const std::string& extension, uint64_t count) {
    // A path that is not there is not looked for: no folder around it is locked or listed.
    const std::string expanded = FileSystem::expandPath(path);
    if (!StringUtils::hasGlob(expanded) && !base.fileExists(expanded) && !base.directoryExists(expanded)) {
        return nullptr;
    }
    takeBackBehindLink(base, path);
    // Only the first file is held, so only its folder need be locked. The folder read (or before the pattern's
    // first wildcard) is locked in any case, so a writer's placing there is waited for or taken back before its
    // first file is found.
    std::unique_ptr<InputFiles> inputs(new InputFiles(base, std::vector<std::string>()));
    inputs->takeNamesOf(base, path, extension);
    PlacingJournal::EarlierFiles past;
    inputs->holdUnmarked(1, 1, [&] {
        std::vector<std::string> first;
        return listUnderLocks(
            base, path, first,
            [&] {
                inputs->takePast(past);
                // A count past the new files left out, so that as many are typed.
                const uint64_t more = count == UINT64_MAX ? count : count + inputs->leftOut.size();
                inputs->files = inputs->pastKilled(listInputFiles(base, path, extension, false, more));
                if (inputs->files.size() > count) {
                    inputs->files.resize(count);
                }
                return std::vector<std::string>(inputs->files.begin(),
                                                inputs->files.begin() + std::min<size_t>(inputs->files.size(), 1));
            },
            false, &past);
    });
    if (inputs->files.empty()) {
        return nullptr;
    }
    return inputs;
}

std::unique_ptr<FileHandle> InputFiles::openFile(const std::string& path, FileOpenFlags flags, FileLockType lock,
                                                 FileCompressionType compression) {
    const bool plainRead =
        flags == OPEN_READ && lock == FileLockType::LOCK_NONE && compression == FileCompressionType::COMPRESSION_NONE;
    if (plainRead && !held.empty()) {
        const auto found = held.find(path);
        if (found != held.end()) {
            return base.reopenFile(*found->second);
        }
    }
    const WhichFile* const unheldFile = plainRead ? unheld.find(files, path) : nullptr;
    // A file of the read that it could not hold (descriptors ran short) is read under its lock all the same, taken
    // as it is opened (null while another holds it): an append that places rows onto it waits until it is read, and
    // this read waits for one placing now. The read holds no folder's lock meanwhile, and an append never waits for
    // a file's lock while it holds another.
    // Such a file, gone from its name since the listing (a log's rotation between its two renames), or made again
    // there since, is refused as a replaced one is, with the same way out. Only where no entry has the name, or
    // another regular file has it: a link left dangling, a folder at the name, or one the read may not search, is
    // reported as the system reports it.
    const auto open = [&]() -> std::unique_ptr<FileHandle> {
        try {
            return unheldFile ? base.openLockedForReading(sourceOf(path))
                              : base.openFile(sourceOf(path), flags, lock, compression);
        } catch (...) {
            FileIdentity now;
            if (unheldFile && unheldFile->inode != 0) {
                if (!base.identify(sourceOf(path), now)) {
                    if (errno == ENOENT || errno == ENOTDIR) {
                        replacedWhileRead(path, true);
                    }
                } else if ((now.type != FileType::FILE_LINK || base.identify(sourceOf(path), now, true)) &&
                           now.type == FileType::FILE_REGULAR && !unheldFile->sameFile(now)) {
                    replacedWhileRead(path);
                }
            }
            throw;
        }
    };
    if (!unheldFile) {
        return open();
    }
    const auto openLocked = [&] {
        auto handle = open();
        while (!handle) {
            base.waitForFileLock(sourceOf(path), false);
            handle = open();
        }
        return handle;
    };
    auto handle = openLocked();
    // A mark of a killed append by another name is settled as a held file's is; one that stays is passed over.
    std::string stays;
    while (true) {
        std::string mark;
        FileIdentity opened;
        if ((base.identifyWhenOpened(*handle, opened) && opened.links == 1) || base.tryReadMark(*handle, mark) != 0 ||
            mark == stays) {
            break;
        }
        handle.reset();
        struct Settling {
            Settling() { settlingWhileReading = true; }
            ~Settling() { settlingWhileReading = false; }
        } settling;
        if (!settleMark(base, mark, path)) {
            stays = mark;
        }
        handle = openLocked();
    }
    // Which file was opened: no call, as the open found it out.
    FileIdentity now;
    if (unheldFile->inode != 0 && base.identifyWhenOpened(*handle, now) && !unheldFile->sameFile(now)) {
        handle.reset();
        replacedWhileRead(path);
    }
    return handle;
}

} // namespace zelkor
