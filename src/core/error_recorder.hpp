#pragma once

#include <string>
#include <vector>

#include "core/error_handler.hpp"

namespace zelkor {

// Keeps the "ERROR" lines that the constructing thread logs while the recorder lives (not the lines of the errors
// raised through ErrorHandler: their exception carries that text), so that a failed request can say where and
// why. Recorders nest; the innermost records.
class ErrorRecorder {
public:
    ErrorRecorder();
    ~ErrorRecorder();
    ErrorRecorder(const ErrorRecorder&) = delete;
    ErrorRecorder& operator=(const ErrorRecorder&) = delete;

    void record(const std::string& line) { lines.push_back(line); }
    // The recorded lines, one per line of text.
    std::string text() const;

private:
    std::vector<std::string> lines;
    ErrorRecorder* outer;
};

// Throws an error of the same kind whose message is the error's message, then the details on lines of their own.
[[noreturn]] void rethrowWithDetails(const ZelkorException& error, const std::string& details);

} // namespace zelkor
