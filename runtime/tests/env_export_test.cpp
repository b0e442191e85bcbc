#include "runtime/env_export.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/tinyjson.h"
#include "runtime/publisher.h"
#include "runtime/tests/peer_process.h"
#include "testing/env_guard.h"
#include "testing/eventually.h"
#include "testing/test_files.h"

namespace {

constexpr double kPeriod90 = 1.0 / 90;
constexpr uint64_t kCompositorSliceNs = 50'000'000;  // one wait of the admission for a sample
constexpr double kNs60 = 1e9 / 60;

float noMatrices[2][16] = {};
float noPositions[2][3] = {};

int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// An export set without a GPU: the block plus four memfds standing in for image memory.
void fakeImages(EnvExport& ex) {
    std::string error;
    ASSERT_TRUE(ex.createBlock(error)) << error;
    for (int i = 0; i < 4; ++i) {
        HslRenderer::ExportImage img;
        img.fd = memfd_create("image", MFD_CLOEXEC);
        img.size = 65536;
        ex.images.push_back(img);
    }
    ex.width = 256;
    ex.height = 256;
    ex.usage = 7;
    ex.generation = 1;
}

void closeFakeImages(EnvExport& ex) {
    for (auto& img : ex.images)
        if (img.fd >= 0) close(img.fd);
    ex.images.clear();
}

bool waitForSocket(const std::string& path) {
    return testing_support::eventually([&] {
        struct stat st {};
        return stat(path.c_str(), &st) == 0;
    });
}

}  // namespace

TEST(EnvPacing, LeadFromFrameTimes) {
    struct Case {
        size_t fives, twelves;
        double value;  // of the rest
        double period;
        double lead;
    } cases[] = {
        {235, 5, 0, kPeriod90, 13.0},  // rank 235 of 0..239 is a 12
        {237, 3, 0, kPeriod90, 6.0},
        {0, 0, 40.0, kPeriod90, 1.9 * kPeriod90 * 1000},  // capped at 1.9 periods
        {0, 0, 0.5, kPeriod90, 2.0},                      // at least 2
    };
    for (const Case& c : cases) {
        std::vector<double> w(c.fives, 5.0);
        w.insert(w.end(), c.twelves, 12.0);
        if (w.empty()) w.assign(240, c.value);
        EXPECT_NEAR(leadMs(w, c.period), c.lead, 1e-9) << c.fives << "/" << c.twelves;
    }
    EXPECT_EQ(leadMs({}, kPeriod90), 6.0);
}

TEST(EnvPacing, LeadWindowOverwritesRound) {
    Pacing p;
    for (int i = 0; i < 240; ++i) addLeadSample(p, 1.0);
    addLeadSample(p, 50.0);
    addLeadSample(p, 60.0);
    ASSERT_EQ(p.leadWindow.size(), 240u);
    EXPECT_EQ(p.leadWindow[0], 50.0);
    EXPECT_EQ(p.leadWindow[1], 60.0);
    EXPECT_EQ(p.leadWindow[2], 1.0);
}

TEST(EnvPacing, PhaseMovesFastEarlierSlowLater) {
    const double t = kNs60;
    EXPECT_EQ(filterPhase(-1, 4e6, t), 4e6);  // the first observation is taken as it is
    EXPECT_NEAR(filterPhase(8e6, 5e6, t), 6.5e6, 1);     // 3 ms earlier: 1.5 ms
    EXPECT_NEAR(filterPhase(8e6, 11e6, t), 8.15e6, 1);   // 3 ms later: 0.15 ms
    // Across the period's wrap: 1 ms after vsync is 2 ms later than T - 1 ms.
    EXPECT_NEAR(filterPhase(t - 1e6, 1e6, t), t - 1e6 + 0.1e6, 1);
    EXPECT_NEAR(filterPhase(1e6, t - 1e6, t), 0.0, 1);  // 2 ms earlier: halfway, to the vsync
}

