// Rows killed appends left among another program's lines: recorded, taken out later, or made line feeds in place.
#include "storage/files/killed_rows.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <zlib.h>

#include "core/error_handler.hpp"
#include "core/string_util.hpp"
#include "storage/files/placing_journal.hpp"
#include "storage/files/placing_journal_text.hpp"

namespace zelkor {

using namespace placing_text;

namespace {

// Block size of the moves and sums over a file's bytes.
constexpr uint64_t BLOCK = 1 << 20;

// The record's lines, each field "<byte count>:<bytes> ":
//   D device inode birth                      first: the folder the record was written for
//   K name device inode birth size            a file holding a killed append's rows, which held `size` bytes before
//   R start end checksum sure                 bytes [start, end) of the file of the K line before, with their CRC-32;
//                                             `sure` 0 for bytes the killed process may have written
//   M start end                               last of its K line's: a take-out of its R lines moves bytes
//                                             [start, end) of the file (Entry::takingOut)
constexpr const char* HEADER = "zelkordb killed rows 1\n";
constexpr const char* KIND = "zelkordb killed rows";

} // namespace

int beginAloneSoon(FileSystem& fileSystem, FileHandle& handle) {
    constexpr int ATTEMPTS = 20;
    int error = fileSystem.beginAlone(handle);
    for (int attempt = 1; attempt < ATTEMPTS && error == EAGAIN; attempt++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        error = fileSystem.beginAlone(handle);
    }
    return error;
}

namespace {

int64_t nowMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Half the time the system gives a holder once another open of its file waits, in milliseconds, as set now.
int64_t halfBreakMilliseconds() {
    int64_t seconds = 45;
    if (FILE* file = std::fopen("/proc/sys/fs/lease-break-time", "re")) {
        long long read = 0;
        if (std::fscanf(file, "%lld", &read) == 1 && read >= 0) {
            seconds = read;
        }
        std::fclose(file);
    }
    return seconds * 1000 / 2;
}

} // namespace

AloneHold::AloneHold(FileSystem& fileSystem, FileHandle& handle, bool already, bool take)
    : fileSystem(fileSystem), handle(handle) {
    if (already && fileSystem.aloneWaitedFor(handle)) {
        fileSystem.endAlone(handle);
        already = false;
    }
    error_ = already ? 0 : take ? beginAloneSoon(fileSystem, handle) : ENOSYS;
    held = error_ == 0;
    takenAt = nowMilliseconds();
    halfBreakAtTake = held ? halfBreakMilliseconds() : 0;
}

// A lease that an open has waited for is being broken, or was broken and is gone: either way it is no longer the
// write lease that was taken, however short the system's break time. One whose look the system refuses is trusted
// as it was before such looks, for half of that time from when it was taken.
bool AloneHold::covers() const {
    if (!had()) {
        return false;
    }
    const int look = fileSystem.lookAtAlone(handle);
    return look == 0 || (look != EAGAIN && withinHalfBreak());
}

// An open that waits gets in once the system's break time has gone by from the moment it began to wait, which is
// after the hold was taken: half of the shorter of the times set then and now, from when it was taken, stays under
// it (the system counts with the one set when the wait began).
bool AloneHold::coversPastWaiters() const {
    return had() && (fileSystem.lookAtAlone(handle) == 0 || withinHalfBreak());
}

bool AloneHold::withinHalfBreak() const {
    return nowMilliseconds() - takenAt < std::min(halfBreakAtTake, halfBreakMilliseconds());
}

void AloneHold::end() {
    if (held) {
        fileSystem.endAlone(handle);
        held = false;
    }
}

std::vector<ByteRange> removeRanges(FileSystem& fileSystem, FileHandle& handle, const std::vector<ByteRange>& ranges,
                                    uint64_t size, AloneHold& hold, char* buffer, uint64_t capacity,
                                    const std::function<void()>& beforeMove, bool pastWaiters) {
    const auto holds = [&] { return pastWaiters ? hold.coversPastWaiters() : hold.unwaited(); };
    if (ranges.empty()) {
        return {};
    }
    // Positioned writes land where they say only on a file not opened to append.
    fileSystem.setAppending(handle, false);
    // Stopped before the step the hold may no longer cover: [to, from) holds bytes moved already (or the range's
    // own), and the ranges after the i-th stand where they were. A block ends anywhere in a line: the bytes moved
    // last, [to - reach, to), are also still at [from - reach, from), so a range of as many bytes that starts at any
    // of them leaves the same file once taken out, and the one that starts at a line keeps every line whole where
    // it is made line feeds.
    const auto left = [&](uint64_t i, uint64_t to, uint64_t from) {
        std::vector<ByteRange> rest;
        if (to < from) {
            const uint64_t reach = std::min(from - to, from - ranges[i].end);
            uint64_t start = to - reach;
            for (uint64_t end = to; end > to - reach;) {
                const uint64_t count = std::min(capacity, end - (to - reach));
                fileSystem.read(handle, buffer, static_cast<int64_t>(count), end - count);
                const char* lineFeed = static_cast<const char*>(memrchr(buffer, '\n', count));
                if (lineFeed != nullptr) {
                    start = end - count + static_cast<uint64_t>(lineFeed - buffer) + 1;
                    break;
                }
                end -= count;
            }
            rest.push_back({start, start + (from - to)});
        }
        for (uint64_t j = i + 1; j < ranges.size(); j++) {
            if (!rest.empty() && rest.back().end == ranges[j].start) {
                rest.back().end = ranges[j].end;
            } else {
                rest.push_back(ranges[j]);
            }
        }
        return rest;
    };
    uint64_t to = ranges.front().start;
    bool recorded = false;
    for (uint64_t i = 0; i < ranges.size(); i++) {
        const uint64_t keptEnd = i + 1 < ranges.size() ? ranges[i + 1].start : size;
        for (uint64_t from = ranges[i].end; from < keptEnd;) {
            if (!holds()) {
                return left(i, to, from);
            }
            const uint64_t count = std::min(capacity, keptEnd - from);
            if (!recorded) {
                beforeMove();
                recorded = true;
                // Recording took time under the hold.
                if (!holds()) {
                    return left(i, to, from);
                }
            }
            fileSystem.read(handle, buffer, static_cast<int64_t>(count), from);
            fileSystem.write(handle, buffer, static_cast<int64_t>(count), to);
            from += count;
            to += count;
        }
    }
    // One step: while the hold covers it, no other program's byte can stand past `size`.
    if (!(pastWaiters ? hold.coversPastWaiters() : hold.covers())) {
        return {{to, size}};
    }
    fileSystem.truncate(handle, static_cast<int64_t>(to));
    fileSystem.fileSync(handle);
    return {};
}

std::vector<ByteRange> removeRanges(FileSystem& fileSystem, FileHandle& handle, const std::vector<ByteRange>& ranges,
                                    uint64_t size, AloneHold& hold, const std::function<void()>& beforeMove) {
    std::vector<char> buffer(BLOCK);
    return removeRanges(fileSystem, handle, ranges, size, hold, buffer.data(), buffer.size(), beforeMove);
}

std::string spansOf(const std::vector<ByteRange>& ranges) {
    std::string text;
    for (const ByteRange& range : ranges) {
        text += std::string(text.empty() ? "" : ", ") + std::to_string(range.start) + " to " +
                std::to_string(range.end);
    }
    return text;
}

namespace {

// Block size of the looks and overwrites of blankRanges: each block is looked at again right before it is
// overwritten, so the smaller, the less another program's bytes could go unseen.
constexpr uint64_t BLANK_BLOCK = 1 << 16;

bool lineFeedsOnly(const char* bytes, uint64_t count) {
    return std::all_of(bytes, bytes + count, [](char byte) { return byte == '\n'; });
}

} // namespace

std::vector<ByteRange> blankRanges(FileSystem& fileSystem, FileHandle& handle,
                                   const std::vector<KilledRows::Range>& ranges, bool readable) {
    std::vector<ByteRange> left;
    if (ranges.empty()) {
        return left;
    }
    // Positioned writes land where they say only on a file not opened to append; one the system keeps appending
    // (an append-only file) would get the line feeds at its end instead.
    if (fileSystem.setAppending(handle, false) == EPERM) {
        for (const KilledRows::Range& range : ranges) {
            left.push_back(range.bytes);
        }
        return left;
    }
    std::vector<char> block(BLANK_BLOCK);
    const std::vector<char> feeds(BLANK_BLOCK, '\n');
    const int64_t size = fileSystem.getFileSize(handle);
    for (const KilledRows::Range& range : ranges) {
        const ByteRange bytes = range.bytes;
        if (bytes.end <= bytes.start) {
            continue;
        }
        if (size < 0 || bytes.end > static_cast<uint64_t>(size)) {
            left.push_back(bytes);
            continue;
        }
        // The whole range first, against its sum, each block's sum kept for the look right before its overwrite.
        std::vector<uint32_t> sums;
        if (readable) {
            uint32_t sum = crcOf(nullptr, 0);
            bool fed = true;
            for (uint64_t at = bytes.start; at < bytes.end; at += BLANK_BLOCK) {
                const uint64_t count = std::min(BLANK_BLOCK, bytes.end - at);
                fileSystem.read(handle, block.data(), static_cast<int64_t>(count), at);
                sums.push_back(crcOf(block.data(), count));
                sum = crcOf(block.data(), count, sum);
                fed = fed && lineFeedsOnly(block.data(), count);
            }
            if (fed) {
                continue;
            }
            if (sum != range.checksum) {
                left.push_back(bytes);
                continue;
            }
        }
        uint64_t i = 0;
        for (uint64_t at = bytes.start; at < bytes.end; at += BLANK_BLOCK, i++) {
            const uint64_t count = std::min(BLANK_BLOCK, bytes.end - at);
            if (readable) {
                fileSystem.read(handle, block.data(), static_cast<int64_t>(count), at);
                if (crcOf(block.data(), count) != sums[i]) {
                    // Written since the look: what stands there from here on is another program's.
                    left.push_back({at, bytes.end});
                    break;
                }
            }
            fileSystem.write(handle, feeds.data(), static_cast<int64_t>(count), at);
        }
    }
    fileSystem.fileSync(handle);
    return left;
}

void unmarkFile(FileSystem& fileSystem, FileHandle& handle, const std::string& directory) {
    std::string marked;
    if (fileSystem.tryReadMark(handle, marked) != 0) {
        return;
    }
    const auto slash = marked.rfind('/');
    if (slash != std::string::npos && marked.substr(0, slash == 0 ? 1 : slash) == fileSystem.resolvePath(directory)) {
        fileSystem.tryRemoveMark(handle);
    }
}

uint32_t rangeChecksum(FileSystem& fileSystem, FileHandle& handle, ByteRange range) {
    std::vector<char> buffer(std::min<uint64_t>(BLOCK, range.end - range.start));
    uLong sum = crc32(0L, Z_NULL, 0);
    for (uint64_t at = range.start; at < range.end;) {
        const uint64_t count = std::min<uint64_t>(buffer.size(), range.end - at);
        fileSystem.read(handle, buffer.data(), static_cast<int64_t>(count), at);
        sum = crc32(sum, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(count));
        at += count;
    }
    return static_cast<uint32_t>(sum);
}

uint32_t crcOf(const char* bytes, uint64_t count, uint32_t sum) {
    uLong carried = sum;
    for (uint64_t done = 0; done < count;) {
        const uint64_t block = std::min<uint64_t>(count - done, BLOCK);
        carried = crc32(carried, reinterpret_cast<const Bytef*>(bytes + done), static_cast<uInt>(block));
        done += block;
    }
    return static_cast<uint32_t>(carried);
}

std::string KilledRows::ownName() { return recordName(PREFIX, FileSystem::currentUser()); }

namespace {

// Whether the file at `path` is this user's own regular file: the older name's record then was written by an older
// engine of this user, and goes once the record is kept under this user's name.
bool ownFileAt(FileSystem& fileSystem, const std::string& path) {
    FileIdentity found;
    return fileSystem.identify(path, found) && found.type == FileType::FILE_REGULAR &&
           found.owner == FileSystem::currentUser();
}

std::vector<KilledRows::Entry> readAt(FileSystem& fileSystem, const std::string& directory, const std::string& path);

// Where this user's record is kept in `directory`: at ownName, unless something that is not this user's own file
// stands there (another user's, in a folder whose sticky bit keeps it there), then beside it at a name no one could
// have foreseen, the one kept before where there is one. `found`: whether a record of this user's is there.
std::string ownPathIn(FileSystem& fileSystem, const std::string& directory, bool& found) {
    const std::string path = FileSystem::joinPath(directory, KilledRows::ownName());
    FileIdentity there;
    found = fileSystem.identify(path, there);
    if (!found || (there.type == FileType::FILE_REGULAR && there.owner == FileSystem::currentUser())) {
        return path;
    }
    const std::vector<std::string> kept =
        unforeseenOwnRecords(fileSystem, directory, KilledRows::PREFIX, "zelkordb killed rows");
    found = !kept.empty();
    return found ? kept.front()
                 : FileSystem::joinPath(directory, unforeseenName(KilledRows::PREFIX, FileSystem::currentUser()));
}

} // namespace

bool KilledRows::standsIn(FileSystem& fileSystem, const std::string& directory) {
    FileIdentity found;
    return fileSystem.identify(FileSystem::joinPath(directory, ownName()), found) ||
           fileSystem.identify(FileSystem::joinPath(directory, NAME), found);
}

std::vector<KilledRows::Entry> KilledRows::read(FileSystem& fileSystem, const std::string& directory) {
    // Another user's file at this user's name is no record of theirs, and decides nothing.
    bool found = false;
    const std::string own = ownPathIn(fileSystem, directory, found);
    std::vector<Entry> entries = found ? readAt(fileSystem, directory, own) : std::vector<Entry>();
    // Another user's at the older name, where a sticky bit keeps them off the files of others, is the caller's to
    // decide about; any other is read (and refused where it is not this user's).
    if (PlacingJournal::othersInStickyFolder(fileSystem, directory, NAME) == UINT64_MAX) {
        for (Entry& entry : readAt(fileSystem, directory, FileSystem::joinPath(directory, NAME))) {
            if (std::none_of(entries.begin(), entries.end(),
                             [&](const Entry& other) { return other.file.sameFile(entry.file); })) {
                entries.push_back(std::move(entry));
            }
        }
    }
    return entries;
}

namespace {

std::vector<KilledRows::Entry> readAt(FileSystem& fileSystem, const std::string& directory, const std::string& path) {
    using Entry = KilledRows::Entry;
    std::string text;
    if (!readTrusted(fileSystem, directory, path, KIND, std::strlen(HEADER), "record of killed appends' rows",
                     "record", text)) {
        return {};
    }
    const auto refuse = [&] {
        refuseRecord("record of killed appends' rows", path, directory, "it is not in the form of this engine's records",
                     "; remove it once you know no engine process was killed appending to a file there");
    };
    if (text.compare(0, std::strlen(HEADER), HEADER) != 0) {
        refuse();
    }
    std::vector<Entry> entries;
    uint64_t at = std::strlen(HEADER);
    Line line;
    if (!readLine(text, at, 3, line)) {
        refuse();
    }
    while (at < text.size()) {
        const char tag = text[at];
        if (!readLine(text, at, tag == 'K' ? 5 : tag == 'M' ? 2 : 4, line)) {
            refuse();
        }
        const auto& f = line.fields;
        if (line.tag == 'K' && insideName(f[0]) && f[0].find('/') == std::string::npos &&
            std::all_of(f.begin() + 1, f.end(), isNumber)) {
            Entry entry;
            entry.name = f[0];
            entry.file = recorded(line, 1);
            entry.sizeBefore = numberOf(f[4]);
            entries.push_back(std::move(entry));
        } else if (line.tag == 'M' && !entries.empty() && std::all_of(f.begin(), f.end(), isNumber) &&
                   entries.back().takingOut.end == 0 && numberOf(f[0]) >= entries.back().sizeBefore &&
                   numberOf(f[0]) < numberOf(f[1])) {
            entries.back().takingOut = {numberOf(f[0]), numberOf(f[1])};
        } else if (line.tag == 'R' && !entries.empty() && entries.back().takingOut.end == 0 && std::all_of(f.begin(), f.end(), isNumber) &&
                   numberOf(f[0]) >= entries.back().sizeBefore && numberOf(f[0]) < numberOf(f[1]) && numberOf(f[2]) <= UINT32_MAX && numberOf(f[3]) <= 1 &&
                   (entries.back().ranges.empty() || entries.back().ranges.back().bytes.end <= numberOf(f[0]))) {
            entries.back().ranges.push_back({{numberOf(f[0]), numberOf(f[1])},
                                             static_cast<uint32_t>(numberOf(f[2])),
                                             numberOf(f[3]) == 1});
        } else {
            refuse();
        }
    }
    return entries;
}

} // namespace

void KilledRows::write(FileSystem& fileSystem, const std::string& directory, const std::vector<Entry>& entries) {
    bool found = false;
    const std::string path = ownPathIn(fileSystem, directory, found);
    const std::string older = FileSystem::joinPath(directory, NAME);
    // The entries of this user's record at the older name are among `entries` (read gave them): it goes once they
    // are kept under this user's name.
    const auto removeOlder = [&] {
        if (ownFileAt(fileSystem, older)) {
            fileSystem.tryRemoveFile(older);
        }
    };
    if (entries.empty()) {
        if (found) {
            fileSystem.tryRemoveFile(path);
        }
        removeOlder();
        return;
    }
    std::string text = HEADER;
    if (!folderLine(fileSystem, directory, text)) {
        ErrorHandler::errorGeneric("Could not keep the record of killed appends' rows in \"" + directory +
                                   "\":" + std::strerror(ENOENT));
    }
    for (const Entry& entry : entries) {
        text += "K ";
        field(text, entry.name);
        identityFields(text, entry.file);
        number(text, entry.sizeBefore);
        text += '\n';
        for (const Range& range : entry.ranges) {
            text += "R ";
            number(text, range.bytes.start);
            number(text, range.bytes.end);
            number(text, range.checksum);
            number(text, range.sure ? 1 : 0);
            text += '\n';
        }
        if (entry.takingOut.end > entry.takingOut.start) {
            text += "M ";
            number(text, entry.takingOut.start);
            number(text, entry.takingOut.end);
            text += '\n';
        }
    }
    // Whole, under a hidden name first, then over the record that stood there (read and trusted by the caller).
    const std::string written = FileSystem::joinPath(directory, ".zelkordb-killed-rows." + StringUtils::getUUID() +
                                                                    ".tmp");
    int error = 0;
    try {
        // Writable by this user alone, whatever the umask, as a journal is.
        auto handle =
            fileSystem.openFile(written, OPEN_WRITE | OPEN_CREATE_TRUNCATE | OPEN_NO_FOLLOW | OPEN_OWNER_ONLY);
        fileSystem.writeAll(*handle, text.data(), text.size());
        fileSystem.fileSync(*handle);
    } catch (...) {
        fileSystem.tryRemoveFile(written);
        throw;
    }
    error = fileSystem.tryMoveFile(written, path);
    if (error != 0) {
        fileSystem.tryRemoveFile(written);
        ErrorHandler::errorGeneric("Could not keep the record of killed appends' rows in \"" + directory +
                                   "\":" + std::strerror(error));
    }
    removeOlder();
}

std::string KilledRows::refusal(const std::string& directory, const Entry& entry, const std::string& why) {
    std::string sure;
    std::string maybe;
    for (const Range& range : entry.ranges) {
        std::string& list = range.sure ? sure : maybe;
        list += std::string(list.empty() ? "" : ", ") + std::to_string(range.bytes.start) + " to " +
                std::to_string(range.bytes.end);
    }
    const std::string path = FileSystem::joinPath(directory, entry.name);
    return "The file \"" + path + "\" holds rows of a process killed while it appended them, which the engine does "
           "not take out " +
           (why.empty() ? "while another program may append to the file (it has the file open, or its lines follow a "
                          "row the kill cut short)"
                        : why) +
           ": they are " +
           (sure.empty() ? "at most the bytes from " + maybe + ", where the bytes it wrote could not be told from "
                                                              "another program's lines"
                         : "the bytes from " + sure) +
           (sure.empty() || maybe.empty() ? std::string()
                                          : "; it was writing more when it was killed, at most the bytes from " + maybe) +
           " (from each first byte, counted from 0, up to each last one, not included); cut them out and the file is "
           "read and appended to again (the README's \"Rows a killed append left\" shows how); the other files in \"" +
           directory + "\" are not affected";
}

std::string KilledRows::cutShortRefusal(const std::string& directory, const Entry& entry) {
    std::string rows;
    for (const Range& range : entry.ranges) {
        rows += std::string(rows.empty() ? "" : ", ") + std::to_string(range.bytes.start) + " to " +
                std::to_string(range.bytes.end);
    }
    const std::string path = FileSystem::joinPath(directory, entry.name);
    return "The file \"" + path + "\" holds rows of a process killed while it appended them, and a take-out of them "
           "was cut short there: the lines after those rows (the bytes from " + rows + " then) were being moved down over "
           "them, in the bytes from " + std::to_string(entry.takingOut.start) + " to " +
           std::to_string(entry.takingOut.end) + " (the first counted from 0, the last not included), so the first of "
           "those lines may be in the file twice, moved and still at their old place, and where the moved ones end "
           "cannot be told; the engine does "
           "not read or append to the file: restore it from a copy, or cut out by hand, from byte " +
           std::to_string(entry.takingOut.start) + " on, the lines that are there twice and what is left of those "
           "rows; written as a new file moved over it, it is read again; written in place, remove \"" +
           FileSystem::joinPath(directory, ownName()) + "\" then (the killed rows of any other file it names are read as "
           "rows once it is gone); the other files in \"" + directory + "\" are not affected";
}

bool KilledRows::settle(FileSystem& fileSystem, const std::string& directory, Entry& entry, FileHandle& file,
                        const std::function<void()>& record) {
    FileIdentity now;
    if (!fileSystem.identify(file, now) || !now.sameFile(entry.file)) {
        return true;
    }
    const int locked = fileSystem.tryLockFile(file, true);
    if (locked == EAGAIN) {
        throw FileLockBusy{file.path, true};
    }
    // Whatever the file holds now, the lines a cut-short move left twice cannot be told from the user's own.
    if (entry.takingOut.end > entry.takingOut.start) {
        ErrorHandler::errorGeneric(cutShortRefusal(directory, entry));
    }
    bool sure = true;
    for (const Range& range : entry.ranges) {
        sure = sure && range.sure;
    }
    // Rows are cut only under the hold, and what decides the cut is looked at under it: no other program can append
    // or write the file in place from before the first look until the file is cut. Without it, or once another open
    // waits for it, no byte outside the rows changes and the file keeps its length: the rows become line feeds.
    AloneHold hold(fileSystem, file, false, sure);
    const auto size = static_cast<uint64_t>(std::max<int64_t>(fileSystem.getFileSize(file), 0));
    std::vector<ByteRange> cut;
    for (const Range& range : entry.ranges) {
        // The user cut them out, or wrote the file anew: what stands there is theirs.
        if (range.bytes.end > size || rangeChecksum(fileSystem, file, range.bytes) != range.checksum) {
            hold.end();
            unmarkFile(fileSystem, file, directory);
            return true;
        }
        cut.push_back(range.bytes);
    }
    // Where a write the kill cut short ends cannot be told: neither a cut nor line feeds could keep to its bytes.
    if (!sure) {
        ErrorHandler::errorGeneric(refusal(directory, entry,
                                           "while other bytes follow a write the kill cut short (another program's "
                                           "lines, or the very bytes that write would have put there), so that where "
                                           "that write ends cannot be told"));
    }
    if (hold.covers()) {
        const std::vector<ByteRange> left = removeRanges(fileSystem, file, cut, size, hold, [&] {
            entry.takingOut = {cut.front().start, size};
            record();
        });
        if (left.empty()) {
            hold.end();
            unmarkFile(fileSystem, file, directory);
            return true;
        }
        // Stopped half way (another open of the file waits): what is left (the rows not reached, and the bytes
        // moved from) is recorded as it is now, then made line feeds.
        entry = of(fileSystem, file, entry.name, entry.sizeBefore, left);
        record();
    }
    hold.end();
    const std::vector<ByteRange> kept = blankRanges(fileSystem, file, entry.ranges);
    if (!kept.empty()) {
        log_message("WARNING",
                    "Warning: \"%s\" was written in place by another program where rows of a process killed while "
                    "it appended them stood; the bytes from %s (each end not included) are left as they are",
                    FileSystem::joinPath(directory, entry.name).c_str(), spansOf(kept).c_str());
    }
    unmarkFile(fileSystem, file, directory);
    return true;
}

void KilledRows::forget(FileSystem& fileSystem, const std::string& directory, const FileIdentity& file) {
    std::vector<Entry> entries = read(fileSystem, directory);
    const uint64_t before = entries.size();
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const Entry& other) { return other.file.sameFile(file); }),
                  entries.end());
    if (entries.size() != before) {
        write(fileSystem, directory, entries);
    }
}

