// Rows killed appends left among another program's lines: recorded, taken out later, or made line feeds in place.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "storage/files/file_system.hpp"

namespace zelkor {

// Bytes [start, end) of a file.
struct ByteRange {
    uint64_t start = 0;
    uint64_t end = 0;
};

// FileSystem::beginAlone, tried a few times over a moment while another open file of it exists (EAGAIN): a program
// that opens it for each line it appends lets it go at once.
int beginAloneSoon(FileSystem& fileSystem, FileHandle& handle);

// The file open as `handle` had as its only open file (FileSystem::beginAlone, tried a few times over a moment while
// another open file of it exists: a program that opens it for each line it appends lets it go at once), from the
// moment it was taken. Once another open of the file waits, the system lets it in after its lease-break time
// (/proc/sys/fs/lease-break-time, which an administrator may lower at any moment) whatever the holder does: what was
// looked at under the hold stays true, and the one step after it stays under it, only while no open has waited
// since the hold was taken, which the hold is asked right before each step (where the system refuses to say, only
// while half of that time has not gone by since the hold was taken).
class AloneHold {
public:
    // `already`: the handle has it alone now (taken earlier); kept where no other open of the file waits, as from
    // now (nothing could open the file since it was taken), else let go and taken anew unless `take` is false.
    AloneHold(FileSystem& fileSystem, FileHandle& handle, bool already = false, bool take = true);
    AloneHold(const AloneHold&) = delete;
    AloneHold& operator=(const AloneHold&) = delete;
    ~AloneHold() { end(); }
    // 0, or why the file could not be had alone.
    int error() const { return error_; }
    bool had() const { return error_ == 0 && held; }
    // Whether what was looked at since the hold was taken is still so, and one step more stays under it: no other
    // open of the file has waited for it. Asked right before each step; a long act goes on block by block.
    bool covers() const;
    // The same as covers().
    bool unwaited() const { return covers(); }
    // covers(), or another open waits but the system keeps it out a while longer: for a failed request's own rows,
    // which are taken out at once rather than left among another program's lines.
    bool coversPastWaiters() const;
    void end();

private:
    bool withinHalfBreak() const;

    FileSystem& fileSystem;
    FileHandle& handle;
    int error_ = 0;
    bool held = false;
    int64_t takenAt = 0;
    // Half the system's lease-break time when the hold was taken, in milliseconds.
    int64_t halfBreakAtTake = 0;
};

// Removes `ranges` (in order, apart, inside the file's `size` bytes) from the file open as `handle`, readable and
// writable, under `hold`: the bytes after each move down, and the file is cut to what is left. The bytes moved may be
// another program's, so each block moves only while the hold is unwaited, and the file is cut only while it covers:
// where it stops, every byte is still in the file, the moved ones at their new places, and it gives what is left to
// take out (as many bytes as were moved from, starting at a line where one starts among the last moved, and the
// ranges not reached), which the caller records or makes line feeds; empty once done. Moves the
// bytes through `buffer`, of `capacity` bytes: allocates nothing. Raises as a read or write does. Cut short by a kill
// or a failed write, a move leaves the first moved lines in the file twice, which nothing could tell later:
// `beforeMove` records that a take-out is under way (KilledRows::Entry::takingOut) before the first byte moves, and
// raises where it cannot, with nothing moved; the caller takes the record back once this returns.
// `pastWaiters`: blocks move on while another open waits, as long as AloneHold::coversPastWaiters (the waiter gets in
// only once the hold ends or the system breaks it): for a failed request's own rows, which the caller takes out at
// once.
std::vector<ByteRange> removeRanges(FileSystem& fileSystem, FileHandle& handle, const std::vector<ByteRange>& ranges,
                                    uint64_t size, AloneHold& hold, char* buffer, uint64_t capacity,
                                    const std::function<void()>& beforeMove, bool pastWaiters = false);
// removeRanges through a buffer of its own.
std::vector<ByteRange> removeRanges(FileSystem& fileSystem, FileHandle& handle, const std::vector<ByteRange>& ranges,
                                    uint64_t size, AloneHold& hold, const std::function<void()>& beforeMove);

// Takes the mark off the file open as `handle` (FileSystem::tryReadMark) where it leads to `directory`: the append it
// marks, by a name there, is taken back or its rows settled, and an access by another name has nothing to find there.
// With the file's lock held, so that it is no live append's.
void unmarkFile(FileSystem& fileSystem, FileHandle& handle, const std::string& directory);

// CRC-32 of bytes [range) of the file.
uint32_t rangeChecksum(FileSystem& fileSystem, FileHandle& handle, ByteRange range);
// The CRC-32 `sum` (of the bytes before) carried on over `count` bytes more: of no bytes, 0.
uint32_t crcOf(const char* bytes, uint64_t count, uint32_t sum = 0);

// The rows killed appends left in files of one folder that the take-back of their placing could neither take out nor
// make line feeds (a write the kill cut short with other bytes after it, whose end cannot be told; a take-out cut
// short), or that a take-out stopped half way left, kept as `.zelkordb-killed-rows.<user id>.tmp` in the folder until
// they are gone. Each file it names is refused to the engine's reads and appends, naming where those rows are, until
// the user has cut them out or the engine takes them out (or, where it cannot have the file alone, makes them line
// feeds); every other file of the folder is read and written as if nothing happened. Trusted as placing journals
// are: a regular file of this user, of one name, written for this very folder.
class KilledRows {
public:
    // As placing journals are, each user's record is kept under a name of its own ("<PREFIX>.<user id>.tmp"); older
    // engines kept every user's at NAME, still read for its owner and replaced by their own name's once written.
    static constexpr const char* PREFIX = ".zelkordb-killed-rows";
    static constexpr const char* NAME = ".zelkordb-killed-rows.tmp";
    static std::string ownName();

