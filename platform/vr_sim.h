// In-process control of the simulated SteamVR, for unit tests: the same configuration schema
// as the file named by ORVEL_VR_SIM, queued events and the record of calls made.
#pragma once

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
// Every call answered since the last reset (counted queries included).
std::vector<CallRecord> calls();
// Submits accepted per eye since init.
uint32_t submits(uint32_t eye);
// Frames counted by waitGetPoses since init.
uint64_t frames();

}  // namespace vr::sim
