#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace zelkor {

// A byte-transition table that finds one multi-byte term in a byte stream: the state is the number of the term's
// bytes matched so far, and row `state` gives, for each next byte, the new number. A term of 256 bytes or more is
// refused with "Size of delimiter/quote/escape in CSV reader is limited to 255 bytes".
struct TextSearchShiftArray {
    static constexpr uint64_t BYTE_VALUES = 256;

    TextSearchShiftArray() = default;
    explicit TextSearchShiftArray(const std::string& term);

    // The state after `byte` in `state`; the term ends at this byte when the result equals term_length.
    uint8_t next(uint8_t state, uint8_t byte) const { return transitions[state * BYTE_VALUES + byte]; }

    uint64_t term_length = 0;
    // term_length rows of BYTE_VALUES entries; absent for an empty term.
    std::unique_ptr<uint8_t[]> transitions;
};

} // namespace zelkor
