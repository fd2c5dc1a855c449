/*
 * Builds one byte string per row so that comparing two keys byte by byte orders the rows by all
 * key columns at once. createSortKey first adds up the size of each key, then allocates the keys,
 * and then lets each column append its bytes in turn, so earlier columns weigh more. Fixed-width
 * values become order-preserving unsigned codes and strings become shifted bytes with a
 * terminator. The positions array holds how far each key is filled, and both passes must agree on
 * the sizes.
 */
#include "rowformat/sort_key.hpp"

#include <bit>
#include <cstring>
#include <limits>
#include <type_traits>

#include "core/error_handler.hpp"
#include "core/type_dispatch.hpp"
#include "rowformat/scratch_array.hpp"

namespace zelkor {

namespace {

// The unsigned code of a value whose unsigned order is the value's order.
template <class T> auto orderCode(T value) {
    if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
        using Bits = std::conditional_t<std::is_same_v<T, float>, uint32_t, uint64_t>;
        constexpr Bits SIGN = Bits(1) << (sizeof(Bits) * 8 - 1);
        if (value == 0) {
            return SIGN; // -0 and +0 share one key
        }
        // Infinities get fixed codes outside the finite range. For float, the largest finite value
        // becomes 0xFF7FFFFF, below 0xFFFFFFFE for plus infinity, and the lowest becomes
        // 0x00800000, above 0 for minus infinity.
        if (value > std::numeric_limits<T>::max()) {
            return static_cast<Bits>(~Bits(1));
        }
        if (value < -std::numeric_limits<T>::max()) {
            return Bits(0);
        }
        // NaNs take this path too: their bits order them beside the infinities.
        Bits bits = std::bit_cast<Bits>(value);
        // Negative values are inverted because their bits grow with the magnitude; positive ones
        // only get the top bit, which puts them above. For float, -2 gives 0x3FFFFFFF, -1 gives
        // 0x407FFFFF, zero 0x80000000 and 1 gives 0xBF800000.
        return (bits & SIGN) ? static_cast<Bits>(~bits) : static_cast<Bits>(bits | SIGN);
    } else if constexpr (std::is_signed_v<T>) {
        using U = std::make_unsigned_t<T>;
        // Flipping the sign bit moves negative numbers below the others: in 32 bits, -1 becomes
        // 0x7FFFFFFF and 0 becomes 0x80000000.
        return static_cast<U>(static_cast<U>(value) ^ (U(1) << (sizeof(T) * 8 - 1)));
    } else {
        return value;
    }
}

template <class T> void writeKeyBytes(T value, bool descending, uint8_t* target) {
    auto code = orderCode(value);
    // Inverting the bits reverses the unsigned order without changing the size. A 32-bit 5 turns
    // from 0x80000005 into 0x7FFFFFFA, and 6 into the smaller 0x7FFFFFF9.
    if (descending) {
        code = static_cast<decltype(code)>(~code);
    }
    // Most significant byte first.
    if constexpr (sizeof(code) == 2) {
        // The swaps give that order on a little-endian machine; a one-byte code needs none.
        code = __builtin_bswap16(code);
    } else if constexpr (sizeof(code) == 4) {
        code = __builtin_bswap32(code);
    } else if constexpr (sizeof(code) == 8) {
        code = __builtin_bswap64(code);
    }
    // The target may be unaligned, since a string of any length can come before this value in the
    // key.
    std::memcpy(target, &code, sizeof(code));
}

void writeStringBytes(const ZelkString& value, bool descending, uint8_t* target) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(value.c_str());
    uint32_t length = value.getLength();
    // +1 keeps the 0x00 terminator below every string byte: a prefix sorts first.
    uint8_t flip = descending ? 0xFF : 0x00;
    // Ascending, "ab" becomes 62 63 00. Descending, it becomes 9D 9C FF, and "a" becomes 9D FF, so
    // the longer string sorts first, as descending order requires.
    for (uint32_t k = 0; k < length; k++) {
        target[k] = static_cast<uint8_t>(bytes[k] + 1) ^ flip;
    }
    target[length] = flip;
}

// How a row finds its value, fixed at compile time so the encoding loop need not test the vector
// type. Only SELECTED reads the index array; the other two are called with a null one.
enum class Access { FLAT, CONSTANT, SELECTED };

// Appends one column's bytes to every row's key and advances the row's position.
template <class T, Access ACCESS>
void encodeColumn(const T* values, const sel_t* indexes, uint64_t count, bool descending, uint8_t** keys,
                  uint64_t* positions) {
    for (uint64_t r = 0; r < count; r++) {
        uint64_t source = ACCESS == Access::FLAT ? r : ACCESS == Access::CONSTANT ? 0 : indexes[r];
        if constexpr (std::is_same_v<T, ZelkString>) {
            writeStringBytes(values[source], descending, keys[r] + positions[r]);
            // This step must match what addStringSizes counted for the row, or the column would
            // run over the end of its key.
            positions[r] += values[source].getLength() + 1;
        } else {
            writeKeyBytes(values[source], descending, keys[r] + positions[r]);
            positions[r] += sizeof(T);
        }
    }
}