    struct Range {
        ByteRange bytes;
        uint32_t checksum = 0;
        // False for bytes the killed process may have written (a write it was making when killed, followed by other
        // bytes): at most these.
        bool sure = true;
    };
    struct Entry {
        // The file's name in the folder, and its identity (device, inode, birth) when the rows were found.
        std::string name;
        FileIdentity file;
        // The file's length before the killed append.
        uint64_t sizeBefore = 0;
        std::vector<Range> ranges;
        // Not empty while a take-out of `ranges` moves the bytes after them down: from the first range's start to
        // the file's size then. A kill or a failed write there leaves lines twice, and the file is refused.
        ByteRange takingOut;
    };

    // Whether something stands at the record's name in `directory`.
    static bool standsIn(FileSystem& fileSystem, const std::string& directory);
    // The record's entries: none where no record stands there; raises, changing nothing, for one this engine could
    // not have written there.
    static std::vector<Entry> read(FileSystem& fileSystem, const std::string& directory);
    // Makes the record hold `entries` (none: removes it), replacing what stands at its name whole. With the
    // directory's lock held, as a placing has it.
    static void write(FileSystem& fileSystem, const std::string& directory, const std::vector<Entry>& entries);
    // Makes the record's entry of the entry's file `entry`, the others as they are. As write.
    static void keep(FileSystem& fileSystem, const std::string& directory, const Entry& entry);
    // Takes the record's entry of `file` out, the others as they are. As write.
    static void forget(FileSystem& fileSystem, const std::string& directory, const FileIdentity& file);
    // Whether the record names `file` with a take-out under way.
    static bool takingOutOf(FileSystem& fileSystem, const std::string& directory, const FileIdentity& file);
    // The entry of the file open as `handle` (named `name` in its folder), which held `sizeBefore` bytes before,
    // for the bytes `ranges` (sure ones) as they are now.
    static Entry of(FileSystem& fileSystem, FileHandle& handle, const std::string& name, uint64_t sizeBefore,
                    const std::vector<ByteRange>& ranges);

    // Looks at the entry of the file open as `file` again, with the directory locked as a placing has it: gone (true)
    // where the rows it names are no longer there as they were (the user cut them out, or wrote the file anew), or
    // the engine took them out now (under the file's hold) or made them line feeds in place (without it); else
    // raises the refusal that names them. `record` writes `entry` before a take-out moves a byte.
    static bool settle(FileSystem& fileSystem, const std::string& directory, Entry& entry, FileHandle& file,
                       const std::function<void()>& record);
    // The files of `files` (paths of files in `directory`, links followed) that the record names. Read under the
    // directory's shared lock, as a read has it.
    static std::vector<std::string> namedAmong(FileSystem& fileSystem, const std::string& directory,
                                               const std::vector<std::string>& files);
    // Settles the entry of every file of `files` that the record names, with the directory locked as a placing has
    // it: the record as it is then. Raises the refusal of the first that stays.
    static void settleAmong(FileSystem& fileSystem, const std::string& directory, const std::vector<std::string>& files);
    // What an access of the entry's file is refused with; `why`, the reason the rows stay, where it is known.
    static std::string refusal(const std::string& directory, const Entry& entry, const std::string& why = "");
    // What an access of the entry's file is refused with while its take-out was cut short.
    static std::string cutShortRefusal(const std::string& directory, const Entry& entry);
};

// "a to b, c to d" of byte ranges, as warnings name them.
std::string spansOf(const std::vector<ByteRange>& ranges);

// Overwrites the bytes of each of `ranges` (in order, apart) of the file open as `handle`, readable and writable,
// with line feeds in place, where they still are the bytes its checksum names: for a file another program may write
// that could not be had alone, whose length nothing may change. Each block is looked at again right before it is
// overwritten, so bytes another program wrote there since the look stay. Changes no other byte and never the file's
// length. A range of line feeds only is done already. Gives the ranges it left as they are (bytes of another program
// there, or past the file's end); empty once done. `readable` false (a file this user may only write): the bytes
// cannot be looked at, and every range inside the file is overwritten. Raises as a read or write does.
std::vector<ByteRange> blankRanges(FileSystem& fileSystem, FileHandle& handle,
                                   const std::vector<KilledRows::Range>& ranges, bool readable = true);

} // namespace zelkor
