// The local file system's listings: the entries of a directory, and globs over them.
#include "storage/files/local_file_system.hpp"

#include <algorithm>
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
                    ListedInodes::current = entry->d_type == DT_REG ? entry->d_ino : 0;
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
        if (!listedEntry(directory, entry->d_name, entry->d_type, isDirectory)) {
            continue;
        }
        ListedInodes::current = entry->d_type == DT_REG ? entry->d_ino : 0;
        if (!take(entry->d_name, isDirectory)) {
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

// A glob's directories are paths as the pattern spells them; the empty one is the working directory, whose
// entries are named without a "./" in front.
std::string inDirectory(const std::string& directory, const std::string& name) {
    return directory.empty() ? name : FileSystem::joinPath(directory, name);
}

const char* listedName(const std::string& directory) { return directory.empty() ? "." : directory.c_str(); }

// How a glob walks: as the shell and Python's glob do (a pattern), or as a read of a folder takes every file below it
// (`folder`: hidden names too, and every directory once, however often links reach it, so no file is read twice).
struct GlobWalk {
    bool folder = false;
    // Of a folder's walk, the directories each "**" entered, by component.
    std::vector<std::set<std::pair<dev_t, ino_t>>> entered;
};

// A wildcard takes a name that begins with a dot only where its component begins with one, as the shell and
// Python's glob do: hidden files and folders (an editor's lock files, a ".git") are no part of "*" or "**".
bool hiddenFrom(const GlobWalk& walk, const std::string& name, const std::string& component) {
    return !walk.folder && name[0] == '.' && component[0] != '.';
}

// Where the listing under way keeps its entries' inodes: a regular file's, by the path the glob gives it. A listing
// again also gives each other entry, as one that is no regular file's now.
void keepListedInode(const std::string& path) {
    if (ListedInodes::into && (ListedInodes::current != 0 || ListedInodes::listingAgain)) {
        ListedInodes::into->keep(path, ListedInodes::current);
    }
}

// Hands on `directory` and every directory below it that is not hidden, each before its subdirectories. A
// directory that is one of those it lies in (a symbolic link back up) is not entered, so link loops end; one
// reached by two paths otherwise is walked on both, as a wildcard over them would. A folder's walk takes hidden
// directories too, and enters each directory once (`entered`). With `files`, a component files match, each
// directory's files that match it are handed on instead, from the listing that finds its subdirectories: a
// folder's read lists each directory once.
bool collectDirectoriesRecursive(const EntryLister& list, const std::string& directory, GlobWalk& walk,
                                 std::set<std::pair<dev_t, ino_t>>& entered,
                                 std::vector<std::pair<dev_t, ino_t>>& above, const PathVisitor& next,
                                 const std::string* files = nullptr) {
    struct stat status;
    const bool known = stat(listedName(directory), &status) == 0;
    if (known && std::find(above.begin(), above.end(), std::make_pair(status.st_dev, status.st_ino)) != above.end()) {
        return true;
    }
    if (known && walk.folder && !entered.emplace(status.st_dev, status.st_ino).second) {
        return true;
    }
    if (!files && !next(directory)) {
        return false;
    }
    std::vector<std::string> children;
    bool going = true;
    list(listedName(directory), [&](const std::string& name, bool isDirectory) {
        if (isDirectory && (walk.folder || name[0] != '.')) {
            children.push_back(inDirectory(directory, name));
        } else if (files && !isDirectory && !hiddenFrom(walk, name, *files) && StringUtils::glob(name, *files)) {
            const std::string path = inDirectory(directory, name);
            keepListedInode(path);
            going = next(path);
        }
        return going;
    });
    if (!going) {
        return false;
    }
    if (known) {
        above.emplace_back(status.st_dev, status.st_ino);
    }
    for (uint64_t i = 0; going && i < children.size(); i++) {
        going = collectDirectoriesRecursive(list, children[i], walk, entered, above, next, files);
    }
    if (known) {
        above.pop_back();
    }
    return going;
}

// Hands on the entries of `directory` whose name matches and whose kind is `directories`.
bool globFiles(const EntryLister& list, const GlobWalk& walk, const std::string& directory, const std::string& component,
               bool directories, const PathVisitor& next) {
    bool going = true;
    list(listedName(directory), [&](const std::string& name, bool isDirectory) {
        if (isDirectory == directories && !hiddenFrom(walk, name, component) && StringUtils::glob(name, component)) {
            const std::string path = inDirectory(directory, name);
            if (!isDirectory) {
                keepListedInode(path);
            }
            going = next(path);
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

bool isRegularFile(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool isDirectoryPath(const std::string& path) {
    struct stat status;
    return stat(listedName(path), &status) == 0 && S_ISDIR(status.st_mode);
}

} // namespace

namespace {

// Matches component `i` of a pattern below `directory` and goes on with the next component from each match, depth
// first, so that the paths come in the order of a level-by-level walk: each match of a component before those of
// the next match. A component without wildcards is a name looked up, not listed: as the last one it names a file
// (or, empty, after a trailing separator, the folder itself) only where one is there. False once `visit` asked to
// stop.
bool globStep(const EntryLister& list, GlobWalk& walk, const std::vector<std::string>& components, uint64_t i,
              const std::string& directory, const PathVisitor& visit) {
    const std::string& component = components[i];
    const bool last = i + 1 == components.size();
    const PathVisitor next = [&](const std::string& path) {
        return last ? visit(path.empty() ? "." : path) : globStep(list, walk, components, i + 1, path, visit);
    };
    if (component == "**") {
        std::vector<std::pair<dev_t, ino_t>> above;
        if (last) {
            // Last, "**" takes every file below as well as every folder, as Python's glob does; a read takes files
            // only, and a walk for folders ends its pattern in a separator instead.
            return collectDirectoriesRecursive(list, directory, walk, walk.entered[i], above,
                                               [&](const std::string& found) {
                                                   return globFiles(list, walk, found, "*", false, visit);
                                               });
        }
        if (i + 2 == components.size() && components[i + 1] != "**" && StringUtils::hasGlob(components[i + 1])) {
            return collectDirectoriesRecursive(list, directory, walk, walk.entered[i], above, visit,
                                               &components[i + 1]);
        }
        return collectDirectoriesRecursive(list, directory, walk, walk.entered[i], above, next);
    }
    if (StringUtils::hasGlob(component)) {
        return globFiles(list, walk, directory, component, !last, next);
    }
    if (!last) {
        return next(inDirectory(directory, component));
    }
    if (component.empty()) {
        return !isDirectoryPath(directory) || next(FileSystem::joinPath(listedName(directory), component));
    }
    const std::string path = inDirectory(directory, component);
    return !isRegularFile(path) || next(path);
}

} // namespace

void LocalFileSystem::globWith(const std::string& pattern, bool lazily, bool folder,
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
    GlobWalk walk;
    walk.folder = folder;
    walk.entered.resize(components.size());
    globStep(list, walk, components, first, first == 1 ? start : std::string(), visit);
}

std::vector<std::string> LocalFileSystem::glob(const std::string& pattern, bool folder) {
    std::vector<std::string> paths;
    globWith(pattern, false, folder, [&](const std::string& path) {
        paths.push_back(path);
        return true;
    });
    return paths;
}

void LocalFileSystem::globEach(const std::string& pattern, const std::function<bool(const std::string&)>& visit,
                               bool folder) {
    globWith(pattern, true, folder, visit);
}

} // namespace zelkor
