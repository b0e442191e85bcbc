// Animated Clay homes end to end: APKs with tracks, clips and vertex animation, loaded and
// posed at their first frame.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <thread>
#include <vector>

#include "clay/loader_record.h"
#include "clay/tests/anim_writer.h"
#include "clay/tests/clay_fixture.h"
#include "clay/tests/model_writer.h"
#include "testing/env_guard.h"
#include "testing/test_files.h"

namespace {

using animw::add;
using animw::Bytes;
using animw::channel;
using animw::token;

// A one-node model whose quad's second UV set names VAT columns 0 .. 3.
Bytes model(const std::string& nodeName, float x = 0) {
    // The quad's base vertices stay as simple() makes them. Only the node's name and x offset and
    // each vertex's u1 differ, so vertex i reads column i of a VAT texture.
    modelw::Model m = modelw::simple();
    m.nodes[0].name = nodeName;
    m.nodes[0].t[0] = x;
    for (size_t i = 0; i < m.entries[0].attrs.size(); ++i) m.entries[0].attrs[i].u1 = float(i);
    return modelw::build(m);
}

// A name token comes before the channels that belong to it. The door has three frames at x = 5, 6
// and 7, so it starts at 5 and moves one unit a frame.
Bytes sceneTracks() {
    Bytes b = token("Door");
    add(b, channel("Translation", {5, 0, 0, 6, 0, 0, 7, 0, 0}));
    return animw::trackFile(b);
}

// The tint node gets two RGBA frames, opaque red and then green at alpha 0.5. Rock gets two 2x3 UV
// frames, the identity and then the same with u shifted by 0.5.
Bytes materialTracks(const std::string& tintNode) {
    Bytes b = token(tintNode);
    add(b, channel("MaterialTint", {1, 0, 0, 1, 0, 1, 0, 0.5f}));
    add(b, token("Rock"));
    add(b, channel("UVTransform", {1, 0, 0, 0, 1, 0, 1, 0, 0.5f, 0, 1, 0}));
    return animw::trackFile(b);
}

// The tests index meshes in the order of the models here: 0 tree, 1 rock, 2 door, 3 lamp. The
// lamp's node takes the tint's name because the track finds its mesh by that name.
claytest::Members composed(const std::string& tintNode = "Glow") {
    return {{"Geo/SM_Tree.fbx.opa", model("Tree")},
            {"Geo/Rock.fbx.opa", model("Rock", 3)},
            {"Geo/Door.fbx.opa", model("Door")},
            {"Geo/Lamp.fbx.opa", model(tintNode)},
            {"Anim/Scene.sanim.opa", sceneTracks()},
            {"Anim/Mats.mat.sanim.opa", materialTracks(tintNode)},
            {"Anim/T_Tree_vatdata.exr.opa", animw::vat(4, 3)},
            {"Anim/Rock_vatdata.exr.opa", animw::vat(4, 5)},
            {"Anim/walk.skel.opa", animw::skeleton(1031, {-1, 0})},
            {"Anim/walk.anim.opa", animw::clip({"Hip", "Leg"}, 6)}};
}

// The scene is an archive within an archive: the members are zipped first, and that zip becomes
// the single entry of the APK.
std::string writeApk(const testing_support::TempDir& dir, const claytest::Members& scene) {
    const std::string apk = (dir / "home.apk").string();
    testing_support::writeFile(apk, claytest::zipOf({{"assets/scene.zip", claytest::zipOf(scene)}}));
    return apk;
}

TEST(ClayAnimLoad, ComposedHomeLoadsPosedAtItsFirstFrame) {
    testing_support::TempDir dir("clay-anim");
    const std::string apk = writeApk(dir, composed());
    OpaLoader l;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(l.load(apk));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("loaded 2 VAT vertex-animations"), std::string::npos) << log;
    EXPECT_NE(log.find("loaded 1 skeletal anim clips (1 skeletons)"), std::string::npos) << log;
    EXPECT_TRUE(l.hasAnimation());
    ASSERT_EQ(l.meshes.size(), 4u);
    ASSERT_EQ(l.vatRecs.size(), 2u);
    // Records borrow their data from the loader's own map, so the check compares addresses. A
    // missing key would be inserted empty by [] and could not match.
    EXPECT_EQ(l.vatRecs[0].data, &l.vatData["tree"]);
    EXPECT_EQ(l.vatRecs[1].data, &l.vatData["rock"]);
    EXPECT_EQ(l.animRecs.size(), 1u);
    EXPECT_EQ(l.uvAnimRecs.size(), 1u);
    EXPECT_EQ(l.tintRecs.size(), 1u);
    // The largest count wins: 6 clip frames against 3 for the door and 2 in the material file.
    EXPECT_EQ(l.animMaxFrames, 6);  // the clip's frames

