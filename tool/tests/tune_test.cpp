// The "tune" command against a stand-in benchmark: the search, what the benchmark is given,
// cooling, the shared lock and what is stored.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/tinyjson.h"
#include "package/oenv_manifest.h"
#include "package/world_settings_json.h"
#include "testing/env_guard.h"
#include "testing/test_files.h"
#include "tool/tests/package_fixture.h"
#include "tool/tests/tool_run.h"
#include "tool/tune.h"

namespace {

namespace fs = std::filesystem;
using testing_support::EnvGuard;
using testing_support::TempDir;
using Pair = std::pair<double, double>;  // foveation, scale

std::string fixed(double v, int decimals) {
    char b[64];
    std::snprintf(b, sizeof b, "%.*f", decimals, v);
    return b;
}

// The local date, as it stands in the "tuned" text that tune prints and stores.
std::string today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char b[32];
    std::strftime(b, sizeof b, "%Y-%m-%d", &local);
    return b;
}

// Empty input gives no parts, while a separator at the end gives a last empty part, which getline
// alone would drop: "a,b," becomes "a", "b" and "". An argument list that ends in an empty
// argument thus keeps its length.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    if (s.empty()) return out;
    std::string part;
    std::istringstream in(s);
    while (std::getline(in, part, sep)) out.push_back(part);
    if (s.back() == sep) out.push_back("");
    return out;
}

// A result line of the benchmark.
std::string result(double fps, int frames, int over) {
    // The hitches and GPU times are the same in each result, so a trial line built from one shows
    // "GPU 5.50 ms (p95 7.25)".
    return "{\"home\": \"w\", \"fps\": " + fixed(fps, 3) +
           ", \"frames\": " + std::to_string(frames) + ", \"overBudget\": " + std::to_string(over) +
           ", \"hitches\": 2, \"gpuAvg\": 5.5, \"gpuP95\": 7.25}";
}

// Runs that keep up at 120 Hz tell their foveation by their rate; runs that are too much
// both of their values.
constexpr int kFrames = 3600, kKeepLate = 10, kSlowFrames = 3000, kSlowLate = 300;
// The rate in an expected text thus names the run it came from: 122.5 fps is the run at foveation
// 2.5. The late share is 10 of 3600 frames, 0.28%, under the default limit of 1%.
double keepFps(const Pair& p) { return 120 + p.first; }
// Foveation 3 at scale 0.8 gives 60 + 30 + 8 = 98 fps. 300 of 3000 frames are late, 10%, far over
// the default limit.
double slowFps(const Pair& p) { return 60 + 10 * p.first + 10 * p.second; }

// One run the stand-in benchmark recorded.
struct BenchRun {
    // The command line, the environment and the open files of the run, in the order in which they
    // stand in a log line. Variables are keyed by name.
    std::vector<std::string> args;
    std::map<std::string, std::string> vars;
    std::vector<std::string> fds;
    // Foveation and scale as the child received them, not as tune printed them. A missing variable
    // throws out of at() and fails the test.
    Pair pair() const {
        return {std::stod(vars.at("OH_BENCH_FOVSTRENGTH")), std::stod(vars.at("OH_BENCH_SCALE"))};
    }
};

class Tune : public ::testing::Test {
protected:
    // Declared before the guards, so it is destroyed after them: the directory outlives the
    // variables that point into it.
    TempDir tmp{"orvel-tune"};
    EnvGuard home{"HOME"}, table{"FAKE_BENCH_TABLE"}, log{"FAKE_BENCH_LOG"},
        scaleVar{"OH_BENCH_SCALE"}, framesVar{"OH_BENCH_FRAMES"}, texCache{"ORVEL_TEX_CACHE"},
        oenvCache{"ORVEL_OENV_CACHE"}, wait{"FAKE_BENCH_MS"};
    // Steps slept since the test last set it to zero. onSleep, when set, gets that count after
    // each step, which lets a test change the temperatures in the middle of a wait.
    int sleeps = 0;
    std::function<void(int)> onSleep;

    void SetUp() override {
        fs::create_directories(tmp / "home" / "orvel-home");
        setenv("HOME", (tmp / "home").c_str(), 1);
        setenv("FAKE_BENCH_TABLE", (tmp / "table").c_str(), 1);
        setenv("FAKE_BENCH_LOG", (tmp / "log").c_str(), 1);
        // A scale or frame count from the developer's own shell would otherwise reach the
        // benchmark and change what the tests compare.
        unsetenv("OH_BENCH_SCALE");
        unsetenv("OH_BENCH_FRAMES");
        setenv("ORVEL_TEX_CACHE", (tmp / "cache-tex").c_str(), 1);
        setenv("ORVEL_OENV_CACHE", (tmp / "cache-oenv").c_str(), 1);
    }

    void headset(const std::string& json) {
        ASSERT_TRUE(testing_support::writeFile(tmp / "home/orvel-home/settings.json", json));
    }