template <class T>
void keyEncoder(Vector& column, uint64_t count, bool descending, uint8_t** keys, uint64_t* positions) {
    switch (column.getVectorType()) {
    case VectorType::FLAT:
        encodeColumn<T, Access::FLAT>(reinterpret_cast<const T*>(column.getData()), nullptr, count, descending, keys,
                                      positions);
        return;
    case VectorType::CONSTANT:
        encodeColumn<T, Access::CONSTANT>(reinterpret_cast<const T*>(column.getData()), nullptr, count, descending,
                                          keys, positions);
        return;
    default: {
        VectorData view;
        column.orrify(count, view);
        const auto* values = reinterpret_cast<const T*>(view.data);
        // An identity selection maps each row to itself, so it takes the FLAT loop, which needs no
        // index array.
        if (view.sel->isIdentity()) {
            encodeColumn<T, Access::FLAT>(values, nullptr, count, descending, keys, positions);
        } else {
            encodeColumn<T, Access::SELECTED>(values, view.sel->data(), count, descending, keys, positions);
        }
        return;
    }
    }
}

// Adds length + 1 of each row's string to its variable key size.
void addStringSizes(Vector& column, uint64_t count, uint64_t* sizes) {
    // A constant column holds one string for all rows, so its length is read once and added to
    // each row.
    if (column.getVectorType() == VectorType::CONSTANT) {
        uint64_t size = reinterpret_cast<const ZelkString*>(column.getData())->getLength() + 1;
        for (uint64_t r = 0; r < count; r++) {
            sizes[r] += size;
        }
        return;
    }
    VectorData view;
    column.orrify(count, view);
    const auto* values = reinterpret_cast<const ZelkString*>(view.data);
    for (uint64_t r = 0; r < count; r++) {
        sizes[r] += values[view.sel->get(r)].getLength() + 1;
    }
}

} // namespace

// The number of modifiers decides how many columns form the key: column i is sorted by
// modifiers[i], and further columns are ignored. The chunk needs at least that many columns, and
// the result needs room for one string per row.
void CreateSortKey::createSortKey(DataChunk& chunk, const std::vector<OrderModifiers>& modifiers, Vector& result) {
    uint64_t count = chunk.count;
    uint64_t fixedSize = 0;
    ScratchArray<uint64_t> sizes(count);
    // Scratch entries are not zeroed for a standard chunk, and addStringSizes only adds to them.
    for (uint64_t r = 0; r < count; r++) {
        sizes[r] = 0;
    }
    for (uint64_t i = 0; i < modifiers.size(); i++) {
        PhysicalType type = chunk.columns[i].getPhysicalType();
        if (typeIsConstantSize(type)) {
            fixedSize += getPhysicalTypeSize(type);
        } else if (type == PhysicalType::STRING) {
            addStringSizes(chunk.columns[i], count, sizes.data());
        }
    }
    // Every key is allocated once at its final size before any byte is written.
    auto* keyValues = reinterpret_cast<ZelkString*>(result.getData());
    ScratchArray<uint8_t*> keys(count);
    ScratchArray<uint64_t> positions(count);
    for (uint64_t r = 0; r < count; r++) {
        // A 4-byte integer followed by the string "ab" needs 4 + 3 = 7 bytes. The write address is
        // taken from the entry already stored in the result, not from a temporary, so the bytes
        // land in the final string.
        keyValues[r] = StringVector::emptyString(result, fixedSize + sizes[r]);
        keys[r] = reinterpret_cast<uint8_t*>(keyValues[r].getDataWriteable());
        positions[r] = 0;
    }
    // Columns are appended in order of significance, each starting where the previous one left
    // positions[r]. After the last column that position equals the allocated size of the key.
    for (uint64_t i = 0; i < modifiers.size(); i++) {
        bool descending = modifiers[i] == OrderModifiers::DESCENDING;
        bool known = dispatchStorage(chunk.columns[i].getPhysicalType(), [&](auto tag) {
            using T = typename decltype(tag)::type;
            keyEncoder<T>(chunk.columns[i], count, descending, keys.data(), positions.data());
        });
        if (!known) {
            ErrorHandler::errorNotImplemented("Unsupported type in ConstructSortKey");
        }
    }
    for (uint64_t r = 0; r < count; r++) {
        keyValues[r].finalize(); // long keys take their prefix from the bytes just written
    }
}

} // namespace zelkor
