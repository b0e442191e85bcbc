// The locomotion controller: the rig, the frame step (walking, turning, teleport aiming and
// release, seat pointers and markers, fades and jumps, push-out, seated height, floor
// following and falling), the SteamVR input files and actions, and the eye-height check.
#include "locomotion/locomotion.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "core/c_number.h"
#include "core/replace_file.h"
#include "platform/vr.h"

namespace fs = std::filesystem;

namespace {

// After a stall at most this much time is simulated, which bounds a single step: at the top fall
// speed of 55 m/s a frame drops 2.75 m at most.
constexpr float kMaxStep = 0.05f;
// A head pose value past this (metres; rotation entries are at most 1) is no reading.
constexpr float kMaxPoseValue = 1e5f;
// Applied to the length of the left stick in stickCurve, and to the sideways value alone in smooth
// turning.
constexpr float kDeadZone = 0.15f;
constexpr float kCurvePower = 1.6f;
constexpr float kMinForward = 1e-4f;
constexpr float kSpeedUpTime = 0.15f;
constexpr float kSlowDownTime = 0.12f;
constexpr float kTinyChange = 1e-6f;
constexpr float kWalkFloorBelow = 1.2f;
constexpr float kWalkFloorAbove = 0.45f;
// Radians a second at full push, which is 120 degrees.
constexpr float kSmoothTurnRate = 2.0944f;
// Aiming starts above 0.7 and ends below 0.4. In between, neither branch runs, so the last arc and
// target stay as they are and a trembling thumb does not trigger a jump.
constexpr float kAimPush = 0.7f;
constexpr float kAimRelease = 0.4f;
constexpr float kAimSide = 0.6f;
// A snap turn fires above 0.75 and cannot fire again until the stick has come back below 0.3.
constexpr float kSnapPush = 0.75f;
constexpr float kSnapCross = 0.6f;
constexpr float kSnapRearm = 0.3f;
constexpr float kFadeOut = 0.08f;
constexpr float kFadeIn = 0.12f;
// Progress a second, so a glide takes a quarter of a second.
constexpr float kJumpRate = 4.0f;
constexpr float kSeatEyes = 0.78f;
constexpr float kSeatDrop = 0.45f;
constexpr float kLeanAway = 0.55f;
constexpr float kSeatAdapt = 0.7f;
// The square of 0.35 m, since sphereEntry takes a squared radius.
constexpr float kSeatSphere2 = 0.1225f;
constexpr float kSeatCentreRaise = 0.1f;
constexpr float kSeatSnap = 0.3f;
constexpr float kHotspotSnap = 1.0f;
constexpr float kPointerReach = 10.0f;
constexpr float kPointerRaise = 0.08f;
constexpr float kMarkerFar = 2.0f;
constexpr float kMarkerRamp = 0.8f;
// With 90 steps of 0.03 s the arc covers at most 2.7 s of flight.
constexpr float kArcSpeed = 10.0f;
constexpr float kArcStep = 0.03f;
constexpr int kArcSteps = 90;
constexpr float kGravity = 9.8f;
constexpr float kArcBelow = 30.0f;
constexpr float kExitMin = 0.05f;
constexpr float kExitDefault = -0.5f;
constexpr float kSpawnAbove = 0.5f;
constexpr float kSpawnReachUp = 0.6f;
constexpr float kSpawnReachDown = 3.0f;
constexpr float kSeatFloorBelow = 2.0f;
constexpr float kSeatFloorAbove = 0.3f;
constexpr float kPushRadius = 0.15f;
constexpr float kObstacleLow = 0.15f;
constexpr float kObstacleHigh = 1.2f;
constexpr float kRoomSearch = 0.6f;
constexpr int kBisectSteps = 8;
constexpr float kFloorBand = 0.45f;
constexpr float kFloorRoom = 0.2f;
// Floor changes up to 1.2 times the horizontal step plus 4 mm count as a slope and are followed at
// once; larger ones are eased like a stair.
constexpr float kSlopeFactor = 1.2f;
constexpr float kSlopeSlack = 0.004f;
constexpr float kMaxFallSpeed = 55.0f;
constexpr float kFallSlack = 0.05f;
constexpr float kSmoothUp = 0.09f;
constexpr float kSmoothDown = 0.11f;
constexpr float kLowEyes = 0.6f;
constexpr float kLowEyesTime = 2.0f;
constexpr float kEyeCheckTime = 4.0f;
constexpr float kStandingEyes = 1.65f;
constexpr float kMarkerLift = 0.02f;
constexpr float kMinPointing = 1e-6f;
constexpr int kMarkerSize = 128;
constexpr float kMarkerWidth = 0.55f;
constexpr float kMarkerAlpha = 230.0f;

// init writes one bindings file for each of these names and lists it in the manifest.
const char* const kControllerTypes[] = {"orvel_controller", "knuckles", "oculus_touch",
                                        "vive_cosmos_controller"};
constexpr const char* kHeadsetType = "orvel_hmd";

// The output paths must match the action names in kManifestTail and those looked up in init. init
// replaces %TYPE% with the controller name, so one text serves every controller type.
constexpr const char* kBindingTemplate = R"({ "bindings": { "/actions/main": {
  "sources": [
    { "path": "/user/hand/left/input/thumbstick", "mode": "joystick", "inputs": { "position": { "output": "/actions/main/in/left_stick" } } },
    { "path": "/user/hand/right/input/thumbstick", "mode": "joystick", "inputs": { "position": { "output": "/actions/main/in/right_stick" } } },
    { "path": "/user/hand/left/input/trigger", "mode": "button", "inputs": { "click": { "output": "/actions/main/in/left_trigger" } } },
    { "path": "/user/hand/right/input/trigger", "mode": "button", "inputs": { "click": { "output": "/actions/main/in/right_trigger" } } } ],
  "poses": [
    { "output": "/actions/main/in/left_aim", "path": "/user/hand/left/pose/tip" },
    { "output": "/actions/main/in/right_aim", "path": "/user/hand/right/pose/tip" } ] } },
  "controller_type": "%TYPE%", "description": "Orvel Home: walk, turn, teleport", "name": "Orvel Home" })";

constexpr const char* kHeadsetBinding = R"({ "bindings": { "/actions/main": {
  "eyetracking": [ { "path": "/user/head/eyetracking", "output": "/actions/main/in/gaze" } ] } },
  "controller_type": "orvel_hmd", "description": "Orvel Home: eye tracking", "name": "Orvel Home" })";

// Not valid JSON by itself: init puts the list of bindings files between this and kManifestTail,
// which opens by closing the array.
constexpr const char* kManifestHead = "{\n  \"default_bindings\": [\n    ";

constexpr const char* kManifestTail = R"( ],
  "actions": [
    { "name": "/actions/main/in/left_stick", "type": "vector2" },
    { "name": "/actions/main/in/right_stick", "type": "vector2" },
    { "name": "/actions/main/in/left_aim", "type": "pose" },
    { "name": "/actions/main/in/right_aim", "type": "pose" },
    { "name": "/actions/main/in/left_trigger", "type": "boolean" },
    { "name": "/actions/main/in/right_trigger", "type": "boolean" },
    { "name": "/actions/main/in/gaze", "type": "eyetracking" } ],
  "action_sets": [ { "name": "/actions/main", "usage": "leftright" } ],
  "localization": [ { "language_tag": "en_US", "/actions/main": "Orvel Home",
    "/actions/main/in/left_stick": "Walk", "/actions/main/in/right_stick": "Turn and teleport",
    "/actions/main/in/left_aim": "Left hand", "/actions/main/in/right_aim": "Teleport aim",
    "/actions/main/in/left_trigger": "Sit: left hand", "/actions/main/in/right_trigger": "Sit: right hand", "/actions/main/in/gaze": "Where you look" } ]
})";

bool finite(float v) { return std::isfinite(v); }
bool finiteN(const float* v, int n) {
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(v[i])) return false;
    return true;
}
// Whether every one of the `n` values lies within +-`limit` (a head pose past it is a broken
// reading: its sums would overflow to infinity further on).
bool boundedN(const float* v, int n, float limit) {
    // A NaN passes this test, because comparing it is false, so finiteN has to be asked as well.
    for (int i = 0; i < n; ++i)
        if (std::fabs(v[i]) > limit) return false;
    return true;
}

bool finitePoint(const WorldPoint& p) { return finiteN(p.pos, 3) && finite(p.yaw); }

float clampf(float v, float lo, float hi) { return v < lo ? lo : v > hi ? hi : v; }
// Zero counts as positive.
float sign(float v) { return v < 0 ? -1.0f : 1.0f; }

