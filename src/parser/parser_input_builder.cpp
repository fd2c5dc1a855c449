/*
 * Builds the program out of the parser's callbacks, which have to arrive in the order the text is
 * read. Terms gather on one stack; a callback that completes an atom takes the whole stack and
 * leaves the atom in currentAtom, from where a body, head or aggregate callback moves it on. A
 * finished fact goes straight to its predicate's tables, while a rule or constraint must pass the
 * safety check before it joins the program. Aggregates, external atoms and directives collect
 * their parts in buffers of their own until they are complete. Errors are either raised at once or
 * recorded in a flag, which makes most callbacks return without doing anything.
 */
#include "parser/parser_input_builder.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "core/error_handler.hpp"
#include "core/string_util.hpp"
#include "engine/client_context.hpp"
#include "engine/predicate_tables.hpp"
#include "engine/schema.hpp"
#include "function/function_register.hpp"

namespace zelkor {

namespace {

// Both spellings of equality count, since the safety check lets either of them give a variable its
// value.
bool isEquality(Binop op) { return op == Binop::EQ || op == Binop::ASSIGN; }

// A query keeps every row of its predicate: a constant written in it reads as a filter, so the log says it is none
// and shows the rule that filters.
void warnQueryConstants(const Atom& query) {
    // The distinct named variables in order of first appearance, which become the head of the
    // example rule. For p(X, 1, X) this is X alone, and the example reads q(X) :- p(X, 1, X).
    std::string variables;
    VariableSet named;
    bool constant = false;
    for (const Term& term : query.getTerms()) {
        // Whatever is not a variable counts as a constant here, an arithmetic term or a range
        // included.
        if (term.type != TermType::VARIABLE) {
            constant = true;
        } else if (!term.anonymous && named.insert(term.value.getValueUnsafe<std::string>())) {
            variables += (variables.empty() ? "" : ",") + term.value.getValueUnsafe<std::string>();
        }
    }
    if (!constant) {
        return;
    }
    // Without a named variable the example head would have no terms, so the warning then ends
    // after its general advice.
    const std::string written = query.toString(true);
    const std::string example =
        variables.empty() ? std::string() : ", e.g. q(" + variables + ") :- " + written + ". q(" + variables + ")?";
    log_message("WARNING",
                "Query %s? keeps every row of %s/%zu: the terms of a query do not filter. For the rows "
                "that match, derive them in a rule and query its head%s",
                written.c_str(), query.getPredicate()->getName(), query.getTerms().size(), example.c_str());
}

// Splits the operators into two precedence levels: sums and differences, and all the others. Two
// operators share a level when this gives the same answer for both.
bool isAdditive(Operator op) { return op == Operator::ADD || op == Operator::SUB; }

// A string constant is excluded, so a minus sign in front of one does not reach the numeric
// negation.
bool isNumericConstant(const Term& term) {
    return term.type == TermType::CONSTANT && term.value.getPhysicalType() != PhysicalType::STRING;
}

// Raises and does not return, so the callers go on as if the number were in range.
[[noreturn]] void outOfRange(const std::string& text) { ErrorHandler::errorParsing("Number out of range: " + text); }

// An unsigned decimal literal; the all-ones value is the missing-value marker of UBIGINT.
unsigned long long parseUnsignedLiteral(const char* text) {
    // Up to 19 digits cannot overflow: the common case needs no library call.
    unsigned long long quick = 0;
    // The largest 19-digit number, 9999999999999999999, is still below 2^64, which is about 1.8 *
    // 10^19.
    size_t digits = 0;
    while (text[digits] >= '0' && text[digits] <= '9' && digits < 19) {
        quick = quick * 10 + static_cast<unsigned long long>(text[digits] - '0');
        digits++;
    }
    // The loop stopped at the end of the text, so quick holds the whole number. A twentieth digit
    // or a character that is no digit leads to the library call instead.
    if (text[digits] == '\0') {
        return quick;
    }
    errno = 0;
    char* end = nullptr;
    unsigned long long value = std::strtoull(text, &end, 10);
    // ERANGE reports only values above the type's maximum. 18446744073709551615 converts without
    // an error and needs the second test, which leaves 18446744073709551614 as the largest literal
    // accepted.
    if (errno == ERANGE || value == ULLONG_MAX) {
        outOfRange(text);
    }
    return value;
}

// The numeric constant with its sign flipped. Integers are negated exactly (as 128-bit)
// and narrowed again; floating-point constants keep their fraction.
void negateNumericConstant(Term& term) {
    // The caller has checked isNumericConstant: the default case below casts whatever else arrives
    // to BIGINT.
    Value& value = term.value;
    switch (value.getPhysicalType()) {
    case PhysicalType::FLOAT: value = Value(-value.getValueUnsafe<float>()); return;
    case PhysicalType::DOUBLE: value = Value(-value.getValueUnsafe<double>()); return;
    case PhysicalType::UBIGINT: {
        // Negating in 64 unsigned bits would wrap around. In 128 bits 9223372036854775808 becomes
        // exactly LLONG_MIN and is accepted, while 9223372036854775809 falls below it and is
        // refused.
        __int128 negated = -static_cast<__int128>(value.getValueUnsafe<uint64_t>());
        if (negated < static_cast<__int128>(LLONG_MIN)) {
            outOfRange("-" + value.toString());
        }
        Term::setConstantNumericTerm(term, static_cast<long long>(negated));
        return;
    }
    default: {
        // The narrower integers are widened first, so that the lowest value of a small type, such
        // as -128, has a positive counterpart.
        long long current = value.cast(PhysicalType::BIGINT).getValueUnsafe<int64_t>();
        // Negating LLONG_MIN as a signed number overflows, which is undefined behaviour, so this
        // one value takes a path of its own.
        if (current == LLONG_MIN) {
            // 2^63 fits only the unsigned type.
            Term::setConstantNumericTerm(term, static_cast<unsigned long long>(LLONG_MAX) + 1ULL);
            return;
        }
        Term::setConstantNumericTerm(term, -current);
        return;
    }
    }
}

// Range bounds are held as 32-bit integers. The text is read as 64 bits and then compared, so
// 2147483648 is reported as out of range instead of being cut to a negative number.
int32_t parseRangeBound(const char* text) {
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(text, &end, 10);
    if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
        outOfRange(text);
    }
    return static_cast<int32_t>(value);
}

// Removes spaces, tabs and carriage returns from the end only; a text of nothing but blanks
// becomes empty. The limit directive depends on this, because it refuses a number that is followed
// by any other character.
std::string stripTrailingBlanks(const std::string& text) {
    size_t end = text.size();
    while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r')) {
        end--;
    }
    return text.substr(0, end);
}

