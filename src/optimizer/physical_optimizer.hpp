#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/types.hpp"
#include "engine/predicate_tables.hpp"
#include "execution/expression.hpp"
#include "execution/physical_atom.hpp"
#include "execution/physical_expression.hpp"
#include "execution/physical_rule.hpp"
#include "function/function.hpp"
#include "optimizer/table_filter.hpp"
#include "program/rule.hpp"

namespace zelkor {

class ClientContext;
class PartitionedAggHT;
class RowLayoutJoinHashTable;
class Schema;

// Turns one rewritten rule into its pipelines: a source (the first body atom), one operator per later body atom
// and a sink (the head), plus the pipelines that build the join tables the rule probes. Every variable of the
// rule gets one column of the pipeline's row, numbered in the order the body introduces them.
//
// One optimizer serves one planner pass over a list of rules; the per-rule state is forgotten by clear(), the
// join tables built in the pass are remembered until the optimizer goes.
// A positive body atom made of constants alone, as written: the rule derives nothing unless the relation it
// reads (the delta, for the atom that reads it) holds that row.
struct GroundAtom {
    Predicate* predicate = nullptr;
    std::vector<Value> row;
    bool readsDelta = false;
    // A negated atom of constants alone: the rule holds only while no row equals it.
    bool negated = false;
};

// Where the values of a rule's column come from, as far as planning can bound them: a column of a predicate's
// rows (the values are some of them), a constant, or a count (at most a number of rows, which BIGINT holds);
// none of these for values computed as the rule runs.
struct ColumnOrigin {
    PredicateTables* tables = nullptr;
    uint64_t column = 0;
    std::optional<Value> constant;
    // For a file read's output: why it holds text where values of it are numbers (FunctionData::textCause).
    std::string textCause;
    bool count = false;
    // For integer arithmetic: what its operands let planning know of its values.
    KnownValues computed;
    // For arithmetic: the DECIMAL columns, of tables that held no row as the request started, its operands read
    // (each once), so that a value a DECIMAL no row gave cannot hold gives way there too (ColumnGivesWay::reads);
    // for an aggregate's key or result over a DECIMAL, the aggregate's column it has the values of.
    std::vector<std::pair<const PredicateTables*, uint64_t>> reads;
    // The columns above, with the one a copy reads (tables, column) where that is such a column too.
    void appendNoRowReads(std::vector<std::pair<const PredicateTables*, uint64_t>>& into) const;
    // An aggregate's group key or result: `aggregated` is the aggregate's generated predicate and `payload` its
    // column that holds the key or the aggregated values, which are some of the rows they come from; a result is
    // one of the values of the aggregate table's state `state`, all there once a reader of the table is planned.
    // Read only when asked, as that scans rows or groups.
    enum class Aggregated : uint8_t { KEY, EXTREME, SUM };
    const PredicateTables* aggregated = nullptr;
    uint64_t payload = 0;
    uint64_t state = 0;
    Aggregated aggregate = Aggregated::KEY;
    // What an arithmetic chain over the key or result knows of its values.
    KnownValues aggregateValues() const;
    // What a head that stores the key or result knows of its values, as of a value copied from the rows it comes
    // from: a key's and an extreme's bounds are those rows', a total is none negative where they are.
    KnownValues copiedAggregateValues() const;
    // textCause, or the one noted for the stored column the values come from.
    std::string textCauseOfValues() const;
};

// The name a variable term holds.
inline const std::string& variableName(const Term& term) { return term.value.getValueUnsafe<std::string>(); }

class PhysicalOptimizer {
public:
    using PipelineList = std::vector<std::shared_ptr<PhysicalRule>>;

    PhysicalOptimizer(ClientContext& context, bool recursive);
    PhysicalOptimizer(const PhysicalOptimizer&) = delete;
    PhysicalOptimizer& operator=(const PhysicalOptimizer&) = delete;
    virtual ~PhysicalOptimizer() = default;

    // The head predicate mapped to the types of its head columns; empty for a rule that is skipped and whose
    // types only a file that is not there or a predicate never typed would give (typeSkipped).
    virtual std::unordered_map<Predicate*, std::vector<LogicalType>> getHeadTypes(Rule& rule);
    // Where the values of each head column of the rule getHeadTypes was last given come from.
    std::vector<ColumnOrigin> getHeadOrigins() const;
    // Build pipelines first, the rule's own pipeline last; for a rule that is skipped, its write pass of no rows
    // or nothing.
    virtual PipelineList optimize(Rule& rule);
    // optimize for the rule getHeadTypes has just been given, whose columns and types that call worked out.
    PipelineList optimizeTyped(Rule& rule);
    virtual void clear();

