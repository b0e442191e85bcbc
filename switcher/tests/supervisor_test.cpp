// The runtime supervisor on the simulated SteamVR with the fake runtime: the hosting modes
// and SteamVR's settings, the environment manifest, starting, adopting, restarting, killing a
// runtime that will not stop, the home status, and signals only ever to the pinned process.
// Time is passed in; only the fake's real exits are waited for.
#include <gtest/gtest.h>

#include <sys/pidfd.h>
#include <thread>

#include "platform/vr_sim.h"
#include "switcher/panel.h"
#include "switcher/process.h"
#include "switcher/supervisor.h"
#include "switcher/tests/fake_home.h"
#include "testing/process_root.h"

namespace {

using namespace switcher_test;

// Drives a Supervisor through chooseHostingMode, supervisionStep and stopSupervision while real
// fake runtimes run as children. Times are nanoseconds handed to each step, so limits of 2, 4, 5
// and 20 s cost no waiting and can be tested to the nanosecond. The order is fixed: the simulated
// SteamVR and the files under the root come first, then the hosting mode, then the steps. Results
// are read from the supervisor's pid, the panel's home status, the log and the fake's recorded
// runs. A process's real end is waited for before a step that must notice it.
constexpr int64_t kS = 1000000000;
// Far enough from zero that a time 60 s earlier, as chooseHostingMode stores in lastStart, is
// still positive.
constexpr int64_t kT0 = 1000 * kS;

// One simulated SteamVR session, reset at both ends so that no test sees another's settings or
// calls. The constructor uses EXPECT because gtest's ASSERT macros return from the function, which
// a constructor does not allow. Code that talks to SteamVR must run while a Sim exists.
struct Sim {
    explicit Sim(const std::string& json = "{}") {
        vr::sim::reset();
        EXPECT_TRUE(vr::sim::configure(json));
        vr::InitError e = 0;
        EXPECT_TRUE(vr::init(vr::AppType::Overlay, &e));
    }
    ~Sim() { vr::sim::reset(); }
};

int countOps(const std::string& prefix) {
    int n = 0;
    // rfind with position 0 can match only at the start, which makes it a prefix test; the
    // comparison adds 1 or 0.
    for (const vr::sim::CallRecord& c : vr::sim::calls()) n += c.op.rfind(prefix, 0) == 0;
    return n;
}

// Builds the starting SteamVR settings by joining text, so (false, 1, false) gives enableHomeApp
// false, environmentMode 1 and globalActionSetPriority false.
std::string settingsJson(bool home, int mode, bool priority) {
    return std::string(R"({"settings": {"steamvr": {"enableHomeApp": )") + (home ? "true" : "false") +
           R"(, "environmentMode": )" + std::to_string(mode) +
           R"(, "globalActionSetPriority": )" + (priority ? "true" : "false") + "}}}";
}

// A supervisor in system-environment mode over a fake runtime.
struct SystemRoot : FakeHome {
    Panel panel;
    Supervisor sup;
    // Declared after the supervisor and the panel, so it is destroyed before them.
    Sim sim;
    SystemRoot() {
        // The folder must exist before the mode is chosen, since its presence is what selects
        // system mode.
        fs::create_directories(root / "layer");
        chooseHostingMode(sup, kT0);
    }
    ~SystemRoot() {
        // Never leave a fake behind, whatever the test did.
        if (sup.pid > 0) kill(sup.pid, SIGKILL);
        // An adopted copy was not started by the supervisor, so its reaping is left to the test
        // that started it.
        if (sup.pid > 0 && !sup.adopted) waitpid(sup.pid, nullptr, 0);
    }
    void step(int64_t t) { supervisionStep(sup, panel, t); }
    // Waits (within 30 s) for the supervised runtime's real end, then supervises at `t`: true
    // when the supervisor let go of that process.
    bool seeEnd(int64_t t) {
        // Kept first because superviseRuntime replaces the pid. Only the runtime is supervised
        // here, so the panel's status is brought up to date by the caller's next step.
        const int32_t was = sup.pid;
        if (!eventually([&] { return !running(was); })) return false;
        superviseRuntime(sup, t);
        return sup.pid != was;
    }
    bool fakeStarted(size_t n) {
        return eventually([&] { return runs().size() >= n; });
    }
};

TEST(SwitcherSupervisor, HostingModesSetOnlyWhatDiffers) {
    // `sets` counts the writes to SteamVR's settings. The first case differs in all three values
    // and needs 3, while the second already matches and needs none. In the fourth only the mode
    // moves, from 3 to 0, which is 1 write and no log line. The layer folder wins when the
    // manifest exists too, and with neither, both modes stay off although the home app is still
    // turned off.
    const struct {
        bool layer, manifest;
        std::string seed;
        bool system, homeApp;
        bool home;
        int mode;
        int sets;
        std::vector<std::string> lines;
    } cases[] = {
        {true, false, settingsJson(true, 0, true), true, false, false, 1, 3,
         {"[orvel-switcher] turned SteamVR's overlay input override (globalActionSetPriority) "
          "back off",
          "[orvel-switcher] Orvel Home is the system environment now: SteamVR's home app turned "
          "off"}},
        {true, true, settingsJson(false, 1, false), true, false, false, 1, 0, {}},
        {false, true, settingsJson(false, 1, false), false, true, true, 0, 2,
         {"[orvel-switcher] Orvel Home is SteamVR's home app: turned it on"}},
        {false, true, settingsJson(true, 3, false), false, true, true, 0, 1, {}},
        {false, false, settingsJson(true, 0, false), false, false, false, 1, 2,
         {"[orvel-switcher] Orvel Home is the system environment now: SteamVR's home app turned "
          "off"}},
    };
    for (const auto& c : cases) {
        Scratch s;
        if (c.layer) fs::create_directories(s.root / "layer");
        if (c.manifest) s.file(s.root / "orvel-home.vrmanifest", "{}");
        Sim sim(c.seed);
        Supervisor sup;
        testing::internal::CaptureStderr();
        chooseHostingMode(sup, kT0);
        const std::string log = testing::internal::GetCapturedStderr();
        const std::string what = c.seed + (c.layer ? " layer" : "") + (c.manifest ? " manifest" : "");
        EXPECT_EQ(sup.systemMode, c.system) << what;
        EXPECT_EQ(sup.homeApp, c.homeApp) << what;
        EXPECT_EQ(countOps("settings.set"), c.sets) << what;
        std::string want;
        for (const std::string& l : c.lines) want += l + "\n";
        // The whole log is compared, so a message too many fails as well as a missing one.
        EXPECT_EQ(log, want) << what;
        EXPECT_EQ(vr::settings()->getBool("steamvr", "enableHomeApp", nullptr), c.home) << what;
        EXPECT_EQ(vr::settings()->getInt32("steamvr", "environmentMode", nullptr), c.mode) << what;
        EXPECT_FALSE(vr::settings()->getBool("steamvr", "globalActionSetPriority", nullptr));
        // The environment manifest is written and registered in system mode only.
        EXPECT_EQ(fs::exists(s.root / "orvel-environment.vrmanifest"), c.system) << what;
        EXPECT_EQ(vr::applications()->isInstalled("orvelhome.environment"), c.system) << what;
        EXPECT_EQ(sup.pid, 0);
        // Placed 60 s in the past, so the limit of one start every 5 s does not hold back the
        // first start.
        EXPECT_EQ(sup.lastStart, kT0 - 60 * kS);
    }
}

TEST(SwitcherSupervisor, EnvironmentManifestEscapesTheRoot) {
    Scratch s;
    testing_support::EnvGuard rootVar("ORVEL_HOME_ROOT");
    // The folder name holds quotes and a backslash, the characters JSON needs escaped. On disk it
    // ends in root\x, which the manifest must spell root\\x.
    const fs::path root = s.dir / "a \"quoted\" root\\x";
    setenv("ORVEL_HOME_ROOT", root.c_str(), 1);
    fs::create_directories(root / "layer");
    // Registration is made to fail with code 57. The manifest must still be complete on disk, and
    // the failure must be logged.
    Sim sim(R"({"errors": {"addManifest": 57}})");
    Supervisor sup;
    testing::internal::CaptureStderr();
    chooseHostingMode(sup, kT0);
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string bin = s.dir.path.string() + "/a \\\"quoted\\\" root\\\\x/bin/orvel-home";
    const std::string want =
        "{\n"
        "  \"source\": \"builtin\",\n"
        "  \"applications\": [ {\n"
        "    \"app_key\": \"orvelhome.environment\",\n"
        "    \"launch_type\": \"binary\",\n"
        "    \"binary_path_linux\": \"" + bin + "\",\n"
        "    \"binary_path_linux_arm\": \"" + bin + "\",\n"
        "    \"arguments\": \"--system\",\n"
        "    \"is_dashboard_overlay\": true,\n"
        "    \"is_hidden\": true,\n"
        "    \"strings\": { \"en_us\": { \"name\": \"Orvel Home\", \"description\": \"The "
        "environment\" } }\n"
        "  } ]\n"
        "}\n";
    EXPECT_EQ(testing_support::readText(root / "orvel-environment.vrmanifest"), want);
    EXPECT_NE(log.find("[orvel-switcher] registering the environment: Error57\n"),
              std::string::npos)
        << log;
    // No working file is left beside it.
    for (const fs::path& p : testing_support::filesIn(root))
        EXPECT_EQ(p.string().find(".part"), std::string::npos) << p;
}

TEST(SwitcherSupervisor, StartsInItsOwnSessionWithTheAppKeyAndStopsAtPanelEnd) {
    SystemRoot h;
    testing::internal::CaptureStderr();
    h.step(kT0);
    ASSERT_GT(h.sup.pid, 0);
    EXPECT_FALSE(h.sup.adopted);
    ASSERT_TRUE(h.fakeStarted(1));
    const FakeRun run = h.runs()[0];
    EXPECT_EQ(run["argv"], "--system");
    EXPECT_EQ(run["appkey"], "orvelhome.environment");
    // A session id equal to the pid means the runtime leads a session of its own, apart from the
    // test's.
    EXPECT_EQ(run["sid"], std::to_string(h.sup.pid));
    EXPECT_EQ(run["fds"], "-");
    EXPECT_EQ(h.panel.homeStatus, panel::kRunning);
    // A second step keeps it: no second start.
    h.step(kT0 + 6 * kS);
    EXPECT_EQ(h.runs().size(), 1u);
    const int32_t pid = h.sup.pid;
    stopSupervision(h.sup);
    ASSERT_TRUE(eventually([&] { return !running(pid); }));
    int status = 0;
    // stopSupervision does not reap the process, so its status can still be collected here and
    // shows that SIGTERM ended it.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    // The pid is free for reuse once reaped, so it is cleared before the destructor could signal
    // it.
    h.sup.pid = 0;
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, "[orvel-switcher] started orvel-home --system (pid " + std::to_string(pid) + ")\n");
}

