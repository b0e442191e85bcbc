// The thumbnail command's wait while the runtime is looked at, and the panel's start of the
// command only when a thumbnail is missing.
#include <gtest/gtest.h>

#include "switcher/env_library.h"
#include "switcher/thumbs.h"
#include "switcher/tests/fake_home.h"

namespace {

using namespace switcher_test;

// The text goes in first and the time is set back after it, because writing the file would make it
// fresh again; the runtime check judges age by the modification time.
void writeStats(const Scratch& s, const std::string& text, int ageSeconds) {
    const fs::path p = s.root / "stats.json";
    s.file(p, text);
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(ageSeconds));
}

TEST(SwitcherThumbs, TheRuntimeIsLookedAtWhileItsStatsAreFreshAndFast) {
    // The cases sit around both limits: 5.5 fps passes while 5 does not, since the rate must be
    // above 5, and an age of 9 s passes while 20 s is stale. A quoted "72" is refused although it
    // reads as a number.
    const struct {
        const char* text;
        int age;
        bool looked;
    } cases[] = {
        {R"({"fps": 72})", 3, true},       {R"({"fps": 72.5, "x": 1})", 9, true},
        {R"({"fps": 5.5})", 0, true},      {R"({"fps": 5})", 0, false},
        {R"({"fps": 0})", 3, false},       {R"({"fps": 72})", 20, false},
        {R"({"fps": "72"})", 3, false},    {R"({"frames": 72})", 3, false},
        {"not json", 3, false},            {"", 3, false},
    };
    for (const auto& c : cases) {
        // A new data root for each case, so no stats file is left over from the case before.
        Scratch s;
        writeStats(s, c.text, c.age);
        EXPECT_EQ(thumbs_detail::runtimeLookedAt(), c.looked) << c.text << " " << c.age;
    }
    // With no stats file at all, the check ends at the failing stat.
    Scratch none;
    EXPECT_FALSE(thumbs_detail::runtimeLookedAt());
}

TEST(SwitcherThumbs, CommandWaitsInTenSecondStepsAndLogsTheWaitOnce) {
    FakeHome h;
    h.file(h.envs / "cave.apk");
    writeStats(h, R"({"fps": 72})", 3);
    std::vector<int> sleeps;
    // The hook holds references to this test's locals, so it is cleared below before they go out
    // of scope. Looks one and two see 3 s old stats and each leads to a sleep; the second sleep
    // ages the file to 20 s, so look three lets the snapshot run.
    thumbs_detail::setSleep([&](int seconds) {
        sleeps.push_back(seconds);
        // The runtime stops being looked at after the second look.
        if (sleeps.size() == 2) writeStats(h, R"({"fps": 72})", 20);
    });
    testing::internal::CaptureStderr();
    EXPECT_EQ(thumbsCommand(), 0);
    const std::string log = testing::internal::GetCapturedStderr();
    thumbs_detail::setSleep({});
    EXPECT_EQ(sleeps, (std::vector<int>{10, 10}));
    // The whole log is compared, so a second wait line for the second sleep would fail here.
    EXPECT_EQ(log,
              "[orvel-switcher] thumbnails wait while Orvel Home is being looked at\n"
              "[orvel-switcher] thumbnail: Cave\n"
              "[orvel-switcher] 1 thumbnails made\n");
    // The key of a single-file entry is the file name with a newline after it.
    EXPECT_TRUE(fs::exists(thumbPath("cave.apk\n")));
    ASSERT_EQ(h.runs().size(), 1u);
    EXPECT_EQ(h.runs()[0]["nice"], "19");
}

TEST(SwitcherThumbs, ThePanelStartsTheCommandOnlyWhenOneIsMissing) {
    FakeHome h;
    // The fake stands in for the switcher's own path and records how it was started.
    const fs::path self = h.dir / "own-switcher";
    fs::copy_file(ORVEL_FAKE_HOME, self);
    h.file(h.envs / "a.apk");
    h.file(h.envs / "b.apk");
    // One entry has its thumbnail and the other lacks it, which is enough to start the command.
    testing_support::writeFile(thumbPath("a.apk\n"), p6(4, 4));
    const int32_t pid = startThumbnails(self.string());
    ASSERT_GT(pid, 0);
    // The start does not wait for the child, so its recorded run is read only once it has been
    // reaped.
    EXPECT_TRUE(eventually([&] { return reapThumbnails(pid); }));
    ASSERT_EQ(h.runs().size(), 1u);
    EXPECT_EQ(h.runs()[0]["argv"], "--thumbs");
    EXPECT_EQ(h.runs()[0]["nice"], "19");

    testing_support::writeFile(thumbPath("b.apk\n"), p6(4, 4));
    EXPECT_EQ(startThumbnails(self.string()), 0);
    EXPECT_EQ(startThumbnails(""), 0);
    fs::remove(thumbPath("b.apk\n"));
    EXPECT_EQ(startThumbnails(""), 0);  // no own path: nothing to start
    // Still the one run from above: none of the three later calls started anything.
    EXPECT_EQ(h.runs().size(), 1u);
}

TEST(SwitcherThumbs, AMissingRuntimeIsSaidOnceWithItsPath) {
    FakeHome h;
    h.file(h.envs / "cave.apk");
    h.file(h.envs / "dune.apk");
    fs::remove(h.runtime);
    testing::internal::CaptureStderr();
    EXPECT_EQ(thumbsCommand(), 0);
    // Two entries lack a thumbnail but the line appears once, because the pass stops at the first
    // one.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[orvel-switcher] no thumbnails: the runtime " + h.runtime.string() +
                  " is missing\n[orvel-switcher] 0 thumbnails made\n");
    EXPECT_TRUE(h.runs().empty());

    // With every thumbnail there, the runtime is not needed and nothing is said of it.
    testing_support::writeFile(thumbPath("cave.apk\n"), p6(4, 4));
    testing_support::writeFile(thumbPath("dune.apk\n"), p6(4, 4));
    testing::internal::CaptureStderr();
    EXPECT_EQ(thumbsCommand(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[orvel-switcher] 0 thumbnails made\n");
}

}  // namespace
