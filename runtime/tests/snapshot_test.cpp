// orvel-home --snapshot as a child process on lavapipe: pictures of models made here with
// known colours and of real public models, checked where the model is; exit statuses, and the
// picture file written whole or not at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "gltf/tests/gltf_fixture.h"
#include "import/hsl_scene.h"
#include "import/hsl_textures.h"
#include "import/tests/hsl_fixture.h"
#include "runtime/home_select.h"
#include "runtime/tests/home_run.h"
#include "stb_image.h"
#include "stb_image_write.h"
#include "testing/test_files.h"
#include "testing/zip_fixture.h"

namespace {

using namespace homerun;

constexpr uint32_t kSize = 96;

struct Rgb {
    double r = 0, g = 0, b = 0;
};

struct Picture {
    int status = -1;
    std::vector<uint8_t> rgb;  // kSize x kSize x 3 when written
    std::string log;

    const uint8_t* at(int x, int y) const { return &rgb[(size_t(y) * kSize + size_t(x)) * 3]; }
    // Mean colour and count of the pixels that are not background black.
    Rgb modelMean(size_t& count) const {
        Rgb m;
        count = 0;
        for (size_t i = 0; i + 2 < rgb.size(); i += 3) {
            if (rgb[i] + rgb[i + 1] + rgb[i + 2] < 8) continue;
            m.r += rgb[i], m.g += rgb[i + 1], m.b += rgb[i + 2];
            ++count;
        }
        if (count) m.r /= double(count), m.g /= double(count), m.b /= double(count);
        return m;
    }
};

// Runs the snapshot of `homes` into `out`; reads the picture back when one was written.
Picture snapshot(HomeRun& r, const fs::path& out, const std::vector<std::string>& homes,
                 const std::string& cam = "", const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"--snapshot", out.string(), "--size",
                                     std::to_string(kSize)};
    if (!cam.empty()) args.insert(args.end(), {"--cam", cam});
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), homes.begin(), homes.end());
    r.env["XDG_CACHE_HOME"] = (r.dir / "cache").string();
    Picture p;
    p.status = r.run(args);
    p.log = readText(r.dir / "stderr.txt");
    const std::string text = fs::exists(out) ? readText(out) : "";
    const std::string header = "P6\n" + std::to_string(kSize) + " " + std::to_string(kSize) +
                               "\n255\n";
    if (text.size() == header.size() + size_t(kSize) * kSize * 3 && text.rfind(header, 0) == 0)
        p.rgb.assign(text.begin() + long(header.size()), text.end());
    return p;
}

// A camera in front of the loaded model (looking along -z at the middle of its box), so that
// the box fills about half the picture.
std::string cameraFacing(const std::vector<std::string>& homes) {
    HslScene scene;
    std::string error;
    EXPECT_TRUE(loadHslScene(homes, scene, error)) << error;
    float lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f};
    for (const MeshData& m : scene.meshes) {
        float w[16];
        meshPlacement(m, w);
        for (size_t i = 0; i + 2 < m.positions.size(); i += 3) {
            const float* p = &m.positions[i];
            for (int a = 0; a < 3; ++a) {
                const float v = w[a] * p[0] + w[4 + a] * p[1] + w[8 + a] * p[2] + w[12 + a];
                lo[a] = std::min(lo[a], v);
                hi[a] = std::max(hi[a], v);
            }
        }
    }
    const float extent = std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
    char cam[128];
    std::snprintf(cam, sizeof cam, "%g,%g,%g,0,0", (lo[0] + hi[0]) / 2, (lo[1] + hi[1]) / 2,
                  hi[2] + extent * 1.1f);
    return cam;
}