    // Predicates that the rewriters pruned from the next rule (atoms without variables): the rule yields
    // nothing while one of them is empty. Kept until clear().
    void setGatePredicates(std::vector<Predicate*> predicates) { gatePredicates = std::move(predicates); }
    // The next rule's ground atoms; kept until clear().
    void setGroundAtoms(std::vector<GroundAtom> atoms) { groundAtoms = std::move(atoms); }
    // For exit rules of a recursive stratum, the heads its recursion derives too (typeSkipped); the set outlives
    // the optimizer. Kept until clear().
    void setRecursionHeads(const std::unordered_set<Predicate*>* heads) { recursionHeads = heads; }
    // The heads that held no row but had types when the batch began: types no row gave, which a text constant
    // they cannot read gives way to (readTextConstants). The set outlives the optimizer; kept until clear().
    void setHeadsTypedByNoRow(const std::unordered_set<const PredicateTables*>* heads) { headsTypedByNoRow = heads; }
    // The body position of the atom that reads the delta in the next rule, when the planner has put it elsewhere
    // than first; kept until clear().
    void setDeltaPosition(uint64_t position) {
        deltaPosition = position;
        deltaResolved = true;
        deltaPlaced = true;
    }

    // True when some positive input of the rule is empty, or holds no row of a ground atom, so that it cannot
    // derive anything.
    bool canBeSkipped(Rule& rule);
    // Once its atoms are bound: a rule that stores rows (not a write) one of whose file atoms reads files of no
    // row derives nothing. It is skipped as a rule that cannot fire is, its types those the files gave.
    bool readsNoRows(Rule& rule);
    // A rule whose reading atom was made a predicate (SourceAtomsRewriter) and whose files held no row: noted for
    // the rules that read it, which then give way as one reading the files itself does (readsFillOfNoRow).
    void noteFillOfNoRow(Rule& rule);
    // A positive atom of the rule reads such a predicate, which holds no row.
    bool readsFillOfNoRow(Rule& rule);
    // Whether the last rule given to getHeadTypes or optimize was skipped.
    bool wasSkipped() const { return skipped; }
    // Whether it was skipped because its files hold no row (readsNoRows).
    bool readFilesOfNoRow() const { return skippedForNoRow; }
    void findColsAndTypes(Rule& rule);
    // The part of findColsAndTypes after the body's columns: the column types, the head's columns, and the bind
    // of a writing head.
    void findHeadColumns(Rule& rule);
    PipelineList createPhysicalRules(Rule& rule);

    // ---- columns and types ----
    void findColsAndTypesClassicalAtom(Atom& atom);
    // Float variables of the body that an equality ties to an integer variable, and that variable's column.
    std::unordered_map<std::string, uint64_t> integerEqualColumns(const std::vector<Atom>& body);
    void findColsAndTypesBuiltin(Atom& atom);
    void findColsAndTypesAggregateAtom(Atom& atom);
    void findColsAndTypesExternalAtom(Atom& atom, uint64_t index, std::vector<Atom>& body);
    // Position, in the aggregate's "#AGG" atom, of the term its i-th function aggregates.
    uint64_t getAggPayloadIndex(Atom& atom, uint64_t i);

    // ---- external atoms ----
    void bindExternalAtom(uint64_t index, Atom& atom, std::vector<LogicalType>& types, std::vector<std::string>& names,
                          std::vector<Atom>& atoms);
    // The constant conditions that `atoms` put on the outputs `names` of an external atom.
    static TableFilterSet extractConstantFilters(std::vector<Atom>& atoms, const std::vector<std::string>& names);
    void generatePhysicalExternal(const VariableSet& seen, uint64_t position, Rule& rule,
                                  std::vector<std::unique_ptr<PhysicalAtom>>& operators);

