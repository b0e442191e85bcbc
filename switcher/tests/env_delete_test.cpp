// Deleting environments: the name rule, what goes and in which order, `current` moved first,
// and the package's cache versions removed under its lock.
#include "switcher/env_delete.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "package/oenv_extract.h"
#include "switcher/current_env.h"
#include "switcher/tests/switcher_fixture.h"

namespace {

using namespace switcher_test;
using Lines = std::vector<std::string>;

// The key is computed from the file list by keyOf, so an Env built here can't have a key that
// disagrees with its files. The other fields keep their defaults.
Env makeEnv(const Lines& files, const std::string& name) {
    Env e;
    e.files = files;
    e.name = name;
    e.key = keyOf(files);
    return e;
}

// Runs deleteEnv with its log lines swallowed. GoogleTest allows one stderr capture at a time, so
// a caller must not have its own open; the test that checks the log text calls deleteEnv directly
// instead.
DeleteResult quietDelete(const Env& e, const std::vector<Env>& all, bool background = false) {
    testing::internal::CaptureStderr();
    DeleteResult r = deleteEnv(e, all, background);
    testing::internal::GetCapturedStderr();
    return r;
}

TEST(EnvDelete, NameRule) {
    Scratch s;
    // The length limit from both sides: 251 + 4 is 255 bytes and 252 + 4 is 256. The shorter name
    // isn't on disk during the loop, so its "is not there" shows that it got past the name rule
    // and failed the existence check.
    const std::string base255 = std::string(251, 'n') + ".apk";
    const std::string base256 = std::string(252, 'n') + ".apk";
    // These two exist on disk, so their refusal comes from the name and not from a missing file.
    s.file(s.envs / "UPPER.APK");
    s.file(s.envs / "alpha.apk.world.json");
    const struct {
        Lines files;
        std::string error;
    } cases[] = {
        {{}, "nothing to delete"},
        {{base255}, base255 + " is not there"},
        {{base256}, "refusing to delete \"" + base256 + "\""},
        {{"UPPER.APK"}, "refusing to delete \"UPPER.APK\""},
        {{"a\\b.apk"}, "refusing to delete \"a\\b.apk\""},
        {{"a\nb.apk"}, "refusing to delete \"a\nb.apk\""},
        {{"a\rb.apk"}, "refusing to delete \"a\rb.apk\""},
        {{"x..y.apk"}, "refusing to delete \"x..y.apk\""},
        {{".hidden.apk"}, "refusing to delete \".hidden.apk\""},
        {{"alpha.apk.world.json"}, "refusing to delete \"alpha.apk.world.json\""},
        {{"ok.oenv", "/etc/passwd"}, "refusing to delete \"ok.oenv\""},
    };
    // The first file of the two-file case exists and has an acceptable name. It would be lost if
    // names were checked one at a time while deleting.
    s.file(s.envs / "ok.oenv");
    for (const auto& c : cases) {
        const DeleteResult r = quietDelete(makeEnv(c.files, "N"), {});
        EXPECT_FALSE(r.ok);
        // In the two-file case the message must be about the second name, because ok.oenv passes
        // the rule.
        EXPECT_EQ(r.error, c.files.size() == 2 ? "refusing to delete \"/etc/passwd\"" : c.error);
        EXPECT_TRUE(r.removed.empty());
    }
    EXPECT_TRUE(fs::exists(s.envs / "UPPER.APK"));
    EXPECT_TRUE(fs::exists(s.envs / "ok.oenv")) << "a refused second name keeps the first";
    // A name of exactly 255 bytes passes the rule.
    s.file(s.envs / base255);
    EXPECT_TRUE(quietDelete(makeEnv({base255}, "N"), {}).ok);
}

// The removed list names everything in order; `current` moves to the first entry that shares
// no file and whose files all exist.
TEST(EnvDelete, PairRemovedInOrderAndCurrentMoved) {
    Scratch s;
    // foot.apk.settings.json is a lookalike that must survive: the side files expected to go here
    // end in .world.json and .edits.json. gone2.apk exists so that the "Shares" entry below can be
    // passed over for nothing but its shared vista.apk.
    for (const char* f : {"foot.apk", "vista.apk", "foot.apk.world.json", "vista.apk.edits.json",
                          "foot.apk.settings.json", "other.apk", "gone2.apk"})
        s.file(s.envs / f);
    // Besides the pair's own thumbnail, one belongs to vista.apk alone and one to another pair
    // with foot.apk. They go too, because each name contains a deleted file.
    for (const char* f : {"foot.apk+vista.apk+.ppm", "vista.apk+.ppm", "foot.apk+x.apk+.ppm"})
        s.file(s.thumbs / f);
    // The first two lines name foot.apk and go, which gives "pairs.txt (2 lines)"; the third names
    // neither deleted file and stays.
    s.file(s.root / "pairs.txt", "foot.apk vista.apk\nfoot.apk x.apk\nkeep.apk other.apk\n");
    // `current` names just one file of the pair, so its text differs from the pair's key. It must
    // still move, because that file is about to vanish.
    s.file(s.root / "current", "vista.apk\n");
    const Env pair = makeEnv({"foot.apk", "vista.apk"}, "Foot + Vista");
    // The candidates are tried in list order: the pair itself shares its files, "Gone" has no file
    // on disk, "Shares" still needs vista.apk, so "Other" is the first that fits.
    const std::vector<Env> all = {pair, makeEnv({"gone.apk"}, "Gone"),
                                  makeEnv({"vista.apk", "gone2.apk"}, "Shares"),
                                  makeEnv({"other.apk"}, "Other")};
    testing::internal::CaptureStderr();
    const DeleteResult r = deleteEnv(pair, all, false);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.removed, (Lines{"envs/foot.apk", "envs/foot.apk.world.json", "envs/vista.apk",
                                "envs/vista.apk.edits.json", "pairs.txt (2 lines)",
                                "thumbnail foot.apk+vista.apk+.ppm", "thumbnail vista.apk+.ppm",
                                "thumbnail foot.apk+x.apk+.ppm"}));
    EXPECT_TRUE(r.currentChanged);
    EXPECT_EQ(r.nowShowing, "Other");
    EXPECT_EQ(currentKey(), "other.apk\n");
    EXPECT_EQ(testing_support::readText(s.root / "pairs.txt"), "keep.apk other.apk\n");
    EXPECT_TRUE(fs::exists(s.envs / "foot.apk.settings.json"));
    // The switch is logged before the deletion, matching the order of the work. The 8 is the
    // length of the removed list: four files in envs, the pairs.txt entry and three thumbnails.
    EXPECT_EQ(log,
              "[orvel-switcher] switched to Other\n"
              "[orvel-switcher] deleted Foot + Vista (8 files)\n");
}

