#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "engine/planner.hpp"
#include "engine/predicate_tables.hpp"
#include "engine/schema.hpp"
#include "execution/physical_chunk_scan.hpp"
#include "execution/physical_row_layout_hash_join.hpp"
#include "optimizer/join_order.hpp"
#include "rewriter_fixture.hpp"

namespace zelkor::optimizer_testing {
namespace {

using Pipelines = std::vector<std::shared_ptr<PhysicalRule>>;

// Whether a hash join reads a table of its own rather than one its predicate caches: a table of the delta.
bool joinsOwnTable(const PhysicalRowLayoutHashJoin& join, const PredicateTables& tables) {
    for (const JoinTableCacheEntry& entry : tables.joinRLHashTables) {
        if (entry.table.get() == join.getTable()) {
            return false;
        }
    }
    return true;
}

// The predicates a rule's pipeline reads, stage by stage ("*" marks a cross product, "+" the delta), e.g.
// "+points_to load *store"; empty for a pipeline that fills a join table.
std::string joinOrder(const PhysicalRule& pipeline, Schema& schema) {
    if (pipeline.getSink().getName() == "PHYSICAL_RL_HASH_JOIN") {
        return "";
    }
    std::string order;
    for (const PhysicalAtom* stage : pipeline.getPhysicalAtoms()) {
        const std::string name = stage->getName();
        if (stage == &pipeline.getSink() || (name != "PHYSICAL_CHUNK_SCAN" && name != "PHYSICAL_RL_HASH_JOIN" &&
                                             name != "PHYSICAL_CROSS_PRODUCT_JOIN")) {
            continue;
        }
        const std::string text = stage->toString();
        const uint64_t start = text.find_first_not_of(" (", text.find('('));
        const uint64_t end = text.find_first_of(",;/ ", start);
        const std::string predicate = text.substr(start, end - start);
        std::string mark = name == "PHYSICAL_CROSS_PRODUCT_JOIN" ? "*" : "";
        if (name == "PHYSICAL_CHUNK_SCAN" &&
            static_cast<const PhysicalChunkScan*>(stage)->getSource() == ScanSource::DELTA) {
            mark = "+";
        }
        if (name == "PHYSICAL_RL_HASH_JOIN" &&
            joinsOwnTable(*static_cast<const PhysicalRowLayoutHashJoin*>(stage),
                          *schema.findPredicateTable(predicate.c_str(), *schema.findArityByName(predicate)))) {
            mark = "+";
        }
        order += (order.empty() ? "" : " ") + mark + predicate;
    }
    return order;
}

std::vector<std::string> joinOrders(const Pipelines& pipelines, Schema& schema) {
    std::vector<std::string> orders;
    for (const auto& pipeline : pipelines) {
        std::string order = joinOrder(*pipeline, schema);
        if (!order.empty()) {
            orders.push_back(order);
        }
    }
    return orders;
}

class JoinOrderTest : public RewriterTest {
protected:
    // Facts "name(i, i + offset)." for i in [0, n).
    static std::string pairs(const std::string& name, uint64_t n, uint64_t offset) {
        std::string text;
        for (uint64_t i = 0; i < n; i++) {
            text += name + "(" + std::to_string(i) + "," + std::to_string(i + offset) + ").";
        }
        return text;
    }

    // Plans one pass of the recursive rules of `text` over the head `head`, whose facts in the text are the
    // delta, as the evaluation driver plans a pass.
    Pipelines planPass(const std::string& text, const std::string& head) {
        std::vector<Rule> parsed = parseRules(text);
        Predicate* predicate = nullptr;
        for (Rule& rule : parsed) {
            if (rule.getHead()[0].getPredicate()->getName() == head) {
                predicate = rule.getHead()[0].getPredicate();
            }
        }
        EXPECT_NE(predicate, nullptr);
        PredicateTables& tables = *context->getSchema()->getPredicateTable(predicate);
        tables.setRecursive(true);
        predicate->setDistinct();
        tables.getPartitionedPRLHashTable();
        tables.initializeDelta();
        variants = Planner::semiNaiveVariants(parsed, {predicate});
        planner = std::make_unique<Planner>(context.get(), true);
        planner->executeRewriters(variants);
        return planner->planRewritten(variants);
    }

    Pipelines plan(const std::string& text) {
        rules = parseRules(text);
        return Planner(context.get(), false).plan(rules);
    }