TEST(SwitcherSupervisor, AdoptsARunningCopyAndRestartsWhenItEnds) {
    SystemRoot h;
    int32_t other = 0;
    ASSERT_EQ(homeos::run({h.runtime.string(), "--system"}, 0, false, &other), 0);
    // The listing sees only pids added here; without this the step would start a second runtime.
    testing_support::ownProcesses().add(other);
    // The copy must be running as orvel-home before the step, or its name and argument would not
    // match.
    ASSERT_TRUE(h.fakeStarted(1));
    testing::internal::CaptureStderr();
    h.step(kT0);
    EXPECT_EQ(h.sup.pid, other);
    EXPECT_TRUE(h.sup.adopted);
    EXPECT_EQ(h.panel.homeStatus, panel::kRunning);
    EXPECT_EQ(h.runs().size(), 1u);  // not started twice
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
    // The end leaves -1 in the pid, where a supervisor that has started nothing holds 0. Adoption
    // counts as a start for the 5 s limit, so no new runtime is started yet.
    h.step(kT0 + kS);
    EXPECT_EQ(h.sup.pid, -1);
    EXPECT_EQ(h.panel.homeStatus, panel::kNotRunning);
    EXPECT_TRUE(h.panel.wantsRedraw);
    h.step(kT0 + 4999999999);  // not yet 5 s after the adoption
    EXPECT_EQ(h.sup.pid, -1);
    h.step(kT0 + 5 * kS);
    EXPECT_GT(h.sup.pid, 0);
    EXPECT_FALSE(h.sup.adopted);
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string o = std::to_string(other);
    // The line about the adopted copy's end carries no exit status, unlike the "(exit 1)" logged
    // for a child the supervisor started.
    EXPECT_EQ(log, "[orvel-switcher] orvel-home --system already running (pid " + o +
                       "): keeping it\n[orvel-switcher] orvel-home --system (pid " + o +
                       ") stopped: restarting it\n[orvel-switcher] started orvel-home --system "
                       "(pid " + std::to_string(h.sup.pid) + ")\n");
}

