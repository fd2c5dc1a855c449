// The placing step of a request: its plan, the moves and in-place appends it runs, the moves' undoing, and its finish.
#include "storage/files/output_files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "core/error_handler.hpp"
#include "core/interruption.hpp"
#include "core/string_util.hpp"
#include "storage/files/killed_rows.hpp"
#include "storage/files/leftover_files.hpp"
#include "storage/files/output_files_internal.hpp"
#include "storage/files/output_placement.hpp"
#include "storage/files/placing_journal.hpp"
#include "storage/files/placing_journal_text.hpp"

namespace zelkor {

using namespace output_files;

namespace {

// Copies bytes [from, its size) of `input` onto the end of `output`, inside the system where it can, else through
// `buffer` of APPEND_COPY_SIZE bytes. Allocates nothing unless a call fails.
void copyOnto(FileSystem& fileSystem, FileHandle& input, uint64_t from, FileHandle& output, uint8_t* buffer) {
    const uint64_t size = static_cast<uint64_t>(std::max<int64_t>(fileSystem.getFileSize(input), 0));
    if (from >= size || fileSystem.copyRange(input, from, size - from, output)) {
        return;
    }
    for (uint64_t offset = from; offset < size;) {
        const uint64_t count = std::min(APPEND_COPY_SIZE, size - offset);
        fileSystem.read(input, buffer, static_cast<int64_t>(count), offset);
        fileSystem.writeAll(output, buffer, count);
        offset += count;
    }
}

// Whether rows appended to the file open as `handle`, of `size` bytes, must start with `separator`: the file has
// bytes and does not end with it (as an editor may leave its last line). Read through the handle: another open of a
// file held alone would wait. A file this user may write but not read (a drop box) is appended to as it is.
bool needsSeparator(FileSystem& fileSystem, FileHandle& handle, bool readable, int64_t size,
                    const std::string& separator) {
    if (separator.empty() || size <= 0 || !readable) {
        return false;
    }
    std::string last(separator.size(), '\0');
    // Another program's write under way shows only its first part where it crosses a page (the file grows page by
    // page), which need not end with the separator. A write of no bytes waits for the write under way: the kernel
    // holds the file's inode lock through each write, this one's too. A size the same after it is one a finished
    // write left. Bounded, as a writer of unbroken lines may keep the file growing.
    for (int look = 0;; look++) {
        if (size <= 0) {
            return false;
        }
        if (static_cast<uint64_t>(size) >= separator.size()) {
            try {
                fileSystem.read(handle, last.data(), static_cast<int64_t>(last.size()),
                                static_cast<uint64_t>(size) - last.size());
            } catch (const GenericException&) {
                // Cut shorter meanwhile (rewritten in place by another program): looked at again at its size now.
                if (look < 100) {
                    size = fileSystem.getFileSize(handle);
                    continue;
                }
                throw;
            }
            if (last == separator) {
                return false;
            }
        }
        fileSystem.write(handle, last.data(), 0);
        const int64_t now = fileSystem.getFileSize(handle);
        if (now == size || look == 100) {
            return true;
        }
        size = now;
    }
}

// The file at `path` open to append, for reading too where this user may (a drop box may only be written).
std::unique_ptr<FileHandle> openToAppend(FileSystem& fileSystem, const std::string& path, bool& readable) {
    readable = true;
    try {
        return fileSystem.openFile(path, OPEN_READ | OPEN_WRITE | OPEN_APPEND);
    } catch (const GenericException&) {
        if (fileSystem.tryReadAt(path, nullptr, 0, 0) != EACCES) {
            throw;
        }
    }
    readable = false;
    return fileSystem.openFile(path, OPEN_WRITE | OPEN_APPEND);
}

std::string lastName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// `hidden` (".<stem>.<uuid>.tmp") with `extension` in place of ".tmp".
std::string besideHidden(const std::string& hidden, const char* extension) {
    return hidden.substr(0, hidden.size() - std::string(TEMPORARY_EXTENSION).size()) + extension;
}

bool existsAt(FileSystem& fileSystem, const std::string& path) {
    return fileSystem.fileExists(path) || fileSystem.isLink(path);
}

// `path` as a name relative to `root`, the directory below which it was made: a placing journal names files
// relative to its own directory.
std::string nameBelow(const std::string& root, const std::string& path) {
    std::string rest;
    if (root == "." && path.compare(0, 2, "./") != 0) {
        rest = path;
    } else {
        const std::string prefix = root == "/" ? root : root + "/";
        if (path.compare(0, prefix.size(), prefix) != 0) {
            ErrorHandler::errorGeneric("Could not place \"" + path + "\": it is not below \"" + root + "\"");
        }
        rest = path.substr(prefix.size());
    }
    std::string name;
    for (char c : rest) {
        if (c != '/' || (!name.empty() && name.back() != '/')) {
            name += c;
        }
    }
    return name;
}

// The handle of a file that has no name yet, by which its identity is known; null for a named file.
FileHandle* unnamedHandle(const OutputFile* file) { return file && file->unnamed ? file->handle.get() : nullptr; }

// The directory a single file's writers place it in, as placementDirectory names it.
std::string parentDirectory(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A move that never replaces; where the file system can neither rename without replacing nor link (its only way
// is a plain rename), a plain rename, as before.
int moveWithoutReplacing(FileSystem& fileSystem, const std::string& from, const std::string& to) {
    const int error = fileSystem.tryMoveFileNoReplace(from, to);
    const bool cannot = error == ENOSYS || error == EINVAL || error == EPERM || error == EOPNOTSUPP || error == EMLINK;
    return cannot ? fileSystem.tryMoveFile(from, to) : error;
}

} // namespace

int output_files::replaceIfStill(FileSystem& fileSystem, const std::string& from, const std::string& to,
                                 const FileIdentity& replaced) {
    FileIdentity there;
    if (!fileSystem.identify(to, there)) {
        return moveWithoutReplacing(fileSystem, from, to);
    }
    if (!there.sameFile(replaced)) {
        return EEXIST;
    }
    // One swap, then a look at what it took from `to`: no other program's file is replaced between a look and a
    // rename. What it took goes only where it is `replaced`; another file is swapped back to its name.
    const int swapped = fileSystem.tryExchangeFiles(from, to);
    if (swapped == EINVAL || swapped == ENOSYS) {
        // A file system without the swap is replaced as before: a file put at `to` right after the look is lost.
        return fileSystem.tryMoveFile(from, to);
    }
    if (swapped != 0) {
        return swapped;
    }
    FileIdentity taken;
    if (fileSystem.identify(from, taken) && taken.sameFile(replaced)) {
        fileSystem.tryRemoveFile(from);
        return 0;
    }
    fileSystem.tryExchangeFiles(from, to);
    return EEXIST;
}

OutputPlacement::~OutputPlacement() {
    if (placed) {
        return;
    }
    undoAppends();
    for (auto& append : appends) {
        append.output->close();
        for (auto& input : append.inputs) {
            input.first->close();
        }
    }
}

uint8_t* OutputPlacement::copyBuffer(uint64_t size) {
    size = std::max(size, APPEND_COPY_SIZE);
    if (!buffer || bufferSize < size) {
        buffer.reset(new uint8_t[size]);
        bufferSize = size;
    }
    return buffer.get();
}

const std::string& OutputPlacement::resolvedDirectory(FileSystem& fileSystem, const std::string& directory) {
    auto found = resolved.find({&fileSystem, directory});
    if (found == resolved.end()) {
        found = resolved.emplace(std::make_pair(&fileSystem, directory), fileSystem.resolvePath(directory)).first;
    }
    return found->second;
}

const std::vector<placing_text::OthersRecord>&
OutputPlacement::othersRecordsOf(FileSystem& fileSystem, const std::string& directory, const std::string& target) {
    auto found = othersRecords.find({&fileSystem, directory, target});
    if (found == othersRecords.end()) {
        std::vector<placing_text::OthersRecord> others = placing_text::othersRecordsIn(
            fileSystem, directory, [&] { return placing_text::noOtherCouldChange(target); });
        found = othersRecords.emplace(std::make_tuple(&fileSystem, directory, target), std::move(others)).first;
    }
    return found->second;
}

uint64_t OutputPlacement::journalOf(const OutputFileSet& set) {
    // One journal per directory, however the sets name it.
    const std::string& directory = resolvedDirectory(set.fileSystem, set.placementDirectory());
    for (uint64_t i = 0; i < journals.size(); i++) {
        if (&journals[i].second.getFileSystem() == &set.fileSystem && journals[i].first == directory) {
            return i;
        }
    }
    journals.emplace_back(directory, PlacingJournal(set.fileSystem, directory, set.getTarget()));
    return journals.size() - 1;
}

namespace {

// Another user's journal in a placement directory: where a sticky bit keeps its owner off the files of others, it
// decides only about a target they could have changed (one of theirs, or one they may write); elsewhere it is
// refused, with the way out this user has. This user's own journal is taken back as ever.
std::vector<placing_text::OthersRecord> othersJournalsIn(std::vector<placing_text::OthersRecord> others,
                                                         FileSystem& fileSystem, const std::string& directory,
                                                         bool older) {
    if (older) {
        const uint64_t owner = PlacingJournal::othersInStickyFolder(fileSystem, directory);
        if (owner != UINT64_MAX) {
            others.push_back({FileSystem::joinPath(directory, PlacingJournal::NAME), owner, true});
        }
    }
    return others;
}

void refuseOthersJournals(FileSystem& fileSystem, const std::string& target, const std::string& directory,
                          const std::vector<placing_text::OthersRecord>& others) {
    for (const placing_text::OthersRecord& record : others) {
        if (!record.journal) {
            continue;
        }
        if (!placing_text::stickyKeepsOff(directory, record.owner)) {
            placing_text::refuseOthersRecord(directory, record.path, record.owner, true);
        }
        FileIdentity there;
        if (fileSystem.identify(target, there) && PlacingJournal::couldChange(record.owner, target)) {
            PlacingJournal::refuseOthers(directory, record.owner, target, record.path);
        }
    }
}

} // namespace

void OutputPlacement::plan(const std::vector<OutputFileSet*>& given) {
    // In the order of their writers in the request, whatever order their passes ended in.
    std::vector<OutputFileSet*> sets(given);
    std::sort(sets.begin(), sets.end(), [](const OutputFileSet* a, const OutputFileSet* b) {
        return a->order != b->order ? a->order < b->order : a->sequence < b->sequence;
    });
    // A placing that a killed process left in one of the directories is taken back before anything here is
    // listed or measured: in each placement directory, and in the folders above a partition level, whose writers
    // place files in it. Only under the lock the caller holds: without it, the journal may be a live writer's.
    for (OutputFileSet* set : sets) {
        for (const std::string& directory : set->placementLocks()) {
            const bool older = PlacingJournal::olderStandsIn(set->fileSystem, directory);
            const std::vector<placing_text::OthersRecord> others = othersJournalsIn(
                othersRecordsOf(set->fileSystem, directory, set->target), set->fileSystem, directory, older);
            const bool stands = older || PlacingJournal::ownStandsIn(set->fileSystem, directory);
            if ((others.empty() && !stands) || !set->fileSystem.directoryLocked(directory)) {
                continue;
            }
            refuseOthersJournals(set->fileSystem, set->target, directory, others);
            if (!stands) {
                continue;
            }
            const int error = PlacingJournal::takeBack(set->fileSystem, directory);
            if (error != 0) {
                ErrorHandler::errorGeneric("Could not take back the output a killed process was placing in \"" +
                                           directory + "\":" + std::strerror(error) +
                                           " (the request's output is not written)");
            }
        }
    }
    // Every set's earlier output is listed before anything moves: one set's new files are never another's earlier
    // output.
    std::vector<std::string> journalsBelow;
    for (OutputFileSet* set : sets) {
        set->makeDeferredFile();
        // The target may have become a FIFO or a device since the write was bound.
        set->refuseIrregularTarget();
        set->prepare();
        set->findEarlierOutput();
        journalsBelow.insert(journalsBelow.end(), set->journalsBelow.begin(), set->journalsBelow.end());
    }
    // A placing cut short below an overwritten folder is taken back before its files are taken for earlier output:
    // by placeUnderLocks, under that folder's own lock, which a single file's writer there takes alone. Nothing has
    // changed yet.
    if (!journalsBelow.empty()) {
        throw PlacingsBelow{std::move(journalsBelow)};
    }
    LeftoverFiles::removeFor(sets);
    // The earlier files go first, before any new file is in place: one that cannot go (a sticky directory of
    // another user's files, a directory without write permission) fails the request with nothing new visible.
    // Drawn only where an earlier file is set aside: most requests set none aside.
    std::string pass;
    std::set<std::string> setAside;
    for (OutputFileSet* set : sets) {
        FileSystem& fileSystem = set->fileSystem;
        const std::string separator = fileSystem.getFileSeparator();
        const uint64_t journal = journalOf(*set);
        for (const std::string& path : set->earlier) {
            // Two overwrites of one directory list its earlier files twice. One look at each tells whether it is
            // there (a link too, to whatever it leads) and which file it is, for the journal.
            FileIdentity there;
            if (!setAside.insert(path).second || !fileSystem.identify(path, there) ||
                there.type == FileType::FILE_DIRECTORY) {
                continue;
            }
            const auto slash = path.rfind(separator);
            const uint64_t nameStart = slash == std::string::npos ? 0 : slash + separator.size();
            if (pass.empty()) {
                pass = StringUtils::getUUID();
            }
            moves.push_back({&fileSystem, path,
                             path.substr(0, nameStart) + "." + path.substr(nameStart) + "." + pass + REPLACED_EXTENSION,
                             std::string(), true, journal, set->target});
            moves.back().earlierAs = there;
            moves.back().earlierKnown = true;
        }
    }
    for (OutputFileSet* set : sets) {
        if (!set->singleFile) {
            const uint64_t journal = journalOf(*set);
            for (auto& entry : set->files) {
                OutputFile& file = *entry.second;
                moves.push_back({&set->fileSystem, file.temporary_path, file.final_path, std::string(), false, journal,
                                 set->target});
                moves.back().source = &file;
            }
        }
    }
    for (const auto& writes : singleFileWrites(sets)) {
        planSingleFile(writes);
    }
    writeJournals(sets);
    for (InPlaceAppend& append : appends) {
        append.roomSetAside = true;
        const int error = append.fileSystem->tryReserve(*append.output, static_cast<uint64_t>(append.sizeBefore),
                                                        append.reserved);
        if (error != 0) {
            ErrorHandler::errorGeneric("Could not write file \"" + append.output->path + "\":" + std::strerror(error) +
                                       " (the request's output is not written)");
        }
    }
}

void OutputPlacement::planSingleFile(const std::vector<OutputFileSet*>& writes) {
    FileSystem& fileSystem = writes.front()->fileSystem;
    const std::string& target = writes.front()->target;
    if (fileSystem.directoryExists(target)) {
        ErrorHandler::errorGeneric("Could not write file \"" + target + "\":" + std::strerror(EISDIR) +
                                   " (the request's output is not written)");
    }
    // Of two overwrites, the one made last; every append's rows follow its rows.
    const OutputFileSet* decides = nullptr;
    std::vector<const OutputFileSet*> appending;
    for (const OutputFileSet* set : writes) {
        if (set->overwrite) {
            decides = set;
        } else {
            appending.push_back(set);
        }
    }
    auto fileOf = [](const OutputFileSet* set) -> OutputFile& { return *set->files.begin()->second; };
    const bool exists = existsAt(fileSystem, target);
    if (!decides && fileSystem.fileExists(target)) {
        planInPlaceAppend(writes);
        return;
    }
    // The overwrite's file, or with none (in place of a link that leads nowhere) the first append's, header and
    // all; the other appends' rows go onto it.
    const OutputFileSet* whole = decides ? decides : appending.front();
    OutputFile& placed = fileOf(whole);
    const std::string& path = placed.temporary_path;
    const uint64_t firstAppended = decides ? 0 : 1;
    // Without an overwrite, the file placed is an append's, whose rows prepare left unsynced.
    if (!decides || !appending.empty()) {
        // Locked already, by the set's own handle; without a name, written through it.
        std::unique_ptr<FileHandle> opened;
        if (!placed.unnamed) {
            opened = fileSystem.openFile(path, OPEN_READ | OPEN_WRITE | OPEN_APPEND);
            opened->path = target;
        }
        FileHandle& output = opened ? *opened : *placed.handle;
        if (placed.ownBytes < 0) {
            placed.ownBytes = std::max<int64_t>(fileSystem.getFileSize(output), 0);
        } else {
            fileSystem.truncate(output, placed.ownBytes);
        }
        fileSystem.seek(output, static_cast<uint64_t>(placed.ownBytes));
        for (uint64_t i = firstAppended; i < appending.size(); i++) {
            appendRows(fileSystem, output, *appending[i], fileOf(appending[i]));
        }
        fileSystem.fileSync(output);
        if (opened) {
            opened->close();
        }
    }
    moves.push_back({&fileSystem, path, target, exists ? besideHidden(path, REPLACED_EXTENSION) : std::string(), false,
                     journalOf(*whole), whole->placementDirectory(), &placed, !decides});
    if (exists) {
        moves.back().replacedKnown = fileSystem.identify(target, moves.back().replaced);
    }
}

std::vector<std::vector<OutputFileSet*>> OutputPlacement::singleFileWrites(const std::vector<OutputFileSet*>& sets) {
    std::vector<std::vector<OutputFileSet*>> groups;
    std::vector<OutputFileSet*> singles;
    for (OutputFileSet* set : sets) {
        if (set->singleFile && !set->files.empty()) {
            singles.push_back(set);
        }
    }
    // One file written: nothing to find out about names (most requests).
    if (singles.size() < 2) {
        if (!singles.empty()) {
            groups.push_back(singles);
        }
        return groups;
    }
    std::map<std::string, uint64_t> byName;
    for (OutputFileSet* set : singles) {
        FileSystem& fileSystem = set->fileSystem;
        const std::string name = fileSystem.resolvePath(parentDirectory(set->target)) + "/" + lastName(set->target);
        const uint64_t group = byName.emplace(name, groups.size()).first->second;
        if (group == groups.size()) {
            groups.emplace_back();
        }
        groups[group].push_back(set);
    }
    std::vector<std::vector<OutputFileSet*>> files;
    std::map<std::pair<uint64_t, uint64_t>, uint64_t> byFile;
    for (auto& group : groups) {
        const bool appendsOnly =
            std::none_of(group.begin(), group.end(), [](const OutputFileSet* set) { return set->overwrite; });
        FileIdentity file;
        if (appendsOnly && group.front()->fileSystem.identify(group.front()->target, file, true) &&
            file.type == FileType::FILE_REGULAR) {
            const auto found = byFile.emplace(std::make_pair(file.device, file.inode), files.size());
            if (!found.second) {
                auto& into = files[found.first->second];
                into.insert(into.end(), group.begin(), group.end());
                std::sort(into.begin(), into.end(), [](const OutputFileSet* a, const OutputFileSet* b) {
                    return a->order != b->order ? a->order < b->order : a->sequence < b->sequence;
                });
                continue;
            }
        }
        files.push_back(std::move(group));
    }
    return files;
}

void OutputPlacement::planInPlaceAppend(const std::vector<OutputFileSet*>& writes) {
    FileSystem& fileSystem = writes.front()->fileSystem;
    const std::string& target = writes.front()->target;
    auto fileOf = [](const OutputFileSet* set) -> OutputFile& { return *set->files.begin()->second; };
    // An answer of no rows changes nothing of the file: it is not opened, locked or marked in any way.
    uint64_t rows = 0;
    std::vector<uint64_t> sizes;
    for (const OutputFileSet* set : writes) {
        FileIdentity written;
        const OutputFile& file = fileOf(set);
        const bool known = file.unnamed ? fileSystem.identify(*file.handle, written)
                                        : fileSystem.identify(file.temporary_path, written);
        sizes.push_back(known ? static_cast<uint64_t>(written.size) : 0);
        rows += sizes.back() > file.header_bytes ? sizes.back() - file.header_bytes : 0;
    }
    if (rows == 0) {
        return;
    }
    // The journal names the file in its own directory, that of the file a link leads to, where the rows were
    // written beside it; a link changed since then fails the request before anything moves.
    const std::string resolved = fileSystem.isLink(target) ? fileSystem.resolvePath(target) : target;
    const std::string directory = parentDirectory(resolved);
    // Rows a killed append left there that could not be taken out: refused, naming them, before anything is done.
    const bool killedRowsStand = KilledRows::standsIn(fileSystem, directory);
    if (killedRowsStand) {
        KilledRows::settleAmong(fileSystem, directory, {resolved});
    }
    // Another user's record of killed appends' rows decides about the file where they could have appended to it.
    std::vector<placing_text::OthersRecord> others = othersRecordsOf(fileSystem, directory, resolved);
    if (killedRowsStand) {
        const uint64_t owner = PlacingJournal::othersInStickyFolder(fileSystem, directory, KilledRows::NAME);
        if (owner != UINT64_MAX) {
            others.push_back({FileSystem::joinPath(directory, KilledRows::NAME), owner, false});
        }
    }
    for (const placing_text::OthersRecord& record : others) {
        if (!record.journal && (!placing_text::stickyKeepsOff(directory, record.owner) ||
                                PlacingJournal::couldChange(record.owner, resolved))) {
            placing_text::refuseOthersRecord(directory, record.path, record.owner, false);
        }
    }
    // Onto the file itself, after every move: nothing else of the request can fail then, and the room the rows take
    // is set aside now. Killed part way, the journal has what the rows' writes put there taken out.
    InPlaceAppend append;
    append.fileSystem = &fileSystem;
    append.journal = journalOf(*writes.front());
    append.output = openToAppend(fileSystem, target, append.readable);
    // Held until the rows are placed; an engine read of the file holds it shared, by whatever name. Another holder
    // is waited for with every lock let go (placeUnderLocks).
    const int locked = fileSystem.tryLockFile(*append.output, true);
    if (locked == EAGAIN) {
        throw FileLockBusy{target, true};
    }
    if (locked != 0) {
        ErrorHandler::errorGeneric("Could not write file \"" + target + "\":" + std::strerror(locked) +
                                   " (the request's output is not written)");
    }
    // The size the rows go after and the file's identity, both as they stand under the lock, from one look.
    FileIdentity opened, named;
    const bool identified = fileSystem.identify(*append.output, opened);
    append.sizeBefore = identified ? opened.size : fileSystem.getFileSize(*append.output);
    append.name = nameBelow(directory, resolved);
    bool same = !identified || (fileSystem.identify(resolved, named, true) && opened.sameFile(named));
    const std::string own = FileSystem::joinPath(resolvedDirectory(fileSystem, directory), lastName(resolved));
    std::string found;
    // Read under the file's lock: no other append places now, so a mark another name's is a killed append's, whose
    // journal in that name's folder takes it back first (placeUnderLocks). This name's own is one that this folder's
    // journal took back already. A file of one name has no other name to have been appended by.
    if (opened.links > 1 && fileSystem.tryReadMark(*append.output, found) == 0 && found != own &&
        writes.front()->marksSettled.count(found) == 0) {
        throw MarkedFile{found, target};
    }
    // A folder that cannot be resolved to a whole path (a folder above it this user may not search) has no mark
    // that leads to it.
    append.mark = own.front() == '/' ? own : std::string();
    // Appends by several names of one file: each wrote its rows beside the name it has, which must be in the
    // journal's folder.
    const std::string place = writes.size() > 1 ? resolvedDirectory(fileSystem, directory) : std::string();
    for (const OutputFileSet* set : writes) {
        const std::string& hidden = fileOf(set).temporary_path;
        if (writes.size() > 1 && resolvedDirectory(fileSystem, parentDirectory(hidden)) != place) {
            ErrorHandler::errorGeneric("Could not write file \"" + set->target + "\": it is the file \"" + target +
                                       "\" that the request appends to as well, by a name in another folder (the "
                                       "request's output is not written)");
        }
        append.inputNames.push_back(lastName(hidden));
    }
    if (!same) {
        ErrorHandler::errorGeneric("Could not write file \"" + target + "\": the file it names changed while the "
                                   "rows were written (the request's output is not written)");
    }
    if (needsSeparator(fileSystem, *append.output, append.readable, append.sizeBefore,
                       writes.front()->appendSeparator)) {
        append.separator = writes.front()->appendSeparator;
    }
    // A file another program emptied (a rotation's copytruncate, `: > s.csv`), or that holds blank lines only (the
    // rows of a killed or failed append made line feeds), gets the header a new file gets: the first write's bytes
    // are appended from its start, which the journal records as that source's header of none.
    const bool empty = append.sizeBefore == 0 ||
                       (append.readable && holdsBlankLinesOnly(fileSystem, *append.output, append.sizeBefore));
    const uint64_t headerCopied = empty ? fileOf(writes.front()).header_bytes : 0;
    uint64_t longest = 0;
    for (const OutputFileSet* set : writes) {
        OutputFile& file = fileOf(set);
        append.inputs.emplace_back(file.unnamed ? fileSystem.reopenFile(*file.handle)
                                                : fileSystem.openFile(file.temporary_path, OPEN_READ),
                                   append.inputs.empty() ? file.header_bytes - headerCopied : file.header_bytes);
        append.sources.push_back(&file);
        longest = std::max(longest, file.largestPiece);
    }
    const uint64_t capacity = std::max(append.separator.size() + headerCopied + longest, APPEND_COPY_SIZE);
    copyBuffer(capacity);
    // Each write ends at the end of a row (OutputFile::pieceEnds), the separator with the first: another program
    // that appends meanwhile keeps its lines whole, between whole rows of the request.
    for (uint64_t i = 0; i < append.inputs.size(); i++) {
        const OutputFile& file = *append.sources[i];
        const uint64_t from = file.header_bytes;
        const uint64_t size = std::max(sizes[i], from);
        uint64_t prefix = i == 0 ? append.separator.size() : 0;
        uint64_t offset = append.inputs[i].second;
        // The header goes in a write of its own: where another program wrote to the emptied file first, only the
        // header's bytes are made line feeds, never a row's.
        if (i == 0 && headerCopied > 0) {
            append.pieces.push_back({0, offset, headerCopied, prefix > 0});
            append.header = headerCopied;
            offset += headerCopied;
            prefix = 0;
        }
        for (uint64_t piece = 0; offset < size || prefix > 0; piece++) {
            // Past the recorded pieces (nothing is, as the rows all went through OutputFileSet::write) the rest goes
            // in blocks.
            const uint64_t end = piece < file.pieceEnds.size() ? std::min(size, from + file.pieceEnds[piece]) : size;
            const uint64_t count = end > offset ? std::min(end - offset, capacity - prefix) : 0;
            append.pieces.push_back({i, offset, count, prefix > 0});
            offset += count;
            prefix = 0;
        }
    }
    // A write lands apart from the one before only where another program appended in between, or where the one
    // before was cut short: room for every piece and as many more.
    append.landed.reserve(2 * append.pieces.size() + 16);
    append.torn.reserve(32);
    append.reserved = rows + append.separator.size() + headerCopied;
    appends.push_back(std::move(append));
}

void OutputPlacement::appendRows(FileSystem& fileSystem, FileHandle& output, const OutputFileSet& set,
                                 const OutputFile& file) {
    if (needsSeparator(fileSystem, output, true, fileSystem.getFileSize(output), set.appendSeparator)) {
        fileSystem.writeAll(output, set.appendSeparator.data(), set.appendSeparator.size());
    }
    auto input = file.unnamed ? fileSystem.reopenFile(*file.handle) : fileSystem.openFile(file.temporary_path, OPEN_READ);
    copyOnto(fileSystem, *input, file.header_bytes, output, copyBuffer());
}

void OutputPlacement::writeJournals(const std::vector<OutputFileSet*>& sets) {
    for (const Move& move : moves) {
        PlacingJournal& journal = journals[move.journal].second;
        if (move.earlier) {
            journal.setAside(nameBelow(move.root, move.from), nameBelow(move.root, move.to),
                             move.earlierKnown ? &move.earlierAs : nullptr);
        } else {
            journal.moveIn(nameBelow(move.root, move.from), nameBelow(move.root, move.to),
                           move.kept.empty() ? std::string() : nameBelow(move.root, move.kept), unnamedHandle(move.file));
        }
    }
    for (InPlaceAppend& append : appends) {
        PlacingJournal& journal = journals[append.journal].second;
        std::vector<uint64_t> lengths;
        for (const InPlaceAppend::Piece& piece : append.pieces) {
            lengths.push_back(piece.count + (piece.separated ? append.separator.size() : 0));
        }
        append.recordedAs = journal.append(append.name, *append.output, static_cast<uint64_t>(append.sizeBefore),
                                           append.separator, lengths);
        for (uint64_t i = 0; i < append.inputs.size(); i++) {
            journal.appendSource(append.inputNames[i], append.inputs[i].second, unnamedHandle(append.sources[i]));
        }
    }
    for (OutputFileSet* set : sets) {
        const uint64_t index = journalOf(*set);
        const std::string root = set->singleFile ? set->placementDirectory() : set->target;
        for (auto& entry : set->files) {
            // A hidden file outside the directory (beside a link an append goes through) is no file of its
            // journal; its set removes it.
            const std::string& hidden = entry.second->temporary_path;
            if (!set->singleFile || parentDirectory(hidden) == root) {
                journals[index].second.temporary(nameBelow(root, hidden), unnamedHandle(entry.second.get()));
            }
        }
    }
    for (auto& [directory, journal] : journals) {
        // A directory where the request neither moves nor appends anything needs none. One that holds a journal
        // still could not be locked: that journal may be a writer's placing now, and stays its own.
        if (journal.needed(journals.size() == 1)) {
            if (!PlacingJournal::ownStandsIn(journal.getFileSystem(), directory)) {
                journal.write();
            }
        } else if (journal.swaps()) {
            // Only for the swap's sake: where it cannot be written (no room left, or a journal that could not be
            // taken back in the way), the move goes on without it, as it did before the swap had one.
            try {
                UnreportedErrors quiet;
                journal.write();
            } catch (const ZelkorException&) {
            }
        }
    }
}

void OutputPlacement::run() {
    int error = 0;
    // The appends' hidden files are named now that the journals naming them are written (a kill before leaves
    // nothing of them): a take-back after a kill reads them to know what their rows put on the file.
    for (InPlaceAppend& append : appends) {
        for (OutputFile* source : append.sources) {
            error = error != 0 ? error : OutputFileSet::nameFile(*append.fileSystem, *source);
        }
    }
    if (error != 0) {
        ErrorHandler::errorGeneric("Could not write file \"" + appends.front().output->path + "\":" +
                                   std::strerror(error) + " (the request's output is not written)");
    }
    uint64_t done = 0;
    // A move whose target another program put a file at since the plan: that file stays, and the request is refused.
    bool appeared = false;
    for (; done < moves.size() && error == 0; done++) {
        Move& move = moves[done];
        FileSystem& fileSystem = *move.fileSystem;
        // The file the move puts in place, known before it is at a name another program may replace it at (an
        // earlier file set aside goes back only to a free name, and needs none).
        // An append's rows that become the file are this user's alone until now: the file gets the rights any file
        // made now gets.
        if (!move.earlier && move.file && move.file->ownerOnly) {
            error = fileSystem.tryGiveUmaskMode(move.file->handle.get(), move.from);
            if (error != 0) {
                continue;
            }
        }
        move.placedKnown = !move.earlier && (move.file && move.file->unnamed
                                                 ? fileSystem.identify(*move.file->handle, move.placedAs)
                                                 : fileSystem.identify(move.from, move.placedAs));
        // A file new at its name is given that name at once, never over a file that stands there: nothing of it
        // shows under another name first.
        if (move.file && move.file->unnamed && move.kept.empty()) {
            error = fileSystem.tryNameFile(*move.file->handle, move.to);
            if (error == 0) {
                move.file->unnamed = false;
                continue;
            }
            if (error != EEXIST) {
                continue;
            }
            appeared = !move.keepsWhatAppears;
            continue;
        }
        if (move.kept.empty()) {
            // The target is new, or an earlier file was set aside from it: a file there now is another program's.
            error = move.keepsWhatAppears ? fileSystem.tryMoveFileNoReplace(move.from, move.to)
                                          : moveWithoutReplacing(fileSystem, move.from, move.to);
            if (error == ENOSYS) {
                error = fileSystem.tryMoveFile(move.from, move.to);
            }
            appeared = error == EEXIST && !move.keepsWhatAppears && !move.earlier;
            continue;
        }
        // The replaced file keeps a second name first, so that the target is never missing; where the file system
        // has no links, it is moved aside. Only the file the plan found there is kept and replaced: another
        // program's file put there since stays at its name, and the request is refused.
        const bool linked = fileSystem.tryLinkFile(move.to, move.kept) == 0;
        error = linked ? 0 : fileSystem.tryMoveFile(move.to, move.kept);
        FileIdentity kept;
        // A file system that tells no file's identity replaces as before.
        if (error == 0 && move.replacedKnown &&
            !(fileSystem.identify(move.kept, kept) && kept.sameFile(move.replaced))) {
            error = EEXIST;
            appeared = true;
            if (linked) {
                fileSystem.tryRemoveFile(move.kept);
            } else {
                moveWithoutReplacing(fileSystem, move.kept, move.to);
            }
            continue;
        }
        if (error == 0) {
            // A file without a name gets its hidden one only then: a kill before leaves nothing of it.
            error = move.file ? OutputFileSet::nameFile(fileSystem, *move.file) : 0;
            error = error != 0 ? error
                    : !move.replacedKnown ? fileSystem.tryMoveFile(move.from, move.to)
                    : linked              ? replaceIfStill(fileSystem, move.from, move.to, move.replaced)
                                          : moveWithoutReplacing(fileSystem, move.from, move.to);
            appeared = error == EEXIST;
            if (error != 0 && linked) {
                fileSystem.tryRemoveFile(move.kept);
            } else if (error != 0) {
                moveWithoutReplacing(fileSystem, move.kept, move.to);
            }
        }
    }
    if (error != 0) {
        const Move& failed = moves[done - 1];
        undoMoves(done - 1);
        // Another user's file in a folder whose sticky bit keeps it theirs: the refusal says whose, and what to do.
        const auto whose = [&](const std::string& path) {
            FileIdentity there;
            if ((error != EPERM && error != EACCES) || !failed.fileSystem->identify(path, there) ||
                there.owner == FileSystem::currentUser()) {
                return std::string();
            }
            return placing_text::othersFileWayOut(path, there.owner);
        };
        if (failed.earlier) {
            ErrorHandler::errorGeneric("Could not replace the earlier output \"" + failed.from +
                                       "\":" + std::strerror(error) + whose(failed.from) +
                                       " (the request's output is not written)");
        }
        if (error == EEXIST && failed.keepsWhatAppears) {
            ErrorHandler::errorGeneric("Could not write file \"" + failed.to + "\": a file was made at its name while "
                                       "the request placed its rows, which an append leaves as it is (the "
                                       "request's output is not written)");
        }
        if (appeared) {
            ErrorHandler::errorGeneric("Could not write file \"" + failed.to + "\": a file was put at its name while "
                                       "the request placed its output, by another program, and is left as it is: "
                                       "run the request again to replace it (the request's output is not written)");
        }
        ErrorHandler::errorGeneric("Could not write file \"" + failed.to + "\":" + std::strerror(error) +
                                   whose(failed.to) + " (the request's output is not written)");
    }
    try {
        for (auto& append : appends) {
            // Before the first row lands, once the journal that takes them back is written, on a file of one name
            // too: a name made while the rows land (`ln`, a `cp -al` snapshot) then leads to that journal after a
            // kill. No sync of its own: a kill leaves it in the page cache, as it leaves the rows. Where the file
            // system keeps no marks, an access by another name after a kill reads the rows as they are.
            append.marked = !append.mark.empty() && append.fileSystem->trySetMark(*append.output, append.mark) == 0;
            append.started = true;
            appendRows(append);
            append.fileSystem->fileSync(*append.output);
            // Another program (an editor saving) may have renamed a new file over the name while the rows were
            // written: they are then on a file no name leads to, and the request is refused, its rows taken off it.
            // Looked at once every row is on the file; a rename after the look leaves them where a rename before
            // the request would have.
            FileIdentity written, named;
            if (append.fileSystem->identifyWhenOpened(*append.output, written) &&
                !(append.fileSystem->identify(append.output->path, named, true) && named.sameFile(written))) {
                ErrorHandler::errorGeneric("Could not write file \"" + append.output->path + "\": it was replaced "
                                           "while the request appended its rows, which are not in it: run the "
                                           "request again (the request's output is not written)");
            }
            // Another program that opened the file while the rows were written (their hold let go for it), or had it
            // open from before, may have cut it and written it anew in place: the rows are placed only where every
            // one still stands whole, looked at under the hold taken again where it can be (over a moment for the
            // program let in, which may be in the middle of its rewrite). A rewrite after the look is one after the
            // request. Held throughout, nothing could open the file: there is nothing to look at.
            if (!append.alone) {
                FileSystem& fileSystem = *append.fileSystem;
                // A file the system never lets this user have alone (another's, one without leases) is looked at
                // without trying again.
                append.alone = append.letIn                  ? beginAloneSoon(fileSystem, *append.output) == 0
                               : append.aloneError == EAGAIN ? fileSystem.beginAlone(*append.output) == 0
                                                             : false;
                if (append.readable && !landedWhole(append)) {
                    ErrorHandler::errorGeneric("Could not write file \"" + append.output->path + "\": it was written "
                                               "in place by another program while the request appended its rows, "
                                               "which do not all stand in it whole: run the request again (the "
                                               "request's output is not written)");
                }
            }
            if (append.alone) {
                append.fileSystem->endAlone(*append.output);
                append.alone = false;
            }
        }
        // The last moment a signal that ends the request takes it back: its syncs and moves may have lasted long.
        checkInterruption();
        // The request is placed once every journal says so: a kill from here on is finished by the next access.
        for (auto& journal : journals) {
            journal.second.commit();
        }
        warnOfHeaders();
    } catch (...) {
        undoAppends();
        undoMoves(moves.size());
        removeMarks();
        throw;
    }
    // Committed: a kill from here on leaves rows the next access keeps, by whatever name.
    removeMarks();
}

void OutputPlacement::removeMarks() noexcept {
    for (auto& append : appends) {
        if (append.marked && append.fileSystem->tryRemoveMark(*append.output) == 0) {
            append.marked = false;
        }
    }
}

void OutputPlacement::appendRows(InPlaceAppend& append) {
    FileSystem& fileSystem = *append.fileSystem;
    FileHandle& output = *append.output;
    PlacingJournal& journal = journals[append.journal].second;
    uint8_t* bytes = buffer.get();
    // Alone, no other program appends to the file until another open of it waits: each write lands where the one
    // before ended, which the journal records before it is made. Taken here, one file at a time, and never held
    // while this process opens a file (an open of a file another holds alone waits for it).
    append.aloneError = append.readable ? fileSystem.beginAlone(output) : ENOSYS;
    append.alone = append.aloneError == 0;
    int64_t at = append.alone ? fileSystem.getFileSize(output) : -1;
    for (const InPlaceAppend::Piece& piece : append.pieces) {
        // A long append is still taken back whole where a signal ends the request while its rows land.
        checkInterruption();
        const uint64_t prefix = piece.separated ? append.separator.size() : 0;
        std::memcpy(bytes, append.separator.data(), prefix);
        if (piece.count > 0) {
            fileSystem.read(*append.inputs[piece.input].first, bytes + prefix, static_cast<int64_t>(piece.count),
                            piece.from);
        }
        const uint64_t length = prefix + piece.count;
        const uint64_t tornBefore = append.torn.size();
        for (uint64_t done = 0; done < length;) {
            // Where each write landed is kept without allocating (the room was made in plan), so that a failure
            // takes out exactly what landed: a write that could land apart from the one before needs a place.
            if (append.landed.size() == append.landed.capacity() || append.torn.size() + 1 >= append.torn.capacity()) {
                ErrorHandler::errorGeneric("Could not write file \"" + output.path + "\":" + std::strerror(EIO) +
                                           " (its rows' writes were cut short too often)");
            }
            // Each write lands whole at the file's end (the file is open to append): where it ends tells where.
            journal.writing(append.recordedAs, length - done, append.alone ? at : -1);
            const int64_t put = fileSystem.write(output, bytes + done, static_cast<int64_t>(length - done));
            if (put <= 0) {
                ErrorHandler::errorGeneric("Could not write file \"" + output.path + "\":" + std::strerror(ENOSPC));
            }
            const uint64_t end = fileSystem.seekPosition(output);
            const ByteRange landed{end - static_cast<uint64_t>(put), end};
            if (!append.landed.empty() && append.landed.back().end == landed.start) {
                append.landed.back().end = landed.end;
            } else {
                append.landed.push_back(landed);
            }
            // A piece that takes more than one write is cut inside a row: each of its writes holds part of one.
            if (done > 0 || static_cast<uint64_t>(put) < length) {
                if (done > 0 && append.torn.size() == tornBefore) {
                    append.torn.push_back(append.firstOfPiece);
                }
                append.torn.push_back(landed);
            }
            append.firstOfPiece = landed;
            done += static_cast<uint64_t>(put);
            // Another open of the file waits while it is held alone: it goes on after this write, and the next
            // writes may land after its lines.
            if (append.alone && fileSystem.aloneWaitedFor(output)) {
                fileSystem.endAlone(output);
                append.alone = false;
                append.letIn = true;
            }
            at = static_cast<int64_t>(end);
            FileIdentity now;
            fileSystem.identify(output, now);
            journal.landed(append.recordedAs, landed.start, landed.end, now.modified);
        }
        if (append.header > 0 && &piece == &append.pieces.front()) {
            placeHeader(append);
        }
    }
}

void OutputPlacement::undoMoves(uint64_t count) noexcept {
    // A file another program put at a name since the request placed there is never moved or removed: the earlier
    // file then stays under its hidden name, with a warning.
    const auto stays = [](const std::string& visible, const std::string& hidden, int error) {
        quietly([&] {
            log_message("WARNING", "Warning: the earlier output \"%s\" could not be put back and stays as \"%s\": %s",
                        visible.c_str(), hidden.c_str(),
                        error == EEXIST ? "another program put a file at its name meanwhile, which is kept"
                                        : std::strerror(error));
        });
    };
    while (count > 0) {
        Move& move = moves[--count];
        FileSystem& fileSystem = *move.fileSystem;
        if (move.earlier) {
            const int error = moveWithoutReplacing(fileSystem, move.to, move.from);
            if (error != 0) {
                stays(move.from, move.to, error);
            }
            continue;
        }
        // A file system that tells no file's identity puts back as before.
        FileIdentity there;
        const bool ours =
            !move.placedKnown || (fileSystem.identify(move.to, there) && there.sameFile(move.placedAs));
        if (!move.kept.empty()) {
            const int error = !move.placedKnown ? fileSystem.tryMoveFile(move.kept, move.to)
                              : ours            ? replaceIfStill(fileSystem, move.kept, move.to, move.placedAs)
                                                : moveWithoutReplacing(fileSystem, move.kept, move.to);
            if (error != 0) {
                stays(move.to, move.kept, error);
            }
        } else if (ours && moveWithoutReplacing(fileSystem, move.to, move.from) != 0) {
            // Not left visible as output of a request that failed.
            fileSystem.tryRemoveFile(move.to);
        }
    }
}

void OutputPlacement::finish(const std::vector<OutputFileSet*>& sets) noexcept {
    placed = true;
    for (const Move& move : moves) {
        const std::string& replaced = move.earlier ? move.to : move.kept;
        if (replaced.empty()) {
            continue;
        }
        // Left behind, it is a hidden file beside the output, which no reader takes: a warning, not a failure.
        const int removed = move.fileSystem->tryRemoveFile(replaced);
        if (removed != 0 && removed != ENOENT) {
            quietly([&] {
                log_message("WARNING", "Warning: the earlier output \"%s\" is replaced, but its file could not be "
                                       "removed and stays as \"%s\": %s",
                            (move.earlier ? move.from : move.to).c_str(), replaced.c_str(), std::strerror(removed));
            });
        }
    }
    for (auto& append : appends) {
        append.output->close();
        for (auto& input : append.inputs) {
            input.first->close();
        }
    }
    // The new files not moved into place: an overwrite another one decided against, or rows appended from them.
    // Every move was made (run raised otherwise), so a moved file's hidden name is gone: it is not asked for again.
    for (const Move& move : moves) {
        OutputFile* file = move.file ? move.file : move.source;
        if (file && !move.earlier) {
            file->moved = true;
        }
    }
    for (OutputFileSet* set : sets) {
        set->committed = true;
        for (auto& entry : set->files) {
            if (!entry.second->unnamed && !entry.second->moved) {
                set->fileSystem.tryRemoveFile(entry.second->temporary_path);
            }
            entry.second->handle.reset();
        }
        set->earlier.clear();
    }
    // Left behind, a committed journal is finished again by the next access, which finds nothing left to do.
    for (auto& journal : journals) {
        journal.second.remove();
    }
}

void OutputFileSet::placeAll(const std::vector<OutputFileSet*>& sets) {
    OutputPlacement placement;
    placement.plan(sets);
    placement.run();
    placement.finish(sets);
}

} // namespace zelkor
