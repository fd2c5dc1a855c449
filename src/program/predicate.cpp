/*
 * Gives predicates their identity, a name and an arity, and turns an aggregate's description into
 * a generated predicate name and back. The builder joins sections with underscores, and the parser
 * splits on underscores and changes section at marker words. A change to the markers, the
 * separator or the section order therefore has to be made on both sides.
 */
#include "program/predicate.hpp"

#include <cstring>

#include "core/error_handler.hpp"
#include "core/hash.hpp"

namespace zelkor {

// sizeof counts the terminating zero, so one is subtracted and four characters are compared:
// "#AGG7_SUM" matches, while a shorter name such as "#AG" ends the comparison at its own
// terminator.
bool Predicate::isAggregateInternal() const {
    return std::strncmp(name.get(), INTERNAL_PREDICATE_AGG_PREFIX, sizeof(INTERNAL_PREDICATE_AGG_PREFIX) - 1) == 0;
}

Predicate::AggregatePredicateInfo::AggregatePredicateInfo(unsigned long long id,
                                                          std::vector<unsigned long long>& groups,
                                                          std::vector<unsigned long long>& payloads,
                                                          std::vector<std::string>& functions, bool distinct)
    : id(id), groups(std::move(groups)), payloads(std::move(payloads)), functions(std::move(functions)),
      distinct(distinct) {
    // The parameters hide the members of the same name here, so these calls empty the caller's
    // vectors, not the ones just filled.
    groups.clear();
    payloads.clear();
    functions.clear();
}

Predicate::Predicate(const char* text, unsigned int arity) : arity(arity) {
    size_t length = std::strlen(text);
    name = std::make_unique<char[]>(length + 1);
    std::memcpy(name.get(), text, length + 1);
}

std::unique_ptr<char[]> Predicate::copyName(const std::string& name) {
    auto text = std::make_unique<char[]>(name.size() + 1);
    std::memcpy(text.get(), name.c_str(), name.size() + 1);
    return text;
}

std::string Predicate::getLabel() const { return std::string(name.get()) + "::" + std::to_string(arity); }

// Uses the same two parts as operator==, so equal predicates hash alike; the flags have no effect.
uint64_t Predicate::hash() const {
    return Hash<char*>(name.get()) ^ Hash<unsigned long long>(static_cast<unsigned long long>(arity));
}

bool Predicate::operator==(const Predicate& other) const {
    return arity == other.arity && std::strcmp(name.get(), other.name.get()) == 0;
}

// Example: id 3, distinct, function SUM, groups 0 and 2 and payload 1 give
// "#AGG3_DISTINCT_SUM_GROUPS_0_2_PAYLOADS_1". An empty group or payload list leaves out its marker
// as well.
std::string Predicate::buildAggregateInternalPredicate(const AggregatePredicateInfo& info) {
    std::string result = INTERNAL_PREDICATE_AGG_PREFIX + std::to_string(info.id);
    if (info.distinct) {
        result += "_DISTINCT";
    }
    for (const std::string& function : info.functions) {
        result += '_';
        result += function;
    }
    if (!info.groups.empty()) {
        result += "_GROUPS";
        for (unsigned long long group : info.groups) {
            result += '_';
            result += std::to_string(group);
        }
    }
    if (!info.payloads.empty()) {
        result += "_PAYLOADS";
        for (unsigned long long payload : info.payloads) {
            result += '_';
            result += std::to_string(payload);
        }
    }
    return result;
}

namespace {

// A group or payload position; anything but a plain decimal that fits in 31 bits means
// the name was not built by buildAggregateInternalPredicate.
unsigned long long parsePosition(const std::string& part, const std::string& name) {
    // Ten digits are enough for 2147483647, and the largest number they can form, 9999999999, fits
    // the 64 bits of std::stoull. Checking the digits first also keeps out signs and spaces that
    // std::stoull would accept.
    bool valid = !part.empty() && part.size() <= 10;
    for (char c : part) {
        valid = valid && c >= '0' && c <= '9';
    }
    unsigned long long position = valid ? std::stoull(part) : 0;
    if (!valid || position > 2147483647ULL) {
        ErrorHandler::errorGeneric("Malformed aggregate predicate name: " + name);
    }
    return position;
}

} // namespace

// The first part, prefix and id together, is skipped, so info.id stays 0. Function names must hold
// no underscore and must not equal a marker word, or they would be split or taken for the start of
// a section.
Predicate::AggregatePredicateInfo Predicate::parseAggregateInternalPredicate(const std::string& name) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start < name.size()) {
        size_t end = name.find('_', start);
        if (end == std::string::npos) {
            parts.push_back(name.substr(start));
            break;
        }
        parts.push_back(name.substr(start, end - start));
        start = end + 1;
    }
    AggregatePredicateInfo info;
    size_t next = 1;
    if (parts.size() > 1 && parts[1] == "DISTINCT") {
        info.distinct = true;
        next = 2;
    }
    enum class Mode { FUNCTIONS, GROUPS, PAYLOADS } mode = Mode::FUNCTIONS;
    for (size_t i = next; i < parts.size(); i++) {
        const std::string& part = parts[i];
        if (part == "PAYLOADS") {
            mode = Mode::PAYLOADS;
        } else if (part == "GROUPS") {
            mode = Mode::GROUPS;
        } else if (mode == Mode::PAYLOADS) {
            info.payloads.push_back(parsePosition(part, name));
        } else if (mode == Mode::GROUPS) {
            info.groups.push_back(parsePosition(part, name));
        } else {
            info.functions.push_back(part);
        }
    }
    return info;
}

// Compares characters, not addresses, so a key over another buffer with the same text matches. The
// entry doesn't own the name, which has to outlive it.
bool PredicateMapEntry::operator==(const PredicateMapEntry& other) const {
    return arity == other.arity && std::strcmp(name, other.name) == 0;
}

uint64_t PredicateMapEntry::PEHash::operator()(const PredicateMapEntry& entry) const {
    return Hash<const char*>(entry.name) ^ Hash<unsigned long long>(static_cast<unsigned long long>(entry.arity));
}

} // namespace zelkor
