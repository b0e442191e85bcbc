// The home report: what in a loaded home is costly, as JSON for the dashboard and as text for
// the logs folder. Stand-in until the report is built: no problems are found, and both forms
// hold only the load time.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "core/home_world.h"
#include "core/hsl_scene.h"
#include "core/world_json.h"

struct HomeProblem {
    int32_t level = 0;  // 0 note, higher is worse
    std::string what;
};

struct HomeReport {
    double loadSec = 0;
    std::vector<HomeProblem> problems;

    // `text` as a JSON string, quotes included: quotes and backslashes escaped, bytes below 0x20
    // dropped, every other byte copied (the statistics file quotes its strings the same way).
    static std::string q(const std::string& text) { return world_detail::q(text); }

    // The highest problem level, 0 without problems.
    int32_t highestLevel() const {
        int32_t level = 0;
        for (const HomeProblem& p : problems) level = p.level > level ? p.level : level;
        return level;
    }
    std::string json() const {
        char buf[64];
        std::snprintf(buf, sizeof buf, "{\"loadSec\":%.3f,\"problems\":[]}\n", loadSec);
        return buf;
    }
    std::string text() const {
        char buf[64];
        std::snprintf(buf, sizeof buf, "load %.2f s\nnothing to look at\n", loadSec);
        return buf;
    }
};

// The report of a loaded scene with its walk world (stand-in: an empty report).
inline HomeReport makeHomeReport(const HslScene&, const HomeWorld&) { return HomeReport(); }
