// Reading baked scenes: a round trip through the project's own writers, every older version
// the reader honours, the three messages, damaged and cut streams, and the checks of textures,
// meshes, rig groups and collider pairs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include "anim/tests/acl_motion.h"
#include "bake/tests/baked_fixture.h"
#include "bake/tests/scene_compare.h"
#include "bake/unbake.h"
#include "core/bytes.h"
#include "core/scene_fog.h"
#include "testing/baked_scene_writer.h"
#include "testing/test_files.h"

namespace {

using bakedtest::Extras;
using bakedtest::fullScene;
using bakedtest::writeScene;
using Bytes = std::vector<uint8_t>;

SceneFog sampleFog() {
    SceneFog f;
    f.set = 1;
    f.color[0] = 0.25f;
    f.color[3] = 1;
    f.start = 3;
    f.density = 0.05f;
    f.fromTravelCurves = 1;
    return f;
}

void setFog(const SceneFog& f) {
    std::lock_guard<std::mutex> lock(g_sceneFogMutex);
    g_sceneFog = f;
}

bool sameFog(const SceneFog& a, const SceneFog& b) {
    return a.set == b.set && std::memcmp(a.color, b.color, sizeof a.color) == 0 &&
           a.start == b.start && a.density == b.density && a.fromTravelCurves == b.fromTravelCurves;
}

// Reads `b` from a private copy of exactly its size, so a read past the end is caught.
bool unbake(const Bytes& b, HslScene& s, std::string& err) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[b.size() ? b.size() : 1]);
    if (!b.empty()) std::memcpy(copy.get(), b.data(), b.size());
    return unbakeScene(copy.get(), b.size(), s, err);
}

