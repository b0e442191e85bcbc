// The looping players on SDL's disk audio driver, which writes what a device plays to a file:
// the captured samples are the looped sound times the gain without a gap, muting writes
// silence and playback resumes at the same frame; one capturing player per test. Also the
// callback's handling of a trailing partial frame, and playSounds' volumes and quiet bed.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/home_sound_set.h"
#include "runtime/sound_player.h"
#include "testing/env_guard.h"
#include "testing/test_files.h"

namespace {

namespace fs = std::filesystem;
using testing_support::EnvGuard;

constexpr int32_t kRate = 16000;
constexpr uint64_t kFrames = 1000;
// Captured samples to wait for: several passes through the loop.
constexpr size_t kCaptureSamples = 6 * kFrames * 2;
constexpr auto kCaptureTimeout = std::chrono::seconds(30);

// A stereo loop with no sample small enough to vanish when scaled: zeros in a capture are
// silence written by the device, never the sound.
std::vector<int16_t> loopPcm() {
    std::vector<int16_t> pcm(kFrames * 2);
    for (size_t i = 0; i < pcm.size(); ++i) {
        const int v = 100 + int((i * 7919) % 30000);
        pcm[i] = int16_t(i % 3 == 0 ? -v : v);
    }
    return pcm;
}

// Each test captures into a file of its own through the disk driver, a few times faster than
// real time.
class DiskAudio : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path.empty());
        capture = dir / "played.raw";
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", capture.c_str(), 1);
        setenv("SDL_DISKAUDIODELAY", "2", 1);
        g_audioMuted.store(false);
    }
    void TearDown() override { g_audioMuted.store(false); }

    // The capture as samples once it holds at least `samples` (or the timeout passed).
    std::vector<int16_t> waitFor(size_t samples) {
        const auto until = std::chrono::steady_clock::now() + kCaptureTimeout;
        while (std::chrono::steady_clock::now() < until) {
            std::error_code ec;
            if (fs::file_size(capture, ec) >= samples * sizeof(int16_t) && !ec) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return captured();
    }
    // The capture once `done` holds for it (or the timeout passed).
    template <class Done>
    std::vector<int16_t> captureOnce(Done done) {
        const auto until = std::chrono::steady_clock::now() + kCaptureTimeout;
        std::vector<int16_t> s;
        while (std::chrono::steady_clock::now() < until) {
            s = captured();
            if (done(s)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return s;
    }
    // The capture once at least `samples` of its samples are sound, not silence (or the
    // timeout passed): the device writes silence until the player starts it, for as long as a
    // loaded machine takes, so a count of samples written alone may end inside that silence.
    std::vector<int16_t> waitForSound(size_t samples) {
        return captureOnce([samples](const std::vector<int16_t>& s) {
            size_t sound = 0;
            for (size_t i = 0; i + 1 < s.size(); i += 2)
                if (s[i] != 0 || s[i + 1] != 0) sound += 2;
            return sound >= samples;
        });
    }
    // The capture once it holds `samples` zero samples in a row after sample `from` (or the
    // timeout passed): the device thread may run far ahead of a loaded test thread, so the
    // silence is waited for, not assumed from how much was written.
    std::vector<int16_t> waitForSilence(size_t from, size_t samples) {
        return captureOnce([from, samples](const std::vector<int16_t>& s) {
            size_t run = 0;
            for (size_t i = from; i < s.size() && run < samples; ++i) run = s[i] == 0 ? run + 1 : 0;
            return run >= samples;
        });
    }
    std::vector<int16_t> captured() const {
        const testing_support::Bytes b = testing_support::readFile(capture);
        std::vector<int16_t> s(b.size() / sizeof(int16_t));
        if (!s.empty()) std::memcpy(s.data(), b.data(), s.size() * sizeof(int16_t));
        return s;
    }

    EnvGuard driver{"SDL_AUDIODRIVER"}, file{"SDL_DISKAUDIOFILE"}, delay{"SDL_DISKAUDIODELAY"};
    testing_support::TempDir dir{"orvel-audio"};
    fs::path capture;
};

// The samples after dropping every all-zero frame (silence before the start, while muted).
std::vector<int16_t> withoutSilence(const std::vector<int16_t>& s, size_t& silentRuns) {
    std::vector<int16_t> out;
    silentRuns = 0;
    bool inSilence = false;
    for (size_t i = 0; i + 1 < s.size(); i += 2) {
        const bool silent = s[i] == 0 && s[i + 1] == 0;
        if (silent && !inSilence && !out.empty()) ++silentRuns;
        inSilence = silent;
        if (!silent) out.insert(out.end(), {s[i], s[i + 1]});
    }
    return out;
}

// True when `got` is the loop of `expected` from its first frame, for all of `got`.
::testing::AssertionResult isLoop(const std::vector<int16_t>& got,
                                  const std::vector<int16_t>& expected) {
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i] != expected[i % expected.size()])
            return ::testing::AssertionFailure()
                   << "sample " << i << " (frame " << i / 2 % kFrames << " of pass "
                   << i / expected.size() << ") is " << got[i] << ", not "
                   << expected[i % expected.size()];
    return ::testing::AssertionSuccess();
}

