#include "engine/zelkor_db.hpp"

#include <iostream>
#include <thread>

#include <CLI/CLI.hpp>

#include "engine/statement_dependency.hpp"
#include "function/text_output.hpp"
#include "parser/parser_input_director.hpp"

namespace zelkor {

int ZelkorDB::parseArgs(int argc, const char* const* argv) { return parseArgs(argc, argv, std::cout, std::cerr); }

int ZelkorDB::parseArgs(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    CLI::App app{"Zelkor", ""};
    // Value options get their defaults now, before parsing, so an error leaves them set; flags and the input
    // list keep what an earlier call stored.
    logFile = "zkdb.log";
    unsigned int hardware = std::thread::hardware_concurrency();
    threads = hardware == 0 ? 1 : hardware;
    // Parsed into copies: a value that fails to convert must not leave a half-written field behind.
    std::string parsedLogFile = logFile;
    uint64_t parsedThreads = threads;

    app.add_option("-l,--log-file", parsedLogFile, "Log file");
    app.add_flag("-p,--print-log", printLog, "Print log");
    app.add_flag("--print-program", ClientContext::printProgram, "Print only the datalog program");
    app.add_option("-i,--input-files", inputFiles, "Single shot run")->expected(1, -1);
    // Checked as text first: the unsigned conversion alone would wrap "-3" around.
    app.add_option("-t,--threads", parsedThreads, "Numbers of threads")->check(CLI::NonNegativeNumber);
    app.add_flag("-a,--print-all", printAll, "Print all predicates");
    app.add_flag("-r,--print-profiling", printProfiling, "Print profilings");
    app.add_flag("-d,--distinct", distinctAll, "Set distinct all the predicates");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return app.exit(error, out, err);
    }
    logFile = parsedLogFile;
    threads = parsedThreads;
    init_logger(logFile.c_str(), printLog ? 1 : 0);
    return 0;
}

void ZelkorDB::parseProgram(std::vector<Rule>& program, const std::string& text) {
    parseRequest(program, text, inputFiles);
}

void ZelkorDB::parseRequest(std::vector<Rule>& program, const std::string& text,
                            const std::vector<std::string>& files) {
    ParserInputDirector director(OUTPUT_PROGRAM, *this);
    int result = text.empty() ? director.parse(files) : director.parse(text);
    ParserInputBuilder& builder = director.getBuilder();
    if (builder.isFoundASafetyError()) {
        log_message("ERROR", "Error: %s ", builder.getSafetyErrorMessage().c_str());
        ErrorHandler::errorParsing("aborting due to unsafe rule.");
    }
    if (result != 0) {
        ErrorHandler::errorParsing("aborting due to parser errors.");
    }
    if (builder.isSQL()) {
        // No translator of SQL into rules yet: refused as a statement it cannot translate.
        log_message("ERROR", "Error: %s ", "SQL is not supported yet");
        ErrorHandler::errorParsing("aborting due to incorrect sql.");
    }
    program = std::move(builder.getProgram());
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
    StatementDependency dependency(program);
    std::vector<RulesBucket> strata = dependency.orderRules();
    for (const RulesBucket& stratum : strata) {
        if (!stratum.exitRules.empty() || !stratum.recursiveRules.empty()) {
            ErrorHandler::errorNotImplemented("Evaluation of rules is not available yet");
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

void ZelkorDB::runRequest(const std::string& text, const std::vector<std::string>& files) {
    Schema::Mark before = schema->markPending();
    std::vector<Rule> program;
    try {
        parseRequest(program, text, files);
        if (ClientContext::printProgram) {
            printProgram(program);
            // Nothing of a printed request is kept.
            program.clear();
            schema->restorePending(before);
            return;
        }
        processProgram(program);
    } catch (...) {
        // The rules point to predicates that the rollback may delete: they go first.
        program.clear();
        schema->restorePending(before);
        throw;
    }
}

void ZelkorDB::run() { runFiles(inputFiles); }

void ZelkorDB::runFiles(const std::vector<std::string>& files) {
    runRequest("", files);
    if (!ClientContext::printProgram) {
        print();
    }
}

void ZelkorDB::runFromInputString(const std::string& text) { runRequest(text, inputFiles); }

std::string ZelkorDB::explainFromInputString(const std::string& text) {
    Schema::Mark before = schema->markPending();
    std::string explanation;
    {
        std::vector<Rule> program;
        try {
            parseProgram(program, text);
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
