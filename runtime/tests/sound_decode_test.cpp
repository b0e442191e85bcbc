// Decoding real sound files of every accepted format, their time limits, hostile Ogg heads
// (truncated, with a segment count beyond the data, mapping family 255), and the rejection of
// formats the player does not take.
#include <ogg/ogg.h>
#include <opus/opusfile.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <sndfile.h>

#include <algorithm>

#include "core/bytes.h"
#include "runtime/sound_player.h"
#include "testing/test_files.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Bytes;

const fs::path kFx = "testdata/sglib/test/demo/data/fx";
const fs::path kGs = "testdata/audiofile/tests/assets/gs-16b-1c-16000hz.opus";
constexpr uint32_t kNoLimit = 1800;

fs::path shared(const fs::path& rel) {
    const fs::path root = testing_support::sharedDir();
    return root.empty() ? fs::path() : root / rel;
}

// Granule position of the last Ogg page: total samples (Vorbis) or 48 kHz samples plus the
// pre-skip (Opus).
uint64_t lastGranule(const Bytes& b) {
    for (size_t i = b.size() >= 27 ? b.size() - 27 : 0; i + 1 > 0; --i)
        if (std::memcmp(b.data() + i, "OggS", 4) == 0) return bytes::rd64(b.data() + i + 6);
    return 0;
}

// Frames in a WAV file's data chunk.
uint64_t wavFrames(const Bytes& b) {
    const uint16_t blockAlign = bytes::rd16(b.data() + 32);
    for (size_t at = 12; at + 8 <= b.size();) {
        const uint32_t len = bytes::rd32(b.data() + at + 4);
        if (std::memcmp(b.data() + at, "data", 4) == 0) return len / blockAlign;
        at += 8 + len + (len & 1);
    }
    return 0;
}

struct Decoded {
    bool ok = false;
    std::vector<int16_t> pcm;
    int32_t channels = -1, rate = -1;
    std::string kind = "sound";
    uint64_t frames() const { return channels > 0 ? pcm.size() / size_t(channels) : 0; }
};

Decoded decode(const Bytes& b, uint32_t maxSeconds = kNoLimit) {
    Decoded d;
    d.ok = AudioPlayer::decode(b.data(), b.size(), d.pcm, d.channels, d.rate, &d.kind,
                               maxSeconds);
    return d;
}

// Peak absolute sample: float files read without scaling come out near silence.
int peakOf(const std::vector<int16_t>& pcm) {
    int peak = 0;
    for (const int16_t s : pcm) peak = std::max(peak, std::abs(int(s)));
    return peak;
}

struct FileCase {
    const char* file;
    const char* kind;
    int32_t channels, rate;
    uint64_t frames;  // 0: from the file itself (its data chunk, or its last granule)
};

// Frames the file holds by its own headers.
uint64_t framesOf(const FileCase& c, const Bytes& b) {
    if (c.frames) return c.frames;
    if (std::strcmp(c.kind, "WAV") == 0) return wavFrames(b);
    if (std::strcmp(c.kind, "Ogg Opus") == 0) return lastGranule(b) - bytes::rd16(b.data() + 38);
    return lastGranule(b);
}

TEST(SoundDecode, RealFilesOfEveryFormat) {
    if (shared(kFx).empty() || !fs::exists(shared(kFx / "stereo.wav")))
        GTEST_SKIP() << "no shared test file " << kFx;
    const FileCase cases[] = {
        {"stereo.wav", "WAV", 2, 32000, 0},  // 16-bit
        {"left.wav", "WAV", 1, 32000, 0},    // 16-bit mono
        {"right.wav", "WAV", 1, 32000, 0},   // 8-bit
        {"clank1.wav", "WAV", 1, 44100, 0},  // 32-bit float
        {"donk3.wav", "WAV", 1, 44100, 0},   // 32-bit float
        {"bloop1.flac", "FLAC", 1, 44100, 18300},
        {"bloop2.flac", "FLAC", 1, 44100, 18233},
        {"sweep.ogg", "Ogg Vorbis", 2, 48000, 0},
        {"looptrack.ogg", "Ogg Vorbis", 2, 48000, 0},
        {"alien.opus", "Ogg Opus", 2, 48000, 0},  // mono file, stereo out
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.file);
        const Bytes b = testing_support::readFile(shared(kFx / c.file));
        ASSERT_FALSE(b.empty());
        const Decoded d = decode(b);
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.kind, c.kind);
        EXPECT_EQ(d.channels, c.channels);
        EXPECT_EQ(d.rate, c.rate);
        EXPECT_EQ(d.frames(), framesOf(c, b));
        EXPECT_EQ(d.pcm.size(), d.frames() * size_t(d.channels));
        // Each file is loud somewhere (float files read unscaled are near silence).
        EXPECT_GT(peakOf(d.pcm), 16000);
    }
}

