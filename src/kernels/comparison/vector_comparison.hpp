#pragma once

#include "core/selection_vector.hpp"
#include "core/vector.hpp"

namespace zelkor {
namespace VectorOperations {

// left OP right over the rows of a selection. Position i (i < count) stands for row sel[i], or i when
// sel is null or has no index array. The rows that pass go to true_sel and the others to false_sel,
// as row indexes in input order; each present output needs room for count entries, and nothing at
// or beyond count is written (entries past the final counts are unspecified). sel may share its array
// with one output. Returns the number of rows that pass; false_count + result = count.
// Operand types that cannot be compared raise "Unimplemented type for select operation!" before any
// output is written; a STRING compared with a DATE that is no date raises a ParsingException.

// The message the comparisons raise for operands of these two types, or null when they compare them. The
// planner asks before any row is read. A null answer still leaves the refusals by value: a STRING that is no
// date beside a DATE, or no number beside a DECIMAL.
const char* comparisonRefusal(const LogicalType& left, const LogicalType& right);

unsigned long long equals(Vector& left, Vector& right, const SelectionVector* sel, unsigned long long count,
                          SelectionVector* true_sel);
unsigned long long equals(Vector& left, Vector& right, const SelectionVector* sel, unsigned long long count,
                          SelectionVector* true_sel, SelectionVector* false_sel, unsigned long long& false_count);

unsigned long long notEquals(Vector& left, Vector& right, const SelectionVector* sel, unsigned long long count,
                             SelectionVector* true_sel);
unsigned long long notEquals(Vector& left, Vector& right, const SelectionVector* sel, unsigned long long count,
                             SelectionVector* true_sel, SelectionVector* false_sel, unsigned long long& false_count);

unsigned long long greaterThan(Vector& left, Vector& right, const SelectionVector* sel, unsigned long long count,
                               SelectionVector* true_sel);
unsigned long long greaterThan(Vector& left, Vector& right, const SelectionVector* sel, unsigned long long count,
                               SelectionVector* true_sel, SelectionVector* false_sel, unsigned long long& false_count);

unsigned long long greaterThanEquals(Vector& left, Vector& right, const SelectionVector* sel, unsigned long long count,
                                     SelectionVector* true_sel);
unsigned long long greaterThanEquals(Vector& left, Vector& right, const SelectionVector* sel, unsigned long long count,
                                     SelectionVector* true_sel, SelectionVector* false_sel,
                                     unsigned long long& false_count);

unsigned long long lessThan(Vector& left, Vector& right, const SelectionVector* sel, unsigned long long count,
                            SelectionVector* true_sel);
unsigned long long lessThan(Vector& left, Vector& right, const SelectionVector* sel, unsigned long long count,
                            SelectionVector* true_sel, SelectionVector* false_sel, unsigned long long& false_count);

unsigned long long lessThanEquals(Vector& left, Vector& right, const SelectionVector* sel, unsigned long long count,
                                  SelectionVector* true_sel);
unsigned long long lessThanEquals(Vector& left, Vector& right, const SelectionVector* sel, unsigned long long count,
                                  SelectionVector* true_sel, SelectionVector* false_sel,
                                  unsigned long long& false_count);

} // namespace VectorOperations
} // namespace zelkor
