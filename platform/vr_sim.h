// In-process control of the simulated SteamVR, for unit tests: the same configuration schema
// as the file named by ORVEL_VR_SIM, queued events and the record of calls made.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/vr.h"

namespace vr::sim {

// One call the simulator answered: the layer's op name ("compositor.submit") and its result.
struct CallRecord {
    std::string op;
    int64_t result = 0;
    uint64_t frame = 0;
    std::string args;  // the call's arguments as the call log writes them ("{}" when none)
};

// A value held by one action until reset or clearAction, in place of its script: analog x and
// y, digital state, pose validity (and, with hasPose, the pose itself), the active flag, or a
// refused call.
struct ActionValue {
    bool active = true;
    float x = 0, y = 0;
    bool state = false;
    bool valid = true;
    bool fail = false;
    bool hasPose = false;
    Matrix34 pose{};
};

// An overlay as the simulator holds it now (a foreign one brought to the current script time).
struct OverlayInfo {
    uint64_t handle = 0;
    std::string key;
    bool foreign = false;  // described by the script's "overlays"
    float width = 0;
    bool visible = false;
    uint32_t transformType = 0;
    uint32_t origin = 0;
    Matrix34 transform{};
    uint32_t inputMethod = 0;
    float mouseScale[2] = {0, 0};
    uint32_t flags = 0;
    uint32_t pictures = 0;      // setRaw and setTexture calls accepted
    uint64_t lastChecksum = 0;  // FNV-1a-64 of the last picture's bytes (0 when not read)
    uint32_t lastWidth = 0, lastHeight = 0;
};

// Replaces the configuration with `json` (the ORVEL_VR_SIM schema); false with a message when
// it does not parse. Takes effect at the next init; a configured text wins over the variable.
bool configure(const std::string& json, std::string* error = nullptr);
// Back to an unconfigured simulator: shuts down, forgets configuration, state and records.
void reset();
// Events delivered at the next poll, after any scripted ones that are due.
void queueEvent(const Event& e);
void queueOverlayEvent(const std::string& key, const Event& e);
void setDashboardVisible(bool visible);
void setHeadPose(const Matrix34& m, bool valid);
// Holds `value` for the action of that full name ("/actions/main/in/left_stick"); read from
// the next updateActionState on. clearAction gives the action back to its script.
void setAction(const std::string& name, const ActionValue& value);
void clearAction(const std::string& name);
// How many call records calls() keeps at most; later calls are only counted and logged.
inline constexpr size_t kMaxKeptCalls = size_t(1) << 17;
// Every call answered since the last reset (counted queries included), up to kMaxKeptCalls.
std::vector<CallRecord> calls();
// The overlay of that key while connected, or nothing.
std::optional<OverlayInfo> overlay(const std::string& key);
// Submits accepted per eye since init.
uint32_t submits(uint32_t eye);
// Frames counted by waitGetPoses since init.
uint64_t frames();

}  // namespace vr::sim
