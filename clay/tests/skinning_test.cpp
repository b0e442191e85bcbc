// Clay skinning: clip poses, CPU posing of skin records (serial and pooled), the GPU form's
// palette and bounds, and the move of eligible skins to the GPU.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "clay/loader_record.h"
#include "clay/node_math.h"

namespace {

using Mat4 = OpaLoader::Mat4;
using claymath::kIdentity;

Mat4 translate(float x, float y, float z) {
    // Entries 12 to 14 hold the translation, as the skinning code expects of clip matrices and
    // inverse binds.
    Mat4 m = kIdentity;
    m[12] = x, m[13] = y, m[14] = z;
    return m;
}

Mat4 rotateZ(float a, float tx = 0) {
    Mat4 m = kIdentity;
    // Entries 0 and 1 are where the x axis lands, so a positive angle turns x towards y. The shift
    // tx applies after the turn.
    m[0] = std::cos(a), m[1] = std::sin(a), m[4] = -std::sin(a), m[5] = std::cos(a);
    m[12] = tx;
    return m;
}

// A clip of frames x bones matrices from `at(frame, bone)`.
template <class F>
OpaLoader::AnimClip clipOf(int bones, int frames, std::vector<int32_t> parents, F at) {
    // The parents are taken as given and not matched to the bone count, which lets a test build a
    // clip whose parent list is too short.
    OpaLoader::AnimClip c;
    c.bones = bones;
    c.frames = frames;
    c.parents = std::move(parents);
    for (int b = 0; b < bones; ++b) c.boneNames.push_back("b" + std::to_string(b));
    // Matrices are stored frame by frame, then bone by bone: bone b of frame f starts at (f *
    // bones + b) * 16, so frame 1 of a two-bone clip starts at float 32.
    for (int f = 0; f < frames; ++f)
        for (int b = 0; b < bones; ++b) {
            const Mat4 m = at(f, b);
            c.matrices.insert(c.matrices.end(), m.begin(), m.end());
        }
    return c;
}

// One mesh of `positions`, one record on clip 0 with identity inverse binds.
OpaLoader loaderOf(OpaLoader::AnimClip clip, std::vector<float> positions,
                   std::vector<int32_t> joints, std::vector<float> weights, int32_t jointCount) {
    OpaLoader l;
    l.verbose = 0;
    l.animMaxFrames = clip.frames;
    l.clips.push_back(std::move(clip));
    MeshData m;
    m.positions = positions;
    m.vertexCount = uint32_t(positions.size() / 3);
    l.meshes.push_back(m);
    OpaLoader::SkinRec r;
    r.mesh = 0;
    r.clip = 0;
    r.jointCount = jointCount;
    // The record's bind positions equal the mesh's own vertices, so a mesh left in its bind pose
    // and one never posed look the same. Tests that must tell them apart change the mesh
    // afterwards.
    r.bindPositions = positions;
    r.jointIndices = std::move(joints);
    r.weights = std::move(weights);
    for (int32_t j = 0; j < jointCount; ++j) {
        // Joint j follows bone j, even when jointCount exceeds the clip's bones; the joints past
        // the last bone then pose as identity.
        r.jointBones.push_back(j);
        r.inverseBind.insert(r.inverseBind.end(), kIdentity.begin(), kIdentity.end());
    }
    l.skinRecs.push_back(r);
    return l;
}

// Two bones: bone 0 moves +x by its frame, bone 1 moves +y by 10 times its frame.
OpaLoader::AnimClip movingClip() {
    // Frame 0 is the identity for both bones. At frame 1 they move along different axes by
    // different amounts, so a posed vertex shows how much of each bone it took.
    return clipOf(2, 2, {-1, -1}, [](int f, int b) {
        return b == 0 ? translate(float(f), 0, 0) : translate(0, 10.0f * float(f), 0);
    });
}

TEST(ClaySkinning, ClipPosesFollowParentsThatComeFirst) {
    // Parents: none, bone 0, itself (>= j: a root), bone 1, -1.
    OpaLoader l;
    // At one frame a second, times in seconds read directly as frame numbers.
    l.frameRate = 1;
    l.clips.push_back(clipOf(5, 2, {-1, 0, 2, 1, -1}, [](int f, int b) {
        // Local translations are (b + 1, 4f), so halfway between the two frames each bone has y =
        // 2 before its parent is applied.
        return translate(float(b + 1), float(f) * 4, 0);
    }));
    l.clips.push_back(clipOf(2, 0, {-1, 0}, [](int, int) { return kIdentity; }));  // no frames
    l.clips.push_back(clipOf(3, 2, {-1, 0}, [](int, int) { return kIdentity; }));  // short parents
    l.poseClips(0.5f);  // halfway between frames 0 and 1
    // An unusable clip still gets an entry, an empty one, so that poses keep the same indices as
    // clips.
    ASSERT_EQ(l.clipPoses.size(), 3u);
    EXPECT_TRUE(l.clipPoses[1].empty());
    EXPECT_TRUE(l.clipPoses[2].empty());
    const std::vector<float>& p = l.clipPoses[0];
    ASSERT_EQ(p.size(), 5u * 16);
    // Bone 1 is its own (2, 2) plus bone 0's (1, 2), giving (3, 4). Bone 3 adds (4, 2) to that for
    // (7, 6). Bone 2 names itself as parent and so stays at its own (3, 2).
    const float want[5][2] = {{1, 2}, {3, 4}, {3, 2}, {7, 6}, {5, 2}};
    for (int b = 0; b < 5; ++b) {
        EXPECT_FLOAT_EQ(p[size_t(b) * 16 + 12], want[b][0]) << b;
        EXPECT_FLOAT_EQ(p[size_t(b) * 16 + 13], want[b][1]) << b;
    }
}

TEST(ClaySkinning, WeightsBlendDivideOrKeepTheBindPosition) {
    const float inf = INFINITY, nan = NAN;
    struct Case {
        const char* what;
        float w0, w1;
        // The vertex starts at (1, 0). With weights 0.25 and 0.75 it moves by 0.25 in x and 7.5 in
        // y. Sums of 1.0005 are not divided, hence 1.0005 + 0.5 = 1.5005 in x.
        float x, y;  // the posed vertex at frame 1: bone 0 adds (1, 0), bone 1 adds (0, 10)
    } cases[] = {
        {"0.5 and 0.5", 0.5f, 0.5f, 1.5f, 5},
        {"0.4 and 0.4 divided by 0.8", 0.4f, 0.4f, 1.5f, 5},
        {"0.25 and 0.75", 0.25f, 0.75f, 1.25f, 7.5f},
        {"sum within 0.1% of 1 taken as it is", 0.5f, 0.5005f, 1.5005f, 5.005f},
        {"below 1e-4: bind position", 0.00005f, 0.00004f, 1, 0},
        {"an infinite weight is unusable", inf, 1, 1, 10},
        {"a NaN weight is unusable", nan, 0.5f, 1, 10},
        {"negative weights are unusable", -1, 0, 1, 0},
    };
    for (const Case& c : cases) {
        // An unusable weight is dropped by itself and the rest are divided by their own sum: NaN
        // with 0.5 leaves bone 1 at full weight, giving (1, 10). With -1 and 0 nothing is left, so
        // the bind position stays.
        OpaLoader l = loaderOf(movingClip(), {1, 0, 0}, {0, 1, 0, 0}, {c.w0, c.w1, 0, 0}, 2);
        l.frameRate = 1;
        l.animate(1.0f);  // frame 1 unblended
        const std::vector<float>& p = l.meshes[0].positions;
        EXPECT_NEAR(p[0], c.x, 1e-5f) << c.what;
        EXPECT_NEAR(p[1], c.y, 1e-5f) << c.what;
        EXPECT_EQ(p[2], 0.0f) << c.what;
    }
}

TEST(ClaySkinning, MissingBonesAndShortInverseBindsGiveIdentity) {
    struct Case {
        const char* what;
        void (*change)(OpaLoader::SkinRec&);
    } cases[] = {
        {"joint without a bone", [](OpaLoader::SkinRec& r) { r.jointBones[0] = -1; }},
        {"bone past the clip", [](OpaLoader::SkinRec& r) { r.jointBones[0] = 2; }},
        {"jointBones too short", [](OpaLoader::SkinRec& r) { r.jointBones.clear(); }},
        {"inverse binds too short", [](OpaLoader::SkinRec& r) { r.inverseBind.resize(15); }},
    };
    for (const Case& c : cases) {
        // The vertex hangs on joint 0 alone, the joint the first three changes damage. Unchanged,
        // it would move to (2, 2, 3) at frame 1, so (1, 2, 3) shows that an identity matrix was
        // used.
        OpaLoader l = loaderOf(movingClip(), {1, 2, 3}, {0, 0, 0, 0}, {1, 0, 0, 0}, 2);
        l.frameRate = 1;
        c.change(l.skinRecs[0]);
        l.animate(1);
        EXPECT_EQ(l.meshes[0].positions, (std::vector<float>{1, 2, 3})) << c.what;
    }
    // The inverse bind applies before the pose: bone 0 at x + 1 with an inverse bind of -5.
    OpaLoader l = loaderOf(movingClip(), {1, 2, 3}, {0, 0, 0, 0}, {1, 0, 0, 0}, 2);
    l.frameRate = 1;
    const Mat4 inv = translate(-5, 0, 0);
    // Only joint 0's 16 floats are replaced. The vertex ends at x = 1 - 5 + 1 = -3.
    std::copy(inv.begin(), inv.end(), l.skinRecs[0].inverseBind.begin());
    l.animate(1);
    EXPECT_EQ(l.meshes[0].positions, (std::vector<float>{-3, 2, 3}));
}

TEST(ClaySkinning, UnusableClipsLeaveTheMeshAlone) {
    // No clip, the first index past the single clip, and one further out.
    for (int32_t clip : {-1, 1, 7}) {
        OpaLoader l = loaderOf(movingClip(), {1, 2, 3}, {0, 0, 0, 0}, {1, 0, 0, 0}, 2);
        l.frameRate = 1;
        l.skinRecs[0].clip = clip;
        // These values differ from the bind positions, so even writing the bind pose back would be
        // noticed.
        l.meshes[0].positions = {9, 9, 9};
        l.animate(1);
        EXPECT_EQ(l.meshes[0].positions, (std::vector<float>{9, 9, 9})) << clip;
        EXPECT_EQ(l.meshes[0].positionsRevision, 0u) << clip;
    }
}

TEST(ClaySkinning, RecordsSharingAMeshRunInOrderTheLaterWinning) {
    OpaLoader l = loaderOf(movingClip(), {1, 0, 0}, {0, 0, 0, 0}, {1, 0, 0, 0}, 2);
    l.frameRate = 1;
    OpaLoader::SkinRec second = l.skinRecs[0];
    // The second record puts the same vertex on bone 1 instead of bone 0.
    second.jointIndices = {1, 0, 0, 0};
    l.skinRecs.push_back(second);
    l.animate(1);
    // Two records write one mesh, so animate settles on serial posing; running them at the same
    // time would leave the winner to chance.
    EXPECT_EQ(l.skinSerial, 1);
    // Each record starts from its bind positions and not from the previous result. Added together,
    // the two would give x = 2 instead of 1.
    EXPECT_EQ(l.meshes[0].positions, (std::vector<float>{1, 10, 0}));
}

// Skins over a 12-bone chain with random weights: 24 of 3,000 vertices, or one of each count
// in `counts`.
OpaLoader crowd(uint32_t seed, const std::vector<int>& counts = {}) {
    // The data depends only on the seed and the counts, so two calls with equal arguments build
    // equal loaders that can be compared byte for byte.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1, 1);
    OpaLoader l;
    l.verbose = 0;
    l.animMaxFrames = 8;
    l.clips.push_back(clipOf(12, 8, {-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, [&](int f, int b) {
        return rotateZ(0.1f * float(f) + 0.05f * float(b), 0.5f);
    }));
    const int records = counts.empty() ? 24 : int(counts.size());
    for (int s = 0; s < records; ++s) {
        const int vertices = counts.empty() ? 3000 : counts[size_t(s)];
        MeshData m;
        OpaLoader::SkinRec r;
        // Each record has a mesh of its own, which leaves pooled posing open to animate.
        r.mesh = uint64_t(s);
        r.clip = 0;
        r.jointCount = 12;
        for (int v = 0; v < vertices; ++v) {
            for (int k = 0; k < 3; ++k) r.bindPositions.push_back(u(rng) * 3);
            for (int k = 0; k < 4; ++k) {
                r.jointIndices.push_back(int32_t(rng() % 13));  // 12 is past the joints
                // Weights run from -0.7 to 1.3, so the negative, unusable ones are covered along
                // with sums that need dividing.
                r.weights.push_back(u(rng) + 0.3f);
            }
        }
        for (int j = 0; j < 12; ++j) {
            r.jointBones.push_back(j);
            const Mat4 inv = translate(-0.5f * float(j), 0, 0);
            r.inverseBind.insert(r.inverseBind.end(), inv.begin(), inv.end());
        }
        m.positions = r.bindPositions;
        m.vertexCount = uint32_t(vertices);
        l.meshes.push_back(m);
        l.skinRecs.push_back(r);
    }
    return l;
}

TEST(ClaySkinning, PooledAndSerialPosingGiveTheSameBytes) {
    // Equal records, and records around the pooled form's runs of vertices (none, one, a
    // run less one, a run, a run and one, many runs).
    const std::vector<int> counts[] = {{}, {0, 1, 2047, 2048, 2049, 4097, 3, 20000, 0, 2}};
    for (const std::vector<int>& c : counts) {
        OpaLoader pooled = crowd(7, c), serial = crowd(7, c);
        // Setting 1 beforehand keeps this loader serial. The other is left at its starting value,
        // and the check for 0 below confirms that it really took the pooled path.
        serial.skinSerial = 1;
        // The same pose twice: the second call changes nothing, so no revision moves.
        for (float t : {0.0f, 0.13f, 0.13f, 0.61f, 5.2f}) {
            // At the default 30 frames a second, 0.13 s is frame 3.9, a blend of two frames, and
            // 5.2 s is frame 156, far past this 8-frame clip.
            pooled.animate(t);
            serial.animate(t);
            EXPECT_EQ(pooled.skinSerial, 0);
            for (size_t m = 0; m < pooled.meshes.size(); ++m) {
                const auto& a = pooled.meshes[m].positions;
                const auto& b = serial.meshes[m].positions;
                ASSERT_EQ(a.size(), b.size());
                // The comparison is bitwise, so pooled posing must do the same float operations in
                // the same order, not merely come close. Empty meshes are let through first
                // because their data pointers may be null.
                EXPECT_TRUE(a.empty() || std::memcmp(a.data(), b.data(), a.size() * 4) == 0)
                    << m << " at " << t;
                EXPECT_EQ(pooled.meshes[m].positionsRevision, serial.meshes[m].positionsRevision);
            }
        }
    }
}

TEST(ClaySkinning, PrepareGpuSkinSkipsIneligibleMeshes) {
    struct Case {
        const char* what;
        void (*change)(OpaLoader&);
    } cases[] = {
        {"257 joints",
         [](OpaLoader& l) {
             // One more than the 256 joints that the last part of this test still accepts.
             l.skinRecs[0].jointCount = 257;
             l.skinRecs[0].jointBones.resize(257, -1);
         }},
        {"two records on the mesh", [](OpaLoader& l) { l.skinRecs.push_back(l.skinRecs[0]); }},
        {"node-animated", [](OpaLoader& l) { l.animRecs.push_back({}); }},
        {"vertex-animated", [](OpaLoader& l) { l.vatRecs.push_back({}); }},
        {"positions differ", [](OpaLoader& l) { l.meshes[0].positions.push_back(0); }},
        {"vertex count differs", [](OpaLoader& l) { l.meshes[0].vertexCount = 3; }},
        {"short weights", [](OpaLoader& l) { l.skinRecs[0].weights.pop_back(); }},
        {"mesh past the list", [](OpaLoader& l) { l.skinRecs[0].mesh = 1; }},
    };
    for (const Case& c : cases) {
        // Unchanged, this two-vertex loader is eligible, so each refusal comes from the one change
        // applied to it.
        OpaLoader l = loaderOf(movingClip(), {1, 0, 0, 2, 0, 0}, {0, 1, 0, 0, 1, 0, 0, 0},
                               {0.5f, 0.5f, 0, 0, 1, 0, 0, 0}, 2);
        c.change(l);
        l.prepareGpuSkin();
        EXPECT_TRUE(l.meshes[0].bindPositions.empty()) << c.what;
        EXPECT_TRUE(l.meshes[0].jointWeights.empty()) << c.what;
        // The flag has to stay clear on every record, including the added duplicate: a record
        // marked for the GPU on a mesh without GPU data could not be posed there.
        for (const OpaLoader::SkinRec& r : l.skinRecs) EXPECT_FALSE(r.gpu) << c.what;
    }
    // Exactly 256 joints are allowed, although the clip has only two bones; joints without a bone
    // do not make a skin ineligible.
    OpaLoader l = loaderOf(movingClip(), {1, 0, 0, 2, 0, 0}, {0, 1, 0, 0, 1, 0, 0, 0},
                           {0.5f, 0.5f, 0, 0, 1, 0, 0, 0}, 256);
    l.prepareGpuSkin();
    EXPECT_TRUE(l.skinRecs[0].gpu);
    EXPECT_EQ(l.meshes[0].bindPositions, l.skinRecs[0].bindPositions);
}

TEST(ClaySkinning, WeightBytesSumTo255) {
    const float inf = INFINITY;
    struct Case {
        // The bytes are differences of the running sum times 255, rounded down. Four weights of
        // 0.25 reach 63.75, 127.5, 191.25 and 255, so the bytes are 63, 64, 64 and 64, and no
        // rounding error is left over.
        std::vector<float> w;
        std::vector<int32_t> j;
        std::vector<uint8_t> bytes, joints;
    } cases[] = {
        {{1, 1, 1, 0}, {0, 1, 2, 0}, {85, 85, 85, 0}, {0, 1, 2, 0}},
        {{0.5f, 0.5f, 0, 0}, {0, 1, 0, 0}, {127, 128, 0, 0}, {0, 1, 0, 0}},
        {{0.25f, 0.25f, 0.25f, 0.25f}, {2, 1, 0, 1}, {63, 64, 64, 64}, {2, 1, 0, 1}},
        {{inf, 1, 0, 0}, {0, 1, 0, 0}, {0, 255, 0, 0}, {0, 1, 0, 0}},
        {{1, 0.5f, 0, 0}, {3, 1, 0, 0}, {0, 255, 0, 0}, {0, 1, 0, 0}},  // joint 3 is past J
        {{0, 0, 0, 0}, {1, 1, 1, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        // The joint limit is the record's count of 3, not the clip's two bones: joint 2 keeps its
        // weight while joint 3 loses it. An influence that is dropped also has its joint index set
        // to 0, as the last two rows show.
        OpaLoader l = loaderOf(movingClip(), {4, 5, 6}, c.j, c.w, 3);
        l.prepareGpuSkin();
        ASSERT_TRUE(l.skinRecs[0].gpu);
        EXPECT_EQ(l.meshes[0].jointWeights, c.bytes) << c.w[0] << " " << c.w[1];
        EXPECT_EQ(l.meshes[0].jointIndices, c.joints) << c.w[0] << " " << c.w[1];
    }
    // Random usable weights always sum to exactly 255.
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(0, 2);
    OpaLoader l = loaderOf(movingClip(), {}, {}, {}, 2);
    // This reference stays valid only while skinRecs does not grow; the loop below extends the
    // record's own arrays.
    OpaLoader::SkinRec& r = l.skinRecs[0];
    for (int v = 0; v < 5000; ++v) {
        r.bindPositions.insert(r.bindPositions.end(), {0, 0, 0});
        for (int k = 0; k < 4; ++k) {
            r.weights.push_back(rng() % 3 ? u(rng) : 0.0f);
            r.jointIndices.push_back(int32_t(rng() % 2));
        }
        // About a third of the weights are zero, so all four could be. The first is then raised to
        // 1e-3, above the 1e-4 limit, because a vertex without usable weights gets four zero bytes
        // instead of a sum of 255.
        if (r.weights[r.weights.size() - 4] == 0) r.weights[r.weights.size() - 4] = 1e-3f;
    }
    // The mesh must match the record in position length and vertex count, or prepareGpuSkin would
    // skip it.
    l.meshes[0].positions = r.bindPositions;
    l.meshes[0].vertexCount = 5000;
    l.prepareGpuSkin();
    const std::vector<uint8_t>& b = l.meshes[0].jointWeights;
    ASSERT_EQ(b.size(), 20000u);
    for (size_t v = 0; v < 5000; ++v)
        ASSERT_EQ(b[4 * v] + b[4 * v + 1] + b[4 * v + 2] + b[4 * v + 3], 255) << v;
}

TEST(ClaySkinning, PrepareGpuSkinLogsWhatMoved) {
    OpaLoader l = loaderOf(movingClip(), {1, 0, 0}, {0, 0, 0, 0}, {1, 0, 0, 0}, 2);
    OpaLoader::SkinRec other = l.skinRecs[0];
    other.mesh = 1;
    // Over the joint limit, so this second skin stays on the CPU and the log counts one of two.
    other.jointCount = 300;
    l.skinRecs.push_back(other);
    l.meshes.push_back(l.meshes[0]);
    // loaderOf turns logging off, so it has to be turned on again before the output is captured.
    l.verbose = 1;
    ::testing::internal::CaptureStderr();
    l.prepareGpuSkin();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, "[OPA] GPU skinning: 1 of 2 skinned meshes\n");
    // Nothing moved: no line.
    OpaLoader none = loaderOf(movingClip(), {1, 0, 0}, {0, 0, 0, 0}, {1, 0, 0, 0}, 300);
    none.verbose = 1;
    ::testing::internal::CaptureStderr();
    none.prepareGpuSkin();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(ClaySkinning, AnUnchangedPaletteKeepsItsRevision) {
    OpaLoader l = loaderOf(movingClip(), {1, 0, 0, 2, 0, 0}, {0, 0, 0, 0, 1, 0, 0, 0},
                           {1, 0, 0, 0, 1, 0, 0, 0}, 2);
    l.frameRate = 1;
    // Poses the vertices at frame 0 before the move, since the GPU form no longer updates them.
    l.animate(0);
    l.prepareGpuSkin();
    const std::vector<float> atLoad = l.meshes[0].positions;
    // The GPU form is used only while playing is set; prepareGpuSkin alone does not switch to it.
    l.playing = 1;
    l.animate(1);
    EXPECT_EQ(l.meshes[0].animBoundsRevision, 1u);
    // Two joints of 16 floats each.
    EXPECT_EQ(l.meshes[0].jointMatrices.size(), 32u);
    EXPECT_EQ(l.meshes[0].positions, atLoad);  // the GPU form leaves the vertices
    EXPECT_EQ(l.meshes[0].animBoundsMin[0], 2.0f);  // vertex 0 on bone 0: x 1 + 1
    EXPECT_EQ(l.meshes[0].animBoundsMax[1], 10.0f);  // vertex 1 on bone 1: y 0 + 10
    // The same time gives the same palette, so the revision must not move. At 0.5 below the
    // matrices differ and it goes up by one.
    l.animate(1);
    EXPECT_EQ(l.meshes[0].animBoundsRevision, 1u);
    l.animate(0.5f);
    EXPECT_EQ(l.meshes[0].animBoundsRevision, 2u);
    // Without the player the CPU form poses the vertices again.
    l.playing = 0;
    l.animate(1);
    // Vertex 0 follows bone 0 from x 1 to 2, and vertex 1 follows bone 1 from y 0 to 10. The
    // record kept its CPU data through the move, so this still works.
    EXPECT_EQ(l.meshes[0].positions, (std::vector<float>{2, 0, 0, 2, 10, 0}));
}

TEST(ClaySkinning, CpuPosesLieInsideTheGpuBounds) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(0, 1);
    for (uint32_t seed = 1; seed <= 6; ++seed) {
        OpaLoader gpu = crowd(seed);
        // Replaces the regular chain with random turns, shifts and uneven scale, so the bounds are
        // tested on poses that stretch the mesh and not only on rigid ones.
        gpu.clips[0] = clipOf(12, 5, {-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, [&](int, int b) {
            Mat4 m = rotateZ(u(rng) * 6, u(rng));
            m[13] = u(rng) - 0.5f;
            m[0] *= 1 + u(rng);  // some scale as well
            (void)b;
            return m;
        });
        // Records and meshes are cut to the same count because record s refers to mesh s.
        gpu.skinRecs.resize(3);
        gpu.meshes.resize(3);
        gpu.animate(0);
        gpu.prepareGpuSkin();
        // Copied after the move and before playing is set, so both hold the same skins, but the
        // copy goes on posing its vertices on the CPU.
        OpaLoader cpu = gpu;
        gpu.playing = 1;
        for (int k = 0; k < 4; ++k) {
            const float t = u(rng) * 10;
            gpu.animate(t);
            cpu.animate(t);
            for (size_t m = 0; m < gpu.meshes.size(); ++m) {
                const MeshData& g = gpu.meshes[m];
                const std::vector<float>& p = cpu.meshes[m].positions;
                for (size_t v = 0; v < p.size(); v += 3)
                    for (int c = 0; c < 3; ++c) {
                        // The CPU form keeps sums within 0.1% of 1 undivided.
                        const float slack = 0.0011f * (std::fabs(p[v + size_t(c)]) + 1);
                        // The slack grows with the coordinate: at 9 it is 0.0011 * 10 = 0.011.
                        ASSERT_GE(p[v + size_t(c)], g.animBoundsMin[c] - slack) << seed << t;
                        ASSERT_LE(p[v + size_t(c)], g.animBoundsMax[c] + slack) << seed << t;
                    }
            }
        }
    }
}

}  // namespace
