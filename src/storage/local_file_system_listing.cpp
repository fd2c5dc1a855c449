// The local file system's listings: the entries of a directory, and globs over them.
#include "storage/local_file_system.hpp"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "core/error_handler.hpp"
#include "core/string_util.hpp"

namespace zelkor {

namespace {

[[noreturn]] void directoryError(const std::string& directory, int error = errno) {
    ErrorHandler::errorGeneric("Cannot open directory \"" + directory + "\":" + std::strerror(error));
}

bool statPath(const std::string& path, struct stat& status) {
    return !path.empty() && stat(path.c_str(), &status) == 0;
}

} // namespace

namespace {

// Whether an entry of `directory` is one a listing gives, and whether it is a directory. Links are followed;
// dangling ones, FIFOs, sockets and devices are left out. The entry's own type, where the file system gives it,
// spares a stat of every file of a large folder.
bool listedEntry(const std::string& directory, const char* name, unsigned char type, bool& isDirectory) {
    if (name[0] == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
        return false;
    }
    if (type == DT_REG || type == DT_DIR) {
        isDirectory = type == DT_DIR;
        return true;
    }
    if (type != DT_LNK && type != DT_UNKNOWN) {
        return false;
    }
    struct stat status;
    if (!statPath(FileSystem::joinPath(directory, name), status) ||
        (!S_ISDIR(status.st_mode) && !S_ISREG(status.st_mode))) {
        return false;
    }
    isDirectory = S_ISDIR(status.st_mode);
    return true;
}

// The entries of `directory` as listFiles gives them, in the same order, until `take` returns false; false when
// the directory is not there. `few`: most often only the first entries are taken, so they are asked of the system
// a few at a time at first (a listing's cost grows with the entries it returns, as much as with its calls).
bool listEntries(LocalFileSystem& fs, const std::string& directory,
                 const std::function<bool(const std::string&, bool)>& take, bool few = false) {
    if (!fs.directoryExists(directory)) {
        return false;
    }
    // Gone in between: as if it had never been there. A directory that is there but cannot be read would hide its
    // files, so it is an error, never a silent skip.
    const auto cannotOpen = [&] {
        if (errno != ENOENT && errno != ENOTDIR) {
            directoryError(directory);
        }
    };
    bool isDirectory = false;
#ifdef __linux__
    if (few) {
        const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd == -1) {
            cannotOpen();
            return false;
        }
        std::vector<char> buffer(2048);
        bool taking = true;
        while (taking) {
            const ssize_t bytes = getdents64(fd, buffer.data(), buffer.size());
            if (bytes <= 0) {
                const int error = errno;
                ::close(fd);
                if (bytes < 0) {
                    directoryError(directory, error);
                }
                return true;
            }
            for (ssize_t at = 0; at < bytes && taking;) {
                const auto* entry = reinterpret_cast<const struct dirent64*>(buffer.data() + at);
                at += entry->d_reclen;
                if (listedEntry(directory, entry->d_name, entry->d_type, isDirectory)) {
                    taking = take(entry->d_name, isDirectory);
                }
            }
            buffer.resize(32768);
        }
        ::close(fd);
        return true;
    }
#endif
    DIR* listing = opendir(directory.c_str());
    if (!listing) {
        cannotOpen();
        return false;
    }
    while (struct dirent* entry = readdir(listing)) {
        if (listedEntry(directory, entry->d_name, entry->d_type, isDirectory) && !take(entry->d_name, isDirectory)) {
            break;
        }
    }
    closedir(listing);
    return true;
}

} // namespace

bool LocalFileSystem::listFiles(const std::string& directory,
                                const std::function<void(const std::string&, bool)>& callback) {
    return listEntries(*this, directory, [&](const std::string& name, bool isDirectory) {
        callback(name, isDirectory);
        return true;
    });
}

