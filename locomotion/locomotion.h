// Locomotion: the rig that places SteamVR's tracking space in the home, moved each frame by
// walking with collisions, snap or smooth turning, teleport arcs with fades or jumps, seats,
// floor following over steps and slopes, falling with a return to the spawn, and walking on
// surfaces inside gravity zones. Input comes from SteamVR's actions or, in the offline
// modes, from the injected members. Main thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/home_world.h"
#include "locomotion/gravity.h"
#include "locomotion/world_runtime.h"

struct LocoSeatMarker {
    float position[3] = {0, 0, 0};  // the seat point
    bool pointedAt = false;         // a hand points at it or the arc lands on it
    float yaw = 0;                  // the seat's yaw, radians
    float fade = 0;                 // 0..1, nearness
};

// What the guide draws each frame: the teleport arc, its landing spot, the seat markers and
// the seat pointer.
struct LocoGuide {
    std::vector<float> arc;  // points, 3 floats each, the controller origin first
    bool arcShown = false;
    bool lands = false;
    float landing[3] = {0, 0, 0};
    int32_t seat = -1;  // seat the arc lands on, -1 none
    std::vector<LocoSeatMarker> seats;
    bool pointerShown = false;
    float up[3] = {0, 1, 0};  // up direction at the landing spot
    float aimTime = 0;        // seconds since aiming began
    float pointerFrom[3] = {0, 0, 0};
    float pointerTo[3] = {0, 0, 0};  // 0.08 m above the seat point
};

// Injected controller input of the offline modes, taken by update in place of SteamVR's.
struct LocoInjected {
    bool on = false;
    bool aimHand = false;     // aimPose (right hand) is valid
    bool secondHand = false;  // secondPose (left hand) is valid
    float move[2] = {0, 0};   // left stick
    float turn[2] = {0, 0};   // right stick
    float aimPose[3][4] = {};
    float secondPose[3][4] = {};
    bool triggers[2] = {false, false};  // [0] right, [1] left
};

struct Locomotion {
    // Settings written by the runtime.
    int32_t turnMode = 0;  // 0 snap, 1 smooth
    float snapAngle = 0.5235988f;
    bool walkOn = true;
    int32_t teleportMode = 1;  // 0 off, 1 fade, 2 jump
    float walkSpeed = 2.0f;
    float slideSpeed = 2.0f;    // the gravity walker's walking speed; the runtime sets both
    bool markerOverlay = true;  // show the teleport marker as an overlay (no guide pipeline)
    bool headValid = true;      // the runtime's head pose is valid this frame
    LocoInjected injected;

    GravityWalker walker;
    float targetUp[3] = {0, 1, 0};
    bool gravityMode = false;
    float fallSpeed = 0;
    float fallDistance = 0;
    float fallLimit = 30;
    int32_t respawns = 0;
    int32_t seat = -1;
    float seatedHeight = 0;
    bool inputOurs = false;
    float lift = 0;
    float lowEyesTime = 0;
    float eyeCheckTime = 0;
    bool eyeHeightDone = false;
    bool vrInput = false;
    uint64_t actionSet = 0, leftStick = 0, rightStick = 0, rightAim = 0, leftAim = 0;
    uint64_t gazeAction = 0, rightTrigger = 0, leftTrigger = 0;
    bool hasGaze = false;  // the gaze action resolved
    bool triggerDown[2] = {false, false};
    int32_t pointedSeat[2] = {-1, -1};
    uint64_t markerHandle = 0;  // the teleport marker overlay, 0 none
    bool aiming = false;
    LocoGuide guide;
    float velocity[2] = {0, 0};
    float floorVelocity = 0;
    float lastHead[2] = {0, 0};
    HomeWorld world;
    WorldRuntime runtime;
    float rigX = 0, rigZ = 0;
    float yaw = 0;
    float floorY = 0;
    float floorTarget = 0;
    bool snapArmed = true;
    bool targetValid = false;
    float target[3] = {0, 0, 0};
    int32_t targetSeat = -1;
    float jumpTarget[3] = {0, 0, 0};
    float jumpUp[3] = {0, 1, 0};
    int32_t jumpSeat = -1;
    float fadeTimer = -1;
    float jumpProgress = -1;
    float jumpDelta[2] = {0, 0};
    float jumpStartY = 0;
    float lastPose[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};  // last finite head

    // Writes the input manifest and bindings into `folder` (each file replaced whole),
    // registers the actions and makes the teleport-marker overlay; false when SteamVR's input
    // is missing or refuses the manifest (the files are written all the same).
    bool init(const std::filesystem::path& folder);
    // Ends teleport aiming and hides the marker overlay.
    void dropAim();
    // The rig transform (tracking space to world), column-major 4x4.
    void rig(float out[16]) const;
    // Takes the home's world and places the user at its first spawn. The world may come from
    // a hostile file: spawns, seats and hotspots with non-finite values are dropped.
    void setWorld(HomeWorld w);
    // One step with the head pose in tracking space (column-major 4x4). dt is clamped to
    // [0, 0.05] (non-finite counts as 0); a non-finite head pose is replaced by the last
    // finite one. Nothing non-finite reaches the rig.
    void update(float dt, const float head[16]);
    // Puts the user back on the first spawn.
    void toSpawn();
    // out = m * (p, 1), m column-major 4x4.
    static void apply(const float* m, const float* p, float* out);
    // The one-time eye-height calibration step of update.
    void checkEyeHeight(float dt, float headY);

    // One aiming frame with the rig and the head position in world space.
    void aim(const float* rigM, const float* head, float dt);
    // Traces the teleport arc from origin O along the unit direction D (world space).
    float traceArc(const float* head, const float* origin, const float* dir);
    // Moves to jumpTarget (and into jumpSeat) by a jump, a fade or at once.
    void startJump(const float* pose, float* head, const float* rigM, bool jump);
    // Gets up from the current seat (stick while seated).
    void leaveSeat(const float* pose, float* head, const float* rigM);
    // The standing spot of seat i.
    void seatTarget(int32_t i, float out[3]) const;

    ~Locomotion();

    // Parts of the frame step.
    void arrive(const float* pose, float* head);
    void sitDown(const float* pose, float* head);
    void standUpHere(const float* head);
    bool readInputs(bool& leftActive, float left[2], bool& rightActive, float right[2],
                    bool triggers[2]);
    bool handPose(int hand, float out[12]);
    void pointers(const float* rigM, float* head, const float* pose, bool triggers[2],
                  bool menu);
    void seatMarkers(const float* head);
    void placeMarker(const float* rigM);
    void gravityStep(float dt, const float* pose, bool lActive, const float* left, bool rActive,
                     const float* right);
    void followFloor(float dt, float* head, float headY);
    void fadeIn();
    // This frame's turn from the right stick (snap or smooth; updates the snap arming).
    float turnAmount(float rx, float ry, float dt);
};