    std::vector<Rule> rules;
    std::vector<Rule> variants;
    std::unique_ptr<Planner> planner;
};

// The points-to rules of Andersen's analysis as they are usually written: the load and store rules name an atom
// first that shares no variable with the delta of their second recursive atom.
const char* const ANDERSEN = "points_to(Y,X) :- assign(Y,Z), points_to(Z,X)."
                             "points_to(Y,W) :- load(Y,X), points_to(X,Z), points_to(Z,W)."
                             "points_to(Z,W) :- store(Y,X), points_to(Y,Z), points_to(X,W).";

TEST_F(JoinOrderTest, EveryVariantOfTheAndersenRulesJoinsOnABoundVariable) {
    const std::string facts = pairs("assign", 40, 1) + pairs("load", 4, 2) + pairs("store", 4, 3) +
                              pairs("points_to", 60, 5);
    Pipelines pipelines = planPass(facts + ANDERSEN, "points_to");
    // Each variant joins an atom that shares a bound variable: the delta first, then of two such the smaller
    // result; the load rule's second variant starts from the few loads and probes a table of the delta last,
    // rather than joining every fact that points to the delta's pointee.
    EXPECT_EQ(joinOrders(pipelines, *context->getSchema()), (std::vector<std::string>{
                                                                 "+points_to assign",
                                                                 "+points_to load points_to",
                                                                 "load points_to +points_to",
                                                                 "+points_to store points_to",
                                                                 "+points_to store points_to",
                                                             }));
}

TEST_F(JoinOrderTest, OfTwoLinkedAtomsTheSmallerResultIsJoinedFirst) {
    // The same rule, now with more loads than points-to facts: from the delta, its other variable goes first.
    const std::string facts = pairs("load", 200, 2) + pairs("points_to", 20, 5);
    Pipelines pipelines = planPass(facts + "points_to(Y,W) :- load(Y,X), points_to(X,Z), points_to(Z,W).",
                                   "points_to");
    EXPECT_EQ(joinOrders(pipelines, *context->getSchema()),
              (std::vector<std::string>{"+points_to points_to load", "+points_to points_to load"}));
}

TEST_F(JoinOrderTest, AColumnsKnownDistinctValuesOutweighTheEstimateFromTheRelationsSize) {
    // The load rule's variant over its last atom late in Andersen's analysis: a small delta, many facts whose
    // first column has a value per variable. Taken as sqrt(1.1M) values a column, the delta would be joined with
    // every fact that points to its pointee (a table of 1.1M rows to build first); known to have 100,000 values,
    // the points-to facts of the few loads are fewer, and the table over their first column is kept up already.
    std::vector<Rule> parsed = parseRules("points_to(Y,W) :- points_to(Z,W), load(Y,X), points_to(X,Z).");
    std::vector<const Atom*> body;
    for (const Atom& atom : parsed[0].getBody()) {
        body.push_back(&atom);
    }
    const std::vector<LogicalType> two = {LogicalType(LogicalTypeId::BIGINT), LogicalType(LogicalTypeId::BIGINT)};
    std::vector<AtomInput> inputs = {{4000, two, {}}, {15000, two, {}}, {1100000, two, {}}};
    // Tables over the delta are filled from it; the facts' table over their first column grows by the delta.
    const BuildRows buildRows = [&](uint64_t atom, const std::vector<uint64_t>& keys,
                                    const std::vector<uint64_t>&) -> uint64_t {
        if (atom == 0) {
            return 4000;
        }
        return atom == 2 && keys != std::vector<uint64_t>{0} ? 1100000 : atom == 2 ? 4000 : 0;
    };
    EXPECT_EQ(orderBody(body, inputs, true, buildRows), (std::vector<uint64_t>{0, 2, 1}));
    inputs[2].distinct = {100000, 10000};
    EXPECT_EQ(orderBody(body, inputs, true, buildRows), (std::vector<uint64_t>{1, 2, 0}));
}

TEST_F(JoinOrderTest, AWrittenCrossProductIsJoinedThroughTheAtomThatLinksIt) {
    const std::string facts = "a(1). a(2). b(2). b(3). c(1,2). c(2,3).";
    struct Case {
        std::string rule;
        std::string order;
    };
    const std::vector<Case> cases = {
        // The middle atom links the ends.
        {"h(X,Z) :- a(X), b(Z), c(X,Z).", "a c b"},
        // A filter waits for its variables, then comes at once.
        {"h(X,Z) :- a(X), b(Z), c(X,Z), Z > X.", "a c b"},
        {"h(X) :- a(X), b(Z), not c(X,Z), c(Z,X).", "a c c b"},
        // A body with no link stays a cross product.
        {"h(X,Z) :- a(X), b(Z).", "a *b"},
        // Already connected: as written.
        {"h(X,Z) :- a(X), c(X,Z), b(Z).", "a c b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        EXPECT_EQ(joinOrders(plan(facts + c.rule), *context->getSchema()), (std::vector<std::string>{c.order}));
    }
}

TEST_F(JoinOrderTest, AVariableKeepsTheTypeItsWrittenBinderGivesIt) {
    // Z is written first in b, whose column holds small integers; in c it is a BIGINT column. Joining c first
    // would change the type of the head's column, so the written order stays.
    Pipelines pipelines = plan("a(1). b(2). c(1,2). c(1,5000000000). h(X,Z) :- a(X), b(Z), c(X,Z).");
    EXPECT_EQ(joinOrders(pipelines, *context->getSchema()), (std::vector<std::string>{"a *b c"}));
    const PredicateTables& head = *context->getSchema()->findPredicateTable("h", 2);
    EXPECT_EQ(head.types[1], context->getSchema()->findPredicateTable("b", 1)->types[0]);
}

TEST_F(JoinOrderTest, AnEqualityLinksTheAtomsItCompares) {
    // Written, b is a cross product; through the equalities each later atom is a join on a key.
    Pipelines pipelines = plan("a(1). a(2). b(2). b(3). c(2,1). c(3,2). h(X,Z) :- a(X), b(Z), c(W,Y), Y == X, W == Z.");
    EXPECT_EQ(joinOrders(pipelines, *context->getSchema()), (std::vector<std::string>{"a c b"}));
}

} // namespace
} // namespace zelkor::optimizer_testing
