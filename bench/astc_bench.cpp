// ASTC decoding and mip generation speed, beside Debian's astcenc on the same data.
//
//   bench_astc            decodes a 4096x4096 8x8 and a 2048x2048 4x4 LDR texture with 1 and
//                         with all threads, then builds the mips of the 4096x4096 texture
//
// The textures are made at start-up (a synthetic picture compressed with astc-encoder).
// astcenc's own "Decoding rate" / "Coding rate" figures are read from its output.
#include <astcenc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "shadertex/astc_decode.h"
#include "shadertex/tex_footprints.h"
#include "shadertex/texmips.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const astcenc_swizzle kRGBA{ASTCENC_SWZ_R, ASTCENC_SWZ_G, ASTCENC_SWZ_B, ASTCENC_SWZ_A};

// The build may fix the path of the program; otherwise the bare name is left for the shell to find
// on PATH.
std::string astcencBin() {
#ifdef ORVEL_ASTCENC_BIN
    return ORVEL_ASTCENC_BIN;
#else
    return "astcenc";
#endif
}

// Smooth waves in red and green, a hard XOR pattern in blue and noise in alpha give the encoder
// varied blocks. The fixed seed makes the picture the same on each run. The waves stay within 7 to
// 247, so the casts to a byte do not wrap.
std::vector<uint8_t> picture(uint32_t w, uint32_t h) {
    std::vector<uint8_t> p(size_t(w) * h * 4);
    std::mt19937 rng(1);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* o = &p[(size_t(y) * w + x) * 4];
            const double fx = double(x) / w, fy = double(y) / h;
            o[0] = uint8_t(127 + 120 * std::sin(fx * 40 + fy * 7));
            o[1] = uint8_t(127 + 120 * std::cos(fy * 33 - fx * 11));
            o[2] = uint8_t((x ^ y) & 0xFF);
            o[3] = uint8_t(200 + (rng() & 31));
        }
    return p;
}

// Returns the bare 16-byte blocks without a file header, or an empty vector when no context could
// be made.
std::vector<uint8_t> compress(const std::vector<uint8_t>& rgba, uint32_t w, uint32_t h, uint32_t bw, uint32_t bh) {
    astcenc_config cfg;
    astcenc_config_init(ASTCENC_PRF_LDR, bw, bh, 1, ASTCENC_PRE_FASTEST, 0, &cfg);
    const uint32_t T = std::max(1u, std::thread::hardware_concurrency());
    astcenc_context* ctx = nullptr;
    if (astcenc_context_alloc(&cfg, T, &ctx) != ASTCENC_SUCCESS) return {};
    // The image struct wants non-const pointers, though compressing just reads the pixels.
    void* slices[1] = {const_cast<uint8_t*>(rgba.data())};
    astcenc_image img{w, h, 1, ASTCENC_TYPE_U8, slices};
    // 4096 / 8 and 2048 / 4 are both 512, so either texture has 512 x 512 blocks of 16 bytes, 4
    // MiB.
    std::vector<uint8_t> out(astc::imageBytes(w, h, bw, bh));
    std::vector<std::thread> th;
    // astcenc shares out one image among the callers: the context was made for T threads, and each
    // passes its own index from 0 to T - 1. They must be joined before the context is freed.
    for (uint32_t t = 0; t < T; ++t)
        th.emplace_back([&, t] { astcenc_compress_image(ctx, &img, &kRGBA, out.data(), out.size(), t); });
    for (auto& x : th) x.join();
    astcenc_context_free(ctx);
    return out;
}

// Writes the low byte first: 4096 becomes 00 10 00.
void put24(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 3; ++i) v.push_back(uint8_t(x >> (8 * i)));
}

void writeAstc(const fs::path& p, const std::vector<uint8_t>& blocks, uint32_t w, uint32_t h, uint32_t bw, uint32_t bh) {
    // The .astc header is 16 bytes: four of magic, three of block size (depth 1 for 2D) and three
    // 24-bit image dimensions.
    std::vector<uint8_t> f = {0x13, 0xAB, 0xA1, 0x5C, uint8_t(bw), uint8_t(bh), 1};
    put24(f, w);
    put24(f, h);
    put24(f, 1);
    f.insert(f.end(), blocks.begin(), blocks.end());
    // The temporary stream closes at the end of this statement, so the file is complete before
    // astcenc opens it.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(f.data()), std::streamsize(f.size()));
}

void put32(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}

