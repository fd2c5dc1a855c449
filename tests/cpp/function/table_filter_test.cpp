/*
 * Builds small filters and checks them by kind, child count, printed text and equality. Filters
 * pushed onto a TableFilterSet are read back from its map by column index, where one entry holds
 * whatever was pushed for that column. The tests look at the joined tree as well as its text,
 * since the text alone does not show how the filters are nested.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "optimizer/table_filter.hpp"

using namespace zelkor;

namespace {

// The constant is a 32-bit integer, which matters for equality below.
std::unique_ptr<TableFilter> constant(Binop op, int32_t value) {
    return std::make_unique<ConstantFilter>(op, Value(value));
}

TEST(TableFilterSetTest, FiltersOnOneColumnJoinOneFlatAndInPushOrder) {
    TableFilterSet set;
    set.pushFilter(2, constant(Binop::GT, 5));
    // One filter stays as it is; the AND node comes with the second push onto the column.
    ASSERT_EQ(set.filters.at(2)->kind, TableFilterKind::CONSTANT);
    set.pushFilter(2, constant(Binop::LT, 12));
    set.pushFilter(2, constant(Binop::NEQ, 7));
    set.pushFilter(0, constant(Binop::EQ, 1));
    ASSERT_EQ(set.filters.size(), 2u);
    const TableFilter& joined = *set.filters.at(2);
    ASSERT_EQ(joined.kind, TableFilterKind::AND);
    // Three children mean that the third push extended the AND made by the second instead of
    // nesting it in another one. The kind is asserted first because static_cast does not check it.
    EXPECT_EQ(static_cast<const ConjunctionAndFilter&>(joined).childFilters.size(), 3u);
    EXPECT_EQ(joined.toString("a"), "a > 5 AND a < 12 AND a != 7");
    EXPECT_EQ(set.filters.at(0)->toString("b"), "b == 1");
}

TEST(TableFilterSetTest, PushingOntoAnOrWrapsItInANewAnd) {
    TableFilterSet set;
    auto either = std::make_unique<ConjunctionOrFilter>();
    either->childFilters.push_back(constant(Binop::LT, 5));
    either->childFilters.push_back(constant(Binop::GT, 25));
    set.pushFilter(0, std::move(either));
    set.pushFilter(0, constant(Binop::NEQ, 30));
    const TableFilter& joined = *set.filters.at(0);
    ASSERT_EQ(joined.kind, TableFilterKind::AND);
    const auto& children = static_cast<const ConjunctionAndFilter&>(joined).childFilters;
    ASSERT_EQ(children.size(), 2u);
    // The OR prints without parentheses, so its place as one child of the AND is checked here.
    EXPECT_EQ(children[0]->kind, TableFilterKind::OR);
    EXPECT_EQ(joined.toString("x"), "x < 5 OR x > 25 AND x != 30");
}

TEST(TableFilterSetTest, EqualityComparesKindComparisonConstantAndChildren) {
    EXPECT_TRUE(constant(Binop::LT, 5)->equals(*constant(Binop::LT, 5)));
    EXPECT_FALSE(constant(Binop::LT, 5)->equals(*constant(Binop::LTE, 5)));
    EXPECT_FALSE(constant(Binop::LT, 5)->equals(*constant(Binop::LT, 6)));
    // The number is the same, but an int64_t constant does not equal an int32_t one.
    EXPECT_FALSE(constant(Binop::LT, 5)->equals(ConstantFilter(Binop::LT, Value(int64_t(5)))));
    ConjunctionAndFilter a;
    ConjunctionAndFilter b;
    ConjunctionOrFilter c;
    EXPECT_TRUE(a.equals(b));
    EXPECT_FALSE(a.equals(c));
    a.childFilters.push_back(constant(Binop::GT, 1));
    // One child against none: the kinds agree, the child lists do not.
    EXPECT_FALSE(a.equals(b));
    b.childFilters.push_back(constant(Binop::GT, 1));
    EXPECT_TRUE(a.equals(b));
    EXPECT_EQ(ConjunctionOrFilter().toString("x"), "");
}

} // namespace
