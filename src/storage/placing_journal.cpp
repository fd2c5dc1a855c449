#include "storage/placing_journal.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/error_handler.hpp"
#include "core/string_util.hpp"
#include "core/utf8proc_wrapper.hpp"
#include "storage/output_files.hpp"

namespace zelkor {

namespace {

// Each line is a tag and its fields, each field "<byte count>:<bytes> ", so any name can stand in it; names are
// relative to the journal's directory, identities are decimal numbers (a file's device, inode and birth time, the
// birth 0 where the file system does not tell):
//   D device inode birth                 first: the directory the journal was written for
//   E visible hidden device inode birth  an earlier file set aside under a hidden name
//   N hidden visible device inode birth size modified kept device inode birth
//                                        a new file moved into place; `kept` (and its identity), when not empty,
//                                        is the hidden second name of the file it replaces
//   A name device inode birth size separator
//                                        rows appended onto the file, which held `size` bytes before: the
//                                        separator, then the rows of the S lines that follow
//   S hidden device inode birth header   a hidden file whose bytes past `header` were appended
//   T hidden device inode birth          a hidden file of the request that goes either way
// A journal is moved to its name whole, ending with the planned line; the committed line follows once the
// request's output is in place. The journals of version 2 had no birth times, and are read as if each were 0.
constexpr const char* HEADER = "zelkordb placing 3\n";
constexpr const char* HEADER_WITHOUT_BIRTHS = "zelkordb placing 2\n";
// What every journal this engine wrote starts with, of any version.
constexpr const char* KIND = "zelkordb placing";
constexpr const char* PLANNED = "planned\n";
constexpr const char* COMMITTED = "committed\n";
// Block size of the comparison of appended bytes.
constexpr uint64_t COMPARE_BLOCK = 1 << 16;

void field(std::string& text, const std::string& value) {
    text += std::to_string(value.size());
    text += ':';
    text += value;
    text += ' ';
}

void number(std::string& text, uint64_t value) { field(text, std::to_string(value)); }

int fieldCount(char tag) {
    switch (tag) {
    case 'D':
        return 3;
    case 'E':
    case 'S':
        return 5;
    case 'N':
        return 11;
    case 'A':
        return 6;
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

bool isNumber(const std::string& text) {
    return !text.empty() && text.size() <= 19 &&
           std::all_of(text.begin(), text.end(), [](char c) { return StringUtils::characterIsDigit(c); });
}

uint64_t numberOf(const std::string& text) { return std::stoull(text); }

struct Line {
    char tag;
    std::vector<std::string> fields;
};

struct Parsed {
    std::vector<Line> lines;
    bool committed = false;
};

// The lines of a journal's text, each in this version's form; false when the text is not a whole journal of this
// version or of the one before. With `firstOnly`, only the first line, true once it is one.
bool parse(const std::string& text, Parsed& parsed, bool firstOnly = false) {
    const std::string header(HEADER);
    const bool births = text.compare(0, header.size(), header) == 0;
    if (!births && text.compare(0, header.size(), HEADER_WITHOUT_BIRTHS) != 0) {
        return false;
    }
    uint64_t at = header.size();
    while (at < text.size()) {
        if (text.compare(at, std::strlen(PLANNED), PLANNED) == 0) {
            at += std::strlen(PLANNED);
            // Cut while the committed line was written: not committed, which takes a whole placing back too.
            const std::string rest = text.substr(at);
            parsed.committed = rest == COMMITTED;
            return std::string(COMMITTED).compare(0, rest.size(), rest) == 0;
        }
        Line line{text[at], {}};
        const std::vector<uint64_t> missing = births ? std::vector<uint64_t>() : birthPositions(line.tag);
        const int count = fieldCount(line.tag) - static_cast<int>(missing.size());
        if (count <= 0 || at + 1 >= text.size() || text[at + 1] != ' ') {
            return false;
        }
        at += 2;
        for (int i = 0; i < count; i++) {
            const auto colon = text.find(':', at);
            if (colon == std::string::npos || colon - at > 18 || !isNumber(text.substr(at, colon - at))) {
                return false;
            }
            const uint64_t length = numberOf(text.substr(at, colon - at));
            if (length > text.size() || colon + 1 + length + 1 > text.size() || text[colon + 1 + length] != ' ') {
                return false;
            }
            line.fields.push_back(text.substr(colon + 1, length));
            at = colon + 1 + length + 1;
        }
        if (at >= text.size() || text[at] != '\n') {
            return false;
        }
        at++;
        for (const uint64_t position : missing) {
            // A new file that replaced none has no identity of the file it replaced, birth included.
            const bool none = line.tag == 'N' && position == 10 && line.fields[7].empty();
            line.fields.insert(line.fields.begin() + static_cast<int64_t>(position), none ? "" : "0");
        }
        parsed.lines.push_back(std::move(line));
        if (firstOnly) {
            return true;
        }
    }
    return false;
}

// The last piece of a relative name, and everything before it.
std::string lastPiece(const std::string& name) {
    const auto slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

std::string parentOf(const std::string& name) {
    const auto slash = name.rfind('/');
    return slash == std::string::npos ? std::string() : name.substr(0, slash);
}

// A name inside the directory: relative, without empty, "." or ".." pieces.
bool insideName(const std::string& name) {
    if (name.empty() || name[0] == '/' || name.find('\0') != std::string::npos) {
        return false;
    }
    uint64_t start = 0;
    while (true) {
        const auto slash = name.find('/', start);
        const std::string piece = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (piece.empty() || piece == "." || piece == "..") {
            return false;
        }
        if (slash == std::string::npos) {
            return true;
        }
        // Every level above a file is a partition level "<name>=<value>" of a folder output.
        const auto equals = piece.find('=');
        if (equals == std::string::npos || equals == 0) {
            return false;
        }
        start = slash + 1;
    }
}

bool hiddenName(const std::string& name) {
    return insideName(name) && lastPiece(name) != PlacingJournal::NAME &&
           OutputFileSet::isTemporaryName(lastPiece(name));
}

bool visibleName(const std::string& name) {
    return insideName(name) && !OutputFileSet::isTemporaryName(lastPiece(name));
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
        return visibleName(f[0]) && f[0].find('/') == std::string::npos && numbers({1, 2, 3, 4});
    case 'S':
    case 'T':
        return hiddenName(f[0]) && numbers({1, 2, 3}) && (line.tag == 'T' || isNumber(f[4]));
    default:
        return false;
    }
}

// A field of a journal as a message shows it: the bytes of a planted one need not be text, and a message that is no
// UTF-8 reaches Python as no message at all.
std::string shown(const std::string& field) {
    if (Utf8Proc::IsValid(field.data(), field.size())) {
        return field;
    }
    std::string text;
    for (const char c : field) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
            text += c;
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof(escaped), "\\x%02x", byte);
            text += escaped;
        }
    }
    return text;
}

// The identity a journal recorded at `at` of a line's fields (device, inode, birth), as the file system gives it.
FileIdentity recorded(const Line& line, uint64_t at) {
    FileIdentity identity;
    identity.device = numberOf(line.fields[at]);
    identity.inode = numberOf(line.fields[at + 1]);
    identity.birth = static_cast<int64_t>(numberOf(line.fields[at + 2]));
    return identity;
}

// A moment as a message shows it, in UTC to the nanosecond.
std::string shownTime(int64_t nanoseconds) {
    const time_t seconds = static_cast<time_t>(nanoseconds / 1000000000);
    struct tm parts;
    char text[64];
    if (gmtime_r(&seconds, &parts) == nullptr ||
        std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &parts) == 0) {
        return std::to_string(nanoseconds) + " ns";
    }
    char fraction[16];
    std::snprintf(fraction, sizeof(fraction), ".%09lld UTC", static_cast<long long>(nanoseconds % 1000000000));
    return std::string(text) + fraction;
}

