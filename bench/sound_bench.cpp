// Decodes each sample sound 50 times through AudioPlayer::decode and through its format's
// library called plainly on the same bytes (libsndfile over memory, stb_vorbis_decode_memory,
// opusfile), and runs the playback callback on 1024 stereo frames at gain 0.5 beside a memcpy
// of the same bytes. Prints each time and the ratios.
// Usage: bench_sound [rounds]
#include <opus/opusfile.h>
#include <sndfile.h>
#include <stb_vorbis.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/shared_dir.h"
#include "runtime/sound_player.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

Bytes readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A file in memory for libsndfile's virtual I/O. The bytes are borrowed and must outlive the
// decode; `at`, the read position, stays between 0 and the size because mSeek clamps it and mRead
// stops at the end.
struct Mem {
    const Bytes* b;
    sf_count_t at;
};
sf_count_t mLen(void* u) { return sf_count_t(static_cast<Mem*>(u)->b->size()); }
sf_count_t mSeek(sf_count_t o, int w, void* u) {
    auto* m = static_cast<Mem*>(u);
    const sf_count_t size = sf_count_t(m->b->size());
    // The offset counts from the position, from the end or, for other values of `w`, from the
    // start. In a 100 byte file, -10 from the start lands on 0 and +10 from the end lands on 100.
    m->at = std::clamp<sf_count_t>((w == SEEK_CUR ? m->at : w == SEEK_END ? size : 0) + o, 0, size);
    return m->at;
}
sf_count_t mRead(void* to, sf_count_t n, void* u) {
    auto* m = static_cast<Mem*>(u);
    // Cuts the request to what is left: at 90 of 100 bytes, asking for 64 gives 10. At the end it
    // gives 0, which libsndfile takes as the end of the data.
    n = std::min(n, sf_count_t(m->b->size()) - m->at);
    std::memcpy(to, m->b->data() + m->at, size_t(n));
    m->at += n;
    return n;
}
sf_count_t mWrite(const void*, sf_count_t, void*) { return 0; }
sf_count_t mTell(void* u) { return static_cast<Mem*>(u)->at; }

// The plain library's decode of the same bytes: samples produced.
size_t plainSndfile(const Bytes& b) {
    Mem m{&b, 0};
    // SF_VIRTUAL_IO fixes this order: length, seek, read, write, tell. mWrite only fills its
    // place, since the file is opened for reading.
    SF_VIRTUAL_IO io{mLen, mSeek, mRead, mWrite, mTell};
    SF_INFO info{};
    SNDFILE* f = sf_open_virtual(&io, SFM_READ, &info, &m);
    if (!f) return 0;
    // This matters for files that hold float samples: without the scaling, values between -1 and 1
    // would be cut to whole numbers and come out as near silence.
    sf_command(f, SFC_SET_SCALE_FLOAT_INT_READ, nullptr, SF_TRUE);
    std::vector<int16_t> all(size_t(info.frames) * size_t(info.channels));
    // Counted in frames of one sample per channel, so 1000 stereo frames fill 2000 values of
    // `all`.
    const sf_count_t n = sf_readf_short(f, all.data(), info.frames);
    sf_close(f);
    return size_t(n) * size_t(info.channels);
}

size_t plainVorbis(const Bytes& b) {
    int ch = 0, rate = 0;
    short* out = nullptr;
    // Gives the samples per channel, or a negative number on failure, when `out` is still null and
    // free does nothing. The library allocates the buffer with malloc and leaves freeing it to the
    // caller.
    const int frames = stb_vorbis_decode_memory(b.data(), int(b.size()), &ch, &rate, &out);
    std::free(out);
    return frames > 0 ? size_t(frames) * size_t(ch) : 0;
}

