/*
 * Turns a column vector into one 64-bit hash per row and folds further columns into hashes already
 * there. The public functions forward to hashImpl or combineHashImpl, which resolve the element
 * type once through dispatchHash and then let walk hand (row, hash) pairs to a lambda that writes
 * them into hashes. A key of several columns is hashed with hash for the first column and
 * combineHash for the others, under the same selection and count, because combining reads what the
 * earlier call stored.
 */
#include <algorithm>

#include "core/error_handler.hpp"
#include "core/hash.hpp"
#include "core/type_dispatch.hpp"
#include "core/vector_operations.hpp"

namespace zelkor {

namespace {

// The engine's hash of one element: narrow signed integers widen with their sign to
// 32 bits first, so h(-1) of TINYINT differs from h(-1) of BIGINT.
template <class T> inline uint64_t hashElement(T value) {
    if constexpr (std::is_same_v<T, ZelkString>) {
        return Hash(value.c_str(), value.getLength());
    } else if constexpr (std::is_floating_point_v<T>) {
        return Hash<T>(value);
    } else if constexpr (std::is_signed_v<T> && sizeof(T) < sizeof(int64_t)) {
        // The cast to uint32_t keeps the sign from spreading into the upper half: -1 becomes
        // 4294967295 for TINYINT, SMALLINT and INTEGER alike.
        return static_cast<uint64_t>(static_cast<uint32_t>(static_cast<int32_t>(value))) * HASH_MULTIPLIER;
    } else {
        return static_cast<uint64_t>(value) * HASH_MULTIPLIER;
    }
}

// Not symmetric, so columns must be combined in the same order wherever the hashes are compared.
// The product wraps modulo 2^64.
inline uint64_t combine(uint64_t previous, uint64_t next) { return next ^ (previous * HASH_MULTIPLIER); }

// One-at-a-time hashing is a serial chain per byte; four strings hashed side by
// side keep the chains independent so the core overlaps them.
inline void hashFourStrings(const ZelkString* s0, const ZelkString* s1, const ZelkString* s2,
                            const ZelkString* s3, uint64_t* out) {
    const ZelkString* strings[4] = {s0, s1, s2, s3};
    // The shared loop may only run to the shortest length: for lengths 5, 9, 7 and 12 it takes 5
    // bytes of each, leaving 0, 4, 2 and 7 for the single-string step below.
    uint32_t common = std::min(std::min(s0->getLength(), s1->getLength()), std::min(s2->getLength(), s3->getLength()));
    const char* bytes[4] = {s0->c_str(), s1->c_str(), s2->c_str(), s3->c_str()};
    uint32_t h[4] = {0, 0, 0, 0};
    for (uint32_t j = 0; j < common; j++) {
        for (int k = 0; k < 4; k++) {
            // Bytes are added sign-extended, whatever the platform's char is: 0x80 adds
            // 0xFFFFFF80. The round has to match JenkinsOneAtATimeStep, which carries on from the
            // same h[k].
            h[k] += static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(bytes[k][j])));
            h[k] += h[k] << 10;
            h[k] ^= h[k] >> 6;
        }
    }
    for (int k = 0; k < 4; k++) {
        // The result must equal hashElement of the same string, since a row's position alone
        // decides which of the two hashes it.
        out[k] = static_cast<uint64_t>(
                     JenkinsOneAtATimeFinish(JenkinsOneAtATimeStep(h[k], bytes[k] + common, strings[k]->getLength() - common))) *
                 HASH_MULTIPLIER;
    }
}

// Calls emit(i, h(row i of the view)) for every i below count: the one walk that
// hashing and combining share.
template <class T, class Emit> inline void forEachHash(const VectorData& input, uint64_t count, Emit&& emit) {
    const T* values = reinterpret_cast<const T*>(input.data);
    // A null index array means that row i sits at position i.
    const sel_t* indexes = input.sel->data();
    uint64_t i = 0;
    if constexpr (std::is_same_v<T, ZelkString>) {
        uint64_t hashed[4];
        for (; i + 4 <= count; i += 4) {
            if (!indexes) {
                hashFourStrings(&values[i], &values[i + 1], &values[i + 2], &values[i + 3], hashed);
            } else {
                hashFourStrings(&values[indexes[i]], &values[indexes[i + 1]], &values[indexes[i + 2]],
                                &values[indexes[i + 3]], hashed);
            }
            for (int k = 0; k < 4; k++) {
                emit(i + k, hashed[k]);
            }
        }
    } else if (indexes) {
        // Both loads of a pair go ahead of the stores, so a store rarely stalls the next
        // scattered load through false address aliasing.
        for (; i + 2 <= count; i += 2) {
            T first = values[indexes[i]];
            T second = values[indexes[i + 1]];
            emit(i, hashElement<T>(first));
            emit(i + 1, hashElement<T>(second));
        }
    } else {
        for (; i < count; i++) {
            emit(i, hashElement<T>(values[i]));
        }
    }
    // Takes what the blocks left: up to three strings, or the last row of an odd count read
    // through indexes. For 10 strings these are rows 8 and 9.
    for (; i < count; i++) {
        emit(i, hashElement<T>(values[indexes ? indexes[i] : i]));
    }
}

