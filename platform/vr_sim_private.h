// What the simulated SteamVR's input side (vr_sim_input.cpp) shares with the rest of the
// simulator (vr_sim.cpp). Private to platform/: every call here expects the caller to hold
// the lock returned by simLock().
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include "core/tinyjson.h"
#include "platform/vr.h"

namespace vr::simdetail {

// The simulator's one mutex.
std::unique_lock<std::mutex> simLock();
// The merged configuration of this program (an object; empty before configuration).
const tinyjson::Value& simConfig();
// The folder relative paths of the configuration resolve against.
std::filesystem::path simConfigDir();
// Script time in seconds (0 when not connected).
double simNow();
// Logs a call; counted calls are only counted unless logQueries is on.
void simRecord(const char* op, int64_t result, bool counted, const std::string& args = "{}");
// The scripted pose of a hand at time t: 0 left, 1 right.
Matrix34 simHandPose(int hand, double t);
// A configuration number (booleans as 0 or 1), boolean (numbers non-zero) or window test with
// the simulator's own rules.
double simNum(const tinyjson::Value& v, double dflt);
bool simBool(const tinyjson::Value& v, bool dflt);
bool simInWindows(const tinyjson::Value& windows, double t);
// JSON string escaping as the call log writes it.
std::string simEscape(const std::string& s);

// Defined by vr_sim_input.cpp.
extern const Input kSimInput;
// Forgets the manifest, its handles and snapshots (at init), and with `overrides` the
// in-process action values too (at reset).
void resetInput(bool overrides);

}  // namespace vr::simdetail
