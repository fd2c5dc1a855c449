// What a read's file system passes on unchanged to the file system it reads through.
#include "storage/files/input_files.hpp"

namespace zelkor {

// The handle goes to `base` as it came. No method here wraps one, so a handle that `base` gave
// out, as holdFiles gets its own, can be passed to this object too. An error thrown by `base`
// reaches the caller unchanged.
void InputFiles::read(FileHandle& handle, void* buffer, int64_t count, uint64_t location) {
    base.read(handle, buffer, count, location);
}
void InputFiles::write(FileHandle& handle, const void* buffer, int64_t count, uint64_t location) {
    base.write(handle, buffer, count, location);
}
int64_t InputFiles::read(FileHandle& handle, void* buffer, int64_t count) { return base.read(handle, buffer, count); }
int64_t InputFiles::write(FileHandle& handle, const void* buffer, int64_t count) {
    return base.write(handle, buffer, count);
}
int64_t InputFiles::getFileSize(FileHandle& handle) { return base.getFileSize(handle); }
int64_t InputFiles::openedSize(FileHandle& handle) { return base.openedSize(handle); }
int64_t InputFiles::getLastModifiedTime(FileHandle& handle) { return base.getLastModifiedTime(handle); }
FileType InputFiles::getFileType(FileHandle& handle) { return base.getFileType(handle); }
void InputFiles::truncate(FileHandle& handle, int64_t newSize) { base.truncate(handle, newSize); }
bool InputFiles::directoryExists(const std::string& directory) { return base.directoryExists(directory); }
void InputFiles::createDirectory(const std::string& directory) { base.createDirectory(directory); }
void InputFiles::removeDirectory(const std::string& directory) { base.removeDirectory(directory); }
// Entries go from `base` straight to the callback. What `leftOut` and `earlier` say is not applied
// here: pastKilled does that on a finished list, so a caller of this method gets the folder as
// `base` lists it.
bool InputFiles::listFiles(const std::string& directory,
                           const std::function<void(const std::string&, bool)>& callback) {
    return base.listFiles(directory, callback);
}
// A move made here updates nothing the read remembers: `files`, `held` and `earlier` keep the old
// name.
void InputFiles::moveFile(const std::string& source, const std::string& target) { base.moveFile(source, target); }
// The name is asked after as given, without sourceOf: for a path in `earlier` the answer is about
// the file at that name, not about the one read in its place.
bool InputFiles::fileExists(const std::string& filename) { return base.fileExists(filename); }
bool InputFiles::isLink(const std::string& path) { return base.isLink(path); }
std::string InputFiles::pathError(const std::string& path) { return base.pathError(path); }
void InputFiles::removeFile(const std::string& filename) { base.removeFile(filename); }
int InputFiles::tryMoveFile(const std::string& source, const std::string& target) {
    return base.tryMoveFile(source, target);
}
int InputFiles::tryRemoveFile(const std::string& path) { return base.tryRemoveFile(path); }
int InputFiles::tryRemoveDirectory(const std::string& directory) { return base.tryRemoveDirectory(directory); }
int InputFiles::tryReadAt(const std::string& path, void* buffer, uint64_t count, uint64_t location) {
    return base.tryReadAt(path, buffer, count, location);
}
// `identity` is to be used only where the result is true. holdFiles asks `base` the same with
// `follow` true for each file it could not hold, and takes an inode left at 0 as a file gone.
bool InputFiles::identify(const std::string& path, FileIdentity& identity, bool follow) {
    return base.identify(path, identity, follow);
}
// Asks by the open handle and not by a name, so a rename does not change which file is meant.
// changedSinceListed needs that: it compares the inode of a held handle with the one the listing's
// entry named.
bool InputFiles::identify(FileHandle& handle, FileIdentity& identity) { return base.identify(handle, identity); }
int InputFiles::tryMoveFileNoReplace(const std::string& source, const std::string& target) {
    return base.tryMoveFileNoReplace(source, target);
}
// The handle belongs to the caller alone and is not entered in `held`.
std::unique_ptr<FileHandle> InputFiles::tryOpenUnnamedFile(const std::string& directory, bool ownerOnly) {
    return base.tryOpenUnnamedFile(directory, ownerOnly);
}
int InputFiles::tryNameFile(FileHandle& handle, const std::string& path) { return base.tryNameFile(handle, path); }
int InputFiles::tryGiveUmaskMode(FileHandle* handle, const std::string& path) {
    return base.tryGiveUmaskMode(handle, path);
}
int InputFiles::tryReadMark(FileHandle& handle, std::string& marked) { return base.tryReadMark(handle, marked); }
int InputFiles::trySetMark(FileHandle& handle, const std::string& marked) { return base.trySetMark(handle, marked); }
int InputFiles::tryRemoveMark(FileHandle& handle) { return base.tryRemoveMark(handle); }
int64_t InputFiles::lastLookForLeftovers(const std::string& directory, const FileIdentity& identity) {
    return base.lastLookForLeftovers(directory, identity);
}
void InputFiles::noteLookForLeftovers(const std::string& directory) { base.noteLookForLeftovers(directory); }
bool InputFiles::identifyWhenOpened(FileHandle& handle, FileIdentity& identity) {
    return base.identifyWhenOpened(handle, identity);
}
bool InputFiles::tryRemoveLeftover(const std::string& path, int64_t idleSeconds) {
    return base.tryRemoveLeftover(path, idleSeconds);
}
int InputFiles::directoryWriteError(const std::string& directory) { return base.directoryWriteError(directory); }
int InputFiles::tryLockFile(FileHandle& handle, bool exclusive) { return base.tryLockFile(handle, exclusive); }
std::unique_ptr<FileHandle> InputFiles::openLockedForReading(const std::string& path) {
    return base.openLockedForReading(path);
}
void InputFiles::waitForFileLock(const std::string& path, bool exclusive) { base.waitForFileLock(path, exclusive); }
// holdFiles does not come here for a file that is taken: it returns the file's path, and the
// handles it had just gathered go with its local vector, so they are not kept while its caller
// decides what to do.
std::unique_ptr<FileHandle> InputFiles::waitForFileTurn(const std::string& path, bool exclusive) {
    return base.waitForFileTurn(path, exclusive);
}
int InputFiles::beginAlone(FileHandle& handle) { return base.beginAlone(handle); }
bool InputFiles::aloneWaitedFor(FileHandle& handle) { return base.aloneWaitedFor(handle); }
int InputFiles::lookAtAlone(FileHandle& handle) { return base.lookAtAlone(handle); }
void InputFiles::endAlone(FileHandle& handle) { base.endAlone(handle); }
int InputFiles::writersOf(const std::string& path, const FileIdentity& file) { return base.writersOf(path, file); }
int InputFiles::setAppending(FileHandle& handle, bool append) { return base.setAppending(handle, append); }
std::vector<std::unique_ptr<FileHandle>> InputFiles::lockDirectories(const std::vector<std::string>& directories) {
    return base.lockDirectories(directories);
}
std::unique_ptr<FileHandle> InputFiles::lockDirectoryShared(const std::string& directory) {
    return base.lockDirectoryShared(directory);
}
std::unique_ptr<FileHandle> InputFiles::tryLockDirectoryShared(const std::string& directory, bool& busy) {
    return base.tryLockDirectoryShared(directory, busy);
}
bool InputFiles::directoryLocked(const std::string& directory) { return base.directoryLocked(directory); }
// Neither `busy` nor `mark` is reset before the call, so a caller starts `busy` at false, as
// holdFiles does for each file. It then tells three outcomes apart: a handle, the file is held;
// `busy` true, the whole attempt ends; neither, the file is identified by its name instead.
std::unique_ptr<FileHandle> InputFiles::holdFile(const std::string& path, bool& busy, std::string& mark) {
    return base.holdFile(path, busy, mark);
}
// On true, holdFiles lets go the handle it just took and reports the file as taken. It does not
// ask at all while another read of the thread may hold files.
bool InputFiles::appendHasTurn(FileHandle& handle) { return base.appendHasTurn(handle); }
// One answer for the whole count: on false, holdFiles holds none of the files rather than some of
// them.
bool InputFiles::canHoldFiles(uint64_t count) { return base.canHoldFiles(count); }
// holdFiles calls this after canHoldFiles agreed, for more than one file, and before its threads
// start taking handles.
void InputFiles::makeRoomForFiles(uint64_t count) { base.makeRoomForFiles(count); }
// The parameter `held` hides the member map of the same name: nothing is looked up in that map or
// removed from it.
std::unique_ptr<FileHandle> InputFiles::reopenFile(FileHandle& held) { return base.reopenFile(held); }
FileType InputFiles::getPathType(const std::string& path) { return base.getPathType(path); }
std::string InputFiles::resolvePath(const std::string& path) { return base.resolvePath(path); }
uint64_t InputFiles::maximumNameLength(const std::string& directory) { return base.maximumNameLength(directory); }
void InputFiles::fileSync(FileHandle& handle) { base.fileSync(handle); }
void InputFiles::startSync(FileHandle& handle, uint64_t location, uint64_t count) {
    base.startSync(handle, location, count);
}
// As with listFiles, matches come back as `base` finds them, without the changes pastKilled makes.
std::vector<std::string> InputFiles::glob(const std::string& pattern, bool folder) {
    return base.glob(pattern, folder);
}
// The result of `visit` goes back to `base`, which alone acts on it.
void InputFiles::globEach(const std::string& pattern, const std::function<bool(const std::string&)>& visit,
                          bool folder) {
    base.globEach(pattern, visit, folder);
}
void InputFiles::seek(FileHandle& handle, uint64_t location) { base.seek(handle, location); }
void InputFiles::reset(FileHandle& handle) { base.reset(handle); }
uint64_t InputFiles::seekPosition(FileHandle& handle) { return base.seekPosition(handle); }
bool InputFiles::canSeek() { return base.canSeek(); }
bool InputFiles::onDiskFile(FileHandle& handle) { return base.onDiskFile(handle); }
std::string InputFiles::getFileSeparator() { return base.getFileSeparator(); }

} // namespace zelkor
