// The text of the engine's records in a folder, placing journals and killed appends' rows.
#pragma once

#include <cstdint>
#include <functional>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "storage/files/file_system.hpp"

// The text of the engine's records in a folder (its placing journal, and the rows killed appends left in files), as
// the placing writes them and its take-back reads them back. Shared by the journal's writer, its take-back and the
// record of killed appends' rows; nothing outside the storage layer uses it.
namespace zelkor::placing_text {

// Each line is a tag and its fields, each field "<byte count>:<bytes> ", so any name can stand in it.
void field(std::string& text, const std::string& value);
void number(std::string& text, uint64_t value);
// A file's identity as three fields: device, inode, birth.
void identityFields(std::string& text, const FileIdentity& identity);
// The first line of a record, "D device inode birth" of the folder it is written for; false where the folder is gone.
bool folderLine(FileSystem& fileSystem, const std::string& directory, std::string& text);
bool isNumber(const std::string& text);
uint64_t numberOf(const std::string& text);

struct Line {
    char tag;
    std::vector<std::string> fields;
};

// The identity a line recorded at `at` of its fields (device, inode, birth).
FileIdentity recorded(const Line& line, uint64_t at);
// The name the file of `identity` has in `directory` now, empty where it has none there (moved out, or removed).
// Lists the folder, so it is asked only where a record's name no longer leads to its file: a user renamed it since
// the kill (`mv`, a new file written at its name, a link there to it).
std::string nameNowOf(FileSystem& fileSystem, const std::string& directory, const FileIdentity& identity);
// A field as a message shows it: the bytes of a planted record need not be text, and a message that is no UTF-8
// reaches Python as no message at all.
std::string shown(const std::string& field);
// A moment as a message shows it, in UTC to the nanosecond.
std::string shownTime(int64_t nanoseconds);

// Reads the line at `at` of `text`: a tag, a space and `count` fields, then a line feed. False, `at` unmoved, when
// the text there is no such line (or is cut short).
bool readLine(const std::string& text, uint64_t& at, int count, Line& line);

// The text of the record at `path` in `directory` once it is one this engine, run by this user, could have written
// there: raises, having changed nothing, for any other (a link, another user's file, more bytes than any record, one
// written for another folder); false for a file of that name that is no record of `kind` at all. The line after the
// first `headerBytes` (a header of any version: `kind` is what they share) must be the folder's "D device inode
// birth" line, which is checked here. `what` names the record in messages ("placing journal"), `noun` its kind
// ("journal"). `owner`: the user whose engine wrote it, where another's is read past (this user where UINT64_MAX).
bool readTrusted(FileSystem& fileSystem, const std::string& directory, const std::string& path, const char* kind,
                 uint64_t headerBytes, const std::string& what, const std::string& noun, std::string& text,
                 uint64_t owner = UINT64_MAX);
// Raises the refusal of a record: "The <what> "<path>" is not acted on: <why>; nothing in "<directory>" is changed",
// then `tail`.
[[noreturn]] void refuseRecord(const std::string& what, const std::string& path, const std::string& directory,
                               const std::string& why, const std::string& tail = std::string());
// What follows "nothing in ... is changed" where a placing's files are not those its killed process left (a folder
// restored from a backup holds copies): the folder may hold part of an output, where the rest of it is, and what
// the user does.
std::string partOfAnOutput();

// A placing journal as read back.
struct JournalText {
    // 2, 3 or 4: the versions this engine reads.
    int version = 0;
    // Every line before the planned one, each in this version's form (what older versions lack filled in).
    std::vector<Line> lines;
    // The P and W lines after it: each write of appended rows, before it was made and as it landed.
    std::vector<Line> writes;
    bool committed = false;
};
// The journal at `path` in `directory`, once it is one this engine could have written there (readTrusted), each
// entry one the engine writes for files in this folder: raises, having changed nothing, for any other; false for a
// file of that name that is no journal at all.
bool readTrustedJournal(FileSystem& fileSystem, const std::string& directory, const std::string& path,
                        JournalText& journal, uint64_t owner = UINT64_MAX);

// A user as a message names them: the id, and the name where the system knows one ("1001 (ann)").
std::string userNamed(uint64_t user);
// Whether this user may remove a file of `owner` from `directory`: with write and search permission on the folder,
// and in a folder with the sticky bit only as the file's owner, the folder's owner or root.
bool mayRemoveFrom(const std::string& directory, uint64_t owner);
// What follows the refusal of another user's record (of `owner`) at `path` in `directory`: whose it is and the way
// out this user has (remove it where they may; ask its owner to read the folder, which `settles` the record; write
// in a folder of their own).
std::string othersRecordWayOut(const std::string& directory, const std::string& path, uint64_t owner,
                               const std::string& settles);
// Why a file of `owner` at `path` cannot be replaced or removed by this user, where a folder's sticky bit keeps it
// (": ... belongs to user ..., and the sticky bit ..."), with the way out; empty where that is not why.
std::string othersFileWayOut(const std::string& path, uint64_t owner);

// The name a user's record has in a folder, "<prefix>.<user>.tmp": each user's engine keeps its records under names
// of its own, so that another user's, which a folder's sticky bit may keep this user from removing, is never in its
// way.
std::string recordName(const char* prefix, uint64_t user);
// The user whose record's name `name` is, UINT64_MAX where it is none.
uint64_t recordUser(const char* prefix, const std::string& name);
// Where another user's file (or anything) stands at a record's name, which anyone may foresee, the record is kept at
// "<prefix>.<user id>.<RANDOM_PART_LENGTH hex digits>.tmp", a name no one else can take first; its owner finds it by
// a listing of the folder, made only while something that is not a record of theirs stands at the first name.
constexpr uint64_t RANDOM_PART_LENGTH = 16;
std::string unforeseenName(const char* prefix, uint64_t user);
bool unforeseenRecordName(const char* prefix, const std::string& name);
// The records of this user at such names in `directory` that begin with `kind` (regular files of theirs), sorted.
std::vector<std::string> unforeseenOwnRecords(FileSystem& fileSystem, const std::string& directory,
                                              const char* prefix, const char* kind);
// Whether a folder's sticky bit keeps `owner` from renaming or removing the files of others in `directory` (the
// owner is not root, nor the folder's owner): a record of theirs there can concern only files they could change.
bool stickyKeepsOff(const std::string& directory, uint64_t owner);
// A record of another user's in a folder.
struct OthersRecord {
    std::string path;
    uint64_t owner = 0;
    bool journal = false;
};
// Whether the file at `path` (`file` its status, unfollowed) is one no user but this one could have changed, save
// root and its folder's owner: a regular file of this user's that neither its group nor others may write, in a
// folder whose sticky bit keeps others from renaming it or that they may not write.
bool noOtherCouldChange(const std::string& path, const struct stat& file);
// As above, the file's status looked up: false where there is none.
bool noOtherCouldChange(const std::string& path);
// The records other users' engines keep in `directory` under their own names (a placing journal, a record of killed
// appends' rows): regular files of the users their names name. Where only the folder's owner may write in it, only
// their names and root's are looked at; elsewhere the folder is listed, but for a folder with the sticky bit where
// `onlyOwn` says that every file the access concerns is one no other user could have changed (noOtherCouldChange):
// the records of others there decide nothing about those, so only the names of the folder's owner and root are.
// `onlyOwn` is asked only then. A folder's listing is kept in the process, and used again while the folder's times
// show no name made or taken out since, but for this process's own (OwnNameChanges).
std::vector<OthersRecord> othersRecordsIn(FileSystem& fileSystem, const std::string& directory,
                                          const std::function<bool()>& onlyOwn = {});
// While it lives, on this thread: the names the placing makes and takes out in the folders it holds the locks of
// (its journal, its hidden files, its moves) leave the listings othersRecordsIn keeps of them standing. The engine of
// any user makes its records only under a folder's lock, so the times a listing was found or made at, changed while
// the locks are held, were changed by this placing alone: the listing gets the folder's times as it leaves them. A
// change another program makes in the same tick of the folder's clock right after cannot be told from them, so a
// listing so kept is made again a second after it was last made, however often this process places there.
class OwnNameChanges {
public:
    OwnNameChanges();
    ~OwnNameChanges();
    OwnNameChanges(const OwnNameChanges&) = delete;
    OwnNameChanges& operator=(const OwnNameChanges&) = delete;
    // Called by othersRecordsIn: the folder of `key` had the times `modified` and `changed` when its kept listing
    // was found good or made, under the placing's locks.
    static void found(const std::string& directory, std::pair<uint64_t, uint64_t> key, int64_t modified,
                      int64_t changed);

private:
    struct Folder {
        std::string directory;
        std::pair<uint64_t, uint64_t> key;
        int64_t modified;
        int64_t changed;
    };
    std::vector<Folder> folders;
    OwnNameChanges* outer;
};
// Raises the refusal of another user's record, `owner`'s, at `path` (a link too), with the way out this user has.
// `reading`: a journal met by a read, which says so where this user may not read it.
[[noreturn]] void refuseOthersRecord(const std::string& directory, const std::string& path, uint64_t owner,
                                     bool journal, bool reading = false);
// Where this user may not read another user's journal at `path`, which a read reads past only where it may: the
// clause saying so ("; its mode (0600) does not let you read it, ..."); else empty.
std::string unreadableJournal(const std::string& path);
// A file's permission bits as four octal digits ("0600").
std::string octalMode(uint32_t mode);

// A name inside the directory: relative, without empty, "." or ".." pieces, every level above a file a partition
// level "<name>=<value>".
bool insideName(const std::string& name);
std::string lastPiece(const std::string& name);
std::string parentOf(const std::string& name);

} // namespace zelkor::placing_text