// Applies a minus sign to a variable or an arithmetic term. The sign binds to the first operand of an
// unparenthesised chain, as in arithmetic: -2 - V is (-2) - V, not -(2 - V); a parenthesised chain is
// negated as a whole.
void negateArith(Term& term) {
    const Term minusOne(static_cast<signed char>(-1));
    if (term.type == TermType::ARITH && !term.parenthesized && !term.operators.empty()) {
        // Only the first operand of a sum changes: for -A + B the recursion turns A into A * -1
        // and leaves + B alone. If the first operand is itself a product A * B, the recursion puts
        // -1 in front of its factors.
        if (isAdditive(term.operators[0])) {
            Term& first = term.operands[0];
            if (isNumericConstant(first)) {
                negateNumericConstant(first);
            } else if (first.type == TermType::VARIABLE || first.type == TermType::ARITH) {
                negateArith(first);
            }
        } else {
            // A product stays flat: -1 is its first factor.
            term.addInArithTermBegin(Term(minusOne), Operator::MUL);
        }
        return;
    }
    // A parenthesised chain is wrapped whole, so -(A + B) becomes -1 * (A + B). A variable V
    // becomes V * -1.
    if (term.type == TermType::ARITH) {
        term = Term::createArith(Term(minusOne), std::move(term), Operator::MUL);
    } else {
        term = Term::createArith(std::move(term), Term(minusOne), Operator::MUL);
    }
}

// The advice for variables that an aggregate's body binds and nothing outside it does, although the rule needs
// them bound: the aggregate written with them as groups, so that it computes a value per binding of them.
std::string groupAdvice(const Atom& aggregate, const std::vector<std::string>& names) {
    // An aggregate with several functions has no single verb, so it is switched on as NONE and
    // falls to the general word.
    std::string verb;
    switch (aggregate.isMultiAggregate() ? AggregateFunctionType::NONE : aggregate.functions[0]) {
    case AggregateFunctionType::COUNT: verb = "count"; break;
    case AggregateFunctionType::SUM: verb = "sum"; break;
    case AggregateFunctionType::MIN: verb = "take the minimum"; break;
    case AggregateFunctionType::MAX: verb = "take the maximum"; break;
    case AggregateFunctionType::AVG: verb = "average"; break;
    default: verb = "aggregate"; break;
    }
    // Works on a clone, because the atom belongs to the rule that is still being checked and
    // printed.
    Atom grouped = aggregate.clone();
    if (!grouped.isMultiAggregate()) {
        // Shown without its guards: the advice is about the aggregate itself.
        grouped.binops.assign(grouped.binops.size(), Binop::NONE);
    }
    std::string listed;
    for (const std::string& name : names) {
        // The explicit groups are the last terms of an aggregate, so a variable appended here
        // becomes one more group.
        grouped.terms.push_back(Term::createVariable(std::string(name)));
        listed += (listed.empty() ? "" : ", ") + name;
    }
    std::string text = grouped.toString(true);
    if (grouped.isMultiAggregate()) {
        // Written as the parser reads it: the assigned variables in parentheses.
        const size_t assigned = text.find(" = #[");
        // Splits the text just before the assignment, so that X, Y = #[ becomes (X, Y) = #[. This
        // relies on how Atom::toString writes an aggregate of several functions: if that spelling
        // changes, the search string here and in unboundGroupAdvice must change with it, since
        // substr raises on a position that was not found.
        text = "(" + text.substr(0, assigned) + ")" + text.substr(assigned);
    }
    return " (to " + verb + " per " + listed + ", write the group: " + text + ", or bind " + listed +
           " with an atom of the rule's body)";
}

// The variables of an aggregate that neither its own body nor the rule around it (`outside`) gives a value: those
// that only its comparisons, assignments, negations, groups or elements read.
VariableSet unboundInside(const Atom& aggregate, const VariableSet& outside) {
    // Starts from what the surrounding rule binds, because an atom of the rule can give a value to
    // a variable that the aggregate merely compares.
    VariableSet bound = outside;
    for (const Atom& inner : aggregate.getAggsAtoms()) {
        if ((inner.getType() == AtomType::CLASSICAL || inner.getType() == AtomType::EXTERNAL) && !inner.isNegative()) {
            inner.getVariables(bound);
        }
    }
    // Repeats until a pass adds nothing, since equalities may stand in any order. With X bound and
    // the atoms Z = Y, Y = X + 1, the first pass binds only Y, the second binds Z, and the third
    // ends the loop.
    for (bool changed = true; changed;) {
        changed = false;
        for (const Atom& inner : aggregate.getAggsAtoms()) {
            if (inner.getType() != AtomType::BUILTIN || inner.isOrBuiltin() || !isEquality(inner.getBinop()) ||
                inner.getTerms().size() != 2) {
                continue;
            }
            // Either side may be the variable that receives the value, so X = 3 and 3 = X both
            // bind X.
            for (int side = 0; side < 2; side++) {
                const Term& target = inner.getTerms()[side];
                VariableSet source;
                inner.getTerms()[1 - side].getVariables(source);
                // A side without variables passes as well, because all_of over an empty set is
                // true; this is how a constant binds the other side.
                const bool given = std::all_of(source.begin(), source.end(),
                                               [&](const std::string& other) { return bound.count(other) != 0; });
                // The insertion comes last in the condition and succeeds only for a new name. That
                // keeps changed from being set again for a variable already bound, which would
                // keep the loop running.
                if (target.type == TermType::VARIABLE && !target.anonymous && given &&
                    bound.insert(target.value.getValueUnsafe<std::string>())) {
                    changed = true;
                }
            }
        }
    }
    // Everything the aggregate reads: the atoms of its body, its groups and its elements. Whatever
    // of this is not in bound lacks a value.
    VariableSet read;
    aggregate.getAggAtomsVariables(read);
    for (const Term& term : aggregate.getAggGroupTerms()) {
        term.getVariables(read);
    }
    for (const Term& term : aggregate.getAggTerms()) {
        term.getVariables(read);
    }
    VariableSet unbound;
    for (const std::string& name : read) {
        // The internal id variable is skipped, so it is not reported to the user as a name to
        // bind.
        if (name != Predicate::INTERNAL_ID_VAR && bound.count(name) == 0) {
            unbound.insert(name);
        }
    }
    return unbound;
}

