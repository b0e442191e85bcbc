// The packer's command line and its pack and convert commands, run in-process.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "import/hsl_scene.h"
#include "import/tests/home_apk.h"
#include "package/oenv_manifest.h"
#include "package/zip_io.h"
#include "testing/env_guard.h"
#include "testing/test_files.h"
#include "tool/oenv_tool.h"
#include "tool/tests/package_fixture.h"
#include "tool/tests/tool_run.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// Runs the tool's command line in-process and checks three things: exit status, printed text and
// the package left on disk. Most tests pass arguments through run(), then open the result with
// manifestOf(), entries() or loadOenv() and compare it with the inputs. The fixture gives its
// tests a work folder and a separate cache folder. Tests that need a failing bake, a counted call
// or a refused load start from defaultToolHooks() and replace one function. Those built on shared
// models skip when the files are absent, so a passing run may have covered less than it seems.
ToolRun run(std::vector<std::string> args, const ToolHooks& hooks = defaultToolHooks()) {
    return runTool(std::move(args), hooks);
}

// clang-format off
const std::string kUsageText =
    "usage:\n"
    "  oenv-tool pack out.oenv [--name NAME] [--edits edits.json] [--thumb thumb.png] [--keep-apks] [--fast] <home.apk|vista.apk|model>...\n"
    "  oenv-tool info <file.oenv | file.obundle>\n"
    "  oenv-tool bundle out.obundle [--name NAME] file.oenv...   several environments in one file\n"
    "  oenv-tool unbundle file.obundle outdir   its environments as .oenv files\n"
    "  oenv-tool convert outdir <home.apk | footprint.apk+vista.apk | model>...\n"
    "  oenv-tool upgrade file.oenv...   re-bake with this build (keeps world, edits, sound, picture)\n"
    "  oenv-tool report [--json] <home.apk | home.oenv | footprint.apk+vista.apk>...   what it costs and what's wrong with it\n"
    "  oenv-tool settings <home.oenv | home.apk> [JSON | --clear]   a world's own settings, shown or set\n"
    "  oenv-tool tune [--seconds 30] [--late 0.01] [--cool 80] [--dry-run] <home.oenv | home.apk>   its best settings on this headset, stored in it\n";
// clang-format on

TEST(OenvToolCommandLine, Dispatch) {
    // The length is pinned beside the text, so a changed usage line means updating the tool, this
    // copy and this count. Being an ASSERT, a wrong count ends the test before the table, whose
    // usage rows would otherwise fail one after another for the same reason.
    ASSERT_EQ(kUsageText.size(), 888u);
    EXPECT_EQ(std::string(oenvtool::kUsage), kUsageText);
    // Status 2 marks a command line refused as given, status 1 a run that got as far as a file and
    // failed there. Too few words for a command give the usage text. One option more gets past
    // that count, so "pack out.oenv --fast" fails with pack's own "no inputs". The file names are
    // relative and must not exist in the folder the tests run from.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{}, 2, kUsageText},
        {{"pack"}, 2, kUsageText},
        {{"pack", "out.oenv"}, 2, kUsageText},
        {{"pack", "out.oenv", "--fast"}, 2, "oenv-tool pack: no inputs\n"},
        {{"pack", "out.oenv", "--fast", "--no-optimize", "--keep-apks"},
         2,
         "oenv-tool pack: no inputs\n"},
        {{"Pack", "out.oenv", "x.glb"}, 2, kUsageText},
        {{"convert", "outdir"}, 2, kUsageText},
        {{"bundle", "x.obundle"}, 2, kUsageText},
        {{"unbundle", "x.obundle"}, 2, kUsageText},
        {{"frob", "a", "b"}, 2, kUsageText},
        {{"frob", "a"}, 2, kUsageText},
        {{"info", "a.oenv", "b.oenv"}, 1, "oenv-tool: not a .oenv: a.oenv\n"},
        {{"upgrade", "a.oenv"}, 1, "oenv-tool: not a .oenv: a.oenv\n"},
        {{"report", "a.apk"},
         1,
         "oenv-tool: a.apk: not a loadable home (HSL v203+, Clay .opa, glTF .ovrscene) or model "
         "(glTF, GLB, FBX, OBJ): a.apk\n"},
        {{"settings", "a.oenv", "[1,2]"}, 2, "oenv-tool settings: not settings JSON: [1,2]\n"},
        {{"settings", "none/a.oenv", "{}"},
         1,
         "oenv-tool settings: not a Orvel environment (.oenv): none/a.oenv\n"},
        {{"tune", "--dry-run"}, 2, "oenv-tool tune: which world?\n"},
        {{"tune", "--bench", "none/orvel-home", "a.oenv"},
         1,
         "oenv-tool tune: no orvel-home beside oenv-tool (--bench PATH)\n"},
        {{"bundle", "x.obundle", "a.oenv"},
         1,
         "\r       \roenv-tool: can't read the environment a.oenv\n"},
        {{"unbundle", "x.obundle", "dir"}, 1, "oenv-tool: can't open x.obundle\n"},
    };
    // The joined arguments label a failure, since the rows share these three checks. Standard
    // output has to stay empty on failure: the messages belong on the error stream, where they
    // can't mix with output a script reads.
    for (const Case& c : cases) {
        std::string what;
        for (const std::string& a : c.args) what += a + " ";
        const ToolRun r = run(c.args);
        EXPECT_EQ(r.status, c.status) << what;
        EXPECT_EQ(r.err, c.err) << what;
        EXPECT_EQ(r.out, "") << what;
    }
}

