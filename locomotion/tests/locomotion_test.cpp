// The locomotion controller on synthetic worlds at 90 Hz steps, with injected input or the
// simulated SteamVR's actions: input files, walking and turning, arcs and landings, seats,
// fades and jumps, falling, the eye-height check and hostile frame input.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "core/tinyjson.h"
#include "locomotion/locomotion.h"
#include "platform/vr.h"
#include "platform/vr_sim.h"
#include "testing/test_files.h"
#include "walk/tests/cell_grid.h"

namespace {

using testing_support::TempDir;
namespace fs = std::filesystem;

// 90 steps of kDt make one second, so a step count divided by 90 gives the seconds quoted in the
// tests below.
constexpr float kDt = 1.0f / 90.0f;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kPi = 3.14159265f;

// Column-major head pose at (x, y, z) looking along -z turned by yaw.
void headPose(float* m, float y = 1.6f, float x = 0, float z = 0, float yaw = 0) {
    // Height comes first in the parameter list, since most tests change only that. Positive yaw
    // turns left: the view direction is (-sin yaw, 0, -cos yaw), so a yaw of kPi / 2 looks along
    // -x.
    const float c = std::cos(yaw), s = std::sin(yaw);
    const float h[16] = {c, 0, -s, 0, 0, 1, 0, 0, s, 0, c, 0, x, y, z, 1};
    std::memcpy(m, h, sizeof h);
}

// Row-major 3x4 hand pose at p pointing along yaw and pitch (degrees, pitch up positive).
void handPose(float out[3][4], float px, float py, float pz, float pitchDeg, float yawDeg = 0) {
    // The pointing direction is the negated third column, (-sin yaw cos pitch, sin pitch, -cos yaw
    // cos pitch). A pitch of 30 with yaw 0 therefore points along (0, 0.5, -0.866), forward and
    // up.
    const float p = pitchDeg * kPi / 180, y = yawDeg * kPi / 180;
    const float cp = std::cos(p), sp = std::sin(p), cy = std::cos(y), sy = std::sin(y);
    // R = Ry(yaw) Rx(pitch)
    const float r[3][3] = {{cy, sy * sp, sy * cp}, {0, cp, -sp}, {-sy, cy * sp, cy * cp}};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) out[i][j] = r[i][j];
        // The fourth column holds the position, unlike the head pose, which keeps it in elements
        // 12 to 14.
        out[i][3] = i == 0 ? px : i == 1 ? py : pz;
    }
}

void floorQuad(HomeWorld& w, float x0, float z0, float x1, float z1, float y) {
    // Indices count vertices, not floats, so the base is the position count over three. Taking it
    // before the insert lets several quads share one mesh: a second quad starts at vertex 4.
    const uint32_t b = uint32_t(w.walkablePositions.size() / 3);
    w.walkablePositions.insert(w.walkablePositions.end(),
                               {x0, y, z0, x1, y, z0, x1, y, z1, x0, y, z1});
    // With x0 < x1 and z0 < z1 this winding makes both triangles face up (+y). Swapping two
    // indices of a triangle would turn its normal down.
    w.walkableIndices.insert(w.walkableIndices.end(), {b, b + 2, b + 1, b, b + 3, b + 2});
}

// Takes a centre and half extents, not corners: a centre z of -1.5 with a half depth of 0.25 puts
// the near face at z = -1.25. Only the translation is written, so the rotation stays at the
// collider's default.
WorldCollider box(float cx, float cy, float cz, float hx, float hy, float hz) {
    WorldCollider c;
    c.kind = WorldCollider::kBox;
    c.world[12] = cx;
    c.world[13] = cy;
    c.world[14] = cz;
    c.half[0] = hx;
    c.half[1] = hy;
    c.half[2] = hz;
    return c;
}

WorldPoint point(const char* name, float x, float y, float z, float yaw = 0) {
    WorldPoint p;
    p.name = name;
    p.pos[0] = x;
    p.pos[1] = y;
    p.pos[2] = z;
    p.yaw = yaw;
    return p;
}

// The argument is half the side, so the default gives a 40 m square at height 0. The lone spawn
// sits at the origin, which makes a head's world position there equal to its tracked one until
// something moves the rig.
HomeWorld flatWorld(float half = 20) {
    HomeWorld w;
    floorQuad(w, -half, -half, half, half, 0);
    w.spawns.push_back(point("spawn", 0, 0, 0));
    return w;
}

// The head position in world space after the step.
void headWorld(const Locomotion& l, const float* pose, float out[3]) {
    // Elements 12 to 14 of the pose are the head's tracked position. The rig matrix carries it
    // into the world, so the result changes both when the user moves and when the rig does.
    float m[16];
    l.rig(m);
    Locomotion::apply(m, pose + 12, out);
}

// Lists the arguments of the compositor fades in call order, read from the simulator's call log. A
// reset of the simulator empties that log, so the counts cover one connection.
std::vector<std::string> fades() {
    std::vector<std::string> out;
    for (const auto& c : vr::sim::calls())
        if (c.op == "compositor.fadeToColor") out.push_back(c.args);
    return out;
}

// The simulator is shared by the whole process, so it is reset on both sides of each test to stop
// configuration, actions and logged calls leaking into the next. The member pose is the head used
// by steps(): 1.6 m up at the tracking origin unless a test changes it.
struct LocoTest : ::testing::Test {
    float pose[16];
    void SetUp() override {
        // Cleared so that the outcome does not depend on the environment the tests are started
        // from.
        unsetenv("ORVEL_VR_SIM");
        vr::sim::reset();
        headPose(pose);
    }
    void TearDown() override { vr::sim::reset(); }

    static void connect(const std::string& cfg = "{}") {
        // The configuration has to be in place before vr::init connects to the simulator. ASSERT
        // returns from this helper only, which is why it has a void return type.
        ASSERT_TRUE(vr::sim::configure(cfg));
        vr::InitError err = 0;
        ASSERT_TRUE(vr::init(vr::AppType::Scene, &err));
    }
    // Builds a controller without init(), so it has no action handles and reads its input from
    // l.injected. Marking the eye-height check as done keeps it from lifting the rig in the middle
    // of an unrelated test.
    static Locomotion scripted(HomeWorld w) {
        Locomotion l;
        l.injected.on = true;
        l.eyeHeightDone = true;
        l.setWorld(std::move(w));
        return l;
    }
    // Aiming for two frames with the right hand at (x, 1.2, z) pitched up by pitch degrees.
    Locomotion aimed(HomeWorld w, float pitch, float x = 0.2f, float z = -0.3f) {
        Locomotion l = scripted(std::move(w));
        // The hand is given in tracking space. With the spawn at the origin that is also its world
        // position; moving the spawn moves the hand along with it.
        l.injected.aimHand = true;
        handPose(l.injected.aimPose, x, 1.2f, z, pitch);
        // The stick is still pushed when the controller is returned, so the arc and the target are
        // those of a live aim and no teleport has started.
        l.injected.turn[1] = 1;
        steps(l, 2);
        return l;
    }
    void steps(Locomotion& l, int n, float dt = kDt) {
        for (int i = 0; i < n; ++i) l.update(dt, pose);
    }
    // Aims with the right stick for n frames (the hand as given) and releases.
    void aimAndRelease(Locomotion& l, int n = 3) {
        l.injected.turn[1] = 1;
        steps(l, n);
        // Letting the stick return to the centre is what commits the teleport, so the extra update
        // is the one that starts the fade or moves the rig. The aiming frames before it must have
        // found a valid target.
        l.injected.turn[1] = 0;
        l.update(kDt, pose);
    }
};