    // ---- joins ----
    // How the atom at `position` joins the row: the row's columns it probes with, the atom's positions they
    // meet, and the equalities after the atom that became keys. The first `termKeys` keys are the atom's own
    // variables that the row holds already.
    struct JoinKeys {
        std::vector<uint64_t> probeKeys;
        std::vector<uint64_t> keys;
        uint64_t termKeys = 0;
        std::vector<uint64_t> consumed;
    };
    JoinKeys findJoinKeys(const VariableSet& seen, uint64_t position, Rule& rule) const;
    // Refuses, before any operator or table is made, a rule whose pipeline would compare two values of types
    // the kernels have no comparison (or key conversion) for: with the kernels' text, the rule, the variables
    // and their types, once instead of once per worker.
    void refuseUncomparedTypes(Rule& rule);
    // Refuses a rule whose aggregate would be looked up by a variable that no earlier atom binds or that the
    // aggregate itself assigns: the lookup would read a column that nothing fills.
    void refuseUnboundAggregateKeys(const Rule& rule) const;
    void generatePhysicalJoin(const VariableSet& seen, uint64_t position, Rule& rule,
                              std::vector<std::unique_ptr<PhysicalAtom>>& operators, PipelineList& pipelines,
                              uint64_t& priority);
    // Adds the pipeline that fills the join table of these columns as `fill` says (PredicateTables::fillOf): from
    // every row of the predicate, or only with the rows the cached table lacks.
    void generateJoinRLHTBuildRules(PredicateTables* tables, std::vector<uint64_t>& keys,
                                    std::vector<uint64_t>& payloads, PipelineList& pipelines, uint64_t& priority,
                                    PredicateTables::JoinTableFill fill);
    // Adds the pipeline that fills a join table from the predicate's rows (`table`, or its cached table for the
    // columns when null); a distinct predicate's `rows`, when they name some, instead of those `scan` reads.
    void addBuildPipeline(PredicateTables* tables, const std::vector<uint64_t>& keys,
                          const std::vector<uint64_t>& payloads, ScanSource scan,
                          std::shared_ptr<RowLayoutJoinHashTable> table, PipelineList& pipelines,
                          DistinctRows rows = {});
    bool isRowLayoutHTRuleHTCreated(Predicate* predicate, const std::vector<uint64_t>& keys,
                                    const std::vector<uint64_t>& payloads) const;
    // The table of the delta's rows over these columns for this pass, with the pipeline that fills it added
    // when an earlier rule of the pass has not made it already.
    std::shared_ptr<RowLayoutJoinHashTable> deltaJoinTable(PredicateTables* tables, std::vector<uint64_t>& keys,
                                                           std::vector<uint64_t>& payloads, PipelineList& pipelines,
                                                           uint64_t& priority);

    // ---- expressions, aggregates and the sink ----
    void generatePhysicalExpression(const Rule& rule, Atom& atom, std::vector<uint64_t>& columns,
                                    std::vector<LogicalType> types,
                                    std::vector<std::unique_ptr<PhysicalAtom>>& operators);
    // A product of DECIMALs whose scales add up past 18 is refused with the rule and its DOUBLE form.
    void refuseDecimalProductScales(Atom& atom);
    // What the builtin atom computes as the rule is written, for the refusal of a computed DECIMAL.
    ComputedValuesPlace computedValuesPlace(const Rule& rule, Atom& atom);
    void generatePhysicalAgg(const Rule& rule, Atom& atom, std::vector<uint64_t>& columns,
                             std::vector<std::unique_ptr<PhysicalAtom>>& operators);
    void generatePhysicalAggSource(const Rule& rule, Atom& atom, std::vector<uint64_t>& columns,
                                   std::unique_ptr<PhysicalAtom>& source);
    // storedRows: the pipeline passes a stored relation's chunks to the sink as they are.
    void generateOutputPhysicalAtom(Rule& rule, std::unique_ptr<PhysicalAtom>& sink, Schema& schema,
                                    std::unique_ptr<PhysicalAtom>& source, bool storedRows);

