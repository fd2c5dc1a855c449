#include "engine/zelkor_db.hpp"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <system_error>
#include <thread>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "core/interruption.hpp"
#include "core/log_taken_over.hpp"
#include "core/thread_storage.hpp"
#include "engine/planner.hpp"
#include "engine/recursive_plan_cache.hpp"
#include "engine/statement_dependency.hpp"
#include "execution/scheduler.hpp"
#include "execution/stored_types.hpp"
#include "execution/task_executor.hpp"
#include "function/text_output.hpp"
#include "optimizer/aggregates_rewriter.hpp"
#include "optimizer/invariant_part_rewriter.hpp"
#include "parser/parser_input_director.hpp"
#include "sql/sql_query_normalizer.hpp"
#include "sql/sql_to_datalog.hpp"
#include "storage/memory/freed_memory.hpp"

namespace zelkor {

int ZelkorDB::parseArgs(int argc, const char* const* argv) { return parseArgs(argc, argv, std::cout, std::cerr); }

namespace {

// A thread count as written: decimal digits only, so that "-3" or "4x" is refused rather than wrapped or cut.
bool parseThreadCount(const std::string& text, uint64_t& count) {
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, count);
    return !text.empty() && std::isdigit(static_cast<unsigned char>(text[0])) && error == std::errc() && stop == end;
}

} // namespace

int ZelkorDB::parseArgs(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    CLI::App app{"Zelkor", ""};
    // The library's message alone: the flags need not come from a command line that --help could explain.
    app.failure_message([](const CLI::App*, const CLI::Error& error) { return std::string(error.what()); });
    // Value options get their defaults now, before parsing, so an error leaves them set; flags and the input
    // list keep what an earlier call stored.
    logFile = "zkdb.log";
    unsigned int hardware = std::thread::hardware_concurrency();
    threads = hardware == 0 ? 1 : hardware;
    // Parsed into copies: a value that fails to convert must not leave a half-written field behind.
    std::string parsedLogFile = logFile;
    std::string threadsText;

    app.add_option("-l,--log-file", parsedLogFile, "Log file");
    app.add_flag("-p,--print-log", printLog, "Print log");
    app.add_flag("--print-program", ClientContext::printProgram, "Print only the datalog program");
    app.add_option("-i,--input-files", inputFiles, "Single shot run")->expected(1, -1);
    // Read as text and converted below, with a message that shows the value given.
    app.add_option("-t,--threads", threadsText, "Numbers of threads")->type_name("UINT");
    app.add_flag("-a,--print-all", printAll, "Print all predicates");
    app.add_flag("-r,--print-profiling", printProfiling, "Print profilings");
    app.add_flag("-d,--distinct", distinctAll, "Set distinct all the predicates");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return app.exit(error, out, err);
    }
    uint64_t parsedThreads = threads;
    if (app.count("-t") > 0 && !parseThreadCount(threadsText, parsedThreads)) {
        err << "-t expects a number of threads, got \"" << threadsText << "\"";
        return static_cast<int>(CLI::ExitCodes::ConversionError);
    }
    // Opened before anything else is set, as a log that cannot be opened would drop every later message without a
    // word, and kept as the log: opened twice, a FIFO's reader that reads to the end (cat, tee) would meet the end of
    // the first open and go before the second.
    std::string why;
    FILE* opened = open_log_file(parsedLogFile.c_str(), why);
    if (!opened) {
        err << "Could not open log file \"" << parsedLogFile << "\": " << why;
        return static_cast<int>(CLI::ExitCodes::FileError);
    }
    logFile = parsedLogFile;
    threads = parsedThreads;
    init_logger(opened, printLog ? 1 : 0);
    return 0;
}

void ZelkorDB::parseProgram(std::vector<Rule>& program, const std::string& text) {
    parseRequest(program, text, &inputFiles);
}