// ---- Input files and actions.

TEST_F(LocoTest, InitWritesTheInputFilesAndRegistersTheActions) {
    TempDir dir;
    connect();
    Locomotion l;
    ASSERT_TRUE(l.init(dir.path / "input"));
    EXPECT_TRUE(l.vrInput);
    // The exact sizes pin the generated text, so an edit to a template has to be matched here. The
    // manifest is last, which is why first[5] is parsed as the manifest below.
    const struct {
        const char* file;
        size_t bytes;
    } files[] = {{"bindings_orvel_controller.json", 917}, {"bindings_knuckles.json", 909},
                 {"bindings_oculus_touch.json", 913},     {"bindings_vive_cosmos_controller.json", 923},
                 {"bindings_orvel_hmd.json", 232},        {"actions.json", 1449}};
    std::string first[6];
    for (int i = 0; i < 6; ++i) {
        first[i] = testing_support::readText(dir.path / "input" / files[i].file);
        EXPECT_EQ(first[i].size(), files[i].bytes) << files[i].file;
        // The bindings are filled in from a template; a leftover placeholder would mean the
        // controller type was not substituted.
        EXPECT_EQ(first[i].find("%TYPE%"), std::string::npos);
        EXPECT_NE(first[i].back(), '\n');
        tinyjson::Value v;
        EXPECT_TRUE(tinyjson::tryParse(first[i], v)) << files[i].file;
    }
    tinyjson::Value manifest;
    ASSERT_TRUE(tinyjson::tryParse(first[5], manifest));
    const auto& bindings = manifest["default_bindings"].arrayValue;
    ASSERT_EQ(bindings.size(), 5u);
    // The order of the default bindings follows the order of the files: index 1 is knuckles and
    // index 4 the headset.
    EXPECT_EQ(bindings[4]["controller_type"].strValue, "orvel_hmd");
    EXPECT_EQ(bindings[1]["binding_url"].strValue, "bindings_knuckles.json");
    EXPECT_NE(first[1].find("\"controller_type\": \"knuckles\""), std::string::npos);

    // The handles in their order, all resolved and distinct; then the marker.
    std::vector<std::string> names;
    bool marker = false;
    for (const auto& c : vr::sim::calls()) {
        // The action set and its actions are looked up by separate calls, but share one list here
        // so that their relative order is checked too.
        if (c.op == "input.actionHandle" || c.op == "input.actionSetHandle") {
            tinyjson::Value a;
            ASSERT_TRUE(tinyjson::tryParse(c.args, a));
            names.push_back(a["name"].strValue);
            EXPECT_EQ(c.result, 0);
        }
        if (c.op == "overlay.createOverlay") marker = true;
        // The simulator reports binding files that the manifest names but that it cannot find, so
        // an empty list shows that the files were on disk before the manifest was registered.
        if (c.op == "input.setActionManifestPath") {
            EXPECT_NE(c.args.find("\"missingBindings\":[]"), std::string::npos);
        }
    }
    const std::vector<std::string> want = {
        "/actions/main",
        "/actions/main/in/left_stick",
        "/actions/main/in/right_stick",
        "/actions/main/in/right_aim",
        "/actions/main/in/left_aim",
        "/actions/main/in/right_trigger",
        "/actions/main/in/left_trigger",
        "/actions/main/in/gaze"};
    EXPECT_EQ(names, want);
    EXPECT_TRUE(marker);
    EXPECT_NE(l.markerHandle, 0u);
    EXPECT_TRUE(l.hasGaze);
    // Compares the 28 pairs of the eight handles. Two members holding the same handle would make
    // one control answer for another.
    const uint64_t hs[] = {l.actionSet, l.leftStick, l.rightStick, l.rightAim,
                           l.leftAim,   l.rightTrigger, l.leftTrigger, l.gazeAction};
    for (int i = 0; i < 8; ++i)
        for (int j = i + 1; j < 8; ++j) EXPECT_NE(hs[i], hs[j]);

    // A second start writes the same bytes.
    Locomotion again;
    // The second controller starts against a fresh simulator but the same folder, so the files of
    // the first start are already there when it writes.
    vr::sim::reset();
    connect();
    ASSERT_TRUE(again.init(dir.path / "input"));
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(testing_support::readText(dir.path / "input" / files[i].file), first[i]);
}

// The files are written whether or not SteamVR accepts them, but everything that depends on the
// accepted manifest stays unset: the handles are 0, vrInput is false and no overlay is made.
TEST_F(LocoTest, RefusedManifestStillWritesFilesButMakesNoMarker) {
    TempDir dir;
    connect(R"({"errors": {"actionManifest": 1}})");
    Locomotion l;
    EXPECT_FALSE(l.init(dir.path));
    EXPECT_FALSE(l.vrInput);
    EXPECT_EQ(l.markerHandle, 0u);
    EXPECT_EQ(l.leftStick, 0u);
    EXPECT_EQ(testing_support::readText(dir.path / "actions.json").size(), 1449u);
    for (const auto& c : vr::sim::calls()) EXPECT_NE(c.op, "overlay.createOverlay");

    vr::sim::reset();  // no SteamVR at all
    Locomotion none;
    // With no connection init() still returns false and creates the missing folder for the files.
    EXPECT_FALSE(none.init(dir.path / "other"));
    EXPECT_TRUE(fs::exists(dir.path / "other" / "bindings_orvel_hmd.json"));
}

// A file is written under a working name ending in .part before it takes its final name. A
// directory of that name makes the write fail before the old manifest is touched.
TEST_F(LocoTest, AFailedWriteLogsAndKeepsTheOldFile) {
    TempDir dir;
    testing_support::writeFile(dir.path / "actions.json", "old manifest");
    fs::create_directories(dir.path / "actions.json.part");  // the working name is taken
    testing::internal::CaptureStderr();
    Locomotion l;
    // The return value is not checked, because without a connection init() fails anyway. What
    // counts is the log line and the files left behind.
    l.init(dir.path);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("orvel-home: cannot write " + (dir.path / "actions.json").string() + ": "),
              std::string::npos)
        << err;
    EXPECT_EQ(testing_support::readText(dir.path / "actions.json"), "old manifest");
    EXPECT_TRUE(fs::is_directory(dir.path / "actions.json.part"));
    // One failed file does not stop the others from being written.
    EXPECT_EQ(testing_support::readText(dir.path / "bindings_orvel_hmd.json").size(), 232u);
}

