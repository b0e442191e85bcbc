#include <gtest/gtest.h>

#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/homeos.h"
#include "testing/env_guard.h"
#include "testing/eventually.h"
#include "testing/process_root.h"
#include "testing/test_files.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using testing_support::EnvGuard;
using testing_support::TempDir;
using testing_support::writeFile;

double secondsSince(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// stopCopies probes its copies up to this many times, sleeping 100 ms before each probe.
constexpr long kProbes = 50;

// How often this thread has slept or waited so far (its voluntary context switches): a count
// of stopCopies' sleeps that does not depend on how busy the machine is.
long sleepsOfThisThread() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_nvcsw;
}

// A helper process started by the test, reaped by a thread of its own as soon as it ends,
// so that an ended helper never lingers as a zombie that a signal-0 probe would still find.
struct Child {
    pid_t pid = -1;
    int out = -1;
    std::thread reaper;
    std::mutex m;
    std::condition_variable cv;
    bool ended = false;
    int status = 0;

    // Starts `exe` with `args` (argv[0] is `exe`) and extra NAME=VALUE environment entries;
    // its standard output comes to `out`.
    bool start(const std::string& exe, const std::vector<std::string>& args,
               const std::vector<std::string>& env = {}) {
        int fds[2];
        if (pipe(fds) != 0) return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        posix_spawn_file_actions_addclose(&fa, fds[1]);
        std::vector<std::string> argStore{exe};
        argStore.insert(argStore.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : argStore) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envStore(env);
        for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
        std::vector<char*> envp;
        for (std::string& e : envStore) envp.push_back(e.data());
        envp.push_back(nullptr);
        const int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        out = fds[0];
        if (rc != 0) {
            pid = -1;
            return false;
        }
        reaper = std::thread([this] {
            int st = 0;
            while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
            std::lock_guard<std::mutex> lock(m);
            ended = true;
            status = st;
            cv.notify_all();
        });
        return true;
    }

    // Reads standard output until it ends or `seconds` pass; stops early once `until` is
    // read when it is given.
    std::string read(double seconds, const std::string& until = "") {
        std::string got;
        const auto t0 = Clock::now();
        while (secondsSince(t0) < seconds) {
            pollfd p{out, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            char buf[256];
            const ssize_t n = ::read(out, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
            if (!until.empty() && got.find(until) != std::string::npos) break;
        }
        return got;
    }

    bool waitEnd(double seconds) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return ended; });
    }

    ~Child() {
        if (pid > 0) {
            bool isEnded;
            {
                std::lock_guard<std::mutex> lock(m);
                isEnded = ended;
            }
            if (!isEnded) kill(pid, SIGKILL);
        }
        if (reaper.joinable()) reaper.join();
        if (out >= 0) close(out);
    }
};

// A link to the helper under a name no other test (or parallel run) uses; the kernel takes
// the process name from the link, cut to 15 bytes, so names stay short.
std::string helperLink(const TempDir& dir, const char* prefix) {
    const std::string name = prefix + std::to_string(getpid());
    fs::create_symlink(ORVEL_OS_HELPER, dir.path / name);
    return name;
}

