#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/types.hpp"

namespace zelkor {

// The list parts of the stages' one-line texts: every item, the last included, followed by ", ".
inline void appendPositions(std::string& text, const std::vector<uint64_t>& positions) {
    for (uint64_t position : positions) {
        text += std::to_string(position) + ", ";
    }
}

inline void appendTypes(std::string& text, const std::vector<LogicalType>& types) {
    for (const LogicalType& type : types) {
        text += type.toString() + ", ";
    }
}

// "NAME (predicate; projected, ; selected, ; types, ": the common head of the texts of stages that read a
// predicate's stored rows.
inline std::string storedRowsText(const std::string& name, const std::string& predicate,
                                  const std::vector<uint64_t>& projected, const std::vector<uint64_t>& selected,
                                  const std::vector<LogicalType>& types) {
    std::string text = name + " (" + predicate + "; ";
    appendPositions(text, projected);
    text += "; ";
    appendPositions(text, selected);
    text += "; ";
    appendTypes(text, types);
    return text;
}

} // namespace zelkor