    // The benchmark's table: pairs in `keep` keep up, pairs in `silent` print nothing, pairs
    // in `custom` print their text, every other pair of the search is too much.
    void bench(const std::vector<Pair>& keep, const std::vector<Pair>& silent = {},
               const std::vector<std::pair<Pair, std::string>>& custom = {}) {
        std::string text;
        // The loops below make their values by multiplying, and 12 * 0.1 is not exactly the 1.2 a
        // test writes, so pairs are compared with a tolerance.
        const auto in = [](const std::vector<Pair>& list, const Pair& p) {
            for (const Pair& q : list)
                if (std::abs(q.first - p.first) < 1e-6 && std::abs(q.second - p.second) < 1e-6)
                    return true;
            return false;
        };
        // Five foveations from 1 to 3 in steps of 0.5 and sixteen scales from 0.5 to 2.0 in steps
        // of 0.1. A pair outside this grid gets no line, whatever the lists say.
        for (int f = 2; f <= 6; ++f)
            for (int s = 5; s <= 20; ++s) {
                const Pair p{f * 0.5, s * 0.1};
                // Each line starts with its pair, such as "2.500 1.000 ", in the same three
                // decimals tune uses for the variables it gives the benchmark.
                const std::string key = fixed(p.first, 3) + " " + fixed(p.second, 3) + " ";
                // A silent pair counts as done with no line written, so the benchmark has nothing
                // to print for it.
                bool done = in(silent, p);
                for (const auto& [q, line] : custom)
                    if (in({q}, p)) {
                        // The loop goes on after a match: a pair may stand in `custom` several
                        // times, and its lines keep their order. The case where the last result
                        // wins needs this.
                        text += key + line + "\n";
                        done = true;
                    }
                if (done) continue;
                // Lines that are not the result are ignored.
                text += key + "[orvel-home] loading\n";
                // Valid JSON with a rate but no home or frame count. Were it taken for the result,
                // a trial line would show 1000 fps.
                text += key + "{\"other\": 1, \"fps\": 1000}\n";
                text += key +
                        (in(keep, p) ? result(keepFps(p), kFrames, kKeepLate)
                                     : result(slowFps(p), kSlowFrames, kSlowLate)) +
                        "\n";
            }
        ASSERT_TRUE(testing_support::writeFile(tmp / "table", text));
    }

    // A host with no real waiting, no real sensors and no shared lock. Its sleep step holds
    // `this`, so a host must not outlive the fixture.
    oenvtool::TuneHost host() {
        oenvtool::TuneHost h;
        h.thermalRoot = (tmp / "thermal").string();
        // Only counts the step, so ten minutes of cooling pass at once.
        h.sleepStep = [this] {
            ++sleeps;
            if (onSleep) onSleep(sleeps);
        };
        h.lockPath = (tmp / "gpu.lock").string();
        return h;
    }

    // The arguments go in as they are: tuneCommand expects no program or command name in front of
    // them.
    ToolRun tune(std::vector<std::string> args, const oenvtool::TuneHost& h) {
        return runCaptured(std::move(args), [&h](int argc, char** argv) {
            return oenvtool::tuneCommand(argc, argv, h);
        });
    }
    ToolRun tune(const std::vector<std::string>& args) { return tune(args, host()); }

    // Reads the benchmark's log and deletes it, so each call gives only the runs since the last
    // one. Calling it twice in a row gives an empty second answer.
    std::vector<BenchRun> runs() {
        std::vector<BenchRun> out;
        for (const std::string& line : split(testing_support::readText(tmp / "log"), '\n')) {
            // Fields are parted by 0x1e and their items by 0x1f, since arguments and variables may
            // hold spaces, quotes or commas. A line without exactly three fields is not a run and
            // is passed over.
            const std::vector<std::string> fields = split(line, '\x1e');
            if (fields.size() != 3) continue;
            BenchRun r;
            r.args = split(fields[0], '\x1f');
            // Cut at the first '=' only, because a value may contain more of them.
            for (const std::string& v : split(fields[1], '\x1f'))
                r.vars[v.substr(0, v.find('='))] = v.substr(v.find('=') + 1);
            r.fds = split(fields[2], '\x1f');
            out.push_back(r);
        }
        fs::remove(tmp / "log");
        return out;
    }
};