TEST(SwitcherSupervisor, AnotherUsersRuntimeIsNotAdopted) {
    if (getuid() != 0) GTEST_SKIP() << "starting another user's process needs root";
    constexpr uid_t kNobody = 65534;
    SystemRoot h;
    // The other user has to pass through the scratch folder to reach the runtime inside it.
    fs::permissions(h.dir.path, fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::add);
    const std::string runtime = h.runtime.string();
    // Forked by hand because the user must change between the fork and the exec. The group is
    // changed first: after setuid the child would no longer have the right to do it.
    const pid_t other = fork();
    if (other == 0) {
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(126);
        execl(runtime.c_str(), runtime.c_str(), "--system", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(other, 0);
    testing_support::ownProcesses().add(other);
    // Proves that the listing does find this process, so the refusal below comes from its owner
    // and not from a missed match.
    ASSERT_TRUE(eventually([&] {
        const std::vector<int32_t> ids = homeos::runningWith("orvel-home", "--system");
        return std::find(ids.begin(), ids.end(), other) != ids.end();
    }));
    testing::internal::CaptureStderr();
    h.step(kT0);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_GT(h.sup.pid, 0);
    EXPECT_NE(h.sup.pid, other);
    EXPECT_FALSE(h.sup.adopted);
    EXPECT_EQ(log.rfind("[orvel-switcher] started orvel-home --system (pid ", 0), 0u) << log;
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
}

TEST(SwitcherSupervisor, AFailingRuntimeIsStartedAtMostEveryFiveSeconds) {
    SystemRoot h;
    // Set before the first step because the runtime inherits it when started; each start then ends
    // with status 1.
    setenv("FAKE_HOME_SYSTEM", "exit:1", 1);
    testing::internal::CaptureStderr();
    h.step(kT0);
    ASSERT_TRUE(h.seeEnd(kT0 + kS));
    const struct {
        int64_t t;
        // The 5 s run from the last start at kT0, not from the end seen at 1 s, so the step one
        // nanosecond short of 5 s must start nothing.
        bool starts;
    } steps[] = {{kT0 + 2 * kS, false}, {kT0 + 4999999999, false}, {kT0 + 5 * kS, true}};
    for (const auto& s : steps) {
        h.step(s.t);
        EXPECT_EQ(h.sup.pid > 0, s.starts) << s.t - kT0;
        EXPECT_EQ(h.panel.homeStatus, s.starts ? panel::kRunning : panel::kNotRunning);
    }
    ASSERT_TRUE(h.seeEnd(kT0 + 6 * kS));
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string stopped =
        "[orvel-switcher] orvel-home --system stopped (exit 1): restarting it\n";
    size_t n = 0;
    // Counts the line's occurrences; one for each of the two ends is expected.
    for (size_t at = log.find(stopped); at != std::string::npos; at = log.find(stopped, at + 1))
        ++n;
    EXPECT_EQ(n, 2u) << log;
    EXPECT_EQ(h.runs().size(), 2u);
}

TEST(SwitcherSupervisor, OffKeepsItOffUntilARestartRequest) {
    SystemRoot h;
    h.file(h.root / "layer" / "off");
    h.file(h.root / "layer" / "crashes");
    h.step(kT0);
    // Ten seconds on, the start limit has long passed, so only the off file can be holding the
    // runtime back.
    h.step(kT0 + 10 * kS);
    EXPECT_LE(h.sup.pid, 0);
    EXPECT_EQ(h.panel.homeStatus, panel::kOff);
    EXPECT_TRUE(h.runs().empty());

    h.panel.restartRequested = true;
    testing::internal::CaptureStderr();
    const int64_t t1 = kT0 + 11 * kS;
    h.step(t1);
    const std::string log = testing::internal::GetCapturedStderr();
    // The request is used up by this step; left set, it would ask for another restart at the next
    // one.
    EXPECT_FALSE(h.panel.restartRequested);
    EXPECT_FALSE(fs::exists(h.root / "layer" / "off"));
    EXPECT_FALSE(fs::exists(h.root / "layer" / "crashes"));
    ASSERT_GT(h.sup.pid, 0);  // started within the same step
    EXPECT_EQ(log.rfind("[orvel-switcher] Orvel Home turned back on from the panel\n", 0), 0u)
        << log;
    // Restarting until the new process has lived more than 2 s.
    const struct {
        int64_t t;
        int32_t status;
    } steps[] = {{t1, panel::kRestarting},
                 {t1 + 2 * kS, panel::kRestarting},
                 {t1 + 2 * kS + 1, panel::kRunning}};
    for (const auto& s : steps) {
        h.step(s.t);
        EXPECT_EQ(h.panel.homeStatus, s.status) << s.t - t1;
    }
}

TEST(SwitcherSupervisor, ARuntimeIgnoringTerminationIsKilledAfterFourSeconds) {
    SystemRoot h;
    // Makes the fake ignore SIGTERM, so a restart request alone cannot end it.
    setenv("FAKE_HOME_SYSTEM", "ignore", 1);
    h.step(kT0);
    const int32_t first = h.sup.pid;
    ASSERT_TRUE(h.fakeStarted(1));  // its SIGTERM is ignored from here on
    testing::internal::CaptureStderr();
    const int64_t t1 = kT0 + 10 * kS;
    h.panel.restartRequested = true;
    h.step(t1);
    EXPECT_EQ(h.panel.homeStatus, panel::kRestarting);
    // Exactly 4 s is still within the limit; the kill comes one nanosecond later.
    h.step(t1 + 4 * kS);
    EXPECT_TRUE(running(first));
    EXPECT_EQ(h.sup.pid, first);
    h.step(t1 + 4 * kS + 1);
    // The kill moves the deadline to 10 s after itself: 4 s + 1 ns + 10 s = 14 s + 1 ns after the
    // request.
    EXPECT_EQ(h.sup.killDeadline, t1 + 14 * kS + 1);
    ASSERT_TRUE(eventually([&] { return !running(first); }));
    const std::string p = std::to_string(first);
    std::string want = "[orvel-switcher] restarting orvel-home --system (pid " + p +
                       ") from the panel\n[orvel-switcher] orvel-home --system (pid " + p +
                       ") didn't stop: killing it\n[orvel-switcher] orvel-home --system stopped "
                       "(signal 9): restarting it\n";
    // The restart asked for the next start at once.
    h.step(t1 + 5 * kS);
    ASSERT_GT(h.sup.pid, 0);
    EXPECT_NE(h.sup.pid, first);
    want += "[orvel-switcher] started orvel-home --system (pid " + std::to_string(h.sup.pid) + ")\n";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), want);
    EXPECT_EQ(h.panel.homeStatus, panel::kRestarting);
    // The new process started at 5 s, so at 7 s + 1 ns it has lived just over the 2 s that end the
    // restarting status.
    h.step(t1 + 7 * kS + 1);
    EXPECT_EQ(h.panel.homeStatus, panel::kRunning);
}

