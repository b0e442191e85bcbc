// Skinning matrices of rigs: when the bind pose is shown instead, the older clips' blending
// without a parent chain, and compressed clips through the parent chain, against double
// precision from the clip handle's samples and from the reference clips beside the checkout.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "anim/rend_rig.h"
#include "anim/tests/acl_fixtures.h"
#include "anim/tests/rig_blobs.h"
#include "anim/tests/rig_math.h"
#include "testing/env_guard.h"

namespace {

using namespace rigtest;

constexpr double kTolerance = 1e-5;

RendSkel skeletonOf(const std::vector<Joint>& joints) {
    const Bytes b = skelCounted(joints);
    RendSkel sk;
    EXPECT_TRUE(parseRendSkel(b.data(), b.size(), sk));
    return sk;
}

// n joints, joint j at (j, 1, -j) with parent `parent(j)` and a small turn.
RendSkel chainSkeleton(int n, const std::function<int(int)>& parent) {
    std::vector<Joint> joints(static_cast<size_t>(n));
    for (int j = 0; j < n; ++j) {
        Joint& o = joints[size_t(j)];
        o.name = "joint_" + std::to_string(j);
        o.parent = int16_t(parent(j));
        o.t[0] = float(j), o.t[1] = 1, o.t[2] = -float(j);
        o.q[0] = 0.95f, o.q[1] = 0.1f * float(j % 3), o.q[3] = 0.2f;
        o.s = j % 4 == 3 ? 1.5f : 1.0f;
    }
    return skeletonOf(joints);
}

std::shared_ptr<HzAclClip> handle(const Bytes& container) {
    return std::shared_ptr<HzAclClip>(hzAclCreate(container.data(), container.size()),
                                      hzAclDestroy);
}

RendClip compressed(const std::vector<float>& samples, int joints, int count, float rate) {
    RendClip c;
    const Bytes blob = hzAclEncode(samples.data(), nullptr, joints, count, rate, 1);
    c.acl = handle(blob);
    c.aclJoints = uint32_t(hzAclJointCount(c.acl.get()));
    c.rate = rate;
    return c;
}

bool allIdentity(const std::vector<float>& m, size_t n) {
    if (m.size() != 16 * n) return false;
    const M4 I = identity();
    for (size_t j = 0; j < n; ++j)
        for (int k = 0; k < 16; ++k)
            if (m[16 * j + size_t(k)] != float(I[size_t(k)])) return false;
    return true;
}

// The expected output of a compressed clip: the parent chain of the handle's own samples (or
// the bind translation past them), times the inverse bind matrices, in double.
std::vector<M4> chainOf(const RendSkel& sk,
                        const std::function<bool(size_t, double*, double*, double&)>& local) {
    const size_t n = sk.joints.size();
    std::vector<M4> world(n), out(n);
    for (size_t j = 0; j < n; ++j) {
        double q[4] = {1, 0, 0, 0}, t[3], s = 1;
        for (int c = 0; c < 3; ++c) t[c] = sk.joints[j].translation[c];
        if (local(j, q, t, s) && !(s >= 0.0001f && s <= 10000.0f)) s = 1;
        const M4 l = trs(q, t, s);
        const int32_t p = sk.joints[j].parent;
        if (p >= 0 && size_t(p) < n)
            world[j] = size_t(p) < j ? mul(world[size_t(p)], l) : M4{};
        else
            world[j] = l;
        out[j] = mul(world[j], fromFloats(&sk.inverseBind[16 * j]));
    }
    return out;
}

void expectMatrices(const std::vector<M4>& want, const std::vector<float>& got) {
    ASSERT_EQ(got.size(), 16 * want.size());
    for (size_t j = 0; j < want.size(); ++j)
        EXPECT_LT(maxError(want[j], &got[16 * j]), kTolerance) << "joint " << j;
}

// The skinning matrices from the handle's own samples at t, over the whole skeleton.
std::vector<M4> fromHandle(const RendSkel& sk, const RendClip& clip, float t) {
    std::vector<float> local(8 * sk.joints.size());
    const int k = hzAclSampleLocal(clip.acl.get(), t, local.data(), int(sk.joints.size()));
    return chainOf(sk, [&](size_t j, double* q, double* tr, double& s) {
        if (int(j) >= k) return false;
        const float* p = &local[8 * j];
        for (int c = 0; c < 4; ++c) q[c] = p[c];
        for (int c = 0; c < 3; ++c) tr[c] = p[4 + c];
        s = p[7];
        return true;
    });
}

TEST(RendSample, BindPoseInsteadTable) {
    const RendSkel sk = chainSkeleton(3, [](int j) { return j - 1; });
    RendClip older;
    older.joints = 3;
    older.frames = 2;
    older.tracks.assign(24, 0.5f);
    const RendClip acl = compressed(acltest::motion(3, 4), 3, 4, 30);
    struct Case {
        const char* what;
        std::function<void(RendSkel&, RendClip&)> change;
        const char* skinId;  // QMB_SKINID, or null
    };
    const std::vector<Case> cases = {
        {"inverse bind one float short", [](RendSkel& s, RendClip&) { s.inverseBind.pop_back(); },
         nullptr},
        {"inverse bind one float short, compressed",
         [&](RendSkel& s, RendClip& c) {
             s.inverseBind.pop_back();
             c = acl;
         },
         nullptr},
        {"QMB_SKINID empty", [](RendSkel&, RendClip&) {}, ""},
        {"QMB_SKINID empty, compressed", [&](RendSkel&, RendClip& c) { c = acl; }, ""},
        {"no frames", [](RendSkel&, RendClip& c) { c.frames = 0; }, nullptr},
        {"no joints", [](RendSkel&, RendClip& c) { c.joints = 0; }, nullptr},
        {"negative joints", [](RendSkel&, RendClip& c) { c.joints = -3; }, nullptr},
        {"tracks one float short", [](RendSkel&, RendClip& c) { c.tracks.pop_back(); }, nullptr},
        {"no clip at all", [](RendSkel&, RendClip& c) { c = RendClip(); }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing_support::EnvGuard env("QMB_SKINID");
        if (c.skinId) setenv("QMB_SKINID", c.skinId, 1);
        RendSkel s = sk;
        RendClip clip = older;
        c.change(s, clip);
        std::vector<float> out(5, 7.0f);
        sampleRendClip(s, clip, 0.3f, out);
        EXPECT_TRUE(allIdentity(out, 3));
    }
    // Usable as they stand: not the identity.
    std::vector<float> out;
    sampleRendClip(sk, older, 0.3f, out);
    EXPECT_FALSE(allIdentity(out, 3));
    sampleRendClip(sk, acl, 0.3f, out);
    EXPECT_FALSE(allIdentity(out, 3));
    // A skeleton without joints gives no matrices.
    out.assign(8, 1.0f);
    sampleRendClip(RendSkel(), acl, 0.3f, out);
    EXPECT_TRUE(out.empty());
}

// Older clip of 4 frames at 4 a second, 2 slots, on a 3-joint skeleton; inverse binds from
// the skeleton, no parent chain.
struct OlderRig {
    RendSkel sk = chainSkeleton(3, [](int j) { return j - 1; });
    RendClip clip;
    std::vector<std::array<double, 4>> q = {
        {1, 0, 0, 0}, {0.8, 0.6, 0, 0}, {0.6, 0, 0.8, 0}, {0, 0, 0.6, 0.8}};
    OlderRig() {
        clip.joints = 2;
        clip.frames = 4;
        clip.rate = 4;
        for (int f = 0; f < 4; ++f)
            for (int s = 0; s < 2; ++s)
                for (int c = 0; c < 4; ++c)
                    clip.tracks.push_back(float(s == 0 ? q[size_t((f + 1) % 4)][size_t(c)]
                                                       : q[size_t(f)][size_t(c)]));
    }
    // Joint j with rotation r at its bind translation and scale, times its inverse bind.
    M4 expect(size_t j, std::array<double, 4> r) const {
        double t[3];
        for (int c = 0; c < 3; ++c) t[c] = sk.joints[j].translation[c];
        return mul(trs(r.data(), t, sk.joints[j].scale), fromFloats(&sk.inverseBind[16 * j]));
    }
};

std::array<double, 4> blend(std::array<double, 4> a, std::array<double, 4> b, double w) {
    double dot = 0;
    for (int c = 0; c < 4; ++c) dot += a[size_t(c)] * b[size_t(c)];
    std::array<double, 4> o;
    for (int c = 0; c < 4; ++c)
        o[size_t(c)] = (1 - w) * a[size_t(c)] + w * (dot < 0 ? -b[size_t(c)] : b[size_t(c)]);
    return o;
}

TEST(RendSample, OlderClipBlendsFramesWithoutAParentChain) {
    const OlderRig rig;
    struct Case {
        float t;
        int f0, f1;
        double w;
    };
    // 0.875 s is frame 3.5: frame 3 blends into frame 0; 1 s wraps to frame 0; negative times
    // truncate toward zero and extrapolate from frame 0, as the clip clock never runs backward.
    const std::vector<Case> cases = {
        {0, 0, 1, 0},          {0.875f, 3, 0, 0.5},   {1.0f, 0, 1, 0},    {0.3f, 1, 2, 0.2},
        {2.5625f, 2, 3, 0.25}, {-0.125f, 0, 1, -0.5}, {-0.3f, 3, 0, -0.2}};
    std::vector<float> out;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t);
        sampleRendClip(rig.sk, rig.clip, c.t, out);
        ASSERT_EQ(out.size(), 48u);
        for (size_t j = 0; j < 3; ++j) {
            const size_t s = std::min<size_t>(j, 1);  // joint 2 takes the last slot
            const auto q0 = rig.q[size_t(s == 0 ? (c.f0 + 1) % 4 : c.f0)];
            const auto q1 = rig.q[size_t(s == 0 ? (c.f1 + 1) % 4 : c.f1)];
            EXPECT_LT(maxError(rig.expect(j, blend(q0, q1, c.w)), &out[16 * j]), kTolerance)
                << "joint " << j;
        }
    }
    // A next quaternion in the other hemisphere is negated first: q then -q blend to q, and
    // (0.8, 0.6, 0, 0) then -(0.6, 0.8, 0, 0) halfway to (0.7, 0.7, 0, 0).
    struct Flip {
        std::array<double, 4> q0, q1, want;
    };
    for (const Flip& f : {Flip{{0.8, 0.6, 0, 0}, {-0.8, -0.6, 0, 0}, {0.8, 0.6, 0, 0}},
                          Flip{{0.8, 0.6, 0, 0}, {-0.6, -0.8, 0, 0}, {0.7, 0.7, 0, 0}}}) {
        OlderRig flip;
        for (int c = 0; c < 4; ++c) {
            flip.clip.tracks[size_t(4 + c)] = float(f.q0[size_t(c)]);      // frame 0, slot 1
            flip.clip.tracks[size_t(8 + 4 + c)] = float(f.q1[size_t(c)]);  // frame 1, slot 1
        }
        sampleRendClip(flip.sk, flip.clip, 0.125f, out);
        EXPECT_LT(maxError(flip.expect(1, f.want), &out[16]), kTolerance);
    }
}