TEST(Unbake, RoundTripGivesTheSceneBackFieldForField) {
    const HslScene in = fullScene();
    Extras x;
    x.fog = sampleFog();
    x.walkGrid = "grid text";
    const Bytes b = writeScene(in, x);
    setFog(SceneFog{});
    g_deferTextures = 0;
    HslScene out;
    std::string err;
    ASSERT_TRUE(unbake(b, out, err)) << err;
    EXPECT_TRUE(sameFog(sceneFogSnapshot(), x.fog));
    EXPECT_EQ(g_deferTextures.load(), 1);

    EXPECT_EQ(out.sources, in.sources);
    ASSERT_EQ(out.sourceInfos.size(), 2u);  // one per source; the missing one empty
    EXPECT_EQ(out.sourceInfos[0].package, "com.example.home");
    EXPECT_EQ(out.sourceInfos[0].role, "Home");
    EXPECT_TRUE(out.sourceInfos[1].package.empty() && out.sourceInfos[1].format.empty());
    EXPECT_EQ(out.meshSource, in.meshSource);
    EXPECT_TRUE(bakedtest::sameArray(out.ambient, in.ambient));
    EXPECT_EQ(out.ambientFromProbes, 1);
    EXPECT_EQ(out.loopSeconds, in.loopSeconds);
    EXPECT_EQ(out.animatedMeshes, in.animatedMeshes);
    EXPECT_EQ(out.ambientOgg, in.ambientOgg);
    EXPECT_EQ(out.ambientKind, in.ambientKind);
    EXPECT_EQ(out.ambientName, in.ambientName);
    EXPECT_FALSE(out.player);
    EXPECT_FALSE(out.saver);

    bakedtest::expectSameWorld(out.world, in.world);
    EXPECT_EQ(out.world.walkGrid, "grid text");
    for (const WorldCollider& c : out.world.colliders)
        EXPECT_EQ(c.simplified, c.kind == WorldCollider::kTriangleMesh ? 1 : 0) << c.name;

    ASSERT_EQ(out.programs.size(), 2u);
    const ShaderProgramSrc& p = out.programs.at("prog0");
    const ShaderProgramSrc& q = in.programs.at("prog0");
    EXPECT_EQ(p.name, q.name);
    EXPECT_EQ(p.vertex, q.vertex);
    EXPECT_EQ(p.fragment, q.fragment);
    EXPECT_EQ(p.prepared, 1);
    EXPECT_EQ(p.invariantVertex, q.invariantVertex);
    EXPECT_EQ(p.alphaOnlyFragment, q.alphaOnlyFragment);
    ASSERT_EQ(p.variants.size(), 2u);
    EXPECT_EQ(p.variants[0].key, 0x42u);
    EXPECT_EQ(p.variants[0].fragment, q.variants[0].fragment);
    EXPECT_EQ(p.variants[0].alphaOnlyFragment, q.variants[0].alphaOnlyFragment);
    EXPECT_EQ(p.variants[1].fragment, q.variants[1].fragment);

    ASSERT_EQ(out.animGroups.size(), 1u);
    const HslAnimGroup& g = out.animGroups[0];
    const HslAnimGroup& h = in.animGroups[0];
    ASSERT_EQ(g.skeleton.joints.size(), 2u);
    EXPECT_EQ(g.skeleton.joints[1].name, "arm");
    EXPECT_EQ(g.skeleton.joints[1].parent, 0);
    EXPECT_EQ(g.skeleton.joints[1].scale, 2);
    EXPECT_TRUE(bakedtest::sameArray(g.skeleton.joints[0].rotation, h.skeleton.joints[0].rotation));
    EXPECT_EQ(g.skeleton.joints[0].translation[1], 1);
    EXPECT_EQ(g.skeleton.bind, h.skeleton.bind);
    EXPECT_EQ(g.skeleton.inverseBind, h.skeleton.inverseBind);
    EXPECT_EQ(g.clip.joints, 2);
    EXPECT_EQ(g.clip.frames, 3u);
    EXPECT_EQ(g.clip.rate, 30);
    EXPECT_EQ(g.clip.tracks, h.clip.tracks);
    EXPECT_EQ(g.clip.extraTracks, h.clip.extraTracks);
    EXPECT_FALSE(g.clip.acl);
    EXPECT_EQ(g.meshes, h.meshes);

    ASSERT_EQ(out.meshes.size(), in.meshes.size());
    for (size_t i = 0; i < in.meshes.size(); ++i) {
        SCOPED_TRACE(i);
        bakedtest::expectSameMesh(out.meshes[i], in.meshes[i]);
    }
    // Shared objects stay shared, across members and meshes; separate ones stay apart.
    const MeshData& m0 = out.meshes[0];
    EXPECT_EQ(m0.baseColorSource, out.meshes[1].baseColorSource);
    EXPECT_EQ(m0.baseColorSource, m0.lightmapSource);
    EXPECT_EQ(m0.baseColorSource, m0.namedHdrTextures[0].second.source);
    EXPECT_EQ(m0.lightmapHalf, out.meshes[1].namedHdrTextures[0].second.half);
    EXPECT_EQ(m0.reflectionSource, out.meshes[2].skyReflectionSource);
    EXPECT_NE(m0.baseColorSource, out.meshes[2].baseColorSource);
    EXPECT_EQ(out.meshes[2].baseColorSource, out.meshes[2].normalSource);

    // Read, written again: the same bytes.
    EXPECT_EQ(writeScene(out, x), b);
}

TEST(Unbake, WriterDeduplicatesObjectsByAddressOnly) {
    auto a = bakedtest::texture(8, 8, 4, 4, 1, 1, 5);
    auto twin = std::make_shared<TexSource>(*a);
    MeshData m1, m2, m3;
    m1.baseColorSource = a;
    m2.baseColorSource = a;
    m3.baseColorSource = twin;
    bake::Table<TexSource> tex;
    bake::Table<bake::HalfArray> half;
    Bytes b;
    bakeio::Writer w(b);
    bake::writeMesh(w, m1, tex, half, nullptr);
    bake::writeMesh(w, m2, tex, half, nullptr);
    bake::writeMesh(w, m3, tex, half, nullptr);
    ASSERT_EQ(tex.list.size(), 2u);
    EXPECT_EQ(tex.ref(a), 0);
    EXPECT_EQ(tex.ref(twin), 1);
    EXPECT_EQ(tex.ref(nullptr), -1);
    EXPECT_TRUE(half.list.empty());
}

TEST(Unbake, GatedTestWriterMatchesTheMeshWriterAtTheNewestVersion) {
    const HslScene s = fullScene();
    for (const MeshData& m : s.meshes) {
        bake::Table<TexSource> t1, t2;
        bake::Table<bake::HalfArray> h1, h2;
        Bytes a, b;
        bakeio::Writer wa(a), wb(b);
        bake::writeMesh(wa, m, t1, h1, nullptr);
        bakedtest::writeMeshGated(wb, m, t2, h2, nullptr, 13);
        EXPECT_EQ(a, b);
    }
}

