// The placing step of a request, whose members output_placement.cpp, output_placement_plan.cpp,
// output_placement_headers.cpp and output_placement_undo_appends.cpp define.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "storage/files/file_system.hpp"
#include "storage/files/killed_rows.hpp"
#include "storage/files/output_files.hpp"
#include "storage/files/placing_journal.hpp"
#include "storage/files/placing_journal_text.hpp"

namespace zelkor {

// The placing step of one request. plan makes everything the step needs and may fail while every visible file is
// as it was; run only moves files and, last, appends onto existing files, taking back what it did when a call
// fails; finish removes what was replaced and cannot fail. Each placement directory's journal says what is done
// there, for the next writer or reader should the process be killed in between.
class OutputPlacement {
public:
    OutputPlacement() = default;
    OutputPlacement(const OutputPlacement&) = delete;
    OutputPlacement& operator=(const OutputPlacement&) = delete;
    ~OutputPlacement();

    void plan(const std::vector<OutputFileSet*>& sets);
    void run();
    void finish(const std::vector<OutputFileSet*>& sets) noexcept;

private:
    struct Move {
        FileSystem* fileSystem;
        std::string from;
        std::string to;
        // Where a file at `to` that the move replaces waits until the request is placed; empty when `to` is new.
        std::string kept;
        // Whether `from` is an earlier file set aside, under the hidden name `to`.
        bool earlier = false;
        // The journal of the move's placement directory, and that directory as the move's paths spell it.
        uint64_t journal = 0;
        std::string root;
        // The new file moved, which may have no name yet (OutputFile::unnamed).
        OutputFile* file = nullptr;
        // An append's new file, where no file stood: one made at `to` since is the user's, and is not replaced.
        bool keepsWhatAppears = false;
        // The file at `to` the plan found, which `kept` names: another program's file put there since is never
        // replaced. The file the move put at `to`, which only its undo takes away.
        FileIdentity replaced{};
        bool replacedKnown = false;
        FileIdentity placedAs{};
        bool placedKnown = false;
        // A folder output's new file, which `from` names.
        OutputFile* source = nullptr;
        // An earlier file set aside as the plan found it, for the journal.
        FileIdentity earlierAs{};
        bool earlierKnown = false;
    };
    // Rows appended onto an existing file: written onto it after every move, with room set aside for them in plan,
    // and truncated back on failure.
    struct InPlaceAppend {
        FileSystem* fileSystem;
        std::unique_ptr<FileHandle> output;
        int64_t sizeBefore = 0;
        // Written first: the file does not end with it.
        std::string separator;
        // Each new file, and where its rows start (past its header).
        std::vector<std::pair<std::unique_ptr<FileHandle>, uint64_t>> inputs;
        // Each input's file of its set, which knows where its rows may be cut.
        std::vector<OutputFile*> sources;
        // The hidden files of the inputs, relative to the placement directory.
        std::vector<std::string> inputNames;
        // The appended file's name in its directory (that of the file a link leads to).
        std::string name;
        // The file is marked (FileSystem::trySetMark) while the rows are placed, whatever names it has at the plan:
        // another can be made while they are. The path of the name appended by, its folder resolved; empty where
        // that folder has no whole path. Whether the mark is on it now.
        std::string mark;
        bool marked = false;
        uint64_t journal = 0;
        // The bytes the rows take, set aside once the journal is written: a kill after that gives them back.
        uint64_t reserved = 0;
        bool roomSetAside = false;
        bool started = false;
        // The file is open for reading too (not a drop box the user may only write).
        bool readable = true;
        // The file is open nowhere else (FileSystem::beginAlone), from before the first write until another open of it
        // waits: the rows' writes land one right after the other, where the journal says before each is made.
        bool alone = false;
        // Why the file could not be had alone before the first write (0: it was); whether the hold was let go for
        // another open of the file while the rows were written.
        int aloneError = 0;
        bool letIn = false;
        // The writes the rows go onto the file in, each ending at the end of a row: which input, from where in it,
        // how many of its bytes, and whether the separator goes first.
        struct Piece {
            uint64_t input;
            uint64_t from;
            uint64_t count;
            bool separated;
        };
        std::vector<Piece> pieces;
        // The number the journal records the writes under, and where each write landed, in order; the writes of
        // pieces that took more than one (a failure cut them short), which hold part of a row each.
        uint64_t recordedAs = 0;
        std::vector<ByteRange> landed;
        std::vector<ByteRange> torn;
        ByteRange firstOfPiece;
        // A file found empty gets the header as the first write of its own: its bytes, and where they landed where
        // that was not the file's start (another program wrote first), which are line feeds then.
        uint64_t header = 0;
        std::vector<ByteRange> headerBlanked;
    };