TEST(RendSample, OlderClipTimesThatCannotBeFramesPoseAsZero) {
    const OlderRig rig;
    std::vector<float> atZero, out;
    sampleRendClip(rig.sk, rig.clip, 0, atZero);
    for (float t : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity(), 1e30f, -1e30f}) {
        sampleRendClip(rig.sk, rig.clip, t, out);
        EXPECT_EQ(out, atZero) << t;
    }
    // A large but representable time still plays: 1e6 s at 4 a second is frame 0 exactly.
    sampleRendClip(rig.sk, rig.clip, 1e6f, out);
    EXPECT_EQ(out, atZero);
}

TEST(RendSample, OlderClipFromABlobKeepsJointZeroUnrotated) {
    OlderClip o;
    o.storedJoints = 4;
    o.mins.assign(12, 0.0f);
    o.ranges.assign(12, 1.0f);
    OlderFrame f;
    f.widths.assign(4, 8);
    f.x.assign(4, 128);
    f.y.assign(4, 0);
    f.z.assign(4, 64);
    o.frames = {f, f};
    o.lastTime = 48;
    const Bytes blob = o.build();
    const RendSkel sk = chainSkeleton(4, [](int j) { return j - 1; });
    RendClip clip;
    ASSERT_TRUE(parseRendClip(blob.data(), blob.size(), 4, clip));
    std::vector<float> out;
    sampleRendClip(sk, clip, 0.5f, out);
    OlderRig helper;
    helper.sk = sk;
    EXPECT_LT(maxError(helper.expect(0, {1, 0, 0, 0}), &out[0]), kTolerance);
    const double x = 128.0 / 255, z = 64.0 / 255;
    EXPECT_LT(maxError(helper.expect(2, {std::sqrt(1 - x * x - z * z), x, 0, z}), &out[32]),
              kTolerance);
}

