/*
 * Drops builtins from a rule body that repeat a comparison already stated there. Each OR builtin
 * is first thinned from within; then rounds over the whole body remove repeated single comparisons
 * and the OR builtins that contain one of them, until a round removes nothing. Both stages match
 * through sameComparison. Comparison i of an atom is the terms 2i and 2i + 1 joined by binop i,
 * and rebuilding an atom must keep that pairing.
 */
#include "optimizer/binop_rewriter.hpp"

#include <utility>
#include <vector>

namespace zelkor {

namespace {

bool isSimpleBuiltin(const Atom& atom) { return atom.getType() == AtomType::BUILTIN && atom.getBuiltinsSize() == 1; }

bool sameComparison(Atom& left, uint64_t i, Atom& right, uint64_t j) {
    auto leftPairs = left.getBuiltinTerms();
    auto rightPairs = right.getBuiltinTerms();
    if (i >= leftPairs.size() || j >= rightPairs.size()) {
        return false;
    }
    return Atom::isEqualBuiltins(*leftPairs[i].first, *leftPairs[i].second, left.getBinop(i), *rightPairs[j].first,
                                 *rightPairs[j].second, right.getBinop(j));
}

} // namespace

void removeBuiltins(Atom& atom, const std::unordered_set<uint64_t>& indexes) {
    std::vector<Term> terms;
    std::vector<Binop> binops;
    uint64_t count = atom.getBuiltinsSize();
    for (uint64_t i = 0; i < count; i++) {
        // The second test skips a comparison whose pair of terms is incomplete, so the moves below
        // stay within the terms.
        if (indexes.count(i) > 0 || 2 * i + 1 >= atom.terms.size()) {
            continue;
        }
        terms.push_back(std::move(atom.terms[2 * i]));
        terms.push_back(std::move(atom.terms[2 * i + 1]));
        binops.push_back(atom.getBinop(i));
    }
    atom.setTerms(terms);
    atom.setBinops(binops);
}

void removeDuplicates(Atom& atom) {
    uint64_t count = atom.getBuiltinsSize();
    std::unordered_set<uint64_t> marked;
    for (uint64_t i = 0; i + 1 < count; i++) {
        for (uint64_t j = i + 1; j < count; j++) {
            // Marking the earlier index leaves the last one: equal comparisons at 0, 2 and 5 mark
            // 0 and 2.
            if (sameComparison(atom, i, atom, j)) {
                marked.insert(i);
                break;
            }
        }
    }
    if (!marked.empty()) {
        removeBuiltins(atom, marked);
    }
}

bool removeDuplicatesBinops(Rule& rule) {
    std::vector<Atom>& body = rule.getBody();
    std::vector<bool> marked(body.size(), false);
    bool removed = false;
    for (size_t i = 0; i < body.size(); i++) {
        if (marked[i] || !isSimpleBuiltin(body[i])) {
            continue;
        }
        for (size_t j = i + 1; j < body.size(); j++) {
            if (isSimpleBuiltin(body[j]) && sameComparison(body[i], 0, body[j], 0)) {
                marked[i] = true;
                removed = true;
                break;
            }
        }
    }
    // An OR builtin that holds a comparison the body states by itself is implied by it.
    for (size_t i = 0; i < body.size(); i++) {
        if (marked[i] || !isSimpleBuiltin(body[i])) {
            continue;
        }
        for (size_t b = 0; b < body.size(); b++) {
            if (marked[b] || !body[b].isOrBuiltin()) {
                continue;
            }
            for (uint64_t k = 0; k < body[b].getBuiltinsSize(); k++) {
                // Whenever A = 1 holds, so does A = 1 or B = 2, so the OR filters nothing further.
                if (sameComparison(body[i], 0, body[b], k)) {
                    marked[b] = true;
                    removed = true;
                    break;
                }
            }
        }
    }
    // Atoms are moved out only past this point, so a false result leaves the body as it was.
    if (!removed) {
        return false;
    }
    std::vector<Atom> kept;
    kept.reserve(body.size());
    for (size_t i = 0; i < body.size(); i++) {
        if (!marked[i]) {
            kept.push_back(std::move(body[i]));
        }
    }
    rule.setBody(kept);
    return true;
}

void BinopRewriter::rewrite(Rule& rule) {
    for (Atom& atom : rule.getBody()) {
        if (atom.isOrBuiltin()) {
            removeDuplicates(atom);
        }
    }
    // The loop ends because a round returning true has dropped at least one atom.
    while (removeDuplicatesBinops(rule)) {
    }
}

} // namespace zelkor
