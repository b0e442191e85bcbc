/*
 * Keeps orvel-home running as the system environment, or watches for a copy started elsewhere, and
 * turns the result into the panel's status. chooseHostingMode comes first: it picks the mode from
 * the data root and resets the tracking fields. Each supervisionStep then handles a restart
 * request or the ordinary upkeep, and works out the status last. In system mode s.pid and s.pidfd
 * track a child or an adopted process; otherwise s.copyFd pins a copy that is only observed. A
 * restart spans several steps, carried by the restart fields that handleRestart sets and
 * homeStatus reads and ends.
 */
#include "switcher/supervisor.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <poll.h>
#include <sys/pidfd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "core/homeos.h"
#include "core/replace_file.h"
#include "package/oenv_manifest.h"
#include "platform/vr.h"
#include "switcher/panel.h"
#include "switcher/process.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t kSecond = 1000000000;
constexpr int64_t kLookBack = 60 * kSecond;     // lastStart after a reset: may start at once
constexpr int64_t kStartGap = 5 * kSecond;      // at most one start in this time
constexpr int64_t kKillAfter = 4 * kSecond;     // SIGTERM ignored this long: SIGKILL
constexpr int64_t kKillAgain = 10 * kSecond;    // and again this often
constexpr int64_t kRestartWindow = 20 * kSecond;
constexpr int64_t kLivedEnough = 2 * kSecond;   // a new process this old ends the restart
constexpr int kExecFailed = 127;
// waitid's id type for a pidfd, where the C library does not name it yet.
#ifdef P_PIDFD
constexpr idtype_t kPidfdId = P_PIDFD;
#else
constexpr idtype_t kPidfdId = idtype_t(3);
#endif
constexpr const char* kSection = "steamvr";
constexpr const char* kRuntime = "orvel-home";
constexpr const char* kSystemArg = "--system";

// An error while looking, such as a directory that may not be searched, counts as absent.
bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

fs::path layer() { return homeos::root() / "layer"; }
fs::path offFile() { return layer() / "off"; }
fs::path runtimePath() { return homeos::root() / "bin" / kRuntime; }

// Closes only the descriptor: s.pid keeps its value and the process is not signalled.
void unpin(Supervisor& s) {
    if (s.pidfd >= 0) close(s.pidfd);
    s.pidfd = -1;
}

// Pins `pid`: false when it is gone or cannot be pinned (the kernel without pidfds pins
// nothing and is still true: the bare id is used then).
bool pin(Supervisor& s, int32_t pid) {
    // The earlier pin goes first, so after a failure s.pidfd is -1 and cannot refer to another
    // process than the one asked for.
    unpin(s);
    const int fd = pidfd_open(pid, 0);
    if (fd < 0) return errno == ENOSYS;
    s.pidfd = fd;
    return true;
}

// A pidfd keeps meaning the same process even after its id is reused. The bare id must be
// positive, because kill would take 0 as the caller's process group and -1 as every process it may
// signal.
int signalRuntime(const Supervisor& s, int sig) {
    if (s.pidfd >= 0) return pidfd_send_signal(s.pidfd, sig, nullptr, 0);
    return s.pid > 0 ? kill(s.pid, sig) : -1;
}

// Signal 0 tests without delivering anything. A child that has ended but is not yet reaped still
// counts as alive, so superviseRuntime waits for its children instead of asking here.
bool alive(const Supervisor& s) { return s.pid > 0 && signalRuntime(s, 0) == 0; }

// The directory in /proc normally belongs to the process's effective user. A process that has
// vanished fails the stat and gives false.
bool sameUser(int32_t pid) {
    struct stat st {};
    const std::string dir = std::string(homeos::kProcRoot) + "/" + std::to_string(pid);
    return stat(dir.c_str(), &st) == 0 && st.st_uid == getuid();
}

