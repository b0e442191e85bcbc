// Per-frame cost of Locomotion::update on two synthetic worlds: a 512 x 512 walk grid at
// 0.1 m and a 200k-triangle mesh collider (triangle mode). Scripted frames of walking,
// turning, aiming a full arc with its landing rules, eight seat pointers, and a head inside a
// 0.6 m wall; median and worst microseconds per kind. Beside the aim, the same arc as 90
// direct WorldRuntime::trace calls in the same run (the floor of what an arc can cost).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "locomotion/locomotion.h"
#include "walk/walk_build.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kFrames = 2000;
constexpr float kDt = 1.0f / 90.0f;
constexpr float kGridHalf = 25.6f;  // 512 cells of 0.1 m

struct Mesh {
    std::vector<float> pos;
    std::vector<uint32_t> idx;
    void quad(float x0, float z0, float x1, float z1, float y) {
        const uint32_t b = uint32_t(pos.size() / 3);
        pos.insert(pos.end(), {x0, y, z0, x1, y, z0, x1, y, z1, x0, y, z1});
        idx.insert(idx.end(), {b, b + 2, b + 1, b, b + 3, b + 2});
    }
    void box(float x0, float y0, float z0, float x1, float y1, float z1) {
        const uint32_t b = uint32_t(pos.size() / 3);
        for (int i = 0; i < 8; ++i)
            pos.insert(pos.end(), {i & 1 ? x1 : x0, i & 2 ? y1 : y0, i & 4 ? z1 : z0});
        const int f[12][3] = {{0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6}, {0, 1, 4}, {1, 5, 4},
                              {2, 6, 3}, {3, 6, 7}, {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}};
        for (const auto& t : f) idx.insert(idx.end(), {b + t[0], b + t[1], b + t[2]});
    }
};

// A gently rolling floor of n x n quads over the grid's extent, plus walls: a 0.6 m wall at
// z = -3 and a ring of rooms.
Mesh terrain(int n) {
    Mesh m;
    const float step = 2 * kGridHalf / float(n);
    for (int i = 0; i <= n; ++i)
        for (int j = 0; j <= n; ++j) {
            const float x = -kGridHalf + step * float(j), z = -kGridHalf + step * float(i);
            m.pos.insert(m.pos.end(), {x, 0.05f * std::sin(x * 0.3f) * std::cos(z * 0.2f), z});
        }
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            const uint32_t a = uint32_t(i * (n + 1) + j), b = a + 1, c = a + uint32_t(n + 1),
                           d = c + 1;
            m.idx.insert(m.idx.end(), {a, c, b, b, c, d});
        }
    m.box(-4, 0, -3.3f, 4, 2.5f, -2.7f);  // the 0.6 m wall
    for (int k = 0; k < 16; ++k) {
        const float x = -20 + 2.5f * float(k);
        m.box(x, 0, 8, x + 0.2f, 2.5f, 12);
    }
    return m;
}

struct Stats {
    double median = 0, p999 = 0, worst = 0;
};

Stats measure(const std::function<void()>& prepare, const std::function<void()>& frame) {
    std::vector<double> t;
    t.reserve(kFrames);
    for (int i = 0; i < kFrames; ++i) {
        prepare();
        const auto t0 = Clock::now();
        frame();
        t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::sort(t.begin(), t.end());
    return {t[t.size() / 2], t[t.size() * 999 / 1000], t.back()};
}

void handPose(float out[3][4], float x, float y, float z, float pitchDeg, float yawDeg) {
    const float p = pitchDeg * 3.14159265f / 180, w = yawDeg * 3.14159265f / 180;
    const float cp = std::cos(p), sp = std::sin(p), cy = std::cos(w), sy = std::sin(w);
    const float r[3][3] = {{cy, sy * sp, sy * cp}, {0, cp, -sp}, {-sy, cy * sp, cy * cp}};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) out[i][j] = r[i][j];
        out[i][3] = i == 0 ? x : i == 1 ? y : z;
    }
}