// Writes a file whole through its ".part" name; logs and keeps the old file on failure.
void writeInputFile(const fs::path& path, const std::string& text) {
    std::string error;
    if (!replacefile::replaceWith(path.string(), text.data(), text.size(),
                                  replacefile::PartName::Shared, error))
        std::fprintf(stderr, "orvel-home: cannot write %s: %s\n", path.c_str(), error.c_str());
}

// The eye height forced by OH_EYE_HEIGHT, read once per process: unset, or the value (0 when
// it does not read as a finite positive number).
const std::optional<float>& forcedEyeHeight() {
    static const std::optional<float> value = []() -> std::optional<float> {
        const char* env = std::getenv("OH_EYE_HEIGHT");
        if (!env) return std::nullopt;
        double v = 0;
        size_t used = 0;
        // The value is tested again as a float because a number such as 1e300 is finite as a
        // double and infinite once narrowed.
        if (!strtodC(env, v, used) || !(v > 0) || !std::isfinite(float(v))) return 0.0f;
        return float(v);
    }();
    return value;
}

// The step's entry fraction into the sphere of squared radius r2 around c, or -1 when the
// step misses it, starts inside it or enters it outside [0, 1].
float sphereEntry(const float* p, const float* s, const float* c, float r2) {
    // Solves |m + s * t|^2 = r2 for the smaller t. With the centre 1 m ahead, a 2 m step and r2 =
    // 0.1225: a = 4, b = -2, cc = 0.8775, the root is 0.7 and t = 0.325, which is 0.65 m along the
    // step.
    const float m[3] = {p[0] - c[0], p[1] - c[1], p[2] - c[2]};
    const float a = s[0] * s[0] + s[1] * s[1] + s[2] * s[2];
    const float b = m[0] * s[0] + m[1] * s[1] + m[2] * s[2];
    const float cc = m[0] * m[0] + m[1] * m[1] + m[2] * m[2] - r2;
    // A negative cc means the start is already inside; a zero-length step would divide by zero
    // below.
    if (cc < 0 || !(a > 0)) return -1;
    const float disc = b * b - a * cc;
    if (disc < 0) return -1;
    const float t = (-b - std::sqrt(disc)) / a;
    return (t >= 0 && t <= 1) ? t : -1;
}

// The seat whose sphere the segment p + s * t enters first, with its fraction; -1 none.
int32_t seatAlong(const HomeWorld& world, const float* p, const float* s, float& tOut) {
    int32_t best = -1;
    // Fractions end at 1, so 2 stands for no seat and is also what tOut receives then. The strict
    // comparison below keeps the earlier of two seats entered at the same fraction.
    float bestT = 2;
    for (size_t i = 0; i < world.seats.size(); ++i) {
        const WorldPoint& seat = world.seats[i];
        const float c[3] = {seat.pos[0], seat.pos[1] + kSeatCentreRaise, seat.pos[2]};
        const float t = sphereEntry(p, s, c, kSeatSphere2);
        if (t >= 0 && t < bestT) {
            bestT = t;
            best = int32_t(i);
        }
    }
    tOut = bestT;
    return best;
}

// The rig's rotation applied to a direction.
void rotate(const float* m, const float* d, float* out) {
    // The matrix is column-major, and its translation in elements 12 to 14 is left out because a
    // direction has no position.
    for (int i = 0; i < 3; ++i) out[i] = m[i] * d[0] + m[4 + i] * d[1] + m[8 + i] * d[2];
}

// A 3x4 row-major pose's origin and pointing direction (minus its third column).
void poseRay(const float* pose, float* origin, float* dir) {
    origin[0] = pose[3];
    origin[1] = pose[7];
    origin[2] = pose[11];
    dir[0] = -pose[2];
    dir[1] = -pose[6];
    dir[2] = -pose[10];
}

// A usable hand pose: every element finite and a pointing column of length at least 1e-6,
// which is then normalised. False for anything else (no pose).
bool cleanPose(float* pose) {
    if (!finiteN(pose, 12)) return false;
    const float len = std::sqrt(pose[2] * pose[2] + pose[6] * pose[6] + pose[10] * pose[10]);
    // The negated comparison refuses a NaN length, and the second test refuses one whose squares
    // overflowed.
    if (!(len >= kMinPointing) || !finite(len)) return false;
    // Just the pointing column is scaled, as poseRay reads no other column for the direction.
    if (len != 1.0f) {
        pose[2] /= len;
        pose[6] /= len;
        pose[10] /= len;
    }
    return true;
}

// The walker's frame, kept so that a step that leaves it non-finite can be undone.
struct WalkerFrame {
    // Velocities are left out because keepFinite sets them to zero instead of restoring them.
    grav::V right, up, back, pos;
};
WalkerFrame frameOf(const GravityWalker& w) { return {w.right, w.up, w.back, w.pos}; }
bool finiteV(const grav::V& v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}
// Puts the frame back (and stops the walker) when the step left a non-finite value.
void keepFinite(GravityWalker& w, const WalkerFrame& before) {
    if (finiteV(w.right) && finiteV(w.up) && finiteV(w.back) && finiteV(w.pos)) return;
    w.right = before.right;
    w.up = before.up;
    w.back = before.back;
    w.pos = before.pos;
    // The motion that led to the bad frame is cleared too; kept, it could spoil the restored frame
    // again on the next update.
    w.vel = {};
    w.fallSpeed = w.fallDist = 0;
    w.heightOffset = w.heightVel = 0;
}

// The left stick after the dead zone and the response curve.
void stickCurve(const float* in, float* out) {
    // Keeps the stick's direction and reshapes its length. A length of 0.575 is halfway between
    // the dead zone and 1, and 0.5 to the power 1.6 gives about 0.33. Corner positions longer than
    // 1 are held at 1.
    out[0] = out[1] = 0;
    const float r = std::hypot(in[0], in[1]);
    // Also true for a NaN length, which then counts as a stick at rest.
    if (!(r >= kDeadZone)) return;
    const float k = std::pow(std::fmin((r - kDeadZone) / (1 - kDeadZone), 1.0f), kCurvePower);
    out[0] = in[0] * k / r;
    out[1] = in[1] * k / r;
}

const vr::Compositor* fader() { return vr::compositor(); }

}  // namespace

Locomotion::~Locomotion() = default;

// ---- Input files, actions and the marker.

bool Locomotion::init(const fs::path& dir) {
    // The files are written before the input interface is asked for, so they exist even when init
    // returns false. vrInput turns true at the very end; a missing overlay costs the marker and
    // does not make init fail.
    std::error_code ec;
    fs::create_directories(dir, ec);
    std::string entries;
    auto entry = [&](const std::string& type, const std::string& file) {
        // The comma goes before every entry but the first, since JSON allows none after the last.
        if (!entries.empty()) entries += ",\n    ";
        entries += "{ \"controller_type\": \"" + type + "\", \"binding_url\": \"" + file + "\" }";
    };
    for (const char* type : kControllerTypes) {
        std::string text = kBindingTemplate;
        const size_t at = text.find("%TYPE%");
        if (at != std::string::npos) text.replace(at, 6, type);
        const std::string file = std::string("bindings_") + type + ".json";
        writeInputFile(dir / file, text);
        entry(type, file);
    }
    const std::string headsetFile = std::string("bindings_") + kHeadsetType + ".json";
    writeInputFile(dir / headsetFile, kHeadsetBinding);
    entry(kHeadsetType, headsetFile);
    writeInputFile(dir / "actions.json", kManifestHead + entries + kManifestTail);

    const vr::Input* in = vr::input();
    if (!in) return false;
    // OpenVR expects an absolute path to the manifest.
    const fs::path manifest = fs::absolute(dir / "actions.json", ec);
    if (in->setActionManifestPath(manifest.c_str()) != vr::InputNone) return false;
    in->actionSetHandle("/actions/main", &actionSet);
    in->actionHandle("/actions/main/in/left_stick", &leftStick);
    in->actionHandle("/actions/main/in/right_stick", &rightStick);
    in->actionHandle("/actions/main/in/right_aim", &rightAim);
    in->actionHandle("/actions/main/in/left_aim", &leftAim);
    in->actionHandle("/actions/main/in/right_trigger", &rightTrigger);
    in->actionHandle("/actions/main/in/left_trigger", &leftTrigger);
    in->actionHandle("/actions/main/in/gaze", &gazeAction);
    hasGaze = gazeAction != 0;

    if (const vr::Overlay* ov = vr::overlay()) {
        uint64_t h = 0;
        // markerHandle is set just on success, and the code that shows or hides the marker tests
        // it first.
        if (ov->createOverlay("orvelhome.teleport", "Teleport", &h) == vr::OverlayNone && h) {
            markerHandle = h;
            std::vector<uint8_t> pic(size_t(kMarkerSize) * kMarkerSize * 4);
            for (int row = 0; row < kMarkerSize; ++row)
                for (int col = 0; col < kMarkerSize; ++col) {
                    // Texel centres map to -1..1 across the picture: column 0 gives (0.5 / 128) *
                    // 2 - 1, about -0.992.
                    const float u = ((float(col) + 0.5f) / kMarkerSize) * 2 - 1;
                    const float v = ((float(row) + 0.5f) / kMarkerSize) * 2 - 1;
                    const float r = std::sqrt(u * u + v * v);
                    // The ring is strongest at radius 0.82 and gone at 0.70 and 0.94; the dot is
                    // full up to 0.13 and gone at 0.18. The larger of the two, scaled to 230,
                    // becomes the alpha.
                    const float ring = std::fmax(0.0f, 1 - std::fabs(r - 0.82f) / 0.12f);
                    const float dot = clampf((0.18f - r) / 0.05f, 0, 1);
                    uint8_t* px = &pic[(size_t(row) * kMarkerSize + col) * 4];
                    px[0] = 255;
                    px[1] = 168;
                    px[2] = 70;
                    px[3] = uint8_t(std::fmax(ring, dot) * kMarkerAlpha);
                }
            ov->setRaw(h, pic.data(), kMarkerSize, kMarkerSize, 4);
            ov->setWidthInMeters(h, kMarkerWidth);
        }
    }
    vrInput = true;
    return true;
}