namespace {

// How a glob lists a directory: its entries (as listFiles gives them) until `take` returns false.
using EntryLister =
    std::function<void(const std::string& directory, const std::function<bool(const std::string&, bool)>& take)>;
// Where a glob's step hands each path it matches; false to stop the glob.
using PathVisitor = std::function<bool(const std::string&)>;

// Hands on `directory` and every directory below it, each before its subdirectories. A directory reached a second
// time (through a symbolic link) is not entered again, so link loops end.
bool collectDirectoriesRecursive(const EntryLister& list, const std::string& directory,
                                 std::set<std::pair<dev_t, ino_t>>& visited, const PathVisitor& next) {
    struct stat status;
    if (stat(directory.c_str(), &status) == 0 && !visited.emplace(status.st_dev, status.st_ino).second) {
        return true;
    }
    if (!next(directory)) {
        return false;
    }
    std::vector<std::string> children;
    list(directory, [&](const std::string& name, bool isDirectory) {
        if (isDirectory) {
            children.push_back(FileSystem::joinPath(directory, name));
        }
        return true;
    });
    for (auto& child : children) {
        if (!collectDirectoriesRecursive(list, child, visited, next)) {
            return false;
        }
    }
    return true;
}

// Hands on the entries of `directory` ("." when empty) whose name matches and whose kind is `directories`.
bool globFiles(const EntryLister& list, const std::string& directory, const std::string& component, bool directories,
               const PathVisitor& next) {
    bool joined = !directory.empty();
    bool going = true;
    list(joined ? directory : ".", [&](const std::string& name, bool isDirectory) {
        if (isDirectory == directories && StringUtils::glob(name, component)) {
            going = next(joined ? FileSystem::joinPath(directory, name) : name);
        }
        return going;
    });
    return going;
}

// Components at "/" and "\"; the first keeps a leading separator, and runs of separators count once.
std::vector<std::string> splitPattern(const std::string& pattern) {
    std::vector<std::string> components;
    uint64_t start = 0;
    for (uint64_t i = 0; i < pattern.size(); i++) {
        if (pattern[i] != '/' && pattern[i] != '\\') {
            continue;
        }
        if (i == start) {
            if (start != 0) {
                start = i + 1;
            }
            continue;
        }
        components.push_back(pattern.substr(start, i - start));
        start = i + 1;
    }
    components.push_back(pattern.substr(start));
    return components;
}

} // namespace

namespace {

// Matches component `i` of a pattern below `directory` (null before the first: a pattern relative to the working
// directory) and goes on with the next component from each match, depth first, so that the paths come in the order
// of a level-by-level walk: each match of a component before those of the next match. Each "**" keeps one set of
// the directories it has entered across all of the directories it starts from. False once `visit` asked to stop.
bool globStep(const EntryLister& list, const std::vector<std::string>& components, uint64_t i,
              const std::string* directory, std::vector<std::set<std::pair<dev_t, ino_t>>>& visited,
              const PathVisitor& visit) {
    const std::string& component = components[i];
    const bool last = i + 1 == components.size();
    const PathVisitor next = [&](const std::string& path) {
        return last ? visit(path) : globStep(list, components, i + 1, &path, visited, visit);
    };
    if (component == "**") {
        return collectDirectoriesRecursive(list, directory ? *directory : ".", visited[i], next);
    }
    if (StringUtils::hasGlob(component)) {
        return globFiles(list, directory ? *directory : "", component, !last, next);
    }
    return next(directory ? FileSystem::joinPath(*directory, component) : component);
}

} // namespace

void LocalFileSystem::globWith(const std::string& pattern, bool lazily,
                               const std::function<bool(const std::string&)>& visit) {
    if (pattern.empty()) {
        return;
    }
    if (!StringUtils::hasGlob(pattern)) {
        if (fileExists(pattern)) {
            visit(pattern);
        }
        return;
    }
    std::vector<std::string> components = splitPattern(pattern);
    std::string start;
    uint64_t first = 0;
    if (pattern[0] == '/' || components[0].find(':') != std::string::npos) {
        start = components[0];
        first = 1;
    } else if (components[0] == "~") {
        start = getHomeDirectory();
        first = start.empty() ? 0 : 1;
    }
    if (first == components.size()) {
        return;
    }
    // A whole glob lists through listFiles, as every listing does; one that may stop lists no further than it needs.
    const EntryLister list = [&](const std::string& directory,
                                 const std::function<bool(const std::string&, bool)>& take) {
        if (lazily) {
            listEntries(*this, directory, take, true);
            return;
        }
        listFiles(directory, [&](const std::string& name, bool isDirectory) { take(name, isDirectory); });
    };
    std::vector<std::set<std::pair<dev_t, ino_t>>> visited(components.size());
    globStep(list, components, first, first == 1 ? &start : nullptr, visited, visit);
}

std::vector<std::string> LocalFileSystem::glob(const std::string& pattern) {
    std::vector<std::string> paths;
    globWith(pattern, false, [&](const std::string& path) {
        paths.push_back(path);
        return true;
    });
    return paths;
}

void LocalFileSystem::globEach(const std::string& pattern, const std::function<bool(const std::string&)>& visit) {
    globWith(pattern, true, visit);
}

} // namespace zelkor
