#include "csv/text_search_shift_array.hpp"

#include <cstring>

#include "core/error_handler.hpp"

namespace zelkor {

TextSearchShiftArray::TextSearchShiftArray(const std::string& term) : term_length(term.size()) {
    // States are bytes, so a term can have at most 255 of them before its end.
    if (term_length >= BYTE_VALUES) {
        ErrorHandler::errorNotImplemented("Size of delimiter/quote/escape in CSV reader is limited to 255 bytes");
    }
    if (term_length == 0) {
        return;
    }
    transitions = std::make_unique<uint8_t[]>(term_length * BYTE_VALUES);
    std::memset(transitions.get(), 0, term_length * BYTE_VALUES);
    for (uint64_t matched = 0; matched < term_length; matched++) {
        const auto byte = static_cast<uint8_t>(term[matched]);
        // From every state p whose last `matched` bytes are the term's first `matched`, this byte extends the
        // match to matched + 1; a longer match written later overrides a shorter one.
        for (uint64_t p = matched; p < term_length; p++) {
            if (std::memcmp(term.data() + p - matched, term.data(), matched) == 0) {
                transitions[p * BYTE_VALUES + byte] = static_cast<uint8_t>(matched + 1);
            }
        }
    }
}

} // namespace zelkor
