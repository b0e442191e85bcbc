// Mixing down to stereo, the quiet-bed gain, the background sound's path beside the edits
// file, and loadSounds over small files made here.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/home_sound_set.h"
#include "runtime/sound_player.h"
#include "testing/test_files.h"

namespace {

using Samples = std::vector<int16_t>;

// Interleaves `frames` frames whose channel c holds gen(frame, c).
template <class Gen>
Samples interleaved(uint64_t frames, int channels, Gen gen) {
    // Samples are appended frame by frame, so channel c of frame f lands at index f * channels +
    // c, the layout toStereo reads.
    Samples s;
    for (uint64_t f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c) s.push_back(int16_t(gen(f, c)));
    return s;
}

// One row of the downmix table. The two function pointers take one input frame and give the
// expected output pair, so each layout's formula stands beside its name; the lambdas capture
// nothing, which lets them convert to plain pointers.
struct MixCase {
    const char* what;
    int channels;
    const char* layout;  // in the log line, "" for none
    // Expected left and right of a frame.
    int (*left)(const Samples& frame);
    int (*right)(const Samples& frame);
};

// Clamps before truncating, so the conversion to int is always in range. The fraction is dropped
// toward zero: 1552.5 gives 1552 and -1552.5 gives -1552.
int trunc16(double v) { return int(std::trunc(std::fmax(-32768, std::fmin(32767, v)))); }

TEST(SoundMix, ToStereoTable) {
    constexpr uint64_t kFramesMixed = 50;
    // Channel 0 weak, the rest stronger: never ambisonic. Values give fractional mixes.
    auto weakFirst = [](uint64_t f, int c) { return c == 0 ? 101 : 1001 * (c + 1) + int(f); };
    // Worked for frame 0, where the channels are 101, 2002, 3003, 4004, 5005 and so on: "three"
    // gives left (101 + 3003) / 2 = 1552 and right 2002 alone. "5.1" gives left 101 + 0.707 * 3003
    // + 0.707 * 5005 = 5762.656, cut to 5762. Channel 3 enters neither side of the 5.1 and 7.1
    // mixes, so a mix that added it would fail here.
    const MixCase cases[] = {
        {"mono", 1, "", [](const Samples& s) { return int(s[0]); },
         [](const Samples& s) { return int(s[0]); }},
        {"stereo", 2, "", [](const Samples& s) { return int(s[0]); },
         [](const Samples& s) { return int(s[1]); }},
        {"three", 3, "quad", [](const Samples& s) { return trunc16((s[0] + s[2]) / 2.0); },
         [](const Samples& s) { return int(s[1]); }},
        {"quad", 4, "quad", [](const Samples& s) { return trunc16((s[0] + s[2]) / 2.0); },
         [](const Samples& s) { return trunc16((s[1] + s[3]) / 2.0); }},
        {"5.1", 6, "surround",
         [](const Samples& s) { return trunc16(s[0] + 0.707 * s[2] + 0.707 * s[4]); },
         [](const Samples& s) { return trunc16(s[1] + 0.707 * s[2] + 0.707 * s[5]); }},
        {"7.1", 8, "surround",
         [](const Samples& s) { return trunc16(s[0] + 0.707 * s[2] + 0.707 * s[4] + 0.5 * s[6]); },
         [](const Samples& s) { return trunc16(s[1] + 0.707 * s[2] + 0.707 * s[5] + 0.5 * s[7]); }},
    };
    for (const MixCase& c : cases) {
        SCOPED_TRACE(c.what);
        const Samples in = interleaved(kFramesMixed, c.channels, weakFirst);
        Samples out;
        ::testing::internal::CaptureStderr();
        AudioPlayer::toStereo(in.data(), kFramesMixed, c.channels, out);
        const std::string log = ::testing::internal::GetCapturedStderr();
        // Asserted, not expected, because the loop below indexes two samples for each frame.
        ASSERT_EQ(out.size(), kFramesMixed * 2);
        for (uint64_t f = 0; f < kFramesMixed; ++f) {
            // Cuts one input frame out of the interleaved samples, so the expected formulas can
            // index by channel alone.
            const Samples frame(in.begin() + long(f * c.channels),
                                in.begin() + long((f + 1) * c.channels));
            ASSERT_EQ(out[2 * f], c.left(frame)) << "frame " << f;
            ASSERT_EQ(out[2 * f + 1], c.right(frame)) << "frame " << f;
        }
        // Mono and stereo input must pass without a log line; the other layouts log exactly one,
        // naming the channel count and the layout chosen.
        if (*c.layout)
            EXPECT_EQ(log, "[AUDIO] " + std::to_string(c.channels) + " channels (" + c.layout +
                               ") -> stereo\n");
        else
            EXPECT_EQ(log, "");
    }
}

// Six channels whose first carries most of the energy are first-order ambisonic, not 5.1; the
// test of energy looks only at every 7th frame.
TEST(SoundMix, DominantFirstChannelIsAmbisonic) {
    // With 29 frames the measured ones are 0, 7, 14, 21 and 28, so the last frame is among them.
    constexpr uint64_t kFramesMixed = 29;
    for (int channels : {4, 6, 8}) {
        SCOPED_TRACE(channels);
        // In a measured frame the first channel has energy 20000² = 4e8 against 9e6 for each other
        // channel, which leaves it dominant even with seven others. In the frames between, one
        // side channel alone has 9e8, so a test that looked at every frame would choose the
        // ordinary layout and fail the log check.
        const Samples in = interleaved(kFramesMixed, channels, [](uint64_t f, int c) {
            if (c == 0) return 20000;
            // Loud side channels only between the measured frames.
            return f % 7 == 0 ? 3000 : 30000;
        });
        Samples out;
        ::testing::internal::CaptureStderr();
        AudioPlayer::toStereo(in.data(), kFramesMixed, channels, out);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "[AUDIO] " + std::to_string(channels) + " channels (ambisonic) -> stereo\n");
        for (uint64_t f = 0; f < kFramesMixed; ++f) {
            // Only the first two channels enter the ambisonic mix, whatever the channel count.
            const int16_t w = in[f * size_t(channels)], x = in[f * size_t(channels) + 1];
            // Measured frames give 20000 + 2100 = 22100 on the left and 17900 on the right. The
            // loud ones give 41000, clamped to 32767, and -1000, so both the clamp and a negative
            // result are covered.
            ASSERT_EQ(out[2 * f], trunc16(w + 0.7 * x)) << f;  // clamped at full scale
            ASSERT_EQ(out[2 * f + 1], trunc16(w - 0.7 * x)) << f;
        }
    }
    // Three channels are never ambisonic, however strong the first.
    const Samples three = {20000, 100, 300, 20000, 100, 301};
    Samples out;
    ::testing::internal::CaptureStderr();
    AudioPlayer::toStereo(three.data(), 2, 3, out);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[AUDIO] 3 channels (quad) -> stereo\n");
    // The second frame's left is (20000 + 301) / 2 = 10150.5, which truncates to the same 10150 as
    // the first; rounding would give 10151. The right is channel 1 unchanged.
    EXPECT_EQ(out, (Samples{10150, 100, 10150, 100}));
    // No frames mix to nothing, still logged by the channel count.
    out = {1, 2};
    ::testing::internal::CaptureStderr();
    // The two stale samples put in out beforehand must be gone afterwards. A null input is
    // acceptable here because there are no frames to read.
    AudioPlayer::toStereo(nullptr, 0, 6, out);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[AUDIO] 6 channels (surround) -> stereo\n");
    EXPECT_TRUE(out.empty());
}