// split gives an empty last part for text that ends in a newline; that one part is dropped, so
// out.back() is the last printed line.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out = split(text, '\n');
    if (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

TEST_F(Tune, SearchTable) {
    const std::string D = today();
    const std::string keepLate = ": 0.3% of frames late";  // 10 of 3600
    struct Case {
        const char* name;
        std::string headset;  // empty: no settings file
        // Pairs named in neither these lists nor `custom` are too much. In the case with 3, 2.5
        // and 1.5 in `keep`, 2 is therefore too much, and the search must end there without trying
        // 1.5.
        std::vector<Pair> keep, silent;
        std::vector<std::pair<Pair, std::string>> custom;
        int status;
        // The exact order of the runs, with the first at the headset's own values. Repeated or
        // skipped tries fail the case.
        std::vector<Pair> trials;
        // Names only what differs from the headset. Where the first values win, it says "the
        // headset's settings", and the JSON holds just the tuned text.
        std::string best;  // the best line after "tune: best: "
        // The late share is a fraction here and a percentage in the text: 10 / 3600 is 0.0028 and
        // 0.3%. Empty for cases that fail.
        std::string json;  // the last line
    } cases[] = {
        {"keeps up at level 1: only the tuned text",
         "{\"foveationLevel\": 1}",
         {{1, 1}},
         {},
         {},
         0,
         {{1, 1}},
         "the headset's settings (tuned " + D + ": 121.0 fps walking, 0.3% of frames late)",
         "{\"settings\": {\"tuned\": \"tuned " + D +
             ": 121.0 fps walking, 0.3% of frames late\"}, \"fps\": 121.0, \"lateShare\": 0.0028}"},
        {"needs 2.5 from 2",
         "",
         {{2.5, 1}, {3, 1}},
         {},
         {},
         0,
         {{2, 1}, {2.5, 1}},
         "foveation 2.5 (tuned " + D + ": 122.5 fps walking, 0.3% of frames late)",
         "{\"settings\": {\"foveation\": 2.500, \"tuned\": \"tuned " + D +
             ": 122.5 fps walking, 0.3% of frames late\"}, \"fps\": 122.5, \"lateShare\": 0.0028}"},
        {"lowering from 3 to 1: 1+4 trials",
         "{\"foveationLevel\": 3}",
         {{3, 1}, {2.5, 1}, {2, 1}, {1.5, 1}, {1, 1}},
         {},
         {},
         0,
         {{3, 1}, {2.5, 1}, {2, 1}, {1.5, 1}, {1, 1}},
         "foveation 1 (tuned " + D + ": 121.0 fps walking, 0.3% of frames late)",
         "{\"settings\": {\"foveation\": 1.000, \"tuned\": \"tuned " + D +
             ": 121.0 fps walking, 0.3% of frames late\"}, \"fps\": 121.0, \"lateShare\": 0.0028}"},
        {"lowering stops at the first run that is too much",
         "{\"foveationLevel\": 3, \"autoResolution\": false, \"resolution\": 1.2}",
         {{3, 1.2}, {2.5, 1.2}, {1.5, 1.2}},
         {},
         {},
         0,
         {{3, 1.2}, {2.5, 1.2}, {2, 1.2}},
         "foveation 2.5 (tuned " + D + ": 122.5 fps walking, 0.3% of frames late)",
         "{\"settings\": {\"foveation\": 2.500, \"tuned\": \"tuned " + D +
             ": 122.5 fps walking, 0.3% of frames late\"}, \"fps\": 122.5, \"lateShare\": 0.0028}"},
        {"nowhere from 1: 1+4+2 trials, half frame rate",
         "{\"foveationLevel\": 1}",
         {},
         {},
         {},
         0,
         {{1, 1}, {1.5, 1}, {2, 1}, {2.5, 1}, {3, 1}, {3, 0.9}, {3, 0.8}},
         "resolution 80%, foveation 3, half frame rate (tuned " + D +
             ": 98.0 fps walking, 10.0% of frames late, even so over: half frame rate)",
         "{\"settings\": {\"resolution\": 0.80, \"foveation\": 3.000, \"frameRate\": 1, "
         "\"tuned\": \"tuned " +
             D +
             ": 98.0 fps walking, 10.0% of frames late, even so over: half frame rate\"}, "
             "\"fps\": 98.0, \"lateShare\": 0.1000}"},
        {"from a scale of 1.5: 1+4+3 trials, kept at 1.2",
         "{\"foveationLevel\": 1, \"autoResolution\": false, \"resolution\": 1.5}",
         {{3, 1.2}},
         {},
         {},
         0,
         {{1, 1.5}, {1.5, 1.5}, {2, 1.5}, {2.5, 1.5}, {3, 1.5}, {3, 1.4}, {3, 1.3}, {3, 1.2}},
         "resolution 120%, foveation 3 (tuned " + D + ": 123.0 fps walking, 0.3% of frames late)",
         "{\"settings\": {\"resolution\": 1.20, \"foveation\": 3.000, \"tuned\": \"tuned " + D +
             ": 123.0 fps walking, 0.3% of frames late\"}, \"fps\": 123.0, \"lateShare\": 0.0028}"},
        {"automatic resolution starts at 1.0",
         "{\"autoResolution\": true, \"resolution\": 1.5}",
         {{2, 1}},
         {},
         {},
         0,
         {{2, 1}, {1.5, 1}},
         "the headset's settings (tuned " + D + ": 122.0 fps walking, 0.3% of frames late)",
         "{\"settings\": {\"tuned\": \"tuned " + D +
             ": 122.0 fps walking, 0.3% of frames late\"}, \"fps\": 122.0, \"lateShare\": 0.0028}"},
        {"a silent first run fails", "", {}, {{2, 1}}, {}, 1, {{2, 1}}, "", ""},
        {"a first run counting no frames fails",
         "",
         {},
         {},
         {{{2, 1}, result(120, 0, 0)}},
         1,
         {{2, 1}},
         "",
         ""},
        {"later silent runs are too much; no frames counts as all late",
         "{\"foveationLevel\": 3}",
         {},
         {{3, 0.9}},
         {{{3, 0.8}, result(50, 0, 0)}},
         0,
         {{3, 1}, {3, 0.9}, {3, 0.8}},
         "resolution 80%, half frame rate (tuned " + D +
             ": 50.0 fps walking, 100.0% of frames late, even so over: half frame rate)",
         "{\"settings\": {\"resolution\": 0.80, \"frameRate\": 1, \"tuned\": \"tuned " + D +
             ": 50.0 fps walking, 100.0% of frames late, even so over: half frame rate\"}, "
             "\"fps\": 50.0, \"lateShare\": 1.0000}"},
        {"the result line may come on standard error; the last one wins",
         "{\"foveationLevel\": 1}",
         {},
         {},
         {{{1, 1}, "err:" + result(10, 100, 100)}, {{1, 1}, "err:" + result(121, kFrames, 0)}},
         0,
         {{1, 1}},
         "the headset's settings (tuned " + D + ": 121.0 fps walking, 0.0% of frames late)",
         "{\"settings\": {\"tuned\": \"tuned " + D +
             ": 121.0 fps walking, 0.0% of frames late\"}, \"fps\": 121.0, \"lateShare\": 0.0000}"},
    };
    const std::string bin = ORVEL_FAKE_BENCH;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case's settings must go first: a case with an empty `headset` tests the
        // defaults, foveation 2 and resolution 100%.
        fs::remove(tmp / "home/orvel-home/settings.json");
        if (!c.headset.empty()) headset(c.headset);
        bench(c.keep, c.silent, c.custom);
        const std::string world = (tmp / "w.apk").string();
        const std::string side = world + ".settings.json";
        // The world has the same name in each case, so settings stored by one case would still lie
        // there for the next. The failing cases check that no such file appears.
        fs::remove(side);
        const ToolRun r = tune({"--bench", bin, world});
        EXPECT_EQ(r.status, c.status) << r.err;
        std::vector<Pair> trials;
        for (const BenchRun& b : runs()) trials.push_back(b.pair());
        // Exact comparison works here: the pairs are read back from texts like "1.200", which give
        // the same double as the literal 1.2.
        EXPECT_EQ(trials, c.trials);
        const std::vector<std::string> out = lines(r.out);
        // The checks below index the headline and one line for each try, so a shorter output has
        // to stop the test here.
        ASSERT_GE(out.size(), 1 + c.trials.size()) << r.out;
        EXPECT_EQ(out[0].rfind("tune: w.apk: the headset's resolution ", 0), 0u) << out[0];
        for (size_t k = 0; k < c.trials.size(); ++k)
            EXPECT_EQ(
                out[1 + k].rfind("tune: foveation " + fixed(c.trials[k].first, 2) +
                                     ", resolution " + fixed(c.trials[k].second * 100, 0) + "%: ",
                                 0),
                0u)
                << out[1 + k];
        // Both failing cases start from the default settings, which is why the trial line can be
        // written out in full. The search ends with the first run: nothing is stored, and no best
        // or JSON line follows.
        if (c.status != 0) {
            EXPECT_EQ(r.err, "oenv-tool tune: the bench didn't run (" + bin + ")\n");
            EXPECT_EQ(out.size(), 2u) << r.out;
            EXPECT_EQ(out.back(), "tune: foveation 2.00, resolution 100%: the bench didn't run");
            EXPECT_FALSE(fs::exists(side));
            continue;
        }
        EXPECT_EQ(r.err, "");
        // The tries plus four lines: the headline, the best line, the "stored in" line and the
        // JSON.
        ASSERT_EQ(out.size(), c.trials.size() + 4) << r.out;
        EXPECT_EQ(out[out.size() - 3], "tune: best: " + c.best);
        EXPECT_EQ(out[out.size() - 2], "tune: stored in " + side);
        EXPECT_EQ(out.back(), c.json);
        // What was stored is the JSON line's settings, read back by the runtime's reader.
        tinyjson::Value v;
        ASSERT_TRUE(tinyjson::tryParse(out.back(), v));
        // The file is compared with what the runtime's reader makes of it, so a value the reader
        // would drop or change shows up as a difference.
        EXPECT_EQ(testing_support::readText(side), toJson(worldSettingsFor(world)) + "\n");
        // Cuts the inner object out of the line. It starts after the 13 characters of {"settings":
        // and runs up to and including its closing brace. With that brace at position p, the
        // length is p - 13 + 1 = p - 12.
        const std::string stored = out.back().substr(13, out.back().find("}, \"fps\"") - 12);
        EXPECT_EQ(toJson(worldSettingsFor(world)), stored);
    }
}

