// The home choice from the data root's `current` file and the environments folder, file
// stamps and home keys, the placement of an unedited mesh, and the loader thread's hand-over.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <thread>

#include "runtime/home_select.h"
#include "testing/env_guard.h"
#include "testing/test_files.h"

namespace {

namespace fs = std::filesystem;
using testing_support::EnvGuard;
using testing_support::TempDir;
using testing_support::writeFile;

struct Roots {
    TempDir dir{"orvel-select"};
    EnvGuard rootGuard{"ORVEL_HOME_ROOT"}, envsGuard{"ORVEL_HOME_ENVS"};
    fs::path root = dir / "root", envs = dir / "envs";
    Roots() {
        fs::create_directories(root);
        fs::create_directories(envs);
        setenv("ORVEL_HOME_ROOT", root.c_str(), 1);
        setenv("ORVEL_HOME_ENVS", envs.c_str(), 1);
    }
};

TEST(HomeSelect, CurrentHomeChoices) {
    struct Case {
        const char* what;
        std::vector<std::string> files;  // made in the environments folder
        const char* current;             // null: no current file
        std::vector<std::string> want;   // relative to the environments folder
    };
    const Case cases[] = {
        {"lines in order, missing and empty skipped",
         {"a.apk", "b.apk"},
         "a.apk\nmissing.apk\n\nb.apk",
         {"a.apk", "b.apk"}},
        {"byte order, exact extensions",
         {"zeta.oenv", "Alpha.apk", "beta.apk", "gamma.OENV"},
         nullptr,
         {"Alpha.apk"}},
        {"a carriage return stays part of the name",
         {"a.apk", "b.apk", "c.apk"},
         "b.apk\r\nc.apk\n",
         {"c.apk"}},
        {"upper-case extensions never count", {"A.APK", "b.OENV"}, nullptr, {}},
        {"a folder named in current counts", {"dir/inner.txt"}, "dir", {"dir"}},
        {"no file at all", {}, nullptr, {}},
    };
    for (const Case& c : cases) {
        Roots r;
        for (const std::string& f : c.files) writeFile(r.envs / f, "x");
        if (c.current) writeFile(r.root / "current", c.current);
        std::vector<std::string> want;
        for (const std::string& w : c.want) want.push_back((r.envs / w).string());
        EXPECT_EQ(currentHome(), want) << c.what;
    }
    // A carriage return names a file of that name when one exists; an absolute line stands
    // for itself.
    Roots r;
    writeFile(r.envs / "a.apk\r", "x");
    const fs::path elsewhere = r.dir / "elsewhere.oenv";
    writeFile(elsewhere, "x");
    writeFile(r.root / "current", "a.apk\r\n" + elsewhere.string() + "\n");
    EXPECT_EQ(currentHome(),
              (std::vector<std::string>{(r.envs / "a.apk\r").string(), elsewhere.string()}));
}

TEST(HomeSelect, StampsAndKeys) {
    TempDir dir{"orvel-stamp"};
    const fs::path a = dir / "a.apk", b = dir / "b.apk";
    writeFile(a, "1");
    EXPECT_EQ(stamp((dir / "missing").string()), "-");
    EXPECT_EQ(stamp(""), "-");
    const std::string first = stamp(a.string());
    ASSERT_NE(first, "-");
    EXPECT_EQ(first.find_first_not_of("-0123456789"), std::string::npos);
    EXPECT_EQ(stamp(a.string()), first);
    fs::last_write_time(a, fs::last_write_time(a) + std::chrono::seconds(3));
    EXPECT_NE(stamp(a.string()), first);
    EXPECT_EQ(homeKey({}), "");
    EXPECT_EQ(homeKey({a.string(), b.string()}),
              a.string() + "|" + stamp(a.string()) + "\n" + b.string() + "|-\n");
}

TEST(HomeSelect, MeshPlacement) {
    MeshData m;
    m.translation[0] = 1, m.translation[1] = 2, m.translation[2] = 3;
    // 90 degrees about y, scaled by 2 along x.
    m.rotation[1] = std::sqrt(0.5f), m.rotation[3] = std::sqrt(0.5f);
    m.scale[0] = 2;
    float out[16];
    meshPlacement(m, out);
    const float want[16] = {0, 0, -2, 0, 0, 1, 0, 0, 1, 0, 0, 0, 1, 2, 3, 1};
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(out[i], want[i], 1e-5f) << i;
    m.usePlacement = 1;
    for (int i = 0; i < 16; ++i) m.placement[i] = float(i);
    meshPlacement(m, out);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], float(i));
}

TEST(HomeSelect, WatcherStartsOneLoadAndRemembersFailures) {
    Roots r;
    writeFile(r.envs / "broken.apk", "not a zip");
    HomeState s;
    HomeView view;
    watchHome(s, view);
    ASSERT_TRUE(s.loader.joinable());
    s.loader.join();
    ASSERT_EQ(s.loadState.load(), kLoadFailed);
    EXPECT_FALSE(s.loadError.empty());
    EXPECT_EQ(s.loadList, std::vector<std::string>{(r.envs / "broken.apk").string()});
    // The frame loop records the failure like this; the same files are not tried again.
    const std::string& first = s.loadList[0];
    s.lastFailedKey = homeKey(s.loadList) + stamp(first + ".world.json") +
                      stamp(first + ".edits.json");
    s.loadState.store(kLoadIdle);
    watchHome(s, view);
    EXPECT_EQ(s.loadState.load(), kLoadIdle);
    // Saving its edits file starts one new attempt.
    writeFile(first + ".edits.json", "{}");
    watchHome(s, view);
    EXPECT_NE(s.loadState.load(), kLoadIdle);
    s.join();
    EXPECT_EQ(s.loadState.load(), kLoadFailed);
}

}  // namespace
