/*
 * Appends a column of unique row numbers to the chunks passing through. Bind checks the single
 * output variable and creates the shared counter; each call then reserves one block of ids from
 * that counter, forwards the input columns and writes the block behind them. The per-task state
 * stays empty because the counter lives in the bind data.
 */
#include "function/gen_id.hpp"

#include <algorithm>

#include "core/data_chunk.hpp"
#include "core/error_handler.hpp"
#include "core/vector_operations.hpp"
#include "function/function_register.hpp"

namespace zelkor {

namespace {

std::unique_ptr<FunctionData> genIdBind(ClientContext&, const std::vector<Value>&, const std::vector<LogicalType>&,
                                        const NamedParameters&, const BoundColumns& boundColumns,
                                        std::vector<LogicalType>& returnTypes, std::vector<std::string>& names,
                                        TableFilterSet&) {
    if (names.size() != 1) {
        ErrorHandler::errorParsing("Error, gen_id function expects exactly one variable to number the rows!");
    }
    // The ids are generated, not matched against existing values, so a variable that already has a
    // value is refused.
    if (boundColumns.count(names[0]) != 0) {
        ErrorHandler::errorParsing("Error, gen_id function requires its variable to be unbound in the context!");
    }
    returnTypes.clear();
    returnTypes.emplace_back(LogicalTypeId::UBIGINT);
    return std::make_unique<GenIdData>();
}

std::unique_ptr<FunctionOperatorData> genIdInit(ClientContext&, const FunctionData*) {
    return std::make_unique<FunctionOperatorData>();
}

void genIdFunction(ClientContext&, const FunctionData* bindData, FunctionOperatorData*, DataChunk* input,
                   DataChunk& output) {
    uint64_t count = input == nullptr ? 0 : input->size();
    // Returns before the counter is touched, so a missing or empty input uses up no ids.
    if (count == 0) {
        output.count = 0;
        return;
    }
    if (output.columnCount() == 0) {
        ErrorHandler::errorGeneric("Error, gen_id function has no column to write the ids into!");
    }
    // The bind data is shared and const for the operator; the counter is the one field meant to change.
    auto& data = const_cast<GenIdData&>(static_cast<const GenIdData&>(*bindData));
    // Tasks get disjoint blocks in the order they reach the counter: if the first chunk has 2048
    // rows and the next 100, they receive 0 to 2047 and 2048 to 2147.
    uint64_t first = data.getNextId(count);

    // One output column is held back for the ids; the check for zero columns above keeps the
    // subtraction from wrapping. With 3 input and 4 output columns, columns 0 to 2 pass through
    // and the ids go into column 3.
    uint64_t passed = std::min<uint64_t>(input->columnCount(), output.columnCount() - 1);
    for (uint64_t c = 0; c < passed; c++) {
        output.columns[c].reference(input->columns[c]);
    }
    Vector ids(LogicalType(LogicalTypeId::UBIGINT), STANDARD_VECTOR_SIZE);
    VectorOperations::generateSequence(ids, count, static_cast<int64_t>(first), 1);
    output.columns[passed].reference(ids);
    output.count = count;
    output.capacity = count;
}

} // namespace

std::shared_ptr<Function> GenIdFunc::createFunction(const std::vector<LogicalType>&) {
    return std::make_shared<PredFunction>(getName(), std::vector<LogicalType>{}, &genIdFunction, &genIdBind,
                                          &genIdInit);
}

void GenIdFunc::registerFunction(FunctionRegister& functions) {
    std::unique_ptr<FunctionGenerator> generator = std::make_unique<GenIdFunc>();
    functions.registerFunctionGen(generator);
}

} // namespace zelkor