TEST(SoundMix, MixedValuesClampToFullScale) {
    // The first frame's left adds up to 32767 * 2.414, about 79100, and the second frame's to
    // about the same below zero. Channel 3 differs from the rest but has no part in the result.
    const Samples in = {32767, 32767, 32767, 32000, 32767, 32767,  // left far above full scale
                        -32768, -32768, -32768, 0, -32768, -32768};
    Samples out;
    ::testing::internal::CaptureStderr();
    AudioPlayer::toStereo(in.data(), 2, 6, out);
    ::testing::internal::GetCapturedStderr();
    // The right side also tells the layouts apart: an ambisonic mix of the first frame would leave
    // 32767 - 0.7 * 32767, about 9830, instead of full scale.
    EXPECT_EQ(out, (Samples{32767, 32767, -32768, -32768}));
}

struct BedCase {
    const char* what;
    Samples pcm;
    double gain;  // expected; 1: left as it is
};

TEST(SoundMix, QuietBedTable) {
    // Alternating signs at one amplitude make the rms equal to the amplitude, so the expected
    // gains can be worked out by hand.
    const auto square = [](int amplitude, size_t n) {
        Samples s(n);
        for (size_t i = 0; i < n; ++i) s[i] = int16_t(i % 2 ? amplitude : -amplitude);
        return s;
    };
    // rms 33 is -60 dBFS: 0.0316 / rms is about 31, above the largest gain of 16.
    Samples spike = square(100, 4000);
    // The rms with this spike is about 485, for which the level alone would allow a gain of about
    // 2.1. The peak allows only 32767 / 30000 = 1.092, still above the 1.05 below which nothing is
    // changed.
    spike[5] = 30000;  // near full scale: the peak limits
    Samples floor = square(40, 4000);
    // The rms alone would ask for nearly twice the level, but 32767 / 32768 is already below 1, so
    // no gain fits this sample.
    floor[9] = -32768;  // the most negative sample: never raised
    const BedCase cases[] = {
        {"-60 dBFS", square(33, 4000), 16.0},
        {"near-full peak", spike, 32767.0 / 30000},
        {"-32768 present", floor, 1.0},
        {"already at the level", square(1000, 4000), 1.0},  // gain 1.035: below 1.05
        {"silence", Samples(100, 0), 1.0},
        {"empty", {}, 1.0},
    };
    for (const BedCase& c : cases) {
        SCOPED_TRACE(c.what);
        // raiseQuiet works in place, so it gets a copy and c.pcm stays as the reference for the
        // checks.
        Samples pcm = c.pcm;
        ::testing::internal::CaptureStderr();
        const double gain = AudioPlayer::raiseQuiet(pcm);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_NEAR(gain, c.gain, 1e-9);
        // Comparing exactly is fine since the table holds the literal 1.0. Such a row must leave
        // the samples untouched and log nothing.
        if (c.gain == 1.0) {
            EXPECT_EQ(pcm, c.pcm);
            EXPECT_EQ(log, "");
            continue;
        }
        // Raised samples are rounded to the nearest value, unlike the truncating downmix: with the
        // spike, 100 * 1.0922 becomes 109 and 30000 becomes exactly 32767.
        for (size_t i = 0; i < pcm.size(); ++i)
            ASSERT_EQ(pcm[i], int16_t(std::lround(c.pcm[i] * c.gain))) << i;
        // rfind from position 0 tests for a prefix. The level in the brackets is left open here
        // and checked in full for one case after the loop.
        EXPECT_EQ(log.rfind("[AUDIO] quiet bed (", 0), 0u) << log;
        char dbs[32];
        std::snprintf(dbs, sizeof dbs, "raised %.1f dB\n", 20 * std::log10(c.gain));
        EXPECT_NE(log.find(dbs), std::string::npos) << log;
    }
    // -60 dBFS is logged as such, and 16 times is 24.1 dB.
    Samples quiet = square(33, 4000);
    ::testing::internal::CaptureStderr();
    AudioPlayer::raiseQuiet(quiet);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[AUDIO] quiet bed (-60 dBFS): raised 24.1 dB\n");
}