namespace {

// A recorded safety error, then a syntax error, end the request.
void raiseParseErrors(ParserInputBuilder& builder, int result) {
    if (builder.isFoundASafetyError()) {
        log_message("ERROR", "Error: %s ", builder.getSafetyErrorMessage().c_str());
        ErrorHandler::errorParsing("aborting due to unsafe rule.");
    }
    if (result != 0) {
        ErrorHandler::errorParsing("aborting due to parser errors.");
    }
}

// A named parameter that an external atom does not take would silently do nothing: such a program is refused
// whole, before any stratum runs and any file is read or written.
void refuseUntakenParameters(FunctionRegister& functions, const Rule& rule, const Atom& atom) {
    if (atom.getType() == AtomType::AGGREGATION) {
        for (const Atom& inner : atom.getAggsAtoms()) {
            refuseUntakenParameters(functions, rule, inner);
        }
        return;
    }
    if (atom.getType() != AtomType::EXTERNAL || atom.namedParameters.empty()) {
        return;
    }
    // External atoms are PredFunctions; the parser has refused names the registry does not know.
    std::shared_ptr<Function> function =
        functions.getFunction(atom.getExternalFunctionName(), atom.getInputValuesType());
    if (!function) {
        return;
    }
    const std::string refusal = static_cast<const PredFunction&>(*function).untakenParameters(atom.namedParameters);
    if (!refusal.empty()) {
        const std::string shown = rule.writtenText.empty() ? rule.toString(true) : rule.writtenText;
        ErrorHandler::errorParsing(refusal + "\nIn rule: " + shown);
    }
}

void refuseUntakenParameters(FunctionRegister& functions, const std::vector<Rule>& program) {
    for (const Rule& rule : program) {
        for (const Atom& atom : rule.getHead()) {
            refuseUntakenParameters(functions, rule, atom);
        }
        for (const Atom& atom : rule.getBody()) {
            refuseUntakenParameters(functions, rule, atom);
        }
    }
}

} // namespace

void ZelkorDB::parseRequest(std::vector<Rule>& program, const std::string& text,
                            const std::vector<std::string>* files) {
    ParserInputDirector director(OUTPUT_PROGRAM, *this);
    int result = text.empty() && files != nullptr ? director.parse(*files) : director.parse(text, requestFirstLine);
    ParserInputBuilder& builder = director.getBuilder();
    raiseParseErrors(builder, result);
    if (!builder.isSQL()) {
        program = std::move(builder.getProgram());
        // A float row that a rule derives meets the facts as a float fact does: facts of a rule's head wait for it.
        std::unordered_set<Predicate*> heads;
        for (const Rule& rule : program) {
            rule.getPredicatesInHead(heads);
        }
        schema->refuseUnmetFacts(heads);
        refuseUntakenParameters(getFunctionRegister(), program);
        return;
    }
    schema->refuseUnmetFacts();
    bool failed = false;
    std::string message;
    if (!sqlResultOverride.empty()) {
        builder.getSqlStatement().alias = sqlResultOverride;
    }
    sql::SqlToDatalog translator(*this);
    program = translator.sqlToDatalog(builder.getSqlStatement(), failed, message);
    if (failed) {
        log_message("ERROR", "Error: %s ", message.c_str());
        ErrorHandler::errorParsing("aborting due to incorrect sql.");
    }
    // What a refusal shows of a rule: its result under the name the user gave, not the one it is written to.
    for (Rule& rule : program) {
        rule.writtenText = inStatementNames(rule.toString(true));
    }
    // Generated rules meet the same safety rule as written ones.
    for (Rule& rule : program) {
        if (!builder.checkRuleSafety(rule)) {
            log_message("ERROR", "Error: %s ", inStatementNames(builder.getSafetyErrorMessage()).c_str());
            ErrorHandler::errorParsing("aborting due to unsafe rule.");
        }
    }
    refuseUntakenParameters(getFunctionRegister(), program);
}

std::string ZelkorDB::inStatementNames(std::string text) const {
    if (sqlResultOverride.empty() || sqlResultShown.empty() || sqlResultShown == sqlResultOverride) {
        return text;
    }
    for (size_t at = text.find(sqlResultOverride); at != std::string::npos;
         at = text.find(sqlResultOverride, at + sqlResultShown.size())) {
        text.replace(at, sqlResultOverride.size(), sqlResultShown);
    }
    return text;
}

std::string ZelkorDB::sqlRequestText(const std::string& statement) { return "%@sql\n" + statement; }

std::string ZelkorDB::sqlResultName(const std::string& statement, bool& exportsToFile) {
    // The parse is taken back whole, as a printed request's is: only the predicates it reaches are marked.
    schema->beginRequest();
    auto takeBack = [&] {
        schema->restoreRequestPending();
        schema->releaseRequestSetAside();
        schema->endRequest();
    };
    std::string name;
    exportsToFile = false;
    try {
        ParserInputDirector director(OUTPUT_PROGRAM, *this);
        int result = director.parse(sqlRequestText(statement), 0);
        ParserInputBuilder& builder = director.getBuilder();
        raiseParseErrors(builder, result);
        if (builder.isSQL()) {
            exportsToFile = !builder.getSqlStatement().exportPath.empty();
            const std::string& alias = builder.getSqlStatement().alias;
            name = alias.empty() ? std::string(sql::SqlQueryNormalizer::QUERY_RESULT_PRED_NAME) : alias;
        }
    } catch (...) {
        takeBack();
        throw;
    }
    takeBack();
    return name;
}

