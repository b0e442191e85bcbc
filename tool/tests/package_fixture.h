// Small packages and homes for the settings and tune tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "import/tests/home_apk.h"
#include "package/zip_io.h"
#include "tool/tests/tool_run.h"

namespace toolfixture {

// The entry names of a package, in order; empty when it cannot be opened.
inline std::vector<std::string> entries(const std::filesystem::path& package) {
    std::vector<std::string> out;
    zipio::Reader a;
    std::string err;
    if (!zipio::openFile(a, package.string(), err)) return out;
    for (uint64_t i = 0; i < zipio::entryCount(a); ++i) {
        zipio::Entry e;
        if (zipio::entryAt(a, i, e)) out.push_back(e.name);
    }
    return out;
}

// Writes a synthetic one-mesh HSL home APK at `path` (a scratch file beside it is used).
inline void oneMeshApk(const std::filesystem::path& path) {
    homeapk::Home h;
    const uint64_t mesh = h.mesh("m/a.mesh");
    h.top = h.doc("space.hstf",
                  homeapk::document({homeapk::entity("e", "A", {homeapk::meshComponent(mesh)})}));
    const std::filesystem::path scratch = path.string() + ".scene.tmp";
    EXPECT_TRUE(homeapk::writeApk(path, h.sceneZip(scratch), "com.example.w"));
    std::filesystem::remove(scratch);
}

// A package made by pack (no visibility bake) from a one-mesh home; its path.
inline std::string packedHome(const std::filesystem::path& package) {
    const std::filesystem::path apk = package.string() + ".home.apk";
    oneMeshApk(apk);
    const ToolRun r = runTool({"pack", package.string(), "--no-optimize", apk.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return package.string();
}

}  // namespace toolfixture