// Ends an aim without a jump. With aiming false, the release branch cannot run when the stick
// comes back.
void Locomotion::dropAim() {
    guide.arcShown = false;
    aiming = false;
    targetValid = false;
    if (markerHandle && vr::overlay()) vr::overlay()->hide(markerHandle);
}

// Returns true while the SteamVR dashboard is open, with both sticks reported inactive. The
// triggers keep their real state, so that pointers can go on tracking which are held.
bool Locomotion::readInputs(bool& leftActive, float left[2], bool& rightActive, float right[2],
                            bool triggers[2]) {
    const vr::Input* in = vr::input();
    if (!in) return false;
    const vr::ActiveActionSet set{actionSet, 0, 0, 0, 0};
    // The action data read below is the state taken by this call, so it has to come first.
    in->updateActionState(&set, 1);
    vr::AnalogActionData l{}, r{};
    in->analogActionData(leftStick, &l, 0);
    in->analogActionData(rightStick, &r, 0);
    leftActive = l.active;
    rightActive = r.active;
    left[0] = l.x;
    left[1] = l.y;
    right[0] = r.x;
    right[1] = r.y;
    // Index 0 is the right hand and 1 the left, the same numbering as in handPose and pointedSeat.
    const uint64_t handles[2] = {rightTrigger, leftTrigger};
    for (int i = 0; i < 2; ++i) {
        triggers[i] = false;
        if (!handles[i]) continue;
        vr::DigitalActionData d{};
        if (in->digitalActionData(handles[i], &d, 0) == vr::InputNone)
            triggers[i] = d.active && d.state;
    }
    // Logged on a change, not each frame, and compared before the finite test so that a broken
    // stick value is not reported as lost input.
    if (leftActive != inputOurs) {
        inputOurs = leftActive;
        std::fprintf(stderr, "orvel-home: controller input %s\n",
                     leftActive ? "ours" : "taken (Steam menu open?)");
    }
    // Sticks that are not finite count as inactive.
    if (!finiteN(left, 2)) leftActive = false;
    if (!finiteN(right, 2)) rightActive = false;
    const vr::Overlay* ov = vr::overlay();
    if (ov && ov->isDashboardVisible()) {
        leftActive = rightActive = false;
        // The inactive stick reads as 0 later in the frame, which would look like a release and
        // start the jump; dropping the aim first prevents that.
        if (aiming) dropAim();
        return true;  // the menu flag
    }
    return false;
}

// Hand 0 aims the teleport and hand 1 is the other one. The pose is in tracking space, so callers
// bring it into the world themselves. On false, out may already hold an unusable pose.
bool Locomotion::handPose(int hand, float out[12]) {
    // Injected input replaces SteamVR completely: a hand it lacks has no pose, and the real
    // controller is not asked.
    if (injected.on) {
        if (!(hand == 0 ? injected.aimHand : injected.secondHand)) return false;
        std::memcpy(out, hand == 0 ? &injected.aimPose[0][0] : &injected.secondPose[0][0],
                    12 * sizeof(float));
        return cleanPose(out);
    }
    const vr::Input* in = vr::input();
    if (!vrInput || !in) return false;
    vr::PoseActionData p{};
    if (in->poseActionDataForNextFrame(hand == 0 ? rightAim : leftAim, vr::kUniverseStanding, &p,
                                       0) != vr::InputNone ||
        !p.active || !p.poseValid)
        return false;
    std::memcpy(out, &p.deviceToTracking.m[0][0], 12 * sizeof(float));
    return cleanPose(out);
}

void Locomotion::fadeIn() {
    // Fades to a fully transparent colour, which lifts the black left by the fade-out.
    if (vrInput && fader()) fader()->fadeToColor(kFadeIn, 0, 0, 0, 0, false);
}

// ---- Rig, world and spawn.

void Locomotion::apply(const float* m, const float* p, float* out) {
    // Transforms a point by a column-major matrix, translation included; rotate is its counterpart
    // for directions.
    for (int i = 0; i < 3; ++i) out[i] = m[i] * p[0] + m[4 + i] * p[1] + m[8 + i] * p[2] + m[12 + i];
}

// Builds the matrix from tracking space to world space from the current state. A copy made earlier
// is out of date once the yaw, seat, floor height or rig position changes, so callers build it
// again.
void Locomotion::rig(float out[16]) const {
    if (gravityMode) {
        const grav::V& r = walker.right;
        const grav::V& u = walker.up;
        const grav::V& b = walker.back;
        // In gravity mode the eye height lift goes along the walker's own up, which need not be
        // the world's.
        const grav::V p = walker.pos + u * lift;
        const float m[16] = {r.x, r.y, r.z, 0, u.x, u.y, u.z, 0,
                             b.x, b.y, b.z, 0, p.x, p.y, p.z, 1};
        std::memcpy(out, m, sizeof m);
        return;
    }
    const float c = std::cos(yaw), s = std::sin(yaw);
    // The lift is not added in a seat, because seatedHeight is worked out from the unraised
    // tracking height.
    const float y = seat >= 0 ? seatedHeight : floorY + lift;
    const float m[16] = {c, 0, -s, 0, 0, 1, 0, 0, s, 0, c, 0, rigX, y, rigZ, 1};
    std::memcpy(out, m, sizeof m);
}

// Replaces the world and starts over at its first spawn. The collision data is built before
// toSpawn, which looks for the floor with it, and the walker is set up last from the cleaned
// points.
void Locomotion::setWorld(HomeWorld w) {
    // Points with non-finite values count as absent.
    auto dropNonFinite = [](std::vector<WorldPoint>& list) {
        std::vector<WorldPoint> kept;
        for (WorldPoint& p : list)
            if (finitePoint(p)) kept.push_back(std::move(p));
        list = std::move(kept);
    };
    dropNonFinite(w.spawns);
    dropNonFinite(w.seats);
    dropNonFinite(w.hotspots);
    for (WorldPoint& s : w.seats)
        if (!finiteN(s.exit, 3)) s.exit[0] = s.exit[1] = s.exit[2] = 0;
    world = std::move(w);
    runtime.build(world);
    gravityMode = !world.gravity.empty();
    // A limit of 1 m or less, or a NaN, gives way to 30 m.
    fallLimit = world.fallLimit > 1 ? world.fallLimit : 30;
    toSpawn();
    fallSpeed = fallDistance = 0;
    fadeTimer = jumpProgress = -1;
    if (gravityMode) {
        walker.surfaces.build(world);
        walker.zones = world.gravity;
        walker.fallLimit = fallLimit;
        walker.hasSpawn = world.spawns.empty() ? 0 : 1;
        if (!world.spawns.empty()) walker.spawn = world.spawns[0];
        // An upright frame at the spawn, put in place if the walker's reset leaves a non-finite
        // value.
        WalkerFrame start{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {}};
        if (!world.spawns.empty())
            start.pos = {world.spawns[0].pos[0], world.spawns[0].pos[1], world.spawns[0].pos[2]};
        walker.reset();
        keepFinite(walker, start);
    }
}

