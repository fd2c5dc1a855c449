#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "program/rule.hpp"
#include "sql/sql_query.hpp"

namespace zelkor::sql {

// The rules of a translation, or the text of its first failure.
struct TranslationResult {
    std::vector<Rule> rules;
    std::string error;
};

// A conjunction of clauses, each clause a disjunction of atoms; an empty clause stands for nothing.
using ClauseList = std::vector<std::vector<Atom>>;

// The conjunction of the atoms: one clause of one atom each.
ClauseList toBinopAtomsCnf(std::vector<Atom> atoms);

// A WHERE clause grows at most to this many clauses when OR is distributed over AND.
constexpr size_t MAX_CNF_CLAUSES = 4096;

// The names SQL gives the columns of a normalised statement's result, one per select item: a written alias; for
// a lone column, its name in its source, or its source as written where another item has that name; else the
// item's text as written. A name two columns would still share is numbered in the later one ("_1", ...).
std::vector<std::string> resultColumnNames(const SQLStatement& statement);

// Generates the rules of a normalised statement: one rule per statement (its result predicate named by its
// alias, one column per select item) after the rules of everything it reads (sourcing rules of later external
// tables, FROM subqueries, condition subqueries). A nested generator over a WHERE subquery's own query appends
// to the same result.
class DatalogGenerator {
public:
    DatalogGenerator(SQLQuery& query, TranslationResult& result, const ColumnsMap* enclosing = nullptr)
        : query(query), result(result), error(result.error), enclosing(enclosing) {}

    // The whole query: its rules, the output mark of its result, or the export rule of COPY ... TO.
    void generate();
    // The rules of one statement, appended after those of its FROM subqueries.
    void generateRules(SQLStatement& statement);
    // The rule that writes the result of COPY ... TO.
    void generateExportRule(SQLStatement& statement);

    // The term of a value expression: a variable, a constant or a flat arithmetic term.
    static Term generateTermFromValueExpr(const ValueExpr& expression);
    // "&gen_id" with no parameters and no inputs, binding the row number to the one variable `variableName`.
    static Atom generateAtomGenId(const char* variableName);
    // Conditions to atoms: comparisons, "&like", IN lists and subqueries, in conjunctive normal form.
    void generateBinopAtoms(std::vector<Atom>& out, Where& where);

private:
    SQLQuery& query;
    TranslationResult& result;
    std::string& error;
    // The columns of the statements around a WHERE subquery: the tables it may correlate with.
    const ColumnsMap* enclosing;
    // The statement whose rule is being generated, and its body, whose first `currentSources` atoms read its FROM
    // sources: a WHERE subquery sees that statement's sources, and a COUNT over no rows is 0 for its rows.
    SQLStatement* current = nullptr;
    const std::vector<Atom>* currentBody = nullptr;
    size_t currentSources = 0;
    // The generator of the statement around a WHERE subquery's own generator.
    DatalogGenerator* around = nullptr;

    // ---- FROM ----
    // Atoms of the statement's sources: entries, then FROM subqueries (whose rules come first).
    void appendSourceAtoms(SQLStatement& statement, std::vector<Atom>& body);
    Atom generatePredicateTableAtom(FromItem& item);
    Atom generateFirstExtAtomFromTable(FromItem& item);
    void generateRuleForExtAtom(FromItem& item);
    Atom generateAtomFromTable(const std::string& alias);
    Atom generateSubqueryAtom(SQLStatement& subquery);
    zelkor::Predicate* createPredicate(const std::string& name, size_t arity);
    // Derived tables and later external calls are read through internal predicates named after their alias,
    // marked "#" so that they never meet a program predicate of the same name; one the translation has given
    // a rule already (a subquery's source named as an outer one) gets a "#p_" name after it.
    std::string sourcePredicateName(const std::string& alias);
    // The root statement writes its alias; a FROM subquery its internal predicate.
    std::string resultPredicateName(const SQLStatement& statement);
    // The predicate name of each alias sourcePredicateName has named.
    std::unordered_map<std::string, std::string> sourceNames;