TEST(EnvDelete, CurrentUntouchedOrEmptied) {
    Scratch s;
    s.file(s.envs / "a.apk");
    s.file(s.envs / "b.apk");
    s.file(s.root / "current", "a.apk\n");
    // An unchanged modification time shows that `current` wasn't rewritten at all, which comparing
    // its text could not tell from a rewrite with the same content.
    const auto stamp = fs::last_write_time(s.root / "current");
    DeleteResult r = quietDelete(makeEnv({"b.apk"}, "B"), {makeEnv({"a.apk"}, "A")});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_FALSE(r.currentChanged);
    EXPECT_EQ(fs::last_write_time(s.root / "current"), stamp);
    EXPECT_EQ(r.removed, Lines{"envs/b.apk"});

    // The one candidate is the environment being deleted, so there is nothing to move to.
    // `current` is then emptied but stays in place as a file.
    r = quietDelete(makeEnv({"a.apk"}, "A"), {makeEnv({"a.apk"}, "A")});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.currentChanged);
    EXPECT_EQ(r.nowShowing, "");
    EXPECT_TRUE(fs::exists(s.root / "current"));
    EXPECT_EQ(testing_support::readText(s.root / "current"), "");
}

// When `current` cannot be moved nothing is deleted (a failed write made by the file-size
// limit in a child, since CI runs as root).
TEST(EnvDelete, CurrentThatCannotMoveStopsTheDeletion) {
    Scratch s;
    s.file(s.envs / "alpha.apk");
    s.file(s.envs / "foot.apk");
    s.file(s.envs / "vista.apk");
    s.file(s.root / "current", "alpha.apk\n");
    // The lowered limit would hinder later writes in this process, so a child takes it. The child
    // leaves through _exit, which skips the destructor of `s` and GoogleTest's own reporting.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // By default SIGXFSZ would kill the child at the first write beyond the limit; ignored, it
        // lets the write fail with an error that deleteEnv can report.
        signal(SIGXFSZ, SIG_IGN);
        // The new text needs 9 + 10 = 19 bytes, so a limit of 4 makes the write fail partway. Exit
        // code 3 keeps a failed setup apart from a wrong result, which gives 1.
        const struct rlimit lim = {4, 4};  // bytes: below "foot.apk\nvista.apk\n"
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(3);
        const DeleteResult r = deleteEnv(makeEnv({"alpha.apk"}, "Alpha"),
                                         {makeEnv({"foot.apk", "vista.apk"}, "Pair")}, false);
        _exit(!r.ok && r.error == "can't change ~/orvel-home/current" && r.removed.empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(fs::exists(s.envs / "alpha.apk"));
    // The old text must be whole: overwriting the file in place would have left "foot" after four
    // bytes.
    EXPECT_EQ(testing_support::readText(s.root / "current"), "alpha.apk\n");
}

// A package's cache: its version folders and lock go, anything else stays.
struct CacheLayout {
    std::string P, Q;
    explicit CacheLayout(const Scratch& s) {
        s.file(s.envs / "gamma.oenv");
        s.file(s.envs / "gammax.oenv");
        P = cacheEntriesOf((s.envs / "gamma.oenv").string()).prefix;
        Q = cacheEntriesOf((s.envs / "gammax.oenv").string()).prefix;
        // A version folder is the prefix followed by two numbers, as in "-123-456". The nested
        // file makes sure that a folder with contents goes as well.
        fs::create_directories(s.cache / (P + "-123-456") / "sub");
        s.file(s.cache / (P + "-123-456") / "sub" / "scene.bin");
        // The first name has a negative second number and still counts as a version. The others
        // must stay: Q belongs to a package whose stem merely starts with "gamma", "-junk" has no
        // numbers, "-12-" and "--5" lack one of the two, and the last has a different hash part.
        for (const std::string& f : {P + "-1--4645286059281504627", Q + "-9-9", P + "-junk",
                                     P + "-12-", P + "--5", std::string("gamma-deadbeef-1-2")})
            fs::create_directories(s.cache / f);
        // A link named like a version must stay although its target goes. It dangles afterwards,
        // so expectRemoved uses symlink_status, which looks at the link itself; a plain exists
        // would follow it and report it missing.
        fs::create_symlink(s.cache / (P + "-123-456"), s.cache / (P + "-7-7"));
        s.file(s.cache / (P + "-8-8"));  // a file, not a folder
        s.file(s.cache / (P + ".lock"), "");
    }
    void expectRemoved(const Scratch& s) const {
        for (const std::string& f : {P + "-123-456", P + "-1--4645286059281504627", P + ".lock"})
            EXPECT_FALSE(fs::exists(fs::symlink_status(s.cache / f))) << f;
        for (const std::string& f : {Q + "-9-9", P + "-junk", P + "-12-", P + "--5", P + "-7-7",
                                     P + "-8-8", std::string("gamma-deadbeef-1-2")})
            EXPECT_TRUE(fs::exists(fs::symlink_status(s.cache / f))) << f;
    }
};

TEST(EnvDelete, CacheFoldersInTheCallersThread) {
    Scratch s;
    const CacheLayout c(s);
    EXPECT_EQ(c.P.size(), std::string("gamma-").size() + 8);
    const DeleteResult r = quietDelete(makeEnv({"gamma.oenv"}, "Gamma"), {});
    ASSERT_TRUE(r.ok) << r.error;
    // There is one entry for each of the two version folders. The lock file is removed too but not
    // listed.
    EXPECT_EQ(r.removed, (Lines{"envs/gamma.oenv", "cache/" + c.P + "-*", "cache/" + c.P + "-*"}));
    c.expectRemoved(s);
}

TEST(EnvDelete, CacheFoldersInTheBackground) {
    Scratch s;
    const CacheLayout c(s);
    const DeleteResult r = quietDelete(makeEnv({"gamma.oenv"}, "Gamma"), {}, true);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.removed, Lines{"envs/gamma.oenv"});
    // The result is returned with the cache folders left out of its list, so the disk can be
    // checked only after this wait.
    waitForCacheRemovals();
    c.expectRemoved(s);
}