// The mean colour of an image file.
Rgb imageMean(const fs::path& path) {
    int w = 0, h = 0, n = 0;
    uint8_t* px = stbi_load(path.c_str(), &w, &h, &n, 3);
    Rgb m;
    if (!px) return m;
    for (int i = 0; i < w * h; ++i) m.r += px[3 * i], m.g += px[3 * i + 1], m.b += px[3 * i + 2];
    stbi_image_free(px);
    m.r /= double(w * h), m.g /= double(w * h), m.b /= double(w * h);
    return m;
}

void expectNear(const Rgb& got, const Rgb& want, double tolerance, const std::string& what) {
    EXPECT_NEAR(got.r, want.r, tolerance) << what;
    EXPECT_NEAR(got.g, want.g, tolerance) << what;
    EXPECT_NEAR(got.b, want.b, tolerance) << what;
}

fs::path testdata(const std::string& rel) {
    return fs::path(testing_support::sharedDir()) / "testdata" / rel;
}

// Two quads side by side at z = -2 in front of the default viewpoint (eyes at 1.6 m): the left
// one textured with a constant-colour PNG, the right one with a plain diffuse colour.
void writeColourModel(const fs::path& dir) {
    const uint8_t texel[3] = {200, 60, 30};
    std::vector<uint8_t> png(4 * 4 * 3);
    for (size_t i = 0; i < png.size(); ++i) png[i] = texel[i % 3];
    ASSERT_TRUE(stbi_write_png((dir / "orange.png").c_str(), 4, 4, 3, png.data(), 12));
    writeFile(dir / "quads.mtl",
              "newmtl Tex\nKd 1 1 1\nmap_Kd orange.png\n"
              "newmtl Plain\nKd 0.1 0.3 0.8\n");
    writeFile(dir / "quads.obj",
              "mtllib quads.mtl\n"
              "v -1.6 0.8 -2\nv -0.2 0.8 -2\nv -0.2 2.4 -2\nv -1.6 2.4 -2\n"
              "v 0.2 0.8 -2\nv 1.6 0.8 -2\nv 1.6 2.4 -2\nv 0.2 2.4 -2\n"
              "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\nvn 0 0 1\n"
              "o Left\nusemtl Tex\nf 1/1/1 2/2/1 3/3/1\nf 1/1/1 3/3/1 4/4/1\n"
              "o Right\nusemtl Plain\nf 5/1/1 6/2/1 7/3/1\nf 5/1/1 7/3/1 8/4/1\n");
}

TEST(SnapshotRun, KnownColoursWhereTheModelIs) {
    HomeRun r;
    writeColourModel(r.dir.path);
    const Picture p = snapshot(r, r.dir / "quads.ppm", {(r.dir / "quads.obj").string()});
    ASSERT_EQ(p.status, 0) << p.log;
    ASSERT_FALSE(p.rgb.empty()) << p.log;
    HomeRun::expectNoValidation();
    EXPECT_TRUE(has(p.log, "[orvel-home] wrote " + (r.dir / "quads.ppm").string() + "\n"))
        << p.log;
    // Centres of the two quads, a corner of the picture (nothing there) and the gap between.
    const int left = int(kSize) * 30 / 100, right = int(kSize) * 70 / 100, mid = int(kSize) / 2;
    const uint8_t* l = p.at(left, mid);
    const uint8_t* rt = p.at(right, mid);
    // The texel as stored, and the diffuse colour 0.1, 0.3, 0.8 encoded as sRGB.
    expectNear({double(l[0]), double(l[1]), double(l[2])}, {200, 60, 30}, 3, "textured quad");
    expectNear({double(rt[0]), double(rt[1]), double(rt[2])}, {89, 149, 231}, 3, "plain quad");
    const uint8_t* corner = p.at(2, 2);
    EXPECT_EQ(corner[0] + corner[1] + corner[2], 0);
    const uint8_t* gap = p.at(mid, mid);
    EXPECT_EQ(gap[0] + gap[1] + gap[2], 0);
    EXPECT_FALSE(fs::exists(r.dir / "quads.ppm.part"));
}