void ZelkorDB::printProgram(const std::vector<Rule>& program) {
    for (const Rule& rule : program) {
        std::string line = rule.toString();
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), stdout);
    }
    std::fflush(stdout);
}

void ZelkorDB::processProgram(std::vector<Rule>& program) {
    for (uint64_t i = 0; i < program.size(); i++) {
        Rule& rule = program[i];
        rule.position = i;
        if (rule.writtenText.empty()) {
            rule.writtenText = rule.toString(true);
        }
    }
    noteRulesOverWaitingFacts(program);
    AggregatesRewriter aggregates(*this);
    aggregates.rewrite(program);
    // Their rules point to this request's predicates, which a failed request may delete: dropped on any exit.
    passAggregates = std::move(aggregates.passAggregates);
    struct PassAggregatesOfRequest {
        ClientContext& context;
        std::vector<PassAggregate>& passes;
        SourceAtomsRewriter& sources;
        ~PassAggregatesOfRequest() {
            context.setReadPredicates(std::nullopt);
            context.getFillsOfNoRow().clear();
            passes.clear();
            sources.clear();
        }
    } passAggregatesOfRequest{*this, passAggregates, sourceAtoms};
    std::unordered_set<Predicate*> read;
    for (const Rule& rule : program) {
        rule.getPredicatesInBody(read);
    }
    for (const PassAggregate& pass : passAggregates) {
        for (const Rule& rule : pass.rules) {
            rule.getPredicatesInBody(read);
        }
    }
    setReadPredicates(std::unordered_set<const Predicate*>(read.begin(), read.end()));
    for (Rule& rule : program) {
        // An aggregate table left by an earlier request holds that request's groups.
        for (Atom& head : rule.getHead()) {
            Predicate* predicate = head.getPredicate();
            if (predicate && head.getType() == AtomType::CLASSICAL && predicate->isAggregateInternal()) {
                // And what planning knew of its values: the name may stand for another aggregate now.
                schema->getPredicateTable(predicate)->dropPartitionedAggHashTable();
                schema->getPredicateTable(predicate)->setDerivedRanges({});
            }
        }
    }
    StatementDependency dependency(program);
    std::vector<RulesBucket> strata = dependency.orderRules();
    iterationSeconds.clear();
    bool anyRule = false;
    for (const RulesBucket& stratum : strata) {
        anyRule = anyRule || !stratum.exitRules.empty() || !stratum.recursiveRules.empty();
    }
    if (!anyRule) {
        return;
    }
    // Destroyed last, after the workers have stopped: a failed evaluation removes the output it left waiting.
    struct PendingOutputs {
        ClientContext& context;
        bool evaluated = false;
        ~PendingOutputs() {
            if (!evaluated) {
                context.discardOutputs();
            }
        }
    } pendingOutputs{*this};
    Scheduler scheduler(this);
    // Stops and joins its workers when destroyed, so an error leaves no worker running.
    TaskExecutor executor(scheduler.getQueue(), getWorkerCount());
    const auto startWorkers = [this, &executor] {
        try {
            executor.startThreads();
        } catch (const std::system_error& error) {
            // Nothing of the pass is queued yet: the workers that did start are stopped and the request fails whole.
            const uint64_t started = executor.getStartedThreads();
            executor.stopThreadsAndJoin();
            ErrorHandler::errorGeneric(std::string(error.what()) + ": the worker threads could not be started (" +
                                       std::to_string(started) + " of " + std::to_string(getWorkerCount()) +
                                       " started); the -t flag asks for " + std::to_string(getWorkerCount()) +
                                       " threads: give a smaller -t");
        }
    };
    // One worker is the calling thread, and costs nothing to start.
    if (getWorkerCount() == 1) {
        startWorkers();
    } else {
        scheduler.startWorkersWhenNeeded(getWorkerCount(), startWorkers);
    }
    for (RulesBucket& stratum : strata) {
        processBucketRules(stratum, scheduler);
    }
    executor.stopThreadsAndJoin();
    // Every stratum succeeded: the files written on the way wait for the end of the request (runRequest).
    pendingOutputs.evaluated = true;
}

namespace {

// Whether the atom, or a positive atom of its aggregate, is positive and reads one of `predicates`.
bool readsAny(const Atom& atom, const std::unordered_set<const Predicate*>& predicates) {
    if (atom.getType() == AtomType::AGGREGATION) {
        for (const Atom& inner : atom.getAggsAtoms()) {
            if (readsAny(inner, predicates)) {
                return true;
            }
        }
        return false;
    }
    return atom.getType() == AtomType::CLASSICAL && !atom.isNegative() && predicates.count(atom.getPredicate()) > 0;
}

bool readsAny(const Rule& rule, const std::unordered_set<const Predicate*>& predicates) {
    for (const Atom& atom : rule.getBody()) {
        if (readsAny(atom, predicates)) {
            return true;
        }
    }
    return false;
}

} // namespace

