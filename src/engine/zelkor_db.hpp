#pragma once

#include <cstdio>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/client_context.hpp"
#include "engine/schema.hpp"
#include "engine/statement_dependency.hpp"
#include "optimizer/aggregates_rewriter.hpp"
#include "optimizer/source_atoms_rewriter.hpp"
#include "program/rule.hpp"

namespace zelkor {

class Scheduler;

// The engine's facade: a ClientContext plus the flag parsing and the evaluation of requests.
class ZelkorDB : public ClientContext {
public:
    // Takes the schema over.
    explicit ZelkorDB(std::unique_ptr<Schema> schema) : ClientContext(std::move(schema)) {}
    // On the catalog's default schema, dropped with its last user.
    ZelkorDB() = default;
    ~ZelkorDB() override = default;

    // Reads a command line (argv[0] is the program name) into the flags and opens the log. Returns 0, or the
    // option parser's exit code when it stopped: for -h the help went to standard output and the code is 0;
    // for an error the message went to standard error. The log is not opened in either case.
    int parseArgs(int argc, const char* const* argv);
    // The same, with the help text written to `out` and error messages to `err`.
    int parseArgs(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

    // ---- requests ----
    // Parses `text`, or the "-i" files when it is empty, into `program` (replacing its rules). Facts are stored
    // in their predicates as they are read. Raises ParsingException on parse, safety and SQL errors.
    void parseProgram(std::vector<Rule>& program, const std::string& text);
    // Each rule's text and a line end, on standard output. (The flag of the same name is
    // ClientContext::printProgram.)
    void printProgram(const std::vector<Rule>& program);
    // Orders the rules into strata and evaluates them; the list is taken over. The files its writes made wait for
    // commitOutputs (runRequest commits them at the end of the request); a failed evaluation removes them.
    void processProgram(std::vector<Rule>& program);
    // Notes the rules of the program whose rows come from facts that wait for a float (getRulesOverWaitingFacts).
    void noteRulesOverWaitingFacts(const std::vector<Rule>& program);
    // The rows of every set of the request (PredicateTables::takeSetRows), in the order of requestSets, for
    // endRequestSets; the stored rows do not change.
    std::vector<std::optional<ChunkCollection>> takeRequestSetRows();
    // Ends the set marks of the request: a predicate that its recursion made a set is a bag again, holding the
    // set's rows from takeRequestSetRows (the request succeeded), or, without them, just as the rollback left it.
    void endRequestSets(std::vector<std::optional<ChunkCollection>> rows) noexcept;
    // The facts of every output predicate, one line each, on standard output (or `out`).
    void print();
    void print(std::FILE* out);
    // Parses the "-i" files, evaluates them and prints the output predicates.
    void run();
    // Parses and evaluates `text`; prints nothing unless "--print-program" is set.
    void runFromInputString(const std::string& text);
    // The same with `text` the whole program, also when it is empty: then, as for a text of only blanks and
    // comments, there is nothing to do.
    void runProgramText(const std::string& text);
    // As run, over the given program files instead of the "-i" files, which stay as they are.
    void runFiles(const std::vector<std::string>& files);
    // The request text of one SQL statement: the "%@sql" line, then the statement.
    static std::string sqlRequestText(const std::string& statement);
    // The predicate an SQL statement writes: its alias, "query" without one. `exportsToFile` tells a COPY ... TO,
    // whose result predicate is internal. Only parses; raises ParsingException as a request would.
    std::string sqlResultName(const std::string& statement, bool& exportsToFile);
    // Runs one SQL statement as a request, with its result written to `resultName`, when given, instead of the name
    // the statement gives it; the statement reads every stored predicate as it is. Refusals show the result as
    // `shownName`, when given.
    void runSql(const std::string& statement, const std::string& resultName, const std::string& shownName = "");
    // Adds every row of `from`/`arity` to `to`/`arity` as the rule "to(X0,...) :- from(X0,...)." would: the
    // types widen alike, a bag keeps each row, a set drops repeats. A failure leaves `to` as it was.
    void appendRows(const std::string& from, const std::string& to, uint32_t arity);
    // True when requests only print their rules ("--print-program"): nothing is evaluated or stored.
    bool printsProgramOnly() const { return ClientContext::printProgram; }
    // The text of every rule of `text`, each with a line end; nothing is evaluated or stored.
    std::string explainFromInputString(const std::string& text);
    // The same with `text` the whole program, also when it is empty.
    std::string explainProgramText(const std::string& text);

    // Wall-clock seconds of the semi-naive iterations of the last evaluated request, in order: the first
    // ITERATIONS_TIMED of them, so that a recursion of millions of passes keeps no record a pass.
    const std::vector<double>& getIterationSeconds() const { return iterationSeconds; }
    static constexpr uint64_t ITERATIONS_TIMED = 65536;

private:
    std::vector<double> iterationSeconds;
    // While runSql runs: the predicate name its statement writes, when given.
    std::string sqlResultOverride;
    // While runSql runs: the name refusals show for sqlResultOverride, the one the user knows the result by.
    std::string sqlResultShown;
    // `text` with sqlResultOverride written as sqlResultShown.
    std::string inStatementNames(std::string text) const;
    // The number messages give the first line of a request's text: 0 while an SQL statement runs behind the
    // "%@sql" line the engine put before it, so that the statement's own lines count from 1.
    int requestFirstLine = 1;
    // The pass aggregates of the request being evaluated (AggregatesRewriter::passAggregates).
    std::vector<PassAggregate> passAggregates;
    // The predicates of the reading atoms of the request being evaluated: a file is read once per request, however
    // many strata or passes read it where it cannot be a source.
    SourceAtomsRewriter sourceAtoms{*this};
    // The predicates that a recursion of the request being evaluated made sets: they are sets for this request
    // only (endRequestSets).
    std::vector<PredicateTables*> requestSets;
    // Computes the values of a pass aggregate for the bindings its stratum's last pass added.
    void computePassAggregate(const PassAggregate& pass, Scheduler& scheduler);

    // One stratum: its exit rules once, then its recursive rules to a fixpoint.
    void processBucketRules(RulesBucket& stratum, Scheduler& scheduler);
    void processExit(RulesBucket& stratum, Scheduler& scheduler);
    void processRecursive(RulesBucket& stratum, Scheduler& scheduler);
    // Evaluates, before `rules` are planned, the rules that fill the predicates their reading atoms become where
    // such an atom would not be a pipeline's source (SourceAtomsRewriter).
    void readSourcesFirst(std::vector<Rule>& rules, bool everyPosition, Scheduler& scheduler);
    // Clears the recursive state of the stratum's heads; their facts stay.
    void endRecursion(RulesBucket& stratum);
    // Parses and, unless "--print-program" is set, evaluates one request. A request that fails leaves the schema
    // as it found it.
    void runRequest(const std::string& text, const std::vector<std::string>& files);
    // The same over the rules `makeProgram` fills in, under the same rollback. A request whose rules derive a
    // value that a DECIMAL no row gave cannot hold is taken back and runs again with that column typed by its
    // rules alone, as a fresh db types it.
    void runRequest(const std::function<void(std::vector<Rule>&)>& makeProgram);
    // One run of a request, taken back whole when it fails; `again`: a run after one taken back, whose warnings
    // were given.
    void runRequestOnce(const std::function<void(std::vector<Rule>&)>& makeProgram, bool again);
    // After a failed request: gives the pooled pages and the heap's free memory back to the system.
    static void releaseFreedMemory();
    // Drops the bindings relations of aggregates over outer variables and the other generated predicates that hold
    // this request's rows only. Allocates nothing: it runs past the request's commit.
    void deleteOuterBindings() noexcept;
    // Parses `text`; an empty text reads `files` instead, when given.
    void parseRequest(std::vector<Rule>& program, const std::string& text, const std::vector<std::string>* files);
    // The rules parseRequest makes of `text` (or `files`), as text; the schema is left as it was.
    std::string explainRequest(const std::string& text, const std::vector<std::string>* files);
};

} // namespace zelkor