TEST(OenvToolCommandLine, StemAndHomeFiles) {
    // Folders and the last extension go, nothing more: a/b.c.d gives b.c, and com.example.foo
    // loses foo as if it were an extension. A dot that opens the name starts no extension, so
    // .hidden stays whole.
    const std::pair<const char*, const char*> stems[] = {
        {"a/b/home.apk", "home"},   {"a/b.c.d", "b.c"}, {"vista.apk", "vista"},
        {"dir/.hidden", ".hidden"}, {"plain", "plain"}, {"x/com.example.foo", "com.example"},
    };
    for (const auto& [in, want] : stems) EXPECT_EQ(oenvtool::stem(in), want) << in;

    // homeFiles() looks at the disk before it splits at a plus sign, so the table needs a real
    // file and a real folder with a plus in their names.
    TempDir tmp{"orvel-tool"};
    const fs::path plus = tmp / "x.apk+y.apk";
    ASSERT_TRUE(testing_support::writeFile(plus, "apk"));
    fs::create_directories(tmp / "dir+ectory");
    using List = std::vector<std::string>;
    // The first row and the fifth carry the same file name. The relative one doesn't exist and
    // splits in two; the one under tmp is a regular file and stays whole. Empty pieces are
    // dropped, so a double plus gives two files and a lone plus gives an empty list.
    const std::pair<std::string, List> files[] = {
        {"x.apk+y.apk", {"x.apk", "y.apk"}},
        {"a.apk++b.apk", {"a.apk", "b.apk"}},
        {"+", {}},
        {"one.apk", {"one.apk"}},
        {plus.string(), {plus.string()}},
        // A folder is not a regular file: it splits.
        {(tmp / "dir+ectory").string(), {(tmp / "dir").string(), "ectory"}},
    };
    for (const auto& [in, want] : files) EXPECT_EQ(oenvtool::homeFiles(in), want) << in;
}

// Builds the path without looking at the disk. Callers pass the result to NEED_SHARED before using
// it.
fs::path sharedModel(const char* rel) {
    return testing_support::sharedDir() / "testdata/assimp/test/models" / rel;
}

// GTEST_SKIP returns from the function it stands in, so this belongs in the test body itself; in a
// helper it would leave the helper and let the test run on. The argument is evaluated twice when
// the file is absent.
#define NEED_SHARED(p) \
    if (!fs::exists(p)) GTEST_SKIP() << "shared test data absent: " << (p)

using toolfixture::entries;

// Uses EXPECT because an ASSERT can't return from a function that yields a value. After a failed
// read the caller goes on with whatever the manifest then holds, and its own checks fail too.
OenvManifest manifestOf(const fs::path& package) {
    OenvManifest m;
    EXPECT_TRUE(oenvReadManifest(package.string(), m)) << package;
    return m;
}

// True when the index triples of `kept` are triples of `all`, in the same order.
bool keptInOrder(const std::vector<uint32_t>& kept, const std::vector<uint32_t>& all) {
    // A list that isn't whole triangles can't be matched. An empty list passes, so a mesh that
    // lost all its triangles still counts as in order.
    if (kept.size() % 3) return false;
    size_t at = 0;
    for (size_t k = 0; k < kept.size(); k += 3) {
        // Taking the earliest match is enough, because at only moves forward. With all = 012 023
        // 045 and kept = 023 045, the scan skips 012, matches at 3, then at 6. With kept = 045 023
        // it matches 045 at 6 and runs out looking for 023.
        while (at + 2 < all.size() &&
               !std::equal(kept.begin() + long(k), kept.begin() + long(k) + 3,
                           all.begin() + long(at)))
            at += 3;
        if (at + 2 >= all.size()) return false;
        // Stepping past the match uses that triangle up, so a triangle listed twice in kept must
        // also stand twice in all.
        at += 3;
    }
    return true;
}