// The journal's text, once it is one this engine, run by this user, could have written in `directory`: raises,
// having changed nothing, for any other; false for a file of that name that is no journal at all.
bool readTrusted(FileSystem& fileSystem, const std::string& directory, const std::string& path, Parsed& parsed) {
    const auto refuse = [&](const std::string& why) {
        ErrorHandler::errorGeneric("The placing journal \"" + path + "\" is not acted on: " + why +
                                   "; nothing in \"" + directory + "\" is changed");
    };
    FileIdentity found;
    if (!fileSystem.identify(path, found)) {
        return false;
    }
    if (found.type == FileType::FILE_LINK) {
        refuse("it is a symbolic link, and the engine writes its journals as files");
    }
    if (found.type != FileType::FILE_REGULAR) {
        return false;
    }
    if (found.owner != FileSystem::currentUser()) {
        refuse("it belongs to user " + std::to_string(found.owner) + ", and the engine acts only on the journals of "
               "the user it runs as (" + std::to_string(FileSystem::currentUser()) + ")");
    }
    if (found.links != 1) {
        refuse("it has " + std::to_string(found.links) + " names, and the engine's journals have one");
    }
    if (static_cast<uint64_t>(found.size) > PlacingJournal::MAXIMUM_BYTES) {
        refuse("it holds " + std::to_string(found.size) + " bytes, more than any journal the engine writes");
    }
    std::string text;
    {
        auto handle = fileSystem.openFile(path, OPEN_READ | OPEN_NO_FOLLOW);
        FileIdentity opened;
        if (!fileSystem.identify(*handle, opened) || !opened.sameFile(found)) {
            refuse("it was replaced while it was read");
        }
        text.resize(static_cast<uint64_t>(std::min<int64_t>(found.size, opened.size)));
        if (!text.empty()) {
            fileSystem.read(*handle, text.data(), static_cast<int64_t>(text.size()), 0);
        }
    }
    if (text.compare(0, std::strlen(KIND), KIND) != 0) {
        return false;
    }
    // The folder first: a journal of another folder is refused before its lines, which take several times its
    // bytes once parsed, are held.
    Parsed first;
    if (!parse(text, first, true) || first.lines.empty() || first.lines.front().tag != 'D') {
        refuse("it is not in the form of this engine's journals");
    }
    FileIdentity here;
    const Line& place = first.lines.front();
    const auto& at = place.fields;
    if (!isNumber(at[0]) || !isNumber(at[1]) || !isNumber(at[2]) || !fileSystem.identify(directory, here, true) ||
        here.device != numberOf(at[0]) || here.inode != numberOf(at[1])) {
        refuse("it was written for another folder (device " + shown(at[0]) + ", inode " + shown(at[1]) +
               "), and this engine takes back a placing only in the folder it was made in; a copy of a folder "
               "holds none");
    }
    if (!here.sameFile(recorded(place, 0))) {
        // A folder removed and made anew (as restoring a backup does) may get the inode of the one removed: its
        // files are copies at best, and acting on them could leave part of an output to be read as a whole one.
        refuse("it was written for a folder made at " + shownTime(recorded(place, 0).birth) + ", and \"" +
               directory + "\", which has that folder's device and inode, was made at " + shownTime(here.birth) +
               " (a folder made anew, as restoring a backup makes it), so its files are not those the killed "
               "process left");
    }
    if (!parse(text, parsed)) {
        refuse("it is not in the form of this engine's journals");
    }
    bool appending = false;
    for (uint64_t i = 1; i < parsed.lines.size(); i++) {
        const Line& line = parsed.lines[i];
        if (line.tag == 'D' || !wellFormed(line) || (line.tag == 'S' && !appending)) {
            refuse("its entry \"" + std::string(1, line.tag) + " " + (line.fields.empty() ? "" : shown(line.fields[0])) +
                   "\" is not one the engine writes for files in this folder");
        }
        appending = line.tag == 'A' || (appending && line.tag == 'S');
    }
    return true;
}

