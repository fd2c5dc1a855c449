#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "program/predicate.hpp"
#include "sql/sql_statement.hpp"

namespace zelkor {

class ClientContext;

namespace sql {

// Column names of one source in the order they were added: SELECT * and the atoms over a source list them so.
class ColumnSet {
public:
    // False when the name was there already.
    bool insert(const std::string& name) {
        if (!index.insert(name).second) {
            return false;
        }
        order.push_back(name);
        return true;
    }
    bool contains(const std::string& name) const { return index.count(name) != 0; }
    void erase(const std::string& name) {
        if (index.erase(name) != 0) {
            std::erase(order, name);
        }
    }
    size_t size() const { return order.size(); }
    bool empty() const { return order.empty(); }
    const std::vector<std::string>& names() const { return order; }
    // A file source names its columns as its header does, through normalizeColumnName.
    void markFromFile() { fromFile = true; }
    bool isFromFile() const { return fromFile; }
    // A derived table's columns that are a file source's, named as the file names them (its star's): a reference
    // reaches them as it reaches the file's own.
    void markFileColumn(const std::string& name) { fileColumns.push_back(name); }
    const std::vector<std::string>& getFileColumns() const { return fileColumns; }
    // How many statements out a source seen from a WHERE subquery is: 1 for the statement around it. A nearer
    // source's name hides a farther one's.
    void setScope(int depth) { scope = depth; }
    int getScope() const { return scope; }
    std::vector<std::string>::const_iterator begin() const { return order.begin(); }
    std::vector<std::string>::const_iterator end() const { return order.end(); }

private:
    std::vector<std::string> order;
    std::unordered_set<std::string> index;
    bool fromFile = false;
    std::vector<std::string> fileColumns;
    int scope = 0;
};

// Alias → the columns it exposes, aliases in the order they were registered.
class ColumnsMap {
public:
    // The alias's set, made empty when it is new.
    ColumnSet& operator[](const std::string& alias) {
        auto found = positions.find(alias);
        if (found != positions.end()) {
            return entries[found->second].second;
        }
        positions.emplace(alias, entries.size());
        entries.emplace_back(alias, ColumnSet());
        return entries.back().second;
    }
    const ColumnSet* find(const std::string& alias) const {
        auto found = positions.find(alias);
        return found == positions.end() ? nullptr : &entries[found->second].second;
    }
    bool contains(const std::string& alias) const { return positions.count(alias) != 0; }
    // Whether `name` is the variable alias.column of a column of one of the sources.
    bool hasVariable(const std::string& name) const {
        for (const auto& [alias, columns] : entries) {
            if (name.size() > alias.size() + 1 && name.compare(0, alias.size(), alias) == 0 &&
                name[alias.size()] == '.' && columns.contains(name.substr(alias.size() + 1))) {
                return true;
            }
        }
        return false;
    }
    const std::vector<std::pair<std::string, ColumnSet>>& getEntries() const { return entries; }

private:
    std::vector<std::pair<std::string, ColumnSet>> entries;
    std::unordered_map<std::string, size_t> positions;
};

// The translation context of one query: the top statement, or a WHERE subquery translated on its own.
class SQLQuery {
public:
    static constexpr const char ID_VAR[] = "#ID";

    SQLQuery(SQLStatement& statement, ClientContext& context, uint64_t nameCounter = 0)
        : statement(statement), context(context), nameCounter(nameCounter) {}

    std::string generatePredicateName() { return "#p_" + std::to_string(nameCounter++); }
    std::string generateVarName() { return "#V" + std::to_string(nameCounter++); }
    // A variable that keeps a source's atom counting rows where no column of it is read.
    std::string generateRowVarName() {
        return std::string(zelkor::Predicate::INTERNAL_ROW_VAR_PREFIX) + std::to_string(nameCounter++);
    }
    // The variable of column `column` of the source aliased `alias`, named as the statement names the column, so
    // that a refusal that shows the rules speaks in the statement's names.
    static std::string getVariableName(const std::string& alias, const std::string& column) {
        return alias + "." + column;
    }

    SQLStatement& statement;
    ClientContext& context;
    ColumnsMap columnsMap;
    uint64_t nameCounter;
};

} // namespace sql
} // namespace zelkor
