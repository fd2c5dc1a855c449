#include "core/error_handler.hpp"
#include "core/error_recorder.hpp"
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

namespace zelkor {

namespace {

std::mutex logMutex;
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

// The first link along the chain of links that `path` starts, which the kernel's protected_symlinks would not follow:
// one in a sticky folder that all may write, made by neither this user nor the folder's owner (where another user
// could have pointed it at any file this process may write). Links elsewhere are followed, as /dev/stderr is. A
// magic link of /proc (/proc/self/fd/2) names no path, and the kernel follows it to the open file itself. Empty
// where every link is followed; what cannot be looked at is followed, as the open then follows it.
std::string linkNotFollowed(const std::string& path) {
    std::string link = path;
    for (int hop = 0; hop < 40; hop++) {
        struct stat status;
        if (lstat(link.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
            return "";
        }
        const std::string folder = folderOfPath(link);
        struct stat folderStatus;
        const bool shared = stat(folder.c_str(), &folderStatus) == 0 && (folderStatus.st_mode & S_ISVTX) != 0 &&
                            (folderStatus.st_mode & S_IWOTH) != 0;
        if (shared && status.st_uid != geteuid() && status.st_uid != folderStatus.st_uid) {
            return link;
        }
        struct statfs system;
        if (statfs(folder.c_str(), &system) == 0 && system.f_type == PROC_SUPER_MAGIC) {
            return "";
        }
        char target[PATH_MAX];
        const ssize_t length = readlink(link.c_str(), target, sizeof(target) - 1);
        if (length <= 0) {
            return "";
        }
        target[length] = '\0';
        link = target[0] == '/' ? std::string(target) : folder + "/" + target;
    }
    return "";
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
    // A file at the name is opened without following a link, so no link put there between a look and the open is
    // followed; only a link found there is looked at, and followed as the kernel's protected_symlinks would: a link
    // the check passes can be replaced only by a user it trusts. In a sticky folder the system answers another
    // user's link with EACCES rather than ELOOP.
    // Opened without waiting: a FIFO at the name that nothing reads would hold the db's start for good (ENXIO).
    const int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
    int fd = openWithoutWaiting(path, flags | O_NOFOLLOW);
    if (fd == -1 && (errno == ELOOP || errno == EACCES)) {
        const int error = errno;
        struct stat status;
        const bool link = lstat(path, &status) == 0 && S_ISLNK(status.st_mode);
        const std::string refused = link ? linkNotFollowed(path) : "";
        if (refused == path) {
            why = "it is a symbolic link another user made in a sticky folder all may write; name another log file "
                  "with -l";
            return nullptr;
        }
        if (!refused.empty()) {
            why = "it leads through \"" + refused + "\", a symbolic link another user made in a sticky folder all "
                  "may write; name another log file with -l";
            return nullptr;
        }
        fd = link ? openWithoutWaiting(path, flags) : -1;
        errno = link ? errno : error;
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