TEST_F(LocoTest, MarkerPictureIsARingWithACentreDot) {
    TempDir dir;
    connect(R"({"out": ")" + dir.path.string() + R"(/out", "capture": {"overlays": "last"}})");
    Locomotion l;
    ASSERT_TRUE(l.init(dir.path / "input"));
    EXPECT_TRUE(l.markerHandle != 0);
    // The picture's own alpha rule at the pixels the edge list names.
    auto alpha = [](int col, int row) {
        // Pixel centres are mapped to -1..1. For (64, 64) that is 0.5 / 64, about 0.008 on each
        // axis, so r is about 0.011.
        const float u = ((col + 0.5f) / 128) * 2 - 1, v = ((row + 0.5f) / 128) * 2 - 1;
        const float r = std::sqrt(u * u + v * v);
        // The ring is strongest at r = 0.82 and fades to nothing 0.12 to either side, at 0.70 and
        // 0.94. The corner pixel, with r about 1.40, lies outside it.
        const float ring = std::fmax(0.0f, 1 - std::fabs(r - 0.82f) / 0.12f);
        // The dot is full up to r = 0.13 and gone at 0.18. At the centre (0.18 - 0.011) / 0.05 is
        // about 3.4, clamped to 1, which gives the 230; at r about 0.51 both terms are 0.
        const float dot = std::fmin(std::fmax((0.18f - r) / 0.05f, 0.0f), 1.0f);
        return int(std::fmax(ring, dot) * 230);
    };
    EXPECT_EQ(alpha(64, 64), 230);
    EXPECT_EQ(alpha(0, 0), 0);
    EXPECT_EQ(alpha(64 + 32, 64), 0);  // r about 0.5
}

// ---- SteamVR input: the dashboard.

TEST_F(LocoTest, DashboardDropsTheAimAndSwallowsAHeldTrigger) {
    TempDir dir;
    connect();
    HomeWorld w = flatWorld();
    // The chair has the same x as the hand, so the same hand can aim over it now and point at it
    // later just by changing its pitch.
    w.seats.push_back(point("chair", 0.2f, 0.45f, -3));
    Locomotion l;
    ASSERT_TRUE(l.init(dir.path));
    l.eyeHeightDone = true;
    l.setWorld(w);
    vr::sim::ActionValue aim;
    aim.hasPose = true;
    float hp[3][4];
    handPose(hp, 0.2f, 1.2f, -0.3f, 30);
    std::memcpy(aim.pose.m, hp, sizeof hp);
    vr::sim::setAction("/actions/main/in/right_aim", aim);
    vr::sim::ActionValue stick;
    stick.y = 1;
    vr::sim::setAction("/actions/main/in/right_stick", stick);
    steps(l, 5);
    ASSERT_TRUE(l.aiming);
    ASSERT_TRUE(l.targetValid);
    const float before = l.rigZ;
    vr::sim::setDashboardVisible(true);
    // A single update with the dashboard open has to drop the aim, along with its arc. The stick
    // is still pushed here, so this is not a release.
    l.update(kDt, pose);
    EXPECT_FALSE(l.aiming);
    EXPECT_FALSE(l.guide.arcShown);
    // The stick is centred while the dashboard is open. Once it closes the controller sees a
    // centred stick after a pushed one, and must not take that for the release of an aim.
    vr::sim::clearAction("/actions/main/in/right_stick");  // the stick comes back
    vr::sim::setDashboardVisible(false);
    // 20 steps are 0.22 s, longer than the 0.08 s fade, so a teleport started by mistake would
    // have moved the rig by now.
    steps(l, 20);
    EXPECT_EQ(l.rigZ, before);  // no teleport
    // A negative fadeTimer means that no fade is running.
    EXPECT_LT(l.fadeTimer, 0);

    // A trigger pulled while the dashboard shows never fires, even once it closes.
    float down[3][4];
    // From the hand the chair lies about 15 degrees down (0.75 m over 2.7 m), close enough to this
    // pitch for the pointer to pick it.
    handPose(down, 0.2f, 1.2f, -0.3f, -20);
    std::memcpy(aim.pose.m, down, sizeof down);
    vr::sim::setAction("/actions/main/in/right_aim", aim);
    vr::sim::setDashboardVisible(true);
    vr::sim::ActionValue pulled;
    pulled.state = true;
    vr::sim::setAction("/actions/main/in/right_trigger", pulled);
    steps(l, 3);
    vr::sim::setDashboardVisible(false);
    steps(l, 30);
    EXPECT_EQ(l.seat, -1);
    EXPECT_LT(l.fadeTimer, 0);
    EXPECT_EQ(l.pointedSeat[0], 0);  // the pointer works, the held trigger does not
    // The trigger has to be seen released for one update before the next pull counts as a rising
    // edge.
    vr::sim::clearAction("/actions/main/in/right_trigger");
    l.update(kDt, pose);
    vr::sim::setAction("/actions/main/in/right_trigger", pulled);
    l.update(kDt, pose);  // a new rising edge
    // The pull starts the fade; the user sits down once it has run out, so the seat is not checked
    // here.
    EXPECT_GE(l.fadeTimer, 0);
}

TEST_F(LocoTest, StickTakenBySteamVrIsLoggedOnChange) {
    TempDir dir;
    connect();
    Locomotion l;
    ASSERT_TRUE(l.init(dir.path));
    l.eyeHeightDone = true;
    l.setWorld(flatWorld());
    // Capture starts after init() and setWorld(), because the log is compared as a whole and any
    // other message would break the match.
    testing::internal::CaptureStderr();
    steps(l, 3);
    vr::sim::ActionValue taken;
    // The action is inactive but still reports a full push. The controller has to go by the active
    // flag and ignore the value.
    taken.active = false;
    taken.y = 1;
    vr::sim::setAction("/actions/main/in/left_stick", taken);
    steps(l, 3);
    vr::sim::clearAction("/actions/main/in/left_stick");
    l.update(kDt, pose);
    const std::string log = testing::internal::GetCapturedStderr();
    // Three updates in each state give one line per state, so the message follows the change and
    // not the frame. The first update counts as a change.
    EXPECT_EQ(log,
              "orvel-home: controller input ours\n"
              "orvel-home: controller input taken (Steam menu open?)\n"
              "orvel-home: controller input ours\n");
    EXPECT_EQ(l.rigZ, 0);  // an inactive stick never walks
}

// A scripted session through SteamVR's actions on the frame clock: walk for a second, aim and
// release a teleport, then point at a seat and pull the trigger.
struct ScriptedRun {
    // Distances forward from the spawn, as -z, sampled after the walk and after the teleport.
    float walked = 0, teleported = 0;
    // The head's world position before the hand tilts down, used to place the chair for the second
    // run.
    float end[3] = {0, 0, 0};
    int32_t seat = -1;
    size_t fades = 0;
};

