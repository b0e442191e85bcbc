// Clay skinning: a loader with 20 skinned meshes of 10,000 vertices, 4 influences a vertex,
// 100 joints and a 60-frame clip, posed at a moving time:
//   - ms per animate without `playing` on the process pool, beside the same records posed one
//     after the other in the same run (the reference), and their ratio;
//   - ms per animate with `playing` (joint palettes and bounds only);
//   - ms of one prepareGpuSkin.
//
//   bench_clay_skin [CALLS]   (calls per figure, default 100)
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "clay/loader_record.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSkins = 20, kVerts = 10000, kJoints = 100, kFrames = 60;
constexpr int kInfluences = 4;
constexpr double kSpeedUpGoal = 3.5;

double ms(Clock::time_point a) {
    return std::chrono::duration<double, std::milli>(Clock::now() - a).count();
}

// A chain of bones swinging about z, each frame a little further.
void build(OpaLoader& l) {
    l.verbose = 0;
    l.animMaxFrames = kFrames;
    OpaLoader::AnimClip c;
    c.bones = kJoints;
    c.frames = kFrames;
    for (int b = 0; b < kJoints; ++b) {
        c.boneNames.push_back("bone" + std::to_string(b));
        c.parents.push_back(b - 1);
    }
    for (int f = 0; f < kFrames; ++f)
        for (int b = 0; b < kJoints; ++b) {
            const float a = 0.01f * float(f) + 0.002f * float(b);
            const float m[16] = {std::cos(a), std::sin(a), 0, 0, -std::sin(a), std::cos(a), 0, 0,
                                 0, 0, 1, 0, 0.05f, 0, 0, 1};
            c.matrices.insert(c.matrices.end(), m, m + 16);
        }
    l.clips.push_back(c);
    uint32_t seed = 12345;
    auto next = [&] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    for (int s = 0; s < kSkins; ++s) {
        OpaLoader::SkinRec r;
        r.mesh = uint64_t(s);
        r.clip = 0;
        r.jointCount = kJoints;
        for (int v = 0; v < kVerts; ++v) {
            r.bindPositions.push_back(0.05f * float(v % kJoints));
            r.bindPositions.push_back(float(next() % 1000) * 0.001f);
            r.bindPositions.push_back(float(s) * 0.1f);
            float w[kInfluences], total = 0;
            for (float& x : w) total += x = float(next() % 1000 + 1);
            for (int k = 0; k < kInfluences; ++k) {
                r.jointIndices.push_back(int32_t((v % kJoints + k) % kJoints));
                r.weights.push_back(w[k] / total);
            }
        }
        for (int j = 0; j < kJoints; ++j) {
            r.jointBones.push_back(j);
            const float inv[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -0.05f * float(j), 0, 0, 1};
            r.inverseBind.insert(r.inverseBind.end(), inv, inv + 16);
        }
        MeshData m;
        m.positions = r.bindPositions;
        m.vertexCount = kVerts;
        l.meshes.push_back(std::move(m));
        l.skinRecs.push_back(std::move(r));
    }
}

double threadCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) * 1e-6;
}

// ms per animate over `calls` calls at times 1/90 s apart; `cpu` gets the calling thread's
// processor time per call (the whole cost when nothing runs elsewhere).
double perCall(OpaLoader& l, int calls, float start, double* cpu = nullptr) {
    l.animate(start);
    const double c0 = threadCpuMs();
    const Clock::time_point t0 = Clock::now();
    for (int i = 1; i <= calls; ++i) l.animate(start + float(i) / 90.0f);
    if (cpu) *cpu = (threadCpuMs() - c0) / calls;
    return ms(t0) / calls;
}

}  // namespace

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
    OpaLoader pooled, serial;
    build(pooled);
    build(serial);
    serial.skinSerial = 1;  // the reference: one record after the other on the caller

    const double pool = perCall(pooled, calls, 0);
    double oneCpu = 0;
    const double one = perCall(serial, calls, 0, &oneCpu);
    const double vertices = double(kSkins) * kVerts;

    const double c0 = threadCpuMs();
    const Clock::time_point p0 = Clock::now();
    pooled.prepareGpuSkin();
    const double prepare = ms(p0);
    const double prepareCpu = threadCpuMs() - c0;
    size_t moved = 0;
    for (const OpaLoader::SkinRec& r : pooled.skinRecs) moved += r.gpu;
    pooled.playing = 1;
    const double gpu = perCall(pooled, calls, 0.5f);

    std::printf("clay_skin: %d skins x %d vertices, %d influences, %d joints, %d-frame clip, "
                "%d calls\n",
                kSkins, kVerts, kInfluences, kJoints, kFrames, calls);
    std::printf("  animate, CPU form on the pool:        %8.3f ms  (%.2f ns a vertex)\n", pool,
                pool * 1e6 / vertices);
    std::printf("  reference: the same records serially: %8.3f ms  (%.2f ns a vertex)\n", one,
                one * 1e6 / vertices);
    std::printf("  reference, processor time of a call:  %8.3f ms  (%.2f ns a vertex)\n", oneCpu,
                oneCpu * 1e6 / vertices);
    std::printf("  pool speed-up over serial:            %8.2f x  (goal at least %.1f x: %s)\n",
                one / pool, kSpeedUpGoal, one / pool >= kSpeedUpGoal ? "met" : "missed");
    std::printf("  animate, playing (GPU form):          %8.3f ms\n", gpu);
    std::printf("  prepareGpuSkin once (%zu moved):       %8.3f ms  (processor time %.3f ms)\n",
                moved, prepare, prepareCpu);
    return 0;
}