TEST(SwitcherSupervisor, RestartingLastsAtMostTwentySeconds) {
    SystemRoot h;
    fs::remove(h.runtime);  // every start ends at once with 127
    h.panel.restartRequested = true;
    testing::internal::CaptureStderr();
    h.step(kT0);
    ASSERT_TRUE(h.seeEnd(kT0));
    for (const int64_t t : {kT0 + 3 * kS, kT0 + 10 * kS, kT0 + 20 * kS}) {
        h.step(t);
        // A step within 5 s of the last start, such as the one at 3 s, starts nothing and leaves
        // no end to wait for.
        if (h.sup.pid > 0) {
            // The end is seen one nanosecond after the start, so no process lives the 2 s that
            // would end the restarting status early.
            ASSERT_TRUE(h.seeEnd(t + 1));
        }
        EXPECT_EQ(h.panel.homeStatus, panel::kRestarting) << (t - kT0) / kS;
    }
    // The 20 s are counted from the request at kT0; failed starts in between do not extend them.
    h.step(kT0 + 20 * kS + 1);
    EXPECT_NE(h.panel.homeStatus, panel::kRestarting);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("stopped (exit 127): restarting it"), std::string::npos) << log;
}

TEST(SwitcherSupervisor, SignalsOnlyThePinnedProcess) {
    SystemRoot h;
    h.step(kT0);
    const int32_t supervised = h.sup.pid;
    ASSERT_GT(supervised, 0);
    ASSERT_TRUE(h.fakeStarted(1));
    // Another process now carries the number the supervisor holds (as after a reuse of the
    // id): the supervised runtime ended and was reaped behind the supervisor's back.
    const fs::path hold = h.dir / "hold";
    h.file(hold);
    setenv("FAKE_HOME_HOLD", hold.c_str(), 1);
    int32_t bystander = 0;
    // Started before the supervised runtime is killed, so both exist at once and cannot share a
    // pid.
    ASSERT_EQ(homeos::run({h.runtime.string(), "--list"}, 0, false, &bystander), 0);
    kill(supervised, SIGKILL);
    waitpid(supervised, nullptr, 0);
    // Only the number is swapped. What pins the first process is left as it was, so the pid and
    // the pin now disagree.
    h.sup.pid = bystander;

    h.panel.restartRequested = true;
    testing::internal::CaptureStderr();
    h.step(kT0 + kS);
    // Covers the second way a signal could be sent: first the restart request, then the stop at
    // the panel's end.
    stopSupervision(h.sup);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("restarting orvel-home --system (pid"), std::string::npos) << log;
    // A signal that was not sent cannot be waited for, so a wrongly sent one gets 50 ms to take
    // effect.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(running(bystander));
    h.sup.pid = 0;
    kill(bystander, SIGKILL);
    waitpid(bystander, nullptr, 0);
}