    // Vertex animation at frame 0: texel (0, c) = (0, c, c) added to the base vertex, the
    // rock moved by its node.
    const std::vector<float> quad = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0};
    // Vertex 2, for example, has c = 2 and base (1, 1, 0), so the tree shows it at (1, 3, 2).
    for (size_t k = 0; k < 4; ++k) {
        const float c = float(k);
        EXPECT_FLOAT_EQ(l.meshes[0].positions[3 * k], quad[3 * k]);
        EXPECT_FLOAT_EQ(l.meshes[0].positions[3 * k + 1], quad[3 * k + 1] + c);
        EXPECT_FLOAT_EQ(l.meshes[0].positions[3 * k + 2], c);
        EXPECT_FLOAT_EQ(l.meshes[1].positions[3 * k], quad[3 * k] + 3);
        // The door at its first translation frame.
        EXPECT_FLOAT_EQ(l.meshes[2].positions[3 * k], quad[3 * k] + 5);
    }
    EXPECT_EQ(l.meshes[1].uv0, (std::vector<float>{0, 1, 1, 1, 1, 0, 0, 0}));  // frame 0
    EXPECT_EQ(l.meshes[3].color[0], 1);
    EXPECT_EQ(l.meshes[3].color[1], 0);

    // Posing at 0 again changes nothing: the load left the pose at 0.
    const std::vector<MeshData> atLoad = l.meshes;
    // The revision counters are compared as well as the values, so rewriting a stream with equal
    // contents would also fail.
    l.animate(0);
    for (size_t i = 0; i < l.meshes.size(); ++i) {
        EXPECT_EQ(l.meshes[i].positions, atLoad[i].positions) << i;
        EXPECT_EQ(l.meshes[i].uv0, atLoad[i].uv0) << i;
        EXPECT_EQ(l.meshes[i].positionsRevision, atLoad[i].positionsRevision) << i;
    }

    // The player's part: exchange the list in, play, exchange back.
    std::vector<MeshData> scene = atLoad;
    // Records refer to meshes by index, so the list exchanged in must keep the loader's order.
    // atLoad stays a separate copy to compare against.
    std::swap(scene, l.meshes);
    l.playing = 1;
    l.animate(1.0f / 30);
    l.playing = 0;
    std::swap(scene, l.meshes);
    // Element 12 is the x translation: 6 at frame 1 less the 5 already in the vertices gives 1.
    EXPECT_NEAR(scene[2].animMatrix[12], 1, 1e-5f);  // the door moved one frame since t = 0
    EXPECT_EQ(scene[2].positions, atLoad[2].positions);
    // Two UV frames half a unit apart are no steady scroll: the atlas form shows frame 1.
    EXPECT_EQ(scene[1].uvTransform[2], 0.5f);
    EXPECT_EQ(scene[1].uv0, atLoad[1].uv0);
}

TEST(ClayAnimLoad, SingleModelFindsItsVertexAnimationByStem) {
    testing_support::TempDir dir("clay-anim-one");
    // The model and the texture have different prefixes, SM_ and T_, yet must meet under the key
    // "tree".
    const std::string apk = writeApk(
        dir, {{"Geo/SM_Tree.fbx.opa", model("Tree")}, {"T_Tree_vatdata.exr.opa", animw::vat(4, 3)}});
    OpaLoader l;
    l.verbose = 0;
    ASSERT_TRUE(l.load(apk));
    ASSERT_EQ(l.vatRecs.size(), 1u);
    EXPECT_EQ(l.vatRecs[0].data, &l.vatData["tree"]);
    EXPECT_TRUE(l.hasAnimation());
    EXPECT_FLOAT_EQ(l.meshes[0].positions[3 * 3 + 2], 3);  // vertex 3 at column 3, frame 0
}

// Printed names are remembered for the whole process, so this test uses a tint name that the other
// tests don't load. Otherwise an earlier load could already have used up the line.
TEST(ClayAnimLoad, TintDiagnosticsPrintEachNameOnceAcrossLoads) {
    testing_support::EnvGuard guard("QMB_TINTDBG");
    // Set before the threads start, as changing the environment while another thread reads it is a
    // race.
    setenv("QMB_TINTDBG", "1", 1);
    testing_support::TempDir dir("clay-anim-tint");
    const std::string apk = writeApk(dir, composed("Beacon2Threads"));
    testing::internal::CaptureStderr();
    // Each thread writes its own element, and both are read only after the joins, so no lock is
    // needed.
    bool ok[2] = {false, false};
    std::thread a([&] {
        OpaLoader l;
        l.verbose = 0;
        ok[0] = l.load(apk);
    });
    std::thread b([&] {
        OpaLoader l;
        l.verbose = 0;
        ok[1] = l.load(apk);
    });
    // Both threads must finish before the capture ends, or later output would be missing from the
    // log.
    a.join();
    b.join();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ok[0] && ok[1]);
    // With two frames, the samples at 0 and 25 fall on the first (alpha 1) and those from 50 on
    // fall on the second (alpha 0.5).
    const std::string line = "[TINTDBG] 'Beacon2Threads' nf=2 alpha[min=0.500 max=1.000]  "
                             "@0=1.000 @25=1.000 @50=0.500 @75=0.500 @100=0.500\n";
    size_t count = 0;
    // Searching for the whole line, newline included, also fails if the two threads' output is
    // mixed within it.
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
    EXPECT_EQ(count, 1u) << log;
}

}  // namespace
