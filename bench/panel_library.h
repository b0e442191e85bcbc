// The scratch library of the panel benchmarks: a data root under `work` (HOME points there)
// with `cards` environments named home0.apk ... and a w x h gradient thumbnail for each.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "switcher/env_library.h"

inline std::filesystem::path makePanelLibrary(const std::filesystem::path& work, int cards, int w,
                                              int h) {
    const std::filesystem::path root = work / "orvel-home", envs = root / "envs";
    std::filesystem::create_directories(envs / ".thumbs");
    setenv("HOME", work.c_str(), 1);
    unsetenv("ORVEL_HOME_ROOT");
    unsetenv("ORVEL_HOME_ENVS");
    for (int i = 0; i < cards; ++i) {
        const std::string file = "home" + std::to_string(i) + ".apk";
        std::ofstream(envs / file) << "x";
        char head[32];
        std::snprintf(head, sizeof head, "P6\n%d %d\n255\n", w, h);
        std::string ppm = head;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                ppm += char(x * 255 / w);
                ppm += char(y * 255 / h);
                ppm += char((x ^ y) + i * 20);
            }
        std::ofstream(thumbPath(file + "\n"), std::ios::binary) << ppm;
    }
    return root;
}