    // ---- state, readable by tests ----
    const std::vector<std::vector<uint64_t>>& getProjectedColumns() const { return projectedColumns; }
    const std::vector<std::vector<uint64_t>>& getSelectedColumns() const { return selectedColumns; }
    const std::vector<std::vector<uint64_t>>& getHeadColumns() const { return headColumns; }
    const std::vector<LogicalType>& getColumnTypes() const { return columnTypes; }
    const std::unordered_map<std::string, uint64_t>& getVariableColumns() const { return variableColumns; }

protected:
    ClientContext& context;
    std::vector<std::vector<uint64_t>> projectedColumns;
    std::vector<std::vector<uint64_t>> headColumns;
    std::vector<std::vector<uint64_t>> selectedColumns;
    std::vector<LogicalType> columnTypes;
    std::unordered_map<std::string, uint64_t> variableColumns;
    std::unordered_map<std::string, LogicalType> variableTypes;
    // Per column, where its values come from.
    std::vector<ColumnOrigin> columnOrigins;
    std::unordered_map<uint64_t, bool> consumedAtoms;
    std::unordered_map<uint64_t, std::unique_ptr<FunctionData>> functionData;
    // The outputs of a skipped rule's file atoms, by body position, as typeFileOutputs found them.
    struct TypedOutputs {
        std::vector<std::string> names;
        std::vector<LogicalType> types;
    };
    std::unordered_map<uint64_t, TypedOutputs> typedFileOutputs;
    std::unordered_map<Predicate*, std::vector<RowLayoutJoinHashTable*>> builtJoinTables;
    // Tables of deltas made in this pass; the pipelines that build and probe them own them with it.
    std::unordered_map<Predicate*, std::vector<std::shared_ptr<RowLayoutJoinHashTable>>> deltaJoinTables;
    bool recursive;

private:
    PredicateTables* tablesOf(const Predicate* predicate);
    // The column of a variable the rule has already given one; a clear error otherwise.
    uint64_t columnOf(const std::string& name, const Rule* rule = nullptr) const;
    // Gives a new variable the next column.
    void addColumn(const std::string& name, const LogicalType& type);
    // What is known of the integer values of the operands of a chain, each at its column: from its type, a
    // constant, a count, a computation, or the rows of a predicate that nothing derives into while the rule
    // runs, or an aggregate's key or results (rows and results are read only when every other operand is known
    // none negative, as only then can they matter).
    std::vector<KnownValues> knownValuesAt(const std::vector<uint64_t>& columns,
                                           const std::vector<LogicalType>& types) const;
    // The type of a chain over these columns of these types, as getResultType gives it with what is known of
    // their values.
    LogicalType chainTypeAt(const std::vector<uint64_t>& columns, const std::vector<LogicalType>& types,
                            const std::vector<Operator>& operators, KnownValues* result = nullptr) const;
    // Whether the body atom at `position` is the one that reads its predicate's delta.
    bool readsDelta(const Rule& rule, uint64_t position);
    PredFunction* lookUpPredFunction(Atom& atom);
    // Whether the atom reads files ("&read_csv", "&read_parquet"): one that can type its outputs without a bind.
    bool readsFiles(Atom& atom);
    // Types the outputs of the file atom at body position `position` as its bind would, without one
    // (PredFunction::typeOutputs), for findColsAndTypesExternalAtom; false when no file is there to type them.
    bool typeFileOutputs(uint64_t position, Atom& atom);
    // The outputs typeFileOutputs found for the atom at `position`, in place of its bind; false when none.
    bool takeTypedOutputs(uint64_t position, std::vector<LogicalType>& types, std::vector<std::string>& names);
    // Whether the file atom names a head variable that no typed predicate of the body gives.
    bool givesOnlyUntyped(const Rule& rule, const Atom& file);
    // Whether every body atom types its variables though the rule derives no row: typed predicates,
    // comparisons, and file atoms (typed by typeFileOutputs, where their files are there).
    bool typedWithoutRows(Rule& rule);
    // Whether an aggregate over no row (its body derived none) has a function that refuses the type its values
    // would have: a type no row gave (a text column of a header alone) types no result, and the aggregate gives
    // no row, as over any empty set.
    bool refusesTypesOfNoRow(Atom& aggregate);
    // Works out, for a rule that is skipped, the columns and types a run would have, so that it still types its
    // head (true) and binds its writing head; a file that is not there is not read. Outside a recursion only.
    bool typeSkipped(Rule& rule);
    // The pipelines of a skipped rule: its write pass of no rows (typed by typeSkipped), or none.
    PipelineList planSkipped(Rule& rule);
    std::unique_ptr<FunctionData> takeFunctionData(uint64_t index);