TEST(EnvPacing, TargetWithoutPhaseAndOnThePhase) {
    Pacing p;
    const uint64_t now = 10'000'000'000ull;
    PaceTarget a = paceTarget(p, now, 6.0, kNs60, 0.01);
    EXPECT_EQ(a.targetNs, now);
    EXPECT_EQ(a.wakeNs, now);
    EXPECT_EQ(a.deadlineNs, now + uint64_t(kNs60));
    EXPECT_NEAR(a.predictionSeconds, 2.0 / 60 + 0.01, 1e-9);
    PaceTarget b = paceTarget(p, now + 1000, 6.0, kNs60, 0.01);  // one period after the last
    EXPECT_EQ(b.targetNs, now + uint64_t(kNs60));

    Pacing q;
    q.lastVsyncNs = now;
    q.samplePhase = 10e6;
    const PaceTarget c = paceTarget(q, now + 1'000'000, 6.0, kNs60, 0.0);
    EXPECT_EQ(c.targetNs, now + 10'000'000);  // 1 + 6 ms lead is before the 10 ms sample
    EXPECT_EQ(c.wakeNs, now + 4'000'000);
    EXPECT_EQ(c.deadlineNs, c.targetNs);
    EXPECT_NEAR(c.predictionSeconds, 0.006 + (kNs60 - 10e6) / 1e9, 1e-9);
    // Too late for that sample: the next one; never twice the same as the previous target.
    const PaceTarget d = paceTarget(q, now + 5'000'000, 6.0, kNs60, 0.0);
    EXPECT_EQ(d.targetNs, now + 10'000'000 + uint64_t(kNs60));
}

TEST(EnvPacing, FadeTakesThreeTenthsOfASecond) {
    float level = 0;
    int frames = 0;
    while (level < 1.0f && frames < 100) {
        level = fadeStep(level, 1.0f, 60.0f);
        ++frames;
    }
    EXPECT_EQ(frames, 18);  // 0.3 s at 60 Hz
    EXPECT_EQ(fadeStep(0.5f, 0.5f, 60.0f), 0.5f);
    EXPECT_NEAR(fadeStep(1.0f, 0.0f, 90.0f), 1.0f - 1.0f / 27, 1e-6);
    EXPECT_EQ(fadeStep(0.01f, 0.0f, 60.0f), 0.0f);
}

namespace {

// The admission's sleeps, taken through its test seam instead of sleeping; after
// `g_freshAfter` of them the compositor of `g_sampler` samples again.
std::vector<uint64_t> g_sleeps;
EnvExport* g_sampler = nullptr;
size_t g_freshAfter = 0;

void countSleep(uint64_t ns) {
    g_sleeps.push_back(ns);
    if (g_sampler && g_sleeps.size() == g_freshAfter)
        envlink::storeSampled(*g_sampler->shared.block, envlink::monotonicNs());
}

}  // namespace

TEST(EnvAdmission, StaleUnconnectedAndHalfRate) {
    EnvExport ex;
    fakeImages(ex);
    bool running = true;
    int64_t hold = 0;
    Pacing p;
    p.admitSleep = countSleep;
    g_sleeps.clear();
    // Not connected, not loading: one 100 ms sleep and the paced wait without its sleep.
    Admission a = admit(p, ex, steadyNs(), false, 1, -1, 60, hold, running);
    EXPECT_TRUE(a.draw);
    EXPECT_FALSE(a.sleepInWait);
    EXPECT_EQ(g_sleeps, (std::vector<uint64_t>{100'000'000}));
    // Loading: no sleep at all.
    g_sleeps.clear();
    a = admit(p, ex, steadyNs(), true, 1, -1, 60, hold, running);
    EXPECT_TRUE(g_sleeps.empty());
    EXPECT_FALSE(a.sleepInWait);
    // Connected and sampled: frame rate 1 draws every other pass, and each skipped pass
    // sleeps one period.
    ex.connected = true;
    envlink::storeSampled(*ex.shared.block, envlink::monotonicNs());
    int drawn = 0;
    for (int i = 0; i < 6; ++i) drawn += admit(p, ex, steadyNs(), false, 1, 1, 240, hold, running).draw;
    EXPECT_EQ(drawn, 3);
    EXPECT_EQ(g_sleeps, std::vector<uint64_t>(3, uint64_t(1e9 / 240)));
    g_sleeps.clear();
    a = admit(p, ex, steadyNs(), false, 1, -1, 60, hold, running);
    EXPECT_TRUE(a.draw);
    EXPECT_TRUE(a.sleepInWait);
    EXPECT_TRUE(g_sleeps.empty());
    closeFakeImages(ex);
}