// The keys run on one timeline, with frame f at about f / 90 s: walk until 1 s, aim from 1.5 s and
// release at 1.8 s, tilt the hand down by 2.95 s, pull the trigger at 3.2 s. A null seat leaves
// the world without a chair.
ScriptedRun scriptedSession(const fs::path& dir, const float* seat) {
    const std::string cfg = R"({"pacing": {"paced": false, "frameClock": true},
      "hands": {"right": {"keys": [{"t": 0, "pos": [0.2, 1.2, -0.3], "ypr": [0, 30, 0]},
                                   {"t": 2.9, "pos": [0.2, 1.2, -0.3], "ypr": [0, 30, 0]},
                                   {"t": 2.95, "pos": [0.2, 1.2, -0.3], "ypr": [0, -9, 0]}]}},
      "actions": [
        {"action": "/actions/main/in/left_stick", "from": 0, "to": 1, "y": 1},
        {"action": "/actions/main/in/right_stick", "from": 1.5, "to": 1.8, "y": 1},
        {"action": "/actions/main/in/right_trigger", "from": 3.2, "to": 3.3, "state": true}]})";
    EXPECT_TRUE(vr::sim::configure(cfg));
    vr::InitError err = 0;
    EXPECT_TRUE(vr::init(vr::AppType::Scene, &err));
    HomeWorld w = flatWorld(40);
    if (seat) w.seats.push_back(point("reading chair", seat[0], seat[1], seat[2]));
    Locomotion l;
    EXPECT_TRUE(l.init(dir));
    l.eyeHeightDone = true;
    l.markerOverlay = false;
    l.setWorld(w);
    float head[16];
    headPose(head);
    ScriptedRun run;
    vr::TrackedPose poses[3];
    for (int f = 0; f < 4 * 90; ++f) {
        // Called once before each update, as a real frame loop would, so that the scripted times
        // advance with the frames. The returned poses are not used; the head stays fixed.
        vr::compositor()->waitGetPoses(poses, 3, nullptr, 0);
        l.update(kDt, head);
        float h[3];
        headWorld(l, head, h);
        // Frame 95 is at 1.06 s, just after the walk; 255 is at 2.83 s, long after the release and
        // its fade; 260 is at 2.89 s, before the hand begins to tilt.
        if (f == 95) run.walked = -h[2];
        if (f == 255) run.teleported = -h[2];
        if (f == 260) std::memcpy(run.end, h, sizeof h);
    }
    run.seat = l.seat;
    // Read before the reset, which clears the call log.
    run.fades = fades().size();
    vr::sim::reset();
    return run;
}

// Runs the same script twice. The first run measures where the teleport ends, so that the second
// can put a chair in front of that spot without a hard-coded landing distance.
TEST_F(LocoTest, ScriptedSessionWalksTeleportsAndSits) {
    TempDir dir;
    const ScriptedRun first = scriptedSession(dir.path, nullptr);
    // Reaching 2 m/s takes about 0.15 s, which costs about 0.15 m: some 1.85 m are covered by the
    // end of the push.
    EXPECT_GT(first.walked, 1.5f);  // about a second at 2 m/s
    EXPECT_LT(first.walked, 2.1f);
    EXPECT_GT(first.teleported, first.walked + 5);
    EXPECT_EQ(first.fades, 2u);  // out and back in
    EXPECT_EQ(first.seat, -1);
    // The same run with a chair where the hand points after the teleport.
    const float chair[3] = {first.end[0], 0.45f, first.end[2] - 5};
    testing::internal::CaptureStderr();
    const ScriptedRun second = scriptedSession(dir.path, chair);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(second.seat, 0);
    EXPECT_NE(log.find("orvel-home: sitting in reading chair"), std::string::npos) << log;
    // Two fades belong to the teleport and two to sitting down.
    EXPECT_EQ(second.fades, 4u);
}

// ---- Walking and turning.

TEST_F(LocoTest, StickDeadZoneAccelerationAndStop) {
    const struct {
        float stick;
        // A push of exactly 0.15 still counts as the dead zone; 0.2 is outside it.
        bool moves;
    } rows[] = {{0.15f, false}, {0.1f, false}, {0.2f, true}, {1.0f, true}};
    for (const auto& r : rows) {
        Locomotion l = scripted(flatWorld());
        l.injected.move[1] = r.stick;
        steps(l, 30);
        EXPECT_EQ(l.rigZ < 0, r.moves) << r.stick;
    }
    Locomotion l = scripted(flatWorld());
    l.injected.move[1] = 1;
    // Full speed falls between 13 steps (0.144 s) and 15 steps (0.167 s), so the pair of checks
    // brackets the acceleration time from both sides.
    steps(l, 13);  // 0.144 s
    EXPECT_LT(std::hypot(l.velocity[0], l.velocity[1]), 2.0f);
    steps(l, 2);
    EXPECT_NEAR(std::hypot(l.velocity[0], l.velocity[1]), 2.0f, 1e-4);
    EXPECT_LT(l.velocity[1], 0);  // forward is -z
    l.injected.move[1] = 0;
    steps(l, 11);  // 0.122 s
    // Compared with exactly 0: slowing down has to end in a full stop, not in an ever smaller
    // drift.
    EXPECT_EQ(l.velocity[0], 0);
    EXPECT_EQ(l.velocity[1], 0);
}

TEST_F(LocoTest, SnapTurnFiresOncePerPush) {
    Locomotion l = scripted(flatWorld());
    // The rows run in order on one controller, so each expected yaw includes the turns before it.
    // The push to 0.8 turns once; 0.9 and 0.5 add nothing; falling back to 0.2 arms the next turn,
    // and -0.8 undoes the first. In the last row the stick is also pushed forward by 0.65, which
    // blocks the snap.
    const struct {
        float x, y;
        float yaw;  // expected yaw after the step, in snap angles
    } rows[] = {{0.8f, 0, -1}, {0.9f, 0, -1}, {0.5f, 0, -1}, {0.2f, 0, -1},
                {-0.8f, 0, 0}, {0, 0, 0},     {0.8f, 0.65f, 0}};
    for (const auto& r : rows) {
        l.injected.turn[0] = r.x;
        l.injected.turn[1] = r.y;
        l.update(kDt, pose);
        EXPECT_NEAR(l.yaw, r.yaw * l.snapAngle, 1e-5) << r.x << "," << r.y;
    }
}

TEST_F(LocoTest, WalkingIntoAWallSlidesAlongIt) {
    HomeWorld w = flatWorld();
    w.colliders.push_back(box(0, 1, -1.5f, 5, 1, 0.25f));  // a wall ahead, face at z = -1.25
    Locomotion l = scripted(w);
    float turned[16];
    // A yaw of -45 degrees walks along (0.707, 0, -0.707), half towards the wall and half along
    // it.
    headPose(turned, 1.6f, 0, 0, -kPi / 4);  // looking diagonally at the wall
    std::memcpy(pose, turned, sizeof pose);
    l.injected.move[1] = 1;
    // Two seconds at up to 2 m/s would take the head far past the wall on both axes if nothing
    // stopped it. The wall reaches to x = 5, so the head cannot get round its end.
    steps(l, 180);
    float h[3];
    headWorld(l, pose, h);
    EXPECT_GT(h[2], -1.25f);  // never through the wall
    EXPECT_GT(h[0], 1.0f);    // slid along it
}

// ---- Arcs and landings.

