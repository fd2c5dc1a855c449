/*
 * Checks which kernel member the join dispatch reaches for an operator and two key types, and what
 * the element comparison answers for given values. The dispatch tests plug in a family whose
 * kernel joins nothing: it writes its own template arguments into a string that is passed down
 * through joinRoot and the type switches. The outcome, a member's name or an error message, comes
 * back as one string, so a single table can list both kinds. The last test leaves the dispatch out
 * and calls joinCompare on plain values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "core/error_handler.hpp"
#include "core/vector.hpp"
#include "kernels/join/join_compare.hpp"

using namespace zelkor;

namespace {

// The expected strings in the tables depend on these exact spellings. A type outside the list
// still compiles and yields typeid's name, which is implementation-defined, so it shows up as a
// failed string comparison and not as a build error.
template <class T> std::string typeName() {
    if constexpr (std::is_same_v<T, int8_t>) return "int8";
    else if constexpr (std::is_same_v<T, int16_t>) return "int16";
    else if constexpr (std::is_same_v<T, int32_t>) return "int32";
    else if constexpr (std::is_same_v<T, int64_t>) return "int64";
    else if constexpr (std::is_same_v<T, comparison::int128_t>) return "int128";
    else if constexpr (std::is_same_v<T, uint8_t>) return "uint8";
    else if constexpr (std::is_same_v<T, uint16_t>) return "uint16";
    else if constexpr (std::is_same_v<T, uint32_t>) return "uint32";
    else if constexpr (std::is_same_v<T, uint64_t>) return "uint64";
    else if constexpr (std::is_same_v<T, float>) return "float";
    else if constexpr (std::is_same_v<T, double>) return "double";
    else if constexpr (std::is_same_v<T, ZelkString>) return "string";
    else if constexpr (std::is_same_v<T, Equals>) return "==";
    else if constexpr (std::is_same_v<T, NotEquals>) return "!=";
    else if constexpr (std::is_same_v<T, LessThan>) return "<";
    else if constexpr (std::is_same_v<T, GreaterThan>) return ">";
    else if constexpr (std::is_same_v<T, LessThanEquals>) return "<=";
    else if constexpr (std::is_same_v<T, GreaterThanEquals>) return ">=";
    else return typeid(T).name();
}

// A family whose kernel writes down which member the dispatch reached: "Cmp L R -> C".
struct RecordingFamily {
    // Neither vector is read, which is what lets the tests pass keys without data. The result
    // leaves through `reached`, so a call that throws before this point leaves the string as it
    // was.
    template <class Cmp, class L, class R> static uint64_t run(Vector&, Vector&, std::string& reached) {
        // For INTEGER < BIGINT this writes "< int32 int64 -> int64": operator, left storage, right
        // storage, then the JoinCompareType of the two.
        reached = typeName<Cmp>() + " " + typeName<L>() + " " + typeName<R>() + " -> " +
                  typeName<JoinCompareType<L, R>>();
        return 1;
    }
};

// The operator arrives here already as a template argument; what remains is to turn the storage
// types of the two vectors into template arguments, which the two switches do.
struct RecordingEntries {
    template <class Cmp> static uint64_t sameType(Vector& left, Vector& right, std::string& reached) {
        return joinSameTypeSwitch<RecordingFamily, Cmp>(left, right, reached);
    }
    template <class Cmp> static uint64_t mixedType(Vector& left, Vector& right, std::string& reached) {
        return joinMixedTypeSwitch<RecordingFamily, Cmp>(left, right, reached);
    }
};

// The null data pointer is enough because only the type of the vector matters here. A kernel that
// reads elements must not be given such a key.
Vector keyOf(const LogicalType& type) { return Vector(type, static_cast<uint8_t*>(nullptr)); }

// The member reached, or the message raised; `reached` stays empty on an error.
std::string dispatch(Binop binop, const LogicalType& leftType, const LogicalType& rightType) {
    // Named variables, because the entries take Vector&, which does not bind to a temporary.
    Vector left = keyOf(leftType);
    Vector right = keyOf(rightType);
    std::string reached;
    try {
        joinRoot<RecordingEntries>(binop, left, right, reached);
    } catch (const NotImplementedException& e) {
        // An error must come instead of a kernel run, not after one: a name in `reached` at this
        // point would mean that the kernel ran and something threw later.
        EXPECT_TRUE(reached.empty());
        return std::string("error: ") + e.what();
    }
    return reached;
}

// The "error: " prefix has to match the one built in dispatch's catch branch, since the tables
// compare whole strings.
const std::string TYPE_ERROR = std::string("error: ") + JOIN_TYPE_ERROR;
const std::string BINOP_ERROR = std::string("error: ") + JOIN_COMPARISON_ERROR;

} // namespace

TEST(JoinCompareTest, KeyTypesPickTheMemberAndItsCompareType) {
    // The same DECIMAL(18, 2) on both sides reaches the int64 member, yet beside BIGINT or
    // TIMESTAMP it is refused. Storage alone therefore does not decide; the logical types count
    // too.
    const LogicalType decimal182 = LogicalType::createDecimal(18, 2);
    struct Case {
        LogicalType left;
        LogicalType right;
        std::string expected;
    };
    // The compare type follows from the value ranges. INTEGER with UINTEGER needs int64, as
    // neither 32-bit type holds both -1 and 4294967295; UBIGINT with BIGINT needs int128 for the
    // same reason one size up; UTINYINT with UBIGINT stays at uint64, which already holds both.
    const std::vector<Case> cases = {
        // One storage type: the same-type kernel, STRING included, whatever the logical types.
        {LogicalTypeId::INTEGER, LogicalTypeId::INTEGER, "< int32 int32 -> int32"},
        {LogicalTypeId::STRING, LogicalTypeId::STRING, "< string string -> string"},
        {LogicalTypeId::DOUBLE, LogicalTypeId::DOUBLE, "< double double -> double"},
        {LogicalTypeId::BOOLEAN, LogicalTypeId::UTINYINT, "< uint8 uint8 -> uint8"},
        {LogicalTypeId::HASH, LogicalTypeId::UBIGINT, "< uint64 uint64 -> uint64"},
        {LogicalType::createDate(), LogicalTypeId::INTEGER, "< int32 int32 -> int32"},
        {LogicalTypeId::BIGINT, LogicalType::createTimestamp(), "< int64 int64 -> int64"},
        {decimal182, decimal182, "< int64 int64 -> int64"},
        // Two integer types: an exact type holding both.
        {LogicalTypeId::TINYINT, LogicalTypeId::UTINYINT, "< int8 uint8 -> int16"},
        {LogicalTypeId::INTEGER, LogicalTypeId::UINTEGER, "< int32 uint32 -> int64"},
        {LogicalTypeId::UBIGINT, LogicalTypeId::BIGINT, "< uint64 int64 -> int128"},
        {LogicalTypeId::UTINYINT, LogicalTypeId::UBIGINT, "< uint8 uint64 -> uint64"},
        {LogicalTypeId::HASH, LogicalTypeId::INTEGER, "< uint64 int32 -> int128"},
        {LogicalTypeId::SMALLINT, LogicalTypeId::BIGINT, "< int16 int64 -> int64"},
        // A float side: double.
        {LogicalTypeId::TINYINT, LogicalTypeId::FLOAT, "< int8 float -> double"},
        {LogicalTypeId::UBIGINT, LogicalTypeId::DOUBLE, "< uint64 double -> double"},
        {LogicalTypeId::FLOAT, LogicalTypeId::DOUBLE, "< float double -> double"},
        // Refused.
        {LogicalTypeId::STRING, LogicalTypeId::INTEGER, TYPE_ERROR},
        {LogicalTypeId::INTEGER, LogicalTypeId::STRING, TYPE_ERROR},
        {LogicalTypeId::UNKNOWN, LogicalTypeId::UNKNOWN, TYPE_ERROR},
        {LogicalTypeId::UNKNOWN, LogicalTypeId::INTEGER, TYPE_ERROR},
        {LogicalTypeId::INTEGER, LogicalType(PhysicalType::UNKNOWN, LogicalTypeId::INTEGER), TYPE_ERROR},
        {decimal182, LogicalTypeId::BIGINT, TYPE_ERROR},
        {LogicalTypeId::BIGINT, decimal182, TYPE_ERROR},
        {decimal182, LogicalType::createDecimal(18, 3), TYPE_ERROR},
        {decimal182, LogicalType::createTimestamp(), TYPE_ERROR},
        {LogicalType::createDate(), LogicalTypeId::BIGINT, TYPE_ERROR},
        {LogicalTypeId::UINTEGER, LogicalType::createDate(), TYPE_ERROR},
        {LogicalType::createDate(), LogicalType::createTimestamp(), TYPE_ERROR},
        {LogicalType::createTimestamp(), LogicalTypeId::UBIGINT, TYPE_ERROR},
        {LogicalType::createDate(), LogicalTypeId::STRING, TYPE_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.left.toString() + " vs " + c.right.toString());
        // The operator is the same for all rows, so each expected name starts with "<" and a
        // mismatch points at the types.
        EXPECT_EQ(dispatch(Binop::LT, c.left, c.right), c.expected);
    }
}

TEST(JoinCompareTest, BinopPicksTheOpStructAndOthersAreRefusedBeforeTheTypes) {
    const std::vector<std::pair<Binop, std::string>> ops = {
        {Binop::EQ, "=="}, {Binop::NEQ, "!="}, {Binop::LT, "<"}, {Binop::GT, ">"}, {Binop::LTE, "<="}, {Binop::GTE, ">="}};
    for (const auto& [binop, name] : ops) {
        // Two different integer types are used, so this loop runs through the mixed switch with
        // all six operators.
        EXPECT_EQ(dispatch(binop, LogicalTypeId::INTEGER, LogicalTypeId::BIGINT), name + " int32 int64 -> int64");
    }
    for (Binop binop : {Binop::NONE, Binop::ASSIGN, static_cast<Binop>(42)}) {
        EXPECT_EQ(dispatch(binop, LogicalTypeId::INTEGER, LogicalTypeId::INTEGER), BINOP_ERROR);
        // These types would be refused for any operator. Getting the operator's message shows that
        // the operator is checked first.
        EXPECT_EQ(dispatch(binop, LogicalTypeId::STRING, LogicalTypeId::INTEGER), BINOP_ERROR);
        EXPECT_EQ(dispatch(binop, LogicalTypeId::UNKNOWN, LogicalTypeId::UNKNOWN), BINOP_ERROR);
    }
}

TEST(JoinCompareTest, SwitchesCalledDirectlyRefuseWhatTheyDoNotServe) {
    std::string reached;
    Vector integer = keyOf(LogicalTypeId::INTEGER);
    Vector string = keyOf(LogicalTypeId::STRING);
    Vector unknown = keyOf(LogicalTypeId::UNKNOWN);
    // The extra parentheses keep the commas of the template argument list from splitting the
    // macro's arguments.
    EXPECT_THROW((joinMixedTypeSwitch<RecordingFamily, Equals>(string, integer, reached)), NotImplementedException);
    EXPECT_THROW((joinMixedTypeSwitch<RecordingFamily, Equals>(integer, string, reached)), NotImplementedException);
    // The left type is already fixed as int32_t here, so the refusal has to come from the switch
    // over the right key alone.
    EXPECT_THROW((joinRightTypeSwitch<RecordingFamily, Equals, int32_t>(integer, string, reached)),
                 NotImplementedException);
    // Equal storage types are the same-type switch's: the mixed family holds no (T, T) member.
    EXPECT_THROW((joinMixedTypeSwitch<RecordingFamily, Equals>(integer, integer, reached)), NotImplementedException);
    EXPECT_THROW((joinSameTypeSwitch<RecordingFamily, Equals>(unknown, unknown, reached)), NotImplementedException);
    // One check covers all the calls above, since they share the string and none of them may reach
    // the kernel.
    EXPECT_TRUE(reached.empty());
}

TEST(JoinCompareTest, ElementTestComparesTrueValues) {
    constexpr uint64_t TWO_63 = uint64_t{1} << 63;
    constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
    // Each row: the answers of ==, !=, <, >, <=, >= for left against right.
    struct Row {
        const char* what;
        std::vector<bool> answers;
    };
    // The argument types choose the instantiation, which is why the rows spell out int32_t{-1} or
    // uint8_t{255} and not bare literals.
    auto all = [](auto l, auto r) {
        return std::vector<bool>{joinCompare<Equals>(l, r),   joinCompare<NotEquals>(l, r),
                                 joinCompare<LessThan>(l, r), joinCompare<GreaterThan>(l, r),
                                 joinCompare<LessThanEquals>(l, r), joinCompare<GreaterThanEquals>(l, r)};
    };
    const std::vector<bool> less = {false, true, true, false, true, false};
    const std::vector<bool> greater = {false, true, false, true, false, true};
    const std::vector<bool> equal = {true, false, false, false, true, true};
    // With a NaN on either side only != holds; in particular <= and >= are not the negations of >
    // and <.
    const std::vector<bool> unordered = {false, true, false, false, false, false};
    // The rows pick values where a plain C++ conversion would mislead. As uint32, -1 equals
    // 4294967295, but the answer must be less. 16777217 does not fit a float exactly and would
    // round to 16777216; through double it stays greater. 2^53+1 does round to 2^53 in double, so
    // that row is equal.
    const std::vector<std::pair<Row, std::vector<bool>>> rows = {
        {{"INTEGER -1 vs UINTEGER max", all(int32_t{-1}, uint32_t{4294967295u})}, less},
        {{"UBIGINT max vs TINYINT -1", all(~uint64_t{0}, int8_t{-1})}, greater},
        {{"BIGINT min vs UBIGINT 2^63", all(std::numeric_limits<int64_t>::min(), TWO_63)}, less},
        {{"UBIGINT 2^63 vs UTINYINT 0", all(TWO_63, uint8_t{0})}, greater},
        {{"UTINYINT 255 vs TINYINT -1", all(uint8_t{255}, int8_t{-1})}, greater},
        {{"BIGINT 2^53+1 vs DOUBLE 2^53 (through double)", all(int64_t{(1LL << 53) + 1}, 9007199254740992.0)}, equal},
        {{"UBIGINT max vs DOUBLE 2^64", all(~uint64_t{0}, 18446744073709551616.0)}, equal},
        {{"INTEGER 16777217 vs FLOAT 16777216", all(int32_t{16777217}, 16777216.0f)}, greater},
        {{"FLOAT 0.1 vs DOUBLE 0.1", all(0.1f, 0.1)}, greater},
        {{"INTEGER 0 vs DOUBLE -0.0", all(int32_t{0}, -0.0)}, equal},
        {{"DOUBLE NaN vs INTEGER 1", all(NaN, int32_t{1})}, unordered},
        {{"DOUBLE NaN vs DOUBLE NaN", all(NaN, NaN)}, unordered},
    };
    for (const auto& [row, expected] : rows) {
        EXPECT_EQ(row.answers, expected) << row.what;
    }
}