TEST_F(Tune, TrialLinesAndTheBenchmarksCommandLine) {
    headset("{\"foveationLevel\": 1, \"msaa\": 2}");
    bench({{1, 1}});
    // Inherited values reach the benchmark unless tune sets them.
    setenv("OH_BENCH_SCALE", "9", 1);
    // Tune sets no frame count itself, so this one must arrive unchanged, while the scale of 9
    // must give way to the trial's own.
    setenv("OH_BENCH_FRAMES", "30", 1);
    // Each of these characters means something to a shell. The name must still reach the benchmark
    // as one unchanged argument.
    const std::string world = (tmp / "it's a \"home\" $(x) `y`.apk").string();
    const std::string bin = ORVEL_FAKE_BENCH;
    const ToolRun r = tune({"--bench", bin, "--dry-run", world});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string D = today();
    // The whole output is compared, so an extra line fails as well. There is no second try because
    // foveation 1 is already the lowest.
    EXPECT_EQ(r.out,
              "tune: it's a \"home\" $(x) `y`.apk: the headset's resolution 100%, 2x MSAA, "
              "foveation 1; walking it 30 s at each try (120 fps, at most 1.0% late)\n"
              "tune: foveation 1.00, resolution 100%: 121.0 fps, 10 of 3600 frames late, GPU "
              "5.50 ms (p95 7.25) (keeps up)\n"
              "tune: best: the headset's settings (tuned " +
                  D +
                  ": 121.0 fps walking, 0.3% of frames late)\n"
                  "{\"settings\": {\"tuned\": \"tuned " +
                  D +
                  ": 121.0 fps walking, 0.3% of frames late\"}, \"fps\": 121.0, "
                  "\"lateShare\": 0.0028}\n");
    EXPECT_EQ(r.err, "");
    // A dry run stores nothing.
    EXPECT_FALSE(fs::exists(world + ".settings.json"));
    const std::vector<BenchRun> b = runs();
    ASSERT_EQ(b.size(), 1u);
    // The benchmark is told its length in seconds and its world. Foveation and scale are not
    // arguments; they travel in the variables checked next.
    EXPECT_EQ(b[0].args, (std::vector<std::string>{bin, "--bench", "--seconds", "30", world}));
    const std::map<std::string, std::string> vars = {
        {"OH_BENCH_EARLY", "1"},     {"OH_BENCH_FOVSTRENGTH", "1.000"},
        {"OH_BENCH_FRAMES", "30"},   {"OH_BENCH_MOVES", "1"},
        {"OH_BENCH_NOWORLD", "1"},   {"OH_BENCH_OVERLAP", "1"},
        {"OH_BENCH_SCALE", "1.000"}, {"OH_BENCH_WALK", "1"},
    };
    // Only names with this prefix are compared, as the rest of the child's environment depends on
    // the machine. The comparison is of whole maps, so an extra OH_BENCH_ variable fails too.
    std::map<std::string, std::string> got;
    for (const auto& [k, v] : b[0].vars)
        if (k.rfind("OH_BENCH_", 0) == 0) got[k] = v;
    EXPECT_EQ(got, vars);
    // The variables are the child's only.
    EXPECT_STREQ(std::getenv("OH_BENCH_SCALE"), "9");
    // Tune runs in this process, so a setenv made for the child would still be visible here.
    EXPECT_EQ(std::getenv("OH_BENCH_WALK"), nullptr);
    // The lock is not inherited by the benchmark.
    for (const std::string& fd : b[0].fds) EXPECT_NE(fd, (tmp / "gpu.lock").string());
}

