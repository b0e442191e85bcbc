// The panel dock on the simulated SteamVR's foreign overlays with a stepped clock: which
// overlays a scan keeps, docking after holding still near a free spot, fitting and giving
// back widths, following the rig, flipped panels, and giving panels back on a new home and
// at stop.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "locomotion/panel_dock.h"
#include "platform/vr.h"
#include "platform/vr_sim.h"

namespace {

constexpr int64_t kMs = 1000000;
const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// A row-major 3x4 transform as the script's 12 numbers: identity axes (or turned 180 degrees
// about y when `back`) at (x, y, z).
std::string pose(float x, float y, float z, bool back = false) {
    const int s = back ? -1 : 1;
    char b[160];
    std::snprintf(b, sizeof b, "[%d,0,0,%g, 0,1,0,%g, 0,0,%d,%g]", s, double(x), double(y), s,
                  double(z));
    return b;
}

// A foreign overlay entry: handle 0 * 2^32 + index, 2 m wide, keys as {t, pose} pairs.
std::string panel(int index, const std::string& key, const std::vector<std::string>& keys,
                  int type = 0, int group = 0) {
    std::string k;
    for (size_t i = 0; i < keys.size(); ++i)
        k +=
            (i ? "," : "") + std::string("{\"t\":") + std::to_string(i) + ",\"m\":" + keys[i] + "}";
    return "{\"group\":" + std::to_string(group) + ",\"index\":" + std::to_string(index) +
           ",\"key\":\"" + key + "\",\"transformType\":" + std::to_string(type) +
           ",\"width\":2.0,\"keys\":[" + k + "]}";
}

WorldWallSpot spot(const char* name, float x, float y, float z, float width = 1.2f) {
    WorldWallSpot s;
    s.name = name;
    s.world[12] = x;
    s.world[13] = y;
    s.world[14] = z;
    s.width = width;
    s.height = 0.8f;
    return s;
}

struct DockTest : ::testing::Test {
    int64_t now = 0;
    void SetUp() override {
        unsetenv("ORVEL_VR_SIM");
        vr::sim::reset();
    }
    void TearDown() override { vr::sim::reset(); }

