#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <pybind11/pybind11.h>

#include "engine/zelkor_db.hpp"
#include "python/pandas_scan.hpp"

namespace zelkor::python {

namespace py = pybind11;

// Holds one registered Python object; destroyed only with the interpreter lock held.
class RegisteredObject {
public:
    RegisteredObject(py::handle object, uint32_t arity)
        : obj(py::reinterpret_borrow<py::object>(object)), arity(arity) {}
    virtual ~RegisteredObject() = default;

    py::object obj;
    // The arity of the predicate the frame was loaded into: removing another arity of the name keeps the alias.
    uint32_t arity;
};

// The engine of one db with what guards and feeds it. Shared by the db and its PredicateTables, so a table
// outlives its db; destroyed with the interpreter lock held (it drops frame references).
struct EngineState {
    EngineState();
    ~EngineState();

    // Guards every use of the engine and of the registry. Only waited for with the interpreter lock released.
    std::mutex lock;
    ZelkorDB engine;
    std::map<std::string, std::string> flags;
    std::unordered_map<std::string, std::unique_ptr<RegisteredObject>> registeredObjects;
    LoadedFrames loadedFrames;
};

// The engine lock, waited for with the interpreter lock released; the caller holds the interpreter lock.
std::unique_lock<std::mutex> lockEngine(EngineState& state);

// Refuses an alias that cannot name a predicate (std::runtime_error).
void checkAlias(const std::string& alias);
// The flag line for the parser: "ZelkorDB -p" then every key and its non-empty value in key order.
std::vector<std::string> buildFlagLine(const std::map<std::string, std::string>& flags);

class PyPredicateTable {
public:
    PyPredicateTable(std::shared_ptr<EngineState> state, std::string name, int32_t arity)
        : state(std::move(state)), name(std::move(name)), arity(arity) {}

    py::list tuples();
    py::object toDf(const std::vector<std::string>& colNames);
    uint64_t length();
    const std::string& getName() const { return name; }
    int32_t getArity() const { return arity; }

private:
    // The predicate's tables as they are now; raises when it was removed. Called under the engine lock.
    PredicateTables& lookUp();

    std::shared_ptr<EngineState> state;
    std::string name;
    int32_t arity;
};

class PyZelkor {
public:
    explicit PyZelkor(const std::map<std::string, std::string>& args);
    ~PyZelkor();

    void run(const std::string& program);
    void sql(const std::string& program, const std::string& alias, bool overwrite);
    std::string explain(const std::string& program);
    void runFile(const std::string& filepath);
    py::list getOutputPredicates();
    PyPredicateTable getTable(const std::string& name, int32_t arity);
    void loadDf(py::handle df, const std::string& alias);
    void removeTable(const std::string& name, int32_t arity);

private:
    void applyFlags(const std::map<std::string, std::string>& flags);
    // Refuses a frame whose column cannot join the column of the predicate stored under the alias (ValueError),
    // before anything is stored.
    void checkStoredTypes(const PandasScanData& data, const std::string& alias);
    // Drops a registration (interpreter lock held).
    void unregister(const std::string& alias);

    std::shared_ptr<EngineState> state;
};

} // namespace zelkor::python
