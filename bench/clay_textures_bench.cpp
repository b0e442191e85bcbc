// Clay texture loading: a stored scene archive of 64 textures of 2048 x 2048 (8 x 8 blocks,
// full chains) and 8 single-level 4096 x 4096 ones through OpaLoader::loadTextures, beside,
// in the same run and on one thread:
//   - the unavoidable work: reading the same entries with the zip layer and decoding only
//     their preview images with astc-encoder (the 256 x 256 level of a chain, the 512 x 512
//     block mosaic of a single level);
//   - decoding every level 0 in full with astc-encoder.
//
//   bench_clay_textures [RUNS]   (best of RUNS, default 3)
#include <astcenc.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "clay/loader_record.h"
#include "package/zip_io.h"
#include "shadertex/tex_footprints.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// Compares OpaLoader::loadTextures with the least work that could give the same previews and with
// decoding every full image. main compresses one mip chain and one large single image, wraps each
// in a container, and stores copies under different names in a zip that is then held in memory.
// Both the loader and the hand-written loop read that same memory, so disk speed plays no part.
// The loop relies on the exact byte layout that container writes.
constexpr uint32_t kChainSide = 2048, kChainCount = 64;
constexpr uint32_t kSingleSide = 4096, kSingleCount = 8;
constexpr uint32_t kBlock = 8;
constexpr uint32_t kAstc8x8 = 0x93B7;
constexpr uint32_t kPreview = 256;

// Channels pass through in their own order, for compressing and decoding alike.
const astcenc_swizzle kRGBA{ASTCENC_SWZ_R, ASTCENC_SWZ_G, ASTCENC_SWZ_B, ASTCENC_SWZ_A};

double seconds(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

Bytes picture(uint32_t w, uint32_t h, uint32_t seed) {
    Bytes p(size_t(w) * h * 4);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* o = &p[(size_t(y) * w + x) * 4];
            const double fx = double(x) / w, fy = double(y) / h;
            // 127 plus or minus 120 stays between 7 and 247, so the conversion to a byte cannot
            // overflow. The seed moves only the red wave.
            o[0] = uint8_t(127 + 120 * std::sin(fx * 40 + fy * 7 + seed));
            o[1] = uint8_t(127 + 120 * std::cos(fy * 33 - fx * 11));
            o[2] = uint8_t((x ^ y) & 0xFF);
            o[3] = 255;
        }
    return p;
}

Bytes halve(const Bytes& s, uint32_t w, uint32_t h) {
    const uint32_t nw = std::max(1u, w / 2), nh = std::max(1u, h / 2);
    Bytes o(size_t(nw) * nh * 4);
    for (uint32_t y = 0; y < nh; ++y)
        for (uint32_t x = 0; x < nw; ++x)
            for (int k = 0; k < 4; ++k) {
                // The second sample is held at the last column or row, so a side of 1 averages the
                // texel with itself and does not read past the end.
                const uint32_t x1 = std::min(2 * x + 1, w - 1), y1 = std::min(2 * y + 1, h - 1);
                // Adding 2 before the shift rounds to nearest: 10, 11, 12 and 12 sum to 45, and 47
                // >> 2 is 11.
                o[(size_t(y) * nw + x) * 4 + k] = uint8_t(
                    (s[(size_t(2 * y) * w + 2 * x) * 4 + k] + s[(size_t(2 * y) * w + x1) * 4 + k] +
                     s[(size_t(y1) * w + 2 * x) * 4 + k] + s[(size_t(y1) * w + x1) * 4 + k] + 2) >>
                    2);
            }
    return o;
}

Bytes compress(const Bytes& rgba, uint32_t w, uint32_t h) {
    astcenc_config cfg;
    astcenc_config_init(ASTCENC_PRF_LDR, kBlock, kBlock, 1, ASTCENC_PRE_FASTEST, 0, &cfg);
    // The context is made for T threads, so the loop below starts exactly T, each with its own
    // index from 0 to T - 1. hardware_concurrency may return 0, hence the minimum of one.
    const uint32_t T = std::max(1u, std::thread::hardware_concurrency());
    astcenc_context* ctx = nullptr;
    if (astcenc_context_alloc(&cfg, T, &ctx) != ASTCENC_SUCCESS) return {};
    // The image struct wants a mutable pointer, but compressing only reads the texels.
    void* slices[1] = {const_cast<uint8_t*>(rgba.data())};
    astcenc_image img{w, h, 1, ASTCENC_TYPE_U8, slices};
    Bytes out(astc::imageBytes(w, h, kBlock, kBlock));
    std::vector<std::thread> th;
    for (uint32_t t = 0; t < T; ++t)
        th.emplace_back([&, t] { astcenc_compress_image(ctx, &img, &kRGBA, out.data(), out.size(), t); });
    // All threads must be done before the context is freed and `out` is returned.
    for (auto& x : th) x.join();
    astcenc_context_free(ctx);
    return out;
}

