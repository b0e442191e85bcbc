// Starting programs (exit statuses, niceness, output, inherited descriptors) and finding the
// running ones by command name and argument.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <thread>

#include "switcher/process.h"
#include "switcher/tests/fake_home.h"
#include "testing/process_root.h"

namespace {

using namespace switcher_test;

// Starts real child processes through homeos::run, then looks for live ones with
// homeos::runningWith. A waited run returns the child's result, while an unwaited one returns at
// once and hands out the pid, leaving the test to reap the child. What the fake runtime saw
// (arguments, niceness, descriptors) is read back through FakeHome's runs(). The listing test also
// depends on ownProcesses(), which limits the search to pids added to it.
TEST(SwitcherRun, Statuses) {
    Scratch s;
    const std::string missing = (s.dir / "no-such-program").string();
    // A missing program gives 127 when waited for but 0 when not, since the failure then shows
    // only in the child's own exit status. Death by a signal and an empty argv both give -1.
    const struct {
        std::vector<std::string> argv;
        bool wait;
        int32_t want;
    } cases[] = {
        {{missing}, true, 127},
        {{missing}, false, 0},
        {{"/bin/sh", "-c", "exit 3"}, true, 3},
        {{"/bin/sh", "-c", "exit 0"}, true, 0},
        {{"/bin/sh", "-c", "kill -9 $$"}, true, -1},
        {{"/bin/sh", "-c", "kill -15 $$"}, true, -1},
        {{}, true, -1},
    };
    for (const auto& c : cases) {
        int32_t pid = 0;
        EXPECT_EQ(homeos::run(c.argv, 0, c.wait, &pid), c.want)
            << (c.argv.empty() ? "(empty)" : c.argv.back());
        // The guard matters: waitpid with 0 or -1 would wait for some other child instead of this
        // one.
        if (!c.wait && pid > 0) {
            int st = 0;
            EXPECT_EQ(waitpid(pid, &st, 0), pid);
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 127);
        }
    }
}

TEST(SwitcherRun, OutputGoesToDevNullAndNoDescriptorIsInherited) {
    FakeHome h;
    const fs::path where = h.dir / "out.txt";
    // A descriptor the test leaves inheritable on purpose (no close-on-exec).
    const int leaked = open(h.log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(leaked, 3);
    // Within the pipeline $$ is still the shell's own pid, so readlink reports the shell's
    // descriptors and not its own pipe. tee is needed because the shell's output is discarded.
    EXPECT_EQ(homeos::run({"/bin/sh", "-c",
                           "echo out; echo err >&2; readlink /proc/$$/fd/1 /proc/$$/fd/2 | tee " +
                               where.string() + "; true"},
                          0, true),
              0);
    EXPECT_EQ(testing_support::readText(where), "/dev/null\n/dev/null\n");
    EXPECT_EQ(homeos::run({h.runtime.string(), "--snapshot", (h.dir / "a.ppm").string()}, 0, true),
              0);
    // Closed only after both runs, so the descriptor was there to be inherited.
    close(leaked);
    const std::vector<FakeRun> runs = h.runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["fds"], "-");
}

TEST(SwitcherRun, NicenessIsAbsolute) {
    FakeHome h;
    // Niceness is per thread on Linux: a thread of its own starts from 3.
    std::thread([&] {
        ASSERT_EQ(setpriority(PRIO_PROCESS, 0, 3), 0);
        // Added to the starting 3, the first value would give 8, not 5. The 0 comes last to show
        // that a child's 19 does not stick to the starting thread.
        for (const int32_t nice : {5, 19, 0})
            EXPECT_EQ(homeos::run({h.runtime.string(), "--snapshot", (h.dir / "a.ppm").string()},
                                  nice, true),
                      0);
    }).join();
    const std::vector<FakeRun> runs = h.runs();
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0]["nice"], "5");
    EXPECT_EQ(runs[1]["nice"], "19");
    EXPECT_EQ(runs[2]["nice"], "3");  // 0 keeps what the parent has
}

TEST(SwitcherRunningWith, MatchesNameAndWholeArgument) {
    FakeHome h;
    const fs::path hold = h.dir / "hold";
    h.file(hold);
    setenv("FAKE_HOME_HOLD", hold.c_str(), 1);
    int32_t sys = 0, other = 0;
    ASSERT_EQ(homeos::run({h.runtime.string(), "--system"}, 0, false, &sys), 0);
    ASSERT_EQ(homeos::run({h.runtime.string(), "--list", "--systems"}, 0, false, &other), 0);
    // An unwaited run can return before the child has become the new program, and until then its
    // name and arguments would not match.
    ASSERT_TRUE(eventually([&] { return h.runs().size() == 2; }));
    // Only this test's processes are searched, the caller's own included (never listed).
    for (const int32_t id : {sys, other, int32_t(getpid())}) testing_support::ownProcesses().add(id);

    auto has = [](const std::vector<int32_t>& ids, int32_t id) {
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    };
    const std::vector<int32_t> withSystem = homeos::runningWith("orvel-home", "--system");
    EXPECT_TRUE(has(withSystem, sys));
    EXPECT_FALSE(has(withSystem, other));
    const std::vector<int32_t> byPath = homeos::runningWith("orvel-home", h.runtime.string());
    EXPECT_TRUE(has(byPath, sys));
    EXPECT_TRUE(has(byPath, other));
    EXPECT_FALSE(has(homeos::runningWith("orvel-home", "--sys"), sys));
    EXPECT_FALSE(has(homeos::runningWith("orvel-hom", "--system"), sys));
    // The calling process is never listed, even when it matches.
    const std::string self = homeos::selfPath().filename().string().substr(0, 15);
    EXPECT_FALSE(has(homeos::runningWith(self, homeos::selfPath().string()), int32_t(getpid())));

    for (const int32_t id : {sys, other}) {
        kill(id, SIGKILL);
        // Reaping removes the zombie, which would otherwise still have a process entry when the
        // listing is repeated.
        waitpid(id, nullptr, 0);
    }
    EXPECT_FALSE(has(homeos::runningWith("orvel-home", "--system"), sys));
}

}  // namespace
