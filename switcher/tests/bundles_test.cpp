// Bundles in the environments folder becoming packages, failures remembered by name, size and
// time, and the background worker: passes, folder changes during a pass, extraction into the
// package cache.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "package/oenv_bundle.h"
#include "switcher/bundles.h"
#include "switcher/tests/fake_home.h"
#include "testing/zip_fixture.h"

namespace {

using namespace switcher_test;

// Keeps direct children only, so files in subfolders such as thumbnails don't disturb the
// comparison, and sorts them because directory order isn't fixed.
std::vector<std::string> names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const fs::path& p : testing_support::filesIn(dir))
        if (p.parent_path() == dir) out.push_back(p.filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Writes a bundle at `path` of two packages made in a side folder.
void writeBundle(const Scratch& s, const fs::path& path) {
    // The packages are made outside the environments folder, so any that turn up there later must
    // have come from the bundle.
    const fs::path side = s.dir / "side";
    fs::create_directories(side);
    ASSERT_TRUE(writePackage(side / "one.oenv", "One", 1));
    ASSERT_TRUE(writePackage(side / "two.oenv", "Two", 2));
    std::string error;
    ASSERT_TRUE(oenvBundleWrite(path.string(), {(side / "one.oenv").string(),
                                                (side / "two.oenv").string()},
                                "Pair", error, {}))
        << error;
}

// Unpacks on the calling thread, without the worker, so the log is complete when it returns.
std::string unpackLog() {
    testing::internal::CaptureStderr();
    unpackBundles();
    return testing::internal::GetCapturedStderr();
}

// The extension counts in all lower or all upper case; the mixed "a.Obundle" is left in place
// without a word in the log.
TEST(SwitcherBundles, ABundleBecomesItsPackagesAndGoes) {
    const struct {
        const char* file;
        bool unpacked;
    } cases[] = {{"a.obundle", true}, {"a.OBUNDLE", true}, {"a.Obundle", false}};
    for (const auto& c : cases) {
        Scratch s;
        writeBundle(s, s.envs / c.file);
        const std::string log = unpackLog();
        if (c.unpacked) {
            EXPECT_EQ(names(s.envs), (std::vector<std::string>{"one.oenv", "two.oenv"})) << c.file;
            // Compares only the start of the line and stops at the bracket, since what follows
            // differs between runs.
            EXPECT_EQ(log.rfind(std::string("[orvel-switcher] unpacked the bundle ") + c.file +
                                    " into 2 environments (",
                                0),
                      0u)
                << log;
        } else {
            EXPECT_EQ(names(s.envs), std::vector<std::string>{c.file});
            EXPECT_EQ(log, "");
        }
    }
}

// One bundle is a readable archive with forbidden names, the other no archive at all; both have to
// stay in the folder and be remembered as failed.
TEST(SwitcherBundles, AFailedBundleIsTriedAgainOnlyWhenItChanges) {
    Scratch s;
    const fs::path unsafe = s.envs / "unsafe.obundle";
    // Every environment it lists has a name that may not become a file.
    ztest::writeZip(unsafe, {{"bundle.json",
                              testing_support::text(
                                  R"({"format": "obundle", "name": "x", "environments": [)"
                                  R"({"file": "../up.oenv"}, {"file": "/abs.oenv"}]})")},
                             {"environments/../up.oenv", testing_support::text("PK")}});
    s.file(s.envs / "damaged.obundle", "not a zip at all");
    std::string log = unpackLog();
    for (const char* f : {"unsafe.obundle", "damaged.obundle"})
        EXPECT_NE(log.find(std::string("[orvel-switcher] can't unpack the bundle ") + f + ": "),
                  std::string::npos)
            << log;
    EXPECT_EQ(names(s.envs), (std::vector<std::string>{"damaged.obundle", "unsafe.obundle"}));
    // The place where "../up.oenv" would have landed if the name had been joined to the folder as
    // it stands.
    EXPECT_FALSE(fs::exists(s.dir / "up.oenv"));
    EXPECT_EQ(unpackLog(), "");  // not again while unchanged
    // A touch (another time) counts as a change; so does another size.
    fs::last_write_time(s.envs / "damaged.obundle",
                        fs::last_write_time(s.envs / "damaged.obundle") + std::chrono::seconds(3));
    // Only the touched bundle is tried again. The three seconds added make the new time differ
    // even on a file system that keeps coarse times.
    log = unpackLog();
    EXPECT_NE(log.find("can't unpack the bundle damaged.obundle"), std::string::npos) << log;
    EXPECT_EQ(log.find("unsafe.obundle"), std::string::npos) << log;
    EXPECT_EQ(unpackLog(), "");
    // Mended: it unpacks now.
    fs::remove(s.envs / "damaged.obundle");
    // Same name as the remembered failure but another size, so the memory doesn't hold it back.
    writeBundle(s, s.envs / "damaged.obundle");
    log = unpackLog();
    EXPECT_NE(log.find("unpacked the bundle damaged.obundle into 2 environments"),
              std::string::npos)
        << log;
}

// Holds the worker's passes until released, counting them.
struct HeldPasses {
    std::mutex m;
    std::condition_variable cv;
    int entered = 0;
    bool hold = true;
    HeldPasses() {
        // The hook holds `this`, so the worker must have ended before the object goes; the test
        // waits for that inside the scope.
        bundles_detail::setPassHook([this] {
            std::unique_lock<std::mutex> g(m);
            ++entered;
            // Announced before the worker blocks; the wait then gives up the mutex, so waitEntered
            // can read the count.
            cv.notify_all();
            cv.wait(g, [&] { return !hold; });
        });
    }
    // Takes the hook out, so that passes in later tests don't call into a destroyed object.
    ~HeldPasses() { bundles_detail::setPassHook({}); }
    bool waitEntered(int n) {
        std::unique_lock<std::mutex> g(m);
        // The time limit turns a worker that never starts into a failed assertion instead of a
        // hang.
        return cv.wait_for(g, std::chrono::seconds(30), [&] { return entered >= n; });
    }
    void release() {
        std::lock_guard<std::mutex> g(m);
        // Stays false from here on: later passes are still counted but go straight through.
        hold = false;
        cv.notify_all();
    }
};

bool workerEnded() {
    return eventually([] { return !bundles_detail::workerBusy(); });
}

// Requests made during a pass are merged into one: the held pass plus one for all three calls
// gives 2, not 4.
TEST(SwitcherBundles, ChangesDuringAPassGiveExactlyOneMorePass) {
    Scratch s;
    // The worker and its counter are shared by the whole process, so the test begins with the
    // worker idle and compares differences.
    ASSERT_TRUE(workerEnded());
    const int before = bundles_detail::passCount();
    {
        HeldPasses held;
        prepareEnvironments();
        // The first pass must have begun before more requests are made, or they could be absorbed
        // into it and the count would be 1.
        ASSERT_TRUE(held.waitEntered(1));
        for (int i = 0; i < 3; ++i) prepareEnvironments();
        // Released before waiting for the end, because the worker can't finish while the hook
        // blocks it.
        held.release();
        ASSERT_TRUE(workerEnded());
    }
    EXPECT_EQ(bundles_detail::passCount() - before, 2);
    // A later change starts a new worker.
    prepareEnvironments();
    ASSERT_TRUE(workerEnded());
    EXPECT_EQ(bundles_detail::passCount() - before, 3);
}

// The first pass meets a bundle, a good package and a damaged one; the second finds the bundle
// gone and the good packages cached.
TEST(SwitcherBundles, PassesUnpackBundlesAndFillTheCache) {
    Scratch s;
    ASSERT_TRUE(workerEnded());
    writeBundle(s, s.envs / "b.obundle");
    ASSERT_TRUE(writePackage(s.envs / "room.oenv", "Room", 1));
    s.file(s.envs / "broken.oenv", "no package");
    // Captured across both passes and read only after the worker has ended, so no line is missed.
    testing::internal::CaptureStderr();
    prepareEnvironments();
    ASSERT_TRUE(workerEnded());
    prepareEnvironments();
    ASSERT_TRUE(workerEnded());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(names(s.envs),
              (std::vector<std::string>{"broken.oenv", "one.oenv", "room.oenv", "two.oenv"}));
    // Each package has its folder in the cache now: three packages that read.
    size_t folders = 0;
    for (fs::directory_iterator it(s.cache); it != fs::directory_iterator(); ++it)
        folders += it->is_directory();
    // room, one and two, the last two from the bundle; broken.oenv need not have a folder.
    EXPECT_GE(folders, 3u);
    // The broken one is logged on every pass; quick cache hits are not logged.
    const std::string broken = "[orvel-switcher] can't unpack broken.oenv: ";
    size_t n = 0;
    // Steps on by one from each match and so counts the lines: two passes, two reports. Unlike a
    // failed bundle, a broken package isn't remembered.
    for (size_t at = log.find(broken); at != std::string::npos; at = log.find(broken, at + 1)) ++n;
    EXPECT_EQ(n, 2u) << log;
    EXPECT_EQ(log.find("ahead of time"), std::string::npos) << log;
}

}  // namespace
