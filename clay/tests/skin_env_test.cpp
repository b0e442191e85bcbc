// The skin reader's once-per-process switches (QMB_NOVFLIP, QMB_SKINCLIP_NAMEMAP). They are
// read on first use and kept, so these tests run in a process started with them set (see
// clay_tests.cmake); without them the tests skip.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "clay/loader_record.h"
#include "clay/tests/skin_writer.h"

namespace {

using skinw::clipOf;

bool switchesSet() {
    return std::getenv("QMB_NOVFLIP") && std::getenv("QMB_SKINCLIP_NAMEMAP");
}

TEST(ProcessEnv, StoredVAndClipsByTheNameTable) {
    if (!switchesSet()) GTEST_SKIP() << "needs QMB_NOVFLIP and QMB_SKINCLIP_NAMEMAP";
    OpaLoader l;
    l.verbose = 0;
    l.clips = {clipOf({"a", "b", "c", "d"}), clipOf({"x", "y"})};
    // The table, not the best clip: the first joint found in it names the clip.
    l.clipBones["y"] = {1, 1};
    l.clipBones["c"] = {0, 2};
    skinw::Skin s = skinw::strip(3, 3);
    s.joints = {"nobody", "y", "c"};
    s.vertices[0].j[0] = 0;
    s.vertices[1].j[0] = 2;
    s.attrs.resize(3);
    s.attrs[0].v = 0.25f;
    ASSERT_TRUE(l.parseSkin(skinw::build(s), "s.skin.opa"));
    ASSERT_EQ(l.skinRecs.size(), 1u);
    EXPECT_EQ(l.skinRecs[0].clip, 1);
    EXPECT_EQ(l.skinRecs[0].jointBones, (std::vector<int32_t>{-1, 1, 2}));
    EXPECT_EQ(l.skinRecs[0].weights[0], 0.0f);  // joint 0 has no bone
    EXPECT_EQ(l.skinRecs[0].weights[4], 1.0f);
    EXPECT_FLOAT_EQ(l.meshes[0].uv0[1], 0.25f);
}

}  // namespace
