#include "kernels/nested_loop/nested_loop_join.hpp"

#include "core/error_handler.hpp"
#include "core/type_dispatch.hpp"
#include "kernels/nested_loop/nested_loop_kernels.hpp"

namespace zelkor {

namespace {

[[noreturn]] void refuseJoinType() { ErrorHandler::errorNotImplemented("Unimplemented type for select operation!"); }

// The kernel family of one root: match or filter over the comparison Cmp and the element type T.
struct MatchFamily {
    template <class Cmp, class T> static constexpr auto kernel = nestedLoopMatchKernel<Cmp, T>;
};
struct FilterFamily {
    template <class Cmp, class T> static constexpr auto kernel = nestedLoopFilterKernel<Cmp, T>;
};

template <class Family, class Cmp>
uint64_t sameTypeSwitch(Vector& left, Vector& right, uint64_t leftCount, uint64_t rightCount, uint64_t& leftPos,
                        uint64_t& rightPos, SelectionVector& leftSel, SelectionVector& rightSel, uint64_t pairs) {
    uint64_t result = 0;
    // Keys compare by their storage type alone: DATE as its day number, DECIMAL as its unscaled integer.
    bool known = dispatchStorage(left.getType().getPhysicalType(), [&](auto tag) {
        using T = typename decltype(tag)::type;
        result = Family::template kernel<Cmp, T>(left, right, leftCount, rightCount, leftPos, rightPos, leftSel,
                                                 rightSel, pairs);
    });
    if (!known) {
        refuseJoinType();
    }
    return result;
}

// Only "==" between keys of one storage type has kernels so far; every other comparison or type pair is refused
// before anything is written.
template <class Family>
uint64_t nestedLoopRoot(Vector& left, Vector& right, uint64_t leftCount, uint64_t rightCount, uint64_t& leftPos,
                        uint64_t& rightPos, SelectionVector& leftSel, SelectionVector& rightSel, uint64_t pairs,
                        Binop binop) {
    if (binop < Binop::EQ || binop > Binop::GTE) {
        ErrorHandler::errorNotImplemented("Error, join comparison not supported");
    }
    if (binop != Binop::EQ || left.getType().getPhysicalType() != right.getType().getPhysicalType()) {
        refuseJoinType();
    }
    return sameTypeSwitch<Family, Equals>(left, right, leftCount, rightCount, leftPos, rightPos, leftSel, rightSel,
                                          pairs);
}

} // namespace

uint64_t nestedLoopMatch(Vector& left, Vector& right, uint64_t leftCount, uint64_t rightCount, uint64_t& leftPos,
                         uint64_t& rightPos, SelectionVector& leftSel, SelectionVector& rightSel, uint64_t pairs,
                         Binop binop) {
    return nestedLoopRoot<MatchFamily>(left, right, leftCount, rightCount, leftPos, rightPos, leftSel, rightSel,
                                       pairs, binop);
}

uint64_t nestedLoopFilter(Vector& left, Vector& right, uint64_t leftCount, uint64_t rightCount, uint64_t& leftPos,
                          uint64_t& rightPos, SelectionVector& leftSel, SelectionVector& rightSel, uint64_t pairs,
                          Binop binop) {
    return nestedLoopRoot<FilterFamily>(left, right, leftCount, rightCount, leftPos, rightPos, leftSel, rightSel,
                                        pairs, binop);
}

} // namespace zelkor
