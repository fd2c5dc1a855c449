// The file handle's calls, the file system's answers for what an implementation does not support, and path helpers.
#include "storage/files/file_system.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>
#include <unistd.h>

#include "core/error_handler.hpp"
#include "core/string_util.hpp"

namespace zelkor {

// Each thread has its own copy of these three, so what one thread sets stays unseen by the others.
thread_local ListedInodes* ListedInodes::into = nullptr;
thread_local bool ListedInodes::listingAgain = false;
thread_local uint64_t ListedInodes::current = 0;

// Enters the path at `place` into an open-addressing hash table with linear probing. A slot holds
// the place plus one, so that zero can mean empty. The table's size is a power of two, which lets
// a mask stand in for the modulo, and at least a quarter of it stays empty, so every probe ends.
void ListedInodes::addToIndex(size_t place) const {
    // With 16 slots the twelfth distinct path still fits (48 against 48); the thirteenth (52)
    // doubles the table to 32.
    if ((indexedPaths + 1) * 4 > slots.size() * 3) {
        // Grown, every first entry placed again.
        slots.assign(std::max<size_t>(16, slots.size() * 2), 0);
        indexedPaths = 0;
        // Later duplicates are skipped: they take no slot, and their `first` stays right because
        // places do not change. The nested calls find the table already large enough and do not
        // grow it again.
        for (size_t at = 0; at < place; at++) {
            if (kept[at].first == at) {
                addToIndex(at);
            }
        }
    }
    const std::string_view path = pathAt(place);
    size_t slot = std::hash<std::string_view>()(path) & (slots.size() - 1);
    while (slots[slot] != 0) {
        if (pathAt(slots[slot] - 1) == path) {
            // A path the first listing gave again: what it named then is what the listing found last.
            kept[place].first = slots[slot] - 1;
            kept[slots[slot] - 1].inode = kept[place].inode;
            return;
        }
        slot = (slot + 1) & (slots.size() - 1);
    }
    slots[slot] = static_cast<uint32_t>(place + 1);
    kept[place].first = place;
    indexedPaths++;
}

// Builds the table on the first lookup, so a listing that is never searched pays for no hashing.
// The size is chosen for all entries at once: 11 entries get 16 slots, 12 get 32, and addToIndex
// has no need to grow it on the way.
void ListedInodes::index() const {
    if (indexed) {
        return;
    }
    indexed = true;
    size_t size = 16;
    while (size * 3 < kept.size() * 4 + 4) {
        size *= 2;
    }
    slots.assign(size, 0);
    indexedPaths = 0;
    for (size_t place = 0; place < kept.size(); place++) {
        addToIndex(place);
    }
}

// Returns the place of the path's first entry, or npos. Lookups that follow the listing's order
// are answered by the cursor `next` without hashing; one skipped entry is tolerated, and
// `fromStart` also tries the first entry, for a pass that begins anew. The index must exist even
// for these guesses, because until it is built a duplicate names itself as its first entry.
size_t ListedInodes::find(std::string_view path, bool fromStart) const {
    index();
    for (const size_t place : {next, next + 1, fromStart ? size_t{0} : next}) {
        if (place < kept.size() && pathAt(place) == path) {
            next = place + 1;
            return kept[place].first;
        }
    }
    // The hash lookup leaves the cursor where it was, so one stray question does not lose the
    // place in an ordered pass.
    for (size_t slot = std::hash<std::string_view>()(path) & (slots.size() - 1); slots[slot] != 0;
         slot = (slot + 1) & (slots.size() - 1)) {
        if (pathAt(slots[slot] - 1) == path) {
            return slots[slot] - 1;
        }
    }
    return std::string_view::npos;
}

// A listing counts as the first only while nothing is kept; a later one is merged into the entries
// already there.
void ListedInodes::startListing() {
    firstListing = kept.empty();
    next = 0;
}

// Works in three ways. The first listing appends without a lookup and leaves duplicates to the
// index. A later one updates the inode of a known path and appends a new one. While `listingAgain`
// is set, only `again` of known paths is filled in, and unknown paths are dropped.
void ListedInodes::keep(const std::string& path, uint64_t inode) {
    if (!firstListing || listingAgain) {
        const size_t first = find(path, false);
        if (first != std::string_view::npos) {
            if (listingAgain) {
                // Zero in `again` means the path was not met again, so an inode of zero is stored
                // as NOT_REGULAR to keep the two apart.
                kept[first].again = inode == 0 ? NOT_REGULAR : inode;
            } else {
                kept[first].inode = inode;
            }
            return;
        }
        if (listingAgain) {
            return;
        }
    }
    // The entry takes the text's length as its path's offset, so it must be made before the path
    // is appended. It starts as its own first entry until the index finds an earlier one.
    kept.push_back(Entry{inode, 0, text.size(), kept.size()});
    text += path;
    if (indexed) {
        addToIndex(kept.size() - 1);
    }
}

bool ListedInodes::has(std::string_view path) const { return find(path, true) != std::string_view::npos; }

// Returns the first changed path in listing order, or an empty string. Each path is judged once,
// at its first entry. With inode 7 kept, an `again` of 7 passes and 9 is reported, both without
// calling `replaced`; only an `again` of 0 leaves the decision to it.
std::string ListedInodes::firstChanged(const std::function<bool(std::string_view, uint64_t)>& replaced) const {
    index();
    for (size_t place = 0; place < kept.size(); place++) {
        const Entry& entry = kept[place];
        if (entry.first == place &&
            (entry.again == 0 ? replaced(pathAt(place), entry.inode) : entry.again != entry.inode)) {
            return std::string(pathAt(place));
        }
    }
    return std::string();
}

void ListedInodes::clear() {
    // Swapping with an empty temporary gives the memory back, where clear() could keep the
    // capacity.
    decltype(text)().swap(text);
    decltype(kept)().swap(kept);
    decltype(slots)().swap(slots);
    next = 0;
    indexed = false;
    indexedPaths = 0;
    firstListing = true;
}

namespace {
thread_local std::string waitCause;
} // namespace

// The previous cause is saved before it is overwritten and comes back in the destructor, so nested
// objects must end in reverse order on the thread that made them. An inner cause replaces the
// outer one for its lifetime. The leading space lets the text be appended to a message as it is,
// while no cause adds nothing.
WaitCause::WaitCause(std::string cause) : outer(std::move(waitCause)) { waitCause = " " + std::move(cause); }
WaitCause::~WaitCause() { waitCause = std::move(outer); }
const std::string& WaitCause::current() { return waitCause; }

int64_t FileHandle::read(void* buffer, uint64_t count) {
    return file_system.read(*this, buffer, static_cast<int64_t>(count));
}
int64_t FileHandle::write(const void* buffer, uint64_t count) {
    return file_system.write(*this, buffer, static_cast<int64_t>(count));
}
// Unlike the calls without a location, the positional ones return no count, so a caller learns
// nothing of a short transfer from the result.
void FileHandle::read(void* buffer, uint64_t count, uint64_t location) {
    file_system.read(*this, buffer, static_cast<int64_t>(count), location);
}
void FileHandle::write(const void* buffer, uint64_t count, uint64_t location) {
    file_system.write(*this, buffer, static_cast<int64_t>(count), location);
}
void FileHandle::seek(uint64_t location) { file_system.seek(*this, location); }
void FileHandle::reset() { file_system.reset(*this); }
uint64_t FileHandle::seekPosition() { return file_system.seekPosition(*this); }
void FileHandle::sync() { file_system.fileSync(*this); }
void FileHandle::truncate(int64_t newSize) { file_system.truncate(*this, newSize); }
bool FileHandle::canSeek() { return file_system.canSeek(); }
bool FileHandle::onDiskFile() { return file_system.onDiskFile(*this); }
int64_t FileHandle::getFileSize() { return file_system.getFileSize(*this); }
int64_t FileHandle::openedSize() { return file_system.openedSize(*this); }
FileType FileHandle::getType() { return file_system.getFileType(*this); }

// Reads one byte per call up to and including the newline. Every carriage return is dropped, not
// just one before the newline: "a\rb\r\n" gives "ab". An empty result can mean an empty line or
// the end of the file.
std::string FileHandle::readLine() {
    std::string line;
    char byte;
    while (read(&byte, 1) == 1 && byte != '\n') {
        if (byte != '\r') {
            line += byte;
        }
    }
    return line;
}

// Must not return: the defaults below that have a result type end in this call without a return
// statement.
void FileSystem::notImplemented(const char* operation) const {
    ErrorHandler::errorNotImplemented(std::string(operation) + " is not implemented in filesystem: " + getName());
}

std::unique_ptr<FileHandle> FileSystem::openFile(const std::string&, FileOpenFlags, FileLockType,
                                                 FileCompressionType) {
    notImplemented("Open File");
}
void FileSystem::read(FileHandle&, void*, int64_t, uint64_t) { notImplemented("Read"); }
void FileSystem::write(FileHandle&, const void*, int64_t, uint64_t) { notImplemented("Write (with location)"); }
int64_t FileSystem::read(FileHandle&, void*, int64_t) { notImplemented("Read (no location)"); }
int64_t FileSystem::write(FileHandle&, const void*, int64_t) { notImplemented("Write (no location)"); }
int64_t FileSystem::getFileSize(FileHandle&) { notImplemented("GetFileSize"); }
int64_t FileSystem::openedSize(FileHandle& handle) { return getFileSize(handle); }
int64_t FileSystem::getLastModifiedTime(FileHandle&) { notImplemented("GetLastModifiedTime"); }
FileType FileSystem::getFileType(FileHandle&) { notImplemented("GetFileType"); }
void FileSystem::truncate(FileHandle&, int64_t) { notImplemented("Truncate"); }
bool FileSystem::directoryExists(const std::string&) { notImplemented("DirectoryExists"); }
void FileSystem::createDirectory(const std::string&) { notImplemented("CreateDirectory"); }
void FileSystem::removeDirectory(const std::string&) { notImplemented("RemoveDirectory"); }
bool FileSystem::listFiles(const std::string&, const std::function<void(const std::string&, bool)>&) {
    notImplemented("ListFiles");
}
void FileSystem::moveFile(const std::string&, const std::string&) { notImplemented("MoveFile"); }
bool FileSystem::fileExists(const std::string&) { notImplemented("FileExists"); }
bool FileSystem::isLink(const std::string&) { return false; }
std::string FileSystem::pathError(const std::string&) { return std::string(); }
void FileSystem::removeFile(const std::string&) { notImplemented("RemoveFile"); }
// The try calls report an errno value instead of raising, so a caller can tell an unsupported
// operation by ENOSYS and take another way.
int FileSystem::tryMoveFile(const std::string&, const std::string&) { return ENOSYS; }
int FileSystem::tryRemoveFile(const std::string&) { return ENOSYS; }
int FileSystem::tryRemoveDirectory(const std::string&) { return ENOSYS; }
int FileSystem::tryReadAt(const std::string&, void*, uint64_t, uint64_t) { return ENOSYS; }
int FileSystem::tryLinkFile(const std::string&, const std::string&) { return ENOSYS; }
int FileSystem::directoryWriteError(const std::string&) { return 0; }
int FileSystem::tryReserve(FileHandle&, uint64_t, uint64_t) { return 0; }
// Reports success without locking anything, so by default openLockedForReading hands out its
// handle unlocked.
int FileSystem::tryLockFile(FileHandle&, bool) { return 0; }
std::unique_ptr<FileHandle> FileSystem::openLockedForReading(const std::string& path) {
    auto handle = openFile(path, OPEN_READ);
    // Only EAGAIN, a lock held elsewhere, gives null and drops the opened handle; after any other
    // error the handle is returned without the lock.
    return tryLockFile(*handle, false) == EAGAIN ? nullptr : std::move(handle);
}
void FileSystem::waitForFileLock(const std::string&, bool) {}
std::unique_ptr<FileHandle> FileSystem::waitForFileTurn(const std::string& path, bool exclusive) {
    waitForFileLock(path, exclusive);
    // Null tells the caller that the wait is over but no handle is held for it.
    return nullptr;
}
int FileSystem::beginAlone(FileHandle&) { return ENOSYS; }
bool FileSystem::aloneWaitedFor(FileHandle&) { return false; }
int FileSystem::lookAtAlone(FileHandle&) { return ENOSYS; }
void FileSystem::endAlone(FileHandle&) {}
int FileSystem::writersOf(const std::string&, const FileIdentity&) { return ENOSYS; }
int FileSystem::setAppending(FileHandle&, bool) { return ENOSYS; }
bool FileSystem::identify(const std::string&, FileIdentity&, bool) { return false; }
bool FileSystem::identify(FileHandle&, FileIdentity&) { return false; }
int FileSystem::tryMoveFileNoReplace(const std::string&, const std::string&) { return ENOSYS; }
int FileSystem::tryExchangeFiles(const std::string&, const std::string&) { return ENOSYS; }

std::unique_ptr<FileHandle> FileSystem::tryOpenUnnamedFile(const std::string&, bool) { return nullptr; }

int FileSystem::tryNameFile(FileHandle&, const std::string&) { return ENOSYS; }
int FileSystem::tryGiveUmaskMode(FileHandle*, const std::string&) { return 0; }
int FileSystem::tryReadMark(FileHandle&, std::string&) { return ENOTSUP; }
int FileSystem::trySetMark(FileHandle&, const std::string&) { return ENOTSUP; }
bool FileSystem::identifyWhenOpened(FileHandle& handle, FileIdentity& identity) { return identify(handle, identity); }
int FileSystem::tryRemoveMark(FileHandle&) { return ENOTSUP; }
int64_t FileSystem::lastLookForLeftovers(const std::string&, const FileIdentity&) { return -1; }
void FileSystem::noteLookForLeftovers(const std::string&) {}
// The effective user, since that is the one file permissions are checked against.
uint64_t FileSystem::currentUser() { return static_cast<uint64_t>(geteuid()); }
bool FileSystem::tryRemoveLeftover(const std::string&, int64_t) { return false; }
bool FileSystem::copyRange(FileHandle&, uint64_t, uint64_t, FileHandle&) { return false; }
std::vector<std::unique_ptr<FileHandle>> FileSystem::lockDirectories(const std::vector<std::string>&) { return {}; }
std::unique_ptr<FileHandle> FileSystem::lockDirectoryShared(const std::string&) { return nullptr; }
std::unique_ptr<FileHandle> FileSystem::tryLockDirectoryShared(const std::string& directory, bool& busy) {
    // Cleared so that a null from lockDirectoryShared is not taken for a lock held by somebody
    // else.
    busy = false;
    return lockDirectoryShared(directory);
}
bool FileSystem::directoryLocked(const std::string&) { return false; }
std::unique_ptr<FileHandle> FileSystem::holdFile(const std::string&, bool& busy, std::string& mark) {
    // Both outputs are reset, so the caller reads no leftover values next to the null handle.
    busy = false;
    mark.clear();
    return nullptr;
}
bool FileSystem::appendHasTurn(FileHandle&) { return false; }
bool FileSystem::canHoldFiles(uint64_t) { return true; }
void FileSystem::makeRoomForFiles(uint64_t) {}
// Opens by path, so it gives the file that bears the name now.
std::unique_ptr<FileHandle> FileSystem::reopenFile(FileHandle& held) { return openFile(held.path, OPEN_READ); }
FileType FileSystem::getPathType(const std::string& path) {
    if (directoryExists(path)) {
        return FileType::FILE_DIRECTORY;
    }
    return fileExists(path) ? FileType::FILE_REGULAR : FileType::FILE_INVALID;
}
std::string FileSystem::resolvePath(const std::string& path) { return path; }
// The usual limit for one name, in bytes, on Linux file systems.
uint64_t FileSystem::maximumNameLength(const std::string&) { return 255; }
void FileSystem::fileSync(FileHandle&) { notImplemented("FileSync"); }
void FileSystem::startSync(FileHandle&, uint64_t, uint64_t) {}
std::vector<std::string> FileSystem::glob(const std::string&, bool) { notImplemented("Glob"); }

void FileSystem::globEach(const std::string& pattern, const std::function<bool(const std::string&)>& visit,
                          bool folder) {
    // The whole result is collected before the first visit, so a visitor that returns false ends
    // the visits but saves none of the search.
    for (const std::string& path : glob(pattern, folder)) {
        if (!visit(path)) {
            return;
        }
    }
}
void FileSystem::seek(FileHandle&, uint64_t) { notImplemented("Seek"); }
void FileSystem::reset(FileHandle&) { notImplemented("Reset"); }
uint64_t FileSystem::seekPosition(FileHandle&) { notImplemented("SeekPosition"); }
bool FileSystem::canSeek() { notImplemented("CanSeek"); }
bool FileSystem::onDiskFile(FileHandle&) { notImplemented("OnDiskFile"); }
std::string FileSystem::getFileSeparator() { notImplemented("GetFileSeparator"); }

void FileSystem::writeAll(FileHandle& handle, const void* buffer, uint64_t count) {
    auto bytes = static_cast<const uint8_t*>(buffer);
    while (count > 0) {
        int64_t written = write(handle, bytes, static_cast<int64_t>(count));
        // Zero counts as a failure too, or the loop would never end. A short write just continues:
        // if 4 of 10 bytes were taken, the next call gets the remaining 6.
        if (written <= 0) {
            ErrorHandler::errorGeneric("Could not write file \"" + handle.path + "\":no bytes were written");
        }
        bytes += written;
        count -= static_cast<uint64_t>(written);
    }
}

std::string FileSystem::getWorkingDirectory() {
    // The path must fit in 1023 bytes plus its terminator; a longer one raises the error below.
    char buffer[1024];
    if (!getcwd(buffer, sizeof(buffer))) {
        ErrorHandler::errorGeneric("Could not get the working directory!");
    }
    return buffer;
}

void FileSystem::setWorkingDirectory(const std::string& path) {
    // Changes the directory for the whole process, so relative paths on all threads are affected.
    if (chdir(path.c_str()) != 0) {
        ErrorHandler::errorGeneric("Could not change working directory!");
    }
}

std::string FileSystem::getHomeDirectory() {
    const char* home = std::getenv("HOME");
    return home ? home : "";
}

// Gives the machine's physical memory, not what is free now. errno is cleared first because
// sysconf also returns -1 for a value without a limit, leaving errno untouched.
uint64_t FileSystem::getAvailableMemory() {
    errno = 0;
    long pages = sysconf(_SC_PHYS_PAGES);
    long pageSize = sysconf(_SC_PAGESIZE);
    if (errno != 0 || pages < 0 || pageSize < 0) {
        ErrorHandler::errorGeneric("Could not fetch available system memory!");
    }
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
}

// The separator is put in even when `a` already ends in one or is empty.
std::string FileSystem::joinPath(const std::string& a, const std::string& b) { return a + pathSeparator() + b; }

// Takes the last non-empty path piece, then its first non-empty piece between dots:
// "/data/a.b.csv" gives "a", "dir/" gives "dir" and ".csv" gives "csv". A path of slashes alone
// gives an empty string.
std::string FileSystem::extractBaseName(const std::string& path) {
    std::string last;
    for (auto& piece : StringUtils::split(path, '/')) {
        if (!piece.empty()) {
            last = piece;
        }
    }
    for (auto& piece : StringUtils::split(last, '.')) {
        if (!piece.empty()) {
            return piece;
        }
    }
    return "";
}

std::string FileSystem::expandPath(const std::string& path) {
    // Only "~" and "~/..." are expanded; "~name/x" is returned as it is. With a home of "/home/u",
    // "~/x" becomes "/home/u/x", and without one the path stays unchanged.
    if (path.empty() || path[0] != '~' || (path.size() > 1 && path[1] != '/')) {
        return path;
    }
    std::string home = getHomeDirectory();
    return home.empty() ? path : home + path.substr(1);
}

bool FileSystem::isExtensionFile(const std::string& path, const std::string& extension) {
    if (path.size() < extension.size()) {
        return false;
    }
    // Only the path is lower-cased, so `extension` must be given in lower case, dot included.
    return StringUtils::lower(path.substr(path.size() - extension.size())) == extension;
}

bool FileSystem::isCSVFile(const std::string& path) { return isExtensionFile(path, ".csv"); }

bool FileSystem::isParquetFile(const std::string& path) { return isExtensionFile(path, ".parquet"); }

} // namespace zelkor