TEST(EnvDelete, NoCacheRootSkipsTheCache) {
    Scratch s;
    s.file(s.envs / "gamma.oenv");
    const std::string prefix = cacheEntriesOf((s.envs / "gamma.oenv").string()).prefix;
    EXPECT_EQ(removeCacheEntries({"", prefix}), 0u);
    EXPECT_EQ(removeCacheEntries({s.cache.string(), "-12345678"}), 0u) << "a prefix without stem";
    // With a folder of that name present, a result of 0 means that the prefix was refused and not
    // that nothing matched.
    fs::create_directories(s.cache / "-12345678-1-1");
    EXPECT_EQ(removeCacheEntries({s.cache.string(), "-12345678"}), 0u);
    EXPECT_TRUE(fs::exists(s.cache / "-12345678-1-1"));
}

// A removal cut short (the panel ends while its thread runs) must not leave a version that
// the next extraction takes as complete.
TEST(EnvDelete, CutRemovalLeavesNoCompleteVersion) {
    Scratch s;
    const fs::path pkg = s.envs / "room.oenv";
    ASSERT_TRUE(writePackage(pkg, "Room", 1));
    OenvManifest m;
    std::vector<std::string> homes, models;
    std::string edits, error;
    ASSERT_TRUE(oenvExtract(pkg.string(), s.cache.string(), m, homes, models, edits, error))
        << error;
    ASSERT_EQ(homes.size(), 1u);
    // The extracted home lies two levels below its version folder, whose .complete marker tells
    // oenvExtract that the version can be reused.
    const fs::path version = fs::path(homes[0]).parent_path().parent_path();
    ASSERT_TRUE(fs::exists(version / ".complete"));

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The hook ends the child just before a folder would be removed, as if the process had
        // died there. Exit code 0 thus means that the hook was reached, and 1 that the removal
        // returned without calling it.
        switcher_detail::setBeforeFolderRemoval([](const std::string&) { _exit(0); });
        removeCacheEntries(cacheEntriesOf(pkg.string()));
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the removal was cut inside the folder loop";
    EXPECT_TRUE(fs::exists(version)) << "cut before the folder went";
    // The marker has to go before the folder does; in the other order a cut could leave missing
    // files under a marker that still says complete.
    EXPECT_FALSE(fs::exists(version / ".complete"));

    const uint64_t before = oenv_detail::unpackCount();
    ASSERT_TRUE(oenvExtract(pkg.string(), s.cache.string(), m, homes, models, edits, error))
        << error;
    EXPECT_EQ(oenv_detail::unpackCount(), before + 1) << "the half-removed version is not reused";
    EXPECT_EQ(testing_support::readText(homes.at(0)), "h");
}

}  // namespace
