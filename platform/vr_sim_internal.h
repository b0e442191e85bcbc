// The simulated SteamVR's shared inside, for its own source files only (vr_sim.cpp,
// vr_sim_overlays.cpp, vr_sim_capture.cpp, vr_sim_input.cpp): the one simulator state behind
// one mutex and the helpers every part of it uses. Not for use outside platform/.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/tinyjson.h"
#include "platform/vr.h"
#include "platform/vr_sim.h"

namespace vr::detail {

inline constexpr double kDefaultHz = 90.0;
inline constexpr uint32_t kSrgbFormat = 43;
inline constexpr uint32_t kUnormFormat = 37;
inline constexpr uint64_t kOverlayGroup = 1ull << 32;
inline constexpr uint32_t kDashboardThumbType = 6;

struct OverlayState {
    std::string key;
    bool foreign = false;
    float width = 1.0f;
    bool visible = false;
    uint32_t transformType = 0;
    uint32_t origin = kUniverseStanding;
    Matrix34 transform{};
    uint32_t inputMethod = 0;
    float mouseScale[2] = {0, 0};
    uint32_t flags = 0;
    uint32_t pictures = 0;
    // Polls of this overlay that found no event since its latest picture or delivered event.
    uint64_t quietPolls = 0;
    uint64_t lastChecksum = 0;
    uint32_t lastWidth = 0, lastHeight = 0;
    // A foreign overlay's script entry and what the program wrote over it: each write holds
    // until the script's next key (`heldAt` is the count of keys due when it was made).
    tinyjson::Value script;
    size_t heldAt = 0;
    bool heldTransform = false, heldWidth = false, heldVisible = false;
};

struct ScriptedEvent {
    bool byFrame = false;
    double at = 0;
    Event e{};
    bool delivered = false;
};

// A scripted event for one overlay, found by the overlay's key. With `picture` n (from 0) its
// time counts from the moment that overlay accepted its picture n, so a script can follow
// what a program drew however long its start took; until then the event is not due. With
// `quiet` k it is also not due before the overlay was polled k times in a row without an
// event since its latest picture or delivered event: the program has come to rest, counted
// in its own passes rather than in time.
struct ScriptedOverlayEvent {
    std::string key;
    double at = 0;
    int64_t picture = -1;  // -1: `at` is plain script time
    double from = 0;       // the script time `at` counts from (picture n's, once accepted)
    uint64_t quiet = 0;
    Event e{};
    bool delivered = false;
};

struct Sim {
    std::mutex mutex;
    std::optional<std::string> configured;  // text from configure(), wins over the variable
    tinyjson::Value cfg;                    // merged configuration of this program
    std::filesystem::path cfgDir;
    bool connected = false;
    AppType type = AppType::Utility;
    uint32_t token = 0;
    std::chrono::steady_clock::time_point start;
    // pacing.clockFile (a test's clock): script time is the seconds written in it; empty none.
    std::filesystem::path clockFile;
    mutable double clockSeconds = 0;  // the last time read from it, kept while it is unreadable
    uint64_t frame = 0;
    uint64_t seq = 0;
    std::vector<ScriptedEvent> events;
    std::deque<Event> queued;
    std::vector<ScriptedOverlayEvent> overlayEvents;
    std::map<std::string, std::deque<Event>> queuedOverlay;
    std::vector<sim::CallRecord> calls;
    std::map<std::string, uint64_t> counts;
    uint32_t submits[2] = {0, 0};
    uint32_t submitErrors = 0;
    bool quitAcknowledged = false;
    bool trackingSpaceSet = false;
    bool dashboard = false;
    bool headOverride = false;
    bool headValid = true;
    Matrix34 head{};
    std::map<uint64_t, OverlayState> overlays;
    uint32_t nextOverlay = 0;
    uint64_t textureCalls = 0;  // setTexture calls since init, for errors.overlayTextureFrom
    int32_t outputDeviceIndex = 0;
    std::string progName;
    std::string appKey;
    // The shared state: settings by "section/key" and the application registry.
    tinyjson::Value state;
    std::filesystem::path statePath;
    struct timespec stateMtime {};
    std::string fades;
};

// The one simulator of the process.
Sim& theSim();

// Reading the configuration leniently: numbers, booleans (numbers count, non-zero = true),
// strings; the default where the value is missing or of another kind.
double num(const tinyjson::Value& v, double dflt);
bool boolean(const tinyjson::Value& v, bool dflt);
std::string str(const tinyjson::Value& v, const char* dflt);
// True when t lies in one of the half-open windows [from, to).
bool inWindows(const tinyjson::Value& windows, double t);

std::string jsonEscape(const std::string& s);
// The seconds in the clock file when one is set (any application type); else seconds since
// init, or frame / hz under the frame clock of a Scene application.
double scriptTime(const Sim& s);
// The "out" folder (empty when unset) and this process's folder under it.
std::filesystem::path outDir(const Sim& s);
std::filesystem::path processDir(const Sim& s);
// Records a call: counted and kept for calls(), and appended to calls.jsonl unless it is a
// counted query while logQueries is off. `args` is a JSON object's text.
void record(Sim& s, const char* op, int64_t result, bool counted = false,
            const std::string& args = "{}");
// Both halves of a two-call string query: the length with the zero; copies when it fits.
uint32_t copyString(const std::string& text, char* buf, uint32_t size);
uint64_t fnv1a64(const uint8_t* p, size_t n);
// A texture's fields as a JSON object (handles in hex), for the call log.
std::string textureArgs(const Texture* t);

// ---- Overlays (vr_sim_overlays.cpp).

extern const Overlay kOverlay;
// At init: drops the last connection's overlays and creates the script's foreign ones and
// its overlay events.
void loadOverlays(Sim& s);
// The summary's "overlays" array.
std::string overlaySummary(Sim& s);

// ---- Captures (vr_sim_capture.cpp); called without the lock held.

// Reads layer `layer` of the w x h RGBA8 image of `t` back (in its transfer-source layout) on
// the caller's queue and waits for it; false with a message when anything fails.
bool readImage(const VulkanTexture& t, uint32_t layer, std::vector<uint8_t>& rgba,
               std::string& error);
// Writes w x h RGBA8 as a PNG at `path`; `replace` goes through ".part" and a rename.
bool writePng(const std::filesystem::path& path, uint32_t w, uint32_t h, const uint8_t* rgba,
              bool replace, std::string& error);
// A key or name made safe as one component of a file name.
std::string fileSafe(const std::string& key);

}  // namespace vr::detail

// What the input side (vr_sim_input.cpp) reaches of the rest; every call here expects the
// caller to hold the lock returned by simLock().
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
