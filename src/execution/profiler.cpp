/*
 * Times the stages of a pipeline and prints the amounts as a box table. A start call stores the
 * stage and the clock, and the matching end call goes through endTiming, which finds or creates
 * the stage's entry and hands it back for the caller to add to the right field. Profiles gathered
 * separately are merged by stage id through append and addProfile. Both toString overloads turn
 * entries into lines and leave the drawing and the total to formatTable. Nothing here locks, so a
 * profiler must not be used by two threads at once.
 */
#include "execution/profiler.hpp"

#include <algorithm>
#include <cstdio>

#include "core/data_chunk.hpp"
#include "execution/physical_atom.hpp"

namespace zelkor {

namespace {

constexpr uint64_t NAME_WIDTH = 34;
// Fits counts up to 99,999,999,999, which take 14 characters with their commas.
constexpr uint64_t ROWS_WIDTH = 14;
constexpr uint64_t TIME_WIDTH = 10;
// Must equal the cells plus the four inner bars, or the right border shifts: (34 + 1) + (14 + 1) +
// 3 * (10 + 1) + 4 = 87.
constexpr uint64_t INNER_WIDTH = 87;
// One less than INNER_WIDTH, because the total line starts with a space after its border.
constexpr uint64_t TOTAL_WIDTH = 86;

// Widths count characters; every text placed in a cell is ASCII, so bytes are characters.
std::string leftAligned(const std::string& text, uint64_t width) {
    if (text.size() >= width) {
        return text.substr(0, width);
    }
    return text + std::string(width - text.size(), ' ');
}

// A longer text is kept whole and pushes the rest of the line.
std::string rightAligned(const std::string& text, uint64_t width) {
    if (text.size() >= width) {
        return text;
    }
    return std::string(width - text.size(), ' ') + text;
}

// Takes a string because a box-drawing character is several bytes in UTF-8; times counts
// characters drawn, not bytes.
std::string repeated(const char* piece, uint64_t times) {
    std::string result;
    for (uint64_t i = 0; i < times; i++) {
        result += piece;
    }
    return result;
}

const char* const HORIZONTAL = "\u2500";
const char* const VERTICAL = "\u2502";

} // namespace

// Only one timing can be pending: a second start before the end call replaces the first, whose
// time is lost. The atom is kept by address, so it must live until the end call reads its id and
// name.
void PhysicalAtomProfiler::startPhysicalAtom(const PhysicalAtom& atom) {
    if (!enabled) {
        return;
    }
    currentAtom = &atom;
    ended = false;
    // Read last, so the bookkeeping above is not charged to the stage.
    startTime = Clock::now();
}

PhysicalAtomProfile* PhysicalAtomProfiler::endTiming(double& elapsed) {
    if (!enabled) {
        return nullptr;
    }
    // Read before the map look-up, so the cost of finding or creating the entry stays out of the
    // measured time.
    endTime = Clock::now();
    if (ended || !currentAtom) {
        return nullptr;
    }
    // A second end call without a new start now gets null and adds nothing, neither time nor rows.
    ended = true;
    elapsed = std::chrono::duration<double>(endTime - startTime).count();
    auto found = entries.find(currentAtom->getId());
    if (found == entries.end()) {
        PhysicalAtomProfile fresh;
        fresh.name = currentAtom->getName();
        found = entries.emplace(currentAtom->getId(), std::move(fresh)).first;
    }
    // The pointer stays valid when later insertions rehash the map, since unordered_map never
    // moves its elements.
    return &found->second;
}

void PhysicalAtomProfiler::endPhysicalAtom() {
    double elapsed = 0.0;
    if (PhysicalAtomProfile* entry = endTiming(elapsed)) {
        entry->time += elapsed;
    }
}

void PhysicalAtomProfiler::endPhysicalAtom(const DataChunk& chunk) {
    double elapsed = 0.0;
    if (PhysicalAtomProfile* entry = endTiming(elapsed)) {
        entry->time += elapsed;
        entry->rows += chunk.size();
    }
}

void PhysicalAtomProfiler::endPhysicalAtomFinalize() {
    double elapsed = 0.0;
    if (PhysicalAtomProfile* entry = endTiming(elapsed)) {
        entry->finalizeTime += elapsed;
    }
}

void PhysicalAtomProfiler::endPhysicalAtomCombine() {
    double elapsed = 0.0;
    if (PhysicalAtomProfile* entry = endTiming(elapsed)) {
        entry->combineTime += elapsed;
    }
}

void PhysicalAtomProfiler::addProfile(uint64_t stageId, const PhysicalAtomProfile& amounts) {
    // A new entry starts at zero, so the additions below serve both cases; an existing entry keeps
    // the name it already has.
    auto [found, inserted] = entries.try_emplace(stageId);
    PhysicalAtomProfile& entry = found->second;
    if (inserted) {
        entry.name = amounts.name;
    }
    entry.time += amounts.time;
    entry.finalizeTime += amounts.finalizeTime;
    entry.combineTime += amounts.combineTime;
    entry.rows += amounts.rows;
}

void PhysicalAtomProfiler::append(const PhysicalAtomProfiler& other) {
    if (&other == this) {
        // Merging a profile into itself doubles it; copy first so iteration stays valid.
        PhysicalAtomProfiler copy = other;
        append(copy);
        return;
    }
    for (const auto& [stageId, profile] : other.entries) {
        addProfile(stageId, profile);
    }
}

const PhysicalAtomProfile* PhysicalAtomProfiler::getProfile(uint64_t stageId) const {
    auto found = entries.find(stageId);
    return found == entries.end() ? nullptr : &found->second;
}

std::string PhysicalAtomProfiler::rowsText(uint64_t rows) {
    std::string digits = std::to_string(rows);
    std::string result;
    // The first group has one to three digits: 1234567 has 7 % 3 = 1 leading digit and gives
    // 1,234,567, while 123456 takes a full three and gives 123,456 with no comma in front.
    uint64_t leading = digits.size() % 3 == 0 ? 3 : digits.size() % 3;
    result.append(digits, 0, leading);
    for (uint64_t i = leading; i < digits.size(); i += 3) {
        result += ',';
        result.append(digits, i, 3);
    }
    return result;
}

std::string PhysicalAtomProfiler::secondsText(double seconds) {
    char buffer[64];
    std::snprintf(buffer, sizeof(buffer), "%.3fs", seconds);
    return buffer;
}

std::string PhysicalAtomProfiler::formatTable(const std::vector<PhysicalAtomProfile>& lines) {
    std::string separator = std::string(" ") + VERTICAL;
    std::string table;
    table += "\u250C" + repeated(HORIZONTAL, INNER_WIDTH) + "\u2510\n";
    table += std::string(VERTICAL) + " " + leftAligned("Operator", NAME_WIDTH) + VERTICAL +
             rightAligned("Rows", ROWS_WIDTH) + separator + rightAligned("Time", TIME_WIDTH) + separator +
             rightAligned("Finalize", TIME_WIDTH) + separator + rightAligned("Combine", TIME_WIDTH) + separator + "\n";
    table += "\u251C" + repeated(HORIZONTAL, NAME_WIDTH + 1) + "\u253C" + repeated(HORIZONTAL, ROWS_WIDTH + 1) +
             "\u253C" + repeated(HORIZONTAL, TIME_WIDTH + 1) + "\u253C" + repeated(HORIZONTAL, TIME_WIDTH + 1) +
             "\u253C" + repeated(HORIZONTAL, TIME_WIDTH + 1) + "\u2524\n";
    double total = 0.0;
    for (const PhysicalAtomProfile& line : lines) {
        table += std::string(VERTICAL) + " " + leftAligned(line.name, NAME_WIDTH) + VERTICAL +
                 rightAligned(rowsText(line.rows), ROWS_WIDTH) + separator +
                 rightAligned(secondsText(line.time), TIME_WIDTH) + separator +
                 rightAligned(secondsText(line.finalizeTime), TIME_WIDTH) + separator +
                 rightAligned(secondsText(line.combineTime), TIME_WIDTH) + separator + "\n";
        // Sums the unrounded seconds, so the total can differ from the printed cells: three times
        // of 0.0004 each show 0.000s but total 0.001s.
        total += line.time + line.finalizeTime + line.combineTime;
    }
    table += "\u251C" + repeated(HORIZONTAL, INNER_WIDTH) + "\u2524\n";
    table += std::string(VERTICAL) + " " + leftAligned("Total CPU time: " + secondsText(total), TOTAL_WIDTH) +
             VERTICAL + "\n";
    table += "\u2514" + repeated(HORIZONTAL, INNER_WIDTH) + "\u2518\n";
    return table;
}

// A stage listed twice is printed twice and counts twice in the total.
std::string PhysicalAtomProfiler::toString(const std::vector<PhysicalAtom*>& atoms) const {
    std::vector<PhysicalAtomProfile> lines;
    lines.reserve(atoms.size());
    for (const PhysicalAtom* atom : atoms) {
        const PhysicalAtomProfile* entry = getProfile(atom->getId());
        PhysicalAtomProfile line = entry ? *entry : PhysicalAtomProfile{};
        // The stage's current name is printed, as for stages never called.
        line.name = atom->getName();
        lines.push_back(std::move(line));
    }
    return formatTable(lines);
}

std::string PhysicalAtomProfiler::toString() const {
    std::vector<std::pair<uint64_t, const PhysicalAtomProfile*>> ordered;
    ordered.reserve(entries.size());
    for (const auto& [stageId, profile] : entries) {
        ordered.emplace_back(stageId, &profile);
    }
    // The map has no useful order, so lines are sorted by id; ids are unique keys, so the pointers
    // never decide the order.
    std::sort(ordered.begin(), ordered.end());
    std::vector<PhysicalAtomProfile> lines;
    lines.reserve(ordered.size());
    for (const auto& [stageId, profile] : ordered) {
        lines.push_back(*profile);
    }
    return formatTable(lines);
}

} // namespace zelkor
