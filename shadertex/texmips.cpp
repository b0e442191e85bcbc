/*
 * Builds the chain in one pass: level 0 is decoded once, then each turn of a loop halves the
 * pixels of the level before and appends their compressed blocks to one byte vector. Filtering
 * works on the uncompressed pixels, so encoding errors do not add up from level to level. Large
 * levels share one encoder context and its threads, which needs a reset after each image; small
 * levels get a one-thread context of their own. A failure at any step gives an empty pointer,
 * never a partial chain.
 */
#include "texmips.h"

#include <astcenc.h>

#include <thread>

#include "astc_decode.h"
#include "tex_footprints.h"

namespace texmips {

namespace {

struct CtxFree {
    void operator()(astcenc_context* c) const { astcenc_context_free(c); }
};
using CtxPtr = std::unique_ptr<astcenc_context, CtxFree>;

CtxPtr allocContext(const astcenc_config& cfg, uint32_t threads) {
    astcenc_context* c = nullptr;
    if (astcenc_context_alloc(&cfg, threads, &c) != ASTCENC_SUCCESS) return nullptr;
    return CtxPtr(c);
}

uint32_t resolveThreads(uint32_t threads) {
    if (threads) return threads;
    const uint32_t hw = std::thread::hardware_concurrency();
    return hw ? hw : 1;
}

uint32_t contextThreads(uint32_t R) { return R < 1 ? 1 : (R > 16 ? 16 : R); }

// Encodes one level with T threads on `ctx` (made for T threads); the first non-zero
// code in thread order, or ASTCENC_ERR_OUT_OF_MEM when a thread could not start.
astcenc_error encodeLevel(astcenc_context* ctx, uint8_t* pixels, uint32_t w, uint32_t h,
                          uint8_t* out, size_t outLen, uint32_t T) {
    void* slices[1] = {pixels};
    astcenc_image img{w, h, 1, ASTCENC_TYPE_U8, slices};
    const astcenc_swizzle swz{ASTCENC_SWZ_R, ASTCENC_SWZ_G, ASTCENC_SWZ_B, ASTCENC_SWZ_A};
    if (T < 2) return astcenc_compress_image(ctx, &img, &swz, out, outLen, 0);
    std::vector<astcenc_error> codes(T, ASTCENC_SUCCESS);
    std::vector<std::thread> pool;
    bool started = true;
    try {
        pool.reserve(T);
        for (uint32_t t = 0; t < T; ++t)
            pool.emplace_back([&, t] { codes[t] = astcenc_compress_image(ctx, &img, &swz, out, outLen, t); });
    } catch (...) {
        started = false;
    }
    // Joined even after a failed start: the running threads use img, swz and codes of this frame,
    // and destroying a joinable std::thread ends the process.
    for (auto& th : pool) th.join();
    if (!started) return ASTCENC_ERR_OUT_OF_MEM;
    for (astcenc_error c : codes)
        if (c != ASTCENC_SUCCESS) return c;
    return ASTCENC_SUCCESS;
}

}  // namespace

// The size and footprint checks come first because levelZeroBytes works from those values. A 257 x
// 1 texture passes the size checks, 256 x 256 does not.
bool eligible(const TexSource& t) {
    if (t.hdr || t.layers != 1 || t.levels > 1) return false;
    if ((t.width > t.height ? t.width : t.height) <= 256) return false;
    if (t.width < 1 || t.width > 16384 || t.height < 1 || t.height > 16384) return false;
    if (!astc::isFootprint(t.blockWidth, t.blockHeight)) return false;
    return t.data.size() >= astc::levelZeroBytes(t);
}

// withMips tests the same cutoff inline, so the two must change together. With 32 threads, 256 x
// 256 texels (65536) give 16 and 256 x 255 (65280) give 1.
uint32_t levelThreads(uint32_t threads, uint64_t texels) {
    const uint32_t R = resolveThreads(threads);
    return (R > 1 && texels >= 65536) ? contextThreads(R) : 1;
}

void halve(const uint8_t* src, uint32_t W, uint32_t H, std::vector<uint8_t>& dst) {
    const uint32_t w = W >> 1 ? W >> 1 : 1;
    const uint32_t h = H >> 1 ? H >> 1 : 1;
    dst.resize(size_t(w) * h * 4);
    for (uint32_t y = 0; y < h; ++y) {
        // The clamp acts only when a side is 1, where both rows are row 0. An odd side loses its
        // last line instead: 5 rows give 2, made from rows 0 to 3.
        const uint32_t y0 = 2 * y < H - 1 ? 2 * y : H - 1;
        const uint32_t y1 = 2 * y + 1 < H - 1 ? 2 * y + 1 : H - 1;
        const uint8_t* r0 = src + size_t(y0) * W * 4;
        const uint8_t* r1 = src + size_t(y1) * W * 4;
        uint8_t* o = dst.data() + size_t(y) * w * 4;
        for (uint32_t x = 0; x < w; ++x) {
            const uint32_t x0 = (2 * x < W - 1 ? 2 * x : W - 1) * 4;
            const uint32_t x1 = (2 * x + 1 < W - 1 ? 2 * x + 1 : W - 1) * 4;
            // Adding 2 rounds to nearest with halves up: 10, 11, 11, 11 sum to 43, and 45 >> 2 is
            // 11. Four times 255 gives 1022 >> 2 = 255, so the result fits a byte.
            for (uint32_t c = 0; c < 4; ++c)
                o[x * 4 + c] = uint8_t((r0[x0 + c] + r0[x1 + c] + r1[x0 + c] + r1[x1 + c] + 2) >> 2);
        }
    }
}

std::shared_ptr<const TexSource> withMips(const TexSource& t, uint32_t threads) {
    if (!eligible(t)) return {};
    try {
        const uint32_t bw = t.blockWidth, bh = t.blockHeight;
        const uint32_t L = astc::levelZeroBytes(t);
        std::vector<uint8_t> prev, next;
        if (!astc::decodeBlocksLdr(t.data.data(), L, t.width, t.height, bw, bh, prev, 0)) return {};

        astcenc_config cfg;
        if (astcenc_config_init(ASTCENC_PRF_LDR, bw, bh, 1, ASTCENC_PRE_FAST, 0, &cfg) != ASTCENC_SUCCESS)
            return {};
        const uint32_t R = resolveThreads(threads);
        const uint32_t E = contextThreads(R);
        CtxPtr ctx = allocContext(cfg, E);
        if (!ctx) return {};

        const uint32_t count = astc::chainLevels(t.width, t.height);
        auto out = std::make_shared<TexSource>();
        out->width = t.width;
        out->height = t.height;
        out->blockWidth = bw;
        out->blockHeight = bh;
        out->hdr = 0;
        out->layers = 1;
        out->data.reserve(astc::chainBytes(t.width, t.height, bw, bh, count));
        out->data.assign(t.data.begin(), t.data.begin() + L);

        uint32_t W = t.width, H = t.height;
        for (uint32_t i = 1; i < count; ++i) {
            halve(prev.data(), W, H, next);
            const uint32_t w = W >> 1 ? W >> 1 : 1;
            const uint32_t h = H >> 1 ? H >> 1 : 1;
            const uint32_t S = astc::imageBytes(w, h, bw, bh);
            const size_t off = out->data.size();
            out->data.resize(off + S);
            astcenc_error err;
            if (R > 1 && uint64_t(w) * h > 65535) {
                err = encodeLevel(ctx.get(), next.data(), w, h, out->data.data() + off, S, E);
            } else {
                CtxPtr one = allocContext(cfg, 1);
                if (!one) return {};
                err = encodeLevel(one.get(), next.data(), w, h, out->data.data() + off, S, 1);
            }
            // astcenc needs this between images on one context; without it the next level would
            // not be compressed as a new image.
            astcenc_compress_reset(ctx.get());
            if (err != ASTCENC_SUCCESS) return {};
            // The new pixels become the next source, and the old buffer is reused as the target.
            prev.swap(next);
            W = w;
            H = h;
        }
        out->levels = count;
        return out;
    } catch (...) {
        return {};
    }
}

}  // namespace texmips
