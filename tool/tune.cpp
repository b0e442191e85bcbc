/*
 * Searches for the foveation and resolution at which a benchmark walk through one world holds a
 * target frame rate, and stores the outcome with that world. tuneCommand turns the arguments into
 * bounded parameters and hands them to tune, which starts from the headset's own settings and lets
 * each trial's result choose the next. A trial goes through tuneRun: wait for the device to cool,
 * take a lock shared with other benchmarks, spawn the bench with the settings in its environment,
 * and pick the result line out of its piped output. The TuneHost passed down supplies the sensor
 * folder, the lock path, the sleep step and whether progress is drawn.
 */
#include "tool/tune.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "core/c_number.h"
#include "core/homeos.h"
#include "core/perf_settings.h"
#include "core/tinyjson.h"
#include "core/world_settings.h"
#include "package/oenv_manifest.h"
#include "package/world_settings_json.h"
#include "tool/oenv_tool.h"
#include "tool/progress_line.h"
#include "tool/settings_cmd.h"

extern char** environ;

namespace oenvtool {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Counted in sleep steps, not read from a clock.
constexpr int kCoolMaxWaitSeconds = 600;   // the run goes ahead after this much waiting
constexpr int kCoolLineEverySeconds = 30;  // a cooling line at 0, 30, 60 ... s of waiting
constexpr size_t kLineBuffer = 8192;       // a longer output line is read in pieces
// At a 120 Hz target a run passes from 119.76 fps, so tiny timing noise doesn't fail it.
constexpr double kKeepUpShare = 0.998;     // fps at least this share of the target rate
constexpr float kFovStep = 0.5f;
constexpr float kScaleStep = 0.1f;
// The foveation bounds lie a thousandth outside 1 and 3, so a step that lands on 1 or 3 with float
// rounding still counts as inside.
constexpr float kFovLowest = 0.999f;
constexpr float kFovHighest = 3.001f;
constexpr float kScaleFloorShare = 0.75f;  // of the start scale
constexpr float kScaleFloor = 0.7f;
constexpr float kSame = 0.001f;  // values closer than this are the same setting
constexpr int kPollMs = 250;     // progress redraws while a trial runs

constexpr int kSecondsMin = 5, kSecondsMax = 300, kSecondsDefault = 30;
constexpr double kLateMax = 0.5, kLateDefault = 0.01;
constexpr double kHzMin = 30, kHzMax = 240, kHzDefault = 120;
constexpr double kCoolDefault = 80;  // degrees Celsius
constexpr double kMilliPerDegree = 1000;
// Clamping to this before the cast matters because converting a double outside the int64 range is
// undefined.
constexpr double kCoolMilliBound = 9.0e18;  // inside int64 range, far beyond any reading

// The order counts: childEnvironment sets the first five to 1 and writes foveation to index 5 and
// scale to index 6.
const char* const kBenchVars[] = {"OH_BENCH_WALK",    "OH_BENCH_MOVES", "OH_BENCH_NOWORLD",
                                  "OH_BENCH_OVERLAP", "OH_BENCH_EARLY", "OH_BENCH_FOVSTRENGTH",
                                  "OH_BENCH_SCALE"};

// A run without frames counts as entirely late. 1.0 is above the largest limit accepted on the
// command line (0.5), so such a run can't pass.
double lateShare(const TuneRun& r) {
    return r.frames > 0 ? double(r.overBudget) / double(r.frames) : 1.0;
}

// A result number: an integer or a real value; anything else 0.
double number(const tinyjson::Value& v) {
    return v.type == tinyjson::kInt || v.type == tinyjson::kReal ? v.asNumber() : 0;
}

// A result count as i32: integers saturate, reals are truncated after saturating; NaN gives 0.
int count(const tinyjson::Value& v) {
    // Both int limits are exact as doubles, so clamping first keeps the cast defined: 3e9 becomes
    // 2147483647. NaN has to be kept out separately, since clamp would hand it back unchanged.
    constexpr double lo = std::numeric_limits<int>::min(), hi = std::numeric_limits<int>::max();
    if (v.type == tinyjson::kInt)
        return int(std::clamp<int64_t>(v.intValue, int64_t(lo), int64_t(hi)));
    if (v.type == tinyjson::kReal && !std::isnan(v.realValue))
        return int(std::clamp(v.realValue, lo, hi));
    return 0;
}

std::string fixed3(float v) {
    char b[64];
    std::snprintf(b, sizeof b, "%.3f", double(v));
    return b;
}

// The benchmark's environment: this process's, with the bench variables replaced.
std::vector<std::string> childEnvironment(float fov, float scale) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        bool ours = false;
        for (const char* name : kBenchVars) {
            const size_t n = std::strlen(name);
            // The size test keeps entry[n] in range, and the '=' test spares a variable whose
            // longer name merely begins with one of ours.
            ours = ours || (entry.size() > n && entry.compare(0, n, name) == 0 && entry[n] == '=');
        }
        if (!ours) env.emplace_back(entry);
    }
    for (int k = 0; k < 5; ++k) env.push_back(std::string(kBenchVars[k]) + "=1");
    env.push_back(std::string(kBenchVars[5]) + "=" + fixed3(fov));
    env.push_back(std::string(kBenchVars[6]) + "=" + fixed3(scale));
    return env;
}