// A synthetic HSL home of three 1 m quads side by side at z = -2 in front of the default
// viewpoint, each with a MATL material naming the same shader container (the built-in
// programs' SPIR-V as its stages, which sample "baseColorTex" and "lightmapTex"). The left
// material binds a constant-colour texture under the shader's sampler name, the middle one a
// constant-colour texture found by its path's role, the right one a texture the home lacks.
std::string writeHslHome(const fs::path& dir) {
    homeapk::Home h;
    const uint64_t shader =
        h.add("s/plain.surface/shader", hslfix::shader(true, false), hslfix::kShaderTarget);
    const uint64_t named = h.add("t/left.png", hslfix::solidTexture(8, 8, 220, 40, 20),
                                 hslfix::kTextureTarget);
    const uint64_t byRole = h.add("t/middle_basecolor.png",
                                  hslfix::solidTexture(8, 8, 30, 180, 60), hslfix::kTextureTarget);
    constexpr uint64_t kAbsentTexture = 0xDEAD;
    const uint64_t matNamed =
        h.add("m/left.material/mat", hslfix::material(shader, {{nameHash("baseColorTex"), named}}),
              hslfix::kMaterialTarget);
    const uint64_t matRole = h.add("m/middle.material/mat", hslfix::material(shader, {{0, byRole}}),
                                   hslfix::kMaterialTarget);
    const uint64_t matAbsent =
        h.add("m/right.material/mat", hslfix::material(shader, {{0, kAbsentTexture}}),
              hslfix::kMaterialTarget);
    const uint64_t quad = h.mesh("m/quad.mesh", homeapk::meshRecord({-0.5f, -0.5f, 0, 0.5f, -0.5f, 0,
                                                                      0.5f, 0.5f, 0, -0.5f, 0.5f, 0},
                                                                     {0, 1, 2, 0, 2, 3}));
    auto quadAt = [&](const std::string& id, float x, uint64_t material) {
        const std::string materials = homeapk::component(
            "horizon::platform_api::MaterialPlatformComponent",
            R"({"materials":[)" + homeapk::ref(material, hslfix::kMaterialTarget) + "]}");
        return homeapk::entity(id, id, {homeapk::position(x, 1.6f, -2), homeapk::meshComponent(quad),
                                        materials});
    };
    h.top = h.doc("space.hstf", homeapk::document({quadAt("Left", -1.2f, matNamed),
                                                   quadAt("Middle", 0, matRole),
                                                   quadAt("Right", 1.2f, matAbsent)}));
    const fs::path apk = dir / "home.apk";
    EXPECT_TRUE(homeapk::writeApk(apk, h.sceneZip(dir / "scene.tmp")));
    return apk.string();
}

TEST(SnapshotRun, HslHomeShowsItsMaterialsColours) {
    HomeRun r;
    const std::string apk = writeHslHome(r.dir.path);
    const Picture p = snapshot(r, r.dir / "home.ppm", {apk});
    ASSERT_EQ(p.status, 0) << p.log;
    ASSERT_FALSE(p.rgb.empty()) << p.log;
    HomeRun::expectNoValidation();
    EXPECT_FALSE(has(p.log, "[render] skip ")) << p.log;
    // Quad centres at x = -1.2, 0 and 1.2 m of a 4 m wide view at 2 m.
    const int mid = int(kSize) / 2, left = int(kSize) * 20 / 100, right = int(kSize) * 80 / 100;
    struct Spot {
        const char* what;
        int x;
        Rgb want;
    };
    // The decoded texels as stored (sRGB in, sRGB out); the home's untextured colour.
    const Spot spots[] = {{"texture by sampler name", left, {220, 40, 20}},
                          {"texture by role", mid, {30, 180, 60}},
                          {"missing texture", right, {15, 15, 25}}};
    for (const Spot& s : spots) {
        const uint8_t* px = p.at(s.x, mid);
        expectNear({double(px[0]), double(px[1]), double(px[2])}, s.want, 3, s.what);
    }
    // Between the quads and above them: nothing.
    for (const auto& [x, y] : {std::pair{int(kSize) * 35 / 100, mid}, std::pair{mid, 2}}) {
        const uint8_t* px = p.at(x, y);
        EXPECT_EQ(px[0] + px[1] + px[2], 0) << x << "," << y;
    }
}

