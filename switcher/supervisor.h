// How the runtime is hosted and keeping it running: at panel start the hosting mode is chosen
// from files in the data root and SteamVR's settings are set to match; in system-environment
// mode the panel starts, adopts and restarts `orvel-home --system`; in home-app mode it only
// restarts it on request and keeps SteamVR's background picture in step. Panel thread only.
#pragma once

#include <cstdint>
#include <string>

#include "switcher/background.h"

struct Panel;

// The supervision state, kept by the panel loop for its lifetime. Times are steady-clock
// nanoseconds. The supervised process is pinned by `pidfd` (when the kernel has pidfds): every
// alive test and signal goes through it, so a reused process id is never signalled.
struct Supervisor {
    bool systemMode = false;
    bool homeApp = false;
    int32_t pid = 0;  // supervised runtime; -1 after it was seen to stop; <= 0 none
    bool adopted = false;
    int pidfd = -1;
    int64_t lastStart = 0;
    int32_t restartPid = 0;
    int64_t killDeadline = 0;
    int64_t restartTime = 0;
    bool restarting = false;
    // Outside system-environment mode: the running copy last found, pinned, so that a step
    // tests that one process; the machine's processes are listed again only when it is gone,
    // then at most every 5 s while none runs and the panel is shown (every step while a
    // restart is in progress), and in the first step after the panel is shown again.
    int copyFd = -1;
    int64_t lastScan = 0;
    bool listPending = false;  // the next step lists whatever the time and the panel show
    bool shown = true;         // the home status is on show (the loop clears it while hidden)
    BackgroundPicture background;
    Supervisor() = default;
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;
    ~Supervisor();  // closes the pins; signals nothing
};

namespace supervisor {
inline constexpr int64_t kStepNs = 500000000;  // supervision cadence
inline constexpr const char* kAppKey = "orvelhome.environment";
inline constexpr const char* kEnvironmentApp = "openvr.tool.steamvr_environments";
inline constexpr const char* kManifestName = "orvel-environment.vrmanifest";
}  // namespace supervisor

// Run once after OpenVR is up: chooses the mode ("layer" in the data root: system-environment
// mode; else "orvel-home.vrmanifest": home-app mode), sets SteamVR's settings that differ,
// writes and registers the environment manifest in system-environment mode, and resets the
// supervised process. Needs vr::init; a missing settings or applications table is skipped.
void chooseHostingMode(Supervisor& s, int64_t now);

// Whether a step is due: more than kStepNs since `last`, or a restart was asked for.
bool supervisionDue(const Panel& p, int64_t last, int64_t now);

// One supervision step at `now`: handles a restart request (clearing p.restartRequested),
// supervises the runtime, stores the home status in p.homeStatus (setting p.wantsRedraw when
// it changes) and keeps the background picture up to date.
void supervisionStep(Supervisor& s, Panel& p, int64_t now);

// Tells the supervisor whether the panel, and so its home status, is on show. Outside
// system-environment mode a hidden panel lists no processes to look for a new copy (the pinned
// copy is still tested at each step, a listing still follows its end, and a restart in
// progress still lists at each step); the first step after it is shown again lists at once.
void showSupervision(Supervisor& s, bool shown);

// Starts, adopts and notices the end of the supervised runtime; nothing unless systemMode.
void superviseRuntime(Supervisor& s, int64_t now);

// At the panel's end: a termination signal to the supervised runtime (started or adopted) and
// a join of the background render.
void stopSupervision(Supervisor& s);

namespace supervisor_detail {

// The 13-line environment manifest for the runtime at `binary` (JSON-escaped).
std::string environmentManifest(const std::string& binary);

}  // namespace supervisor_detail
