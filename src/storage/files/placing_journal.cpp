// The placing journal: its lines written while a request places, and parsed back and trusted only as this engine
// writes them.
#include "storage/files/placing_journal.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <mutex>
#include <pwd.h>
#include <unistd.h>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>
#include <sys/stat.h>

#include "core/error_handler.hpp"
#include "core/string_util.hpp"
#include "storage/files/killed_rows.hpp"
#include "storage/files/output_files.hpp"
#include "storage/files/placing_journal_text.hpp"

namespace zelkor {

using namespace placing_text;

namespace {

// Names are relative to the journal's directory; identities are decimal numbers (a file's device, inode and birth
// time, the birth 0 where the file system does not tell):
//   D device inode birth                 first: the directory the journal was written for
//   E visible hidden device inode birth  an earlier file set aside under a hidden name
//   N hidden visible device inode birth size modified kept device inode birth
//                                        a new file moved into place; `kept` (and its identity), when not empty,
//                                        is the hidden second name of the file it replaces
//   A name device inode birth size separator pieces
//                                        rows appended onto the file, which held `size` bytes before: the
//                                        separator, then the rows of the S lines that follow, in writes of the
//                                        lengths `pieces` lists ("12,4096")
//   S hidden device inode birth header   a hidden file whose bytes past `header` were appended
//   T hidden device inode birth          a hidden file of the request that goes either way
// A journal is moved to its name whole, ending with the planned line. Each write of appended rows is recorded before
// and after it, while the request places its output:
//   P append count at                    a write of `count` bytes onto the file of the append-th A line (from 0) is
//                                        about to be made; it lands at byte `at` where that is known (no other open
//                                        file of the file exists: FileSystem::beginAlone), else `at` is empty
//   W append start end modified          it landed at bytes [start, end) of the file, whose time it left at
//                                        `modified`
// and the committed line follows once the request's output is in place. The journals of version 3 had no writes and
// A lines of 6 fields, those of version 2 no birth times either: read as if each were 0.
constexpr const char* HEADER = "zelkordb placing 4\n";
constexpr const char* HEADER_WITHOUT_WRITES = "zelkordb placing 3\n";
constexpr const char* HEADER_WITHOUT_BIRTHS = "zelkordb placing 2\n";
// What every journal this engine wrote starts with, of any version.
constexpr const char* KIND = "zelkordb placing";
constexpr const char* PLANNED = "planned\n";
constexpr const char* COMMITTED = "committed\n";

int fieldCount(char tag) {
    switch (tag) {
    case 'D':
        return 3;
    case 'E':
    case 'S':
        return 5;
    case 'W':
        return 4;
    case 'P':
        return 3;
    case 'N':
        return 11;
    case 'A':
        return 7;
    case 'T':
        return 4;
    default:
        return 0;
    }
}

// Where a line of a journal without birth times lacks them, in the order they are put in.
std::vector<uint64_t> birthPositions(char tag) {
    switch (tag) {
    case 'D':
        return {2};
    case 'E':
        return {4};
    case 'N':
        return {4, 10};
    case 'A':
    case 'S':
    case 'T':
        return {3};
    default:
        return {};
    }
}

bool hiddenName(const std::string& name) {
    return insideName(name) && !OutputFileSet::isPlacingJournalName(lastPiece(name)) &&
           OutputFileSet::isTemporaryName(lastPiece(name));
}

bool visibleName(const std::string& name) {
    return insideName(name) && !OutputFileSet::isTemporaryName(lastPiece(name));
}

// "12,4096": lengths, each more than 0; empty for none.
bool isLengthList(const std::string& text) {
    uint64_t start = 0;
    while (start < text.size()) {
        const auto comma = text.find(',', start);
        const std::string piece = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!isNumber(piece) || numberOf(piece) == 0) {
            return false;
        }
        if (comma == std::string::npos) {
            return true;
        }
        start = comma + 1;
        if (start == text.size()) {
            return false;
        }
    }
    return true;
}

// Whether the names and numbers of a line are those of an entry the engine writes: every file inside the
// directory, hidden where the request made it, visible where it is a target, a new file beside its target.
bool wellFormed(const Line& line) {
    const auto& f = line.fields;
    const auto numbers = [&](std::initializer_list<uint64_t> at) {
        return std::all_of(at.begin(), at.end(), [&](uint64_t i) { return isNumber(f[i]); });
    };
    switch (line.tag) {
    case 'E':
        return visibleName(f[0]) && hiddenName(f[1]) && parentOf(f[0]) == parentOf(f[1]) && numbers({2, 3, 4});
    case 'N':
        if (!hiddenName(f[0]) || !visibleName(f[1]) || parentOf(f[0]) != parentOf(f[1]) ||
            !numbers({2, 3, 4, 5, 6})) {
            return false;
        }
        return f[7].empty() ? f[8].empty() && f[9].empty() && f[10].empty()
                            : hiddenName(f[7]) && parentOf(f[7]) == parentOf(f[1]) && numbers({8, 9, 10});
    case 'A':
        return visibleName(f[0]) && f[0].find('/') == std::string::npos && numbers({1, 2, 3, 4}) &&
               isLengthList(f[6]);
    case 'S':
    case 'T':
        return hiddenName(f[0]) && numbers({1, 2, 3}) && (line.tag == 'T' || isNumber(f[4]));
    default:
        return false;
    }
}

} // namespace

