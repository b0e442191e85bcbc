// What many entities cost: a home of 150,000 entities naming one small mesh (a document of
// 54 MB), loaded under a counting allocator (a global allocation seam of this test program).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "import/hsl_scene.h"
#include "import/tests/home_apk.h"
#include "testing/counted_new.h"
#include "testing/test_files.h"

namespace {

constexpr int kEntities = 150000;
constexpr int kRow = 400;               // entities a row of the grid they stand on
constexpr size_t kSceneExtra = 1024;    // bytes an entity beside its mesh record, in the scene
constexpr size_t kWorkingBytes = 1024;  // bytes an entity the load holds above the scene

using countednew::peakOver;

homeapk::Home manyEntities(int count) {
    homeapk::Home h;
    h.level = zipio::Level::Default;
    const uint64_t mesh = h.mesh("m/tri.mesh");
    std::vector<std::string> entities;
    entities.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
        std::string id = "e", name = "E";
        id += std::to_string(i);
        name += std::to_string(i);
        entities.push_back(homeapk::entity(id, name,
                                           {homeapk::position(float(i % kRow), 0, float(i / kRow)),
                                            homeapk::meshComponent(mesh)}));
    }
    h.top = h.doc("space.hstf", homeapk::document(entities));
    return h;
}

TEST(EntityMemory, ManyEntitiesNamingOneMeshCostLittleEach) {
    testing_support::TempDir dir("import-entity-memory");
    const auto apk = dir / "many.apk";
    {
        const homeapk::Home h = manyEntities(kEntities);
        ASSERT_TRUE(homeapk::writeApk(apk, h.sceneZip(dir / "scene.zip"), "com.example.many"));
    }
    const size_t before = countednew::live.load();
    HslScene scene;
    std::string error;
    bool ok = false;
    const size_t peak = peakOver([&] { ok = loadHslScene({apk.string()}, scene, error); });
    ASSERT_TRUE(ok) << error;
    ASSERT_EQ(scene.meshes.size(), size_t(kEntities));
    const size_t kept = countednew::live.load() - before;
    std::printf("peak %zu bytes an entity, the scene %zu (sizeof(MeshData) %zu)\n",
                peak / kEntities, kept / kEntities, sizeof(MeshData));
    // Each entity is one mesh record in the scene, with its name, components and small
    // geometry; the load itself holds little more than that at any time (no tree of the whole
    // document, no second list of records while they move into the scene).
    EXPECT_LT(kept, kEntities * (sizeof(MeshData) + kSceneExtra));
    EXPECT_LT(peak - kept, kEntities * kWorkingBytes);
}

}  // namespace