size_t plainOpus(const Bytes& b) {
    int error = 0;
    OggOpusFile* of = op_open_memory(b.data(), b.size(), &error);
    if (!of) return 0;
    const int ch = op_channel_count(of, -1);
    std::vector<int16_t> buf(5760 * size_t(ch)), all;
    // op_read takes the buffer's size in values over all channels but returns samples per channel,
    // so 960 from a stereo file means 1920 values to append. Zero (the end) or a negative error
    // stops the loop, and what was decoded until then counts.
    for (int n; (n = op_read(of, buf.data(), int(buf.size()), nullptr)) > 0;)
        all.insert(all.end(), buf.begin(), buf.begin() + n * ch);
    op_free(of);
    return all.size();
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    const std::string fx = benchshared::require("bench_sound", "testdata/sglib/test/demo/data/fx").string() + "/";
    struct File {
        std::string name;
        size_t (*plain)(const Bytes&);
        const char* library;
    };
    const File files[] = {
        {"stereo.wav", plainSndfile, "libsndfile"},  {"left.wav", plainSndfile, "libsndfile"},
        {"right.wav", plainSndfile, "libsndfile"},   {"clank1.wav", plainSndfile, "libsndfile"},
        {"donk3.wav", plainSndfile, "libsndfile"},   {"bloop1.flac", plainSndfile, "libsndfile"},
        {"bloop2.flac", plainSndfile, "libsndfile"}, {"sweep.ogg", plainVorbis, "stb_vorbis"},
        {"looptrack.ogg", plainVorbis, "stb_vorbis"}, {"alien.opus", plainOpus, "opusfile"},
    };
    std::printf("%-14s %-11s %10s %10s %6s  (best of %d decodes each)\n", "file", "library",
                "ours ms", "plain ms", "ratio", rounds);
    double worst = 0;
    for (const File& f : files) {
        // Read before the clocks start, so both sides decode the same bytes and neither time
        // includes the disk.
        const Bytes b = readAll(fx + f.name);
        if (b.empty()) {
            std::fprintf(stderr, "bench_sound: cannot read %s%s\n", fx.c_str(), f.name.c_str());
            return 1;
        }
        double ours = 1e30, plain = 1e30;  // best of the rounds: the machine may be busy
        size_t check = 0;
        for (int i = 0; i < rounds; ++i) {
            // Alternate which goes first, so neither gains from the other's warm caches.
            for (int k = 0; k < 2; ++k) {
                // Round 0 runs ours and then the library, round 1 the other way round; each side
                // still gets one decode a round.
                if ((i + k) % 2 == 0) {
                    std::vector<int16_t> pcm;
                    int32_t ch = 0, rate = 0;
                    const auto t0 = Clock::now();
                    if (!AudioPlayer::decode(b.data(), b.size(), pcm, ch, rate, nullptr, 1800)) {
                        std::fprintf(stderr, "bench_sound: %s does not decode\n", f.name.c_str());
                        return 1;
                    }
                    ours = std::min(ours, seconds(t0, Clock::now()));
                } else {
                    const auto t0 = Clock::now();
                    check += f.plain(b);
                    plain = std::min(plain, seconds(t0, Clock::now()));
                }
            }
        }
        // A library that fails returns early and would look fast, so a total of 0 samples over the
        // rounds ends the run instead of giving a ratio.
        if (check == 0) {
            std::fprintf(stderr, "bench_sound: %s decodes to nothing plainly\n", f.name.c_str());
            return 1;
        }
        worst = std::max(worst, ours / plain);
        std::printf("%-14s %-11s %10.2f %10.2f %6.2f\n", f.name.c_str(), f.library,
                    ours * 1e3, plain * 1e3, ours / plain);
    }
    std::printf("worst decode ratio ours/plain: %.2f (goal 1.25 or less)\n", worst);

    // The callback on 1024 stereo frames at gain 0.5 beside a memcpy of the same 4096 bytes.
    constexpr int kFrames = 1024, kCalls = 200000;
    AudioPlayer p;
    // One second of stereo filled in by hand, 96000 samples or 192000 bytes, so the callback can
    // be called directly without decoding a file first.
    p.pcm.resize(48000 * 2);
    for (size_t i = 0; i < p.pcm.size(); ++i) p.pcm[i] = int16_t(i * 31);
    p.channels = 2;
    p.rate = 48000;
    p.frames = 48000;
    p.volume.store(0.5f);
    std::vector<uint8_t> out(kFrames * 4), copy(kFrames * 4);
    auto t0 = Clock::now();
    for (int i = 0; i < kCalls; ++i) AudioPlayer::dataCb(&p, out.data(), int(out.size()));
    auto t1 = Clock::now();
    const uint8_t* from = reinterpret_cast<const uint8_t*>(p.pcm.data());
    for (int i = 0; i < kCalls; ++i) {
        // Steps through 40 blocks rather than copying one block again and again. The last ends at
        // byte 163840, inside the 192000 of `pcm`.
        std::memcpy(copy.data(), from + size_t(i % 40) * copy.size(), copy.size());
        // Tells the compiler that the copied bytes may be read here; otherwise it could drop
        // copies whose result goes unused.
        asm volatile("" : : "r"(copy.data()) : "memory");
    }
    auto t2 = Clock::now();
    const double cb = seconds(t0, t1) / kCalls * 1e6, mc = seconds(t1, t2) / kCalls * 1e6;
    std::printf("dataCb 1024 stereo frames at gain 0.5: %.3f us per call (goal under 20 us)\n", cb);
    std::printf("memcpy of the same 4096 bytes:        %.3f us (ratio %.1f)\n", mc, cb / mc);
    return 0;
}