bool KilledRows::takingOutOf(FileSystem& fileSystem, const std::string& directory, const FileIdentity& file) {
    if (!standsIn(fileSystem, directory)) {
        return false;
    }
    const std::vector<Entry> entries = read(fileSystem, directory);
    return std::any_of(entries.begin(), entries.end(), [&](const Entry& entry) {
        return entry.file.sameFile(file) && entry.takingOut.end > entry.takingOut.start;
    });
}

void KilledRows::keep(FileSystem& fileSystem, const std::string& directory, const Entry& entry) {
    std::vector<Entry> entries = read(fileSystem, directory);
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const Entry& other) { return other.file.sameFile(entry.file); }),
                  entries.end());
    entries.push_back(entry);
    write(fileSystem, directory, entries);
}

KilledRows::Entry KilledRows::of(FileSystem& fileSystem, FileHandle& handle, const std::string& name,
                                 uint64_t sizeBefore, const std::vector<ByteRange>& ranges) {
    Entry entry;
    entry.name = name;
    fileSystem.identify(handle, entry.file);
    entry.sizeBefore = sizeBefore;
    for (const ByteRange& range : ranges) {
        entry.ranges.push_back({range, rangeChecksum(fileSystem, handle, range), true});
    }
    return entry;
}

std::vector<std::string> KilledRows::namedAmong(FileSystem& fileSystem, const std::string& directory,
                                                const std::vector<std::string>& files) {
    const std::vector<Entry> entries = read(fileSystem, directory);
    std::vector<std::string> named;
    for (const std::string& path : files) {
        FileIdentity identity;
        if (!entries.empty() && fileSystem.identify(path, identity, true) &&
            std::any_of(entries.begin(), entries.end(),
                        [&](const Entry& entry) { return identity.sameFile(entry.file); })) {
            named.push_back(path);
        }
    }
    return named;
}