TEST(Unbake, KeptIndexListReplacesTheMeshIndices) {
    HslScene s = fullScene();
    const std::vector<std::vector<uint32_t>> kept = {{0, 1, 2}, {}, {}};
    Extras x;
    x.kept = &kept;
    HslScene out;
    std::string err;
    ASSERT_TRUE(unbake(writeScene(s, x), out, err)) << err;
    EXPECT_EQ(out.meshes[0].indices, kept[0]);
    EXPECT_EQ(out.meshes[0].indexCount, 3u);
    EXPECT_EQ(out.meshes[0].vertexCount, 4u);
    EXPECT_EQ(out.meshes[0].positions, s.meshes[0].positions);
    EXPECT_EQ(out.meshes[1].indices, s.meshes[1].indices);
}

TEST(Unbake, RigGroupWithARealClipGetsAFreshHandleAndADamagedOneNone) {
    const std::filesystem::path dir = testing_support::sharedDir();
    const std::filesystem::path file = dir / "testdata/acl/v10/multi_joint_animated.acl.bin";
    if (dir.empty() || !std::filesystem::exists(file)) GTEST_SKIP() << "shared ACL clips absent";
    const Bytes raw = testing_support::readFile(file);
    const HzAclBytes tracks(raw.begin(), raw.end());
    acltracks::Layout layout;
    acltracks::inspect(tracks.data(), tracks.size(), layout);
    ASSERT_TRUE(layout.decodable);
    const Bytes container = acltest::container(raw, layout.trackCount);
    HzAclClip* clip = hzAclCreate(container.data(), container.size());
    ASSERT_NE(clip, nullptr);

    HslScene s = fullScene();
    s.animGroups[0].clip.acl = std::shared_ptr<HzAclClip>(clip, hzAclDestroy);
    s.animGroups[0].clip.aclJoints = layout.trackCount;
    s.animGroups.push_back(s.animGroups[0]);
    Extras x;
    x.aclBytes = {{}, Bytes(200, 0xAB)};  // the second group's container does not validate
    HslScene out;
    std::string err;
    ASSERT_TRUE(unbake(writeScene(s, x), out, err)) << err;
    ASSERT_EQ(out.animGroups.size(), 2u);
    const RendClip& c = out.animGroups[0].clip;
    ASSERT_TRUE(c.acl);
    EXPECT_NE(c.acl.get(), clip);
    const HzAclBytes& back = hzAclBytes(c.acl.get());
    EXPECT_EQ(Bytes(back.begin(), back.end()), container);
    EXPECT_EQ(c.aclJoints, layout.trackCount);
    EXPECT_EQ(hzAclJointCount(c.acl.get()), int(layout.trackCount));
    EXPECT_FALSE(out.animGroups[1].clip.acl);
    EXPECT_EQ(out.animGroups[1].clip.tracks, s.animGroups[1].clip.tracks);
}