// A supervisor in neither hosting mode, and copies of the fake runtime started by hand (as a
// user would) that run until they are killed; each copy started is shown to the listing.
struct NeitherRoot : FakeHome {
    Sim sim;
    Panel panel;
    Supervisor sup;
    // Decides which pids the listing can see. Adding or removing one has no effect on the process
    // itself, which lets a test hide a living copy.
    const testing_support::ProcessRoot& listed = testing_support::ownProcesses();
    // Counts every copy started, ended ones included, because runs() keeps their records too.
    size_t started = 0;
    NeitherRoot() {
        const fs::path hold = dir / "hold";
        file(hold);
        setenv("FAKE_HOME_HOLD", hold.c_str(), 1);
        chooseHostingMode(sup, kT0);
    }
    int32_t startCopy() {
        int32_t pid = 0;
        EXPECT_EQ(homeos::run({runtime.string()}, 0, false, &pid), 0);
        listed.add(pid);
        // Returns only once the copy has recorded its run, so a step right after it can match the
        // process by name.
        EXPECT_TRUE(eventually([&] { return runs().size() == started + 1; }));
        ++started;
        return pid;
    }
    void endCopy(int32_t pid) {
        kill(pid, SIGKILL);
        // Reaped before returning, so that the next step finds the process gone. The removal below
        // may repeat an earlier one, as it does for the hidden copy in the next test.
        waitpid(pid, nullptr, 0);
        listed.remove(pid);
    }
    // The home status after a supervision step at `t`.
    int statusAt(int64_t t) {
        supervisionStep(sup, panel, t);
        return panel.homeStatus;
    }
};

