// Clay node, UV and tint tracks and skeletal clips as the load reads them from a scene archive.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clay/loader_record.h"
#include "clay/tests/anim_writer.h"
#include "clay/tests/clay_fixture.h"

namespace {

using animw::add;
using animw::Bytes;
using animw::channel;
using animw::token;

// Runs the track stage over a scene archive of `members` and returns its log.
std::string loadTracks(OpaLoader& l, const claytest::Members& members) {
    const Bytes zip = claytest::zipOf(members);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(animw::overZip(zip, [&](zipio::Reader& zr) { l.loadTracks(zr); }));
    return testing::internal::GetCapturedStderr();
}

std::string loadClips(OpaLoader& l, const claytest::Members& members) {
    const Bytes zip = claytest::zipOf(members);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(animw::overZip(zip, [&](zipio::Reader& zr) { l.loadAnimClips(zr); }));
    return testing::internal::GetCapturedStderr();
}

TEST(ClayTracks, FrameRateEntries) {
    const struct {
        std::vector<float> rates;
        float expect;
    } cases[] = {
        {{0.25f}, 30}, {{480}, 30}, {{24}, 24}, {{480, 0.5f, 60}, 60}, {{}, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expect);
        Bytes body = token("Door");
        for (float r : c.rates) add(body, animw::frameRate(r));
        OpaLoader l;
        const std::string log = loadTracks(l, {{"Scene.sanim.opa", animw::trackFile(body)}});
        EXPECT_FLOAT_EQ(l.frameRate, c.expect);
        EXPECT_EQ(log.find("sanim FrameRate (from data) = 24.00") != std::string::npos,
                  c.expect == 24);
    }
}

TEST(ClayTracks, LastDistinctFramesAndTrimming) {
    // Rotation: 5 frames, the last 3 equal (lastDistinct 3). Translation of the same node:
    // the last 2 of 5 equal (lastDistinct 4). Both end with 4 frames.
    std::vector<float> rot = animw::ramp(3, 4);
    for (int k = 0; k < 2; ++k) rot.insert(rot.end(), rot.end() - 4, rot.end());
    std::vector<float> tr = animw::ramp(4, 3);
    tr.insert(tr.end(), tr.end() - 3, tr.end());
    Bytes body = token("Door");
    add(body, channel("Rotation", rot));
    add(body, channel("Translation", tr));
    // A node of rotations alone keeps 3 frames; one of a single frame keeps it, counted as 2.
    add(body, token("Lid"));
    add(body, channel("Rotation", rot));
    add(body, token("Flag"));
    add(body, channel("Scale", {1, 2, 3}));
    // Every frame equal from frame 1 on: 2 frames.
    add(body, token("Still"));
    add(body, channel("Scale", {0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1.000005f}));
    OpaLoader l;
    const std::string log = loadTracks(l, {{"Scene.sanim.opa", animw::trackFile(body)}});
    ASSERT_EQ(l.nodeTracks.size(), 4u);
    const OpaLoader::NodeTracks& door = l.nodeTracks["Door"];
    EXPECT_EQ(door.rotation.lastDistinct, 3);
    EXPECT_EQ(door.translation.lastDistinct, 4);
    EXPECT_EQ(door.rotation.frames, 4);
    EXPECT_EQ(door.translation.frames, 4);
    EXPECT_EQ(door.rotation.stride, 4);
    EXPECT_EQ(door.translation.stride, 3);
    EXPECT_EQ(door.rotation.values, rot);  // all frames kept as read
    EXPECT_EQ(door.scale.frames, 0);
    EXPECT_EQ(l.nodeTracks["Lid"].rotation.frames, 3);
    EXPECT_EQ(l.nodeTracks["Flag"].scale.frames, 1);
    EXPECT_EQ(l.nodeTracks["Still"].scale.lastDistinct, 2);
    EXPECT_EQ(l.nodeTracks["Still"].scale.frames, 2);
    EXPECT_EQ(l.animMaxFrames, 4);
    EXPECT_NE(log.find("sanim: 4 animated nodes, 0 UV tracks, maxFrames=4 (0.1s @30fps)"),
              std::string::npos)
        << log;

    OpaLoader one;
    Bytes single = token("Flag");
    add(single, channel("Scale", {1, 2, 3}));
    loadTracks(one, {{"Scene.sanim.opa", animw::trackFile(single)}});
    EXPECT_EQ(one.nodeTracks["Flag"].scale.frames, 1);
    EXPECT_EQ(one.animMaxFrames, 2);
}

TEST(ClayTracks, ChannelsThatDoNotFitAreReadOver) {
    // Before any name, wrong counts, and values past the end: nothing stored for them, and the
    // scan goes on to the good channel.
    Bytes body = channel("Translation", animw::ramp(2, 3));
    add(body, token("Arm"));
    add(body, channel("Rotation", animw::ramp(2, 4), 7));   // not a multiple of 4
    add(body, channel("Scale", {1, 2}));                    // below the stride
    add(body, token("Leg"));
    add(body, channel("Translation", animw::ramp(3, 3)));
    add(body, token("Tail"));
    add(body, channel("Translation", {1, 2, 3}, 0x40000000));  // 4 GB of values
    OpaLoader l;
    loadTracks(l, {{"Scene.sanim.opa", animw::trackFile(body)}});
    EXPECT_EQ(l.nodeTracks.count(""), 0u);
    EXPECT_EQ(l.nodeTracks.count("Arm"), 0u);
    EXPECT_EQ(l.nodeTracks.count("Tail"), 0u);
    ASSERT_EQ(l.nodeTracks.count("Leg"), 1u);
    EXPECT_EQ(l.nodeTracks["Leg"].translation.frames, 3);
    EXPECT_EQ(l.nodeTracks["Leg"].translation.values, animw::ramp(3, 3));
}

// A UV channel of 7 values whose value bytes hold the token "Hidden", followed by `next`.
Bytes sevenValuesThenNext(const Bytes& next) {
    Bytes b = token("Water");
    add(b, token("UVTransform"));
    animw::u32(b, 0);
    animw::u32(b, 1);
    animw::u32(b, 7);
    Bytes values = token("Hidden");
    values.resize(28, 0);
    add(b, values);
    add(b, next);
    return b;
}

TEST(ClayTracks, ResumingAfterARefusedUvChannel) {
    // In the scene file the scan resumes after the token, so "Hidden" names the next channel.
    OpaLoader scene;
    loadTracks(scene, {{"Scene.sanim.opa", animw::trackFile(sevenValuesThenNext(
                                               channel("Translation", animw::ramp(2, 3))))}});
    EXPECT_TRUE(scene.uvTracks.empty());
    EXPECT_EQ(scene.nodeTracks.count("Hidden"), 1u);
    EXPECT_EQ(scene.nodeTracks.count("Water"), 0u);
    // In a material file it resumes after the values, so the tint stays with "Water".
    OpaLoader mat;
    loadTracks(mat, {{"M/Water.mat.sanim.opa",
                      animw::trackFile(sevenValuesThenNext(channel("MaterialTint", animw::ramp(2, 4))))}});
    EXPECT_TRUE(mat.uvTracks.empty());
    EXPECT_EQ(mat.tintTracks.count("Water"), 1u);
    EXPECT_EQ(mat.tintTracks.count("Hidden"), 0u);
}

TEST(ClayTracks, MaterialTrackFiles) {
    // Channel names of the scene file are node names here; the later file wins.
    Bytes first = token("Translation");
    add(first, channel("MaterialTint", animw::ramp(3, 4)));
    add(first, token("Screen"));
    add(first, channel("UVTransform", animw::ramp(2, 6)));
    add(first, channel("Rotation", {1, 2, 3, 4}));  // a name, not a channel
    add(first, channel("MaterialTint", {1, 1, 1}));   // N = 3: passed over
    Bytes second = token("Screen");
    add(second, channel("UVTransform", animw::ramp(9, 6, 5)));
    // The scene file's UV channel and its node track are read too; only material files make
    // tints.
    Bytes sceneBody = token("Sky");
    add(sceneBody, channel("UVTransform", animw::ramp(4, 6)));
    add(sceneBody, channel("MaterialTint", animw::ramp(2, 4)));
    OpaLoader l;
    const std::string log = loadTracks(l, {{"a/One.mat.sanim.opa", animw::trackFile(first)},
                                           {"Scene.sanim.opa", animw::trackFile(sceneBody)},
                                           {"b/Two.mat.sanim.opa", animw::trackFile(second)},
                                           {"Late.sanim.opa", animw::trackFile(token("X"))}});
    ASSERT_EQ(l.tintTracks.count("Translation"), 1u);
    EXPECT_EQ(l.tintTracks["Translation"].frames, 3);
    EXPECT_EQ(l.tintTracks.count("Rotation"), 0u);
    EXPECT_EQ(l.tintTracks.count("Sky"), 0u);
    ASSERT_EQ(l.uvTracks.count("Screen"), 1u);
    EXPECT_EQ(l.uvTracks["Screen"].frames, 9);
    EXPECT_EQ(l.uvTracks["Screen"].values, animw::ramp(9, 6, 5));
    EXPECT_EQ(l.uvTracks["Screen"].scrollState, -1);
    EXPECT_EQ(l.uvTracks["Sky"].frames, 4);
    EXPECT_EQ(l.animMaxFrames, 9);
    EXPECT_NE(log.find("mat.sanim: 2 UV-animated meshes (from 2 files)"), std::string::npos) << log;
}

TEST(ClayTracks, DamagedTrackFilesChangeNothing) {
    Bytes named = token("Door");
    add(named, channel("Translation", animw::ramp(3, 3)));
    Bytes notOpaa = animw::trackFile(named);
    notOpaa[0] = 'X';
    Bytes shortFile = animw::trackFile(named);
    shortFile.resize(51);
    for (const Bytes& f : {notOpaa, shortFile, Bytes()}) {
        OpaLoader l;
        loadTracks(l, {{"Scene.sanim.opa", f}, {"x.mat.sanim.opa", f}});
        EXPECT_TRUE(l.nodeTracks.empty());
        EXPECT_TRUE(l.tintTracks.empty());
        EXPECT_EQ(l.animMaxFrames, 0);
    }
}

TEST(ClayClips, SkeletonsAndClips) {
    const std::vector<std::string> bones = {"Hip", "Spine", "Head"};
    OpaLoader l;
    const std::string log = loadClips(
        l, {{"rigs/Walk.skel.opa", animw::skeleton(1031, {-1, 0, 1})},
            {"rigs/run.skel.opa", animw::skeleton(1032, {-1, 0})},   // 4 bytes after the version
            {"rigs/idle.skel.opa", animw::skeleton(1033, {-1, 0, 0})},
            {"rigs/bad.skel.opa", animw::skeleton(1030, {-1, 0}, 3)},      // J != P
            {"rigs/cut.skel.opa", animw::skeleton(1030, {-1, 0}, -1, 1)},  // binds short
            {"anims/walk.anim.opa", animw::clip(bones, 4)},
            {"anims/Run.anim.opa", animw::clip(bones, 2, true)},  // skeleton of 2 joints
            {"anims/idle.anim.opa", animw::clip({"Hip", "Tail", "Head"}, 3, true)},
            {"anims/one.anim.opa", animw::clip(bones, 1)},
            {"anims/x.sanim.anim.opa", animw::clip(bones, 3)}});
    EXPECT_EQ(l.skeletons.size(), 3u);
    EXPECT_EQ(l.skeletons["walk"], (std::vector<int32_t>{-1, 0, 1}));
    EXPECT_EQ(l.skeletons["run"], (std::vector<int32_t>{-1, 0}));
    EXPECT_EQ(l.skeletons.count("bad"), 0u);
    EXPECT_EQ(l.skeletons.count("cut"), 0u);
    ASSERT_EQ(l.clips.size(), 3u);  // the one-frame clip and the ".sanim." one dropped
    const OpaLoader::AnimClip& walk = l.clips[0];
    EXPECT_EQ(walk.boneNames, bones);
    EXPECT_EQ(walk.bones, 3);
    EXPECT_EQ(walk.frames, 4);
    EXPECT_EQ(walk.parents, (std::vector<int32_t>{-1, 0, 1}));
    ASSERT_EQ(walk.matrices.size(), 4u * 3 * 16);
    EXPECT_EQ(walk.matrices[(2 * 3 + 1) * 16 + 12], 201);  // frame 2, bone 1
    EXPECT_TRUE(l.clips[1].parents.empty());                // 2 joints for 3 bones
    EXPECT_EQ(l.clips[2].parents, (std::vector<int32_t>{-1, 0, 0}));
    // Bones of the same name point to the later clip.
    EXPECT_EQ(l.clipBones["Hip"].clip, 2);
    EXPECT_EQ(l.clipBones["Spine"].clip, 1);
    EXPECT_EQ(l.clipBones["Spine"].bone, 1);
    EXPECT_EQ(l.clipBones["Tail"].bone, 1);
    EXPECT_EQ(l.animMaxFrames, 4);
    EXPECT_NE(log.find("loaded 3 skeletal anim clips (3 skeletons)"), std::string::npos) << log;
}

TEST(ClayClips, HostileCounts) {
    const std::vector<std::string> bones = {"A", "B"};
    const uint32_t all = 3 * 2 * 16;
    const struct {
        const char* name;
        Bytes file;
    } clips[] = {
        {"floats past the end", animw::clip(bones, 3, false, -1, all - 1)},
        {"N near 2^32", animw::clip(bones, 3, false, 0xFFFFFFE0)},
        {"N not a multiple", animw::clip(bones, 3, false, all + 16)},
        {"N zero", animw::clip(bones, 3, false, 0)},
        {"bone count near 2^32", animw::clip(bones, 3, false, -1, -1, 0xFFFFFFFF)},
        {"bone count 0", animw::clip({}, 3)},
        {"bone names short", animw::clip(bones, 3, false, -1, -1, 3)},
    };
    for (const auto& c : clips) {
        SCOPED_TRACE(c.name);
        OpaLoader::AnimClip clip;
        EXPECT_FALSE(OpaLoader::readClip(c.file.data(), c.file.size(), clip));
    }
    // Without its "Transform" string.
    Bytes noTransform = animw::clip(bones, 3);
    for (size_t i = 0; i + 9 <= noTransform.size(); ++i)
        if (std::memcmp(&noTransform[i], "Transform", 9) == 0) noTransform[i] = 't';
    OpaLoader::AnimClip clip;
    EXPECT_FALSE(OpaLoader::readClip(noTransform.data(), noTransform.size(), clip));

    // Skeleton counts near 2^32: skipped records, names, parents, joints.
    auto patched = [](uint32_t version, size_t word, uint32_t value) {
        Bytes s = animw::skeleton(version, {-1, 0});
        const size_t at = 48 + 4 + (version > 1031 ? 4 : 0) + word;
        for (int i = 0; i < 4; ++i) s[at + size_t(i)] = uint8_t(value >> (8 * i));
        return s;
    };
    const size_t namesAt = 4 + 16, parentsAt = namesAt + 4 + 2 * 6;
    for (const Bytes& s : {patched(1031, 0, 0xFFFFFFFF), patched(1032, namesAt, 0xFFFFFFFF),
                           patched(1031, parentsAt, 0xFFFFFFFF),
                           patched(1031, parentsAt + 4 + 8, 0x80000000),
                           animw::skeleton(1031, {})}) {
        std::vector<int32_t> parents = {5};
        EXPECT_FALSE(OpaLoader::readSkeleton(s.data(), s.size(), parents));
        EXPECT_EQ(parents, std::vector<int32_t>{5});
    }
    std::vector<int32_t> parents;
    const Bytes good = animw::skeleton(1031, {-1, 0});
    EXPECT_TRUE(OpaLoader::readSkeleton(good.data(), good.size(), parents));
}

}  // namespace
