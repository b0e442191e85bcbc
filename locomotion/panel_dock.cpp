// The panel dock: a scan thread that lists other processes' overlays every 2 s, and the
// per-frame docking, following and release of the panels found near the home's wall spots.
#include "locomotion/panel_dock.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// Moves still overlay panels onto the home's wall spots and keeps them there while the rig moves.
// The scan thread builds its list privately and swaps it into `scanned` under the lock; update
// works from a copy, so that list and the atomic `stopping` are all the two threads share. For
// each listed overlay, update either waits for stillness and picks a spot, or checks a docked
// panel for a pull and then for rig movement. Spots are in world space and overlays in tracking
// space, with the rig linking the two.
constexpr uint32_t kGroups = 256;
constexpr uint32_t kIndices = 1024;
constexpr uint32_t kKeyBytes = 128;
constexpr uint32_t kTypeAbsolute = 0;
constexpr int32_t kTypeCursor = 4;
constexpr int32_t kTypeDashboardThumb = 6;
constexpr int kScanNaps = 20;
constexpr auto kScanNap = std::chrono::milliseconds(100);
// These three limits apply to single matrix entries, so they mean metres in the translation and
// plain differences in the rotation part.
constexpr float kStillMove = 0.002f;
constexpr float kPulledMove = 0.03f;
constexpr float kRigMove = 0.005f;
constexpr float kDockReach = 0.6f;
constexpr float kPanelLift = 0.01f;
constexpr float kAxisTiny = 0.000001f;
constexpr int64_t kNs = 1000000000;
constexpr int64_t kStillTime = kNs / 2;
constexpr int64_t kRetryTime = kNs / 2;
constexpr int64_t kAfterPull = 2 * kNs;

constexpr const char* kNeverDocked[] = {"orvelhome.", "system.pointer", "system.cursor",
                                        "gamescope.", "XRService",      "system."};

// A scanned overlay that may be docked: not a cursor or dashboard thumbnail, not the
// runtime's own, not the system's.
bool dockable(std::string_view key, int32_t type) {
    if (type == kTypeCursor || type == kTypeDashboardThumb) return false;
    for (const char* p : kNeverDocked)
        if (key.substr(0, std::strlen(p)) == p) return false;
    return key.find(".thumb") == std::string_view::npos &&
           key.find("cursor") == std::string_view::npos;
}

// Row-major, so the translation lands at 3, 7 and 11: i = 7 reads m[1][3], the y offset.
void flat(const vr::Matrix34& m, float out[12]) {
    for (int i = 0; i < 12; ++i) out[i] = m.m[i / 4][i % 4];
}

bool differs(const float* a, const float* b, int n, float limit) {
    for (int i = 0; i < n; ++i)
        if (std::fabs(a[i] - b[i]) > limit) return true;
    return false;
}

bool finiteAll(const float* v, int n) {
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(v[i])) return false;
    return true;
}

// Transposes the rotation and turns the negated translation by it, which is an inverse only for a
// matrix without scale or shear. An unrotated rig at x = 2 gives x = -2.
void rigidInverse(const float* m, float* out) {
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r) out[c * 4 + r] = m[r * 4 + c];
    for (int r = 0; r < 3; ++r)
        out[12 + r] = -(out[r] * m[12] + out[4 + r] * m[13] + out[8 + r] * m[14]);
    out[3] = out[7] = out[11] = 0;
    out[15] = 1;
}

bool usableWidth(float w) { return std::isfinite(w) && w > 0; }

}  // namespace

int64_t PanelDock::steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A std::thread destroyed while joinable ends the process, hence the join; after stop, or if no
// scan ever began, there is nothing to join.
PanelDock::~PanelDock() {
    stopping = true;
    if (scanThread.joinable()) scanThread.join();
}

void PanelDock::setWorld(const HomeWorld& world) {
    const vr::Overlay* ov = vr::overlay();
    // Must run before `spots` is replaced, because each state's index refers to the old list.
    for (auto& [handle, st] : states) {
        if (st.spot < 0) continue;
        if (ov) ov->setWidthInMeters(handle, st.width);
        std::fprintf(stderr, "orvel-home: panel left wall spot %s (%s)\n",
                     spots[size_t(st.spot)].name.c_str(), "new home");
        st.spot = -1;
    }
    states.clear();
    spots = world.wallSpots;
    // A running scan thread is kept across homes, since it never reads the spots.
    if (!spots.empty() && !scanThread.joinable() && !stopping)
        scanThread = std::thread([this] { scanLoop(); });
}