// Adopts the first running copy of this user that can be pinned and still runs with --system
// once pinned; false when there is none.
bool adopt(Supervisor& s, const std::vector<int32_t>& ids) {
    for (const int32_t id : ids) {
        if (!sameUser(id) || !pin(s, id)) continue;
        s.pid = id;
        // The id may have passed to another process between the caller's listing and the pin, so
        // the match is repeated with the pin held. The alive test after it rules out that the
        // pinned process ended and its id was reused before this second listing.
        const std::vector<int32_t> again = homeos::runningWith(kRuntime, kSystemArg);
        bool still = false;
        for (const int32_t a : again) still = still || a == id;
        if (still && alive(s)) return true;
        unpin(s);
    }
    s.pid = 0;
    return false;
}

// Starts the runtime as a child in its own session with STEAMVR_APPKEY set; 0 when the fork
// failed. The child only calls setsid, closes the descriptors above 2 and executes.
int32_t startRuntime() {
    // Both arrays and the strings behind them are made before the fork, so the child allocates no
    // memory.
    std::vector<std::string> args{runtimePath().string(), kSystemArg};
    std::vector<char*> argv = process_detail::pointers(args);
    std::vector<std::string> vars = process_detail::environmentWith("STEAMVR_APPKEY",
                                                                    supervisor::kAppKey);
    std::vector<char*> envp = process_detail::pointers(vars);
    const pid_t pid = fork();
    if (pid < 0) return 0;
    if (pid == 0) {
        // A session of its own keeps the terminal's interrupt and hangup signals for the switcher
        // from reaching the runtime.
        setsid();
        process_detail::closeFrom3();
        execve(argv[0], argv.data(), envp.data());
        _exit(kExecFailed);
    }
    return int32_t(pid);
}

// Reads the setting before writing, so one that already has the wanted value is neither written
// nor logged. A null `st` does nothing.
void setBoolIf(const vr::Settings* st, const char* key, bool want, const char* log) {
    if (!st) return;
    if (st->getBool(kSection, key, nullptr) == want) return;
    st->setBool(kSection, key, want);
    if (log) std::fprintf(stderr, "[orvel-switcher] %s\n", log);
}

void setIntIf(const vr::Settings* st, const char* key, int32_t want) {
    if (st && st->getInt32(kSection, key, nullptr) != want) st->setInt32(kSection, key, want);
}

void registerEnvironment() {
    const fs::path manifest = homeos::root() / supervisor::kManifestName;
    const std::string text = supervisor_detail::environmentManifest(runtimePath().string());
    std::string error;
    // A failed write is only logged; the registration below is still tried.
    if (!replacefile::replaceWith(manifest.string(), text.data(), text.size(),
                                  replacefile::PartName::Shared, error))
        std::fprintf(stderr, "[orvel-switcher] %s\n", error.c_str());
    std::error_code ec;
    // SteamVR is another process with its own working directory, so it needs a full path.
    fs::path abs = fs::absolute(manifest, ec);
    if (ec) abs = manifest;
    if (const vr::Applications* apps = vr::applications()) {
        // The false asks for a lasting registration, not one for this SteamVR session only.
        const vr::AppError e = apps->addManifest(abs.c_str(), false);
        if (e != vr::AppNone)
            std::fprintf(stderr, "[orvel-switcher] registering the environment: %s\n",
                         apps->errorName(e));
    }
}