namespace {

// The journal's lines; false when the text is not a whole journal of this version or of the two before.
bool parseJournal(const std::string& text, JournalText& journal) {
    const std::string header(HEADER);
    if (text.compare(0, header.size(), header) == 0) {
        journal.version = 4;
    } else if (text.compare(0, header.size(), HEADER_WITHOUT_WRITES) == 0) {
        journal.version = 3;
    } else if (text.compare(0, header.size(), HEADER_WITHOUT_BIRTHS) == 0) {
        journal.version = 2;
    } else {
        return false;
    }
    uint64_t at = header.size();
    while (at < text.size()) {
        if (text.compare(at, std::strlen(PLANNED), PLANNED) == 0) {
            at += std::strlen(PLANNED);
            break;
        }
        const char tag = text[at];
        const std::vector<uint64_t> missing = journal.version >= 3 ? std::vector<uint64_t>() : birthPositions(tag);
        const int count = tag == 'W' || tag == 'P'
                              ? 0
                              : fieldCount(tag) - static_cast<int>(missing.size()) -
                                    (tag == 'A' && journal.version < 4 ? 1 : 0);
        Line line;
        if (!readLine(text, at, count, line)) {
            return false;
        }
        for (const uint64_t position : missing) {
            // A new file that replaced none has no identity of the file it replaced, birth included.
            const bool none = line.tag == 'N' && position == 10 && line.fields[7].empty();
            line.fields.insert(line.fields.begin() + static_cast<int64_t>(position), none ? "" : "0");
        }
        if (line.tag == 'A' && journal.version < 4) {
            // No record of its writes: the take-back knows its rows by their bytes alone.
            line.fields.push_back("");
        }
        journal.lines.push_back(std::move(line));
        if (at == text.size()) {
            return false;
        }
    }
    if (at > text.size() || text.compare(at - std::strlen(PLANNED), std::strlen(PLANNED), PLANNED) != 0 ||
        journal.lines.empty()) {
        return false;
    }
    // The writes of appended rows, each recorded as it was made: the last may be cut short by a kill (it is then not
    // recorded, as the write it tells of may not have been), and so may the committed line (not committed then).
    while (at < text.size() && journal.version >= 4 && (text[at] == 'W' || text[at] == 'P')) {
        Line line;
        if (!readLine(text, at, fieldCount(text[at]), line)) {
            return text.find('\n', at) == std::string::npos;
        }
        journal.writes.push_back(std::move(line));
    }
    const std::string rest = text.substr(at);
    journal.committed = rest == COMMITTED;
    return std::string(COMMITTED).compare(0, rest.size(), rest) == 0;
}

} // namespace

