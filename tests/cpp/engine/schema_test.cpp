/*
 * Checks the schema as a registry of predicates, keyed by name and arity together, each with its
 * own table of rows. Tests register predicates, add rows through the tables the schema hands out,
 * then delete, rename, set aside or clear entries and compare sorted labels and row counts. A new
 * schema already holds the one-row predicate #FASO, so expected sizes include it. Changes made
 * between beginRequest() and endRequest() can be taken back, provided the restore calls come
 * before the end.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "engine_fixtures.hpp"
#include "test_support.hpp"

namespace zelkor {
namespace {

using namespace engine_testing;
using testing_support::expectRaises;

// A label is the name, two colons and the arity, as in "p::2". Sorting frees the expectations from
// registration order, and since '#' sorts before letters, "#FASO::1" comes first.
std::vector<std::string> labels(Schema& schema) {
    std::vector<std::string> result;
    for (Predicate* predicate : schema.getPredicates()) {
        result.push_back(predicate->getLabel());
    }
    std::sort(result.begin(), result.end());
    return result;
}

// Looks the predicate up on each call, so it holds no pointer across a clear(). It gives 1 for a
// new schema and 2 after one added fact.
uint64_t fasoRows(Schema& schema) {
    PredicateTables& faso = *schema.getPredicateTable(schema.getFASOPredicate());
    faso.initializeChunks();
    return faso.getCount();
}

TEST(SchemaTest, NewSchemaHoldsOnlyTheOneRowSource) {
    Schema schema("default");
    EXPECT_EQ(schema.getName(), "default");
    EXPECT_EQ(labels(schema), std::vector<std::string>{"#FASO::1"});
    PredicateTables& faso = *schema.getPredicateTable(schema.getFASOPredicate());
    EXPECT_EQ(faso.getCount(), 1u);
    // Chunks are set up before collectionRows() reads them, as in the other test here that reads
    // rows back.
    faso.initializeChunks();
    EXPECT_EQ(collectionRows(faso), (Rows{{Value(int32_t(0))}}));
    EXPECT_EQ(faso.getContext(), nullptr);
}

TEST(SchemaTest, CreatePredicateFindsTheExistingEntry) {
    Schema schema("s");
    ClientContext other(std::make_unique<Schema>("other"));
    std::string name = "p";
    Predicate* first = schema.createPredicate(nullptr, name.c_str(), 1);
    // Overwrites the buffer whose pointer was passed in; a predicate that had kept the pointer
    // would no longer read "p".
    name = "q";
    EXPECT_STREQ(first->getName(), "p") << "the predicate keeps its own copy of the name";
    // Neither the other context nor the std::string argument makes a new entry; name and arity
    // alone decide.
    EXPECT_EQ(schema.createPredicate(&other, std::string("p"), 1), first);
    EXPECT_EQ(schema.getPredicateTable(first)->getContext(), nullptr) << "the second context is ignored";
    EXPECT_NE(schema.createPredicate(nullptr, "p", 2), first);
    // The three are #FASO::1, p::1 and p::2.
    EXPECT_EQ(schema.size(), 3u);
}

TEST(SchemaTest, SameNameOtherArityIsAnotherEntry) {
    Schema schema("s");
    Predicate* p1 = schema.createPredicate(nullptr, "p", 1);
    Predicate* p2 = schema.createPredicate(nullptr, "p", 2);
    schema.getPredicateTable(p2)->addFactRow({Value(int32_t(1)), Value(int32_t(2))});
    // Removes the entry of arity 1 and leaves p::2 with its row. From here on p1 must not be
    // dereferenced.
    schema.deletePredicate("p", 1);
    // Deleting a name that is not registered does nothing and raises nothing.
    schema.deletePredicate("missing", 1);
    EXPECT_EQ(labels(schema), (std::vector<std::string>{"#FASO::1", "p::2"}));
    EXPECT_EQ(schema.getPredicateTable(p2)->getCount(), 1u);
    EXPECT_EQ(schema.findPredicateTable("p", 1), nullptr);
    (void)p1;
}

TEST(SchemaTest, UnregisteredLookupNamesTheLabel) {
    Schema schema("s");
    // Built outside the schema, so it has no table there. getPredicateTable() raises for it,
    // whereas findPredicateTable() reports a missing entry as null.
    Predicate stray("ghost", 2);
    expectRaises<GenericException>([&] { schema.getPredicateTable(&stray); },
                                   "Predicate ghost::2 is not registered in schema s");
}

TEST(SchemaTest, DeleteInternalPredicatesKeepsOutputAndSource) {
    Schema schema("s");
    // A new predicate starts out internal: this one is deleted below although nothing marks it so.
    schema.createPredicate(nullptr, "internal", 1);
    Predicate* output = schema.createPredicate(nullptr, "output", 1);
    // Clearing the flag is what lets the predicate and its row outlive the cleanup.
    output->setInternal(false);
    schema.getPredicateTable(output)->addFactRow({Value(int32_t(3))});
    schema.createPredicate(nullptr, "#AGG0_#sum_PAYLOADS_0", 1);
    schema.deleteInternalPredicates();
    EXPECT_EQ(labels(schema), (std::vector<std::string>{"#FASO::1", "output::1"}));
    EXPECT_EQ(schema.getPredicateTable(output)->getCount(), 1u);
}

TEST(SchemaTest, ClearReturnsToTheStartState) {
    Schema schema("s");
    schema.createPredicate(nullptr, "p", 1);
    // Gives the source a second row, so clear() has to bring back its single row as well as drop
    // p.
    schema.getPredicateTable(schema.getFASOPredicate())->addFactRow({Value(int32_t(5))});
    EXPECT_EQ(fasoRows(schema), 2u);
    schema.clear();
    EXPECT_EQ(labels(schema), std::vector<std::string>{"#FASO::1"});
    EXPECT_EQ(fasoRows(schema), 1u);
}

TEST(SchemaTest, FindArityByName) {
    Schema schema("s");
    schema.createPredicate(nullptr, "edge", 2);
    EXPECT_EQ(schema.findArityByName("edge"), std::optional<uint32_t>(2));
    EXPECT_EQ(schema.findArityByName("#FASO"), std::optional<uint32_t>(1));
    // The whole name must match; a prefix finds nothing.
    EXPECT_EQ(schema.findArityByName("edg"), std::nullopt);
}

TEST(SchemaTest, SetAsidePredicateIsUnseenUntilPutBackOrDropped) {
    Schema schema("s");
    Predicate* original = schema.createPredicate(nullptr, "p", 1);
    schema.getPredicateTable(original)->addFactRow({Value(int32_t(1))});
    // Setting aside an unknown predicate reports false.
    EXPECT_FALSE(schema.setAside("missing", 1));
    ASSERT_TRUE(schema.setAside("p", 1));
    EXPECT_TRUE(schema.isSetAside("p", 1));
    // While set aside, the entry is hidden from lookups by name, with or without the arity, which
    // leaves the name free to be registered again.
    EXPECT_EQ(schema.findPredicateTable("p", 1), nullptr);
    EXPECT_EQ(schema.findArityByName("p"), std::nullopt);

    // A request registers p anew meanwhile; putting the old one back replaces it.
    Predicate* replacement = schema.createPredicate(nullptr, "p", 1);
    EXPECT_NE(replacement, original);
    ASSERT_TRUE(schema.putBack("p", 1));
    EXPECT_FALSE(schema.isSetAside("p", 1));
    // The original object returns with its row, and the replacement is gone and must not be used
    // after this.
    EXPECT_EQ(schema.findPredicateTable("p", 1)->getPredicate(), original);
    EXPECT_EQ(schema.findPredicateTable("p", 1)->getCount(), 1u);

    ASSERT_TRUE(schema.setAside("p", 1));
    // Dropping is final: putBack() then finds nothing and reports false, and no p is left.
    EXPECT_TRUE(schema.dropSetAside("p", 1));
    EXPECT_FALSE(schema.putBack("p", 1));
    EXPECT_EQ(schema.findPredicateTable("p", 1), nullptr);
    EXPECT_EQ(labels(schema), std::vector<std::string>{"#FASO::1"});
}

TEST(SchemaTest, RenamedPredicateKeepsItsRowsUnderTheNewName) {
    Schema schema("s");
    Predicate* moved = schema.createPredicate(nullptr, "#tmp", 2);
    schema.getPredicateTable(moved)->addFactRow({Value(int32_t(1)), Value(int32_t(2))});
    schema.createPredicate(nullptr, "taken", 2);
    // The three refusals are an unknown name, a known name with the wrong arity, and a new name
    // already taken at that arity. None of them changes the schema.
    EXPECT_FALSE(schema.renamePredicate("missing", 2, "p"));
    EXPECT_FALSE(schema.renamePredicate("#tmp", 1, "p"));
    EXPECT_FALSE(schema.renamePredicate("#tmp", 2, "taken"));
    ASSERT_TRUE(schema.renamePredicate("#tmp", 2, "p"));
    EXPECT_EQ(schema.findPredicateTable("#tmp", 2), nullptr);
    PredicateTables* found = schema.findPredicateTable("p", 2);
    ASSERT_NE(found, nullptr);
    // The rename keeps the Predicate object, so pointers to it stay valid and read the new name.
    EXPECT_EQ(found->getPredicate(), moved);
    EXPECT_STREQ(moved->getName(), "p");
    EXPECT_EQ(found->getCount(), 1u);
    EXPECT_EQ(labels(schema), (std::vector<std::string>{"#FASO::1", "p::2", "taken::2"}));
}

TEST(SchemaTest, RenameThatReplacesDropsTheEntryOfTheNewNameOnly) {
    Schema schema("s");
    Predicate* moved = schema.createPredicate(nullptr, "#tmp", 2);
    schema.getPredicateTable(moved)->addFactRow({Value(int32_t(1)), Value(int32_t(2))});
    Predicate* taken = schema.createPredicate(nullptr, "taken", 2);
    schema.getPredicateTable(taken)->addFactRow({Value(int32_t(3)), Value(int32_t(4))});
    schema.getPredicateTable(taken)->addFactRow({Value(int32_t(5)), Value(int32_t(6))});
    // Shares the name but not the arity, so the replacement must leave it alone.
    schema.createPredicate(nullptr, "taken", 1);
    // The last argument allows the new name to be taken; without it this call would be refused, as
    // in the test above.
    ASSERT_TRUE(schema.renamePredicate("#tmp", 2, "taken", true));
    PredicateTables* found = schema.findPredicateTable("taken", 2);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->getPredicate(), moved);
    // One row, not three: the two rows of the replaced entry go with it and are not merged in.
    EXPECT_EQ(found->getCount(), 1u);
    EXPECT_EQ(labels(schema), (std::vector<std::string>{"#FASO::1", "taken::1", "taken::2"}));
    // Onto its own name: nothing changes.
    ASSERT_TRUE(schema.renamePredicate("taken", 2, "taken", true));
    EXPECT_EQ(schema.findPredicateTable("taken", 2)->getPredicate(), moved);
}

TEST(SchemaTest, DeletingInternalPredicatesKeepsTheOneRowPredicateAndTheOthers) {
    Schema schema("s");
    schema.createPredicate(nullptr, "a", 1);
    schema.createPredicate(nullptr, "b", 2)->setInternal(false);
    schema.createPredicate(nullptr, "#c", 1);
    schema.createPredicate(nullptr, "d", 3)->setInternal(false);
    schema.deleteInternalPredicates();
    EXPECT_EQ(labels(schema), (std::vector<std::string>{"#FASO::1", "b::2", "d::3"}));
    // The caller's condition decides here, not the internal flag, so the output predicate b goes
    // because its arity is 2.
    schema.deletePredicatesIf([](const Predicate& predicate) { return predicate.getArity() == 2; });
    EXPECT_EQ(labels(schema), (std::vector<std::string>{"#FASO::1", "d::3"}));
}

// A request over many entries, reaching some of them in an order that moves entries about on the lists (deletions
// in the middle): a failed one puts back the facts and types of those it reached and drops those it registered,
// the others untouched; the internal ones it made go with the next cleanup, and a stored one it deleted is off
// every list (a stale pointer would be read by the sanitizer trees).
TEST(SchemaTest, ARequestTakesBackOnlyTheEntriesItReachedAndDropsThoseItMade) {
    Schema schema("s");
    std::vector<std::string> stored;
    // Each predicate holds its own index as its single integer row, so p7 holds 7 and a row
    // restored to the wrong entry would show.
    for (int i = 0; i < 50; i++) {
        stored.push_back("p" + std::to_string(i));
        Predicate* predicate = schema.createPredicate(nullptr, stored.back(), 1);
        predicate->setInternal(false);
        schema.getPredicateTable(predicate)->addFactRow({Value(int32_t(i))});
    }
    // Nothing but output predicates and the one-row source exists yet, so all fifty stay.
    schema.deleteInternalPredicates();
    auto rowsOf = [&](const std::string& name) {
        PredicateTables& tables = *schema.findPredicateTable(name.c_str(), 1);
        tables.initializeChunks();
        return collectionRows(tables);
    };
    // Repeated to show that a request taken back leaves the schema fit for the next one.
    for (int attempt = 0; attempt < 3; attempt++) {
        schema.beginRequest();
        // Reaches eight of the fifty entries: 0, 7, 14 and so on up to 49.
        for (int i = 0; i < 50; i += 7) {
            PredicateTables& tables = *schema.findPredicateTable(stored[i].c_str(), 1);
            // A double in an integer column changes the column's type, so the restore has to take
            // back the type as well as the row.
            tables.addFactRow({Value(3.5)});
        }
        for (int i = 0; i < 20; i++) {
            schema.createPredicate(nullptr, "#made" + std::to_string(i), 2);
        }
        // One deletion falls in the middle of the newly made entries and one at their end, leaving
        // eighteen for the restore to drop.
        schema.deletePredicate("#made3", 2);
        schema.deletePredicate("#made19", 2);
        // The restore calls come while the request is still open; endRequest() closes it.
        schema.restoreRequestRows();
        schema.restoreRequestPending();
        schema.endRequest();
        // Fifty stored predicates and #FASO; none of the #made entries is left.
        EXPECT_EQ(schema.size(), 51u);
        for (int i = 0; i < 50; i++) {
            EXPECT_EQ(rowsOf(stored[i]), (Rows{{Value(int32_t(i))}})) << stored[i];
            EXPECT_EQ(schema.findPredicateTable(stored[i].c_str(), 1)->types,
                      std::vector<LogicalType>{LogicalType(LogicalTypeId::INTEGER)});
        }
    }
    // A request that succeeds keeps its changes; its internal entries go with the cleanup, and one it deleted is
    // on no list.
    schema.beginRequest();
    schema.findPredicateTable("p4", 1)->addFactRow({Value(int32_t(40))});
    for (int i = 0; i < 10; i++) {
        schema.createPredicate(nullptr, "#helper" + std::to_string(i), 1);
    }
    schema.deletePredicate("p9", 1);
    // Applies the condition to entries this request reached; #helper0 qualifies because it was
    // created just above.
    schema.deleteReachedIf(
        [](const Predicate& predicate) { return std::strcmp(predicate.getName(), "#helper0") == 0; });
    // The successful path makes this call in place of the two restores, so the added row and the
    // deletions stand.
    schema.releaseRequestSetAside();
    schema.endRequest();
    // From 51 entries p9 is gone, leaving 50; of the ten helpers #helper0 is gone, leaving 9.
    EXPECT_EQ(schema.size(), 50u + 9u);
    schema.deleteInternalPredicates();
    // The nine helpers were internal and are removed, which leaves 49 stored predicates and #FASO.
    EXPECT_EQ(schema.size(), 50u);
    EXPECT_EQ(rowsOf("p4"), (Rows{{Value(int32_t(4))}, {Value(int32_t(40))}}));
    EXPECT_EQ(schema.findPredicateTable("p9", 1), nullptr);
}

} // namespace
} // namespace zelkor