// The restart-request branch of a step.
void handleRestart(Supervisor& s, int64_t now) {
    // The old id is kept so that homeStatus can tell the process being stopped from its
    // replacement.
    s.restartPid = s.pid;
    s.restartTime = now;
    s.restarting = true;
    if (!s.systemMode) {
        std::fprintf(stderr,
                     "[orvel-switcher] restarting Orvel Home (SteamVR's home app) from the panel\n");
        homeos::stopCopies(kRuntime);
        if (const vr::Applications* apps = vr::applications()) {
            const vr::AppError e = apps->launch(supervisor::kEnvironmentApp);
            if (e != vr::AppNone)
                std::fprintf(stderr, "[orvel-switcher] start: %s\n", apps->errorName(e));
        }
        // homeStatus counts the new copy's first 2 seconds from here.
        s.lastStart = now;
        return;
    }
    // superviseRuntime starts nothing while the off file exists, so a restart from the panel
    // removes it first, together with the crashes entry.
    if (present(offFile())) {
        std::error_code ec;
        fs::remove(offFile(), ec);
        fs::remove(layer() / "crashes", ec);
        std::fprintf(stderr, "[orvel-switcher] Orvel Home turned back on from the panel\n");
    }
    if (alive(s)) {
        std::fprintf(stderr, "[orvel-switcher] restarting orvel-home --system (pid %d) from the panel\n",
                     s.pid);
        // Only asks the runtime to end and does not wait. If it still runs after the deadline,
        // homeStatus kills it in a later step.
        signalRuntime(s, SIGTERM);
        s.killDeadline = now + kKillAfter;
    }
    // Moves the last start 60 s back so that the 5 s gap cannot delay the restart. If the old
    // process is still ending, the call below returns without starting anything, and a later step
    // reaps it and starts the new one.
    s.lastStart = now - kLookBack;
    superviseRuntime(s, now);
}

void unpinCopy(Supervisor& s) {
    if (s.copyFd >= 0) close(s.copyFd);
    s.copyFd = -1;
}

// Whether a copy of the runtime runs (home-app mode and neither mode). The pinned copy is
// tested alone (its pidfd turns readable when it ends); when it is gone, or none is pinned,
// the processes are listed when `listNow`, when a listing is pending, or when the panel is
// shown and kStartGap has passed since the last listing; the first copy found is pinned.
// Without pidfds every call lists.
bool homeAppRunning(Supervisor& s, int64_t now, bool listNow) {
    if (s.copyFd >= 0) {
        pollfd p{s.copyFd, POLLIN, 0};
        if (poll(&p, 1, 0) == 0) return true;
        unpinCopy(s);
        // A pinned copy that ended is looked for again in this same call, so a replacement already
        // running is found at once.
        listNow = true;
    }
    // A listing reads every process's name: only what the shown status needs.
    const bool due = s.shown && now - s.lastScan >= kStartGap;
    // With no pin and no listing due, the answer is false without looking.
    if (!listNow && !s.listPending && !due) return false;
    s.listPending = false;
    s.lastScan = now;
    const std::vector<int32_t> ids = homeos::runningCopies(kRuntime);
    // An id that ended since the listing fails to open with another error than ENOSYS, and the
    // next one is tried.
    for (const int32_t id : ids) {
        const int fd = pidfd_open(id, 0);
        if (fd >= 0) {
            s.copyFd = fd;
            return true;
        }
        if (errno == ENOSYS) {
            s.listPending = true;  // nothing to pin with: list again next time
            return true;
        }
    }
    return false;
}

// More than a query: during a restart this also sends the SIGKILL and decides when the restart is
// over, so it has to run in every step.
int32_t homeStatus(Supervisor& s, int64_t now) {
    if (s.systemMode) {
        if (s.restarting) {
            // Equal ids mean the old process has not been replaced. With SIGTERM at 0 s, the first
            // SIGKILL goes out in the first step after 4 s and another about 10 s later; past 20 s
            // the restart is over and no more follow.
            if (s.restartPid > 0 && s.restartPid == s.pid && now > s.killDeadline && alive(s)) {
                std::fprintf(stderr,
                             "[orvel-switcher] orvel-home --system (pid %d) didn't stop: killing it\n",
                             s.pid);
                signalRuntime(s, SIGKILL);
                s.killDeadline = now + kKillAgain;
            }
            // Ends after 20 s whatever happened, or once a different process has lived 2 s. If the
            // replacement starts at 6 s, the panel shows restarting until the first step after 8
            // s.
            const bool over = now - s.restartTime > kRestartWindow ||
                              (s.pid > 0 && s.pid != s.restartPid && now - s.lastStart > kLivedEnough);
            if (!over) return panel::kRestarting;
            s.restarting = false;
        }
        // The off file wins even while a process is still alive.
        if (present(offFile())) return panel::kOff;
        return alive(s) ? panel::kRunning : panel::kNotRunning;
    }
    if (s.restarting) {
        // Listing is forced here, even with the panel hidden, so the new copy is noticed soon. The
        // 2 s since the launch keep an old copy that is still closing from ending the restart at
        // once.
        const bool over = now - s.restartTime > kRestartWindow ||
                          (homeAppRunning(s, now, true) && now - s.lastStart > kLivedEnough);
        if (!over) return panel::kRestarting;
        s.restarting = false;
    }
    return homeAppRunning(s, now, false) ? panel::kRunning : panel::kNotRunning;
}

}  // namespace

