#include "sql/sql_query_normalizer.hpp"

#include <algorithm>
#include <functional>
#include <set>
#include <unordered_set>

#include "core/string_util.hpp"
#include "engine/client_context.hpp"
#include "engine/schema.hpp"
#include "function/function.hpp"
#include "function/function_register.hpp"
#include "function/read_csv.hpp"
#include "optimizer/table_filter.hpp"
#include "sql/sql_terms.hpp"
#include "storage/files/file_system.hpp"
#include "storage/files/input_files.hpp"

namespace zelkor::sql {

namespace {

bool isStar(const ValueExpr& item, AggregateFunctionType function) {
    return function == AggregateFunctionType::NONE && item.toString(false) == "*";
}

constexpr const char* STAR_WITH_OTHER_ITEMS =
    "Error, found a start with other select items, if you want to use * please do not specify additional select "
    "items.";

// A lone "*" becomes one item per column of the statement's sources, named as an unnamed column item is: by
// its bare name when one visible source exposes it or the statement is a derived table, else by table.name.
// False for a star beside other items.
bool expandStar(SQLStatement& statement, const ColumnsMap& columnsMap, const QTable& table, bool derived) {
    Select& select = statement.select;
    size_t stars = 0;
    for (size_t i = 0; i < select.items.size(); i++) {
        stars += isStar(select.items[i], select.aggFunctions[i]) ? 1 : 0;
    }
    if (stars == 0) {
        return true;
    }
    if (select.items.size() > 1) {
        return false;
    }
    select.clear();
    for (const QualifiedName& column : getAllQualifiedNames(statement, columnsMap)) {
        ValueExpr item(column);
        auto found = table.find(column.name);
        item.alias = derived || (found != table.end() && found->second.size() == 1) ? column.name : column.toString();
        select.addItem(item, AggregateFunctionType::NONE);
    }
    return true;
}

// The ORDER BY keys of a statement that selected *, against the items the star gave: an item's name (a column's
// bare name where one source has it, else table.name) or its source and column. False, with `errorMessage`, for
// a key no item has.
bool resolveStarOrderKeys(SQLStatement& statement, std::string& errorMessage) {
    OrderBy& orderby = statement.orderby;
    const std::vector<ValueExpr>& items = statement.select.items;
    for (size_t k = 0; k < orderby.starKeys.size(); k++) {
        const QualifiedName& key = orderby.starKeys[k];
        const std::string normalized = StringUtils::normalizeColumnName(key.name);
        std::vector<std::string> named;
        size_t found = items.size();
        for (size_t i = 0; i < items.size() && found == items.size(); i++) {
            const ValuePrimary* column = singleColumn(items[i]);
            const bool sameName =
                column != nullptr && (column->qualifier.name == key.name || column->qualifier.name == normalized);
            if (items[i].alias == key.toString() || (sameName && column->qualifier.table == key.table)) {
                found = i;
            } else if (sameName && key.table.empty()) {
                named.push_back(column->toString());
            }
        }
        if (found == items.size()) {
            errorMessage = named.size() > 1 ? orderKeyAmbiguous(key.name, named) : orderKeyNotFound(key.toString());
            return false;
        }
        orderby.colModifiers[k].column = found;
    }
    orderby.starKeys.clear();
    return true;
}

void appendSource(QTable& table, const std::string& column, const std::string& alias) {
    table[column].push_back(alias);
}

// The columns of the statement's file sources, by alias. Files name their columns through
// normalizeColumnName ("NAME" for a header "name"), so a reference written as in the file's header must
// reach them.
using FileColumns = std::unordered_map<std::string, std::unordered_set<std::string>>;

// The file column `operand` names, or "" when it names none or another source has that exact name.
std::string fileColumnOf(const ValuePrimary& operand, const FileColumns& files, const QTable& table) {
    if (operand.isConstant || operand.isSubExpr() || operand.qualifier.name.empty() || files.empty()) {
        return "";
    }
    const QualifiedName& name = operand.qualifier;
    std::string normalized = StringUtils::normalizeColumnName(name.name);
    if (normalized == name.name) {
        return "";
    }
    if (!name.table.empty()) {
        auto file = files.find(name.table);
        return file != files.end() && file->second.count(name.name) == 0 && file->second.count(normalized) != 0
                   ? normalized
                   : "";
    }
    if (table.count(name.name) != 0) {
        return "";
    }
    auto found = table.find(normalized);
    if (found == table.end()) {
        return "";
    }
    for (const std::string& alias : found->second) {
        if (files.count(alias) != 0) {
            return normalized;
        }
    }
    return "";
}

void resolveFileColumns(ValuePrimary& operand, const FileColumns& files, const QTable& table) {
    if (operand.isSubExpr()) {
        for (ValuePrimary& inner : operand.getSubExpr().values) {
            resolveFileColumns(inner, files, table);
        }
        return;
    }
    std::string column = fileColumnOf(operand, files, table);
    if (!column.empty()) {
        operand.qualifier.name = column;
    }
}

// The arity of a predicate named in FROM without one, from the schema.
bool resolveArity(FromItem& item, Schema& schema, std::string& errorMessage) {
    const std::set<uint32_t> arities = schema.aritiesOf(item.tableName);
    if (arities.empty()) {
        errorMessage = "Predicate '" + item.tableName + "' not found in schema.";
        return false;
    }
    if (arities.size() > 1) {
        errorMessage = "Predicate '" + item.tableName + "' is ambiguous: multiple arities exist. Use '" +
                       item.tableName + "/N' to specify arity.";
        return false;
    }
    item.setPredicateArity(static_cast<int32_t>(*arities.begin()));
    return true;
}

} // namespace

namespace {

// The reader of a FROM path that ends in neither ".csv" nor ".parquet". A folder is read as "&read_csv" reads it,
// every CSV file below it, or by "&read_parquet" when it holds Parquet files and no CSV file; anything else is
// refused with the path and the atom that reads it.
bool chooseFolderReader(FromItem& item, ClientContext& context, std::string& errorMessage) {
    const std::string path = item.inputValues.empty() ? std::string() : item.inputValues[0].toString();
    FileSystem& fileSystem = context.getFileSystem();
    const std::string expanded = FileSystem::expandPath(path);
    if (!StringUtils::hasGlob(expanded) && fileSystem.directoryExists(expanded)) {
        const bool csv = folderHoldsFiles(fileSystem, path, ".csv");
        const bool parquet = folderHoldsFiles(fileSystem, path, ".parquet");
        if (!csv || !parquet) {
            item.extTableName = parquet ? "&read_parquet" : "&read_csv";
            return true;
        }
        errorMessage = "The folder " + path + " holds both CSV and Parquet files: read one kind, with '" + path +
                       "/**/*.csv' or &read_csv('" + path + "';), '" + path + "/**/*.parquet' or &read_parquet('" +
                       path + "';)";
        return false;
    }
    const std::string why = StringUtils::hasGlob(expanded) ? std::string() : fileSystem.pathError(expanded);
    errorMessage = "external table: " + path +
                   " not supported. Please specify a supported table type (csv or parquet): a path ending in "
                   ".csv or .parquet, or a folder of such files; any other file is read by &read_csv('" +
                   path + "';)" + (why.empty() ? "" : "\n\"" + expanded + "\": " + why);
    return false;
}

} // namespace

namespace {

// The bind of an external table call for the request "*": its data, and its column names in `names`; null with
// `errorMessage` set when no such function exists.
std::unique_ptr<FunctionData> bindAllColumns(FromItem& item, ClientContext& context, std::string& errorMessage,
                                             std::vector<std::string>& names) {
    if (item.extTableName.empty() && !chooseFolderReader(item, context, errorMessage)) {
        return nullptr;
    }
    std::vector<LogicalType> types;
    types.reserve(item.inputValues.size());
    for (const Value& value : item.inputValues) {
        PhysicalType physical = value.getPhysicalType();
        types.emplace_back(physical, physicalTypeToLogicalType(physical));
    }
    std::shared_ptr<Function> function = context.getFunctionRegister().getFunction(item.extTableName, types);
    // Names in FROM carry the "&" of external atoms, whose functions are all PredFunctions.
    auto* external = static_cast<PredFunction*>(function.get());
    if (external == nullptr || external->bind == nullptr) {
        std::string message = "Error, external function " + item.extTableName + " with parameters [ ";
        for (const LogicalType& type : types) {
            message += type.toString();
            message += ' ';
        }
        errorMessage = message + "] does not exist.";
        return nullptr;
    }
    // Refused before the bind opens the file, as the rules' atoms are before they run.
    const std::string refusal = external->untakenParameters(item.namedParameters);
    if (!refusal.empty()) {
        ErrorHandler::errorParsing(refusal);
    }
    names = {"*"};
    std::vector<LogicalType> returnTypes;
    BoundColumns bound;
    TableFilterSet filters;
    return external->bind(context, item.inputValues, types, item.namedParameters, bound, returnTypes, names, filters);
}

// Every source alias a statement's FROM declares.
bool declaresSource(const SQLStatement& statement, const std::string& alias) {
    const std::vector<std::string> aliases = statement.from.getSourceAliases();
    return std::find(aliases.begin(), aliases.end(), alias) != aliases.end();
}

// The column names the statement gives the source `alias`: its references qualified by the alias, those of its
// WHERE subqueries that do not declare a source of that alias themselves and, when `onlySource`, its unqualified
// references that name no select item.
void collectNamesGivenTo(const SQLStatement& statement, const std::string& alias, bool onlySource,
                         std::vector<std::string>& names) {
    std::unordered_set<std::string> selectAliases;
    for (const ValueExpr& item : statement.select.items) {
        selectAliases.insert(item.alias);
    }
    for (const QualifiedName& column : statement.getQualifiedNames()) {
        if (column.name.empty()) {
            continue;
        }
        if (column.table == alias || (onlySource && column.table.empty() && selectAliases.count(column.name) == 0)) {
            names.push_back(column.name);
        }
    }
    std::function<void(const Where&)> subqueries = [&](const Where& where) {
        for (const WhereCondition& condition : where.items) {
            if (condition.index() == 1) {
                subqueries(std::get<1>(condition).getWhere());
            }
            for (const SQLStatement* subquery : conditionSubqueries(condition)) {
                if (!declaresSource(*subquery, alias)) {
                    collectNamesGivenTo(*subquery, alias, false, names);
                }
            }
        }
    };
    subqueries(statement.where);
}

// Whether `columns`, named as a file names them, hold each of `names` as the statement writes it.
bool holdsNames(const std::vector<std::string>& columns, const std::vector<std::string>& names) {
    return std::all_of(names.begin(), names.end(), [&columns](const std::string& name) {
        return std::find(columns.begin(), columns.end(), name) != columns.end() ||
               std::find(columns.begin(), columns.end(), StringUtils::normalizeColumnName(name)) != columns.end();
    });
}

// A CSV file read with detection whose `columns` lack a name of `wanted` (the names the statement gives it, and
// those it may give it, `given` among them): when its first row holds them all, the source is read with that row
// as its header (`item` and `columns` change). False, with `errorMessage` naming the first row and header=1, when
// neither holds `given` and the first row is no header already.
bool readFirstRowAsHeader(FromItem& item, const std::vector<std::string>& given, const std::vector<std::string>& wanted,
                          ClientContext& context, std::vector<std::string>& columns, std::string& errorMessage) {
    if (item.extTableName != "&read_csv" || item.namedParameters.count("header") != 0 ||
        item.namedParameters.count("columns") != 0 || wanted.empty() || holdsNames(columns, wanted)) {
        return true;
    }
    FromItem headed = item;
    headed.namedParameters["header"] = Value(uint8_t{1});
    std::vector<std::string> named;
    std::unique_ptr<FunctionData> data = bindAllColumns(headed, context, errorMessage, named);
    if (!errorMessage.empty()) {
        return false;
    }
    // The names only `wanted` holds may be columns of a statement around it: a first row that holds those the
    // statement gives the source is its header when the columns read without one lack them.
    if (holdsNames(named, wanted) || (!holdsNames(columns, given) && holdsNames(named, given))) {
        item = std::move(headed);
        columns = std::move(named);
        return true;
    }
    // Or the first row is the header already.
    if (holdsNames(columns, given) || named == columns) {
        return true;
    }
    // Each read may lack a different name (l.column0 and l.name): the refusal names what each of them lacks,
    // a name both lack first.
    std::string missing;
    std::string missingInRow;
    for (const std::string& name : given) {
        const bool inColumns = holdsNames(columns, {name});
        const bool inRow = holdsNames(named, {name});
        if (!inColumns && !inRow) {
            missing = missingInRow = name;
            break;
        }
        if (missing.empty() && !inColumns) {
            missing = name;
        }
        if (missingInRow.empty() && !inRow) {
            missingInRow = name;
        }
    }
    auto joined = [](const std::vector<std::string>& values) {
        std::string text;
        for (const std::string& value : values) {
            text += (text.empty() ? "" : ", ") + value;
        }
        return text;
    };
    const auto* csv = dynamic_cast<const ReadCSVData*>(data.get());
    const std::string firstRow = joined(csv != nullptr ? csv->reader->header_row : named);
    std::string path = item.inputValues.empty() ? std::string() : item.inputValues[0].toString();
    errorMessage = "Column " + missing + " does not exist or is in conflict with other tables.\nThe file source " +
                   item.alias + " (" + path + ") was read without a header, as the columns " + joined(columns) +
                   "; its first row (" + firstRow + ") does not name \"" + missingInRow +
                   (missingInRow == missing ? "\" either" : "\"") +
                   ". A first row that names every column the statement reads from the source is its "
                   "header; &read_csv('" +
                   path + "'; header=1) always reads the first row as the header.";
    return false;
}

} // namespace

std::vector<std::string> getColsFromExtTable(FromItem& item, ClientContext& context, std::string& errorMessage) {
    std::vector<std::string> names;
    bindAllColumns(item, context, errorMessage, names);
    return errorMessage.empty() ? names : std::vector<std::string>();
}

void fillQTable(ValuePrimary& operand, QTable& table, std::string& errorMessage) {
    if (operand.isSubExpr()) {
        for (ValuePrimary& inner : operand.getSubExpr().values) {
            fillQTable(inner, table, errorMessage);
        }
        return;
    }
    if (operand.isConstant || operand.qualifier.name.empty() || !operand.qualifier.table.empty()) {
        return;
    }
    const std::vector<std::string>& aliases = table[operand.qualifier.name];
    if (aliases.size() == 1) {
        operand.qualifier.table = aliases[0];
    } else {
        errorMessage = "Column " + operand.qualifier.name + " does not exist or is in conflict with other tables.";
    }
}

std::vector<QualifiedName> getAllQualifiedNames(const SQLStatement& statement, const ColumnsMap& columnsMap) {
    std::vector<QualifiedName> names;
    for (const std::string& alias : statement.from.getSourceAliases()) {
        if (const ColumnSet* columns = columnsMap.find(alias)) {
            for (const std::string& column : *columns) {
                names.push_back(QualifiedName{column, alias});
            }
        }
    }
    return names;
}

namespace {

void renameQualifier(ValueExpr& expression, const std::string& from, const std::string& to) {
    for (ValuePrimary& operand : expression.values) {
        if (operand.isSubExpr()) {
            renameQualifier(operand.getSubExpr(), from, to);
        } else if (!operand.isConstant && operand.qualifier.table == from) {
            operand.qualifier.table = to;
        }
    }
}

// Renames the references to the source `from` of a statement: its select list, conditions and groups, and the
// WHERE subqueries that see it (one that names a source `from` of its own hides it). FROM subqueries see only
// their own sources.
void renameSourceReferences(SQLStatement& statement, const std::string& from, const std::string& to) {
    for (ValueExpr& item : statement.select.items) {
        renameQualifier(item, from, to);
    }
    for (ValueExpr& group : statement.groupby.items) {
        renameQualifier(group, from, to);
    }
    std::function<void(Where&)> conditions = [&](Where& where) {
        for (WhereCondition& condition : where.items) {
            switch (condition.index()) {
            case 0:
                renameQualifier(std::get<0>(condition).value1, from, to);
                renameQualifier(std::get<0>(condition).value2, from, to);
                break;
            case 1: conditions(std::get<1>(condition).getWhere()); break;
            case 2: renameQualifier(std::get<2>(condition).value, from, to); break;
            default:
                renameQualifier(std::get<3>(condition).value, from, to);
                for (ValueExpr& element : std::get<3>(condition).values) {
                    renameQualifier(element, from, to);
                }
            }
            for (SQLStatement* subquery : conditionSubqueries(condition)) {
                if (!declaresSource(*subquery, from)) {
                    renameSourceReferences(*subquery, from, to);
                }
            }
        }
    };
    conditions(statement.where);
}

void collectSourceAliases(const SQLStatement& statement, std::unordered_set<std::string>& aliases) {
    for (const std::string& alias : statement.from.getSourceAliases()) {
        aliases.insert(alias);
    }
    for (const SQLStatement& subquery : statement.from.subQueries) {
        collectSourceAliases(subquery, aliases);
    }
}

// Every item of a derived table is a column of its own, and its alias is that column's name: an item whose name
// an earlier item has already (written twice, or a lone column named as another item) takes the first free
// name + "_" + number, among the names every item has, as a result's header numbers a repeated name. A
// reference to the shared name reads the first item, as SQL does. A file's column (`fileColumn`: named as the
// file names it, "C0" for a header "c0") shares its name with every name a reference reaches it by. Returns,
// per item, whether it is still such a column.
std::vector<bool> nameDerivedColumnsApart(Select& select, std::vector<bool> fileColumn) {
    std::unordered_set<std::string> names;
    for (const ValueExpr& item : select.items) {
        names.insert(item.alias);
    }
    std::unordered_set<std::string> taken;
    // The names taken as a file's column would be referred to, and those of the file columns among them; a drawn
    // name ("#V3") is referred to by none.
    auto referredAs = [](const std::string& name) {
        return name.rfind('#', 0) == 0 ? name : StringUtils::normalizeColumnName(name);
    };
    std::unordered_set<std::string> takenReferred;
    std::unordered_set<std::string> fileReferred;
    for (size_t i = 0; i < select.items.size(); i++) {
        ValueExpr& item = select.items[i];
        const std::string referred = referredAs(item.alias);
        const bool shared = taken.count(item.alias) != 0 || fileReferred.count(referred) != 0 ||
                            (fileColumn[i] && takenReferred.count(referred) != 0);
        if (!shared) {
            taken.insert(item.alias);
            takenReferred.insert(referred);
            if (fileColumn[i]) {
                fileReferred.insert(referred);
            }
            continue;
        }
        std::string numbered;
        for (size_t n = 1; numbered.empty() || names.count(numbered) != 0; n++) {
            numbered = item.alias + "_" + std::to_string(n);
        }
        names.insert(numbered);
        taken.insert(numbered);
        takenReferred.insert(referredAs(numbered));
        item.alias = std::move(numbered);
        fileColumn[i] = false;
    }
    return fileColumn;
}

// The sources of a query and of all its FROM subqueries share one map of columns by alias, while SQL lets a
// derived table name its own sources as the statement around it names one (`FROM (... FROM t1 AS a ...) AS a`):
// such an inner source gets a name of its own, and the references of its scope follow it.
void renameHiddenSources(SQLStatement& statement, std::unordered_set<std::string>& used,
                         const std::unordered_set<std::string>& written) {
    for (SQLStatement& subquery : statement.from.subQueries) {
        std::vector<std::pair<std::string*, std::string>> renames;
        for (FromItem& item : subquery.from.items) {
            if (!item.alias.empty() && !used.insert(item.alias).second) {
                renames.emplace_back(&item.alias, item.alias);
            }
        }
        for (SQLStatement& inner : subquery.from.subQueries) {
            if (!inner.alias.empty() && !used.insert(inner.alias).second) {
                renames.emplace_back(&inner.alias, inner.alias);
            }
        }
        for (auto& [alias, old] : renames) {
            std::string fresh;
            for (size_t n = 1; fresh.empty() || written.count(fresh) != 0 || used.count(fresh) != 0; n++) {
                fresh = old + "#" + std::to_string(n);
            }
            used.insert(fresh);
            *alias = fresh;
            renameSourceReferences(subquery, old, fresh);
        }
        renameHiddenSources(subquery, used, written);
    }
}

} // namespace

void SqlQueryNormalizer::normalize() {
    std::unordered_set<std::string> written;
    collectSourceAliases(query->statement, written);
    std::unordered_set<std::string> used;
    for (const std::string& alias : query->statement.from.getSourceAliases()) {
        used.insert(alias);
    }
    renameHiddenSources(query->statement, used, written);
    assignAliasesAndCollectColumns(query->statement, true);
    expandSelectStars(query->statement);
    validateGroupBy(query->statement);
    removeUnusedCols(query->statement);
}

void SqlQueryNormalizer::assignAliasesAndCollectColumns(SQLStatement& statement, bool isTop) {
    if (!errorMessage.empty()) {
        return;
    }
    for (SQLStatement& subquery : statement.from.subQueries) {
        assignAliasesAndCollectColumns(subquery, false);
    }
    // A failed subquery exposes no columns: what the statement then misses follows from its failure.
    if (!errorMessage.empty()) {
        return;
    }
    QTable table;
    FileColumns files;
    ColumnsMap& columnsMap = query->columnsMap;
    for (FromItem& item : statement.from.items) {
        std::vector<std::string> columns;
        switch (item.type) {
        case FromItemType::PREDICATE:
            // A name with its columns or arity given needs no stored predicate to translate, but one that
            // exists in no arity can only be a mistake: as SQL engines do, it is refused instead of read as empty.
            if ((!item.predicateColumns.empty() || item.predicateArity >= 0) &&
                !query->context.getSchema()->findArityByName(item.tableName)) {
                errorMessage = "no such table: " + item.tableName;
                return;
            }
            if (!item.predicateColumns.empty()) {
                columns = item.predicateColumns;
            } else {
                if (item.predicateArity < 0 && !resolveArity(item, *query->context.getSchema(), errorMessage)) {
                    return;
                }
                for (int32_t i = 0; i < item.predicateArity; i++) {
                    columns.push_back("COL_" + std::to_string(i));
                }
            }
            if (item.alias.empty()) {
                item.alias = query->generatePredicateName();
            }
            break;
        case FromItemType::EXT_TABLE:
            if (item.alias.empty()) {
                item.alias = query->generatePredicateName();
            }
            columns = getColsFromExtTable(item, query->context, errorMessage);
            if (!errorMessage.empty()) {
                return;
            }
            {
                // An unqualified name of a WHERE subquery over one source names that source's column or one of
                // a statement around it: the source may take it, but a source that lacks it is not refused.
                const bool oneSource = statement.from.items.size() == 1 && statement.from.subQueries.empty();
                const bool unqualifiedAmbiguous = outerColumnsMap != nullptr && &statement == &query->statement;
                std::vector<std::string> given;
                collectNamesGivenTo(statement, item.alias, oneSource && !unqualifiedAmbiguous, given);
                std::vector<std::string> wanted = given;
                if (oneSource && unqualifiedAmbiguous) {
                    wanted.clear();
                    collectNamesGivenTo(statement, item.alias, true, wanted);
                }
                if (!readFirstRowAsHeader(item, given, wanted, query->context, columns, errorMessage)) {
                    return;
                }
            }
            break;
        default: errorMessage = "Only  ext table are supported :("; return;
        }
        if (columnsMap.contains(item.alias)) {
            errorMessage = "Table " + item.alias + " already exists.";
            return;
        }
        ColumnSet& exposed = columnsMap[item.alias];
        for (const std::string& column : columns) {
            if (exposed.insert(column)) {
                appendSource(table, column, item.alias);
            }
        }
        if (item.type == FromItemType::EXT_TABLE) {
            files[item.alias].insert(columns.begin(), columns.end());
            exposed.markFromFile();
        }
    }
    for (SQLStatement& subquery : statement.from.subQueries) {
        const ColumnSet& exposed = columnsMap[subquery.alias];
        for (const std::string& column : exposed) {
            appendSource(table, column, subquery.alias);
        }
        if (!exposed.getFileColumns().empty()) {
            files[subquery.alias].insert(exposed.getFileColumns().begin(), exposed.getFileColumns().end());
        }
    }
    if (outerColumnsMap != nullptr && &statement == &query->statement) {
        // An unqualified name is the nearest statement's that has it: the statement's own sources hide outer
        // columns of the same name (a file's column by the name its header gives it too), a nearer statement's
        // hide a farther one's; sources of one statement that share a name stay ambiguous.
        auto hides = [&table, &files](const std::string& column) {
            if (table.count(column) != 0) {
                return true;
            }
            auto found = table.find(StringUtils::normalizeColumnName(column));
            return found != table.end() &&
                   std::any_of(found->second.begin(), found->second.end(),
                               [&files](const std::string& alias) { return files.count(alias) != 0; });
        };
        std::set<int> scopes;
        for (const auto& entry : outerColumnsMap->getEntries()) {
            scopes.insert(entry.second.getScope());
        }
        for (int scope : scopes) {
            QTable outer;
            for (const auto& [alias, columns] : outerColumnsMap->getEntries()) {
                if (columns.getScope() != scope) {
                    continue;
                }
                for (const std::string& column : columns) {
                    if (!hides(column)) {
                        outer[column].push_back(alias);
                    }
                }
            }
            for (const auto& [alias, columns] : outerColumnsMap->getEntries()) {
                if (columns.getScope() == scope && columns.isFromFile()) {
                    files[alias].insert(columns.begin(), columns.end());
                } else if (columns.getScope() == scope && !columns.getFileColumns().empty()) {
                    files[alias].insert(columns.getFileColumns().begin(), columns.getFileColumns().end());
                }
            }
            table.merge(outer);
        }
    }
    if (statement.alias.empty()) {
        statement.alias = isTop ? std::string(QUERY_RESULT_PRED_NAME) : query->generatePredicateName();
    }
    if (!expandStar(statement, columnsMap, table, !isTop)) {
        errorMessage = STAR_WITH_OTHER_ITEMS;
        return;
    }
    if (!resolveStarOrderKeys(statement, errorMessage)) {
        return;
    }
    ColumnSet& statementColumns = columnsMap[statement.alias];
    Select& select = statement.select;
    for (size_t i = 0; i < select.items.size(); i++) {
        ValueExpr& item = select.items[i];
        if (item.alias.empty()) {
            std::string alias = query->generateVarName();
            // An aggregate of a column is no longer that column: it keeps the drawn name, as any expression does.
            const ValuePrimary* column =
                select.aggFunctions[i] == AggregateFunctionType::NONE ? singleColumn(item) : nullptr;
            if (column != nullptr) {
                // A file column keeps the spelling the statement gave it, for enclosing statements and headers.
                // A derived table's column is the column's name, as SQL names it, also where two of its sources
                // have the name (`x.k` beside `y.k`): the statement around it reads `d.k`.
                std::string fileColumn = fileColumnOf(*column, files, table);
                auto found = table.find(fileColumn.empty() ? column->qualifier.name : fileColumn);
                const bool bare = !isTop || (found != table.end() && found->second.size() == 1);
                alias = bare ? column->qualifier.name : column->toString();
            }
            item.alias = alias;
        }
        for (ValuePrimary& operand : item.values) {
            resolveFileColumns(operand, files, table);
            fillQTable(operand, table, errorMessage);
        }
    }
    std::vector<bool> fileColumns(select.items.size(), false);
    if (!isTop) {
        // An item named as a file source names its column (its star's items): it is that file's column.
        for (size_t i = 0; i < select.items.size(); i++) {
            const ValuePrimary* column =
                select.aggFunctions[i] == AggregateFunctionType::NONE ? singleColumn(select.items[i]) : nullptr;
            auto file = column != nullptr ? files.find(column->qualifier.table) : files.end();
            fileColumns[i] = file != files.end() && select.items[i].alias == column->qualifier.name &&
                             file->second.count(column->qualifier.name) != 0;
        }
        fileColumns = nameDerivedColumnsApart(select, std::move(fileColumns));
    }
    for (size_t i = 0; i < select.items.size(); i++) {
        statementColumns.insert(select.items[i].alias);
        if (fileColumns[i]) {
            statementColumns.markFileColumn(select.items[i].alias);
        }
    }
    forEachConditionOperand(statement.where, [&table, &files, this](ValuePrimary& operand) {
        resolveFileColumns(operand, files, table);
        fillQTable(operand, table, errorMessage);
    });
    std::unordered_map<std::string, QualifiedName> selectAliasColumns;
    for (ValueExpr& item : statement.select.items) {
        const ValuePrimary* column = singleColumn(item);
        if (column != nullptr && !column->qualifier.table.empty() && item.alias != column->qualifier.name) {
            selectAliasColumns.emplace(item.alias, column->qualifier);
        }
    }
    for (ValueExpr& group : statement.groupby.items) {
        for (ValuePrimary& operand : group.values) {
            if (isColumnReference(operand) && operand.qualifier.table.empty()) {
                auto found = selectAliasColumns.find(operand.qualifier.name);
                if (found != selectAliasColumns.end()) {
                    operand.setQualifier(found->second);
                    continue;
                }
            }
            resolveFileColumns(operand, files, table);
            fillQTable(operand, table, errorMessage);
        }
    }
    // A qualifier written in the statement must name a visible source that has the column; otherwise the
    // rule would read a variable that nothing binds.
    for (const QualifiedName& column : statement.getQualifiedNames()) {
        if (column.table.empty() || column.name.empty()) {
            continue;
        }
        const ColumnSet* columns = columnsMap.find(column.table);
        if (columns == nullptr && outerColumnsMap != nullptr) {
            columns = outerColumnsMap->find(column.table);
        }
        if (columns == nullptr || !columns->contains(column.name)) {
            errorMessage = "Column " + column.name + " does not exist or is in conflict with other tables.";
        }
    }
}

void SqlQueryNormalizer::expandSelectStars(SQLStatement& statement) {
    if (!errorMessage.empty()) {
        return;
    }
    for (SQLStatement& subquery : statement.from.subQueries) {
        expandSelectStars(subquery);
    }
    // Pass 1 expanded a lone star already, so that the enclosing statement saw the expanded columns.
    Select& select = statement.select;
    for (size_t i = 0; i < select.items.size(); i++) {
        if (isStar(select.items[i], select.aggFunctions[i])) {
            errorMessage = STAR_WITH_OTHER_ITEMS;
            return;
        }
    }
}

void SqlQueryNormalizer::validateGroupBy(SQLStatement& statement) {
    if (!errorMessage.empty()) {
        return;
    }
    for (SQLStatement& subquery : statement.from.subQueries) {
        validateGroupBy(subquery);
    }
    if (statement.groupby.isEmpty() && !statement.containsAggregations()) {
        return;
    }
    std::unordered_set<std::string> keys;
    for (const QualifiedName& name : statement.groupby.getQualifiedNames()) {
        keys.insert(name.table + "." + name.name);
    }
    Select& select = statement.select;
    for (size_t i = 0; i < select.items.size(); i++) {
        if (select.aggFunctions[i] != AggregateFunctionType::NONE) {
            continue;
        }
        const ValueExpr& item = select.items[i];
        if (item.values.size() > 1) {
            // The item as written: its own alias, not one the normaliser gave it.
            errorMessage = "Group by with expression not supported: " + item.toString(item.alias.rfind('#', 0) != 0);
            return;
        }
        const ValuePrimary& operand = item.values[0];
        if (operand.isConstant) {
            continue;
        }
        if (operand.isSubExpr() || keys.count(operand.qualifier.table + "." + operand.qualifier.name) == 0) {
            std::string name = operand.isSubExpr() ? item.toString(false) : operand.qualifier.name;
            errorMessage = "Column " + name + " does not belong in groups column.";
            return;
        }
    }
}

void SqlQueryNormalizer::removeUnusedCols(SQLStatement& statement) {
    for (SQLStatement& subquery : statement.from.subQueries) {
        removeUnusedCols(subquery);
    }
    std::unordered_set<std::string> used;
    for (const QualifiedName& name : statement.getQualifiedNames()) {
        used.insert(name.table + "." + name.name);
    }
    std::unordered_set<std::string> subqueryNames;
    for (const WhereCondition& condition : statement.where.items) {
        for (const SQLStatement* subquery : conditionSubqueries(condition)) {
            collectSubqueryWhereColumns(subquery->where, subqueryNames);
        }
    }
    // A subquery names a file's column as the file's header does; the file's column is its normalised name.
    std::vector<std::string> written(subqueryNames.begin(), subqueryNames.end());
    for (const std::string& name : written) {
        subqueryNames.insert(StringUtils::normalizeColumnName(name));
    }
    for (const std::string& alias : statement.from.getSourceAliases()) {
        if (!query->columnsMap.contains(alias)) {
            continue;
        }
        ColumnSet& columns = query->columnsMap[alias];
        // Every source keeps one column, so its atom still has a position to read.
        std::vector<std::string> names = columns.names();
        for (const std::string& column : names) {
            if (columns.size() < 2) {
                break;
            }
            if (used.count(alias + "." + column) == 0 && subqueryNames.count(column) == 0) {
                columns.erase(column);
            }
        }
    }
}

} // namespace zelkor::sql
