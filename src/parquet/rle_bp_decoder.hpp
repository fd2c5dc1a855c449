#pragma once

#include <cstdint>

#include "parquet/byte_buffer.hpp"

namespace zelkor {

// Decoder of the RLE/bit-packing hybrid encoding of Parquet levels and dictionary indexes: varint-headed runs,
// an even header a repeated value, an odd one groups of 8 values packed least significant bit first.
// Widths 0 to 32 decode; wider ones are refused at construction, since no level or index needs them.
class RleBpDecoder {
public:
    static constexpr uint32_t MAX_BIT_WIDTH = 32;

    RleBpDecoder(const uint8_t* data, uint32_t length, uint32_t bitWidth);

    // Writes exactly count values (T is uint8_t for levels, uint32_t for indexes) or raises.
    template <class T> void decodeBatch(T* out, uint32_t count);

    uint32_t getBitWidth() const { return bitWidth; }

private:
    void readRunHeader();
    template <class T> void unpackBits(T* out, uint32_t count);

    ByteBuffer buffer;
    uint32_t bitWidth;
    uint64_t maxValue;
    uint8_t valueWidth;
    uint64_t currentValue = 0;
    uint32_t repeatCount = 0;
    uint32_t literalCount = 0;
    // Bits of the byte at the cursor already taken by bit-packed values (0 to 7).
    uint32_t bitOffset = 0;
};

// The smallest width that holds every level up to maxLevel.
uint32_t bitWidthOf(uint64_t maxLevel);

} // namespace zelkor
