#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/types.hpp"
#include "core/value.hpp"
#include "program/atom.hpp"
#include "program/rule.hpp"
#include "program/term.hpp"
#include "sql/sql_statement.hpp"

namespace zelkor {

class ClientContext;
class PredicateTables;
class Schema;

// Handed to the director and the builder; the engine always passes 1.
enum OutputType : uint8_t { OUTPUT_NONE = 0, OUTPUT_PROGRAM = 1 };

// Receives the grammar's actions and turns them into the program: rules and constraints,
// facts stored at once in their predicate's tables, output marks, and for "%@sql" input
// one SQL statement tree. Errors in the program are recorded (flag and one message), not
// raised; the driver reads them after the parse.
class ParserInputBuilder {
public:
    ParserInputBuilder(OutputType type, ClientContext& context);
    ParserInputBuilder(const ParserInputBuilder&) = delete;
    ParserInputBuilder& operator=(const ParserInputBuilder&) = delete;
    virtual ~ParserInputBuilder();

    std::vector<Rule>& getProgram() { return program; }
    bool isFoundASafetyError() const { return errorFound; }
    std::string& getSafetyErrorMessage() { return safetyErrorMessage; }
    sql::SQLStatement& getSqlStatement();
    bool isSQL() const { return sqlMode; }

    // ---- Datalog callbacks ----
    virtual void onDirective(char* name, char* value);
    virtual void onRule();
    virtual void onConstraint();
    virtual void onWeakConstraint();
    virtual void onQuery();
    virtual void onHeadAtom();
    virtual void onHead() {}
    virtual void onBodyLiteral();
    virtual void onBody() {}
    virtual void onNafLiteral(bool negative);
    virtual void onAtom(bool) {}
    virtual void onExistentialAtom() {}
    virtual void onPredicateName(char* name);
    virtual void onExistentialVariable(char*) {}
    virtual void onEqualOperator() { pendingBinop = Binop::EQ; }
    virtual void onUnequalOperator() { pendingBinop = Binop::NEQ; }
    virtual void onLessOperator() { pendingBinop = Binop::LT; }
    virtual void onLessOrEqualOperator() { pendingBinop = Binop::LTE; }
    virtual void onGreaterOperator() { pendingBinop = Binop::GT; }
    virtual void onGreaterOrEqualOperator() { pendingBinop = Binop::GTE; }
    virtual void onTerm(char* text);
    virtual void onUnknownVariable();
    virtual void onFunction(char*, int) {}
    virtual void onHeadTailList() {}
    virtual void onListTerm(int count);
    virtual void onTermDash();
    virtual void onTermParams();
    virtual void onTermRange(char* lo, char* hi);
    virtual void onArithmeticOperation(char op);
    virtual void onWeightAtLevels(int, int, int) {}
    virtual void onChoiceLowerGuard() {}
    virtual void onChoiceUpperGuard() {}
    virtual void onChoiceElementAtom() {}
    virtual void onChoiceElementLiteral() {}
    virtual void onChoiceElement() {}
    virtual void onChoiceAtom() {}
    virtual void onBuiltinAtom();
    virtual void onBuiltinOrList();
    virtual void onAggregateLowerGuard();
    virtual void onAggregateUpperGuard();
    virtual void onAggregateFunction(char* name);
    virtual void onAggregateGroundTerm(char* text, bool negative);
    virtual void onAggregateVariableTerm(char* name);
    virtual void onAggregateUnknownVariable();
    virtual void onAggregateFunctionalTerm(char*, int) {}
    virtual void onAggregateNafLiteral();
    virtual void onAggregateElement() {}
    virtual void onAggregateGroupSemicolon();
    virtual void onAggregate(bool negative);
    virtual void onMultiAssignVariable(char* name);
    virtual void onMultiAggregateAssignment();
    virtual void onExtAtom(bool negative);
    virtual void onSemicolon();
    virtual void onExternalPredicateName(char* name);
    virtual void onNamedParameter() {}
    virtual void onEnd() {}

    // ---- rule completion and directives ----
    bool checkRuleSafety(Rule& rule);
    bool checkRuleSafety() { return checkRuleSafety(currentRule); }
    void parseLimitDirective(const std::string& value);
    void parseOrderByDirective(const std::string& value);
    static uint8_t parseOrderModifier(const std::string& word);
    void setRuleDirective();

    // Pushes the term that a token text denotes.
    void newTerm(char* text);

