// How the placing step looks at the rows its appends wrote onto existing files, and takes them back when a later call
// fails or the step ends without placing them.
#include "storage/files/output_placement.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/error_handler.hpp"
#include "storage/files/killed_rows.hpp"
#include "storage/files/output_files_internal.hpp"

namespace zelkor {

using namespace output_files;


template <class Visit>
bool OutputPlacement::walkLanded(InPlaceAppend& append, Visit visit) {
    FileSystem& fileSystem = *append.fileSystem;
    const uint64_t half = bufferSize / 2;
    char* expected = reinterpret_cast<char*>(buffer.get());
    uint64_t piece = 0;
    // How far into the piece's bytes (the separator first, where it has one).
    uint64_t into = 0;
    for (uint64_t range = 0; range < append.landed.size(); range++) {
        for (uint64_t at = append.landed[range].start; at < append.landed[range].end;) {
            if (piece == append.pieces.size()) {
                return false;
            }
            const InPlaceAppend::Piece& now = append.pieces[piece];
            const uint64_t prefix = now.separated ? append.separator.size() : 0;
            if (into == prefix + now.count) {
                piece++;
                into = 0;
                continue;
            }
            uint64_t count = std::min({half, append.landed[range].end - at, prefix + now.count - into});
            if (into < prefix) {
                count = std::min(count, prefix - into);
                std::memcpy(expected, append.separator.data() + into, count);
            } else {
                fileSystem.read(*append.inputs[now.input].first, expected, static_cast<int64_t>(count),
                                now.from + (into - prefix));
            }
            if (!visit(range, piece, at, static_cast<const char*>(expected), count)) {
                return false;
            }
            at += count;
            into += count;
        }
    }
    return true;
}

bool OutputPlacement::landedWhole(InPlaceAppend& append) {
    const int64_t size = append.fileSystem->getFileSize(*append.output);
    for (const ByteRange& range : append.landed) {
        if (size < 0 || range.end > static_cast<uint64_t>(size)) {
            return false;
        }
    }
    try {
        return landedAsWritten(append);
    } catch (const GenericException&) {
        // Cut shorter while it was looked at.
        return false;
    }
}

bool OutputPlacement::landedAsWritten(InPlaceAppend& append) {
    char* found = reinterpret_cast<char*>(buffer.get()) + bufferSize / 2;
    return walkLanded(append, [&](uint64_t, uint64_t, uint64_t at, const char* expected, uint64_t count) {
        append.fileSystem->read(*append.output, found, static_cast<int64_t>(count), at);
        return std::memcmp(expected, found, count) == 0;
    });
}

std::vector<ByteRange> OutputPlacement::standingWhole(InPlaceAppend& append, uint64_t size,
                                                      std::vector<ByteRange>& rewritten) {
    // Each write's bytes in each range it landed in (whole rows, but where a failure cut a write short), and whether
    // they still stand as it put them.
    struct Span {
        ByteRange bytes;
        bool whole;
    };
    std::vector<Span> spans;
    uint64_t lastRange = 0, lastPiece = 0;
    char* found = reinterpret_cast<char*>(buffer.get()) + bufferSize / 2;
    walkLanded(append, [&](uint64_t range, uint64_t piece, uint64_t at, const char* expected, uint64_t count) {
        if (spans.empty() || range != lastRange || piece != lastPiece) {
            spans.push_back({{at, at}, true});
            lastRange = range;
            lastPiece = piece;
        }
        Span& span = spans.back();
        span.bytes.end = at + count;
        if (span.whole) {
            try {
                span.whole = at + count <= size &&
                             (append.fileSystem->read(*append.output, found, static_cast<int64_t>(count), at),
                              std::memcmp(expected, found, count) == 0);
            } catch (const GenericException&) {
                span.whole = false;
            }
        }
        return true;
    });
    // What the file was cut to holds nothing of the request's past its end.
    std::vector<ByteRange> standing;
    for (const Span& span : spans) {
        if (span.whole) {
            standing.push_back(span.bytes);
        } else if (span.bytes.start < size) {
            const ByteRange inside{span.bytes.start, std::min(span.bytes.end, size)};
            if (!rewritten.empty() && rewritten.back().end == inside.start) {
                rewritten.back().end = inside.end;
            } else {
                rewritten.push_back(inside);
            }
        }
    }
    // A write after the file was cut may lie over one made before: of two that overlap, only the first in the file
    // is taken for the request's.
    std::sort(standing.begin(), standing.end(),
              [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
    std::vector<ByteRange> apart;
    for (const ByteRange& range : standing) {
        if (!apart.empty() && apart.back().end > range.start) {
            rewritten.push_back(range);
        } else if (!apart.empty() && apart.back().end == range.start) {
            apart.back().end = range.end;
        } else {
            apart.push_back(range);
        }
    }
    return apart;
}

std::vector<uint32_t> OutputPlacement::landedChecksums(InPlaceAppend& append) {
    std::vector<uint32_t> sums(append.landed.size(), crcOf(nullptr, 0));
    walkLanded(append, [&](uint64_t range, uint64_t, uint64_t, const char* bytes, uint64_t count) {
        sums[range] = crcOf(bytes, count, sums[range]);
        return true;
    });
    return sums;
}

void OutputPlacement::undoAppends() noexcept {
    for (auto& append : appends) {
        // An append not started is truncated to the size it has, which gives back the room set aside; one that
        // set nothing aside is not touched.
        if (!append.started && !append.roomSetAside) {
            continue;
        }
        // Once: a failure of run takes its appends back, and the placing's end finds nothing left to do.
        const bool started = append.started;
        append.started = false;
        append.roomSetAside = false;
        quietly([&] {
            FileSystem& fileSystem = *append.fileSystem;
            FileHandle& output = *append.output;
            // The file is cut only under a hold had before its length is looked at (the one the rows' writes had,
            // while no other open waits for it: then nothing opened the file since they began), so that no line
            // lands between the look and the cut. Without it (for whatever reason: a file system without leases, a
            // file of another user, another program that has the file open), no byte but the request's own changes
            // and the file keeps its length: the rows become line feeds in place.
            AloneHold hold(fileSystem, output, append.alone, append.readable);
            append.alone = false;
            const auto size = static_cast<uint64_t>(std::max<int64_t>(fileSystem.getFileSize(output), 0));
            if (!started || append.landed.empty()) {
                if (hold.coversPastWaiters()) {
                    fileSystem.truncate(output, static_cast<int64_t>(size));
                }
                return;
            }
            const auto before = static_cast<uint64_t>(append.sizeBefore);
            // The ranges the request's writes landed in that still hold its bytes. Bytes another program wrote in
            // the rows' place while the file was not had alone (cut and written anew in place) are its, and stay as
            // they are, named.
            std::vector<ByteRange> ranges = append.landed;
            std::vector<ByteRange> rewritten;
            const bool rewrittenInPlace = append.readable && !landedWhole(append);
            if (rewrittenInPlace) {
                ranges = standingWhole(append, size, rewritten);
                if (!rewritten.empty()) {
                    log_message("WARNING",
                                "Warning: \"%s\" was written in place by another program while the request appended "
                                "rows to it; the bytes from %s (each end not included), where the request's writes "
                                "landed and which hold that program's bytes now in part or whole, are left as they are",
                                output.path.c_str(), spansOf(rewritten).c_str());
                }
                if (ranges.empty()) {
                    return;
                }
            }
            const bool ours = ranges.back().end <= size;
            const bool onlyOurs = ranges.size() == 1 && ranges.front().start == before && ranges.front().end == size;
            std::vector<ByteRange> left = ranges;
            bool moved = false;
            bool recorded = false;
            const std::string& directory = journals[append.journal].first;
            if (ours && hold.coversPastWaiters()) {
                if (onlyOurs) {
                    // The request's own tail, its length looked at under the hold: one step, which it covers.
                    fileSystem.truncate(output, append.sizeBefore);
                    left.clear();
                } else {
                    moved = true;
                    left = removeRanges(fileSystem, output, ranges, size, hold,
                                        reinterpret_cast<char*>(buffer.get()), bufferSize, [&] {
                                            // Unrecordable by its name, the file is not moved.
                                            if (append.name.find('/') != std::string::npos) {
                                                ErrorHandler::errorGeneric("Could not write file \"" + output.path +
                                                                           "\": its name has a '/'");
                                            }
                                            KilledRows::Entry moving;
                                            moving.name = append.name;
                                            fileSystem.identify(output, moving.file);
                                            moving.sizeBefore = before;
                                            for (const ByteRange& range : ranges) {
                                                moving.ranges.push_back({range, 0, true});
                                            }
                                            moving.takingOut = {ranges.front().start, size};
                                            // A full disk has no room for the record: the request's own rows go
                                            // without it, as before a take-out was recorded, rather than stay among
                                            // another program's lines.
                                            try {
                                                KilledRows::keep(fileSystem, directory, moving);
                                                recorded = true;
                                            } catch (const ZelkorException&) {
                                            }
                                        },
                                        true);
                }
            }
            const auto forget = [&] {
                if (recorded) {
                    FileIdentity identity;
                    fileSystem.identify(output, identity);
                    KilledRows::forget(fileSystem, directory, identity);
                }
            };
            if (left.empty()) {
                forget();
                return;
            }
            hold.end();
            // What is left becomes line feeds: the rows, and where a take-out stopped half way (another open waits),
            // the bytes moved from, which stand at their new places too. Their sums are those of the bytes the
            // request wrote, so that bytes another program wrote there anew since stay; those the move left, and the
            // rows that stood whole in a file written anew in place, are looked at as they are now.
            std::vector<KilledRows::Range> blanked;
            if (moved || rewrittenInPlace) {
                for (const ByteRange& range : left) {
                    if (range.end <= size) {
                        blanked.push_back({range, rangeChecksum(fileSystem, output, range), true});
                    }
                }
                if (recorded) {
                    // Killed while they become line feeds, the next access finds no take-out under way.
                    KilledRows::Entry entry;
                    entry.name = append.name;
                    fileSystem.identify(output, entry.file);
                    entry.sizeBefore = before;
                    entry.ranges = blanked;
                    try {
                        KilledRows::keep(fileSystem, directory, entry);
                    } catch (const ZelkorException&) {
                    }
                }
            } else {
                const std::vector<uint32_t> sums = landedChecksums(append);
                for (uint64_t i = 0; i < left.size(); i++) {
                    blanked.push_back({left[i], sums[i], true});
                }
            }
            const std::vector<ByteRange> kept = blankRanges(fileSystem, output, blanked, append.readable);
            fileSystem.setAppending(output, true);
            forget();
            std::vector<ByteRange> fed;
            for (const KilledRows::Range& range : blanked) {
                if (std::none_of(kept.begin(), kept.end(), [&](const ByteRange& other) {
                        return other.start >= range.bytes.start && other.start < range.bytes.end;
                    })) {
                    fed.push_back(range.bytes);
                }
            }
            const std::string rewrittenSince =
                kept.empty() ? std::string()
                             : "the bytes from " + spansOf(kept) +
                                   " (each end not included), written anew by another program since, are left as "
                                   "they are";
            if (fed.empty()) {
                log_message("WARNING", "Warning: the rows appended to \"%s\" could not be taken out: %s",
                            output.path.c_str(), rewrittenSince.c_str());
                return;
            }
            log_message("WARNING",
                        "Warning: the rows appended to \"%s\" could not be taken out, as another program has the "
                        "file open or waits to open it, or the engine cannot have it alone there; so that none of "
                        "that program's bytes is cut, the file keeps its length, and the bytes from %s (each end not "
                        "included) are line feeds now, blank lines that readers skip%s",
                        output.path.c_str(), spansOf(fed).c_str(),
                        rewrittenSince.empty() ? "" : ("; " + rewrittenSince).c_str());
        });
    }
}

} // namespace zelkor
