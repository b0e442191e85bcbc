/*
 * Checks readProbeAmbient and scanSceneZip against files built in memory. Small FlatBuffers are
 * written with fbw and probew, a few are damaged at chosen byte offsets, and the scan tests pack
 * them into a scene archive inside an APK under a temporary folder. What the scan stores is then
 * read from HslScene, and the reasons for skipped shaders from captured stderr. One scene is
 * passed through two scans in a row, because results are meant to build up: later programs and
 * probes replace earlier ones of the same kind.
 */
#include "import/scene_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "import/tests/probe_writer.h"
#include "testing/zip_fixture.h"
#include "shadertex/builtin_programs.h"
#include "testing/fb_writer.h"
#include "testing/test_files.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testing_support::TempDir;

// The two pointers select the vector's range constructor, so this copies the whole module. The
// length constant counts 32-bit words, not bytes.
std::vector<uint32_t> vert() {
    return {kClayVertSpirv, kClayVertSpirv + kClayVertSpirvWords};
}
std::vector<uint32_t> frag() {
    return {kClayFragSpirv, kClayFragSpirv + kClayFragSpirvWords};
}

// Shader blobs are stored as byte vectors, so each word is appended as four bytes.
Bytes toBytes(const std::vector<uint32_t>& words) {
    Bytes b;
    for (uint32_t w : words) bytes::put32(b, w);
    return b;
}

// A shader container whose one "forward" pass uses stages 0 and 1.
Bytes container(const std::vector<uint32_t>& first, const std::vector<uint32_t>& second) {
    // The index in these field lists is the FlatBuffers field number, so a value moved to another
    // slot is a different field to the reader.
    std::vector<fbw::Field> pass(8);
    pass[0] = fbw::off(fbw::str("forward"));
    pass[2] = fbw::off(fbw::table({fbw::u32(1), fbw::u32(2)}));
    pass[4] = fbw::u32(1);
    std::vector<fbw::Ref> stages;
    // Stages keep the argument order: `first` is stage 0 and `second` is stage 1. Tests swap or
    // repeat the arguments to get odd containers.
    for (const auto* w : {&first, &second})
        stages.push_back(fbw::table({fbw::off(fbw::bytes(toBytes(*w)))}));
    std::vector<fbw::Field> root(12);
    root[0] = fbw::off(fbw::str("surface"));
    root[1] = fbw::off(fbw::vec({fbw::table(pass)}));
    root[3] = fbw::off(fbw::vec(stages));
    return fbw::build(fbw::table(root));
}