// A glTF home (.ovrscene) of one quad in front of the default viewpoint, a white texture under
// a red base colour factor: the picture's centre is red (the factor reaches the drawn colour).
TEST(SnapshotRun, GltfHomeShowsItsColourFactor) {
    HomeRun r;
    gltftest::Gltf g;
    const std::string json =
        gltftest::texturedQuadDoc(g, -0.8f, 0.8f, 0.8f, 2.4f, -2, "[1,0,0,1]", "home.bin");
    const uint8_t white[4] = {255, 255, 255, 255};
    const fs::path apk = r.dir / "gltf.apk";
    ztest::writeOvrsceneApk(apk, {{"home.gltf", testing_support::Bytes(json.begin(), json.end())},
                                  {"home.bin", g.bin},
                                  {"image.png", gltftest::png(4, 4, white)}});
    const Picture p = snapshot(r, r.dir / "gltf.ppm", {apk.string()});
    ASSERT_EQ(p.status, 0) << p.log;
    ASSERT_FALSE(p.rgb.empty()) << p.log;
    HomeRun::expectNoValidation();
    const int mid = int(kSize) / 2;
    const uint8_t* px = p.at(mid, mid);
    expectNear({double(px[0]), double(px[1]), double(px[2])}, {255, 0, 0}, 3, "centre");
}

TEST(SnapshotRun, PublicModelsShowTheirTextures) {
    const fs::path box = testdata("assimp/test/models/glTF2/BoxTextured-glTF/BoxTextured.gltf");
    if (!fs::exists(box)) GTEST_SKIP() << "no shared test data at " << box;
    struct Case {
        const char* model;
        const char* texture;  // its main texture, for the mean colour
        double tolerance;
    };
    const Case cases[] = {
        {"assimp/test/models/glTF2/BoxTextured-glTF/BoxTextured.gltf",
         "assimp/test/models/glTF2/BoxTextured-glTF/CesiumLogoFlat.png", 40},
        {"ufbx/data/blender_293_textures_7400_binary.fbx",
         "ufbx/data/textures/checkerboard_diffuse.png", 40},
        {"assimp/test/models/OBJ/spider.obj", "assimp/test/models/OBJ/SpiderTex.jpg", 60},
    };
    for (const Case& c : cases) {
        HomeRun r;
        const std::string model = testdata(c.model).string();
        const Picture p = snapshot(r, r.dir / "model.ppm", {model}, cameraFacing({model}));
        ASSERT_EQ(p.status, 0) << c.model << "\n" << p.log;
        ASSERT_FALSE(p.rgb.empty()) << c.model;
        size_t covered = 0;
        const Rgb mean = p.modelMean(covered);
        const Rgb want = imageMean(testdata(c.texture));
        std::printf("%s: %zu pixels, mean %.0f %.0f %.0f, texture %.0f %.0f %.0f\n", c.model,
                    covered, mean.r, mean.g, mean.b, want.r, want.g, want.b);
        EXPECT_GT(covered, size_t(kSize) * kSize / 100) << c.model;
        expectNear(mean, want, c.tolerance, c.model);
    }
    HomeRun::expectNoValidation();
}