TEST(RendSample, CompressedClipThroughTheParentChain) {
    // Root, child, a joint whose parent comes after it (zero), a scale-0 sample (scale 1).
    std::vector<float> samples = acltest::motion(4, 6);
    for (int k = 0; k < 6; ++k)
        for (int c = 7; c < 10; ++c) samples[size_t(k * 4 + 1) * 10 + size_t(c)] = 0;
    const RendClip clip = compressed(samples, 4, 6, 30);
    const RendSkel sk = chainSkeleton(4, [](int j) { return j == 2 ? 3 : j - 1; });
    std::vector<float> out;
    for (float t : {0.0f, 0.05f, 0.1f, 0.15f, -0.02f, 0.5f}) {
        SCOPED_TRACE(t);
        sampleRendClip(sk, clip, t, out);
        expectMatrices(fromHandle(sk, clip, t), out);
        for (int k = 0; k < 16; ++k) EXPECT_EQ(out[32 + size_t(k)], 0.0f);
    }
    // The root is local x inverse bind; the child is the root's local x its own x inverse bind.
    std::vector<float> local(32);
    ASSERT_EQ(hzAclSampleLocal(clip.acl.get(), 0.1f, local.data(), 4), 4);
    sampleRendClip(sk, clip, 0.1f, out);
    const M4 root = trsF(&local[0], &local[4], local[7]);
    EXPECT_EQ(local[15], 0.0f);
    const M4 child = trsF(&local[8], &local[12], 1);  // a scale of 0 poses as 1
    EXPECT_LT(maxError(mul(root, fromFloats(&sk.inverseBind[0])), &out[0]), kTolerance);
    EXPECT_LT(maxError(mul(mul(root, child), fromFloats(&sk.inverseBind[16])), &out[16]),
              kTolerance);
}

