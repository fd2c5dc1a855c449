// The plan of a request's placing: the moves, single-file writes and in-place appends it is to run, with the room,
// separators and hidden files they need, refused where another user's journal decides, and the journals that say
// what each folder's placing does, written before anything is moved.
#include "storage/files/output_files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/error_handler.hpp"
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

} // namespace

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
    // One look tells most targets (a regular file, no link): no folder, there, and which file.
    FileIdentity found;
    const bool regular = fileSystem.identify(target, found) && found.type == FileType::FILE_REGULAR;
    if (!regular && fileSystem.directoryExists(target)) {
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
    const bool exists = regular || existsAt(fileSystem, target);
    if (!decides && (regular || fileSystem.fileExists(target))) {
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
    Move& move = moves.back();
    if (exists) {
        move.replaced = found;
        move.replacedKnown = regular || fileSystem.identify(target, move.replaced);
    }
    // Written whole by now: the file the move puts in place is known once, for the journal and the move. One whose
    // rights are given only as it is placed (an append's rows that become the file) is looked at then.
    if (!placed.ownerOnly) {
        move.placedKnown = placed.unnamed ? fileSystem.identify(*placed.handle, move.placedAs)
                                          : fileSystem.identify(path, move.placedAs);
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
                           move.kept.empty() ? std::string() : nameBelow(move.root, move.kept),
                           unnamedHandle(move.file), move.placedKnown ? &move.placedAs : nullptr,
                           move.replacedKnown ? &move.replaced : nullptr);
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

} // namespace zelkor