// Closes the descriptors only; the runtime keeps running unless stopSupervision signalled it
// before.
Supervisor::~Supervisor() {
    unpin(*this);
    unpinCopy(*this);
}

namespace supervisor_detail {

std::string environmentManifest(const std::string& binary) {
    // The quotes around the path come from quote, so none are added below.
    const std::string b = oenv_detail::quote(binary);
    std::string m = "{\n";
    m += "  \"source\": \"builtin\",\n";
    m += "  \"applications\": [ {\n";
    m += "    \"app_key\": \"orvelhome.environment\",\n";
    m += "    \"launch_type\": \"binary\",\n";
    m += "    \"binary_path_linux\": " + b + ",\n";
    m += "    \"binary_path_linux_arm\": " + b + ",\n";
    // The same argument as kSystemArg: a copy started from this manifest can be found and adopted
    // by superviseRuntime.
    m += "    \"arguments\": \"--system\",\n";
    m += "    \"is_dashboard_overlay\": true,\n";
    m += "    \"is_hidden\": true,\n";
    m += "    \"strings\": { \"en_us\": { \"name\": \"Orvel Home\", \"description\": \"The "
         "environment\" } }\n";
    m += "  } ]\n";
    m += "}\n";
    return m;
}

}  // namespace supervisor_detail

void chooseHostingMode(Supervisor& s, int64_t now) {
    const vr::Settings* st = vr::settings();
    if (st && st->getBool(kSection, "globalActionSetPriority", nullptr)) {
        st->setBool(kSection, "globalActionSetPriority", false);
        std::fprintf(stderr, "[orvel-switcher] turned SteamVR's overlay input override "
                             "(globalActionSetPriority) back off\n");
    }
    // The layer directory decides: with it present, the vrmanifest is not even looked for. Both
    // flags stay false when neither exists.
    s.systemMode = present(layer());
    s.homeApp = !s.systemMode && present(homeos::root() / "orvel-home.vrmanifest");
    if (s.systemMode || !s.homeApp) {
        setBoolIf(st, "enableHomeApp", false,
                  "Orvel Home is the system environment now: SteamVR's home app turned off");
        setIntIf(st, "environmentMode", 1);
    } else {
        setBoolIf(st, "enableHomeApp", true, "Orvel Home is SteamVR's home app: turned it on");
        setIntIf(st, "environmentMode", 0);
    }
    if (s.systemMode) registerEnvironment();
    // Forgets the tracked process without signalling it. In system mode the next superviseRuntime
    // can adopt one that still runs, and the start time set back lets it act at once.
    unpin(s);
    unpinCopy(s);
    s.pid = 0;
    s.adopted = false;
    s.lastStart = now - kLookBack;
    s.lastScan = now - kLookBack;
    s.listPending = true;  // the first step lists, shown or not
}

void showSupervision(Supervisor& s, bool shown) {
    // Only the change from hidden to shown asks for a listing, so an opened panel gets a fresh
    // status in the next step, while repeated calls cost nothing.
    if (shown && !s.shown) s.listPending = true;
    s.shown = shown;
}

bool supervisionDue(const Panel& p, int64_t last, int64_t now) {
    // A restart request does not wait for the step interval.
    return p.restartRequested || now - last > supervisor::kStepNs;
}