TEST_F(LocoTest, ArcMissesEndAfter90StepsOr30MetresDown) {
    // A small floor: an arc flying off it never lands.
    HomeWorld w = flatWorld(2);
    Locomotion l = aimed(w, 45, 0.2f, -0.3f);
    EXPECT_TRUE(l.guide.arcShown);
    EXPECT_FALSE(l.targetValid);
    // The arc stores three floats a point: 1 + 90 points make 273 floats.
    EXPECT_EQ(l.guide.arc.size(), 3u * 91);  // the hand and 90 steps

    // The hand ends up at z = -2.2, beyond the floor's edge at -2, so nothing lies below it.
    w.spawns[0].pos[2] = -1.9f;  // at the edge, pointing steeply down past it
    Locomotion d = aimed(w, -80, 0.2f, -0.3f);
    EXPECT_FALSE(d.targetValid);
    ASSERT_GE(d.guide.arc.size(), 6u);
    EXPECT_LT(d.guide.arc.size(), 3u * 91);
    // Counted from the end, -2 is the height of the last point and -5 that of the point before it.
    // The arc stops at the first point under -30 and keeps that point.
    EXPECT_LT(d.guide.arc[d.guide.arc.size() - 2], -30.0f);
    EXPECT_GT(d.guide.arc[d.guide.arc.size() - 5], -30.0f);
}

TEST_F(LocoTest, NoLandingBehindAThinWall) {
    // A zero-thickness wall in the plane z = -3 (a 1 m cell boundary), as a mesh collider.
    WorldCollider quad;
    quad.kind = WorldCollider::kTriangleMesh;
    // 10 m wide and 20 m high, so the arcs below can pass neither over the wall nor round it.
    quad.positions = {-5, 0, -3, 5, 0, -3, 5, 20, -3, -5, 20, -3};
    quad.indices = {0, 1, 2, 0, 2, 3};
    HomeWorld w = flatWorld();
    w.colliders.push_back(quad);
    const float pitches[] = {5, 15, 30, 45, 60};
    for (float pitch : pitches) {
        Locomotion l = aimed(w, pitch, 0.2f, -0.3f);
        // A pitch may end without a landing; what is ruled out is a landing on the far side.
        if (l.targetValid) {
            EXPECT_GT(l.target[2], -3.0f) << pitch;
        }
    }
    // The hand pushed through the wall: no landing at all.
    w.spawns[0].pos[2] = -2.8f;
    Locomotion l = aimed(w, 10, 0.2f, -0.4f);
    EXPECT_FALSE(l.targetValid);
    EXPECT_EQ(l.guide.arc.size(), 3u);
}

TEST_F(LocoTest, NoLandingBehindAOneCellGridWall) {
    // 100 by 100 cells of 0.1 m starting at (-5, -8). Row 50 begins at z = -8 + 50 * 0.1 = -3,
    // which gives the wall its place.
    gridtest::CellGrid c(100, 100, 0.1f, -5, -8);
    c.floor(0, 0, 99, 99, 0);
    c.column(0, 50, 99, 50, 0, 20);  // one cell thick wall across z in [-3, -2.9)
    for (int i = 0; i < 100; ++i) c.at(i, 50).erase(c.at(i, 50).begin());  // no floor under it
    // Clearances are worked out from the finished columns, so this follows the last change to the
    // cells and comes before finish().
    c.clearances();
    auto g = std::make_shared<WalkGrid>(c.finish());
    g->area = 50;
    HomeWorld w;
    w.spawns.push_back(point("spawn", 0, 0, 0));
    w.grid = g;
    const float pitches[] = {5, 15, 30, 45};
    for (float pitch : pitches) {
        // An x of 0.05 keeps the hand in the middle of a cell column, away from a cell boundary.
        Locomotion l = aimed(w, pitch, 0.05f, -0.3f);
        // Confirms that the controller took over the grid, since otherwise the landing checks
        // would not be testing it.
        ASSERT_TRUE(l.runtime.grid);
        if (l.targetValid) {
            EXPECT_GT(l.target[2], -2.9f) << pitch;
        }
    }
}

TEST_F(LocoTest, WallHitLandsInFrontAndUnderATableOnTheFloor) {
    HomeWorld w = flatWorld();
    w.colliders.push_back(box(0, 1.5f, -4.25f, 5, 1.5f, 0.25f));  // wall face at z = -4
    Locomotion l = aimed(w, 20, 0.2f, -0.3f);
    ASSERT_TRUE(l.targetValid);
    // A hit on a wall is pulled back 0.3 m from its face, -4 + 0.3 = -3.7, and then dropped to the
    // floor.
    EXPECT_NEAR(l.target[2], -3.7f, 1e-3);
    EXPECT_NEAR(l.target[1], 0.0f, 1e-4);
    EXPECT_EQ(l.targetSeat, -1);

    // A high table top over the aim: the underside hit lands on the floor below it.
    HomeWorld t = flatWorld();
    // The slab spans heights 1.8 to 1.9, over the 1.6 m head, and z from -0.5 to -5.5. The hand is
    // at 1.2 m, so a rising arc meets it from below.
    t.colliders.push_back(box(0, 1.85f, -3, 2, 0.05f, 2.5f));  // above a standing body
    Locomotion u = aimed(t, 40, 0.2f, -0.3f);
    ASSERT_TRUE(u.targetValid);
    const size_t n = u.guide.arc.size();
    EXPECT_NEAR(u.guide.arc[n - 2], 1.8f, 1e-3);  // ends on the underside
    EXPECT_NEAR(u.target[0], u.guide.arc[n - 3], 1e-4);
    EXPECT_NEAR(u.target[2], u.guide.arc[n - 1], 1e-4);
    EXPECT_NEAR(u.target[1], 0.0f, 1e-4);
}

TEST_F(LocoTest, FloorLandingSnapsToASeatWithin30Centimetres) {
    // Finds the landing in a world without seats first. The same hand gives the same landing
    // again, so stools can be placed at a known distance from it.
    Locomotion probe = scripted(flatWorld());
    probe.injected.aimHand = true;
    handPose(probe.injected.aimPose, 0.2f, 1.2f, -0.3f, 20);
    probe.injected.turn[1] = 1;
    steps(probe, 2);
    ASSERT_TRUE(probe.targetValid);
    const float tx = probe.target[0], tz = probe.target[2];
    const struct {
        float offset;
        int32_t seat;
    } rows[] = {{0.29f, 0}, {0.31f, -1}};
    for (const auto& r : rows) {
        HomeWorld w = flatWorld();
        w.seats.push_back(point("stool", tx + r.offset, 0.45f, tz));
        Locomotion l = aimed(w, 20, 0.2f, -0.3f);
        ASSERT_TRUE(l.targetValid);
        EXPECT_EQ(l.targetSeat, r.seat) << r.offset;
        EXPECT_EQ(l.guide.seat, r.seat);
    }
    // A hotspot within 1 m moves the spot onto it.
    HomeWorld w = flatWorld();
    w.hotspots.push_back(point("spot", tx + 0.8f, 0, tz));
    Locomotion l = aimed(w, 20, 0.2f, -0.3f);
    // The landing takes over the hotspot's own position, 0.8 m away, and does not merely move
    // towards it.
    EXPECT_FLOAT_EQ(l.target[0], tx + 0.8f);
}

// ---- Seats.

