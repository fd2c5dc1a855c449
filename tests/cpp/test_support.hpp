#pragma once

// Helpers shared by the test executables of every layer.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <functional>
#include <initializer_list>
#include <string>

#include "core/selection_vector.hpp"

namespace zelkor::testing_support {

// The text in a heap block of exactly its length, without a NUL: a reader that goes one
// byte too far trips the address sanitizer.
class ExactBytes {
public:
    explicit ExactBytes(const std::string& text) : bytes(new char[text.size()]), length(text.size()) {
        std::memcpy(bytes.get(), text.data(), text.size());
    }
    const char* data() const { return bytes.get(); }
    uint64_t size() const { return length; }

private:
    std::unique_ptr<char[]> bytes;
    uint64_t length;
};

// Checks that `action` raises E and that its what() is exactly `message`. `inspect`, when given, checks the
// caught exception further (its code, its class). Failures name the caller's line: `file` and `line` default to the
// call site through the builtins std::source_location is made of, as clang before 15 has no std::source_location.
template <class E>
void expectRaises(const std::function<void()>& action, const std::string& message,
                  const std::function<void(const E&)>& inspect = nullptr, const char* file = __builtin_FILE(),
                  int line = __builtin_LINE()) {
    testing::ScopedTrace trace(file, line, "expectRaises");
    try {
        action();
        ADD_FAILURE() << "no exception raised, expected \"" << message << "\"";
    } catch (const E& e) {
        EXPECT_EQ(e.what(), message);
        if (inspect) {
            inspect(e);
        }
    }
}

// An owned selection whose entry i is the i-th of `entries`.
inline SelectionVector makeSelection(std::initializer_list<sel_t> entries) {
    SelectionVector sel(entries.size());
    uint64_t i = 0;
    for (sel_t e : entries) {
        sel.set(i++, e);
    }
    return sel;
}

} // namespace zelkor::testing_support