TEST(RendSample, CompressedClipShorterThanTheSkeleton) {
    // 40 tracks on 45 joints: joints 40 to 44 follow their parents with their bind translation.
    constexpr int kTracks = 40, kJoints = 45;
    const RendClip clip = compressed(acltest::motion(kTracks, 10), kTracks, 10, 30);
    const RendSkel sk = chainSkeleton(kJoints, [](int j) {
        return j == 0 ? -1 : j >= 40 ? j - 3 : (j - 1) / 2;
    });
    std::vector<float> out;
    for (float t : {0.0f, 0.1f, 0.25f}) {
        sampleRendClip(sk, clip, t, out);
        const std::vector<M4> want = fromHandle(sk, clip, t);
        expectMatrices(want, out);
    }
    // Joint 44 (parent 41, parent 38) moves with the clip although the clip does not cover it.
    std::vector<float> other;
    sampleRendClip(sk, clip, 0.2f, other);
    EXPECT_NE(std::vector<float>(out.begin() + 16 * 44, out.end()),
              std::vector<float>(other.begin() + 16 * 44, other.end()));
}

float num(const tinyjson::Value& v) {
    if (v.type == tinyjson::kInt) return v.intValue == 0 ? float(v.realValue) : float(v.intValue);
    return float(v.realValue);
}

TEST(RendSample, CompressedReferenceClipMatchesTheReferenceTransforms) {
    const acltest::fs::path dir = acltest::aclDir();
    if (dir.empty()) GTEST_SKIP() << "shared ACL test data absent";
    const std::string stem = (dir / "v10" / "multi_joint_animated").string();
    tinyjson::Value raw, expected;
    ASSERT_TRUE(tinyjson::tryParse(testing_support::readText(stem + ".raw.json"), raw));
    ASSERT_TRUE(tinyjson::tryParse(testing_support::readText(stem + ".expected.json"), expected));
    const Bytes tracks = testing_support::readFile(stem + ".acl.bin");
    const auto& jointsJson = raw["joints"].arrayValue;
    ASSERT_EQ(jointsJson.size(), 6u);
    std::vector<Joint> joints(6);
    for (size_t j = 0; j < 6; ++j) {
        joints[j].name = "joint_" + std::to_string(j);
        joints[j].parent = int16_t(jointsJson[j]["parent"].intValue);
        joints[j].t[0] = 0.5f * float(j), joints[j].t[1] = 2, joints[j].t[2] = -1;
        joints[j].q[0] = 0.9f, joints[j].q[1] = 0.1f, joints[j].q[2] = -0.2f * float(j % 2);
        joints[j].s = j == 4 ? 2.0f : 1.0f;
    }
    const RendSkel sk = skeletonOf(joints);
    RendClip clip;
    const Bytes c = acltest::container(tracks, 6);
    ASSERT_TRUE(parseRendClip(c.data(), c.size(), 6, clip));
    ASSERT_NE(clip.acl, nullptr);
    const float d = hzAclDuration(clip.acl.get());
    size_t checked = 0;
    std::vector<float> out;
    for (const tinyjson::Value& q : expected["queries"].arrayValue) {
        const float t = num(q["time"]);
        if (q["rounding"].strValue != "none" || t < 0 || t >= d) continue;
        SCOPED_TRACE(t);
        const auto& rows = q["tracks"].arrayValue;
        ASSERT_EQ(rows.size(), 6u);
        sampleRendClip(sk, clip, t, out);
        // Rows are qx, qy, qz, qw, translation, scale x, y, z; the rig uses the scale's x.
        expectMatrices(chainOf(sk,
                               [&](size_t j, double* qq, double* tr, double& s) {
                                   const auto& r = rows[j].arrayValue;
                                   qq[0] = num(r[3]), qq[1] = num(r[0]), qq[2] = num(r[1]),
                                   qq[3] = num(r[2]);
                                   for (int k = 0; k < 3; ++k) tr[k] = num(r[size_t(4 + k)]);
                                   s = num(r[7]);
                                   return true;
                               }),
                       out);
        ++checked;
    }
    EXPECT_GE(checked, 5u);
}

}  // namespace