bool placing_text::readTrustedJournal(FileSystem& fileSystem, const std::string& directory, const std::string& path,
                        JournalText& journal, uint64_t owner) {
    std::string text;
    if (!readTrusted(fileSystem, directory, path, KIND, std::strlen(HEADER), "placing journal", "journal", text,
                     owner)) {
        return false;
    }
    const auto refuse = [&](const std::string& why) { refuseRecord("placing journal", path, directory, why); };
    if (!parseJournal(text, journal)) {
        refuse("it is not in the form of this engine's journals");
    }
    uint64_t appends = 0;
    bool appending = false;
    for (uint64_t i = 1; i < journal.lines.size(); i++) {
        const Line& line = journal.lines[i];
        if (line.tag == 'D' || line.tag == 'W' || line.tag == 'P' || !wellFormed(line) ||
            (line.tag == 'S' && !appending)) {
            refuse("its entry \"" + std::string(1, line.tag) + " " + (line.fields.empty() ? "" : shown(line.fields[0])) +
                   "\" is not one the engine writes for files in this folder");
        }
        appending = line.tag == 'A' || (appending && line.tag == 'S');
        appends += line.tag == 'A';
        // An append's rows tell the take-back which bytes of the file are the killed request's: where another user
        // may write them, they may tell what that user chose.
        FileIdentity source;
        if (line.tag == 'S' && fileSystem.identify(FileSystem::joinPath(directory, line.fields[0]), source) &&
            source.type == FileType::FILE_REGULAR && (source.mode & (S_IWGRP | S_IWOTH)) != 0) {
            const std::string hidden = shown(FileSystem::joinPath(directory, line.fields[0]));
            refuseRecord("placing journal", path, directory,
                         "\"" + hidden + "\", the hidden file of the rows the killed request appended, has the mode " +
                             octalMode(source.mode) + ", which lets other users write it, so another user may have "
                             "written it",
                         ": remove it (`rm '" + hidden + "'`) once you know no engine process of yours was killed "
                         "placing output in \"" + directory + "\", and the killed rows are told by what the journal "
                         "recorded of their writes alone");
        }
    }
    for (const Line& line : journal.writes) {
        const auto& f = line.fields;
        const bool written = line.tag == 'W';
        if (!std::all_of(f.begin(), f.begin() + (written ? 4 : 2), isNumber) || numberOf(f[0]) >= appends ||
            (written && numberOf(f[1]) > numberOf(f[2])) || (!written && !f[2].empty() && !isNumber(f[2]))) {
            refuse("its entry \"" + std::string(1, line.tag) + " " + shown(f[0]) +
                   "\" is not one the engine writes for files in this folder");
        }
    }
    return true;
}

PlacingJournal::PlacingJournal(FileSystem& fileSystem, std::string directory, std::string shownAs)
    : fileSystem(&fileSystem), directory(std::move(directory)), shownAs(std::move(shownAs)),
      path(FileSystem::joinPath(this->directory, ownName())) {}

std::string PlacingJournal::ownName() { return recordName(PREFIX, FileSystem::currentUser()); }

PlacingJournal::~PlacingJournal() {
    if (handle && !finished) {
        handle->close();
        fileSystem->tryRemoveFile(path);
    }
}

void PlacingJournal::setAside(const std::string& visible, const std::string& hidden, const FileIdentity* identity) {
    entries.push_back({'E', {visible, hidden}, 0, {}, nullptr, identity ? *identity : FileIdentity{}, identity != nullptr});
}

void PlacingJournal::moveIn(const std::string& hidden, const std::string& visible, const std::string& kept,
                            FileHandle* file, const FileIdentity* placed, const FileIdentity* replaced) {
    entries.push_back({'N', {hidden, visible, kept}, 0, {}, file, placed ? *placed : FileIdentity{}, placed != nullptr,
                       replaced ? *replaced : FileIdentity{}, replaced != nullptr});
}

