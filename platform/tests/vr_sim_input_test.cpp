// The simulated SteamVR's input side in-process: the manifest and its handles, scripted action
// windows and held values, snapshots, hand poses and the eye gaze.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/vr.h"
#include "platform/vr_sim.h"
#include "testing/test_files.h"

namespace {

using testing_support::TempDir;

// Names two binding files, but the fixture writes only bindings_x.json. The missing
// bindings_y.json is deliberate: the manifest must still be accepted, and the call log must name
// the missing file.
constexpr const char* kManifest = R"({
  "default_bindings": [ { "controller_type": "x", "binding_url": "bindings_x.json" },
                        { "controller_type": "y", "binding_url": "bindings_y.json" } ],
  "actions": [ { "name": "/actions/main/in/left_stick", "type": "vector2" },
               { "name": "/actions/main/in/right_aim", "type": "pose" },
               { "name": "/actions/main/in/left_aim", "type": "pose" },
               { "name": "/actions/main/in/right_trigger", "type": "boolean" },
               { "name": "/actions/main/in/gaze", "type": "eyetracking" } ],
  "action_sets": [ { "name": "/actions/main", "usage": "leftright" } ] })";

// Gives each test its own directory with a manifest and a reset simulator. A test calls connect,
// sets the manifest path, fetches handles, and calls update before it reads action values.
struct SimInput : ::testing::Test {
    TempDir dir;
    std::string manifest;
    void SetUp() override {
        // Removed so that a value in the developer's environment cannot change what the tests see;
        // each test configures the simulator through connect.
        unsetenv("ORVEL_VR_SIM");
        vr::sim::reset();
        manifest = (dir.path / "actions.json").string();
        testing_support::writeFile(dir.path / "actions.json", kManifest);
        testing_support::writeFile(dir.path / "bindings_x.json", "{}");
    }
    void TearDown() override { vr::sim::reset(); }

    // Connects a Scene application on the frame clock with `json` merged in.
    void connect(const std::string& extra = "") {
        // The extra text is a list of JSON members without outer braces. The first literal leaves
        // the outer object open, an optional comma and the extra members follow, and the last
        // brace closes it. With no extra text the comma has to be left out as well, or the JSON
        // would be invalid.
        const std::string cfg =
            R"({"pacing": {"paced": false, "frameClock": true}, "display": {"hz": 10})" +
            (extra.empty() ? "" : "," + extra) + "}";
        ASSERT_TRUE(vr::sim::configure(cfg));
        vr::InitError err = 0;
        ASSERT_TRUE(vr::init(vr::AppType::Scene, &err));
    }
    // Advances the frame clock by n frames (0.1 s each).
    static void frames(int n) {
        vr::TrackedPose poses[3];
        // Under the frame clock, time moves with these calls and not with the wall clock, so the
        // tests get the same times on a slow machine as on a fast one.
        for (int i = 0; i < n; ++i) vr::compositor()->waitGetPoses(poses, 3, nullptr, 0);
    }
    // The error code is dropped. A name that does not resolve leaves 0, and the tests compare
    // against that.
    static uint64_t handle(const char* name) {
        uint64_t h = 0;
        vr::input()->actionHandle(name, &h);
        return h;
    }
    static uint64_t set() {
        uint64_t h = 0;
        vr::input()->actionSetHandle("/actions/main", &h);
        return h;
    }
    // Takes the snapshot of action values that the later data calls read. Without a new update
    // those calls go on returning the old values.
    static void update(uint64_t s) {
        const vr::ActiveActionSet a{s, 0, 0, 0, 0};
        vr::input()->updateActionState(&a, 1);
    }
};

// Covers the refused paths first, then the accepted one, then a refusal that comes from the script
// although the manifest is good.
TEST_F(SimInput, ManifestPathsAndScriptedRefusal) {
    connect();
    const vr::Input* in = vr::input();
    // actions.json exists in the temporary directory, but its bare name is refused with the same
    // error as a file that does not exist.
    EXPECT_EQ(in->setActionManifestPath("actions.json"), vr::ManifestInvalid);
    EXPECT_EQ(in->setActionManifestPath((dir.path / "none.json").c_str()), vr::ManifestInvalid);
    testing_support::writeFile(dir.path / "bad.json", "{ not json");
    EXPECT_EQ(in->setActionManifestPath((dir.path / "bad.json").c_str()), vr::ManifestInvalid);
    EXPECT_EQ(set(), 0u);  // nothing resolves before a manifest is taken
    ASSERT_EQ(in->setActionManifestPath(manifest.c_str()), vr::InputNone);
    // The missing binding file is noted in the call's arguments.
    const auto calls = vr::sim::calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().op, "input.setActionManifestPath");
    EXPECT_NE(calls.back().args.find("\"missingBindings\":[\"bindings_y.json\"]"),
              std::string::npos);

    // Starts again without the manifest accepted above, so the handle of 0 checked below shows
    // that a refused manifest gives no actions.
    vr::sim::reset();
    connect(R"("errors": {"actionManifest": 4})");
    EXPECT_EQ(vr::input()->setActionManifestPath(manifest.c_str()), vr::InputRefused);
    EXPECT_EQ(handle("/actions/main/in/left_stick"), 0u);
}

