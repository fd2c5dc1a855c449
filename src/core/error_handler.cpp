#include "core/error_handler.hpp"
#include "core/locks_across_forks.hpp"
#include "core/error_recorder.hpp"
#include "core/log_taken_over.hpp"
#include "core/open_without_waiting.hpp"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <pthread.h>
#include <climits>
#include <fcntl.h>
#include <linux/magic.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

namespace zelkor {

namespace {

std::mutex logMutex;
const bool logMutexHeldAcrossForks = (holdAcrossForks(logMutex, ForkOrder::LOG), true);
FILE* logFile = nullptr;
int logEcho = 0;
thread_local ErrorRecorder* currentRecorder = nullptr;
thread_local bool raising = false;
thread_local uint64_t quietDepth = 0;
thread_local uint64_t repeatedWarningsDepth = 0;

// A log that is a pipe whose reader has gone answers a write with EPIPE and a SIGPIPE, which would end a host that
// keeps the signal's default (a C++ program does): the signal is held off this thread while a line is written, and
// one the write raised is taken back, so the line is lost and the host lives on.
class SigpipeHeldOff {
public:
    SigpipeHeldOff() {
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        sigset_t pending;
        wasPending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
        held = pthread_sigmask(SIG_BLOCK, &pipe, &before) == 0;
    }
    ~SigpipeHeldOff() {
        if (!held) {
            return;
        }
        const int error = errno;
        sigset_t pending;
        if (!wasPending && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
            const timespec none{0, 0};
            while (sigtimedwait(&pipe, nullptr, &none) == -1 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        errno = error;
    }

private:
    sigset_t pipe;
    sigset_t before;
    bool wasPending = false;
    bool held = false;
};

template <class E>
[[noreturn]] void raise(const char* title, const std::string& message) {
    if (quietDepth > 0) {
        throw E(message);
    }
    std::string text(title);
    text.append(": ").append(message);
    std::cerr << text << std::endl;
    // The text is an argument, never the format: '%' in messages stays literal. The exception carries it, so
    // no recorder keeps it.
    raising = true;
    log_message("ERROR", "%s", text.c_str());
    raising = false;
    throw E(message);
}

} // namespace

void ErrorHandler::errorParsing(const std::string& message) {
    raise<ParsingException>("\nError during parsing", message);
}
void ErrorHandler::errorParsing(const char* message) { errorParsing(std::string(message)); }

void ErrorHandler::errorGeneric(const std::string& message) {
    raise<GenericException>("\nGeneric error", message);
}
void ErrorHandler::errorGeneric(const char* message) { errorGeneric(std::string(message)); }

void ErrorHandler::errorNotImplemented(const std::string& message) {
    raise<NotImplementedException>("\nError not implemented", message);
}
void ErrorHandler::errorNotImplemented(const char* message) { errorNotImplemented(std::string(message)); }

void ErrorHandler::outOfMemory(const std::string& message) {
    raise<OutOfMemoryException>("\nError out of memory", message);
}
void ErrorHandler::outOfMemory(const char* message) { outOfMemory(std::string(message)); }

UnreportedErrors::UnreportedErrors() { quietDepth++; }

UnreportedErrors::~UnreportedErrors() { quietDepth--; }

RepeatedWarnings::RepeatedWarnings() { repeatedWarningsDepth++; }

RepeatedWarnings::~RepeatedWarnings() { repeatedWarningsDepth--; }

ErrorRecorder::ErrorRecorder() : outer(currentRecorder) { currentRecorder = this; }

ErrorRecorder::~ErrorRecorder() { currentRecorder = outer; }

std::string ErrorRecorder::text() const {
    std::string joined;
    for (const std::string& line : lines) {
        if (!joined.empty()) {
            joined += '\n';
        }
        joined += line;
    }
    return joined;
}

void rethrowWithDetails(const ZelkorException& error, const std::string& details) {
    std::string message = error.what();
    if (!details.empty()) {
        message.append("\n").append(details);
    }
    switch (error.getCode()) {
    case ParsingException::CODE: throw ParsingException(message);
    case NotImplementedException::CODE: throw NotImplementedException(message);
    case OutOfMemoryException::CODE: throw OutOfMemoryException(message);
    case InterruptedException::CODE: throw InterruptedException(message);
    case GenericException::CODE: throw GenericException(message);
    default: throw ZelkorException(message, error.getCode());
    }
}

namespace {

std::string folderOfPath(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

// "user ann (uid 1001)", or "user 1001" where the system has no name for the id.
std::string userNamed(uid_t uid) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[1024];
    if (getpwuid_r(uid, &entry, buffer, sizeof(buffer), &found) == 0 && found) {
        return std::string("user ") + found->pw_name + " (uid " + std::to_string(uid) + ")";
    }
    return "user " + std::to_string(uid);
}

// Where a link in the folder open at `folder`, made by `owner`, is not followed: what the folder is ("a sticky
// folder all may write"), or empty where it is followed. A link is followed where this user or the folder's owner
// made it, or where no one but the folder's owner may write the folder: elsewhere another user could have pointed
// it at any file this process may write. In a sticky folder all may write this is the kernel's protected_symlinks;
// a team's folder (0775, setgid 2775) gets the same rule, which the kernel leaves out.
std::string folderOfUntrustedLink(int folder, uid_t owner) {
    struct stat status;
    if (owner == geteuid() || fstat(folder, &status) != 0 || owner == status.st_uid ||
        (status.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
        return "";
    }
    return (status.st_mode & S_ISVTX) != 0 && (status.st_mode & S_IWOTH) != 0 ? "a sticky folder all may write"
                                                                              : "a folder other users may write";
}

std::string joined(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder == "/" ? "/" + name : folder + "/" + name;
}

// Opens the log at `path` with `flags`, walking it one part at a time and following each link met on the way (at
// any part, and inside where links lead) only as folderOfUntrustedLink allows. Each part is opened without
// following a link, and a link is looked at and read through the descriptor of the link itself, so no link put in
// place between a look and the open is followed. A link of /proc (/proc/self/fd/2) is followed by the kernel, to
// the open file itself. -1 with errno where the system refuses; -1 with `refused` set to the link's name as met,
// `where` to what its folder is and `atName` where it stands at `path` itself, where a link is not followed.
int openLogWalking(const std::string& path, int flags, std::string& refused, std::string& where, bool& atName) {
    std::vector<std::string> parts; // the parts still to walk, last first
    auto push = [&parts](const std::string& text) {
        std::vector<std::string> split;
        for (size_t begin = 0; begin <= text.size();) {
            size_t end = text.find('/', begin);
            end = end == std::string::npos ? text.size() : end;
            if (end > begin) {
                split.push_back(text.substr(begin, end - begin));
            }
            begin = end + 1;
        }
        parts.insert(parts.end(), split.rbegin(), split.rend());
    };
    push(path);
    if (parts.empty()) {
        errno = ENOENT;
        return -1;
    }
    std::string shown = path[0] == '/' ? "/" : "";
    int folder = ::open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder == -1) {
        return -1;
    }
    bool followed = false;
    int links = 0;
    int fd = -1;
    auto enter = [&](int next, std::string nextShown) {
        ::close(folder);
        folder = next;
        shown = std::move(nextShown);
    };
    while (!parts.empty()) {
        const std::string name = parts.back();
        parts.pop_back();
        const bool last = parts.empty();
        if (!last) {
            const int next = openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
            struct stat status;
            if (next == -1 || fstat(next, &status) != 0) {
                const int error = errno;
                if (next != -1) {
                    ::close(next);
                }
                errno = error;
                break;
            }
            if (S_ISDIR(status.st_mode)) {
                if (name == "..") {
                    const size_t slash = shown.rfind('/');
                    const std::string tail = slash == std::string::npos ? shown : shown.substr(slash + 1);
                    enter(next, shown.empty() || tail == ".." ? joined(shown, "..")
                                : shown == "/"                ? "/"
                                : slash == std::string::npos  ? ""
                                                              : shown.substr(0, slash == 0 ? 1 : slash));
                } else {
                    enter(next, name == "." ? shown : joined(shown, name));
                }
                continue;
            }
            ::close(next);
            if (!S_ISLNK(status.st_mode)) {
                errno = ENOTDIR;
                break;
            }
        } else {
            // In a sticky folder the system answers an open of another user's link with EACCES rather than ELOOP.
            fd = openWithoutWaitingAt(folder, name.c_str(), flags | O_NOFOLLOW, joined(shown, name), 0666, false);
            if (fd != -1 || (errno != ELOOP && errno != EACCES)) {
                break;
            }
        }
        const int error = errno;
        // A link: looked at through a descriptor of its own, so that what is judged is what is read.
        const int link = openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat status;
        if (link == -1 || fstat(link, &status) != 0 || !S_ISLNK(status.st_mode)) {
            if (link != -1) {
                ::close(link);
            }
            errno = last ? error : ELOOP;
            break;
        }
        struct statfs system;
        if (fstatfs(folder, &system) == 0 && system.f_type == PROC_SUPER_MAGIC) {
            ::close(link);
            if (last) {
                fd = openWithoutWaitingAt(folder, name.c_str(), flags, joined(shown, name), 0666, false);
                break;
            }
            const int next = openat(folder, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (next == -1) {
                break;
            }
            enter(next, joined(shown, name));
            continue;
        }
        where = folderOfUntrustedLink(folder, status.st_uid);
        if (!where.empty()) {
            ::close(link);
            refused = joined(shown, name);
            atName = last && !followed;
            break;
        }
        char target[PATH_MAX];
        const ssize_t length = readlinkat(link, "", target, sizeof(target) - 1);
        ::close(link);
        if (length <= 0 || ++links > 40) {
            errno = length <= 0 ? errno : ELOOP;
            break;
        }
        target[length] = '\0';
        followed = true;
        if (target[0] == '/') {
            const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (root == -1) {
                break;
            }
            enter(root, "/");
        }
        push(target);
        if (parts.empty()) {
            errno = ENOENT;
            break;
        }
    }
    const int error = errno;
    ::close(folder);
    errno = error;
    return fd;
}

// Why the log at `path` could not be opened (`error`), with whose file or folder stands in the way where it is
// another user's, and the way out.
std::string refusedLog(const std::string& path, int error) {
    std::string why = std::strerror(error);
    struct stat status;
    if (stat(path.c_str(), &status) == 0 || lstat(path.c_str(), &status) == 0) {
        if (status.st_uid != geteuid()) {
            why += " (\"" + path + "\" is " + userNamed(status.st_uid) + "'s)";
        }
    } else if (error == EACCES) {
        const std::string folder = folderOfPath(path);
        if (stat(folder.c_str(), &status) == 0 && status.st_uid != geteuid()) {
            why += " (the folder \"" + folder + "\" is " + userNamed(status.st_uid) + "'s)";
        }
    }
    return why + "; name another log file with -l, or -l /dev/null to keep no log";
}

} // namespace

FILE* open_log_file(const char* path, std::string& why) {
    // Every link on the path is followed only as folderOfUntrustedLink allows: the kernel's own rule covers a link
    // in a sticky folder all may write alone, and only where fs.protected_symlinks is set.
    // Opened without waiting: a FIFO at the name that nothing reads would hold the db's start for good (ENXIO).
    const int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
    std::string refused;
    std::string where;
    bool atName = false;
    int fd = openLogWalking(path, flags, refused, where, atName);
    if (!refused.empty()) {
        why = atName ? "it is a symbolic link another user made in " + where + "; name another log file with -l"
                     : "it leads through \"" + refused + "\", a symbolic link another user made in " + where +
                           "; name another log file with -l";
        return nullptr;
    }
    // A FIFO that something reads (a pipe at /dev/stderr, `tee`) takes the log; a socket or a device without its
    // driver answers ENXIO too, and is refused as the system says.
    if (fd == -1 && errno == ENXIO) {
        struct stat status;
        if (stat(path, &status) == 0 && S_ISFIFO(status.st_mode)) {
            why = "it is a FIFO, which would hold every log line until something read it; name another log file with "
                  "-l";
            return nullptr;
        }
        errno = ENXIO;
    }
    // Written waiting again, as a log line must not be lost to a full pipe.
    FILE* file = fd == -1 || fcntl(fd, F_SETFL, O_APPEND) != 0 ? nullptr : fdopen(fd, "a");
    if (!file) {
        const int error = errno;
        if (fd != -1) {
            ::close(fd);
        }
        why = refusedLog(path, error);
    }
    return file;
}

int init_logger(const char* path, int echo) {
    std::lock_guard<std::mutex> guard(logMutex);
    logEcho = echo;
    if (logFile) {
        std::fclose(logFile);
        logFile = nullptr;
    }
    std::string why;
    logFile = open_log_file(path, why);
    return logFile ? 0 : -1;
}

int init_logger(FILE* opened, int echo) {
    std::lock_guard<std::mutex> guard(logMutex);
    logEcho = echo;
    if (logFile) {
        std::fclose(logFile);
    }
    logFile = opened;
    return 0;
}

int log_message(const char* level, const char* format, ...) {
    if (repeatedWarningsDepth > 0 && std::strcmp(level, "WARNING") == 0) {
        return 0;
    }
    const bool recorded = currentRecorder != nullptr && !raising && std::strcmp(level, "ERROR") == 0;
    std::lock_guard<std::mutex> guard(logMutex);
    if (!logFile && !recorded) {
        return 0;
    }
    char timeText[64];
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(timeText, sizeof(timeText), "%Y-%m-%d %H:%M:%S", &local);

    // Format the message once, so file and echo carry identical text.
    va_list args;
    va_start(args, format);
    va_list argsCopy;
    va_copy(argsCopy, args);
    int needed = std::vsnprintf(nullptr, 0, format, argsCopy);
    va_end(argsCopy);
    std::string message(needed > 0 ? static_cast<size_t>(needed) : 0, '\0');
    if (needed > 0) {
        std::vsnprintf(message.data(), message.size() + 1, format, args);
    }
    va_end(args);

    if (recorded) {
        const size_t end = message.find_last_not_of(" \t\n");
        if (end != std::string::npos) {
            currentRecorder->record(message.substr(0, end + 1));
        }
    }
    if (!logFile) {
        return 0;
    }
    SigpipeHeldOff heldOff;
    std::fprintf(logFile, "[%s]  - %s - %s\n", timeText, level, message.c_str());
    std::fflush(logFile);
    if (logEcho) {
        std::fprintf(stdout, "[%s]  - %s - %s\n", timeText, level, message.c_str());
    }
    return 0;
}

int close_logger() {
    std::lock_guard<std::mutex> guard(logMutex);
    if (!logFile) {
        return 0;
    }
    int result = std::fclose(logFile);
    logFile = nullptr;
    return result;
}

} // namespace zelkor