uint64_t PlacingJournal::append(const std::string& name, FileHandle& file, uint64_t sizeBefore,
                                const std::string& separator, const std::vector<uint64_t>& pieces) {
    std::string lengths;
    for (const uint64_t length : pieces) {
        lengths += (lengths.empty() ? "" : ",") + std::to_string(length);
    }
    entries.push_back({'A', {name, lengths}, sizeBefore, separator, &file});
    return appends++;
}

void PlacingJournal::appendSource(const std::string& name, uint64_t headerBytes, FileHandle* file) {
    entries.push_back({'S', {name}, headerBytes, {}, file});
}

void PlacingJournal::temporary(const std::string& name, FileHandle* file) {
    entries.push_back({'T', {name}, 0, {}, file});
}

bool PlacingJournal::needed(bool alone) const {
    // One rename alone cannot leave half a placing: killed before or after it, the directory holds the earlier file
    // or the new one, whole (a second name the earlier file got, or the request's hidden files, may stay behind,
    // hidden, as from a kill before placing). Beside another directory's placing it is taken back with it.
    uint64_t moves = 0;
    for (const Entry& entry : entries) {
        if (entry.tag == 'A') {
            return true;
        }
        moves += entry.tag == 'E' || entry.tag == 'N';
    }
    return moves > (alone ? 1 : 0);
}

bool PlacingJournal::swaps() const {
    return std::any_of(entries.begin(), entries.end(),
                       [](const Entry& entry) { return entry.tag == 'N' && !entry.names[2].empty(); });
}