// Lowest byte first: 0x04030201 is written as 01 02 03 04, which a KTX reader uses to tell the
// byte order.
void put32(Bytes& v, uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}

// An OPAA container holding a KTX 1.1 file of the given levels.
Bytes container(uint32_t side, const std::vector<Bytes>& levels) {
    Bytes f(48, 0);  // sized first: GCC 12 misreads a resize of a 4-byte vector (-Warray-bounds)
    std::copy_n("OPAA", 4, f.begin());
    f[16] = 48;
    for (uint8_t b : {0xAB, 0x4B, 0x54, 0x58, 0x20, 0x31, 0x31, 0xBB, 0x0D, 0x0A, 0x1A, 0x0A})
        f.push_back(b);
    // Thirteen words follow the 12 identifier bytes, so the first level starts 64 bytes into the
    // KTX part. main reads the side at 12 + 6 * 4 = 36 and the level count at 12 + 11 * 4 = 56;
    // moving a word here breaks those offsets.
    for (uint32_t v : {0x04030201u, 0u, 1u, 0u, kAstc8x8, 0x1908u, side, side, 0u, 0u, 1u,
                       uint32_t(levels.size()), 0u})
        put32(f, v);
    for (const Bytes& l : levels) {
        // Each level has its byte count in front. Blocks are 16 bytes, so a level is a multiple of
        // four and needs no padding.
        put32(f, uint32_t(l.size()));
        f.insert(f.end(), l.begin(), l.end());
    }
    return f;
}

// One-thread astc-encoder decode of w x h texels.
struct Decoder {
    // Owned by this object and freed in the destructor, so a Decoder should not be copied.
    astcenc_context* ctx = nullptr;
    Decoder() {
        astcenc_config cfg;
        astcenc_config_init(ASTCENC_PRF_LDR, kBlock, kBlock, 1, ASTCENC_PRE_FASTEST,
                            ASTCENC_FLG_DECOMPRESS_ONLY, &cfg);
        astcenc_context_alloc(&cfg, 1, &ctx);
    }
    ~Decoder() { astcenc_context_free(ctx); }
    bool decode(const uint8_t* blocks, size_t n, uint32_t w, uint32_t h, Bytes& out) {
        // `out` is passed in so that its memory can be used again by the next decode of the same
        // or a smaller size.
        out.resize(size_t(w) * h * 4);
        void* slices[1] = {out.data()};
        astcenc_image img{w, h, 1, ASTCENC_TYPE_U8, slices};
        // A context must be reset before it decodes another image.
        astcenc_decompress_reset(ctx);
        return astcenc_decompress_image(ctx, blocks, n, &img, &kRGBA, 0) == ASTCENC_SUCCESS;
    }
};

