// orvel-switcher's command line run as a program: listing, choosing and deleting on a scratch
// data root, the statuses and messages, and the deletion self-test's own statuses.
#include <gtest/gtest.h>

#include "package/oenv_bundle.h"
#include "switcher/env_library.h"
#include "switcher/tests/run_program.h"
#include "switcher/tests/switcher_fixture.h"

namespace {

using namespace switcher_test;

// One --list line, padded by hand: mark, number to 2, two spaces, name to 40, kind to 28.
std::string row(char mark, size_t n, std::string name, std::string kind, const std::string& files) {
    // Short fields are padded but long ones are never cut, so an overlong name pushes the later
    // columns to the right. The number is aligned to the right, and one of three digits would
    // widen the line too.
    std::string num = std::to_string(n);
    if (num.size() < 2) num.insert(0, 1, ' ');
    if (name.size() < 40) name.resize(40, ' ');
    if (kind.size() < 28) kind.resize(28, ' ');
    return std::string(1, mark) + " " + num + "  " + name + " " + kind + " " + files + "\n";
}

// A scratch data root that lists five entries: the pair from pairs.txt first, then Alpha, Foot,
// Sunny Room and Vista by name. The numbers used by the tests below depend on this order, so
// another file in the constructor would shift them.
struct Library : Scratch {
    std::map<std::string, std::optional<std::string>> env;
    Library() {
        for (const char* f : {"alpha.apk", "foot.apk", "vista.apk"}) file(envs / f);
        writePackage(envs / "room.oenv", "Sunny Room", 2);
        file(root / "pairs.txt", "foot.apk vista.apk\n");
        env = {{"HOME", dir.path.string()},
               {"ORVEL_HOME_ROOT", std::nullopt},
               {"ORVEL_HOME_ENVS", std::nullopt},
               {"ORVEL_OENV_CACHE", cache.string()}};
    }
    // The environment is read at the time of the call, so a test can change env between
    // construction and a run.
    Ran run(const std::vector<std::string>& args) const {
        return runProgram(ORVEL_SWITCHER_BIN, args, env);
    }
};

TEST(SwitcherCli, ListMarksTheCurrentEntry) {
    Library lib;
    // Only the single Foot entry gets the mark. The pair also contains foot.apk, but its key holds
    // both files and so does not match.
    lib.file(lib.root / "current", "foot.apk\n");
    // At 45 characters the name is longer than its 40-character column, which shows that the
    // listing prints it whole.
    const std::string longName(45, 'q');
    lib.file(lib.envs / (longName + ".apk"));
    const Ran r = lib.run({"--list"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              row(' ', 1, "Foot + Vista", "Footprint + Vista", "foot.apk + vista.apk") +
                  row(' ', 2, "Alpha", "Meta home", "alpha.apk") +
                  row('*', 3, "Foot", "Meta home", "foot.apk") +
                  row(' ', 4, "Q" + longName.substr(1), "Meta home", longName + ".apk") +
                  row(' ', 5, "Sunny Room", "Orvel environment, footprint + vista", "room.oenv") +
                  row(' ', 6, "Vista", "Meta home", "vista.apk"));
    EXPECT_EQ(r.err, "");

    // A data root without packages is no error for the listing, which simply prints nothing.
    Scratch empty;
    EXPECT_EQ(runProgram(ORVEL_SWITCHER_BIN, {"--list"},
                         {{"HOME", empty.dir.path.string()},
                          {"ORVEL_HOME_ROOT", std::nullopt},
                          {"ORVEL_HOME_ENVS", std::nullopt}})
                  .out,
              "");
}

TEST(SwitcherCli, SetByNumberFileFilesOrName) {
    Library lib;
    // A number has to be written as the list shows it, so "02" is not entry 2, and "7" is past the
    // fifth and last entry. A single file name finds the first entry whose first file matches:
    // foot.apk gives the pair, which is listed before Foot, whereas vista.apk is second in the
    // pair and gives the single entry. Two files are joined by a bare plus sign; the spaced form
    // that the list prints is not accepted.
    const struct {
        const char* x;
        int status;
        const char* current;  // after the run; "" = unchanged from "none.apk\n"
        const char* err;
    } cases[] = {
        {"2", 0, "alpha.apk\n", "[orvel-switcher] switched to Alpha\n"},
        {"02", 1, "", "orvel-switcher: no environment \"02\" (see --list)\n"},
        {"foot.apk", 0, "foot.apk\nvista.apk\n", "[orvel-switcher] switched to Foot + Vista\n"},
        {"foot.apk+vista.apk", 0, "foot.apk\nvista.apk\n",
         "[orvel-switcher] switched to Foot + Vista\n"},
        {"vista.apk", 0, "vista.apk\n", "[orvel-switcher] switched to Vista\n"},
        {"Sunny Room", 0, "room.oenv\n", "[orvel-switcher] switched to Sunny Room\n"},
        {"7", 1, "", "orvel-switcher: no environment \"7\" (see --list)\n"},
        {"foot.apk + vista.apk", 1, "",
         "orvel-switcher: no environment \"foot.apk + vista.apk\" (see --list)\n"},
    };
    for (const auto& c : cases) {
        // The file is put back before each case, so that a choice left by the previous one cannot
        // pass for this one's result.
        lib.file(lib.root / "current", "none.apk\n");
        const Ran r = lib.run({"--set", c.x});
        EXPECT_EQ(r.status, c.status) << c.x;
        EXPECT_EQ(r.err, c.err) << c.x;
        EXPECT_EQ(r.out, "") << c.x;
        // An empty expected text stands for no change, which is why its first character is tested.
        EXPECT_EQ(testing_support::readText(lib.root / "current"),
                  *c.current ? c.current : "none.apk\n")
            << c.x;
    }
    // Not saved: status 1 and no message of its own.
    fs::remove(lib.root / "current");
    // A regular file cannot be renamed over a directory, so the choice is found but saving it
    // fails.
    fs::create_directories(lib.root / "current" / "x");
    const Ran r = lib.run({"--set", "2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
}

TEST(SwitcherCli, UsageWithoutName) {
    Library lib;
    // A missing argument ends with status 2, which sets wrong usage apart from the 1 of an unknown
    // environment.
    for (const char* word : {"--set", "--delete"}) {
        const Ran r = lib.run({word});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, std::string("usage: orvel-switcher ") + word + " NAME|NUMBER\n");
        EXPECT_EQ(r.out, "");
    }
}

TEST(SwitcherCli, DeleteUntilNothingIsLeft) {
    Library lib;
    lib.file(lib.root / "current", "alpha.apk\n");
    // The thumbnail counts as one of the entry's files, hence the "2 files" reported after
    // deletion.
    lib.file(lib.thumbs / "alpha.apk+.ppm");
    Ran r = lib.run({"--delete", "alpha.apk"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Removed files and the new current entry go to standard output, the log lines to standard
    // error. As Alpha was the current entry, the first one left in the list takes over.
    EXPECT_EQ(r.out,
              "removed envs/alpha.apk\nremoved thumbnail alpha.apk+.ppm\n"
              "now showing: Foot + Vista\n");
    EXPECT_EQ(r.err,
              "[orvel-switcher] switched to Foot + Vista\n"
              "[orvel-switcher] deleted Alpha (2 files)\n");

    // The name is gone from the list after the first deletion, so repeating the command is an
    // unknown environment and not a silent success.
    r = lib.run({"--delete", "alpha.apk"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "orvel-switcher: no environment \"alpha.apk\" (see --list)\n");

    // Deleting the pair removes both packages and its line in pairs.txt. The single entries Foot
    // and Vista disappear with their files, which leaves Sunny Room as the next current entry.
    r = lib.run({"--delete", "1"});  // the pair, which is showing now
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "removed envs/foot.apk\nremoved envs/vista.apk\nremoved pairs.txt (1 line)\n"
              "now showing: Sunny Room\n");
    r = lib.run({"--delete", "Sunny Room"});
    EXPECT_EQ(r.status, 0) << r.err;
    // With no entry to switch to, the choice is emptied, so current no longer names a deleted
    // package.
    EXPECT_EQ(r.out, "removed envs/room.oenv\n(nothing left)\n");
    EXPECT_EQ(lib.run({"--list"}).out, "");
    EXPECT_EQ(testing_support::readText(lib.root / "current"), "");
}

TEST(SwitcherCli, NoListedCommandRunsThePanel) {
    Library lib;
    const fs::path config = lib.dir / "sim.json";
    const fs::path out = lib.dir / "sim";
    // The simulator writes its record of calls into the folder named here, and the test reads
    // calls.jsonl from there.
    lib.file(config, "{\"out\": \"" + out.string() +
                         "\", \"events\": [{\"t\": 0.2, \"type\": 700}]}");
    auto env = lib.env;
    env["ORVEL_VR_SIM"] = config.string();
    // The driver the panel's Vulkan instance loads is unloaded again: its blocks are not ours.
    env["LSAN_OPTIONS"] = "detect_leaks=0";
    // Besides no argument and unknown words, this covers options given without their value and a
    // command without its dashes. None of them is reported as a usage error.
    const std::vector<std::vector<std::string>> cases = {
        {}, {"--bogus"}, {"--render"}, {"--test-delete"}, {"list"}};
    for (const auto& args : cases) {
        const std::string what = args.empty() ? "(none)" : args[0];
        // Without this, the calls recorded by the previous case would satisfy the search below.
        fs::remove_all(out);
        const Ran r = runProgram(ORVEL_SWITCHER_BIN, args, env);
        EXPECT_EQ(r.status, 0) << what << "\n" << r.err;
        EXPECT_NE(r.err.find("[orvel-switcher] scrolling: "), std::string::npos) << what;
        EXPECT_NE(testing_support::readText(out / "calls.jsonl")
                      .find("overlay.createDashboardOverlay"),
                  std::string::npos)
            << what << ": the panel's overlay";
    }
}

TEST(SwitcherCli, ThumbsRendersTheMissingOnes) {
    Library lib;
    const fs::path bin = lib.root / "bin" / "orvel-home";
    fs::create_directories(bin.parent_path());
    fs::copy_file(ORVEL_FAKE_HOME, bin);
    const fs::path log = lib.dir / "fake.log";
    lib.env["FAKE_HOME_LOG"] = log.string();
    // One of the five renders is made to fail, so four thumbnails are expected. Alpha is still
    // announced, and the status stays 0.
    lib.env["FAKE_HOME_FAIL"] = "alpha";
    lib.env["FAKE_HOME_HOLD"] = std::nullopt;
    const Ran r = lib.run({"--thumbs"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("[orvel-switcher] thumbnail: Alpha\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[orvel-switcher] 4 thumbnails made\n"), std::string::npos) << r.err;
    const std::string runs = testing_support::readText(log);
    const std::string envs = lib.envs.string();
    EXPECT_NE(runs.find(" nice=19 "), std::string::npos) << runs;
    // A thumbnail is named after the entry's files joined by plus signs, with one more plus before
    // the extension. A pair passes both packages to a single run.
    EXPECT_NE(runs.find("argv=--snapshot|" + (lib.thumbs / "foot.apk+vista.apk+.ppm").string() +
                        "|--size|384|--spawn|--cam|0,1.6,0,0,-5|" + envs + "/foot.apk|" + envs +
                        "/vista.apk\n"),
              std::string::npos)
        << runs;
    // The next scan shows the four made; the failed one stays without.
    for (const Env& e : scanEnvs())
        EXPECT_EQ(e.pixels.empty(), e.name == "Alpha") << e.name;
    // Nothing missing but the failed one: a run without a runtime makes none and still ends 0.
    fs::remove(bin);
    const Ran again = lib.run({"--thumbs"});
    EXPECT_EQ(again.status, 0);
    EXPECT_NE(again.err.find("[orvel-switcher] 0 thumbnails made\n"), std::string::npos);
}

TEST(SwitcherCli, UnpackBundles) {
    Library lib;
    // The package is built outside the environments folder, so a cave.oenv found there later can
    // only have come out of the bundle.
    const fs::path side = lib.dir / "side";
    fs::create_directories(side);
    ASSERT_TRUE(writePackage(side / "cave.oenv", "Cave", 1));
    std::string error;
    ASSERT_TRUE(oenvBundleWrite((lib.envs / "drop.obundle").string(), {(side / "cave.oenv").string()},
                                "Drop", error, {}))
        << error;
    const Ran r = lib.run({"--unpack-bundles"});
    EXPECT_EQ(r.status, 0);
    // Searching backwards from position 0 tests the beginning of the text alone, so what follows
    // the parenthesis is left open.
    EXPECT_EQ(r.err.rfind("[orvel-switcher] unpacked the bundle drop.obundle into 1 environments (",
                          0),
              0u)
        << r.err;
    EXPECT_TRUE(fs::exists(lib.envs / "cave.oenv"));
    // The bundle is removed once its contents are in place.
    EXPECT_FALSE(fs::exists(lib.envs / "drop.obundle"));
}

TEST(SwitcherCli, TestDeleteStatuses) {
    Scratch s;
    const std::string dir = (s.dir / "scratch").string();
    const std::map<std::string, std::optional<std::string>> clean = {
        {"ORVEL_HOME_ROOT", std::nullopt}, {"ORVEL_HOME_ENVS", std::nullopt}};
    Ran r = runProgram(ORVEL_SWITCHER_BIN, {"--test-delete", dir}, clean);
    EXPECT_EQ(r.status, 0) << r.out;
    // The total is part of the expected text, so adding or removing a check in the self-test means
    // changing it here.
    EXPECT_NE(r.out.find("31 of 31 checks passed\n"), std::string::npos) << r.out;
    // The first run leaves its folder behind, and the second refuses to work in one that exists,
    // before printing any result.
    r = runProgram(ORVEL_SWITCHER_BIN, {"--test-delete", dir}, clean);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "test-delete: " + dir + " exists; give a new folder\n");
    EXPECT_EQ(r.out, "");

    for (const char* var : {"ORVEL_HOME_ROOT", "ORVEL_HOME_ENVS"}) {
        const std::string fresh = (s.dir / var).string();
        // Starting from a copy of the clean set tests one variable at a time, each with its own
        // folder. With either set, the self-test stops with status 2: its folder has been created
        // but stays empty, and the place the variable names is not touched.
        auto env = clean;
        env[var] = (s.dir / "elsewhere").string();
        r = runProgram(ORVEL_SWITCHER_BIN, {"--test-delete", fresh}, env);
        EXPECT_EQ(r.status, 2) << var;
        EXPECT_EQ(r.out, "") << var;
        EXPECT_TRUE(fs::is_directory(fresh)) << var;
        EXPECT_TRUE(fs::is_empty(fresh)) << var << ": nothing written in it";
        EXPECT_FALSE(fs::exists(s.dir / "elsewhere")) << var;
    }
}

}  // namespace
