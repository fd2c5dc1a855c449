#pragma once

#include <string>
#include <vector>

#include "program/rule.hpp"
#include "sql/sql_statement.hpp"

namespace zelkor {

class ClientContext;

namespace sql {

// The entry of the SQL front end: one statement in, the rules that compute it out.
class SqlToDatalog {
public:
    explicit SqlToDatalog(ClientContext& context) : context(context) {}

    // Normalises the statement in place and translates it. On failure sets `failed`, puts the message in
    // `message` and returns no rule; on success leaves both untouched.
    std::vector<Rule> sqlToDatalog(SQLStatement& statement, bool& failed, std::string& message);

private:
    ClientContext& context;
};

} // namespace sql
} // namespace zelkor
