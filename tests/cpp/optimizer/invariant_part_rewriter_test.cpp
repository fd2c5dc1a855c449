#include "optimizer/invariant_part_rewriter.hpp"

#include <unordered_set>

#include "engine/predicate_tables.hpp"
#include "rewriter_fixture.hpp"

namespace zelkor::optimizer_testing {
namespace {

class InvariantPartRewriterTest : public RewriterTest {
protected:
    // The stratum's rules of `text` (their heads are the stratum's), after the rewrite; with `holds`, every
    // generated head without columns gets a row before the tests are resolved, as its rule would derive one.
    std::string rewriteAndResolve(const std::string& text, bool holds, uint64_t& generatedCount) {
        std::vector<Rule> rules = parseRules(text);
        std::unordered_set<Predicate*> heads;
        for (Rule& rule : rules) {
            heads.insert(rule.getHead()[0].getPredicate());
        }
        InvariantPartRewriter rewriter(*context, heads);
        std::vector<Rule> generated = rewriter.rewrite(rules);
        generatedCount = generated.size();
        for (const Rule& part : generated) {
            Predicate* head = part.getHead()[0].getPredicate();
            if (holds && head->getArity() == 0) {
                context->getSchema()->getPredicateTable(head)->addFactRow({});
            }
        }
        rewriter.resolveEmptinessTests(rules);
        std::string resolved;
        for (const Rule& rule : rules) {
            resolved += rule.toString();
        }
        return resolved;
    }
};

TEST_F(InvariantPartRewriterTest, AComputedEmptinessTestLeavesNoAtomForThePassesToRead) {
    struct Case {
        std::string rules;
        bool holds;
        std::string expected;
    };
    const std::vector<Case> cases = {
        // The part holds: the rule reads only its recursive atom.
        {"a(X) :- b(X), c(Y), d(Y). b(Y) :- a(X), Y = X + 1.", true, "a(X) :- b(X).b(Y) :- a(X), Y == X+1."},
        // It holds nothing: the rule can never derive, and is gone.
        {"a(X) :- b(X), c(Y), d(Y). b(Y) :- a(X), Y = X + 1.", false, "b(Y) :- a(X), Y == X+1."},
        // Negation inside the part is the generated rule's business.
        {"a(X) :- b(X), c(Y), not d(Y). b(X) :- a(X).", true, "a(X) :- b(X).b(X) :- a(X)."},
        // A part the head reads stays a join, whatever it holds.
        {"a(X,Y) :- b(X), c(Y), d(Y). b(X) :- a(X,_).", false, "a(X,Y) :- b(X), #INV0(Y).b(X) :- a(X,_)."},
    };
    for (const Case& c : cases) {
        SetUp();
        uint64_t generated = 0;
        EXPECT_EQ(rewriteAndResolve(c.rules, c.holds, generated), c.expected) << c.rules << " holds " << c.holds;
        EXPECT_EQ(generated, 1u) << c.rules;
    }
}

} // namespace
} // namespace zelkor::optimizer_testing