    // ---- select list, aggregates, ORDER BY ----
    // A fresh "#V" variable, assigned `term` by a built-in appended to `body`.
    Term assignToVariable(Term term, std::vector<Atom>& body);
    // The term of an expression as an atom can carry it: an arithmetic one is assigned to a fresh "#V"
    // variable in `body`.
    Term generateAtomTerm(const ValueExpr& expression, std::vector<Atom>& body);
    // `sources`: the number of FROM atoms at the front of `body`.
    Rule generatePlainRule(SQLStatement& statement, std::vector<Atom>& body, size_t sources);
    Rule generateGroupedRule(SQLStatement& statement, std::vector<Atom>& body);
    Rule generateAggRule(SQLStatement& statement, std::vector<Atom>& body, size_t sources);
    // SQL multiplies the rows of its FROM sources: a source atom (one of the first `sources` of `body`) whose
    // variables neither another atom of `body` nor `readers` names gets a row variable in place of its first
    // variable, so it keeps contributing its rows rather than being read as a non-emptiness test.
    void keepSourceRows(std::vector<Atom>& body, size_t sources, const std::vector<Term>& readers);
    void generateOrderRule(SQLStatement& statement, Rule& rule);
    // The variables COUNT(*) counts when no other item reads a column: one per source.
    std::vector<std::string> countStarVariables(const SQLStatement& statement);

    // ---- WHERE ----
    ClauseList generateCnfFromWhere(Where& where, bool grouped, std::vector<Atom>& extra);
    ClauseList generateCnfFromCondition(WhereCondition& condition, bool grouped, std::vector<Atom>& extra);
    Atom generateBuiltinFromPredCondition(Predicate& comparison);
    Atom generateLikeAtom(Predicate& comparison);
    ClauseList generateInListClauses(InPredicate& in);
    // Moves conditions on one later external table into that table's sourcing rule; the rest go to `body`.
    void pushDown(SQLStatement& statement, std::vector<Atom>& atoms, std::vector<Atom>& body);

    // ---- subqueries in WHERE ----
    // A WHERE subquery, normalised in a query context of its own that draws names from the same counter.
    struct SubqueryBody {
        SubqueryBody(SQLStatement& statement, SQLQuery& outer)
            : query(statement, outer.context, outer.nameCounter) {}
        SQLQuery query;
        // The columns of every statement around it.
        ColumnsMap visible;
        std::vector<Atom> atoms;
        // The FROM atoms at the front of `atoms`.
        size_t sources = 0;
        // Correlation: each outer column read, and the inner column it is equated to.
        std::vector<std::string> outerVariables;
        std::vector<std::string> innerVariables;
    };
    // Normalises the subquery and generates its body atoms, its correlated columns replaced by inner ones.
    bool generateSubqueryBody(SQLStatement& subquery, SubqueryBody& out);
    // The subquery's single select item as a variable or constant; an expression is assigned in the body.
    bool generateSubqueryValue(SQLStatement& subquery, SubqueryBody& out, Term& value);
    // The counts of a correlated COUNT subquery (`counts`: the correlated keys, then the count) with 0 for every
    // outer row whose keys have no rows, as SQL counts none; null with `error` set when the statement's own
    // sources do not bind the keys.
    // Clones into `rows` the statement's source atoms that bind `variables` (its first source when there are none),
    // and those of the statements around it for the variables it does not bind; the first variable none binds,
    // or empty.
    std::string outerRowAtoms(const std::vector<std::string>& variables, std::vector<Atom>& rows);
    // An atom that reads the rows of the source atom `atom` of the statement, apart from its conditions.
    Atom rowsOfSource(const Atom& atom);
    // Correlation with this statement (or one around it) from a subquery inside the subquery: the subquery groups
    // by those columns too, over their values in the outer rows. False with `error` set when none binds them.
    bool bindDeeperCorrelations(SubqueryBody& out);
    zelkor::Predicate* countWithZeros(zelkor::Predicate* counts, const std::vector<std::string>& outerVariables);
    // Appends the atom that reads a scalar subquery's value for the outer row (after the rules that compute it):
    // keyed by the correlated columns, its last term `value` when `given`, else a fresh "#V" variable that
    // `value` becomes. False with `error` set.
    bool readScalarSubquery(SQLStatement& subquery, std::vector<Atom>& atoms, Term& value, bool given);
    std::vector<Atom> generateScalarSubqueryAtoms(SubqueryPredicate& comparison);
    std::vector<Atom> generateInSubqueryAtoms(InPredicate& in);
};

} // namespace zelkor::sql