// rfind with start 0 can match at position 0 and nowhere else, which makes it a prefix test that
// doesn't search the rest of the name.
bool hasPrefix(const std::vector<std::string>& names, const std::string& p) {
    for (const std::string& n : names)
        if (n.rfind(p, 0) == 0) return true;
    return false;
}

// Work files and caches live in separate folders, so nothing the tool caches turns up among the
// packages a test looks at. Each test gets a new fixture object and with it new folders.
class OenvToolPack : public ::testing::Test {
protected:
    TempDir tmp{"orvel-tool"};
    TempDir cache{"orvel-tool-cache"};
    void SetUp() override {
        // The tool runs inside this process, so setting the environment here is how it learns of
        // the folders. The final 1 overwrites values from the developer's shell, which could
        // otherwise bring in results cached by earlier runs.
        setenv("ORVEL_TEX_CACHE", (cache / "tex").c_str(), 1);
        setenv("ORVEL_OENV_CACHE", (cache / "oenv").c_str(), 1);
        setenv("XDG_CACHE_HOME", cache.path.c_str(), 1);
    }
    // A synthetic HSL home APK of one mesh.
    std::string apk(const std::string& file, const std::string& package) {
        // The mesh goes in first, because the document refers to it by the id that mesh() returns.
        // The document's own id then becomes the scene's top.
        homeapk::Home h;
        const uint64_t mesh = h.mesh("m/a.mesh");
        h.top =
            h.doc("space.hstf",
                  homeapk::document({homeapk::entity("e", "A", {homeapk::meshComponent(mesh)})}));
        const fs::path path = tmp / file;
        // The scene is zipped by way of a scratch file, then wrapped in an APK with the given
        // package name. An empty name is allowed, and a test below uses one to see what the
        // environment is called then.
        EXPECT_TRUE(homeapk::writeApk(path, h.sceneZip(tmp / "scene.tmp"), package));
        return path.string();
    }
};

TEST_F(OenvToolPack, ModelsBakeIntoSceneMemberAndLoadBack) {
    const fs::path box = sharedModel("glTF2/BoxTextured-glTF-Binary/BoxTextured.glb");
    const fs::path spider = sharedModel("OBJ/spider.obj");
    NEED_SHARED(box);
    NEED_SHARED(spider);
    // A few eye spots keep the visibility bake on this road without its minutes.
    testing_support::EnvGuard spots("OH_VIS_SPOTS");
    setenv("OH_VIS_SPOTS", "64", 1);
    // One model is a single binary file, the other a text model with its texture beside it, so
    // both ways of finding a texture pass through the bake.
    for (const fs::path& model : {box, spider}) {
        SCOPED_TRACE(model.string());
        const fs::path out = tmp / (model.stem().string() + ".oenv");
        const ToolRun r = run({"pack", out.string(), model.string()});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string name = model.filename().string();
        // Finding the text at position 0 means the line starts with it. A lone model gives the
        // environment its file name with the extension, BoxTextured.glb for example.
        EXPECT_EQ(r.out.rfind(out.string() + ": \"" + name + "\", ", 0), 0u) << r.out;
        EXPECT_NE(r.out.find(" meshes, baked, "), std::string::npos) << r.out;
        const std::vector<std::string> names = entries(out);
        // The ASSERT protects the two indexed reads that follow; the exact count is checked after
        // them.
        ASSERT_GE(names.size(), 2u);
        EXPECT_EQ(names[0], "oenv.json");
        EXPECT_EQ(names[1], "scene.bin.lz");
        EXPECT_EQ(names.size(), 2u);
        const OenvManifest m = manifestOf(out);
        EXPECT_EQ(m.name, name);
        // The manifest names the scene without the .lz ending that the archive member carries.
        EXPECT_EQ(m.scene, "scene.bin");
        // A model isn't a home, so it adds no source. The models list is for packages that load
        // from their inputs, and stays empty once a baked scene stands in for them.
        EXPECT_TRUE(m.sources.empty());
        EXPECT_TRUE(m.models.empty());

        HslScene direct, packed;
        std::string err;
        // The same model loaded directly is the reference. Comparing two loads leaves out whatever
        // the importer changes, so a difference comes from packing.
        ASSERT_TRUE(loadHslScene({model.string()}, direct, err)) << err;
        ASSERT_TRUE(loadOenv(out.string(), packed, err)) << err;
        // The loop indexes both scenes with one counter, so differing counts have to stop the test
        // here.
        ASSERT_EQ(packed.meshes.size(), direct.meshes.size());
        for (size_t i = 0; i < direct.meshes.size(); ++i) {
            EXPECT_EQ(packed.meshes[i].name, direct.meshes[i].name);
            // Vertices stay complete even where triangles were dropped. That keeps the index
            // values meaningful and lets the triples be compared directly.
            EXPECT_EQ(packed.meshes[i].positions, direct.meshes[i].positions);
            // The visibility bake may leave triangles out; those kept keep their order.
            EXPECT_TRUE(keptInOrder(packed.meshes[i].indices, direct.meshes[i].indices)) << i;
            EXPECT_EQ(packed.meshes[i].uv0, direct.meshes[i].uv0);
        }
    }
}

