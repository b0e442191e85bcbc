// Rig clip blobs: a compressed container becomes a handle, the older bit-packed layout becomes
// rotation tracks (block placement, rate and length, widths, ranges, skipped frames, slots).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "anim/rend_rig.h"
#include "anim/tests/acl_motion.h"
#include "anim/tests/rig_blobs.h"

namespace {

using namespace rigtest;

// memcpy copies the bit pattern without breaking aliasing rules, so a float can be stored as the
// raw value of a joint of width 40.
uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// A frame of `t` stored joints, every value `v` at width `w`.
OlderFrame frame(size_t t, uint8_t w, uint32_t v) {
    OlderFrame f;
    f.widths.assign(t, w);
    f.x.assign(t, v);
    f.y.assign(t, v);
    f.z.assign(t, v);
    return f;
}

// An older clip storing F joints, ranges for `slots` joints (min, range for x, y and z).
OlderClip older(uint32_t F, size_t slots, std::vector<OlderFrame> frames, float min = 0,
                float range = 1) {
    // F and the table sizes are set apart, so a clip can claim 0 or 5000 stored joints and still
    // carry ranges for three.
    OlderClip c;
    c.storedJoints = F;
    c.mins.assign(3 * slots, min);
    c.ranges.assign(3 * slots, range);
    c.frames = std::move(frames);
    // The rate works out as 24 x decoded frames / T, so a clip with one decoded frame plays at 1
    // unless a case changes T. The rate(1) checks below rely on this.
    c.lastTime = 24;
    return c;
}

// The quaternion of slot `s` of frame `f`.
std::vector<float> slot(const RendClip& c, size_t f, size_t s) {
    // A frame takes 4 x joints floats, so with 10 joints frame 1, slot 2 starts at 4 x (10 + 2) =
    // 48. A slot past the end comes back empty and fails the comparison instead of reading outside
    // the tracks.
    const size_t at = 4 * (f * size_t(c.joints) + s);
    if (at + 4 > c.tracks.size()) return {};
    return std::vector<float>(c.tracks.begin() + long(at), c.tracks.begin() + long(at + 4));
}

// Quaternions are stored w first, then x, y, z.
const std::vector<float> kIdentityQ = {1, 0, 0, 0};

void expectQ(const std::vector<float>& got, const std::vector<float>& want) {
    // A fatal assertion in a helper returns from the helper alone: a wrong size skips the loop
    // below, and the calling test goes on.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-6) << i;
}

// The largest value of width w maps to 1: 51 at 8 bits is 51 / 255 = 0.2, and 127 at 7 bits is 1.
// The shift needs w below 32. Dividing in double leaves one rounding to float.
float unit(uint32_t u, int w) { return float(double(u) / double((1u << w) - 1)); }

// One row of the table: n is the joint count handed to the parser and ok its expected result. A
// check may be null. It also runs after a refused parse, which lets a row look at the rate that
// such a parse leaves behind.
struct ClipCase {
    const char* what;
    std::function<Bytes()> blob;
    int32_t n;
    bool ok;
    std::function<void(const RendClip&)> check;
};

TEST(RendClip, OlderLayoutTable) {
    const auto rate = [](float want) {
        // The returned check outlives this call, so it must capture want by value.
        return [want](const RendClip& c) { EXPECT_FLOAT_EQ(c.rate, want); };
    };
    const std::vector<ClipCase> cases = {
        {"79 bytes",
         [] {
             Bytes b(79, 0);
             bytes::wr32(b.data(), kHzAclMagic);
             return b;
         },
         4, false, nullptr},
        {"n = 0", [] { return older(4, 4, {frame(4, 8, 7)}).build(); }, 0, false, nullptr},
        {"199 bytes",
         [] {
             Bytes b = older(4, 4, {frame(4, 8, 7)}).build();
             b.resize(199);
             return b;
         },
         4, false, nullptr},
        {"wrong magic",
         [] {
             Bytes b = older(4, 4, {frame(4, 8, 7)}).build();
             b[0] ^= 1;
             return b;
         },
         4, false, nullptr},
        // F = 4 on a 5-joint skeleton: 4 slots, slot 0 the identity, then stored joints 0 to 2.
        {"slots", [] { return older(4, 4, {frame(4, 8, 51)}).build(); }, 5, true,
         [](const RendClip& c) {
             // The slot count is the smaller of F and n, here 4 of 5; the row with n = 10 and F =
             // 12 covers the other side.
             EXPECT_EQ(c.joints, 4);
             EXPECT_EQ(c.frames, 1u);
             ASSERT_EQ(c.tracks.size(), 16u);
             EXPECT_EQ(slot(c, 0, 0), kIdentityQ);
             // x is 0.2, so w is rebuilt as sqrt(1 - 3 x 0.04), about 0.938.
             const float x = unit(51, 8);
             for (size_t s = 1; s < 4; ++s)
                 expectQ(slot(c, 0, s), {std::sqrt(1 - 3 * x * x), x, x, x});
             EXPECT_EQ(c.acl, nullptr);
         }},
        // Widths 8 (all ones: 1, all zeros: 0), 0 (no bits, the minimum) and 40 (a raw float).
        {"widths",
         [] {
             OlderClip o = older(5, 5, {});
             OlderFrame f;
             f.widths = {8, 8, 0, 40, 8};
             f.x = {255, 0, 0, bits(0.25f), 0};
             f.y = {0, 255, 0, bits(-0.5f), 0};
             f.z = {0, 0, 0, bits(0.125f), 0};
             o.mins.assign(15, 0.0f);
             // A minimum other than 0 tells a joint without bits from one whose stored value is 0:
             // x must come out as 0.1.
             o.mins[6] = 0.1f;  // stored joint 2's x
             o.frames = {f};
             return o.build();
         },
         5, true,
         [](const RendClip& c) {
             // Here x is exactly 1, which leaves 0 for w, so the comparison can be exact.
             EXPECT_EQ(slot(c, 0, 1), (std::vector<float>{0, 1, 0, 0}));
             EXPECT_EQ(slot(c, 0, 2), (std::vector<float>{0, 0, 1, 0}));
             expectQ(slot(c, 0, 3), {std::sqrt(1 - 0.1f * 0.1f), 0.1f, 0, 0});
             const float r = 1 - 0.25f * 0.25f - 0.5f * 0.5f - 0.125f * 0.125f;
             expectQ(slot(c, 0, 4), {std::sqrt(r), 0.25f, -0.5f, 0.125f});
         }},
        // t = 6: joints 4 and 5 keep their minimum; 0 to 3 get minimum + value x range.
        {"t = 6", [] { return older(6, 6, {frame(6, 4, 15)}, 0.1f, 0.25f).build(); }, 8, true,
         [](const RendClip& c) {
             EXPECT_EQ(c.joints, 6);
             // 15 at 4 bits is 1, which gives 0.35. Slot 4 holds stored joint 3, the last one with
             // a value; slot 5 holds stored joint 4, left at 0.1.
             const float full = 1.0f * 0.25f + 0.1f;
             expectQ(slot(c, 0, 4), {std::sqrt(1 - 3 * full * full), full, full, full});
             expectQ(slot(c, 0, 5), {std::sqrt(1 - 3 * 0.01f), 0.1f, 0.1f, 0.1f});
         }},
        {"x = y = z = 0.6", [] { return older(2, 2, {frame(2, 8, 0)}, 0.6f).build(); }, 2, true,
         [](const RendClip& c) {
             // The squares add up to 1.08, so w is held at 0 instead of becoming the root of a
             // negative number. x, y and z are not rescaled.
             EXPECT_EQ(slot(c, 0, 1), (std::vector<float>{0, 0.6f, 0.6f, 0.6f}));
         }},
        // n = 10, F = 12: 10 slots, 12 stored joints; slot s holds stored joint s - 1.
        {"n = 10, F = 12",
         [] {
             OlderClip o = older(12, 12, {});
             OlderFrame f = frame(12, 8, 0);
             // Each joint gets its own x, at most 110 and so within 8 bits, which makes a shift
             // between slots and stored joints show up.
             for (uint32_t j = 0; j < 12; ++j) f.x[j] = 10 * j;
             o.frames = {f, f};
             return o.build();
         },
         10, true,
         [](const RendClip& c) {
             EXPECT_EQ(c.joints, 10);
             EXPECT_EQ(c.frames, 2u);
             ASSERT_EQ(c.tracks.size(), 80u);
             for (size_t f = 0; f < 2; ++f) {
                 EXPECT_EQ(slot(c, f, 0), kIdentityQ);
                 for (size_t s = 1; s < 10; ++s)
                     EXPECT_EQ(slot(c, f, s)[1], unit(10 * uint32_t(s - 1), 8)) << s;
             }
         }},
        {"F = 0", [] { return older(0, 3, {frame(3, 8, 255)}, 0.5f).build(); }, 3, true,
         [](const RendClip& c) {
             EXPECT_EQ(c.joints, 3);
             ASSERT_EQ(c.tracks.size(), 12u);
             // Applying the stored 255 would give 0.5 + 1 = 1.5. With F = 0 the joints stay at the
             // minimum, and w is sqrt(1 - 3 x 0.25) = 0.5.
             EXPECT_EQ(slot(c, 0, 2), (std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f}));
         }},
        {"F above 4096: t = c = n", [] { return older(5000, 3, {frame(3, 8, 255)}).build(); }, 3,
         true,
         [](const RendClip& c) {
             EXPECT_EQ(c.joints, 3);
             EXPECT_EQ(c.tracks.size(), 12u);
         }},
        // The block where the u32 at 16 points, with garbage at 160.
        {"moved block",
         [] {
             OlderClip o = older(3, 3, {frame(3, 8, 255)});
             o.blockAt = 400;
             o.blockField = 400;
             Bytes b = o.build();
             std::fill(b.begin() + 160, b.begin() + 400, 0xFF);
             return b;
         },
         3, true, rate(1)},
        {"block field near the end reads at 160",
         [] {
             OlderClip o = older(3, 3, {frame(3, 8, 255)});
             Bytes b = o.build();
             // Exactly 96 bytes would remain from this position, which is one too few for the
             // field to be followed, so the block at 160 is read.
             bytes::wr32(b.data() + 16, uint32_t(b.size() - 96));
             return b;
         },
         3, true, rate(1)},
        {"block field that wraps a 32-bit sum reads at 160",
         [] {
             OlderClip o = older(3, 3, {frame(3, 8, 255)});
             Bytes b = o.build();
             // Adding 96 in 32 bits would wrap to 80 and look like a position inside the blob.
             bytes::wr32(b.data() + 16, 0xFFFFFFF0u);
             return b;
         },
         3, true, rate(1)},
        {"block field moved onto garbage",
         [] {
             OlderClip o = older(3, 3, {frame(3, 8, 255)});
             Bytes b = o.build();
             // One byte lower than the fallback case above, the field is followed. Once it is, a
             // block that makes no sense fails the parse; there is no second try at 160.
             bytes::wr32(b.data() + 16, uint32_t(b.size() - 97));
             return b;
         },
         3, false, nullptr},
        // Rates outside 1 to 240 read as 24, visible when no frame decodes.
        {"rate 0.5, no frame",
         [] {
             // Zero widths leave the frame without data, so it is dropped and the parse fails. A
             // decoded frame would replace the header's rate with one derived from T and hide what
             // this row checks.
             OlderClip o = older(3, 3, {frame(3, 0, 0)});
             o.rate = 0.5f;
             return o.build();
         },
         3, false, rate(24)},
        {"rate 300, no frame",
         [] {
             OlderClip o = older(3, 3, {frame(3, 0, 0)});
             o.rate = 300;
             return o.build();
         },
         3, false, rate(24)},
        {"rate 30, no frame", [] { return older(3, 3, {frame(3, 0, 0)}).build(); }, 3, false,
         rate(30)},
        // Ten decoded frames: T = 20 plays at 12 a second; T outside E to 100000 is 16 x E.
        {"T = 20",
         [] {
             OlderClip o = older(2, 2, std::vector<OlderFrame>(10, frame(2, 8, 1)));
             // 24 x 10 / 20 = 12.
             o.lastTime = 20;
             return o.build();
         },
         2, true,
         [](const RendClip& c) {
             EXPECT_EQ(c.frames, 10u);
             EXPECT_FLOAT_EQ(c.rate, 12);
         }},
        {"T = 0",
         [] {
             OlderClip o = older(2, 2, std::vector<OlderFrame>(10, frame(2, 8, 1)));
             // T is replaced by 16 x 10 = 160, and 240 / 160 = 1.5.
             o.lastTime = 0;
             return o.build();
         },
         2, true, rate(1.5f)},
        {"T = 9",
         [] {
             OlderClip o = older(2, 2, std::vector<OlderFrame>(10, frame(2, 8, 1)));
             // One below the ten entries, so T is replaced by 160 as well.
             o.lastTime = 9;
             return o.build();
         },
         2, true, rate(1.5f)},
        {"T = 100001",
         [] {
             OlderClip o = older(2, 2, std::vector<OlderFrame>(10, frame(2, 8, 1)));
             o.lastTime = 100001;
             return o.build();
         },
         2, true, rate(1.5f)},
        {"T = 100000",
         [] {
             OlderClip o = older(2, 2, std::vector<OlderFrame>(10, frame(2, 8, 1)));
             // The upper limit itself is still accepted: 240 / 100000 = 0.0024.
             o.lastTime = 100000;
             return o.build();
         },
         2, true, rate(0.0024f)},
        // Frame 1 has only zero widths, frame 2 is one byte short of three runs: one kept.
        {"skipped frames",
         [] {
             OlderFrame shortFrame = frame(4, 7, 100);
             shortFrame.cut = 1;
             OlderClip o =
                 older(4, 4, {frame(4, 7, 127), frame(4, 0, 0), shortFrame, frame(4, 7, 0)});
             // The rate counts the frames kept: 24 x 2 / 48 = 1, where all four entries would give
             // 2.
             o.lastTime = 48;
             return o.build();
         },
         4, true,
         [](const RendClip& c) {
             EXPECT_EQ(c.frames, 2u);
             EXPECT_FLOAT_EQ(c.rate, 1);
             EXPECT_EQ(slot(c, 0, 1)[1], 1.0f);
             // Kept frames are packed without gaps, so the fourth stored frame, all zeros, becomes
             // frame 1.
             EXPECT_EQ(slot(c, 1, 1)[1], 0.0f);
         }},
        // An entry count outside 1 to 4096 reads as one entry, whose data runs to the end.
        {"E = 5000",
         [] {
             OlderClip o = older(4, 4, {frame(4, 8, 255), frame(4, 8, 0)});
             o.entries = 5000;
             // With one frame, 24 / 48 = 0.5.
             o.lastTime = 48;
             return o.build();
         },
         4, true,
         [](const RendClip& c) {
             EXPECT_EQ(c.frames, 1u);
             EXPECT_FLOAT_EQ(c.rate, 0.5f);
             EXPECT_EQ(slot(c, 0, 1)[1], 1.0f);
         }},
        {"range table past the end",
         [] {
             OlderClip o = older(5, 5, {frame(5, 8, 1)});
             Bytes b = o.build();
             // The offset counts from 192, so the table would start 191 bytes before the end. Five
             // joints take two groups of 96 bytes, one byte more than that.
             bytes::wr32(b.data() + 160 + 80, uint32_t(b.size() - 192 - 191));  // 2 groups need 192
             return b;
         },
         5, false, nullptr},
        {"frame offsets past the blob",
         [] {
             OlderClip o = older(2, 2, {frame(2, 8, 1)});
             Bytes b = o.build();
             // The table's offset is read back from the built block, so the patch below follows
             // the builder's layout.
             const uint32_t table = bytes::rd32(b.data() + 160 + 68);
             bytes::wr32(b.data() + 192 + table + 12, 0xFFFFFFF0u);
             return b;
         },
         2, false, nullptr},
        {"offsets that wrap a 32-bit sum",
         [] {
             OlderClip o = older(2, 2, {frame(2, 8, 1)});
             Bytes b = o.build();
             // Added to 192 in 32 bits, this wraps to 41, and one group of 96 bytes from there
             // would seem to fit.
             bytes::wr32(b.data() + 160 + 80, 0xFFFFFFFFu - 150);
             return b;
         },
         2, false, nullptr},
    };
    for (const ClipCase& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes b = c.blob();
        RendClip clip;
        // A wrong result ends the whole test here, so the rows after it do not run; the trace
        // names the row.
        ASSERT_EQ(parseRendClip(b.data(), b.size(), c.n, clip), c.ok);
        if (c.check) c.check(clip);
        if (!c.ok) {
            EXPECT_TRUE(clip.tracks.empty());
        }
    }
}

TEST(RendClip, CompressedContainerFillsOnlyTheHandle) {
    const std::vector<float> s = acltest::motion(3, 8);
    const Bytes blob = hzAclEncode(s.data(), nullptr, 3, 8, 25, 1);
    ASSERT_FALSE(blob.empty());
    RendClip clip;
    // Marker values: the parser must leave the older layout's fields as it found them.
    clip.joints = 7;
    clip.frames = 9;
    // The count passed is 5 while the container holds 3 joints, which shows that aclJoints comes
    // from the container.
    ASSERT_TRUE(parseRendClip(blob.data(), blob.size(), 5, clip));
    ASSERT_NE(clip.acl, nullptr);
    EXPECT_EQ(clip.aclJoints, 3u);
    EXPECT_EQ(clip.rate, 25.0f);
    EXPECT_EQ(clip.joints, 7);
    EXPECT_EQ(clip.frames, 9u);
    EXPECT_TRUE(clip.tracks.empty());
    // Copies share the handle.
    const RendClip copy = clip;
    EXPECT_EQ(copy.acl.get(), clip.acl.get());
}

}  // namespace
