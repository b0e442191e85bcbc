// The scene bake: what it writes, checked against the test writer's layout and through the
// baked scene reader.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "bake/scene_bake.h"
#include "bake/tests/baked_fixture.h"
#include "bake/unbake.h"
#include "core/scene_fog.h"
#include "shadertex/ktx1.h"
#include "shadertex/tests/tex_test_util.h"
#include "shadertex/texcache.h"
#include "testing/baked_scene_writer.h"
#include "testing/env_guard.h"
#include "testing/test_files.h"
#include "walk/walk_grid.h"

namespace {

namespace fs = std::filesystem;
using testing_support::EnvGuard;
using testing_support::TempDir;

// fullScene with nothing left for the bake to change: no programs to prepare, mesh colliders
// already thinned, a walk grid text of its own, textures too small for levels.
HslScene settledScene() {
    HslScene s = bakedtest::fullScene();
    s.programs.clear();
    // Marks the colliders as already thinned, which is what makes the bake write them with the
    // indices they have.
    for (WorldCollider& c : s.world.colliders) c.simplified = 1;
    s.world.walkGrid = "scene grid";
    return s;
}

// A failed bake is reported with its message, but the test goes on with whatever bytes there are.
std::vector<uint8_t> bakeOk(const HslScene& s, const BakeOptions* o = nullptr) {
    std::vector<uint8_t> out;
    std::string error;
    EXPECT_TRUE(bakeScene(s, out, error, o)) << error;
    return out;
}

HslScene unbake(const std::vector<uint8_t>& bytes) {
    HslScene s;
    std::string error;
    EXPECT_TRUE(unbakeScene(bytes.data(), bytes.size(), s, error)) << error;
    return s;
}

// A flat grid of (n + 1)^2 vertices 1 cm apart, 2 n^2 triangles, trimmed to `tris`.
WorldCollider fineCollider(uint32_t n, size_t tris) {
    // With n = 32 there are 33 x 33 = 1089 vertices and 2048 triangles before the cut.
    WorldCollider c;
    c.name = "fine";
    c.kind = WorldCollider::kTriangleMesh;
    for (uint32_t z = 0; z <= n; ++z)
        for (uint32_t x = 0; x <= n; ++x) {
            c.positions.push_back(float(x) * 0.01f);
            c.positions.push_back(0.5f);
            c.positions.push_back(float(z) * 0.01f);
        }
    for (uint32_t z = 0; z < n; ++z)
        for (uint32_t x = 0; x < n; ++x) {
            // a and b are neighbours in one row, d and e lie below them in the next. For n = 32
            // the first cell has a = 0, b = 1, d = 33 and e = 34.
            const uint32_t a = z * (n + 1) + x, b = a + 1, d = a + n + 1, e = d + 1;
            c.indices.insert(c.indices.end(), {a, d, b, b, d, e});
        }
    // Cuts off the end of the list. The count asked for must not exceed 2 n^2, since resize would
    // otherwise add triangles of zeros.
    c.indices.resize(tris * 3);
    return c;
}

// A 10 m floor quad the walk builder can stand on.
MeshData floorMesh() {
    MeshData m;
    m.name = "floor";
    m.positions = {-5, 0, -5, 5, 0, -5, 5, 0, 5, -5, 0, 5};
    // Both triangles are wound so that their normals point up, along +y.
    m.indices = {0, 2, 1, 0, 3, 2};
    m.vertexCount = 4;
    m.indexCount = 6;
    return m;
}

TEST(SceneBake, SettledSceneIsTheStreamTheReaderReads) {
    HslScene s = settledScene();
    bakedtest::Extras x;
    x.fog.set = 1;
    x.fog.color[2] = 0.5f;
    x.fog.density = 0.02f;
    {
        std::lock_guard<std::mutex> lock(g_sceneFogMutex);
        // The bake takes the fog from this global and not from the scene, so it must match the fog
        // handed to the test writer.
        g_sceneFog = x.fog;
    }
    // The writer gets the walk grid text apart from the scene; it must be the text settledScene
    // put there for the streams to agree byte for byte.
    x.walkGrid = "scene grid";
    // No saver: the animation stream is a zero count (four zero bytes).
    EXPECT_EQ(bakeOk(s), bakedtest::writeScene(s, x));
    {
        std::lock_guard<std::mutex> lock(g_sceneFogMutex);
        // The fog is shared by the whole process, so it goes back to its default before other
        // tests bake.
        g_sceneFog = SceneFog();
    }
}

TEST(SceneBake, AnimationThatCannotBeStoredWritesNothing) {
    struct Case {
        const char* what;
        bool player, saver;
        const char* message;
    } cases[] = {
        {"player without saver", true, false, "this home's animation can't be stored"},
        {"stream that does not rebuild", true, true, "this home's animation couldn't be stored"},
    };
    for (const Case& c : cases) {
        HslScene s = settledScene();
        if (c.player) s.player = [](float, std::vector<MeshData>&) {};
        // Three bytes that no animation can be rebuilt from: the bake has to try the stream before
        // it accepts it.
        if (c.saver) s.saver = [](std::vector<uint8_t>& v) { v = {1, 2, 3}; };
        // Bytes already in the output must survive a refusal, so the caller never gets half a
        // scene.
        std::vector<uint8_t> out = {9, 9};
        std::string error;
        EXPECT_FALSE(bakeScene(s, out, error, nullptr)) << c.what;
        EXPECT_EQ(error, c.message) << c.what;
        EXPECT_EQ(out, (std::vector<uint8_t>{9, 9})) << c.what;
    }
}

// Each case changes a settled scene, its options or a visibility result, bakes it, reads it back
// and compares that with the scene as it was given.
TEST(SceneBake, OptionsAndWorld) {
    struct Case {
        const char* what;
        std::function<void(HslScene&, BakeOptions&, VisibilityResult&)> setup;
        std::function<void(const HslScene& in, const HslScene& out)> check;
    };
    const Case cases[] = {
        {"a visibility result one flag short is ignored",
         [](HslScene& s, BakeOptions& o, VisibilityResult& v) {
             // Two flags for three meshes: the whole result is ignored, even the list for mesh 1
             // that could be used.
             v.replaced = {0, 1};
             v.keptIndices = {{}, {0, 1, 2}};
             o.vis = &v;
         },
         [](const HslScene& in, const HslScene& out) {
             EXPECT_EQ(out.meshes[1].indices, in.meshes[1].indices);
             EXPECT_EQ(out.world.colliders[1].indices, in.world.colliders[1].indices);
         }},
        {"a replaced mesh is written with its kept list; its collider keeps its own",
         [](HslScene& s, BakeOptions& o, VisibilityResult& v) {
             // Mesh 1 keeps one of its two triangles. Collider 1 was made equal to that mesh but
             // must keep both, as leaving out unseen triangles must not open holes in what one can
             // touch.
             v.replaced = {0, 1, 0};
             v.keptIndices = {{}, {0, 1, 2}, {}};
             o.vis = &v;
         },
         [](const HslScene& in, const HslScene& out) {
             EXPECT_EQ(out.meshes[1].indices, (std::vector<uint32_t>{0, 1, 2}));
             EXPECT_EQ(out.meshes[1].indexCount, 3u);
             EXPECT_EQ(out.meshes[0].indices, in.meshes[0].indices);
             EXPECT_EQ(out.world.colliders[1].indices, in.world.colliders[1].indices);
         }},
        {"the options' walk grid text wins",
         [](HslScene&, BakeOptions& o, VisibilityResult&) { o.walkGrid = "options grid"; },
         [](const HslScene&, const HslScene& out) {
             EXPECT_EQ(out.world.walkGrid, "options grid");
         }},
        {"empty options text: the scene's", [](HslScene&, BakeOptions&, VisibilityResult&) {},
         [](const HslScene&, const HslScene& out) { EXPECT_EQ(out.world.walkGrid, "scene grid"); }},
        {"neither: one is baked",
         [](HslScene& s, BakeOptions&, VisibilityResult&) {
             // With both texts empty the bake has to build a grid itself, and the added floor
             // gives it somewhere to stand.
             s.world.walkGrid.clear();
             s.world.gravity.clear();
             s.meshes.push_back(floorMesh());
             // Keeps one source entry for each mesh.
             s.meshSource.push_back(0);
         },
         [](const HslScene&, const HslScene& out) {
             const auto grid = decodeWalkGrid(out.world.walkGrid);
             ASSERT_TRUE(grid);
             // The floor measures 10 x 10 = 100 square metres; half of that leaves room for what
             // the builder trims.
             EXPECT_GT(grid->area, 50.0f);
         }},
        {"mesh colliders of 1000 and 1001 triangles; a non-finite matrix counts as unscaled",
         [](HslScene& s, BakeOptions&, VisibilityResult&) {
             // 1000 triangles are the most that stay untouched. From 1001 on a collider is
             // thinned, also when its matrix holds an infinity or a NaN.
             s.world.colliders.push_back(fineCollider(32, 1000));
             s.world.colliders.push_back(fineCollider(32, 1001));
             WorldCollider inf = fineCollider(32, 1001);
             inf.world[0] = std::numeric_limits<float>::infinity();
             s.world.colliders.push_back(inf);
             WorldCollider nan = fineCollider(32, 1001);
             nan.world[5] = std::numeric_limits<float>::quiet_NaN();
             s.world.colliders.push_back(nan);
         },
         [](const HslScene&, const HslScene& out) {
             const auto& c = out.world.colliders;
             // Three colliders from the fixture and the four added ones.
             ASSERT_EQ(c.size(), 7u);
             EXPECT_EQ(c[3].indices.size(), 3000u);
             for (size_t i : {4, 5, 6}) {
                 EXPECT_GT(c[i].indices.size(), 0u) << i;
                 // 3003 / 4 is 750 in whole numbers, so less than a quarter of the indices may be
                 // left, but not none.
                 EXPECT_LT(c[i].indices.size(), 3003u / 4) << i;
             }
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HslScene s = settledScene();
        BakeOptions o;
        VisibilityResult v;
        c.setup(s, o, v);
        // Copied after the setup, so the checks see the changed input, and before the bake, so a
        // write into the given scene would show.
        const HslScene before = s;
        const HslScene out = unbake(bakeOk(s, &o));
        ASSERT_EQ(out.meshes.size(), s.meshes.size());
        c.check(before, out);
        // The given scene is never changed.
        EXPECT_EQ(s.world.colliders.size(), before.world.colliders.size());
        for (size_t i = 0; i < s.world.colliders.size(); ++i)
            EXPECT_EQ(s.world.colliders[i].indices, before.world.colliders[i].indices);
    }
}

TEST(SceneBake, ProgramOfMesh) {
    HslScene s;
    ShaderProgramSrc p;
    s.programs["Env/Stone.surface/main"] = p;
    s.programs["b/My_SkyBox_Day"] = p;
    s.programs["c/skybox_night"] = p;
    MeshData sky;
    sky.sky = 1;
    sky.program = "missing";
    MeshData plain;
    plain.program = "missing";
    MeshData found;
    found.program = "Env/Stone.surface/main";
    // A sky mesh whose own program is missing falls back to one with "skybox" in its name in any
    // letter case. Two programs qualify here, and the one under "b/" is taken.
    EXPECT_EQ(scenebake_detail::programOf(s, sky), "b/My_SkyBox_Day");
    // Without the sky flag a missing program gives an empty name and no fallback.
    EXPECT_EQ(scenebake_detail::programOf(s, plain), "");
    EXPECT_EQ(scenebake_detail::programOf(s, found), "Env/Stone.surface/main");
    EXPECT_EQ(scenebake_detail::programOf(HslScene(), sky), "");
}

TEST(SceneBake, StartPosePlan) {
    const HslScene s = settledScene();
    {
        // Same positions: no copy, yet the posed record is the one written.
        std::vector<std::pair<int32_t, MeshData>> posed = {{1, s.meshes[1]}, {7, s.meshes[0]}};
        // Only the colour differs, so the positions alone decide whether the scene gets copied.
        posed[0].second.colorFactor[0] = 0.5f;
        scenebake_detail::Plan plan;
        scenebake_detail::planScene(s, posed, plan);
        EXPECT_EQ(plan.baked, &s);
        // The pose for mesh 7 is past the three meshes and must be passed over.
        ASSERT_EQ(plan.records.size(), 3u);
        EXPECT_EQ(plan.records[0], &s.meshes[0]);
        // The record points into posed, so posed has to live as long as the plan is used.
        EXPECT_EQ(plan.records[1], &posed[0].second);
        EXPECT_TRUE(plan.copy.meshes.empty());
    }
    {
        std::vector<std::pair<int32_t, MeshData>> posed = {{2, s.meshes[2]}};
        posed[0].second.positions[0] += 1;
        // Saved before the call, so the check doesn't depend on what planScene leaves in posed.
        const std::vector<float> moved = posed[0].second.positions;
        scenebake_detail::Plan plan;
        scenebake_detail::planScene(s, posed, plan);
        EXPECT_EQ(plan.baked, &plan.copy);
        EXPECT_EQ(plan.copy.meshes[2].positions, moved);
        // The records now point into the plan's own copy, so a copied plan would still point into
        // the first one.
        EXPECT_EQ(plan.records[2], &plan.copy.meshes[2]);
        EXPECT_NE(s.meshes[2].positions, moved);
    }
}

// A scene of one drawn mesh a texture.
HslScene texturedScene(const std::vector<std::shared_ptr<const TexSource>>& textures) {
    HslScene s;
    // A grid text of its own saves the bake from building one for meshes without geometry.
    s.world.walkGrid = "grid";
    for (const auto& t : textures) {
        MeshData m;
        m.name = "m";
        m.baseColorSource = t;
        s.meshes.push_back(m);
        s.meshSource.push_back(0);
    }
    return s;
}

std::shared_ptr<const TexSource> ldrTexture(uint32_t side) {
    auto t = std::make_shared<TexSource>();
    t->width = t->height = side;
    t->blockWidth = t->blockHeight = 8;
    t->levels = 1;
    // Real ASTC data, not filler bytes, because the bake has to decode it to make the smaller
    // levels.
    t->data =
        textest::encodeLdr(textest::picture(side, side), side, side, 8, 8, ASTCENC_PRE_FASTEST);
    return t;
}

// The yokohama cube map's level 0, six faces.
std::shared_ptr<const TexSource> cubeTexture() {
    const fs::path p = testing_support::sharedDir() /
                       "testdata/ktx-software/tests/testimages/cubemap_yokohama_astc_8x8_unorm.ktx";
    const std::vector<uint8_t> f = testing_support::readFile(p);
    ktx1::Header h;
    // Returns null when the file can't be read as a six-face KTX, and the caller then leaves the
    // cube case out.
    if (!ktx1::readHeader(f.data(), f.size(), h) || h.faces != 6) return nullptr;
    const uint64_t at = h.firstLevel();
    if (at + 4 > f.size()) return nullptr;
    // In KTX 1 the size before a cube map's level counts one face, hence the factor six below.
    const uint32_t face = bytes::rd32(f.data() + at);
    // Widened to 64 bits before multiplying, so a huge face size can't wrap round and pass the
    // test.
    if (at + 4 + uint64_t(face) * 6 > f.size()) return nullptr;
    auto t = std::make_shared<TexSource>();
    t->width = h.width;
    t->height = h.height;
    t->blockWidth = t->blockHeight = 8;
    t->levels = 1;
    t->layers = 6;
    t->data.assign(f.begin() + long(at + 4), f.begin() + long(at + 4 + uint64_t(face) * 6));
    return t;
}

// Gives each test a cache directory of its own, so the counts of cached files and cache hits start
// from zero.
class SceneBakeLevels : public ::testing::Test {
protected:
    TempDir cache{"orvel-bake-cache"};
    EnvGuard guard{"ORVEL_TEX_CACHE"};
    void SetUp() override { setenv("ORVEL_TEX_CACHE", cache.path.c_str(), 1); }

    std::vector<fs::path> cacheFiles(const char* ext) {
        std::vector<fs::path> out;
        for (const fs::path& p : testing_support::filesIn(cache.path))
            if (p.extension() == ext) out.push_back(p);
        return out;
    }
};

TEST_F(SceneBakeLevels, WhichTexturesGetLevels) {
    if (std::getenv("OH_NO_BAKE_MIPS")) GTEST_SKIP() << "levels are off in this process";
    auto hdr = std::make_shared<TexSource>(*ldrTexture(512));
    // The same picture as the first texture but flagged HDR, so the flag alone keeps it from
    // getting levels.
    hdr->hdr = 1;
    std::vector<std::shared_ptr<const TexSource>> list = {ldrTexture(512), ldrTexture(256), hdr};
    const auto cube = cubeTexture();
    if (cube) list.push_back(cube);
    HslScene s = texturedScene(list);
    // One object used by three meshes stands once in the table and is counted once.
    s.meshes[0].normalSource = list[0];
    s.meshes[1].ormSource = list[0];
    testing::internal::CaptureStderr();
    const HslScene out = unbake(bakeOk(s));
    const std::string log = testing::internal::GetCapturedStderr();
    // Of the list only the plain 512 texture is counted: the 256 one, the HDR one and the cube map
    // stay as they are.
    EXPECT_NE(log.find("[bake] gave 1 textures their smaller levels (0 from the cache)"),
              std::string::npos)
        << log;
    const auto& a = out.meshes[0].baseColorSource;
    ASSERT_TRUE(a);
    // Halving 512 down to 1 gives ten levels: 512, 256 and so on to 1.
    EXPECT_EQ(a->levels, 10u);
    // Compares pointers: the reader must hand the same object to every slot that shared it.
    EXPECT_EQ(out.meshes[0].normalSource, a);
    EXPECT_EQ(out.meshes[1].ormSource, a);
    for (size_t i = 1; i < list.size(); ++i) {
        ASSERT_TRUE(out.meshes[i].baseColorSource) << i;
        EXPECT_EQ(out.meshes[i].baseColorSource->data, list[i]->data) << i;
        EXPECT_EQ(out.meshes[i].baseColorSource->levels, 1u) << i;
    }
    // The skip stands last, so the other textures are checked even without the cube map.
    if (!cube) GTEST_SKIP() << "the shared ktx-software cube map is absent: cube case not run";
}

TEST_F(SceneBakeLevels, SecondBakeTakesTheCachedChain) {
    if (std::getenv("OH_NO_BAKE_MIPS")) GTEST_SKIP() << "levels are off in this process";
    const HslScene s = texturedScene({ldrTexture(512)});
    // This bake fills the empty cache that the second one reads; a cached chain must give the same
    // bytes as a fresh one.
    const std::vector<uint8_t> first = bakeOk(s);
    testing::internal::CaptureStderr();
    const std::vector<uint8_t> second = bakeOk(s);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("(1 from the cache)"), std::string::npos) << log;
    EXPECT_EQ(first, second);
}

TEST_F(SceneBakeLevels, EqualTexturesAtOnceLeaveOneFile) {
    if (std::getenv("OH_NO_BAKE_MIPS")) GTEST_SKIP() << "levels are off in this process";
    const auto a = ldrTexture(512);
    // Equal content in two objects, so the bake can't merge them by pointer and both lead to the
    // same cache file.
    const auto b = std::make_shared<const TexSource>(*a);  // equal, another object
    const HslScene out = unbake(bakeOk(texturedScene({a, b})));
    // A leftover .part file would mean that a cache write was not finished.
    EXPECT_EQ(cacheFiles(".part").size(), 0u);
    ASSERT_EQ(cacheFiles(".otxm").size(), 1u);
    // Looks the chain up by the source texture, as a later bake would, and compares it with what
    // each mesh got.
    const auto cached = texcache::load(*a);
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->data, out.meshes[0].baseColorSource->data);
    EXPECT_EQ(cached->data, out.meshes[1].baseColorSource->data);
}

// Run by the next test in a child process with OH_NO_BAKE_MIPS set.
TEST_F(SceneBakeLevels, ChildWithoutLevels) {
    // Skipped in a normal run, where the variable set by the parent test is absent.
    if (!std::getenv("ORVEL_BAKE_CHILD")) GTEST_SKIP() << "run from NoBakeMipsInAChild";
    const auto a = ldrTexture(512);
    const HslScene out = unbake(bakeOk(texturedScene({a})));
    ASSERT_TRUE(out.meshes[0].baseColorSource);
    EXPECT_EQ(out.meshes[0].baseColorSource->data, a->data);
    // With levels off the bake must not write to the cache either.
    EXPECT_EQ(cacheFiles(".otxm").size(), 0u);
}

TEST(SceneBakeSwitch, NoBakeMipsInAChild) {
    // Everything the child needs is made before the fork.
    std::vector<std::string> env = {"OH_NO_BAKE_MIPS=1", "ORVEL_BAKE_CHILD=1"};
    // The inherited variables follow the two switches. Nothing in this process's own environment
    // changes, so the other tests keep their levels.
    for (char** e = environ; *e; ++e) env.push_back(*e);
    std::vector<char*> envp;
    // Done once env is complete: a later push_back could move the strings and leave these pointers
    // dangling.
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char name[] = "scene_bake_test";
    char filter[] = "--gtest_filter=SceneBakeLevels.ChildWithoutLevels";
    char* argv[] = {name, filter, nullptr};
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Runs this same test binary again, limited by the filter to the one child test.
        execve("/proc/self/exe", argv, envp.data());
        // Reached only when execve fails. _exit ends the child at once, without running the
        // parent's exit handlers or the remaining tests a second time.
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit status, so that is checked before the status is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
