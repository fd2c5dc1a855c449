// Preloaded into a test's child process: makes the system refuse its leases, as it does for a user who does not own
// the file (EACCES), on a file system without leases (EINVAL), or while another program has the file open (EAGAIN).
// The environment says which: ZELKOR_REFUSED_WRITE_LEASE, ZELKOR_REFUSED_READ_LEASE and ZELKOR_REFUSED_LEASE_LOOK,
// each an error number, make every fcntl F_SETLEASE F_WRLCK, F_SETLEASE F_RDLCK and F_GETLEASE respectively fail
// with it. A lease let go (F_UNLCK) is never refused. ZELKOR_LEASE_DECOY, a path: the first descriptor opened only
// to read that a lease's signal is set for (F_SETSIG) is made the file at that path instead, as if another file had
// stood at the name it was opened by; with ZELKOR_LEASE_DECOY_EVERY set, every such descriptor.

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The error number the variable `name` gives, or 0 where it is not set.
int refusedWith(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::atoi(value) : 0;
}

int refusal(int command, long argument) {
    if (command == F_SETLEASE && argument == F_WRLCK) {
        return refusedWith("ZELKOR_REFUSED_WRITE_LEASE");
    }
    if (command == F_SETLEASE && argument == F_RDLCK) {
        return refusedWith("ZELKOR_REFUSED_READ_LEASE");
    }
    return command == F_GETLEASE ? refusedWith("ZELKOR_REFUSED_LEASE_LOOK") : 0;
}

template <class Function> Function next(const char* name) { return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name)); }

bool decoyed = false;

void putDecoy(int fd, int command) {
    const char* decoy = std::getenv("ZELKOR_LEASE_DECOY");
    if (decoy == nullptr || decoyed || command != F_SETSIG) {
        return;
    }
    static auto real = next<int (*)(int, int, ...)>("fcntl");
    const int flags = real(fd, F_GETFL);
    if (flags == -1 || (flags & O_ACCMODE) != O_RDONLY) {
        return;
    }
    const int other = ::open(decoy, O_RDONLY | O_CLOEXEC);
    if (other != -1) {
        decoyed = std::getenv("ZELKOR_LEASE_DECOY_EVERY") == nullptr;
        dup3(other, fd, O_CLOEXEC);
        ::close(other);
    }
}

// fcntl and fcntl64 alike: the decoy put in, the refusal made, or the call passed on to `real`.
int intercepted(int (*real)(int, int, ...), int fd, int command, long argument) {
    putDecoy(fd, command);
    if (const int error = refusal(command, argument); error != 0) {
        errno = error;
        return -1;
    }
    return real(fd, command, argument);
}

} // namespace

extern "C" {

int fcntl(int fd, int command, ...) {
    va_list arguments;
    va_start(arguments, command);
    const long argument = va_arg(arguments, long);
    va_end(arguments);
    static auto real = next<int (*)(int, int, ...)>("fcntl");
    return intercepted(real, fd, command, argument);
}

int fcntl64(int fd, int command, ...) {
    va_list arguments;
    va_start(arguments, command);
    const long argument = va_arg(arguments, long);
    va_end(arguments);
    static auto real = next<int (*)(int, int, ...)>("fcntl64");
    return intercepted(real, fd, command, argument);
}
}
