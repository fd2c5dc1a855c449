// Every vector kind read through orrify, normalify, copy and hash must agree with
// its FLAT expansion, including past one chunk of rows.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/vector.hpp"
#include "core/vector_operations.hpp"

using namespace zelkor;

namespace {

// More than the 1024 rows of a standard vector, so a path that handles just one chunk's worth
// would fail, and even, so that ROWS / 2 selected rows with indexes up to 1498 stay in range.
constexpr uint64_t ROWS = 1500;

// One vector kind with the rows it stands for. make builds a fresh vector per call because an
// operation may change its input in place, as normalify does. expected gives the value of logical
// row i by plain arithmetic.
struct KindCase {
    std::string name;
    std::function<Vector()> make;
    std::function<int64_t(uint64_t)> expected;
};

std::vector<KindCase> kindCases() {
    return {
        {"FLAT",
         [] {
             Vector v(LogicalType(LogicalTypeId::BIGINT), ROWS);
             for (uint64_t i = 0; i < ROWS; i++) {
                 FlatVector::getData<int64_t>(v)[i] = int64_t(i) * 7 - 300;
             }
             return v;
         },
         [](uint64_t i) { return int64_t(i) * 7 - 300; }},
        {"CONSTANT", [] { return Vector(Value(int64_t(-42))); }, [](uint64_t) { return int64_t(-42); }},
        {"DICTIONARY",
         [] {
             Vector base(LogicalType(LogicalTypeId::BIGINT), ROWS);
             for (uint64_t i = 0; i < ROWS; i++) {
                 FlatVector::getData<int64_t>(base)[i] = int64_t(i);
             }
             // The selection reverses the rows: row 0 reads base[1499] and row 1499 reads base[0].
             // The dictionary has to keep base's data alive, as base itself goes away when the
             // lambda returns.
             SelectionVector sel(ROWS);
             for (uint64_t i = 0; i < ROWS; i++) {
                 sel.set(i, sel_t(ROWS - 1 - i));
             }
             return Vector(base, sel, ROWS);
         },
         [](uint64_t i) { return int64_t(ROWS - 1 - i); }},
        {"SEQUENCE",
         [] {
             Vector v(LogicalType(LogicalTypeId::BIGINT), false, false);
             // Start 100 and step -3, so row 2 is 94.
             v.sequence(100, -3);
             return v;
         },
         [](uint64_t i) { return 100 - 3 * int64_t(i); }},
        {"CIRCULAR_SEQUENCE",
         [] {
             Vector v(LogicalType(LogicalTypeId::BIGINT), false, false);
             // Start 5, offset 2, repeat 3, end 9: five values, each held for three rows. The
             // offset puts row 0 at the last place in its run of 5s, so rows 1 to 3 give 6, and
             // row 13 wraps back to 5 because (2 + 13) / 3 % 5 is 0.
             v.sequence(5, 2, 3, 9);
             return v;
         },
         [](uint64_t i) { return int64_t(5 + ((2 + i) / 3) % 5); }},
    };
}

} // namespace

TEST(VectorKindMatrixTest, OrrifyMatchesExpansion) {
    for (const auto& c : kindCases()) {
        Vector v = c.make();
        VectorData view;
        v.orrify(ROWS, view);
        const int64_t* values = reinterpret_cast<const int64_t*>(view.data);
        for (uint64_t i = 0; i < ROWS; i++) {
            // A row is looked up through the view's selection, not by i directly. A constant has
            // one stored value, so its selection must give 0 for all 1500 rows.
            ASSERT_EQ(values[view.sel->get(i)], c.expected(i)) << c.name << " row " << i;
        }
    }
}

TEST(VectorKindMatrixTest, NormalifyMatchesExpansion) {
    for (const auto& c : kindCases()) {
        Vector v = c.make();
        // Rewrites v itself. The logical type is checked along with the kind, since expanding the
        // rows must not change it.
        v.normalify(ROWS);
        ASSERT_EQ(v.getVectorType(), VectorType::FLAT) << c.name;
        EXPECT_EQ(v.getType(), LogicalType(LogicalTypeId::BIGINT)) << c.name;
        for (uint64_t i = 0; i < ROWS; i++) {
            ASSERT_EQ(FlatVector::getData<int64_t>(v)[i], c.expected(i)) << c.name << " row " << i;
        }
    }
}

TEST(VectorKindMatrixTest, CopyMatchesExpansion) {
    for (const auto& c : kindCases()) {
        Vector v = c.make();
        Vector target(LogicalType(LogicalTypeId::BIGINT), ROWS + 10);
        // Copies rows 0 to 1499 to target rows 10 to 1509, which is why target has room for ten
        // rows more.
        VectorOperations::copy(v, target, ROWS, 0, 10);
        for (uint64_t i = 0; i < ROWS; i++) {
            ASSERT_EQ(FlatVector::getData<int64_t>(target)[10 + i], c.expected(i)) << c.name << " row " << i;
        }
        // A selected copy reads through the selection on top of the kind.
        SelectionVector everyOther(ROWS / 2);
        for (uint64_t i = 0; i < ROWS / 2; i++) {
            everyOther.set(i, sel_t(2 * i));
        }
        // A new vector, so that this copy does not depend on the state in which the first one left
        // v.
        Vector v2 = c.make();
        Vector selected(LogicalType(LogicalTypeId::BIGINT), ROWS);
        VectorOperations::copy(v2, selected, everyOther, ROWS / 2, 0, 0);
        for (uint64_t i = 0; i < ROWS / 2; i++) {
            // For DICTIONARY, selected row 1 is row 2 of the vector, which in turn reads
            // base[1497].
            ASSERT_EQ(FlatVector::getData<int64_t>(selected)[i], c.expected(2 * i)) << c.name << " selected row " << i;
        }
    }
}

TEST(VectorKindMatrixTest, HashMatchesExpansion) {
    for (const auto& c : kindCases()) {
        // The reference: the same rows stored flat and hashed in that form.
        Vector flat(LogicalType(LogicalTypeId::BIGINT), ROWS);
        for (uint64_t i = 0; i < ROWS; i++) {
            FlatVector::getData<int64_t>(flat)[i] = c.expected(i);
        }
        Vector expectedHashes(LogicalType(LogicalTypeId::HASH), ROWS);
        VectorOperations::hash(flat, expectedHashes, ROWS);

        Vector v = c.make();
        Vector hashes(LogicalType(LogicalTypeId::HASH), ROWS);
        VectorOperations::hash(v, hashes, ROWS);
        for (uint64_t i = 0; i < ROWS; i++) {
            // Hashing a constant gives a CONSTANT hash vector, whose one value stands in slot 0
            // for every row. Reading slot i there would read rows that were not filled.
            uint64_t row = hashes.getVectorType() == VectorType::CONSTANT ? 0 : i;
            ASSERT_EQ(FlatVector::getData<uint64_t>(hashes)[row], FlatVector::getData<uint64_t>(expectedHashes)[i])
                << c.name << " row " << i;
        }
    }
}
