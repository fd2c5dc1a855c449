#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "program/rule.hpp"

namespace zelkor {

class ClientContext;
class Predicate;

// A reading atom ("&read_csv", "&read_parquet", "&pandas_scan": an external atom that gives rows by itself) gives
// them only as the source of a pipeline, the first atom of its rule. Anywhere else in a body it becomes an atom
// over a generated predicate, which a rule of its own fills from the reading atom beforehand: the body then joins
// it as it would join a stored predicate there, through the variables they share (with none, as a product), and
// each file is read once however many rows the atoms before it give. The comparisons of the body that read only
// the atom's variables are copied into the filling rule too, where they narrow what is read (row groups skipped by
// their statistics) and stored.
class SourceAtomsRewriter {
public:
    // Generated predicates are named this prefix, the function's name and a number ("#&read_csv0"), so that a
    // refusal can name the atom they stand for; they are dropped when the request ends.
    static constexpr const char PREFIX[] = "#&";

    explicit SourceAtomsRewriter(ClientContext& context) : context(context) {}

    // Rewrites in place every reading atom of `rules` but the first source atom of each body (every one when
    // `everyPosition`: a recursive rule's variants start with the delta) and returns the rules that fill the
    // generated predicates, to be evaluated before `rules` are planned. Equal atoms with equal copied comparisons
    // share one predicate, also with those of earlier calls: no fill is returned twice until clear(). Outside a
    // recursion, a rule that derivesNothing is left as it is: no file of it is read.
    std::vector<Rule> rewrite(std::vector<Rule>& rules, bool everyPosition);
    // Forgets the generated predicates, which the end of a request drops.
    void clear() { filled.clear(); }

    // The function whose atom a generated predicate stands for ("&read_csv"); empty for any other predicate.
    static std::string readingFunctionOf(const Predicate& predicate);

private:
    void rewrite(Rule& rule, bool everyPosition, std::vector<Rule>& fills);
    // A positive atom of the rule reads a predicate without rows, or is made of constants no row matches, or a
    // negated atom of no terms reads a predicate that holds rows. Outside a recursion that is final for the request
    // (a pass aggregate's rule is rewritten again each pass), so the rule derives nothing.
    bool derivesNothing(const Rule& rule) const;
    Predicate* newPredicate(const std::string& function, uint32_t arity);

    ClientContext& context;
    // Predicates filled since the last clear(), by the text of their fill's body.
    std::unordered_map<std::string, Predicate*> filled;
};

} // namespace zelkor