uint32_t rd32(const uint8_t* p) {
    // Reverses put32 byte by byte, so the address need not be aligned.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    // One thread for every decode, ours included.
    ::setenv("QMB_ASTC_THREADS", "1", 1);

    std::printf("Clay textures: %u chains of %u^2 and %u single levels of %u^2, 8x8 blocks\n",
                kChainCount, kChainSide, kSingleCount, kSingleSide);
    std::vector<Bytes> chain;
    {
        Bytes img = picture(kChainSide, kChainSide, 1);
        uint32_t s = kChainSide;
        for (;;) {
            chain.push_back(compress(img, s, s));
            // The check sits between compressing and halving, so the 1 x 1 level is included: 2048
            // gives 12 levels.
            if (s == 1) break;
            img = halve(img, s, s);
            s /= 2;
        }
    }
    const Bytes single = compress(picture(kSingleSide, kSingleSide, 2), kSingleSide, kSingleSide);
    const Bytes chainFile = container(kChainSide, chain);
    const Bytes singleFile = container(kSingleSide, {single});

    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/bench_clay_textures_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const fs::path dir = tmpl;
    const std::string zipPath = (dir / "scene.zip").string();
    std::string err;
    {
        zipio::Writer w;
        if (!zipio::create(w, zipPath, err)) return 1;
        // The same container goes in under 64 names, so only one chain has to be compressed. Its
        // bytes outlive the writer.
        for (uint32_t i = 0; i < kChainCount; ++i)
            zipio::addMemory(w, "Textures/Chain_" + std::to_string(i) + ".png.opa", chainFile.data(),
                             chainFile.size(), zipio::Level::Store, err);
        for (uint32_t i = 0; i < kSingleCount; ++i)
            zipio::addMemory(w, "Textures/Big_" + std::to_string(i) + ".png.opa", singleFile.data(),
                             singleFile.size(), zipio::Level::Store, err);
        if (!zipio::finish(w, err)) return 1;
    }
    std::ifstream in(zipPath, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration. With the
    // archive in memory, the folder can be removed before anything is timed.
    const Bytes archive((std::istreambuf_iterator<char>(in)), {});
    fs::remove_all(dir);
    std::printf("archive: %.1f MB stored\n\n", archive.size() / 1e6);

    double ours = 1e30, floor = 1e30, full = 1e30;
    size_t loaded = 0;
    for (int r = 0; r < runs; ++r) {
        {
            // A fresh loader for each run starts without textures from the run before; it is
            // destroyed after the clock has stopped.
            OpaLoader l;
            l.verbose = 0;
            const auto t0 = Clock::now();
            l.loadTextures(archive);
            ours = std::min(ours, seconds(t0));
            loaded = l.textures.size();
        }
        // The unavoidable work: every entry read whole, its preview decoded.
        {
            // The decoder is created before the clock starts, so setting up its context is not
            // charged to this figure.
            Decoder d;
            Bytes out, mosaic;
            const auto t0 = Clock::now();
            zipio::Reader zr;
            zipio::openMemory(zr, archive.data(), archive.size(), err);
            for (uint64_t i = 0; i < zipio::entryCount(zr); ++i) {
                Bytes file;
                zipio::readToMemory(zr, i, file, uint64_t(1) << 30, err);
                // Skips the 48 bytes that container puts in front of the KTX part.
                const uint8_t* k = file.data() + 48;
                const uint32_t side = rd32(k + 36), levels = rd32(k + 56);
                size_t at = 64;
                if (levels > 1) {
                    // Steps over each larger level by its 4-byte count plus its data. From 2048
                    // this passes 2048, 1024 and 512 and stops at lv = 3, where the side is 256.
                    for (uint32_t lv = 0; (side >> lv) > kPreview; ++lv) at += 4 + rd32(k + at);
                    d.decode(k + at + 4, rd32(k + at), kPreview, kPreview, out);
                } else {
                    // Every 8th block in both directions: a 512 x 512 mosaic.
                    const uint32_t bx = side / kBlock, step = 8, cx = bx / step;
                    // 4096 / 8 = 512 blocks a side, and every eighth one leaves 64, so the mosaic
                    // takes 64 * 64 * 16 = 65,536 bytes. Blocks decode independently of one
                    // another, so they can be regrouped without being decoded first.
                    mosaic.resize(size_t(cx) * cx * 16);
                    for (uint32_t y = 0; y < cx; ++y)
                        for (uint32_t x = 0; x < cx; ++x)
                            std::memcpy(&mosaic[(size_t(y) * cx + x) * 16],
                                        k + at + 4 + (size_t(y * step) * bx + x * step) * 16, 16);
                    d.decode(mosaic.data(), mosaic.size(), cx * kBlock, cx * kBlock, out);
                }
            }
            floor = std::min(floor, seconds(t0));
        }
    }
    // Every level 0 in full (once: it is the slow path the preview avoids).
    {
        Decoder d;
        Bytes out;
        const auto t0 = Clock::now();
        // Decodes straight from the compressed levels, with no zip reads in the figure: about 403
        // million texels over the 72 images.
        for (uint32_t i = 0; i < kChainCount; ++i)
            d.decode(chain[0].data(), chain[0].size(), kChainSide, kChainSide, out);
        for (uint32_t i = 0; i < kSingleCount; ++i)
            d.decode(single.data(), single.size(), kSingleSide, kSingleSide, out);
        full = seconds(t0);
    }
    std::printf("loadTextures (%zu textures)            %8.1f ms\n", loaded, ours * 1e3);
    std::printf(
        "zip reads + preview decodes (astcenc)  %8.1f ms   ours / this = %.2f (goal 1.25: %s)\n",
        floor * 1e3, ours / floor, ours <= 1.25 * floor ? "met" : "missed");
    std::printf("every level 0 decoded (astcenc)        %8.1f ms   ours is %.1fx faster\n",
                full * 1e3, full / ours);
    // The exit status tells only whether all 72 textures were loaded; a missed time goal is
    // printed but does not fail the run.
    return loaded == kChainCount + kSingleCount ? 0 : 1;
}