// Versions 2 to 12, each written with the items of its version only: each reads back what its
// version holds and the defaults for the rest.
TEST(Unbake, OlderVersionsReadWithTheirDefaults) {
    HslScene in = fullScene();
    in.world.walkablePositions = bakedtest::floats(9, 60);
    in.world.walkableIndices = {0, 1, 2};
    Extras x;
    x.walkGrid = "grid";
    const MeshData fresh;
    for (uint32_t v = 2; v <= 12; ++v) {
        SCOPED_TRACE("version " + std::to_string(v));
        HslScene out;
        std::string err;
        ASSERT_TRUE(unbake(writeScene(in, x, v), out, err)) << err;
        EXPECT_EQ(out.ambientName, v >= 8 ? "wind" : "");
        EXPECT_FALSE(out.player);
        EXPECT_FALSE(out.saver);
        // The older walkable mesh becomes the last collider, in JSON and binary worlds alike.
        const HomeWorld& w = out.world;
        ASSERT_EQ(w.colliders.size(), 4u);
        EXPECT_EQ(w.colliders[3].name, "Walkable area");
        EXPECT_EQ(w.colliders[3].positions, in.world.walkablePositions);
        EXPECT_TRUE(w.walkablePositions.empty() && w.walkableIndices.empty());
        EXPECT_EQ(w.spawns.size(), 1u);
        EXPECT_EQ(w.wallSpots.size(), 1u);
        EXPECT_EQ(w.colliders[1].positions, in.meshes[1].positions);
        EXPECT_EQ(w.colliders[2].positions, in.world.colliders[2].positions);
        if (v >= 3) {
            // The trigger byte of version 3 carries only the trigger role.
            EXPECT_EQ(w.colliders[0].role, WorldCollider::kTrigger);
            EXPECT_EQ(w.colliders[1].role, v >= 4 ? WorldCollider::kCarried : WorldCollider::kSolid);
            EXPECT_EQ(w.colliders[0].mesh, v >= 4 ? "0:box" : "");
            EXPECT_EQ(w.gravity.size(), v >= 6 ? 1u : 0u);
            EXPECT_EQ(w.fallLimit, v >= 6 ? 55.0f : 30.0f);
            EXPECT_EQ(w.walkGrid, v >= 11 ? "grid" : "");
            EXPECT_EQ(w.colliders[1].simplified, v >= 11 ? 1 : 0);
        }
        const ShaderProgramSrc& p = out.programs.at("prog0");
        EXPECT_EQ(p.prepared, v >= 12 ? 1 : 0);
        EXPECT_EQ(p.variants.size(), v >= 12 ? 2u : 0u);
        EXPECT_EQ(p.invariantVertex.empty(), v < 12);

        ASSERT_EQ(out.meshes.size(), 3u);
        const MeshData& m = out.meshes[0];
        const MeshData& src = in.meshes[0];
        EXPECT_EQ(m.sourceId, v >= 7 ? src.sourceId : "");
        EXPECT_EQ(bool(m.lightmapSource), v >= 3);
        EXPECT_EQ(bool(m.reflectionSource), v >= 3);
        EXPECT_EQ(bool(m.namedHdrTextures[0].second.source), v >= 3);
        EXPECT_EQ(m.namedHdrTextures[0].second.width, 7);
        EXPECT_EQ(bool(m.lightmapLdrSource), v >= 9);
        EXPECT_EQ(bool(m.skyReflectionSource), v >= 10);
        EXPECT_TRUE(bool(m.baseColorSource));
        EXPECT_TRUE(bakedtest::sameArray(m.animMatrix, fresh.animMatrix));
        EXPECT_TRUE(bakedtest::sameArray(m.uvTransform, fresh.uvTransform));
        EXPECT_TRUE(bakedtest::sameArray(m.animBoundsMax, fresh.animBoundsMax));
        EXPECT_TRUE(m.bindPositions.empty());
        EXPECT_TRUE(m.jointMatrices.empty());
        // Everything before the newest rows is there in every version.
        EXPECT_EQ(m.tangents, src.tangents);
        EXPECT_EQ(m.tintAlphaAnimated, 1);
        EXPECT_EQ(m.vatTexels, src.vatTexels);
        EXPECT_TRUE(bakedtest::sameArray(m.iblScales, src.iblScales));
    }
}

