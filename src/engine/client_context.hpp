#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/error_handler.hpp"
#include "engine/schema.hpp"
#include "function/function_register.hpp"
#include "storage/memory/allocator.hpp"
#include "storage/memory/buffer_manager.hpp"
#include "storage/files/file_system.hpp"
#include "storage/files/output_files.hpp"

namespace zelkor {

class Block;

// Persistent block storage. The engine keeps everything in memory; the buffer layer only ever calls readBlock,
// for a handle of persistent storage, which nothing in the engine makes.
class BlockManager {
public:
    virtual ~BlockManager() = default;
    virtual void startCheckpoint() = 0;
    virtual void createBlock(block_id_t blockId) = 0;
    virtual block_id_t getFreeBlockId() = 0;
    virtual bool isRootBlock(block_id_t blockId) = 0;
    virtual void markBlockAsModified(block_id_t blockId) = 0;
    virtual void increaseBlockReferenceCount(block_id_t blockId) = 0;
    virtual block_id_t getMetaBlock() = 0;
    virtual void readBlock(Block& block) = 0;
    virtual void writeBlock(Block& block) = 0;
    virtual void writeHeader(uint64_t iteration, block_id_t metaBlock) = 0;
    virtual uint64_t totalBlocks() = 0;
    virtual uint64_t freeBlocks() = 0;
};

// Refuses every block operation: there is no database file.
class InMemoryBlockManager final : public BlockManager {
public:
    void startCheckpoint() override { refuse(); }
    void createBlock(block_id_t) override { refuse(); }
    block_id_t getFreeBlockId() override { refuse(); }
    bool isRootBlock(block_id_t) override { refuse(); }
    void markBlockAsModified(block_id_t) override { refuse(); }
    void increaseBlockReferenceCount(block_id_t) override { refuse(); }
    block_id_t getMetaBlock() override { refuse(); }
    void readBlock(Block&) override { refuse(); }
    void writeBlock(Block&) override { refuse(); }
    void writeHeader(uint64_t, block_id_t) override { refuse(); }
    uint64_t totalBlocks() override { refuse(); }
    uint64_t freeBlocks() override { refuse(); }

private:
    [[noreturn]] static void refuse() { ErrorHandler::errorNotImplemented("Cannot perform IO in in-memory database!"); }
};

// Process-wide holder of the schema "default" for contexts built without a schema of their own. It lives while
// such a context uses it: the last one to go drops it.
class Catalog {
public:
    Catalog() : defaultSchema("default") {}
    Catalog(const Catalog&) = delete;
    Catalog& operator=(const Catalog&) = delete;

    Schema* getDefaultSchema() { return &defaultSchema; }
    // The instance, made on first need.
    static Catalog& getInstance();
    static bool exists();
    // Destroys the instance with its default schema and every table; nothing when there is none.
    static void dropCatalog();

    // A context starts using the default schema (made with the catalog when needed) and stops using it; the
    // last user drops the catalog.
    static Schema* acquireDefaultSchema();
    static void releaseUser();

private:
    Schema defaultSchema;
    static std::unique_ptr<Catalog> instance_;
    static uint64_t users;
    static std::mutex instanceLock;
    static const bool instanceLockHeldAcrossForks; // a forked child meets it unlocked
};

// The state of one engine: flags, schema, function register, buffer manager and block manager. Almost every
// part of the engine is handed the context.
class ClientContext {
public:
    // Uses the catalog's default schema.
    ClientContext();
    // Owns the given schema.
    explicit ClientContext(std::unique_ptr<Schema> schema);
    ClientContext(const ClientContext&) = delete;
    ClientContext& operator=(const ClientContext&) = delete;
    virtual ~ClientContext();

    // Makes the buffer manager, registers the built-in functions and installs the file system.
    void init();
    void registerFunctions();
    // Installs a new local file system.
    void initFileSystem();