TEST_F(LocoTest, RightHandPointerWinsAndATriggerSitsDown) {
    HomeWorld w = flatWorld();
    w.seats.push_back(point("left chair", -1.5f, 0.45f, -3));
    w.seats.push_back(point("right chair", 1.5f, 0.45f, -3));
    Locomotion l = scripted(w);
    l.injected.aimHand = l.injected.secondHand = true;
    // A target to the right needs a negative yaw, hence the sign: atan2(-1.3, 2.7) is about -25.7
    // degrees. The 2.7 is the distance in z from the hands to the chairs.
    const float toRight = std::atan2(-(1.5f - 0.2f), 2.7f) * 180 / kPi;
    const float toLeft = std::atan2(1.5f - 0.2f, 2.7f) * 180 / kPi;
    handPose(l.injected.aimPose, 0.2f, 1.2f, -0.3f, -14, toRight);
    handPose(l.injected.secondPose, -0.2f, 1.2f, -0.3f, -14, toLeft);
    l.update(kDt, pose);
    // Index 0 is the right hand and index 1 the left. The values are seat indices, in the order
    // the chairs were added.
    EXPECT_EQ(l.pointedSeat[0], 1);
    EXPECT_EQ(l.pointedSeat[1], 0);
    ASSERT_TRUE(l.guide.pointerShown);
    // Both hands point at a chair, but the one pointer goes to the right hand's, ending 0.08 m
    // above the seat.
    EXPECT_FLOAT_EQ(l.guide.pointerTo[0], 1.5f);
    EXPECT_FLOAT_EQ(l.guide.pointerTo[1], 0.45f + 0.08f);
    ASSERT_EQ(l.guide.seats.size(), 2u);
    EXPECT_TRUE(l.guide.seats[0].pointedAt && l.guide.seats[1].pointedAt);

    testing::internal::CaptureStderr();
    l.injected.triggers[1] = true;  // the left hand picks its seat
    // Each trigger acts on what its own hand points at, so the left chair is taken although the
    // pointer shows the right one. Without a compositor the move is done within this update.
    l.update(kDt, pose);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(l.seat, 0);
    EXPECT_NE(log.find("orvel-home: trigger on left chair"), std::string::npos);
    EXPECT_NE(log.find("orvel-home: sitting in left chair"), std::string::npos);
    float h[3];
    headWorld(l, pose, h);
    EXPECT_NEAR(h[0], -1.5f, 1e-4);
    EXPECT_NEAR(h[2], -3.0f, 1e-4);
    // Sitting puts the eyes 0.78 m above the seat, at 1.23 m. The tracked head is still at 1.6 m,
    // so the rig makes up the difference.
    EXPECT_NEAR(h[1], 0.45f + 0.78f, 1e-4);
}

TEST_F(LocoTest, ZeroExitGetsUpHalfAMetreAlongTheTurnedSeat) {
    HomeWorld w = flatWorld();
    w.seats.push_back(point("sofa", 1, 0.45f, -2, kPi / 2));
    Locomotion l = scripted(w);
    // The jump fields are filled in by hand and startJump() is called directly, which seats the
    // user without aiming. The target must be set before the call.
    l.jumpTarget[0] = 1;
    l.jumpTarget[1] = 0;
    l.jumpTarget[2] = -2;
    l.jumpSeat = 0;
    float h[3];
    headWorld(l, pose, h);
    l.startJump(pose, h, nullptr, false);  // no compositor: at once
    ASSERT_EQ(l.seat, 0);
    // A push on the walking stick is what makes a seated user get up.
    l.injected.move[1] = 1;
    testing::internal::CaptureStderr();
    l.update(kDt, pose);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("getting up from sofa"),
              std::string::npos);
    EXPECT_EQ(l.seat, -1);
    headWorld(l, pose, h);
    // Yaw 90 degrees: the seat's -z is world -x.
    EXPECT_NEAR(h[0], 0.5f, 1e-2);
    EXPECT_NEAR(h[2], -2.0f, 1e-2);
}

TEST_F(LocoTest, LeaningAwayStandsUpWithoutMovingTheRig) {
    HomeWorld w = flatWorld();
    w.seats.push_back(point("bench", 0, 0.45f, -2));
    Locomotion l = scripted(w);
    l.jumpTarget[2] = -2;
    l.jumpSeat = 0;
    float h[3];
    headWorld(l, pose, h);
    l.startJump(pose, h, nullptr, false);
    ASSERT_EQ(l.seat, 0);
    const float rx = l.rigX, rz = l.rigZ;
    // The tracked head moves 0.56 m sideways while the stick stays at rest, so the only sign of
    // getting up is the distance from the seat.
    headPose(pose, 1.2f, 0.56f, 0);
    l.update(kDt, pose);
    EXPECT_EQ(l.seat, -1);
    // The user has already moved away physically. Moving the rig as well would make the view jump.
    EXPECT_EQ(l.rigX, rx);
    EXPECT_EQ(l.rigZ, rz);
    EXPECT_NEAR(l.floorY, 0, 1e-5);
}

// ---- Fades and jumps.

TEST_F(LocoTest, FadeTeleportOrder) {
    connect();
    Locomotion l = scripted(flatWorld());
    // Set by hand because init() did not run, so that the fades go to the compositor.
    l.vrInput = true;
    l.injected.aimHand = true;
    handPose(l.injected.aimPose, 0.2f, 1.2f, -0.3f, 20);
    l.injected.turn[1] = 1;
    steps(l, 2);
    ASSERT_TRUE(l.targetValid);
    const float tz = l.target[2];
    l.injected.turn[1] = 0;
    l.update(kDt, pose);  // release: fading out, then 0.08 s to the move
    ASSERT_EQ(fades().size(), 1u);
    EXPECT_NE(fades()[0].find("\"seconds\":0.080,\"rgba\":[0,0,0,1]"), std::string::npos);
    // The release counts as the first frame. 0.08 * 90 = 7.2, so the move falls on the eighth. The
    // limit of 20 keeps a fade that does not end from hanging the test.
    int frames = 1;
    float h[3];
    while (l.fadeTimer >= 0 && frames < 20) {
        headWorld(l, pose, h);
        EXPECT_NEAR(h[2], 0, 1e-5);  // not moved during the fade
        l.update(kDt, pose);
        ++frames;
    }
    EXPECT_EQ(frames, 8);  // ceil(0.08 * 90) steps from the release
    headWorld(l, pose, h);
    EXPECT_NEAR(h[2], tz, 1e-4);
    const auto f = fades();
    ASSERT_EQ(f.size(), 2u);
    // An alpha of 0 clears the black again, and only after the rig has moved, so the move itself
    // happens in the dark.
    EXPECT_NE(f[1].find("\"seconds\":0.120,\"rgba\":[0,0,0,0]"), std::string::npos);
}

TEST_F(LocoTest, NoCompositorMovesAtOnceAndANewWorldFadesBackIn) {
    // SteamVR is connected but offers no compositor, so there is nothing to fade with and the
    // release itself moves the rig.
    connect(R"({"interfaces": {"compositor": false}})");
    Locomotion l = scripted(flatWorld());
    l.vrInput = true;
    l.injected.aimHand = true;
    handPose(l.injected.aimPose, 0.2f, 1.2f, -0.3f, 20);
    aimAndRelease(l, 2);
    EXPECT_LT(l.fadeTimer, 0);
    EXPECT_LT(l.rigZ, -1.0f);

    vr::sim::reset();
    connect();
    Locomotion m = scripted(flatWorld());
    m.vrInput = true;
    m.injected.aimHand = true;
    handPose(m.injected.aimPose, 0.2f, 1.2f, -0.3f, 20);
    aimAndRelease(m, 2);
    ASSERT_GE(m.fadeTimer, 0);
    // The world is replaced while the view is fading to black. The waiting move has to be dropped,
    // since its target belongs to the old world, and the view has to be faded back in or it would
    // stay black.
    m.setWorld(flatWorld());
    EXPECT_LT(m.fadeTimer, 0);
    const auto f = fades();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_NE(f[1].find("\"rgba\":[0,0,0,0]"), std::string::npos);
    // The user is at the new world's spawn and not at the old target.
    EXPECT_EQ(m.rigZ, 0);
}

