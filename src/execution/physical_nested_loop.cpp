/*
 * Pairs an input chunk with stored rows of a predicate, one batch of matches per call. The task's
 * state holds the current piece of stored rows and a position on each side, so a call resumes
 * where the last one stopped. HAVE_MORE_OUTPUT asks the caller to come back with the same input;
 * NEED_MORE_INPUT means that the stored rows are used up for it and that the state has been
 * rewound for the next one.
 */
#include "execution/physical_nested_loop.hpp"

#include "core/error_handler.hpp"
#include "engine/predicate_tables.hpp"
#include "execution/nested_loop_join_inner.hpp"
#include "execution/stage_text.hpp"

namespace zelkor {

PhysicalNestedLoop::PhysicalNestedLoop(const std::vector<LogicalType>& types, std::vector<uint64_t>& projectedColumns,
                                       std::vector<uint64_t>& selectedColumns, PredicateTables* tables,
                                       std::vector<Expression>& conditions)
    : PhysicalAtom(types, std::move(projectedColumns), std::move(selectedColumns)), tables(tables),
      conditions(std::move(conditions)) {
    // A moved-from vector has no guaranteed content, so clearing is what makes the caller's lists
    // empty. In this body the plain names mean the parameters; the members need this->.
    projectedColumns.clear();
    selectedColumns.clear();
    conditions.clear();
    if (this->conditions.empty()) {
        ErrorHandler::errorGeneric("A nested-loop join needs at least one condition");
    }
    if (this->projectedColumns.size() != this->selectedColumns.size()) {
        ErrorHandler::errorGeneric("A nested-loop join needs one output column per selected stored column");
    }
}

std::unique_ptr<PhysicalAtomState> PhysicalNestedLoop::getState() const { return std::make_unique<NestedLoopState>(); }

OperatorResultType PhysicalNestedLoop::execute(ThreadContext& context, DataChunk& input, DataChunk& output,
                                               PhysicalAtomState& state) const {
    context.profiler.startPhysicalAtom(*this);
    auto& own = static_cast<NestedLoopState&>(state);
    if (input.count > 0) {
        // The cursor is set up on the first input that has rows and is then reused by later
        // inputs, which only restart it.
        if (!own.stored.isInitialized()) {
            own.stored.initialize(*tables);
        }
        DataChunk& stored = own.stored.current;
        while (true) {
            // The piece is used up, or none has been read yet. rightPos goes back to 0 before the
            // next piece is fetched, because it indexes into that piece.
            if (own.rightPos >= stored.count) {
                own.rightPos = 0;
                if (!own.stored.next()) {
                    break;
                }
            }
            // Fresh per call: the output keeps reading these positions downstream.
            SelectionVector leftSel(STANDARD_VECTOR_SIZE);
            SelectionVector rightSel(STANDARD_VECTOR_SIZE);
            // The join call advances both positions through references, so the old values are kept
            // to tell a call that made progress without a match from one that did nothing.
            const uint64_t leftBefore = own.leftPos;
            const uint64_t rightBefore = own.rightPos;
            uint64_t pairs =
                NestedLoopJoinInner::execute(own.leftPos, own.rightPos, input, stored, leftSel, rightSel, conditions);
            if (pairs > 0) {
                // Input columns start at output column 0, and selected stored column i goes to
                // projectedColumns[i]. Both slices take the same pair count, which keeps row j of
                // either side on one output row.
                output.slice(input, leftSel, pairs, 0);
                DataChunk selected = selectColumns(stored);
                output.slice(selected, rightSel, pairs, projectedColumns);
                context.profiler.endPhysicalAtom(output);
                return OperatorResultType::HAVE_MORE_OUTPUT;
            }
            // A call that moved neither position had no input row left to pair (a left position past the input):
            // calling again would spin, so the input is used up.
            if (own.leftPos == leftBefore && own.rightPos == rightBefore) {
                break;
            }
            // A full batch that further conditions emptied leaves rightPos inside the piece: go on from there.
        }
    }
    // The rewind makes the next input meet the stored rows from the beginning; without it, that
    // input would be joined with nothing or with a remainder.
    own.rightPos = 0;
    own.leftPos = 0;
    own.stored.restart();
    output.reset();
    context.profiler.endPhysicalAtom(output);
    return OperatorResultType::NEED_MORE_INPUT;
}

std::string PhysicalNestedLoop::getName() const { return "PHYSICAL_NESTED_LOOP"; }

std::string PhysicalNestedLoop::toString() const {
    std::string text = storedRowsText(getName(), tables->getPredicate()->toString(), projectedColumns,
                                      selectedColumns, projectedTypes);
    text += "; ";
    // Each condition prints as its two first column positions around the operator, such as "2 <
    // 0"; a side without columns prints as 0.
    for (const Expression& condition : conditions) {
        text += std::to_string(condition.getLeft().columns.empty() ? 0 : condition.getLeft().columns[0]) + " " +
                getBinopStr(condition.getBinop()) + " " +
                std::to_string(condition.getRight().columns.empty() ? 0 : condition.getRight().columns[0]) + ", ";
    }
    return text + ")";
}

} // namespace zelkor