// Connected but stale: up to twenty 50 ms waits for a fresh sample, ended by the sample or by
// the loop stopping.
TEST(EnvAdmission, StaleCompositorIsWaitedForInSlices) {
    constexpr uint64_t kStaleAgoNs = 2'000'000'000;
    struct Case {
        const char* name;
        size_t freshAfter;  // 0: never
        bool running;
        size_t waits;
    } cases[] = {
        {"never sampled again", 0, true, 20},
        {"sampled after the third wait", 3, true, 3},
        {"the loop is stopping", 0, false, 0},
    };
    for (const Case& c : cases) {
        EnvExport ex;
        fakeImages(ex);
        ex.connected = true;
        envlink::storeSampled(*ex.shared.block, envlink::monotonicNs() - kStaleAgoNs);
        Pacing p;
        p.admitSleep = countSleep;
        g_sleeps.clear();
        g_sampler = &ex;
        g_freshAfter = c.freshAfter;
        int64_t hold = 0;
        const Admission a = admit(p, ex, steadyNs(), false, 1, -1, 60, hold, c.running);
        g_sampler = nullptr;
        EXPECT_TRUE(a.draw) << c.name;
        EXPECT_FALSE(a.sleepInWait) << c.name;
        EXPECT_EQ(g_sleeps, std::vector<uint64_t>(c.waits, kCompositorSliceNs)) << c.name;
        closeFakeImages(ex);
    }
}