// An uncompressed RGBA8 KTX 1.1 image for astcenc's compressor.
void writeKtxRgba8(const fs::path& p, const std::vector<uint8_t>& rgba, uint32_t w, uint32_t h) {
    std::vector<uint8_t> f = {0xAB, 0x4B, 0x54, 0x58, 0x20, 0x31, 0x31, 0xBB, 0x0D, 0x0A, 0x1A, 0x0A};
    // Thirteen 32-bit fields follow the 12-byte identifier, 64 bytes in all. The first is the
    // byte-order mark, which agrees with put32 writing the low byte first. The zeros and ones
    // after the size describe a plain 2D image with one face, one level and no key-value data.
    for (uint32_t v : {0x04030201u, 0x1401u, 1u, 0x1908u, 0x8058u, 0x1908u, w, h, 0u, 0u, 1u, 1u, 0u}) put32(f, v);
    // The byte size of the level comes right before its pixels. Four-byte pixels keep the rows
    // aligned to 4, so no padding is needed.
    put32(f, uint32_t(rgba.size()));
    f.insert(f.end(), rgba.begin(), rgba.end());
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(f.data()), std::streamsize(f.size()));
}

// Runs astcenc and returns the seconds of the line "<label>:" ("Decoding time" or
// "Coding time"), or a negative value when it failed.
double runAstcenc(const std::string& args, const char* label) {
    // The program name is quoted for the shell, and stderr is joined to stdout so that the label
    // is found on either.
    const std::string cmd = "'" + astcencBin() + "' " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    char line[512];
    double secs = -1;
    const std::string key = std::string(label) + ":";
    while (std::fgets(line, sizeof line, p)) {
        const char* at = std::strstr(line, key.c_str());
        // atof skips the blanks after the colon and stops at the unit. If the label appears more
        // than once, the last line counts.
        if (at) secs = std::atof(at + key.size());
    }
    // A failing exit status discards a time that was already read. Without a matching line `secs`
    // is still -1, so that counts as failure too.
    if (pclose(p) != 0) return -1;
    return secs;
}

// Returns the smallest of `runs` results, or -1 at the first negative one, without trying the
// rest.
double best(int runs, const std::function<double()>& f) {
    double b = 1e30;
    for (int i = 0; i < runs; ++i) {
        const double s = f();
        if (s < 0) return -1;
        b = std::min(b, s);
    }
    return b;
}

double seconds(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

}  // namespace