    // ---- SQL callbacks ----
    void onSQLStart();
    void onSQLSelect() { sqlInSelectList = false; }
    void onSQLFrom() {}
    void onSQLWhere() {}
    void onSQLValue(char* text);
    void onSQLQualifiedName(char* name, char* qualifier);
    void onSQLMulTerm(char op);
    void onSQLFinalizeMulExpr();
    void onSQLAddTerm(char op);
    void onSQLParenOpen();
    void onSQLParenClose();
    void onSQLAggregateFunction(char* name);
    void onSQLAlias(char* name);
    // `text`: the item as written, without its alias.
    void onSQLSelectItem(const std::string& text);
    void onSQLTableRef(char* name);
    void onSQLPredicateArity(char* number);
    void onSQLPredicateColumn(char* name);
    void onSQLPredicateFromItem();
    void onSQLExtTableName(char* name);
    void onSQLExtTableNameString(char* path);
    void onSQLExtTable();
    void onSQLFromItem() { onSQLExtTable(); }
    void onSQLSubQuery();
    void onSQLPredicateValueExpr();
    void onSQLPredicateValueExprOp();
    void onSQLLikePredicate();
    void onSQLPredicate();
    void onSQLOperatorCondition(const char* text);
    void onSQLWhereGroupBegin();
    void onSQLWhereGroupEnd();
    void onSQLWhereSubqueryPredicate(bool subqueryFirst);
    void onSQLWhereSubqueriesCompared();
    void onSQLInListValue();
    void onSQLInListPredicate(bool negated);
    void onSQLInSubqueryPredicate(bool negated);
    void onSQLGroupByItem();
    void onSqlOrderModifier(char* text);
    void onSqlOrderCol();
    void onSQLLimit(char* number);
    void onSQLTopLevelAlias();
    void onSQLCopyTo(char* path);
    void onSQLCopy();
    // The closing parenthesis of an aggregate call.
    void onSQLAggregateCallEnd() {
        sqlAggregateClosed = true;
        sqlAggregateOpen = false;
    }

protected:
    // Records a program error: only the flag and one message are kept.
    void recordError(const std::string& message);
    // The top of the term stack; a missing term is a malformed program, never an overrun.
    Term popTerm(const char* context);
    void clearTerms() {
        terms.clear();
        emptyListHoles.clear();
    }

    OutputType outputType;
    Schema* schema;
    bool unsafe = false;
    // Why `unsafe` was first set, for the safety error; empty where the unbound variables say it.
    std::string unsafeReason;
    void markUnsafe(const std::string& reason) {
        if (!unsafe) {
            unsafeReason = reason;
        }
        unsafe = true;
    }
    bool errorFound = false;
    Binop pendingBinop = Binop::NONE;
    Binop lowerGuardBinop = Binop::NONE;
    Binop upperGuardBinop = Binop::NONE;
    std::vector<AggregateFunctionType> aggregateFunctions;
    std::vector<Term> terms;
    // Stack heights at which an empty list "[]" stood: an operator that would take a term
    // across such a hole is missing its operand.
    std::vector<size_t> emptyListHoles;
    std::vector<Term> guards;
    std::vector<Term> aggregateTerms;
    std::vector<Term> groupTerms;
    std::vector<Term> assignmentVariables;
    std::vector<Atom> aggregateBody;
    std::vector<Atom> orList;
    Atom currentAtom;
    Rule currentRule;
    bool keepInternal;
    std::string safetyErrorMessage;
    std::vector<Rule> program;
    bool distinctAll;
    ClientContext& context;
    uint64_t semicolonCount = 0;
    std::unordered_map<std::string, Value> namedParameters;
    std::vector<Value> inputValues;
    std::string externalName;
    uint64_t externalHeadCount = 0;
    uint64_t pendingLimit = 0;
    std::vector<uint8_t> pendingOrderDirections;
    std::vector<std::string> pendingOrderColumns;
    // The predicate found last; owned by the schema, which outlives the builder.
    Predicate* lastPredicate = nullptr;
    Predicate* lastFactPredicate = nullptr;
    PredicateTables* lastFactTables = nullptr;

    // SQL side.
    bool sqlMode = false;
    std::vector<sql::ValuePrimary> sqlOperands;
    std::vector<sql::ValueExpr> sqlInList;
    std::string sqlAlias;
    sql::ValueExpr sqlSum;
    sql::ValueExpr sqlProduct;
    std::vector<std::pair<sql::ValueExpr, sql::ValueExpr>> sqlParens;
    std::vector<sql::FromItem> sqlPendingFromItems;
    sql::Predicate sqlCondition;
    std::vector<sql::SQLStatement> sqlStatements;
    std::vector<std::pair<sql::Predicate, int32_t>> sqlSavedConditions;
    std::string sqlExportPath;
    std::string sqlTableName;
    int32_t sqlArity = -1;
    std::vector<std::string> sqlColumns;
    std::vector<sql::Where> sqlWhereGroups;
    // An aggregate call was just closed: it must be a whole item, never an operand.
    bool sqlAggregateClosed = false;
    // Aggregate calls stand only as whole select items: these say where the parser is.
    bool sqlAggregateOpen = false;
    bool sqlInSelectList = false;

private:
    bool takeNamedParameterPairs();
    void takePendingExpression();
    void pushPendingExternalItem();
    void applyIdRule(uint64_t keep);
    void takeGuard(size_t index);
    // Takes the finished nested query and the condition saved when it began (its left value and operator).
    bool closeNestedQuery(const char* mismatch, std::pair<sql::Predicate, int32_t>& saved,
                          std::unique_ptr<sql::SQLStatement>& statement);
    void finishAggregateReset();
};

} // namespace zelkor