void PanelDock::stop() {
    // Docked panels get their own width back, so no other application's panel stays shrunk
    // after this process exits or restarts itself.
    if (const vr::Overlay* ov = vr::overlay())
        for (auto& [handle, st] : states)
            if (st.spot >= 0) ov->setWidthInMeters(handle, st.width);
    // With no state docked any more, a second call restores no widths.
    for (auto& [handle, st] : states) st.spot = -1;
    stopping = true;
    if (scanThread.joinable()) scanThread.join();
}

void PanelDock::scanOnce() {
    std::vector<OverlayInfo> found;
    if (const vr::Overlay* ov = vr::overlay()) {
        char buf[kKeyBytes];
        for (uint32_t g = 0; g < kGroups; ++g) {
            // Checked once per group, so a stop during a scan waits for at most 1024 probes.
            if (stopping) return;
            for (uint32_t i = 0; i < kIndices; ++i) {
                // Group in the upper 32 bits, index in the lower: g = 2, i = 5 gives 8589934597.
                const uint64_t h = (uint64_t(g) << 32) + i;
                vr::OverlayError err = vr::OverlayNone;
                buf[0] = '\0';
                if (ov->overlayKey(h, buf, kKeyBytes, &err) == 0 || err != vr::OverlayNone)
                    continue;
                const size_t len = strnlen(buf, kKeyBytes);
                if (len == 0) continue;
                uint32_t type = 0;
                if (ov->transformType(h, &type) != vr::OverlayNone) type = 0;
                std::string key(buf, len);
                if (!dockable(key, int32_t(type))) continue;
                found.push_back({h, std::move(key), int32_t(type)});
            }
        }
    }
    // Held only for the swap, so update never waits for the probing; the old list is freed after
    // the lock is released.
    std::lock_guard<std::mutex> g(lock);
    scanned.swap(found);
}

void PanelDock::scanLoop() {
    while (!stopping) {
        scanOnce();
        // Twenty naps of 100 ms make the 2 s pause, and a stop is noticed within about one nap.
        for (int i = 0; i < kScanNaps && !stopping; ++i) std::this_thread::sleep_for(kScanNap);
    }
}

vr::Matrix34 PanelDock::spotInTracking(int32_t spot, const float worldToTracking[16],
                                       bool flipped) const {
    const float* w = spots[size_t(spot)].world;
    float cols[4][4];
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) cols[c][r] = w[c * 4 + r];
    // Unit axes keep the spot's own scale out of the panel's transform; an axis too short to
    // divide by stays as it is.
    for (int c = 0; c < 3; ++c) {
        const float len =
            std::sqrt(cols[c][0] * cols[c][0] + cols[c][1] * cols[c][1] + cols[c][2] * cols[c][2]);
        if (len > kAxisTiny)
            for (int r = 0; r < 3; ++r) cols[c][r] /= len;
    }
    if (flipped)
        for (int r = 0; r < 3; ++r) {
            cols[0][r] = -cols[0][r];
            cols[2][r] = -cols[2][r];
        }
    // Comes after the flip so that the offset follows the side the panel faces: a spot at z = 5
    // facing +z gives 5.01, flipped 4.99.
    for (int r = 0; r < 3; ++r) cols[3][r] += cols[2][r] * kPanelLift;
    vr::Matrix34 out{};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) {
            float s = 0;
            for (int k = 0; k < 4; ++k) s += worldToTracking[k * 4 + r] * cols[c][k];
            out.m[r][c] = s;
        }
    return out;
}

