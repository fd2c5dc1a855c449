#pragma once

// Vectors in and out of the cast entries, for the cast kernel tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/types.hpp"
#include "core/vector.hpp"
#include "kernels/cast/vector_cast.hpp"

namespace zelkor::cast_testing {

inline LogicalType typeOf(LogicalTypeId id) { return LogicalType(id); }

// A FLAT vector holding values; the buffer has room for at least 1024 rows.
template <class T> Vector flatVector(const LogicalType& type, const std::vector<T>& values) {
    Vector v(type, std::max<uint64_t>(values.size(), STANDARD_VECTOR_SIZE));
    std::copy(values.begin(), values.end(), FlatVector::getData<T>(v));
    return v;
}

inline Vector flatStrings(const std::vector<std::string>& texts) {
    Vector v(LogicalType(LogicalTypeId::STRING), std::max<uint64_t>(texts.size(), STANDARD_VECTOR_SIZE));
    for (uint64_t i = 0; i < texts.size(); i++) {
        FlatVector::getData<ZelkString>(v)[i] = StringVector::addString(v, texts[i]);
    }
    return v;
}

template <class T> Vector constantVector(const LogicalType& type, T value) {
    Vector v(type, 1);
    v.setVectorType(VectorType::CONSTANT);
    ConstantVector::getData<T>(v)[0] = value;
    return v;
}

template <class T> std::vector<T> elements(const Vector& v, uint64_t count) {
    const T* data = FlatVector::getData<T>(v);
    return std::vector<T>(data, data + count);
}

inline std::vector<std::string> texts(const Vector& v, uint64_t count) {
    std::vector<std::string> result;
    for (uint64_t i = 0; i < count; i++) {
        result.push_back(FlatVector::getData<ZelkString>(v)[i].getString());
    }
    return result;
}

// What a tryCast left behind. The error string starts as UNTOUCHED so that a write
// to it, or its absence, shows.
template <class D> struct CastResult {
    static constexpr const char* UNTOUCHED = "earlier text";

    std::vector<D> values;
    bool success = false;
    std::string error = UNTOUCHED;
    VectorType kind = VectorType::FLAT;
};

// tryCast of a FLAT source of `from` holding values into `to` (a numeric storage D).
template <class D, class S>
CastResult<D> castValues(const LogicalType& from, const std::vector<S>& values, const LogicalType& to) {
    Vector source = flatVector(from, values);
    Vector result(to, std::max<uint64_t>(values.size(), STANDARD_VECTOR_SIZE));
    CastResult<D> outcome;
    outcome.success = VectorOperations::tryCast(source, result, values.size(), &outcome.error);
    outcome.values = elements<D>(result, values.size());
    outcome.kind = result.getVectorType();
    return outcome;
}

// The same for one value.
template <class D, class S> CastResult<D> castValue(const LogicalType& from, S value, const LogicalType& to) {
    return castValues<D, S>(from, std::vector<S>{value}, to);
}

// tryCast of a FLAT source of `from` holding values into STRING.
template <class S> CastResult<std::string> castToText(const LogicalType& from, const std::vector<S>& values) {
    Vector source = flatVector(from, values);
    Vector result(LogicalType(LogicalTypeId::STRING), std::max<uint64_t>(values.size(), STANDARD_VECTOR_SIZE));
    CastResult<std::string> outcome;
    outcome.success = VectorOperations::tryCast(source, result, values.size(), &outcome.error);
    outcome.values = texts(result, values.size());
    outcome.kind = result.getVectorType();
    return outcome;
}

} // namespace zelkor::cast_testing