// How many of the bytes of `file` from `from` to `size` are the start of what an append wrote there: `separator`,
// then the bytes of each source past its header. `known` is false when a source needed to tell is not the file the
// journal recorded (then the count is only a lower bound).
uint64_t requestsBytes(FileSystem& fileSystem, const std::string& directory, FileHandle& file, uint64_t from,
                       uint64_t size, const std::string& separator, const std::vector<const Line*>& sources,
                       bool& known) {
    std::vector<char> have(COMPARE_BLOCK), want(COMPARE_BLOCK);
    uint64_t at = from;
    // Compares the next bytes of the file with `bytes`; false at the first that differs, `at` standing on it. In
    // blocks: a separator read from the journal may be longer than the buffer.
    const auto compare = [&](const char* bytes, uint64_t count) {
        count = std::min(count, size - at);
        for (uint64_t done = 0; done < count;) {
            const uint64_t block = std::min(COMPARE_BLOCK, count - done);
            fileSystem.read(file, have.data(), static_cast<int64_t>(block), at);
            const auto differs = std::mismatch(have.data(), have.data() + block, bytes + done).first;
            at += static_cast<uint64_t>(differs - have.data());
            if (differs != have.data() + block) {
                return false;
            }
            done += block;
        }
        return true;
    };
    known = true;
    if (!compare(separator.data(), separator.size())) {
        return at - from;
    }
    for (const Line* source : sources) {
        if (at == size) {
            break;
        }
        const std::string path = FileSystem::joinPath(directory, source->fields[0]);
        FileIdentity identity;
        if (!fileSystem.identify(path, identity) || identity.type != FileType::FILE_REGULAR ||
            !identity.sameFile(recorded(*source, 1))) {
            known = false;
            break;
        }
        auto input = fileSystem.openFile(path, OPEN_READ | OPEN_NO_FOLLOW);
        const uint64_t end = static_cast<uint64_t>(std::max<int64_t>(fileSystem.getFileSize(*input), 0));
        for (uint64_t offset = numberOf(source->fields[4]); offset < end && at < size;) {
            const uint64_t count = std::min(COMPARE_BLOCK, end - offset);
            fileSystem.read(*input, want.data(), static_cast<int64_t>(count), offset);
            if (!compare(want.data(), count)) {
                return at - from;
            }
            offset += count;
        }
    }
    return at - from;
}