TEST_F(Tune, ProgressCountsTheSecondsAndIsWipedBeforeTheTrialLine) {
    headset("{\"foveationLevel\": 1}");
    bench({{1, 1}});
    // Makes the run last past one second, long enough for the line to be redrawn at least once.
    setenv("FAKE_BENCH_MS", "1300", 1);
    oenvtool::TuneHost h = host();
    // Progress goes to standard error and has to be asked for; the other tests leave it off and
    // can expect standard error to be empty.
    h.progress = true;
    const ToolRun r =
        tune({"--dry-run", "--seconds", "7", "--bench", ORVEL_FAKE_BENCH, "w.apk"}, h);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string line0 = "tune: foveation 1.00, resolution 100%: 0 of 7 s";
    const std::string line1 = "tune: foveation 1.00, resolution 100%: 1 of 7 s";
    // Drawn at once, redrawn each second, wiped at the end (a loaded machine may count more).
    EXPECT_EQ(r.err.rfind("\r" + line0 + "\r", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\r" + line1 + "\r"), std::string::npos) << r.err;
    // Blanks over the whole line with a carriage return on either side, so the trial line starts
    // on a clear row. The width of line1 fits each count from 0 to 7, as they all have one digit.
    const std::string wipe = "\r" + std::string(line1.size(), ' ') + "\r";
    ASSERT_GE(r.err.size(), wipe.size());
    EXPECT_EQ(r.err.substr(r.err.size() - wipe.size()), wipe);
    // Standard output has only the command's own lines.
    EXPECT_EQ(r.out.find(" of 7 s"), std::string::npos) << r.out;
}

// Values out of range are brought to the nearest end: 5 to 300 seconds, 0 to 50% late and 30 to
// 240 Hz. Text that is no number takes the low end, and so does an infinite rate: "--hz inf" gives
// 30, though 1000 gives 240.
TEST_F(Tune, OptionsAndClamps) {
    headset("{\"foveationLevel\": 1}");
    bench({{1, 1}});
    const std::string bin = ORVEL_FAKE_BENCH;
    const std::string w = (tmp / "w.apk").string();
    struct Case {
        std::vector<std::string> args;
        // Only the file name is shown, not the path. In the last case that is "--hz" itself, which
        // has no value after it and so is taken as the world.
        std::string world;  // the file name in the first line
        std::string seconds;
        std::string rest;  // the first line after "walking it "
    } cases[] = {
        {{w}, "w.apk", "30", "30 s at each try (120 fps, at most 1.0% late)"},
        {{"--seconds", "1", w}, "w.apk", "5", "5 s at each try (120 fps, at most 1.0% late)"},
        {{w, "--seconds", "1000"},
         "w.apk",
         "300",
         "300 s at each try (120 fps, at most 1.0% late)"},
        {{"--seconds", "many", w}, "w.apk", "5", "5 s at each try (120 fps, at most 1.0% late)"},
        {{"--late", "0.9", w}, "w.apk", "30", "30 s at each try (120 fps, at most 50.0% late)"},
        {{"--late", "-1", w}, "w.apk", "30", "30 s at each try (120 fps, at most 0.0% late)"},
        {{"--late", "nan", w}, "w.apk", "30", "30 s at each try (120 fps, at most 0.0% late)"},
        {{"--late", "some", w}, "w.apk", "30", "30 s at each try (120 fps, at most 0.0% late)"},
        {{"--late", "0.02", w}, "w.apk", "30", "30 s at each try (120 fps, at most 2.0% late)"},
        {{"--hz", "10", w}, "w.apk", "30", "30 s at each try (30 fps, at most 1.0% late)"},
        {{"--hz", "1000", w}, "w.apk", "30", "30 s at each try (240 fps, at most 1.0% late)"},
        {{"--hz", "inf", w}, "w.apk", "30", "30 s at each try (30 fps, at most 1.0% late)"},
        {{"--hz", "fast", w}, "w.apk", "30", "30 s at each try (30 fps, at most 1.0% late)"},
        {{"--hz", "90", w}, "w.apk", "30", "30 s at each try (90 fps, at most 1.0% late)"},
        // The last world wins; a value option standing last is a world.
        {{(tmp / "a.apk").string(), w},
         "w.apk",
         "30",
         "30 s at each try (120 fps, at most 1.0% late)"},
        {{w, "--hz"}, "--hz", "30", "30 s at each try (120 fps, at most 1.0% late)"},
    };
    for (const Case& c : cases) {
        // The common options come first so that the case's own arguments end the list; the case
        // with a bare "--hz" depends on it.
        std::vector<std::string> args = {"--dry-run", "--bench", bin};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(args.back());
        const ToolRun r = tune(args);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> out = lines(r.out);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out[0], "tune: " + c.world +
                              ": the headset's resolution 100%, 4x MSAA, foveation 1; walking it " +
                              c.rest);
        const std::vector<BenchRun> b = runs();
        // More than one run is normal here. With a late limit of 0%, 10 late frames of 3600 are
        // already too much and the search goes on.
        ASSERT_FALSE(b.empty());
        // The arguments are the program, "--bench", "--seconds" and then the number, so this is
        // the clamped value the child was really given.
        EXPECT_EQ(b[0].args[3], c.seconds);
    }
    // Without a world nothing is started. Status 2 marks wrong usage, apart from the 1 of a
    // benchmark that did not run.
    const ToolRun none = tune({"--dry-run", "--seconds", "5", "--bench", bin});
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.err, "oenv-tool tune: which world?\n");
    EXPECT_EQ(none.out, "");
}

