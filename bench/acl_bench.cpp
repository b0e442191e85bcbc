// Compressed rig clip sampling speed, beside plain interpolation of the same clip's
// uncompressed samples (normalised lerp of rotations, lerp of translations and scales).
//
//   bench_acl [SHARED_DIR]   samples v10/project_settings_20_joints of the shared ACL test
//                            clips and a synthesised 256-joint clip at 10,000
//                            times each; prints ns a joint and heap allocations while sampling
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "anim/hzanim_acl.h"
#include "anim/tests/acl_motion.h"
#include "bench/shared_dir.h"
#include "core/tinyjson.h"

namespace {

// The replaced operator new below raises this count, and nsPerJoint takes differences of it around
// a timed round. It is atomic because allocations may come from more than one thread.
std::atomic<long> g_allocations{0};

}  // namespace

// Replaces the allocator of the whole program, so allocations inside the clip library's C++ code
// count too, and so does new[], whose default form calls this one. Direct malloc calls and
// over-aligned new are not counted. A request of 0 bytes asks for 1, since malloc(0) may return
// null, which would be taken for lack of memory.
void* operator new(size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Both forms must call free, because the memory comes from malloc above.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kTimes = 10000;
constexpr int kRounds = 5;

// Sample k of joint j starts at float (k * joints + j) * 10, so one sample's joints lie side by
// side.
struct Raw {
    int joints = 0, samples = 0;
    float rate = 30;
    std::vector<float> s;  // samples x joints x 10: rotation x y z w, translation, scale
};

// The uncompressed reference: the two nearest samples blended, rotations renormalised.
int interpolate(const Raw& r, float t, float* out) {
    // n samples span n - 1 steps: 90 samples at 30 a second last 89 / 30 = 2.97 s.
    const float d = float(r.samples - 1) / r.rate;
    t = std::clamp(t, 0.0f, d);
    const float x = t * r.rate;
    // Both indices stop at the last sample. At the very end of 90 samples x is 89, so k0 = k1 = 89
    // and nothing is read past the array.
    const int k0 = std::min(int(x), r.samples - 1), k1 = std::min(k0 + 1, r.samples - 1);
    const float a = x - float(k0);
    for (int j = 0; j < r.joints; ++j) {
        const float* p = &r.s[(size_t(k0) * r.joints + j) * 10];
        const float* q = &r.s[(size_t(k1) * r.joints + j) * 10];
        const float dot = p[0] * q[0] + p[1] * q[1] + p[2] * q[2] + p[3] * q[3];
        // q and -q are the same rotation. With a negative dot product, q is flipped so that the
        // blend takes the shorter way round.
        const float sign = dot < 0 ? -1.0f : 1.0f;
        float v[10];
        for (int c = 0; c < 4; ++c) v[c] = p[c] + (sign * q[c] - p[c]) * a;
        // A straight blend of two unit quaternions is shorter than 1 unless they are equal:
        // halfway between rotations 90 degrees apart its length is about 0.92.
        const float inv = 1.0f / std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2] + v[3] * v[3]);
        for (int c = 4; c < 8; ++c) v[c] = p[c] + (q[c] - p[c]) * a;
        float* o = out + size_t(j) * 8;
        // The output puts w first, then x y z, while the samples keep w last. Floats 4 to 7 hold
        // the translation and the first scale component.
        o[0] = v[3] * inv;
        o[1] = v[0] * inv;
        o[2] = v[1] * inv;
        o[3] = v[2] * inv;
        for (int c = 4; c < 8; ++c) o[c] = v[c];
    }
    return r.joints;
}

