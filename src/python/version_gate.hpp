#pragma once

#include <cctype>
#include <cstring>
#include <optional>
#include <string>

namespace zelkor::python {

// The interpreter's version text must start with the "major.minor" the module was built for, followed by a
// non-digit ("3.11" accepts "3.11.2 (main…)" but not "3.110.0"). Returns the refusal text, or nothing.
inline std::optional<std::string> checkInterpreterVersion(const char* builtFor, const char* versionText) {
    const size_t length = std::strlen(builtFor);
    if (std::strncmp(versionText, builtFor, length) == 0 &&
        !std::isdigit(static_cast<unsigned char>(versionText[length]))) {
        return std::nullopt;
    }
    return "Python version mismatch: module was compiled for Python " + std::string(builtFor) +
           ", but the interpreter version is incompatible: " + versionText + ".";
}

} // namespace zelkor::python