// With no HOME the settings are looked for under the current directory.
TEST_F(Tune, HeadsetSettingsWithoutHome) {
    const fs::path cwd = fs::current_path();
    fs::create_directories(tmp / "here/orvel-home");
    ASSERT_TRUE(testing_support::writeFile(tmp / "here/orvel-home/settings.json",
                                           "{\"foveationLevel\": 3, \"msaa\": 1}\n"));
    // The file under the home directory says level 1 and the one in the current directory level 3,
    // so the headline shows which was read.
    headset("{\"foveationLevel\": 1}");
    bench({});
    unsetenv("HOME");
    fs::current_path(tmp / "here");
    const ToolRun r = tune({"--dry-run", "--bench", ORVEL_FAKE_BENCH, "w.apk"});
    // The working directory belongs to the whole test process, so it is put back before anything
    // is checked and before the temporary directory goes away.
    fs::current_path(cwd);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(r.out)[0].rfind("tune: w.apk: the headset's resolution 100%, 1x MSAA, "
                                    "foveation 3;",
                                    0),
              0u)
        << r.out;

    // Unreadable settings give the defaults.
    setenv("HOME", (tmp / "home").c_str(), 1);
    // The closing brace is missing. The level 3 before the break must not be used: the headline
    // shows foveation 2 and 4x MSAA.
    headset("{\"foveationLevel\": 3");
    const ToolRun d = tune({"--dry-run", "--bench", ORVEL_FAKE_BENCH, "w.apk"});
    EXPECT_EQ(lines(d.out)[0].rfind("tune: w.apk: the headset's resolution 100%, 4x MSAA, "
                                    "foveation 2;",
                                    0),
              0u)
        << d.out;
}

TEST_F(Tune, BenchmarkBesideTheTool) {
    headset("{\"foveationLevel\": 1}");
    bench({{1, 1}});
    fs::create_directories(tmp / "proc/self");
    fs::create_directories(tmp / "bin");
    fs::create_symlink(tmp / "bin/oenv-tool", tmp / "proc/self/exe");
    oenvtool::TuneHost h = host();
    h.procRoot = (tmp / "proc").string();
    const std::string w = (tmp / "w.apk").string();
    const ToolRun missing = tune({"--dry-run", w}, h);
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "oenv-tool tune: no orvel-home beside oenv-tool (--bench PATH)\n");
    EXPECT_EQ(missing.out, "");
    // The search for the benchmark fails before the headline is printed, so standard output is
    // empty and nothing has run.
    EXPECT_TRUE(runs().empty());

    fs::create_symlink(ORVEL_FAKE_BENCH, tmp / "bin/orvel-home");
    const ToolRun found = tune({"--dry-run", w}, h);
    EXPECT_EQ(found.status, 0) << found.err;
    const std::vector<BenchRun> b = runs();
    ASSERT_EQ(b.size(), 1u);
    // The program is started by its path beside the tool, not by the target of the link that
    // stands there.
    EXPECT_EQ(b[0].args[0], (tmp / "bin/orvel-home").string());
}