// Whether the killed request's rows may stand in `file` between `from` and `size` after another program's bytes,
// where none start at `from`: each write of an append lands whole at the file's end, so an outside appender may have
// been there first. The start of what the request wrote (the separator and the first line of its first source that
// holds rows) is looked for; false only when it is nowhere there. A source that is not the file the journal recorded
// tells nothing: true.
bool requestsRowsFollow(FileSystem& fileSystem, const std::string& directory, FileHandle& file, uint64_t from,
                        uint64_t size, const std::string& separator, const std::vector<const Line*>& sources) {
    constexpr uint64_t FIRST_LINE_MOST = 4096;
    std::string start = separator;
    for (const Line* source : sources) {
        const std::string path = FileSystem::joinPath(directory, source->fields[0]);
        FileIdentity identity;
        if (!fileSystem.identify(path, identity) || identity.type != FileType::FILE_REGULAR ||
            !identity.sameFile(recorded(*source, 1))) {
            return true;
        }
        auto input = fileSystem.openFile(path, OPEN_READ | OPEN_NO_FOLLOW);
        const uint64_t end = static_cast<uint64_t>(std::max<int64_t>(fileSystem.getFileSize(*input), 0));
        const uint64_t header = numberOf(source->fields[4]);
        if (end <= header) {
            continue;
        }
        std::string first(std::min(end - header, FIRST_LINE_MOST), '\0');
        fileSystem.read(*input, first.data(), static_cast<int64_t>(first.size()), header);
        const auto lineEnd = first.find('\n');
        start += lineEnd == std::string::npos ? first : first.substr(0, lineEnd + 1);
        break;
    }
    if (start.size() == separator.size()) {
        // No rows to find: at most the separator, which may as well be another program's.
        return false;
    }
    // In blocks that overlap by all but a byte of what is looked for.
    std::vector<char> block(COMPARE_BLOCK + start.size());
    for (uint64_t at = from; size - at >= start.size();) {
        const uint64_t count = std::min<uint64_t>(block.size(), size - at);
        fileSystem.read(file, block.data(), static_cast<int64_t>(count), at);
        const auto blockEnd = block.begin() + static_cast<int64_t>(count);
        if (std::search(block.begin(), blockEnd, start.begin(), start.end()) != blockEnd) {
            return true;
        }
        if (at + count == size) {
            break;
        }
        at += count - (start.size() - 1);
    }
    return false;
}