void PlacingJournal::write() {
    const auto fail = [&](const std::string& why) {
        ErrorHandler::errorGeneric("Could not write file \"" + shownAs + "\":" + why +
                                   " (the request's output is not written)");
    };
    // Identities are taken now, every file written and synced: a new file keeps its size and time once moved. A
    // name that entries share (a new file and its hidden name's own entry) is looked up once.
    std::unordered_map<std::string, std::pair<bool, FileIdentity>> identities;
    // A move's files as its plan found them: an overwrite of one file costs no looks of the journal's own.
    for (const Entry& entry : entries) {
        if (entry.tag == 'N' && entry.isKnown) {
            identities.try_emplace(entry.names[0], true, entry.known);
        }
        if (entry.tag == 'N' && entry.isSecondKnown && !entry.names[2].empty()) {
            identities.try_emplace(entry.names[1], true, entry.second);
        }
    }
    const auto identity = [&](const std::string& name, bool withContent, FileHandle* file = nullptr,
                              const FileIdentity* plannedAs = nullptr) {
        // An earlier file set aside: one each, as the plan found it (a folder of many is looked at once).
        if (plannedAs) {
            std::string text;
            number(text, plannedAs->device);
            number(text, plannedAs->inode);
            number(text, static_cast<uint64_t>(plannedAs->birth));
            return text;
        }
        auto taken = identities.try_emplace(name);
        if (taken.second) {
            taken.first->second.first =
                file ? fileSystem->identify(*file, taken.first->second.second)
                     : fileSystem->identify(FileSystem::joinPath(directory, name), taken.first->second.second);
        }
        const bool known = taken.first->second.first;
        const FileIdentity& found = taken.first->second.second;
        std::string text;
        number(text, known ? found.device : 0);
        number(text, known ? found.inode : 0);
        number(text, known ? static_cast<uint64_t>(found.birth) : 0);
        if (withContent) {
            number(text, known ? static_cast<uint64_t>(found.size) : 0);
            number(text, known ? static_cast<uint64_t>(found.modified) : 0);
        }
        return text;
    };
    std::string text = HEADER;
    if (!folderLine(*fileSystem, directory, text)) {
        fail(std::strerror(ENOENT));
    }
    for (const Entry& entry : entries) {
        text += entry.tag;
        text += ' ';
        field(text, entry.names[0]);
        switch (entry.tag) {
        case 'E':
            field(text, entry.names[1]);
            text += identity(entry.names[0], false, nullptr, entry.isKnown ? &entry.known : nullptr);
            break;
        case 'N':
            field(text, entry.names[1]);
            text += identity(entry.names[0], true, entry.file);
            field(text, entry.names[2]);
            if (entry.names[2].empty()) {
                field(text, "");
                field(text, "");
                field(text, "");
            } else {
                text += identity(entry.names[1], false);
            }
            break;
        case 'A': {
            FileIdentity appended;
            fileSystem->identify(*entry.file, appended);
            identityFields(text, appended);
            number(text, entry.number);
            field(text, entry.separator);
            field(text, entry.names[1]);
            break;
        }
        case 'S':
            text += identity(entry.names[0], false, entry.file);
            number(text, entry.number);
            break;
        default:
            text += identity(entry.names[0], false, entry.file);
        }
        text += '\n';
    }
    text += PLANNED;
    if (text.size() > MAXIMUM_BYTES) {
        fail(" the request places more files in \"" + directory + "\" than its placing journal can hold");
    }
    // Written whole before it has its name, and given it without replacing anything: a journal at the name is never
    // one cut short, and what stands there (a user's file, a folder, a link) is never written through or replaced.
    // Written without a name where the file system allows, so that a kill before it is named leaves nothing;
    // else under a hidden name first.
    // Writable by this user alone, whatever the umask, and readable as it lets (a team member reads past a killed
    // placing by it): a journal another user could write is never acted on (readTrusted), as they could have
    // written it.
    handle = fileSystem->tryOpenUnnamedFile(directory, true);
    const std::string written =
        handle ? std::string() : FileSystem::joinPath(directory, ".zelkordb-placing." + StringUtils::getUUID() + ".tmp");
    try {
        if (!handle) {
            handle =
                fileSystem->openFile(written, OPEN_WRITE | OPEN_CREATE_TRUNCATE | OPEN_NO_FOLLOW | OPEN_OWNER_ONLY);
        }
        // A write that fails (no room) is reported under a name the user wrote, not the hidden journal's.
        handle->path = shownAs;
        fileSystem->writeAll(*handle, text.data(), text.size());
    } catch (...) {
        if (handle) {
            handle->close();
            handle.reset();
        }
        if (!written.empty()) {
            fileSystem->tryRemoveFile(written);
        }
        throw;
    }
    const auto name = [&](const std::string& at) {
        return written.empty() ? fileSystem->tryNameFile(*handle, at) : fileSystem->tryMoveFileNoReplace(written, at);
    };
    int moved = name(path);
    // A file at the name that is gone by the look (another writer of this user's ended its placing there) was in
    // no one's way: the name is tried again.
    FileIdentity inTheWay;
    if (moved == EEXIST && !fileSystem->identify(path, inTheWay)) {
        moved = name(path);
    }
    // Whatever stands at the name (another user's file, in a folder whose sticky bit keeps it there), the journal
    // takes one no one could have foreseen, which the take-back after a kill finds beside it (ownStandsIn).
    if (moved == EEXIST && fileSystem->identify(path, inTheWay)) {
        const std::string unforeseen =
            FileSystem::joinPath(directory, unforeseenName(PREFIX, FileSystem::currentUser()));
        moved = name(unforeseen);
        if (moved == 0) {
            path = unforeseen;
        }
    }
    if (moved != 0) {
        handle->close();
        handle.reset();
        if (!written.empty()) {
            fileSystem->tryRemoveFile(written);
        }
        FileIdentity there;
        const bool others =
            moved == EEXIST && fileSystem->identify(path, there) && there.owner != FileSystem::currentUser();
        fail(moved == EEXIST ? std::string(" \"") + path +
                                   "\" is in the way: the engine keeps its placing journal "
                                   "under that name while it places output there" +
                                   (!others ? std::string()
                                    : mayRemoveFrom(directory, there.owner)
                                        ? "; it belongs to user " + userNamed(there.owner) + ", and you may remove it"
                                        : "; it belongs to user " + userNamed(there.owner) + ": ask them to remove " +
                                              "it, or write in a folder of your own")
                             : std::string(std::strerror(moved)));
    }
}