// left_aim is in the manifest but the script marks it as unresolved. It must then behave like a
// name the manifest never had.
TEST_F(SimInput, HandlesAreDistinctAndUnresolvedOnesZero) {
    connect(R"("errors": {"unresolvedActions": ["/actions/main/in/left_aim"]})");
    ASSERT_EQ(vr::input()->setActionManifestPath(manifest.c_str()), vr::InputNone);
    const uint64_t s = set();
    const uint64_t a = handle("/actions/main/in/left_stick");
    const uint64_t b = handle("/actions/main/in/right_aim");
    EXPECT_NE(s, 0u);
    EXPECT_NE(a, 0u);
    EXPECT_NE(b, 0u);
    EXPECT_NE(a, b);
    EXPECT_NE(s, a);
    // Starts at a value other than 0, so the check below proves that the failing call writes 0 and
    // does not merely leave the variable alone.
    uint64_t h = 7;
    EXPECT_EQ(vr::input()->actionHandle("/actions/main/in/left_aim", &h), vr::InvalidHandle);
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(vr::input()->actionHandle("/actions/main/in/nothing", &h), vr::InvalidHandle);
    // A number that none of the lookups above returned, to check that the update refuses a set it
    // does not know.
    const vr::ActiveActionSet bogus{s + 99, 0, 0, 0, 0};
    EXPECT_EQ(vr::input()->updateActionState(&bogus, 1), vr::InvalidHandle);
}

TEST_F(SimInput, WindowsSnapshotsAndHeldValues) {
    // Frame n is script time n / 10, and the window edges lie halfway between frames, so rounding
    // cannot move a frame across an edge. The second window for each action lies inside the first
    // and overrides it: frame 3 (0.3 s) makes the stick inactive, and frame 4 (0.4 s) makes the
    // trigger's read fail.
    connect(R"("actions": [
        {"action": "/actions/main/in/left_stick", "from": 0.15, "to": 0.45, "x": 0.5, "y": -1},
        {"action": "/actions/main/in/left_stick", "from": 0.25, "to": 0.35, "active": false},
        {"action": "/actions/main/in/right_trigger", "from": 0.15, "to": 0.45, "state": true},
        {"action": "/actions/main/in/right_trigger", "from": 0.35, "to": 0.45, "fail": true}])");
    ASSERT_EQ(vr::input()->setActionManifestPath(manifest.c_str()), vr::InputNone);
    const uint64_t s = set(), stick = handle("/actions/main/in/left_stick");
    const uint64_t trig = handle("/actions/main/in/right_trigger");
    struct Row {
        int frame;
        bool active;
        float x, y;
        vr::InputError trigErr;
        bool down;
    };
    const Row rows[] = {{0, true, 0, 0, vr::InputNone, false},
                        {2, true, 0.5f, -1, vr::InputNone, true},
                        {3, false, 0, 0, vr::InputNone, true},
                        {4, true, 0.5f, -1, vr::InputRefused, false},
                        {5, true, 0, 0, vr::InputNone, false}};
    int at = 0;
    for (const Row& r : rows) {
        // The loop itself moves one frame after each update, so at is the row's frame plus one.
        // From frame 0 to frame 2 it is then 1, and one more step is enough.
        frames(r.frame - at);
        update(s);
        frames(1);  // a read after the clock moved still sees the snapshot
        at = r.frame + 1;
        vr::AnalogActionData a{};
        EXPECT_EQ(vr::input()->analogActionData(stick, &a, 0), vr::InputNone);
        EXPECT_EQ(a.active, r.active) << r.frame;
        EXPECT_FLOAT_EQ(a.x, r.x) << r.frame;
        EXPECT_FLOAT_EQ(a.y, r.y) << r.frame;
        vr::DigitalActionData d{};
        EXPECT_EQ(vr::input()->digitalActionData(trig, &d, 0), r.trigErr) << r.frame;
        // Active and state are checked together because a failed or inactive read must not look
        // like a pressed trigger, as frame 4 shows.
        EXPECT_EQ(d.active && d.state, r.down) << r.frame;
    }
    // Wrong types and held values.
    vr::DigitalActionData d{};
    EXPECT_EQ(vr::input()->digitalActionData(stick, &d, 0), vr::WrongType);
    // The clock now stands at 0.6 s, past the last window, so the value read next can come only
    // from setAction. Only x and y are set, and the action must still read as active.
    vr::sim::ActionValue held;
    held.x = -0.25f;
    held.y = 0.75f;
    vr::sim::setAction("/actions/main/in/left_stick", held);
    update(s);
    vr::AnalogActionData a{};
    vr::input()->analogActionData(stick, &a, 0);
    EXPECT_TRUE(a.active);
    EXPECT_FLOAT_EQ(a.y, 0.75f);
    vr::sim::clearAction("/actions/main/in/left_stick");
    // Clearing the held value shows up only after another update, just as setting it did. With no
    // window left, the stick falls back to 0.
    update(s);
    vr::input()->analogActionData(stick, &a, 0);
    EXPECT_FLOAT_EQ(a.y, 0.0f);
}

