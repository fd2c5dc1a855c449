/*
 * Checks the text table and the arithmetic of PhysicalAtomProfiler without relying on real run
 * times. Several tests feed in hand-made amounts through addProfile, keyed by a stage's id, so
 * sums and rounding are known in advance. Others drive the start and end calls, and check rows,
 * names and untouched columns rather than measured seconds. Names in the table come from the
 * listed stages or, when toString gets no list, from what the profiler itself recorded. Tests
 * share nothing but constant frame strings and helpers, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/data_chunk.hpp"
#include "execution/physical_atom.hpp"
#include "execution/profiler.hpp"

using namespace zelkor;

namespace {

// Lets a test choose the printed name while the id, which is the key for profiler entries, comes
// from the base class. It overrides no execution method, so it serves as a key and a label and is
// never run as a stage.
class NamedAtom : public PhysicalAtom {
public:
    explicit NamedAtom(std::string name) : PhysicalAtom({LogicalType(LogicalTypeId::BIGINT)}), name(std::move(name)) {}
    std::string getName() const override { return name; }

private:
    std::string name;
};

// The argument order differs from the column order of the table, which puts rows first:
// amounts(0.25, 1.5, 0.125, 1000) prints as 1,000 then 0.250s, 1.500s, 0.125s. The profile's name
// is left unset, so tests that use this and look at names pass the stages themselves to toString.
PhysicalAtomProfile amounts(double time, double finalizeTime, double combineTime, uint64_t rows) {
    PhysicalAtomProfile profile;
    profile.time = time;
    profile.finalizeTime = finalizeTime;
    profile.combineTime = combineTime;
    profile.rows = rows;
    return profile;
}

// The newline that ends the table adds no empty last element, because getline stops at the end of
// the stream. With one stage, indexes 0 to 2 are the top frame and header, 3 is the stage's row, 4
// the rule, 5 the total and 6 the bottom.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line)) {
        lines.push_back(line);
    }
    return lines;
}

// The box characters take three bytes each in UTF-8, and the comparisons work on bytes, so a
// string's size() is larger than its printed width. None of these strings contains a newline;
// whoever joins them has to add it.
const std::string TOP = "┌───────────────────────────────────────────────────────────────────────────────────────┐";
const std::string HEADER = "│ Operator                          │          Rows │      Time │  Finalize │   Combine │";
const std::string CROSS = "├───────────────────────────────────┼───────────────┼───────────┼───────────┼───────────┤";
const std::string RULE = "├───────────────────────────────────────────────────────────────────────────────────────┤";
const std::string BOTTOM = "└───────────────────────────────────────────────────────────────────────────────────────┘";

TEST(PhysicalAtomProfilerTable, PrintsTheListedStagesInListOrderCuttingNamesAndPushingWideRows) {
    NamedAtom scan("PHYSICAL_CHUNK_SCAN");
    NamedAtom output("PHYSICAL_CHUNK_OUTPUT");
    NamedAtom longName(std::string(40, 'A'));
    PhysicalAtomProfiler profiler;
    // The fractions are exact in binary, so the total carries no rounding error: 0.5 + 0.25 + 1.5
    // + 0.125 = 2.375 over the three time columns.
    profiler.addProfile(scan.getId(), amounts(0.5, 0.0, 0.0, 1234567));
    profiler.addProfile(output.getId(), amounts(0.25, 1.5, 0.125, 1000));
    // This row count needs 15 characters, one more than the padding allows, so its row grows by
    // one character instead of losing digits. The 40-letter name is treated the other way: it is
    // cut where its column ends, right against the bar.
    profiler.addProfile(longName.getId(), amounts(0.0, 0.0, 0.0, 100000000000));

    std::string table = profiler.toString({&scan, &output, &longName});
    std::string expected =
        TOP + "\n" + HEADER + "\n" + CROSS + "\n" +
        "│ PHYSICAL_CHUNK_SCAN               │     1,234,567 │    0.500s │    0.000s │    0.000s │\n"
        "│ PHYSICAL_CHUNK_OUTPUT             │         1,000 │    0.250s │    1.500s │    0.125s │\n"
        "│ AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA│100,000,000,000 │    0.000s │    0.000s │    0.000s │\n" +
        RULE + "\n" + "│ Total CPU time: 2.375s                                                                │\n" +
        BOTTOM + "\n";
    EXPECT_EQ(table, expected);
}

TEST(PhysicalAtomProfilerTable, EmptyStageListPrintsFrameAndZeroTotal) {
    PhysicalAtomProfiler profiler;
    std::vector<std::string> expected = {
        TOP,
        HEADER,
        CROSS,
        RULE,
        "│ Total CPU time: 0.000s                                                                │",
        BOTTOM};
    // With nothing recorded, an explicit empty list and the overload without a list have to print
    // the same six lines.
    EXPECT_EQ(linesOf(profiler.toString(std::vector<PhysicalAtom*>{})), expected);
    EXPECT_EQ(linesOf(profiler.toString()), expected);
}

TEST(PhysicalAtomProfilerTable, StageWithoutEntryPrintsZeros) {
    NamedAtom neverCalled("PHYSICAL_EXPRESSION");
    PhysicalAtomProfiler profiler;
    // A listed stage that was neither started nor added still gets its row, so the table shows
    // that it did no work instead of hiding it.
    EXPECT_EQ(linesOf(profiler.toString({&neverCalled}))[3],
              "│ PHYSICAL_EXPRESSION               │             0 │    0.000s │    0.000s │    0.000s │");
}

TEST(PhysicalAtomProfilerTable, CellTexts) {
    // The values sit on both sides of the first comma (999 and 1000) and end with the largest
    // uint64_t, whose leading group has two digits.
    const std::vector<std::pair<uint64_t, std::string>> rows = {
        {0, "0"},
        {7, "7"},
        {999, "999"},
        {1000, "1,000"},
        {1234567, "1,234,567"},
        {100000000000, "100,000,000,000"},
        {18446744073709551615ull, "18,446,744,073,709,551,615"}};
    for (const auto& [value, text] : rows) {
        EXPECT_EQ(PhysicalAtomProfiler::rowsText(value), text) << value;
    }
    // Seconds are rounded to three decimals, so 0.0004 falls to 0.000s and 0.0006 rises to 0.001s.
    // Unlike rows, they get no thousands comma, as 1234.5 shows.
    const std::vector<std::pair<double, std::string>> seconds = {
        {0.0, "0.000s"}, {0.0004, "0.000s"}, {0.0006, "0.001s"}, {12.3456, "12.346s"}, {1234.5, "1234.500s"}};
    for (const auto& [value, text] : seconds) {
        EXPECT_EQ(PhysicalAtomProfiler::secondsText(value), text) << value;
    }
}

TEST(PhysicalAtomProfilerMerge, AddsEveryColumnPerStageAndLeavesTheOtherProfilerUnchanged) {
    NamedAtom scan("SCAN");
    NamedAtom sink("SINK");
    PhysicalAtomProfiler first;
    PhysicalAtomProfiler second;
    first.addProfile(scan.getId(), amounts(0.5, 0.0, 0.25, 10));
    second.addProfile(scan.getId(), amounts(0.25, 1.0, 0.5, 20));
    second.addProfile(sink.getId(), amounts(0.0, 2.0, 0.0, 3));

    // Starting from an empty profiler covers both paths of append: the first call has to create
    // the entry for scan, the second adds to it (0.5 + 0.25 = 0.75 seconds, 10 + 20 = 30 rows) and
    // creates the one for sink.
    PhysicalAtomProfiler merged;
    merged.append(first);
    merged.append(second);
    const PhysicalAtomProfile* scanProfile = merged.getProfile(scan.getId());
    ASSERT_NE(scanProfile, nullptr);
    EXPECT_DOUBLE_EQ(scanProfile->time, 0.75);
    EXPECT_DOUBLE_EQ(scanProfile->finalizeTime, 1.0);
    EXPECT_DOUBLE_EQ(scanProfile->combineTime, 0.75);
    EXPECT_EQ(scanProfile->rows, 30u);
    ASSERT_NE(merged.getProfile(sink.getId()), nullptr);
    EXPECT_EQ(merged.getProfile(sink.getId())->rows, 3u);
    EXPECT_EQ(merged.getEntryCount(), 2u);
    EXPECT_DOUBLE_EQ(second.getProfile(scan.getId())->time, 0.25);
    EXPECT_EQ(second.getEntryCount(), 2u);
}

TEST(PhysicalAtomProfilerMerge, MergedProfileOutlivesItsStagesUnderTheirNames) {
    PhysicalAtomProfiler merged;
    {
        // The stage and the task's profiler both die at the end of this block, so the merged
        // profiler has to keep the name and the figures on its own. The 4 rows come from the
        // chunk's count.
        NamedAtom gone("PHYSICAL_GONE");
        PhysicalAtomProfiler task;
        DataChunk chunk;
        chunk.count = 4;
        task.startPhysicalAtom(gone);
        task.endPhysicalAtom(chunk);
        merged.append(task);
    }
    // A stage made after the first one died may reuse its address but never its entry.
    NamedAtom fresh("PHYSICAL_FRESH");
    EXPECT_EQ(merged.getProfile(fresh.getId()), nullptr);
    std::vector<std::string> lines = linesOf(merged.toString());
    ASSERT_EQ(lines.size(), 7u);
    // The search starts at byte 3 to skip the row's opening bar, which is three bytes long, and so
    // finds the bar that closes the name column.
    EXPECT_EQ(lines[3].substr(0, lines[3].find("│", 3)), "│ PHYSICAL_GONE                     ");
    EXPECT_NE(lines[3].find("│             4 │"), std::string::npos) << lines[3];
}

TEST(PhysicalAtomProfilerTiming, EndCallsFillTheColumnOfTheirKindForTheLatestStartedStage) {
    NamedAtom source("SOURCE");
    NamedAtom sink("SINK");
    PhysicalAtomProfiler profiler;
    DataChunk empty;
    DataChunk threeRows;
    threeRows.count = 3;

    profiler.startPhysicalAtom(source);
    profiler.endPhysicalAtom(empty);
    ASSERT_NE(profiler.getProfile(source.getId()), nullptr) << "a 0-row end call makes the entry";
    EXPECT_EQ(profiler.getProfile(source.getId())->rows, 0u);

    profiler.startPhysicalAtom(source);
    profiler.endPhysicalAtom(threeRows);
    profiler.startPhysicalAtom(sink);
    profiler.endPhysicalAtomFinalize();
    // A start without an end records nothing; the next start replaces it.
    profiler.startPhysicalAtom(source);
    profiler.startPhysicalAtom(sink);
    profiler.endPhysicalAtomCombine();
    // A second end without a new start adds nothing.
    profiler.endPhysicalAtom(threeRows);

    // Read after the last recording call, so the checks do not depend on an entry keeping its
    // address while others are added.
    const PhysicalAtomProfile* sourceProfile = profiler.getProfile(source.getId());
    const PhysicalAtomProfile* sinkProfile = profiler.getProfile(sink.getId());
    ASSERT_NE(sinkProfile, nullptr);
    EXPECT_EQ(sourceProfile->rows, 3u);
    EXPECT_EQ(sourceProfile->finalizeTime, 0.0);
    EXPECT_EQ(sourceProfile->combineTime, 0.0);
    // The unpaired end call above passed three rows while sink was the latest stage started, so
    // rows counted by mistake would show up here.
    EXPECT_EQ(sinkProfile->rows, 0u);
    EXPECT_EQ(sinkProfile->time, 0.0);
    EXPECT_EQ(sinkProfile->name, "SINK");
}

TEST(PhysicalAtomProfilerTiming, FinalizeOnlyStageShowsUnderFinalizeAndCountsInTheTotal) {
    NamedAtom sink("SINK");
    PhysicalAtomProfiler profiler;
    profiler.addProfile(sink.getId(), amounts(0.0, 1.25, 0.0, 0));
    std::vector<std::string> lines = linesOf(profiler.toString({&sink}));
    EXPECT_EQ(lines[3], "│ SINK                              │             0 │    0.000s │    1.250s │    0.000s │");
    EXPECT_EQ(lines[5], "│ Total CPU time: 1.250s                                                                │");
}

} // namespace
