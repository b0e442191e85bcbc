// A refused home says why: the entry's "not a loadable home" line is followed by the first
// fatal fault of the loader that knew the input, one cause a case.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gltf/tests/gltf_fixture.h"
#include "import/hsl_scene.h"
#include "import/hstf_scene.h"
#include "import/tests/home_apk.h"
#include "testing/zip_fixture.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Bytes;

constexpr int kTooDeep = 300;  // past the JSON reader's nesting limit
// The loader puts this text, the path and ": " ahead of the reason, so a change to its wording has
// to be repeated here.
constexpr char kPrefix[] =
    "not a loadable home (HSL v203+, Clay .opa, glTF .ovrscene) or model (glTF, GLB, FBX, OBJ): ";

struct RefusalReasons : ztest::TempDir {
    // Numbers the file names, so that the archives of one test do not overwrite each other.
    int made = 0;
    fs::path next(const char* stem) { return dir / (stem + std::to_string(made++) + ".apk"); }
    // Packs the home into an APK of its own and returns the path. Pass false for withManifest or
    // withShell when the home already carries its own version of that file through raw, as the two
    // broken-file cases do.
    std::string hsl(const homeapk::Home& h, bool withManifest = true, bool withShell = true) {
        const fs::path p = next("hsl");
        EXPECT_TRUE(homeapk::writeApk(p, h.sceneZip(dir / "scratch.zip", withManifest, withShell)));
        return p.string();
    }
    // Returns the archive as bytes, because the .ovrscene case needs zips nested inside other
    // zips.
    Bytes zipOf(const std::vector<ztest::Member>& members) {
        const fs::path p = dir / ("z" + std::to_string(made++) + ".zip");
        ztest::writeZip(p, members);
        return testing_support::readFile(p);
    }
};

// A home whose top document is `text`, with one mesh to name.
homeapk::Home withTop(const std::string& text) {
    homeapk::Home h;
    h.mesh("m/tri.mesh");
    h.top = h.doc("space.hstf", text);
    return h;
}

TEST_F(RefusalReasons, EachCauseGivesItsOwnReason) {
    // A complete home that the next cases copy and then damage in one place, so the reason
    // reported can only come from that damage.
    homeapk::Home good;
    const uint64_t mesh = good.mesh("m/tri.mesh");
    const std::string drawn = homeapk::entity("a", "A", {homeapk::meshComponent(mesh)});
    good.top = good.doc("space.hstf", homeapk::document({drawn}));

    homeapk::Home shell = good;
    shell.raw("content/configs/shellconfig.jsonc",
              homeapk::bytesOf(R"({"firstWorldAssetId": tru})"));
    homeapk::Home manifest = good;
    manifest.raw("content/assets.manifest", homeapk::bytesOf("ASMHnothing-here"));
    const std::string full = homeapk::document({drawn});
    // The drawable entity comes first, so the home would have something to draw if the nesting
    // after it did not stop the parse.
    std::string deep = R"({"entities":[)" + drawn + ",";
    for (int i = 0; i < kTooDeep; ++i) deep += "[";

    // Six documents each placing the next ten times, none drawing: the cap ends the walk.
    homeapk::Home chain;
    // The id the first document will get. Documents take consecutive ids, so level n can place
    // level n + 1 before that one exists; adding anything else to the home inside the loop would
    // break the links.
    const uint64_t first = chain.next;
    for (int level = 0; level < kHstfTopDepth; ++level) {
        std::vector<std::string> es;
        // The deepest document gets no placements, as nothing follows it. With six levels the full
        // walk would be 10 + 100 + ... + 100000 = 111110 placements.
        for (int i = 0; level + 1 < kHstfTopDepth && i < 10; ++i)
            es.push_back(homeapk::placement("p" + std::to_string(i), "P", first + level + 1, {}));
        chain.doc("c" + std::to_string(level) + ".hstf", homeapk::document(es));
    }
    chain.top = first;

    // A valid triangle whose buffer is the separate file home.bin. The zip made below leaves that
    // file out, so the missing buffer is the only fault.
    gltftest::Gltf g;
    g.extra =
        R"("scenes":[{"nodes":[0]}],"nodes":[{"mesh":0}],"meshes":[{"primitives":[{"attributes":{"POSITION":)" +
        std::to_string(g.floats({0, 0, 0, 1, 0, 0, 0, 1, 0}, "VEC3")) + "}}]}],";
    const std::string json = g.json("home.bin");
    const Bytes noBin = zipOf({{"home.gltf", Bytes(json.begin(), json.end())}});
    const fs::path ovr = next("ovr");
    // The glTF zip is stored as home.ovrscene in scene.zip, which in turn lies under assets in the
    // outer file.
    ztest::writeZip(ovr, {{"assets/scene.zip", zipOf({{"home.ovrscene", noBin}})}});

    struct Case {
        const char* what;
        std::string path;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"broken shell configuration", hsl(shell, true, false),
         "the shell configuration names no firstWorldAssetId"},
        {"malformed asset manifest", hsl(manifest, false),
         "malformed asset manifest: no entries read"},
        {"NaN literal in the space document",
         hsl(withTop(R"({"entities":[{"id":"a","components":[{"data":{"x":NaN}}]}]})")),
         "no drawable entities in the HSTF hierarchy (scenes/space.hstf does not parse (Expected "
         "number))"},
        // The reader takes an unclosed text as far as it goes: the cut entity draws nothing.
        {"truncated space document", hsl(withTop(full.substr(0, full.size() / 2))),
         "no drawable entities in the HSTF hierarchy"},
        {"nesting over the limit", hsl(withTop(deep)),
         "no drawable entities in the HSTF hierarchy (scenes/space.hstf does not parse (JSON "
         "nested too deep))"},
        {"template cap", hsl(chain),
         "no drawable entities in the HSTF hierarchy (template expansion capped (0 entities, "},
        {".ovrscene without its buffer", ovr.string(),
         "home.gltf draws nothing (home.ovrscene holds no .bin buffer)"},
    };
    std::vector<std::string> seen;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HslScene scene;
        std::string error;
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(loadHslScene({c.path}, scene, error));
        ::testing::internal::GetCapturedStderr();
        const std::string head = kPrefix + c.path + ": ";
        // Has to stop the test on a mismatch: the lines below cut the text at head.size(), and
        // substr throws when the message is shorter than that.
        ASSERT_EQ(error.substr(0, head.size()), head) << error;
        // Only the start is compared, since some messages go on with counts or further detail.
        EXPECT_EQ(error.substr(head.size(), c.reason.size()), c.reason) << error;
        // Compares the whole remainder, not just the expected start: the truncated document's
        // reason is also the beginning of the NaN, nesting and template ones.
        for (const std::string& s : seen) EXPECT_NE(s, error.substr(head.size()));
        seen.push_back(error.substr(head.size()));
    }
}

}  // namespace