// Puts the rig at the first spawn and clears motion, seat, aim and guide. The floor is searched
// around a point 0.5 m above the spawn, and without one the spawn's own height is used. Also
// called after a fall that went too far.
void Locomotion::toSpawn() {
    WorldPoint spawn;
    const bool has = !world.spawns.empty();
    if (has) spawn = world.spawns[0];
    const float ref = (has ? spawn.pos[1] : 0) + kSpawnAbove;
    float f;
    if (runtime.floorAt(spawn.pos[0], spawn.pos[2], ref, kSpawnReachUp, kSpawnReachDown, f))
        floorY = floorTarget = f;
    else
        floorY = floorTarget = spawn.pos[1];
    rigX = spawn.pos[0];
    rigZ = spawn.pos[2];
    yaw = spawn.yaw;
    seat = -1;
    aiming = targetValid = false;
    velocity[0] = velocity[1] = 0;
    floorVelocity = 0;
    targetSeat = -1;
    pointedSeat[0] = pointedSeat[1] = -1;
    guide.arcShown = false;
    guide.lands = false;
    guide.seat = -1;
    // Swapping with an empty vector releases the memory, which clear would keep.
    std::vector<float>().swap(guide.arc);
    guide.landing[0] = guide.landing[1] = guide.landing[2] = 0;
    guide.up[0] = guide.up[2] = 0;
    guide.up[1] = 1;
    guide.aimTime = 0;
    std::vector<LocoSeatMarker>().swap(guide.seats);
    guide.pointerShown = false;
    for (int i = 0; i < 3; ++i) guide.pointerFrom[i] = guide.pointerTo[i] = 0;
    if (markerHandle && vr::overlay()) vr::overlay()->hide(markerHandle);
    // A fade in progress has turned or is turning the view black, and its timer is cancelled
    // below. Without this call, which has to come before the timer is reset, the view would stay
    // black.
    if (fadeTimer >= 0) fadeIn();
    fallSpeed = fallDistance = 0;
    fadeTimer = jumpProgress = -1;
}

// ---- Teleport, seats and jumps.

void Locomotion::seatTarget(int32_t i, float out[3]) const {
    // An index outside the list leaves out untouched.
    if (i < 0 || size_t(i) >= world.seats.size()) return;
    runtime.seatStanding(world.seats[size_t(i)], out);
}

// Rebuilds the arc and target for each frame the stick is held forward. traceArc finds the raw
// target, which then snaps to a seat or hotspot before the guide and marker receive it.
void Locomotion::aim(const float* rigM, const float* head, float dt) {
    // Reads aiming before it is set below, so the time starts at 0 on the first frame of an aim.
    guide.aimTime = aiming ? guide.aimTime + dt : 0;
    aiming = true;
    targetValid = false;
    targetSeat = -1;
    guide.arc.clear();
    targetUp[0] = targetUp[2] = 0;
    targetUp[1] = 1;
    float pose[12];
    if (handPose(0, pose)) {
        float o[3], d[3], O[3], D[3];
        poseRay(pose, o, d);
        apply(rigM, o, O);
        rotate(rigM, d, D);
        traceArc(head, O, D);
        // A seat the arc met itself needs no snapping. Otherwise the nearest seat within 0.3 m
        // wins, measured horizontally.
        if (targetValid && targetSeat < 0) {
            int32_t best = -1;
            float bestD = kSeatSnap * kSeatSnap;
            for (size_t i = 0; i < world.seats.size(); ++i) {
                const float dx = world.seats[i].pos[0] - target[0];
                const float dz = world.seats[i].pos[2] - target[2];
                const float d2 = dx * dx + dz * dz;
                if (d2 < bestD) {
                    bestD = d2;
                    best = int32_t(i);
                }
            }
            if (best >= 0) {
                targetSeat = best;
                seatTarget(best, target);
                targetUp[0] = targetUp[2] = 0;
                targetUp[1] = 1;
            } else {
                for (const WorldPoint& h : world.hotspots) {
                    const float dx = h.pos[0] - target[0], dz = h.pos[2] - target[2];
                    // Hotspots are tried in list order, so the first within 1 m is taken even if a
                    // later one is nearer.
                    if (dx * dx + dz * dz <= kHotspotSnap * kHotspotSnap) {
                        std::memcpy(target, h.pos, sizeof target);
                        break;
                    }
                }
            }
        }
    }
    guide.arcShown = !guide.arc.empty();
    guide.lands = targetValid;
    guide.seat = targetSeat;
    // Copied without a valid target too, when it may be an older point; guide.lands tells whether
    // it counts.
    std::memcpy(guide.landing, target, sizeof target);
    std::memcpy(guide.up, targetUp, sizeof targetUp);
    placeMarker(rigM);
}

// The overlay is placed in tracking space, so the world target is taken back through the inverse
// of the rig. The fixed rotation lays the picture flat, facing up.
void Locomotion::placeMarker(const float* rigM) {
    const vr::Overlay* ov = vr::overlay();
    if (!markerHandle || !markerOverlay || !ov) return;
    if (!targetValid) {
        ov->hide(markerHandle);
        return;
    }
    vr::Matrix34 m{};
    if (gravityMode) {
        // The walker's axes are perpendicular unit vectors, so dot products with them undo the
        // rotation. The lift is subtracted because rig adds it along up.
        const grav::V d = grav::V{target[0], target[1], target[2]} - walker.pos;
        const float row[3][4] = {{1, 0, 0, grav::dot(d, walker.right)},
                                 {0, 0, 1, grav::dot(d, walker.up) + kMarkerLift - lift},
                                 {0, -1, 0, grav::dot(d, walker.back)}};
        std::memcpy(m.m, row, sizeof row);
    } else {
        const float dx = target[0] - rigX, dz = target[2] - rigZ;
        const float c = std::cos(yaw), s = std::sin(yaw);
        // The transposed yaw rotation is its inverse. At a yaw of 90 degrees a target 1 m along
        // world x gives x = 0 and z = 1 in tracking space.
        const float row[3][4] = {{1, 0, 0, c * dx - s * dz},
                                 {0, 0, 1, target[1] + kMarkerLift - rigM[13]},
                                 {0, -1, 0, s * dx + c * dz}};
        std::memcpy(m.m, row, sizeof row);
    }
    // A non-finite transform is not sent; the marker keeps its last place.
    if (!finiteN(&m.m[0][0], 12)) return;
    ov->setTransformAbsolute(markerHandle, vr::kUniverseStanding, &m);
    ov->show(markerHandle);
}

// Follows a thrown point, adding each position to guide.arc, until it meets a seat or collider,
// falls far below the floor or runs out of steps. Sets the target on a landing and returns the
// fraction of the last step, or 0 without a hit.
float Locomotion::traceArc(const float* head, const float* origin, const float* dir) {
    guide.arc.insert(guide.arc.end(), origin, origin + 3);
    if (!runtime.ready) return 0;
    float t = 0, n[3];
    const float toHand[3] = {origin[0] - head[0], origin[1] - head[1], origin[2] - head[2]};
    // A wall between the head and the hand means the hand reaches through it. The arc then keeps
    // its single starting point and has no target.
    if (runtime.trace(head, toHand, t, n) == 2) return 0;
    float v[3] = {kArcSpeed * dir[0], kArcSpeed * dir[1], kArcSpeed * dir[2]};
    float p[3] = {origin[0], origin[1], origin[2]};
    // Half of g * dt * dt is taken off each step, so the points lie exactly on the parabola: a
    // level throw drops 0.00441 m in its first step. The velocity is updated after the step has
    // been worked out from it.
    const float halfDrop = 0.5f * kGravity * kArcStep;
    for (int step = 0; step < kArcSteps; ++step) {
        const float s[3] = {v[0] * kArcStep, (v[1] - halfDrop) * kArcStep, v[2] * kArcStep};
        v[1] -= kGravity * kArcStep;
        const WorldCollider* hit = nullptr;
        const int kind = runtime.trace(p, s, t, n, &hit);
        if (!world.seats.empty() && s[0] * s[0] + s[1] * s[1] + s[2] * s[2] >= 1e-12f) {
            float st = 2;
            const int32_t si = seatAlong(world, p, s, st);
            // The seat wins when no collider was hit, or when its sphere is entered no later than
            // the collider.
            if (si >= 0 && (kind == 0 || !(t < st))) {
                const float q[3] = {p[0] + s[0] * st, p[1] + s[1] * st, p[2] + s[2] * st};
                guide.arc.insert(guide.arc.end(), q, q + 3);
                targetSeat = si;
                seatTarget(si, target);
                targetValid = true;
                return st;
            }
        }
        if (kind != 0) {
            const float q[3] = {p[0] + s[0] * t, p[1] + s[1] * t, p[2] + s[2] * t};
            guide.arc.insert(guide.arc.end(), q, q + 3);
            int32_t seatHit = -1;
            float spot[3], up[3];
            // When no landing is allowed, the arc still ends at the hit and targetValid stays
            // false, as aim left it.
            if (runtime.landingFor(world, kind, q, n, hit, spot, seatHit, up)) {
                targetValid = true;
                targetSeat = seatHit;
                std::memcpy(target, spot, sizeof spot);
                std::memcpy(targetUp, up, sizeof up);
            } else {
                targetSeat = -1;
            }
            return t;
        }
        for (int i = 0; i < 3; ++i) p[i] += s[i];
        guide.arc.insert(guide.arc.end(), p, p + 3);
        // Ends an arc thrown over a void once it is 30 m below the rig's floor.
        if (p[1] < floorY - kArcBelow) break;
    }
    return 0;
}