void PlacingJournal::writing(uint64_t append, uint64_t count, int64_t at) {
    if (!handle) {
        return;
    }
    std::string text = "P ";
    number(text, append);
    number(text, count);
    field(text, at < 0 ? std::string() : std::to_string(at));
    text += '\n';
    fileSystem->writeAll(*handle, text.data(), text.size());
}

void PlacingJournal::landed(uint64_t append, uint64_t start, uint64_t end, int64_t modified) {
    if (!handle) {
        return;
    }
    std::string text = "W ";
    number(text, append);
    number(text, start);
    number(text, end);
    number(text, static_cast<uint64_t>(std::max<int64_t>(modified, 0)));
    text += '\n';
    fileSystem->writeAll(*handle, text.data(), text.size());
}

void PlacingJournal::commit() {
    if (handle) {
        fileSystem->writeAll(*handle, COMMITTED, std::strlen(COMMITTED));
    }
}

void PlacingJournal::remove() noexcept {
    finished = true;
    if (handle) {
        handle->close();
        fileSystem->tryRemoveFile(path);
    }
}

bool PlacingJournal::standsIn(FileSystem& fileSystem, const std::string& directory) {
    return ownStandsIn(fileSystem, directory) || olderStandsIn(fileSystem, directory);
}

bool PlacingJournal::ownStandsIn(FileSystem& fileSystem, const std::string& directory) {
    return !ownJournalsIn(fileSystem, directory).empty();
}

std::vector<std::string> PlacingJournal::ownJournalsIn(FileSystem& fileSystem, const std::string& directory) {
    // Anything else at this user's name is no journal of theirs: another user's file there is passed over, and the
    // journals written while it stood there are at names of their own beside it.
    const std::string path = FileSystem::joinPath(directory, ownName());
    FileIdentity found;
    if (!fileSystem.identify(path, found)) {
        return {};
    }
    std::string start(std::strlen(KIND), '\0');
    if (found.type == FileType::FILE_REGULAR && found.owner == FileSystem::currentUser() &&
        fileSystem.tryReadAt(path, start.data(), start.size(), 0) == 0 && start == KIND) {
        return {path};
    }
    return unforeseenOwnRecords(fileSystem, directory, PREFIX, KIND);
}

bool PlacingJournal::olderStandsIn(FileSystem& fileSystem, const std::string& directory) {
    const std::string path = FileSystem::joinPath(directory, NAME);
    FileIdentity found;
    if (!fileSystem.identify(path, found)) {
        return false;
    }
    if (found.type == FileType::FILE_LINK) {
        return true;
    }
    if (found.type != FileType::FILE_REGULAR) {
        return false;
    }
    if (found.owner != FileSystem::currentUser()) {
        return true;
    }
    std::string start(std::strlen(KIND), '\0');
    return fileSystem.tryReadAt(path, start.data(), start.size(), 0) == 0 && start == KIND;
}

bool PlacingJournal::ownRecordIn(FileSystem& fileSystem, const std::string& directory) {
    const auto own = [&](const std::string& name, const std::string& kind) {
        const std::string path = FileSystem::joinPath(directory, name);
        FileIdentity found;
        if (!fileSystem.identify(path, found) || found.type != FileType::FILE_REGULAR ||
            found.owner != FileSystem::currentUser()) {
            return false;
        }
        std::string start(kind.size(), '\0');
        return fileSystem.tryReadAt(path, start.data(), start.size(), 0) == 0 && start == kind;
    };
    const auto ownKilledRows = [&] {
        // Kept beside whatever stands at its name, where something does.
        FileIdentity found;
        return own(KilledRows::ownName(), "zelkordb killed rows") ||
               (fileSystem.identify(FileSystem::joinPath(directory, KilledRows::ownName()), found) &&
                !unforeseenOwnRecords(fileSystem, directory, KilledRows::PREFIX, "zelkordb killed rows").empty());
    };
    return own(NAME, KIND) || ownStandsIn(fileSystem, directory) || own(KilledRows::NAME, "zelkordb killed rows") ||
           ownKilledRows();
}