// The advice for explicit groups that nothing binds: the aggregate written without them, which is the same
// aggregate over all its rows, or a body atom that gives them values.
std::string unboundGroupAdvice(const Atom& aggregate, const VariableSet& unbound) {
    Atom kept = aggregate.clone();
    if (!kept.isMultiAggregate()) {
        kept.binops.assign(kept.binops.size(), Binop::NONE);
    }
    // The groups fill the tail of the term list. A single aggregate has two guard places in front
    // of them, so with groups G and H it holds four terms and start is 2.
    const size_t start = kept.terms.size() - aggregate.getAggGroupTerms().size();
    std::vector<Term> groups(kept.terms.begin() + static_cast<std::ptrdiff_t>(start), kept.terms.end());
    kept.terms.resize(start);
    VariableSet dropped;
    // Takes the groups off and puts back, in their old order, those that stay. Only a named
    // variable found in unbound is dropped; constants and bound variables remain groups.
    for (Term& group : groups) {
        if (group.type == TermType::VARIABLE && !group.anonymous &&
            unbound.count(group.value.getValueUnsafe<std::string>()) != 0) {
            dropped.insert(group.value.getValueUnsafe<std::string>());
        } else {
            kept.terms.push_back(std::move(group));
        }
    }
    // The unbound names come from a comparison, a negation or an element and not from a group, so
    // leaving out a group would not help.
    if (dropped.empty()) {
        return std::string();
    }
    std::string listed;
    for (const std::string& name : dropped) {
        listed += (listed.empty() ? "" : ", ") + name;
    }
    std::string text = kept.toString(true);
    if (kept.isMultiAggregate()) {
        // The same split before the assignment as in groupAdvice.
        const size_t assigned = text.find(" = #[");
        text = "(" + text.substr(0, assigned) + ")" + text.substr(assigned);
    }
    return " (nothing binds the group " + listed + " of the aggregate: bind " + listed +
           " with an atom of the aggregate's body, or leave the group out: " + text + ")";
}

} // namespace

// The print and distinct settings are read from the context once, here; changing them in the
// context later does not affect this builder.
ParserInputBuilder::ParserInputBuilder(OutputType type, ClientContext& context)
    : outputType(type), schema(context.getSchema()), currentAtom(AtomType::CLASSICAL, false),
      keepInternal(!context.printAll), distinctAll(context.distinctAll), context(context) {
    namedParameters.max_load_factor(1.0);
}

ParserInputBuilder::~ParserInputBuilder() = default;

// Records without raising, so parsing runs on to its end. A later message replaces an earlier one,
// which is why the callbacks test the flag before they do work that could fail again.
void ParserInputBuilder::recordError(const std::string& message) {
    errorFound = true;
    safetyErrorMessage = message;
}

// An empty list pushes no term, so its place is remembered as the stack's depth at that moment.
// With X alone on the stack the depth is 1; a popTerm at depth 1 then raises an error instead of
// taking X for the missing operand.
void ParserInputBuilder::onListTerm(int count) {
    if (!errorFound && count == 0) {
        emptyListHoles.push_back(terms.size());
    }
}

// Takes the top term, or raises a parse error naming what was expected when the stack is empty or
// an empty list stands at this depth.
Term ParserInputBuilder::popTerm(const char* what) {
    if (terms.empty() || (!emptyListHoles.empty() && emptyListHoles.back() == terms.size())) {
        ErrorHandler::errorParsing(std::string("Malformed program: no term for ") + what);
    }
    Term top = std::move(terms.back());
    terms.pop_back();
    return top;
}

// ---- terms ----

void ParserInputBuilder::newTerm(char* text) {
    // The first character decides the kind of term, and the order of the tests matters: quoted
    // texts and names are settled before the search for a dot, so a dot inside a string does not
    // make it a number.
    char first = text[0];
    size_t length = std::strlen(text);
    if (first >= 'A' && first <= 'Z') {
        terms.push_back(Term::createVariable(text));
        return;
    }
    // The length test keeps a lone quote character, which is its own first and last character,
    // from counting as a quoted string. Both quotes are dropped: 'ab' is stored as ab.
    if ((first == '\'' || first == '"') && length >= 2 && text[length - 1] == first) {
        terms.emplace_back(std::string(text + 1, length - 2), false);
        return;
    }
    if (first >= 'a' && first <= 'z') {
        terms.emplace_back(std::string(text, length), false);
        return;
    }
    if (std::strchr(text, '.') != nullptr) {
        terms.emplace_back(std::strtod(text, nullptr));
        return;
    }
    // The literal has no sign here; a minus is applied afterwards by negateNumericConstant.
    terms.push_back(Term::createSmallestConstantNumericTerm(parseUnsignedLiteral(text)));
}

void ParserInputBuilder::onTerm(char* text) {
    if (errorFound) {
        return;
    }
    newTerm(text);
}

void ParserInputBuilder::onUnknownVariable() {
    if (errorFound) {
        return;
    }
    terms.push_back(Term::createVariable("_"));
}

void ParserInputBuilder::onTermRange(char* lo, char* hi) {
    if (errorFound) {
        return;
    }
    terms.push_back(Term::createRange(parseRangeBound(lo), parseRangeBound(hi)));
}

void ParserInputBuilder::onTermParams() {
    if (errorFound || terms.empty()) {
        return;
    }
    // Only arithmetic needs the mark. It keeps (A + B) + C from growing into one flat chain and
    // makes a minus sign apply to the whole of (A + B).
    if (terms.back().type == TermType::ARITH) {
        terms.back().setParenthesized(true);
    }
}

