// The hidden files of writers killed before they placed their output, told from a live writer's and removed.
#include "storage/files/leftover_files.hpp"
#include "core/locks_across_forks.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "storage/files/file_system.hpp"
#include "storage/files/output_files.hpp"

namespace zelkor {

namespace {

std::string bareName(const std::string& path, const std::string& separator) {
    // A one-character separator is looked for as a character: a request of many files takes the names of them all.
    const auto slash = separator.size() == 1 ? path.rfind(separator[0]) : path.rfind(separator);
    return slash == std::string::npos ? path : path.substr(slash + separator.size());
}

// Whether a hidden name is a folder output's ".<uuid>_<digits>.tmp" (else a single file's, or a journal's while it is
// written, ".<name>.<uuid>.tmp").
bool isFolderOutputName(const std::string& name) {
    const std::string extension = ".tmp";
    return name.size() > 1 + extension.size() &&
           OutputFileSet::isOutputFileName(name.substr(1, name.size() - 1 - extension.size()), "");
}

bool endsWithTmp(const std::string& name) { return name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0; }

// The hidden files of `directory` that may be leftovers of writers that place under the lock held
// (LeftoverFiles::mayBeLeftover), but for `own`. With `partitions`, the partition directories below go to `below`.
std::vector<std::string> hiddenFiles(FileSystem& fileSystem, const std::string& directory, bool partitions,
                                     bool folderForms, bool singleForms, const std::unordered_set<std::string>& own,
                                     std::vector<std::string>& below) {
    std::vector<std::string> hidden;
    fileSystem.listFiles(directory, [&](const std::string& name, bool isDirectory) {
        std::string path = FileSystem::joinPath(directory, name);
        if (!isDirectory) {
            if (LeftoverFiles::mayBeLeftover(name, folderForms, singleForms) && own.count(name) == 0) {
                hidden.push_back(std::move(path));
            }
        } else if (partitions && LeftoverFiles::isPartitionLevel(name) && !fileSystem.isLink(path)) {
            below.push_back(std::move(path));
        }
    });
    return hidden;
}

// Whether this process is to look in `directory` now (in its partition levels too where `below`): not where it or
// another process looked there so in the last LOOK_AGAIN_SECONDS. Known by its path and identity, so that a folder
// made anew at the path is looked in.
bool lookNow(FileSystem& fileSystem, const std::string& directory, bool below) {
    FileIdentity identity;
    if (!fileSystem.identify(directory, identity, true)) {
        return true;
    }
    using Clock = std::chrono::steady_clock;
    struct Look {
        Clock::time_point next{};
        bool below = false;
    };
    static std::mutex lock;
    static const bool lockHeldAcrossForks = (holdAcrossForks(lock, ForkOrder::FILES), true);
    (void)lockHeldAcrossForks;
    static std::map<std::tuple<std::string, uint64_t, uint64_t, int64_t>, Look> looks;
    const auto now = Clock::now();
    std::lock_guard<std::mutex> guard(lock);
    // A process that writes into very many folders forgets them all at once, and looks in each again.
    constexpr size_t MOST_REMEMBERED = 1 << 14;
    if (looks.size() >= MOST_REMEMBERED) {
        looks.clear();
    }
    Look& look = looks[std::make_tuple(directory, identity.device, identity.inode, identity.birth)];
    if (now < look.next && (look.below || !below)) {
        return false;
    }
    // Another process's look, below too, as the folder notes it (noteLookForLeftovers): a process that writes there
    // once (a cron job's) would list the folder each time. A note from the future (a clock set back) is no look, nor
    // is another user's, whose look left this user's files.
    const int64_t looked = fileSystem.lastLookForLeftovers(directory, identity);
    const int64_t ago = looked < 0 ? -1 : static_cast<int64_t>(time(nullptr)) - looked;
    const bool recent = ago >= 0 && ago < LeftoverFiles::LOOK_AGAIN_SECONDS;
    look.next = now + std::chrono::seconds(recent ? LeftoverFiles::LOOK_AGAIN_SECONDS - ago
                                                  : LeftoverFiles::LOOK_AGAIN_SECONDS);
    look.below = below || recent;
    return !recent;
}

} // namespace

void LeftoverFiles::removeFor(const std::vector<OutputFileSet*>& sets) noexcept {
    try {
        // By bare name: a name holds a UUID of its own, however the set spells its directory.
        std::unordered_set<std::string> own;
        for (const OutputFileSet* set : sets) {
            for (const auto& entry : set->files) {
                own.insert(bareName(entry.second->temporary_path, set->fileSystem.getFileSeparator()));
            }
        }
        std::set<std::pair<FileSystem*, std::string>> seen;
        for (OutputFileSet* set : sets) {
            // A single file whose hidden file had no name before its placing: where this process makes files
            // without names, a writer of single files killed there left none of its own to look for.
            if (set->singleFile && !set->files.empty() && !set->namedBeforePlacing) {
                continue;
            }
            FileSystem& fileSystem = set->fileSystem;
            const std::string placement = set->placementDirectory();
            // Without the lock, a placing may go on there now, and its earlier files set aside are locked by no one.
            if (!seen.emplace(&fileSystem, placement).second || !fileSystem.directoryLocked(placement)) {
                continue;
            }
            // In the placement directory, a single file's hidden files are its writers', and a folder output's are
            // too unless the directory is itself a partition level, whose folder output files a writer of the folder
            // above places under that folder's lock. Below an output folder, its partition levels' folder output
            // files are this folder's writers'; a single file's there are placed under that level's own lock.
            // The hidden files an overwrite of the folder found as it listed its earlier output there and below.
            const auto listing = std::find_if(sets.begin(), sets.end(), [&](const OutputFileSet* other) {
                return &other->fileSystem == &fileSystem && other->listed && other->overwrite &&
                       !other->singleFile && other->placementDirectory() == placement;
            });
            if (listing != sets.end()) {
                for (const std::string& path : (*listing)->leftovers) {
                    if (own.count(bareName(path, fileSystem.getFileSeparator())) == 0) {
                        fileSystem.tryRemoveLeftover(path, IDLE_SECONDS);
                    }
                }
                continue;
            }
            if (!lookNow(fileSystem, placement, !set->singleFile)) {
                continue;
            }
            const std::string separator = fileSystem.getFileSeparator();
            std::vector<std::string> directories;
            for (const std::string& path : hiddenFiles(fileSystem, placement, !set->singleFile,
                                                       !isPartitionLevel(bareName(placement, separator)), true, own,
                                                       directories)) {
                fileSystem.tryRemoveLeftover(path, IDLE_SECONDS);
            }
            while (!directories.empty()) {
                const std::string directory = std::move(directories.back());
                directories.pop_back();
                for (const std::string& path :
                     hiddenFiles(fileSystem, directory, true, true, false, own, directories)) {
                    fileSystem.tryRemoveLeftover(path, IDLE_SECONDS);
                }
            }
            // Only a look that went below: a single file's, in this folder alone, leaves a folder output's to do.
            if (!set->singleFile) {
                fileSystem.noteLookForLeftovers(placement);
            }
        }
    } catch (...) {
        // A folder that cannot be read keeps its leftovers; the request's placing reports what it must.
    }
}

bool LeftoverFiles::mayBeLeftover(const std::string& name, bool folderForms, bool singleForms) {
    return OutputFileSet::isTemporaryName(name) && endsWithTmp(name) &&
           (isFolderOutputName(name) ? folderForms : singleForms) && !OutputFileSet::isPlacingJournalName(name);
}

bool LeftoverFiles::isPartitionLevel(const std::string& name) {
    return name.find('=') != std::string::npos && name[0] != '=';
}

} // namespace zelkor