// Why the files `journal` names are not what its request could have left in `directory`, or empty when they are.
// A kill at any step leaves each recorded file at one of its names, with its identity (device, inode, birth): an
// earlier file at its name or set aside, a new file hidden or placed. A user's change since may put another file at
// a visible name (written anew, renamed over) or remove one; the take-back leaves those as they are. What no kill
// and no such change leaves is refused: another file at one of the request's hidden names, or at a target with the
// size and time of the new file placed there (a copy of the request's own files, as restoring a backup of the
// folder makes), or no recorded file anywhere while other files stand at their names.
std::string notWhatWasLeft(FileSystem& fileSystem, const std::string& directory, const Parsed& journal) {
    const auto at = [&](const std::string& name) { return FileSystem::joinPath(directory, name); };
    const std::string copied = " (another inode or birth time, as a copy has)";
    std::vector<std::string> others;
    std::set<std::string> named;
    uint64_t found = 0;
    std::string replaced;
    // The file recorded at `identity` of `line` at its hidden name `name`: 1 found, 0 nothing there, -1 another file.
    const auto hidden = [&](const Line& line, uint64_t name, uint64_t identity, const std::string& what) {
        FileIdentity there;
        if (!fileSystem.identify(at(line.fields[name]), there)) {
            return 0;
        }
        if (there.sameFile(recorded(line, identity))) {
            found++;
            return 1;
        }
        if (named.insert(line.fields[name]).second) {
            others.push_back("\"" + at(line.fields[name]) + "\" is another file than " + what + copied);
        }
        return -1;
    };
    // A visible name where the file recorded at `identity`, or the one at `alsoAt`, may stand.
    const auto visible = [&](const Line& line, uint64_t name, uint64_t identity, int64_t alsoAt,
                             const std::string& what, FileIdentity& there) {
        if (!fileSystem.identify(at(line.fields[name]), there)) {
            return false;
        }
        if (there.sameFile(recorded(line, identity)) || (alsoAt >= 0 && there.sameFile(recorded(line, alsoAt)))) {
            found++;
            return false;
        }
        if (replaced.empty()) {
            replaced = "\"" + at(line.fields[name]) + "\" is another file than " + what + copied;
        }
        return true;
    };
    for (const Line& line : journal.lines) {
        const auto& f = line.fields;
        FileIdentity there;
        switch (line.tag) {
        case 'E':
            if (hidden(line, 1, 2, "the earlier one the killed process set aside there") == 0) {
                visible(line, 0, 2, -1, "the earlier one the killed process set aside", there);
            }
            break;
        case 'N': {
            const bool kept = !f[7].empty();
            hidden(line, 0, 2, "the new one the killed process wrote there");
            if (kept) {
                hidden(line, 7, 8, "the earlier one the killed process kept there");
            }
            const std::string what = "the one the killed process placed there";
            if (visible(line, 1, 2, kept ? 8 : -1, what, there) && !journal.committed &&
                there.size == static_cast<int64_t>(numberOf(f[5]))) {
                // Copies keep the time to the nanosecond, or (an archive's) to the second.
                const auto modified = static_cast<int64_t>(numberOf(f[6]));
                if ((there.modified == modified || there.modified == modified - modified % 1000000000) &&
                    named.insert(f[1]).second) {
                    others.push_back("\"" + at(f[1]) + "\" is another file than " + what +
                                     ", with its size and time (a copy of it, as restoring a backup makes)");
                }
            }
            break;
        }
        case 'A':
            visible(line, 0, 1, -1, "the one the killed process appended to", there);
            break;
        case 'S':
        case 'T':
            hidden(line, 0, 1, "the one the killed process wrote there");
            break;
        default:
            break;
        }
    }
    const std::string path = at(PlacingJournal::NAME);
    const std::string left = "; nothing in \"" + directory + "\" is changed, as the folder may hold part of an "
                             "output: put the one you want in place by hand and remove the journal to read it";
    if (!others.empty()) {
        return "The placing journal \"" + path + "\" is not acted on: " + others.front() +
               (others.size() > 1 ? ", as are " + std::to_string(others.size() - 1) + " more of the files it names"
                                  : std::string()) +
               left;
    }
    if (found == 0 && !replaced.empty()) {
        return "The placing journal \"" + path + "\" is not acted on: none of the files it names is there as the "
               "killed process left it, and " + replaced + left;
    }
    return std::string();
}

} // namespace

