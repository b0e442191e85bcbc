// Rig skeleton blobs: both layouts and the choice between them, the field limits, the bind and
// inverse bind matrices of a chain against double precision, and the 4x4 inverse.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "anim/rend_rig.h"
#include "anim/tests/rig_blobs.h"
#include "anim/tests/rig_math.h"

namespace {

using namespace rigtest;

// The x translation is the length of the name, so "root" gives 4 and "joint_a" gives 7. The
// rotation is not of unit length (0.81 + 0.09 = 0.9), so normalising is exercised as well.
Joint joint(const std::string& name, int16_t parent, float s = 1) {
    Joint j;
    j.name = name;
    j.parent = parent;
    j.s = s;
    j.t[0] = float(name.size());
    j.q[0] = 0.9f, j.q[2] = 0.3f;
    return j;
}

// One row of the blob table. Names are compared as a whole list; parents and scales are compared
// only as far as the row gives them, so an empty list leaves them unchecked.
struct SkelCase {
    const char* what;
    Bytes blob;
    bool ok;
    std::vector<std::string> names;  // joints read
    std::vector<int32_t> parents;    // when not empty
    std::vector<float> scales;       // when not empty
};

Bytes cut(Bytes b, size_t n) {
    b.resize(b.size() - n);
    return b;
}
Bytes plus(Bytes b, const Bytes& more) {
    b.insert(b.end(), more.begin(), more.end());
    return b;
}
// Leaves the length fields alone, so one fault can be planted in a valid blob. The index is not
// checked and must lie inside it.
Bytes withByte(Bytes b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
}

// A blob that the counted layout refuses is tried as the older one, so a bad counted record often
// gives a shorter or differently parented skeleton instead of a failure. The expected parents tell
// which reader made the result.
TEST(RendSkel, BlobTable) {
    const Joint root = joint("root", -1), a = joint("joint_a", 0), b = joint("joint_b", 1);
    const Joint plainB = joint("arm", 0), plainR = joint("hip", -1);
    // The head takes 17 bytes, the count 2 and the first parent 2. The older layout has 4 unread
    // bytes in their place, so both put the first name length at byte 21 and the older reader can
    // follow counted records.
    const Bytes counted = skelCounted({root, a, b});
    const size_t nameAt = 12 + 5 + 2 + 6;  // head, L, count, the first record's parent and length
    // The second name starts at byte 67, so nameAt + 4 + 32 + 6 + 2 is byte 69, the space. With
    // 0x1F or 0x7F there the counted read is refused; the older one takes "root" with the second
    // record's parent 0 and stops at a name without "joint_".
    Bytes shortName = skelCounted({root, joint("jo nt", 0)});
    // An older record ends in 16 bytes of rotation, 4 of scale and 2 of parent. Cutting 2 loses
    // the parent, expected as 0; cutting 4 leaves half a scale, expected as 1; cutting 7 reaches
    // the rotation and drops the record.
    const std::vector<SkelCase> cases = {
        {"25 bytes", Bytes(counted.begin(), counted.begin() + 25), false, {}, {}, {}},
        {"26 bytes, wrong magic",
         withByte(Bytes(counted.begin(), counted.begin() + 26), 0, 'X'),
         false,
         {},
         {},
         {}},
        {"counted", counted, true, {"root", "joint_a", "joint_b"}, {-1, 0, 1}, {}},
        {"counted, reversed magic",
         skelCounted({root, a, b}, -1, "lekS"),
         true,
         {"root", "joint_a", "joint_b"},
         {-1, 0, 1},
         {}},
        {"counted, other names", skelCounted({plainR, plainB}), true, {"hip", "arm"}, {-1, 0}, {}},
        // The older reader meets the counted records two bytes on: each parent is the next
        // record's, the last one's is 0 (the blob ends there).
        {"count 0 reads as older",
         skelCounted({root, a, b}, 0),
         true,
         {"root", "joint_a", "joint_b"},
         {0, 1, 0},
         {}},
        {"count 1025 reads as older",
         skelCounted({root, a, b}, 1025),
         true,
         {"root", "joint_a", "joint_b"},
         {0, 1, 0},
         {}},
        {"count 1: older, parent after the record", skelCounted({root}), true, {"root"}, {0}, {1}},
        {"count 1: older, parent from the next two bytes",
         plus(skelCounted({root}), {3, 0}),
         true,
         {"root"},
         {3},
         {1}},
        {"name with 0x1F",
         withByte(shortName, nameAt + 4 + 32 + 6 + 2, 0x1F),
         true,
         {"root"},
         {0},
         {}},
        {"name with 0x7F",
         withByte(shortName, nameAt + 4 + 32 + 6 + 2, 0x7F),
         true,
         {"root"},
         {0},
         {}},
        {"name of 0x20 and 0x7E",
         withByte(shortName, nameAt + 4 + 32 + 6 + 2, 0x7E),
         true,
         {"root", "jo~nt"},
         {-1, 0},
         {}},
        {"scale limits",
         skelCounted({joint("r", -1, 0.00005f), joint("s", 0, 20000), joint("t", 1, 0.0001f),
                      joint("u", 2, 10000), joint("v", 3, 0)}),
         true,
         {"r", "s", "t", "u", "v"},
         {},
         {1, 1, 0.0001f, 10000, 1}},
        {"older", skelOlder({root, a, b}), true, {"root", "joint_a", "joint_b"}, {-1, 0, 1}, {}},
        {"older, reversed magic",
         skelOlder({root, a, b}, "lekS"),
         true,
         {"root", "joint_a", "joint_b"},
         {-1, 0, 1},
         {}},
        {"older, second lacks the prefix", skelOlder({root, plainB, b}), true, {"root"}, {-1}, {}},
        {"older, first lacks it, second has it",
         skelOlder({plainR, a}),
         true,
         {"hip", "joint_a"},
         {-1, 0},
         {}},
        {"older, short second name", skelOlder({root, joint("joint", 0)}), true, {"root"}, {}, {}},
        {"older, cut after rotation + 2 bytes",
         cut(skelOlder({root, joint("joint_a", 0, 3)}), 4),
         true,
         {"root", "joint_a"},
         {-1, 0},
         {1, 1}},
        {"older, cut before the parent",
         cut(skelOlder({root, joint("joint_a", 0, 3)}), 2),
         true,
         {"root", "joint_a"},
         {-1, 0},
         {1, 3}},
        {"older, cut inside the floats",
         cut(skelOlder({root, joint("joint_a", 0, 3)}), 7),
         true,
         {"root"},
         {-1},
         {}},
        {"older, name longer than 64",
         skelOlder({root, joint("joint_" + std::string(59, 'x'), 0)}),
         true,
         {"root"},
         {},
         {}},
        {"older, nothing readable",
         skelOlder({joint(std::string(65, 'x'), -1)}),
         false,
         {},
         {},
         {}},
    };
    for (const SkelCase& c : cases) {
        SCOPED_TRACE(c.what);
        RendSkel sk;
        ASSERT_EQ(parseRendSkel(c.blob.data(), c.blob.size(), sk), c.ok);
        std::vector<std::string> names;
        for (const RendJoint& j : sk.joints) names.push_back(j.name);
        EXPECT_EQ(names, c.names);
        if (!c.ok) {
            EXPECT_TRUE(sk.bind.empty() && sk.inverseBind.empty());
            continue;
        }
        EXPECT_EQ(sk.bind.size(), 16 * sk.joints.size());
        EXPECT_EQ(sk.inverseBind.size(), 16 * sk.joints.size());
        // The second bound keeps the index valid after a failed name check, since EXPECT does not
        // stop the loop.
        for (size_t j = 0; j < c.parents.size() && j < sk.joints.size(); ++j)
            EXPECT_EQ(sk.joints[j].parent, c.parents[j]) << "joint " << j;
        // Exact comparison works because a scale is either kept as read or replaced by 1: 0.0001
        // and 10000 are kept, while 0.00005, 20000 and 0 become 1.
        for (size_t j = 0; j < c.scales.size() && j < sk.joints.size(); ++j)
            EXPECT_EQ(sk.joints[j].scale, c.scales[j]) << "joint " << j;
    }
}

// Calls the counted reader directly, without the fallback to the older layout, so a refusal shows
// as such. The marker joint proves that a refused blob leaves the output alone.
TEST(RendSkel, CountedReadFailsWholeAndLeavesTheSkeleton) {
    const Joint root = joint("root", -1);
    Bytes bad = skelCounted({root, joint("joint_a", 0)});
    // Byte 68, the second character of the second name. The first record is good, so a reader that
    // stored joints as it went would be caught.
    bad[12 + 5 + 2 + 42 + 6 + 1] = 0x1F;  // second name
    RendSkel sk;
    sk.joints.resize(1);
    sk.joints[0].name = "kept";
    EXPECT_FALSE(parseRendSkelV203(bad.data(), bad.size(), sk));
    ASSERT_EQ(sk.joints.size(), 1u);
    EXPECT_EQ(sk.joints[0].name, "kept");
    EXPECT_TRUE(sk.bind.empty());
    // A record that does not fit fails too; bytes after the n-th record are ignored.
    const Bytes two = skelCounted({root, joint("joint_a", 0)});
    EXPECT_FALSE(parseRendSkelV203(two.data(), two.size() - 1, sk));
    Bytes longer = two;
    longer.insert(longer.end(), {1, 2, 3});
    EXPECT_TRUE(parseRendSkelV203(longer.data(), longer.size(), sk));
    // Two joints, not three: a successful read replaces the marker joint instead of appending to
    // it.
    EXPECT_EQ(sk.joints.size(), 2u);
    // Name lengths 0 and 129 are refused.
    for (size_t len : {size_t(0), size_t(129)}) {
        const Bytes b = skelCounted({root, joint(std::string(len, 'n'), 0)});
        RendSkel s;
        EXPECT_FALSE(parseRendSkelV203(b.data(), b.size(), s)) << len;
    }
    const Bytes b128 = skelCounted({root, joint(std::string(128, 'n'), 0)});
    RendSkel s;
    EXPECT_TRUE(parseRendSkelV203(b128.data(), b128.size(), s));
}

TEST(RendSkel, LekSReadsLikeSkel) {
    const Bytes s = skelCounted({joint("root", -1), joint("joint_a", 0), joint("joint_b", 0)});
    Bytes l = s;
    std::memcpy(l.data(), "lekS", 4);
    RendSkel a, b;
    ASSERT_TRUE(parseRendSkel(s.data(), s.size(), a));
    ASSERT_TRUE(parseRendSkel(l.data(), l.size(), b));
    EXPECT_EQ(a.bind, b.bind);
    EXPECT_EQ(a.inverseBind, b.inverseBind);
}

// A three-level chain with rotations, translations and scales against the same chain in double.
TEST(RendSkel, BindMatricesOfAChainMatchDoublePrecision) {
    std::vector<Joint> chain(4);
    // In w, x, y, z order and not of unit length: the second has a squared length of 4 + 0.25 +
    // 0.25 + 1 = 5.5. The parser must normalise as trsF does.
    const float q[4][4] = {
        {0.8f, 0.2f, -0.4f, 0.1f}, {2, 0.5f, 0.5f, -1}, {0.3f, -0.7f, 0.1f, 0.6f}, {1, 0, 0, 0}};
    const float t[4][3] = {{1, 2, 3}, {-0.5f, 4, 0.25f}, {0, -3, 7}, {2, 2, 2}};
    const float s[4] = {1.5f, 0.5f, 2.25f, 1};
    const int16_t parents[4] = {-1, 0, 1, 5};  // the last is a root: 5 is outside 0..3
    for (int j = 0; j < 4; ++j) {
        // The older layout's reader stops at a later joint whose name lacks the "joint_" prefix,
        // so the chain needs it.
        chain[size_t(j)].name = j ? "joint_" + std::to_string(j) : "root";
        chain[size_t(j)].parent = parents[j];
        std::memcpy(chain[size_t(j)].q, q[j], sizeof q[j]);
        std::memcpy(chain[size_t(j)].t, t[j], sizeof t[j]);
        chain[size_t(j)].s = s[j];
    }
    for (const Bytes& blob : {skelCounted(chain), skelOlder(chain)}) {
        RendSkel sk;
        ASSERT_TRUE(parseRendSkel(blob.data(), blob.size(), sk));
        ASSERT_EQ(sk.joints.size(), 4u);
        EXPECT_EQ(sk.joints[1].rotation[0], 2.0f);  // stored as read
        std::vector<M4> want(4);
        for (int j = 0; j < 4; ++j) {
            const M4 local = trsF(q[j], t[j], s[j]);
            // Parents come before their children here, so the parent's product is ready. Joint 2
            // becomes local0 * local1 * local2, while joint 3 keeps its local matrix.
            want[size_t(j)] =
                parents[j] >= 0 && parents[j] < 4 ? mul(want[size_t(parents[j])], local) : local;
            EXPECT_LT(maxError(want[size_t(j)], &sk.bind[16 * size_t(j)]), 1e-5) << "bind " << j;
            // Multiplies the parser's own two matrices, so the inverse is judged against the
            // stored bind and not the double-precision one.
            const M4 back = mul(fromFloats(&sk.bind[16 * size_t(j)]),
                                fromFloats(&sk.inverseBind[16 * size_t(j)]));
            for (int k = 0; k < 16; ++k)
                EXPECT_NEAR(back[size_t(k)], identity()[size_t(k)], 1e-5) << "inverse " << j;
        }
    }
}

TEST(RendSkel, UnusableMatricesGiveIdentityInverses) {
    // A parent after its child reads as zeros: a zero bind, an identity inverse. Scales of
    // 0.001 and 0.0001 down a chain give a determinant of 1e-21: singular too.
    Joint first = joint("root", 1), second = joint("joint_a", -1);
    Joint tiny = joint("joint_t", 1, 0.001f), tinier = joint("joint_u", 2, 0.0001f);
    // Without rotation only the scales matter: joint 2 has a world scale of 0.001 and a
    // determinant of 1e-9, joint 3 has 1e-7 and 1e-21.
    tiny.q[0] = 1, tiny.q[2] = 0, tinier.q[0] = 1, tinier.q[2] = 0;
    const Bytes blob = skelCounted({first, second, tiny, tinier});
    RendSkel sk;
    ASSERT_TRUE(parseRendSkel(blob.data(), blob.size(), sk));
    const std::vector<float> zero(16, 0.0f);
    const M4 I = identity();
    const std::vector<float> ident(I.begin(), I.end());
    // Joint 0 names joint 1 as its parent, and that matrix is not yet computed when joint 0 needs
    // it.
    EXPECT_EQ(std::vector<float>(sk.bind.begin(), sk.bind.begin() + 16), zero);
    EXPECT_EQ(std::vector<float>(sk.inverseBind.begin(), sk.inverseBind.begin() + 16), ident);
    // Joint 2 starts at float 32. Its determinant of 1e-9 still counts as invertible, so the
    // singular limit lies between that and 1e-21.
    EXPECT_NE(std::vector<float>(sk.inverseBind.begin() + 32, sk.inverseBind.begin() + 48), ident);
    EXPECT_EQ(std::vector<float>(sk.inverseBind.begin() + 48, sk.inverseBind.begin() + 64), ident);
    // An all-zero rotation is the identity rotation.
    Joint z = joint("root", -1), z2 = joint("joint_z", 0);
    std::memset(z.q, 0, sizeof z.q);
    // The second joint is needed because a counted blob with a count of 1 is read as the older
    // layout.
    const Bytes zb = skelCounted({z, z2});
    RendSkel zs;
    ASSERT_TRUE(parseRendSkel(zb.data(), zb.size(), zs));
    EXPECT_EQ(zs.bind[0], 1.0f);
    EXPECT_EQ(zs.bind[5], 1.0f);
    EXPECT_EQ(zs.bind[12], 4.0f);
}

TEST(RendSkel, InvertRandomAndSingularMatrices) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1, 1);
    std::uniform_int_distribution<int> sign(0, 1);
    for (int i = 0; i < 200; ++i) {
        // Random entries with a dominant diagonal of either sign: invertible and well
        // conditioned, so the check is of the inverse rather than of float rounding.
        float m[16], inv[16];
        for (float& v : m) v = u(rng);
        // Elements 0, 5, 10 and 15 form the diagonal. Each ends up at least 3 in magnitude, while
        // the other three entries of its row add up to at most 3.
        for (int d = 0; d < 4; ++d) m[5 * d] += sign(rng) ? 4.0f : -4.0f;
        const M4 md = fromFloats(m);
        ASSERT_TRUE(rs_invert(m, inv));
        const M4 p = mul(md, fromFloats(inv));
        for (int k = 0; k < 16; ++k) EXPECT_NEAR(p[k], identity()[k], 1e-5) << i << " " << k;
    }
    // Rows 0 and 1 equal: singular; the adjugate stays in the output.
    float sing[16] = {1, 1, 5, 0, 2, 2, 1, 0, 3, 3, 4, 0, 4, 4, 2, 1}, out[16];
    EXPECT_FALSE(rs_invert(sing, out));
    // The adjugate of a rank-3 matrix is rank 1 and m * adj(m) = det * I = 0.
    const M4 p = mul(fromFloats(sing), fromFloats(out));
    for (double v : p) EXPECT_NEAR(v, 0, 1e-4);
    // An output of all zeros would also pass the product check, so at least one element has to
    // differ from 0.
    bool nonzero = false;
    for (float v : out) nonzero |= v != 0;
    EXPECT_TRUE(nonzero);
}

}  // namespace