void superviseRuntime(Supervisor& s, int64_t now) {
    if (!s.systemMode) return;
    if (s.pid > 0) {
        // An adopted process is not this one's child, so it cannot be waited for and its exit
        // status stays unknown.
        if (s.adopted) {
            if (alive(s)) return;
            std::fprintf(stderr, "[orvel-switcher] orvel-home --system (pid %d) stopped: restarting it\n",
                         s.pid);
            s.adopted = false;
        } else {
            int status = 0;
            if (s.pidfd >= 0) {
                siginfo_t info{};
                // With WNOHANG, waitid also returns 0 while the child still runs; the zeroed
                // si_pid tells that case apart. When the child has ended, this call reaps it.
                if (waitid(kPidfdId, id_t(s.pidfd), &info, WEXITED | WNOHANG) != 0 ||
                    info.si_pid == 0)
                    return;
                if (info.si_code == CLD_EXITED)
                    std::fprintf(stderr,
                                 "[orvel-switcher] orvel-home --system stopped (exit %d): restarting it\n",
                                 info.si_status);
                else
                    std::fprintf(stderr,
                                 "[orvel-switcher] orvel-home --system stopped (signal %d): restarting it\n",
                                 info.si_status);
            } else {
                // Without a pidfd the bare id is used: 0 means still running and -1 a failed wait,
                // and both leave the state as it is.
                if (waitpid(s.pid, &status, WNOHANG) <= 0) return;
                if (WIFEXITED(status))
                    std::fprintf(stderr,
                                 "[orvel-switcher] orvel-home --system stopped (exit %d): restarting it\n",
                                 WEXITSTATUS(status));
                else
                    std::fprintf(stderr,
                                 "[orvel-switcher] orvel-home --system stopped (signal %d): restarting it\n",
                                 WTERMSIG(status));
            }
        }
        // A negative id makes alive and signalRuntime ignore the ended process, and cannot equal a
        // restartPid that was positive.
        s.pid = -1;
        unpin(s);
    }
    if (present(offFile())) return;
    // In whole nanoseconds this means less than 5 s: a difference of 4999999999 returns,
    // 5000000000 goes on.
    if (now - s.lastStart <= kStartGap - 1) return;
    // Set before the attempt, so a failed fork or a runtime that ends at once is also tried again
    // only after the gap.
    s.lastStart = now;
    // Looks for a running copy before starting one, so that one left by an earlier switcher is
    // kept instead of doubled.
    const std::vector<int32_t> found = homeos::runningWith(kRuntime, kSystemArg);
    if (!found.empty() && adopt(s, found)) {
        s.adopted = true;
        std::fprintf(stderr,
                     "[orvel-switcher] orvel-home --system already running (pid %d): keeping it\n",
                     s.pid);
        return;
    }
    const int32_t pid = startRuntime();
    if (pid <= 0) return;
    s.pid = pid;
    s.adopted = false;
    // The id cannot have been reused here, since a child keeps it until reaped. If pinning fails,
    // later steps use waitpid.
    pin(s, pid);
    std::fprintf(stderr, "[orvel-switcher] started orvel-home --system (pid %d)\n", pid);
}

void supervisionStep(Supervisor& s, Panel& p, int64_t now) {
    if (p.restartRequested) {
        // Cleared before handling, so one request causes one restart. handleRestart calls
        // superviseRuntime itself in system mode.
        p.restartRequested = false;
        handleRestart(s, now);
    } else {
        superviseRuntime(s, now);
    }
    // Comes after the upkeep so that it sees a process just started, reaped or adopted. A redraw
    // is asked for only when the status changes.
    const int32_t status = homeStatus(s, now);
    if (status != p.homeStatus) {
        p.homeStatus = status;
        p.wantsRedraw = true;
    }
    updateBackgroundPicture(s.background, s.homeApp && !s.systemMode);
}

void stopSupervision(Supervisor& s) {
    // Sends SIGTERM to a child or an adopted process alike and does not wait for its end. Outside
    // system mode the runtime is left alone.
    if (s.systemMode && s.pid > 0) signalRuntime(s, SIGTERM);
    joinBackgroundPicture(s.background);
}
