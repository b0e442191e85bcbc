// The decoder against the reference clips beside the checkout: every value of every query,
// bit for bit, through the tracks sampler (all rounding policies) and through the clip
// handle (8 floats a joint). The clips were written by four releases of the format.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "anim/tests/acl_fixtures.h"

namespace {

using namespace acltest;

// Reads a JSON number as a float without losing the sign of zero. An integer 0 cannot carry a
// sign, so a zero is taken from the real value, where -0 survives; other integers come from the
// integer value.
float num(const tinyjson::Value& v) {
    if (v.type == tinyjson::kInt) return v.intValue == 0 ? float(v.realValue) : float(v.intValue);
    return float(v.realValue);
}

// A failed parse is recorded but does not stop the caller, since a fatal check cannot be used in a
// function that returns a value.
tinyjson::Value parseFile(const fs::path& p) {
    tinyjson::Value v;
    EXPECT_TRUE(tinyjson::tryParse(testing_support::readText(p), v)) << p;
    return v;
}

const std::map<std::string, acltracks::Rounding> kRoundings = {
    {"none", acltracks::Rounding::None},
    {"floor", acltracks::Rounding::Floor},
    {"ceil", acltracks::Rounding::Ceil},
    {"nearest", acltracks::Rounding::Nearest},
};

TEST(AclReference, EveryQueryOfEveryClipMatchesBitForBit) {
    const fs::path dir = aclDir();
    if (dir.empty()) GTEST_SKIP() << "shared ACL test data absent";
    const tinyjson::Value index = parseFile(dir / "index.json");
    // Running totals, checked at the end so that an index whose entries were all skipped cannot
    // pass.
    size_t clips = 0, values = 0, negativeZeros = 0, viaHandle = 0;
    std::map<int, int> versions;
    for (const tinyjson::Value& entry : index.arrayValue) {
        if (entry["expected_file"].type != tinyjson::kString) continue;
        const std::string file = entry["file"].strValue;
        SCOPED_TRACE(file);
        const Bytes raw = testing_support::readFile(dir / file);
        const HzAclBytes tracks = aligned(raw);
        ASSERT_TRUE(acltracks::valid(tracks.data(), tracks.size()));
        acltracks::Layout layout;
        acltracks::inspect(tracks.data(), tracks.size(), layout);
        ASSERT_TRUE(layout.decodable);
        ++versions[layout.version];
        const uint32_t joints = layout.trackCount;

        // The handle takes a container, not bare tracks. With 20 joints the tracks start at byte
        // 80, since 48 + 20 = 68 rounds up to the next multiple of 16.
        const Bytes wrapped = container(raw, joints);
        HzAclClip* clip = hzAclCreate(wrapped.data(), wrapped.size());
        ASSERT_NE(clip, nullptr);
        EXPECT_EQ(hzAclJointCount(clip), int(joints));
        const float d = hzAclDuration(clip);

        const tinyjson::Value expected = parseFile(dir / entry["expected_file"].strValue);
        std::vector<acltracks::Transform> pose(joints);
        std::vector<float> local(size_t(joints) * 8);
        for (const tinyjson::Value& q : expected["queries"].arrayValue) {
            const float t = num(q["time"]);
            const std::string rounding = q["rounding"].strValue;
            // Checked before the lookup, because at() would throw on an unknown name instead of
            // reporting it here.
            ASSERT_EQ(kRoundings.count(rounding), 1u) << rounding;
            SCOPED_TRACE("t=" + std::to_string(t) + " " + rounding);
            ASSERT_EQ(acltracks::sample(layout, tracks.data(), t, kRoundings.at(rounding), pose.data(), int(joints)),
                      int(joints));
            // The handle wraps times into the clip first; inside it, it seeks as the sampler.
            const bool inside = rounding == "none" && t >= 0 && (t < d || std::isinf(d));
            // With a duration of 2, time 1.5 is compared and time 2 is not; an infinite duration
            // admits every time from 0 up. The handle's call takes no rounding, so only the "none"
            // queries apply.
            if (inside) {
                ASSERT_EQ(hzAclSampleLocal(clip, t, local.data(), int(joints)), int(joints));
                ++viaHandle;
            }
            const auto& rows = q["tracks"].arrayValue;
            ASSERT_EQ(rows.size(), joints);
            for (uint32_t j = 0; j < joints; ++j) {
                const auto& row = rows[j].arrayValue;
                ASSERT_EQ(row.size(), 10u);
                const acltracks::Transform& p = pose[j];
                const float got[10] = {p.rotation[0],    p.rotation[1],    p.rotation[2], p.rotation[3],
                                       p.translation[0], p.translation[1], p.translation[2],
                                       p.scale[0],       p.scale[1],       p.scale[2]};
                for (int c = 0; c < 10; ++c) {
                    const float want = num(row[c]);
                    // A float comparison treats -0 as equal to 0, so the sign bit has to be tested
                    // as well.
                    if (want == 0 && std::signbit(want)) ++negativeZeros;
                    // Comparing bits tells -0 from 0, which a float comparison would let pass, and
                    // lets identical NaN patterns match.
                    EXPECT_EQ(bitsOf(got[c]), bitsOf(want))
                        << "track " << j << " component " << c << ": " << got[c] << " vs " << want;
                    ++values;
                }
                if (inside) {
                    const float* o = &local[size_t(j) * 8];
                    // The handle puts w first, then x, y, z, the translation and a single scale,
                    // hence columns 3, 0, 1, 2 and 4 to 7. The y and z scales of the row have no
                    // place in the 8 floats.
                    const float want[8] = {num(row[3]), num(row[0]), num(row[1]), num(row[2]),
                                           num(row[4]), num(row[5]), num(row[6]), num(row[7])};
                    for (int c = 0; c < 8; ++c) EXPECT_EQ(bitsOf(o[c]), bitsOf(want[c])) << "joint " << j << " float " << c;
                }
            }
        }
        hzAclDestroy(clip);
        ++clips;
    }
    EXPECT_EQ(clips, 23u);
    // Each joint of each query adds ten values, so 70800 values are 7080 joint poses.
    EXPECT_EQ(values, 70800u);
    EXPECT_GT(negativeZeros, 0u);
    EXPECT_GT(viaHandle, 0u);
    // Each distinct version adds one key to the map, however many clips share it.
    EXPECT_EQ(versions.size(), 4u);
}

}  // namespace