int main() {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a string
    // literal.
    char tmpl[] = "/tmp/bench_astc_XXXXXX";
    if (!mkdtemp(tmpl)) {
        std::fprintf(stderr, "no scratch folder\n");
        return 1;
    }
    const fs::path dir = tmpl;
    const uint32_t hw = std::max(1u, std::thread::hardware_concurrency());
    std::printf("ASTC decode and mip generation (%u hardware threads; ours uses at most 16)\n\n", hw);

    struct Tex {
        uint32_t w, h, bw, bh;
        std::vector<uint8_t> blocks;
    } texs[] = {{4096, 4096, 8, 8, {}}, {2048, 2048, 4, 4, {}}};
    for (Tex& t : texs) {
        t.blocks = compress(picture(t.w, t.h), t.w, t.h, t.bw, t.bh);
        if (t.blocks.empty()) {
            std::fprintf(stderr, "compression failed\n");
            return 1;
        }
    }

    std::printf("%-22s %-9s %12s %12s %7s\n", "decode (LDR)", "threads", "ours MT/s", "astcenc MT/s", "ratio");
    const int runs = 5;
    for (const Tex& t : texs) {
        const fs::path in = dir / "in.astc", out = dir / "out.ktx";
        writeAstc(in, t.blocks, t.w, t.h, t.bw, t.bh);
        const double mt = double(t.w) * t.h / 1e6;
        std::vector<uint8_t> px;
        for (int mode = 0; mode < 2; ++mode) {
            // Mode 0 compares one thread with one thread; in mode 1 the 0 leaves the number to our
            // decoder, and astcenc uses its own default.
            const uint32_t threads = mode == 0 ? 1 : 0;
            // An untimed decode first, so that first-use costs such as growing `px` stay out of
            // the timed runs.
            astc::decodeASTC(t.blocks.data(), uint32_t(t.blocks.size()), t.w, t.h, t.bw, t.bh, px, false, threads);
            const double ours = best(runs, [&] {
                const auto a = Clock::now();
                if (!astc::decodeASTC(t.blocks.data(), uint32_t(t.blocks.size()), t.w, t.h, t.bw, t.bh, px, false,
                                      threads))
                    return -1.0;
                return seconds(a);
            });
            // -dl decodes as LDR. The flag -j 1 is passed just in the single-thread mode.
            const std::string args = "-dl '" + in.string() + "' '" + out.string() + "'" + (mode == 0 ? " -j 1" : "");
            const double ref = best(runs, [&] { return runAstcenc(args, "Decoding time"); });
            char name[64];
            std::snprintf(name, sizeof name, "%ux%u %ux%u", t.w, t.h, t.bw, t.bh);
            // Asks for the thread count that belongs to this number of blocks, 4,194,304 / 16 =
            // 262,144, so that the table can show it.
            const uint32_t ourT = mode == 0 ? 1 : astc::autoThreads(uint64_t(t.blocks.size() / 16));
            char thr[32];
            std::snprintf(thr, sizeof thr, "%u/%s", ourT, mode == 0 ? "1" : "def");
            // A reference time of zero is refused as well, because it is a divisor below.
            if (ours < 0 || ref <= 0) {
                std::printf("%-22s %-9s failed (ours %.4f s, astcenc %.4f s)\n", name, thr, ours, ref);
                continue;
            }
            // Both speeds use the same texel count, 16.8 million for 4096 x 4096, so the ratio of
            // times equals the ratio of speeds; above 1 means ours was faster.
            std::printf("%-22s %-9s %12.1f %12.1f %7.2f\n", name, thr, mt / ours, mt / ref, ref / ours);
        }
    }

    // Mips of the 4096x4096 8x8 texture.
    const Tex& big = texs[0];
    TexSource src;
    src.width = big.w;
    src.height = big.h;
    src.blockWidth = big.bw;
    src.blockHeight = big.bh;
    src.data = big.blocks;
    std::vector<uint8_t> prev, next;
    // The decoded level 0 is the start of the chain from which the input files for astcenc are
    // made.
    astc::decodeASTC(big.blocks.data(), uint32_t(big.blocks.size()), big.w, big.h, 8, 8, prev, false, 0);
    uint32_t W = big.w, H = big.h;
    double levelTexels = 0;
    std::vector<fs::path> levels;
    for (uint32_t i = 1; i < astc::chainLevels(big.w, big.h); ++i) {
        // Halves the level before into `next`. W and H still hold the old size here and must be
        // updated after the call but before the level is written.
        texmips::halve(prev.data(), W, H, next);
        // A side of 1 stays 1, so the size never falls to 0.
        W = W > 1 ? W / 2 : 1;
        H = H > 1 ? H / 2 : 1;
        // Counts the texels of levels 1 to 12: 2048² + 1024² + ... + 1 = 5,592,405.
        levelTexels += double(W) * H;
        levels.push_back(dir / ("level" + std::to_string(i) + ".ktx"));
        writeKtxRgba8(levels.back(), next, W, H);
        // The level just made becomes the source of the next one, and the old buffer is reused for
        // output.
        prev.swap(next);
    }
    std::printf("\n%-22s %-9s %12s %12s %7s\n", "mips (levels 1..12)", "threads", "ours MT/s", "astcenc MT/s", "ratio");
    for (int mode = 0; mode < 2; ++mode) {
        const uint32_t threads = mode == 0 ? 1 : 0;
        // Our time covers the whole of withMips, including decoding level 0 and encoding, whereas
        // astcenc gets ready-made levels and is timed on coding alone.
        const double ours = best(2, [&] {
            const auto a = Clock::now();
            if (!texmips::withMips(src, threads)) return -1.0;
            return seconds(a);
        });
        const double ref = best(2, [&] {
            double sum = 0;
            // One astcenc run per level; the printed coding times are added, so starting the
            // processes is not counted. One failed level fails the whole measurement.
            for (const fs::path& l : levels) {
                const double s = runAstcenc("-cl '" + l.string() + "' '" + (dir / "o.astc").string() + "' 8x8 -fast" +
                                                (mode == 0 ? " -j 1" : ""),
                                            "Coding time");
                if (s < 0) return -1.0;
                sum += s;
            }
            return sum;
        });
        char thr[32];
        // The label applies the limit of 16 threads named in the heading: 32 hardware threads show
        // as 16.
        std::snprintf(thr, sizeof thr, "%u/%s", mode == 0 ? 1u : std::min(hw, 16u), mode == 0 ? "1" : "def");
        if (ours < 0 || ref <= 0) {
            std::printf("%-22s %-9s failed\n", "4096x4096 8x8", thr);
            continue;
        }
        // Level 0 is left out of the rate, although our time includes decoding it.
        const double mt = levelTexels / 1e6;
        std::printf("%-22s %-9s %12.2f %12.2f %7.2f   (ours %.3f s incl. level-0 decode, astcenc %.3f s coding)\n",
                    "4096x4096 8x8", thr, mt / ours, mt / ref, ref / ours, ours, ref);
    }
    std::printf("\nthreads: ours/astcenc (def = astcenc's default, one per CPU); ratio = astcenc time / ours\n");
    // With an error code, a failed clean-up does not throw and the results still end in a normal
    // exit.
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
