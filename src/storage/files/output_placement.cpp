// The placing step of a request once planned: the moves and in-place appends it runs, the moves' undoing, and its
// finish.
#include "storage/files/output_files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/error_handler.hpp"
#include "core/interruption.hpp"
#include "storage/files/output_files_internal.hpp"
#include "storage/files/output_placement.hpp"
#include "storage/files/placing_journal.hpp"
#include "storage/files/placing_journal_text.hpp"

namespace zelkor {

using namespace output_files;

namespace {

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
        // A single file's is known from its plan already.
        if (!move.placedKnown) {
            move.placedKnown = !move.earlier && (move.file && move.file->unnamed
                                                     ? fileSystem.identify(*move.file->handle, move.placedAs)
                                                     : fileSystem.identify(move.from, move.placedAs));
        }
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
        // Another user's file that a folder's sticky bit keeps at its name is never replaced, and a second name of
        // it could not be removed again: refused before it gets one.
        if (move.replacedKnown && move.replaced.owner != FileSystem::currentUser() &&
            !placing_text::othersFileWayOut(move.to, move.replaced.owner).empty()) {
            error = EPERM;
            continue;
        }
        // The replaced file keeps a second name first, so that the target is never missing; where the file system
        // has no links, it is moved aside. Only the file the plan found there is kept and replaced: another
        // program's file put there since stays at its name, and the request is refused.
        const bool linked = fileSystem.tryLinkFile(move.to, move.kept) == 0;
        // Moved aside only while it is the file the plan found: a link also fails on a folder another program put
        // there since, which a kill before the move back would leave under the hidden name, the journal refused.
        FileIdentity there;
        if (!linked && move.replacedKnown && fileSystem.identify(move.to, there) && !there.sameFile(move.replaced)) {
            error = EEXIST;
            appeared = true;
            continue;
        }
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