void ParserInputBuilder::onTermDash() {
    if (errorFound) {
        return;
    }
    Term term = popTerm("a minus sign");
    term.setNegative(true);
    switch (term.type) {
    case TermType::CONSTANT:
        // A string constant goes back with its text unchanged and only the negative flag set.
        if (isNumericConstant(term)) {
            negateNumericConstant(term);
        }
        terms.push_back(std::move(term));
        return;
    case TermType::VARIABLE:
    case TermType::ARITH:
        negateArith(term);
        terms.push_back(std::move(term));
        return;
    // The minus sign stands before the lower bound and belongs to it alone: applied to 3..5 it
    // gives -3..5.
    case TermType::RANGE:
        // INT32_MIN has no positive counterpart in 32 bits, so negating it would overflow.
        if (term.interval.lo == INT32_MIN) {
            outOfRange("-" + std::to_string(term.interval.lo));
        }
        term.interval.lo = -term.interval.lo;
        terms.push_back(std::move(term));
        return;
    default: terms.push_back(std::move(term)); return;
    }
}

void ParserInputBuilder::onArithmeticOperation(char op) {
    if (errorFound) {
        return;
    }
    Operator converted = Term::getOperator(op);
    // The right operand was pushed last and so comes off first; swapping these two calls would
    // turn A - B into B - A.
    Term right = popTerm("the right side of an arithmetic operator");
    Term left = popTerm("the left side of an arithmetic operator");
    // An unparenthesised chain of the same precedence level grows flat; a product inside
    // a sum (or any parenthesised term) stays one nested operand.
    if (left.type == TermType::ARITH && !left.parenthesized && !left.operators.empty() &&
        isAdditive(left.operators[0]) == isAdditive(converted)) {
        // For A + B + C the first call makes a chain of A and B, and the second appends C to it.
        // For A * B + C the levels differ, so the product becomes the first operand of a new sum.
        left.addInArithTerm(std::move(right), converted);
        terms.push_back(std::move(left));
        return;
    }
    terms.push_back(Term::createArith(std::move(left), std::move(right), converted));
}

// ---- atoms and literals ----

void ParserInputBuilder::onPredicateName(char* name) {
    if (errorFound) {
        return;
    }
    // The whole stack makes up the atom's terms, so its size is the arity. The same name with
    // another number of terms is another predicate.
    uint32_t arity = static_cast<uint32_t>(terms.size());
    // Programs name the same predicate many times in a row (facts above all).
    Predicate* predicate = lastPredicate;
    // The schema is asked only when the name or the arity differs from the last atom's.
    if (predicate == nullptr || predicate->getArity() != arity || std::strcmp(predicate->getName(), name) != 0) {
        predicate = schema->createPredicate(&context, name, arity);
        lastPredicate = predicate;
    }
    if (!keepInternal) {
        predicate->setInternal(false);
    }
    if (distinctAll) {
        predicate->setDistinct();
    }
    // An exact-size vector for the atom; the stack keeps its capacity for the next one.
    std::vector<Term> atomTerms(std::make_move_iterator(terms.begin()), std::make_move_iterator(terms.end()));
    // Replaces the previous atom, which a body, head or query callback must have used by now.
    currentAtom = Atom::createClassicalAtom(predicate, std::move(atomTerms));
    clearTerms();
}

void ParserInputBuilder::onNafLiteral(bool negative) {
    if (errorFound) {
        return;
    }
    // Runs after the atom has been built and before it is moved into a body, since it changes
    // currentAtom in place.
    currentAtom.setNegative(negative);
    // The atom is kept although the rule is now unsafe, so that the later safety error can print
    // the rule in full.
    if (negative && currentAtom.containsAnonymous()) {
        markUnsafe("_ cannot stand in a negated atom (" + currentAtom.toString(true) +
                   "): name the variable and bind it in a positive atom of the body");
    }
}

void ParserInputBuilder::onBodyLiteral() {
    if (errorFound) {
        return;
    }
    currentRule.addAtomInBody(std::move(currentAtom));
}

void ParserInputBuilder::onHeadAtom() {
    if (errorFound) {
        return;
    }
    // The type is read before the atom is moved into the head at the end.
    AtomType type = currentAtom.getType();
    if (currentAtom.containsAnonymous()) {
        markUnsafe("_ cannot stand in a head (" + currentAtom.toString(true) + "): name a variable of the body");
    } else if (type == AtomType::BUILTIN || type == AtomType::AGGREGATION) {
        markUnsafe("a comparison or an aggregate cannot be a head (" + currentAtom.toString(true) + ")");
    }
    // An external atom has no predicate of its own, so as a head it gets an internal one without
    // terms. The running number makes two heads that call the same function two different
    // predicates, with names ending in _0 and _1.
    if (type == AtomType::EXTERNAL) {
        std::string name = currentAtom.getExternalFunctionName() + "_" + std::to_string(externalHeadCount++);
        Predicate* predicate = schema->createPredicate(&context, name, 0);
        predicate->setInternal(true);
        currentAtom.setPredicte(predicate);
    }
    currentRule.addAtomInHead(std::move(currentAtom));
}

void ParserInputBuilder::onBuiltinAtom() {
    if (errorFound) {
        return;
    }
    // Each comparison joins the list first, even when it stands alone; onBuiltinOrList decides
    // what the list becomes.
    orList.push_back(Atom::createBuiltinAtom(std::move(terms), pendingBinop));
    clearTerms();
}

void ParserInputBuilder::onBuiltinOrList() {
    if (errorFound) {
        return;
    }
    // A single comparison stays a plain atom. This matters for safety: an equality can bind a
    // variable only when it is not part of an alternative.
    if (orList.size() == 1) {
        currentAtom = std::move(orList[0]);
    } else {
        currentAtom = Atom::createOrBuiltinAtom(orList);
    }
    orList.clear();
}

void ParserInputBuilder::onQuery() {
    if (errorFound) {
        return;
    }
    // An atom without a predicate, such as a comparison, is passed over. The queried predicate
    // stops being internal whatever the print setting says.
    if (currentAtom.getPredicate() != nullptr) {
        currentAtom.getPredicate()->setInternal(false);
        warnQueryConstants(currentAtom);
    }
}

// ---- rules, safety and directives ----

