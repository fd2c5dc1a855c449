// The take-back of a placing a killed request left: its moves put back, its appends' rows taken out.
#include "storage/files/placing_journal.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <string>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>

#include "core/error_handler.hpp"
#include "core/string_util.hpp"
#include "storage/files/killed_rows.hpp"
#include "storage/files/output_files_internal.hpp"
#include "storage/files/placing_journal_text.hpp"

namespace zelkor {

using namespace placing_text;

namespace {

// Block size of the comparison of appended bytes.
constexpr uint64_t COMPARE_BLOCK = 1 << 16;

// Whether a file of time `copy` may be a copy of one of time `original`: copies keep the time to the nanosecond, or
// (an archive's) to the second.
bool sameTimeAsCopied(int64_t copy, int64_t original) {
    return copy == original || copy == original - original % 1000000000;
}

// Whether the file `line` recorded at its field `identity` stands at the name of its field `name`.
bool standsAtName(FileSystem& fileSystem, const std::string& directory, const Line& line, uint64_t name,
                  uint64_t identity) {
    FileIdentity there;
    return fileSystem.identify(FileSystem::joinPath(directory, line.fields[name]), there) &&
           there.sameFile(recorded(line, identity));
}

// What an append meant to put onto its file, in order: the separator, then the bytes of each source past its header.
// A source that is not the file the journal recorded (gone, or another file) leaves every byte from it on unknown.
class AppendedBytes {
public:
    AppendedBytes(FileSystem& fileSystem, const std::string& directory, std::string separator,
                  const std::vector<const Line*>& sources)
        : fileSystem(fileSystem), separator(std::move(separator)), known(this->separator.size()) {
        for (const Line* source : sources) {
            const std::string path = FileSystem::joinPath(directory, source->fields[0]);
            FileIdentity identity;
            if (!fileSystem.identify(path, identity) || identity.type != FileType::FILE_REGULAR ||
                !identity.sameFile(recorded(*source, 1))) {
                complete = false;
                break;
            }
            Part part;
            part.file = fileSystem.openFile(path, OPEN_READ | OPEN_NO_FOLLOW);
            part.from = numberOf(source->fields[4]);
            const auto size = static_cast<uint64_t>(std::max<int64_t>(fileSystem.getFileSize(*part.file), 0));
            part.length = size > part.from ? size - part.from : 0;
            known += part.length;
            parts.push_back(std::move(part));
        }
    }

    // How many of the bytes are known: all of them where `complete`.
    uint64_t knownBytes() const { return known; }
    bool isComplete() const { return complete; }