// Runs `sample` over the clip kRounds times and returns the fastest round. `allocations` is
// overwritten by each round, so it reports the last one, after any first-use allocations.
// `checksum` adds up over rounds and calls.
template <class F>
double nsPerJoint(int joints, float duration, F&& sample, long& allocations, double& checksum) {
    // Made before the count is read, so it does not show up as a sampling allocation. The minimum
    // of 256 joints matches the 256 that `run` passes to hzAclSampleLocal.
    std::vector<float> out(size_t(std::max(joints, 256)) * 8);
    double best = 1e30;
    for (int round = 0; round < kRounds; ++round) {
        const long before = g_allocations.load();
        const auto t0 = Clock::now();
        for (int i = 0; i < kTimes; ++i) {
            const float t = duration * float(i) / float(kTimes);
            sample(t, out.data());
            // Using one float of the result, a joint's translation x, keeps the compiler from
            // dropping the sampling as dead work.
            checksum += out[size_t(i % joints) * 8 + 4];
        }
        const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
        allocations = g_allocations.load() - before;
        best = std::min(best, ns / (double(kTimes) * joints));
    }
    return best;
}

void run(const char* name, const std::vector<uint8_t>& container, const Raw& raw) {
    HzAclClip* clip = hzAclCreate(container.data(), container.size());
    if (!clip) {
        std::fprintf(stderr, "bench_acl: %s: not a clip\n", name);
        std::exit(1);
    }
    const int joints = hzAclJointCount(clip);
    const float duration = hzAclDuration(clip);
    long allocations = 0, rawAllocations = 0;
    double sum = 0;
    // Both passes add to the same `sum`, and printing it makes their results needed.
    const double ours = nsPerJoint(joints, duration, [&](float t, float* o) { hzAclSampleLocal(clip, t, o, 256); },
                                   allocations, sum);
    const double plain = nsPerJoint(raw.joints, duration, [&](float t, float* o) { interpolate(raw, t, o); },
                                    rawAllocations, sum);
    // A ratio below 1 means that compressed sampling was the faster.
    std::printf("%-28s %3d joints  compressed %6.1f ns/joint (%ld allocations)   uncompressed %6.1f ns/joint"
                "   ratio %.2f   (checksum %.3g)\n",
                name, joints, ours, allocations, plain, ours / plain, sum);
    hzAclDestroy(clip);
}

// A file that cannot be opened gives an empty vector, which main checks for the tracks; empty text
// goes to the JSON parser.
std::vector<uint8_t> readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path dir = argc > 1 ? fs::path(argv[1]) / "testdata" / "acl"
                                  : benchshared::require("bench_acl", "testdata/acl");
    std::printf("best of %d rounds of %d sample times\n", kRounds, kTimes);

    const std::vector<uint8_t> tracks = readAll(dir / "v10" / "project_settings_20_joints.acl.bin");
    tinyjson::Value json;
    const std::string text = [&] {
        const std::vector<uint8_t> b = readAll(dir / "v10" / "project_settings_20_joints.raw.json");
        return std::string(b.begin(), b.end());
    }();
    if (!tracks.empty() && tinyjson::tryParse(text, json)) {
        Raw raw;
        raw.joints = int(json["num_joints"].asInt());
        raw.samples = int(json["num_samples"].asInt());
        raw.rate = float(json["sample_rate"].asNumber());
        raw.s.resize(size_t(raw.joints) * raw.samples * 10);
        // The JSON nests samples inside joints, while Raw puts the samples outermost, so this loop
        // swaps the two orders.
        for (int j = 0; j < raw.joints; ++j)
            for (int k = 0; k < raw.samples; ++k)
                for (int c = 0; c < 10; ++c)
                    raw.s[(size_t(k) * raw.joints + j) * 10 + c] =
                        float(json["joints"][size_t(j)]["samples"][size_t(k)][size_t(c)].asNumber());
        run("project_settings_20_joints", acltest::container(tracks, uint32_t(raw.joints)), raw);
    } else {
        std::fprintf(stderr, "bench_acl: input %s/v10/project_settings_20_joints is missing or unreadable\n",
                     dir.c_str());
        return 1;
    }

    // `rate` keeps its default of 30, and the same samples feed both the encoder and the plain
    // interpolation.
    Raw synth;
    synth.joints = 256;
    synth.samples = 90;
    synth.s = acltest::motion(synth.joints, synth.samples);
    run("synthesised 256 joints", hzAclEncode(synth.s.data(), nullptr, synth.joints, synth.samples, synth.rate, 1),
        synth);
    return 0;
}
