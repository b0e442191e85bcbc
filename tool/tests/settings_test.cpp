// The "settings" command: a world's own settings in a package's manifest or a side file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "package/oenv_manifest.h"
#include "package/world_settings_json.h"
#include "testing/env_guard.h"
#include "testing/test_files.h"
#include "tool/settings_cmd.h"
#include "tool/tests/package_fixture.h"
#include "tool/tests/tool_run.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

using toolfixture::entries;

// The guards are members, so they are built before SetUp changes the two variables they name.
class SettingsCommand : public ::testing::Test {
protected:
    TempDir tmp{"orvel-settings"};
    testing_support::EnvGuard texCache{"ORVEL_TEX_CACHE"}, oenvCache{"ORVEL_OENV_CACHE"};

    void SetUp() override {
        setenv("ORVEL_TEX_CACHE", (tmp / "cache-tex").c_str(), 1);
        setenv("ORVEL_OENV_CACHE", (tmp / "cache-oenv").c_str(), 1);
    }

    // The home that was packed stays beside the package, as the file name plus ".home.apk".
    std::string package(const std::string& file) { return toolfixture::packedHome(tmp / file); }
};

// A world's stored settings as the command shows them, and as the runtime reads them.
std::string shown(const std::string& world) {
    // Showing must succeed with an empty stderr, even for a world whose settings could not be
    // written; FailuresChangeNothing relies on that. The returned text keeps its newline, so
    // callers add one to what they expect.
    const ToolRun r = runTool({"settings", world});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
}

// The steps run in order on the same world, each starting from what the one before left stored.
// The whole table is repeated for a package, a copy with an upper-case extension, and an APK path
// where no file exists.
TEST_F(SettingsCommand, ShowSetReplaceAndClear) {
    const std::string pkg = package("world.oenv");
    const std::string upper = (tmp / "WORLD.OENV").string();
    fs::copy_file(pkg, upper);
    const std::vector<std::string> members = entries(pkg);
    // entries() also returns an empty list for a package it can't open, and two empty lists would
    // compare equal below.
    ASSERT_FALSE(members.empty());
    // The quote, spaces and $(x) must come back unchanged in the printed name and in the name of
    // the side file.
    const std::string side = (tmp / "w's (x) $(x).apk").string();

    // A refused step, status 2, repeats the stored value of the step before it, since bad JSON
    // must leave the settings alone. A "tuned" note is stored but does not appear in the printed
    // summary. A frameRate of 0 is a setting of its own, printed as full frame rate, while an
    // absent one leaves the headset's.
    struct Step {
        std::string argument;  // empty: show only
        int status;
        std::string out;  // after "WORLD: " when set
        std::string err;
        std::string stored;  // the settings shown afterwards
    } steps[] = {
        {"", 0, "", "", "{}"},
        {"--clear", 0, "the headset's settings", "", "{}"},
        {"{}", 0, "the headset's settings", "", "{}"},
        {"{\"resolution\": 1.25, \"msaa\": 2, \"frameRate\": 1}", 0,
         "resolution 125%, 2x MSAA, half frame rate", "",
         "{\"resolution\": 1.25, \"msaa\": 2, \"frameRate\": 1}"},
        {"[1,2]", 2, "", "oenv-tool settings: not settings JSON: [1,2]\n",
         "{\"resolution\": 1.25, \"msaa\": 2, \"frameRate\": 1}"},
        {"{\"msaa\": 2", 2, "", "oenv-tool settings: not settings JSON: {\"msaa\": 2\n",
         "{\"resolution\": 1.25, \"msaa\": 2, \"frameRate\": 1}"},
        // Keys absent are unset afterwards; out-of-range values are clamped, then stored.
        {" {\"foveation\": 9, \"anisotropy\": 3, \"resolution\": 0.1, \"tuned\": \"by hand\"} ", 0,
         "resolution 50%, 4x filtering, foveation 3", "",
         "{\"resolution\": 0.50, \"anisotropy\": 4, \"foveation\": 3.000, \"tuned\": \"by hand\"}"},
        {"{\"tuned\": \"note\"}", 0, "the headset's settings", "", "{\"tuned\": \"note\"}"},
        {"{}", 0, "the headset's settings", "", "{}"},
        {"{\"frameRate\": 0}", 0, "full frame rate", "", "{\"frameRate\": 0}"},
        {"--clear", 0, "the headset's settings", "", "{}"},
    };
    for (const std::string& world : {pkg, upper, side}) {
        SCOPED_TRACE(world);
        for (const Step& s : steps) {
            SCOPED_TRACE(s.argument);
            if (!s.argument.empty()) {
                // The extra last argument must affect neither the status nor the output.
                const ToolRun r = runTool({"settings", world, s.argument, "ignored"});
                EXPECT_EQ(r.status, s.status);
                EXPECT_EQ(r.err, s.err);
                EXPECT_EQ(r.out, s.status == 0 ? world + ": " + s.out + "\n" : "");
            }
            EXPECT_EQ(shown(world), s.stored + "\n");
            // Reads the settings again through the library, without the command, so both ways must
            // agree after each step, refused ones included.
            EXPECT_EQ(toJson(worldSettingsFor(world)), s.stored);
            if (isOenvPath(world)) {
                OenvManifest m;
                ASSERT_TRUE(oenvReadManifest(world, m));
                EXPECT_EQ(toJson(m.settings), s.stored);
                // Storing settings rewrites the manifest but must not add, drop or reorder the
                // package's entries.
                EXPECT_EQ(entries(world), members);
                EXPECT_FALSE(fs::exists(world + ".settings.json"));
            } else if (s.stored == "{}") {
                // Clearing removes the side file and never makes one.
                EXPECT_FALSE(fs::exists(world + ".settings.json"));
            } else {
                EXPECT_EQ(testing_support::readText(world + ".settings.json"), s.stored + "\n");
            }
            // No partly written file may remain, whether the step stored something, was refused or
            // only showed the settings.
            EXPECT_FALSE(fs::exists(world + ".part"));
            EXPECT_FALSE(fs::exists(world + ".settings.json.part"));
        }
    }
    // The APK itself was never written.
    EXPECT_FALSE(fs::exists(side));
}