uint64_t PlacingJournal::othersInStickyFolder(FileSystem& fileSystem, const std::string& directory,
                                              const char* name) {
    FileIdentity found;
    // A link there of another user's is theirs as a file is: the sticky bit keeps this user from removing either.
    if (!fileSystem.identify(FileSystem::joinPath(directory, name), found) ||
        (found.type != FileType::FILE_REGULAR && found.type != FileType::FILE_LINK) ||
        found.owner == FileSystem::currentUser() || found.owner == 0) {
        return UINT64_MAX;
    }
    // The local file system is the only one with owners and modes.
    struct stat folder;
    if (::stat(directory.c_str(), &folder) != 0 || (folder.st_mode & S_ISVTX) == 0 || folder.st_uid == found.owner) {
        return UINT64_MAX;
    }
    return found.owner;
}

namespace {

// Whether `user` is a member of `group`, by the system's account of them; false where it has none.
bool memberOf(uint64_t user, gid_t group) {
    struct passwd entry;
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(static_cast<uid_t>(user), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
        return false;
    }
    std::vector<gid_t> groups(64);
    int count = static_cast<int>(groups.size());
    if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) == -1) {
        groups.resize(static_cast<uint64_t>(std::max(count, 1)));
        if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) == -1) {
            return false;
        }
    }
    groups.resize(static_cast<uint64_t>(std::max(count, 0)));
    return std::find(groups.begin(), groups.end(), group) != groups.end();
}

} // namespace

bool PlacingJournal::couldChange(uint64_t user, const std::string& path, bool groupsLookedUp) {
    // Whether `user` may write what `status` is (and, a folder, search it). A group's write bit counts for every
    // user, as the groups of another are not looked up, but where they are: a journal read past must be one its
    // owner could have written, and a folder they may not change tells nothing about them.
    const auto writable = [&](const struct stat& status) {
        const bool folder = S_ISDIR(status.st_mode);
        const mode_t own = folder && groupsLookedUp ? (S_IWUSR | S_IXUSR) : S_IWUSR;
        const mode_t group = folder && groupsLookedUp ? (S_IWGRP | S_IXGRP) : S_IWGRP;
        const mode_t other = folder && groupsLookedUp ? (S_IWOTH | S_IXOTH) : S_IWOTH;
        if (status.st_uid == user) {
            return (status.st_mode & own) == own;
        }
        if (!groupsLookedUp) {
            return (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        }
        return memberOf(user, status.st_gid) ? (status.st_mode & group) == group : (status.st_mode & other) == other;
    };
    struct stat file;
    struct stat folder;
    const auto slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    if (user == 0 || ::stat(path.c_str(), &file) != 0 || ::stat(parent.c_str(), &folder) != 0) {
        return true;
    }
    // A file of its own, or one it may write; or one it may rename: in a folder it may write, but for one whose
    // sticky bit lets it rename only its own.
    return file.st_uid == user || writable(file) ||
           (writable(folder) && !((folder.st_mode & S_ISVTX) != 0 && folder.st_uid != user));
}

void PlacingJournal::refuseOthers(const std::string& directory, uint64_t owner, const std::string& file,
                                  const std::string& journal, bool reading) {
    const std::string path = journal.empty() ? FileSystem::joinPath(directory, NAME) : journal;
    refuseRecord("placing journal", path, directory,
                 "it belongs to user " + std::to_string(owner) + ", and the engine acts only on the journals of the "
                 "user it runs as (" + std::to_string(FileSystem::currentUser()) + ")" +
                     (reading ? placing_text::unreadableJournal(path) : std::string()),
                 "; \"" + file + "\" is a file that user could have changed: ask user " + userNamed(owner) +
                     " to read \"" + directory + "\" (which takes their placing back), or read files of yours " +
                     "that they cannot write" +
                     (mayRemoveFrom(directory, owner)
                          ? ", or remove it (`rm '" + path + "'`) as you may, which leaves what their killed request "
                            "left there as it is"
                          : std::string()));
}

} // namespace zelkor
