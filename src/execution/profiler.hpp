#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace zelkor {

class DataChunk;
class PhysicalAtom;

// What one stage cost within one task, or summed over tasks.
struct PhysicalAtomProfile {
    // Shown in the table; copied from the stage when the entry is made, so a profile outlives its stages.
    std::string name;
    double time = 0.0;         // seconds in getData, execute, sink (and combine where a stage ends it as a call)
    double finalizeTime = 0.0; // seconds
    double combineTime = 0.0;  // seconds
    uint64_t rows = 0;
};

// Per-task timing of the stages: each stage brackets its own calls with a start and an end call.
// Entries are keyed by the stage's id, never its address, because merged profiles outlive the pipelines of
// earlier passes and a new stage may reuse a freed address.
class PhysicalAtomProfiler {
public:
    using Clock = std::chrono::steady_clock;

    // A disabled profiler reads no clock and records nothing: most evaluations never show a profile, and two
    // clock reads and a map look-up per stage call are most of what a one-row pass costs.
    explicit PhysicalAtomProfiler(bool enabled = true) : enabled(enabled) {}
    bool isEnabled() const { return enabled; }

    void startPhysicalAtom(const PhysicalAtom& atom);
    void endPhysicalAtom();
    // Also counts the chunk's rows: the chunk a source produced, an operator's output, a sink's input.
    void endPhysicalAtom(const DataChunk& chunk);
    void endPhysicalAtomFinalize();
    void endPhysicalAtomCombine();

    // Adds every entry of other into the entry for the same stage; other is unchanged.
    void append(const PhysicalAtomProfiler& other);
    // Adds the given amounts to the stage's entry, creating it when absent.
    void addProfile(uint64_t stageId, const PhysicalAtomProfile& amounts);

    // The box table for the listed stages, in list order; stages without an entry show zeros.
    std::string toString(const std::vector<PhysicalAtom*>& atoms) const;
    // The table over every entry, in the order the stages were created.
    std::string toString() const;

    // Null when the stage has no entry.
    const PhysicalAtomProfile* getProfile(uint64_t stageId) const;
    uint64_t getEntryCount() const { return entries.size(); }

    // The cell texts of the table.
    static std::string rowsText(uint64_t rows);
    static std::string secondsText(double seconds);
    static std::string formatTable(const std::vector<PhysicalAtomProfile>& lines);

private:
    // Ends the current timing; null when no start call is pending.
    PhysicalAtomProfile* endTiming(double& elapsed);

    const PhysicalAtom* currentAtom = nullptr;
    Clock::time_point startTime;
    Clock::time_point endTime;
    bool ended = true;
    bool enabled = true;
    std::unordered_map<uint64_t, PhysicalAtomProfile> entries;
};

} // namespace zelkor
