#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace zelkor {

class ZelkorException : public std::exception {
public:
    ZelkorException(std::string message, int32_t code) : message(std::move(message)), code(code) {}
    const char* what() const noexcept override { return message.c_str(); }
    int32_t getCode() const { return code; }

private:
    std::string message;
    int32_t code;
};

class ParsingException : public ZelkorException {
public:
    static constexpr int32_t CODE = 100;
    explicit ParsingException(std::string message) : ZelkorException(std::move(message), CODE) {}
};

class GenericException : public ZelkorException {
public:
    static constexpr int32_t CODE = 110;
    explicit GenericException(std::string message) : ZelkorException(std::move(message), CODE) {}
};

class NotImplementedException : public ZelkorException {
public:
    static constexpr int32_t CODE = 120;
    explicit NotImplementedException(std::string message) : ZelkorException(std::move(message), CODE) {}
};

class OutOfMemoryException : public ZelkorException {
public:
    static constexpr int32_t CODE = 130;
    explicit OutOfMemoryException(std::string message) : ZelkorException(std::move(message), CODE) {}
};

// A wait for another program that the host ended (Ctrl-C in Python): the request unwinds as a failed one does, and
// the host raises its own error in its place.
class InterruptedException : public ZelkorException {
public:
    static constexpr int32_t CODE = 140;
    explicit InterruptedException(std::string message) : ZelkorException(std::move(message), CODE) {}
};

// Every engine error goes through here: written to stderr and the log, then thrown.
class ErrorHandler {
public:
    [[noreturn]] static void errorParsing(const std::string& message);
    [[noreturn]] static void errorParsing(const char* message);
    [[noreturn]] static void errorGeneric(const std::string& message);
    [[noreturn]] static void errorGeneric(const char* message);
    [[noreturn]] static void errorNotImplemented(const std::string& message);
    [[noreturn]] static void errorNotImplemented(const char* message);
    [[noreturn]] static void outOfMemory(const std::string& message);
    [[noreturn]] static void outOfMemory(const char* message);
};

// While one lives, the errors the constructing thread raises through ErrorHandler are thrown without being written
// to stderr or the log: for work whose failure its caller answers itself (the types of a rule that derives nothing,
// which no read of its files needs). They nest.
class UnreportedErrors {
public:
    UnreportedErrors();
    ~UnreportedErrors();
    UnreportedErrors(const UnreportedErrors&) = delete;
    UnreportedErrors& operator=(const UnreportedErrors&) = delete;
};

// While one lives, the warnings the constructing thread logs are dropped: for work done again whose warnings were
// already given (a request run again once a column gives way). They nest.
class RepeatedWarnings {
public:
    RepeatedWarnings();
    ~RepeatedWarnings();
    RepeatedWarnings(const RepeatedWarnings&) = delete;
    RepeatedWarnings& operator=(const RepeatedWarnings&) = delete;
};

// The process-wide log. Lines: "[YYYY-MM-DD HH:MM:SS]  - LEVEL - message".
// Opens the log to append to it. A symbolic link at `path` or on its way is followed only where this user or the
// folder's owner made it, or no one else may write the folder: another user's link would otherwise have the log's
// lines appended to any file the process may write. Null with `why` set where it cannot be opened: the reason,
// whose file is in the way, and the way out.
FILE* open_log_file(const char* path, std::string& why);
int init_logger(const char* path, int echo);
int log_message(const char* level, const char* format, ...) __attribute__((format(printf, 2, 3)));
int close_logger();

} // namespace zelkor