TEST_F(OenvToolPack, OptionsReachTheManifest) {
    const fs::path box = sharedModel("glTF2/BoxTextured-glTF-Binary/BoxTextured.glb");
    NEED_SHARED(box);
    const std::string home = apk("alps.apk", "com.example.shell.alps");
    const fs::path edits = tmp / "edits.json";
    const fs::path thumb = tmp / "t.png";
    ASSERT_TRUE(testing_support::writeFile(edits, "{\"title\":\"x\"}"));
    ASSERT_TRUE(testing_support::writeFile(thumb, "png bytes"));
    const fs::path out = tmp / "o.oenv";
    // Options stand before, between and after the inputs, and --name comes twice: order doesn't
    // matter to the parser except that the last name wins.
    const ToolRun r = run({"pack", out.string(), "--name", "first", home, "--keep-apks", "--fast",
                           "--no-optimize", "--edits", edits.string(), box.string(), "--thumb",
                           thumb.string(), "--name", "second"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind(out.string() + ": \"second\", ", 0), 0u) << r.out;
    const OenvManifest m = manifestOf(out);
    EXPECT_EQ(m.name, "second");
    // Two inputs give one source: the home is recorded with its package name, while the model
    // lives on in the baked scene alone.
    ASSERT_EQ(m.sources.size(), 1u);
    EXPECT_EQ(m.sources[0].file, "apks/alps.apk");
    EXPECT_EQ(m.sources[0].package, "com.example.shell.alps");
    EXPECT_EQ(m.sources[0].format, "HSL");
    EXPECT_TRUE(m.models.empty());
    EXPECT_EQ(m.edits, "edits.json");
    EXPECT_EQ(m.thumbnail, "thumb.png");
    // Members follow a fixed order, not that of the command line. The picture goes in as thumb.png
    // whatever its file was called, here t.png.
    EXPECT_EQ(entries(out), (std::vector<std::string>{"oenv.json", "scene.bin.lz", "apks/alps.apk",
                                                      "edits.json", "thumb.png"}));

    // Without --keep-apks the home is only described; the name comes from the package names.
    const fs::path plain = tmp / "p.oenv";
    const ToolRun p = run({"pack", plain.string(), home, box.string()});
    ASSERT_EQ(p.status, 0) << p.err;
    // The last part of com.example.shell.alps gives alps, the model gives its file name, and " + "
    // joins the two.
    EXPECT_EQ(manifestOf(plain).name, "alps + BoxTextured.glb");
    EXPECT_FALSE(hasPrefix(entries(plain), "apks/"));
}

TEST_F(OenvToolPack, FailedBakeStoresTheInputs) {
    const fs::path spider = sharedModel("OBJ/spider.obj");
    NEED_SHARED(spider);
    const std::string home = apk("com.example.foo.apk", "");
    ToolHooks hooks = defaultToolHooks();
    // An animation that cannot be stored makes the bake fail.
    hooks.load = [](const std::vector<std::string>& in, HslScene& s, std::string& e) {
        // The real loader runs first, so the scene is complete and the player set below is the one
        // thing the bake can't store.
        if (!loadHslScene(in, s, e)) return false;
        s.player = [](float, std::vector<MeshData>&) {};
        return true;
    };
    const fs::path out = tmp / "s.oenv";
    const ToolRun r = run({"pack", out.string(), home, spider.string()}, hooks);
    // A failed bake is no failed pack: the status stays 0 and the reason appears in the printed
    // line.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(", from its homes (this home's animation can't be stored), "),
              std::string::npos)
        << r.out;
    const OenvManifest m = manifestOf(out);
    // The home was written with an empty package name, so its file name serves instead:
    // com.example.foo.apk gives foo.
    EXPECT_EQ(m.name, "foo + spider.obj");
    EXPECT_EQ(m.scene, "");
    EXPECT_EQ(m.models, (std::vector<std::string>{"models/spider/spider.obj"}));
    const std::vector<std::string> names = entries(out);
    EXPECT_FALSE(hasPrefix(names, "scene.bin"));
    // The APK is stored although --keep-apks wasn't given, since without a baked scene the package
    // has nothing else to load from.
    EXPECT_TRUE(hasPrefix(names, "apks/com.example.foo.apk"));
    EXPECT_TRUE(hasPrefix(names, "models/spider/spider.obj"));
    // The texture sits in the model's own folder inside the package, so the name by which the
    // model refers to it still leads there.
    EXPECT_TRUE(hasPrefix(names, "models/spider/SpiderTex.jpg"));

    // The package loads from its stored inputs.
    HslScene fromPackage;
    std::string err;
    EXPECT_TRUE(loadOenv(out.string(), fromPackage, err)) << err;
}

