// Cost of the guide and the panel dock: buildGuide of an aiming frame (a 10 m arc with its
// landing marker, four seat markers and the seat pointer) beside a plain copy of the same
// vertex bytes; PanelDock::update with 20 candidate panels (one docked, the rest held still
// out of reach); debuggeom::build of a two-level 512 x 512 walk grid and a 200k-triangle mesh
// collider beside a copy of its output; and one 262,144-probe scan on the simulated SteamVR.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/gcc_string_warning.h"
#include "locomotion/debug_geom.h"
#include "locomotion/guide.h"
#include "locomotion/panel_dock.h"
#include "platform/vr.h"
#include "platform/vr_sim.h"
#include "walk/walk_grid.h"

namespace {

using Clock = std::chrono::steady_clock;

double medianOf(std::vector<double>& t) {
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

double medianUs(int runs, const std::function<void()>& fn) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        fn();
        t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    return medianOf(t);
}

// Median times of `a` and of its reference `b`, taken in turns of `perTurn` runs each (a
// turn of a, a turn of b, and so on) so that both see the same load on a shared machine,
// while each still runs back to back with itself as it would alone.
struct PairUs {
    double a, b;
};
PairUs medianPairUs(int turns, int perTurn, const std::function<void()>& a,
                    const std::function<void()>& b) {
    std::vector<double> ta, tb;
    for (int turn = 0; turn < turns; ++turn) {
        for (int i = 0; i < perTurn; ++i) {
            const auto t0 = Clock::now();
            a();
            ta.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        for (int i = 0; i < perTurn; ++i) {
            const auto t0 = Clock::now();
            b();
            tb.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
    }
    return {medianOf(ta), medianOf(tb)};
}

LocoGuide aimingFrame() {
    LocoGuide g;
    g.arcShown = g.lands = true;
    g.aimTime = 0.5f;
    // A ballistic 10 m arc of 90 points from the hand.
    for (int i = 0; i < 90; ++i) {
        const float s = float(i) / 89;
        g.arc.insert(g.arc.end(), {0.2f, 1.2f + 2.5f * s - 3.7f * s * s, -0.3f - 9.4f * s});
    }
    g.landing[1] = 0;
    g.landing[2] = -9.7f;
    for (int k = 0; k < 4; ++k)
        g.seats.push_back({{-1.5f + float(k), 0.45f, -3}, k == 1, 0.3f * float(k), 0.8f});
    g.pointerShown = true;
    g.pointerFrom[0] = -0.2f;
    g.pointerFrom[1] = 1.2f;
    g.pointerTo[0] = -0.5f;
    g.pointerTo[1] = 0.53f;
    g.pointerTo[2] = -3;
    return g;
}

void benchGuide() {
    const LocoGuide g = aimingFrame();
    const float head[3] = {0, 1.6f, 0};
    std::vector<GuideVertex> out, copy;
    out.reserve(1 << 16);
    buildGuide(g, head, 0, out);
    copy.resize(out.size());
    float t = 0;
    const PairUs us = medianPairUs(
        40, 50,
        [&] {
            out.clear();
            buildGuide(g, head, t += 0.011f, out);
        },
        [&] {
            copy.resize(out.size());
            std::memcpy(copy.data(), out.data(), out.size() * sizeof(GuideVertex));
        });
    const double build = us.a, cp = us.b;
    std::printf("buildGuide, aiming frame (%zu vertices, %zu KiB)\n", out.size(),
                out.size() * sizeof(GuideVertex) / 1024);
    const double ratio = build / std::max(cp, 1e-3);
    std::printf(
        "  ours  %8.2f us   copy of the same bytes %8.2f us   ratio %.1fx"
        "   (goal: under 150 us and within 5x: %s)\n",
        build, cp, ratio, build < 150 && ratio <= 5 ? "met" : "missed");
}

std::string pose(float x, float y, float z) {
    char b[128];
    std::snprintf(b, sizeof b, "[1,0,0,%g,0,1,0,%g,0,0,1,%g]", double(x), double(y), double(z));
    return b;
}

void benchDock() {
    std::string list;
    for (int i = 0; i < 20; ++i) {
        // Panel 0 near the spot, the others 3 m further along x each.
        const float x = i == 0 ? 0 : 3.0f * float(i);
        ORVEL_STRING_COPY_BEGIN
        list += (i ? "," : "") + std::string("{\"group\":") + std::to_string(i % 4) +
                ",\"index\":" + std::to_string(7 * i) + ",\"key\":\"app.panel" + std::to_string(i) +
                "\",\"width\":2,\"keys\":[{\"t\":0,\"m\":" + pose(x, 1.5f, -1.6f) + "}]}";
        ORVEL_STRING_COPY_END
    }
    unsetenv("ORVEL_VR_SIM");
    vr::sim::configure("{\"overlays\":[" + list + "]}");
    vr::InitError err = 0;
    if (!vr::init(vr::AppType::Scene, &err)) {
        std::printf("PanelDock: the simulated SteamVR did not start\n");
        return;
    }
    PanelDock d;
    int64_t now = 0;
    d.clock = [&] { return now; };
    HomeWorld w;
    w.wallSpots.resize(4);
    for (int k = 0; k < 4; ++k) {
        w.wallSpots[size_t(k)].name = "spot";
        w.wallSpots[size_t(k)].world[12] = 0.8f * float(k);
        w.wallSpots[size_t(k)].world[13] = 1.5f;
        w.wallSpots[size_t(k)].world[14] = -2;
        w.wallSpots[size_t(k)].width = 1.2f;
    }
    d.setWorld(w);
    d.stop();  // the bench scans by itself below
    d.stopping = false;
    d.scanOnce();
    const float rig[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    std::fprintf(stderr, "(dock log lines follow)\n");
    for (int i = 0; i < 60; ++i) {
        now += 11000000;
        d.update(rig);
    }
    const double update = medianUs(5000, [&] {
        now += 11000000;
        d.update(rig);
    });
    // The SteamVR queries update makes (three a candidate) without the dock around them.
    const vr::Overlay* ov = vr::overlay();
    const double queries = medianUs(5000, [&] {
        for (const OverlayInfo& o : d.scanned) {
            uint32_t type = 0, origin = 0;
            vr::Matrix34 m{};
            if (ov->isVisible(o.handle) && ov->transformType(o.handle, &type) == vr::OverlayNone)
                ov->transformAbsolute(o.handle, &origin, &m);
        }
    });
    const double scan = medianUs(3, [&] { d.scanOnce(); });
    std::printf("PanelDock::update, %zu candidates (%d docked)\n", d.scanned.size(),
                int(std::count_if(d.states.begin(), d.states.end(),
                                  [](const auto& s) { return s.second.spot >= 0; })));
    std::printf(
        "  ours  %8.2f us   its 60 simulator queries alone %8.2f us   (goal: under 20 us)\n",
        update, queries);
    std::printf("PanelDock::scanOnce, 262,144 probes on the simulator\n");
    std::printf("  ours  %8.2f ms   (no goal: SteamVR's own cost is not measurable here)\n",
                scan / 1000);
    d.stopping = true;
    vr::shutdown();
}

// Two floor levels over a 512 x 512 grid at 0.1 m: a gently sloping ground everywhere and a
// flat balcony at 3 m over the left half; clearances from the distance to the level's border.
WalkGrid twoLevels() {
    constexpr int n = 512;
    WalkGrid g;
    const float params[10] = {0.1f, 0.4f, 1.6f, 0.1f, 0, 0.25f, 30, 0.5f, 50, 0};
    std::copy(params, params + 10, g.params);
    g.originX = g.originZ = -25.6f;
    g.width = g.height = n;
    for (int z = 0; z < n; ++z)
        for (int x = 0; x < n; ++x) {
            g.cellStart.push_back(uint32_t(g.spans.size()));
            const int edge = std::min({x, z, n - 1 - x, n - 1 - z});
            WalkSpan ground;
            ground.hi = 0.002f * float(x / 16);
            ground.lo = ground.hi - 0.1f;
            ground.flags = walkflag::kFloor | walkflag::kWalk;
            ground.clearance = uint8_t(std::min(255, edge * 10 + 5));
            ground.smoothed = ground.hi;
            g.spans.push_back(ground);
            if (x < n / 2 && x > 8 && z > 8 && z < n - 8) {
                WalkSpan b = ground;
                b.lo = 2.9f;
                b.hi = b.smoothed = 3;
                const int be = std::min({x - 9, z - 9, n / 2 - 1 - x, n - 9 - z});
                b.clearance = uint8_t(std::min(255, be * 10 + 5));
                g.spans.push_back(b);
            }
        }
    g.cellStart.push_back(uint32_t(g.spans.size()));
    return g;
}

void benchDebug() {
    const WalkGrid grid = twoLevels();
    HomeWorld w;
    WorldCollider mesh;
    mesh.kind = WorldCollider::kTriangleMesh;
    constexpr int side = 317;  // 2 * 316^2 = 199,712 triangles
    for (int i = 0; i < side; ++i)
        for (int j = 0; j < side; ++j)
            mesh.positions.insert(
                mesh.positions.end(),
                {float(j) * 0.1f, 0.3f * std::sin(float(i) * 0.1f), float(i) * 0.1f});
    for (int i = 0; i + 1 < side; ++i)
        for (int j = 0; j + 1 < side; ++j) {
            const uint32_t a = uint32_t(i * side + j), b = a + 1, c = a + side, d = c + 1;
            mesh.indices.insert(mesh.indices.end(), {a, c, b, b, c, d});
        }
    w.colliders.push_back(std::move(mesh));
    w.spawns.resize(1);
    w.seats.resize(8);
    std::vector<GuideVertex> out, copy;
    debuggeom::build(w, &grid, out);
    const double build = medianUs(5, [&] { debuggeom::build(w, &grid, out); });
    const double cp = medianUs(5, [&] { copy.assign(out.begin(), out.end()); });
    std::printf(
        "debuggeom::build, two-level 512 x 512 grid + %zu-triangle mesh collider "
        "(%zu triangles out)\n",
        w.colliders[0].indices.size() / 3, out.size() / 3);
    std::printf("  ours  %8.2f ms   copy of the output %8.2f ms   (goal: under 100 ms: %s)\n",
                build / 1000, cp / 1000, build < 100000 ? "met" : "missed");
}

}  // namespace

int main() {
    benchGuide();
    benchDebug();
    benchDock();
    return 0;
}