TEST(SoundDecode, SixteenKilohertzMonoOpusComesOutAt48kStereo) {
    const Bytes b = testing_support::readFile(shared(kGs));
    if (b.empty()) GTEST_SKIP() << "no shared test file " << kGs;
    const Decoded d = decode(b);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.kind, "Ogg Opus");
    EXPECT_EQ(d.channels, 2);
    EXPECT_EQ(d.rate, 48000);
    EXPECT_EQ(d.frames(), lastGranule(b) - bytes::rd16(b.data() + 38));
    for (size_t i = 0; i < d.pcm.size(); i += 2) ASSERT_EQ(d.pcm[i], d.pcm[i + 1]) << i;
}

// Runs a command; its exit status, or -1.
int run(const std::string& command) {
    const int status = std::system(command.c_str());
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// stereo.wav encoded to MP3 by lame in `dir`; empty when lame is missing.
Bytes mp3OfStereoWav(const fs::path& dir) {
    const fs::path out = dir / "stereo.mp3";
    if (run("command -v lame >/dev/null 2>&1") != 0) return {};
    if (run("lame --quiet -b 128 '" + shared(kFx / "stereo.wav").string() + "' '" +
            out.string() + "'") != 0)
        return {};
    return testing_support::readFile(out);
}

TEST(SoundDecode, Mp3ByContent) {
    if (shared(kFx).empty() || !fs::exists(shared(kFx / "stereo.wav")))
        GTEST_SKIP() << "no shared test file " << kFx;
    testing_support::TempDir dir;
    const Bytes b = mp3OfStereoWav(dir.path);
    if (b.empty()) {
        if (std::getenv("CI")) FAIL() << "lame is missing";
        GTEST_SKIP() << "lame is missing";
    }
    const Decoded d = decode(b);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.kind, "MP3");
    EXPECT_EQ(d.channels, 2);
    EXPECT_EQ(d.rate, 32000);
    // The encoder's delay and padding add at most a few frames of 1152 samples.
    EXPECT_GE(d.frames(), 88565u);
    EXPECT_LE(d.frames(), 88565u + 3 * 1152u);
    EXPECT_GT(peakOf(d.pcm), 16000);
}

// A WAV, FLAC or AIFF file of `frames` frames written by libsndfile; channel c of frame f is
// a ramp distinct per channel.
Bytes writtenBy(const fs::path& path, int format, int channels, int rate, sf_count_t frames) {
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = rate;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) return {};
    std::vector<int16_t> s(size_t(frames) * size_t(channels));
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = int16_t((int(i % size_t(channels)) + 1) * 1000 + int(i / size_t(channels) % 997));
    sf_writef_short(f, s.data(), frames);
    sf_close(f);
    return testing_support::readFile(path);
}

// Each format keeps only the first maxSeconds, and what it keeps is the start of the sound.
TEST(SoundDecode, MaxSecondsCutsEveryFormat) {
    if (shared(kFx).empty() || !fs::exists(shared(kFx / "stereo.wav")))
        GTEST_SKIP() << "no shared test file " << kFx;
    testing_support::TempDir dir;
    struct Cut {
        const char* what;
        Bytes bytes;
        uint32_t seconds;
        uint64_t frames;
    };
    std::vector<Cut> cuts = {
        {"WAV", testing_support::readFile(shared(kFx / "stereo.wav")), 1, 32000},
        {"FLAC", writtenBy(dir / "long.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1, 8000, 20000),
         2, 16000},
        {"Vorbis", testing_support::readFile(shared(kFx / "sweep.ogg")), 1, 48000},
        {"Vorbis 2 s", testing_support::readFile(shared(kFx / "looptrack.ogg")), 2, 96000},
        {"Opus", testing_support::readFile(shared(kFx / "alien.opus")), 1, 48000},
        {"Opus 2 s", testing_support::readFile(shared(kFx / "alien.opus")), 2, 96000},
        {"no time at all", testing_support::readFile(shared(kFx / "stereo.wav")), 0, 0},
    };
    const Bytes mp3 = mp3OfStereoWav(dir.path);
    if (!mp3.empty()) cuts.push_back({"MP3", mp3, 1, 32000});
    for (const Cut& c : cuts) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.bytes.empty());
        const Decoded whole = decode(c.bytes);
        const Decoded cut = decode(c.bytes, c.seconds);
        ASSERT_TRUE(whole.ok);
        ASSERT_GT(whole.frames(), c.frames);
        if (c.frames == 0) {
            EXPECT_FALSE(cut.ok);
            EXPECT_TRUE(cut.pcm.empty());
            continue;
        }
        ASSERT_TRUE(cut.ok);
        EXPECT_EQ(cut.frames(), c.frames);
        EXPECT_TRUE(std::equal(cut.pcm.begin(), cut.pcm.end(), whole.pcm.begin()));
    }
}

TEST(SoundDecode, MoreThanTwoChannelsAreMixedToStereo) {
    testing_support::TempDir dir;
    for (int format : {SF_FORMAT_WAV | SF_FORMAT_PCM_16, SF_FORMAT_FLAC | SF_FORMAT_PCM_16}) {
        const Bytes b = writtenBy(dir / "six", format, 6, 22050, 3000);
        ASSERT_FALSE(b.empty());
        ::testing::internal::CaptureStderr();
        const Decoded d = decode(b);
        const std::string log = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.channels, 2);
        EXPECT_EQ(d.rate, 22050);
        EXPECT_EQ(d.frames(), 3000u);
        EXPECT_EQ(log, "[AUDIO] 6 channels (surround) -> stereo\n");
        // Frame 0: channels 1000..6000: left = 1000 + 0.707 (3000 + 5000).
        EXPECT_EQ(d.pcm[0], int16_t(1000 + 0.707 * 3000 + 0.707 * 5000));
    }
}

