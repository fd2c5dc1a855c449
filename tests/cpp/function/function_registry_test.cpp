/*
 * Checks the path from a function name to the Function object handed out. A name selects a
 * generator, and the generator's getFunction looks the argument type list up in its own cache and
 * calls createFunction only on a miss, so the tests watch object identity, cache size and build
 * counts. Other cases pin the built-in set: its exact names, the callbacks of the row atoms and
 * the named parameters each external atom takes. The fixture is built anew for each test, so no
 * cached function carries over from one to the next.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/error_handler.hpp"
#include "function/function.hpp"
#include "function/function_register.hpp"
#include "function/gen_id.hpp"
#include "function/string_like.hpp"
#include "test_support.hpp"

using namespace zelkor;
using namespace zelkor::testing_support;

namespace {

LogicalType type(LogicalTypeId id) { return LogicalType(id); }

// A generator that counts its builds, can be told to refuse, and names the build so that two generators of one
// name can be told apart.
class CountingGenerator : public FunctionGenerator {
public:
    CountingGenerator(std::string name, std::string tag) : name(std::move(name)), tag(std::move(tag)) {}
    std::string getName() const override { return name; }
    std::shared_ptr<Function> createFunction(const std::vector<LogicalType>& arguments) override {
        // Counted before the refusal below, so a build that raises still shows in `builds`.
        builds++;
        if (refuse) {
            ErrorHandler::errorNotImplemented("refused");
        }
        if (returnEmpty) {
            return nullptr;
        }
        // The tag, not the registered name, becomes Function::name, so a lookup of "#x" can return
        // a function called "first".
        return std::make_shared<Function>(tag, arguments);
    }

    std::string name;
    std::string tag;
    int builds = 0;
    bool refuse = false;
    bool returnEmpty = false;
};

class FunctionRegistryTest : public ::testing::Test {
protected:
    void SetUp() override { registerBuiltinFunctions(functions); }
    FunctionRegister functions;
};

TEST_F(FunctionRegistryTest, TypeListHashMatchesTheFixedValues) {
    struct Case {
        std::vector<LogicalType> types;
        uint64_t hash;
    };
    // The empty list hashes to 0. The two decimals differ only in width and share one hash, so the
    // hash alone cannot tell such lists apart and a cache needs key equality as well. The last two
    // cases hold the same types in opposite order and differ, so order counts.
    const std::vector<Case> cases{
        {{}, 0x0},
        {{type(LogicalTypeId::INTEGER)}, 0x9e3779bc},
        {{type(LogicalTypeId::BIGINT)}, 0x9e3779bd},
        {{LogicalType::createDecimal(9, 2)}, 0x9e377a13},
        {{LogicalType::createDecimal(18, 2)}, 0x9e377a13},
        {{type(LogicalTypeId::STRING)}, 0x9e377a1d},
        {{LogicalType::createDate()}, 0x9e377a81},
        {{type(LogicalTypeId::UNKNOWN)}, 0x9e377aa0},
        {{type(LogicalTypeId::INTEGER), type(LogicalTypeId::STRING)}, 0x28cd94be30},
        {{type(LogicalTypeId::STRING), type(LogicalTypeId::INTEGER)}, 0x28cd94a59e},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TypeListHash{}(c.types), c.hash) << c.types.size() << " types";
    }
}

TEST_F(FunctionRegistryTest, CacheGivesOneObjectPerExactTypeList) {
    auto first = functions.getFunction("#sum", {type(LogicalTypeId::INTEGER)});
    auto again = functions.getFunction("#sum", {type(LogicalTypeId::INTEGER)});
    ASSERT_TRUE(first);
    EXPECT_EQ(first.get(), again.get());

    // Same hash, different keys: two objects, each with its own result scale.
    auto narrow = functions.getFunction("#sum", {LogicalType::createDecimal(9, 2)});
    auto wide = functions.getFunction("#sum", {LogicalType::createDecimal(18, 2)});
    ASSERT_TRUE(narrow && wide);
    EXPECT_NE(narrow.get(), wide.get());
    // The sum of a DECIMAL(9,2) is widened to DECIMAL(18,2) and keeps the scale of 2.
    EXPECT_EQ(narrow->returnType, LogicalType::createDecimal(18, 2));
    // Three keys: INTEGER, which was asked for twice but stored once, DECIMAL(9,2) and
    // DECIMAL(18,2).
    EXPECT_EQ(functions.generators.at("#sum")->cache.size(), 3u);
}

// An unregistered name gives an empty pointer and does not raise, so a caller has to test the
// result before using it. A familiar prefix such as "#" or "&" does not help, and the empty name
// is treated the same way.
TEST_F(FunctionRegistryTest, UnknownNamesGiveAnEmptyPointer) {
    for (const char* name : {"&nope", "#median", "&read_json", ""}) {
        EXPECT_FALSE(functions.getFunction(name, {type(LogicalTypeId::STRING)})) << name;
    }
}

TEST_F(FunctionRegistryTest, BuiltinsAreRegisteredWithTheirNames) {
    std::vector<std::string> names;
    for (const auto& entry : functions.generators) {
        // The map key has to agree with what the generator calls itself, or an atom would be found
        // under one name and report another.
        EXPECT_EQ(entry.first, entry.second->getName());
        names.push_back(entry.first);
    }
    // Sorting makes the comparison independent of the map's iteration order; '#' sorts before '&'.
    // The list is compared whole, so adding or removing a built-in means changing it here too.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"#avg", "#count", "#max", "#min", "#sum", "&gen_id", "&like",
                                               "&read_csv", "&read_parquet", "&write_csv", "&write_parquet"}));
}

TEST_F(FunctionRegistryTest, FirstRegistrationOfANameWinsAndTheCallerKeepsTheLoser) {
    FunctionRegister registry;
    // Held in a named base-class pointer because registerFunctionGen takes it by reference: it
    // empties the pointer when it accepts the generator and leaves it alone when the name is
    // taken.
    std::unique_ptr<FunctionGenerator> first = std::make_unique<CountingGenerator>("#x", "first");
    std::unique_ptr<FunctionGenerator> second = std::make_unique<CountingGenerator>("#x", "second");
    registry.registerFunctionGen(first);
    EXPECT_FALSE(first) << "the registry took the free name";
    registry.registerFunctionGen(second);
    ASSERT_TRUE(second) << "a taken name leaves the new generator with the caller";
    EXPECT_EQ(registry.getFunction("#x", {})->name, "first");

    // Built-ins registered after a user's generator of the same name do not replace it.
    FunctionRegister shadowed;
    std::unique_ptr<FunctionGenerator> own = std::make_unique<CountingGenerator>("#sum", "mine");
    shadowed.registerFunctionGen(own);
    registerBuiltinFunctions(shadowed);
    EXPECT_EQ(shadowed.getFunction("#sum", {type(LogicalTypeId::INTEGER)})->name, "mine");
}

// A raise from createFunction has to leave the cache as it was. If an entry were stored before the
// build succeeded, the next request with the same types would find it and never ask the generator
// again.
TEST_F(FunctionRegistryTest, ThrowingCreateFunctionCachesNothingAndIsAskedAgain) {
    CountingGenerator generator("#x", "x");
    generator.refuse = true;
    expectRaises<NotImplementedException>([&] { generator.getFunction({type(LogicalTypeId::INTEGER)}); }, "refused");
    EXPECT_TRUE(generator.cache.empty());
    generator.refuse = false;
    EXPECT_TRUE(generator.getFunction({type(LogicalTypeId::INTEGER)}));
    // One refused build and one that succeeded.
    EXPECT_EQ(generator.builds, 2);

    // Through the registry: the aggregates' refusals leave no entry either.
    expectRaises<NotImplementedException>([&] { functions.getFunction("#sum", {type(LogicalTypeId::STRING)}); },
                                          "Aggregate string sum not supported");
    // The register is fresh and "#sum" was asked for only once, so an empty cache shows that the
    // refused STRING request stored nothing.
    EXPECT_TRUE(functions.generators.at("#sum")->cache.empty());
}

// The cache has to decide by whether the key is present, not by whether the stored pointer is set.
// Otherwise the second call would build again and `builds` would be 2.
TEST_F(FunctionRegistryTest, EmptyResultIsCachedLikeAnyOther) {
    CountingGenerator generator("#x", "x");
    generator.returnEmpty = true;
    EXPECT_FALSE(generator.getFunction({}));
    EXPECT_FALSE(generator.getFunction({}));
    EXPECT_EQ(generator.builds, 1);
}

// Each unequal case changes one property of `base`: the name, the argument type, the number of
// arguments, then the return type.
TEST_F(FunctionRegistryTest, FunctionEqualityComparesNameArgumentsAndReturnType) {
    Function base("f", {type(LogicalTypeId::INTEGER)}, type(LogicalTypeId::BIGINT));
    EXPECT_EQ(base, Function("f", {type(LogicalTypeId::INTEGER)}, type(LogicalTypeId::BIGINT)));
    EXPECT_NE(base, Function("g", {type(LogicalTypeId::INTEGER)}, type(LogicalTypeId::BIGINT)));
    EXPECT_NE(base, Function("f", {type(LogicalTypeId::BIGINT)}, type(LogicalTypeId::BIGINT)));
    EXPECT_NE(base,
              Function("f", {type(LogicalTypeId::INTEGER), type(LogicalTypeId::INTEGER)}, type(LogicalTypeId::BIGINT)));
    // Without a third argument the return type is UNKNOWN, so this differs from `base`, which
    // returns BIGINT.
    EXPECT_NE(base, Function("f", {type(LogicalTypeId::INTEGER)}));
    EXPECT_EQ(Function("f", {}).returnType, type(LogicalTypeId::UNKNOWN));
}

TEST_F(FunctionRegistryTest, FunctionDataCopyIsRefusedAndEqualsHolds) {
    FunctionData data;
    expectRaises<NotImplementedException>([&] { data.copy(); }, "Unimplemented copy for FunctionData");
    // The base class has no state to compare, so two separate objects count as equal.
    EXPECT_TRUE(data.equals(FunctionData()));
}

TEST_F(FunctionRegistryTest, RowAtomsHaveNoSourceOrHeadCallbacks) {
    for (const char* name : {"&gen_id", "&like"}) {
        SCOPED_TRACE(name);
        auto function = functions.getFunction(name, {type(LogicalTypeId::STRING)});
        ASSERT_TRUE(function);
        // The downcast is unchecked; it relies on both names being registered as PredFunction
        // objects.
        auto& atom = static_cast<PredFunction&>(*function);
        EXPECT_EQ(atom.name, name);
        EXPECT_EQ(atom.returnType, type(LogicalTypeId::UNKNOWN));
        // A row atom needs these three callbacks: bind to fix the output, init for the operator
        // state, and function to process each chunk.
        EXPECT_TRUE(atom.function && atom.bind && atom.init);
        EXPECT_EQ(atom.getMaxThread, nullptr);
        EXPECT_EQ(atom.finalize, nullptr);
        EXPECT_EQ(atom.combine, nullptr);
        EXPECT_FALSE(atom.canBeSource());
        EXPECT_FALSE(atom.canBeSink());
        EXPECT_TRUE(atom.namedParameters.empty());
    }
    auto like = functions.getFunction("&like", {type(LogicalTypeId::STRING)});
    // "&like" keeps the type list it was asked with, unlike "&gen_id" below.
    EXPECT_EQ(like->arguments, std::vector<LogicalType>{type(LogicalTypeId::STRING)});
    auto genId = functions.getFunction("&gen_id", {type(LogicalTypeId::STRING)});
    EXPECT_TRUE(genId->arguments.empty()) << "the list asked with is ignored";
}

} // namespace

namespace {

// untakenParameters returns an empty string when every given name is accepted, and otherwise the
// full message. The message names each refused parameter, switches between "parameter" and
// "parameters", and lists the accepted names alphabetically, or says "none". Names are
// case-sensitive: "Mode" is refused by "&write_csv" although "mode" is taken. The sets differ per
// atom, so "codec" passes for "&write_parquet" but not for "&write_csv".
TEST_F(FunctionRegistryTest, ExternalAtomRefusesOnlyTheParametersItDoesNotTake) {
    struct Case {
        const char* atom;
        std::vector<std::string> given;
        std::string refusal;
    };
    const std::vector<Case> cases{
        {"&write_parquet", {"codec", "mode", "single_file", "columns"}, ""},
        {"&write_parquet",
         {"partitions", "codec"},
         "Error, &write_parquet does not take the parameter \"partitions\"; it takes: codec, columns, mode, "
         "single_file."},
        {"&write_csv",
         {"mode", "columns", "header", "sep", "delim", "quote", "escape", "partitions", "single_file"},
         ""},
        {"&write_csv",
         {"Mode", "codec"},
         "Error, &write_csv does not take the parameters \"Mode\", \"codec\"; it takes: columns, delim, escape, "
         "header, mode, partitions, quote, sep, single_file."},
        {"&read_csv",
         {"sep", "delim", "quote", "escape", "columns", "header", "auto_detect", "sample_size", "sample_chunks",
          "all_varchar", "compression", "columns_mapping"},
         ""},
        {"&read_csv",
         {"skip_rows"},
         "Error, &read_csv does not take the parameter \"skip_rows\"; it takes: all_varchar, auto_detect, columns, "
         "columns_mapping, compression, delim, escape, header, quote, sample_chunks, sample_size, sep."},
        {"&read_parquet", {"binary_as_string", "columns_mapping"}, ""},
        {"&read_parquet",
         {"columns"},
         "Error, &read_parquet does not take the parameter \"columns\"; it takes: binary_as_string, "
         "columns_mapping."},
        {"&gen_id", {}, ""},
        {"&gen_id", {"start"}, "Error, &gen_id does not take the parameter \"start\"; it takes none."},
        {"&like", {"case"}, "Error, &like does not take the parameter \"case\"; it takes none."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.atom) + " " + c.refusal);
        auto function = functions.getFunction(c.atom, {type(LogicalTypeId::STRING)});
        ASSERT_TRUE(function);
        NamedParameters given;
        for (const std::string& name : c.given) {
            // Only the names matter to this check, so every parameter gets the same dummy value,
            // even those that would need text or a list.
            given.emplace(name, Value(uint8_t{1}));
        }
        EXPECT_EQ(static_cast<PredFunction&>(*function).untakenParameters(given), c.refusal);
    }
}

} // namespace
