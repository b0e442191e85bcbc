// The environments watcher: it rescans only when the environments folder, its thumbnails,
// pairs.txt or the current choice changed.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "switcher/current_env.h"
#include "switcher/env_watcher.h"
#include "switcher/tests/switcher_fixture.h"

namespace {

using namespace switcher_test;

// The signature is the watcher's memory between calls: the caller keeps it and passes it back, and
// it starts empty here.
TEST(EnvWatcher, RescansOnlyOnChange) {
    Scratch s;
    s.file(s.envs / "alpha.apk");
    s.file(s.envs / "beta.apk");
    Panel p;
    std::string sig;
    ASSERT_TRUE(watchEnvironments(p, sig)) << "the first call sees everything";
    ASSERT_EQ(p.envs.size(), 2u);
    EXPECT_FALSE(watchEnvironments(p, sig));

    // The steps build on each other, so their order matters: pairs.txt brings the count to 4
    // (three files and a pair), and removing gamma.apk takes it back to 3.
    const struct {
        const char* what;
        std::function<void()> change;
        size_t envs;
        const char* showing;
    } cases[] = {
        {"touched package",
         [&] {
             // Only the modification time moves, by far more than a file system's time step, so
             // the signature must include it.
             fs::last_write_time(s.envs / "alpha.apk", fs::last_write_time(s.envs / "alpha.apk") +
                                                           std::chrono::seconds(5));
         },
         2, ""},
        {"new package", [&] { s.file(s.envs / "gamma.apk"); }, 3, ""},
        {"thumbnail", [&] { s.file(s.thumbs / "alpha.apk+.ppm"); }, 3, ""},
        {"pairs.txt", [&] { s.file(s.root / "pairs.txt", "alpha.apk beta.apk\n"); }, 4, ""},
        {"current", [&] { s.file(s.root / "current", "beta.apk\n"); }, 4, "beta.apk\n"},
        {"removed package", [&] { fs::remove(s.envs / "gamma.apk"); }, 3, "beta.apk\n"},
    };
    for (const auto& c : cases) {
        c.change();
        // Clearing the list makes a rescan visible: it is filled again after a change and stays
        // empty without one.
        p.envs.clear();
        EXPECT_TRUE(watchEnvironments(p, sig)) << c.what;
        EXPECT_EQ(p.envs.size(), c.envs) << c.what;
        EXPECT_EQ(p.showingKey, c.showing) << c.what;
        p.envs.clear();
        EXPECT_FALSE(watchEnvironments(p, sig)) << c.what << ": again without change";
        EXPECT_TRUE(p.envs.empty()) << c.what << ": no rescan";
    }
}

TEST(EnvWatcher, MissingFoldersGiveAStableSignature) {
    Scratch s;
    fs::remove_all(s.root);
    Panel p;
    // A signature that can't match forces a first rescan; with no folders it settles at "|", so
    // the second call reports no change.
    std::string sig = "something else";
    EXPECT_TRUE(watchEnvironments(p, sig));
    EXPECT_EQ(sig, "|");
    EXPECT_TRUE(p.envs.empty());
    EXPECT_FALSE(watchEnvironments(p, sig));
}

}  // namespace
