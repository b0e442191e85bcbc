// The compressed rig clip handle: container checks, queries, time wrapping, sampling limits,
// the structural pass's refusals, damaged buffers, the writer and shared ownership.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "anim/tests/acl_fixtures.h"
#include "anim/tests/fuzz/acl_checks.h"
#include "core/hsl_scene.h"

namespace {

using namespace acltest;

using Handle = std::unique_ptr<HzAclClip, void (*)(HzAclClip*)>;
// The handle keeps its own copy of the bytes, so `b` may be a temporary. Refused bytes give an
// empty Handle, for which unique_ptr does not call the deleter.
Handle make(const Bytes& b) { return Handle(hzAclCreate(b.data(), b.size()), hzAclDestroy); }

// Tests that need other versions, flags or counts patch this buffer and rehash it, as the encoder
// has no parameters for them.
Bytes encoded(int joints, int samples, float rate = 30) {
    const std::vector<float> s = motion(joints, samples);
    return hzAclEncode(s.data(), nullptr, joints, samples, rate, 1);
}

// Offsets of the track fields in these tests are added to this one. The buffer must hold at least
// 20 bytes.
size_t tracksAt(const Bytes& c) { return bytes::rd32(c.data() + 16); }
void set32(Bytes& c, size_t at, uint32_t v) { bytes::wr32(c.data() + at, v); }
uint32_t get32(const Bytes& c, size_t at) { return bytes::rd32(c.data() + at); }
// Copies the bit pattern, so NaN, infinities and the sign reach the buffer unchanged.
void setF(Bytes& c, size_t at, float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    set32(c, at, u);
}

// Samples into a buffer of `limit` joints at 8 floats each, then cuts it to the joints reported
// written. The size therefore tells how many were decoded, and an empty result means none. A
// negative return counts as 0; `limit` itself must not be negative, because it sizes the buffer.
std::vector<float> sampleAll(const HzAclClip* clip, float t, int limit = 256) {
    std::vector<float> out(size_t(limit) * 8, aclfuzz::kSentinel);
    out.resize(size_t(std::max(hzAclSampleLocal(clip, t, out.data(), limit), 0)) * 8);
    return out;
}

// Compares bits, not values: a NaN equals itself, while 0 and -0 differ. Two empty results also
// compare equal, so callers check the size of one side where an empty result would hide a failure.
bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * 4) == 0;
}