void ParserInputBuilder::onRule() {
    if (errorFound) {
        return;
    }
    // Facts are stored at once and skip the safety check, so the refusal of ranges there does not
    // apply to them.
    if (currentRule.isFact()) {
        Atom& fact = currentRule.getHead()[0];
        // The lookup and the note to the schema happen only when the predicate changes, so a long
        // run of facts for one predicate pays for them once. The raw pointer kept here relies on
        // the schema holding on to the tables.
        if (fact.getPredicate() != lastFactPredicate) {
            lastFactTables = schema->getPredicateTable(fact.getPredicate()).get();
            lastFactPredicate = fact.getPredicate();
            schema->noteFactTables(lastFactTables);
        }
        // Cleared rather than replaced, also when storing fails: the head keeps its
        // capacity for the next fact.
        struct ClearHead {
            // A reference, so the destructor empties the rule being built itself. It runs on a
            // normal return and also when addFact raises.
            Rule& rule;
            ~ClearHead() {
                rule.getHead().clear();
                rule.getBody().clear();
            }
        } clearHead{currentRule};
        lastFactTables->addFact(fact);
        return;
    }
    if (checkRuleSafety(currentRule)) {
        // The pending directives are written into currentRule, so this must come before the rule
        // is moved into the program.
        setRuleDirective();
        program.push_back(std::move(currentRule));
        currentRule = Rule();
    }
}

void ParserInputBuilder::onConstraint() {
    // A constraint takes no directives: a pending limit or order stays for the next rule that
    // onRule accepts.
    if (checkRuleSafety(currentRule)) {
        program.push_back(std::move(currentRule));
        currentRule = Rule();
    }
}

void ParserInputBuilder::onWeakConstraint() {
    // Nothing is added to the program. The unsafe mark is cleared along with the rule, as it would
    // otherwise make the next rule fail.
    currentRule = Rule();
    clearTerms();
    unsafe = false;
    unsafeReason.clear();
}

