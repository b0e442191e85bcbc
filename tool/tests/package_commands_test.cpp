// The packer's upgrade, bundle, unbundle and info commands, run in-process on packages the
// tests make.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "bake/scene_bake.h"
#include "bake/unbake.h"
#include "import/hsl_scene.h"
#include "package/oenv_manifest.h"
#include "package/oenv_writer.h"
#include "package/zip_io.h"
#include "testing/env_guard.h"
#include "testing/test_files.h"
#include "tool/commands.h"
#include "tool/tests/tool_fixtures.h"
#include "tool/tests/tool_run.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using Bytes = std::vector<uint8_t>;

// Runs upgrade, bundle, unbundle and info on small packages and compares the printed text and the
// archives before and after. packed() makes a package with a baked scene, which upgrade leaves
// alone unless a texture lacks its smaller levels; unbaked() writes one that still loads from its
// homes, which upgrade has to bake. entriesOf() reads an archive's members with their compression
// method, so a test can tell a carried member from one packed again. withTextures() alters the
// loader to give upgrade textures to count. Expected texts are prefixes where sizes follow.
ToolRun run(std::vector<std::string> args, const ToolHooks& hooks = defaultToolHooks()) {
    return runTool(std::move(args), hooks);
}

// The method is kept beside the bytes because a member could come through with the same content
// and yet have changed from stored to deflated.
struct EntryInfo {
    std::string name;
    uint16_t method;
    Bytes data;
};

// Every entry of a zip file with its method and bytes, in archive order.
std::vector<EntryInfo> entriesOf(const fs::path& zip) {
    std::vector<EntryInfo> out;
    zipio::Reader a;
    std::string err;
    // A file that can't be opened gives an empty list, which the callers' comparisons of names
    // then catch.
    if (!zipio::openFile(a, zip.string(), err)) return out;
    for (uint64_t i = 0; i < zipio::entryCount(a); ++i) {
        zipio::Entry e;
        if (!zipio::entryAt(a, i, e)) continue;
        EntryInfo info{e.name, e.method, {}};
        // One member may take up to 1 GiB, that is 1 << 30, with the shift done in 64 bits.
        zipio::readToMemory(a, i, info.data, uint64_t(1) << 30, err);
        out.push_back(std::move(info));
    }
    return out;
}

std::vector<std::string> namesOf(const fs::path& zip) {
    std::vector<std::string> out;
    for (const EntryInfo& e : entriesOf(zip)) out.push_back(e.name);
    return out;
}

// Takes one byte per character and leaves out the terminating zero.
Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// EXPECT lets this return a value. A failed read is reported here and the test goes on with the
// manifest as it stands.
OenvManifest manifestOf(const fs::path& package) {
    OenvManifest m;
    EXPECT_TRUE(oenvReadManifest(package.string(), m)) << package;
    return m;
}

// Makes a member from bytes in memory; one that comes from a file sets the file field instead.
// Unless store is set, the member is deflated.
OenvMember memberOf(const std::string& name, Bytes data, bool store = false) {
    OenvMember m;
    m.name = name;
    m.data = std::move(data);
    m.store = store;
    return m;
}

// A picture's bytes: the commands only carry and count them.
const Bytes kPicture = bytesOf("\x89PNG\r\n\x1a\n picture bytes");