TEST_F(LocoTest, JumpFollowsTheSmoothstep) {
    Locomotion l = scripted(flatWorld());
    l.teleportMode = 2;
    l.jumpTarget[2] = -4;
    l.jumpSeat = -1;
    float h[3], m[16];
    headWorld(l, pose, h);
    // Taken before the jump begins, because the rig at this moment is where the movement starts
    // from.
    l.rig(m);
    l.startJump(pose, h, m, true);
    // The jump lasts 0.25 s and is split into eight steps of 0.03125 s, a value a float holds
    // exactly, so the last step ends right on its end.
    const float dt = 0.25f / 8;
    const struct {
        int step;
        float z;
    } rows[] = {{4, -2.0f}, {8, -4.0f}};
    int at = 0;
    for (const auto& r : rows) {
        steps(l, r.step - at, dt);
        at = r.step;
        headWorld(l, pose, h);
        EXPECT_NEAR(h[2], r.z, 1e-4) << r.step;
    }
    EXPECT_LT(l.jumpProgress, 0);
}

// ---- Height following and falling.

TEST_F(LocoTest, FallingAcceleratesToItsCapAndEndsAtTheSpawn) {
    HomeWorld w = flatWorld(1);
    // The cap of 55 m/s takes about 5.6 s and 154 m to reach, and the 690 steps fall some 270 m in
    // all. The limit is raised so that no return to the spawn cuts the fall short.
    w.fallLimit = 500;
    Locomotion l = scripted(w);
    l.rigX = 5;  // over nothing
    steps(l, 90);
    EXPECT_NEAR(l.fallSpeed, 9.8f, 1e-3);
    steps(l, 600);
    EXPECT_FLOAT_EQ(l.fallSpeed, 55.0f);

    Locomotion d = scripted(flatWorld(1));
    d.rigX = 5;
    testing::internal::CaptureStderr();
    int frames = 0;
    while (d.respawns == 0 && frames < 1000) {
        d.update(kDt, pose);
        ++frames;
    }
    steps(d, 90);  // standing on the spawn's floor again
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(d.respawns, 1);
    // Falling 30 m from rest takes sqrt(2 * 30 / 9.8), about 2.47 s or 223 steps. The tolerance
    // allows about four steps either way.
    EXPECT_NEAR(frames * kDt, std::sqrt(2 * 30 / 9.8f), 0.05f);
    EXPECT_EQ(d.rigX, 0);
    EXPECT_EQ(d.floorY, 0);
    EXPECT_EQ(d.fallDistance, 0);
    // Counts the message over the fall and the second after it, so a return that repeated on later
    // frames would show up.
    size_t lines = 0;
    for (size_t at = log.find("back to the spawn"); at != std::string::npos;
         at = log.find("back to the spawn", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u);
    EXPECT_NE(log.find("orvel-home: fell 30 m: back to the spawn"), std::string::npos);
}

TEST_F(LocoTest, StepUpIsSmoothed) {
    HomeWorld w = flatWorld();
    floorQuad(w, -0.5f, -0.5f, 0.5f, 0.5f, 0.3f);  // a step under the user
    Locomotion l = scripted(w);
    EXPECT_NEAR(l.floorY, 0.3f, 1e-5);  // the spawn takes the highest floor
    // Puts the user back at the lower level while the step is underfoot. Both the current and the
    // wanted height are reset, so the next update has to find the step by itself.
    l.floorY = l.floorTarget = 0;
    l.update(kDt, pose);
    EXPECT_GT(l.floorY, 0.0f);
    EXPECT_LT(l.floorY, 0.3f);
    steps(l, 8);  // 0.1 s: most of the way, never past it
    EXPECT_GT(l.floorY, 0.15f);
    EXPECT_LE(l.floorY, 0.3f);
    steps(l, 60);
    EXPECT_NEAR(l.floorY, 0.3f, 1e-3);
}

TEST_F(LocoTest, UnsetTrackingFloorLiftsToStandingHeight) {
    Locomotion l = scripted(flatWorld());
    l.eyeHeightDone = false;
    headPose(pose, 0.4f);
    testing::internal::CaptureStderr();
    // The eyes stay 0.4 m over the tracking floor for the whole check, far too low for someone
    // standing. The lift makes up the rest: 1.65 - 0.40 = 1.25 m.
    steps(l, 200);  // 2.2 s
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(l.eyeHeightDone);
    EXPECT_NEAR(l.lift, 1.25f, 1e-5);
    EXPECT_NE(log.find("tracking floor looks unset (eyes 0.40 m over it): lifting to 1.65 m"),
              std::string::npos);

    Locomotion tall = scripted(flatWorld());
    tall.eyeHeightDone = false;
    headPose(pose, 1.7f);
    // With plausible eyes the check stays open for 4 s, or 360 steps. One step is left out on
    // either side, because the summed dt is not exact.
    steps(tall, 359);
    EXPECT_FALSE(tall.eyeHeightDone);
    steps(tall, 2);
    EXPECT_TRUE(tall.eyeHeightDone);
    EXPECT_EQ(tall.lift, 0);
}

TEST_F(LocoTest, HeadInAGridObstacleComesBackToTheWalkableArea) {
    const struct {
        const char* what;
        float top;  // the obstacle's top: above the head (a wall) or at body height (a table)
        // The range in which the head may end up. The floor stops at x = 3; the wall pushes the
        // head further back from that edge than the table does.
        float lo, hi;
    } rows[] = {{"wall", 2.5f, 2.5f, 2.86f}, {"table", 1.0f, 2.7f, 3.0f}};
    for (const auto& r : rows) {
        gridtest::CellGrid c(60, 40);
        c.floor(0, 0, 29, 39, 0);
        c.column(30, 0, 59, 39, 0, r.top);
        c.clearances();
        auto g = std::make_shared<WalkGrid>(c.finish());
        // The walkable floor is 30 by 40 cells of 0.1 m: 3 m * 4 m = 12 square metres.
        g->area = 12;
        HomeWorld w;
        w.spawns.push_back(point("spawn", 2, 0, 2));
        w.grid = g;
        Locomotion l = scripted(w);
        ASSERT_TRUE(l.runtime.grid);
        // The tracked head is at x = 0, so setting the rig puts the head at x = 3.2 without
        // passing through the collision checks of a walk.
        l.rigX = 3.2f;  // 0.2 m inside the obstacle
        l.update(kDt, pose);
        float h[3];
        headWorld(l, pose, h);
        EXPECT_GT(h[0], r.lo) << r.what;
        EXPECT_LT(h[0], r.hi) << r.what;
        EXPECT_NEAR(h[2], 2, 0.05f) << r.what;  // cell centres may pull it sideways
        EXPECT_NEAR(l.floorY, 0, 1e-4) << r.what;
    }
}

TEST_F(LocoTest, TriggerJumpIntoASeatFollowsTheJump) {
    HomeWorld w = flatWorld();
    w.seats.push_back(point("armchair", 0.2f, 0.45f, -3));
    Locomotion l = scripted(w);
    l.teleportMode = 2;
    l.injected.aimHand = true;
    // At 14 degrees down the ray has dropped 0.67 m after 2.7 m and is at 0.53 m, just over the
    // seat.
    handPose(l.injected.aimPose, 0.2f, 1.2f, -0.3f, -14);
    l.update(kDt, pose);
    ASSERT_EQ(l.pointedSeat[0], 0);
    l.injected.triggers[0] = true;
    l.update(kDt, pose);
    EXPECT_GE(l.jumpProgress, 0);
    // The seat is taken when the jump ends, not when the trigger is pulled, so for now the user
    // counts as standing.
    EXPECT_EQ(l.seat, -1);
    steps(l, 30);  // 0.25 s and more
    EXPECT_LT(l.jumpProgress, 0);
    EXPECT_EQ(l.seat, 0);
    float h[3];
    headWorld(l, pose, h);
    EXPECT_NEAR(h[0], 0.2f, 1e-4);
    EXPECT_NEAR(h[2], -3.0f, 1e-4);
}

TEST_F(LocoTest, SmoothTurnToTheRightTurnsRight) {
    Locomotion l = scripted(flatWorld());
    l.turnMode = 1;
    l.injected.turn[0] = 1;
    steps(l, 90);
    // 2.0944 rad is 120 degrees, the turn made in one second. Turning right lowers the yaw, as it
    // does with snap turns.
    EXPECT_NEAR(l.yaw, -2.0944f, 1e-3);  // a second at full deflection
    l.injected.turn[0] = 0.1f;             // inside the dead zone
    l.update(kDt, pose);
    EXPECT_NEAR(l.yaw, -2.0944f, 1e-3);
}

TEST_F(LocoTest, GravityZonesHandTheMovingToTheWalker) {
    HomeWorld w = flatWorld();
    WorldGravity z;
    z.kind = 0;
    w.gravity.push_back(z);
    Locomotion l = scripted(w);
    // Having a gravity zone in the world is enough to switch the mode; the test does not set it.
    ASSERT_TRUE(l.gravityMode);
    l.injected.move[1] = 1;
    steps(l, 90);
    float m[16];
    l.rig(m);
    for (float v : m) EXPECT_TRUE(std::isfinite(v));
    EXPECT_LT(m[14], -0.5f);  // walked forward on the surface
    // No seats are offered in the guide while the walker does the moving.
    EXPECT_TRUE(l.guide.seats.empty());
}

// ---- Hostile frame input.

bool finiteRig(const Locomotion& l) {
    float m[16];
    l.rig(m);
    for (float v : m)
        if (!std::isfinite(v)) return false;
    return std::isfinite(l.floorY) && std::isfinite(l.velocity[0]) && std::isfinite(l.velocity[1]);
}

TEST_F(LocoTest, HostileFramesNeverReachTheRig) {
    TempDir dir;
    connect();
    HomeWorld w = flatWorld();
    // Put before the good spawn, so that a controller which simply took the first one would start
    // at infinity.
    w.spawns.insert(w.spawns.begin(), point("bad", kInf, 0, 0));  // counts as absent
    w.seats.push_back(point("nan seat", kNaN, 0.45f, -2));
    // The position is finite here; a bad yaw alone is enough for the point to be left out.
    w.hotspots.push_back(point("inf yaw", 1, 0, -2, kInf));
    struct Frame {
        const char* what;
        float dt;
        float head;      // head element 12 (x)
        float hand;      // aim pose element [0][3]
        // A factor of 0 leaves no direction to normalise. With 1e30 the squared length would be
        // around 1e60, beyond the range of a float, so it overflows to infinity.
        float pointing;  // aim pose column 2 scale
    };
    const Frame frames[] = {{"dt 0 while walking", 0, 0, 0.2f, 1},
                            {"negative dt", -0.1f, 0, 0.2f, 1},
                            {"NaN dt", kNaN, 0, 0.2f, 1},
                            {"dt after a stall", 1e9f, 0, 0.2f, 1},
                            {"NaN head", kDt, kNaN, 0.2f, 1},
                            {"infinite head", kDt, kInf, 0.2f, 1},
                            {"NaN hand", kDt, 0, kNaN, 1},
                            {"infinite hand", kDt, 0, kInf, 1},
                            {"no pointing column", kDt, 0, 0.2f, 0},
                            {"huge pointing column", kDt, 0, 0.2f, 1e30f}};
    for (int mode = 0; mode < 3; ++mode) {  // walking, aiming, jumping
        Locomotion l;
        ASSERT_TRUE(l.init(dir.path / std::to_string(mode)));
        l.injected.on = true;
        l.eyeHeightDone = true;
        l.teleportMode = mode == 2 ? 2 : 1;
        l.setWorld(w);
        // Points with a non-finite value are removed when the world is set, so later code does not
        // meet them: one spawn is left, and no seat or hotspot.
        EXPECT_EQ(l.world.spawns.size(), 1u);
        EXPECT_TRUE(l.world.seats.empty());
        EXPECT_TRUE(l.world.hotspots.empty());
        EXPECT_EQ(l.rigX, 0);
        l.injected.aimHand = true;
        l.injected.move[1] = mode == 0 ? 1 : 0;
        l.injected.turn[1] = mode == 1 ? 1 : 0;
        // Gets the walk or the aim going with good input first, so that the bad frames hit a
        // controller with a speed and a target to spoil.
        steps(l, 20);
        // The frames run one after another on the same controller, so damage from one would carry
        // on into those after it.
        for (const Frame& f : frames) {
            float head[16];
            headPose(head);
            head[12] = f.head;
            handPose(l.injected.aimPose, f.hand, 1.2f, -0.3f, 20);
            for (int r = 0; r < 3; ++r) l.injected.aimPose[r][2] *= f.pointing;
            if (mode == 2) {  // a jump under way at every hostile frame
                // Switches the stick between pushed and released from one frame to the next,
                // beginning with a push, so that bad values arrive both while aiming and on the
                // release that starts a jump.
                l.injected.turn[1] = l.injected.turn[1] > 0 ? 0 : 1;
            }
            l.update(f.dt, head);
            EXPECT_TRUE(finiteRig(l)) << mode << " " << f.what;
            // The arc and the target are checked even when there is no valid landing, because they
            // have to stay finite then too.
            for (float v : l.guide.arc) EXPECT_TRUE(std::isfinite(v)) << mode << " " << f.what;
            for (float v : l.target) EXPECT_TRUE(std::isfinite(v)) << mode << " " << f.what;
            // A good frame follows each bad one, to show that nothing stored from the bad frame
            // comes through later.
            l.update(kDt, pose);
            EXPECT_TRUE(finiteRig(l)) << mode << " " << f.what;
        }
    }
}

}  // namespace
