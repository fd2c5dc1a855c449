/*
 * Runs a statement through two stages that share one SQLQuery, normalising and then generating
 * rules; the first stage to leave a message ends the run without rules.
 */
#include "sql/sql_to_datalog.hpp"

#include "sql/datalog_generator.hpp"
#include "sql/sql_query_normalizer.hpp"

namespace zelkor::sql {

std::vector<Rule> SqlToDatalog::sqlToDatalog(SQLStatement& statement, bool& failed, std::string& message) {
    SQLQuery query(statement, context);
    SqlQueryNormalizer normalizer(query);
    normalizer.normalize();
    if (!normalizer.getErrorMessage().empty()) {
        failed = true;
        message = normalizer.getErrorMessage();
        return {};
    }
    TranslationResult result;
    DatalogGenerator generator(query, result);
    generator.generate();
    if (!result.error.empty()) {
        failed = true;
        message = result.error;
        return {};
    }
    // A member of a local is not moved implicitly.
    return std::move(result.rules);
}

} // namespace zelkor::sql
