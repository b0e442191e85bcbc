// Synthetic homes of a chosen size for the runtime's tests and benchmark: an OBJ model of bumpy
// grid objects of 968 triangles each, in rows in front of the default viewpoint, packed alone
// into an environment package.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "package/oenv_writer.h"

namespace gridhome {

constexpr int kGridSide = 23;  // vertices a side: 22 * 22 * 2 triangles
constexpr int kTrianglesPerObject = (kGridSide - 1) * (kGridSide - 1) * 2;
constexpr int kObjectsPerRow = 20;
constexpr float kCell = 0.05f, kSpacing = 1.2f;

// Writes `objects` grid objects as OBJ text at `path`, in rows in front of the default
// viewpoint or, with `behind`, in the same rows behind it (out of view); false when it cannot
// be written.
inline bool writeGridObj(const std::filesystem::path& path, int objects, bool behind = false) {
    std::string text;
    char line[96];
    int base = 1;
    for (int o = 0; o < objects; ++o) {
        text += "o Grid" + std::to_string(o) + "\n";
        const float ox = float(o % kObjectsPerRow) * kSpacing - 12;
        const float ahead = float(o / kObjectsPerRow) * kSpacing + 2;
        const float oz = behind ? ahead : -ahead;  // a grid runs from oz to oz + 1.1 m
        for (int y = 0; y < kGridSide; ++y)
            for (int x = 0; x < kGridSide; ++x) {
                std::snprintf(line, sizeof line, "v %.3f %.3f %.3f\n", ox + float(x) * kCell,
                              float((x * 7 + y * 13 + o) % 17) * 0.01f, oz + float(y) * kCell);
                text += line;
            }
        for (int y = 0; y + 1 < kGridSide; ++y)
            for (int x = 0; x + 1 < kGridSide; ++x) {
                const int a = base + y * kGridSide + x, b = a + 1, c = a + kGridSide, d = c + 1;
                std::snprintf(line, sizeof line, "f %d %d %d\nf %d %d %d\n", a, c, b, b, c, d);
                text += line;
            }
        base += kGridSide * kGridSide;
    }
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok;
}

// Writes a package at `oenv` holding one grid model of `objects` objects (objects x 968
// triangles), behind the viewpoint with `behind`; false with `error` set when it cannot be
// written.
inline bool writeGridPackage(const std::filesystem::path& oenv, int objects, std::string& error,
                             bool behind = false) {
    const std::filesystem::path obj = oenv.string() + ".src.obj";
    if (!writeGridObj(obj, objects, behind)) {
        error = "can't write " + obj.string();
        return false;
    }
    OenvManifest m;
    m.name = "Grid";
    m.models = {"grid.obj"};
    OenvMember member;
    member.name = "grid.obj";
    member.file = obj.string();
    const bool ok = oenvWrite(oenv.string(), m, {member}, error, {});
    std::error_code ec;
    std::filesystem::remove(obj, ec);
    return ok;
}

}  // namespace gridhome
