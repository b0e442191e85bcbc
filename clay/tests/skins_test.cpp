// Clay skins: geometry per submesh, the clip a skin binds to, its influences, materials,
// tint records, the scanned joint form and damaged files.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "clay/loader_record.h"
#include "clay/tests/skin_writer.h"

namespace {

using skinw::Bytes;
using skinw::clipOf;
using skinw::Skin;

// Builds a loader with the given clips and fills the bone map from name to {clip, bone} by hand. A
// name found in two clips ends up pointing at the later one, because each assignment overwrites
// the last. The tests where clips share names therefore expect a clip choice that this map alone
// could not give.
OpaLoader loaderWith(std::vector<OpaLoader::AnimClip> clips) {
    OpaLoader l;
    l.verbose = 0;
    l.clips = std::move(clips);
    for (size_t c = 0; c < l.clips.size(); ++c)
        for (size_t b = 0; b < l.clips[c].boneNames.size(); ++b)
            l.clipBones[l.clips[c].boneNames[b]] = {int32_t(c), int32_t(b)};
    return l;
}

// Four vertices of a quad, two triangles sharing vertices 1 and 2, on joints 0 and 1.
Skin quadSkin() {
    // Each vertex carries its own number in its data: position (v, 10 + v, 20 + v), u of v / 8 and
    // red of 10 * v. A test can then tell from a value which source vertex it came from.
    Skin s;
    s.joints = {"hip", "knee"};
    s.vertices.resize(4);
    for (int v = 0; v < 4; ++v) {
        s.vertices[size_t(v)].p[0] = float(v);
        s.vertices[size_t(v)].p[1] = float(10 + v);
        s.vertices[size_t(v)].p[2] = float(20 + v);
        // Even vertices hang on "hip" and odd ones on "knee", so a wrong vertex order also shows
        // up in the joint indices.
        s.vertices[size_t(v)].j[0] = uint8_t(v % 2);
    }
    s.attrs.resize(4);
    for (int v = 0; v < 4; ++v) {
        s.attrs[size_t(v)].u = 0.125f * float(v);
        s.attrs[size_t(v)].v = 0.25f;
        s.attrs[size_t(v)].rgba[0] = uint8_t(10 * v);
    }
    s.indices = {0, 1, 2, 1, 2, 3};
    // The fields are base vertex, first index, index count and material. The second submesh takes
    // indices 3 to 5, which are vertices 1, 2 and 3.
    s.submeshes = {{0, 0, 3, 0}, {0, 3, 3, 0}};
    return s;
}

// Takes the x of each position triple. In a quad skin x is the source vertex number, so the result
// lists which vertices a mesh received and in which order.
std::vector<float> xs(const MeshData& m) {
    std::vector<float> v;
    for (size_t i = 0; i < m.positions.size(); i += 3) v.push_back(m.positions[i]);
    return v;
}

// Each submesh becomes a mesh holding just the vertices it uses, renumbered in order of first use.
// Source indices 1, 2, 3 of the second submesh turn into 0, 1, 2, and the shared vertices 1 and 2
// are copied into both meshes.
TEST(ClaySkin, SubmeshesGetTheirOwnVertices) {
    OpaLoader l = loaderWith({clipOf({"hip", "knee"})});
    ASSERT_TRUE(l.parseSkin(skinw::build(quadSkin()), "Chars/Fox.fbx.Body.skin.opa"));
    ASSERT_EQ(l.meshes.size(), 2u);
    EXPECT_EQ(xs(l.meshes[0]), (std::vector<float>{0, 1, 2}));
    EXPECT_EQ(xs(l.meshes[1]), (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(l.meshes[1].indices, (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_EQ(l.meshes[1].vertexCount, 3u);
    // This is y of the first vertex of the mesh, which is source vertex 1: 10 + 1.
    EXPECT_EQ(l.meshes[1].positions[1], 11.0f);
    EXPECT_EQ(l.meshes[0].name, "Chars/Fox.fbx.Body.skin.opa");
    EXPECT_EQ(l.meshes[0].sourceId, "Chars");
    // v is flipped: 0.25 is stored, 0.75 read.
    EXPECT_FLOAT_EQ(l.meshes[1].uv0[0], 0.125f);
    EXPECT_FLOAT_EQ(l.meshes[1].uv0[1], 0.75f);
    EXPECT_EQ(l.meshes[1].colors[0], 10);
    ASSERT_EQ(l.skinRecs.size(), 2u);
    EXPECT_EQ(l.skinRecs[1].mesh, 1u);
    EXPECT_EQ(l.skinRecs[1].clip, 0);
    EXPECT_EQ(l.skinRecs[1].jointCount, 2);
    EXPECT_EQ(l.skinRecs[1].bindPositions, l.meshes[1].positions);
    // Four slots a vertex. Source vertices 1, 2 and 3 give 1, 0 and 1 in their first slot, and the
    // unused slots stay 0.
    EXPECT_EQ(l.skinRecs[1].jointIndices, (std::vector<int32_t>{1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}));
    EXPECT_EQ(l.skinRecs[1].jointBones, (std::vector<int32_t>{0, 1}));
    // Two joints of 16 floats each.
    EXPECT_EQ(l.skinRecs[1].inverseBind.size(), 32u);
    EXPECT_TRUE(l.meshes[0].skinned);
}

TEST(ClaySkin, IndicesPastTheVerticesReadVertexZero) {
    Skin s = quadSkin();
    // Index 9 lies past the four vertices, so vertex 0 stands in for it and the triangle keeps its
    // three corners.
    s.indices = {1, 9, 2, 0, 1, 2};
    s.submeshes = {{0, 0, 3, 0}, {3, 3, 3, 0}};  // base 3: 3, 4, 5 -> 3, 0, 0
    OpaLoader l = loaderWith({clipOf({"hip", "knee"})});
    ASSERT_TRUE(l.parseSkin(skinw::build(s), "a.skin.opa"));
    ASSERT_EQ(l.meshes.size(), 2u);
    EXPECT_EQ(xs(l.meshes[0]), (std::vector<float>{1, 0, 2}));
    EXPECT_EQ(xs(l.meshes[1]), (std::vector<float>{3, 0}));
    // Both out-of-range corners resolve to vertex 0 and share one local vertex, which is why the
    // mesh has two vertices but three indices.
    EXPECT_EQ(l.meshes[1].indices, (std::vector<uint32_t>{0, 1, 1}));
    // A path without a folder gives an empty source id.
    EXPECT_EQ(l.meshes[0].sourceId, "");
}

// The count of shared joint names decides first. On equal counts the clip with fewer bones wins,
// and if those are equal too, the earlier one. With 12 joints, the clip of 10 names matches 10 and
// the clip of 40 matches 12, so the larger clip is taken despite its 28 spare bones.
TEST(ClaySkin, BindsToTheClipSharingTheMostJointNames) {
    const auto ten = skinw::jointNames(10);
    const auto forty = skinw::jointNames(40);
    auto with = [](std::vector<std::string> v, std::vector<std::string> more) {
        v.insert(v.end(), more.begin(), more.end());
        return v;
    };
    // Each inner list is one clip's bone names, and -1 means that no clip may be bound.
    struct Case {
        const char* what;
        std::vector<std::vector<std::string>> clips;
        std::vector<std::string> joints;
        int32_t clip;
    } cases[] = {
        {"all in A (10) and B (40)", {ten, forty}, ten, 0},
        {"all in B (40) and A (10)", {forty, ten}, ten, 1},
        {"more matches beat fewer left over", {ten, forty}, skinw::jointNames(12), 1},
        {"equal clips: the earlier", {ten, ten}, ten, 0},
        {"no clip matches", {ten}, {"x", "y"}, -1},
        {"a match past unmatched clips", {{"p", "q"}, with({"z"}, {"j3"})}, {"j3", "j4"}, 1},
    };
    for (const Case& c : cases) {
        std::vector<OpaLoader::AnimClip> clips;
        for (const auto& names : c.clips) clips.push_back(clipOf(names));
        OpaLoader l = loaderWith(clips);
        Skin s = skinw::strip(4, c.joints.size());
        s.joints = c.joints;
        ASSERT_TRUE(l.parseSkin(skinw::build(s), "s.skin.opa")) << c.what;
        // An unbound skin still loads as a static mesh. The row ends here because there is no
        // record to index below.
        if (c.clip < 0) {
            EXPECT_TRUE(l.skinRecs.empty()) << c.what;
            EXPECT_FALSE(l.meshes[0].skinned) << c.what;
            continue;
        }
        ASSERT_EQ(l.skinRecs.size(), 1u) << c.what;
        EXPECT_EQ(l.skinRecs[0].clip, c.clip) << c.what;
    }
}

// A joint that the clip lacks, or a joint byte past the joint count, loses its influence while the
// rest of the vertex stays as stored.
TEST(ClaySkin, UnusableJointsWeighNothing) {
    // Joints: a bone, a name the clip lacks, a bone; byte 3 is past J.
    Skin s = skinw::strip(3, 3);
    s.joints = {"a", "nobody", "c"};
    // The four slots name joints 0, 1, 3 and 2 in that order, so the two unusable ones sit between
    // the two good ones.
    s.vertices[0].j[0] = 0, s.vertices[0].w[0] = 0.5f;
    s.vertices[0].j[1] = 1, s.vertices[0].w[1] = 0.25f;
    s.vertices[0].j[2] = 3, s.vertices[0].w[2] = 0.125f;
    s.vertices[0].j[3] = 2, s.vertices[0].w[3] = 0.125f;
    OpaLoader l = loaderWith({clipOf({"c", "a"})});
    ASSERT_TRUE(l.parseSkin(skinw::build(s), "s.skin.opa"));
    ASSERT_EQ(l.skinRecs.size(), 1u);
    const OpaLoader::SkinRec& r = l.skinRecs[0];
    // Indexed by skin joint, giving the clip's bone. The clip lists "c" before "a", so "a" is bone
    // 1, "c" is bone 0 and the unknown name is -1.
    EXPECT_EQ(r.jointBones, (std::vector<int32_t>{1, -1, 0}));
    // The last slot stays 2, the skin's joint number, and is not replaced by bone 0. Dropped slots
    // become joint 0 with weight 0. The remaining weights are not scaled up: they add to 0.625.
    EXPECT_EQ(std::vector<int32_t>(r.jointIndices.begin(), r.jointIndices.begin() + 4),
              (std::vector<int32_t>{0, 0, 0, 2}));
    EXPECT_EQ(std::vector<float>(r.weights.begin(), r.weights.begin() + 4),
              (std::vector<float>{0.5f, 0, 0, 0.125f}));
}

TEST(ClaySkin, TintTrackByTheSkinsNameInAnyCase) {
    for (const char* key : {"body", "BODY"}) {
        OpaLoader l = loaderWith({clipOf({"hip", "knee"})});
        OpaLoader::TintTrack& t = l.tintTracks[key];
        t.frames = 2;
        // Two frames of RGBA. The first gives the mesh its starting colour, and alpha going from 1
        // to 0.5 is what marks the tint as alpha-animated.
        t.values = {0.5f, 0.25f, 1, 1, 0.5f, 0.25f, 1, 0.5f};
        // A second track with equal values under another name must add no records, so the count
        // stays at one per submesh.
        l.tintTracks["Other"] = t;
        ASSERT_TRUE(l.parseSkin(skinw::build(quadSkin()), "Folder/Model.fbx.Body.skin.opa"));
        ASSERT_EQ(l.tintRecs.size(), 2u) << key;
        EXPECT_EQ(l.tintRecs[1].mesh, 1u);
        // The record keeps the track's own spelling of the key, not "Body" as the file name has
        // it.
        EXPECT_EQ(l.tintRecs[1].node, key);
        EXPECT_EQ(l.meshes[0].color[1], 0.25f);
        EXPECT_TRUE(l.meshes[0].tintAlphaAnimated);
        EXPECT_EQ(l.meshes[0].sourceId, "Folder");
    }
    // A tint alone makes the mesh animated, no skin record needed.
    OpaLoader l = loaderWith({});
    // With a single frame alpha cannot change, so the alpha flag stays false below.
    l.tintTracks["fox"].frames = 1;
    l.tintTracks["fox"].values = {1, 0, 0, 1};
    ASSERT_TRUE(l.parseSkin(skinw::build(quadSkin()), "fox.skin.opa"));
    EXPECT_TRUE(l.skinRecs.empty());
    EXPECT_EQ(l.tintRecs.size(), 2u);
    EXPECT_TRUE(l.meshes[0].skinned);
    EXPECT_FALSE(l.meshes[0].tintAlphaAnimated);
}

// The second submesh is the one to watch: if the first one's tail were read with the wrong length,
// the second would start at the wrong byte and its vertices would differ.
TEST(ClaySkin, SubmeshTailsFollowTheVersion) {
    for (uint32_t version : {1027u, 1028u, 1030u, 1031u, 1032u, 1033u}) {
        Skin s = quadSkin();
        s.version = version;
        OpaLoader l = loaderWith({clipOf({"hip", "knee"})});
        ASSERT_TRUE(l.parseSkin(skinw::build(s), "s.skin.opa")) << version;
        ASSERT_EQ(l.meshes.size(), 2u) << version;
        EXPECT_EQ(xs(l.meshes[1]), (std::vector<float>{1, 2, 3})) << version;
        EXPECT_EQ(l.skinRecs.size(), 2u) << version;
    }
}

TEST(ClaySkin, ScannedJointNamesAndInverseBindsFromTheEnd) {
    // Names of 2 to 64 bytes of letters, digits, '-', '_' and ':'.
    Skin s = quadSkin();
    s.scanned = true;
    const std::string longest(64, 'L');
    // Three of the seven are rejected: "x" is too short, the run of 65 is too long and "bad.name"
    // holds a dot. The valid ones keep their order: "hip", "Arm:Left-1_b", the 64-byte name and
    // "knee".
    s.joints = {"hip", "x", "Arm:Left-1_b", std::string(65, 'M'), "bad.name", longest, "knee"};
    s.inverseBinds.resize(s.joints.size(), skinw::kIdentity);
    OpaLoader::AnimClip clip = clipOf({"hip", "knee", longest});
    OpaLoader l = loaderWith({clip});
    // The stored count must equal the names found: 4 are valid, so write a 4-bind tail.
    s.bindCount = 4;
    // Bind 3 belongs to the fourth valid name, "knee", not to the fourth entry of the list above.
    s.inverseBinds[3][12] = 7;
    ASSERT_TRUE(l.parseSkin(skinw::build(s), "s.skin.opa"));
    ASSERT_EQ(l.skinRecs.size(), 2u);
    const OpaLoader::SkinRec& r = l.skinRecs[0];
    EXPECT_EQ(r.jointCount, 4);
    // "Arm:Left-1_b" is a valid name but not in the clip, so it still takes a joint slot and maps
    // to -1.
    EXPECT_EQ(r.jointBones, (std::vector<int32_t>{0, -1, 2, 1}));
    ASSERT_EQ(r.inverseBind.size(), 64u);
    EXPECT_EQ(r.inverseBind[3 * 16 + 12], 7.0f);

    // A count word that differs: the skin stays static.
    s.bindCount = 5;
    OpaLoader other = loaderWith({clip});
    ASSERT_TRUE(other.parseSkin(skinw::build(s), "s.skin.opa"));
    EXPECT_TRUE(other.skinRecs.empty());
}

TEST(ClaySkin, ScanStopsPast511Names) {
    Skin s = skinw::strip(4, 1);
    s.scanned = true;
    s.joints = skinw::jointNames(600);
    // The scan has to stop at 512 names for this count to agree. Going on to all 600 would make
    // the counts differ and leave the skin static.
    s.bindCount = 512;
    OpaLoader l = loaderWith({clipOf(skinw::jointNames(600))});
    ASSERT_TRUE(l.parseSkin(skinw::build(s), "s.skin.opa"));
    ASSERT_EQ(l.skinRecs.size(), 1u);
    EXPECT_EQ(l.skinRecs[0].jointCount, 512);
    // The names kept are the first 512 in file order, so joint and bone numbers still agree at the
    // last one.
    EXPECT_EQ(l.skinRecs[0].jointBones[511], 511);
}

TEST(ClaySkin, NoClipMeansStaticMeshes) {
    OpaLoader l = loaderWith({});
    ASSERT_TRUE(l.parseSkin(skinw::build(quadSkin()), "s.skin.opa"));
    EXPECT_EQ(l.meshes.size(), 2u);
    EXPECT_TRUE(l.skinRecs.empty());
    EXPECT_FALSE(l.meshes[0].skinned);
    // Without a material the base colour is one opaque white pixel.
    EXPECT_EQ(l.meshes[0].baseColorPixels, (std::vector<uint8_t>{255, 255, 255, 255}));
}

TEST(ClaySkin, MaterialsBeforeTheEntry) {
    OpaLoader l = loaderWith({clipOf({"hip", "knee"})});
    OpaLoader::Tex tex;
    tex.name = "skin_d";
    tex.rgba = {1, 2, 3, 4};
    tex.width = 64;
    tex.height = 32;
    tex.src = std::make_shared<TexSource>();
    l.textures.push_back(tex);
    // Properties are found by the lower-case stem of the material path, "fur" for
    // "Art/Mats/Fur.mat.asset". The texture name matches in any case.
    l.matProps["fur"].diffuseBase = "Skin_D";
    l.matProps["fur"].alphaTest = 1;
    l.matProps["fur"].alphaTestThreshold = 0.25f;
    l.matProps["eyes"].color[0] = 0.5f;
    // Colour channels are clamped to 0..1 before they become bytes: -1 gives 0, 2 gives 255, and
    // 0.5 rounds up to 128.
    l.matProps["eyes"].color[1] = -1;
    l.matProps["eyes"].color[2] = 2;
    Skin s = quadSkin();
    s.materials = {"Art/Mats/Fur.mat.asset", "x$Art\\Eyes.mat.asset"};
    // The order matters: the first submesh takes "Eyes", the second an index past the two
    // materials, the third "Fur".
    s.submeshes = {{0, 0, 3, 1}, {0, 3, 3, 9}, {0, 0, 3, 0}};
    ASSERT_TRUE(l.parseSkin(skinw::build(s), "s.skin.opa"));
    ASSERT_EQ(l.meshes.size(), 3u);
    // The backslash ends the name run: "Art\Eyes" is cut to "Eyes" by the stem rule anyway.
    EXPECT_EQ(l.meshes[0].baseColorPixels, (std::vector<uint8_t>{128, 0, 255, 255}));
    EXPECT_EQ(l.meshes[1].baseColorPixels, l.meshes[0].baseColorPixels);  // index 9 keeps it
    const MeshData& fur = l.meshes[2];
    EXPECT_EQ(fur.baseColorPixels, tex.rgba);
    EXPECT_EQ(fur.baseColorWidth, 64u);
    EXPECT_EQ(fur.baseColorHeight, 32u);
    EXPECT_EQ(fur.baseColorSource, tex.src);
    EXPECT_TRUE(fur.cutout);
    EXPECT_EQ(fur.alphaCutoff, 0.25f);
}

TEST(ClaySkin, DamagedFilesYieldNothing) {
    struct Case {
        const char* what;
        void (*change)(Skin&);
    } cases[] = {
        {"32-bit indices", [](Skin& s) { s.indexType = "kUnsignedInt"; }},
        {"no submeshes", [](Skin& s) { s.submeshes.clear(); }},
        {"no landmark", [](Skin& s) { s.stream = "Position"; }},
        // A u32 wrap of firstIndex + indexCount would pass the range test.
        {"index range wraps", [](Skin& s) { s.submeshes = {{0, 0xFFFFFFFFu, 2, 0}}; }},
        {"indices without positions", [](Skin& s) { s.vertices.clear(); }},
        {"every submesh empty", [](Skin& s) { s.submeshes = {{0, 0, 0, 0}}; }},
    };
    // Each row breaks one thing in an otherwise good skin, so a refusal has a single cause. In the
    // wrapping row, 0xFFFFFFFF + 2 is 1 in 32 bits, which is below the six indices present.
    for (const Case& c : cases) {
        Skin s = quadSkin();
        c.change(s);
        OpaLoader l = loaderWith({clipOf({"hip", "knee"})});
        EXPECT_FALSE(l.parseSkin(skinw::build(s), "s.skin.opa")) << c.what;
        // A refusal must leave the loader as it was, with no half-built meshes or records.
        EXPECT_TRUE(l.meshes.empty()) << c.what;
        EXPECT_TRUE(l.skinRecs.empty()) << c.what;
    }
}

TEST(ClaySkin, MissingInverseBindsReadNothingPastTheFile) {
    // The scanned form with far more names than the file has room for binds.
    Skin s = quadSkin();
    s.scanned = true;
    s.joints = skinw::jointNames(200);
    // Zero differs from the 200 names, so no binds are taken, yet the geometry still loads.
    s.bindCount = 0;
    OpaLoader l = loaderWith({clipOf(skinw::jointNames(200))});
    ASSERT_TRUE(l.parseSkin(skinw::build(s), "s.skin.opa"));
    EXPECT_TRUE(l.skinRecs.empty());
    // A joint block whose binds run past the end falls back the same way.
    Skin t = quadSkin();
    t.inverseBinds = {skinw::kIdentity};
    Bytes b = skinw::build(t);
    // 64 bytes is the size of one matrix of 16 floats.
    b.resize(b.size() - 64);
    OpaLoader m = loaderWith({clipOf({"hip", "knee"})});
    ASSERT_TRUE(m.parseSkin(b, "s.skin.opa"));
    EXPECT_TRUE(m.skinRecs.empty());
}

TEST(ClaySkin, EveryPrefixIsSafe) {
    Skin s = quadSkin();
    s.materials = {"M/Fur.mat.asset"};
    const Bytes full = skinw::build(s);
    Skin scanned = quadSkin();
    scanned.scanned = true;
    for (const Bytes& file : {full, skinw::build(scanned)}) {
        size_t appended = 0;
        // The range takes in both the empty file and the complete one.
        for (size_t n = 0; n <= file.size(); ++n) {
            OpaLoader l = loaderWith({clipOf({"hip", "knee"})});
            // "s" is the stem of the file name used below, so the tint path runs on the cut files
            // too.
            l.tintTracks["s"].frames = 1;
            l.tintTracks["s"].values = {1, 1, 1, 1};
            // A separate copy holds just the first n bytes, so a read beyond them cannot quietly
            // land on the rest of the file.
            const Bytes prefix(file.begin(), file.begin() + ptrdiff_t(n));
            if (l.parseSkin(prefix, "s.skin.opa")) ++appended;
            EXPECT_LE(l.meshes.size(), 2u);
        }
        // Shows that some prefixes did parse; without it the loop would also pass if every one
        // were refused.
        EXPECT_GT(appended, 0u);
    }
}

}  // namespace
