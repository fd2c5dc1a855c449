#include "engine/client_context.hpp"

#include "core/thread_storage.hpp"
#include "storage/freed_memory.hpp"
#include "storage/local_file_system.hpp"

#include <exception>
#include <new>

namespace zelkor {

std::unique_ptr<Catalog> Catalog::instance_;
uint64_t Catalog::users = 0;
std::mutex Catalog::instanceLock;

Catalog& Catalog::getInstance() {
    std::lock_guard<std::mutex> guard(instanceLock);
    if (!instance_) {
        instance_ = std::make_unique<Catalog>();
    }
    return *instance_;
}

bool Catalog::exists() {
    std::lock_guard<std::mutex> guard(instanceLock);
    return instance_ != nullptr;
}

void Catalog::dropCatalog() {
    std::unique_ptr<Catalog> dropped;
    {
        std::lock_guard<std::mutex> guard(instanceLock);
        dropped = std::move(instance_);
    }
    // Destroyed outside the lock: the schema's tables release their buffers on the way.
}

Schema* Catalog::acquireDefaultSchema() {
    std::lock_guard<std::mutex> guard(instanceLock);
    if (!instance_) {
        instance_ = std::make_unique<Catalog>();
    }
    users++;
    return instance_->getDefaultSchema();
}

void Catalog::releaseUser() {
    bool last = false;
    {
        std::lock_guard<std::mutex> guard(instanceLock);
        if (users > 0) {
            users--;
        }
        last = users == 0;
    }
    if (last) {
        dropCatalog();
    }
}

ClientContext::ClientContext() : blockManager(std::make_unique<InMemoryBlockManager>()) {
    schema = Catalog::acquireDefaultSchema();
    try {
        init();
    } catch (...) {
        releaseSchema();
        throw;
    }
}

ClientContext::ClientContext(std::unique_ptr<Schema> ownSchema)
    : ownedSchema(std::move(ownSchema)), blockManager(std::make_unique<InMemoryBlockManager>()) {
    schema = ownedSchema.get();
    init();
}

ClientContext::~ClientContext() {
    discardOutputs();
    releaseSchema();
    // The db's tables are gone: the heap's free pages go back to the system, and only the pools' bounded idle huge
    // pages stay mapped.
    returnFreedMemory(false);
}

void ClientContext::releaseSchema() {
    if (ownedSchema) {
        ownedSchema.reset();
    } else if (schema) {
        Catalog::releaseUser();
    }
    schema = nullptr;
}

void ClientContext::init() {
    // The thread that makes a db is the one that mostly uses it.
    if (!reserveThreadStorage()) {
        throw std::bad_alloc();
    }
    uint64_t limit = maximumMemory < 0 ? BufferManager::NO_LIMIT : static_cast<uint64_t>(maximumMemory);
    bufferManager = std::make_unique<BufferManager>(temporaryDirectory, limit);
    registerFunctions();
    initFileSystem();
}

void ClientContext::deferOutput(std::unique_ptr<OutputFileSet> files) {
    std::lock_guard<std::mutex> guard(pendingOutputsLock);
    pendingOutputs.push_back(std::move(files));
}

void ClientContext::commitOutputs() {
    std::vector<std::unique_ptr<OutputFileSet>> outputs;
    {
        std::lock_guard<std::mutex> guard(pendingOutputsLock);
        outputs.swap(pendingOutputs);
    }
    // Writers of other requests, in this process or another, that place output in the same directories wait
    // until these sets are placed and finished (or taken back): two overwrites of one folder never leave both
    // outputs, and two appends to one file never interleave. Released after everything below.
    std::vector<std::string> directories;
    for (auto& files : outputs) {
        directories.push_back(files->placementDirectory());
    }
    const auto locks = getFileSystem().lockDirectories(directories);
    // Every set is placed before any is finished, and a set destroyed unfinished takes back what it placed: when
    // one cannot be placed, those before it are taken back, the last first (a later set may have appended to a
    // file an earlier one replaced). A single file replaced by any but the last set is kept aside until then.
    // The earlier output of every set is listed before any set is placed: one set's new files are never
    // another's earlier output.
    try {
        for (auto& files : outputs) {
            files->findEarlierOutput();
        }
        for (uint64_t i = 0; i < outputs.size(); i++) {
            outputs[i]->place(i + 1 < outputs.size());
        }
    } catch (...) {
        while (!outputs.empty()) {
            outputs.pop_back();
        }
        madeDirectories.removeAll();
        throw;
    }
    // Every set's new output is in place now; finishing only removes what the sets replaced.
    for (auto& files : outputs) {
        files->finish();
    }
    madeDirectories.forget();
}

void ClientContext::discardOutputs() noexcept {
    std::vector<std::unique_ptr<OutputFileSet>> outputs;
    {
        std::lock_guard<std::mutex> guard(pendingOutputsLock);
        outputs.swap(pendingOutputs);
    }
    // The sets of the failed pass went before these.
    outputs.clear();
    madeDirectories.removeAll();
}

void ClientContext::initFileSystem() { fileSystem = std::make_unique<LocalFileSystem>(); }

void ClientContext::registerFunctions() { registerBuiltinFunctions(functionRegister); }

} // namespace zelkor
