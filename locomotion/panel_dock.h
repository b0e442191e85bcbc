// The docking of other applications' panels onto a home's wall spots: a panel held still near
// a free spot snaps onto it (fitted to the spot's width), stays there while the user moves,
// and gets its own width back when pulled away, on a new home or when the dock stops. Works
// only through SteamVR's overlay calls on overlays that other processes own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/home_world.h"
#include "platform/vr.h"

// One overlay found by a scan.
struct OverlayInfo {
    uint64_t handle = 0;
    std::string key;
    int32_t transformType = 0;  // 0 when the query failed
};

struct PanelDock {
    // What the dock knows of one candidate overlay.
    struct State {
        int32_t spot = -1;       // docked on this spot, -1 not docked
        uint8_t flipped = 0;     // docked with its back to the spot: turned 180 degrees
        float width = 1.0f;      // its own width, given back when it leaves
        float docked[12] = {};   // the 3x4 row-major tracking transform last set
        float last[12] = {};     // the transform last seen while not docked
        float rig[16] = {};      // the rig `docked` was computed with
        int64_t stillSince = 0;  // clock ns when `last` last changed
        int64_t nextTry = 0;     // no docking attempt before this clock ns
    };

    std::vector<WorldWallSpot> spots;
    std::map<uint64_t, State> states;
    std::vector<OverlayInfo> scanned;  // guarded by lock
    std::mutex lock;
    std::thread scanThread;
    std::atomic<bool> stopping{false};
    // Nanoseconds of a monotonic clock; the steady clock unless a test steps its own.
    std::function<int64_t()> clock = steadyNs;

    PanelDock() = default;
    PanelDock(const PanelDock&) = delete;
    PanelDock& operator=(const PanelDock&) = delete;
    // Stops and joins the scan thread; panels still docked keep the spot's width.
    ~PanelDock();

    // Gives every docked panel its width back ("new home"), forgets all states, copies the
    // world's wall spots and starts the scan thread when there are spots (once). Main thread.
    void setWorld(const HomeWorld& world);
    // One frame with the rig (column-major 4x4, tracking space to world): docks, follows and
    // releases panels. Nothing without spots, after stop, or for a non-finite rig. Main thread.
    void update(const float rig[16]);
    // Gives every docked panel its width back (silently), then stops and joins the scan
    // thread (mid-scan too). Call before SteamVR shuts down. Main thread; idempotent.
    void stop();
    // The scan thread's body: scanOnce every 2 s until stopping.
    void scanLoop();
    // One scan: probes every handle g * 2^32 + i (g < 256, i < 1024) and publishes the
    // dockable overlays in `scanned`; an empty list without an overlay interface. Returns
    // early, publishing nothing, once stopping is set.
    void scanOnce();
    // The tracking-space transform (3x4 row-major) that puts a panel on spot `spot`, 1 cm off
    // its plane on the side it faces; `flipped` turns it 180 degrees about the spot's y axis.
    vr::Matrix34 spotInTracking(int32_t spot, const float worldToTracking[16], bool flipped) const;

    static int64_t steadyNs();
};
