#pragma once

// The dispatch layers of the six comparisons, declared for every operator OP (Equals, NotEquals,
// GreaterThan, GreaterThanEquals, LessThan, LessThanEquals). Each is defined in a header of its own
// and instantiated in its own translation unit, so that the family builds in parallel; a caller
// needs only these declarations. All take the seven arguments of the long comparison entry.

#include <cstdint>

#include "core/error_handler.hpp"
#include "core/selection_vector.hpp"
#include "core/type_dispatch.hpp"
#include "core/vector.hpp"

namespace zelkor::comparison {

inline constexpr const char* SELECT_TYPE_ERROR = "Unimplemented type for select operation!";

[[noreturn]] inline void refuseSelect() { ErrorHandler::errorNotImplemented(SELECT_TYPE_ERROR); }

// Two operands of one storage type, by the left storage type.
template <class OP>
unsigned long long selectSameTypeSwitch(Vector& left, Vector& right, const SelectionVector* sel,
                                        unsigned long long count, SelectionVector* true_sel, SelectionVector* false_sel,
                                        unsigned long long& false_count);

// Two operands of different storage types, by the left LogicalTypeId.
template <class OP>
unsigned long long selectMixedTypeSwitch(Vector& left, Vector& right, const SelectionVector* sel,
                                         unsigned long long count, SelectionVector* true_sel,
                                         SelectionVector* false_sel, unsigned long long& false_count);

// A plain number of storage type L on the left, by the right LogicalTypeId.
template <class OP, class L>
unsigned long long selectRightTypeSwitch(Vector& left, Vector& right, const SelectionVector* sel,
                                         unsigned long long count, SelectionVector* true_sel,
                                         SelectionVector* false_sel, unsigned long long& false_count);

// A DECIMAL on either side beside any other type: compares exact values.
template <class OP>
unsigned long long selectDecimal(Vector& left, Vector& right, const SelectionVector* sel, unsigned long long count,
                                 SelectionVector* true_sel, SelectionVector* false_sel,
                                 unsigned long long& false_count);

// STRING against a DATE, TIMESTAMP or BOOLEAN (TEXT: DateText, TimestampText, BooleanText), each string read as
// a value of that type; called with the STRING vector first. With TYPED_LEFT the typed vector is the left
// operand: the test keeps typed OP string.
template <class OP, class TEXT, bool TYPED_LEFT>
unsigned long long selectStringTypedKernel(Vector& strings, Vector& typed, const SelectionVector* sel,
                                           unsigned long long count, SelectionVector* true_sel,
                                           SelectionVector* false_sel, unsigned long long& false_count);
struct DateText;
struct TimestampText;
struct BooleanText;

// The parameter list above, for the explicit instantiations.
#define ZELKOR_SELECT_PARAMETERS                                                                                       \
    Vector&, Vector&, const SelectionVector*, unsigned long long, SelectionVector*, SelectionVector*,                  \
        unsigned long long&

} // namespace zelkor::comparison