TEST(SnapshotRun, BinaryAndTextGltfGiveTheSamePicture) {
    const fs::path glb =
        testdata("assimp/test/models/glTF2/BoxTextured-glTF-Binary/BoxTextured.glb");
    const fs::path gltf = testdata("assimp/test/models/glTF2/BoxTextured-glTF/BoxTextured.gltf");
    if (!fs::exists(glb) || !fs::exists(gltf)) GTEST_SKIP() << "no shared test data";
    HomeRun r;
    const std::string cam = cameraFacing({gltf.string()});
    const Picture a = snapshot(r, r.dir / "a.ppm", {glb.string()}, cam);
    const Picture b = snapshot(r, r.dir / "b.ppm", {gltf.string()}, cam);
    ASSERT_EQ(a.status, 0) << a.log;
    ASSERT_EQ(b.status, 0) << b.log;
    ASSERT_FALSE(a.rgb.empty());
    EXPECT_TRUE(a.rgb == b.rgb);
    size_t covered = 0;
    a.modelMean(covered);
    EXPECT_GT(covered, size_t(kSize) * kSize / 20);
}

TEST(SnapshotRun, ArenaViewThatStalledTheDriverFinishes) {
    // A public arena map and the one view of it that kept lavapipe busy for minutes: one of
    // its triangles has no area. The bound of the frame's wait (the tests' longer one) is far
    // above what the frame takes once that triangle is left out.
    const fs::path arena = testdata("godot-demo-projects/3d/global_illumination/zdm2.glb");
    if (!fs::exists(arena)) GTEST_SKIP() << "no shared test data at " << arena;
    HomeRun r;
    r.env["XDG_CACHE_HOME"] = (r.dir / "cache").string();
    const fs::path out = r.dir / "arena.ppm";
    const int status = r.run({"--snapshot", out.string(), "--size", "512", "--cam",
                              "0,1.6,0,0,-15", arena.string()});
    const std::string log = readText(r.dir / "stderr.txt");
    EXPECT_EQ(status, 0) << log;
    EXPECT_TRUE(fs::exists(out));
    EXPECT_TRUE(has(log, "triangles of no area left out")) << log;
    EXPECT_FALSE(has(log, "did not finish")) << log;
    HomeRun::expectNoValidation();
}

TEST(SnapshotRun, FailuresExitWithOneAndKeepTheOldPicture) {
    HomeRun r;
    writeColourModel(r.dir.path);
    const fs::path out = r.dir / "thumb.ppm";
    writeFile(out, "old picture");
    writeFile(r.dir / "empty.obj", "# nothing\n");
    struct Case {
        const char* what;
        std::vector<std::string> homes;
        fs::path out;
        const char* line;  // expected in the log, or null
    };
    const Case cases[] = {
        {"missing home", {(r.dir / "missing.obj").string()}, out, "[orvel-home] "},
        {"nothing to draw", {(r.dir / "empty.obj").string()}, out, "[orvel-home] "},
        {"no such folder", {(r.dir / "quads.obj").string()}, r.dir / "no" / "thumb.ppm",
         "[orvel-home] can't write "},
    };
    for (const Case& c : cases) {
        const Picture p = snapshot(r, c.out, c.homes);
        EXPECT_EQ(p.status, 1) << c.what << "\n" << p.log;
        EXPECT_TRUE(has(p.log, c.line)) << c.what << "\n" << p.log;
        EXPECT_EQ(readText(out), "old picture") << c.what;
        EXPECT_FALSE(fs::exists(c.out.string() + ".part")) << c.what;
    }
    // Without a home the command is a usage error.
    const Picture usage = snapshot(r, out, {});
    EXPECT_EQ(usage.status, 2);
    EXPECT_TRUE(has(usage.log, "usage: orvel-home --snapshot out.ppm")) << usage.log;
    // With warm-up frames the picture still comes, after their progress lines.
    r.env["OH_FRAMES"] = "2";
    const Picture warm = snapshot(r, out, {(r.dir / "quads.obj").string()});
    EXPECT_EQ(warm.status, 0) << warm.log;
    EXPECT_TRUE(has(warm.log, "[orvel-home] frame 0: ")) << warm.log;
    EXPECT_FALSE(warm.rgb.empty());
    HomeRun::expectNoValidation();
}

}  // namespace
