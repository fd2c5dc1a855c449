#pragma once

#include "program/rule.hpp"

namespace zelkor {

// A pass that brings one rule closer to the form the physical optimizer plans; it changes the rule in place.
class Rewriter {
public:
    virtual ~Rewriter() = default;
    virtual void rewrite(Rule& rule) = 0;
};

} // namespace zelkor