TEST(SwitcherSupervisor, OutsideSystemModeThePinnedCopyIsTestedAlone) {
    // Neither mode: the status follows the running copies. A copy found is pinned and tested
    // alone at each step; the processes are listed again only once it is gone, and then at
    // most every 5 s while none runs.
    NeitherRoot r;
    ASSERT_FALSE(r.sup.systemMode || r.sup.homeApp);
    const int32_t first = r.startCopy();
    EXPECT_EQ(r.statusAt(kT0), panel::kRunning);
    // Hidden from the listing, the pinned copy still counts: it was not listed again.
    r.listed.remove(first);
    EXPECT_EQ(r.statusAt(kT0 + kS / 2), panel::kRunning);
    // It ends: listed at once, none found.
    r.endCopy(first);
    EXPECT_EQ(r.statusAt(kT0 + kS), panel::kNotRunning);
    // A new copy is found by the next listing, 5 s after the last one.
    const int32_t second = r.startCopy();
    // The last listing was at 1 s, when the first copy's end was noticed. At 5 s only 4 s have
    // passed, so the new copy goes unseen until the step at 6 s.
    EXPECT_EQ(r.statusAt(kT0 + 5 * kS), panel::kNotRunning);
    EXPECT_EQ(r.statusAt(kT0 + 6 * kS), panel::kRunning);
    r.endCopy(second);
    // Half a second after a listing, the end is still noticed, because the pinned copy is tested
    // at every step whatever the listing limit says.
    EXPECT_EQ(r.statusAt(kT0 + 6 * kS + kS / 2), panel::kNotRunning);
}