TEST(Unbake, TheThreeMessages) {
    struct Case {
        Bytes data;
        const char* message;
    };
    const Bytes ok = writeScene(fullScene());
    Bytes v1 = ok, v14 = ok, body = ok;
    v1[4] = 1;
    v14[4] = 14;
    body.resize(40);
    const std::vector<Case> cases = {
        {{'O', 'S', 'C'}, "not a baked scene"},
        {{'O', 'S', 'C', 'X', 13, 0, 0, 0}, "not a baked scene"},
        {{}, "not a baked scene"},
        {{'O', 'S', 'C', 'N'}, "baked scene from a different Orvel Studio version"},
        {{'O', 'S', 'C', 'N', 13, 0, 0}, "baked scene from a different Orvel Studio version"},
        {v1, "baked scene from a different Orvel Studio version"},
        {v14, "baked scene from a different Orvel Studio version"},
        {body, "baked scene is truncated or damaged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        HslScene s;
        s.sources = {"kept"};
        std::string err;
        EXPECT_FALSE(unbake(c.data, s, err));
        EXPECT_EQ(err, c.message);
        const bool damaged = std::string(c.message) == "baked scene is truncated or damaged";
        EXPECT_EQ(s.sources.empty(), damaged);  // the first two leave the scene as it was
        if (damaged) {
            EXPECT_TRUE(bakedtest::isDefaultScene(s));
        }
    }
}

// One of each section, under 8 KB.
Bytes smallStream() {
    HslScene s = fullScene();
    s.meshes.resize(2);
    s.meshSource.resize(2);
    s.animatedMeshes = {1};
    s.animGroups[0].meshes = {0};
    Extras x;
    x.fog = sampleFog();
    x.walkGrid = "g";
    return writeScene(s, x);
}

TEST(Unbake, EveryCutOfASmallStreamIsDamagedAndChangesNothingElse) {
    const Bytes full = smallStream();
    ASSERT_LT(full.size(), 8192u);
    const SceneFog before = sampleFog();
    SceneFog marker;
    marker.set = 1;
    marker.density = 0.5f;
    for (size_t n = 8; n < full.size(); ++n) {
        setFog(marker);
        g_deferTextures = 0;
        HslScene s;
        std::string err;
        const Bytes cut(full.begin(), full.begin() + std::ptrdiff_t(n));
        ASSERT_FALSE(unbake(cut, s, err)) << n;
        ASSERT_EQ(err, "baked scene is truncated or damaged") << n;
        ASSERT_TRUE(bakedtest::isDefaultScene(s)) << n;
        ASSERT_TRUE(sameFog(sceneFogSnapshot(), marker)) << n;
        ASSERT_EQ(g_deferTextures.load(), 0) << n;
    }
    HslScene s;
    std::string err;
    EXPECT_TRUE(unbake(full, s, err)) << err;
    EXPECT_TRUE(sameFog(sceneFogSnapshot(), before));
}

TEST(Unbake, FlippedBytesNeverBreakTheReader) {
    const Bytes full = smallStream();
    SceneFog marker;
    marker.density = 0.125f;
    for (size_t i = 8; i < full.size(); ++i) {
        for (uint8_t mask : {uint8_t(0xFF), uint8_t(0x80)}) {
            setFog(marker);
            Bytes b = full;
            b[i] ^= mask;
            HslScene s;
            std::string err;
            if (unbake(b, s, err)) continue;
            ASSERT_EQ(err, "baked scene is truncated or damaged") << i;
            ASSERT_TRUE(bakedtest::isDefaultScene(s)) << i;
            ASSERT_TRUE(sameFog(sceneFogSnapshot(), marker)) << i;
        }
    }
}

TEST(Unbake, TextureChecksAndLevels) {
    struct Case {
        const char* what;
        std::shared_ptr<TexSource> tex;
        bool ok;
        uint32_t levels;  // when ok
    };
    auto shortData = [](std::shared_ptr<TexSource> t, size_t keep) {
        t->data.resize(keep);
        return t;
    };
    const uint64_t l0 = astc::levelBytes(64, 64, 4, 4, 0);
    const uint64_t l1 = astc::levelBytes(64, 64, 4, 4, 1);
    const std::vector<Case> cases = {
        {"blocks 7x7", bakedtest::texture(14, 14, 7, 7, 1, 1, 0), false, 0},
        {"width 0", bakedtest::texture(0, 8, 4, 4, 1, 1, 0), false, 0},
        {"height 16385", bakedtest::texture(4, 16385, 4, 4, 1, 1, 0), false, 0},
        {"cube not square", bakedtest::texture(8, 4, 4, 4, 1, 6, 0), false, 0},
        {"three layers", bakedtest::texture(8, 8, 4, 4, 1, 3, 0), false, 0},
        {"levels 0", bakedtest::texture(8, 8, 4, 4, 0, 1, 0), true, 1},
        {"20 levels of 256x128", [] {
             auto t = bakedtest::texture(256, 128, 4, 4, 9, 1, 0);
             t->levels = 20;
             return t;
         }(), true, 9},
        {"12x12 blocks, side 16384", bakedtest::texture(16384, 12, 12, 12, 1, 1, 0), true, 1},
        {"data short of level 0", shortData(bakedtest::texture(64, 64, 4, 4, 1, 1, 0), l0 - 1),
         false, 0},
        {"data holds two of seven levels",
         shortData(bakedtest::texture(64, 64, 4, 4, 7, 1, 0), l0 + l1 + 5), true, 2},
        {"cube data short of six faces",
         shortData(bakedtest::texture(8, 8, 4, 4, 1, 6, 0), 5 * astc::levelBytes(8, 8, 4, 4, 0)),
         false, 0},
        {"cube with two whole levels", bakedtest::texture(8, 8, 4, 4, 2, 6, 0), true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HslScene s = fullScene();
        s.meshes.resize(1);
        s.meshSource.resize(1);
        s.meshes[0].emissiveSource = c.tex;
        HslScene out;
        std::string err;
        ASSERT_EQ(unbake(writeScene(s), out, err), c.ok) << err;
        if (c.ok) {
            EXPECT_EQ(out.meshes[0].emissiveSource->levels, c.levels);
        }
    }
}

TEST(Unbake, MeshChecks) {
    struct Case {
        const char* what;
        std::function<void(MeshData&)> change;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"vertex count above the positions", [](MeshData& m) { m.vertexCount = 9; }, true},
        {"index count above the indices", [](MeshData& m) { m.indexCount = 99; }, true},
        {"257 joint matrices", [](MeshData& m) { m.jointMatrices.assign(257 * 16, 0); }, false},
        {"256 joint matrices", [](MeshData& m) { m.jointMatrices.assign(256 * 16, 0); }, true},
        {"100 bytes of joint matrices", [](MeshData& m) { m.jointMatrices.assign(25, 0); }, false},
        {"bind positions short", [](MeshData& m) { m.bindPositions.resize(11); }, false},
        {"joint weights short with bind positions", [](MeshData& m) { m.jointWeights.resize(15); },
         false},
        {"reflection source not a cube",
         [](MeshData& m) { m.reflectionSource = bakedtest::texture(4, 4, 4, 4, 1, 1, 9); }, false},
        {"reflection pixels short",
         [](MeshData& m) {
             m.reflectionSource = nullptr;
             m.reflectionSize = 2;
             m.reflectionPixels.assign(24 * 3, 0);
         },
         false},
        {"reflection pixels whole",
         [](MeshData& m) {
             m.reflectionSource = nullptr;
             m.reflectionSize = 2;
             m.reflectionPixels.assign(24 * 4, 0);
         },
         true},
        {"index at the vertex count", [](MeshData& m) { m.indices[5] = 4; }, false},
        {"index past a lowered vertex count",
         [](MeshData& m) { m.positions.resize(9); m.bindPositions.clear(); }, false},
        {"uv0 short", [](MeshData& m) { m.uv0.resize(7); }, false},
        {"colours short", [](MeshData& m) { m.colors.resize(15); }, false},
        {"normals short", [](MeshData& m) { m.normals.resize(11); }, false},
        {"tangents short", [](MeshData& m) { m.tangents.resize(15); }, false},
        {"lightmap uv short", [](MeshData& m) { m.lightmapUv.resize(7); }, false},
        {"uv3 short", [](MeshData& m) { m.uv3.resize(7); }, false},
        {"absent per-vertex arrays",
         [](MeshData& m) {
             m.uv0.clear();
             m.colors.clear();
             m.normals.clear();
             m.tangents.clear();
             m.lightmapUv.clear();
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HslScene s = fullScene();
        c.change(s.meshes[2]);
        HslScene out;
        std::string err;
        ASSERT_EQ(unbake(writeScene(s), out, err), c.ok) << err;
        if (c.ok) {
            const MeshData& m = out.meshes[2];
            EXPECT_LE(m.vertexCount, m.positions.size() / 3);
            EXPECT_LE(m.indexCount, m.indices.size());
        }
    }
}

TEST(Unbake, RigGroupChecks) {
    struct Case {
        const char* what;
        std::function<void(HslAnimGroup&)> change;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"negative joints", [](HslAnimGroup& g) { g.clip.joints = -1; g.clip.tracks.clear(); },
         false},
        {"frames above 2^31 - 1",
         [](HslAnimGroup& g) { g.clip.frames = 0x80000000u; g.clip.tracks.clear(); }, false},
        {"inverse bind short", [](HslAnimGroup& g) { g.skeleton.inverseBind.resize(31); }, false},
        {"no inverse bind", [](HslAnimGroup& g) { g.skeleton.inverseBind.clear(); }, true},
        {"tracks short", [](HslAnimGroup& g) { g.clip.tracks.resize(23); }, false},
        {"no tracks", [](HslAnimGroup& g) { g.clip.tracks.clear(); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HslScene s = fullScene();
        c.change(s.animGroups[0]);
        HslScene out;
        std::string err;
        EXPECT_EQ(unbake(writeScene(s), out, err), c.ok) << err;
    }
}

TEST(Unbake, ColliderPairsAreCheckedAndFilled) {
    // The collider matches mesh 7 of the list the world was written against; the scene has 5.
    HslScene s = fullScene();
    s.meshes.resize(3);
    std::vector<MeshData> eight(8);
    eight[7].positions = s.world.colliders[1].positions;
    eight[7].indices = s.world.colliders[1].indices;
    s.meshes.push_back(s.meshes[0]);
    s.meshes.push_back(s.meshes[0]);
    s.meshSource.resize(5);
    s.world.colliders[1].positions = eight[7].positions;
    s.meshes[1].positions = bakedtest::floats(12, 90);  // no longer equal to the collider
    Extras x;
    x.worldMeshes = &eight;
    HslScene out;
    std::string err;
    EXPECT_FALSE(unbake(writeScene(s, x), out, err));
    EXPECT_EQ(err, "baked scene is truncated or damaged");

    // Against its own meshes, the pair names mesh 4 and the geometry comes back from it.
    HslScene t = fullScene();
    t.meshes.push_back(t.meshes[0]);
    t.meshes.push_back(t.meshes[0]);
    t.meshes[4].positions = bakedtest::floats(12, 70);
    t.meshes[1].positions = bakedtest::floats(12, 80);
    t.world.colliders[1].positions = t.meshes[4].positions;
    ASSERT_TRUE(unbake(writeScene(t), out, err)) << err;
    EXPECT_EQ(out.world.colliders[1].positions, t.meshes[4].positions);
    EXPECT_EQ(out.world.colliders[1].indices, t.meshes[4].indices);
}

TEST(Unbake, WorldSectionStoresMatchingMeshCollidersByIndex) {
    HslScene s = fullScene();
    const std::vector<uint8_t> thinned = {0, 1, 0};
    for (const std::vector<uint8_t>* replaced : {static_cast<const std::vector<uint8_t>*>(nullptr),
                                                 &thinned}) {
        SCOPED_TRACE(replaced ? "mesh 1 thinned" : "no visibility bake");
        Bytes b;
        bakeio::Writer w(b);
        bake::writeWorld(w, s.world, s.meshes, replaced, "walk");
        bakeio::Reader r(b.data(), b.data() + b.size());
        HomeWorld world;
        bake::ColliderPairs pairs;
        bake::readWorld(r, world, 13, pairs);
        ASSERT_FALSE(r.failed);
        EXPECT_EQ(r.cur, r.end);
        if (replaced) {
            EXPECT_TRUE(pairs.empty());
            EXPECT_EQ(world.colliders[1].positions, s.meshes[1].positions);
        } else {
            ASSERT_EQ(pairs.size(), 1u);
            EXPECT_EQ(pairs[0], (std::pair<uint64_t, int32_t>(1, 1)));
            EXPECT_TRUE(world.colliders[1].positions.empty());
        }
        EXPECT_EQ(world.colliders[2].positions, s.world.colliders[2].positions);
        EXPECT_EQ(world.walkGrid, "walk");
    }
}

TEST(Unbake, WorldCountsAreCheckedOrGrowAsRead) {
    // A collider count of 1000 with 90 000 bytes left.
    Bytes b;
    bakeio::Writer w(b);
    w.str("");
    for (int i = 0; i < 3; ++i) w.u32(0);
    w.u32(1000);
    b.resize(b.size() + 90000);
    bakeio::Reader r(b.data(), b.data() + b.size());
    HomeWorld world;
    bake::ColliderPairs pairs;
    bake::readWorld(r, world, 13, pairs);
    EXPECT_TRUE(r.failed);
    EXPECT_TRUE(world.colliders.empty());

    // A spawn count of 2^32 - 1 over one point's bytes: one point read, then the failure.
    Bytes c;
    bakeio::Writer wc(c);
    wc.str("o");
    wc.u32(0xFFFFFFFFu);
    WorldPoint p = bakedtest::point("p", 1);
    wc.str(p.name);
    wc.fa(p.pos, 3);
    wc.f32(p.yaw);
    wc.fa(p.exit, 3);
    bakeio::Reader rc(c.data(), c.data() + c.size());
    bake::readWorld(rc, world, 13, pairs);
    EXPECT_TRUE(rc.failed);
    EXPECT_EQ(world.spawns.size(), 1u);
}

TEST(Unbake, MeshRecordEdges) {
    // A texture reference past the table's end reads as no texture.
    const HslScene s = fullScene();
    bake::Table<TexSource> tex;
    bake::Table<bake::HalfArray> half;
    Bytes b;
    bakeio::Writer w(b);
    bake::writeMesh(w, s.meshes[0], tex, half, nullptr);
    {
        bakeio::Reader r(b.data(), b.data() + b.size());
        MeshData m;
        bake::readMesh(r, m, {}, {}, 13);
        EXPECT_FALSE(r.failed);
        EXPECT_EQ(r.cur, r.end);
        EXPECT_FALSE(m.baseColorSource);
        EXPECT_FALSE(m.lightmapHalf);
        EXPECT_EQ(m.namedTextures.size(), 2u);
        EXPECT_FALSE(m.namedTextures[0].second);
    }
    // A component count above a sixteenth of the bytes left fails before any component.
    Bytes c;
    bakeio::Writer wc(c);
    wc.str("m");
    wc.str("id");
    wc.u32(3);
    c.resize(c.size() + 47);
    bakeio::Reader rc(c.data(), c.data() + c.size());
    MeshData m;
    bake::readMesh(rc, m, {}, {}, 13);
    EXPECT_TRUE(rc.failed);
    EXPECT_TRUE(m.components.empty());
    // A record cut inside its placement reads translation, rotation and scale as identity.
    Bytes block;
    bakeio::Writer wb(block);
    wb.fa(s.meshes[0].translation, 3);
    wb.fa(s.meshes[0].rotation, 4);
    wb.fa(s.meshes[0].scale, 3);
    const auto at = std::search(b.begin(), b.end(), block.begin(), block.end());
    ASSERT_NE(at, b.end());
    Bytes d(b.begin(), at + 39);
    bakeio::Reader rd(d.data(), d.data() + d.size());
    MeshData n;
    bake::readMesh(rd, n, {}, {}, 13);
    EXPECT_TRUE(rd.failed);
    EXPECT_EQ(n.rotation[3], 1.0f);
    EXPECT_EQ(n.scale[0], 1.0f);
}

TEST(Unbake, AnAnimationStreamIsRefusedUntilItsReaderExists) {
    Extras x;
    x.animStream = {1, 2, 3, 4};
    HslScene out;
    std::string err;
    EXPECT_FALSE(unbake(writeScene(fullScene(), x), out, err));
    EXPECT_EQ(err, "baked scene is truncated or damaged");
}

TEST(Unbake, MeshSourceIsCutOrPaddedToTheMeshes) {
    HslScene s = fullScene();
    s.meshSource = {4};
    HslScene out;
    std::string err;
    ASSERT_TRUE(unbake(writeScene(s), out, err)) << err;
    EXPECT_EQ(out.meshSource, (std::vector<int32_t>{4, 0, 0}));
    s.meshSource = {1, 2, 3, 4, 5};
    ASSERT_TRUE(unbake(writeScene(s), out, err)) << err;
    EXPECT_EQ(out.meshSource, (std::vector<int32_t>{1, 2, 3}));
}

std::vector<uint8_t> header(uint32_t version, size_t size = 8) {
    std::vector<uint8_t> b = {'O', 'S', 'C', 'N'};
    bytes::put32(b, version);
    b.resize(size);
    return b;
}

TEST(Unbake, HeaderChecksLeaveTheSceneAsTheySay) {
    struct Case {
        const char* what;
        std::vector<uint8_t> data;
        const char* error;
        bool untouched;
    };
    const Case cases[] = {
        {"empty", {}, "not a baked scene", true},
        {"other magic", {'O', 'S', 'C', 'X', 13, 0, 0, 0}, "not a baked scene", true},
        {"magic alone", header(13, 4), "baked scene from a different Orvel Studio version", true},
        {"version 1", header(1), "baked scene from a different Orvel Studio version", true},
        {"version 14", header(14), "baked scene from a different Orvel Studio version", true},
        {"version 13, no body", header(kBakedSceneVersion), "baked scene is truncated or damaged",
         false},
        {"version 2, no body", header(2), "baked scene is truncated or damaged", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HslScene scene;
        scene.sources = {"kept"};
        std::string error;
        EXPECT_FALSE(unbakeScene(c.data.data(), c.data.size(), scene, error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(scene.sources.empty(), !c.untouched);
    }
}

}  // namespace