TEST_F(OenvToolPack, SideFileOutsideTheModelFolderKeepsItsName) {
    const fs::path spider = sharedModel("OBJ/spider.obj");
    NEED_SHARED(spider);
    const fs::path side = tmp / "elsewhere.txt";
    ASSERT_TRUE(testing_support::writeFile(side, "side"));
    ToolHooks hooks = defaultToolHooks();
    hooks.load = [&](const std::vector<std::string>& in, HslScene& s, std::string& e) {
        if (!loadHslScene(in, s, e)) return false;
        // Index 0 is the single input's file list. The added path lies outside the spider's
        // folder, so its path relative to the model would start with two dots.
        s.sourceFiles[0].push_back(side.string());
        // The bake has to fail here too. A baked package stores no model files, and the checks on
        // their names would have nothing to look at.
        s.player = [](float, std::vector<MeshData>&) {};
        return true;
    };
    const fs::path out = tmp / "side.oenv";
    ASSERT_EQ(run({"pack", out.string(), spider.string()}, hooks).status, 0);
    const std::vector<std::string> names = entries(out);
    EXPECT_TRUE(hasPrefix(names, "models/spider/elsewhere.txt"));
    EXPECT_FALSE(hasPrefix(names, "models/spider/.."));
}

TEST_F(OenvToolPack, LoadAndWriteFailuresKeepTheOldPackage) {
    const fs::path box = sharedModel("glTF2/BoxTextured-glTF-Binary/BoxTextured.glb");
    NEED_SHARED(box);
    const fs::path out = tmp / "keep.oenv";
    ASSERT_TRUE(testing_support::writeFile(out, "old package"));
    // A model that doesn't exist fails while loading, and the old file must survive that as well
    // as a failure during the write.
    const ToolRun missing = run({"pack", out.string(), (tmp / "none.glb").string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err.rfind("oenv-tool: ", 0), 0u) << missing.err;
    EXPECT_EQ(testing_support::readText(out), "old package");

    // A member that cannot be read fails the write: the old package stays, no part file.
    const ToolRun unread =
        run({"pack", out.string(), "--thumb", (tmp / "none.png").string(), box.string()});
    EXPECT_EQ(unread.status, 1);
    EXPECT_EQ(unread.err, "oenv-tool: couldn't add " + (tmp / "none.png").string() +
                              ": No such file or directory\n");
    EXPECT_EQ(testing_support::readText(out), "old package");
    // The new package is built under a .part name, so a leftover there would mean the failed write
    // wasn't cleaned up.
    EXPECT_FALSE(fs::exists(out.string() + ".part"));
    EXPECT_EQ(unread.out, "");

    // Convert into a folder that is a regular file: the write fails, nothing else changes.
    const fs::path notDir = tmp / "file";
    ASSERT_TRUE(testing_support::writeFile(notDir, "x"));
    const ToolRun c = run({"convert", notDir.string(), box.string()});
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.err, "oenv-tool: can't write " + (notDir / "BoxTextured.oenv").string() +
                         ": Not a directory\n");
    EXPECT_EQ(testing_support::readText(notDir), "x");
    EXPECT_EQ(c.out, "");
}