// No pair keeps up, so the search goes to its end and changes all three values: resolution 0.8,
// foveation 3 and half frame rate. A package takes the result into its own manifest, where other
// worlds get a file beside them.
TEST_F(Tune, StoresInThePackageOrFailsToStore) {
    headset("{\"foveationLevel\": 1}");
    bench({});
    const std::string pkg = toolfixture::packedHome(tmp / "w.oenv");
    // Checks that the package was really made, so that a failure further down speaks of tune and
    // not of the fixture.
    ASSERT_FALSE(toolfixture::entries(pkg).empty());

    const ToolRun r = tune({"--bench", ORVEL_FAKE_BENCH, pkg});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> out = lines(r.out);
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[out.size() - 2], "tune: stored in " + pkg);
    OenvManifest m;
    ASSERT_TRUE(oenvReadManifest(pkg, m));
    // The manifest holds single precision and the search works in double, so the values are
    // compared with a tolerance.
    EXPECT_NEAR(m.settings.resolution, 0.8f, 1e-6);
    EXPECT_NEAR(m.settings.foveation, 3.0f, 1e-6);
    EXPECT_EQ(m.settings.frameRate, 1);
    EXPECT_FALSE(fs::exists(pkg + ".settings.json"));

    // Storing fails: the message, status 1 and no JSON line.
    const fs::path notDir = tmp / "file";
    // A plain file stands where the path needs a directory, so creating the settings file fails
    // with "Not a directory" for every user, root included.
    ASSERT_TRUE(testing_support::writeFile(notDir, "x"));
    const std::string w = (notDir / "w.apk").string();
    const ToolRun f = tune({"--bench", ORVEL_FAKE_BENCH, w});
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.err, "oenv-tool tune: can't write " + w + ".settings.json: Not a directory\n");
    // The result of the search is still shown, and it is the last line: neither "stored in" nor
    // the JSON may follow a failed write.
    EXPECT_EQ(lines(f.out).back().rfind("tune: best: ", 0), 0u) << f.out;
}