void ZelkorDB::noteRulesOverWaitingFacts(const std::vector<Rule>& program) {
    std::unordered_set<std::string>& rules = getRulesOverWaitingFacts();
    rules.clear();
    std::unordered_set<const Predicate*> fed;
    for (const Rule& rule : program) {
        for (const Atom& head : rule.getHead()) {
            Predicate* predicate = head.getType() == AtomType::CLASSICAL ? head.getPredicate() : nullptr;
            const PredicateTables* tables =
                predicate ? schema->findPredicateTable(predicate->getName(), predicate->getArity()) : nullptr;
            if (tables && tables->awaitsFloat()) {
                fed.insert(predicate);
            }
        }
    }
    // The predicates whose rows come from those facts, through the rules that read them, to a fixpoint.
    for (bool grew = !fed.empty(); grew;) {
        grew = false;
        for (const Rule& rule : program) {
            if (!rules.count(rule.writtenText) && readsAny(rule, fed)) {
                rules.insert(rule.writtenText);
                for (const Atom& head : rule.getHead()) {
                    grew = (head.getPredicate() && fed.insert(head.getPredicate()).second) || grew;
                }
            }
        }
    }
}

void ZelkorDB::processBucketRules(RulesBucket& stratum, Scheduler& scheduler) {
    for (std::vector<Rule>* rules : {&stratum.recursiveRules, &stratum.passRules}) {
        for (Rule& rule : *rules) {
            Predicate* head = rule.getHead()[0].getPredicate();
            PredicateTables* tables = schema->getPredicateTable(head).get();
            tables->setRecursive(true);
            // Set semantics is what makes the recursion end; it is this request's alone.
            if (!head->isDistinct()) {
                head->setDistinct();
                requestSets.push_back(tables);
            }
        }
    }
    try {
        processExit(stratum, scheduler);
        processRecursive(stratum, scheduler);
    } catch (...) {
        endRecursion(stratum);
        throw;
    }
    endRecursion(stratum);
    scheduler.clearThreadContexts();
}

void ZelkorDB::endRecursion(RulesBucket& stratum) {
    for (std::vector<Rule>* rules : {&stratum.recursiveRules, &stratum.passRules}) {
        for (Rule& rule : *rules) {
            schema->getPredicateTable(rule.getHead()[0].getPredicate())->endRecursion();
        }
    }
}

void ZelkorDB::computePassAggregate(const PassAggregate& pass, Scheduler& scheduler) {
    PredicateTables& bindings = *schema->getPredicateTable(pass.bindings);
    PredicateTables& input = *schema->getPredicateTable(pass.input);
    // The input and the aggregate's own tables hold one pass's bindings: emptied before every pass.
    std::vector<Predicate*> transient{pass.input};
    for (const Rule& rule : pass.rules) {
        Predicate* head = rule.getHead()[0].getPredicate();
        if (head != pass.values) {
            transient.push_back(head);
        }
    }
    for (Predicate* predicate : transient) {
        PredicateTables& tables = *schema->getPredicateTable(predicate);
        PredicateTables::RowMark empty;
        empty.types = tables.types;
        tables.restoreRows(empty);
        tables.dropPartitionedAggHashTable();
    }
    const uint64_t rows = bindings.getCount(ScanSource::DELTA);
    if (rows == 0) {
        return;
    }
    if (input.types.empty() || input.types[0].getLogicalTypeId() == LogicalTypeId::UNKNOWN) {
        input.assignTypes(bindings.types);
    } else if (input.types != bindings.types) {
        input.castEntirePredicateTable(bindings.types);
    }
    for (uint64_t offset = 0; offset < rows; offset += STANDARD_VECTOR_SIZE) {
        DataChunk chunk = bindings.getChunkFromDistinct(offset, STANDARD_VECTOR_SIZE, ScanSource::DELTA);
        if (chunk.count == 0) {
            break;
        }
        if (pass.input->isDistinct()) {
            input.getPartitionedPRLHashTable();
            input.appendInDistinctHT(chunk);
        } else {
            input.appendInChunkCollection(chunk);
        }
    }
    for (const Rule& rule : pass.rules) {
        std::vector<Rule> batch;
        batch.push_back(rule.clone());
        readSourcesFirst(batch, false, scheduler);
        Planner planner(this, false);
        std::vector<std::shared_ptr<PhysicalRule>> pipelines = planner.plan(batch);
        scheduler.scheduleRules(pipelines);
    }
}