// Records taken while the compositor samples feed the lead window, the counts and the frame
// profile's publish gaps, frame times and late count; a record of an unsampled link feeds none.
TEST(EnvPacing, RecordsGiveTheProfilesPublishSamples) {
    EnvExport ex;
    fakeImages(ex);
    Pacing p;
    takeRecord(p, ex, PublishRecord{1'000'000'000, 9.0, false});
    EXPECT_TRUE(p.publishLeads.empty()) << "never sampled";
    envlink::storeSampled(*ex.shared.block, envlink::monotonicNs());
    takeRecord(p, ex, PublishRecord{2'000'000'000, 9.5, false});
    takeRecord(p, ex, PublishRecord{2'011'000'000, 12.0, true});
    takeRecord(p, ex, PublishRecord{2'027'500'000, 8.0, false});
    EXPECT_EQ(p.shownCount, 3u);
    EXPECT_EQ(p.lateCount, 1u);
    EXPECT_EQ(p.publishLate, 1u);
    EXPECT_EQ(p.publishLeads, (std::vector<double>{9.5, 12.0, 8.0}));
    ASSERT_EQ(p.publishGaps.size(), 2u);
    EXPECT_DOUBLE_EQ(p.publishGaps[0], 11.0);
    EXPECT_DOUBLE_EQ(p.publishGaps[1], 16.5);
    closeFakeImages(ex);
}

TEST(EnvQueue, FailedSubmitPublishesNothingAndGivesTheSlotBack) {
    EnvExport ex;
    fakeImages(ex);
    Pacing p;
    ex.nextSlot = 3;  // slot 2 was taken by this frame
    EXPECT_FALSE(queueFrameResult(ex, nullptr, false, 9, p, 2, noMatrices, noPositions,
                                  envlink::monotonicNs()));
    EXPECT_EQ(ex.nextSlot, 2u);
    EXPECT_EQ(ex.sequence, 0u);
    EXPECT_EQ(ex.shared.block->latestSlot, envlink::kNoSlot);
    EXPECT_TRUE(queueFrameResult(ex, nullptr, true, 10, p, 2, noMatrices, noPositions,
                                 envlink::monotonicNs()));
    EXPECT_EQ(ex.shared.block->latestSlot, 2u);
    EXPECT_EQ(ex.shared.block->sequence, 1u);
    closeFakeImages(ex);
}

TEST(EnvQueue, EyeMatricesAreProjectionTimesInverseEyePose) {
    float head[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 2, 3, 1};  // at (1, 2, 3)
    float eyeToHead[2][16] = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -0.03f, 0, 0, 1},
                              {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0.03f, 0, 0, 1}};
    float projection[2][16] = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1},
                               {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
    float m[2][16], pos[2][3];
    eyeMatrices(head, eyeToHead, projection, m, pos);
    EXPECT_NEAR(pos[0][0], 0.97f, 1e-6);
    EXPECT_NEAR(pos[1][0], 1.03f, 1e-6);
    EXPECT_NEAR(pos[1][2], 3.0f, 1e-6);
    // The eye's own position maps to the origin.
    for (int e = 0; e < 2; ++e) {
        const float x = m[e][0] * pos[e][0] + m[e][4] * pos[e][1] + m[e][8] * pos[e][2] + m[e][12];
        const float z = m[e][2] * pos[e][0] + m[e][6] * pos[e][1] + m[e][10] * pos[e][2] + m[e][14];
        EXPECT_NEAR(x, 0, 1e-6);
        EXPECT_NEAR(z, 0, 1e-6);
    }
}

// The Publisher publishes complete frames in order; at stop a frame whose GPU work was never
// reached is dropped, and a lost device ends every wait. The GPU is waited for in slices, and
// stop is seen between them.
TEST(EnvPublisher, CompleteFramesOnlyReachTheBlock) {
    constexpr uint64_t kSliceNs = 100'000'000;
    struct Case {
        const char* name;
        uint64_t reached;  // highest serial the fake GPU completes
        bool lost;
        uint64_t wantPublished;
    } cases[] = {
        {"all done", 3, false, 3},
        {"third never reached", 2, false, 2},
        {"device lost", 0, true, 0},
    };
    for (const Case& c : cases) {
        EnvExport ex;
        fakeImages(ex);
        std::atomic<bool> lost{false};
        std::atomic<uint64_t> unreachedWaits{0}, longestWaitNs{0};
        Publisher pub;
        pub.startWith([&](uint64_t serial, uint64_t timeoutNs) {
            if (timeoutNs > longestWaitNs) longestWaitNs = timeoutNs;
            if (serial <= c.reached && !lost) return true;
            ++unreachedWaits;
            std::this_thread::sleep_for(std::chrono::nanoseconds(timeoutNs));
            return false;
        },
                      [&] { return lost.load(); }, ex);
        for (uint64_t s = 1; s <= 3; ++s) {
            PublishJob j;
            j.serial = s;
            j.slot = int32_t((s - 1) % 4);
            j.frameStartNs = envlink::monotonicNs();
            pub.enqueue(j);
        }
        if (c.lost) {
            lost = true;
            pub.waitIdle();  // drains although no frame ever completes
        } else if (c.reached < 3) {
            // Stop comes while the Publisher waits in slices for the frame never reached.
            ASSERT_TRUE(testing_support::eventually([&] { return unreachedWaits > 0; })) << c.name;
        }
        const uint64_t waitsAtStop = unreachedWaits;
        pub.stopAndJoin();
        // At most the slice under way and one begun as stop came.
        EXPECT_LE(unreachedWaits, waitsAtStop + 1) << c.name;
        EXPECT_LE(longestWaitNs, kSliceNs) << c.name;
        EXPECT_EQ(ex.shared.block->sequence, c.wantPublished) << c.name;
        EXPECT_EQ(pub.dropped, 3 - c.wantPublished) << c.name;
        EXPECT_EQ(pub.takeRecords().size(), c.wantPublished) << c.name;
        closeFakeImages(ex);
    }
}

// The upkeep against the test compositor: hello, publishes, a disconnect and a reconnection
// with the same generation, garbage bytes ignored, an unused refused bit changing nothing.
TEST(EnvLinkPeer, UpkeepConnectsPublishesAndReconnects) {
    testing_support::TempDir dir;
    chmod(dir.path.c_str(), 0700);
    const std::string report = (dir / "report.json").string();
    // The compositor closes the first connection at 1.5 s; the loop runs until the second one
    // has carried frames (or a generous time-out), then closes, and the compositor ends 5 s
    // after that.
    PeerProcess peer({"--dir", dir.path.string(), "--seconds", "120", "--sample-hz", "60",
                      "--garbage", "--disconnect-at", "1.5", "--reject", "0x4000@0.8", "--report",
                      report});
    ASSERT_TRUE(waitForSocket((dir / "orvelhome-env.sock").string()));
    EnvExport ex;
    fakeImages(ex);
    float fade = 0;
    constexpr uint64_t kTimeOutNs = 90'000'000'000ull;
    constexpr int kFramesOnTheSecond = 60;
    const uint64_t end = envlink::monotonicNs() + kTimeOutNs;
    int connections = 0, onTheSecond = 0;
    int64_t countedTry = 0;  // the connect try of the connection counted last
    testing::internal::CaptureStderr();
    while (envlink::monotonicNs() < end && onTheSecond < kFramesOnTheSecond) {
        const UpkeepResult r =
            upkeep(ex, dir.path.c_str(), steadyNs(), true, false, fade, 1.0f, 60.0f);
        EXPECT_FALSE(r.restartPlain);
        // A reconnection may follow the close within one upkeep: counted by its try.
        if (ex.connected && ex.lastConnectTry != countedTry) {
            ++connections;
            countedTry = ex.lastConnectTry;
        }
        if (ex.connected) {
            ex.publish(ex.nextSlot, noMatrices, noPositions);
            ex.nextSlot = (ex.nextSlot + 1) % 4;
            onTheSecond += connections >= 2;
        }
        envlink::sleepUntilNs(envlink::monotonicNs() + uint64_t(kNs60));
    }
    const std::string log = testing::internal::GetCapturedStderr();
    int connects = 0;
    for (size_t at = log.find("connected to the compositor"); at != std::string::npos;
         at = log.find("connected to the compositor", at + 1))
        ++connects;
    EXPECT_EQ(connects, 2) << log;
    EXPECT_NE(log.find("the compositor went away: reconnecting"), std::string::npos) << log;
    EXPECT_NE(log.find("connected to the compositor: Orvel Home is the environment (256x256 per eye)"),
              std::string::npos);
    ex.closeSocket();
    EXPECT_EQ(peer.wait(), 0) << testing_support::readText(report);
    const std::string text = testing_support::readText(report);
    tinyjson::Value v;
    ASSERT_TRUE(tinyjson::tryParse(text, v)) << text;
    EXPECT_EQ(v["connections"].asInt(), 2) << text;
    ASSERT_EQ(v["hellos"].arrayValue.size(), 2u) << text;
    EXPECT_EQ(v["hellos"][0]["generation"].asInt(), 1);
    EXPECT_EQ(v["hellos"][1]["generation"].asInt(), 1);
    EXPECT_GT(v["frames"]["count"].asInt(), 60) << text;
    EXPECT_EQ(v["fade"]["last"].asInt(), 1000) << text;
    EXPECT_EQ(v["visible"]["last"].asInt(), 1) << text;
    closeFakeImages(ex);
}

// Refused create flags the images use restart the process with plain ones (the flags are
// forced here: the software driver never makes subsampled images).
TEST(EnvLinkPeer, RefusedFlagsInUseAskForAPlainRestart) {
    testing_support::EnvGuard guard("OH_EXPORT_PLAIN");
    unsetenv("OH_EXPORT_PLAIN");
    EnvExport ex;
    fakeImages(ex);
    ex.createFlags = envlink::kSubsampledFlag;
    float fade = 1;
    envlink::storeRejected(*ex.shared.block, 0x1);  // a bit the images do not use
    testing::internal::CaptureStderr();
    EXPECT_FALSE(upkeep(ex, "/nonexistent", steadyNs(), false, false, fade, 1, 60).restartPlain);
    EXPECT_EQ(std::getenv("OH_EXPORT_PLAIN"), nullptr);
    envlink::storeRejected(*ex.shared.block, 0x4001);
    EXPECT_TRUE(upkeep(ex, "/nonexistent", steadyNs(), false, false, fade, 1, 60).restartPlain);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_NE(std::getenv("OH_EXPORT_PLAIN"), nullptr);
    EXPECT_STREQ(std::getenv("OH_EXPORT_PLAIN"), "1");
    EXPECT_NE(log.find("can't read the frames with flags 0x4000: restarting with plain ones"),
              std::string::npos)
        << log;
    EXPECT_EQ(ex.shared.block->visible, 0u);
    closeFakeImages(ex);
}

TEST(EnvLinkPeer, LongSocketPathIsLoggedOnceAndNotCut) {
    EnvExport ex;
    fakeImages(ex);
    const std::string longDir = "/" + std::string(120, 'd');
    float fade = 1;
    testing::internal::CaptureStderr();
    int64_t t = 2'000'000'000;
    for (int i = 0; i < 3; ++i, t += 2'000'000'000)
        upkeep(ex, longDir.c_str(), t, true, false, fade, 1, 60);
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string line = "compositor socket path too long: " + longDir + "/orvelhome-env.sock";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line), log.rfind(line));
    EXPECT_FALSE(ex.connected);
    closeFakeImages(ex);
}

namespace {

// The admission's sleeps, slept for real and the waits for the compositor counted.
size_t g_compositorWaits = 0;

void sleepCountingWaits(uint64_t ns) {
    g_compositorWaits += ns == kCompositorSliceNs;
    envlink::sleepUntilNs(envlink::monotonicNs() + ns);
}

}  // namespace

// While the compositor does not sample, the frame loop waits for it: publishes come about a
// second apart and resume their pace, with no more waits, once it samples again.
TEST(EnvLinkPeer, SilentCompositorSpacesPublishes) {
    constexpr int kPublishesAfterSilence = 30;
    constexpr uint64_t kTimeOutNs = 90'000'000'000ull;
    testing_support::TempDir dir;
    chmod(dir.path.c_str(), 0700);
    const std::string report = (dir / "report.json").string();
    // It ends 5 s after the loop below closed.
    PeerProcess peer({"--dir", dir.path.string(), "--seconds", "120", "--sample-hz", "60",
                      "--silent", "1.5-4", "--report", report});
    ASSERT_TRUE(waitForSocket((dir / "orvelhome-env.sock").string()));
    EnvExport ex;
    fakeImages(ex);
    Pacing pacing;
    pacing.admitSleep = sleepCountingWaits;
    g_compositorWaits = 0;
    float fade = 0;
    bool running = true;
    int64_t hold = 0;
    // Sampled, then silent (stale), then sampled again.
    enum { kFirstSample, kSampling, kSilent, kAgain } phase = kFirstSample;
    size_t waitsBefore = 0, waitsWhileSilent = 0, waitsAfter = 0;
    int publishesAfter = 0;
    const uint64_t end = envlink::monotonicNs() + kTimeOutNs;
    testing::internal::CaptureStderr();
    while (envlink::monotonicNs() < end && publishesAfter < kPublishesAfterSilence) {
        upkeep(ex, dir.path.c_str(), steadyNs(), true, false, fade, 1.0f, 60.0f);
        const bool stale = ex.sinceSampled() > 1.0;
        if (ex.connected && !stale && (phase == kFirstSample || phase == kSilent))
            phase = phase == kFirstSample ? kSampling : kAgain;
        if (ex.connected && stale && phase == kSampling) phase = kSilent;
        const size_t waits = g_compositorWaits;
        const Admission a = admit(pacing, ex, steadyNs(), false, 1, -1, 60, hold, running);
        (phase == kSilent ? waitsWhileSilent : phase == kAgain ? waitsAfter : waitsBefore) +=
            g_compositorWaits - waits;
        if (!a.draw) continue;
        if (a.sleepInWait) envlink::sleepUntilNs(envlink::monotonicNs() + uint64_t(kNs60));
        if (ex.connected) {
            ex.publish(ex.nextSlot, noMatrices, noPositions);
            ex.nextSlot = (ex.nextSlot + 1) % 4;
            publishesAfter += phase == kAgain;
        }
    }
    testing::internal::GetCapturedStderr();
    ex.closeSocket();
    EXPECT_EQ(publishesAfter, kPublishesAfterSilence) << "phase " << phase;
    EXPECT_GT(waitsWhileSilent, 0u);
    EXPECT_EQ(waitsAfter, 0u);
    EXPECT_EQ(peer.wait(), 0) << testing_support::readText(report);
    const std::string text = testing_support::readText(report);
    tinyjson::Value v;
    ASSERT_TRUE(tinyjson::tryParse(text, v)) << text;
    const tinyjson::Value& silent = v["silentIntervalsMs"];
    // Stale only a second after the last sample: then about a second between publishes (a
    // bound from below, which a busy machine cannot break; the waits are counted above).
    EXPECT_GE(silent["count"].asInt(), 1) << text;
    EXPECT_GE(silent["max"].asNumber(), 500) << text;
    closeFakeImages(ex);
}

// A listener of another user gets no hello: the runtime closes the socket and logs once.
TEST(EnvLinkPeer, OtherUsersCompositorGetsNoHello) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another uid";
    constexpr uid_t kNobody = 65534;
    testing_support::TempDir dir;
    ASSERT_EQ(chown(dir.path.c_str(), kNobody, 0), 0);
    chmod(dir.path.c_str(), 0700);
    const std::string report = (dir / "report.json").string();
    PeerProcess peer({"--dir", dir.path.string(), "--seconds", "3", "--as-uid",
                      std::to_string(kNobody), "--expect-no-hello", "--connect-timeout", "3"});
    ASSERT_TRUE(waitForSocket((dir / "orvelhome-env.sock").string()));
    EnvExport ex;
    fakeImages(ex);
    float fade = 0;
    testing::internal::CaptureStderr();
    int64_t t = 2'000'000'000;
    for (int i = 0; i < 3; ++i, t += 1'500'000'000) {
        upkeep(ex, dir.path.c_str(), t, true, false, fade, 1.0f, 60.0f);
        EXPECT_FALSE(ex.connected);
        EXPECT_EQ(ex.socketFd, -1);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string line = "the compositor socket " + (dir / "orvelhome-env.sock").string() +
                             " belongs to uid 65534, not this user: no frames sent";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line), log.rfind(line));
    EXPECT_EQ(peer.wait(), 0);
    closeFakeImages(ex);
}
