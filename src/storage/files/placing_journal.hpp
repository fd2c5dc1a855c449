// The placing journal a request keeps in each placement directory while it places its output.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "storage/files/file_system.hpp"

namespace zelkor {

// What one request moves, appends and leaves in one placement directory, kept there as
// `.zelkordb-placing.<user id>.tmp` while it places its output (under the directory's lock), and marked committed once
// everything is in place. A process killed in between leaves it behind; the next writer or engine reader of the
// directory, holding the lock, takes the placing back (or, committed, finishes it), so that nothing reads or builds on
// half a placing.
//
// The journal is input from disk like any file, and a folder may be shared with other users or come out of an
// archive: it is acted on only when this engine, run by this user, could have written it there. It must be a
// regular file (no link), owned by the process's user, with one name, no larger than any journal is written,
// recorded for this very directory (its device, inode and birth time, so a folder moved or seen through a bind mount
// is still itself, and one made anew with a removed one's inode is not), and every name in it must lie inside the
// directory and be of the kind its entry says (the engine's hidden names for its temporary files, visible names for
// the targets). Every file is recorded with its identity (device, inode and birth time; a new file also with its
// size and time). The take-back acts only where the files are those the request could have left, a user's changes
// to visible names aside (a copy of the folder's files, as a restored backup holds, is refused whole), and a step
// acts only on the file the request left: a file the user has put at a name since, or written anew since, is never
// removed or changed, and of a file appended to only the request's own bytes go, each write of them recorded as it
// lands; where another program's lines stand among them, only while no other program has the file open (else they
// stay, recorded as KilledRows, and that file alone is refused until they are gone).
class PlacingJournal {
public:
    // Each user's journal has a name of its own, "<PREFIX>.<user id>.tmp" (ownName), so that one user's journal is
    // never in another's way; older engines kept every user's at NAME, which is still taken back for its owner.
    static constexpr const char* PREFIX = ".zelkordb-placing";
    static constexpr const char* NAME = ".zelkordb-placing.tmp";
    static std::string ownName();
    // Larger journals are never written: a placement of more files in one directory is refused.
    static constexpr uint64_t MAXIMUM_BYTES = uint64_t(256) << 20;

    // `directory` holds the journal; `shownAs` is the output a failing write of the journal is reported for.
    PlacingJournal(FileSystem& fileSystem, std::string directory, std::string shownAs);
    PlacingJournal(const PlacingJournal&) = delete;
    PlacingJournal& operator=(const PlacingJournal&) = delete;
    PlacingJournal(PlacingJournal&&) = default;
    // A journal written but not finished is removed: by then this process has taken its moves back itself.
    ~PlacingJournal();

    FileSystem& getFileSystem() const { return *fileSystem; }
    const std::string& getDirectory() const { return directory; }

    // Every name is a path relative to the directory.
    // An earlier file `visible` set aside under the hidden name `hidden`; `identity`, where given, is that file as
    // the plan found it at `visible` (under the directory's lock), which the journal records without a look of its own.
    void setAside(const std::string& visible, const std::string& hidden, const FileIdentity* identity = nullptr);
    // A new file moved from `hidden` to `visible`; `kept`, when not empty, is the hidden second name of the file it
    // replaces. A file given as `file` has no name yet, and is known by that handle; so in the next two too.
    // `placed` and `replaced`, where given, are the new file and the file at `visible` as the plan found them
    // (under the directory's lock, every file written), which the journal records without a look of its own.
    void moveIn(const std::string& hidden, const std::string& visible, const std::string& kept,
                FileHandle* file = nullptr, const FileIdentity* placed = nullptr,
                const FileIdentity* replaced = nullptr);
    // Rows appended onto the file `name`, open as `file`, which held `sizeBefore` bytes: `separator` first, then
    // the rows of each source given to appendSource after this call, in writes of the lengths `pieces` gives. The
    // number the append's writes are recorded under (writing, landed).
    uint64_t append(const std::string& name, FileHandle& file, uint64_t sizeBefore, const std::string& separator,
                    const std::vector<uint64_t>& pieces);
    // A hidden file whose bytes from `headerBytes` on follow the last append's.
    void appendSource(const std::string& name, uint64_t headerBytes, FileHandle* file = nullptr);
    // A hidden file of the request that goes either way.
    void temporary(const std::string& name, FileHandle* file = nullptr);
    // Whether a kill could leave half of what the request does: a move beside another directory's placing (`alone`
    // false), more than one move, or an append.
    bool needed(bool alone) const;
    // Whether a move replaces an earlier file by a swap: the file the swap takes from the target, where another
    // program put one there since the plan, waits under the new file's hidden name until the look after the swap
    // puts it back, and a kill in between would leave it there but for the journal.
    bool swaps() const;