bool contains(const std::vector<int32_t>& ids, pid_t pid) {
    return std::find(ids.begin(), ids.end(), pid) != ids.end();
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

TEST(HomeOs, DataRootAndEnvironmentsFolder) {
    EnvGuard r("ORVEL_HOME_ROOT"), e("ORVEL_HOME_ENVS"), h("HOME");
    const char* unset = nullptr;
    struct Case {
        const char* root;
        const char* envs;
        const char* home;
        const char* wantRoot;
        const char* wantEnvs;
    };
    const Case cases[] = {
        {"/data/r", unset, "/home/u", "/data/r", "/data/r/envs"},
        {"", unset, "/home/u", "", "envs"},
        {"rel/dir", unset, "/home/u", "rel/dir", "rel/dir/envs"},
        {unset, unset, "/home/u", "/home/u/orvel-home", "/home/u/orvel-home/envs"},
        {unset, unset, "", "/home/steamos/orvel-home", "/home/steamos/orvel-home/envs"},
        {unset, unset, unset, "/home/steamos/orvel-home", "/home/steamos/orvel-home/envs"},
        {"/data/r", "/elsewhere/e", "/home/u", "/data/r", "/elsewhere/e"},
        {unset, "", "/home/u", "/home/u/orvel-home", ""},
    };
    auto put = [](const char* name, const char* v) {
        if (v)
            setenv(name, v, 1);
        else
            unsetenv(name);
    };
    for (const Case& c : cases) {
        put("ORVEL_HOME_ROOT", c.root);
        put("ORVEL_HOME_ENVS", c.envs);
        put("HOME", c.home);
        const std::string label = std::string("root=") + (c.root ? c.root : "(unset)") +
                                  " envs=" + (c.envs ? c.envs : "(unset)") +
                                  " home=" + (c.home ? c.home : "(unset)");
        EXPECT_EQ(homeos::root(), fs::path(c.wantRoot)) << label;
        EXPECT_EQ(homeos::envs(), fs::path(c.wantEnvs)) << label;
    }
}

TEST(HomeOs, SelfPathAndMemory) {
    EXPECT_EQ(homeos::selfPath().filename(), "core_homeos_test");
    EXPECT_GT(homeos::ramMB(), 0.5);

    TempDir t;
    ASSERT_FALSE(t.path.empty());
    const std::string proc = t.path.string();
    EXPECT_TRUE(homeos::selfPath(proc).empty());
    EXPECT_EQ(homeos::ramMB(proc), 0);

    fs::create_directories(t.path / "self");
    fs::create_symlink("/opt/some where/orvel-home", t.path / "self/exe");
    EXPECT_EQ(homeos::selfPath(proc), fs::path("/opt/some where/orvel-home"));

    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    const struct {
        const char* statm;
        double want;
    } mem[] = {
        {"1000 256 30 1 0 50 0\n", 256 * page / 1048576.0},
        {"5 0 0\n", 0},
        {"12\n", 0},
        {"x 12\n", 0},
        {"", 0},
    };
    for (const auto& m : mem) {
        writeFile(t.path / "self/statm", m.statm);
        EXPECT_DOUBLE_EQ(homeos::ramMB(proc), m.want) << "statm: " << m.statm;
    }
}

TEST(HomeOs, CopiesAndSteamVrInAProcessTree) {
    TempDir t;
    ASSERT_FALSE(t.path.empty());
    const std::string proc = t.path.string();
    EXPECT_TRUE(homeos::runningCopies("ohx", proc + "/missing").empty());
    EXPECT_FALSE(homeos::steamVrRunning(proc + "/missing"));

    const struct {
        std::string entry;
        const char* comm;     // null: no comm file
        const char* cmdline;  // null: no cmdline file
        size_t cmdlineSize;
        bool copy;
        const char* stat = nullptr;  // null: no stat file
    } procs[] = {
        {"100", "ohx\n", "ohx\0", 4, true},                      // program name alone
        {"101", "ohx\n", "", 0, false},                          // empty argument file
        {"102", "ohx\n", "/usr/bin/ohx\0arg\0", 17, false},      // one argument
        {"103", "ohx\n", "ohx\0\0", 5, false},                   // one empty argument
        {"104", "ohxy\n", "ohxy\0", 5, false},                   // other name
        {"105", "oh\n", "oh\0", 3, false},                       // other name
        {"106", "ohx\n", nullptr, 0, false},                     // unreadable arguments
        {"107", nullptr, "ohx\0", 4, false},                     // unreadable name
        {"108", "ohx", "x", 1, true},                            // no line end, one byte
        {"109", "ohx\nsecond\n", "ohx-long\0", 9, true},         // first line only
        {std::to_string(getpid()), "ohx\n", "ohx\0", 4, false},  // the caller itself
        {"self", "ohx\n", "ohx\0", 4, false},                    // not a process id
        {"12a", "ohx\n", "ohx\0", 4, false},
        // An empty argument file says nothing of how a process was started (a zombie's, an
        // exiting one's, or one in the middle of its exec, whose new name shows before its
        // arguments do): never a copy, whatever its stat line says.
        {"110", "ohx\n", "", 0, false, "110 (ohx) Z 1 110 110 0 -1 4194316 0 0"},
        {"111", "ohx\n", "", 0, false, "111 (o) x) R 1 111 111 0 -1 4194372 0 0"},
        {"112", "ohx\n", "", 0, false, "112 (ohx) S 1 112 112 0 -1 4194560 0 0"},
        {"113", "ohx\n", "", 0, false, "113 (ohx) R 1 113"},
        {"114", "ohx\n", "ohx\0", 4, true, "114 (ohx) R 1 114 114 0 -1 4194372 0 0"},
    };
    std::vector<int32_t> want;
    for (const auto& p : procs) {
        fs::create_directories(t.path / p.entry);
        if (p.comm) writeFile(t.path / p.entry / "comm", p.comm);
        if (p.cmdline)
            writeFile(t.path / p.entry / "cmdline", std::string(p.cmdline, p.cmdlineSize));
        if (p.stat) writeFile(t.path / p.entry / "stat", p.stat);
        if (p.copy) want.push_back(std::stoi(p.entry));
    }
    std::vector<int32_t> got = homeos::runningCopies("ohx", proc);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    EXPECT_TRUE(homeos::runningCopies("", proc).empty());

    EXPECT_FALSE(homeos::steamVrRunning(proc));
    writeFile(t.path / "200/comm", "vrserver-old\n");
    writeFile(t.path / "201/comm", "vrserve\n");
    EXPECT_FALSE(homeos::steamVrRunning(proc));
    writeFile(t.path / "202/comm", "vrserver\n");
    EXPECT_TRUE(homeos::steamVrRunning(proc));

    // The searches' default root is ORVEL_PROC_ROOT when it is set and not empty.
    EnvGuard guard("ORVEL_PROC_ROOT");
    setenv("ORVEL_PROC_ROOT", proc.c_str(), 1);
    EXPECT_EQ(homeos::processRoot(), proc);
    EXPECT_TRUE(homeos::steamVrRunning());
    got = homeos::runningCopies("ohx");
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    setenv("ORVEL_PROC_ROOT", "", 1);
    EXPECT_EQ(homeos::processRoot(), homeos::kProcRoot);
    unsetenv("ORVEL_PROC_ROOT");
    EXPECT_EQ(homeos::processRoot(), homeos::kProcRoot);
}

TEST(HomeOs, AProcessInTheMiddleOfItsExecIsNotACopy) {
    // While a process executes a new program, the kernel shows its new name before its
    // arguments: for a moment its argument file reads empty. Many starts of a helper with an
    // argument, each searched for until its arguments show: it is never taken for a copy
    // (which stopCopies would terminate).
    constexpr int kStarts = 200;
    constexpr int kProbes = 100000;
    TempDir t;
    ASSERT_FALSE(t.path.empty());
    const std::string name = helperLink(t, "ohe");
    std::string exe = (t.path / name).string(), arg = "x";
    char* argv[] = {exe.data(), arg.data(), nullptr};
    testing_support::ProcessRoot only;  // this one child at a time: each search is quick
    const auto procText = [](pid_t pid, const char* file) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    int windows = 0;
    for (int i = 0; i < kStarts; ++i) {
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
        only.add(pid);
        for (int probe = 0; probe < kProbes; ++probe) {
            const bool named = procText(pid, "comm") == name + "\n";
            const bool bare = procText(pid, "cmdline").empty();
            EXPECT_FALSE(contains(homeos::runningCopies(name, only.path()), pid)) << "start " << i;
            windows += named && bare;
            if (named && !bare) break;
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        only.remove(pid);
    }
    std::printf("argument files seen empty under the new name: %d times in %d starts\n", windows,
                kStarts);
}

TEST(HomeOs, FindsAndStopsCopiesStartedWithoutArguments) {
    TempDir t;
    ASSERT_FALSE(t.path.empty());
    const std::string name = helperLink(t, "ohf");
    const std::string exe = (t.path / name).string();
    Child bare, withArg;
    ASSERT_TRUE(bare.start(exe, {}));
    ASSERT_TRUE(withArg.start(exe, {"x"}));
    ASSERT_EQ(bare.read(30, "r"), "r");
    ASSERT_EQ(withArg.read(30, "r"), "r");

    // The helpers' names are this test's own: the real /proc is searched.
    const std::string proc = homeos::kProcRoot;
    const std::vector<int32_t> ids = homeos::runningCopies(name, proc);
    EXPECT_TRUE(contains(ids, bare.pid));
    EXPECT_FALSE(contains(ids, withArg.pid));
    EXPECT_FALSE(contains(ids, getpid()));

    // Ended by the termination signal: stopCopies returns before its last probe.
    const long before = sleepsOfThisThread();
    homeos::stopCopies(name, proc);
    EXPECT_LT(sleepsOfThisThread() - before, kProbes);
    ASSERT_TRUE(bare.waitEnd(30));
    EXPECT_TRUE(WIFSIGNALED(bare.status));
    EXPECT_EQ(WTERMSIG(bare.status), SIGTERM);
    EXPECT_FALSE(withArg.waitEnd(0.2)) << "a process started with an argument was stopped";
    EXPECT_TRUE(homeos::runningCopies(name, proc).empty());

    // Ended but not yet waited for, a process started with an argument has an empty
    // argument file: still not a copy.
    std::string arg = "x";
    std::string path = exe;
    char* argv[] = {path.data(), arg.data(), nullptr};
    pid_t ended = -1;
    ASSERT_EQ(posix_spawn(&ended, exe.c_str(), nullptr, nullptr, argv, environ), 0);
    ASSERT_EQ(kill(ended, SIGKILL), 0);
    // /proc files report no size: read them as streams.
    const auto procText = [ended](const char* file) {
        std::ifstream in("/proc/" + std::to_string(ended) + "/" + file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const auto deadline = Clock::now() + testing_support::kEventWait;
    std::string line;
    while (Clock::now() < deadline && (line = procText("stat")).find(") Z") == std::string::npos)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_NE(line.find(") Z"), std::string::npos) << line;
    EXPECT_TRUE(procText("cmdline").empty());
    EXPECT_FALSE(contains(homeos::runningCopies(name, proc), ended));
    int st = 0;
    EXPECT_EQ(waitpid(ended, &st, 0), ended);
}

TEST(HomeOs, KillsACopyThatIgnoresTermination) {
    TempDir t;
    ASSERT_FALSE(t.path.empty());

    // Nothing to stop: returns without sleeping (an empty process root: nothing to wait on).
    {
        testing_support::ProcessRoot none;
        const long before = sleepsOfThisThread();
        homeos::stopCopies("ohn" + std::to_string(getpid()));
        EXPECT_EQ(sleepsOfThisThread(), before);
    }

    const std::string name = helperLink(t, "oht");
    Child stubborn;
    ASSERT_TRUE(stubborn.start((t.path / name).string(), {}, {"ORVEL_TEST_IGNORE_TERM=1"}));
    ASSERT_EQ(stubborn.read(30, "r"), "r");
    // All 50 probes 100 ms apart (a sleep each), then the kill signal.
    const long before = sleepsOfThisThread();
    homeos::stopCopies(name, homeos::kProcRoot);
    EXPECT_GE(sleepsOfThisThread() - before, kProbes);
    ASSERT_TRUE(stubborn.waitEnd(30));
    EXPECT_TRUE(WIFSIGNALED(stubborn.status));
    EXPECT_EQ(WTERMSIG(stubborn.status), SIGKILL);
}

TEST(HomeOs, RestartRunsTheSameCommandLineAgain) {
    Child c;
    const std::vector<std::string> args{"a b", "", "--c=1"};
    ASSERT_TRUE(c.start(ORVEL_OS_HELPER, args, {"ORVEL_TEST_RESTART=1"}));
    const std::vector<std::string> got = lines(c.read(30));
    ASSERT_TRUE(c.waitEnd(30));
    EXPECT_TRUE(WIFEXITED(c.status) && WEXITSTATUS(c.status) == 0);
    const std::string pidLine = "pid " + std::to_string(c.pid);
    std::vector<std::string> want{pidLine, pidLine, std::string("arg ") + ORVEL_OS_HELPER};
    for (const std::string& a : args) want.push_back("arg " + a);
    EXPECT_EQ(got, want);
}

TEST(HomeOs, RestartWithoutReadableArgumentsUsesTheExecutablePath) {
    TempDir t;
    ASSERT_FALSE(t.path.empty());
    fs::create_directories(t.path / "self");
    fs::create_symlink(ORVEL_OS_HELPER, t.path / "self/exe");
    const std::string proc = t.path.string();

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        setenv("ORVEL_TEST_RESTARTED", "1", 1);
        homeos::restartSelf(proc);
    }
    close(fds[1]);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::vector<std::string> want{"pid " + std::to_string(pid),
                                        std::string("arg ") + ORVEL_OS_HELPER};
    EXPECT_EQ(lines(out), want);

    // No executable to run: the process ends with status 1.
    const std::string empty = (t.path / "empty").string();
    EXPECT_EXIT(homeos::restartSelf(empty), testing::ExitedWithCode(1), "");
}

}  // namespace
