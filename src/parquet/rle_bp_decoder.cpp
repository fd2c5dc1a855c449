/*
 * Decodes values by draining the current run and reading the next header only once both run
 * counters are zero. The counters, the repeated value and the bit offset live in the object, so
 * one run may serve several decodeBatch calls and one call may span several runs. The order
 * matters: readRunHeader sets one counter and relies on the other being zero already.
 */
#include "parquet/rle_bp_decoder.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace zelkor {

RleBpDecoder::RleBpDecoder(const uint8_t* data, uint32_t length, uint32_t bitWidth)
    : buffer(data, length), bitWidth(bitWidth) {
    if (bitWidth > MAX_BIT_WIDTH) {
        ErrorHandler::errorGeneric("Decode bit width too large");
    }
    // Width 3 gives a largest value of 7 and one payload byte; width 32 needs the 64-bit shift;
    // width 0 leaves repeated runs without payload bytes.
    maxValue = (uint64_t(1) << bitWidth) - 1;
    valueWidth = uint8_t((bitWidth + 7) / 8);
}

uint32_t bitWidthOf(uint64_t maxLevel) {
    uint32_t width = 0;
    // The limit of 64 is tested first, as shifting a 64-bit value by 64 is undefined. Level 3
    // gives width 2, level 4 gives width 3.
    while (width < 64 && (uint64_t(1) << width) - 1 < maxLevel) {
        width++;
    }
    return width;
}

void RleBpDecoder::readRunHeader() {
    if (bitOffset != 0) {
        buffer.advance(1);
        bitOffset = 0;
    }
    uint32_t header = 0;
    for (uint32_t shift = 0;; shift += 7) {
        if (shift == 35) {
            ErrorHandler::errorGeneric("Varint-decoding found too large number");
        }
        const uint8_t byte = buffer.take<uint8_t>();
        // Seven bits per byte, lowest first: 0x8C 0x01 gives 12 + 128 = 140, an even header for 70
        // repeats.
        header |= uint32_t(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0) {
            break;
        }
    }
    if (header & 1) {
        literalCount = (header >> 1) * 8;
        return;
    }
    repeatCount = header >> 1;
    uint64_t value = 0;
    for (uint32_t i = 0; i < valueWidth; i++) {
        value |= uint64_t(buffer.take<uint8_t>()) << (8 * i);
    }
    // The value of an empty run is never written out, so only a run with repeats is checked.
    if (repeatCount > 0 && value > maxValue) {
        ErrorHandler::errorGeneric("Payload value bigger than allowed. Corrupted file?");
    }
    currentValue = value;
}

namespace {

// Each byte's 8 bits, least significant first, as 8 bytes of 0 or 1 (in memory order on a little-endian host).
constexpr std::array<uint64_t, 256> spreadBitsTable() {
    std::array<uint64_t, 256> table{};
    for (uint32_t byte = 0; byte < 256; byte++) {
        for (uint32_t bit = 0; bit < 8; bit++) {
            table[byte] |= uint64_t((byte >> bit) & 1) << (8 * bit);
        }
    }
    return table;
}

constexpr std::array<uint64_t, 256> SPREAD_BITS = spreadBitsTable();

} // namespace

template <class T> void RleBpDecoder::unpackBits(T* out, uint32_t count) {
    if (bitWidth == 0) {
        std::fill_n(out, count, T(0));
        return;
    }
    const uint64_t mask = maxValue;
    const uint64_t endBit = bitOffset + uint64_t(count) * bitWidth;
    // Whole 8-byte loads stay inside the buffer for every value: no check per value.
    const bool wide = (endBit + 7) / 8 + 8 <= buffer.length;
    if (!wide) {
        buffer.require((endBit + 7) / 8);
    }
    const uint8_t* data = buffer.data;
    uint64_t bit = bitOffset;
    uint32_t i = 0;
    // The levels of a flat column that may hold nulls, bit-packed a byte for 8 of them, are most of what a read
    // of such a column decodes: a whole byte at a time through a table.
    if constexpr (sizeof(T) == 1 && std::endian::native == std::endian::little) {
        // The table works on whole bytes, so it needs an aligned start; up to 7 leftover values go
        // on to the loop below.
        if (bitWidth == 1 && bit == 0) {
            for (; count - i >= 8; i += 8) {
                std::memcpy(out + i, &SPREAD_BITS[data[i / 8]], 8);
            }
            bit = i;
        }
    }
    for (; i < count; i++) {
        const uint8_t* at = data + (bit >> 3);
        uint64_t word = 0;
        if (wide) {
            std::memcpy(&word, at, 8);
        } else {
            // Near the end only the remaining bytes are loaded, and the rest of the word stays
            // zero.
            std::memcpy(&word, at, std::min<uint64_t>(8, buffer.length - uint64_t(at - data)));
        }
        // An offset of at most 7 plus a width of at most 32 takes 39 bits, so one 64-bit word
        // holds the whole value.
        out[i] = T((word >> (bit & 7)) & mask);
        bit += bitWidth;
    }
    // Five 3-bit values from offset 0 end at bit 15: the cursor moves one byte and bitOffset
    // becomes 7.
    buffer.advance(bit >> 3);
    bitOffset = uint32_t(bit & 7);
}

template <class T> void RleBpDecoder::decodeBatch(T* out, uint32_t count) {
    uint32_t done = 0;
    while (done < count) {
        if (repeatCount > 0) {
            const uint32_t n = std::min(count - done, repeatCount);
            std::fill_n(out + done, n, T(currentValue));
            repeatCount -= n;
            done += n;
        } else if (literalCount > 0) {
            const uint32_t n = std::min(count - done, literalCount);
            unpackBits(out + done, n);
            literalCount -= n;
            done += n;
        } else {
            readRunHeader();
        }
    }
}

template void RleBpDecoder::decodeBatch<uint8_t>(uint8_t*, uint32_t);
template void RleBpDecoder::decodeBatch<uint32_t>(uint32_t*, uint32_t);

} // namespace zelkor
