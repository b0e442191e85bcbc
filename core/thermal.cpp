/*
 * Picks the sensor files once in the constructor and keeps just their paths, so a later call to
 * hottest only has to open and parse one small file per chosen zone.
 */
#include "core/thermal.h"

#include <dirent.h>
#include <fstream>
#include <string>

namespace {

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

ThermalSensors::ThermalSensors(const std::string& root) {
    DIR* d = opendir(root.c_str());
    if (!d) return;
    while (const dirent* e = readdir(d)) {
        const std::string entry = e->d_name;
        if (!startsWith(entry, "thermal_zone")) continue;
        const std::string dir = root + "/" + entry;
        std::ifstream typeFile(dir + "/type");
        std::string type;
        if (!typeFile || !std::getline(typeFile, type)) continue;
        // Only the beginning of the type is compared, so numbered names such as "cpu-0-1" or
        // "gpuss-2" fit too.
        if (startsWith(type, "gpuss") || startsWith(type, "cpu")) files.push_back(dir + "/temp");
    }
    closedir(d);
}

float ThermalSensors::hottest() const {
    float best = 0;
    for (const std::string& path : files) {
        std::ifstream f(path);
        long long milli = 0;
        if (!(f >> milli)) continue;
        // Millidegrees to degrees: 45500 becomes 45.5.
        const float c = static_cast<float>(milli) / 1000.0f;
        if (c > best) best = c;
    }
    return best;
}
