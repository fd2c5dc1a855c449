#include "engine/client_context.hpp"
#include "core/locks_across_forks.hpp"

#include "core/thread_storage.hpp"
#include "storage/memory/freed_memory.hpp"
#include "storage/files/input_files.hpp"
#include "storage/files/local_file_system.hpp"

#include <exception>
#include <new>

namespace zelkor {

std::unique_ptr<Catalog> Catalog::instance_;
uint64_t Catalog::users = 0;
std::mutex Catalog::instanceLock;
const bool Catalog::instanceLockHeldAcrossForks = (holdAcrossForks(instanceLock, ForkOrder::CATALOG), true);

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
    // The db's tables are gone: the heap's free pages go back to the system (where there are enough to be worth it),
    // and only the pools' bounded idle huge pages stay mapped.
    returnFreedMemoryOfDroppedDb();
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
    // A request that wrote nothing places nothing: no lock, no placing pass (whose name draws on the system's
    // entropy source).
    if (outputs.empty()) {
        madeDirectories.forget();
        return;
    }
    // Writers of other requests, in this process or another, that place output in the same directories wait
    // until these sets are placed and finished (or taken back): two overwrites of one folder never leave both
    // outputs, and two appends to one file never interleave; a partition level written as a folder of its own, whose
    // files the writers of the folders above it place too, takes their locks as well (placementLocks). All in the one
    // order lockDirectories takes locks in, and held while the sets are placed.
    std::vector<std::string> directories;
    for (auto& files : outputs) {
        const std::vector<std::string>& locks = files->placementLocks();
        directories.insert(directories.end(), locks.begin(), locks.end());
        // A single file in a partition level shares its folder with the writer of the folder above: a placing
        // that writer left cut short there is taken back first, as a read of the level takes it back. A folder
        // output's are taken back as it is placed (OutputFileSet::placeUnderLocks); a single file elsewhere shares
        // none.
        const std::string directory = files->placementDirectory();
        const auto slash = directory.rfind('/');
        const std::string name = slash == std::string::npos ? directory : directory.substr(slash + 1);
        const auto equals = name.find('=');
        if (files->isSingleFile() && equals != std::string::npos && equals > 0) {
            takeBackPlacingsAround(getFileSystem(), directory);
        }
    }
    // Placed as one step: when it fails, every earlier file is as it was, and the sets remove their own files.
    try {
        std::vector<OutputFileSet*> sets;
        sets.reserve(outputs.size());
        for (auto& files : outputs) {
            sets.push_back(files.get());
        }
        OutputFileSet::placeUnderLocks(sets, directories);
    } catch (...) {
        while (!outputs.empty()) {
            outputs.pop_back();
        }
        madeDirectories.removeAll();
        throw;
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