    // A copy buffer of at least `size` bytes (and a copy block).
    uint8_t* copyBuffer(uint64_t size = 0);
    void planSingleFile(const std::vector<OutputFileSet*>& writes);
    // The rows of appends onto one existing file, written onto it by run.
    void planInPlaceAppend(const std::vector<OutputFileSet*>& writes);
    // The single-file sets of a request, grouped by the file each writes: a name spelt two ways ("f.csv", "./f.csv")
    // is one file, and appends onto one existing file by names that lead to it (a link, a second name) are one
    // group, whose rows go onto it in the order of their writers. An overwrite replaces the name it is given.
    static std::vector<std::vector<OutputFileSet*>> singleFileWrites(const std::vector<OutputFileSet*>& sets);
    // Appends the rows of `file` onto `output`, open at the end of another hidden file of the request.
    void appendRows(FileSystem& fileSystem, FileHandle& output, const OutputFileSet& set, const OutputFile& file);
    // The journal of the placement directory of `set`, made when it is the first set there.
    uint64_t journalOf(const OutputFileSet& set);
    // `directory`'s real path (FileSystem::resolvePath), found once per placing.
    const std::string& resolvedDirectory(FileSystem& fileSystem, const std::string& directory);
    // Other users' records in `directory` that decide about `target` (placing_text::othersRecordsIn), journals and
    // records of killed appends' rows alike, looked for once per placing.
    const std::vector<placing_text::OthersRecord>& othersRecordsOf(FileSystem& fileSystem, const std::string& directory,
                                                                   const std::string& target);
    // Writes every journal, whole, before anything moves.
    void writeJournals(const std::vector<OutputFileSet*>& sets);
    // Takes back the first `count` moves, the last first.
    void undoMoves(uint64_t count) noexcept;
    // Writes the rows of `append` onto its file, recording where each write lands.
    void appendRows(InPlaceAppend& append);
    // Whether the first `size` bytes of `file` are line breaks only, which every reader skips: a header written after
    // them is the file's first line.
    static bool holdsBlankLinesOnly(FileSystem& fileSystem, FileHandle& file, uint64_t size);
    // After the header's write: a header that did not land as the file's first line (right after the blank lines
    // the file held, with nothing else written before it) is made line feeds, there and in its source, before any
    // row lands.
    void placeHeader(InPlaceAppend& append);
    // Once the request is placed: each append whose header is not written says what its file holds.
    void warnOfHeaders() noexcept;
    // Takes out of each file what the appends wrote (and gives back the room set aside for them).
    void undoAppends() noexcept;
    // Whether the bytes `append.landed` of its file are still those its writes put there (its pieces, in order):
    // another program may have written them anew in place while the file was not had alone.
    bool landedAsWritten(InPlaceAppend& append);
    // landedAsWritten, and every range of `append.landed` inside the file: false where it is not, or the file was cut
    // shorter while it was looked at.
    bool landedWhole(InPlaceAppend& append);
    // The bytes of `append.landed` that still hold what its writes put there, write by write, inside the file's
    // `size` bytes, in order and apart; the others inside it (another program's bytes now, in part or whole) go to
    // `rewritten`.
    std::vector<ByteRange> standingWhole(InPlaceAppend& append, uint64_t size, std::vector<ByteRange>& rewritten);
    // The CRC-32 of each range of `append.landed` as its writes put it there (its pieces and separators, not the file,
    // which another program may have written anew in place since).
    std::vector<uint32_t> landedChecksums(InPlaceAppend& append);
    // Walks `append.landed` beside the bytes its writes put there, block by block: `visit(range, piece, at, bytes,
    // count)` for bytes [at, at + count) of the file, inside its `range`-th landed range, of its `piece`-th piece;
    // false where `visit` is, or the ranges hold more than the pieces.
    template <class Visit>
    bool walkLanded(InPlaceAppend& append, Visit visit);
    // Takes the appends' marks off their files.
    void removeMarks() noexcept;

    std::vector<Move> moves;
    std::vector<InPlaceAppend> appends;
    // One per placement directory, by its real path; a journal written and not placed is removed with it, as by
    // then the request's moves are taken back in this process.
    std::vector<std::pair<std::string, PlacingJournal>> journals;
    // The real paths of the directories named so far in this placing, by file system and name. Only a link above a
    // folder changed part way through the placing resolves its name anew, and the placing then keeps the path it
    // first found: its journal, the marks that lead to that journal and the look at the hidden files' folders name
    // one folder, where resolving each time could journal in one and mark with the other.
    std::map<std::pair<const FileSystem*, std::string>, std::string> resolved;
    // What othersRecordsOf found, by file system, directory and target. The plan looks for other users' journals
    // before anything is done, and an append for their records of killed rows just before it opens its file; nothing
    // in between acts on either kind, so a record another user's engine made between the two looks decides as one
    // made right after the second would have: the append goes on as it would have then.
    std::map<std::tuple<const FileSystem*, std::string, std::string>, std::vector<placing_text::OthersRecord>>
        othersRecords;
    bool placed = false;
    std::unique_ptr<uint8_t[]> buffer;
    uint64_t bufferSize = 0;
};

} // namespace zelkor