TEST(HzAcl, CreateRefusesWhatIsNotAValidContainer) {
    const Bytes good = encoded(3, 12);
    const size_t off = tracksAt(good);
    // 48 + 3 joints = 51, rounded up to a multiple of 16. The cases below write to fixed places
    // around this offset.
    ASSERT_EQ(off, 64u);
    struct Case {
        const char* what;
        std::function<void(Bytes&)> change;
        bool accepted;
    };
    // Most cases that edit a field inside the tracks renew the hash, so that the field itself
    // decides the outcome and not the hash check. The changed byte and the changed hash leave it
    // stale on purpose. The last case touches byte 40, ahead of the tracks at 64, and the final
    // byte, behind them; neither is hashed, so the container is still taken.
    const Case cases[] = {
        {"unchanged", [](Bytes&) {}, true},
        {"79 bytes", [](Bytes& b) { b.resize(79); }, false},
        {"wrong magic", [](Bytes& b) { b[0] ^= 1; }, false},
        {"data offset 8", [](Bytes& b) { set32(b, 16, 8); }, false},
        {"data offset size - 8", [](Bytes& b) { set32(b, 16, uint32_t(b.size() - 8)); }, false},
        {"data offset past the end", [](Bytes& b) { set32(b, 16, 0xFFFFFFF0u); }, false},
        {"tracks size 31", [&](Bytes& b) { set32(b, off, 31); rehash(b, off); }, false},
        {"tracks size one past the end", [&](Bytes& b) { set32(b, off, uint32_t(b.size() - off + 1)); }, false},
        {"tracks size all that follows", [&](Bytes& b) { set32(b, off, uint32_t(b.size() - off)); rehash(b, off); }, true},
        {"a changed byte after +8", [&](Bytes& b) { b[off + 200] ^= 0x10; }, false},
        {"changed hash", [&](Bytes& b) { b[off + 4] ^= 0x01; }, false},
        {"wrong tag", [&](Bytes& b) { b[off + 8] ^= 1; rehash(b, off); }, false},
        {"algorithm 1", [&](Bytes& b) { b[off + 14] = 1; rehash(b, off); }, false},
        {"version 6", [&](Bytes& b) { b[off + 12] = 6; rehash(b, off); }, false},
        {"version 7", [&](Bytes& b) { b[off + 12] = 7; rehash(b, off); }, true},
        {"version 11", [&](Bytes& b) { b[off + 12] = 11; rehash(b, off); }, false},
        {"a change outside the tracks", [&](Bytes& b) { b[40] ^= 0xFF; b.back() ^= 0xFF; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh copy, so edits do not add up.
        Bytes b = good;
        c.change(b);
        EXPECT_EQ(make(b) != nullptr, c.accepted);
    }
    EXPECT_EQ(hzAclCreate(nullptr, good.size()), nullptr);
}

TEST(HzAcl, NullHandleAnswersEveryQuery) {
    EXPECT_EQ(hzAclJointCount(nullptr), 0);
    EXPECT_EQ(hzAclDuration(nullptr), 0);
    EXPECT_EQ(hzAclSampleRate(nullptr), 30);
    EXPECT_TRUE(hzAclBytes(nullptr).empty());
    // The same address from both calls shows that a null handle gets a reference to one lasting
    // empty object.
    EXPECT_EQ(&hzAclBytes(nullptr), &hzAclBytes(nullptr));
    float out[8] = {};
    EXPECT_EQ(hzAclSampleLocal(nullptr, 0, out, 1), 0);
    // Must be a no-op, since a shared_ptr built from a refused clip calls its deleter on null too.
    hzAclDestroy(nullptr);
}

TEST(HzAcl, KeepsAnAlignedCopyOfTheBytesAsGiven) {
    const Bytes good = encoded(4, 9);
    // Given from an address that is not 16-byte aligned: the copy is.
    std::vector<uint8_t> shifted(good.size() + 1);
    std::memcpy(shifted.data() + 1, good.data(), good.size());
    Handle h(hzAclCreate(shifted.data() + 1, good.size()), hzAclDestroy);
    ASSERT_NE(h, nullptr);
    const HzAclBytes& kept = hzAclBytes(h.get());
    // The whole container is kept, including the bytes before and after the tracks.
    EXPECT_EQ(Bytes(kept.begin(), kept.end()), good);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(kept.data()) % 16, 0u);
    EXPECT_EQ(hzAclJointCount(h.get()), 4);
    EXPECT_EQ(hzAclSampleRate(h.get()), 30);
    EXPECT_EQ(sampleAll(h.get(), 0.1f).size(), 4u * 8);
}

TEST(HzAcl, DurationFollowsTheLoopingPolicy) {
    const float inf = INFINITY;
    struct Case {
        const char* what;
        int samples;
        uint16_t version;
        bool wrap;
        // Signed and 64 bits wide, so that -1 cannot be confused with a stored count of
        // 0xFFFFFFFF.
        int64_t storedSamples;  // -1: as encoded
        float duration;
    };
    // A clamping clip ends at its last sample: 30 samples at 30 a second last 29/30. A wrapping
    // one adds the step from the last sample back to the first, which gives 30/30 = 1. A single
    // sample has no step when clamping, so it lasts forever, but it lasts 1/30 when wrapping. The
    // largest 32-bit count with wrap must give 0 and not a huge length.
    const Case cases[] = {
        {"clamp, 30 samples", 30, 10, false, -1, 29.0f / 30.0f},
        {"wrap, 30 samples", 30, 10, true, -1, 1.0f},
        {"version 7 ignores the wrap bit", 30, 7, true, -1, 29.0f / 30.0f},
        {"wrap from version 8", 30, 8, true, -1, 1.0f},
        {"clamp, one sample", 1, 10, false, -1, inf},
        {"version 7, one sample", 1, 7, false, -1, inf},
        {"wrap, one sample", 1, 10, true, -1, 1.0f / 30.0f},
        {"clamp, no samples", 1, 10, false, 0, 0},
        {"wrap, 0xFFFFFFFF samples", 1, 10, true, 0xFFFFFFFFu, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes b = encoded(2, c.samples);
        const size_t off = tracksAt(b);
        b[off + 12] = uint8_t(c.version);
        if (c.wrap) set32(b, off + 28, get32(b, off + 28) | 1u << 30);
        // The count is patched after encoding, so the tracks no longer match it. Creation does not
        // compare the two, and the duration comes from the stored count alone.
        if (c.storedSamples >= 0) set32(b, off + 20, uint32_t(c.storedSamples));
        rehash(b, off);
        Handle h = make(b);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(hzAclDuration(h.get()), c.duration);
    }
}

TEST(HzAcl, TimesWrapIntoTheClip) {
    Bytes b = encoded(3, 30);
    const size_t off = tracksAt(b);
    // With the wrap bit, 30 samples at 30 a second last exactly 1, so the places inside the clip
    // listed below are exact floats.
    set32(b, off + 28, get32(b, off + 28) | 1u << 30);
    rehash(b, off);
    Handle h = make(b);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(hzAclDuration(h.get()), 1.0f);
    // Each time outside the clip samples the same bits as its place inside it.
    const std::pair<float, float> same[] = {{-0.25f, 0.75f}, {2.5f, 0.5f}, {1.0f, 0.0f}, {7.3f, 7.3f - 7.0f}};
    for (const auto& [t, inside] : same) {
        SCOPED_TRACE(t);
        const std::vector<float> a = sampleAll(h.get(), t);
        ASSERT_EQ(a.size(), 3u * 8);
        EXPECT_TRUE(sameBits(a, sampleAll(h.get(), inside)));
    }
    // Without this, a sampler that returned one pose for every time would pass the loop above.
    EXPECT_FALSE(sameBits(sampleAll(h.get(), 0.75f), sampleAll(h.get(), 0.5f)));

    // A version-7 clip of one sample lasts forever: every time samples that one pose.
    Bytes one = encoded(3, 1);
    // Version 7 with a single sample has an infinite duration, so there is no end to wrap at.
    one[tracksAt(one) + 12] = 7;
    rehash(one, tracksAt(one));
    Handle h7 = make(one);
    ASSERT_NE(h7, nullptr);
    EXPECT_TRUE(std::isinf(hzAclDuration(h7.get())));
    const std::vector<float> first = sampleAll(h7.get(), 0);
    ASSERT_EQ(first.size(), 3u * 8);
    for (float t : {0.5f, 3.25f, 1e6f}) EXPECT_TRUE(sameBits(sampleAll(h7.get(), t), first)) << t;
}

TEST(HzAcl, SamplingWritesAtMost256JointsAndTheLimit) {
    const Bytes b = encoded(300, 2);
    Handle h = make(b);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(hzAclJointCount(h.get()), 300);
    // Room for 300 joints and one more. The call may write 256 * 8 = 2048 floats, and everything
    // from index 2048 on must still hold the sentinel although the limit passed is 300.
    std::vector<float> out(300 * 8 + 8, aclfuzz::kSentinel);
    EXPECT_EQ(hzAclSampleLocal(h.get(), 0.01f, out.data(), 300), 256);
    for (size_t i = 256 * 8; i < out.size(); ++i) ASSERT_EQ(out[i], aclfuzz::kSentinel) << i;
    // Room for 11 joints with a limit of 10, so floats 80 to 87 act as a guard.
    std::vector<float> ten(11 * 8, aclfuzz::kSentinel);
    EXPECT_EQ(hzAclSampleLocal(h.get(), 0.01f, ten.data(), 10), 10);
    // A smaller limit must give the leading joints of the same pose, not a different decode.
    EXPECT_EQ(std::memcmp(ten.data(), out.data(), 10 * 8 * 4), 0);
    for (size_t i = 80; i < ten.size(); ++i) ASSERT_EQ(ten[i], aclfuzz::kSentinel);
    // A limit of zero or below, or no output buffer, must return 0.
    EXPECT_EQ(hzAclSampleLocal(h.get(), 0.01f, ten.data(), 0), 0);
    EXPECT_EQ(hzAclSampleLocal(h.get(), 0.01f, ten.data(), -5), 0);
    EXPECT_EQ(hzAclSampleLocal(h.get(), 0.01f, nullptr, 10), 0);
}

// A time or a rate that is not finite and above 0 would turn into an out-of-range key index;
// such samples decode nothing and leave the output alone.
TEST(HzAcl, TimesAndRatesThatAreNotFiniteDecodeNothing) {
    const Bytes good = encoded(3, 12);
    Handle h = make(good);
    for (float t : {NAN, INFINITY, -INFINITY}) {
        float out[3 * 8];
        // Filled beforehand because a return of 0 alone would not show a partial write.
        std::fill(std::begin(out), std::end(out), aclfuzz::kSentinel);
        EXPECT_EQ(hzAclSampleLocal(h.get(), t, out, 3), 0) << t;
        for (float v : out) EXPECT_EQ(v, aclfuzz::kSentinel);
    }
    for (float rate : {0.0f, -30.0f, NAN, INFINITY, -INFINITY}) {
        SCOPED_TRACE(rate);
        Bytes b = good;
        setF(b, tracksAt(b) + 24, rate);
        rehash(b, tracksAt(b));
        Handle bad = make(b);
        // Creation does not look at the rate, so the handle exists and answers its joint count.
        // Only sampling refuses.
        ASSERT_NE(bad, nullptr);
        EXPECT_EQ(hzAclJointCount(bad.get()), 3);
        for (float t : {0.0f, 0.2f, -1.0f, 100.0f}) EXPECT_TRUE(sampleAll(bad.get(), t).empty()) << t;
    }
}

TEST(HzAcl, ConjugateSwitchNegatesTheVectorPart) {
    const Bytes b = encoded(4, 10);
    // The slice runs to the end of the container, so it holds the bytes behind the tracks too. The
    // expected pose is decoded from it directly with acltracks.
    const HzAclBytes tracks(b.begin() + long(tracksAt(b)), b.end());
    acltracks::Layout layout;
    acltracks::inspect(tracks.data(), tracks.size(), layout);
    // The threadsafe style runs the test binary anew for the child. A plain fork would inherit a
    // parent in which earlier tests had already sampled and fixed the switch. The variable is set
    // only in the child, so other tests do not see it, and the exit status carries the result
    // back.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A fresh process that has not sampled yet: the switch is read once, at the first sample.
    EXPECT_EXIT(
        {
            setenv("QMB_QCONJ", "", 1);
            Handle h = make(b);
            const std::vector<float> conj = sampleAll(h.get(), 0.13f);
            acltracks::Transform pose[4];
            bool ok = conj.size() == 4 * 8 &&
                      acltracks::sample(layout, tracks.data(), 0.13f, acltracks::Rounding::None, pose, 4) == 4;
            for (int j = 0; ok && j < 4; ++j) {
                // The handle writes w first and then x, y, z, while acltracks keeps w last, so
                // o[0] pairs with q[3] and o[1] with -q[0]. Bits are compared so that a zero
                // component must come out as -0. Floats 4 and 7 are translation x and scale x,
                // which the switch leaves alone.
                const float* o = &conj[size_t(j) * 8];
                const float* q = pose[j].rotation;
                ok = bitsOf(o[0]) == bitsOf(q[3]) && bitsOf(o[1]) == bitsOf(-q[0]) &&
                     bitsOf(o[2]) == bitsOf(-q[1]) && bitsOf(o[3]) == bitsOf(-q[2]) &&
                     bitsOf(o[4]) == bitsOf(pose[j].translation[0]) && bitsOf(o[7]) == bitsOf(pose[j].scale[0]);
            }
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(HzAcl, EncoderWritesTheContainerLayout) {
    const std::vector<float> s = motion(3, 4);
    // No joints, no samples, a negative count, no sample data and a rate of 0 or NaN each give an
    // empty buffer.
    EXPECT_TRUE(hzAclEncode(s.data(), nullptr, 0, 4, 30, 1).empty());
    EXPECT_TRUE(hzAclEncode(s.data(), nullptr, 3, 0, 30, 1).empty());
    EXPECT_TRUE(hzAclEncode(s.data(), nullptr, -1, 4, 30, 1).empty());
    EXPECT_TRUE(hzAclEncode(nullptr, nullptr, 3, 4, 30, 1).empty());
    EXPECT_TRUE(hzAclEncode(s.data(), nullptr, 3, 4, 0, 1).empty());
    EXPECT_TRUE(hzAclEncode(s.data(), nullptr, 3, 4, NAN, 1).empty());
    // The tracks start at 48 plus one byte a joint, rounded up to 16. 3 joints give 51 and 16 give
    // 64, both ending at 64, while 17 give 65 and move on to 80.
    for (const auto& [joints, offset] : {std::pair{3, 64u}, {16, 64u}, {17, 80u}}) {
        SCOPED_TRACE(joints);
        const Bytes b = encoded(joints, 5);
        ASSERT_GE(b.size(), 80u);
        EXPECT_EQ(get32(b, 0), kHzAclMagic);
        EXPECT_EQ(get32(b, 4), 6u);
        EXPECT_EQ(get32(b, 8), uint32_t(joints));
        EXPECT_EQ(get32(b, 12), 48u);
        EXPECT_EQ(get32(b, 16), offset);
        // The tracks' own size, padded to 16 before the scalar list follows. A size of 100 would
        // become 112, and the field at +20 would then hold 112 + 67 = 179. That field leaves out
        // the last 5 bytes of the container.
        const uint32_t a = get32(b, offset);
        const uint32_t padded = (a + 15) / 16 * 16;
        EXPECT_EQ(get32(b, 20), padded + 67);
        EXPECT_EQ(get32(b, 24), 8u);
        EXPECT_EQ(std::string(b.begin() + 32, b.begin() + 40), "Take 001");
        for (int j = 0; j < joints; ++j) EXPECT_EQ(b[48 + j], 1);
        EXPECT_EQ(b.size(), offset + padded + 67 + 5);
        EXPECT_EQ(Bytes(b.begin() + offset + padded, b.begin() + offset + padded + 67), acltracks::emptyScalarList());
        EXPECT_NE(make(b), nullptr);
    }
    // The empty scalar list's own check value.
    const Bytes scalars = acltracks::emptyScalarList();
    EXPECT_EQ(get32(scalars, 4), 0xD2C2C45Du);
    const uint8_t a = 'a';
    // The published 32-bit FNV-1a value for the one letter, which checks the hash function apart
    // from any container.
    EXPECT_EQ(acltracks::fnv1a(&a, 1), 0xE40C292Cu);
}

TEST(HzAcl, EncodedSamplesComeBackLosslessly) {
    const int joints = 7, samples = 15;
    const float rate = 24;
    const std::vector<float> in = motion(joints, samples);
    const Bytes b = hzAclEncode(in.data(), nullptr, joints, samples, rate, 3);
    Handle h = make(b);
    ASSERT_NE(h, nullptr);
    const HzAclBytes tracks(b.begin() + long(tracksAt(b)), b.end());
    acltracks::Layout layout;
    acltracks::inspect(tracks.data(), tracks.size(), layout);
    ASSERT_TRUE(layout.decodable);
    // The motion holds default, constant and animated sub-tracks of every type.
    for (int t = 0; t < 3; ++t) {
        EXPECT_GT(layout.animated[t], 0u) << t;
        EXPECT_GT(layout.constants[t], 0u) << t;
        EXPECT_LT(layout.animated[t] + layout.constants[t], uint32_t(joints)) << t;
    }
    std::vector<acltracks::Transform> pose(joints);
    for (int k = 0; k < samples; ++k) {
        SCOPED_TRACE(k);
        // The time falls on key k up to float rounding, and rounding to the nearest key removes
        // that error, so stored translations and scales can be compared exactly.
        const float t = float(k) / rate;
        ASSERT_EQ(acltracks::sample(layout, tracks.data(), t, acltracks::Rounding::Nearest, pose.data(), joints),
                  joints);
        const std::vector<float> local = sampleAll(h.get(), t);
        ASSERT_EQ(local.size(), size_t(joints) * 8);
        for (int j = 0; j < joints; ++j) {
            // Samples are ordered by time and then by joint, 10 floats each: rotation x, y, z, w,
            // translation, scale. Sample 2 of joint 3 with 7 joints starts at (2 * 7 + 3) * 10 =
            // 170.
            const float* q = &in[(size_t(k) * joints + j) * 10];
            const acltracks::Transform& p = pose[j];
            // Rotations are stored as three components and w is rebuilt from them, hence the
            // tolerance.
            for (int c = 0; c < 4; ++c) EXPECT_NEAR(p.rotation[c], q[c], 1e-6) << j;
            for (int c = 0; c < 3; ++c) {
                EXPECT_EQ(p.translation[c], q[4 + c]) << j;
                EXPECT_EQ(p.scale[c], q[7 + c]) << j;
            }
            // The handle wraps the clip's end to its start.
            const float* o = &local[size_t(j) * 8];
            // The last key, 14, is at 14/24, which is also the duration of this clamping clip. The
            // handle takes that time back to 0, so the first pose is expected there.
            if (k == samples - 1) q = &in[size_t(j) * 10];
            // The handle's order is w, x, y, z, translation, and only the x component of the
            // scale.
            const float want[8] = {q[3], q[0], q[1], q[2], q[4], q[5], q[6], q[7]};
            for (int c = 0; c < 8; ++c) EXPECT_NEAR(o[c], want[c], 1e-5) << j << " " << c;
        }
    }
}

// The reference writer's inputs through our encoder give its buffers byte for byte.
TEST(HzAcl, EncoderMatchesTheReferenceLosslessBuffers) {
    const fs::path dir = aclDir();
    if (dir.empty()) GTEST_SKIP() << "shared ACL test data absent";
    const Bytes scalars = testing_support::readFile(dir / "v10" / "empty_scalar_track_list.acl.bin");
    EXPECT_EQ(acltracks::emptyScalarList(), scalars);
    for (const char* name : {"multi_joint_animated", "single_sample", "project_settings_20_joints"}) {
        SCOPED_TRACE(name);
        tinyjson::Value raw;
        ASSERT_TRUE(tinyjson::tryParse(testing_support::readText(dir / "v10" / (std::string(name) + ".raw.json")), raw));
        const int joints = int(raw["num_joints"].asInt()), samples = int(raw["num_samples"].asInt());
        const float rate = float(raw["sample_rate"].asNumber());
        std::vector<float> in(size_t(joints) * samples * 10);
        std::vector<int32_t> parents(joints);
        // The JSON groups samples by joint, while the encoder wants all joints of one sample
        // together, so the loops reorder them as they fill `in`.
        for (int j = 0; j < joints; ++j) {
            const tinyjson::Value& joint = raw["joints"][size_t(j)];
            parents[j] = int32_t(joint["parent"].asInt());
            for (int k = 0; k < samples; ++k)
                for (int c = 0; c < 10; ++c) {
                    const tinyjson::Value& v = joint["samples"][size_t(k)][size_t(c)];
                    // Integers as their value: the reference writer took "-0" as zero.
                    in[(size_t(k) * joints + j) * 10 + c] = float(v.asNumber());
                }
        }
        const Bytes c = hzAclEncode(in.data(), parents.data(), joints, samples, rate, 3);
        ASSERT_FALSE(c.empty());
        const Bytes want = testing_support::readFile(dir / "minimal_writer" / (std::string(name) + ".acl.bin"));
        const size_t off = tracksAt(c);
        ASSERT_LE(off + want.size(), c.size());
        // Compares only the tracks. The container header has no counterpart in the reference file.
        EXPECT_EQ(Bytes(c.begin() + long(off), c.begin() + long(off + want.size())), want);
        // The scalar list begins at the next multiple of 16 after the tracks, counted from their
        // start.
        const size_t tail = off + (want.size() + 15) / 16 * 16;
        EXPECT_EQ(Bytes(c.begin() + long(tail), c.begin() + long(tail + 67)), scalars);
    }
}

// Structure the hash cannot vouch for: each damaged buffer is re-hashed, so it is a valid
// container whose tracks the structural pass refuses; the handle exists, reports its stored
// track count and decodes nothing.
TEST(HzAcl, StructuralPassRefusesDamagedTracks) {
    const Bytes good = encoded(6, 12);
    // With 6 joints the tracks start at 64 and T is 96. Fields before this header are reached by
    // subtraction: size at T - 32, version at T - 20, track count at T - 16, sample count at T -
    // 12, flags at T - 4.
    const size_t T = tracksAt(good) + 32;  // transform tracks header
    // Reads a field of the transform header. Offsets stored in that header also count from T, so a
    // lookup such as T + rd(b, 40) gives the place of the type words.
    const auto rd = [&](const Bytes& b, size_t at) { return get32(b, T + at); };
    struct Case {
        const char* what;
        std::function<void(Bytes&)> change;
    };
    // Counts are moved by just 1, so they still look plausible and only a comparison with the type
    // words or format bytes can refuse them. The version 8 case leaves the format bytes alone:
    // what version 10 allows is refused there.
    const Case cases[] = {
        {"scalar track type", [&](Bytes& b) { b[T - 32 + 15] = 0; }},
        {"rotation format full", [&](Bytes& b) { b[T - 4] = uint8_t((b[T - 4] & 0x0F) | 0x00); }},
        {"rotation format drop-w full", [&](Bytes& b) { b[T - 4] = uint8_t((b[T - 4] & 0x0F) | 0x20); }},
        {"translation format full", [&](Bytes& b) { b[T - 4] &= uint8_t(~0x08); }},
        {"scale format full", [&](Bytes& b) { b[T - 4] &= uint8_t(~0x04); }},
        {"database", [&](Bytes& b) { b[T - 3] |= 0x01; }},
        {"no tracks", [&](Bytes& b) { set32(b, T - 16, 0); }},
        {"more tracks than type words", [&](Bytes& b) { set32(b, T - 16, 0x10000000u); }},
        {"no samples", [&](Bytes& b) { set32(b, T - 12, 0); }},
        {"no segments", [&](Bytes& b) { set32(b, T, 0); }},
        {"two segments without starts", [&](Bytes& b) { set32(b, T, 2); }},
        {"format count", [&](Bytes& b) { set32(b, T + 4, rd(b, 4) + 1); }},
        {"animated rotations", [&](Bytes& b) { set32(b, T + 8, rd(b, 8) + 1); }},
        {"animated translations", [&](Bytes& b) { set32(b, T + 12, rd(b, 12) - 1); }},
        {"constant scales", [&](Bytes& b) { set32(b, T + 28, rd(b, 28) + 1); }},
        {"segment headers past the end", [&](Bytes& b) { set32(b, T + 36, 0xFFFFFF00u); }},
        {"type words past the end", [&](Bytes& b) { set32(b, T + 40, uint32_t(b.size())); }},
        {"constants past the end", [&](Bytes& b) { set32(b, T + 44, 0x7FFFFFFFu); }},
        {"clip ranges past the end", [&](Bytes& b) { set32(b, T + 48, 0xFFFFFFF0u); }},
        {"type word value 3", [&](Bytes& b) { set32(b, T + rd(b, 40), rd(b, rd(b, 40)) | 0xC0000000u); }},
        {"pose bits", [&](Bytes& b) { set32(b, T + 52, rd(b, 52) + 1); }},
        {"rotation bits", [&](Bytes& b) { set32(b, T + 56, rd(b, 56) - 96); }},
        {"segment data past the end", [&](Bytes& b) { set32(b, T + 64, 0xFFFFFFF0u); }},
        {"format byte 24", [&](Bytes& b) { b[T + rd(b, 64)] = 24; }},
        {"format byte 32 in version 10", [&](Bytes& b) { b[T + rd(b, 64)] = 32; }},
        {"format byte 31 in version 8", [&](Bytes& b) { b[T - 20] = 8; }},
        {"bit count 0 in a single segment",
         [&](Bytes& b) {
             // Clears the first format byte and takes 3 * 32 = 96 bits off both the pose total and
             // the rotation total. The totals then agree with the format bytes, so the zero bit
             // count is all that is left to refuse.
             b[T + rd(b, 64)] = 0;
             set32(b, T + 52, rd(b, 52) - 96);
             set32(b, T + 56, rd(b, 56) - 96);
         }},
        {"stream cut short", [&](Bytes& b) { set32(b, T - 32, get32(b, T - 32) - 16); }},
    };
    {
        // Shows that the clip decodes before any change, so the empty results below come from the
        // damage.
        Handle h = make(good);
        ASSERT_EQ(sampleAll(h.get(), 0.1f).size(), 6u * 8);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes b = good;
        c.change(b);
        rehash(b, T - 32);
        Handle h = make(b);
        ASSERT_NE(h, nullptr);
        // Compared with the patched buffer and not with 6, because two cases change the stored
        // count, to 0 and to 0x10000000.
        EXPECT_EQ(uint32_t(hzAclJointCount(h.get())), get32(b, T - 16));
        for (float t : {0.0f, 0.15f, 0.4f}) EXPECT_TRUE(sampleAll(h.get(), t).empty()) << t;
    }
}

// The same for what only several segments and stripped keyframes carry (reference clips).
TEST(HzAcl, StructuralPassRefusesDamagedSegments) {
    const fs::path dir = aclDir();
    if (dir.empty()) GTEST_SKIP() << "shared ACL test data absent";
    struct Case {
        const char* clip;
        const char* what;
        std::function<void(Bytes&, size_t)> change;  // T: transform tracks header
    };
    // Segment headers form a table whose offset is at T + 36. An entry takes 16 bytes in the plain
    // clips and 20 in the stripped one. The word at +12 is the offset of the segment's data, and
    // the extra word at +16 has one bit for each stored sample, the first sample in the top bit.
    const auto segHeader = [](const Bytes& b, size_t T, uint32_t s, uint32_t size) {
        return T + get32(b, T + 36) + size * s;
    };
    // Segment starts are listed from T + 52, so T + 56 is the start of segment 1. A segment of
    // more than 32 samples cannot be described by the 32-bit mask, which is what the last case
    // relies on.
    const Case cases[] = {
        {"multi_joint_animated", "first start not 0", [](Bytes& b, size_t T) { set32(b, T + 52, 1); }},
        {"multi_joint_animated", "starts not increasing", [](Bytes& b, size_t T) { set32(b, T + 56, 0); }},
        {"multi_joint_animated", "start past the samples", [](Bytes& b, size_t T) { set32(b, T + 56, 47); }},
        {"multi_joint_animated", "segment data going back",
         [&](Bytes& b, size_t T) { set32(b, segHeader(b, T, 1, 16) + 12, get32(b, segHeader(b, T, 0, 16) + 12)); }},
        {"segment_constant_hold", "bit count 0 over a raw one",
         [&](Bytes& b, size_t T) {
             const size_t f = T + get32(b, segHeader(b, T, 0, 16) + 12);
             // Swaps 0 and 31, so the byte changes whichever of the two it held.
             b[f] = b[f] == 0 ? 31 : 0;
         }},
        {"acl_default_settings_stripped", "first sample not stored",
         [&](Bytes& b, size_t T) { set32(b, segHeader(b, T, 0, 20) + 16, get32(b, segHeader(b, T, 0, 20) + 16) & 0x7FFFFFFFu); }},
        {"acl_default_settings_stripped", "last sample not stored",
         [&](Bytes& b, size_t T) {
             const size_t h = segHeader(b, T, 0, 20);
             const uint32_t samples = get32(b, T + 56);  // segment 0 ends where segment 1 starts
             // Clears the bit of the last sample. With 20 samples the mask is 0x80000000 >> 19 =
             // 0x1000.
             set32(b, h + 16, get32(b, h + 16) & ~(0x80000000u >> (samples - 1)));
         }},
        {"acl_default_settings_stripped", "a stripped segment over 32 samples",
         [](Bytes& b, size_t T) { set32(b, T - 12, 40 + 33); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.clip) + ": " + c.what);
        const Bytes raw = testing_support::readFile(dir / "v10" / (std::string(c.clip) + ".acl.bin"));
        ASSERT_FALSE(raw.empty());
        // The reference files hold bare tracks, so they need a container before a handle can be
        // made.
        Bytes b = container(raw, 1);
        const size_t off = tracksAt(b);
        {
            // The unchanged clip has to decode first, or the empty results below would prove
            // nothing.
            Handle h = make(b);
            ASSERT_FALSE(sampleAll(h.get(), 0.5f).empty());
        }
        c.change(b, off + 32);
        rehash(b, off);
        Handle h = make(b);
        ASSERT_NE(h, nullptr);
        for (float t : {0.0f, 0.5f, 0.9f, 1.3f}) EXPECT_TRUE(sampleAll(h.get(), t).empty()) << t;
    }
}

// Every prefix and many single-byte changes, re-hashed so they reach the structural pass:
// the handle keeps its promises (the sanitizer build checks the memory).
// With several flips each byte gets the next one in turn when `everyFlip` is false.
void sweep(const Bytes& container, const std::vector<uint8_t>& flips, bool everyFlip = true) {
    const size_t off = tracksAt(container);
    const uint32_t size = get32(container, off);
    // Cuts start 8 bytes in, past the size and the hash, which are rewritten for each prefix.
    // Storing the shortened length keeps the size field consistent, so a prefix is not refused
    // merely for claiming more bytes than it has.
    for (size_t cut = off + 8; cut < off + size; ++cut) {
        Bytes b(container.begin(), container.begin() + long(cut));
        set32(b, off, uint32_t(cut - off));
        rehash(b, off);
        ASSERT_EQ(aclfuzz::clipInput(b.data(), b.size()), "") << "cut at " << cut;
    }
    // The first 8 bytes are left out here as well: the hash is renewed anyway, and a flipped size
    // is not a change inside the tracks.
    for (size_t i = off + 8; i < off + size; ++i)
        for (size_t f = 0; f < flips.size(); ++f) {
            // Leaves one input a byte. With three flips, byte 100 gets flips[1], as 100 % 3 is 1.
            if (!everyFlip && f != i % flips.size()) continue;
            const uint8_t x = flips[f];
            Bytes b = container;
            b[i] ^= x;
            rehash(b, off);
            ASSERT_EQ(aclfuzz::clipInput(b.data(), b.size()), "") << "byte " << i << " ^ " << int(x);
        }
}

TEST(HzAcl, TruncatedAndChangedClipsKeepThePromises) {
    // Runs before the skip below, so the encoder's own clip is swept even where the shared data is
    // absent.
    sweep(encoded(5, 9), {0x01, 0x80, 0xFF});
    const fs::path dir = aclDir();
    if (dir.empty()) GTEST_SKIP() << "shared ACL test data absent";
    for (const char* f : {"v10/multi_joint_animated", "v10/acl_default_settings_stripped",
                          "v10/segment_constant_hold", "v7/high_precision_raw", "v9/looping_wrap"}) {
        SCOPED_TRACE(f);
        const Bytes raw = testing_support::readFile(dir / (std::string(f) + ".acl.bin"));
        ASSERT_FALSE(raw.empty());
        // One flip a byte keeps the time down on these clips, since each input is a full copy,
        // hash and check.
        sweep(container(raw, 1), {0x01, 0x80, 0x10}, false);
    }
}

TEST(HzAcl, ThreadsSampleOneHandleAtOnce) {
    Handle h = make(encoded(24, 40));
    std::vector<std::vector<float>> serial;
    // Results from a single thread serve as the reference. Times run to 63 * 0.021 = 1.323, past
    // the clip's end at 39/30 = 1.3, so the last two also exercise wrapping from several threads.
    for (int i = 0; i < 64; ++i) serial.push_back(sampleAll(h.get(), 0.021f * float(i)));
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    // Each thread writes only its own counter, and the vectors keep their size while the threads
    // run, so no lock is needed. The counters are read after the joins.
    for (int w = 0; w < 4; ++w)
        threads.emplace_back([&, w] {
            for (int round = 0; round < 50; ++round)
                for (int i = 0; i < 64; ++i)
                    if (!sameBits(sampleAll(h.get(), 0.021f * float(i)), serial[i])) ++mismatches[w];
        });
    for (std::thread& t : threads) t.join();
    for (int m : mismatches) EXPECT_EQ(m, 0);
}

// A scene's records share a kept handle; the last copy frees it.
TEST(HzAcl, SceneCopiesShareTheHandle) {
    const Bytes b = encoded(2, 6);
    RendClip clip;
    // The deleter is stored with the shared count, so whichever copy goes last calls hzAclDestroy.
    clip.acl = std::shared_ptr<HzAclClip>(hzAclCreate(b.data(), b.size()), hzAclDestroy);
    ASSERT_NE(clip.acl, nullptr);
    RendClip copy = clip;
    EXPECT_EQ(copy.acl.get(), clip.acl.get());
    EXPECT_EQ(clip.acl.use_count(), 2);
    clip.acl.reset();
    EXPECT_EQ(copy.acl.use_count(), 1);
    // Sampling after the first owner is gone shows that the handle is still alive and usable
    // through the copy.
    EXPECT_EQ(sampleAll(copy.acl.get(), 0.05f).size(), 2u * 8);
}

}  // namespace
