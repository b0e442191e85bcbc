// Real models from the shared sample files, read by the model importer, as walk-grid input:
// ordinary homes and odd triangle soups (the OBJ edge-case files) build a grid that encodes and reads
// back unchanged, the same on one thread and on eight; the fuzzed FBX files are refused by the
// importer or build some grid.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "gltf/model_import.h"
#include "testing/test_files.h"
#include "walk/walk_build.h"
#include "walk/walk_sources.h"

namespace {

namespace fs = std::filesystem;

// Every model file under `dir` (one level), sorted.
std::vector<fs::path> modelsIn(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.is_regular_file() && isModelPath(e.path().string())) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

// The walk sources of imported meshes (placed by their world matrices) and one site: the
// middle of their placed bounds, at its lowest height.
void sourcesOf(const std::vector<MeshData>& meshes, std::vector<WalkSource>& sources,
               std::vector<WalkSite>& sites) {
    float lo[3], hi[3];
    std::fill(lo, lo + 3, std::numeric_limits<float>::infinity());
    std::fill(hi, hi + 3, -std::numeric_limits<float>::infinity());
    for (size_t m = 0; m < meshes.size(); ++m) {
        const MeshData& md = meshes[m];
        WalkSource s;
        s.positions = md.positions.data();
        s.vertexCount = md.positions.size() / 3;
        s.indices = md.indices.data();
        s.indexCount = md.indices.size() / 3 * 3;
        meshMatrix(md, s.transform);
        s.id = int32_t(m);
        s.bounds = 1;
        sources.push_back(s);
        const float* w = s.transform;
        for (size_t i = 0; i + 3 <= md.positions.size(); i += 3) {
            const float x = md.positions[i], y = md.positions[i + 1], z = md.positions[i + 2];
            for (int a = 0; a < 3; ++a) {
                const float v = w[a] * x + w[4 + a] * y + w[8 + a] * z + w[12 + a];
                lo[a] = std::min(lo[a], v);
                hi[a] = std::max(hi[a], v);
            }
        }
    }
    if (lo[0] <= hi[0]) sites.push_back({(lo[0] + hi[0]) / 2, lo[1], (lo[2] + hi[2]) / 2});
}

TEST(WalkGridModels, ImportedModelsBuildGridsThatReadBack) {
    const fs::path shared = testing_support::sharedDir();
    if (shared.empty()) GTEST_SKIP() << "../shared is absent: no shared sample models";
    const fs::path models = shared / "testdata";
    std::vector<fs::path> files = {
        models / "assimp/test/models/OBJ/spider.obj",
        models / "ufbx/data/blender_279_sausage_7400_binary.fbx",
    };
    for (const fs::path& f : modelsIn(models / "ufbx/data/fuzz")) files.push_back(f);
    for (const fs::path& f : modelsIn(models / "assimp/test/models/OBJ")) files.push_back(f);
    size_t built = 0;
    for (const fs::path& f : files) {
        std::vector<MeshData> meshes;
        std::vector<std::string> side;
        std::string error;
        if (!importModel(f.string(), meshes, side, error)) continue;  // its own one-line error
        std::vector<WalkSource> sources;
        std::vector<WalkSite> sites;
        sourcesOf(meshes, sources, sites);
        const WalkParams params;
        const auto one = walkgrid_detail::buildWalkGrid(sources, sites, params, nullptr, nullptr, 1);
        const auto eight =
            walkgrid_detail::buildWalkGrid(sources, sites, params, nullptr, nullptr, 8);
        ASSERT_TRUE(one && eight) << f;
        const std::string text = encodeWalkGrid(*one);
        EXPECT_EQ(text, encodeWalkGrid(*eight)) << f;
        if (!text.empty()) {
            const auto back = decodeWalkGrid(text);
            ASSERT_TRUE(back) << f;
            EXPECT_EQ(encodeWalkGrid(*back), text) << f;
        }
        ++built;
    }
    EXPECT_GE(built, 2u);
}

}  // namespace