TEST_F(OenvToolPack, ConvertNamesAndNoOptimizeBetweenInputs) {
    const fs::path box = sharedModel("glTF2/BoxTextured-glTF-Binary/BoxTextured.glb");
    NEED_SHARED(box);
    const std::string foot = apk("footprint.apk", "com.example.shell.alps");
    const std::string vista = apk("vista.apk", "com.example.shell.alps_vista");
    // Atomic, so the count holds on whichever thread the hook is called.
    std::atomic<int> calls{0};
    ToolHooks hooks = defaultToolHooks();
    hooks.optimizeForBake = [&](const HslScene& s, const std::vector<ObjectEdit>* e,
                                VisibilityResult& r, BakeOptions& o) {
        // Counts the call and then does the real work, so the packages come out as they would with
        // the default hook.
        ++calls;
        return optimizeForBake(s, e, r, o);
    };
    // Neither folder exists yet, so convert has to create both levels.
    const fs::path outdir = tmp / "out" / "deeper";
    const ToolRun r =
        run({"convert", outdir.string(), foot + "+" + vista, "--no-optimize", box.string()}, hooks);
    ASSERT_EQ(r.status, 0) << r.err;
    // The option holds for the inputs after it. The home pair comes before it and is optimized,
    // the box comes after and isn't, which makes one call for two packages.
    EXPECT_EQ(calls.load(), 1);
    // A plus joins two files into one environment. The file takes its name from the file stems,
    // the manifest from the package names.
    EXPECT_EQ(manifestOf(outdir / "footprint+vista.oenv").name, "alps + alps_vista");
    EXPECT_EQ(manifestOf(outdir / "BoxTextured.oenv").name, "BoxTextured.glb");
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2);
}

}  // namespace

namespace {

// A result that can't be written, or a side file that doesn't open, fails before anything is
// loaded, with the system's reason; the counting loader shows nothing was loaded.
TEST_F(OenvToolPack, BadOutputsFailBeforeAnyLoad) {
    int loads = 0;
    ToolHooks hooks = defaultToolHooks();
    // Should a run get this far, the hook's own message would appear in the error text and the
    // count would rise, so two checks would catch it.
    hooks.load = [&loads](const std::vector<std::string>&, HslScene&, std::string& e) {
        ++loads;
        e = "not loaded";
        return false;
    };
    const fs::path file = tmp / "file";
    ASSERT_TRUE(testing_support::writeFile(file, "x"));
    const fs::path folder = tmp / "folder";
    fs::create_directories(folder);
    const fs::path readOnly = tmp / "ro";
    fs::create_directories(readOnly);
    ::chmod(readOnly.c_str(), 0555);
    // This input is never created. That is fine while the output and the side files are checked
    // first.
    const std::string in = (tmp / "in.gltf").string();
    const std::string good = (tmp / "good.oenv").string();
    const std::string noDir = (tmp / "no" / "x.oenv").string();
    const std::string under = (file / "x.oenv").string();
    const std::string ro = (readOnly / "x.oenv").string();
    const std::string none = (tmp / "none.png").string();
    struct Case {
        std::vector<std::string> args;
        std::string err;
        // Rows that leave this out get false. It marks the one case that depends on folder
        // permissions.
        bool needsNonRoot = false;
    } cases[] = {
        {{"pack", noDir, in}, "can't write " + noDir + ": No such file or directory"},
        {{"pack", under, in}, "can't write " + under + ": Not a directory"},
        {{"pack", ro, in}, "can't write " + ro + ": Permission denied", true},
        {{"pack", good, "--thumb", none, in},
         "couldn't add " + none + ": No such file or directory"},
        {{"pack", good, "--edits", folder.string(), in},
         "couldn't add " + folder.string() + ": Is a directory"},
        {{"convert", file.string(), in},
         "can't write " + (file / "in.oenv").string() + ": Not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        if (c.needsNonRoot && ::geteuid() == 0) continue;  // root writes anywhere
        // The counter is shared by the rows, so it starts again at 0 for each run.
        loads = 0;
        const ToolRun r = run(c.args, hooks);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "oenv-tool: " + c.err + "\n");
        EXPECT_EQ(loads, 0);
        // In the rows that name this output the path itself is writable, so checking it must not
        // leave an empty file behind.
        EXPECT_FALSE(fs::exists(good));
    }
    ::chmod(readOnly.c_str(), 0755);
}

}  // namespace