// Requires a valid jumpSeat, which both callers check. The rig moves so that the head, not the
// rig's origin, ends over the seat.
void Locomotion::sitDown(const float* pose, float* head) {
    const WorldPoint& s = world.seats[size_t(jumpSeat)];
    rigX += s.pos[0] - head[0];
    rigZ += s.pos[2] - head[2];
    head[0] = s.pos[0];
    head[2] = s.pos[2];
    seat = jumpSeat;
    // Brings the eyes 0.78 m above the seat's position whatever the tracked height: a seat at 0.45
    // m and a head at 1.6 m give 0.45 + 0.78 - 1.6 = -0.37.
    seatedHeight = s.pos[1] + kSeatEyes - pose[13];
    std::fprintf(stderr, "orvel-home: sitting in %s\n", s.name.c_str());
}

// Completes a jump in one go. The rig is shifted by the head's distance to the target, as the user
// may stand away from the tracking origin, and head is updated with it so the rest of the frame
// agrees.
void Locomotion::arrive(const float* pose, float* head) {
    fallSpeed = fallDistance = 0;
    velocity[0] = velocity[1] = 0;
    floorVelocity = 0;
    seat = -1;
    rigX += jumpTarget[0] - head[0];
    rigZ += jumpTarget[2] - head[2];
    floorY = floorTarget = jumpTarget[1];
    head[0] = jumpTarget[0];
    head[2] = jumpTarget[2];
    // Comes last, because seat was cleared above and sitDown sets it again.
    if (jumpSeat >= 0 && size_t(jumpSeat) < world.seats.size()) sitDown(pose, head);
}

// Starts the move to jumpTarget and jumpSeat, which the caller has filled in. It either glides
// over several frames, fades out and leaves the arrival to update, or arrives at once when there
// is no compositor.
void Locomotion::startJump(const float* pose, float* head, const float* rigM, bool jump) {
    velocity[0] = velocity[1] = 0;
    if (jump) {
        jumpProgress = 0;
        // The offset is fixed at the start and added in shares, so the user's own head movement
        // during the glide is kept.
        jumpDelta[0] = jumpTarget[0] - head[0];
        jumpDelta[1] = jumpTarget[2] - head[2];
        seat = -1;
        // Outside a seat rig adds the lift again, so it is taken off here; leaving a seat then
        // begins at the height the view had.
        jumpStartY = rigM[13] - lift;
        return;
    }
    if (vrInput && fader()) {
        fader()->fadeToColor(kFadeOut, 0, 0, 0, 1, false);
        fadeTimer = kFadeOut;
        return;
    }
    arrive(pose, head);
}

// Gets up without moving the rig sideways: the floor is looked for under the head, near the seat's
// height, and 0.45 m below the seat is used when none is found.
void Locomotion::standUpHere(const float* head) {
    const WorldPoint& s = world.seats[size_t(seat)];
    seat = -1;
    float f;
    if (runtime.ready &&
        runtime.floorAt(head[0], head[2], s.pos[1], kSeatFloorAbove, kSeatFloorBelow, f))
        floorY = floorTarget = f;
    else
        floorY = floorTarget = s.pos[1] - kSeatDrop;
    std::fprintf(stderr, "orvel-home: stood up from %s\n", s.name.c_str());
}

// Moves to the seat's exit when there is floor there, and otherwise stands up in place. The rig
// may change either way, so update rebuilds its matrix and head position afterwards.
void Locomotion::leaveSeat(const float* pose, float* head, const float* rigM) {
    if (seat < 0 || size_t(seat) >= world.seats.size()) return;
    const WorldPoint& s = world.seats[size_t(seat)];
    float ex = s.exit[0], ez = s.exit[2];
    // An exit offset shorter than 5 cm is replaced by 0.5 m along the seat's own negative z.
    if (std::hypot(ex, ez) < kExitMin) {
        ex = 0;
        ez = kExitDefault;
    }
    const float c = std::cos(s.yaw), sn = std::sin(s.yaw);
    // The offset is in the seat's frame and is turned by its yaw; at yaw 0 the default exit lies
    // at the seat's z minus 0.5.
    jumpTarget[0] = s.pos[0] + c * ex + sn * ez;
    jumpTarget[2] = s.pos[2] - sn * ex + c * ez;
    float f;
    if (runtime.ready && runtime.floorAt(jumpTarget[0], jumpTarget[2], s.pos[1], kSeatFloorAbove,
                                         kSeatFloorBelow, f)) {
        jumpSeat = -1;
        jumpTarget[1] = f;
        std::fprintf(stderr, "orvel-home: getting up from %s\n", s.name.c_str());
        velocity[0] = velocity[1] = 0;
        if (teleportMode == 2) {
            startJump(pose, head, rigM, true);
        } else if (vrInput && fader()) {
            startJump(pose, head, rigM, false);
        } else {
            arrive(pose, head);
        }
        return;
    }
    standUpHere(head);
}

// For each hand, finds the seat pointed at and starts a jump to it when the trigger goes down. The
// right hand comes first, so it gets the single pointer line when both point at seats.
void Locomotion::pointers(const float* rigM, float* head, const float* pose,
                          bool triggers[2], bool menu) {
    for (int i = 0; i < 2; ++i) {
        const bool rising = triggers[i] && !triggerDown[i];
        // Recorded before any of the exits below, so a trigger pressed in the menu and still held
        // afterwards is not taken for a new press.
        triggerDown[i] = triggers[i];
        pointedSeat[i] = -1;
        if (menu) continue;
        if (world.seats.empty() || (i == 0 && aiming)) continue;
        float hp[12];
        if (!handPose(i, hp)) continue;
        float o[3], d[3], O[3], R[3];
        poseRay(hp, o, d);
        apply(rigM, o, O);
        rotate(rigM, d, R);
        // The ray is now 10 m long, so a fraction of 0.3 means 3 m.
        for (float& r : R) r *= kPointerReach;
        float sphereT = 2;
        int32_t found = -1;
        if (R[0] * R[0] + R[1] * R[1] + R[2] * R[2] >= 1e-12f)
            found = seatAlong(world, O, R, sphereT);
        if (runtime.ready) {
            float t = 2, n[3];
            const WorldCollider* hit = nullptr;
            const int kind = runtime.trace(O, R, t, n, &hit);
            // A collider hit before the seat's sphere decides the result, even if that is no seat.
            // A seat behind a wall is thus out of reach unless the hit lies within 0.65 m of it.
            if (kind != 0 && !(found >= 0 && t > sphereT)) {
                // A fraction above 1 gives no point on the ray, so the collider's own position is
                // used to look for a seat.
                if (t <= 1) {
                    const float P[3] = {O[0] + R[0] * t, O[1] + R[1] * t, O[2] + R[2] * t};
                    found = WorldRuntime::seatNear(world, P);
                } else {
                    found = hit ? WorldRuntime::seatNear(world, hit->world + 12) : -1;
                }
            }
        }
        if (found < 0 || found == seat) continue;
        pointedSeat[i] = found;
        const WorldPoint& s = world.seats[size_t(found)];
        if (!guide.pointerShown) {
            guide.pointerShown = true;
            std::memcpy(guide.pointerFrom, O, sizeof O);
            guide.pointerTo[0] = s.pos[0];
            guide.pointerTo[1] = s.pos[1] + kPointerRaise;
            guide.pointerTo[2] = s.pos[2];
        }
        // A move under way is not replaced by another one.
        if (rising && jumpProgress < 0 && fadeTimer < 0) {
            seatTarget(found, jumpTarget);
            jumpSeat = found;
            // The stick may still be held forward; ending the aim keeps its release from starting
            // a second jump.
            if (aiming) dropAim();
            std::fprintf(stderr, "orvel-home: trigger on %s\n", s.name.c_str());
            startJump(pose, head, rigM, teleportMode == 2);
        }
    }
}

