/*
 * Walks the stored rows of a predicate once for every input chunk and gives one output chunk per
 * stored row. The task's state keeps the stored piece being read and the row to pair next, so
 * execute can return after one pairing and go on from there on the next call. The caller must hand
 * in the same input until NEED_MORE_INPUT comes back; only then does the walk start over.
 */
#include "execution/physical_cross_product.hpp"

#include "core/error_handler.hpp"
#include "engine/predicate_tables.hpp"
#include "execution/constant_vector.hpp"
#include "execution/stage_text.hpp"

namespace zelkor {

PhysicalCrossProduct::PhysicalCrossProduct(const std::vector<LogicalType>& types,
                                           std::vector<uint64_t>& projectedColumns,
                                           std::vector<uint64_t>& selectedColumns, PredicateTables* tables)
    : PhysicalAtom(types, std::move(projectedColumns), std::move(selectedColumns)), tables(tables) {
    projectedColumns.clear();
    selectedColumns.clear();
    // The parameters of the same names are empty by now, so the check must reach the members
    // through this->.
    if (this->projectedColumns.size() != this->selectedColumns.size()) {
        ErrorHandler::errorGeneric("A cross product needs one output column per selected stored column");
    }
}

std::unique_ptr<PhysicalAtomState> PhysicalCrossProduct::getState() const {
    return std::make_unique<CrossProductState>();
}

OperatorResultType PhysicalCrossProduct::execute(ThreadContext& context, DataChunk& input, DataChunk& output,
                                                 PhysicalAtomState& state) const {
    context.profiler.startPhysicalAtom(*this);
    auto& own = static_cast<CrossProductState&>(state);
    if (input.count > 0) {
        if (!own.stored.isInitialized()) {
            own.stored.initialize(*tables);
        }
        // Stored pieces of 2 and 1 rows give three outputs, rows 0 and 1 of the first and row 0 of
        // the second; the fourth call finds no further piece and asks for input.
        bool paired = own.row < own.stored.current.count;
        if (!paired) {
            own.row = 0;
            paired = own.stored.next();
        }
        if (paired) {
            output.count = input.count;
            for (uint64_t i = 0; i < input.columns.size(); i++) {
                output.columns[i].reference(input.columns[i]);
            }
            for (uint64_t k = 0; k < selectedColumns.size(); k++) {
                // Row 0 of a new piece is read without another check, so next() may only report a
                // piece that has rows.
                Value value = own.stored.current.getValue(selectedColumns[k], own.row);
                Vector& column = output.columns[projectedColumns[k]];
                column = constantVector(column.getType(), value);
            }
            own.row++;
            context.profiler.endPhysicalAtom(output);
            return OperatorResultType::HAVE_MORE_OUTPUT;
        }
    }
    // End of this input: the next one pairs with the stored rows from the start. The output is emptied
    // before it is counted, so the rows of the last pairing are not counted twice.
    own.stored.restart();
    own.row = 0;
    output.reset();
    context.profiler.endPhysicalAtom(output);
    return OperatorResultType::NEED_MORE_INPUT;
}

std::string PhysicalCrossProduct::getName() const { return "PHYSICAL_CROSS_PRODUCT_JOIN"; }

std::string PhysicalCrossProduct::toString() const {
    std::string text = storedRowsText(getName(), tables->getPredicate()->toString(), projectedColumns,
                                      selectedColumns, projectedTypes);
    return text + ")";
}

} // namespace zelkor
