// Rig pose sampling per frame: 20 groups of 256 joints (clips of the project's own writer)
// and 20 groups of the 20-joint reference clip, every group sampled once a frame, beside the
// same number of bare 4x4 matrix products (two a joint: parent chain and inverse bind).
//
//   bench_rig [SHARED_DIR]   prints us a group, heap allocations per frame after the first
//                            and the bare products' time; without the shared ACL test
//                            clips it says so and fails
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "anim/hzanim_acl.h"
#include "anim/rend_rig.h"
#include "anim/tests/acl_motion.h"
#include "bench/shared_dir.h"
#include "anim/tests/rig_blobs.h"
#include "core/tinyjson.h"

namespace {

// Counts calls to the replaced operator new from the whole process, whichever thread makes them.
// run() takes the difference across a frame, so nothing has to reset it.
std::atomic<long> g_allocations{0};

}  // namespace

// The counting replacements pair malloc with free; GCC cannot see that they are one pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// The default new[] ends up here too, so containers, strings and arrays are counted alike; storage
// taken straight from malloc is not.
void* operator new(size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would end in bad_alloc here, so a zero-size request asks
    // for one byte.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
// With sized deallocation the compiler may call this form instead, so it has to release through
// free as well.
void operator delete(void* p, size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kGroups = 20;
constexpr int kFrames = 500;
constexpr int kRounds = 5;
// Frame f samples at f / 90 s, so a round covers 0 to 499 / 90, about 5.54 s, and later rounds
// repeat the same times.
constexpr float kFrameTime = 1.0f / 90;

struct Group {
    RendSkel skeleton;
    RendClip clip;
    // Kept between frames, so storage grown in the first frame can serve the later ones. The bare
    // products overwrite it after the sampling rounds.
    std::vector<float> out;
};

// Writes the joints to bytes with the test writer and parses them back, so the sampler gets a
// skeleton in the form the parser produces. A refusal ends the process, since there would be
// nothing to time.
RendSkel skeleton(const std::vector<int>& parents) {
    std::vector<rigtest::Joint> joints(parents.size());
    for (size_t j = 0; j < parents.size(); ++j) {
        joints[j].name = "joint_" + std::to_string(j);
        joints[j].parent = int16_t(parents[j]);
        // The x offset cycles through seven values: joint 9 gets 0.1 * (9 % 7) = 0.2.
        joints[j].t[0] = 0.1f * float(j % 7), joints[j].t[1] = 0.5f;
        joints[j].q[0] = 0.99f, joints[j].q[2] = 0.1f;
    }
    const rigtest::Bytes b = rigtest::skelCounted(joints);
    RendSkel sk;
    if (!parseRendSkel(b.data(), b.size(), sk)) {
        std::fprintf(stderr, "bench_rig: skeleton refused\n");
        std::exit(1);
    }
    return sk;
}

RendClip clipOf(const std::vector<uint8_t>& container, int joints) {
    RendClip c;
    // A clip that parses but leaves acl unset is refused too, because the figures are meant for
    // compressed clips.
    if (!parseRendClip(container.data(), container.size(), joints, c) || !c.acl) {
        std::fprintf(stderr, "bench_rig: clip refused\n");
        std::exit(1);
    }
    return c;
}

// Column-major product a * b: out[4 * c + r] is row r of a times column c of b. out must not
// overlap a or b, since it is written while both are still being read.
void mul(const float* a, const float* b, float* out) {
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            out[4 * c + r] = a[r] * b[4 * c] + a[4 + r] * b[4 * c + 1] + a[8 + r] * b[4 * c + 2] +
                             a[12 + r] * b[4 * c + 3];
}

struct Result {
    // Start values far above a real time, so the first round replaces them in the min below.
    double usPerGroup = 1e30, bareUsPerGroup = 1e30;
    long allocationsAfterFirst = 0;
};

// Needs at least one group, and the same joint count in every group, because the count comes from
// the first.
Result run(std::vector<Group>& groups) {
    Result r;
    const size_t joints = groups[0].skeleton.joints.size();
    double sum = 0;
    for (int round = 0; round < kRounds; ++round) {
        long allocations = 0;
        const auto t0 = Clock::now();
        for (int f = 0; f < kFrames; ++f) {
            const long before = g_allocations.load();
            for (Group& g : groups) {
                sampleRendClip(g.skeleton, g.clip, float(f) * kFrameTime, g.out);
                // One float of each result goes into the printed checksum, so the compiler cannot
                // drop the work as unused.
                sum += g.out[12];
            }
            // The very first frame is left out, as it may grow buffers that later frames reuse.
            // Frame 0 of later rounds counts.
            if (f > 0 || round > 0) allocations += g_allocations.load() - before;
        }
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        r.usPerGroup = std::min(r.usPerGroup, us / (double(kFrames) * double(groups.size())));
        // Integer division: one allocation a frame gives 499 / 500 = 0 in the first round but 500
        // / 500 = 1 in the others, and the max keeps the 1. Fewer than 500 in a round show as 0.
        r.allocationsAfterFirst = std::max(r.allocationsAfterFirst, allocations / kFrames);
    }
    // The same number of bare products over the same matrices.
    for (int round = 0; round < kRounds; ++round) {
        const auto t0 = Clock::now();
        for (int f = 0; f < kFrames; ++f)
            for (Group& g : groups) {
                const float* ib = g.skeleton.inverseBind.data();
                float* o = g.out.data();
                for (size_t j = 1; j < joints; ++j) {
                    // This writes matrix j from matrix j - 1, and the next call writes j - 1 from
                    // j, so neither output overlaps its inputs. Two products for each j from 1
                    // give 2 * (256 - 1) = 510 for the large skeleton, the number report() prints.
                    mul(o + 16 * (j - 1), ib + 16 * j, o + 16 * j);
                    mul(ib + 16 * (j - 1), o + 16 * j, o + 16 * j - 16);
                }
                sum += o[12];
            }
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        r.bareUsPerGroup =
            std::min(r.bareUsPerGroup, us / (double(kFrames) * double(groups.size())));
    }
    std::printf("  (checksum %.3g)\n", sum);
    return r;
}

void report(const char* name, size_t joints, const Result& r) {
    std::printf(
        "%-34s %3zu joints  %7.2f us/group  %ld allocations/frame after the first   "
        "bare %zu products %7.2f us/group   ratio %.2f\n",
        name, joints, r.usPerGroup, r.allocationsAfterFirst, 2 * (joints - 1), r.bareUsPerGroup,
        r.usPerGroup / r.bareUsPerGroup);
}

std::vector<uint8_t> readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path dir = argc > 1 ? fs::path(argv[1]) / "testdata" / "acl" / "v10"
                                  : benchshared::require("bench_rig", "testdata/acl/v10");
    std::printf("best of %d rounds of %d frames, %d groups each\n", kRounds, kFrames, kGroups);

    constexpr int kBig = 256;
    std::vector<int> parents(kBig);
    // A binary tree with each parent before its children: joints 1 and 2 hang from 0, and joint
    // 255 from 127.
    for (int j = 0; j < kBig; ++j) parents[size_t(j)] = j == 0 ? -1 : (j - 1) / 2;
    std::vector<Group> big(kGroups);
    for (int g = 0; g < kGroups; ++g) {
        std::vector<float> s = acltest::motion(kBig, 60 + g);
        big[size_t(g)].skeleton = skeleton(parents);
        // The 20 groups get motions of different lengths, 60 to 79, and the encoder must be given
        // the same length as the generator.
        big[size_t(g)].clip = clipOf(hzAclEncode(s.data(), nullptr, kBig, 60 + g, 30, 1), kBig);
    }
    report("compressed, 256 joints", kBig, run(big));

    const std::vector<uint8_t> tracks = readAll(dir / "project_settings_20_joints.acl.bin");
    const std::vector<uint8_t> text = readAll(dir / "project_settings_20_joints.raw.json");
    tinyjson::Value json;
    // readAll returns an empty vector for a file that cannot be opened, so emptiness stands for a
    // missing input.
    if (tracks.empty() || !tinyjson::tryParse(std::string(text.begin(), text.end()), json)) {
        std::fprintf(stderr, "bench_rig: input %s/project_settings_20_joints is missing\n", dir.c_str());
        return 1;
    }
    const int joints = int(json["num_joints"].asInt());
    std::vector<int> refParents(static_cast<size_t>(joints));
    for (int j = 0; j < joints; ++j)
        refParents[size_t(j)] = int(json["joints"][size_t(j)]["parent"].asInt());
    // Wrapped once; each group then parses the same bytes into a clip of its own.
    const std::vector<uint8_t> container = acltest::container(tracks, uint32_t(joints));
    std::vector<Group> small(kGroups);
    for (Group& g : small) {
        g.skeleton = skeleton(refParents);
        g.clip = clipOf(container, joints);
    }
    report("reference clip, 20 joints", size_t(joints), run(small));
    return 0;
}
