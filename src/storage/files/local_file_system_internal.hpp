// What the local file system's source files share: the shape of their messages, and a handle's descriptor.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

#include "core/error_handler.hpp"
#include "storage/files/local_file_system.hpp"

namespace zelkor::local_files {

// The shape of every file message: prefix "path": and the system's text for the error, then what else the
// reader needs to act on it.
[[noreturn]] inline void fileError(const char* prefix, const std::string& path, int error = errno,
                                   const std::string& detail = "") {
    ErrorHandler::errorGeneric(std::string(prefix) + "\"" + path + "\":" + std::strerror(error) + detail);
}

inline int descriptor(FileHandle& handle) { return static_cast<UnixFileHandle&>(handle).fd; }

} // namespace zelkor::local_files
