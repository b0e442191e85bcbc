// Panel::click on a scratch data root: tabs, the delete confirmation, switching, the
// settings chips (settings.json checked byte for byte and read back as the runtime reads it),
// the debug views, pictures and the restart request.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>

#include "core/homeos.h"
#include "switcher/current_env.h"
#include "switcher/env_delete.h"
#include "switcher/panel.h"
#include "switcher/tests/switcher_fixture.h"

namespace {

using namespace switcher_test;

// Panel time at which a Library starts. Expected times are written as offsets from it, so a 2.5 s
// toast set by the first click ends at 502.5.
constexpr double kNow = 500;

// A panel on a scratch root with beta.apk as the current choice. The constructor fills in the
// panel state that the clicks read, and a test then calls p.click and compares members, toast and
// files on disk.
struct Library : Scratch {
    Panel p;
    // count may be at most 5, the length of kFiles, and must be at least 2 for the current choice,
    // beta.apk, to exist.
    explicit Library(int count = 4) {
        static const char* const kFiles[] = {"alpha.apk", "beta.apk", "gamma.apk", "delta.apk",
                                             "eps.apk"};
        for (int i = 0; i < count; ++i) file(envs / kFiles[i]);
        // A key here is the file name with its newline, the same text that currentKey() returns
        // and the tests compare with.
        file(root / "current", "beta.apk\n");
        // The scan has to follow the creation of the files, and cardHover has to follow the scan
        // because it holds one value per scanned entry.
        p.envs = scanEnvs();
        p.showingKey = currentKey();
        p.cardHover.assign(p.envs.size(), 0.0f);
        p.now = kNow;
    }
    std::string settings() const { return testing_support::readText(root / "settings.json"); }
    std::string debugFile() const { return testing_support::readText(root / "debug.json"); }
    // Makes the data root unwritable: its path runs through a regular file.
    void breakRoot(testing_support::EnvGuard& guard) {
        (void)guard;
        // Creating anything below a regular file fails even for the superuser, whom permission
        // bits would not stop.
        file(dir / "plain");
        setenv("ORVEL_HOME_ROOT", (dir / "plain" / "orvel-home").c_str(), 1);
    }
    // Looks a package up by its first file, so the tests do not depend on the order scanEnvs
    // gives. A missing file records a failure but does not stop the test, which goes on with entry
    // 0.
    size_t index(const std::string& file) const {
        for (size_t i = 0; i < p.envs.size(); ++i)
            if (p.envs[i].files[0] == file) return i;
        ADD_FAILURE() << file;
        return 0;
    }
};

// Parses into a default-constructed value, so a member that fromJson does not set keeps its
// default and shows up as a difference when another value was saved.
PerfSettings readBack(const std::string& text) {
    PerfSettings s;
    EXPECT_TRUE(s.fromJson(text)) << text;
    return s;
}

// In the ids of these cases the hundreds give the row and the rest the chip: 302 is chip 2 of row
// 3 and sets foveation to 2.
TEST(PanelClick, SettingsChips) {
    const std::string restarts = "Saved \xC2\xB7 Orvel Home restarts with it";
    const struct {
        const char* label;
        void (*setup)(PerfSettings&);
        int32_t id;
        std::string toast;  // "" when nothing is written
        // Applied to a copy of the settings from before the click, so the comparison also catches
        // a click that changes some other member. It may be null only with an empty toast, where
        // the loop moves on before calling it.
        void (*expect)(PerfSettings&);
    } cases[] = {
        {"2x to 4x", [](PerfSettings& s) { s.msaa = 2; }, 102, restarts,
         [](PerfSettings& s) { s.msaa = 4; }},
        {"anisotropy", [](PerfSettings&) {}, 202, restarts,
         [](PerfSettings& s) { s.anisotropy = 16; }},
        {"foveation off", [](PerfSettings&) {}, 300, restarts,
         [](PerfSettings& s) { s.foveation = 0; }},
        {"foveation on", [](PerfSettings& s) { s.foveation = 0; }, 301, restarts,
         [](PerfSettings& s) { s.foveation = 1; }},
        {"fixed to eye tracked", [](PerfSettings& s) { s.foveation = 1; }, 302, "Saved",
         [](PerfSettings& s) { s.foveation = 2; }},
        {"walking speed", [](PerfSettings&) {}, 902, "Saved",
         [](PerfSettings& s) { s.moveSpeed = 3.0f; }},
        {"auto keeps the resolution",
         [](PerfSettings& s) {
             // A fixed 1.2 is set first, so the case shows that choosing auto flips the flag and
             // leaves the number alone.
             s.autoResolution = false;
             s.resolution = 1.2f;
         },
         0, "Saved", [](PerfSettings& s) { s.autoResolution = true; }},
        {"120%", [](PerfSettings&) {}, 3, "Saved",
         [](PerfSettings& s) {
             // A resolution chip changes two members at once: it sets the number and turns auto
             // off.
             s.autoResolution = false;
             s.resolution = 1.2f;
         }},
        {"volume", [](PerfSettings&) {}, 1202, "Saved", [](PerfSettings& s) { s.volume = 0.5f; }},
        {"keep cool", [](PerfSettings&) {}, 2101, "Saved",
         [](PerfSettings& s) { s.tempLimit = 80; }},
        {"frame rate", [](PerfSettings&) {}, 2001, "Saved",
         [](PerfSettings& s) { s.frameRate = 1; }},
        {"seat markers hidden", [](PerfSettings&) {}, 1101, "Saved",
         [](PerfSettings& s) { s.seatMarkers = 0; }},
        {"selected chip", [](PerfSettings&) {}, 201, "", nullptr},
        {"selected resolution chip", [](PerfSettings& s) { s.autoResolution = true; }, 0, "",
         nullptr},
        {"a debug row on the Settings tab", [](PerfSettings&) {}, 1501, "", nullptr},
        {"past the rows", [](PerfSettings&) {}, 2200, "", nullptr},
    };
    for (const auto& c : cases) {
        Library lib;
        lib.p.tab = 1;
        c.setup(lib.p.perf);
        // Text that toJson would not produce, so any save replaces it visibly.
        const std::string old = "{\"old\":1}\n";
        lib.file(lib.root / "settings.json", old);
        struct stat before {};
        ASSERT_EQ(::stat((lib.root / "settings.json").c_str(), &before), 0);
        // Copied after setup and before the click, which makes it the expected state for a chip
        // that does nothing.
        PerfSettings want = lib.p.perf;
        lib.p.click(c.id);
        if (c.toast.empty()) {
            EXPECT_EQ(lib.p.perf, want) << c.label;
            EXPECT_EQ(lib.p.toast, "") << c.label;
            struct stat after {};
            ASSERT_EQ(::stat((lib.root / "settings.json").c_str(), &after), 0);
            // A save that replaces the file gives it a new inode, and one that writes in place
            // changes its time.
            EXPECT_EQ(after.st_ino, before.st_ino) << c.label;
            EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << c.label;
            EXPECT_EQ(lib.settings(), old) << c.label;
            continue;
        }
        c.expect(want);
        EXPECT_EQ(lib.p.perf, want) << c.label;
        EXPECT_EQ(lib.p.toast, c.toast) << c.label;
        EXPECT_FALSE(lib.p.toastError) << c.label;
        EXPECT_DOUBLE_EQ(lib.p.toastUntil, kNow + 2.5) << c.label;
        const std::string text = lib.settings();
        EXPECT_EQ(text, want.toJson()) << c.label;
        // Equal bytes alone would not show that the values survive the text form, for example a
        // resolution written with two decimals.
        EXPECT_EQ(readBack(text), want) << c.label;
        // Only the settings file is left in the root: no working files.
        EXPECT_EQ(testing_support::filesIn(lib.root).size(), 2u) << c.label;  // + current
    }
}

// The fixed resolution of 1.4 must still be in the file, as 1.40, after auto is chosen, so that it
// is not lost when auto is turned off again.
TEST(PanelClick, AutoResolutionFileKeepsTheResolution) {
    Library lib;
    lib.p.tab = 1;
    lib.p.perf.autoResolution = false;
    lib.p.perf.resolution = 1.4f;
    lib.p.click(0);
    EXPECT_NE(lib.settings().find("\"autoResolution\":true,\"resolution\":1.40,"),
              std::string::npos)
        << lib.settings();
}

// A click whose save fails must leave the settings in memory as they were, or the panel would show
// values that the file does not hold.
TEST(PanelClick, UnwritableRootRollsBack) {
    Library lib;
    testing_support::EnvGuard guard("ORVEL_HOME_ROOT");
    lib.breakRoot(guard);
    lib.p.tab = 1;
    const PerfSettings before = lib.p.perf;
    lib.p.click(101);
    EXPECT_EQ(lib.p.perf, before);
    // Chip 102 is the one for 4, so a click on 101 that was not undone would leave a different
    // value here.
    EXPECT_EQ(lib.p.perf.msaa, 4);
    EXPECT_EQ(lib.p.toast, "Couldn't save (is ~/orvel-home writable?)");
    EXPECT_TRUE(lib.p.toastError);
    EXPECT_DOUBLE_EQ(lib.p.toastUntil, kNow + 3);

    lib.p.tab = 2;
    // A recognisable number: a picture request that was not undone would leave the current time
    // here instead.
    lib.p.debug.shot = 77;
    const DebugSettings d = lib.p.debug;
    lib.p.toast.clear();
    for (int32_t id : {1503, panel::kPictureButton}) {
        lib.p.click(id);
        EXPECT_EQ(lib.p.debug.view, d.view) << id;
        EXPECT_EQ(lib.p.debug.shot, 77) << id;
        EXPECT_TRUE(lib.p.toastError) << id;
    }
}

TEST(PanelClick, DebugViews) {
    Library lib;
    lib.p.tab = 2;
    lib.p.click(902);  // a Settings chip on the Debug tab
    EXPECT_EQ(lib.p.perf, PerfSettings{});
    EXPECT_FALSE(fs::exists(lib.root / "settings.json"));

    lib.p.click(1503);
    EXPECT_EQ(lib.p.debug.view, 3);
    EXPECT_EQ(lib.p.toast, "Applied");
    EXPECT_EQ(lib.debugFile(), lib.p.debug.toJson());
    lib.p.click(1701);
    EXPECT_EQ(lib.p.debug.hideSeeThrough, 1);
    // The view chosen by the earlier click is still in the text, so a click saves the whole state
    // and not just its own member.
    EXPECT_EQ(lib.debugFile(),
              "{\"view\":3,\"world\":0,\"hideSeeThrough\":1,\"hideCutout\":0,\"hideSky\":0,"
              "\"shot\":0}\n");

    // The chip already selected and a debug chip on the Settings tab write nothing.
    fs::remove(lib.root / "debug.json");
    // With debug.json removed beforehand, its absence after these clicks proves that none of them
    // wrote it.
    lib.p.toast.clear();
    lib.p.click(1503);
    lib.p.tab = 1;
    lib.p.click(1600);
    lib.p.click(1601);
    EXPECT_FALSE(fs::exists(lib.root / "debug.json"));
    EXPECT_EQ(lib.p.toast, "");
    EXPECT_EQ(lib.p.debug.world, 0);

    lib.p.tab = 2;
    // 2 to the power 40 is 1099511627776, which does not fit in 32 bits. Turning the views off
    // must reset the view and the hide flags but carry this number over unchanged.
    lib.p.debug.shot = int64_t(1) << 40;
    lib.p.click(panel::kViewsOffButton);
    EXPECT_EQ(lib.p.toast, "Debug views off");
    EXPECT_EQ(lib.debugFile(),
              "{\"view\":0,\"world\":0,\"hideSeeThrough\":0,\"hideCutout\":0,\"hideSky\":0,"
              "\"shot\":1099511627776}\n");
    fs::remove(lib.root / "debug.json");
    lib.p.toast.clear();
    // All views are off already, so a second press neither writes the file nor shows a toast.
    lib.p.click(panel::kViewsOffButton);
    EXPECT_FALSE(fs::exists(lib.root / "debug.json"));
    EXPECT_EQ(lib.p.toast, "");
}

// The picture number is the wall clock in seconds, not the panel's own time of 500. It is
// bracketed by two readings because the second may tick over during the click.
TEST(PanelClick, SaveAPictureWrites64BitTime) {
    Library lib;
    lib.p.tab = 2;
    const int64_t t0 = int64_t(std::time(nullptr));
    lib.p.click(panel::kPictureButton);
    const int64_t t1 = int64_t(std::time(nullptr));
    EXPECT_GE(lib.p.debug.shot, t0);
    EXPECT_LE(lib.p.debug.shot, t1);
    EXPECT_EQ(lib.p.toast, "Saving a picture to ~/orvel-home/logs");
    DebugSettings back;
    ASSERT_TRUE(back.fromJson(lib.debugFile()));
    EXPECT_EQ(back.shot, lib.p.debug.shot);
}

TEST(PanelClick, Tabs) {
    Library lib;
    lib.file(lib.root / "stats.json", R"({"budgetMs":11,"gpuMs":5})");
    lib.p.hover = 9001;
    lib.p.click(9001);
    EXPECT_EQ(lib.p.tab, 1);
    EXPECT_EQ(lib.p.hover, -1);
    EXPECT_DOUBLE_EQ(lib.p.scroll[1].lastInput, kNow - 10);
    // The stats are in place from the start, yet the lines stay empty on the Settings tab and are
    // filled by the change to the Debug tab below.
    EXPECT_TRUE(lib.p.debugInfo.nowLines.empty());
    // A marker value: if a click on the current tab ran the tab change again, it would become 490.
    lib.p.scroll[1].lastInput = 3;
    lib.p.click(9001);  // the current tab: nothing
    EXPECT_DOUBLE_EQ(lib.p.scroll[1].lastInput, 3);
    lib.p.click(9002);
    EXPECT_EQ(lib.p.tab, 2);
    EXPECT_EQ(lib.p.debugInfo.nowLines, std::vector<std::string>{"GPU 5.0 ms of 11.0 a frame"});
    // Cards and delete buttons act only on the Environments tab.
    lib.p.click(10000);
    lib.p.click(30000);
    EXPECT_EQ(lib.p.confirmKey, "");
    EXPECT_EQ(lib.settings(), "");
    EXPECT_EQ(currentKey(), "beta.apk\n");
}

// Of the four statuses tried, 3 is the one in which the button raises no request.
TEST(PanelClick, RestartRequest) {
    for (int32_t status : {0, 1, 2, 3}) {
        Library lib;
        lib.p.homeStatus = status;
        lib.p.click(panel::kHomeButton);
        EXPECT_EQ(lib.p.restartRequested, status != 3) << status;
    }
}

// The steps build on each other: beta is showing, then gamma is chosen, then delta one second
// later while the first switch is still running.
TEST(PanelClick, Switching) {
    Library lib;
    const size_t beta = lib.index("beta.apk"), gamma = lib.index("gamma.apk"),
                 delta = lib.index("delta.apk");
    lib.p.click(panel::kCardId + int32_t(beta));
    EXPECT_EQ(lib.p.toast, "Already showing " + lib.p.envs[beta].name);
    EXPECT_DOUBLE_EQ(lib.p.toastUntil, kNow + 2.5);

    lib.p.click(panel::kCardId + int32_t(gamma));
    EXPECT_EQ(currentKey(), "gamma.apk\n");
    // The panel takes the new key over at once, while switchingKey marks the change as in progress
    // until 503.2.
    EXPECT_EQ(lib.p.showingKey, "gamma.apk\n");
    EXPECT_EQ(lib.p.switchingKey, "gamma.apk\n");
    EXPECT_DOUBLE_EQ(lib.p.switchUntil, kNow + 3.2);

    // The card being switched to does nothing; another switches again.
    lib.p.now = kNow + 1;
    lib.p.toast.clear();
    lib.p.click(panel::kCardId + int32_t(gamma));
    EXPECT_EQ(lib.p.toast, "");
    // Still 500, so the repeated click at 501 did not start the switch afresh.
    EXPECT_DOUBLE_EQ(lib.p.switchSince, kNow);
    lib.p.click(panel::kCardId + int32_t(delta));
    EXPECT_EQ(currentKey(), "delta.apk\n");
    EXPECT_EQ(lib.p.switchingKey, "delta.apk\n");
    EXPECT_DOUBLE_EQ(lib.p.switchSince, kNow + 1);

    // Index 99 with four packages must be ignored and not used to reach into the list.
    lib.p.click(panel::kCardId + 99);  // past the list
    EXPECT_EQ(lib.p.switchingKey, "delta.apk\n");

    testing_support::EnvGuard guard("ORVEL_HOME_ROOT");
    lib.breakRoot(guard);
    lib.p.click(panel::kCardId + int32_t(beta));
    EXPECT_EQ(lib.p.toast, "Couldn't switch (is ~/orvel-home writable?)");
    EXPECT_TRUE(lib.p.toastError);
    EXPECT_DOUBLE_EQ(lib.p.toastUntil, kNow + 1 + 3);
    // The failed write leaves both keys on delta, in step with the last choice that was saved.
    EXPECT_EQ(lib.p.showingKey, "delta.apk\n");
    EXPECT_EQ(lib.p.switchingKey, "delta.apk\n");
}

// One panel runs through all the steps, so each starts from the state the previous one left. A
// delete id opens the question for a card, and the confirm id carries the deletion out.
TEST(PanelClick, DeleteConfirmation) {
    Library lib(5);
    const size_t beta = lib.index("beta.apk"), gamma = lib.index("gamma.apk");
    const int32_t b = int32_t(beta), g = int32_t(gamma);
    // Copied now because the entry is gone from the list by the time the toast is checked.
    const std::string name = lib.p.envs[gamma].name;

    // A tab click closes it and switches the tab in the same click.
    lib.p.click(panel::kDeleteId + g);
    EXPECT_EQ(lib.p.confirmKey, "gamma.apk\n");
    EXPECT_DOUBLE_EQ(lib.p.confirmSince, kNow);
    lib.p.click(9001);
    EXPECT_EQ(lib.p.confirmKey, "");
    EXPECT_EQ(lib.p.tab, 1);
    lib.p.tab = 0;

    // Its own card and its Cancel only close it.
    for (int32_t id : {panel::kCardId + g, panel::kDeleteId + g, panel::kCancelId + g}) {
        lib.p.click(panel::kDeleteId + g);
        lib.p.click(id);
        EXPECT_EQ(lib.p.confirmKey, "") << id;
        // Still empty, so the click on gamma's own card was used up by closing the question and
        // did not also switch to it.
        EXPECT_EQ(lib.p.switchingKey, "") << id;
        EXPECT_TRUE(fs::exists(lib.envs / "gamma.apk")) << id;
    }
    // Another card closes it and switches.
    lib.p.click(panel::kDeleteId + g);
    lib.p.click(panel::kCardId + b);
    EXPECT_EQ(lib.p.confirmKey, "");
    EXPECT_EQ(lib.p.toast, "Already showing " + lib.p.envs[beta].name);

    // A refused deletion keeps it open.
    lib.p.click(panel::kDeleteId + g);
    // The file vanishes behind the panel's back while its list still holds the entry, which makes
    // the deletion fail.
    fs::remove(lib.envs / "gamma.apk");
    lib.p.click(panel::kConfirmId + g);
    EXPECT_EQ(lib.p.confirmKey, "gamma.apk\n");
    EXPECT_EQ(lib.p.toast, "Couldn't delete " + name + " (gamma.apk is not there)");
    EXPECT_TRUE(lib.p.toastError);
    EXPECT_DOUBLE_EQ(lib.p.toastUntil, kNow + 4);
    EXPECT_EQ(lib.p.envs.size(), 5u);
    // Put back so that the next confirmation can succeed. The question is still open from the
    // refused attempt, so it is not opened again.
    lib.file(lib.envs / "gamma.apk");

    // Delete: the list refreshes, the scroll target is clamped, the next click clears it.
    lib.p.scroll[0].target = 900;
    // Set by hand to show that deleting a package also ends a switch to it.
    lib.p.switchingKey = "gamma.apk\n";
    lib.p.hover = 5;
    lib.p.click(panel::kConfirmId + g);
    waitForCacheRemovals();
    EXPECT_FALSE(fs::exists(lib.envs / "gamma.apk"));
    EXPECT_EQ(lib.p.envs.size(), 4u);
    // Must shrink together with the list, since it is indexed by card.
    EXPECT_EQ(lib.p.cardHover, std::vector<float>(4, 0.0f));
    EXPECT_EQ(lib.p.switchingKey, "");
    EXPECT_EQ(lib.p.hover, -1);
    EXPECT_FLOAT_EQ(lib.p.scroll[0].content, 324 * 2 + 24);
    // The four cards left take 672 px, which leaves nothing to scroll, so the target of 900 falls
    // to 0.
    EXPECT_FLOAT_EQ(lib.p.scroll[0].target, 0);
    EXPECT_EQ(lib.p.toast, "Deleted " + name);
    EXPECT_FALSE(lib.p.toastError);
    EXPECT_DOUBLE_EQ(lib.p.toastUntil, kNow + 3);
    EXPECT_EQ(lib.p.confirmKey, "gamma.apk\n");
    lib.p.click(99999);
    EXPECT_EQ(lib.p.confirmKey, "");

    // Deleting the showing one moves the choice.
    const size_t nb = lib.index("beta.apk");
    const std::string bname = lib.p.envs[nb].name;
    lib.p.click(panel::kDeleteId + int32_t(nb));
    lib.p.click(panel::kConfirmId + int32_t(nb));
    waitForCacheRemovals();
    ASSERT_EQ(lib.p.envs.size(), 3u);
    // The test does not fix which package takes over, only that the panel and the file agree on it
    // and that it is not the deleted one.
    EXPECT_EQ(lib.p.showingKey, currentKey());
    EXPECT_NE(lib.p.showingKey, "beta.apk\n");
    std::string shown;
    for (const Env& e : lib.p.envs)
        if (e.key == lib.p.showingKey) shown = e.name;
    EXPECT_EQ(lib.p.toast, "Deleted " + bname + "  \xC2\xB7  now showing " + shown);
}

}  // namespace
