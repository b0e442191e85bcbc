// What the panel shows of the runtime's own reports: "stats.json" (its live statistics,
// rewritten every 2 s) and "report.json" (the environment it shows), both in the data root
// and both replaced whole by their writer. The readers are stateless: each call reads afresh.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct DebugInfo {
    struct Problem {
        int32_t level = 0;
        std::string what;
        bool operator==(const Problem&) const = default;
    };
    std::vector<std::string> nowLines;     // up to three lines on the runtime's state
    std::vector<std::string> costlyLines;  // one per costly mesh
    std::string report;                    // the environment's summary; empty for none
    std::vector<Problem> problems;
    bool operator==(const DebugInfo&) const = default;
};

// The runtime's statistics and report as the Debug tab shows them. The files are outside
// input (any bytes); a missing, unreadable or malformed file leaves its members empty, and
// statistics that break part-way are dropped while the report is still read. Never fails.
DebugInfo readDebugInfo();

// The one-line statistics summary of the Settings tab; empty when "stats.json" is missing,
// malformed or has no "gpuMs". Never fails.
std::string statsLine();