void Locomotion::seatMarkers(const float* head) {
    for (size_t i = 0; i < world.seats.size(); ++i) {
        if (int32_t(i) == seat) continue;
        const WorldPoint& s = world.seats[i];
        const float d = std::hypot(s.pos[0] - head[0], s.pos[2] - head[2]);
        // Full up to 1.2 m and gone at 2 m: at 1.6 m the value is 0.5. A seat being pointed at is
        // listed at any distance, even with a fade of 0.
        const float fade = (kMarkerFar - d) / kMarkerRamp;
        const bool pointed = int32_t(i) == pointedSeat[0] || int32_t(i) == pointedSeat[1] ||
                             (aiming && targetValid && targetSeat == int32_t(i));
        if (!pointed && !(fade > 0)) continue;
        LocoSeatMarker m;
        std::memcpy(m.position, s.pos, sizeof m.position);
        m.yaw = s.yaw;
        m.pointedAt = pointed;
        m.fade = clampf(fade > 0 ? fade : 0, 0, 1);
        guide.seats.push_back(m);
    }
}

// Returns this frame's yaw change in radians, negative for a stick pushed right, which turns the
// view right.
float Locomotion::turnAmount(float rx, float ry, float dt) {
    if (turnMode == 1) {
        if (aiming || std::fabs(ry) > kAimPush || std::fabs(rx) < kDeadZone) return 0;
        // Rescaled so that turning starts from zero at the edge of the dead zone: 0.575 gives half
        // the rate, about 1.05 radians a second.
        return -((rx - kDeadZone * sign(rx)) / (1 - kDeadZone)) * kSmoothTurnRate * dt;
    }
    // One push gives one turn however long it is held, since the flag is restored only below 0.3.
    if (snapArmed && std::fabs(rx) > kSnapPush && std::fabs(ry) < kSnapCross) {
        snapArmed = false;
        return rx > 0 ? -snapAngle : snapAngle;
    }
    if (!snapArmed && std::fabs(rx) < kSnapRearm) snapArmed = true;
    return 0;
}

// ---- Eye height.

void Locomotion::checkEyeHeight(float dt, float headY) {
    const std::optional<float>& forced = forcedEyeHeight();
    // A forced height sets the lift from the first usable pose and ends the check. A value of 0
    // turns the lift off.
    if (forced) {
        const float h = *forced;
        lift = h > 0 ? h - headY : 0;
        eyeHeightDone = true;
        std::fprintf(stderr, "orvel-home: eye height forced to %.2f m (tracking %.2f m)\n",
                     double(h), double(headY));
        return;
    }
    eyeCheckTime += dt;
    // The eyes must stay low for more than 2 s without a break, so a short look at the floor does
    // not count. A head at 0.1 m then gets a lift of 1.55 m.
    if (headY < kLowEyes) {
        lowEyesTime += dt;
        if (lowEyesTime > kLowEyesTime) {
            lift = kStandingEyes - headY;
            eyeHeightDone = true;
            std::fprintf(stderr,
                         "orvel-home: tracking floor looks unset (eyes %.2f m over it): "
                         "lifting to 1.65 m\n",
                         double(headY));
        }
    } else {
        lowEyesTime = 0;
    }
    // After 4 s the check is over for good, so sitting on the floor later does not raise the view.
    if (eyeCheckTime > kEyeCheckTime) eyeHeightDone = true;
}

// ---- The frame step.

void Locomotion::gravityStep(float dt, const float* pose, bool lActive, const float* left,
                             bool rActive, const float* right) {
    // The walker moves first, so aiming and the marker use its new frame. Seats and glides play no
    // part here; a teleport either fades or happens at once.
    walker.walkSpeed = slideSpeed;
    float raised[16];
    std::memcpy(raised, pose, sizeof raised);
    // The lift is added to the tracked height here, and to the hand below, so that head and hand
    // stay in one space.
    raised[13] += lift;
    float move[2] = {0, 0};
    if (lActive && walkOn && jumpProgress < 0 && fadeTimer < 0) stickCurve(left, move);
    const float rx = rActive ? right[0] : 0, ry = rActive ? right[1] : 0;
    const float turn = turnAmount(rx, ry, dt);
    const WalkerFrame before = frameOf(walker);
    walker.update(dt, raised, move[0], move[1], turn);
    keepFinite(walker, before);
    // Taken before a release can start a fade. That new fade has already paid for this frame, and
    // the countdown at the end must not charge it twice.
    const bool fading = fadeTimer >= 0;
    auto arriveGravity = [&](bool faded) {
        const grav::V up{jumpUp[0], jumpUp[1], jumpUp[2]};
        // Saved again for the teleport, since the frame kept above predates this update's walking.
        const WalkerFrame kept = frameOf(walker);
        walker.teleport({jumpTarget[0], jumpTarget[1], jumpTarget[2]}, raised, &up);
        keepFinite(walker, kept);
        if (faded) fadeIn();
    };
    if (teleportMode == 0) {
        if (aiming) dropAim();
    } else if (ry > kAimPush && std::fabs(rx) < kAimSide) {
        guide.aimTime = aiming ? guide.aimTime + dt : 0;
        aiming = true;
        targetValid = false;
        targetSeat = -1;
        guide.arc.clear();
        float hp[12];
        if (handPose(0, hp)) {
            const grav::V o{hp[3], hp[7] + lift, hp[11]};
            const grav::V d{-hp[2], -hp[6], -hp[10]};
            const grav::V h{pose[12], pose[13] + lift, pose[14]};
            grav::V hit, n;
            std::vector<grav::V> arc;
            // The head is passed along with the hand's ray; the hit and its normal are used just
            // when aim returns true.
            targetValid = walker.aim(o, d, hit, &n, &arc, &h);
            for (const grav::V& p : arc) guide.arc.insert(guide.arc.end(), {p.x, p.y, p.z});
            if (targetValid) {
                target[0] = hit.x;
                target[1] = hit.y;
                target[2] = hit.z;
                targetUp[0] = n.x;
                targetUp[1] = n.y;
                targetUp[2] = n.z;
            }
        }
        guide.arcShown = !guide.arc.empty();
        guide.lands = targetValid;
        guide.seat = -1;
        std::memcpy(guide.landing, target, sizeof target);
        std::memcpy(guide.up, targetUp, sizeof targetUp);
        float m[16];
        // The walker may have moved since the frame began, so the matrix is built anew for the
        // marker.
        rig(m);
        placeMarker(m);
    } else if (aiming && ry < kAimRelease) {
        guide.arcShown = false;
        aiming = false;
        if (markerHandle && vr::overlay()) vr::overlay()->hide(markerHandle);
        if (targetValid && fadeTimer < 0) {
            std::memcpy(jumpTarget, target, sizeof target);
            std::memcpy(jumpUp, targetUp, sizeof targetUp);
            if (vrInput && fader()) {
                fader()->fadeToColor(kFadeOut, 0, 0, 0, 1, false);
                // Charges this frame to the new fade: a dt of 0.05 leaves 0.03 s.
                fadeTimer = kFadeOut - dt;
                if (!(fadeTimer > 0)) {
                    fadeTimer = -1;
                    arriveGravity(true);
                }
            } else {
                arriveGravity(false);
            }
        }
    }
    if (fading && fadeTimer >= 0) {
        fadeTimer -= dt;
        if (fadeTimer <= 0) {
            fadeTimer = -1;
            arriveGravity(true);
        }
    }
}

