#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "sql/sql_query.hpp"

namespace zelkor {

class ClientContext;

namespace sql {

// Column name → aliases of the visible sources that expose it, in the order they were added.
using QTable = std::unordered_map<std::string, std::vector<std::string>>;

// Rewrites a statement in place so that rule generation finds everything named and resolved: every source and
// statement has an alias, every source's columns are known, every column reference names its source and every
// select item has an alias. Failures are kept as text; the last one set is the one reported.
class SqlQueryNormalizer {
public:
    static constexpr const char QUERY_RESULT_PRED_NAME[] = "query";

    explicit SqlQueryNormalizer(SQLQuery& query) : query(&query) {}

    // The columns of the enclosing statements, visible from a WHERE subquery; must outlive the passes.
    void setOuterColumnsMap(const ColumnsMap& outer) { outerColumnsMap = &outer; }
    // The four passes on the query's statement.
    void normalize();

    // Pass 1: aliases, source columns and qualified column references.
    void assignAliasesAndCollectColumns(SQLStatement& statement, bool isTop);
    // Pass 2: a lone "*" becomes every column of every source.
    void expandSelectStars(SQLStatement& statement);
    // Pass 3: the plain select items of a grouping statement must be group columns or constants.
    void validateGroupBy(SQLStatement& statement);
    // Pass 4: columns that nothing reads are dropped, so their atom positions stay anonymous.
    void removeUnusedCols(SQLStatement& statement);

    const std::string& getErrorMessage() const { return errorMessage; }

private:
    std::string errorMessage;
    SQLQuery* query;
    const ColumnsMap* outerColumnsMap = nullptr;
};

// Every column of every source of the statement, sources in FROM order, each in its column order.
std::vector<QualifiedName> getAllQualifiedNames(const SQLStatement& statement, const ColumnsMap& columnsMap);

// The column names of an external table call, as its bind reports them for the request "*".
std::vector<std::string> getColsFromExtTable(FromItem& item, ClientContext& context, std::string& errorMessage);

// Qualifies one column reference (and those inside a sub-expression) by the one source that exposes its name.
void fillQTable(ValuePrimary& operand, QTable& table, std::string& errorMessage);

} // namespace sql
} // namespace zelkor