TEST(SwitcherSupervisor, OutsideSystemModeAHiddenPanelListsOnlyAtStartAndAtAnEnd) {
    // Neither mode with the dashboard hidden: nothing shows the status, so the processes are
    // listed at the first step and when the pinned copy ends, never to find a new copy; the
    // first step after the panel is shown again lists at once, even within 5 s of the last.
    NeitherRoot r;
    ASSERT_FALSE(r.sup.systemMode || r.sup.homeApp);
    showSupervision(r.sup, false);
    const int32_t first = r.startCopy();
    EXPECT_EQ(r.statusAt(kT0), panel::kRunning);  // the first step lists, hidden or not
    r.endCopy(first);
    EXPECT_EQ(r.statusAt(kT0 + kS), panel::kNotRunning);  // its end: listed, none found
    const int32_t second = r.startCopy();
    // Nine seconds after the last listing a visible panel would have looked again, so it is the
    // hiding that keeps this copy unseen.
    EXPECT_EQ(r.statusAt(kT0 + 10 * kS), panel::kNotRunning);  // hidden: not looked for
    showSupervision(r.sup, true);
    EXPECT_EQ(r.statusAt(kT0 + 10 * kS + kS / 2), panel::kRunning);
    r.endCopy(second);
    EXPECT_EQ(r.statusAt(kT0 + 11 * kS), panel::kNotRunning);
    // The second round keeps the listings close together. Above, 9.5 s had passed and a listing
    // was due anyway; here only showing the panel can explain the third copy being found.
    showSupervision(r.sup, false);
    const int32_t third = r.startCopy();
    EXPECT_EQ(r.statusAt(kT0 + 11 * kS + kS / 2), panel::kNotRunning);
    showSupervision(r.sup, true);  // 1.5 s after the last listing
    EXPECT_EQ(r.statusAt(kT0 + 12 * kS + kS / 2), panel::kRunning);
    r.endCopy(third);
}