TEST(SoundDecode, OnlyItsOwnFormatsDecode) {
    testing_support::TempDir dir;
    const Bytes aiff = writtenBy(dir / "a.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 1, 8000, 100);
    ASSERT_FALSE(aiff.empty());
    Bytes wavAsFlac = writtenBy(dir / "w.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 8000, 100);
    ASSERT_FALSE(wavAsFlac.empty());
    struct Case {
        const char* what;
        Bytes bytes;
        const char* kind;  // after the call
    };
    const Case cases[] = {
        {"AIFF", aiff, "sound"},
        {"three bytes", testing_support::text("RIF"), "sound"},
        {"empty", {}, "sound"},
        {"RIFF that is no WAV", testing_support::text("RIFF\x10\0\0\0AVI LIST garbage"), "sound"},
        {"Ogg that is no Vorbis", testing_support::text("OggS\0\2 and then nothing"),
         "Ogg Vorbis"},
        {"noise", testing_support::pattern(5000, 7), "sound"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::testing::internal::CaptureStderr();
        const Decoded d = decode(c.bytes);
        ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(d.ok);
        EXPECT_TRUE(d.pcm.empty());
        EXPECT_EQ(d.channels, 0);
        EXPECT_EQ(d.rate, 0);
        EXPECT_EQ(d.kind, c.kind);
    }
}

// alien.opus with its head rewritten to channel mapping family 255 (with the mapping table
// that family needs) and a correct page checksum.
Bytes family255(const Bytes& opus) {
    const size_t head = 28, headLen = opus[27];  // one segment on the first page
    Bytes out(opus.begin(), opus.begin() + long(head + headLen));
    out[27] = uint8_t(headLen + 3);
    out[46] = 255;
    out.push_back(1);  // one stream
    out.push_back(0);  // none coupled
    out.push_back(0);  // channel 0 from stream 0
    ogg_page page{out.data(), 28, out.data() + 28, long(out.size() - 28)};
    ogg_page_checksum_set(&page);
    out.insert(out.end(), opus.begin() + long(head + headLen), opus.end());
    return out;
}

TEST(SoundDecode, OpusMappingFamily255Plays) {
    const Bytes opus = testing_support::readFile(shared(kFx / "alien.opus"));
    if (opus.empty()) GTEST_SKIP() << "no shared test file alien.opus";
    ASSERT_EQ(opus[26], 1);
    ASSERT_EQ(opus[46], 0);
    const Bytes patched = family255(opus);
    const Bytes before = patched;
    // opusfile itself refuses the family: the decoder's rewrite is what makes it play.
    int error = 0;
    OggOpusFile* refused = op_open_memory(patched.data(), patched.size(), &error);
    EXPECT_EQ(refused, nullptr);
    if (refused) op_free(refused);
    const Decoded plain = decode(opus), d = decode(patched);
    ASSERT_TRUE(plain.ok);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.kind, "Ogg Opus");
    EXPECT_EQ(d.channels, 2);
    EXPECT_EQ(d.pcm, plain.pcm);
    EXPECT_EQ(patched, before) << "the caller's bytes changed";
}

// Every prefix of each format's start decodes or fails without reading outside the data
// (a sanitizer build catches any read past it: each prefix is a buffer of its own size).
TEST(SoundDecode, TruncatedHeadsReadOnlyTheirBytes) {
    if (shared(kFx).empty() || !fs::exists(shared(kFx / "alien.opus")))
        GTEST_SKIP() << "no shared test file " << kFx;
    std::vector<Bytes> files;
    for (const char* f : {"alien.opus", "sweep.ogg", "stereo.wav", "bloop1.flac"})
        files.push_back(testing_support::readFile(shared(kFx / f)));
    files.push_back(family255(files[0]));
    constexpr size_t kPrefix = 320;
    ::testing::internal::CaptureStderr();
    for (const Bytes& b : files)
        for (size_t n = 0; n <= std::min(kPrefix, b.size()); ++n) {
            const Bytes prefix(b.begin(), b.begin() + long(n));
            const Decoded d = decode(prefix);
            if (d.ok) {
                ASSERT_FALSE(d.pcm.empty());
            }
        }
    // A family-255 head whose page claims far more segments than the file holds.
    for (uint8_t count : {uint8_t(20), uint8_t(21), uint8_t(200), uint8_t(255)}) {
        Bytes shortHead(files.back().begin(), files.back().begin() + 48);
        shortHead[26] = count;
        std::vector<int16_t> pcm;
        EXPECT_FALSE(AudioPlayer::decodeOpus(shortHead.data(), shortHead.size(), pcm, kNoLimit));
    }
    ::testing::internal::GetCapturedStderr();
}

}  // namespace