void run(const char* label, const HomeWorld& world) {
    float head[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 1.6f, 0, 1};
    Locomotion l;
    l.injected.on = true;
    l.eyeHeightDone = true;
    l.turnMode = 1;
    l.setWorld(world);
    std::printf("%s (%s mode)\n", label, l.runtime.grid ? "grid" : "triangle");
    auto reset = [&] {
        l.injected = LocoInjected{};
        l.injected.on = true;
        l.toSpawn();
    };
    double worstAll = 0;
    auto report = [&](const char* kind, Stats s, const char* goal) {
        worstAll = std::max(worstAll, s.worst);
        std::printf("  %-22s median %8.2f us  99.9%% %8.2f us  worst %8.2f us  %s\n", kind,
                    s.median, s.p999, s.worst, goal);
    };

    // Walking: forward with a slow smooth turn, back to the spawn now and then.
    reset();
    int n = 0;
    report("walking",
           measure([&] {
               if (++n % 600 == 0) reset();
               l.injected.move[1] = 1;
               l.injected.turn[0] = 0.3f;
           }, [&] { l.update(kDt, head); }),
           "(goal: under 30 us)");

    reset();
    report("turning", measure([&] { l.injected.turn[0] = 1; }, [&] { l.update(kDt, head); }), "");

    // Aiming: a full arc from the right hand, landing about 10 m away in the open.
    reset();
    l.injected.aimHand = true;
    handPose(l.injected.aimPose, 0.2f, 1.2f, -0.3f, 30, 90);
    const Stats aim = measure([&] { l.injected.turn[1] = 1; }, [&] { l.update(kDt, head); });
    const size_t arcPoints = l.guide.arc.size() / 3;
    report("aiming", aim, l.runtime.grid ? "(goal: under 150 us)" : "(goal: under 500 us)");
    // The same arc's 90 steps as direct traces.
    {
        float m[16];
        l.rig(m);
        float o[3], d[3];
        const float po[3] = {l.injected.aimPose[0][3], l.injected.aimPose[1][3],
                             l.injected.aimPose[2][3]};
        Locomotion::apply(m, po, o);
        const float pd[3] = {-l.injected.aimPose[0][2], -l.injected.aimPose[1][2],
                             -l.injected.aimPose[2][2]};
        for (int i = 0; i < 3; ++i) d[i] = m[i] * pd[0] + m[4 + i] * pd[1] + m[8 + i] * pd[2];
        volatile float sink = 0;
        const Stats ref = measure([] {}, [&] {
            float v[3] = {10 * d[0], 10 * d[1], 10 * d[2]}, p[3] = {o[0], o[1], o[2]};
            for (int s = 0; s < 90; ++s) {
                const float st[3] = {v[0] * 0.03f, (v[1] - 0.147f) * 0.03f, v[2] * 0.03f};
                v[1] -= 0.294f;
                float t, nn[3];
                l.runtime.trace(p, st, t, nn);
                sink = sink + t;
                for (int i = 0; i < 3; ++i) p[i] += st[i];
            }
        });
        std::printf("  %-22s median %8.2f us  99.9%% %8.2f us  worst %8.2f us  (arc of %zu points; "
                    "aim/trace %.2f)\n",
                    "90 direct traces", ref.median, ref.p999, ref.worst, arcPoints,
                    aim.median / std::max(ref.median, 1e-9));
    }

    // Eight seat pointers: both hands sweep across eight seats.
    reset();
    int k = 0;
    report("8 seat pointers",
           measure([&] {
               l.injected.aimHand = l.injected.secondHand = true;
               const float yaw = -35 + float(k++ % 70);
               handPose(l.injected.aimPose, 0.2f, 1.2f, -0.3f, -12, yaw);
               handPose(l.injected.secondPose, -0.2f, 1.2f, -0.3f, -12, -yaw);
           }, [&] { l.update(kDt, head); }),
           "");

    // A head inside the 0.6 m wall: pushed out every frame.
    report("head in a 0.6 m wall",
           measure([&] {
               reset();
               l.rigZ = -3.0f;
           }, [&] { l.update(kDt, head); }),
           "");
    std::printf("  worst frame of all kinds %.2f us (goal: no frame over 1000 us; the worst of a\n"
                "  shared machine includes preemption, the 99.9th percentile does not)\n",
                worstAll);
}

}  // namespace

int main() {
    // Walk grid world: the terrain and walls built into a 512 x 512 grid at 0.1 m.
    Mesh g = terrain(128);
    WalkSource src;
    src.positions = g.pos.data();
    src.vertexCount = g.pos.size() / 3;
    src.indices = g.idx.data();
    src.indexCount = g.idx.size();
    src.bounds = 1;  // the grid spans the whole floor
    WalkParams params;
    const WalkSite site = {0, 0, 0};
    auto grid = buildWalkGrid({src}, {site}, params);
    HomeWorld gw;
    gw.spawns.push_back(WorldPoint{});
    gw.grid = grid;
    for (int i = 0; i < 8; ++i) {
        WorldPoint s;
        s.name = "seat";
        s.pos[0] = -3.5f + float(i);
        s.pos[1] = 0.45f;
        s.pos[2] = -2;
        gw.seats.push_back(s);
    }
    std::printf("walk grid %d x %d (%zu spans, %.0f m2)\n", grid->width, grid->height,
                grid->spans.size(), grid->area);
    run("walk grid", gw);

    // Triangle world: the same layout as one 200k-triangle mesh collider.
    Mesh t = terrain(316);
    HomeWorld tw = gw;
    tw.grid.reset();
    WorldCollider c;
    c.kind = WorldCollider::kTriangleMesh;
    c.positions = t.pos;
    c.indices = t.idx;
    tw.colliders.push_back(c);
    std::printf("mesh collider %zu triangles\n", t.idx.size() / 3);
    run("mesh collider", tw);
    return 0;
}