    // Records every file's identity and makes the journal, whole, at its name (never over what stands there).
    void write();
    // Before each write of an append's rows, on the written journal: `count` bytes are about to be written, landing at
    // byte `at` where that is known (the file open nowhere else), else `at` is -1; and after it, as it landed: bytes
    // [start, end) of the file, whose time it left at `modified`. So a take-back after a kill knows each byte the
    // request put there, whether a write was under way when it was killed and where, and a file as the request left
    // it from one changed since.
    void writing(uint64_t append, uint64_t count, int64_t at);
    void landed(uint64_t append, uint64_t start, uint64_t end, int64_t modified);
    // Once every journal of the request is written and everything is in place.
    void commit();
    // After the placing is finished: the journal goes.
    void remove() noexcept;

    // Whether `directory` holds a journal, trusted or not: something the engine must take back or refuse before
    // it reads or writes there. A file of that name that is no journal at all (a user's own, a folder) is not.
    static bool standsIn(FileSystem& fileSystem, const std::string& directory);
    // standsIn for this user's own names alone, and for the older name alone.
    static bool ownStandsIn(FileSystem& fileSystem, const std::string& directory);
    // The paths of this user's journals in `directory`: at ownName, or, where something else stands there, at the
    // names no one could foresee that a journal takes then (placing_text::unforeseenName).
    static std::vector<std::string> ownJournalsIn(FileSystem& fileSystem, const std::string& directory);
    static bool olderStandsIn(FileSystem& fileSystem, const std::string& directory);
    // Whether `directory` holds a record this user's engine may have written and take back: a placing journal, or a
    // record of killed appends' rows, as a regular file of this user in the engine's form. A mark of an appended file
    // (FileSystem::tryReadMark) leads to a killed append only through one of them.
    static bool ownRecordIn(FileSystem& fileSystem, const std::string& directory);
    // The owner of the journal in `directory` where it is another user's in a folder whose sticky bit keeps that
    // user from renaming or removing the files of others there (and that user is not root, nor the folder's owner):
    // such a journal can concern only files that user could have changed (couldChange), and decides nothing about
    // any other. UINT64_MAX for any other journal, or none. `name`: of another record kept as journals are.
    static uint64_t othersInStickyFolder(FileSystem& fileSystem, const std::string& directory,
                                         const char* name = NAME);
    // Whether `user` could have written the file at `path` or renamed it in its folder; true where that cannot be
    // told. `groupsLookedUp`: their groups are looked up (a user the system has no account of is in none), and a
    // folder's write bit counts with its search bit alone.
    static bool couldChange(uint64_t user, const std::string& path, bool groupsLookedUp = false);
    // Raises the refusal of the journal in `directory` of another user, `owner`, met by an access to `file`, which
    // that user could have changed: naming the user and the ways out left to this one. `journal`: its path, where
    // it is not at the older name. `reading`: met by a read, which says so where this user may not read it.
    [[noreturn]] static void refuseOthers(const std::string& directory, uint64_t owner, const std::string& file,
                                          const std::string& journal = std::string(), bool reading = false);
    // Takes back what a process killed while placing in `directory` had moved and appended there, or, committed,
    // removes what its output replaced; then removes the journal: this user's, and one at the older name (but where
    // it is another user's that a sticky bit keeps off the files of others, which the caller decides about). Called
    // with the directory locked as a placing has it; does nothing when no journal is there. 0, or why the journal could
    // not be removed (the system's error number). Raises, changing nothing, for a journal this engine could not have
    // written there, or whose files are not those the killed request could have left (naming the first that is not);
    // raises, keeping the journal, when a step cannot be taken back (naming the file). Raises FileLockBusy, before a
    // step changes a file appended to, while another open file holds that file's lock.
    static int takeBack(FileSystem& fileSystem, const std::string& directory);

    // What a read takes in place of what a killed request of another user left in a folder: the earlier file the
    // take-back would put back at each name, read in place of the new one there (or read at a name the request had
    // emptied), the new files read not at all, and the files appended to read up to the bytes they held before.
    struct EarlierFiles {
        std::vector<std::pair<std::string, std::string>> instead;
        std::vector<std::string> leftOut;
        std::vector<std::pair<std::string, uint64_t>> cut;
    };
    // Where the journal at `path` in `directory` is one `owner`'s engine wrote there, and they could have made every
    // change it describes (PlacingJournal::couldChange, their groups looked up): adds what a read takes in place of
    // what that request left to `into` and gives true, changing nothing on disk. False for any other journal (one this
    // user may not read, of another owner, that others may write, naming a file its owner could not have changed,
    // or of an append onto a file renamed or cut since), which is refused as ever.
    static bool lastFinished(FileSystem& fileSystem, const std::string& directory, const std::string& path,
                             uint64_t owner, EarlierFiles& into);

private:
    struct Entry {
        char tag;
        std::vector<std::string> names;
        uint64_t number = 0;
        std::string separator;
        FileHandle* file = nullptr;
        // The identity of names[0] already known (setAside, moveIn), and of names[1] (moveIn).
        FileIdentity known{};
        bool isKnown = false;
        FileIdentity second{};
        bool isSecondKnown = false;
    };

    FileSystem* fileSystem;
    std::string directory;
    std::string shownAs;
    std::string path;
    std::vector<Entry> entries;
    std::unique_ptr<FileHandle> handle;
    uint64_t appends = 0;
    bool finished = false;
};

} // namespace zelkor