    Schema* getSchema() const { return schema; }
    BufferManager& getBufferManager() const { return *bufferManager; }
    FunctionRegister& getFunctionRegister() { return functionRegister; }
    FileSystem& getFileSystem() const { return *fileSystem; }
    // Where a write pass taken back leaves a directory it made that another pass's files still fill.
    MadeDirectories& getMadeDirectories() { return madeDirectories; }
    // The position in its program of the rule whose head atom is bound now (Rule::position).
    void setWritingRule(uint64_t position) { writingRule = position; }
    uint64_t getWritingRule() const { return writingRule; }
    // The predicates the rules of the program being evaluated read (in their bodies, an aggregate's included), or
    // none known (std::nullopt: every predicate counts as read); planning asks whether a head is read.
    void setReadPredicates(std::optional<std::unordered_set<const Predicate*>> predicates) {
        readPredicates = std::move(predicates);
    }
    bool readInProgram(const Predicate* predicate) const {
        return !readPredicates || readPredicates->count(predicate) > 0;
    }
    // The columns ("c/1" and the column) that the request being run types by its facts and rules alone: a DECIMAL
    // that no row gave them did not hold a value its rules derived there or computed from them (ColumnGivesWay),
    // and the request runs again.
    std::set<std::pair<std::string, uint64_t>>& getColumnsTypedByRules() { return columnsTypedByRules; }
    bool typedByRules(const std::string& head, uint64_t column) const {
        return columnsTypedByRules.count({head, column}) > 0;
    }
    // Per head column of the request being run, the columns of tables that held no row as it started that its rules
    // copy or compute it from: where a value a DECIMAL no row gave cannot hold gives way, so do those it came from.
    using HeadColumn = std::pair<std::string, uint64_t>;
    std::map<HeadColumn, std::set<HeadColumn>>& getHeadReads() { return headReads; }
    void noteHeadRead(const std::string& head, uint64_t column, std::string read, uint64_t readColumn) {
        headReads[{head, column}].emplace(std::move(read), readColumn);
    }
    // The same for a signed type planned beside UBIGINT rules that did not hold an unsigned value: the column is
    // UBIGINT when the request runs again.
    std::set<std::pair<std::string, uint64_t>>& getColumnsOfUnsignedValues() { return columnsOfUnsignedValues; }
    bool ofUnsignedValues(const std::string& head, uint64_t column) const {
        return columnsOfUnsignedValues.count({head, column}) > 0;
    }
    // The rules of the request being run (as written) whose rows come, through their positive atoms, from facts
    // that wait for a float (PredicateTables::refuseUnmetFacts): a float they derive is those facts' own, and
    // meets none of them.
    std::unordered_set<std::string>& getRulesOverWaitingFacts() { return rulesOverWaitingFacts; }
    bool readsWaitingFacts(const std::string& rule) const { return rulesOverWaitingFacts.count(rule) > 0; }
    // The predicates that the request's reading atoms were made (SourceAtomsRewriter) whose files held no row when
    // their fill was planned: a rule reading one derives nothing as one reading those files itself does.
    std::unordered_set<const Predicate*>& getFillsOfNoRow() { return fillsOfNoRow; }
    Allocator& getAllocator() { return allocator; }
    BlockManager& getBlockManager() const { return *blockManager; }
    // At least one worker: a thread count of 0 would leave an evaluation without any.
    uint64_t getWorkerCount() const { return threads == 0 ? 1 : threads; }

    // The output of a finished write pass waits here, prepared, until the request ends: a request that fails
    // later must leave the files on disk as it leaves the facts. Any thread may hand a set over.
    void deferOutput(std::unique_ptr<OutputFileSet> files);
    // Moves every waiting output into place, in the order the passes ended; when one cannot be placed, none is
    // kept and every earlier file is as it was.
    void commitOutputs();
    // Removes the temporary files of every waiting output; never raises.
    void discardOutputs() noexcept;

    std::string logFile;
    std::vector<std::string> inputFiles;
    bool printLog = false;
    std::unique_ptr<Schema> ownedSchema;
    Schema* schema = nullptr;
    uint64_t threads = 1;
    bool printAll = false;
    bool printProfiling = false;
    bool distinctAll = false;
    FunctionRegister functionRegister;
    std::unique_ptr<FileSystem> fileSystem;
    Allocator allocator;
    std::unique_ptr<BufferManager> bufferManager;
    std::string temporaryDirectory = "./zelkor/";
    int64_t maximumMemory = -1;
    std::unique_ptr<BlockManager> blockManager;
    bool printProgram = false;

private:
    // The schema's tables hold buffers of the buffer manager: released first.
    void releaseSchema();

    std::mutex pendingOutputsLock; // guards pendingOutputs
    std::vector<std::unique_ptr<OutputFileSet>> pendingOutputs;
    MadeDirectories madeDirectories;
    uint64_t writingRule = 0;
    std::optional<std::unordered_set<const Predicate*>> readPredicates;
    std::set<std::pair<std::string, uint64_t>> columnsTypedByRules;
    std::map<HeadColumn, std::set<HeadColumn>> headReads;
    std::set<std::pair<std::string, uint64_t>> columnsOfUnsignedValues;
    std::unordered_set<std::string> rulesOverWaitingFacts;
    std::unordered_set<const Predicate*> fillsOfNoRow;
};

} // namespace zelkor