// One sleep step stands for 5 seconds. The wait ends after 120 steps, or 600 s, and a line is
// printed every 6 steps, or 30 s. Cooling after 13 steps prints at steps 0, 6 and 12, three lines;
// a zone that stays hot prints 120 / 6 = 20.
TEST_F(Tune, CoolingWaits) {
    headset("{\"foveationLevel\": 1}");
    bench({{1, 1}});
    const fs::path zones = tmp / "thermal";
    const auto zone = [&](const std::string& name, const std::string& temp) {
        fs::create_directories(zones / name);
        ASSERT_TRUE(testing_support::writeFile(zones / name / "temp", temp));
    };
    // Temperatures are in thousandths of a degree, so 85500 is 85.5 C. Zone 0 stays cool
    // throughout: the hottest zone decides, not the first.
    zone("thermal_zone0", "40000\n");
    zone("thermal_zone1", "85500\n");
    zone("cooling_device0", "99000\n");               // not a zone
    fs::create_directories(zones / "thermal_zone7");  // no temperature

    struct Case {
        const char* name;
        std::string cool;
        // The steps are counted from 1, so 0 matches none of them.
        int coolsAfter;  // sleeps before zone 1 cools to 50 C; 0 never
        int sleeps;
        int lines;
    } cases[] = {
        {"hot: lines at 0, 30, 60 s, then the run", "80", 13, 13, 3},
        {"cool at once after one step", "80", 1, 1, 1},
        {"stays hot: the run after 600 s", "80", 0, 120, 20},
        {"a limit above the heat", "86", 0, 0, 0},
        {"limit reached exactly", "85.5", 2, 2, 1},
        {"off", "0", 0, 0, 0},
        {"negative is off", "-5", 0, 0, 0},
        {"not a number is off", "nan", 0, 0, 0},
        {"far beyond any reading", "1e30", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case before may have left the zone cooled to 50 C.
        zone("thermal_zone1", "85500\n");
        sleeps = 0;
        onSleep = [&](int n) {
            // A reading equal to the limit is still too hot: with a limit of 85.5 the wait goes on
            // until this write in step 2, while a limit of 86 never waits.
            if (n == c.coolsAfter) zone("thermal_zone1", "50000\n");
        };
        const ToolRun r =
            tune({"--cool", c.cool, "--dry-run", "--bench", ORVEL_FAKE_BENCH, "w.apk"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(sleeps, c.sleeps);
        std::vector<std::string> out = lines(r.out);
        // The headline, the cooling lines and at least the first trial, which are the entries
        // indexed below.
        ASSERT_GE(out.size(), size_t(c.lines) + 2);
        for (int k = 0; k < c.lines; ++k) EXPECT_EQ(out[1 + k], "tune: cooling (85.5 C)");
        EXPECT_EQ(out[1 + c.lines].rfind("tune: foveation 1.00, resolution 100%: 121.0 fps", 0), 0u)
            << r.out;
        // Waiting must neither prevent the run nor repeat it. The call also clears the log for the
        // next case.
        EXPECT_EQ(runs().size(), 1u);
    }
    // The function refers to the loop's variables, which are gone by now, so it must not be called
    // again.
    onSleep = nullptr;
}

// The answer is the highest reading in thousandths of a degree and never less than 0. A zone with
// only -5000 gives 0, as do unreadable text and having no zones.
TEST(TuneHottest, EveryZoneCounts) {
    TempDir tmp{"orvel-thermal"};
    struct Case {
        std::vector<std::pair<std::string, std::string>> files;  // entry, temp text
        // 64 bits wide, since the last case's reading does not fit in 32.
        int64_t want;
    } cases[] = {
        {{}, 0},
        {{{"thermal_zone0", "41000\n"}, {"thermal_zone12", "52500"}}, 52500},
        {{{"thermal_zone0", "-5000\n"}}, 0},
        {{{"thermal_zone0", "hot"}, {"thermal_zone1", "30000"}}, 30000},
        {{{"cooling_device0", "90000"}, {"thermal_zone1", "30000"}}, 30000},
        {{{"thermal_zone3", "123456789012"}}, 123456789012},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each case gets its own numbered directory, so zones from an earlier case cannot count.
        const fs::path root = tmp / std::to_string(n++);
        fs::create_directories(root);
        for (const auto& [entry, text] : c.files) {
            fs::create_directories(root / entry);
            ASSERT_TRUE(testing_support::writeFile(root / entry / "temp", text));
        }
        EXPECT_EQ(oenvtool::hottest(root.string()), c.want) << root;
    }
    // A thermal directory that does not exist is no error.
    EXPECT_EQ(oenvtool::hottest((tmp / "none").string()), 0);
}

// Two answers are told apart: whether the line is JSON at all, and whether it counts as a run.
// Strings and booleans do not count as numbers, so the line with "30" in quotes parses but is no
// run. Fractions are cut off, 2.9 frames being 2, and values too large for an int stop at its
// ends.
TEST(TuneBenchLine, Numbers) {
    struct Case {
        std::string line;
        bool parses;
        // In order: ran, fps, gpuAvg, gpuP95, frames, overBudget, hitches.
        oenvtool::TuneRun want;
    } cases[] = {
        {"{\"home\": \"w\", \"fps\": 90, \"frames\": 2.9, \"overBudget\": 1, \"hitches\": 3, "
         "\"gpuAvg\": 4.5, \"gpuP95\": 6}",
         true,
         {true, 90, 4.5, 6, 2, 1, 3}},
        {"{\"home\": \"w\", \"fps\": \"90\", \"frames\": \"30\", \"overBudget\": true}",
         true,
         {false, 0, 0, 0, 0, 0, 0}},
        {"{\"home\": \"w\", \"frames\": 99999999999, \"overBudget\": -1e300}",
         true,
         {true, 0, 0, 0, 2147483647, -2147483647 - 1, 0}},
        {"{\"home\": x}", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        oenvtool::TuneRun r;
        // A value no line gives. It must survive a line that does not parse, and must become 0
        // when a line parses without a rate.
        r.fps = -1;
        EXPECT_EQ(oenvtool::readBenchLine(c.line, r), c.parses);
        if (!c.parses) {
            EXPECT_EQ(r.fps, -1);
            continue;
        }
        EXPECT_EQ(r.ran, c.want.ran);
        EXPECT_EQ(r.fps, c.want.fps);
        EXPECT_EQ(r.gpuAvg, c.want.gpuAvg);
        EXPECT_EQ(r.gpuP95, c.want.gpuP95);
        EXPECT_EQ(r.frames, c.want.frames);
        EXPECT_EQ(r.overBudget, c.want.overBudget);
        EXPECT_EQ(r.hitches, c.want.hitches);
    }
}

// A lock from flock belongs to the open file, not the process, so the lock held here also stops
// tune, which opens the path for itself within the same process.
TEST_F(Tune, LockWaitsForItsHolder) {
    headset("{\"foveationLevel\": 1}");
    bench({{1, 1}});
    const std::string lockPath = (tmp / "gpu.lock").string();
    // Closed on exec, so a benchmark started by tune does not inherit this descriptor and keep the
    // lock's file open.
    const int held = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    std::thread holder([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Written while the lock is still held. A benchmark that starts only after getting the
        // lock must therefore log its line below this one, and the order in the file proves the
        // wait.
        std::ofstream(tmp / "log", std::ios::app) << "released\n";
        ::flock(held, LOCK_UN);
    });
    const ToolRun r = tune({"--dry-run", "--bench", ORVEL_FAKE_BENCH, "w.apk"});
    holder.join();
    ::close(held);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> out = lines(r.out);
    ASSERT_GE(out.size(), 3u);
    // The waiting line comes after the headline and before the first trial.
    EXPECT_EQ(out[1], "tune: waiting for another benchmark to finish");
    EXPECT_EQ(out[2].rfind("tune: foveation 1.00", 0), 0u);
    // The benchmark started after the release.
    const std::vector<std::string> log = lines(testing_support::readText(tmp / "log"));
    // The release and a single run: foveation 1 keeps up and cannot be lowered.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], "released");

    // Free again: no waiting line.
    fs::remove(tmp / "log");
    // Nobody holds the lock now, though its file is still there. The message must come from a held
    // lock and not from a file that exists.
    const ToolRun again = tune({"--dry-run", "--bench", ORVEL_FAKE_BENCH, "w.apk"});
    EXPECT_EQ(again.out.find("waiting"), std::string::npos) << again.out;
}

// The link's target does not exist, so opening the path through the link with creation would make
// a file elsewhere.
TEST_F(Tune, LinkAtTheLockPathIsNotFollowed) {
    headset("{\"foveationLevel\": 1}");
    bench({{1, 1}});
    const fs::path target = tmp / "elsewhere";
    fs::create_symlink(target, tmp / "gpu.lock");
    const ToolRun r = tune({"--dry-run", "--bench", ORVEL_FAKE_BENCH, "w.apk"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The benchmark still runs when the lock cannot be opened.
    EXPECT_EQ(runs().size(), 1u);
    EXPECT_FALSE(fs::exists(target));
    // The link is left as it was, neither removed nor replaced by a lock file.
    EXPECT_TRUE(fs::is_symlink(tmp / "gpu.lock"));
}

}  // namespace