bool ParserInputBuilder::checkRuleSafety(Rule& rule) {
    // Names with a value go to bound, names that need one go to tested, and the rule is safe when
    // bound covers tested. For p(X, Y) :- q(X), Y = X + 1 the atom q binds X, both names are
    // tested, and the equality then adds Y to bound.
    VariableSet bound;
    VariableSet tested;
    // Variables that take an aggregate's value and also stand inside it.
    VariableSet assignedInside;
    // Each aggregate with the variables the positive atoms of its body bind, other than its explicit groups.
    std::vector<std::pair<const Atom*, VariableSet>> groupable;
    std::vector<const Atom*> equalities;
    // The explicit groups of the aggregates: each gives its variables values, from its body or, per binding,
    // from the rule's.
    VariableSet groupsBound;
    bool hasRange = false;
    // Each head variable needs a value from the body, so the head only adds to tested.
    for (const Atom& atom : rule.getHead()) {
        atom.getVariables(tested);
        hasRange = hasRange || atom.containsRange();
    }
    for (const Atom& atom : rule.getBody()) {
        hasRange = hasRange || atom.containsRange();
        switch (atom.getType()) {
        case AtomType::CLASSICAL:
        // A negated atom only checks values and cannot supply them, so its variables must be bound
        // elsewhere.
        case AtomType::EXTERNAL: atom.getVariables(atom.isNegative() ? tested : bound); break;
        case AtomType::BUILTIN:
            atom.getVariables(tested);
            // The variables of a comparison are tested in any case. A plain equality is also kept
            // for later, because it may bind one side once the other is known; X = Y alone binds
            // neither.
            if (!atom.isOrBuiltin() && isEquality(atom.getBinop()) && atom.getTerms().size() == 2) {
                equalities.push_back(&atom);
            }
            break;
        case AtomType::AGGREGATION: {
            const std::vector<Term>& aggregateTerms = atom.getTerms();
            size_t functions = atom.getNumAggregateFunctions();
            VariableSet bodyBound;
            for (const Atom& inner : atom.getAggsAtoms()) {
                if ((inner.getType() == AtomType::CLASSICAL || inner.getType() == AtomType::EXTERNAL) &&
                    !inner.isNegative()) {
                    inner.getVariables(bodyBound);
                }
            }
            // A variable that stands inside the aggregate, other than an explicit group, is one of its groups:
            // only an atom outside binds it, not the value the aggregate assigns to it.
            VariableSet inside;
            atom.getAggAtomsVariables(inside);
            for (const Term& group : atom.getAggGroupTerms()) {
                if (group.type == TermType::VARIABLE) {
                    // An explicit group is taken out of both sets: the rule for variables standing
                    // inside does not apply to it, and advising to group by it again would be
                    // pointless.
                    inside.erase(group.value.getValueUnsafe<std::string>());
                    bodyBound.erase(group.value.getValueUnsafe<std::string>());
                }
            }
            groupable.emplace_back(&atom, std::move(bodyBound));
            auto assign = [&](const Term& term) {
                // If X takes a count and q(X, Y) stands in the aggregate's body, X is inside: it
                // is only tested here and remembered for the error text. A variable that does not
                // stand inside is bound by the aggregate's value.
                if (term.type == TermType::VARIABLE && !term.anonymous &&
                    inside.count(term.value.getValueUnsafe<std::string>()) != 0) {
                    term.getVariables(tested);
                    assignedInside.insert(term.value.getValueUnsafe<std::string>());
                } else {
                    term.getVariables(bound);
                }
            };
            if (atom.isMultiAggregate()) {
                // One assigned variable per function comes first in the term list, and the groups
                // follow.
                for (size_t i = 0; i < aggregateTerms.size(); i++) {
                    if (i < functions) {
                        assign(aggregateTerms[i]);
                    } else {
                        aggregateTerms[i].getVariables(groupsBound);
                    }
                }
                break;
            }
            // The first two terms of a single aggregate are its guard places, so its groups start
            // at index 2.
            for (size_t i = 2; i < aggregateTerms.size(); i++) {
                aggregateTerms[i].getVariables(groupsBound);
            }
            for (size_t guard = 0; guard < 2 && guard < aggregateTerms.size(); guard++) {
                Binop op = atom.getBinop(guard);
                if (op == Binop::NONE) {
                    continue;
                }
                const Term& term = aggregateTerms[guard];
                // Only an equality with a plain variable hands over the aggregate's value. A guard
                // such as X < count compares, so X needs a value from elsewhere.
                if (isEquality(op) && term.type == TermType::VARIABLE && !term.anonymous && functions <= 1) {
                    assign(term);
                } else {
                    term.getVariables(tested);
                }
            }
            break;
        }
        }
    }
    // X = <bound expression> binds X; repeated until nothing changes.
    auto assignAll = [&equalities](VariableSet& given) {
        auto allBound = [&given](const Term& term) {
            VariableSet vars;
            term.getVariables(vars);
            for (const std::string& name : vars) {
                if (given.count(name) == 0) {
                    return false;
                }
            }
            return true;
        };
        bool changed = true;
        while (changed) {
            changed = false;
            for (const Atom* equality : equalities) {
                const Term& left = equality->getTerms()[0];
                const Term& right = equality->getTerms()[1];
                for (int side = 0; side < 2; side++) {
                    const Term& target = side == 0 ? left : right;
                    const Term& source = side == 0 ? right : left;
                    // The name must not be in the set yet; without this test changed would be set
                    // on every pass and the loop would not end.
                    if (target.type == TermType::VARIABLE && !target.anonymous &&
                        given.count(target.value.getValueUnsafe<std::string>()) == 0 && allBound(source)) {
                        given.insert(target.value.getValueUnsafe<std::string>());
                        changed = true;
                    }
                }
            }
        }
    };
    // What the rule binds apart from the aggregates' groups: a group that only its own aggregate names is not.
    VariableSet apart = bound;
    // This closure is computed before the groups join bound. Otherwise a name known only as an
    // aggregate's group would look as if the rule itself had given it a value, and unboundInside
    // would accept it.
    assignAll(apart);
    bound.insert(groupsBound.begin(), groupsBound.end());
    assignAll(bound);
    // What an aggregate's own atoms read must have a value from its body or from the rule: a comparison, a
    // negation or a group of it that nothing binds is refused here, on the rule as it is written.
    std::vector<VariableSet> ownUnbound;
    // These names fail even when bound contains them. A group G that its aggregate's body does not
    // bind got into bound through groupsBound, yet nothing gives it a value.
    VariableSet groundless;
    for (const auto& entry : groupable) {
        ownUnbound.push_back(unboundInside(*entry.first, apart));
        for (const std::string& name : ownUnbound.back()) {
            tested.insert(name);
            groundless.insert(name);
        }
    }
    // A mark set while the atoms were read, or a range in the head or the body, fails the rule
    // even when all its variables are bound.
    bool safe = !unsafe && !hasRange;
    std::string unbound;
    std::string selfAssigned;
    for (const std::string& name : tested) {
        if (bound.count(name) == 0 || groundless.count(name) != 0) {
            safe = false;
            unbound += (unbound.empty() ? "" : ", ") + name;
            if (assignedInside.count(name) != 0) {
                selfAssigned += (selfAssigned.empty() ? "" : ", ") + name;
            }
        }
    }
    if (!selfAssigned.empty()) {
        unbound += " (" + selfAssigned +
                   " takes the value of an aggregate and also stands inside it, where it groups the rows: give "
                   "the value a variable of its own)";
    }
    // ownUnbound has one entry per aggregate in the order of groupable, so one index serves both.
    for (size_t a = 0; a < groupable.size(); a++) {
        const auto& [aggregate, bodyBound] = groupable[a];
        if (!ownUnbound[a].empty()) {
            // Grouping by more variables would leave those unbound still: the advice is about them first.
            unbound += unboundGroupAdvice(*aggregate, ownUnbound[a]);
            continue;
        }
        std::vector<std::string> names;
        for (const std::string& name : tested) {
            // Picks the names that grouping would help: unbound in the rule but bound in this
            // aggregate's body. For a head p(X, N) where N counts the rows of q(X, Y), X is such a
            // name and Y is not, because nothing outside reads Y.
            if (bound.count(name) == 0 && assignedInside.count(name) == 0 && bodyBound.count(name) != 0) {
                names.push_back(name);
            }
        }
        if (!names.empty()) {
            unbound += groupAdvice(*aggregate, names);
        }
    }
    if (!safe) {
        unsafe = true;
        // The variables to bind, in the order the rule shows them, head first.
        std::string reason = !unbound.empty()        ? " No positive atom binds " + unbound
                             : !unsafeReason.empty() ? " " + unsafeReason
                             : hasRange              ? std::string(" Ranges (lo..hi) are taken only in facts")
                                                     : std::string();
        // Unbound variables are named first; the mark's own reason or the one about ranges appears
        // only when there are none. The rule is printed as written, so it must not have been moved
        // yet.
        recordError("--> Safety Error: " + rule.toString(true) + reason);
    }
    return safe;
}

void ParserInputBuilder::onDirective(char* name, char* value) {
    if (errorFound) {
        return;
    }
    std::string directive(name);
    if (directive == "#") {
        recordError("Error: empty directive. Please provide a directive name immediately after '#', without spaces.");
        return;
    }
    // A CRLF file leaves a carriage return at the end of the value.
    std::string text = stripTrailingBlanks(value);
    // The directive's name is matched in any case. The value keeps its case, because the columns
    // it names are compared with the head's variables.
    std::string lowered = StringUtils::lower(directive);
    if (lowered == "#order_by") {
        parseOrderByDirective(text);
    } else if (lowered == "#limit") {
        parseLimitDirective(text);
    } else {
        recordError("Error: not supported directive: " + directive);
    }
}

void ParserInputBuilder::parseLimitDirective(const std::string& value) {
    const std::string invalid =
        "invalid value for limit directive: '" + value + "'. Please specify a positive number.";
    int limit = 0;
    size_t end = 0;
    // The conversion raises both for a text that is no number and for one too large for an int;
    // both end in the same message.
    try {
        limit = std::stoi(value, &end, 10);
    } catch (const std::exception&) {
        recordError(invalid);
        return;
    }
    // The conversion stops at the first character that is no digit, so 10abc would pass as 10
    // without the comparison of end with the length.
    if (end != value.size() || limit < 0) {
        recordError(invalid);
        return;
    }
    if (limit > 1024) {
        recordError("limit > " + std::to_string(1024) + " is not currently supported :(");
        return;
    }
    pendingLimit = static_cast<uint64_t>(limit);
}