// Builds the null-terminated array posix_spawn expects. The pointers borrow from texts, which must
// outlive the result and stay unmodified while it is in use.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// Waits in steps until the hottest sensor reads below limit, in thousandths of a degree. A limit
// of zero or less turns waiting off, and so in effect does a device without readable sensors,
// because hottest then gives 0.
void coolDown(int64_t limit, const TuneHost& host) {
    if (limit <= 0) return;
    int64_t t = hottest(host.thermalRoot);
    for (int waited = 0; t >= limit && waited < kCoolMaxWaitSeconds; waited += kCoolStepSeconds) {
        if (waited % kCoolLineEverySeconds == 0) {
            std::printf("tune: cooling (%.1f C)\n",
                        double(hottest(host.thermalRoot)) / kMilliPerDegree);
            std::fflush(stdout);
        }
        if (host.sleepStep) host.sleepStep();
        t = hottest(host.thermalRoot);
    }
}

// Opens and takes the shared lock; -1 when it cannot be opened (the run goes on without it).
int takeLock(const std::string& path) {
    // No link followed in a folder anyone may write; not inherited by the benchmark, so a
    // left-over grandchild never holds it.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    // The first attempt doesn't block, so the waiting message appears only when another process
    // really holds the lock.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno == EWOULDBLOCK) {
        // A silent wait on a lock any user can hold would look like a hang.
        std::printf("tune: waiting for another benchmark to finish\n");
        std::fflush(stdout);
        // A signal can interrupt the blocking wait, so it is retried.
        while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {}
    }
    return fd;
}

// Accepts the -1 that takeLock gives when there is no lock file, so the caller needs no check of
// its own.
void releaseLock(int fd) {
    if (fd < 0) return;
    ::flock(fd, LOCK_UN);
    ::close(fd);
}

// Handles one piece of the benchmark's output.
void takePiece(const std::string& piece, TuneRun& run) {
    // Only output starting with this prefix is parsed, and the rest of the bench's chatter is
    // dropped. The comparison uses sizeof minus 1 to leave out the terminating null. If several
    // result lines parse, the last one stands.
    static const char kResultStart[] = "{\"home\"";
    if (piece.compare(0, sizeof kResultStart - 1, kResultStart) == 0) readBenchLine(piece, run);
}

// Gives the local date, or an empty string when the time can't be converted.
std::string today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char b[32] = "";
    if (localtime_r(&now, &local)) std::strftime(b, sizeof b, "%Y-%m-%d", &local);
    return b;
}

void sleepFiveSeconds() {
    timespec left{kCoolStepSeconds, 0};
    // nanosleep writes the unslept time back into left, so a signal leads to sleeping the
    // remainder and not the whole step again.
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {}
}

// Strict numbers for the options: a value that is not a number, or not finite, gives `dflt`.
double optionNumber(const std::string& text, double notANumber) {
    // The fallback is the caller's choice per option: the strictest limit for --late (0), the
    // lowest rate for --hz, and no cooling for --cool.
    double v = 0;
    size_t used = 0;
    if (!strtodC(text, v, used) || !std::isfinite(v)) return notANumber;
    return v;
}

}  // namespace