std::vector<int16_t> scaled(const std::vector<int16_t>& pcm, float gain) {
    std::vector<int16_t> out(pcm.size());
    for (size_t i = 0; i < pcm.size(); ++i) out[i] = int16_t(float(pcm[i]) * gain);
    return out;
}

TEST_F(DiskAudio, LoopsWithoutAGapAtItsGain) {
    const std::vector<int16_t> pcm = loopPcm();
    struct Case {
        float volume;
        float expectedGain;  // 1: copied unchanged
    };
    const Case cases[] = {{0.5f, 0.5f}, {0.25f, 0.25f}, {0.999f, 1}, {3.0f, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.volume);
        std::error_code ec;
        fs::remove(capture, ec);
        {
            AudioPlayer p;
            p.volume.store(c.volume);
            p.startPCM(pcm.data(), kFrames, 2, kRate, false);
            ASSERT_TRUE(p.running);
            waitForSound(kCaptureSamples);
        }
        size_t runs = 0;
        const std::vector<int16_t> got = withoutSilence(captured(), runs);
        ASSERT_GE(got.size(), kCaptureSamples / 2) << "the device played too little";
        EXPECT_TRUE(isLoop(got, scaled(pcm, c.expectedGain)));
        EXPECT_EQ(runs, 0u) << "silence inside the loop";
    }
}

TEST_F(DiskAudio, MutingWritesSilenceAndResumesAtTheSameFrame) {
    const std::vector<int16_t> pcm = loopPcm();
    {
        AudioPlayer p;
        p.volume.store(1.0f);
        p.startPCM(pcm.data(), kFrames, 2, kRate, false);
        ASSERT_TRUE(p.running);
        waitForSound(kFrames);  // muted only once the loop plays
        g_audioMuted.store(true, std::memory_order_release);
        size_t at = captured().size();
        at = waitForSilence(at, 3 * kFrames * 2).size();
        g_audioMuted.store(false, std::memory_order_release);
        waitFor(at + kCaptureSamples);
    }
    const std::vector<int16_t> all = captured();
    size_t runs = 0;
    const std::vector<int16_t> got = withoutSilence(all, runs);
    EXPECT_GE(runs, 1u) << "no silence while muted";
    // More silence than the loop's length was written while muted.
    EXPECT_GE(all.size() - got.size(), kFrames * 2);
    EXPECT_TRUE(isLoop(got, pcm));
}

TEST(SoundCallback, FillsPartialFramesAndSilenceWithZeros) {
    AudioPlayer p;
    const std::vector<int16_t> pcm = {1000, -1000, 2000, -2000, 3000, -3000};
    p.pcm = pcm;
    p.channels = 2;
    p.frames = 3;
    p.cursor = 2;
    p.volume.store(1.0f);
    // Five whole frames and half of a sixth.
    std::vector<int16_t> out(12, 7);
    AudioPlayer::dataCb(&p, reinterpret_cast<uint8_t*>(out.data()), 5 * 4 + 2);
    const std::vector<int16_t> want = {3000, -3000, 1000, -1000, 2000, -2000,
                                       3000, -3000, 1000, -1000, 0,    7};
    EXPECT_EQ(out, want);
    EXPECT_EQ(p.cursor, 1u);
    // A player with nothing loaded writes silence.
    AudioPlayer empty;
    empty.channels = 2;
    std::vector<int16_t> quiet(8, 7);
    AudioPlayer::dataCb(&empty, reinterpret_cast<uint8_t*>(quiet.data()), 16);
    EXPECT_EQ(quiet, std::vector<int16_t>(8, 0));
}

// playSounds sets the edits volume times the device volume and raises the quiet ambience.
TEST_F(DiskAudio, PlaySoundsRaisesTheQuietAmbienceAtItsVolume) {
    HomeSounds s;
    // About -50 dBFS: raised by 0.0316 / rms, below the peak's and the largest limit.
    s.homePcm.resize(kFrames);
    for (size_t i = 0; i < s.homePcm.size(); ++i) s.homePcm[i] = int16_t(i % 2 ? 104 : -104);
    s.homeChannels = 1;
    s.homeRate = kRate;
    s.homeVolume = 0.5f;
    const float oldVolume = g_volume;
    g_volume = 0.5f;
    std::vector<int16_t> raised = s.homePcm;
    const double gain = AudioPlayer::raiseQuiet(raised);
    ASSERT_GT(gain, 9.0);
    {
        AudioPlayer ambience, background;
        playSounds(ambience, background, s);
        EXPECT_FALSE(background.running);
        ASSERT_TRUE(ambience.running);
        EXPECT_FLOAT_EQ(ambience.volume.load(), 0.25f);
        EXPECT_EQ(ambience.pcm, raised);
        waitForSound(kCaptureSamples / 2);
    }
    g_volume = oldVolume;
    size_t runs = 0;
    const std::vector<int16_t> got = withoutSilence(captured(), runs);
    ASSERT_GE(got.size(), kFrames);
    // Mono frames come out of a mono device: the capture is read two samples at a time.
    EXPECT_TRUE(isLoop(got, scaled(raised, 0.25f)));
}

}  // namespace