// Each bad case breaks one property of a good file, so a failure points to one check. The factor
// between coefficient and colour is the constant spherical harmonic, 1 / (2 * sqrt(pi)) = 0.28209,
// which turns 3.5449 into 1.
TEST(ProbeAmbient, ReadsTheDcTermOfAValidFile) {
    const float kDc = 3.5449f;
    Bytes badId = probew::probes({1, 2, 3});
    badId[5] = 'X';
    Bytes shortTable = probew::probes({1, 2, 3});
    // The field table starts at byte 8 with its own size. Two size words and three 2-byte slots
    // need 10 bytes, so a size of 9 cuts into the slot of field 2.
    bytes::wr16(shortTable.data() + 8, 9);
    Bytes absent = probew::probes({1, 2, 3});
    // Byte 16 is the slot of field 2: 8 + 4 + 2 * 2. A zero slot is how FlatBuffers marks a field
    // as absent.
    bytes::wr16(absent.data() + 16, 0);
    Bytes farVector = probew::probes({1, 2, 3});
    bytes::wr32(farVector.data() + 24, 60);  // the vector's 16 bytes would end past 80
    Bytes farRoot = probew::probes({1, 2, 3});
    // A root offset this large would wrap to a small number if 16 or more were added to it in 32
    // bits, so the bounds check has to hold without wrapping.
    bytes::wr32(farRoot.data(), 0xFFFFFFF0u);
    Bytes badBack = probew::probes({1, 2, 3});
    // The table at byte 20 begins with the signed distance to its field table. A distance of 2^31
    // lands outside the file whichever way it is applied.
    bytes::wr32(badBack.data() + 20, 0x80000000u);
    struct Case {
        const char* what;
        Bytes data;
        bool ok;
    };
    const Case cases[] = {
        {"three values", probew::probes({kDc, 2 * kDc, 0.5f * kDc}), true},
        {"four values", probew::probes({kDc, 2 * kDc, 0.5f * kDc, 9}), true},
        {"two values", probew::probes({1, 2}), false},
        {"79 bytes", probew::probes({1, 2, 3}, 79), false},
        {"identifier", badId, false},
        {"field table of 9 bytes", shortTable, false},
        {"field 2 absent", absent, false},
        {"vector past the end", farVector, false},
        {"root past the end", farRoot, false},
        {"field table before the data", badBack, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        float rgb[3] = {-1, -1, -1};
        EXPECT_EQ(readProbeAmbient(c.data.data(), c.data.size(), rgb), c.ok);
        if (c.ok) {
            EXPECT_NEAR(rgb[0], 1.0f, 1e-6);
            EXPECT_NEAR(rgb[1], 2.0f, 1e-6);
            EXPECT_NEAR(rgb[2], 0.5f, 1e-6);
        }
    }
    // Exactly 80 bytes is enough; a 79-byte cut of a good file is not.
    const Bytes good = probew::probes({1, 2, 3});
    float rgb[3];
    EXPECT_TRUE(readProbeAmbient(good.data(), 80, rgb));
    EXPECT_FALSE(readProbeAmbient(good.data(), 79, rgb));
}

// The parameter is the compression level, used for the inner archive's members and for the
// archive's own entry in the APK, so every scan test runs on stored and on deflated data.
class SceneScan : public ::testing::TestWithParam<zipio::Level> {
protected:
    TempDir tmp{"orvel-scan"};

    // An APK holding a scene archive of `members`, both written at the test's level.
    std::string apk(const std::string& file, std::vector<ztest::Member> members) {
        // The members come in by value, so their levels can be set here and the tests need not
        // name one.
        for (auto& m : members) m.level = GetParam();
        ztest::writeZip(tmp / "scene.zip", members);
        const auto path = tmp / file;
        ztest::writeZip(
            path, {{"AndroidManifest.xml", {3, 0}},
                   {"assets/scene.zip", testing_support::readFile(tmp / "scene.zip"), GetParam()}});
        return path.string();
    }
};

// Covers which paths count as surface programs, how they are named, and what happens to containers
// that lack a stage. The d.surface entry holds a good container but its file name does not match,
// so it must not appear among the programs.
TEST_P(SceneScan, AddsSurfaceProgramsAndTheProbeAmbient) {
    const Bytes good = container(vert(), frag());
    const std::string path =
        apk("home.apk",
            {{"content/a.surface/0/shader", good},
             {"x/content/b.surface/0/shader", good},
             {"c.surface/0/shaders.bin", good},
             {"d.surface/0/vs_shader", good},
             {"e.surface/0/shader", container(frag(), frag())},
             {"f.surface/0/shader", container(vert(), vert())},
             {"g.surface/0/shader", testing_support::text("not a container")},
             {"content/probes/lightprobes_merged.lprb", probew::probes({3.5449f, 0, 7.0898f})}});
    HslScene scene;
    // A program already stored under the same key must be replaced as a whole, so the old name may
    // not survive the scan.
    scene.programs["a.surface/0/shader"].name = "stale";
    ::testing::internal::CaptureStderr();
    scanSceneZip(path, scene);
    const std::string log = ::testing::internal::GetCapturedStderr();

    std::vector<std::string> names;
    for (const auto& [name, p] : scene.programs) names.push_back(name);
    // A leading "content/" is dropped from the key, but one further inside the path stays, as in
    // x/content/b.surface. The list also depends on programs being walked in key order.
    EXPECT_EQ(names, (std::vector<std::string>{"a.surface/0/shader", "c.surface/0/shaders.bin",
                                               "x/content/b.surface/0/shader"}));
    const ShaderProgramSrc& a = scene.programs.at("a.surface/0/shader");
    EXPECT_EQ(a.name, "a.surface/0/shader");
    EXPECT_EQ(a.vertex, vert());
    EXPECT_EQ(a.fragment, frag());
    EXPECT_EQ(a.prepared, 0);
    EXPECT_TRUE(a.variants.empty());
    EXPECT_NE(
        log.find("[scene] shader e.surface/0/shader: 2 blob(s), vertex missing, fragment ok\n"),
        std::string::npos)
        << log;
    EXPECT_NE(
        log.find("[scene] shader f.surface/0/shader: 2 blob(s), vertex ok, fragment missing\n"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("[scene] shader g.surface/0/shader: no forward pass parsed\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(scene.ambientFromProbes, 1);
    EXPECT_NEAR(scene.ambient[0], 1.0f, 1e-6);
    EXPECT_NEAR(scene.ambient[1], 0.0f, 1e-6);
    EXPECT_NEAR(scene.ambient[2], 2.0f, 1e-6);

    // A second home: its probes win, a bad probe file leaves them, its program replaces.
    const std::string second =
        apk("second.apk", {{"content/a.surface/0/shader", container(frag(), vert())},
                           {"lightprobes_merged.lprb", probew::probes({0, 3.5449f, 0})},
                           {"z/lightprobes_merged.lprb", probew::probes({1, 2})}});
    // This scan runs on the scene the first one filled. The two-value probe file comes after the
    // good one and must not clear its result.
    scanSceneZip(second, scene);
    EXPECT_NEAR(scene.ambient[1], 1.0f, 1e-6);
    EXPECT_NEAR(scene.ambient[0], 0.0f, 1e-6);
    // This container lists the fragment module first, so a match here means stages are told apart
    // by their content and not by their position.
    EXPECT_EQ(scene.programs.at("a.surface/0/shader").vertex, vert());
    // Replacing a.surface adds no key, and the two other programs of the first home stay.
    EXPECT_EQ(scene.programs.size(), 3u);
}

// Three failures at different depths: an APK without the scene entry, an entry that is not a zip,
// and no APK at all. Each must leave a new scene as it was, with ambient at 0.95.
TEST_P(SceneScan, HomesWithoutAReadableArchiveAddNothing) {
    const auto noScene = tmp / "no-scene.apk";
    ztest::writeZip(noScene, {{"AndroidManifest.xml", {3, 0}}});
    const auto junkScene = tmp / "junk.apk";
    ztest::writeZip(junkScene,
                    {{"assets/scene.zip", testing_support::text("not a zip"), GetParam()}});
    for (const auto& p : {noScene, junkScene, tmp / "missing.apk"}) {
        HslScene scene;
        scanSceneZip(p.string(), scene);
        EXPECT_TRUE(scene.programs.empty());
        EXPECT_EQ(scene.ambientFromProbes, 0);
        EXPECT_EQ(scene.ambient[0], 0.95f);
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, SceneScan,
                         ::testing::Values(zipio::Level::Store, zipio::Level::Default),
                         [](const auto& info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, and they must be unique within the suite.
                             return info.param == zipio::Level::Store ? "Stored" : "Deflated";
                         });

}  // namespace
