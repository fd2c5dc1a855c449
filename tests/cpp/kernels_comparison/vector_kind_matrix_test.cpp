// Every value row of every operator's table, run through every pair of vector kinds, selection shape
// and output variant, must give what two FLAT vectors give. Rows that the selection does not name,
// and dictionary entries that no named row reads, hold a decoy that flips the outcome where one can,
// so reading the wrong element shows.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "comparison_test_support.hpp"
#include "core/error_handler.hpp"

namespace zelkor::comparison_test {
namespace {

// Past one block of 16 rows, so that whole blocks and the rows after them both run.
constexpr uint64_t ROWS = 21;
// Room for every output: no entry at or beyond count may be written.
constexpr uint64_t OUTPUT_CAPACITY = ROWS + 4;

// For INDEXES, count must equal the number of entries in rows; for the other two forms rows stays
// empty and the first count rows are selected.
struct SelShape {
    const char* name;
    enum class Form { NONE, IDENTITY, INDEXES } form;
    std::vector<sel_t> rows;
    uint64_t count;
};

const std::vector<SelShape>& selShapes() {
    // Every index must be below ROWS, because namedRows uses it unchecked. With {9, 14} and a
    // count of 2, code that read rows 0 and 1 instead of the selected ones would meet decoys. The
    // repeated shape checks that row 3 is reported once for each time it is named.
    static const std::vector<SelShape> shapes = {
        {"null sel", SelShape::Form::NONE, {}, ROWS},
        {"identity sel", SelShape::Form::IDENTITY, {}, 10},
        {"shuffled sel", SelShape::Form::INDEXES, {13, 2, 7, 0, 11, 5}, 6},
        {"repeated rows", SelShape::Form::INDEXES, {3, 3, 8, 3}, 4},
        {"rows beyond count", SelShape::Form::INDEXES, {9, 14}, 2},
    };
    return shapes;
}

std::vector<bool> namedRows(const SelShape& shape) {
    // The result marks which rows get the real value: {9, 14} leaves the other 19 of the 21 rows
    // to the decoy.
    std::vector<bool> named(ROWS, false);
    if (shape.form == SelShape::Form::INDEXES) {
        for (sel_t row : shape.rows) {
            named[row] = true;
        }
    } else {
        for (uint64_t row = 0; row < shape.count; row++) {
            named[row] = true;
        }
    }
    return named;
}

// The selection over an array of OUTPUT_CAPACITY entries, poisoned past its rows, so that it can
// also serve as an output.
std::optional<SelectionVector> makeSel(const SelShape& shape) {
    switch (shape.form) {
    // No selection here becomes a null pointer in expectAnswer, whereas IDENTITY passes a real,
    // default-constructed object. The operators must treat both as rows 0, 1, 2 and so on.
    case SelShape::Form::NONE: return std::nullopt;
    case SelShape::Form::IDENTITY: return SelectionVector();
    case SelShape::Form::INDEXES: {
        SelectionVector sel = poisonedSelection(OUTPUT_CAPACITY);
        for (uint64_t i = 0; i < shape.rows.size(); i++) {
            sel.set(i, shape.rows[i]);
        }
        return sel;
    }
    }
    return std::nullopt;
}

// Gives the row numbers in selection order, duplicates included, which is also the order expected
// in the outputs: {3, 3, 8, 3} stays as it is.
std::vector<sel_t> rowsOf(const SelShape& shape) {
    std::vector<sel_t> rows;
    for (uint64_t i = 0; i < shape.count; i++) {
        rows.push_back(shape.form == SelShape::Form::INDEXES ? shape.rows[i] : static_cast<sel_t>(i));
    }
    return rows;
}

struct Answer {
    unsigned long long trueCount = 0;
    unsigned long long falseCount = 0;
    std::vector<sel_t> trueRows;
    std::vector<sel_t> falseRows;
};

// SEQUENCE joins the kinds just for values that sequenceCanHold accepts; the other three are used
// for every value.
std::vector<Kind> kindsFor(const TypedValue& value) {
    std::vector<Kind> kinds = {Kind::FLAT, Kind::CONSTANT, Kind::DICTIONARY};
    if (sequenceCanHold(value)) {
        kinds.push_back(Kind::SEQUENCE);
    }
    return kinds;
}

// The outcome of one row through two FLAT vectors, or nothing when that raises.
std::optional<bool> flatOutcome(Op op, const TypedValue& left, const TypedValue& right) {
    // An exception must not count as false: pickDecoy skips a candidate that raises, while a false
    // outcome may be just what it looks for.
    try {
        Vector l = makeFlat({left});
        Vector r = makeFlat({right});
        unsigned long long falseCount = 0;
        return runLong(op, l, r, nullptr, 1, nullptr, nullptr, falseCount) == 1;
    } catch (const ZelkorException&) {
        return std::nullopt;
    }
}

// Candidates keep the type of the value they replace and spread over its range, so that one is
// likely to land on the other side of the comparison.
std::vector<TypedValue> decoyCandidates(const TypedValue& value, const TypedValue& other) {
    const LogicalTypeId otherId = other.type.getLogicalTypeId();
    // A string is parsed when it meets a DATE or DECIMAL, so the decoys for those must be readable
    // as such. Against other types the list runs from the empty string to a run of tildes.
    if (value.type.getLogicalTypeId() == LogicalTypeId::STRING) {
        if (otherId == LogicalTypeId::DATE) {
            return {str("1970-01-01"), str("5881580-07-11"), str("-5877641-06-23")};
        }
        if (otherId == LogicalTypeId::DECIMAL) {
            return {str("0"), str("1e30"), str("-1e30")};
        }
        return {str(""), str("~~~~~~~~~~~~~~~~~~~~"), str("m")};
    }
    std::vector<TypedValue> candidates;
    // Copying the value first keeps its type and changes just the raw part. The type of the loop
    // variable selects which alternative of the variant is stored.
    auto withRaw = [&](auto raw) {
        TypedValue candidate = value;
        candidate.raw = raw;
        candidates.push_back(candidate);
    };
    if (std::holds_alternative<int64_t>(value.raw)) {
        for (int64_t raw : {INT64_MIN, int64_t(-1), int64_t(0), int64_t(1), INT64_MAX, int64_t(INT32_MIN)}) {
            withRaw(raw);
        }
    } else if (std::holds_alternative<uint64_t>(value.raw)) {
        for (uint64_t raw : {uint64_t(0), uint64_t(1), UINT64_MAX}) {
            withRaw(raw);
        }
    } else {
        // NaN is included because it can settle a comparison differently from any ordinary number.
        for (double raw : {-1e300, -1.0, 0.0, 1.0, 1e300, std::numeric_limits<double>::quiet_NaN()}) {
            withRaw(raw);
        }
    }
    return candidates;
}

// A value of `value`'s type whose outcome against `other` differs from `value`'s, where one exists.
TypedValue pickDecoy(Op op, const TypedValue& value, const TypedValue& other, bool valueOnLeft, bool outcome) {
    // The operand order matters for operators such as less-than, so the candidate is tried on the
    // side it will occupy. For 1 < 5 over 64-bit integers, INT64_MIN, -1, 0 and 1 also give true,
    // and INT64_MAX is the first to give false, so it is chosen.
    const std::vector<TypedValue> candidates = decoyCandidates(value, other);
    for (const TypedValue& candidate : candidates) {
        const auto decoyOutcome = valueOnLeft ? flatOutcome(op, candidate, other) : flatOutcome(op, other, candidate);
        if (decoyOutcome && *decoyOutcome != outcome) {
            return candidate;
        }
    }
    // When no candidate flips the outcome, the first one stands in. Reading it by mistake may then
    // go unnoticed in the result. front() is valid because every branch of decoyCandidates
    // supplies at least three values.
    return candidates.front();
}

// The short form is the overload without false_sel and falseCount. In the last two variants the
// input selection's own array is also an output, so entries are overwritten while the selection is
// being read.
enum class Outputs { BOTH, TRUE_ONLY, TRUE_ONLY_SHORT_FORM, FALSE_ONLY, NEITHER, SEL_IS_FALSE_SEL, SEL_IS_TRUE_SEL };

const char* outputsName(Outputs outputs) {
    switch (outputs) {
    case Outputs::BOTH: return "both outputs";
    case Outputs::TRUE_ONLY: return "true_sel only";
    case Outputs::TRUE_ONLY_SHORT_FORM: return "short form";
    case Outputs::FALSE_ONLY: return "false_sel only";
    case Outputs::NEITHER: return "no output";
    case Outputs::SEL_IS_FALSE_SEL: return "sel shares false_sel's array";
    case Outputs::SEL_IS_TRUE_SEL: return "sel shares true_sel's array";
    }
    return "?";
}

// The row and decoys are held by reference and must outlive this object; in the test they are
// locals of the enclosing loop.
struct Operands {
    const Case& row;
    Kind leftKind;
    Kind rightKind;
    const TypedValue& leftDecoy;
    const TypedValue& rightDecoy;
};

// Callers pass the selection's count, not the number of matches. With 6 selected rows and no
// match, entries 0 to 5 may hold leftovers, but 6 to 24 must still be poison.
void expectPoisonFrom(const SelectionVector& sel, uint64_t from, const char* which) {
    for (uint64_t i = from; i < OUTPUT_CAPACITY; i++) {
        EXPECT_EQ(sel.get(i), POISON) << which << " entry " << i << " written at or beyond count";
    }
}

// Runs one combination and compares it with the FLAT answer.
void expectAnswer(Op op, const Operands& operands, const SelShape& shape, Outputs outputs, const Answer& expected) {
    // Operands, selection and outputs are built afresh on every call, since a variant that shares
    // arrays overwrites its selection.
    const std::vector<bool> named = namedRows(shape);
    Vector left = makeOperand(operands.leftKind, operands.row.left, operands.leftDecoy, named);
    Vector right = makeOperand(operands.rightKind, operands.row.right, operands.rightDecoy, named);
    std::optional<SelectionVector> sel = makeSel(shape);
    const SelectionVector* selPointer = sel ? &*sel : nullptr;
    SelectionVector trueSel = poisonedSelection(OUTPUT_CAPACITY);
    SelectionVector falseSel = poisonedSelection(OUTPUT_CAPACITY);
    SelectionVector* truePointer = &trueSel;
    SelectionVector* falsePointer = &falseSel;
    switch (outputs) {
    case Outputs::TRUE_ONLY:
    case Outputs::TRUE_ONLY_SHORT_FORM: falsePointer = nullptr; break;
    case Outputs::FALSE_ONLY: truePointer = nullptr; break;
    case Outputs::NEITHER: truePointer = falsePointer = nullptr; break;
    // Dereferencing sel requires a selection to exist. The test offers the two sharing variants
    // for INDEXES shapes alone, where makeSel returns one with room for OUTPUT_CAPACITY entries.
    case Outputs::SEL_IS_FALSE_SEL: falsePointer = &*sel; break;
    case Outputs::SEL_IS_TRUE_SEL: truePointer = &*sel; break;
    case Outputs::BOTH: break;
    }
    // The start value exceeds any possible count, so a call that fails to set falseCount is caught
    // below, even with no output arrays.
    unsigned long long falseCount = 12345;
    unsigned long long result = 0;
    try {
        result = outputs == Outputs::TRUE_ONLY_SHORT_FORM
                     ? runShort(op, left, right, selPointer, shape.count, truePointer)
                     : runLong(op, left, right, selPointer, shape.count, truePointer, falsePointer, falseCount);
    } catch (const ZelkorException& e) {
        // An exception is recorded as a failure and ends just this combination, as there is no
        // result to check.
        ADD_FAILURE() << "raised " << e.what();
        return;
    }
    EXPECT_EQ(result, expected.trueCount);
    if (outputs != Outputs::TRUE_ONLY_SHORT_FORM) {
        EXPECT_EQ(falseCount, expected.falseCount);
        EXPECT_EQ(result + falseCount, shape.count);
    }
    // In the sharing variants this pointer leads to sel itself. The poison that makeSel leaves
    // past the rows makes the bounds check work there too.
    if (truePointer) {
        EXPECT_EQ(entries(*truePointer, expected.trueCount), expected.trueRows) << "true_sel";
        expectPoisonFrom(*truePointer, shape.count, "true_sel");
    }
    if (falsePointer) {
        EXPECT_EQ(entries(*falsePointer, expected.falseCount), expected.falseRows) << "false_sel";
        expectPoisonFrom(*falsePointer, shape.count, "false_sel");
    }
    // An input selection that is not also an output must come back unchanged.
    if (sel && truePointer != &*sel && falsePointer != &*sel) {
        EXPECT_EQ(entries(*sel, shape.count), rowsOf(shape)) << "the input selection was changed";
    }
}

class VectorKindMatrix : public ::testing::TestWithParam<Op> {};

TEST_P(VectorKindMatrix, EveryRowAgreesWithFlatForAllKindsSelectionsAndOutputs) {
    const Op op = GetParam();
    for (const Case& row : comparisonTable(op)) {
        // Rows that expect an error have no true or false outcome to carry through the matrix.
        if (row.expected.isError()) {
            continue;
        }
        SCOPED_TRACE(row.describe());
        const bool flag = row.expected.flag();
        // Each decoy is chosen against the real value of the opposite operand, so one misread side
        // is enough to flip the outcome.
        const TypedValue leftDecoy = pickDecoy(op, row.left, row.right, true, flag);
        const TypedValue rightDecoy = pickDecoy(op, row.right, row.left, false, flag);
        for (const SelShape& shape : selShapes()) {
            SCOPED_TRACE(shape.name);
            // The FLAT answer, itself pinned by the table: every selected row on the row's side.
            Answer expected;
            // All selected rows hold the same pair of values, so they fall on one side together. A
            // true row with the shuffled shape expects 6 matches, listed as 13, 2, 7, 0, 11, 5,
            // and an empty false side.
            expected.trueCount = flag ? shape.count : 0;
            expected.falseCount = flag ? 0 : shape.count;
            (flag ? expected.trueRows : expected.falseRows) = rowsOf(shape);
            const Operands flat{row, Kind::FLAT, Kind::FLAT, leftDecoy, rightDecoy};
            // FLAT against FLAT runs first, tying the baseline to the table before other kinds are
            // held to the same answer.
            expectAnswer(op, flat, shape, Outputs::BOTH, expected);

            std::vector<Outputs> variants = {Outputs::BOTH, Outputs::TRUE_ONLY, Outputs::TRUE_ONLY_SHORT_FORM,
                                             Outputs::FALSE_ONLY, Outputs::NEITHER};
            if (shape.form == SelShape::Form::INDEXES) {
                variants.push_back(Outputs::SEL_IS_FALSE_SEL);
                variants.push_back(Outputs::SEL_IS_TRUE_SEL);
            }
            for (Kind leftKind : kindsFor(row.left)) {
                for (Kind rightKind : kindsFor(row.right)) {
                    SCOPED_TRACE(std::string(kindName(leftKind)) + " x " + kindName(rightKind));
                    const Operands operands{row, leftKind, rightKind, leftDecoy, rightDecoy};
                    for (Outputs outputs : variants) {
                        SCOPED_TRACE(outputsName(outputs));
                        expectAnswer(op, operands, shape, outputs, expected);
                    }
                }
            }
        }
        // HasFailure also sees the non-fatal failures raised inside expectAnswer, so the check
        // comes after all shapes of the row have run.
        if (HasFailure()) {
            return; // one failing row says enough; the rest would repeat it
        }
    }
}

// Each operator becomes a test of its own, so a failure in one does not stop the others.
// GoogleTest needs the generated names to be unique.
INSTANTIATE_TEST_SUITE_P(AllOperators, VectorKindMatrix, ::testing::ValuesIn(ALL_OPS),
                         [](const auto& info) { return std::string(opName(info.param)); });

} // namespace
} // namespace zelkor::comparison_test