PlacingJournal::PlacingJournal(FileSystem& fileSystem, std::string directory, std::string shownAs)
    : fileSystem(&fileSystem), directory(std::move(directory)), shownAs(std::move(shownAs)),
      path(FileSystem::joinPath(this->directory, NAME)) {}

PlacingJournal::~PlacingJournal() {
    if (handle && !finished) {
        handle->close();
        fileSystem->tryRemoveFile(path);
    }
}

void PlacingJournal::setAside(const std::string& visible, const std::string& hidden) {
    entries.push_back({'E', {visible, hidden}, 0, {}, nullptr});
}

void PlacingJournal::moveIn(const std::string& hidden, const std::string& visible, const std::string& kept) {
    entries.push_back({'N', {hidden, visible, kept}, 0, {}, nullptr});
}

void PlacingJournal::append(const std::string& name, FileHandle& file, uint64_t sizeBefore,
                            const std::string& separator) {
    entries.push_back({'A', {name}, sizeBefore, separator, &file});
}

void PlacingJournal::appendSource(const std::string& name, uint64_t headerBytes) {
    entries.push_back({'S', {name}, headerBytes, {}, nullptr});
}

void PlacingJournal::temporary(const std::string& name) { entries.push_back({'T', {name}, 0, {}, nullptr}); }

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