    // Bytes [offset, offset + count) into `out`: they must be known.
    void read(uint64_t offset, uint64_t count, char* out) {
        while (count > 0 && offset < separator.size()) {
            *out++ = separator[offset++];
            count--;
        }
        uint64_t start = separator.size();
        for (Part& part : parts) {
            if (count == 0) {
                return;
            }
            if (offset < start + part.length) {
                const uint64_t within = offset - start;
                const uint64_t take = std::min(count, part.length - within);
                fileSystem.read(*part.file, out, static_cast<int64_t>(take), part.from + within);
                out += take;
                offset += take;
                count -= take;
            }
            start += part.length;
        }
    }

private:
    struct Part {
        std::unique_ptr<FileHandle> file;
        uint64_t from = 0;
        uint64_t length = 0;
    };
    FileSystem& fileSystem;
    std::string separator;
    std::vector<Part> parts;
    uint64_t known;
    bool complete = true;
};

// How many bytes of `file` from `at` on (before `end`) are the appended bytes from `offset` on, at most `limit`
// of them; only known bytes are compared.
uint64_t matching(FileSystem& fileSystem, FileHandle& file, uint64_t at, uint64_t end, AppendedBytes& bytes,
                  uint64_t offset, uint64_t limit) {
    if (offset >= bytes.knownBytes() || at >= end) {
        return 0;
    }
    limit = std::min({limit, end - at, bytes.knownBytes() - offset});
    std::vector<char> have(COMPARE_BLOCK), want(COMPARE_BLOCK);
    uint64_t done = 0;
    while (done < limit) {
        const uint64_t block = std::min(COMPARE_BLOCK, limit - done);
        fileSystem.read(file, have.data(), static_cast<int64_t>(block), at + done);
        bytes.read(offset + done, block, want.data());
        const auto differs = std::mismatch(have.data(), have.data() + block, want.data()).first;
        done += static_cast<uint64_t>(differs - have.data());
        if (differs != have.data() + block) {
            break;
        }
    }
    return done;
}

std::vector<uint64_t> lengthsOf(const std::string& text) {
    std::vector<uint64_t> lengths;
    for (uint64_t start = 0; start < text.size();) {
        const auto comma = text.find(',', start);
        lengths.push_back(numberOf(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
        start = comma == std::string::npos ? text.size() : comma + 1;
    }
    return lengths;
}

std::string notWhatWasLeft(FileSystem& fileSystem, const std::string& directory, const std::string& path,
                           const JournalText& journal) {
    const auto at = [&](const std::string& name) { return FileSystem::joinPath(directory, name); };
    const std::string copied = " (another inode or birth time, as a copy has)";
    std::vector<std::string> others;
    std::set<std::string> named;
    uint64_t found = 0;
    std::string replaced;
    // A replacing move swaps the new file with the one it replaces, then removes the name that swap gave the
    // replaced file (the new file's hidden one), and its undo swaps them back: killed in between, the new file's
    // hidden name holds the replaced file, or the replaced file's hidden name the new one.
    std::vector<std::pair<std::string, FileIdentity>> swapped;
    for (const Line& line : journal.lines) {
        if (line.tag == 'N' && !line.fields[7].empty()) {
            swapped.emplace_back(line.fields[0], recorded(line, 8));
            swapped.emplace_back(line.fields[7], recorded(line, 2));
        }
    }
    // The file recorded at `identity` of `line` at its hidden name `name`: 1 found, 0 nothing there, -1 another file.
    const auto hidden = [&](const Line& line, uint64_t name, uint64_t identity, const std::string& what) {
        FileIdentity there;
        if (!fileSystem.identify(at(line.fields[name]), there)) {
            return 0;
        }
        const bool swappedThere = std::any_of(swapped.begin(), swapped.end(), [&](const auto& entry) {
            return entry.first == line.fields[name] && there.sameFile(entry.second);
        });
        if (there.sameFile(recorded(line, identity)) || swappedThere) {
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
                if (sameTimeAsCopied(there.modified, static_cast<int64_t>(numberOf(f[6]))) &&
                    named.insert(f[1]).second) {
                    others.push_back("\"" + at(f[1]) + "\" is another file than " + what +
                                     ", with its size and time (a copy of it, as restoring a backup makes)");
                }
            }
            break;
        }
        case 'A': {
            // Renamed in the folder since, it is still the file the killed process left; but not beside a copy of it
            // at its name (its size and time), as restoring a backup over the folder makes, keeping the files it
            // replaces under other names.
            FileIdentity renamed;
            const bool named = fileSystem.identify(at(f[0]), there);
            if (!(named && there.sameFile(recorded(line, 1)))) {
                const std::string now = nameNowOf(fileSystem, directory, recorded(line, 1));
                if (!now.empty() && fileSystem.identify(at(now), renamed) &&
                    !(named && there.size == renamed.size && sameTimeAsCopied(there.modified, renamed.modified))) {
                    found++;
                    break;
                }
            }
            visible(line, 0, 1, -1, "the one the killed process appended to", there);
            break;
        }
        case 'S':
        case 'T':
            hidden(line, 0, 1, "the one the killed process wrote there");
            break;
        default:
            break;
        }
    }
    const std::string left = "; nothing in \"" + directory + "\" is changed" + partOfAnOutput();
    if (!others.empty()) {
        return "The placing journal \"" + path + "\" is not acted on: " + others.front() +
               (others.size() > 1 ? ", as are " + std::to_string(others.size() - 1) + " more of the files it names"
                                  : std::string()) +
               left;
    }
    // A committed journal's take-back removes only files it finds as it recorded them, and reads nothing as one
    // output: a file saved at a name since is the user's, read as it is. So is the target of a journal of one move
    // (a swap's record), which no other file of the output can be read beside.
    const auto tagged = [&](char tag) {
        return std::count_if(journal.lines.begin(), journal.lines.end(),
                             [&](const Line& line) { return line.tag == tag; });
    };
    const bool oneMove = tagged('N') == 1 && tagged('E') == 0 && tagged('A') == 0;
    if (found == 0 && !replaced.empty() && !journal.committed && !oneMove) {
        return "The placing journal \"" + path + "\" is not acted on: none of the files it names is there as the "
               "killed process left it, and " + replaced + left;
    }
    return std::string();
}

// Bytes [range) of the file and the appended bytes from `offset` on: ranges of one append that touch join.
void addRange(std::vector<ByteRange>& ranges, ByteRange range) {
    if (!ranges.empty() && ranges.back().end == range.start) {
        ranges.back().end = range.end;
    } else {
        ranges.push_back(range);
    }
}

// Where the write a killed request was making stands in `file`, when it did not land right after the one before:
// each write lands whole at the end of the file, so it starts a line, after other programs' lines. The first line
// start in [from, size) that holds its bytes up to the file's end or its own: `sure`. Where one holds only a part of
// them (its first row at least), the write may have been cut short by the kill there: that part, not `sure`. Empty
// where it landed nowhere.
ByteRange findWrite(FileSystem& fileSystem, FileHandle& file, uint64_t from, uint64_t size, AppendedBytes& bytes,
                    uint64_t offset, uint64_t length, bool& sure) {
    sure = true;
    if (offset >= bytes.knownBytes() || from >= size) {
        return {};
    }
    char first;
    bytes.read(offset, 1, &first);
    // The write's first row: a part as long as it is a part of the write that another program's line cannot be.
    uint64_t firstRow = 0;
    {
        std::vector<char> head(std::min<uint64_t>({length, bytes.knownBytes() - offset, COMPARE_BLOCK}));
        bytes.read(offset, head.size(), head.data());
        const auto lineFeed = std::find(head.begin(), head.end(), '\n');
        firstRow = static_cast<uint64_t>(lineFeed - head.begin()) + (lineFeed == head.end() ? 0 : 1);
    }
    ByteRange part{};
    std::vector<char> block(COMPARE_BLOCK);
    for (uint64_t at = from; at < size;) {
        const uint64_t count = std::min<uint64_t>(block.size(), size - at);
        fileSystem.read(file, block.data(), static_cast<int64_t>(count), at);
        for (uint64_t i = 0; i < count; i++) {
            const uint64_t position = at + i + 1;
            if (block[i] != '\n' || position >= size) {
                continue;
            }
            const uint64_t whole = std::min(length, size - position);
            // A cheap look at the first byte before the comparison.
            char there;
            if (i + 1 < count) {
                there = block[i + 1];
            } else {
                fileSystem.read(file, &there, 1, position);
            }
            if (there != first) {
                continue;
            }
            const uint64_t matched = matching(fileSystem, file, position, size, bytes, offset, whole);
            if (matched == whole) {
                return {position, position + matched};
            }
            if (part.end == part.start && matched >= firstRow) {
                part = {position, position + matched};
            }
        }
        at += count;
    }
    sure = part.end == part.start;
    return part;
}

// Takes back what a killed request appended onto the file of the A line `line`, from the record of each of its
// writes (`writes`, the journal's W lines of it, in order): the bytes the request wrote go, every other byte stays.
// A file that is not as the killed request left it (written anew, touched or cut since) stays as the user put it,
// with a warning. The request's bytes are taken out only under an AloneHold taken before the file is looked at, so
// that no line can land or be written in place from the look until the cut; where the system gives no hold (for
// whatever reason), they become line feeds in place, the file's length and every other byte as they are. Where the
// kill cut a write short with other bytes after it, the rows stay and go to `kept`, which refuses the file until
// they are gone.
// Raises FileLockBusy while another open file holds the file's lock (an engine read through another name).
void takeBackAppend(FileSystem& fileSystem, const std::string& directory, const Line& line,
                    const std::vector<const Line*>& sources, const std::vector<const Line*>& writes,
                    std::vector<KilledRows::Entry>& kept, std::string& failed) {
    const auto& f = line.fields;
    std::string name = f[0];
    if (!standsAtName(fileSystem, directory, line, 0, 1)) {
        name = nameNowOf(fileSystem, directory, recorded(line, 1));
        if (name.empty()) {
            // Removed, or moved out of the folder, where no one finds it by this journal.
            log_message("WARNING",
                        "Warning: \"%s\", which a process was killed appending rows to, is no longer in \"%s\" "
                        "(removed, or moved out of it); moved, it keeps the rows that process appended",
                        FileSystem::joinPath(directory, f[0]).c_str(), directory.c_str());
            return;
        }
    }
    const std::string path = FileSystem::joinPath(directory, name);
    const uint64_t before = numberOf(f[4]);
    const auto leftAsItIs = [&] {
        log_message("WARNING",
                    "Warning: \"%s\" was changed since a process was killed appending rows to it; it is left as it is",
                    path.c_str());
    };
    // The file the request appended to, at the name it has now, opened without following a link.
    auto file = fileSystem.openFile(path, OPEN_READ | OPEN_WRITE | OPEN_NO_FOLLOW);
    FileIdentity opened;
    if (!fileSystem.identify(*file, opened) || !opened.sameFile(recorded(line, 1))) {
        return;
    }
    if (fileSystem.tryLockFile(*file, true) == EAGAIN) {
        throw FileLockBusy{path, true};
    }
    // The file's mark leads an access by another name to this journal: it goes once this take-back is done with the
    // file, and stays while the journal does, or the record of rows kept.
    struct Unmark {
        FileSystem& fileSystem;
        FileHandle& file;
        const std::string& directory;
        bool keep = false;
        const int raised = std::uncaught_exceptions();
        ~Unmark() {
            if (!keep && std::uncaught_exceptions() == raised) {
                unmarkFile(fileSystem, file, directory);
            }
        }
    } unmark{fileSystem, *file, directory};
    // A take-out of these rows was cut short, by a kill or a failed write: the record refuses the file, which stays
    // as it is.
    if (KilledRows::takingOutOf(fileSystem, directory, opened)) {
        unmark.keep = true;
        return;
    }
    // Bytes are cut only under the hold, and everything that decides a cut (the file's length, where the request's
    // bytes stand, that they are still its bytes) is looked at under it: from the first look until the cut, no other
    // program appends or writes the file in place. Without it nothing is cut or moved.
    AloneHold hold(fileSystem, *file);
    fileSystem.identify(*file, opened);
    const auto size = static_cast<uint64_t>(std::max<int64_t>(opened.size, 0));
    if (size < before) {
        leftAsItIs();
        return;
    }
    AppendedBytes bytes(fileSystem, directory, f[5], sources);
    std::vector<uint64_t> pieces = lengthsOf(f[6]);
    if (pieces.empty() && writes.empty()) {
        // A journal of the version before, which recorded no writes: the rows are known by their bytes alone, as one
        // write that may have landed after other programs' lines.
        if (!bytes.isComplete()) {
            unmark.keep = true;
            failed = " \"" + path + "\" may hold rows the killed process was appending from byte " +
                     std::to_string(before) + " on, and the files that tell them are gone; the file is left as it "
                     "is and the journal stays until it is removed";
            return;
        }
        if (bytes.knownBytes() > 0) {
            pieces.push_back(bytes.knownBytes());
        }
    }
    uint64_t total = 0;
    for (const uint64_t piece : pieces) {
        total += piece;
    }
    // The writes recorded: each still the request's bytes, or the file was written anew since.
    std::vector<ByteRange> ours;
    // Where each range of `ours` starts in the appended bytes.
    std::vector<uint64_t> oursFrom;
    const auto addOurs = [&](ByteRange range, uint64_t from) {
        if (ours.empty() || ours.back().end != range.start) {
            oursFrom.push_back(from);
        }
        addRange(ours, range);
    };
    uint64_t covered = 0;
    uint64_t last = before;
    int64_t lastModified = -1;
    // A write was under way when the process was killed where the last record is the one made before it (P): of
    // `underWay` bytes, landing at `underWayAt` where that was known (-1: not). The journals of the version before
    // recorded no writes: their one write may have been, anywhere.
    uint64_t underWay = f[6].empty() && pieces.size() == 1 ? pieces.front() : 0;
    int64_t underWayAt = -1;
    for (const Line* write : writes) {
        if (write->tag == 'P') {
            underWay = numberOf(write->fields[1]);
            underWayAt = write->fields[2].empty() ? -1 : static_cast<int64_t>(numberOf(write->fields[2]));
            continue;
        }
        underWay = 0;
        const uint64_t start = numberOf(write->fields[1]);
        const uint64_t end = numberOf(write->fields[2]);
        if (start < last || end > size || covered + (end - start) > total) {
            leftAsItIs();
            return;
        }
        if (covered + (end - start) <= bytes.knownBytes() &&
            matching(fileSystem, *file, start, end, bytes, covered, end - start) != end - start) {
            leftAsItIs();
            return;
        }
        if (end > start) {
            addOurs({start, end}, covered);
        }
        covered += end - start;
        last = end;
        lastModified = static_cast<int64_t>(numberOf(write->fields[3]));
    }
    // The write the request was making when it was killed, if any. Alone, it landed right after the one before; else
    // perhaps after other programs' lines.
    ByteRange flight{};
    bool sureFlight = true;
    // Found after other programs' lines, not where the request's bytes ended.
    bool apart = false;
    if (underWay > 0 && covered < total) {
        const uint64_t length = std::min(underWay, total - covered);
        // Where it landed, when that is known: alone, after every byte written before it.
        const uint64_t from = underWayAt >= 0 ? std::max(last, static_cast<uint64_t>(underWayAt)) : last;
        if (covered >= bytes.knownBytes() && size > from) {
            // Its bytes are not known: whatever follows may be them.
            flight = {from, size};
            sureFlight = false;
        } else {
            const uint64_t matched = from < size ? matching(fileSystem, *file, from, size, bytes, covered, length) : 0;
            if (matched > 0) {
                flight = {from, from + matched};
                sureFlight = from + matched == size || matched == length;
            } else if (underWayAt < 0) {
                flight = findWrite(fileSystem, *file, last, size, bytes, covered, length, sureFlight);
                apart = true;
            }
        }
    }
    const uint64_t flightLength = flight.end - flight.start;
    const uint64_t oursEnd = flightLength > 0 ? flight.end : last;
    // What follows the request's bytes is no other program's where it is what the request's next writes, which it
    // never made, would have put there: the user wrote the file anew with what it should hold.
    if (sureFlight && size > oursEnd && covered + flightLength < total) {
        const uint64_t next = covered + flightLength;
        const uint64_t rest = std::min(size - oursEnd, total - next);
        if (matching(fileSystem, *file, oursEnd, size, bytes, next, rest) == rest) {
            leftAsItIs();
            return;
        }
    }
    // Ending where the request's last write left it, the file holds that write's time too, or it was changed since;
    // after a write under way it holds a later time at least (a copy restored with its earlier time does not). A
    // write under way of which nothing landed may have moved the time all the same (a write sets it before its
    // bytes, and a kill then ends it with none): the time tells nothing there.
    if (!ours.empty() && ((flightLength == 0 && size == last && underWay == 0 && opened.modified != lastModified) ||
                          (flightLength > 0 && opened.modified < lastModified))) {
        leftAsItIs();
        return;
    }
    if (flightLength > 0 && sureFlight && (flight.end < size || apart)) {
        // A kill stops a write before its first byte or at any page start inside it (the system copies a write page
        // by page, looking for a fatal signal before each), and another program's bytes from there on may be the
        // very ones the write would have put there (a line that begins with the "0" the request's next row began
        // with, the rows it would have written appended again): with other bytes after it, a write under way that
        // matches whole is the request's at most. So is one found after another program's lines, ending the file:
        // that program appended after the request's last write, and its last line may be the very bytes.
        sureFlight = false;
    }
    if (flightLength > 0 && sureFlight) {
        addOurs(flight, covered);
    }
    if (ours.empty() && flightLength == 0) {
        // Nothing of the request's rows reached the file: at its size, it gives back the room set aside for them.
        // Only under the hold: without it a line may land between the look at the size and the cut.
        if (size == before && hold.covers()) {
            fileSystem.truncate(*file, static_cast<int64_t>(size));
        }
        return;
    }
    const bool onlyOurs = sureFlight && ours.size() == 1 && ours.front().start == before && ours.front().end == size;
    // The sums of the request's rows: of the bytes the request wrote, where they are known, so that a look after
    // another program wrote them anew in place never takes its bytes for the request's. Bytes of sources gone since
    // are known only by what the file holds.
    const auto sumOf = [&](ByteRange range, uint64_t from) {
        if (from + (range.end - range.start) > bytes.knownBytes()) {
            return rangeChecksum(fileSystem, *file, range);
        }
        std::vector<char> block(std::min<uint64_t>(COMPARE_BLOCK, range.end - range.start));
        uint32_t sum = crcOf(nullptr, 0);
        for (uint64_t done = 0; done < range.end - range.start;) {
            const uint64_t count = std::min<uint64_t>(block.size(), range.end - range.start - done);
            bytes.read(from + done, count, block.data());
            sum = crcOf(block.data(), count, sum);
            done += count;
        }
        return sum;
    };
    // Ranges of the file made line feeds in place, where it is not had alone: no other byte changes, nor its length.
    const auto blank = [&](const std::vector<KilledRows::Range>& ranges) {
        const std::vector<ByteRange> kept = blankRanges(fileSystem, *file, ranges);
        if (!kept.empty()) {
            log_message("WARNING",
                        "Warning: \"%s\" was written in place by another program where rows of a process killed while "
                        "it appended them stood; the bytes from %s (each end not included) are left as they are",
                        path.c_str(), spansOf(kept).c_str());
        }
    };
    if (sureFlight && hold.covers()) {
        if (onlyOurs) {
            // The request's own tail, as looked at under the hold: one step, which the hold covers.
            fileSystem.truncate(*file, static_cast<int64_t>(before));
            return;
        }
        bool recorded = false;
        const std::vector<ByteRange> left = removeRanges(fileSystem, *file, ours, size, hold, [&] {
            KilledRows::Entry moving;
            moving.name = name;
            moving.file = opened;
            moving.sizeBefore = before;
            for (const ByteRange& range : ours) {
                moving.ranges.push_back({range, 0, true});
            }
            moving.takingOut = {ours.front().start, size};
            KilledRows::keep(fileSystem, directory, moving);
            recorded = true;
        });
        if (left.empty()) {
            if (recorded) {
                KilledRows::forget(fileSystem, directory, opened);
            }
            return;
        }
        // Stopped half way (another open of the file waits): what is left (the rows not reached, and the bytes moved
        // from, which stand at their new places too) is recorded as it is now, then made line feeds; killed in
        // between, the next access finds the record.
        KilledRows::Entry entry = KilledRows::of(fileSystem, *file, name, before, left);
        KilledRows::keep(fileSystem, directory, entry);
        hold.end();
        blank(entry.ranges);
        KilledRows::forget(fileSystem, directory, opened);
        return;
    }
    hold.end();
    KilledRows::Entry entry;
    entry.name = name;
    entry.file = opened;
    entry.sizeBefore = before;
    for (uint64_t i = 0; i < ours.size(); i++) {
        entry.ranges.push_back({ours[i], sumOf(ours[i], oursFrom[i]), true});
    }
    if (sureFlight) {
        // Not had alone (the system gives this user or this file system no hold, or another program has the file
        // open): the rows become line feeds in place, each block looked at right before.
        blank(entry.ranges);
        return;
    }
    // Where the write the kill cut short ends cannot be told: the rows stay, refused naming them.
    entry.ranges.push_back({flight, sumOf(flight, covered), false});
    std::sort(entry.ranges.begin(), entry.ranges.end(),
              [](const KilledRows::Range& a, const KilledRows::Range& b) { return a.bytes.start < b.bytes.start; });
    unmark.keep = true;
    kept.push_back(std::move(entry));
}

// Puts back what a kill cut short after a file another program renamed over a replaced target was met by the
// request under one of its hidden names: the swap of the new file with the target (the other program's file then
// under the new file's hidden name, the new file at the target), the swap back of an undo (the other program's
// file under the kept name, the earlier file at the target), or the second name that was to keep the earlier file
// (the other program's file at both names). The other program's file ends at the target alone, as the request
// left it before; each swap is looked at after it is made, and made again where it took another file still.
void settleSwapsCutShort(FileSystem& fileSystem, const std::string& directory, const JournalText& journal) {
    const auto at = [&](const std::string& name) { return FileSystem::joinPath(directory, name); };
    // Swaps the file at hidden name `name` back with the target where the target holds `ours` and the hidden name
    // another file; where the file system cannot swap, the folder stays as it is (and is refused).
    const auto swapBack = [&](const std::string& name, const std::string& target, const FileIdentity& ours,
                              const FileIdentity& alsoOurs) {
        FileIdentity hidden, there;
        if (!fileSystem.identify(at(name), hidden) || hidden.sameFile(ours) || hidden.sameFile(alsoOurs) ||
            !fileSystem.identify(at(target), there) || !there.sameFile(ours) || hidden.sameFile(there)) {
            return;
        }
        if (fileSystem.tryExchangeFiles(at(name), at(target)) != 0) {
            return;
        }
        FileIdentity taken;
        if (!(fileSystem.identify(at(name), taken) && taken.sameFile(ours))) {
            fileSystem.tryExchangeFiles(at(name), at(target));
        }
    };
    for (const Line& line : journal.lines) {
        const auto& f = line.fields;
        if (line.tag != 'N' || f[7].empty()) {
            continue;
        }
        const FileIdentity placed = recorded(line, 2);
        const FileIdentity earlier = recorded(line, 8);
        swapBack(f[0], f[1], placed, earlier);
        swapBack(f[7], f[1], earlier, placed);
        // The kept name is a second one of the file at the target (a link, never a file of its own): only it goes.
        // The link was made while the new file still waited at its hidden name, or unnamed; where that name holds
        // another file (a folder restored from copies, whose copied links join the same two names) nothing there
        // is the request's, and the refusal that follows changes nothing.
        FileIdentity kept, there, waiting;
        if (fileSystem.identify(at(f[7]), kept) && !kept.sameFile(earlier) && !kept.sameFile(placed) &&
            kept.links >= 2 && fileSystem.identify(at(f[1]), there) && there.sameFile(kept) &&
            (!fileSystem.identify(at(f[0]), waiting) || waiting.sameFile(placed))) {
            fileSystem.tryRemoveFile(at(f[7]));
        }
    }
}

// PlacingJournal::takeBack of the journal at `path`.
int takeBackAt(FileSystem& fileSystem, const std::string& directory, const std::string& path) {
    JournalText journal;
    if (!readTrustedJournal(fileSystem, directory, path, journal)) {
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
    // The mark of an appended file (of one name too: every append marks its file), under the file's lock: no live
    // append's then.
    const auto unmarkPlaced = [&](const std::string& file) {
        FileIdentity there;
        if (!fileSystem.identify(file, there)) {
            return;
        }
        std::unique_ptr<FileHandle> handle;
        try {
            handle = fileSystem.openFile(file, OPEN_READ | OPEN_NO_FOLLOW);
        } catch (const GenericException&) {
            return;
        }
        // Held exclusively by another (a program's lock, or an append by another name): left for a later access to
        // settle, as a take-back of what is placed waits for no one.
        if (fileSystem.tryLockFile(*handle, false) == 0) {
            unmarkFile(fileSystem, *handle, directory);
        }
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
    // Rows of killed appends that stay in their files until they can be taken out.
    std::vector<KilledRows::Entry> kept;
    const auto step = [&](int error) {
        if (error != 0 && error != ENOENT && failed.empty()) {
            failed = std::strerror(error);
        }
    };
    if (!journal.committed) {
        settleSwapsCutShort(fileSystem, directory, journal);
    }
    // Nothing is done where the files are not those the killed request left: a mix of copies read as one output
    // would be the worst outcome, and the user has to decide.
    const std::string notLeft = notWhatWasLeft(fileSystem, directory, path, journal);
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
            } else if (line.tag == 'A' && is(line, 0, 1)) {
                // Killed after it was placed, before it took its mark off.
                unmarkPlaced(at(f[0]));
            }
        }
    } else {
        uint64_t appends = 0;
        for (uint64_t i = 0; i < journal.lines.size(); i++) {
            const Line& line = journal.lines[i];
            if (line.tag != 'A') {
                continue;
            }
            std::vector<const Line*> sources;
            for (uint64_t j = i + 1; j < journal.lines.size() && journal.lines[j].tag == 'S'; j++) {
                sources.push_back(&journal.lines[j]);
            }
            std::vector<const Line*> writes;
            for (const Line& write : journal.writes) {
                if (numberOf(write.fields[0]) == appends) {
                    writes.push_back(&write);
                }
            }
            appends++;
            try {
                takeBackAppend(fileSystem, directory, line, sources, writes, kept, failed);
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
            // Killed between a swap and the removal of the name it left (see notWhatWasLeft): that name goes, the
            // file keeping the other.
            if (is(*line, 0, 8)) {
                step(fileSystem.tryRemoveFile(at(f[0])));
            }
            if (is(*line, 7, 2) && targetThere && there.sameFile(recorded(*line, 8))) {
                step(fileSystem.tryRemoveFile(at(f[7])));
                continue;
            }
            if (!is(*line, 7, 8)) {
                continue;
            }
            if (placed) {
                // The replaced file's second name goes back over the new file, only while the new file is there:
                // a file another program put there since stays, and so does the replaced file's hidden name.
                const int error = output_files::replaceIfStill(fileSystem, at(f[7]), at(f[1]), recorded(*line, 2));
                if (error == EEXIST) {
                    warnKept(f[1], f[7]);
                } else {
                    step(error);
                }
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
    if (!kept.empty()) {
        // Recorded before the journal goes: killed in between, the take-back finds the same rows again.
        std::vector<KilledRows::Entry> entries = KilledRows::read(fileSystem, directory);
        for (KilledRows::Entry& entry : kept) {
            entries.erase(std::remove_if(entries.begin(), entries.end(),
                                         [&](const KilledRows::Entry& other) { return other.file.sameFile(entry.file); }),
                          entries.end());
            entries.push_back(std::move(entry));
        }
        KilledRows::write(fileSystem, directory, entries);
    }
    // The journal goes before the request's hidden files: they tell its bytes from another program's, which a
    // take-back killed between the two would need again. Left without a journal, they are leftovers, which the
    // folder's next writer removes.
    const int removed = fileSystem.tryRemoveFile(path);
    for (const Line& line : journal.lines) {
        if ((removed == 0 || removed == ENOENT) && line.tag == 'T' && is(line, 0, 1)) {
            fileSystem.tryRemoveFile(at(line.fields[0]));
        }
    }
    return removed == ENOENT ? 0 : removed;
}

} // namespace

int PlacingJournal::takeBack(FileSystem& fileSystem, const std::string& directory) {
    // The older name's first, as an older engine of this user left it; another user's there, in a folder whose
    // sticky bit keeps them off the files of others, is the caller's to decide about.
    const int older = othersInStickyFolder(fileSystem, directory) == UINT64_MAX
                          ? takeBackAt(fileSystem, directory, FileSystem::joinPath(directory, NAME))
                          : 0;
    int own = 0;
    for (const std::string& path : ownJournalsIn(fileSystem, directory)) {
        const int removed = takeBackAt(fileSystem, directory, path);
        own = own != 0 ? own : removed;
    }
    return older != 0 ? older : own;
}

bool PlacingJournal::lastFinished(FileSystem& fileSystem, const std::string& directory, const std::string& path,
                                  uint64_t owner, EarlierFiles& into) {
    // Only a journal this user may read, and no one but its owner may write, tells what their request did.
    struct stat found;
    if (::lstat(path.c_str(), &found) != 0 || !S_ISREG(found.st_mode) || found.st_uid != owner ||
        (found.st_mode & (S_IWGRP | S_IWOTH)) != 0 || ::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) != 0) {
        return false;
    }
    JournalText journal;
    EarlierFiles earlier;
    try {
        UnreportedErrors quiet;
        if (!readTrustedJournal(fileSystem, directory, path, journal, owner)) {
            return false;
        }
    } catch (const GenericException&) {
        return false;
    }
    const auto at = [&](const std::string& name) { return FileSystem::joinPath(directory, name); };
    const auto is = [&](const Line& line, uint64_t name, uint64_t identity) {
        FileIdentity there;
        return fileSystem.identify(at(line.fields[name]), there) && there.sameFile(recorded(line, identity));
    };
    // The owner must have been able to make every change the journal tells of: in the folder, and to each file.
    if (!couldChange(owner, at("."), true)) {
        return false;
    }
    for (const Line& line : journal.lines) {
        const std::vector<uint64_t> names = line.tag == 'E'   ? std::vector<uint64_t>{0, 1}
                                            : line.tag == 'N' ? std::vector<uint64_t>{0, 1, 7}
                                            : line.tag == 'D' ? std::vector<uint64_t>{}
                                                              : std::vector<uint64_t>{0};
        for (const uint64_t name : names) {
            if (!line.fields[name].empty() && !couldChange(owner, at(line.fields[name]), true)) {
                return false;
            }
        }
    }
    // Committed, everything was in place: the take-back only removes what the output replaced.
    if (journal.committed) {
        return true;
    }
    for (const Line& line : journal.lines) {
        const auto& f = line.fields;
        FileIdentity there;
        if (line.tag == 'A') {
            // Appended to: read as it was before, every byte after those the file held then left out. A file renamed
            // or cut since is not the one the journal tells of.
            const uint64_t before = numberOf(f[4]);
            if (!fileSystem.identify(at(f[0]), there) || !there.sameFile(recorded(line, 1)) ||
                there.size < static_cast<int64_t>(before)) {
                return false;
            }
            earlier.cut.emplace_back(at(f[0]), before);
        } else if (line.tag == 'E') {
            // Set aside, its name left empty: read at that name from where it waits.
            if (!fileSystem.identify(at(f[0]), there) && is(line, 1, 2)) {
                earlier.instead.emplace_back(at(f[0]), at(f[1]));
            }
        } else if (line.tag == 'N' && fileSystem.identify(at(f[1]), there) && there.sameFile(recorded(line, 2))) {
            // The request's new file at its name: the file it replaced is read there, and a file that replaced
            // none is not read. Where the replaced one is not to be found, nothing tells what stood there.
            if (f[7].empty()) {
                earlier.leftOut.push_back(at(f[1]));
            } else if (is(line, 7, 8)) {
                earlier.instead.emplace_back(at(f[1]), at(f[7]));
            } else if (is(line, 0, 8)) {
                earlier.instead.emplace_back(at(f[1]), at(f[0]));
            } else {
                return false;
            }
        }
    }
    into.instead.insert(into.instead.end(), earlier.instead.begin(), earlier.instead.end());
    into.leftOut.insert(into.leftOut.end(), earlier.leftOut.begin(), earlier.leftOut.end());
    into.cut.insert(into.cut.end(), earlier.cut.begin(), earlier.cut.end());
    return true;
}

} // namespace zelkor
