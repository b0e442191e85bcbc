// The headset's processor and GPU temperature sensors, found once from the Linux thermal
// interface and read on demand by the runtime's thermal governor.
#pragma once

#include <string>
#include <vector>

struct ThermalSensors {
    // Temperature files of the chosen zones, in the order the zones were listed. Filled by
    // the constructor and not changed afterwards.
    std::vector<std::string> files;

    // Chooses the "thermal_zone*" entries of `root` whose type line begins with "gpuss" or
    // "cpu"; zones whose type cannot be read are skipped. Never fails: `files` stays empty
    // when `root` cannot be listed or no zone fits. Programs use the default root; tests
    // pass a fake tree.
    explicit ThermalSensors(const std::string& root = "/sys/class/thermal");

    // The highest temperature of the chosen zones in degrees Celsius (each file holds
    // millidegrees and is opened anew on every call); files that cannot be opened or read
    // are skipped. Never below 0: 0 when nothing can be read or all readings are negative.
    // Safe to call from any thread.
    float hottest() const;
};