// The guard is a member so that it covers the whole test: it is built before SetUp() changes the
// variable and destroyed after the test body ends.
class PackageCommands : public ::testing::Test {
protected:
    TempDir tmp{"orvel-tool-pkg"};
    TempDir cache{"orvel-tool-pkg-cache"};
    testing_support::EnvGuard spots{"OH_VIS_SPOTS"};
    void SetUp() override {
        // The tool runs in this process and finds its cache folders through these variables.
        // Overwriting them keeps results from earlier runs out of the test.
        setenv("ORVEL_TEX_CACHE", (cache / "tex").c_str(), 1);
        setenv("ORVEL_OENV_CACHE", (cache / "oenv").c_str(), 1);
        setenv("XDG_CACHE_HOME", cache.path.c_str(), 1);
        // A few eye spots keep the visibility bake quick.
        setenv("OH_VIS_SPOTS", "16", 1);
    }
    // A synthetic HSL home APK of one mesh.
    fs::path apk(const std::string& file, const std::string& package) {
        EXPECT_TRUE(toolfix::writeHomeApk(tmp / file, package));
        return tmp / file;
    }
    // A package made by pack from a synthetic home, baked by this build.
    fs::path packed(const std::string& file, std::vector<std::string> extra = {}) {
        // The home takes its file name from the package, so kept.oenv is packed from kept.apk and,
        // with --keep-apks, holds apks/kept.apk.
        const fs::path home = apk(fs::path(file).stem().string() + ".apk", "com.example.alps");
        const fs::path out = tmp / file;
        std::vector<std::string> args = {"pack", out.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(home.string());
        const ToolRun r = run(args);
        // A failed pack is reported here, but the path is returned all the same, since a function
        // with a result can't use ASSERT.
        EXPECT_EQ(r.status, 0) << r.err;
        return out;
    }
    // A package loading from its homes: a home APK, a model, a world file, edits, a picture
    // and a member no reader knows.
    fs::path unbaked(const std::string& file) {
        // The package's file name is part of the home's, so two packages in one test don't
        // overwrite each other's APK.
        const fs::path home = apk("home-" + file + ".apk", "com.example.alps");
        OenvManifest m;
        m.name = "From homes";
        OenvSource src;
        // The manifest refers to members by name. This path and the four set below must match the
        // names given to the members, or the package would point at nothing.
        src.file = "apks/home.apk";
        src.role = "Home";
        src.format = "HSL";
        src.package = "com.example.alps";
        src.version = "1.0";
        m.sources.push_back(src);
        m.models = {"models/tri/tri.obj"};
        m.world = "world.json";
        m.edits = "edits.json";
        m.thumbnail = "thumb.png";
        std::vector<OenvMember> members;
        OenvMember a;
        a.name = src.file;
        // This member's bytes come from the file on disk; the others carry theirs in memory.
        a.file = home.string();
        a.store = 1;
        members.push_back(a);
        members.push_back(
            memberOf("models/tri/tri.obj", bytesOf("v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n")));
        members.push_back(memberOf("world.json", bytesOf("{}")));
        members.push_back(memberOf("edits.json", bytesOf("{\"title\":\"t\"}")));
        members.push_back(memberOf("thumb.png", kPicture, true));
        // Four thousand equal letters deflate well, so this member shows whether compression is
        // kept. The file name in front makes the content differ from one package to the next.
        members.push_back(memberOf("notes/extra.txt", bytesOf(file + std::string(4000, 'n'))));
        const fs::path out = tmp / file;
        std::string err;
        EXPECT_TRUE(oenvWrite(out.string(), m, members, err, {})) << err;
        return out;
    }
};

// Sets a file's time well into the past, so a rewrite shows.
fs::file_time_type ageFile(const fs::path& p) {
    const fs::file_time_type old = fs::last_write_time(p) - std::chrono::hours(48);
    fs::last_write_time(p, old);
    // Reads the time back instead of returning old, because the file system may round what it was
    // given and the caller compares for equality.
    return fs::last_write_time(p);
}

// A 512 x 512 texture of `levels` levels in two slots of the first mesh, beside a smaller one
// and a cube face set, which the bake never gives levels to.
ToolHooks withTextures(uint32_t levels) {
    ToolHooks hooks = defaultToolHooks();
    // Captures levels by value, since the hook is called after this function has returned.
    hooks.load = [levels](const std::vector<std::string>& in, HslScene& s, std::string& e) {
        // A scene without meshes counts as a failed load, because the textures below need a first
        // mesh to hang on.
        if (!loadHslScene(in, s, e) || s.meshes.empty()) return false;
        constexpr uint32_t kSide = 512, kBlock = 4, kBlockBytes = 16;
        auto big = std::make_shared<TexSource>();
        big->width = big->height = kSide;
        big->blockWidth = big->blockHeight = kBlock;
        big->levels = levels;
        // With 4 x 4 blocks a side of 512 has 128 blocks, so one level takes 128 x 128 x 16 =
        // 262144 bytes.
        big->data.assign(size_t(kSide / kBlock) * (kSide / kBlock) * kBlockBytes, 0);
        // A copy of the large one, so it keeps the block size and differs in side and levels.
        // Being a separate object, it counts as a texture of its own.
        auto small = std::make_shared<TexSource>(*big);
        small->levels = 1;
        small->width = small->height = 256;
        auto layered = std::make_shared<TexSource>(*small);
        layered->width = layered->height = kSide;
        layered->layers = 6;
        MeshData& mesh = s.meshes[0];
        // Both slots share one object. Upgrade must count it once, which the test with a single
        // level checks.
        mesh.baseColorSource = big;
        mesh.emissiveSource = big;
        mesh.normalSource = small;
        mesh.namedTextures.push_back({7u, layered});
        return true;
    };
    return hooks;
}

TEST_F(PackageCommands, UpgradeLeavesAnUpToDatePackageUntouched) {
    const fs::path p = packed("alps.oenv");
    // The bytes are read before the time is set back; the later comparisons need both.
    const Bytes before = testing_support::readFile(p);
    const fs::file_time_type time = ageFile(p);
    const std::vector<std::vector<std::string>> calls = {
        {"upgrade", p.string()},
        {"upgrade", "--no-optimize", p.string()},
        {"upgrade", p.string(), "--no-optimize"},
    };
    // Textures that already have their levels need nothing either.
    const ToolHooks levelled = withTextures(10);
    for (const auto& args : calls) {
        // The call with two arguments gets the textures that have their levels; the other two,
        // with the option before and after the file, use the default loader.
        const ToolRun r = run(args, args.size() == 2 ? levelled : defaultToolHooks());
        EXPECT_EQ(r.status, 0) << args.size() << r.err;
        EXPECT_EQ(r.out, p.string() + ": already up to date\n");
        EXPECT_EQ(testing_support::readFile(p), before);
        // An unchanged time shows that the file wasn't rewritten, not even with the same bytes.
        EXPECT_EQ(fs::last_write_time(p), time);
    }
    // Only the option: nothing to do, and no failure.
    EXPECT_EQ(run({"upgrade", "--no-optimize"}).status, 0);
}

TEST_F(PackageCommands, UpgradeBakesAPackageFromItsHomes) {
    const fs::path p = unbaked("homes.oenv");
    // Read before the run, because upgrade replaces the file at the same path.
    const std::vector<EntryInfo> old = entriesOf(p);
    const ToolRun r = run({"upgrade", p.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind(p.string() + ": baked from its homes, 0 textures given their smaller "
                                       "levels, ",
                          0),
              0u)
        << r.out;
    const OenvManifest m = manifestOf(p);
    EXPECT_EQ(m.scene, "scene.bin");
    // The world file and the model are now part of the baked scene, so the manifest stops naming
    // them and their members go.
    EXPECT_EQ(m.world, "");
    EXPECT_TRUE(m.models.empty());
    // The source stays as a description of where the scene came from, though its APK is no longer
    // in the package.
    ASSERT_EQ(m.sources.size(), 1u);
    EXPECT_EQ(m.sources[0].package, "com.example.alps");
    EXPECT_EQ(m.name, "From homes");

    const std::vector<EntryInfo> now = entriesOf(p);
    // The new manifest and scene come first and the carried members follow in their old order. The
    // text file that no reader knows is carried too, so upgrade doesn't drop what it can't
    // interpret.
    ASSERT_EQ(namesOf(p), (std::vector<std::string>{"oenv.json", "scene.bin.lz", "edits.json",
                                                    "thumb.png", "notes/extra.txt"}));
    // The carried members keep their bytes and their stored or deflated method.
    for (size_t i = 2; i < now.size(); ++i) {
        const EntryInfo* was = nullptr;
        for (const EntryInfo& o : old)
            if (o.name == now[i].name) was = &o;
        // Stops before the pointer is used if a member has no namesake in the old package.
        ASSERT_NE(was, nullptr) << now[i].name;
        EXPECT_EQ(now[i].data, was->data) << now[i].name;
        EXPECT_EQ(now[i].method, was->method) << now[i].name;
    }
    // Checking one member of each kind makes sure that the loop above compared a stored and a
    // deflated one.
    EXPECT_EQ(now[3].method, zipio::kStored);
    EXPECT_EQ(now[4].method, zipio::kDeflated);

    HslScene scene;
    std::string err;
    // Loading shows that the manifest and the new scene fit together, which the list of names
    // can't.
    EXPECT_TRUE(loadOenv(p.string(), scene, err)) << err;
    EXPECT_FALSE(scene.meshes.empty());

    // Baked now, so a second upgrade has nothing to do.
    EXPECT_EQ(run({"upgrade", "--no-optimize", p.string()}).out,
              p.string() + ": already up to date\n");
}

TEST_F(PackageCommands, UpgradeCountsTexturesAndKeepsStoredHomes) {
    const fs::path p = packed("kept.oenv", {"--keep-apks"});
    ASSERT_EQ(namesOf(p), (std::vector<std::string>{"oenv.json", "scene.bin.lz", "apks/kept.apk"}));
    const std::vector<EntryInfo> old = entriesOf(p);
    // With one level the large texture needs the rest. The smaller one and the six-layer one
    // don't, and the large one fills two slots, so the count is 1.
    const ToolRun r = run({"upgrade", "--no-optimize", p.string()}, withTextures(1));
    ASSERT_EQ(r.status, 0) << r.err;
    // The line doesn't say "baked from its homes", since this package had its baked scene already.
    EXPECT_EQ(r.out.rfind(p.string() + ": 1 textures given their smaller levels, ", 0), 0u)
        << r.out;
    const std::vector<EntryInfo> now = entriesOf(p);
    ASSERT_EQ(namesOf(p), (std::vector<std::string>{"oenv.json", "scene.bin.lz", "apks/kept.apk"}));
    // The stored APK passes through unchanged while the scene beside it is written anew.
    EXPECT_EQ(now[2].data, old[2].data);
    EXPECT_EQ(now[2].method, zipio::kStored);
    EXPECT_NE(now[1].data, old[1].data);
}

TEST_F(PackageCommands, UpgradeOfANewerSceneFormatFailsAndKeepsThePackage) {
    // A baked scene claiming the next format version.
    HslScene scene;
    std::string err;
    ASSERT_TRUE(loadHslScene({apk("new.apk", "com.example.new").string()}, scene, err)) << err;
    Bytes baked;
    ASSERT_TRUE(bakeScene(scene, baked, err, nullptr)) << err;
    // The version is patched into bytes 4 to 7, so at least eight must be there.
    ASSERT_GE(baked.size(), 8u);
    const uint32_t next = kBakedSceneVersion + 1;
    // Copies the number in the machine's own byte order over the version field. The rest of the
    // scene stays valid, so the version alone can make the load fail.
    std::memcpy(baked.data() + 4, &next, sizeof next);
    OenvManifest m;
    m.name = "new";
    m.scene = "scene.bin";
    OenvMember member = memberOf("scene.bin", baked);
    member.lzma = 1;
    const fs::path p = tmp / "new.oenv";
    ASSERT_TRUE(oenvWrite(p.string(), m, {member, memberOf("thumb.png", kPicture, true)}, err, {}))
        << err;
    const Bytes before = testing_support::readFile(p);
    const ToolRun r = run({"upgrade", p.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("oenv-tool: " + p.string() + ": ", 0), 0u) << r.err;
    // The reason has to name the version, since a general read error would leave the user
    // guessing.
    EXPECT_NE(r.err.find("baked scene from a different Orvel Studio version"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(testing_support::readFile(p), before);
}

TEST_F(PackageCommands, UpgradeGoesOnAfterAFailure) {
    const fs::path a = unbaked("a.oenv");
    const fs::path b = unbaked("b.oenv");
    // Stands between two good packages, so the run must get past it to reach the second.
    const fs::path bad = tmp / "bad.oenv";
    ASSERT_TRUE(testing_support::writeFile(bad, "not a zip"));
    const ToolRun r = run({"upgrade", a.string(), bad.string(), b.string()});
    // One failure makes the whole run return 1, even though the other two packages were upgraded.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("oenv-tool: not a .oenv: " + bad.string() + "\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find(a.string() + ": baked from its homes, "), 0u) << r.out;
    // The line break in front shows that the second report starts on a line of its own.
    EXPECT_NE(r.out.find("\n" + b.string() + ": baked from its homes, "), std::string::npos)
        << r.out;
    EXPECT_EQ(manifestOf(a).scene, "scene.bin");
    EXPECT_EQ(manifestOf(b).scene, "scene.bin");
    EXPECT_EQ(testing_support::readText(bad), "not a zip");
}

TEST(PercentPrinter, PrintsEachNewTenOnce) {
    struct Step {
        uint64_t done, total;
        const char* text;
    };
    // Text appears when the percentage, cut to a whole number, enters a new ten. Of 200, 10 is 5%
    // and prints nothing, 20 prints 10%, 38 is 19% and still in that ten, 70 prints 35%. 199 gives
    // 99, not a rounded 100, so 100% appears only when the work is done.
    const std::vector<std::vector<Step>> cases = {
        {{0, 200, "\r  0%"},
         {10, 200, ""},
         {20, 200, "\r  10%"},
         {38, 200, ""},
         {70, 200, "\r  35%"},
         {199, 200, "\r  99%"},
         {200, 200, "\r  100%"},
         {200, 200, ""}},
        // The first call prints whatever it gets; jumps skip the tens between.
        {{57, 100, "\r  57%"}, {59, 100, ""}, {100, 100, "\r  100%"}},
        // Nothing to copy is done at once.
        {{0, 0, "\r  100%"}, {0, 0, ""}},
        // Package sizes of many gigabytes.
        {{uint64_t(3) << 32, uint64_t(6) << 32, "\r  50%"}},
    };
    for (size_t c = 0; c < cases.size(); ++c) {
        // The printer remembers the last ten it printed, so each sequence needs a fresh one.
        oenvtool::PercentPrinter printer;
        for (const Step& s : cases[c])
            EXPECT_EQ(printer.step(s.done, s.total), s.text) << c << ": " << s.done;
    }
    EXPECT_EQ(std::string(oenvtool::kPercentWipe), "\r       \r");
    // A carriage return, seven spaces, a carriage return and the closing zero make 10. This holds
    // for an array; a pointer would give its own size. Seven spaces cover the six characters of "
    // 100%".
    EXPECT_EQ(sizeof oenvtool::kPercentWipe, 10u);
}

// Written out again here instead of taken from the tool, so a change to the tool's text makes the
// comparisons fail.
const std::string kWipe = "\r       \r";

TEST_F(PackageCommands, BundleCommandLine) {
    const fs::path p = unbaked("one.oenv");
    // Mixed case is refused, while the all upper case name further down is accepted.
    const fs::path bad = tmp / "b.Obundle";
    // In the first two rows progress output has begun, so the message follows a wipe of that line.
    // The third is refused before any work and has no wipe. A --name with nothing after it is
    // taken for an input file, hence the complaint about an environment called --name.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"bundle", (tmp / "x.obundle").string(), "--name", "N"},
         1,
         kWipe + "oenv-tool: no environments to bundle\n"},
        {{"bundle", (tmp / "x.obundle").string(), p.string(), "--name"},
         1,
         kWipe + "oenv-tool: not a Orvel environment (.oenv): --name\n"},
        {{"bundle", bad.string(), p.string()},
         2,
         "oenv-tool bundle: the bundle's name must end in .obundle: " + bad.string() + "\n"},
    };
    for (const Case& c : cases) {
        const ToolRun r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args.back();
        EXPECT_EQ(r.err, c.err) << c.args.back();
        EXPECT_EQ(r.out, "") << c.args.back();
    }
    // Neither an empty bundle nor a refused name may leave a file behind.
    EXPECT_FALSE(fs::exists(tmp / "x.obundle"));
    EXPECT_FALSE(fs::exists(bad));

    // Upper case is a bundle too; the last --name wins and the description follows.
    const fs::path up = tmp / "UP.OBUNDLE";
    const ToolRun r = run({"bundle", up.string(), "--name", "first", p.string(), "--name", "Two"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind(up.string() + "\n  bundle: Two, 1 environment\n  From homes ", 0), 0u)
        << r.out;
    EXPECT_GE(r.err.size(), kWipe.size());
    // The wipe comes last on the error stream, so a finished run leaves no percentage on the
    // user's line.
    EXPECT_EQ(r.err.substr(r.err.size() - kWipe.size()), kWipe);
    EXPECT_NE(r.err.find("\r  100%"), std::string::npos) << r.err;
}

TEST_F(PackageCommands, BundleThenUnbundleGivesEveryPackageBack) {
    const fs::path a = unbaked("forest.oenv");
    ASSERT_TRUE(testing_support::writeFile(tmp / "pic.png", "picture"));
    // This package needs a picture given to it; the other has one from unbaked(). Both must then
    // be listed with a thumbnail.
    const fs::path c = packed("lake.oenv", {"--thumb", (tmp / "pic.png").string()});
    const fs::path bundle = tmp / "both.obundle";
    const ToolRun r = run({"bundle", bundle.string(), a.string(), c.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // Without --name the bundle is called after its file, both.obundle giving both. The
    // environment's name is padded so that the sizes line up in a column.
    const std::string want = bundle.string() +
                             "\n  bundle: both, 2 environments\n"
                             "  From homes                           ";
    EXPECT_EQ(r.out.rfind(want, 0), 0u) << r.out;
    EXPECT_NE(r.out.find(" MB  environments/forest.oenv  (thumbnail)\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(" MB  environments/lake.oenv  (thumbnail)\n"), std::string::npos) << r.out;
    // Info on the finished bundle prints the same text as bundle did, so what was reported while
    // writing agrees with what can be read back.
    EXPECT_EQ(run({"info", bundle.string()}).out, r.out);

    const fs::path outdir = tmp / "out";
    const ToolRun u = run({"unbundle", bundle.string(), outdir.string()});
    ASSERT_EQ(u.status, 0) << u.err;
    EXPECT_EQ(u.err, "");  // not a terminal: no percentage
    // The written paths come out one to a line, in the order the packages were bundled.
    EXPECT_EQ(u.out,
              (outdir / "forest.oenv").string() + "\n" + (outdir / "lake.oenv").string() + "\n");
    // Equal bytes show that bundling and unbundling copy a package as it is, without opening or
    // packing it again.
    EXPECT_EQ(testing_support::readFile(outdir / "forest.oenv"), testing_support::readFile(a));
    EXPECT_EQ(testing_support::readFile(outdir / "lake.oenv"), testing_support::readFile(c));

    const ToolRun missing = run({"unbundle", (tmp / "none.obundle").string(), outdir.string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err.rfind("oenv-tool: ", 0), 0u) << missing.err;
}

TEST_F(PackageCommands, InfoOfABundleWithADamagedEnvironment) {
    const fs::path a = unbaked("a.oenv");
    const fs::path b = unbaked("b.oenv");
    const fs::path bundle = tmp / "d.obundle";
    ASSERT_EQ(run({"bundle", bundle.string(), a.string(), b.string()}).status, 0);

    // Flip bytes inside b's deflated manifest, where the bundle stores b unchanged.
    const Bytes pkg = testing_support::readFile(b);
    Bytes all = testing_support::readFile(bundle);
    // Makes sure that the header fields read next lie within the file.
    ASSERT_GE(pkg.size(), 64u);
    // In a zip local header the lengths of the name and of the extra field stand at bytes 26 and
    // 28, low byte first. The shift binds tighter than the bitwise or, so no further brackets are
    // needed.
    const size_t nameLen = size_t(pkg[26] | pkg[27] << 8),
                 extraLen = size_t(pkg[28] | pkg[29] << 8);
    // The fixed header is 30 bytes, followed by name and extra field. The manifest is the
    // package's first member, so its data starts here, counted from the start of the package.
    const size_t manifestData = 30 + nameLen + extraLen;
    // The whole package can be found as one run of bytes because the bundle stores it without
    // compression.
    const auto at = std::search(all.begin(), all.end(), pkg.begin(), pkg.end());
    ASSERT_NE(at, all.end());
    // An exclusive or with a nonzero value changes every byte it touches, so the damage is certain
    // whatever the data was.
    for (size_t k = 0; k < 4; ++k) at[long(manifestData + k)] ^= 0x5A;
    ASSERT_TRUE(testing_support::writeFile(bundle, all));

    const ToolRun r = run({"info", bundle.string()});
    // A damaged environment makes the status 1, yet the listing still goes through to the end and
    // shows the intact one as usual.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(" MB  environments/a.oenv  (thumbnail)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" MB  environments/b.oenv  (damaged)\n"), std::string::npos) << r.out;
}

TEST_F(PackageCommands, InfoDescribesThePackageManifest) {
    OenvManifest baked;
    baked.name = "Alps";
    baked.scene = "scene.bin";
    OenvSource src;
    src.file = "apks/alps.apk";
    src.role = "Home";
    src.format = "HSL";
    src.package = "com.example.alps";
    src.version = "1.2";
    baked.sources = {src};
    baked.thumbnail = "thumb.png";
    // Shown as a percentage: 0.8 becomes 80%. The frame rate of 1 set below reads as half frame
    // rate, and the tuning note follows in brackets.
    baked.settings.resolution = 0.8f;
    baked.settings.foveation = 2.5f;
    baked.settings.frameRate = 1;
    baked.settings.tuned = "tuned on a warm headset";

    OenvManifest homes;
    homes.name = "Homes";
    // The same source appears in both packages, so the listing differs by what each stores and not
    // by its home.
    homes.sources = {src};
    homes.models = {"models/a/a.glb", "models/b/b.obj"};
    homes.edits = "edits.json";
    homes.thumbnail = "missing.png";  // named, not there

    // The expected text leaves out the first line, the package's path, which the loop puts in
    // front.
    struct Case {
        std::string file;
        OenvManifest manifest;
        std::vector<OenvMember> members;
        std::string out;
    } cases[] = {
        {"baked.oenv",
         baked,
         {memberOf("scene.bin", bytesOf("s")), memberOf("thumb.png", kPicture, true)},
         "  name: Alps\n  baked scene\n"
         "  Home      HSL               com.example.alps 1.2\n"
         "  edits: no, thumbnail: yes\n"
         "  settings: resolution 80%, foveation 2.5, half frame rate (tuned on a warm headset)\n"},
        {"homes.oenv",
         homes,
         {memberOf("edits.json", bytesOf("{}"))},
         "  name: Homes\n  loads from its homes\n"
         "  Home      HSL               com.example.alps 1.2\n"
         "  model     models/a/a.glb\n  model     models/b/b.obj\n"
         "  edits: yes, thumbnail: no\n"
         "  settings: the headset's settings\n"},
    };
    for (const Case& c : cases) {
        const fs::path p = tmp / c.file;
        std::string err;
        ASSERT_TRUE(oenvWrite(p.string(), c.manifest, c.members, err, {})) << err;
        const ToolRun r = run({"info", p.string()});
        EXPECT_EQ(r.status, 0) << r.err;
        // Compared in full, so a missing, extra or reordered line fails too.
        EXPECT_EQ(r.out, p.string() + "\n" + c.out);
        EXPECT_EQ(r.err, "");
    }
    // Two arguments: the first is described.
    const ToolRun two = run({"info", (tmp / "homes.oenv").string(), (tmp / "baked.oenv").string()});
    // The arguments are given in the opposite order to that in which the files were made, so the
    // first argument decides, not the older file.
    EXPECT_EQ(two.out.rfind((tmp / "homes.oenv").string() + "\n  name: Homes\n", 0), 0u);

    const fs::path junk = tmp / "junk.oenv";
    ASSERT_TRUE(testing_support::writeFile(junk, "junk"));
    const ToolRun bad = run({"info", junk.string()});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "oenv-tool: not a .oenv: " + junk.string() + "\n");
    // Nothing goes to standard output, not even the path that otherwise heads a description.
    EXPECT_EQ(bad.out, "");
}

}  // namespace