// Runs once a frame. Input moves the rig, turns it and may start a jump; then a fade or glide
// advances, and the floor is followed last from where the head ended up. Each step keeps the rig
// and head position in agreement for the next.
void Locomotion::update(float dtIn, const float* headIn) {
    // 1. A frame time in [0, 0.05]; a non-finite one counts as 0. A head pose that is not
    // finite, or lies beyond kMaxPoseValue, keeps the last one.
    const float dt = finite(dtIn) ? clampf(dtIn, 0, kMaxStep) : 0;
    float pose[16];
    if (finiteN(headIn, 16) && boundedN(headIn, 16, kMaxPoseValue)) {
        std::memcpy(pose, headIn, sizeof pose);
        std::memcpy(lastPose, headIn, sizeof lastPose);
    } else {
        std::memcpy(pose, lastPose, sizeof pose);
        // A repeated pose is no new reading, so the eye height check below skips it.
        headValid = false;
    }
    const float headY = pose[13];

    // 2. Eye height.
    if (!eyeHeightDone && headY != 0 && headValid) checkEyeHeight(dt, headY);

    // 3. The frame's seat markers and pointer start empty.
    guide.seats.clear();
    guide.pointerShown = false;

    // 4. Gravity mode without input.
    if (gravityMode && !vrInput && !injected.on) {
        walker.walkSpeed = slideSpeed;
        float raised[16];
        std::memcpy(raised, pose, sizeof raised);
        raised[13] += lift;
        const WalkerFrame before = frameOf(walker);
        walker.update(dt, raised, 0, 0, 0);
        keepFinite(walker, before);
        return;
    }

    // 5. Rig and head in world space.
    float M[16], H[3];
    rig(M);
    // The head's world position; whatever shifts the rig from here on must shift this by the same
    // amount.
    apply(M, pose + 12, H);

    // 6. Input.
    bool lActive = false, rActive = false, menu = false, haveInput = true;
    float left[2] = {0, 0}, right[2] = {0, 0};
    bool triggers[2] = {false, false};
    if (injected.on) {
        lActive = finiteN(injected.move, 2);
        rActive = finiteN(injected.turn, 2);
        std::memcpy(left, injected.move, sizeof left);
        std::memcpy(right, injected.turn, sizeof right);
        triggers[0] = injected.triggers[0];
        triggers[1] = injected.triggers[1];
    } else if (vrInput) {
        menu = readInputs(lActive, left, rActive, right, triggers);
    } else {
        haveInput = false;
    }

    // 7. Gravity mode: the walker moves; only a fade counts down.
    if (gravityMode) {
        gravityStep(dt, pose, lActive, left, rActive, right);
        return;
    }

    if (haveInput) {
        // 8. Walking input.
        const bool busy = jumpProgress >= 0 || fadeTimer >= 0;
        float wanted[2] = {0, 0};
        float stick[2] = {0, 0};
        if (lActive) stickCurve(left, stick);
        const bool stickOn = stick[0] != 0 || stick[1] != 0;
        if (lActive && walkOn && !busy) {
            if (stickOn && seat >= 0) {
                leaveSeat(pose, H, M);
                // Leaving the seat changed the rig, so the matrix and head position are read again
                // before the walking direction is taken from them.
                rig(M);
                apply(M, pose + 12, H);
            }
            const float fwd[3] = {-pose[8], -pose[9], -pose[10]};
            float f[3];
            rotate(M, fwd, f);
            const float fl = std::hypot(f[0], f[2]);
            // Looking straight up or down leaves no horizontal direction; the wanted speed stays 0
            // and the walk eases to a stop.
            if (fl > kMinForward) {
                const float fx = f[0] / fl, fz = f[2] / fl;
                // Right of the view on the floor plane: facing (0, -1) gives (1, 0).
                const float rx = -fz, rz = fx;
                wanted[0] = walkSpeed * (fx * stick[1] + rx * stick[0]);
                wanted[1] = walkSpeed * (fz * stick[1] + rz * stick[0]);
            }
        } else if (seat >= 0 && !walkOn && teleportMode != 0 && lActive && stickOn && !busy) {
            // With walking off, the left stick still gets the user out of a seat, as long as
            // teleporting is allowed.
            leaveSeat(pose, H, M);
            rig(M);
            apply(M, pose + 12, H);
        }

        // 9. Velocity and movement.
        if (jumpProgress >= 0 || fadeTimer >= 0 || seat >= 0 || !walkOn) {
            velocity[0] = velocity[1] = 0;
        } else {
            const float d[2] = {wanted[0] - velocity[0], wanted[1] - velocity[1]};
            const float dl = std::hypot(d[0], d[1]);
            // Handles a tiny difference apart, which also keeps the division by dl below away from
            // zero.
            if (dl < kTinyChange) {
                velocity[0] = wanted[0];
                velocity[1] = wanted[1];
            } else {
                const bool speedingUp =
                    std::hypot(wanted[0], wanted[1]) > std::hypot(velocity[0], velocity[1]);
                // Limits the change of velocity so that full speed takes 0.15 s to reach and 0.12
                // s to lose: at 2 m/s and a dt of 0.015 s it may change by 0.2 m/s. Reversing at
                // equal speed uses the slowing rate.
                const float limit = walkSpeed / (speedingUp ? kSpeedUpTime : kSlowDownTime) * dt;
                const float k = std::fmin(dl, limit) / dl;
                velocity[0] += d[0] * k;
                velocity[1] += d[1] * k;
            }
            if ((velocity[0] != 0 || velocity[1] != 0) && dt > 0) {
                float s[2] = {velocity[0] * dt, velocity[1] * dt};
                float nx = H[0] + s[0], nz = H[2] + s[1];
                bool moved = true;
                if (runtime.ready && runtime.grid) {
                    nx = H[0];
                    nz = H[2];
                    // The grid gets the start and the step separately and leaves the reached
                    // position in nx and nz.
                    runtime.grid->move(nx, nz, floorY, s[0], s[1]);
                } else if (runtime.ready) {
                    float push[3];
                    if (runtime.blocked(nx, floorY, nz, push)) {
                        moved = false;
                        const float pl = std::hypot(push[0], push[2]);
                        if (pl >= 1e-6f) {
                            const float n[2] = {push[0] / pl, push[2] / pl};
                            const float into = s[0] * n[0] + s[1] * n[1];
                            // Takes away the part of the step that goes into the obstacle, so the
                            // user slides along it: a push of (-1, 0) turns the step (0.03, 0.04)
                            // into (0, 0.04). The result is tested once more, and the step is
                            // dropped if still blocked.
                            if (into < 0) {
                                s[0] -= into * n[0];
                                s[1] -= into * n[1];
                                nx = H[0] + s[0];
                                nz = H[2] + s[1];
                                moved = !runtime.blocked(nx, floorY, nz, push);
                            }
                        }
                    }
                }
                float f;
                // A step needs floor between 0.45 m above and 1.2 m below, so the stick does not
                // walk anyone off a deeper drop.
                if (moved && runtime.ready &&
                    !runtime.floorAt(nx, nz, floorY, kWalkFloorAbove, kWalkFloorBelow, f))
                    moved = false;
                if (moved && finite(nx) && finite(nz)) {
                    const float mx = nx - H[0], mz = nz - H[2];
                    rigX += mx;
                    rigZ += mz;
                    H[0] = nx;
                    H[2] = nz;
                    // The speed really reached is stored, so what a wall took away does not come
                    // back at its end.
                    velocity[0] = mx / dt;
                    velocity[1] = mz / dt;
                } else {
                    velocity[0] = velocity[1] = 0;
                }
            }
        }

        // 10. Turning and the teleport aim with the right stick.
        const float rx = rActive ? right[0] : 0, ry = rActive ? right[1] : 0;
        const float turn = turnAmount(rx, ry, dt);
        if (turn != 0 && finite(turn)) {
            const float c = std::cos(turn), s = std::sin(turn);
            // The rig's origin turns around the head, so the view rotates without shifting. The
            // velocity turns too, which keeps the walk aligned with the view, and the matrix is
            // rebuilt for the aim and pointers below.
            const float dx = rigX - H[0], dz = rigZ - H[2];
            rigX = H[0] + c * dx + s * dz;
            rigZ = H[2] - s * dx + c * dz;
            const float vx = velocity[0], vz = velocity[1];
            velocity[0] = c * vx + s * vz;
            velocity[1] = -s * vx + c * vz;
            yaw += turn;
            rig(M);
        }
        if (teleportMode == 0) {
            if (aiming) dropAim();
        } else if (ry > kAimPush && std::fabs(rx) < kAimSide) {
            aim(M, H, dt);
        } else if (aiming && ry < kAimRelease) {
            guide.arcShown = false;
            aiming = false;
            if (markerHandle && vr::overlay()) vr::overlay()->hide(markerHandle);
            if (targetValid && jumpProgress < 0 && fadeTimer < 0) {
                std::memcpy(jumpTarget, target, sizeof target);
                // This is -1 for a plain spot on the floor, in which case the arrival does not sit
                // down.
                jumpSeat = targetSeat;
                startJump(pose, H, M, teleportMode == 2);
            }
        }

        // 11. Seat pointers and triggers.
        pointers(M, H, pose, triggers, menu);
    }
    // Outside the input block, so the markers appear without any controller as well.
    seatMarkers(H);

    // 12. A fade or a jump under way.
    if (fadeTimer >= 0) {
        fadeTimer -= dt;
        if (fadeTimer <= 0) {
            // The rig moves while the view is black, and the fade-in follows it.
            arrive(pose, H);
            fadeTimer = -1;
            fadeIn();
        }
    }
    if (jumpProgress >= 0) {
        const float p = jumpProgress;
        const float q = std::fmin(p + kJumpRate * dt, 1.0f);
        // An eased progress with zero speed at both ends: a quarter of the way gives 0.156 and
        // half gives 0.5.
        auto S = [](float t) { return t * t * (3 - 2 * t); };
        fallSpeed = fallDistance = 0;
        floorVelocity = 0;
        floorY = floorTarget = jumpStartY + (jumpTarget[1] - jumpStartY) * S(q);
        // Adds just this frame's share. The shares sum to 1 over the glide, so the full offset is
        // covered whatever the frame times are.
        const float k = S(q) - S(p);
        rigX += jumpDelta[0] * k;
        rigZ += jumpDelta[1] * k;
        H[0] += jumpDelta[0] * k;
        H[2] += jumpDelta[1] * k;
        if (q >= 1) {
            floorY = floorTarget = jumpTarget[1];
            jumpProgress = -1;
            if (jumpSeat >= 0 && size_t(jumpSeat) < world.seats.size()) sitDown(pose, H);
        } else {
            jumpProgress = q;
        }
        // followFloor is skipped during a glide, so the position is recorded here; otherwise the
        // next frame would take the whole glide for one step.
        lastHead[0] = H[0];
        lastHead[1] = H[2];
        return;
    }

    followFloor(dt, H, headY);
}