// The selecting forms touch only the rows that sel names.
template <class T, class Emit>
inline void forEachSelectedHash(const VectorData& input, const SelectionVector& sel, uint64_t count, Emit&& emit) {
    const T* values = reinterpret_cast<const T*>(input.data);
    for (uint64_t i = 0; i < count; i++) {
        // Two mappings apply in turn: sel gives the row, input.sel gives that row's position in
        // the data. The hash is emitted under the row, not under i, so sel {2, 5} fills out[2] and
        // out[5].
        uint64_t row = sel.get(i);
        emit(row, hashElement<T>(values[input.sel->get(row)]));
    }
}

// Without sel, count is the number of leading rows; with it, count is the number of entries read
// from sel.
template <class T, class Emit>
inline void walk(const VectorData& input, const SelectionVector* sel, uint64_t count, Emit&& emit) {
    if (sel) {
        forEachSelectedHash<T>(input, *sel, count, emit);
    } else {
        forEachHash<T>(input, count, emit);
    }
}

template <class F> void dispatchHash(Vector& input, const char* error, F&& f) {
    if (!dispatchStorage(input.getPhysicalType(), f)) {
        ErrorHandler::errorNotImplemented(error);
    }
}

void hashImpl(Vector& input, Vector& hashes, const SelectionVector* sel, uint64_t count) {
    dispatchHash(input, "Unimplemented type hash!", [&](auto tag) {
        using T = typename decltype(tag)::type;
        // Taken before the vector type is set, so setVectorType must leave this buffer in place.
        uint64_t* __restrict out = FlatVector::getData<uint64_t>(hashes);
        // One hash stands for all rows, so sel and count play no part here.
        if (input.getVectorType() == VectorType::CONSTANT) {
            hashes.setVectorType(VectorType::CONSTANT);
            out[0] = hashElement<T>(*ConstantVector::getData<T>(input));
            return;
        }
        hashes.setVectorType(VectorType::FLAT);
        VectorData view;
        input.orrify(count, view);
        walk<T>(view, sel, count, [out](uint64_t row, uint64_t hash) { out[row] = hash; });
    });
}

void combineHashImpl(Vector& hashes, Vector& input, const SelectionVector* sel, uint64_t count) {
    dispatchHash(input, "Unimplemented combine hash type!", [&](auto tag) {
        using T = typename decltype(tag)::type;
        uint64_t* __restrict out = FlatVector::getData<uint64_t>(hashes);
        bool constantHashes = hashes.getVectorType() == VectorType::CONSTANT;
        // Only when both sides are constant can the result stay constant; a constant input against
        // FLAT hashes goes through the view, as the rows have different previous hashes.
        if (constantHashes && input.getVectorType() == VectorType::CONSTANT) {
            out[0] = combine(out[0], hashElement<T>(*ConstantVector::getData<T>(input)));
            return;
        }
        VectorData view;
        input.orrify(count, view);
        // The product is taken before the walk because writing row 0 overwrites out[0]. The XOR
        // with base gives the same value as combine.
        if (constantHashes) {
            // Every row starts from the one constant hash.
            const uint64_t base = out[0] * HASH_MULTIPLIER;
            hashes.setVectorType(VectorType::FLAT);
            walk<T>(view, sel, count, [out, base](uint64_t row, uint64_t hash) { out[row] = hash ^ base; });
        } else {
            // Reads and rewrites the row's own hash, so a row that sel names twice is combined
            // twice.
            walk<T>(view, sel, count, [out](uint64_t row, uint64_t hash) { out[row] = combine(out[row], hash); });
        }
    });
}

} // namespace

namespace VectorOperations {

void hash(Vector& input, Vector& hashes, uint64_t count) { hashImpl(input, hashes, nullptr, count); }

void hash(Vector& input, Vector& hashes, const SelectionVector& sel, uint64_t count) {
    hashImpl(input, hashes, &sel, count);
}

// The hashes must already be filled for the rows combined here.
void combineHash(Vector& hashes, Vector& input, uint64_t count) { combineHashImpl(hashes, input, nullptr, count); }

void combineHash(Vector& hashes, Vector& input, const SelectionVector& sel, uint64_t count) {
    combineHashImpl(hashes, input, &sel, count);
}

} // namespace VectorOperations
} // namespace zelkor
