/*
 * Builds fake thermal folders and checks which zones ThermalSensors picks and what hottest()
 * reports. The constructor chooses the files from folder names and "type" texts; hottest() then
 * reads those files on each call and turns thousandths of a degree into degrees, so 61500 becomes
 * 61.5.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/thermal.h"
#include "testing/test_files.h"

namespace {

namespace fs = std::filesystem;

using testing_support::TempDir;

// One entry of a fake thermal folder; null fields leave the file out.
struct Entry {
    const char* name;
    const char* type;
    const char* temp;
};

std::string makeTree(const TempDir& t, const std::vector<Entry>& entries) {
    for (const Entry& e : entries) {
        fs::create_directories(t.path / e.name);
        // The stream is a temporary that closes at the end of the statement, so the text is in the
        // file before any sensor reads it.
        if (e.type) std::ofstream(t.path / e.name / "type") << e.type;
        if (e.temp) std::ofstream(t.path / e.name / "temp") << e.temp;
    }
    return t.path.string();
}

// Takes a copy and sorts it, since directory listings come in no fixed order.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(ThermalSensors, ChoosesProcessorAndGpuZonesByTypePrefix) {
    TempDir t;
    ASSERT_FALSE(t.path.empty());
    const std::string root = makeTree(
        t,
        {
            {"thermal_zone0", "cpu-0-1\n", "45000\n"},
            {"thermal_zone1", "gpuss-0\n", "61500\n"},
            {"thermal_zone2", "cpuss-1\n", nullptr},  // chosen, but its temperature is unreadable
            {"thermal_zone3", "battery\n", "90000\n"},
            {"thermal_zone4", "skin-therm\n", "80000\n"},
            {"thermal_zone5", nullptr, "99000\n"},  // no type: skipped
            {"thermal_zone6", "xo-therm-cpu\n", "99000\n"},
            {"thermal_zone7", "gpuss-1\n", "garbage\n"},  // chosen, unreadable value
            {"cooling_device0", "cpu\n", "99000\n"},      // not a zone
            {"thermalzone9", "cpu\n", "99000\n"},
        });
    const ThermalSensors s(root);
    // Zone 2 is listed although it has no temp file yet: the type alone decides. Zone 6 has "cpu"
    // in its type but not at the start, so it stays out.
    EXPECT_EQ(sorted(s.files),
              sorted({root + "/thermal_zone0/temp", root + "/thermal_zone1/temp",
                      root + "/thermal_zone2/temp", root + "/thermal_zone7/temp"}));
    // Zone 1 wins over 45.0 from zone 0. The higher readings of 80000 to 99000 belong to entries
    // that were not chosen.
    EXPECT_FLOAT_EQ(s.hottest(), 61.5f);

    // Each call reads the files anew.
    std::ofstream(t.path / "thermal_zone2/temp") << "70250\n";
    // The file was created after the sensors were built, and its path was already in the list.
    EXPECT_FLOAT_EQ(s.hottest(), 70.25f);
}

TEST(ThermalSensors, NothingReadableOrAllBelowZeroGivesZero) {
    TempDir t;
    ASSERT_FALSE(t.path.empty());

    // A folder that does not exist gives an empty list, not an exception.
    const ThermalSensors missing((t.path / "none").string());
    EXPECT_TRUE(missing.files.empty());
    EXPECT_EQ(missing.hottest(), 0.0f);

    const std::string root = makeTree(t, {
                                             {"thermal_zone0", "cpu-0\n", "-5000\n"},
                                             {"thermal_zone1", "gpuss-0\n", "-250\n"},
                                         });
    const ThermalSensors cold(root);
    EXPECT_EQ(cold.files.size(), 2u);
    // Both zones are readable at -5 and -0.25 degrees, yet the result does not go under 0. A
    // caller therefore cannot tell a cold reading from no reading.
    EXPECT_EQ(cold.hottest(), 0.0f);

    TempDir other;
    ASSERT_FALSE(other.path.empty());
    const std::string empty = makeTree(other, {{"thermal_zone0", "battery\n", "30000\n"}});
    const ThermalSensors none(empty);
    EXPECT_TRUE(none.files.empty());
    EXPECT_EQ(none.hottest(), 0.0f);
}

}  // namespace