void PlacingJournal::write() {
    const auto fail = [&](const std::string& why) {
        ErrorHandler::errorGeneric("Could not write file \"" + shownAs + "\":" + why +
                                   " (the request's output is not written)");
    };
    // Identities are taken now, every file written and synced: a new file keeps its size and time once moved. A
    // name that entries share (a new file and its hidden name's own entry) is looked up once.
    std::unordered_map<std::string, std::pair<bool, FileIdentity>> identities;
    const auto identity = [&](const std::string& name, bool withContent) {
        auto taken = identities.try_emplace(name);
        if (taken.second) {
            taken.first->second.first =
                fileSystem->identify(FileSystem::joinPath(directory, name), taken.first->second.second);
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
    FileIdentity place;
    if (!fileSystem->identify(directory, place, true)) {
        fail(std::strerror(ENOENT));
    }
    std::string text = HEADER;
    text += "D ";
    number(text, place.device);
    number(text, place.inode);
    number(text, static_cast<uint64_t>(place.birth));
    text += '\n';
    for (const Entry& entry : entries) {
        text += entry.tag;
        text += ' ';
        field(text, entry.names[0]);
        switch (entry.tag) {
        case 'E':
            field(text, entry.names[1]);
            text += identity(entry.names[0], false);
            break;
        case 'N':
            field(text, entry.names[1]);
            text += identity(entry.names[0], true);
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
            number(text, appended.device);
            number(text, appended.inode);
            number(text, static_cast<uint64_t>(appended.birth));
            number(text, entry.number);
            field(text, entry.separator);
            break;
        }
        case 'S':
            text += identity(entry.names[0], false);
            number(text, entry.number);
            break;
        default:
            text += identity(entry.names[0], false);
        }
        text += '\n';
    }
    text += PLANNED;
    if (text.size() > MAXIMUM_BYTES) {
        fail(" the request places more files in \"" + directory + "\" than its placing journal can hold");
    }
    // Written under a hidden name and moved to its own whole: a journal at the name is never one cut short, and
    // what stands there (a user's file, a folder, a link) is never written through or replaced.
    const std::string written =
        FileSystem::joinPath(directory, ".zelkordb-placing." + StringUtils::getUUID() + ".tmp");
    try {
        handle = fileSystem->openFile(written, OPEN_WRITE | OPEN_CREATE_TRUNCATE | OPEN_NO_FOLLOW);
        // A write that fails (no room) is reported under a name the user wrote, not the hidden journal's.
        handle->path = shownAs;
        fileSystem->writeAll(*handle, text.data(), text.size());
    } catch (...) {
        if (handle) {
            handle->close();
            handle.reset();
        }
        fileSystem->tryRemoveFile(written);
        throw;
    }
    const int moved = fileSystem->tryMoveFileNoReplace(written, path);
    if (moved != 0) {
        handle->close();
        handle.reset();
        fileSystem->tryRemoveFile(written);
        fail(moved == EEXIST ? std::string(" \"") + path + "\" is in the way: the engine keeps its placing journal "
                                                            "under that name while it places output there"
                             : std::string(std::strerror(moved)));
    }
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

int PlacingJournal::takeBack(FileSystem& fileSystem, const std::string& directory) {
    const std::string path = FileSystem::joinPath(directory, NAME);
    Parsed journal;
    if (!readTrusted(fileSystem, directory, path, journal)) {
        return 0;
    }
    const auto at = [&](const std::string& name) { return FileSystem::joinPath(directory, name); };
    const auto identityAt = [&](const std::string& name, FileIdentity& identity) {
        return fileSystem.identify(at(name), identity);
    };
    // Whether the file `line` names at its field `name` is the one recorded at its field `identity`.
    const auto is = [&](const Line& line, uint64_t name, uint64_t identity) {
        FileIdentity there;
        return identityAt(line.fields[name], there) && there.sameFile(recorded(line, identity));
    };
    // Whether a file in the folder can get a second name there, as the placing gave the files it replaced.
    const auto linksFiles = [&](const std::string& file) {
        const std::string probe = at(".zelkordb-placing." + StringUtils::getUUID() + ".tmp");
        if (fileSystem.tryLinkFile(file, probe) != 0) {
            return false;
        }
        fileSystem.tryRemoveFile(probe);
        return true;
    };
    const auto warnKept = [&](const std::string& visible, const std::string& hidden) {
        log_message("WARNING", "Warning: \"%s\" was put there since a killed process placed output in \"%s\"; it is "
                               "left as it is, and the earlier file stays as \"%s\"",
                    at(visible).c_str(), directory.c_str(), at(hidden).c_str());
    };
    // Why a step could not be taken back (this user may not write there, say), or a file the user changed since:
    // the journal then stays for an access that can, and nothing reads or builds on the mix meanwhile.
    std::string failed;
    const auto step = [&](int error) {
        if (error != 0 && error != ENOENT && failed.empty()) {
            failed = std::strerror(error);
        }
    };
    // Nothing is done where the files are not those the killed request left: a mix of copies read as one output
    // would be the worst outcome, and the user has to decide.
    const std::string notLeft = notWhatWasLeft(fileSystem, directory, journal);
    if (!notLeft.empty()) {
        ErrorHandler::errorGeneric(notLeft);
    }
    // Each step looks at what is on disk first, so that taking back again (after a kill in here) does no harm.
    if (journal.committed) {
        // Everything was in place: only what was replaced, and the request's temporary files, are left to go.
        for (const Line& line : journal.lines) {
            const auto& f = line.fields;
            if (line.tag == 'E' && is(line, 1, 2)) {
                fileSystem.tryRemoveFile(at(f[1]));
            } else if (line.tag == 'N' && !f[7].empty() && is(line, 7, 8)) {
                fileSystem.tryRemoveFile(at(f[7]));
            }
        }
    } else {
        for (uint64_t i = 0; i < journal.lines.size(); i++) {
            const Line& line = journal.lines[i];
            if (line.tag != 'A') {
                continue;
            }
            std::vector<const Line*> sources;
            for (uint64_t j = i + 1; j < journal.lines.size() && journal.lines[j].tag == 'S'; j++) {
                sources.push_back(&journal.lines[j]);
            }
            const auto& f = line.fields;
            const uint64_t sizeBefore = numberOf(f[4]);
            // The file the request appended to, however it is named now: at its name, opened without following a
            // link, or not at all.
            if (!is(line, 0, 1)) {
                continue;
            }
            try {
                auto file = fileSystem.openFile(at(f[0]), OPEN_READ | OPEN_WRITE | OPEN_NO_FOLLOW);
                FileIdentity opened;
                if (!fileSystem.identify(*file, opened) || !opened.sameFile(recorded(line, 1)) ||
                    static_cast<uint64_t>(opened.size) < sizeBefore) {
                    continue;
                }
                const uint64_t size = static_cast<uint64_t>(opened.size);
                bool known = true;
                const uint64_t own =
                    size > sizeBefore
                        ? requestsBytes(fileSystem, directory, *file, sizeBefore, size, f[5], sources, known)
                        : 0;
                if (known && own == 0 && size > sizeBefore &&
                    !requestsRowsFollow(fileSystem, directory, *file, sizeBefore, size, f[5], sources)) {
                    // None of the request's rows reached the file: what follows is another program's, and stays.
                    // At its size, the file gives back the room set aside for the rows.
                    fileSystem.truncate(*file, static_cast<int64_t>(size));
                    continue;
                }
                if (!known || own < size - sizeBefore) {
                    if (failed.empty()) {
                        failed = " \"" + at(f[0]) + "\" holds bytes after the rows the killed process was appending "
                                 "from byte " + std::to_string(sizeBefore) + " on, which it did not write; the file "
                                 "is left as it is and the journal \"" + path + "\" stays until it is removed";
                    }
                    continue;
                }
                // At its size before too: that gives back the room set aside for the rows.
                fileSystem.truncate(*file, static_cast<int64_t>(sizeBefore));
            } catch (const GenericException& error) {
                if (failed.empty()) {
                    failed = error.what();
                }
            }
        }
        for (auto line = journal.lines.rbegin(); line != journal.lines.rend(); ++line) {
            const auto& f = line->fields;
            if (line->tag == 'E') {
                // The earlier file goes back only to a free name: a file the user put there since stays.
                if (is(*line, 1, 2)) {
                    FileIdentity there;
                    if (identityAt(f[0], there)) {
                        warnKept(f[0], f[1]);
                    } else {
                        step(fileSystem.tryMoveFileNoReplace(at(f[1]), at(f[0])));
                    }
                }
                continue;
            }
            if (line->tag != 'N') {
                continue;
            }
            // The target holds the request's new file only while it is the very file placed, unchanged.
            FileIdentity there;
            const bool targetThere = identityAt(f[1], there);
            const bool placed = targetThere && there.sameFile(recorded(*line, 2)) &&
                                there.size == int64_t(numberOf(f[5])) && there.modified == int64_t(numberOf(f[6]));
            if (f[7].empty()) {
                if (placed) {
                    step(fileSystem.tryRemoveFile(at(f[1])));
                }
                continue;
            }
            if (!is(*line, 7, 8)) {
                continue;
            }
            if (placed) {
                // The replaced file's second name goes back over the new file.
                step(fileSystem.tryMoveFile(at(f[7]), at(f[1])));
            } else if (targetThere && there.sameFile(recorded(*line, 8))) {
                // Not moved yet: the target still is the replaced file, which only loses its second name.
                step(fileSystem.tryRemoveFile(at(f[7])));
            } else if (!targetThere) {
                // Where the folder's file system links files, the replaced file got its second name by a link and
                // the target named it until the new file was moved over it: a missing target is one the user
                // removed since, and stays removed. Only where it cannot link was the file moved aside.
                if (linksFiles(at(f[7]))) {
                    log_message("WARNING", "Warning: \"%s\" was removed since a killed process placed output in "
                                           "\"%s\"; it is not put back, and the earlier file stays as \"%s\"",
                                at(f[1]).c_str(), directory.c_str(), at(f[7]).c_str());
                } else {
                    step(fileSystem.tryMoveFileNoReplace(at(f[7]), at(f[1])));
                }
            } else {
                warnKept(f[1], f[7]);
            }
        }
        if (!failed.empty()) {
            ErrorHandler::errorGeneric("Could not take back the output a killed process was placing in \"" +
                                       directory + "\":" + failed);
        }
    }
    for (const Line& line : journal.lines) {
        if (line.tag == 'T' && is(line, 0, 1)) {
            fileSystem.tryRemoveFile(at(line.fields[0]));
        }
    }
    const int removed = fileSystem.tryRemoveFile(path);
    return removed == ENOENT ? 0 : removed;
}

} // namespace zelkor