TuneHost defaultTuneHost() {
    TuneHost h;
    h.sleepStep = sleepFiveSeconds;
    h.progress = stderrIsTerminal();
    return h;
}

// Returns the highest reading among the thermal_zone folders under root, in thousandths of a
// degree. Zones that can't be opened or parsed are skipped. The maximum starts at 0, so that is
// the answer when nothing is readable or all readings are negative.
int64_t hottest(const std::string& root) {
    DIR* dir = ::opendir(root.c_str());
    if (!dir) return 0;
    int64_t best = 0;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name.rfind("thermal_zone", 0) != 0) continue;
        FILE* f = std::fopen((root + "/" + name + "/temp").c_str(), "re");
        if (!f) continue;
        long long v = 0;
        if (std::fscanf(f, "%lld", &v) == 1) best = std::max<int64_t>(best, v);
        std::fclose(f);
    }
    ::closedir(dir);
    return best;
}

// Fills a fresh TuneRun and assigns it only after a successful parse, so a broken line leaves the
// earlier result in run untouched. A run counts as having happened only when it reports at least
// one frame.
bool readBenchLine(const std::string& line, TuneRun& run) {
    tinyjson::Value v;
    if (!tinyjson::tryParse(line, v)) return false;
    TuneRun r;
    r.fps = number(v["fps"]);
    r.frames = count(v["frames"]);
    r.ran = r.frames > 0;
    r.overBudget = count(v["overBudget"]);
    r.hitches = count(v["hitches"]);
    r.gpuAvg = number(v["gpuAvg"]);
    r.gpuP95 = number(v["gpuP95"]);
    run = r;
    return true;
}

