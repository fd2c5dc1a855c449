// The text of the engine's records: their fields and lines written and read, the names and owners of records, and
// the refusals of records this engine does not act on, with the ways out they give.
#include "storage/files/placing_journal_text.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>
#include <string>
#include <vector>
#include <sys/stat.h>

#include "core/error_handler.hpp"
#include "core/string_util.hpp"
#include "core/utf8proc_wrapper.hpp"
#include "storage/files/placing_journal.hpp"

namespace zelkor {

namespace placing_text {

void field(std::string& text, const std::string& value) {
    text += std::to_string(value.size());
    text += ':';
    text += value;
    text += ' ';
}

void number(std::string& text, uint64_t value) { field(text, std::to_string(value)); }

void identityFields(std::string& text, const FileIdentity& identity) {
    number(text, identity.device);
    number(text, identity.inode);
    number(text, static_cast<uint64_t>(identity.birth));
}

bool folderLine(FileSystem& fileSystem, const std::string& directory, std::string& text) {
    FileIdentity place;
    if (!fileSystem.identify(directory, place, true)) {
        return false;
    }
    text += "D ";
    identityFields(text, place);
    text += '\n';
    return true;
}

bool isNumber(const std::string& text) {
    return !text.empty() && text.size() <= 19 &&
           std::all_of(text.begin(), text.end(), [](char c) { return StringUtils::characterIsDigit(c); });
}

uint64_t numberOf(const std::string& text) { return std::stoull(text); }

std::string nameNowOf(FileSystem& fileSystem, const std::string& directory, const FileIdentity& identity) {
    std::string found;
    fileSystem.listFiles(directory, [&](const std::string& name, bool isDirectory) {
        FileIdentity there;
        if (found.empty() && !isDirectory && fileSystem.identify(FileSystem::joinPath(directory, name), there) &&
            there.sameFile(identity)) {
            found = name;
        }
    });
    return found;
}

FileIdentity recorded(const Line& line, uint64_t at) {
    FileIdentity identity;
    identity.device = numberOf(line.fields[at]);
    identity.inode = numberOf(line.fields[at + 1]);
    identity.birth = static_cast<int64_t>(numberOf(line.fields[at + 2]));
    return identity;
}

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

bool readLine(const std::string& text, uint64_t& at, int count, Line& line) {
    uint64_t next = at;
    if (count <= 0 || next + 1 >= text.size() || text[next + 1] != ' ') {
        return false;
    }
    line = {text[next], {}};
    next += 2;
    for (int i = 0; i < count; i++) {
        const auto colon = text.find(':', next);
        if (colon == std::string::npos || colon - next > 18 || !isNumber(text.substr(next, colon - next))) {
            return false;
        }
        const uint64_t length = numberOf(text.substr(next, colon - next));
        if (length > text.size() || colon + 1 + length + 1 > text.size() || text[colon + 1 + length] != ' ') {
            return false;
        }
        line.fields.push_back(text.substr(colon + 1, length));
        next = colon + 1 + length + 1;
    }
    if (next >= text.size() || text[next] != '\n') {
        return false;
    }
    at = next + 1;
    return true;
}

void refuseRecord(const std::string& what, const std::string& path, const std::string& directory,
                  const std::string& why, const std::string& tail) {
    ErrorHandler::errorGeneric("The " + what + " \"" + path + "\" is not acted on: " + why + "; nothing in \"" +
                               directory + "\" is changed" + tail);
}

std::string partOfAnOutput() {
    return ", as the folder may hold part of an output: the earlier files the killed process set aside are there as "
           "\".<name>.<uuid>.old\", the new ones it had not moved into place as \".<uuid>_<n>.tmp\" (beside a single "
           "file, \".<name>.<uuid>.tmp\"); put the one you want in place by hand (each \".<name>.<uuid>.old\" back "
           "as <name>, or each new file as <uuid>_<n> with its extension), remove the other hidden files, and remove "
           "the journal to read it";
}

std::string userNamed(uint64_t user) {
    struct passwd entry;
    struct passwd* found = nullptr;
    char buffer[4096];
    const bool named = getpwuid_r(static_cast<uid_t>(user), &entry, buffer, sizeof(buffer), &found) == 0 && found;
    return std::to_string(user) + (named ? std::string(" (") + found->pw_name + ")" : std::string());
}

bool mayRemoveFrom(const std::string& directory, uint64_t owner) {
    struct stat folder;
    if (::stat(directory.c_str(), &folder) != 0) {
        return false;
    }
    const uint64_t user = FileSystem::currentUser();
    if (::faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        if (errno == EACCES || errno == EPERM || errno == EROFS) {
            return false;
        }
        // Not to be asked (a file system or sandbox that refuses the call): the folder's mode bits tell, a group's
        // as the process's own group.
        const mode_t bits = user == folder.st_uid                          ? (S_IWUSR | S_IXUSR)
                            : static_cast<gid_t>(getegid()) == folder.st_gid ? (S_IWGRP | S_IXGRP)
                                                                             : (S_IWOTH | S_IXOTH);
        if (user != 0 && (folder.st_mode & bits) != bits) {
            return false;
        }
    }
    return (folder.st_mode & S_ISVTX) == 0 || user == 0 || owner == user || folder.st_uid == user;
}

std::string othersRecordWayOut(const std::string& directory, const std::string& path, uint64_t owner,
                               const std::string& settles) {
    const std::string ask = "ask user " + userNamed(owner) + " to read \"" + directory + "\" (which " + settles + ")";
    if (mayRemoveFrom(directory, owner)) {
        return "; you may remove it, as you may change the folder: " + ask + ", or remove it (`rm '" + path +
               "'`), which leaves what their killed request left there as it is, or write in a folder of your own";
    }
    struct stat folder;
    if (::stat(directory.c_str(), &folder) == 0 && (folder.st_mode & S_ISVTX) != 0) {
        return "; the folder's sticky bit lets only user " + userNamed(owner) + " or the folder's owner remove it: " +
               "ask them to read \"" + directory + "\" (which " + settles + ") or to remove it, or write in a " +
               "folder of your own";
    }
    return "; you may not change the folder, so only user " + userNamed(owner) + " or the folder's owner can remove " +
           "it: " + ask + " or to remove it, or write in a folder of your own";
}

std::string recordName(const char* prefix, uint64_t user) {
    return std::string(prefix) + "." + std::to_string(user) + ".tmp";
}

uint64_t recordUser(const char* prefix, const std::string& name) {
    const uint64_t start = std::strlen(prefix) + 1;
    if (name.size() <= start + 4 || name.compare(0, start - 1, prefix) != 0 || name[start - 1] != '.' ||
        name.compare(name.size() - 4, 4, ".tmp") != 0) {
        return UINT64_MAX;
    }
    std::string user = name.substr(start, name.size() - 4 - start);
    // Or the name a record is given where something stands at that one: "<prefix>.<user>.<random>.tmp".
    const auto dot = user.find('.');
    if (dot != std::string::npos) {
        const std::string random = user.substr(dot + 1);
        if (random.size() != RANDOM_PART_LENGTH || !std::all_of(random.begin(), random.end(), [](char c) {
                return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
            })) {
            return UINT64_MAX;
        }
        user.resize(dot);
    }
    return isNumber(user) && user.size() < 11 && (user == "0" || user[0] != '0') ? numberOf(user) : UINT64_MAX;
}

void refuseOthersRecord(const std::string& directory, const std::string& path, uint64_t owner, bool journal,
                        bool reading) {
    const std::string noun = journal ? "journal" : "record";
    refuseRecord(
        journal ? "placing journal" : "record of killed appends' rows", path, directory,
        "it belongs to user " + std::to_string(owner) + ", and the engine acts only on the " + noun +
            "s of the user it runs as (" + std::to_string(FileSystem::currentUser()) + ")" +
            (journal && reading ? unreadableJournal(path) : std::string()),
        othersRecordWayOut(directory, path, owner,
                           journal ? "takes their placing back" : "takes out the rows their killed appends left"));
}

std::string othersFileWayOut(const std::string& path, uint64_t owner) {
    const auto slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    struct stat folder;
    if (::stat(directory.c_str(), &folder) != 0 || (folder.st_mode & S_ISVTX) == 0 ||
        mayRemoveFrom(directory, owner)) {
        return std::string();
    }
    return ": \"" + path + "\" belongs to user " + userNamed(owner) + ", and the sticky bit of \"" + directory +
           "\" lets only that user, the folder's owner or root replace or remove it; ask user " + userNamed(owner) +
           " to remove it, or write in a folder of your own";
}

std::string octalMode(uint32_t mode) {
    char octal[8];
    std::snprintf(octal, sizeof(octal), "%04o", mode & 07777);
    return octal;
}

std::string unreadableJournal(const std::string& path) {
    struct stat found;
    if (::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) == 0 || errno != EACCES ||
        ::lstat(path.c_str(), &found) != 0) {
        return std::string();
    }
    return "; its mode (" + octalMode(found.st_mode) + ") does not let you read it, so the folder cannot be read " +
           "as their last finished request left it";
}

std::string writableByOthers(uint32_t mode, const std::string& noun) {
    return "its mode (" + octalMode(mode) + ") lets other users write it, so another user may have written it, and " +
           "the engine acts only on " + noun + "s that no other user could have written";
}

std::string removeOnceNoKill(const std::string& path, const std::string& directory) {
    return ": remove it (`rm '" + path + "'`) once you know no engine process of yours was killed placing output "
           "in \"" + directory + "\", which leaves what a killed request left there as it is";
}

bool readTrusted(FileSystem& fileSystem, const std::string& directory, const std::string& path, const char* kind,
                 uint64_t headerBytes, const std::string& what, const std::string& noun, std::string& text,
                 uint64_t owner) {
    if (owner == UINT64_MAX) {
        owner = FileSystem::currentUser();
    }
    const auto refuse = [&](const std::string& why, const std::string& tail = std::string()) {
        refuseRecord(what, path, directory, why, tail);
    };
    FileIdentity found;
    if (!fileSystem.identify(path, found)) {
        return false;
    }
    const std::string settles =
        noun == "journal" ? "takes their placing back" : "takes out the rows their killed appends left";
    if (found.type == FileType::FILE_LINK) {
        refuse("it is a symbolic link, and the engine writes its " + noun + "s as files",
               found.owner == FileSystem::currentUser() ? std::string()
                                                        : othersRecordWayOut(directory, path, found.owner, settles));
    }
    if (found.type != FileType::FILE_REGULAR) {
        return false;
    }
    if (found.owner != owner) {
        refuse("it belongs to user " + std::to_string(found.owner) + ", and the engine acts only on the " + noun +
                   "s of the user it runs as (" + std::to_string(FileSystem::currentUser()) + ")",
               othersRecordWayOut(directory, path, found.owner, settles));
    }
    // The engine makes its records writable by their owner alone: one that another user may write (made so by
    // hand, or by an engine that gave it the umask's rights) may hold what that user wrote there.
    if ((found.mode & (S_IWGRP | S_IWOTH)) != 0) {
        refuse(writableByOthers(found.mode, noun), removeOnceNoKill(path, directory));
    }
    // More names than one are no reason to refuse: a snapshot by hard links (cp -al, rsnapshot) gives every file of
    // the folder a second name, this record's too. Its folder line ties it to this folder and its owner to this
    // user, so by another name in another folder it is refused there; here the take-back renames and removes names
    // of this folder only, and the one change another name sees, the killed rows cut off an appended file, leaves
    // that file as the last finished request left it.
    if (static_cast<uint64_t>(found.size) > PlacingJournal::MAXIMUM_BYTES) {
        refuse("it holds " + std::to_string(found.size) + " bytes, more than any " + noun + " the engine writes");
    }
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
    if (text.compare(0, std::strlen(kind), kind) != 0) {
        return false;
    }
    // The folder first: a record of another folder is refused before its lines, which take several times its bytes
    // once parsed, are held.
    uint64_t at = headerBytes;
    Line place;
    // The journals of version 2 had no birth times: the folder's is then 0, which any folder of its inode has.
    const bool placed = headerBytes > 0 && headerBytes <= text.size() && text[headerBytes - 1] == '\n' &&
                        (readLine(text, at, 3, place) || (readLine(text, at, 2, place) && (place.fields.push_back("0"), true)));
    if (!placed || place.tag != 'D') {
        refuse("it is not in the form of this engine's " + noun + "s");
    }
    FileIdentity here;
    const auto& f = place.fields;
    // A folder restored from a backup holds copies of the files a killed process left, not those files: acting on
    // them could leave part of an output to be read as a whole one. The user decides, and the message says how.
    // What a record of killed appends' rows copied with its folder names is not known to be there.
    const std::string restoredTail =
        noun == "journal" ? partOfAnOutput()
                          : ", as files it names may hold rows a killed append left: look at the bytes it names in "
                            "each, cut out those that are such rows, and remove it to read them";
    if (!isNumber(f[0]) || !isNumber(f[1]) || !isNumber(f[2]) || !fileSystem.identify(directory, here, true) ||
        here.device != numberOf(f[0]) || here.inode != numberOf(f[1])) {
        refuse("it was written for another folder (device " + shown(f[0]) + ", inode " + shown(f[1]) +
                   "), and this engine takes back a placing only in the folder it was made in: a copy of a folder (a "
                   "backup restored, an archive unpacked) holds copies of its files, not the files a killed process "
                   "left",
               restoredTail);
    }
    if (!here.sameFile(recorded(place, 0))) {
        // A folder removed and made anew (as restoring a backup does) may get the inode of the one removed.
        refuse("it was written for a folder made at " + shownTime(recorded(place, 0).birth) + ", and \"" + directory +
                   "\", which has that folder's device and inode, was made at " + shownTime(here.birth) +
                   " (a folder made anew, as restoring a backup makes it), so its files are not those the killed "
                   "process left",
               restoredTail);
    }
    return true;
}

std::string lastPiece(const std::string& name) {
    const auto slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

std::string parentOf(const std::string& name) {
    const auto slash = name.rfind('/');
    return slash == std::string::npos ? std::string() : name.substr(0, slash);
}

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
        const auto equals = piece.find('=');
        if (equals == std::string::npos || equals == 0) {
            return false;
        }
        start = slash + 1;
    }
}

} // namespace placing_text

} // namespace zelkor
