// A synthetic HSL home whose rig holds a real skeleton blob and a clip blob of either layout
// loads through the scene-loading entry with its rig group, and the group's matrices move.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "anim/hzanim_acl.h"
#include "anim/rend_rig.h"
#include "anim/tests/acl_motion.h"
#include "anim/tests/rig_blobs.h"
#include "import/hsl_scene.h"
#include "import/tests/hsl_fixture.h"
#include "testing/env_guard.h"
#include "testing/test_files.h"

namespace {

using homeapk::document;
using homeapk::entity;
using homeapk::Home;
using homeapk::meshComponent;
using testing_support::TempDir;

// Two joints, parent first: arm.parent = 0 is the index of root in this list. The sizes checked
// after the load follow from it: 2 joints, and 2 * 16 = 32 inverse bind floats.
rigtest::Bytes skeleton() {
    rigtest::Joint root, arm;
    root.name = "root";
    arm.name = "joint_arm";
    arm.parent = 0;
    arm.t[1] = 1;
    return rigtest::skelCounted({root, arm});
}

// Twelve samples at 30 per second span 11 intervals, so the clip lasts 11 / 30 = 0.367 s, the
// duration looked for in the log. Changing the sample count or the rate means changing that line
// too.
rigtest::Bytes compressedClip() {
    const std::vector<float> s = acltest::motion(2, 12);
    return hzAclEncode(s.data(), nullptr, 2, 12, 30, 1);
}

// Two frames of two slots; slot 1 turns between them.
rigtest::Bytes olderClip() {
    rigtest::OlderClip c;
    c.storedJoints = 4;
    c.mins.assign(12, 0.0f);
    c.ranges.assign(12, 0.5f);
    rigtest::OlderFrame a, b;
    for (rigtest::OlderFrame* f : {&a, &b}) {
        f->widths.assign(4, 8);
        f->y.assign(4, 0);
        f->z.assign(4, 0);
    }
    // The frames differ in x alone: 0 against 255, the two ends of an 8-bit value. With equal x
    // the two poses would match and the matrix comparison at the end of the test would fail.
    a.x.assign(4, 0);
    b.x.assign(4, 255);
    c.frames = {a, b};
    c.lastTime = 48;
    return c.build();
}

TEST(HslRigBlobs, RiggedHomeLoadsWithItsGroupForEitherClipLayout) {
    struct Case {
        const char* what;
        std::function<rigtest::Bytes()> clip;
        bool compressed;
    };
    for (const Case& c :
         {Case{"compressed", compressedClip, true}, Case{"older", olderClip, false}}) {
        SCOPED_TRACE(c.what);
        TempDir tmp("orvel-rigblobs");
        Home h;
        // The entity gets no animator component, so the rig has to be found by name: the mesh lies
        // under rigs/hero/, beside hero.skel and hero.anim.
        const uint64_t body = h.mesh("rigs/hero/body.mesh", hslfix::litTriangle(1));
        h.add("rigs/hero.skel/skeleton", skeleton(), 5);
        h.add("rigs/hero.anim/anim", c.clip(), 5);
        h.top = h.doc("space.hstf", document({entity("h", "Hero", {meshComponent(body)})}));
        const std::string apk = (tmp / "home.apk").string();
        ASSERT_TRUE(homeapk::writeApk(apk, h.sceneZip(tmp / "scene.tmp")));

        testing_support::EnvGuard env("OH_VERBOSE");
        setenv("OH_VERBOSE", "1", 1);
        HslScene scene;
        std::string error;
        ::testing::internal::CaptureStderr();
        const bool loaded = loadHslScene({apk}, scene, error);
        // Capturing ends before the first ASSERT. A failing ASSERT leaves the function, and a
        // capture still open would make GoogleTest abort at the next CaptureStderr.
        const std::string log = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(loaded) << error;
        ASSERT_EQ(scene.animGroups.size(), 1u) << log;
        const HslAnimGroup& g = scene.animGroups[0];
        ASSERT_EQ(scene.meshes.size(), 1u);
        EXPECT_EQ(g.meshes, (std::vector<int32_t>{0}));
        EXPECT_EQ(scene.meshes[0].skinned, 1);
        ASSERT_EQ(g.skeleton.joints.size(), 2u);
        EXPECT_EQ(g.skeleton.joints[1].name, "joint_arm");
        EXPECT_EQ(g.skeleton.inverseBind.size(), 32u);
        if (c.compressed) {
            ASSERT_NE(g.clip.acl, nullptr);
            EXPECT_EQ(g.clip.aclJoints, 2u);
            EXPECT_NE(log.find("[ACL] dur=0.367s aclJoints=2 fps=30.0"), std::string::npos) << log;
            EXPECT_NE(log.find("(animates)"), std::string::npos) << log;
        } else {
            EXPECT_EQ(g.clip.acl, nullptr);
            EXPECT_EQ(g.clip.frames, 2u);
            EXPECT_EQ(g.clip.joints, 2);
            EXPECT_FLOAT_EQ(g.clip.rate, 1);
        }
        // The driven joint's matrix differs between two moments.
        std::vector<float> a, b;
        // 0.2 s is sample 6 of the compressed clip; in the older one, at rate 1, it lies between
        // the two frames.
        sampleRendClip(g.skeleton, g.clip, 0, a);
        sampleRendClip(g.skeleton, g.clip, 0.2f, b);
        ASSERT_EQ(a.size(), 32u);
        // A matrix takes 16 floats, so floats 16 to 31 belong to joint 1; root is left out of the
        // comparison.
        EXPECT_NE(std::vector<float>(a.begin() + 16, a.end()),
                  std::vector<float>(b.begin() + 16, b.end()));
    }
}

}  // namespace
