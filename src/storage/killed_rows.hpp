#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "storage/file_system.hpp"

namespace zelkor {

// Bytes [start, end) of a file.
struct ByteRange {
    uint64_t start = 0;
    uint64_t end = 0;
};

// Removes `ranges` (in order, apart, inside the file's `size` bytes) from the file open as `handle`, readable and
// writable: the bytes after each move down, and the file is cut to what is left. Only while the handle is the file's
// only open file (FileSystem::beginAlone): the bytes moved may be another program's, and none may be appended
// meanwhile. Moves the bytes through `buffer`, of `capacity` bytes: allocates nothing. Raises as a read or write does.
void removeRanges(FileSystem& fileSystem, FileHandle& handle, const std::vector<ByteRange>& ranges, uint64_t size,
                  char* buffer, uint64_t capacity);
// removeRanges through a buffer of its own.
void removeRanges(FileSystem& fileSystem, FileHandle& handle, const std::vector<ByteRange>& ranges, uint64_t size);

// Makes `handle` its file's only open file (FileSystem::beginAlone), trying a few times over a moment while another
// open file of it exists (a program that opens it for each line it appends lets it go at once): 0, or why not.
int beginAloneSoon(FileSystem& fileSystem, FileHandle& handle);

// Takes the mark off the file open as `handle` (FileSystem::tryReadMark) where it leads to `directory`: the append it
// marks, by a name there, is taken back or its rows settled, and an access by another name has nothing to find there.
// With the file's lock held, so that it is no live append's.
void unmarkFile(FileSystem& fileSystem, FileHandle& handle, const std::string& directory);

// CRC-32 of bytes [range) of the file.
uint32_t rangeChecksum(FileSystem& fileSystem, FileHandle& handle, ByteRange range);

// The rows killed appends left in files of one folder that the take-back of their placing could not take out without
// a risk to another program's lines (rows among lines another program appended while that program keeps the file
// open, or a write the kill cut short with other bytes after it), kept as `.zelkordb-killed-rows.tmp` in the folder
// until they are gone. Each file it names is refused to the engine's reads and appends, naming where those rows are,
// until the user has cut them out (or the engine can, once no other program has the file open); every other file of
// the folder is read and written as if nothing happened. Trusted as placing journals are: a regular file of this
// user, of one name, written for this very folder.
class KilledRows {
public:
    static constexpr const char* NAME = ".zelkordb-killed-rows.tmp";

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
    };

    // Whether something stands at the record's name in `directory`.
    static bool standsIn(FileSystem& fileSystem, const std::string& directory);
    // The record's entries: none where no record stands there; raises, changing nothing, for one this engine could
    // not have written there.
    static std::vector<Entry> read(FileSystem& fileSystem, const std::string& directory);
    // Makes the record hold `entries` (none: removes it), replacing what stands at its name whole. With the
    // directory's lock held, as a placing has it.
    static void write(FileSystem& fileSystem, const std::string& directory, const std::vector<Entry>& entries);

    // Looks at the entry of the file open as `file` again, with the directory locked as a placing has it: gone (true)
    // where the rows it names are no longer there as they were (the user cut them out, or wrote the file anew) or the
    // engine could take them out now; else raises the refusal that names them.
    static bool settle(FileSystem& fileSystem, const std::string& directory, const Entry& entry, FileHandle& file);
    // The files of `files` (paths of files in `directory`, links followed) that the record names. Read under the
    // directory's shared lock, as a read has it.
    static std::vector<std::string> namedAmong(FileSystem& fileSystem, const std::string& directory,
                                               const std::vector<std::string>& files);
    // Settles the entry of every file of `files` that the record names, with the directory locked as a placing has
    // it: the record as it is then. Raises the refusal of the first that stays.
    static void settleAmong(FileSystem& fileSystem, const std::string& directory, const std::vector<std::string>& files);
    // What an access of the entry's file is refused with.
    static std::string refusal(const std::string& directory, const Entry& entry);
};

} // namespace zelkor
