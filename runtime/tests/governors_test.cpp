// The resolution, foveation and thermal governors, driven with given times and GPU samples.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "core/thermal.h"
#include "runtime/governors.h"
#include "testing/test_files.h"

namespace {

constexpr int64_t kS = 1000000000;  // ns a second

// A fake renderer and session: the strength follows the governor's foveation like the
// renderer's (min 3), and scale changes are recorded.
struct Rig {
    GovernorState g{0};
    int64_t hold = 4 * kS;  // the start-up hold
    GovernorInputs in;
    float strength = 0;
    std::vector<float> scales;
    GovernorHooks hooks;

    Rig() {
        hooks.applyFoveation = [this] {
            strength = std::fmin(3.0f, in.baseFoveation + g.governorFoveation + g.thermalFoveation);
            return strength;
        };
        hooks.setEyeScale = [this](float s) {
            scales.push_back(s);
            in.eyeScale = s;
        };
    }
    // One check at `t` seconds after `n` frames of `ms` (and one of `p95ms` when given).
    bool check(double t, double ms, int n = 20) {
        for (int i = 0; i < n; ++i) g.addGpu(ms);
        return governorCheck(g, hold, in, int64_t(t * kS), hooks);
    }
};

std::string captured(const std::function<void()>& body) {
    testing::internal::CaptureStderr();
    body();
    return testing::internal::GetCapturedStderr();
}

TEST(Governors, SlowSceneLowersTheScaleWithItsLogLine) {
    Rig r;
    r.in.displayHz = 90;
    std::string log = captured([&] {
        // Mean 10 ms; the window's p95 (rank 19 of 20) is the one sample of 10.5 ms.
        for (int i = 0; i < 19; ++i) r.g.addGpu((200 - 10.5) / 19);
        r.g.addGpu(10.5);
        EXPECT_TRUE(governorCheck(r.g, r.hold, r.in, 5 * kS, r.hooks));
    });
    ASSERT_EQ(r.scales, std::vector<float>{0.85f});
    EXPECT_EQ(log, "[orvel-home] auto resolution: GPU 10.00 ms (p95 10.50) of 11.11: 100% -> 85%\n");
    EXPECT_EQ(r.hold, 7 * kS);
    EXPECT_TRUE(r.g.window.empty());
    EXPECT_EQ(r.g.gpuCount, 0);
}

TEST(Governors, FoveationFirstThenResolution) {
    Rig r;
    r.in.foveated = true;
    r.in.baseFoveation = 2;
    const std::string log = captured([&] {
        r.check(5, 10);
        r.check(7.5, 10);
        r.check(10, 10);
    });
    EXPECT_EQ(r.g.governorFoveation, 1.0f);
    EXPECT_EQ(r.strength, 3.0f);
    EXPECT_NE(log.find("foveation 2.5 first"), std::string::npos) << log;
    EXPECT_NE(log.find("foveation 3 first"), std::string::npos) << log;
    ASSERT_EQ(r.scales.size(), 1u);
    EXPECT_LT(r.scales[0], 1.0f);
}

struct ThresholdCase {
    const char* label;
    bool system;
    double mean, p95;
    bool lowered;
};

TEST(Governors, TooSlowThresholds) {
    const double budget = 1000.0 / 90;
    const std::vector<ThresholdCase> cases = {
        {"scene: mean exactly hi x budget", false, 0.85 * budget, 0.85 * budget, false},
        {"scene: p95 exactly (hi + 0.25) x budget", false, 0.7 * budget, 1.1 * budget, false},
        {"scene: mean just above", false, 0.86 * budget, 0.86 * budget, true},
        {"scene: p95 just above", false, 0.7 * budget, 1.11 * budget, true},
        {"system: mean above 0.6", true, 0.61 * budget, 0.61 * budget, true},
        {"system: mean at 0.6", true, 0.6 * budget, 0.6 * budget, false},
    };
    for (const ThresholdCase& c : cases) {
        SCOPED_TRACE(c.label);
        Rig r;
        r.in.system = c.system;
        // One sample holds the mean and p95 exactly; otherwise 19 samples of the mean and the
        // p95 as the window's top sample (rank 19 of 20), the mean then a little above.
        if (c.mean == c.p95) {
            r.g.addGpu(c.mean);
        } else {
            for (int i = 0; i < 19; ++i) r.g.addGpu(c.mean);
            r.g.addGpu(c.p95);
        }
        captured([&] { governorCheck(r.g, r.hold, r.in, 9 * kS, r.hooks); });
        EXPECT_EQ(!r.scales.empty(), c.lowered);
    }
}

struct ScaleCase {
    const char* label;
    float scale;
    double ms;      // every sample
    int checks;     // at 2.5 s steps after 60 s, so the 45 s since the last change are over
    float want;
};

TEST(Governors, QuantisedAndClampedScale) {
    const double budget = 1000.0 / 90;
    const std::vector<ScaleCase> cases = {
        {"1.5 with room to spare stays 1.5", 1.5f, 0.2 * budget, 2, 1.5f},
        {"a lowering to 0.65 becomes 0.7", 0.75f, 2 * budget, 1, 0.7f},
        {"lowering stops at 0.8 of the scale", 1.0f, 10 * budget, 1, 0.8f},
        {"room to spare: up by at most 10 %", 1.0f, 0.1 * budget, 2, 1.1f},
        {"room to spare: toward the target", 1.0f, 0.5995 * budget, 2, 1.05f},
        {"room to spare needs two checks", 1.0f, 0.1 * budget, 1, 1.0f},
    };
    for (const ScaleCase& c : cases) {
        SCOPED_TRACE(c.label);
        Rig r;
        r.in.eyeScale = c.scale;
        r.g.lastChange = 0;
        captured([&] {
            for (int k = 0; k < c.checks; ++k) r.check(60 + 2.5 * k, c.ms);
        });
        EXPECT_NEAR(r.in.eyeScale, c.want, 1e-6);
    }
}

TEST(Governors, RaisingWaitsTwoChecksAnd45Seconds) {
    Rig r;
    const double fast = 2;  // ms, far below 0.6 x 11.11
    captured([&] {
        r.check(5, 30);  // lowered: the last change is at 5 s
        ASSERT_EQ(r.scales.size(), 1u);
        for (double t = 7.5; t < 50; t += 2.5) r.check(t, fast);
    });
    EXPECT_EQ(r.scales.size(), 1u) << "raised before 45 s had passed";
    captured([&] { r.check(50.5, fast); });
    EXPECT_EQ(r.scales.size(), 2u);
    EXPECT_GT(r.scales[1], r.scales[0]);

    // With governor foveation in place, room to spare takes the foveation back first.
    Rig f;
    f.in.foveated = true;
    f.in.baseFoveation = 1;
    const std::string log = captured([&] {
        f.check(5, 30);
        f.check(55, fast);
        f.check(57.5, fast);
    });
    EXPECT_EQ(f.g.governorFoveation, 0.0f);
    EXPECT_TRUE(f.scales.empty());
    EXPECT_NE(log.find("[orvel-home] auto resolution: GPU 2.00 ms of 11.11: foveation back to 1\n"),
              std::string::npos)
        << log;
}

TEST(Governors, FoveationOnlyGovernor) {
    Rig r;
    r.in.autoResolution = false;
    r.in.foveated = true;
    r.in.baseFoveation = 1;
    const std::string up = captured([&] { r.check(5, 11); });  // 0.9 x 11.11 = 10 < 11
    EXPECT_EQ(r.g.governorFoveation, 0.5f);
    EXPECT_EQ(up, "[orvel-home] fixed resolution, GPU 11.00 ms (p95 11.00) of 11.11: foveation "
                  "1.5\n");
    // Back down: three checks in a row with room, and 10 s since the raise.
    captured([&] {
        r.check(7.5, 2);
        r.check(10, 2);
        r.check(12.5, 2);  // third check, but only 7.5 s since the raise
    });
    EXPECT_EQ(r.g.governorFoveation, 0.5f);
    const std::string down = captured([&] { r.check(15.5, 2); });
    EXPECT_EQ(r.g.governorFoveation, 0.0f);
    EXPECT_EQ(down, "[orvel-home] fixed resolution, GPU 2.00 ms of 11.11: foveation back to 1\n");
    EXPECT_TRUE(r.scales.empty());

    // Neither governor: fixed resolution with foveation off only clears the window.
    Rig n;
    n.in.autoResolution = false;
    EXPECT_TRUE(n.check(5, 50));
    EXPECT_TRUE(n.g.window.empty());
    EXPECT_EQ(n.g.governorFoveation, 0.0f);
    EXPECT_TRUE(n.scales.empty());
}

TEST(Governors, CheckIntervalsAndHolds) {
    struct Case {
        const char* label;
        bool system, autoResolution;
        double lastCheck, hold, now;
        bool checked, changed;
    };
    const std::vector<Case> cases = {
        {"scene: 2 s is not more than 2 s", false, true, 10, 0, 12, false, false},
        {"scene: just over 2 s", false, true, 10, 0, 12.01, true, true},
        {"system auto: 8 s", true, true, 10, 0, 18, false, false},
        {"system auto: just over 8 s", true, true, 10, 0, 18.01, true, true},
        {"system fixed: 2 s", true, false, 10, 0, 12.01, true, false},
        {"start hold of 4 s", false, true, 0, 4, 3.9, true, false},
        {"loading hold of 3 s", false, true, 0, 3 + 5, 7.9, true, false},
        {"dashboard hold of 2 s", false, true, 0, 2 + 5, 6.9, true, false},
        {"past the hold", false, true, 0, 7, 7.01, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Rig r;
        r.in.system = c.system;
        r.in.autoResolution = c.autoResolution;
        r.g.lastCheck = int64_t(c.lastCheck * kS);
        r.hold = int64_t(c.hold * kS);
        for (int i = 0; i < 10; ++i) r.g.addGpu(30);
        bool ran = false;
        captured([&] { ran = governorCheck(r.g, r.hold, r.in, int64_t(c.now * kS), r.hooks); });
        EXPECT_EQ(ran, c.checked);
        EXPECT_EQ(!r.scales.empty(), c.changed);
        // A check always empties the window, with or without a change.
        EXPECT_EQ(r.g.window.empty(), c.checked);
    }
    // After a change the governor holds 2 s.
    Rig r;
    captured([&] { r.check(5, 30); });
    EXPECT_EQ(r.hold, 7 * kS);
    // A check without samples changes nothing but takes the time.
    Rig e;
    EXPECT_TRUE(governorCheck(e.g, e.hold, e.in, 9 * kS, e.hooks));
    EXPECT_EQ(e.g.lastCheck, 9 * kS);
    EXPECT_TRUE(e.scales.empty());
}

TEST(Governors, SystemModeBudgetAndHalfRate) {
    GovernorInputs in;
    in.displayHz = 90;
    EXPECT_NEAR(frameBudgetMs(in), 11.111, 1e-3);
    in.frameRate = 1;
    EXPECT_NEAR(frameBudgetMs(in), 11.111, 1e-3);  // scene mode ignores the half rate
    in.system = true;
    EXPECT_NEAR(frameBudgetMs(in), 22.222, 1e-3);
}

TEST(Governors, PercentileRank) {
    EXPECT_EQ(samplePct({}, 0.95), 0);
    EXPECT_EQ(samplePct({5}, 0.95), 5);
    std::vector<double> v;
    for (int i = 20; i >= 1; --i) v.push_back(i);
    EXPECT_EQ(samplePct(v, 0.95), 20);  // rank min(19, floor(19)) = 19
    v.push_back(21);
    EXPECT_EQ(samplePct(v, 0.95), 20);  // rank floor(19.95) = 19
}

// A fake /sys/class/thermal with one cpu zone whose temperature the test sets.
struct FakeThermal {
    testing_support::TempDir dir{"orvel-thermal"};
    std::filesystem::path temp = dir.path / "thermal_zone0" / "temp";
    FakeThermal() {
        std::filesystem::create_directories(dir.path / "thermal_zone0");
        testing_support::writeFile(dir.path / "thermal_zone0" / "type", "cpu-0\n");
        set(30);
    }
    void set(float c) { testing_support::writeFile(temp, std::to_string(int(c * 1000)) + "\n"); }
};

TEST(Governors, ThermalRisesEverySixSecondsUpToTwo) {
    FakeThermal fake;
    const ThermalSensors sensors(fake.dir.path.string());
    ASSERT_EQ(sensors.files.size(), 1u);
    Rig r;
    r.in.baseFoveation = 1;
    const int limit = 80;
    fake.set(limit + 1);
    std::vector<int> raised;
    std::string log = captured([&] {
        for (int t = 1; t <= 250; ++t) {
            const float before = r.g.thermalFoveation;
            thermalCheck(r.g, true, true, sensors.hottest(), limit, int64_t(t) * kS, r.hooks);
            if (r.g.thermalFoveation != before) raised.push_back(t);
        }
    });
    ASSERT_EQ(raised.size(), 32u);  // 2 / 0.0625
    EXPECT_EQ(raised[0], 6);
    EXPECT_EQ(raised[1], 12);
    EXPECT_EQ(r.g.thermalFoveation, 2.0f);
    EXPECT_EQ(r.strength, 3.0f);
    EXPECT_NE(log.find("[orvel-home] thermal: 81.0 C (limit 80): foveation 1.06\n"),
              std::string::npos)
        << log.substr(0, 200);

    // Cooling: below limit - 1 it falls a step 8 s after the last change (the capped raise
    // at 246 s still counts as one), then every 8 s.
    fake.set(60);
    std::vector<int> fell;
    captured([&] {
        for (int t = 251; t <= 268; ++t) {
            const float before = r.g.thermalFoveation;
            thermalCheck(r.g, true, true, sensors.hottest(), limit, int64_t(t) * kS, r.hooks);
            if (r.g.thermalFoveation < before) fell.push_back(t);
        }
    });
    EXPECT_EQ(fell, (std::vector<int>{254, 262}));
    EXPECT_EQ(r.g.thermalFoveation, 2.0f - 2 * 0.0625f);

    // A limit of 0 removes the thermal foveation at the next check.
    captured([&] { thermalCheck(r.g, true, true, 60, 0, 400 * kS, r.hooks); });
    EXPECT_EQ(r.g.thermalFoveation, 0.0f);
    EXPECT_EQ(r.strength, 1.0f);
}

TEST(Governors, ThermalOnlyWithSensorsFoveationAndOnceASecond) {
    Rig r;
    captured([&] {
        for (int t = 1; t <= 20; ++t) {
            thermalCheck(r.g, false, true, 99, 80, int64_t(t) * kS, r.hooks);
            thermalCheck(r.g, true, false, 99, 80, int64_t(t) * kS, r.hooks);
        }
    });
    EXPECT_EQ(r.g.thermalFoveation, 0.0f);
    EXPECT_EQ(r.g.lastThermal, 0);
    // Checks closer than a second apart are skipped.
    thermalCheck(r.g, true, true, 99, 80, kS / 2, r.hooks);
    EXPECT_EQ(r.g.lastThermal, 0);
    EXPECT_EQ(r.g.smoothed, 0.0f);
}

}  // namespace