    // Connects as a scene application whose script time is the frame count (1 Hz, unpaced),
    // so nextKey() moves every foreign overlay to its next key.
    void connect(const std::vector<std::string>& panels) {
        std::string list;
        for (const std::string& p : panels) list += (list.empty() ? "" : ",") + p;
        ASSERT_TRUE(vr::sim::configure(
            R"({"display": {"hz": 1}, "pacing": {"paced": false, "frameClock": true},)"
            R"( "overlays": [)" +
            list + "]}"));
        vr::InitError err = 0;
        ASSERT_TRUE(vr::init(vr::AppType::Scene, &err));
    }
    static void nextKey() {
        vr::TrackedPose poses[1];
        vr::compositor()->waitGetPoses(poses, 1, nullptr, 0);
    }
    void start(PanelDock& d, std::vector<WorldWallSpot> spots) {
        d.clock = [this] { return now; };
        HomeWorld w;
        w.wallSpots = std::move(spots);
        d.setWorld(w);
        d.scanOnce();
    }
    // Frames at the given clock times (ms) with the identity rig.
    void at(PanelDock& d, std::initializer_list<int> ms, const float* rig = kIdentity) {
        for (int t : ms) {
            now = int64_t(t) * kMs;
            d.update(rig);
        }
    }
    static float width(const char* key) { return vr::sim::overlay(key)->width; }
    static float z(const char* key) { return vr::sim::overlay(key)->transform.m[2][3]; }
    static size_t count(const std::string& op) {
        size_t n = 0;
        for (const auto& c : vr::sim::calls()) n += c.op == op;
        return n;
    }
};

TEST_F(DockTest, ScanKeepsOnlyOtherApplicationsPanels) {
    struct Case {
        const char* key;
        int type;
        bool kept;
    };
    const Case cases[] = {
        {"app.screen", 0, true},
        {"app.moving", 3, true},  // a scan keeps it; update docks only absolute ones
        {"orvelhome.teleport", 0, false},
        {"system.pointer.left", 0, false},
        {"system.cursor", 0, false},
        {"system.anything", 0, false},
        {"gamescope.frame", 0, false},
        {"XRServiceOverlay", 0, false},
        {"app.screen.thumb", 0, false},
        {"mycursorpanel", 0, false},
        {"app.pointerlike", 4, false},
        {"app.dashicon", 6, false},
    };
    std::vector<std::string> panels;
    for (size_t i = 0; i < std::size(cases); ++i)
        panels.push_back(panel(int(i), cases[i].key, {pose(0, 1, -1)}, cases[i].type));
    // Outside the probed range: never found.
    panels.push_back(panel(1024, "app.far", {pose(0, 1, -1)}));
    panels.push_back(panel(0, "app.farGroup", {pose(0, 1, -1)}, 0, 256));
    connect(panels);
    // The runtime's own marker sits in group 1 and is dropped by its key.
    uint64_t own = 0;
    ASSERT_EQ(vr::overlay()->createOverlay("orvelhome.teleport2", "Teleport", &own),
              vr::OverlayNone);
    PanelDock d;
    d.scanOnce();
    std::vector<std::string> kept;
    for (const OverlayInfo& o : d.scanned) kept.push_back(o.key);
    std::vector<std::string> want;
    for (const Case& c : cases)
        if (c.kept) want.push_back(c.key);
    EXPECT_EQ(kept, want);
}

TEST_F(DockTest, DocksAfterHoldingStillNearASpot) {
    connect({panel(1, "app.near", {pose(0, 1.5f, -1.5f)}),
             panel(2, "app.far", {pose(3, 1.5f, -1.3f)})});
    PanelDock d;
    start(d, {spot("screen", 0, 1.5f, -2), spot("frame", 3, 1.5f, -2)});
    testing::internal::CaptureStderr();
    at(d, {0, 400});
    EXPECT_EQ(d.states.at(1).spot, -1);
    at(d, {500});
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(d.states.at(1).spot, 0);
    EXPECT_NE(log.find("orvel-home: docked panel app.near on wall spot screen"), std::string::npos);
    // 2 m wide on a 1.2 m spot, 1 cm in front of it.
    EXPECT_FLOAT_EQ(width("app.near"), 1.2f);
    EXPECT_NEAR(z("app.near"), -1.99f, 1e-5f);
    // 0.7 m away: no spot; tried again only after 0.5 s, when the rig brings it within reach.
    EXPECT_EQ(d.states.at(2).spot, -1);
    EXPECT_EQ(d.states.at(2).nextTry, 1000 * kMs);
    float closer[16];
    std::copy(kIdentity, kIdentity + 16, closer);
    closer[14] = -0.3f;
    at(d, {600, 990}, closer);
    EXPECT_EQ(d.states.at(2).spot, -1);
    at(d, {1000}, closer);
    EXPECT_EQ(d.states.at(2).spot, 1);
}

TEST_F(DockTest, NoTwoPanelsOnOneSpot) {
    struct Case {
        const char* what;
        std::vector<WorldWallSpot> spots;
        int second;  // where the second panel ends up
    };
    const Case cases[] = {
        {"one spot: the second stays", {spot("a", 0, 1.5f, -2)}, -1},
        {"a second spot in reach", {spot("a", 0, 1.5f, -2), spot("b", 0.5f, 1.5f, -2)}, 1},
    };
    for (const Case& c : cases) {
        connect({panel(1, "app.one", {pose(0, 1.5f, -1.6f)}),
                 panel(2, "app.two", {pose(0.1f, 1.5f, -1.6f)})});
        PanelDock d;
        start(d, c.spots);
        at(d, {0, 500});
        EXPECT_EQ(d.states.at(1).spot, 0) << c.what;
        EXPECT_EQ(d.states.at(2).spot, c.second) << c.what;
        d.stop();
        vr::sim::reset();
    }
}

TEST_F(DockTest, PulledAwayGetsItsWidthBackAndWaits) {
    // Key 0: held near the spot; key 1: pulled 5 cm; key 2: pulled 2 cm only.
    connect({panel(1, "app.pulled", {pose(0, 1.5f, -1.6f), pose(0.05f, 1.5f, -1.6f)}),
             panel(2, "app.nudged", {pose(3, 1.5f, -1.6f), pose(3.02f, 1.5f, -1.99f)})});
    PanelDock d;
    start(d, {spot("a", 0, 1.5f, -2), spot("b", 3, 1.5f, -2)});
    at(d, {0, 500});
    ASSERT_EQ(d.states.at(1).spot, 0);
    ASSERT_EQ(d.states.at(2).spot, 1);
    const size_t widthsBefore = count("overlay.setWidthInMeters");
    nextKey();
    testing::internal::CaptureStderr();
    at(d, {600});
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(d.states.at(1).spot, -1);
    EXPECT_FLOAT_EQ(d.states.at(1).width, 2.0f);
    EXPECT_EQ(count("overlay.setWidthInMeters"), widthsBefore + 1);
    EXPECT_NE(log.find("orvel-home: panel left wall spot a (moved away)"), std::string::npos);
    EXPECT_EQ(d.states.at(2).spot, 1);  // within 3 cm of where it was put
    // Held still again, but no docking for 2 s after the pull.
    at(d, {1200, 2500});
    EXPECT_EQ(d.states.at(1).spot, -1);
    at(d, {2600});
    EXPECT_EQ(d.states.at(1).spot, 0);
}

TEST_F(DockTest, FollowsTheRigOnlyWhenItMoves) {
    connect({panel(1, "app.screen", {pose(0, 1.5f, -1.6f)})});
    PanelDock d;
    start(d, {spot("a", 0, 1.5f, -2)});
    at(d, {0, 500});
    ASSERT_EQ(d.states.at(1).spot, 0);
    const size_t sets = count("overlay.setTransformAbsolute");
    float rig[16];
    std::copy(kIdentity, kIdentity + 16, rig);
    rig[12] = 0.004f;  // less than 0.005: stays
    at(d, {600}, rig);
    EXPECT_EQ(count("overlay.setTransformAbsolute"), sets);
    // The user walked 0.02 m along +x (below the 3 cm pull in tracking space): the panel is
    // moved so that it stays on the spot in the world.
    rig[12] = 0.02f;
    at(d, {700}, rig);
    EXPECT_EQ(count("overlay.setTransformAbsolute"), sets + 1);
    EXPECT_NEAR(vr::sim::overlay("app.screen")->transform.m[0][3], -0.02f, 1e-5f);
    EXPECT_EQ(d.states.at(1).spot, 0);
}

TEST_F(DockTest, FlippedPanelTurnsToFaceOut) {
    // The panel's z axis points away from the spot's: docked turned 180 degrees, 1 cm off
    // the spot on the side it then faces.
    connect({panel(1, "app.back", {pose(0, 1.5f, -1.6f, true)})});
    PanelDock d;
    start(d, {spot("a", 0, 1.5f, -2)});
    at(d, {0, 500});
    ASSERT_EQ(d.states.at(1).spot, 0);
    EXPECT_EQ(d.states.at(1).flipped, 1);
    const vr::Matrix34 m = vr::sim::overlay("app.back")->transform;
    EXPECT_FLOAT_EQ(m.m[0][0], -1);
    EXPECT_FLOAT_EQ(m.m[2][2], -1);
    EXPECT_FLOAT_EQ(m.m[1][1], 1);
    EXPECT_NEAR(m.m[2][3], -2.01f, 1e-5f);
}

TEST_F(DockTest, NewHomeAndStopGiveWidthsBack) {
    for (bool newHome : {true, false}) {
        connect({panel(1, "app.screen", {pose(0, 1.5f, -1.6f)})});
        PanelDock d;
        start(d, {spot("a", 0, 1.5f, -2)});
        at(d, {0, 500});
        ASSERT_FLOAT_EQ(width("app.screen"), 1.2f);
        testing::internal::CaptureStderr();
        if (newHome) {
            d.setWorld(HomeWorld{});
            EXPECT_TRUE(d.states.empty());
        } else {
            d.stop();
            EXPECT_FALSE(d.scanThread.joinable());
        }
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_FLOAT_EQ(width("app.screen"), 2.0f) << newHome;
        EXPECT_EQ(log.find("new home") != std::string::npos, newHome) << log;
        d.stop();
        vr::sim::reset();
    }
}

TEST_F(DockTest, StopJoinsAScanUnderWay) {
    connect({panel(1, "app.screen", {pose(0, 1.5f, -1.6f)})});
    PanelDock d;
    HomeWorld w;
    w.wallSpots = {spot("a", 0, 1.5f, -2)};
    d.setWorld(w);  // the scan thread starts probing at once
    ASSERT_TRUE(d.scanThread.joinable());
    d.stop();
    EXPECT_FALSE(d.scanThread.joinable());
}

TEST_F(DockTest, NothingWithoutUsableSpots) {
    connect({panel(1, "app.screen", {pose(0, 1.5f, -1.6f)})});
    {
        // No spots: no scan thread, update returns before any SteamVR call.
        PanelDock d;
        d.clock = [this] { return now; };
        d.setWorld(HomeWorld{});
        EXPECT_FALSE(d.scanThread.joinable());
        const size_t calls = vr::sim::calls().size();
        at(d, {0, 500, 1000});
        EXPECT_EQ(vr::sim::calls().size(), calls);
    }
    // A spot without a positive finite width takes no panel; a non-finite rig moves nothing.
    for (float bad : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) {
        PanelDock d;
        start(d, {spot("a", 0, 1.5f, -2, bad)});
        at(d, {0, 500, 1000});
        EXPECT_EQ(d.states.at(1).spot, -1) << bad;
        d.stop();
    }
    PanelDock d;
    start(d, {spot("a", 0, 1.5f, -2)});
    float rig[16];
    std::copy(kIdentity, kIdentity + 16, rig);
    rig[12] = std::numeric_limits<float>::infinity();
    at(d, {0, 500, 1000}, rig);
    EXPECT_TRUE(d.states.empty());
}

}  // namespace
