// orvel-switcher --render run as a program on a scratch library: the PPM's header and size,
// the same bytes as the in-process render for every argument and OH_RENDER_* variable, and
// where the picture goes (a file replaced whole, a stream written, a folder that is missing).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "switcher/render_command.h"
#include "switcher/tests/run_program.h"
#include "switcher/tests/switcher_fixture.h"

namespace {

using namespace switcher_test;

// Builds a small library on disk, runs the switcher on it as a child, and compares the picture it
// writes with one rendered in this process. Both sides must get the same words, OH_RENDER_* values
// and files, or the byte comparison means nothing. The child takes its variables from the `env`
// map, while the in-process render needs them set in the test's own environment. Picture sizes are
// exact: a 16-byte header plus 1280 * 800 * 3 = 3072000 bytes makes 3072016.
struct Library : Scratch {
    std::map<std::string, std::optional<std::string>> env;
    Library() {
        for (const char* f :
             {"alpha.apk", "beta.apk", "gamma.apk", "delta.apk", "\xC3\xA9t\xC3\xA9.apk"})
            file(envs / f);
        writePackage(envs / "room.oenv", "Sunny Room", 1);
        // The key is the file name with a newline, the same form as the line written to `current`
        // below.
        testing_support::writeFile(thumbPath("alpha.apk\n"), p6(40, 30));
        file(root / "current", "beta.apk\n");
        // The entries without a value remove variables the caller may have set, so that a
        // developer's own OH_RENDER_* cannot change the child's picture.
        env = {{"HOME", dir.path.string()},         {"ORVEL_HOME_ROOT", std::nullopt},
               {"ORVEL_HOME_ENVS", std::nullopt},   {"ORVEL_OENV_CACHE", cache.string()},
               {"OH_RENDER_CONFIRM", std::nullopt}, {"OH_RENDER_TOAST", std::nullopt},
               {"OH_RENDER_HOME", std::nullopt},    {"OH_RENDER_BENCH", std::nullopt}};
    }
};

TEST(SwitcherRender, WritesTheInProcessPicture) {
    Library lib;
    // No case states what its picture should look like, since the in-process render gets the same
    // input. The last one passes words that are not numbers and an empty variable, and must still
    // end with status 0.
    const struct {
        std::vector<std::string> words;
        std::map<std::string, std::string> vars;
    } cases[] = {
        {{}, {}},
        {{"1"}, {}},
        {{"30002", "0"}, {}},
        {{"-1", "0", "150"}, {}},
        {{"4", "0", "40", "2"}, {}},
        {{"9100", "2", "100"}, {{"OH_RENDER_HOME", "1"}}},
        {{"-1", "7"}, {{"OH_RENDER_TOAST", "Saved a picture"}}},
        {{"70001"}, {{"OH_RENDER_CONFIRM", "1"}, {"OH_RENDER_HOME", "9"}}},
        {{"0", "0", "60"}, {{"OH_RENDER_BENCH", "3"}, {"OH_RENDER_CONFIRM", "0"}}},
        {{"x", "y", "nan", "99"}, {{"OH_RENDER_CONFIRM", "99"}, {"OH_RENDER_HOME", ""}}},
    };
    for (const auto& k : cases) {
        std::string label;
        for (const std::string& w : k.words) label += w + " ";
        const fs::path out = lib.dir / "out.ppm";
        // A fresh copy for each case keeps one case's variables out of the next.
        auto env = lib.env;
        for (const auto& [n, v] : k.vars) env[n] = v;
        std::vector<std::string> args{"--render", out.string()};
        args.insert(args.end(), k.words.begin(), k.words.end());
        const Ran r = runProgram(ORVEL_SWITCHER_BIN, args, env);
        EXPECT_EQ(r.status, 0) << label << r.err;
        // Only a benchmark run may write to standard error, so any other case must leave it empty.
        const bool bench = k.vars.count("OH_RENDER_BENCH");
        if (bench)
            EXPECT_NE(r.err.find("render: "), std::string::npos) << r.err;
        else
            EXPECT_EQ(r.err, "") << label;
        const testing_support::Bytes got = testing_support::readFile(out);
        // Has to stop the test on a mismatch, because the next line reads the first 16 bytes.
        ASSERT_EQ(got.size(), 16u + 3072000u) << label;
        EXPECT_EQ(std::string(got.begin(), got.begin() + 16), "P6\n1280 800\n255\n");

        // The guards last until the end of the iteration, past the render. All four variables are
        // cleared before the case's own are set, matching the removals in the child's map.
        std::vector<std::unique_ptr<testing_support::EnvGuard>> guards;
        for (const char* n :
             {"OH_RENDER_CONFIRM", "OH_RENDER_TOAST", "OH_RENDER_HOME", "OH_RENDER_BENCH"}) {
            guards.push_back(std::make_unique<testing_support::EnvGuard>(n));
            unsetenv(n);
        }
        for (const auto& [n, v] : k.vars) setenv(n.c_str(), v.c_str(), 1);
        Panel p;
        // Swallows what the in-process render prints in the benchmark case; the child's output was
        // checked above.
        testing::internal::CaptureStderr();
        renderOffline(p, k.words, 123.0);
        testing::internal::GetCapturedStderr();
        const std::string want = ppmOf(p.canvas);
        // Compared inside EXPECT_TRUE so that a mismatch does not print two 3 MB strings.
        EXPECT_TRUE(std::string(got.begin(), got.end()) == want) << label;
    }
}

TEST(SwitcherRender, WhereThePictureGoes) {
    Library lib;
    // A regular file is replaced whole; so is the file a link names.
    const fs::path out = lib.dir / "old.ppm";
    // Longer than the 3072016 bytes of a picture, so an old tail left in place would show in the
    // size.
    lib.file(out, std::string(5000000, 'z'));
    EXPECT_EQ(runProgram(ORVEL_SWITCHER_BIN, {"--render", out.string()}, lib.env).status, 0);
    EXPECT_EQ(fs::file_size(out), 3072016u);
    const fs::path link = lib.dir / "link.ppm";
    lib.file(lib.dir / "real.ppm", "old");
    // The target is relative to the link's own folder, not to the child's working directory.
    fs::create_symlink("real.ppm", link);
    EXPECT_EQ(runProgram(ORVEL_SWITCHER_BIN, {"--render", link.string()}, lib.env).status, 0);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::file_size(lib.dir / "real.ppm"), 3072016u);