void Locomotion::followFloor(float dt, float* H, float headY) {
    // May be null, in which case the push-out and the nearby search for floor are skipped.
    const WalkGrid* grid = runtime.grid.get();
    // 13. Push-out on the walk grid while standing.
    if (grid && seat < 0) {
        float push[2];
        if (grid->headPush(H[0], H[1], H[2], kPushRadius, push)) {
            H[0] += push[0];
            H[2] += push[1];
            rigX += push[0];
            rigZ += push[1];
        } else if (grid->field(H[0], H[2], floorY, nullptr, nullptr) < 0) {
            const float cell = grid->params[0];
            const double fx = std::floor((double(H[0]) - grid->originX) / cell);
            const double fz = std::floor((double(H[2]) - grid->originZ) / cell);
            bool obstacle = false;
            // These comparisons fail for a NaN or infinite index, so the casts and table reads
            // below work on a cell inside the grid.
            if (cell > 0 && fx >= 0 && fz >= 0 && fx < grid->width && fz < grid->height &&
                grid->cellStart.size() == size_t(grid->width) * size_t(grid->height) + 1) {
                const size_t c = size_t(fz) * size_t(grid->width) + size_t(fx);
                for (uint32_t k = grid->cellStart[c];
                     k < grid->cellStart[c + 1] && k < grid->spans.size(); ++k) {
                    const WalkSpan& s = grid->spans[k];
                    // Counts what lies between 0.15 m and 1.2 m above the floor. A place that is
                    // unwalkable for another reason, such as a missing floor, causes no push here.
                    if (s.hi > floorY + kObstacleLow && s.lo < floorY + kObstacleHigh)
                        obstacle = true;
                }
            }
            float qx = H[0], qz = H[2];
            if (obstacle && grid->roomAt(qx, floorY, qz, kRoomSearch)) {
                // roomAt has moved qx and qz to a place with room. The halving looks for the
                // shortest move towards it: hi is either the full move or a point tested to have
                // room. Eight rounds narrow it to 1/256 of the way.
                float lo = 0, hi = 1;
                for (int i = 0; i < kBisectSteps; ++i) {
                    const float mid = (lo + hi) / 2;
                    const float px = H[0] + mid * (qx - H[0]), pz = H[2] + mid * (qz - H[2]);
                    if (grid->field(px, pz, floorY, nullptr, nullptr) >= 0)
                        hi = mid;
                    else
                        lo = mid;
                }
                const float mx = hi * (qx - H[0]), mz = hi * (qz - H[2]);
                H[0] += mx;
                H[2] += mz;
                rigX += mx;
                rigZ += mz;
            }
        }
    }

    // 14. Step distance.
    const float m = std::hypot(H[0] - lastHead[0], H[2] - lastHead[1]);
    lastHead[0] = H[0];
    lastHead[1] = H[2];

    // 15. Seated.
    if (seat >= 0 && size_t(seat) < world.seats.size()) {
        const WorldPoint& s = world.seats[size_t(seat)];
        // Leaning more than 0.55 m from the seat counts as getting up. The code then goes on to
        // follow the floor in the same frame.
        if (std::hypot(H[0] - s.pos[0], H[2] - s.pos[2]) > kLeanAway) {
            standUpHere(H);
        } else {
            // Slowly brings the eyes back to 0.78 m above the seat as the user's posture changes.
            // At a dt of 0.02 s it corrects 1.4 percent of the error, and the limit of 1 rules out
            // an overshoot.
            seatedHeight +=
                (s.pos[1] + kSeatEyes - headY - seatedHeight) * std::fmin(kSeatAdapt * dt, 1.0f);
            return;
        }
    }

    // 16. Floor following and falling.
    float F = 0;
    bool found = false;
    if (runtime.ready) found = runtime.floorAt(H[0], H[2], floorY, kFloorBand, kFloorBand, F);
    if (!found && grid) {
        float qx = H[0], qz = H[2];
        // A head slightly past an edge has no floor under it; floor at a place with room within
        // 0.2 m still holds the user up.
        if (grid->roomAt(qx, floorY, qz, kFloorRoom)) {
            if (runtime.ready)
                found = runtime.floorAt(qx, qz, floorY, kFloorBand, kFloorBand, F);
            else
                found = grid->floorAt(qx, qz, floorY, kFloorBand, kFloorBand, F);
        }
    }
    if (found) {
        fallSpeed = fallDistance = 0;
        // Walking 0.03 m allows 0.04 m: a rise of 0.02 is added to floorY at once, while a stair
        // of 0.17 changes just the target and is eased below.
        if (std::fabs(F - floorTarget) <= kSlopeFactor * m + kSlopeSlack) floorY += F - floorTarget;
        floorTarget = F;
    } else if (runtime.ready) {
        fallSpeed = std::fmin(fallSpeed + kGravity * dt, kMaxFallSpeed);
        floorVelocity = 0;
        const float drop = fallSpeed * dt;
        float f;
        // The search reaches 5 cm past this frame's drop, so a floor crossed within the frame is
        // landed on and not fallen through.
        if (runtime.floorAt(H[0], H[2], floorY, 0, drop + kFallSlack, f)) {
            fallSpeed = fallDistance = 0;
            floorY = floorTarget = f;
        } else {
            fallDistance += drop;
            // Both heights move together, so nothing is left for the easing to catch up with after
            // the fall.
            floorY = floorTarget = floorY - drop;
            if (fallDistance > fallLimit) {
                ++respawns;
                std::fprintf(stderr, "orvel-home: fell %.0f m: back to the spawn\n",
                             double(fallDistance));
                // Called after the message, because it resets the distance being printed.
                toSpawn();
            }
        }
        return;
    }
    // Critically damped follow of floorY towards floorTarget.
    const float smooth = floorTarget > floorY ? kSmoothUp : kSmoothDown;
    const float w = 2 / smooth;
    const float x = w * dt;
    const float e = 1 / (1 + x + 0.48f * x * x + 0.235f * x * x * x);
    const float d = floorTarget - floorY;
    const float q = (floorVelocity + w * d) * dt;
    // The gap that remains after this frame. For a stair of 0.17 m with no velocity and x = 0.4: q
    // = 0.068 and the gap is 0.670 * 0.238 = 0.1595, so the floor rises about 1 cm.
    const float o = e * (d + q);
    // A remaining gap on the other side of the target would be an overshoot, so the height settles
    // on the target instead.
    if ((d < 0) == (o > 0)) {
        floorY = floorTarget;
        floorVelocity = 0;
    } else {
        floorY = floorTarget - o;
        // This is the speed at which the gap changes, not that of floorY: it is negative while the
        // floor rises towards its target.
        floorVelocity = e * (floorVelocity - w * q);
    }
}