TEST(SoundPath, BesideTheEditsFileTable) {
    struct Case {
        const char* edits;
        const char* file;
        const char* path;
    };
    // An empty path means the name was refused. Only a plain file name is accepted: both kinds of
    // slash and the names "." and ".." are refused, while "..rain.ogg" merely starts with dots and
    // passes. The folder is cut off at either kind of slash, and an edits path without one yields
    // the bare name.
    const Case cases[] = {
        {"/x/home.apk.edits.json", "rain.ogg", "/x/rain.ogg"},
        {"/x/home.apk.edits.json", "../rain.ogg", ""},
        {"/x/home.apk.edits.json", "sub/rain.ogg", ""},
        {"/x/home.apk.edits.json", "sub\\rain.ogg", ""},
        {"/x/home.apk.edits.json", ".", ""},
        {"/x/home.apk.edits.json", "..", ""},
        {"/x/home.apk.edits.json", "", ""},
        {"/x/home.apk.edits.json", "..rain.ogg", "/x/..rain.ogg"},
        {"C:\\x\\home.edits.json", "rain.ogg", "C:\\x\\rain.ogg"},
        {"home.apk.edits.json", "rain.ogg", "rain.ogg"},
    };
    for (const Case& c : cases) {
        HomeEdits e;
        e.soundFile = c.file;
        EXPECT_EQ(soundPathFor(c.edits, e), c.path) << c.edits << " + " << c.file;
    }
}