void ZelkorDB::readSourcesFirst(std::vector<Rule>& rules, bool everyPosition, Scheduler& scheduler) {
    std::vector<Rule> fills = sourceAtoms.rewrite(rules, everyPosition);
    if (fills.empty()) {
        return;
    }
    Planner planner(this, false);
    std::vector<std::shared_ptr<PhysicalRule>> pipelines = planner.plan(fills);
    scheduler.scheduleRules(pipelines);
}

void ZelkorDB::processExit(RulesBucket& stratum, Scheduler& scheduler) {
    if (stratum.exitRules.empty()) {
        return;
    }
    readSourcesFirst(stratum.exitRules, false, scheduler);
    Planner planner(this, false);
    std::unordered_set<Predicate*> recursionHeads;
    for (const Rule& rule : stratum.recursiveRules) {
        rule.getPredicatesInHead(recursionHeads);
    }
    planner.setRecursionHeads(std::move(recursionHeads));
    std::vector<std::shared_ptr<PhysicalRule>> pipelines = planner.plan(stratum.exitRules);
    scheduler.scheduleRules(pipelines);
}

void ZelkorDB::processRecursive(RulesBucket& stratum, Scheduler& scheduler) {
    if (stratum.recursiveRules.empty()) {
        return;
    }
    // The head tables, once each, in the order of their first rule.
    std::vector<PredicateTables*> heads;
    std::unordered_set<Predicate*> headPredicates;
    for (std::vector<Rule>* rules : {&stratum.recursiveRules, &stratum.passRules}) {
        for (Rule& rule : *rules) {
            Predicate* head = rule.getHead()[0].getPredicate();
            if (headPredicates.insert(head).second) {
                heads.push_back(schema->getPredicateTable(head).get());
            }
        }
    }
    std::vector<const PassAggregate*> passes;
    for (const Rule& rule : stratum.passRules) {
        for (const PassAggregate& pass : passAggregates) {
            if (pass.values == rule.getHead()[0].getPredicate()) {
                passes.push_back(&pass);
            }
        }
    }
    // Body parts that read only earlier strata are the same in every pass: they are computed once, here.
    std::vector<Rule> rules;
    for (const Rule& rule : stratum.recursiveRules) {
        rules.push_back(rule.clone());
    }
    // Every reading atom: a variant puts the delta atom first. Its file is read once, before the first pass.
    readSourcesFirst(rules, true, scheduler);
    InvariantPartRewriter invariantParts(*this, headPredicates);
    std::vector<Rule> invariant = invariantParts.rewrite(rules);
    if (!invariant.empty()) {
        Planner once(this, false);
        std::vector<std::shared_ptr<PhysicalRule>> pipelines = once.plan(invariant);
        scheduler.scheduleRules(pipelines);
        invariantParts.resolveEmptinessTests(rules);
    }
    // Semi-naive (Planner::semiNaiveVariants). The working rules are rewritten once; each iteration plans them
    // anew, in the body order that the relations' sizes give.
    std::vector<Rule> working = Planner::semiNaiveVariants(rules, headPredicates);
    Planner planner(this, true);
    planner.executeRewriters(working);
    RecursivePlanCache plans(*schema, working, headPredicates);
    while (true) {
        checkInterruption();
        // Only the first passes are timed: a clock read every pass is a cost of its own to a small pass.
        const bool timed = iterationSeconds.size() < ITERATIONS_TIMED;
        const auto started = timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
        for (PredicateTables* tables : heads) {
            // A typed head gets its first delta before planning, so every build of the pass sees the same rows. A
            // head of no columns is typed: its stored rows are the set's first rows as any head's are, or a read
            // of it would make an empty set that the end of the request stores in their place.
            bool typed = tables->types.empty() || tables->types[0].getLogicalTypeId() != LogicalTypeId::UNKNOWN;
            if (typed) {
                tables->initializeDelta();
            }
        }
        if (!passes.empty()) {
            // Values of the bindings the last pass added: they join this pass's full reads and are the next
            // pass's delta. A head given its first rows here reads them all as this pass's delta.
            for (const PassAggregate* pass : passes) {
                computePassAggregate(*pass, scheduler);
            }
            for (PredicateTables* tables : heads) {
                if (!tables->hasDelta() && tables->getCount() > 0) {
                    tables->initializeDelta();
                }
            }
        }
        uint64_t added = 0;
        if (const auto* kept = plans.reuse()) {
            scheduler.scheduleRules(*kept);
        } else {
            plans.beforePlanning();
            std::vector<std::shared_ptr<PhysicalRule>> pipelines = planner.planRewritten(working);
            plans.afterPlanning(pipelines, planner.getPipelinesPerRule());
            scheduler.scheduleRules(pipelines);
        }
        for (PredicateTables* tables : heads) {
            tables->mergeDelta();
            added += tables->getDeltaCount();
            tables->resetDeltaCount();
        }
        if (timed) {
            iterationSeconds.push_back(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        }
        if (added == 0) {
            break;
        }
    }
}

void ZelkorDB::print() { print(stdout); }

void ZelkorDB::print(std::FILE* out) {
    for (Predicate* predicate : schema->getPredicates()) {
        if (predicate->isInternal()) {
            continue;
        }
        PredicateTables& tables = *schema->getPredicateTable(predicate);
        tables.initializeChunks();
        if (predicate->isDistinct() && tables.hasDistinctTable()) {
            // One slice at a time: printing needs one chunk beyond the table.
            const uint64_t total = tables.getCount();
            for (uint64_t offset = 0; offset < total; offset += STANDARD_VECTOR_SIZE) {
                DataChunk slice = tables.getChunkFromDistinct(offset, STANDARD_VECTOR_SIZE);
                TextOutputBuilder::outputAtoms(slice, predicate, out);
            }
            continue;
        }
        for (const auto& chunk : tables.chunkCollection.chunks) {
            TextOutputBuilder::outputAtoms(*chunk, predicate, out);
        }
    }
}

namespace {

// The helper predicates a SQL translation derives into ("#p_0", "#s", ...): no program can write such a name.
std::vector<std::pair<std::string, uint32_t>> sqlHelperPredicates(const std::vector<Rule>& program) {
    std::vector<std::pair<std::string, uint32_t>> helpers;
    for (const Rule& rule : program) {
        for (const Atom& head : rule.getHead()) {
            const Predicate* predicate = head.getPredicate();
            if (predicate && predicate->isInternal() && predicate->getName()[0] == '#') {
                helpers.emplace_back(predicate->getName(), predicate->getArity());
            }
        }
    }
    return helpers;
}

// Logs a warning for each predicate that a body reads but that nothing defines: no rule of the program derives
// it, no fact of the request gives it rows, and it was not stored before the request. Its atoms match nothing, so
// such a rule derives nothing; a misspelt name is the usual cause.
void warnUndefinedPredicates(const std::vector<Rule>& program, Schema& schema) {
    std::unordered_set<const Predicate*> derived;
    for (const Rule& rule : program) {
        for (const Atom& head : rule.getHead()) {
            derived.insert(head.getPredicate());
        }
    }
    std::unordered_set<const Predicate*> warned;
    auto check = [&](const Atom& atom) {
        const Predicate* predicate = atom.getPredicate();
        if (atom.getType() != AtomType::CLASSICAL || !predicate || predicate->getName()[0] == '#' ||
            derived.count(predicate) || warned.count(predicate)) {
            return;
        }
        const PredicateTables* tables = schema.findPredicateTable(predicate->getName(), predicate->getArity());
        if (tables && (schema.storedBeforeRequest(tables) || tables->hasPendingFacts() || tables->getCount() > 0)) {
            return;
        }
        warned.insert(predicate);
        log_message("WARNING", "Predicate %s/%u is not defined: its atoms match nothing", predicate->getName(),
                    predicate->getArity());
    };
    for (const Rule& rule : program) {
        for (const Atom& atom : rule.getBody()) {
            check(atom);
            if (atom.getType() == AtomType::AGGREGATION) {
                for (const Atom& inner : atom.getAggsAtoms()) {
                    check(inner);
                }
            }
        }
    }
}

} // namespace

void ZelkorDB::deleteOuterBindings() noexcept {
    // An aggregate's outer bindings, the invariant parts of recursive rules and the rows of reading atoms hold this
    // request's rows only: a later request must start them empty.
    // Made by this request alone, so reached by it.
    schema->deleteReachedIf([](const Predicate& predicate) {
        const char* name = predicate.getName();
        return std::strncmp(name, AggregatesRewriter::OUTER_BINDINGS_PREFIX,
                            sizeof(AggregatesRewriter::OUTER_BINDINGS_PREFIX) - 1) == 0 ||
               std::strncmp(name, InvariantPartRewriter::PREFIX, sizeof(InvariantPartRewriter::PREFIX) - 1) == 0 ||
               std::strncmp(name, SourceAtomsRewriter::PREFIX, sizeof(SourceAtomsRewriter::PREFIX) - 1) == 0;
    });
}

void ZelkorDB::runRequest(const std::string& text, const std::vector<std::string>& files) {
    runRequest([&](std::vector<Rule>& program) { parseRequest(program, text, &files); });
}

void ZelkorDB::runRequest(const std::function<void(std::vector<Rule>&)>& makeProgram) {
    // The columns typed by rules alone, and the rules over facts waiting for a float, are this request's.
    struct ColumnsOfRequest {
        std::set<std::pair<std::string, uint64_t>>& columns;
        std::set<std::pair<std::string, uint64_t>>& unsignedColumns;
        std::unordered_set<std::string>& rulesOverWaitingFacts;
        std::map<ClientContext::HeadColumn, std::set<ClientContext::HeadColumn>>& headReads;
        ~ColumnsOfRequest() {
            headReads.clear();
            columns.clear();
            unsignedColumns.clear();
            rulesOverWaitingFacts.clear();
        }
    } columnsOfRequest{getColumnsTypedByRules(), getColumnsOfUnsignedValues(), getRulesOverWaitingFacts(),
                       getHeadReads()};
    for (bool again = false;; again = true) {
        try {
            runRequestOnce(makeProgram, again);
            return;
        } catch (const ColumnGivesWay& givesWay) {
            // Taken back whole: it runs again with the column typed by its rules alone, unless it already was, when
            // those rules' own types refuse the value.
            auto& columns = givesWay.unsignedValues ? columnsOfRequest.unsignedColumns : columnsOfRequest.columns;
            bool added = !givesWay.head.empty() && columns.emplace(givesWay.head, givesWay.column).second;
            // The DECIMALs no row gave that the value came from, through the heads that copied or computed it,
            // are typed by the request alone too, as in a fresh db given its rows.
            std::vector<ClientContext::HeadColumn> reached(givesWay.reads.begin(), givesWay.reads.end());
            std::set<ClientContext::HeadColumn> seen(reached.begin(), reached.end());
            while (!reached.empty()) {
                const ClientContext::HeadColumn read = std::move(reached.back());
                reached.pop_back();
                const uint64_t slash = read.first.rfind('/');
                PredicateTables* tables =
                    schema->findPredicateTable(read.first.substr(0, slash).c_str(),
                                               static_cast<uint32_t>(std::stoul(read.first.substr(slash + 1))));
                // An aggregate's own table is planned anew from what it aggregates: only the columns it reads give way.
                if (tables && !tables->getPredicate()->isAggregateInternal() && tables->holdsNoRow() &&
                    read.second < tables->types.size() && tables->types[read.second].isDecimal()) {
                    added = columnsOfRequest.columns.insert(read).second || added;
                }
                auto fed = columnsOfRequest.headReads.find(read);
                if (fed != columnsOfRequest.headReads.end()) {
                    for (const ClientContext::HeadColumn& from : fed->second) {
                        if (seen.insert(from).second) {
                            reached.push_back(from);
                        }
                    }
                }
            }
            if (!added) {
                ErrorHandler::errorGeneric(givesWay.what());
            }
        }
    }
}

void ZelkorDB::runRequestOnce(const std::function<void(std::vector<Rule>&)>& makeProgram, bool again) {
    if (!reserveThreadStorage()) {
        throw std::bad_alloc();
    }
    // Each predicate is marked as the request first reaches it: its pending facts become rows (a table whose load
    // fails keeps its facts pending and its rows), then its rows and what a parse may change are marked.
    schema->beginRequest();
    std::vector<Rule> program;
    try {
        {
            // The first run gave the parse's warnings.
            std::optional<RepeatedWarnings> repeated;
            if (again) {
                repeated.emplace();
            }
            makeProgram(program);
        }
        if (ClientContext::printProgram) {
            // Nothing is evaluated: facts that wait for a float row of the request's rules are printed with them
            // (those that no rule could meet were refused as they were read), and set back with the request.
            printProgram(program);
            // Nothing of a printed request is kept.
            program.clear();
            schema->restoreRequestPending();
            schema->releaseRequestSetAside();
            schema->endRequest();
            return;
        }
        if (!again) {
            warnUndefinedPredicates(program, *schema);
        }
        const auto helpers = sqlHelperPredicates(program);
        requestSets.clear();
        processProgram(program);
        schema->refuseFactsNoFloatMet();
        std::vector<std::optional<ChunkCollection>> setRows = takeRequestSetRows();
        // The last point at which a signal that ends the request is answered: past it the request is kept.
        checkInterruption();
        // Past the copy of the sets' rows, which may run out of memory, nothing of the request can fail but the
        // commit of its files: only now do they replace the earlier output, and before any set's rows change, so
        // that a commit that fails leaves every bag's rows for the rollback.
        commitOutputs();
        // The files are in place: from here on nothing allocates or raises, so that a request that raised has
        // stored nothing and a retry stores its rows once (the caller's deleteInternalPredicates does not either).
        endRequestSets(std::move(setRows));
        // The next SQL request names its helpers afresh, from "#p_0" on: rows derived here must not reach it.
        program.clear();
        for (const auto& [name, arity] : helpers) {
            schema->deletePredicate(name, arity);
        }
        deleteOuterBindings();
        schema->releaseRequestSetAside();
        schema->endRequest();
    } catch (...) {
        // The rules point to predicates that the rollback may delete: they go first.
        program.clear();
        discardOutputs();
        schema->restoreRequestRows();
        // Before restoreRequestPending, which deletes the predicates the request made.
        endRequestSets({});
        schema->restoreRequestPending();
        schema->endRequest();
        releaseFreedMemory();
        throw;
    }
}

std::vector<std::optional<ChunkCollection>> ZelkorDB::takeRequestSetRows() {
    // Every set's rows become chunks before any predicate's stored rows change: a copy that runs out of memory
    // leaves each bag's rows as the request found them, and the rollback drops the sets' tables unread.
    std::vector<std::optional<ChunkCollection>> rows(requestSets.size());
    for (PredicateTables* set : requestSets) {
        set->releaseSetIndexes();
    }
    for (uint64_t i = 0; i < requestSets.size(); i++) {
        rows[i] = requestSets[i]->takeSetRows();
    }
    return rows;
}

void ZelkorDB::endRequestSets(std::vector<std::optional<ChunkCollection>> rows) noexcept {
    for (uint64_t i = 0; i < requestSets.size(); i++) {
        requestSets[i]->endSetMark(i < rows.size() ? std::move(rows[i]) : std::nullopt);
    }
    requestSets.clear();
}

void ZelkorDB::releaseFreedMemory() {
    // The rows and tables of a failed request are gone; the pages they held go back to the system instead of
    // waiting in the pools, so that a request that ran out of memory leaves room for the next one (and its threads).
    returnFreedMemory(true);
}

void ZelkorDB::run() { runFiles(inputFiles); }

void ZelkorDB::runFiles(const std::vector<std::string>& files) {
    runRequest("", files);
    if (!ClientContext::printProgram) {
        print();
    }
}

void ZelkorDB::runFromInputString(const std::string& text) { runRequest(text, inputFiles); }

void ZelkorDB::runProgramText(const std::string& text) {
    runRequest([&](std::vector<Rule>& program) { parseRequest(program, text, nullptr); });
}

void ZelkorDB::runSql(const std::string& statement, const std::string& resultName, const std::string& shownName) {
    struct Reset {
        ZelkorDB& db;
        ~Reset() {
            db.sqlResultOverride.clear();
            db.sqlResultShown.clear();
            db.requestFirstLine = 1;
        }
    } reset{*this};
    sqlResultOverride = resultName;
    sqlResultShown = shownName;
    requestFirstLine = 0;
    runRequest(sqlRequestText(statement), inputFiles);
}

void ZelkorDB::appendRows(const std::string& from, const std::string& to, uint32_t arity) {
    runRequest([&](std::vector<Rule>& program) {
        std::vector<Term> headTerms;
        std::vector<Term> bodyTerms;
        for (uint32_t i = 0; i < arity; i++) {
            headTerms.push_back(Term::createVariable("X" + std::to_string(i)));
            bodyTerms.push_back(Term::createVariable("X" + std::to_string(i)));
        }
        Rule copy;
        copy.addAtomInHead(Atom::createClassicalAtom(schema->createPredicate(this, to, arity), std::move(headTerms)));
        copy.addAtomInBody(
            Atom::createClassicalAtom(schema->createPredicate(this, from, arity), std::move(bodyTerms)));
        program.push_back(std::move(copy));
    });
}

std::string ZelkorDB::explainFromInputString(const std::string& text) { return explainRequest(text, &inputFiles); }

std::string ZelkorDB::explainProgramText(const std::string& text) { return explainRequest(text, nullptr); }

std::string ZelkorDB::explainRequest(const std::string& text, const std::vector<std::string>* files) {
    Schema::Mark before = schema->markPending();
    std::string explanation;
    {
        std::vector<Rule> program;
        try {
            parseRequest(program, text, files);
        } catch (...) {
            program.clear();
            schema->restorePending(before);
            throw;
        }
        for (const Rule& rule : program) {
            explanation += rule.toString();
            explanation += '\n';
        }
    }
    schema->restorePending(before);
    return explanation;
}

} // namespace zelkor