void PanelDock::update(const float rig[16]) {
    if (spots.empty() || stopping) return;
    // No other process's overlay ever gets a transform made from a non-finite rig.
    if (!finiteAll(rig, 16)) return;
    std::vector<OverlayInfo> list;
    {
        std::lock_guard<std::mutex> g(lock);
        list = scanned;
    }
    float toTracking[16];
    rigidInverse(rig, toTracking);
    const int64_t now = clock();
    // An overlay gone from the latest scan loses its state, which also frees its spot for another
    // panel.
    for (auto it = states.begin(); it != states.end();) {
        bool present = false;
        for (const OverlayInfo& o : list) present = present || o.handle == it->first;
        it = present ? std::next(it) : states.erase(it);
    }
    const vr::Overlay* ov = vr::overlay();
    if (!ov) return;
    for (const OverlayInfo& o : list) {
        // A hidden panel keeps its state and its spot; once visible again, it catches up with any
        // rig movement.
        if (!ov->isVisible(o.handle)) continue;
        uint32_t type = 0, origin = 0;
        // Asked again each frame, because the scan's answer can be seconds old.
        if (ov->transformType(o.handle, &type) != vr::OverlayNone || type != kTypeAbsolute)
            continue;
        vr::Matrix34 m{};
        if (ov->transformAbsolute(o.handle, &origin, &m) != vr::OverlayNone ||
            origin != vr::kUniverseStanding)
            continue;
        float current[12];
        flat(m, current);
        State& st = states[o.handle];
        if (st.spot < 0) {
            // `last` changes only when the limit is passed, so slow drift adds up: at 0.001 a
            // frame, the third frame's 0.003 restarts the still time.
            if (differs(current, st.last, 12, kStillMove)) {
                std::memcpy(st.last, current, sizeof current);
                st.stillSince = now;
                continue;
            }
            if (now - st.stillSince < kStillTime || now < st.nextTry) continue;
            // The panel's world position: the rig applied to its tracking translation.
            const float px =
                rig[0] * current[3] + rig[4] * current[7] + rig[8] * current[11] + rig[12];
            const float py =
                rig[1] * current[3] + rig[5] * current[7] + rig[9] * current[11] + rig[13];
            const float pz =
                rig[2] * current[3] + rig[6] * current[7] + rig[10] * current[11] + rig[14];
            int32_t best = -1;
            // Starting at the reach means only spots closer than 0.6 m qualify; on equal distances
            // the lower index wins.
            float bestD = kDockReach;
            for (size_t k = 0; k < spots.size(); ++k) {
                // A spot without a usable width would hand its width to the panel.
                if (!usableWidth(spots[k].width)) continue;
                bool taken = false;
                for (const auto& [h, other] : states)
                    taken = taken || (h != o.handle && other.spot == int32_t(k));
                if (taken) continue;
                const float* w = spots[k].world;
                const float d =
                    std::sqrt((w[12] - px) * (w[12] - px) + (w[13] - py) * (w[13] - py) +
                              (w[14] - pz) * (w[14] - pz));
                if (d < bestD) {
                    bestD = d;
                    best = int32_t(k);
                }
            }
            if (best < 0) {
                st.nextTry = now + kRetryTime;
                continue;
            }
            const WorldWallSpot& spot = spots[size_t(best)];
            // The panel's z axis in world space against the spot's.
            const float zx = rig[0] * current[2] + rig[4] * current[6] + rig[8] * current[10];
            const float zy = rig[1] * current[2] + rig[5] * current[6] + rig[9] * current[10];
            const float zz = rig[2] * current[2] + rig[6] * current[6] + rig[10] * current[10];
            // Only the sign counts, so the spot's scale does not matter: z axes (0, 0, -1) and (0,
            // 0, 1) give -1, a flip.
            st.flipped = zx * spot.world[8] + zy * spot.world[9] + zz * spot.world[10] < 0;
            float own = 0;
            // Read before the panel is narrowed, or its own width would be lost; if the query
            // fails, the stored width stands. The panel is never widened: 2.0 on a 1.2 spot
            // becomes 1.2, while 0.8 stays 0.8.
            if (ov->widthInMeters(o.handle, &own) == vr::OverlayNone) st.width = own;
            ov->setWidthInMeters(o.handle, std::min(st.width, spot.width));
            const vr::Matrix34 placed = spotInTracking(best, toTracking, st.flipped);
            flat(placed, st.docked);
            ov->setTransformAbsolute(o.handle, origin, &placed);
            std::memcpy(st.rig, rig, sizeof st.rig);
            st.spot = best;
            std::fprintf(stderr, "orvel-home: docked panel %s on wall spot %s\n", o.key.c_str(),
                         spot.name.c_str());
            continue;
        }
        // Tested before following the rig, so a pull is not overwritten by a new placement. Rig
        // movement alone cannot trigger it, as both transforms are in tracking space.
        if (differs(current, st.docked, 12, kPulledMove)) {
            ov->setWidthInMeters(o.handle, st.width);
            std::fprintf(stderr, "orvel-home: panel left wall spot %s (%s)\n",
                         spots[size_t(st.spot)].name.c_str(), "moved away");
            st.spot = -1;
            st.stillSince = now;
            // Without this wait, a panel let go within reach would snap back after half a second
            // of stillness.
            st.nextTry = clock() + kAfterPull;
            std::memcpy(st.last, current, sizeof current);
            continue;
        }
        bool moved = false;
        // Compared with the rig of the last placement, not the last frame, so slow movement still
        // adds up to a new placement, and a resting rig causes no overlay calls.
        for (int i = 0; i < 16 && !moved; ++i) moved = std::fabs(rig[i] - st.rig[i]) >= kRigMove;
        if (moved) {
            const vr::Matrix34 placed = spotInTracking(st.spot, toTracking, st.flipped != 0);
            flat(placed, st.docked);
            ov->setTransformAbsolute(o.handle, origin, &placed);
            std::memcpy(st.rig, rig, sizeof st.rig);
        }
    }
}
