// How an append onto a file found empty (or holding blank lines only) puts the header a new file gets: as the file's
// first line, or, where another program wrote to the file first, not at all.
#include "storage/files/output_placement.hpp"

#include <algorithm>
#include <cerrno>
#include <string>

#include "core/error_handler.hpp"
#include "storage/files/output_files_internal.hpp"

namespace zelkor {

using namespace output_files;

bool OutputPlacement::holdsBlankLinesOnly(FileSystem& fileSystem, FileHandle& file, uint64_t size) {
    // Read up to the first other byte, the first look short: a file of rows costs one read of a few bytes.
    constexpr uint64_t FIRST = 256;
    constexpr uint64_t BLOCK = 1 << 16;
    std::string block;
    for (uint64_t at = 0; at < size;) {
        block.resize(std::min(size - at, at == 0 ? FIRST : BLOCK));
        try {
            fileSystem.read(file, block.data(), static_cast<int64_t>(block.size()), at);
        } catch (const GenericException&) {
            // Cut shorter meanwhile: not the bytes looked at.
            return false;
        }
        if (std::find_if(block.begin(), block.end(), [](char c) { return c != '\n' && c != '\r'; }) != block.end()) {
            return false;
        }
        at += block.size();
    }
    return true;
}

void OutputPlacement::placeHeader(InPlaceAppend& append) {
    FileSystem& fileSystem = *append.fileSystem;
    FileHandle& output = *append.output;
    // Only the header's writes have landed yet: it is the file's first line where they made one run right after what
    // the file held, and that is still blank lines only (a writer at its own offset may have written there since).
    const auto before = static_cast<uint64_t>(append.sizeBefore);
    if (append.landed.size() == 1 && append.landed.front().start == before &&
        (before == 0 || holdsBlankLinesOnly(fileSystem, output, before))) {
        return;
    }
    if (fileSystem.setAppending(output, false) != 0) {
        ErrorHandler::errorGeneric("Could not write file \"" + output.path + "\": another program wrote to it before "
                                   "the header of the rows landed, which could not be made blank (the request's "
                                   "output is not written)");
    }
    // Line feeds of the header's length over its own bytes: no byte of another program is moved or written, and
    // every reader skips them as blank lines.
    const std::string feeds(append.header, '\n');
    for (const ByteRange& range : append.landed) {
        fileSystem.write(output, feeds.data(), static_cast<int64_t>(range.end - range.start), range.start);
    }
    fileSystem.setAppending(output, true);
    // Then in the source, which is what a take-back after a kill and an undo compare the file's bytes with. The file
    // first: a kill between the two leaves line feeds that no take-back finds as the request's, not a header that
    // one leaves in as another program's line.
    auto source = fileSystem.openFile(append.sources.front()->temporary_path, OPEN_WRITE | OPEN_NO_FOLLOW);
    fileSystem.write(*source, feeds.data(), static_cast<int64_t>(feeds.size()), append.inputs.front().second);
    source->close();
    append.headerBlanked = append.landed;
}

void OutputPlacement::warnOfHeaders() noexcept {
    for (const InPlaceAppend& append : appends) {
        if (append.headerBlanked.empty()) {
            continue;
        }
        quietly([&] {
            std::string bytes;
            for (const ByteRange& range : append.headerBlanked) {
                bytes += std::string(bytes.empty() ? "" : ", ") + std::to_string(range.start) + " to " +
                         std::to_string(range.end);
            }
            log_message("WARNING",
                        "Warning: \"%s\" has no header: another program wrote to the file, which %s, before "
                        "the header of the appended rows landed, so the file starts with that program's bytes; the "
                        "header's bytes, from %s (each end not included), are line feeds, and the rows follow",
                        append.output->path.c_str(), append.sizeBefore == 0 ? "was empty" : "held blank lines only",
                        bytes.c_str());
        });
    }
}

} // namespace zelkor