TEST(SwitcherSupervisor, HomeAppRestartStopsCopiesAndLaunchesTheEnvironmentApp) {
    const struct {
        std::string errors;
        std::string line;
    } cases[] = {
        {"{}", ""},
        {R"({"launch": 57})", "[orvel-switcher] start: Error57\n"},
    };
    for (const auto& c : cases) {
        FakeHome h;
        // The manifest without a layer folder selects home-app mode, so it must be there before
        // chooseHostingMode runs.
        h.file(h.root / "orvel-home.vrmanifest", "{}");
        const fs::path hold = h.dir / "hold";
        h.file(hold);
        setenv("FAKE_HOME_HOLD", hold.c_str(), 1);
        // The environments app is made known to the simulation because the restart works by
        // launching it. The case's errors are joined in as the last member.
        Sim sim(R"({"applications": [{"key": "openvr.tool.steamvr_environments",
                    "binaryPath": "/x"}], "errors": )" + c.errors + "}");
        Panel panel;
        Supervisor sup;
        chooseHostingMode(sup, kT0);
        ASSERT_TRUE(sup.homeApp);
        int32_t copy = 0;
        ASSERT_EQ(homeos::run({h.runtime.string()}, 0, false, &copy), 0);
        testing_support::ownProcesses().add(copy);
        ASSERT_TRUE(eventually([&] { return h.runs().size() == 1; }));
        // The copy is this process's child, so once stopped it would remain a zombie until waited
        // for. Waiting in a thread lets it disappear while the step is still running.
        std::thread reaper([copy] { waitpid(copy, nullptr, 0); });
        supervisionStep(sup, panel, kT0);
        EXPECT_EQ(panel.homeStatus, panel::kRunning);
        panel.restartRequested = true;
        testing::internal::CaptureStderr();
        supervisionStep(sup, panel, kT0 + kS);
        const std::string log = testing::internal::GetCapturedStderr();
        // Returns only when the copy has ended, which shows that the step stopped it. It also has
        // to come before the next case reuses these variables.
        reaper.join();
        EXPECT_EQ(log, "[orvel-switcher] restarting Orvel Home (SteamVR's home app) from the "
                       "panel\n" + c.line);
        int launches = 0;
        for (const vr::sim::CallRecord& r : vr::sim::calls()) {
            // A failed launch is counted too: the case with error 57 must show one attempt and no
            // retry.
            launches += r.op == "applications.launch" &&
                        r.args.find("openvr.tool.steamvr_environments") != std::string::npos;
        }
        EXPECT_EQ(launches, 1);
        EXPECT_EQ(panel.homeStatus, panel::kRestarting);
        // The request was made at 1 s, so this is 20 s and one nanosecond later. No copy has
        // appeared, and the status falls back to not running, whether or not the launch was
        // accepted.
        supervisionStep(sup, panel, kT0 + 21 * kS + 1);
        EXPECT_EQ(panel.homeStatus, panel::kNotRunning);
        EXPECT_EQ(sup.pid, 0);  // nothing supervised in this mode
    }
}

}  // namespace
