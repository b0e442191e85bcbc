// Rig pairing of HSL homes through test blob readers: pairing by animator ids and by name,
// clip choice, joint palette remapping, the depth-first joint order, dropped groups and the
// stray-skinning pass.
#include "import/hsl_rigs.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "anim/hzanim_acl.h"
#include "core/hash_mat.h"
#include "import/tests/hsl_fixture.h"
#include "testing/env_guard.h"
#include "testing/test_files.h"

namespace {

using hslfix::Assets;
using hslfix::Bytes;
using homeapk::bytesOf;
using homeapk::Home;
using testing_support::TempDir;

// Skeleton blobs "SKEL name:parent ...".
bool textSkeleton(const uint8_t* data, size_t size, RendSkel& out) {
    const std::string s(reinterpret_cast<const char*>(data), size);
    // Any other prefix is refused by returning false, the way a reader tells pairRigs that it
    // cannot parse a blob.
    if (s.rfind("SKEL", 0) != 0) return false;
    std::istringstream in(s.substr(4));
    std::string tok;
    // Each token is a name, a colon and a parent index that counts tokens from 0, with -1 for a
    // root. "SKEL root:-1 arm:0" gives root without a parent and arm below joint 0. The number is
    // required, since std::stoi throws when it finds none. A parent may come later in the list
    // than its child; the depth-first test depends on that.
    while (in >> tok) {
        const size_t colon = tok.find(':');
        RendJoint j;
        j.name = tok.substr(0, colon);
        j.parent = std::stoi(tok.substr(colon + 1));
        out.joints.push_back(j);
    }
    // A bare "SKEL" has no joints and counts as unreadable too.
    return !out.joints.empty();
}

// Clip blobs "CLIP joints frames", or "ACL": a compressed clip of still joints.
bool textClip(const uint8_t* data, size_t size, int32_t skeletonJoints, RendClip& out) {
    const std::string s(reinterpret_cast<const char*>(data), size);
    if (s == "ACL") {
        // Five samples at 30 per second last 4 / 30 = 0.133 s, the duration the diagnostics test
        // expects.
        constexpr int kSamples = 5;
        std::vector<float> samples;
        // One row of ten floats for each joint in each sample; two joints need 5 * 2 = 10 rows.
        // The rows are identical, so nothing moves between samples.
        for (int i = 0; i < kSamples * skeletonJoints; ++i)
            samples.insert(samples.end(), {0, 0, 0, 1, 0, 0, 0, 1, 1, 1});
        // With -1 for each parent, all joints of the clip are roots, whatever the skeleton says.
        std::vector<int32_t> parents(size_t(skeletonJoints), -1);
        const std::vector<uint8_t> blob = hzAclEncode(samples.data(), parents.data(),
                                                      skeletonJoints, kSamples, 30, 0.01f);
        // The clip is held by shared ownership: copies of the RendClip share it, and the last one
        // to go frees it through hzAclDestroy instead of delete.
        out.acl = std::shared_ptr<HzAclClip>(hzAclCreate(blob.data(), blob.size()), hzAclDestroy);
        out.aclJoints = uint32_t(hzAclJointCount(out.acl.get()));
        out.rate = 30;
        return out.acl != nullptr;
    }
    int joints = 0, frames = 0;
    // Both numbers must be read. The blob "BAD" fails here, which is how the tests make a clip
    // that exists but cannot be parsed.
    if (std::sscanf(s.c_str(), "CLIP %d %d", &joints, &frames) != 2) return false;
    // The joint count is taken as written and not compared with skeletonJoints. Turning down a
    // clip of the wrong size is thus left to the code under test, as the parent folder test needs.
    out.joints = joints;
    out.frames = uint32_t(frames);
    // Four zeroed track entries per joint and frame: "CLIP 2 10" gives 4 * 2 * 10 = 80.
    out.tracks.assign(size_t(4 * joints * frames), 0);
    return true;
}

// Handed to pairRigs in place of defaultRigReaders(), so that a test can write its rigs as short
// text.
const RigReaders kText{textSkeleton, textClip};

// Palettes hold joint names as hashes. Function and seed 0 have to agree with the pairing code, or
// no palette slot would match a skeleton joint.
uint32_t hashOf(const std::string& name) { return murmur3_x86_32(name.data(), name.size(), 0); }

// A rig candidate of three vertices, every vertex on the joints `j`.
MeshData rigged(const std::string& name, const std::string& path, std::vector<uint8_t> j,
                std::vector<uint32_t> palette = {}) {
    MeshData m;
    m.name = name;
    m.assetPath = path;
    m.positions = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    // Each vertex gets the same joints, with the full weight of 255 on the first. An empty `j`
    // leaves jointIndices empty while the weights and hasSkinData are still set, which makes a
    // mesh for the stray-skinning pass to clear.
    for (int v = 0; v < 3; ++v) {
        m.jointIndices.insert(m.jointIndices.end(), j.begin(), j.end());
        m.jointWeights.insert(m.jointWeights.end(), {255, 0, 0, 0});
    }
    m.hasSkinData = 1;
    m.jointPalette = std::move(palette);
    return m;
}

// The animator fields naming a skeleton and a first clip by ingestion id.
void animator(MeshData& m, uint64_t skeleton, uint64_t clip) {
    EnvComponent c;
    c.shortName = "AnimatorPlatformComponent";
    // A reference is spread over three string fields with a common prefix, such as
    // "skeleton.ingestionId". The target "5" has to equal the last argument the tests give to
    // Home::add for rig blobs, or the ids would not resolve.
    auto key = [&](const std::string& base, uint64_t ing) {
        c.fields.push_back({base + ".ingestionId", std::to_string(ing)});
        c.fields.push_back({base + ".packageOrRemoteId", std::to_string(homeapk::kPackage)});
        c.fields.push_back({base + ".targetId", "5"});
    };
    key("skeleton", skeleton);
    key("animations[0].data.animation", clip);
    m.components.push_back(c);
}

// Runs pairRigs alone: the test's meshes are put straight into the loader, so no scene document is
// walked. Each run replaces `log`, so check its lines before running again.
class HslRigs : public ::testing::Test {
protected:
    TempDir tmp{"orvel-hslrigs"};
    std::string log;
    std::unique_ptr<Assets> run(const Home& h, std::vector<MeshData> meshes,
                                const RigReaders& readers = kText) {
        auto a = std::make_unique<Assets>(h, tmp / "scene.zip");
        // The pairing messages that the tests look for are read from a verbose run.
        a->loader.verbose = 1;
        a->loader.meshes = std::move(meshes);
        ::testing::internal::CaptureStderr();
        pairRigs(**a, readers);
        log = ::testing::internal::GetCapturedStderr();
        return a;
    }
    // Matches any part of the log, so a test may give only the start of a line.
    bool logs(const std::string& line) const { return log.find(line) != std::string::npos; }
};

// Keeps the order of g.skins, so comparing the result checks the order of the meshes as well as
// their choice.
std::vector<int32_t> skinsOf(const SceneLoader::AnimGroup& g) {
    std::vector<int32_t> out;
    for (const auto& s : g.skins) out.push_back(s.mesh);
    return out;
}

// Meshes sharing skeleton and clip share a group: A and C use walk, B uses run. The walk clip is
// added first and used by the first mesh, yet its group comes second, because "rigs/run" sorts
// before "rigs/walk".
TEST_F(HslRigs, IdPairingMakesOneGroupPerClipInPathOrder) {
    Home h;
    const uint64_t skel = h.add("rigs/hero.skel/skeleton", bytesOf("SKEL root:-1 arm:0"), 5);
    const uint64_t walk = h.add("rigs/walk.anim/anim", bytesOf("CLIP 2 10"), 5);
    const uint64_t running = h.add("rigs/run.anim/anim", bytesOf("CLIP 2 5"), 5);
    std::vector<MeshData> meshes = {rigged("A", "m/a", {1, 0, 0, 0}),
                                    rigged("B", "m/b", {0, 0, 0, 0}),
                                    rigged("C", "m/c", {0, 0, 0, 0}), rigged("D", "m/d", {})};
    animator(meshes[0], skel, walk);
    animator(meshes[1], skel, running);
    animator(meshes[2], skel, walk);
    animator(meshes[3], skel, walk);  // no joint indices: not a candidate
    const auto a = run(h, std::move(meshes));
    const SceneLoader& l = a->loader;
    ASSERT_EQ(l.animGroups.size(), 2u);
    EXPECT_EQ(skinsOf(l.animGroups[0]), (std::vector<int32_t>{1}));  // rigs/run... first
    EXPECT_EQ(l.animGroups[0].clip.frames, 5u);
    EXPECT_EQ(skinsOf(l.animGroups[1]), (std::vector<int32_t>{0, 2}));
    EXPECT_EQ(l.animGroups[1].clip.frames, 10u);
    EXPECT_EQ(l.animGroups[1].skeleton.joints.size(), 2u);
    // The skin keeps the unposed vertex positions, equal to those of the mesh as long as nothing
    // has been animated.
    EXPECT_EQ(l.animGroups[1].skins[0].bindPositions, l.meshes[0].positions);
    EXPECT_EQ(l.meshes[0].skinned, 1);
    EXPECT_EQ(l.meshes[3].hasSkinData, 0);  // stray
    EXPECT_TRUE(logs("HzAnim rig 'hero' + clip 'rigs/walk.anim/anim': 2 joints, 2 skinned meshes"));
    EXPECT_TRUE(logs("HzAnim: 2 animation groups (multi-rig)"));
    EXPECT_TRUE(logs("cleared stray skinned flag on 1 non-rig meshes (now static)"));
}

// Four meshes try one way of pairing each: Body by its folder, Hat by palette hashes, Other by a
// palette that fits no joint, and Named by the skeleton id alone.
TEST_F(HslRigs, NamePairingByPathOrPaletteWithRemap) {
    Home h;
    const uint64_t skel = h.add("rigs/hero.skel/skeleton", bytesOf("SKEL a:-1 b:0"), 5);
    h.add("rigs/hero.anim/anim", bytesOf("CLIP 2 3"), 5);
    const std::vector<uint32_t> palette = {hashOf("b"), hashOf("a"), hashOf("zz")};
    std::vector<MeshData> meshes = {
        rigged("Body", "rigs/hero/body.mesh", {0, 1, 0, 0}),
        rigged("Hat", "m/hat", {0, 1, 2, 5}, palette),
        rigged("Other", "m/other", {0, 0, 0, 0}, {hashOf("q")}),
        rigged("Named", "m/named", {0, 0, 0, 0}),
    };
    animator(meshes[3], skel, 0);  // names the rig, no clip: id pairing finds nothing
    for (const bool noIdPairing : {false, true}) {
        SCOPED_TRACE(noIdPairing);
        testing_support::EnvGuard env("QMB_HZNOIDPAIR");
        if (noIdPairing) setenv("QMB_HZNOIDPAIR", "1", 1);
        // `meshes` is copied, not moved, because the remap rewrites joint indices. The next run
        // has to start from the original ones.
        const auto a = run(h, meshes);
        const SceneLoader& l = a->loader;
        ASSERT_EQ(l.animGroups.size(), 1u);
        // With id pairing on, a mesh naming the rig's skeleton is driven; without it only the
        // path and the palette decide.
        EXPECT_EQ(skinsOf(l.animGroups[0]), noIdPairing ? (std::vector<int32_t>{0, 1})
                                                        : (std::vector<int32_t>{0, 1, 3}));
        EXPECT_EQ(l.animGroups[0].clip.frames, 3u);
        // Slot 0 (b) -> joint 1, slot 1 (a) -> joint 0, slot 2 matches nothing, 5 is past the
        // palette.
        const std::vector<uint8_t> hat = {1, 0, 2, 5};
        // Compares the first vertex. Indices without a mapping keep their value, here 2 and 5. The
        // skin in the group holds its own indices, so it is checked separately from the mesh.
        EXPECT_TRUE(std::equal(hat.begin(), hat.end(), l.meshes[1].jointIndices.begin()));
        EXPECT_TRUE(std::equal(hat.begin(), hat.end(), l.animGroups[0].skins[1].jointIndices.begin()));
        EXPECT_EQ(l.meshes[2].hasSkinData, 0);
        EXPECT_TRUE(logs("[bonemap] 'Hat' palette 3 slots -> 2 mapped by name-hash (faithful)"));
        EXPECT_TRUE(logs("HzAnim rig 'hero': 2 joints, 3 frames, "));
    }
    testing_support::EnvGuard env("QMB_HZNOREMAP");
    setenv("QMB_HZNOREMAP", "1", 1);
    const auto a = run(h, meshes);
    // Slot 0 would have become joint 1 with the remap on.
    EXPECT_EQ(a->loader.meshes[1].jointIndices[0], 0);  // as cooked
}

// Neither rig has a clip of its own name, so the clips in the parent folder are tried. For hero,
// with two joints, other.anim does not fit and zz.anim does, giving 7 frames. Rig solo/x finds
// only an unreadable clip and forms no group.
TEST_F(HslRigs, ParentFolderClipMustMatchTheJointCount) {
    Home h;
    h.add("rigs/hero.skel/skeleton", bytesOf("SKEL a:-1 b:0"), 5);
    h.add("rigs/other.anim/anim", bytesOf("CLIP 3 4"), 5);  // three joints: skipped
    h.add("rigs/zz.anim/anim", bytesOf("CLIP 2 7"), 5);
    h.add("rigs/lonely.skel/skeleton", bytesOf("SKEL a:-1 b:0 c:1"), 5);
    h.add("solo/x.skel/skeleton", bytesOf("SKEL a:-1"), 5);
    h.add("solo/y.anim/anim", bytesOf("BAD"), 5);
    const auto a = run(h, {rigged("Body", "rigs/hero/body", {0, 0, 0, 0}),
                           rigged("Lonely", "rigs/lonely/x", {0, 0, 0, 0})});
    const SceneLoader& l = a->loader;
    ASSERT_EQ(l.animGroups.size(), 2u);
    EXPECT_EQ(l.animGroups[0].clip.frames, 7u);  // hero
    // "lonely" (three joints) takes the three-joint clip of the parent folder.
    EXPECT_EQ(l.animGroups[1].clip.frames, 4u);
    EXPECT_EQ(skinsOf(l.animGroups[1]), (std::vector<int32_t>{1}));
    EXPECT_TRUE(logs("HzAnim 'solo/x': 1 joints but no clip"));
}

TEST_F(HslRigs, SubTargetRigsUseTheDepthFirstOrder) {
    Home h;
    // Joint c names parent 2, which comes after it, so the stored order differs from the
    // depth-first one. With a parent-first list both orders could agree and the test would show
    // nothing.
    h.raw("content/rigs/crab/__hzanim_skel_sub_targets__/skel", bytesOf("SKEL r:-1 c:2 m:0"));
    h.raw("content/rigs/crab/__hzanim_anim_sub_targets__/clip", bytesOf("CLIP 3 2"));
    h.add("m/filler", bytesOf("x"), 5);
    // Elsewhere carries the hash of r, a real joint of this skeleton. A palette test would
    // therefore pick it up, and its absence from the group proves something.
    const std::vector<MeshData> meshes = {rigged("Crab", "rigs/crab/body", {1, 2, 0, 3}),
                                          rigged("Elsewhere", "m/e", {0, 0, 0, 0}, {hashOf("r")})};
    {
        const auto a = run(h, meshes);
        const SceneLoader& l = a->loader;
        ASSERT_EQ(l.animGroups.size(), 1u);
        // Order r(0), m(2), c(1): joint v becomes order[v]; 3 is past the skeleton.
        EXPECT_EQ(std::vector<uint8_t>(l.meshes[0].jointIndices.begin(),
                                       l.meshes[0].jointIndices.begin() + 4),
                  (std::vector<uint8_t>{2, 1, 0, 3}));
        // The palette test is not used for this layout.
        EXPECT_EQ(skinsOf(l.animGroups[0]), (std::vector<int32_t>{0}));
        EXPECT_EQ(l.meshes[1].hasSkinData, 0);
    }
    testing_support::EnvGuard env("QMB_HZNOREMAP");
    setenv("QMB_HZNOREMAP", "1", 1);
    const auto a = run(h, meshes);
    // The same switch also turns off the depth-first mapping: index 1 stays 1 instead of becoming
    // 2.
    EXPECT_EQ(a->loader.meshes[0].jointIndices[0], 1);
}

// Both ids resolve, but the clip blob cannot be read, so the group is given up. The mesh then
// loses its skin flag and joint indices and is treated as static.
TEST_F(HslRigs, GroupsWithoutAParsableClipAreDroppedAndMeshesCleared) {
    Home h;
    const uint64_t skel = h.add("rigs/hero.skel/skeleton", bytesOf("SKEL a:-1"), 5);
    const uint64_t clip = h.add("rigs/walk.anim/anim", bytesOf("BAD"), 5);
    std::vector<MeshData> meshes = {rigged("A", "m/a", {0, 0, 0, 0})};
    animator(meshes[0], skel, clip);
    const auto a = run(h, meshes);
    EXPECT_TRUE(a->loader.animGroups.empty());
    EXPECT_EQ(a->loader.meshes[0].hasSkinData, 0);
    EXPECT_TRUE(a->loader.meshes[0].jointIndices.empty());
    EXPECT_TRUE(logs("HzAnim: 0 animation groups (multi-rig)"));
    EXPECT_TRUE(logs("cleared stray skinned flag on 1 non-rig meshes"));

    // The animation library's readers refuse these text blobs.
    const auto d = run(h, meshes, defaultRigReaders());
    // With these readers the pairing ends the same way: no group, and a mesh without skin data.
    EXPECT_TRUE(d->loader.animGroups.empty());
    EXPECT_EQ(d->loader.meshes[0].hasSkinData, 0);
}

// The "ACL" blob makes textClip encode joints that stand still, so the two compared moments differ
// by 0.0000 and the line carries the static mark.
TEST_F(HslRigs, CompressedClipDiagnosticsInVerboseLoads) {
    Home h;
    h.add("rigs/hero.skel/skeleton", bytesOf("SKEL a:-1 b:0"), 5);
    h.add("rigs/hero.anim/anim", bytesOf("ACL"), 5);
    const auto a = run(h, {rigged("Body", "rigs/hero/body", {0, 0, 0, 0})});
    ASSERT_EQ(a->loader.animGroups.size(), 1u);
    EXPECT_NE(a->loader.animGroups[0].clip.acl, nullptr);
    EXPECT_TRUE(logs("    [ACL] dur=0.133s aclJoints=2 fps=30.0  skinDelta(t=0 vs 0.07s)=0.0000 "
                     "<<STATIC!"))
        << log;
}

}  // namespace
