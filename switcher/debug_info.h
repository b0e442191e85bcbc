// What the panel shows of the runtime's own reports ("stats.json", "report.json"). The
// readers here give empty results for now; the panel draws nothing for an empty record.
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

// The runtime's statistics and report as the Debug tab shows them. Never fails.
DebugInfo readDebugInfo();

// The one-line statistics summary of the Settings tab; empty when there is nothing to show.
std::string statsLine();
