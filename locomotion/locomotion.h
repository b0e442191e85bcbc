// Locomotion as the VR session sees it: the settings members the runtime fills and the calls it
// makes each frame. This build has the interface with a body that moves nobody yet: init
// registers nothing, update keeps the rig at identity.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/home_world.h"

struct LocoSeatMarker {
    float position[3] = {0, 0, 0};
    bool pointedAt = false;
};

// What the renderer draws of the teleport arc, the seat markers and the pointer.
struct LocoGuide {
    std::vector<float> arc;  // points, 3 floats each
    bool arcShown = false;
    bool lands = false;
    float landing[3] = {0, 0, 0};
    int32_t seat = -1;
    std::vector<LocoSeatMarker> seats;
    bool pointerShown = false;
};

// Injected controller input of the offline modes, taken by update in place of SteamVR's.
struct LocoInjected {
    bool on = false;
    bool aimHand = false;
    bool secondHand = false;
    float move[2] = {0, 0};
    float turn[2] = {0, 0};
    float aimPose[3][4] = {};
    float secondPose[3][4] = {};
};

struct Locomotion {
    int32_t turnMode = 0;  // 0 snap, 1 smooth
    float snapAngle = 0.5235988f;
    bool walkOn = true;
    int32_t teleportMode = 1;  // 0 off, 1 instant, 2 slide
    float walkSpeed = 2.0f;
    float slideSpeed = 2.0f;     // reads walkSpeed too
    bool markerOverlay = false;  // show the teleport marker as an overlay (no guide pipeline)
    bool headValid = false;
    LocoInjected injected;

    uint64_t gazeAction = 0;
    bool hasGaze = false;
    uint64_t markerHandle = 0;
    bool aiming = false;
    HomeWorld world;
    LocoGuide guide;

    // Writes the input manifest and bindings into `folder`, registers the actions and makes
    // the teleport-marker overlay; false when SteamVR's input is missing or refuses.
    bool init(const std::filesystem::path& folder);
    // Ends teleport aiming and hides the marker overlay.
    void dropAim();
    // The rig transform (tracking space to world), column-major 4x4.
    void rig(float out[16]) const;
    // Takes the home's world and places the user at its first spawn.
    void setWorld(HomeWorld w);
    // One step with the head pose in tracking space (column-major 4x4); dt clamped to 0.05 s.
    void update(float dt, const float head[16]);
};