// Each case fails at a different point: reading a package that isn't a zip, creating a file below
// something that isn't a folder, and renaming onto a folder.
TEST_F(SettingsCommand, FailuresChangeNothing) {
    const fs::path notPackage = tmp / "broken.oenv";
    ASSERT_TRUE(testing_support::writeFile(notPackage, "not a zip"));
    const fs::path notDir = tmp / "file";
    ASSERT_TRUE(testing_support::writeFile(notDir, "x"));
    // A folder where the side file belongs: the rename fails after the part was written.
    const fs::path world = tmp / "w.apk";
    // The inner folder keeps the blocking one from being empty, and its survival is checked at the
    // end.
    fs::create_directories(world.string() + ".settings.json/inside");

    struct Case {
        std::string world;
        std::string err;
    } cases[] = {
        {notPackage.string(),
         "oenv-tool settings: not a Orvel environment (.oenv): " + notPackage.string() + "\n"},
        {(notDir / "home.apk").string(), "oenv-tool settings: can't write " +
                                             (notDir / "home.apk").string() +
                                             ".settings.json: Not a directory\n"},
        {world.string(),
         "oenv-tool settings: can't write " + world.string() + ".settings.json: Is a directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.world);
        // The JSON is valid, so the failure comes from the world and gives status 1, not the 2 of
        // refused JSON.
        const ToolRun r = runTool({"settings", c.world, "{\"msaa\": 2}"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(c.world + ".part"));
        EXPECT_FALSE(fs::exists(c.world + ".settings.json.part"));
        // A package or side file that can't be read shows as having no settings, not as an error.
        EXPECT_EQ(shown(c.world), "{}\n");
    }
    EXPECT_EQ(testing_support::readText(notPackage), "not a zip");
    EXPECT_EQ(testing_support::readText(notDir), "x");
    EXPECT_TRUE(fs::is_directory(world.string() + ".settings.json/inside"));
}

}  // namespace
