// The offline snapshot's body on synthetic homes, in-process: a rigged mesh moved by the
// animation time, the debug views, hidden kinds, the cost listing, the guide and the world
// overlay switches, and the hand poses of the test guide.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "anim/rend_rig.h"
#include "anim/tests/rig_blobs.h"
#include "render/debug_colours.h"
#include "render/tests/gpu_test_main.h"
#include "render/tests/spirv_fixture.h"
#include "runtime/snapshot.h"
#include "testing/env_guard.h"
#include "testing/test_files.h"

namespace {

using gpu_test::GpuTest;
using testing_support::EnvGuard;
using testing_support::TempDir;

constexpr uint32_t kSize = 32;

// One joint at the origin whose clip turns it a quarter about +Y over one second (two frames
// a second apart), and a green quad it drives, 3 m in front of a camera at the origin.
HslScene riggedHome() {
    HslScene s;
    gpu_test::addFixtureProgram(s, "skinflat", "frame_skinned.vert", "frame.frag");

    MeshData m;
    m.name = "rigged quad";
    m.program = "skinflat";
    m.positions = {-0.5f, 1.1f, -3, 0.5f, 1.1f, -3, -0.5f, 2.1f, -3, 0.5f, 2.1f, -3};
    m.vertexCount = 4;
    m.indices = {0, 1, 2, 1, 3, 2};
    m.hasSkinData = 1;
    m.skinned = 1;
    const float green[4] = {0, 1, 0, 1};
    std::memcpy(m.color, green, sizeof green);
    s.meshes.push_back(m);

    rigtest::Joint root;
    root.name = "root";
    const rigtest::Bytes skel = rigtest::skelCounted({root});
    HslAnimGroup g;
    EXPECT_TRUE(parseRendSkel(skel.data(), skel.size(), g.skeleton));
    const float s45 = std::sqrt(0.5f);
    g.clip.joints = 1;
    g.clip.frames = 2;
    g.clip.rate = 1;
    g.clip.tracks = {1, 0, 0, 0, s45, 0, s45, 0};  // w, x, y, z per frame
    g.meshes = {0};
    s.animGroups.push_back(g);
    s.sources = {"synthetic"};
    s.meshSource = {0};
    return s;
}

// One snapshot of `scene` with the given variables set (others of this test unset): the
// centre pixel, the status and what was logged.
struct Shot {
    int status = -1;
    uint8_t rgb[3] = {0, 0, 0};
    std::vector<uint8_t> picture;  // RGB rows
    std::string log;
};

const char* const kSwitches[] = {"OH_ANIM_T",     "OH_FRAMES",      "OH_DEBUG_VIEW",
                                 "OH_DEBUG_HIDE", "OH_DEBUG_WORLD", "OH_TEST_GUIDE",
                                 "OH_GUIDE_AIM",  "OH_GUIDE_LEFT",  "OH_GUIDE_T"};

Shot snapshot(HslScene scene, const std::vector<std::pair<const char*, const char*>>& vars) {
    TempDir dir("orvel-snapshot-scene");
    std::vector<std::unique_ptr<EnvGuard>> keep;
    for (const char* name : kSwitches) {
        keep.push_back(std::make_unique<EnvGuard>(name));
        unsetenv(name);
    }
    for (const auto& [name, value] : vars) setenv(name, value, 1);
    // The walk world's cache stays inside the test's folder.
    EnvGuard keepCache("XDG_CACHE_HOME");
    setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    float cam[5] = {0, 1.6f, 0, 0, 0};
    const std::string out = (dir / "shot.ppm").string();
    const std::string logPath = (dir / "stderr.txt").string();
    Shot shot;
    // What the snapshot logs goes to a file for the length of the call.
    std::fflush(stderr);
    const int saved = dup(2);
    FILE* log = std::fopen(logPath.c_str(), "w");
    dup2(fileno(log), 2);
    shot.status = snapshotScene(out, scene, (dir / "home").string(), cam, kSize, false);
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::fclose(log);
    shot.log = testing_support::readText(logPath);
    const std::vector<uint8_t> ppm = testing_support::readFile(out);
    const size_t header =
        ("P6\n" + std::to_string(kSize) + " " + std::to_string(kSize) + "\n255\n").size();
    const size_t centre = header + (size_t(kSize / 2) * kSize + kSize / 2) * 3;
    EXPECT_GT(ppm.size(), centre + 2);
    if (ppm.size() > centre + 2) std::memcpy(shot.rgb, &ppm[centre], 3);
    if (ppm.size() > header) shot.picture.assign(ppm.begin() + long(header), ppm.end());
    return shot;
}

int centreGreen(const char* t) { return snapshot(riggedHome(), {{"OH_ANIM_T", t}}).rgb[1]; }

int srgb(float linear) {
    const float c = std::clamp(linear, 0.0f, 1.0f);
    const float e = c <= 0.0031308f ? 12.92f * c : 1.055f * std::pow(c, 1 / 2.4f) - 0.055f;
    return int(std::lround(e * 255.0f));
}

class RigSnapshot : public GpuTest {};

TEST_F(RigSnapshot, ClipTimeMovesTheRiggedMesh) {
    // At 0 s the joint is unturned: the quad is straight ahead. At 1 s it has turned a
    // quarter and the quad stands beside the camera, out of the 90-degree view.
    EXPECT_EQ(centreGreen("0"), 255);
    EXPECT_EQ(centreGreen("1"), 0);
    // Half way the quad has turned 45 degrees: still out of the centre.
    EXPECT_EQ(centreGreen("0.5"), 0);
}

// A red quad 3 m ahead of the snapshot camera, with the frame tests' flat program.
HslScene flatHome() {
    HslScene s;
    gpu_test::addFixtureProgram(s, "flat", "frame.vert", "frame.frag");
    MeshData m;
    m.name = "red wall";
    m.program = "flat";
    m.positions = {-1, 0.6f, -3, 1, 0.6f, -3, -1, 2.6f, -3, 1, 2.6f, -3};
    m.vertexCount = 4;
    m.indices = {0, 1, 2, 1, 3, 2};
    const float red[4] = {1, 0, 0, 1};
    std::memcpy(m.color, red, sizeof red);
    s.meshes.push_back(m);
    s.sources = {"synthetic"};
    s.meshSource = {0};
    return s;
}

class SnapshotSwitches : public GpuTest {};

TEST_F(SnapshotSwitches, DebugViewAndHiddenKinds) {
    const Shot plain = snapshot(flatHome(), {});
    ASSERT_EQ(plain.status, 0);
    EXPECT_EQ(plain.rgb[0], 255);
    // View 2: the wall in its identity colour, shaded as a face turned to the viewer.
    const Shot identity = snapshot(flatHome(), {{"OH_DEBUG_VIEW", "2"}});
    ASSERT_EQ(identity.status, 0);
    float c[4];
    render::meshIdColour(0, 1, c);
    const float shade = 0.42f + 0.58f * 0.399004f;
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(identity.rgb[k], srgb(c[k] * shade), 2) << k;
    EXPECT_NE(identity.log.find("[render] debug view 2"), std::string::npos);
    // Hiding plain meshes leaves view 2's own clear colour.
    const Shot hidden = snapshot(flatHome(), {{"OH_DEBUG_VIEW", "2"}, {"OH_DEBUG_HIDE", "16"}});
    EXPECT_NEAR(hidden.rgb[0], srgb(0.03f), 2);
    EXPECT_NEAR(hidden.rgb[2], srgb(0.035f), 2);
}

// Each debug view gives a picture, and none is the plain scene's.
TEST_F(SnapshotSwitches, EveryDebugViewDrawsItsOwnPicture) {
    const Shot plain = snapshot(flatHome(), {});
    ASSERT_EQ(plain.status, 0);
    for (const char* view : {"1", "2", "3", "4"}) {
        const Shot shot = snapshot(flatHome(), {{"OH_DEBUG_VIEW", view}});
        SCOPED_TRACE(view);
        ASSERT_EQ(shot.status, 0);
        // The wireframe covers only the edges: compare whole pictures.
        ASSERT_EQ(shot.picture.size(), plain.picture.size());
        EXPECT_NE(shot.picture, plain.picture);
    }
}

TEST_F(SnapshotSwitches, CostViewListsTheMeasuredMeshes) {
    const Shot cost = snapshot(flatHome(), {{"OH_DEBUG_VIEW", "3"}});
    ASSERT_EQ(cost.status, 0);
    const size_t at = cost.log.find("[orvel-home]   ");
    ASSERT_NE(at, std::string::npos) << cost.log;
    const std::string line = cost.log.substr(at, cost.log.find('\n', at) - at);
    float ms = -1;
    char name[64] = {};
    ASSERT_EQ(std::sscanf(line.c_str(), "[orvel-home]   %f ms  %63[^\n]", &ms, name), 2) << line;
    EXPECT_GT(ms, 0.0f);
    EXPECT_STREQ(name, "red wall");
}

TEST_F(SnapshotSwitches, GuideAndWorldOverlayAreReported) {
    const Shot guide = snapshot(flatHome(), {{"OH_TEST_GUIDE", "1"}, {"OH_DEBUG_WORLD", "1"}});
    ASSERT_EQ(guide.status, 0);
    EXPECT_NE(guide.log.find("[orvel-home] guide: arc "), std::string::npos) << guide.log;
    EXPECT_NE(guide.log.find("[orvel-home] debug world overlay: "), std::string::npos);
}

// With the spawn the position and yaw come from the home's spawn; the pitch is kept.
TEST_F(SnapshotSwitches, SpawnKeepsThePitch) {
    TempDir dir("orvel-snapshot-spawn");
    EnvGuard keepCache("XDG_CACHE_HOME");
    setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    HslScene scene = flatHome();
    WorldPoint spawn;
    spawn.pos[0] = 0.5f;
    spawn.pos[2] = 1.5f;
    scene.world.spawns.push_back(spawn);
    float cam[5] = {9, 9, 9, 45, 20};
    ASSERT_EQ(snapshotScene((dir / "shot.ppm").string(), scene, (dir / "home").string(), cam, kSize,
                            true),
              0);
    EXPECT_FLOAT_EQ(cam[4], 20.0f);
    EXPECT_NEAR(cam[0], 0.5f, 1e-4f);
    EXPECT_NEAR(cam[2], 1.5f, 1e-4f);
    EXPECT_NEAR(cam[3], 0.0f, 1e-3f);
}

TEST(SnapshotHandPose, VariablesAndDefaults) {
    EnvGuard keep("OH_TEST_HAND");
    const float head[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 2, 1.5f, -1, 1};
    struct Case {
        const char* value;  // null: the variable is absent
        bool named;
        bool ok;
        float pitch, yaw;
    };
    const Case cases[] = {
        {nullptr, false, true, -25, 0}, {nullptr, true, false, 0, 0}, {"", true, true, -25, 0},
        {"10,20", true, true, 10, 20},  {"x,20", true, true, -25, 0}, {"10", true, true, 10, 0},
    };
    for (const Case& c : cases) {
        if (c.value)
            setenv("OH_TEST_HAND", c.value, 1);
        else
            unsetenv("OH_TEST_HAND");
        float out[3][4];
        std::fill(&out[0][0], &out[0][0] + 12, 7.0f);
        const bool ok = handPose(c.named ? "OH_TEST_HAND" : nullptr, -25, 0.18f, head, out);
        SCOPED_TRACE(c.value ? c.value : "(absent)");
        EXPECT_EQ(ok, c.ok);
        if (!c.ok) {
            EXPECT_EQ(out[0][0], 7.0f);
            continue;
        }
        const float a = c.yaw * 3.1415927f / 180, p = c.pitch * 3.1415927f / 180;
        // Columns x, y, z of the turn as rows of the result (head rotation is the identity).
        const float want[3][3] = {
            {std::cos(a), std::sin(a) * std::sin(p), std::sin(a) * std::cos(p)},
            {0, std::cos(p), -std::sin(p)},
            {-std::sin(a), std::cos(a) * std::sin(p), std::cos(a) * std::cos(p)}};
        for (int r = 0; r < 3; ++r)
            for (int k = 0; k < 3; ++k) EXPECT_NEAR(out[r][k], want[r][k], 1e-5f) << r << k;
        EXPECT_NEAR(out[0][3], 2.18f, 1e-5f);
        EXPECT_NEAR(out[1][3], 1.15f, 1e-5f);
        EXPECT_NEAR(out[2][3], -1.25f, 1e-5f);
    }
}

}  // namespace

ORVEL_GPU_TEST_MAIN
