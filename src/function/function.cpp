/*
 * Implements the shared parts of aggregates and external atoms: their constructors, the defaults
 * of bind data, the refusal of unknown named parameters, and the cache of built functions. A
 * generator's getFunction looks up the exact argument type list, calls the derived createFunction
 * on a miss, and keeps the result for later requests. TypeListHash serves that cache, while key
 * equality still decides which entry matches.
 */
#include "function/function.hpp"

#include <algorithm>

#include "core/error_handler.hpp"

namespace zelkor {

Function::Function(std::string name, std::vector<LogicalType> arguments, LogicalType returnType)
    : name(std::move(name)), arguments(std::move(arguments)), returnType(std::move(returnType)) {}

// For functions with no single result value, such as PredFunction, whose output types come from
// bind; UNKNOWN fills the field.
Function::Function(std::string name, std::vector<LogicalType> arguments)
    : Function(std::move(name), std::move(arguments), LogicalType(LogicalTypeId::UNKNOWN)) {}

AggregateFunction::AggregateFunction(std::string name, std::vector<LogicalType> arguments, LogicalType returnType,
                                     aggregate_size_t stateSize, aggregate_initialize_t stateInitialize,
                                     aggregate_update_t stateUpdate, aggregate_combine_t stateCombine,
                                     aggregate_finalize_t stateFinalize, aggregate_batch_update_t batchUpdate,
                                     aggregate_heap_update_t heapUpdate, aggregate_heap_combine_t heapCombine)
    : Function(std::move(name), std::move(arguments), std::move(returnType)), stateSize(stateSize),
      stateInitialize(stateInitialize), stateUpdate(stateUpdate), stateCombine(stateCombine),
      stateFinalize(stateFinalize), batchUpdate(batchUpdate), heapUpdate(heapUpdate), heapCombine(heapCombine) {}

std::unique_ptr<FunctionData> FunctionData::copy() const {
    ErrorHandler::errorNotImplemented("Unimplemented copy for FunctionData");
}

// The base holds no fields to compare, so it equals any other; a kind whose fields matter has to
// override this.
bool FunctionData::equals(const FunctionData&) const { return true; }

PredFunction::PredFunction(std::string name, std::vector<LogicalType> arguments, pred_function_t function,
                           pred_bind_t bind, pred_init_t init, pred_max_thread_t getMaxThread, pred_finalize_t finalize,
                           pred_combine_t combine, std::unordered_map<std::string, PhysicalType> namedParameters)
    : Function(std::move(name), std::move(arguments)), function(function), bind(bind), init(init),
      getMaxThread(getMaxThread), finalize(finalize), combine(combine), namedParameters(std::move(namedParameters)) {}

std::string PredFunction::untakenParameters(const NamedParameters& given) const {
    std::vector<std::string> untaken;
    for (const auto& entry : given) {
        if (namedParameters.count(entry.first) == 0) {
            untaken.push_back(entry.first);
        }
    }
    // The empty string is the caller's sign that every given name was accepted.
    if (untaken.empty()) {
        return {};
    }
    // Sorted, so that the text does not depend on the maps' order.
    std::vector<std::string> taken;
    taken.reserve(namedParameters.size());
    for (const auto& entry : namedParameters) {
        taken.push_back(entry.first);
    }
    std::sort(untaken.begin(), untaken.end());
    std::sort(taken.begin(), taken.end());
    // For an atom f that takes b and a, given only x, the text is: Error, f does not take the
    // parameter "x"; it takes: a, b.
    std::string message = "Error, " + name + " does not take the parameter" + (untaken.size() > 1 ? "s " : " ");
    for (uint64_t i = 0; i < untaken.size(); i++) {
        message += (i == 0 ? "\"" : ", \"") + untaken[i] + "\"";
    }
    message += taken.empty() ? "; it takes none" : "; it takes: ";
    for (uint64_t i = 0; i < taken.size(); i++) {
        message += (i == 0 ? "" : ", ") + taken[i];
    }
    return message + ".";
}

uint64_t TypeListHash::operator()(const std::vector<LogicalType>& types) const {
    uint64_t h = 0;
    for (const auto& type : types) {
        uint64_t b = static_cast<uint64_t>(type.getLogicalTypeId()) & 0xffu;
        // Mixing in the shifted running hash makes position count, so the same types in another
        // order usually hash differently. An empty list hashes to 0.
        h ^= b + 0x9e3779b9ull + (h << 6) + (h >> 2);
    }
    return h;
}

FunctionGenerator::FunctionGenerator() { cache.max_load_factor(1.0f); }

std::shared_ptr<Function> FunctionGenerator::getFunction(const std::vector<LogicalType>& arguments) {
    auto entry = cache.find(arguments);
    if (entry != cache.end()) {
        return entry->second;
    }
    // Built before inserting: a throwing createFunction must leave no entry behind.
    auto built = createFunction(arguments);
    // Returns the pointer stored in the map, so the first caller and later ones share one function
    // object.
    return cache.emplace(arguments, std::move(built)).first->second;
}

} // namespace zelkor
