#include "core/zelk_string.hpp"

#include "core/error_handler.hpp"

namespace zelkor {

StringHeap::~StringHeap() {
    // Unlink iteratively so a long chain does not recurse through the destructors.
    while (head) {
        head = std::move(head->next);
    }
}

ZelkString StringHeap::addEmptyString(uint64_t length) {
    if (length > UINT32_MAX) {
        ErrorHandler::errorGeneric("String of " + std::to_string(length) + " bytes exceeds the maximum string length");
    }
    if (length + 1 >= StringChunk::CHUNK_SIZE) {
        // Too large for a shared chunk: its own chunk, linked behind head so the
        // free space of head stays usable.
        auto chunk = std::make_unique<StringChunk>(length + 1);
        chunk->position = length + 1;
        std::memset(chunk->data.get(), 0, ZelkString::PREFIX_LENGTH);
        chunk->data[length] = '\0';
        char* bytes = chunk->data.get();
        if (head) {
            chunk->next = std::move(head->next);
            head->next = std::move(chunk);
        } else {
            head = std::move(chunk);
        }
        return ZelkString(bytes, static_cast<uint32_t>(length));
    }
    if (!head || length + head->position + 1 >= head->capacity) {
        auto chunk = std::make_unique<StringChunk>(StringChunk::CHUNK_SIZE);
        chunk->next = std::move(head);
        head = std::move(chunk);
    }
    uint64_t start = head->position;
    head->position = start + length + 1;
    char* bytes = head->data.get() + start;
    // Zero the reserved bytes' prefix so the string never carries unwritten bytes.
    std::memset(bytes, 0, length < ZelkString::PREFIX_LENGTH ? length + 1 : ZelkString::PREFIX_LENGTH);
    return ZelkString(bytes, static_cast<uint32_t>(length));
}

void StringHeap::addFilledRanges(std::vector<std::pair<uintptr_t, uintptr_t>>& ranges) const {
    for (const StringChunk* chunk = head.get(); chunk; chunk = chunk->next.get()) {
        const auto start = reinterpret_cast<uintptr_t>(chunk->data.get());
        ranges.emplace_back(start, start + chunk->position);
    }
}

ZelkString StringHeap::addBlobInNewChunk(const char* bytes, uint64_t length) {
    ZelkString result = addEmptyString(length);
    char* target = result.getDataWriteable();
    std::memcpy(target, bytes, length);
    target[length] = '\0';
    result.finalize();
    return result;
}

} // namespace zelkor
