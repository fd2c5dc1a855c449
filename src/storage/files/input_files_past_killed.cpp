// A read of a folder as the last finished requests left it, where other users' requests were killed placing there:
// the files read in place of those the killed requests left.
#include "storage/files/input_files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/mman.h>
#include <unistd.h>

#include "core/error_handler.hpp"
#include "core/string_util.hpp"

namespace zelkor {

namespace {

// Whether a listing of `path` takes a file at the name `name`: below a folder read, of its extension; matched by a
// pattern of no "**"; the file named.
bool listingTakes(FileSystem& fileSystem, const std::string& path, const std::string& extension,
                  const std::string& name) {
    const std::string expanded = FileSystem::expandPath(path);
    if (StringUtils::hasGlob(expanded)) {
        return expanded.find("**") == std::string::npos && ::fnmatch(expanded.c_str(), name.c_str(),
                                                                      FNM_PATHNAME | FNM_PERIOD) == 0;
    }
    const std::string separator = fileSystem.getFileSeparator();
    std::string folder = expanded;
    // "/data//" becomes "/data", so that one separator can be added back below. A path that is
    // only the separator is left whole.
    while (folder.size() > separator.size() &&
           folder.compare(folder.size() - separator.size(), separator.size(), separator) == 0) {
        folder.resize(folder.size() - separator.size());
    }
    if (!fileSystem.directoryExists(folder)) {
        return name == expanded;
    }
    // The length is checked first, so that the subtraction for the extension cannot wrap. For "/d"
    // and ".csv" a name needs more than 2 + 1 + 4 = 7 characters: "/d/a.csv" passes, "/d/.csv"
    // does not. Names in deeper folders pass too.
    return name.size() > folder.size() + separator.size() + extension.size() &&
           name.compare(0, folder.size() + separator.size(), folder + separator) == 0 &&
           name.compare(name.size() - extension.size(), extension.size(), extension) == 0;
}

} // namespace

void InputFiles::takeNamesOf(FileSystem& base, const std::string& path, const std::string& extension) {
    // `path` and `extension` are copied, but `base` is kept by reference and must outlive `takes`.
    takes = [&base, path, extension](const std::string& name) { return listingTakes(base, path, extension, name); };
}

std::vector<std::string> InputFiles::pastKilled(std::vector<std::string> listed) const {
    if (earlier.empty() && leftOut.empty()) {
        return listed;
    }
    // Removal comes before the putting back, so a name in both `leftOut` and `earlier` can still
    // be listed.
    listed.erase(std::remove_if(listed.begin(), listed.end(), [&](const std::string& file) { return leftOut.count(file); }),
                 listed.end());
    for (const auto& [name, source] : earlier) {
        // The name goes in, not its source, which sourceOf gives when the file is opened. The
        // search is linear and so works in any order, while lower_bound places the name rightly
        // only in a sorted list.
        if (std::find(listed.begin(), listed.end(), name) == listed.end() && takes && takes(name)) {
            listed.insert(std::lower_bound(listed.begin(), listed.end(), name), name);
        }
    }
    return listed;
}

std::vector<std::string> InputFiles::listedPast(FileSystem& base, const std::string& path,
                                                const std::string& extension) const {
    if (earlier.empty() && leftOut.empty()) {
        return resolveInputFiles(base, path, extension);
    }
    // A folder whose every file the killed request set aside holds them still; one of none is refused as ever.
    std::vector<std::string> listed = pastKilled(findInputFiles(base, path, extension));
    return listed.empty() ? pastKilled(resolveInputFiles(base, path, extension)) : listed;
}

// Replaces what an earlier call took, but leaves `copies` alone, so that copyOfFirst can use a
// copy again. The cut files come last and win over an entry of the same name in `instead`.
void InputFiles::takePast(const PlacingJournal::EarlierFiles& past) {
    earlier.clear();
    leftOut.clear();
    earlier.insert(past.instead.begin(), past.instead.end());
    leftOut.insert(past.leftOut.begin(), past.leftOut.end());
    for (const auto& [name, bytes] : past.cut) {
        earlier[name] = copyOfFirst(name, bytes);
    }
}

// Copies the first `bytes` bytes into a memory file and returns a path to it through this
// process's descriptor. The path works only while that descriptor, kept in `copies`, stays open.
// The same path and count give the same copy again.
std::string InputFiles::copyOfFirst(const std::string& path, uint64_t bytes) {
    const auto made = copies.find(path);
    if (made != copies.end() && made->second.first == bytes) {
        return "/proc/self/fd/" + std::to_string(made->second.second);
    }
    // The code after each call counts on this not returning. Callers save errno before they close
    // anything, as close may change it.
    const auto fail = [&](int error) {
        ErrorHandler::errorGeneric("Could not read file \"" + path + "\" as it was before the append a killed "
                                   "request of another user made onto it: " + std::string(std::strerror(error)));
    };
    // O_NOFOLLOW refuses a link at the name, and O_NONBLOCK keeps the open from waiting for a
    // writer should a pipe be there.
    const int from = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (from == -1) {
        fail(errno);
    }
    const int into = ::memfd_create("zelkordb-earlier", MFD_CLOEXEC);
    if (into == -1) {
        const int error = errno;
        ::close(from);
        fail(error);
    }
    std::vector<char> block(1 << 16);
    // For 100000 bytes the loop reads 65536, then 34464; for 0 it does not run and the copy is
    // empty.
    for (uint64_t done = 0; done < bytes;) {
        const ssize_t got = ::pread(from, block.data(), std::min<uint64_t>(block.size(), bytes - done),
                                    static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0 || ::write(into, block.data(), static_cast<size_t>(got)) != got) {
            // A file that ends before `bytes` gives 0, which sets no errno, so EIO is reported for
            // it.
            const int error = got == 0 ? EIO : errno;
            ::close(from);
            ::close(into);
            fail(error);
        }
        done += static_cast<uint64_t>(got);
    }
    ::close(from);
    // The old copy is closed only once the new one is complete, so a failure above leaves the
    // entry in `copies` usable.
    if (made != copies.end()) {
        ::close(made->second.second);
    }
    copies[path] = {bytes, into};
    return "/proc/self/fd/" + std::to_string(into);
}

// Returns a reference to the argument or into `earlier`, so the argument must outlive its use and
// `earlier` must not change meanwhile. holdFiles calls this from several threads at once, which
// works as it only looks up.
const std::string& InputFiles::sourceOf(const std::string& path) const {
    if (earlier.empty()) {
        return path;
    }
    const auto found = earlier.find(path);
    return found == earlier.end() ? path : found->second;
}

} // namespace zelkor