void KilledRows::settleAmong(FileSystem& fileSystem, const std::string& directory,
                             const std::vector<std::string>& files) {
    std::vector<Entry> entries = read(fileSystem, directory);
    if (entries.empty()) {
        return;
    }
    const uint64_t before = entries.size();
    bool renamed = false;
    // An entry whose file is in the folder under another name now (the user renamed it) names it there; one whose
    // file is not in the folder (replaced, removed: its rows went with it; moved out) is done with.
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](Entry& entry) {
                                     FileIdentity there;
                                     if (fileSystem.identify(FileSystem::joinPath(directory, entry.name), there) &&
                                         there.sameFile(entry.file)) {
                                         return false;
                                     }
                                     const std::string now = nameNowOf(fileSystem, directory, entry.file);
                                     if (now.empty()) {
                                         log_message("WARNING",
                                                     "Warning: \"%s\", which holds rows of a process killed while it "
                                                     "appended them, is no longer in \"%s\" (removed, or moved out of "
                                                     "it); moved, it keeps those rows",
                                                     FileSystem::joinPath(directory, entry.name).c_str(),
                                                     directory.c_str());
                                         return true;
                                     }
                                     entry.name = now;
                                     renamed = true;
                                     return false;
                                 }),
                  entries.end());
    for (const std::string& path : files) {
        FileIdentity identity;
        if (!fileSystem.identify(path, identity, true)) {
            continue;
        }
        for (auto entry = entries.begin(); entry != entries.end();) {
            if (!identity.sameFile(entry->file)) {
                ++entry;
                continue;
            }
            bool gone = true;
            try {
                // Opened by the entry's own name, the file itself: `path` may be a link.
                const std::string own = FileSystem::joinPath(directory, entry->name);
                auto file = fileSystem.openFile(own, OPEN_READ | OPEN_WRITE | OPEN_NO_FOLLOW);
                gone = settle(fileSystem, directory, *entry, *file, [&] { write(fileSystem, directory, entries); });
            } catch (const GenericException&) {
                if (entries.size() != before || renamed) {
                    write(fileSystem, directory, entries);
                }
                throw;
            }
            entry = gone ? entries.erase(entry) : entry + 1;
        }
    }
    if (entries.size() != before || renamed) {
        write(fileSystem, directory, entries);
    }
}

} // namespace zelkor