// Checks that a scripted hand pose reaches the matrix, that validity is separate from activity,
// and that the gaze moves between its keys.
TEST_F(SimInput, PosesFollowTheHandScriptsAndGazeItsKeys) {
    connect(R"("hands": {"right": {"keys": [{"t": 0, "pos": [1, 2, 3], "ypr": [90, 0, 0]}]}},
               "actions": [{"action": "/actions/main/in/left_aim", "from": 0, "to": 9,
                            "valid": false}],
               "gaze": {"keys": [{"t": 0, "point": [0, 0, -1]}, {"t": 1, "point": [1, 0, -1]}],
                        "invalid": [{"from": 0.5, "to": 0.6}]})");
    ASSERT_EQ(vr::input()->setActionManifestPath(manifest.c_str()), vr::InputNone);
    // The poses below need an updated set. The gaze reads further down do not: they follow the
    // clock with no further update.
    update(set());
    vr::PoseActionData p{};
    ASSERT_EQ(vr::input()->poseActionDataForNextFrame(handle("/actions/main/in/right_aim"),
                                                      vr::kUniverseStanding, &p, 0),
              vr::InputNone);
    EXPECT_TRUE(p.active && p.poseValid);
    // The last column holds the position, so the x of 1 is in row 0 and the z of 3 in row 2.
    EXPECT_FLOAT_EQ(p.deviceToTracking.m[0][3], 1);
    EXPECT_FLOAT_EQ(p.deviceToTracking.m[2][3], 3);
    EXPECT_NEAR(p.deviceToTracking.m[0][2], 1, 1e-6);  // yaw 90: the third column is +x
    vr::input()->poseActionDataForNextFrame(handle("/actions/main/in/left_aim"),
                                            vr::kUniverseStanding, &p, 0);
    EXPECT_TRUE(p.active);
    // The script marks left_aim as not valid but leaves it active, so callers have to test both
    // flags before they use the pose.
    EXPECT_FALSE(p.poseValid);

    const uint64_t gaze = handle("/actions/main/in/gaze");
    vr::GazeData g{};
    frames(2);
    EXPECT_EQ(vr::input()->eyeGaze(gaze, 1, &g), vr::InputNone);
    EXPECT_TRUE(g.active && g.valid);
    // The gaze is interpolated between its keys: at 0.2 s, a fifth of the way from x = 0 to x = 1,
    // the point has x = 0.2.
    EXPECT_NEAR(g.point[0], 0.2f, 1e-5);
    // Moves to 0.5 s, exactly the start of the invalid window, so the start counts as inside. The
    // gaze stays active while its value is not valid.
    frames(3);
    vr::input()->eyeGaze(gaze, 1, &g);
    EXPECT_TRUE(g.active);
    EXPECT_FALSE(g.valid);
    EXPECT_EQ(vr::input()->eyeGaze(handle("/actions/main/in/left_stick"), 1, &g), vr::WrongType);
}

TEST_F(SimInput, GazeIsInactiveWithoutAScript) {
    connect();
    ASSERT_EQ(vr::input()->setActionManifestPath(manifest.c_str()), vr::InputNone);
    // Filled with true beforehand, so the check below shows that the call clears the flag. A
    // missing gaze script is reported as inactive and not as an error.
    vr::GazeData g{true, true, {1, 1, 1}};
    EXPECT_EQ(vr::input()->eyeGaze(handle("/actions/main/in/gaze"), 1, &g), vr::InputNone);
    EXPECT_FALSE(g.active);
}

}  // namespace