    std::vector<Predicate*> gatePredicates;
    std::vector<GroundAtom> groundAtoms;
    const std::unordered_set<Predicate*>* recursionHeads = nullptr;
    const std::unordered_set<const PredicateTables*>* headsTypedByNoRow = nullptr;
    // Set while typeSkipped types a rule that derives nothing: a text it would write is not read (readTextConstants).
    bool typingRuleOfNoRow = false;
    std::unordered_map<const Predicate*, PredicateTables*> tablesCache;
    static constexpr uint64_t NO_POSITION = UINT64_MAX;
    // Body position of the atom that reads a delta in the current rule (NO_POSITION when none), once resolved
    // (or given by setDeltaPosition).
    uint64_t deltaPosition = NO_POSITION;
    bool deltaResolved = false;
    // The planner placed the delta atom (setDeltaPosition): one that is not first is joined through a table of
    // the delta. Otherwise an atom over the delta's predicate after the first is read whole, as it always was.
    bool deltaPlaced = false;
    bool skipped = false; // the last getHeadTypes found the rule can be skipped
    bool skippedForNoRow = false; // ... because its files hold no row
    // The rule being planned, for error texts.
    const Rule* currentRule = nullptr;
    // One side of a comparison as the written rule shows it: a variable (or constant), its type, and the atom
    // the type comes from (empty for a constant or a computed value).
    struct ComparedSide {
        std::string name;
        LogicalType type;
        std::string origin;
    };
    ComparedSide sideOf(const Rule& rule, const std::string& variable) const;
    ComparedSide sideOf(const Rule& rule, const Term& term) const;
    // The type of a compared term: a variable's, or the result of arithmetic over plain numbers (or of the
    // difference of two DATEs or two TIMESTAMPs); UNKNOWN else.
    LogicalType comparedType(const Term& term) const;
    // The variable of a column (an error path's lookup), and a variable's type (UNKNOWN for none).
    std::string variableAt(uint64_t column) const;
    LogicalType typeOf(const std::string& variable) const;
    // What a refusal adds to the kernels' text: the rule as written, then each side with its type and atom.
    static std::string comparedText(const Rule& rule, const ComparedSide& left, const ComparedSide& right);
    [[noreturn]] void refuseTypes(const char* refusal, const Rule& rule, const ComparedSide& left,
                                  const ComparedSide& right) const;
    // Arithmetic without a result type (a DATE, TIMESTAMP, BOOLEAN or STRING with a number, the sum of two
    // TIMESTAMPs), assigned or compared, would fail when its first vector is made, at evaluation: refused here,
    // naming the operands that cannot take part.
    void refuseUntypedArithmetic(const Rule& rule, const Atom& atom) const;
    void refuseUntypedArithmetic(const Rule& rule, const Term& value) const;
    // A text constant that the rule only compares with DATE, TIMESTAMP or BOOLEAN values of one type (or writes in
    // an atom at such a column) is read as that type here, as the comparison kernels read it: as a join key and
    // as a filter it then is a value of the column's own type. A text that is no such value is refused, naming
    // the constant, what it meets and the rule. Runs after the body's variables have their types.
    void readTextConstants(const Rule& rule);
    // A text constant in a difference with a DATE or TIMESTAMP (T - "2025-06-24 00:00:00") is read as that type,
    // as a comparison reads it, so that the difference is a number as for two columns; a text that is no such
    // value is refused. Runs on each builtin as its columns are found, before an assignment's type is taken.
    void readTextInDifferences(const Atom& atom);
    void readTextInDifference(const Rule& rule, const Term& value);
    // Constants read by readTextConstants and readTextInDifferences: their variable and the value, stored as the
    // type they meet stores it.
    std::unordered_map<std::string, Value> readConstants;
    // An aggregate of a type its function does not take (a #sum of BOOLEANs) would fail when its table is made:
    // refused when the rule that feeds the table is planned, naming the aggregated variable.
    void refuseAggregateInputs(const Rule& rule) const;
};

// Which aggregate state of the "#AGG" table holds each of the aggregate atom's results.
std::vector<uint64_t> findPayloadIndices(Atom& atom, PredicateTables* tables);

// How a rule reads an aggregate's table: the table, the states of the atom's results, and the row's columns
// that look up its groups.
struct AggregateReader {
    PartitionedAggHT* table;
    std::vector<uint64_t> payloads;
    std::vector<uint64_t> keys;
};
AggregateReader prepareAggregateReader(Atom& atom, PredicateTables* tables,
                                       const std::unordered_map<std::string, uint64_t>& variableColumns);

} // namespace zelkor