// Runs the bench once and returns its numbers; ran stays false if the pipe, the spawn or the
// result line fails. Cooling comes before the lock, so a hot device doesn't keep other benchmarks
// waiting. The lock is held until the child has been reaped.
TuneRun tuneRun(const std::string& bench, const std::string& world, float fov, float scale,
                int seconds, int64_t coolMilli, const TuneHost& host, const std::string& label) {
    coolDown(coolMilli, host);
    const int lock = takeLock(host.lockPath);
    TuneRun run;

    std::vector<std::string> args = {bench, "--bench", "--seconds", std::to_string(seconds), world};
    std::vector<std::string> env = childEnvironment(fov, scale);
    // These point into args and env, which therefore have to stay alive and unchanged until the
    // spawn.
    std::vector<char*> argv = pointers(args), envp = pointers(env);

    int fds[2];
    pid_t pid = -1;
    bool started = false;
    // Close-on-exec keeps the original pipe ends out of the child, which gets only the copies made
    // by dup2 as its stdout and stderr.
    if (::pipe2(fds, O_CLOEXEC) == 0) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
        started =
            posix_spawn(&pid, bench.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (!started) ::close(fds[0]);
    }
    if (started) {
        ProgressLine line(host.progress);
        const Clock::time_point t0 = Clock::now();
        long shown = -1;
        std::string piece;
        char buf[4096];
        for (;;) {
            if (line.enabled()) {
                const long s = long(std::chrono::duration<double>(Clock::now() - t0).count());
                // Redraws only when the whole second changes, although the loop wakes about four
                // times a second.
                if (s != shown) {
                    shown = s;
                    line.show(
                        label + ": " + std::to_string(s) + " of " + std::to_string(seconds) + " s",
                        true);
                }
                pollfd p{fds[0], POLLIN, 0};
                // A timeout goes back to refresh the progress line. Without a progress line the
                // poll is skipped and the loop simply blocks in read.
                if (::poll(&p, 1, kPollMs) == 0) continue;
            }
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            for (ssize_t k = 0; k < n; ++k) {
                piece += buf[k];
                // One read may hold several lines or part of one, so bytes gather in piece across
                // reads. A line without a break is cut at 8191 bytes, which bounds memory.
                if (buf[k] == '\n' || piece.size() == kLineBuffer - 1) {
                    takePiece(piece, run);
                    piece.clear();
                }
            }
        }
        // The last line may end without a newline.
        if (!piece.empty()) takePiece(piece, run);
        ::close(fds[0]);
        int status = 0;
        // Reaps the child so it doesn't linger as a zombie. The exit status isn't consulted; the
        // result line decides whether the run counted.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    }
    releaseLock(lock);
    return run;
}

// Measures the headset's settings first. If they keep up, it lowers foveation while that still
// holds; otherwise it raises foveation, and only then reduces resolution. Returns kToolFailed when
// the bench is absent, the first trial doesn't run or the result can't be stored.
int tune(const TuneParams& p, const TuneHost& host) {
    std::string bench = p.bench;
    if (bench.empty())
        bench = (homeos::selfPath(host.procRoot).parent_path() / "orvel-home").string();
    struct stat st {};
    if (::stat(bench.c_str(), &st) != 0) {
        std::fprintf(stderr, "oenv-tool tune: no orvel-home beside oenv-tool (--bench PATH)\n");
        return kToolFailed;
    }

    // Without a readable settings file the PerfSettings defaults serve as the starting point.
    PerfSettings headset;
    const char* home = std::getenv("HOME");
    std::ifstream in(std::string(home ? home : ".") + "/orvel-home/settings.json",
                     std::ios::binary);
    if (in) headset.fromJson(std::string(std::istreambuf_iterator<char>(in), {}));
    const float h = headset.autoResolution ? 1.0f : headset.resolution;
    const float f0 = float(headset.foveationLevel);

    std::printf(
        "tune: %s: the headset's resolution %.0f%%, %dx MSAA, foveation %.0f; walking it "
        "%d s at each try (%.0f fps, at most %.1f%% late)\n",
        fs::path(p.world).filename().c_str(), double(h) * 100, headset.msaa, double(f0), p.seconds,
        p.hz, p.late * 100);
    std::fflush(stdout);

    // Keys are hundredths, so float noise can't make one setting look like two: foveation 2.5 at
    // scale 0.9 is (250, 90). Runs that failed are remembered too.
    std::map<std::pair<long, long>, TuneRun> memo;
    const auto trial = [&](float f, float s) {
        const std::pair<long, long> key{std::lround(f * 100), std::lround(s * 100)};
        const auto found = memo.find(key);
        if (found != memo.end()) return found->second;
        char label[96];
        std::snprintf(label, sizeof label, "tune: foveation %.2f, resolution %.0f%%", double(f),
                      double(s) * 100);
        const TuneRun r = tuneRun(bench, p.world, f, s, p.seconds, p.coolMilli, host, label);
        if (r.ran) {
            const bool keeps = r.fps >= p.hz * kKeepUpShare && lateShare(r) <= p.late;
            std::printf("%s: %.1f fps, %d of %d frames late, GPU %.2f ms (p95 %.2f) (%s)\n", label,
                        r.fps, r.overBudget, r.frames, r.gpuAvg, r.gpuP95,
                        keeps ? "keeps up" : "too much");
        } else {
            std::printf("%s: the bench didn't run\n", label);
        }
        std::fflush(stdout);
        memo.emplace(key, r);
        return r;
    };
    // Both tests must hold. At 120 Hz and a late limit of 0.01, 36 late frames of 3600 pass at
    // 119.8 fps, while 37 fail at any rate.
    const auto keepsUp = [&](const TuneRun& r) {
        return r.ran && r.fps >= p.hz * kKeepUpShare && lateShare(r) <= p.late;
    };

    const TuneRun first = trial(f0, h);
    if (!first.ran) {
        // When even the starting point gives no result there is nothing to compare with, so the
        // search ends here. A later trial that doesn't run merely counts as not keeping up.
        std::fprintf(stderr, "oenv-tool tune: the bench didn't run (%s)\n", bench.c_str());
        return kToolFailed;
    }

    float fov = f0, scale = h;
    TuneRun kept = first;
    bool keeping = true;
    if (keepsUp(first)) {
        for (int k = 1;; ++k) {
            // Computed from f0 each time, so rounding doesn't build up. From 2 the tries are 1.5
            // and 1.0; 0.5 is below the bound. The last setting that kept up is the one retained.
            const float f = f0 - kFovStep * float(k);
            if (!(f >= kFovLowest)) break;
            const TuneRun r = trial(f, h);
            if (!keepsUp(r)) break;
            fov = f;
            kept = r;
        }
    } else {
        keeping = false;
        TuneRun last = first;
        for (int k = 1;; ++k) {
            const float f = f0 + kFovStep * float(k);
            if (!(f <= kFovHighest)) break;
            last = trial(f, h);
            // Set even when the trial fails, so the resolution steps below start from the
            // strongest foveation tried.
            fov = f;
            if (keepsUp(last)) {
                keeping = true;
                break;
            }
        }
        if (!keeping) {
            // The higher of the two floors applies, less a little for rounding. From scale 1.0 the
            // floor is 0.749, so 0.9 and 0.8 are tried and 0.7 is not.
            const float floor = std::max(h * kScaleFloorShare, kScaleFloor) - kSame;
            for (int k = 1;; ++k) {
                const float s = h - kScaleStep * float(k);
                if (!(s >= floor)) break;
                last = trial(fov, s);
                scale = s;
                if (keepsUp(last)) {
                    keeping = true;
                    break;
                }
            }
        }
        // Either the first trial that kept up or, if none did, the last one tried, so the reported
        // numbers belong to the recorded settings.
        kept = last;
    }

    WorldSettings record;
    // 0 marks a value that didn't move from the headset's, so only real differences are recorded
    // as settings of this world.
    record.resolution = std::fabs(scale - h) > kSame ? scale : 0;
    record.foveation = std::fabs(fov - f0) > kSame ? fov : 0;
    record.frameRate = keeping ? -1 : 1;
    const double share = lateShare(kept);
    char tuned[160];
    std::snprintf(tuned, sizeof tuned, "tuned %s: %.1f fps walking, %.1f%% of frames late%s",
                  today().c_str(), kept.fps, share * 100,
                  keeping ? "" : ", even so over: half frame rate");
    record.tuned = tuned;
    record.clamp();

    std::printf("tune: best: %s (%s)\n", record.describe().c_str(), record.tuned.c_str());
    if (!p.dryRun) {
        std::string error;
        if (!setWorldSettings(p.world, record, error)) {
            // Flushes the progress text first so that the error appears after it when both streams
            // go to the same place.
            std::fflush(stdout);
            std::fprintf(stderr, "oenv-tool tune: %s\n", error.c_str());
            return kToolFailed;
        }
        std::printf("tune: stored in %s\n",
                    isOenvPath(p.world) ? p.world.c_str() : (p.world + ".settings.json").c_str());
    }
    // Printed for a dry run as well, as one line of JSON that a script can pick up.
    std::printf("{\"settings\": %s, \"fps\": %.1f, \"lateShare\": %.4f}\n", toJson(record).c_str(),
                kept.fps, share);
    std::fflush(stdout);
    return kToolOk;
}

int tuneCommand(int argc, char** argv, const TuneHost& host) {
    TuneParams p;
    long long seconds = kSecondsDefault;
    double late = kLateDefault, hz = kHzDefault, cool = kCoolDefault;
    std::string world;
    // Starts at 0, so argv must begin with the first argument after the command name. Options that
    // take a value consume the next entry.
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--bench" && hasValue)
            p.bench = argv[++i];
        else if (a == "--seconds" && hasValue)
            seconds = std::strtoll(argv[++i], nullptr, 10);
        else if (a == "--late" && hasValue)
            late = optionNumber(argv[++i], 0);
        else if (a == "--hz" && hasValue)
            hz = optionNumber(argv[++i], kHzMin);
        else if (a == "--cool" && hasValue)
            cool = optionNumber(argv[++i], 0);
        else if (a == "--dry-run")
            p.dryRun = true;
        else
            world = a;
    }
    if (world.empty()) {
        std::fprintf(stderr, "oenv-tool tune: which world?\n");
        return kToolUsage;
    }
    p.world = world;
    // Clamped while still a long long, before narrowing to int: 2 becomes 5 and 1000 becomes 300.
    // Text without digits parses as 0 and so also gives 5.
    p.seconds = int(std::clamp<long long>(seconds, kSecondsMin, kSecondsMax));
    p.late = std::clamp(late, 0.0, kLateMax);
    p.hz = std::clamp(hz, kHzMin, kHzMax);
    // 80 degrees becomes 80000. Zero or a negative value passes through and switches cooling off
    // in coolDown.
    p.coolMilli = int64_t(std::clamp(cool * kMilliPerDegree, -kCoolMilliBound, kCoolMilliBound));
    return tune(p, host);
}

}  // namespace oenvtool