void ParserInputBuilder::parseOrderByDirective(const std::string& value) {
    // X desc, Y gives the columns X and Y with the directions 3 and 2. An empty entry, as after a
    // trailing comma, is skipped.
    for (const std::string& rawEntry : StringUtils::split(StringUtils::trim(value), ',')) {
        std::string entry = StringUtils::trim(rawEntry);
        if (entry.empty()) {
            continue;
        }
        // The column, then its direction after any run of blanks.
        auto blank = std::find_if(entry.begin(), entry.end(), [](char c) { return StringUtils::characterIsSpace(c); });
        std::string column(entry.begin(), blank);
        std::string word =
            blank == entry.end() ? std::string("asc") : StringUtils::trim(std::string(blank, entry.end()));
        // Both lists grow together, as setRuleDirective pairs them by index. The direction is
        // parsed first, so an invalid word raises before either list has changed.
        pendingOrderDirections.push_back(parseOrderModifier(word));
        pendingOrderColumns.push_back(column);
    }
}

uint8_t ParserInputBuilder::parseOrderModifier(const std::string& word) {
    // Only the beginning of the word counts, in any case, so ascending is accepted like asc and
    // DESCENDING like desc.
    std::string lowered = StringUtils::lower(word);
    if (lowered.rfind("asc", 0) == 0) {
        return 2;
    }
    if (lowered.rfind("desc", 0) == 0) {
        return 3;
    }
    ErrorHandler::errorParsing("create_sort_key modifier must start with either ASC or DESC");
}

void ParserInputBuilder::setRuleDirective() {
    // Zero means that no limit is pending. The limit is set before the order is looked at, because
    // the order is refused on a rule whose limit is still zero.
    if (pendingLimit != 0) {
        currentRule.setLimit(pendingLimit);
        pendingLimit = 0;
    }
    if (!pendingOrderColumns.empty()) {
        std::vector<Atom>& head = currentRule.getHead();
        if (head.empty() || head[0].getType() != AtomType::CLASSICAL) {
            recordError("order by directive support only classical atom.");
        } else {
            std::unordered_map<std::string, uint64_t> positions;
            const std::vector<Term>& headTerms = head[0].getTerms();
            for (uint64_t i = 0; i < headTerms.size(); i++) {
                if (headTerms[i].type == TermType::VARIABLE) {
                    // Maps each head variable to its position. A variable that stands there twice
                    // keeps the later one: in p(X, Y, X) X maps to 2.
                    positions[headTerms[i].value.getValueUnsafe<std::string>()] = i;
                }
            }
            std::vector<ColModifier> modifiers;
            bool complete = true;
            for (size_t i = 0; i < pendingOrderColumns.size(); i++) {
                // One unknown column rejects the whole order, so the rule gets either all the
                // modifiers or none.
                auto found = positions.find(pendingOrderColumns[i]);
                if (found == positions.end()) {
                    recordError("order by variable: '" + pendingOrderColumns[i] +
                                "' not found in the head. Please specify a variable in the head.");
                    complete = false;
                    break;
                }
                modifiers.push_back(ColModifier{pendingOrderDirections[i], found->second});
            }
            if (complete) {
                currentRule.setModifiers(modifiers);
                if (currentRule.getLimit() == 0) {
                    recordError("unsupported order by directive without a limit. Please add a #limit directive.");
                }
            }
        }
    }
    // Cleared after a failure too, so that the columns do not carry over to the next rule.
    pendingOrderColumns.clear();
    pendingOrderDirections.clear();
}

// ---- aggregates ----

void ParserInputBuilder::takeGuard(size_t index) {
    // Both places exist even if just one guard is written; the other keeps a default term.
    // Resizing again for the second guard leaves the first one in place.
    guards.resize(2);
    Term guard = popTerm("an aggregate guard");
    if (guard.containsAnonymous()) {
        markUnsafe("_ cannot be an aggregate's guard: name the variable");
    }
    guards[index] = std::move(guard);
}

void ParserInputBuilder::onAggregateLowerGuard() {
    if (errorFound) {
        return;
    }
    takeGuard(0);
    // The operator is copied now because pendingBinop is shared and the next comparison read
    // overwrites it.
    lowerGuardBinop = pendingBinop;
}

void ParserInputBuilder::onAggregateUpperGuard() {
    if (errorFound) {
        return;
    }
    takeGuard(1);
    upperGuardBinop = pendingBinop;
    pendingBinop = Binop::NONE;
}

void ParserInputBuilder::onAggregateFunction(char* name) {
    // The name is accepted with or without its leading #.
    const char* bare = name[0] == '#' ? name + 1 : name;
    AggregateFunctionType function = Atom::getAggFunction(bare);
    if (function == AggregateFunctionType::NONE && !errorFound) {
        recordError(std::string("Error, unknown aggregate function: ") + bare);
    }
    aggregateFunctions.push_back(function);
}

void ParserInputBuilder::onAggregateGroundTerm(char* text, bool negative) {
    if (errorFound) {
        return;
    }
    // The element passes through the shared stack only to be parsed; popTerm takes it off again,
    // so the stack is as deep afterwards as before.
    newTerm(text);
    if (negative && isNumericConstant(terms.back())) {
        terms.back().setNegative(true);
        negateNumericConstant(terms.back());
    }
    aggregateTerms.push_back(popTerm("an aggregate element"));
}

void ParserInputBuilder::onAggregateVariableTerm(char* name) {
    if (errorFound) {
        return;
    }
    aggregateTerms.push_back(Term::createVariable(name));
}

void ParserInputBuilder::onAggregateUnknownVariable() {
    markUnsafe("_ cannot stand in an aggregate's element: name the variable and bind it in the aggregate's body");
}

void ParserInputBuilder::onAggregateNafLiteral() {
    if (errorFound) {
        return;
    }
    // The atom goes to the aggregate's own body, not to the rule's.
    aggregateBody.push_back(std::move(currentAtom));
}