    // A stream gets the bytes.
    const Ran toOut = runProgram(ORVEL_SWITCHER_BIN, {"--render", "/dev/stdout"}, lib.env);
    EXPECT_EQ(toOut.status, 0);
    // `out` still holds the picture of the first run, made with the same arguments and variables.
    EXPECT_TRUE(toOut.out == testing_support::readText(out));

    // A folder that is missing, or a folder as OUT: status 1 and no message.
    for (const fs::path& bad : {lib.dir / "no" / "such" / "x.ppm", lib.dir.path}) {
        const Ran r = runProgram(ORVEL_SWITCHER_BIN, {"--render", bad.string()}, lib.env);
        EXPECT_EQ(r.status, 1) << bad;
        EXPECT_EQ(r.err, "") << bad;
    }
    // The failed run must not have created the missing folders on its way.
    EXPECT_FALSE(fs::exists(lib.dir / "no"));
}

TEST(SwitcherRender, SettingsAndDebugTabsFromTheRuntimesFiles) {
    Library lib;
    lib.file(lib.root / "settings.json", R"({"msaa":2,"foveation":0,"volume":0.6})");
    lib.file(lib.root / "debug.json", R"({"view":3,"hideSky":1})");
    lib.file(lib.root / "stats.json",
             R"({"budgetMs":11,"gpuMs":12,"draws":3,"costly":[{"ms":2,"name":"Floor"}]})");
    lib.file(lib.root / "report.json",
             R"({"name":"Lake","meshes":2,"problems":[{"level":1,"what":"slow"}]})");
    const fs::path out = lib.dir / "out.ppm";
    for (const char* tab : {"1", "2"}) {
        for (const char* scroll : {"", "400"}) {
            std::vector<std::string> words{"-1", tab};
            // An empty scroll means that the word is left out, not passed as an empty argument.
            if (*scroll) words.push_back(scroll);
            std::vector<std::string> args{"--render", out.string()};
            args.insert(args.end(), words.begin(), words.end());
            const Ran r = runProgram(ORVEL_SWITCHER_BIN, args, lib.env);
            EXPECT_EQ(r.status, 0) << tab << r.err;
            Panel p;
            renderOffline(p, words, 123.0);
            // Without these two checks the pictures could agree merely because neither side had
            // read the files.
            EXPECT_FALSE(p.statsText.empty());
            EXPECT_FALSE(p.debugInfo.costlyLines.empty());
            EXPECT_TRUE(testing_support::readText(out) == ppmOf(p.canvas)) << tab << scroll;
        }
    }
}

}  // namespace