// A tiny 16-bit mono WAV of `frames` frames.
testing_support::Bytes wav(uint32_t frames, int16_t value) {
    // A 44-byte header followed by two bytes for each frame.
    testing_support::Bytes b(44 + frames * 2);
    // Copies the value's bytes as they lie in memory, which matches WAV's little-endian fields
    // only on a little-endian machine.
    auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); };
    auto put16 = [&](size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); };
    std::memcpy(&b[0], "RIFF", 4);
    // The RIFF size leaves out the first eight bytes: 800 frames make 1644 bytes and a size of
    // 1636.
    put32(4, uint32_t(b.size() - 8));
    std::memcpy(&b[8], "WAVEfmt ", 8);
    put32(16, 16);
    put16(20, 1);
    put16(22, 1);
    put32(24, 8000);
    // Bytes per second: 8000 frames of one 16-bit channel. This and the two-byte frame size below
    // must agree with the rate, channel count and sample width.
    put32(28, 16000);
    put16(32, 2);
    put16(34, 16);
    std::memcpy(&b[36], "data", 4);
    put32(40, frames * 2);
    for (uint32_t i = 0; i < frames; ++i) put16(44 + i * 2, uint16_t(value));
    return b;
}

TEST(SoundLoad, DecodesTheAmbienceAndTheBackgroundBesideTheEdits) {
    testing_support::TempDir dir;
    ASSERT_TRUE(testing_support::writeFile(dir / "rain.wav", wav(800, 1234)));
    // Starts with the RIFF mark but has no audio behind it, so it exists and can be read, yet
    // fails to decode.
    ASSERT_TRUE(testing_support::writeFile(dir / "junk.wav", testing_support::text("RIFFjunk")));
    // No file is written at this path; it only tells loadSounds which folder to look in.
    const std::string editsPath = (dir / "home.apk.edits.json").string();
    // Length and value differ from rain.wav, so swapped sounds would show in the checks.
    const testing_support::Bytes ambience = wav(400, -77);
    struct Case {
        const char* what;
        const char* file;
        float homeVolume;
        bool home, background;
        const char* log;  // expected stderr, "%s" for the background path
    };
    const Case cases[] = {
        {"both", "rain.wav", 0.5f, true, true, ""},
        {"home silent: not decoded", "rain.wav", 0.0f, false, true, ""},
        {"missing background", "snow.wav", 1.0f, true, false,
         "[orvel-home] background sound %s: missing\n"},
        {"background not a sound", "junk.wav", 1.0f, true, false,
         "[orvel-home] the background sound: sound doesn't decode\n"},
        {"not a plain name: no path, no message", "../rain.wav", 1.0f, true, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HomeEdits e;
        e.soundFile = c.file;
        e.soundName = "Rain";
        e.volume = 0.3f;
        e.homeVolume = c.homeVolume;
        ::testing::internal::CaptureStderr();
        const HomeSounds s = loadSounds(ambience, e, editsPath);
        const std::string log = ::testing::internal::GetCapturedStderr();
        // Names and volumes are carried over from the edits even when a sound is missing or fails
        // to decode.
        EXPECT_EQ(s.soundFile, c.file);
        EXPECT_EQ(s.soundName, "Rain");
        EXPECT_FLOAT_EQ(s.volume, 0.3f);
        EXPECT_FLOAT_EQ(s.homeVolume, c.homeVolume);
        // Mono sound has one sample per frame, so the sizes are the frame counts. A sound that was
        // not loaded leaves its samples empty and its channel count at zero.
        EXPECT_EQ(s.homePcm.size(), c.home ? 400u : 0u);
        EXPECT_EQ(s.homeChannels, c.home ? 1 : 0);
        EXPECT_EQ(s.homeRate, c.home ? 8000 : 0);
        if (c.home) {
            EXPECT_EQ(s.homePcm[0], -77);
        }
        EXPECT_EQ(s.backgroundPcm.size(), c.background ? 800u : 0u);
        EXPECT_EQ(s.backgroundChannels, c.background ? 1 : 0);
        if (c.background) {
            EXPECT_EQ(s.backgroundPcm[799], 1234);
        }
        // For "../rain.wav" this is empty, and the stored path must then be empty too.
        const std::string path = soundPathFor(editsPath, e);
        EXPECT_EQ(s.backgroundPath, path);
        std::string want = c.log;
        if (const size_t at = want.find("%s"); at != std::string::npos) want.replace(at, 2, path);
        EXPECT_EQ(log, want);
    }
    // An ambience that does not decode names its recognised format.
    HomeEdits e;
    // The OggS mark is enough for the format to be named in the message, though decoding fails.
    // The exact comparison below also shows that default edits add no message about a background.
    testing_support::Bytes broken = testing_support::text("OggS and nothing of Vorbis");
    ::testing::internal::CaptureStderr();
    const HomeSounds s = loadSounds(broken, e, editsPath);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[orvel-home] the home's ambience: Ogg Vorbis doesn't decode\n");
    EXPECT_TRUE(s.homePcm.empty());
    EXPECT_EQ(s.homeChannels, 0);
}

}  // namespace