void ParserInputBuilder::onAggregateGroupSemicolon() {
    if (errorFound) {
        return;
    }
    // The terms before the semicolon are the elements, and they are only parked in groupTerms. The
    // groups then collect in aggregateTerms, and the callback that finishes the aggregate swaps
    // the two. With Y before the semicolon and G after it, the swap leaves Y as the element and G
    // as the group.
    groupTerms = std::move(aggregateTerms);
    aggregateTerms.clear();
}

// Acts only when the internal id variable is among the elements. It then keeps the first keep
// other terms and puts a single id behind them: with keep 1, X, Y and the id become X and the id.
void ParserInputBuilder::applyIdRule(uint64_t keep) {
    bool hasId = false;
    for (const Term& term : aggregateTerms) {
        hasId = hasId || (term.type == TermType::VARIABLE &&
                          term.value.getValueUnsafe<std::string>() == Predicate::INTERNAL_ID_VAR);
    }
    if (!hasId) {
        return;
    }
    std::vector<Term> rebuilt;
    for (Term& term : aggregateTerms) {
        bool isId = term.type == TermType::VARIABLE &&
                    term.value.getValueUnsafe<std::string>() == Predicate::INTERNAL_ID_VAR;
        if (!isId && rebuilt.size() < keep) {
            rebuilt.push_back(std::move(term));
        }
    }
    rebuilt.push_back(Term::createVariable(Predicate::INTERNAL_ID_VAR));
    aggregateTerms = std::move(rebuilt);
}

// The lists were moved from before this call, which leaves their contents unspecified, so they are
// cleared explicitly. The assignment variables are not included; the callback for several
// functions clears them itself.
void ParserInputBuilder::finishAggregateReset() {
    lowerGuardBinop = Binop::NONE;
    upperGuardBinop = Binop::NONE;
    guards.clear();
    aggregateBody.clear();
    aggregateTerms.clear();
    groupTerms.clear();
    aggregateFunctions.clear();
}

void ParserInputBuilder::onAggregate(bool) {
    if (errorFound) {
        return;
    }
    if (!groupTerms.empty()) {
        // Must come before applyIdRule, which has to see the elements and not the groups.
        std::swap(aggregateTerms, groupTerms);
    }
    applyIdRule(1);
    // An aggregate without any guard did not go through takeGuard, and both places are read below.
    guards.resize(2);
    AggregateFunctionType function =
        aggregateFunctions.empty() ? AggregateFunctionType::NONE : aggregateFunctions[0];
    currentAtom = Atom::createAggregateAtom(function, lowerGuardBinop, upperGuardBinop, guards[0], guards[1],
                                            std::move(aggregateTerms), std::move(aggregateBody),
                                            std::move(groupTerms));
    finishAggregateReset();
}

void ParserInputBuilder::onMultiAssignVariable(char* name) {
    if (errorFound) {
        return;
    }
    assignmentVariables.push_back(Term::createVariable(name));
}

void ParserInputBuilder::onMultiAggregateAssignment() {
    if (errorFound) {
        return;
    }
    if (!groupTerms.empty()) {
        std::swap(aggregateTerms, groupTerms);
    }
    // Keeps one element per function, besides the id.
    applyIdRule(aggregateFunctions.size());
    // Compared before the lists are moved into the atom, while their sizes still count.
    if (aggregateFunctions.size() != assignmentVariables.size()) {
        recordError("Number of assignment variables (" + std::to_string(assignmentVariables.size()) +
                    ") must match number of aggregate functions (" + std::to_string(aggregateFunctions.size()) +
                    ").");
        return;
    }
    currentAtom = Atom::createMultiAggregateAtom(std::move(aggregateFunctions), std::move(assignmentVariables),
                                                 std::move(aggregateTerms), std::move(aggregateBody),
                                                 std::move(groupTerms));
    finishAggregateReset();
    assignmentVariables.clear();
}

// ---- external atoms ----

bool ParserInputBuilder::takeNamedParameterPairs() {
    // An odd number means that the last key has no value. The stack cannot be empty here, so
    // taking its last term for the message is valid.
    if (terms.size() % 2 != 0) {
        recordError("Error, named parameter without a value: " + terms.back().toString());
        return false;
    }
    // Keys stand at the even positions and each value directly after its key.
    for (size_t i = 0; i + 1 < terms.size(); i += 2) {
        const Term& key = terms[i];
        // A key is a name, as the function's parameters are named (`header`), or written as any other name is
        // (`Header`, which the function then refuses by name); a number is no key.
        if (key.value.getPhysicalType() != PhysicalType::STRING) {
            recordError("Error, key named parameter should be a string, received: " + key.value.toString());
            return false;
        }
        namedParameters.emplace(key.value.getValueUnsafe<std::string>(), std::move(terms[i + 1].value));
    }
    clearTerms();
    return true;
}

void ParserInputBuilder::onSemicolon() {
    // The semicolons divide the stack into sections: the terms before the first are input values,
    // those before the second are pairs of key and value, and those after it stay on the stack for
    // onExtAtom.
    if (semicolonCount == 0) {
        for (Term& term : terms) {
            inputValues.push_back(std::move(term.value));
        }
        clearTerms();
    } else if (semicolonCount == 1) {
        if (!takeNamedParameterPairs()) {
            return;
        }
    }
    semicolonCount++;
}

// The function is looked up under this name, with the & in front.
void ParserInputBuilder::onExternalPredicateName(char* name) { externalName = std::string("&") + name; }

void ParserInputBuilder::onExtAtom(bool) {
    currentAtom = Atom::createExternalAtom(namedParameters, inputValues, externalName, std::move(terms));
    clearTerms();
    // The function is found by its name together with the types of its input values, so the right
    // name with other types is reported as not existing.
    std::vector<LogicalType> types = currentAtom.getInputValuesType();
    std::string name = currentAtom.getExternalFunctionName();
    if (context.getFunctionRegister().getFunction(name, types)) {
        // Prepares for the next external atom. If semicolonCount were not set back, the first
        // section of that atom would not be taken as input values.
        namedParameters.clear();
        inputValues.clear();
        externalName.clear();
        semicolonCount = 0;
        return;
    }
    std::string message = "Error, external function " + name + " with parameters [ ";
    for (const LogicalType& type : types) {
        message += type.toString();
        message += ' ';
    }
    message += "] does not exist.";
    recordError(message);
}

} // namespace zelkor
