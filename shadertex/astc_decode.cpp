/*
 * Turns ASTC blocks, or raw RGBA data recognised by its byte count, into RGBA8 or half-float
 * pixels. A decode checks its arguments, settles on a thread count, fetches a context from a
 * thread-local store and runs astc-encoder with it; HDR results land in a float buffer first and
 * are then converted to bytes or halves. The context is made for a fixed number of threads, so the
 * same count must go to decodeContext and runDecode. Contexts stay in the store between calls and
 * belong to the thread that made them.
 */
#include "astc_decode.h"

#include <astcenc.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

float g_lmExposure = 2.6f;

namespace astc {

namespace {

// Per-thread decoding contexts, freed when the thread ends.
struct Kept {
    // The key packed by decodeContext, then the context, which this list owns. A key is added only
    // after a search has missed it, so it occurs once.
    std::vector<std::pair<uint64_t, astcenc_context*>> list;
    Kept() = default;
    // A copy would hold the same pointers and free them a second time.
    Kept(const Kept&) = delete;
    Kept& operator=(const Kept&) = delete;
    ~Kept() {
        for (auto& e : list) astcenc_context_free(e.second);
    }
};

thread_local Kept kept;

// Thread counts are part of a context key (16 bits) and are kept within it.
constexpr uint32_t kMaxThreads = 0xFFFF;

// The size limit also keeps the callers' 32-bit products from wrapping: 16384 x 16384 is 2^28
// texels, and at 8 bytes a texel that is 2^31, which still fits.
bool commonChecks(const uint8_t* data, uint32_t w, uint32_t h, uint32_t bw, uint32_t bh) {
    if (!data) return false;
    if (w < 1 || w > 16384 || h < 1 || h > 16384) return false;
    return isFootprint(bw, bh);
}

// Partial blocks at the right and bottom edges count as whole ones: 100 x 50 texels in 8 x 8
// blocks give 13 * 7 = 91.
uint64_t blockCount(uint32_t w, uint32_t h, uint32_t bw, uint32_t bh) {
    return uint64_t((w + bw - 1) / bw) * ((h + bh - 1) / bh);
}

// Text that does not start with a number, zero and negative values all fall back to the global.
float exposure() {
    if (const char* v = std::getenv("QMB_LMEXP")) {
        char* end = nullptr;
        const double e = std::strtod(v, &end);
        if (end != v && e > 0) return float(e);
    }
    return g_lmExposure;
}

// Decodes with T threads on `ctx` (made for T threads). With T below 2 and `spawn` false
// the work runs on the calling thread.
astcenc_error runDecode(astcenc_context* ctx, const uint8_t* data, uint32_t len, uint32_t w,
                        uint32_t h, astcenc_type type, void* pixels, uint32_t T, bool spawn) {
    void* slices[1] = {pixels};
    astcenc_image img{w, h, 1, type, slices};
    const astcenc_swizzle swz{ASTCENC_SWZ_R, ASTCENC_SWZ_G, ASTCENC_SWZ_B, ASTCENC_SWZ_A};
    if (T < 2 && !spawn) return astcenc_decompress_image(ctx, data, len, &img, &swz, 0);
    // One slot per worker, so the results need no lock.
    std::vector<astcenc_error> codes(T, ASTCENC_SUCCESS);
    std::vector<std::thread> pool;
    bool started = true;
    try {
        pool.reserve(T);
        for (uint32_t i = 0; i < T; ++i)
            pool.emplace_back([&, i] { codes[i] = astcenc_decompress_image(ctx, data, len, &img, &swz, i); });
    } catch (...) {
        started = false;
    }
    // The workers use locals of this call by reference, and destroying a joinable thread
    // terminates the process. Those that did start are therefore joined even when a later one
    // could not be created.
    for (auto& t : pool) t.join();
    if (!started) return ASTCENC_ERR_OUT_OF_MEM;
    for (astcenc_error c : codes)
        if (c != ASTCENC_SUCCESS) return c;
    return ASTCENC_SUCCESS;
}

uint32_t clampThreads(uint32_t t) { return t > kMaxThreads ? kMaxThreads : t; }

}  // namespace

// An override without digits or below 1 is ignored and the hardware count decides. A value too
// large for long comes back from strtol as LONG_MAX and ends up at kMaxThreads.
uint32_t autoThreads(uint64_t blocks) {
    if (blocks <= 16383) return 1;
    if (const char* v = std::getenv("QMB_ASTC_THREADS")) {
        char* end = nullptr;
        errno = 0;
        const long n = std::strtol(v, &end, 10);
        if (end != v && n >= 1) return n > long(kMaxThreads) ? kMaxThreads : uint32_t(n);
    }
    uint32_t n = std::thread::hardware_concurrency();
    if (n > 16) n = 16;
    // hardware_concurrency may return 0 when the count is unknown.
    return n < 1 ? 1 : n;
}

astcenc_context* decodeContext(bool hdr, uint32_t bw, uint32_t bh, uint32_t threads) {
    // Bits 0-15 hold the threads, 16-31 bh, 32-47 bw and 48 the profile, so 4 threads, 8 x 8, HDR
    // gives 0x0001000800080004. Callers keep threads within 16 bits; a larger count would share a
    // key with a smaller one.
    const uint64_t key = uint64_t(threads & 0xFFFF) | uint64_t(bh) << 16 | uint64_t(bw) << 32 |
                         uint64_t(hdr ? 1 : 0) << 48;
    for (auto& e : kept.list) {
        if (e.first == key) {
            // A context remembers the progress of its last image, so it must be reset before
            // worker threads can share it for another.
            astcenc_decompress_reset(e.second);
            return e.second;
        }
    }
    astcenc_config cfg;
    if (astcenc_config_init(hdr ? ASTCENC_PRF_HDR : ASTCENC_PRF_LDR, bw, bh, 1, ASTCENC_PRE_MEDIUM,
                            ASTCENC_FLG_DECOMPRESS_ONLY, &cfg) != ASTCENC_SUCCESS)
        return nullptr;
    astcenc_context* ctx = nullptr;
    if (astcenc_context_alloc(&cfg, threads, &ctx) != ASTCENC_SUCCESS) return nullptr;
    try {
        kept.list.emplace_back(key, ctx);
    } catch (...) {
        // The list did not take the context, so nothing else would free it.
        astcenc_context_free(ctx);
        return nullptr;
    }
    return ctx;
}

// Rebiases the exponent by 127 - 15 = 112 and widens the mantissa by 13 bits: 0x3C00 has exponent
// 15, which becomes 127, giving 1.0.
float halfToFloat(uint16_t h) {
    const uint32_t sign = uint32_t(h & 0x8000) << 16;
    uint32_t exp = (h >> 10) & 0x1F;
    uint32_t mant = h & 0x3FF;
    uint32_t bits;
    if (exp == 0x1F) {
        bits = sign | 0x7F800000u | (mant << 13);
    } else if (exp != 0) {
        bits = sign | ((exp + 112) << 23) | (mant << 13);
    } else if (mant == 0) {
        bits = sign;
    } else {
        // Denormal: normalise into a float exponent.
        exp = 113;
        // Each shift towards the implicit leading bit costs one exponent step. The smallest half,
        // mantissa 1, shifts ten times and ends at exponent 103, which is 2^-24.
        while (!(mant & 0x400)) {
            mant <<= 1;
            --exp;
        }
        bits = sign | (exp << 23) | ((mant & 0x3FF) << 13);
    }
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

uint16_t floatToHalf(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    // NaN goes first because the comparison below is false for it.
    if (std::isnan(f)) return uint16_t(((b >> 16) & 0x8000) | 0x7E00);
    // Negative infinity is cleared here too, while -0.0 is not below zero and keeps its sign.
    if (f < 0) b = 0;
    const uint16_t sign = uint16_t((b >> 16) & 0x8000);
    const int fexp = int((b >> 23) & 0xFF);
    if (fexp == 0xFF) return uint16_t(sign | 0x7C00);
    // The half exponent: 1.0 has 127, so e is 15 and the result 0x3C00; 65536.0 has 143, so e is
    // 31 and the result is capped at 65504.
    const int e = fexp - 112;
    if (e >= 31) return uint16_t(sign | 0x7BFF);
    if (e <= 0) return sign;
    return uint16_t(sign | (e << 10) | ((b >> 13) & 0x3FF));
}

uint8_t hdrToByte(float v, bool alpha, float e) {
    if (v < 0) v = 0;
    if (!alpha) {
        const float x = e * v;
        // With exposure 2.6, v = 1 gives x = 2.6 and about 0.942, stored as 240; an alpha of 1
        // skips the curve and is stored as 255.
        v = x * (2.51f * x + 0.03f) / (x * (2.43f * x + 0.59f) + 0.14f);
    }
    if (!(v >= 0)) return 0;  // also NaN
    const float m = v < 1 ? v : 1;
    return uint8_t(m * 255.0f + 0.5f);
}

bool decodeBlocksLdr(const uint8_t* data, uint32_t bytes, uint32_t w, uint32_t h, uint32_t bw,
                     uint32_t bh, std::vector<uint8_t>& out, uint32_t threads) {
    if (!commonChecks(data, w, h, bw, bh)) return false;
    const uint32_t L = imageBytes(w, h, bw, bh);
    if (bytes < L) return false;
    // Clamped before use, so that the context, its key and the number of workers agree.
    const uint32_t T = clampThreads(threads ? threads : autoThreads(blockCount(w, h, bw, bh)));
    astcenc_context* ctx = decodeContext(false, bw, bh, T);
    if (!ctx) return false;
    try {
        out.resize(size_t(w) * h * 4);
        return runDecode(ctx, data, L, w, h, ASTCENC_TYPE_U8, out.data(), T, false) == ASTCENC_SUCCESS;
    } catch (...) {
        return false;
    }
}

bool decodeASTC(const uint8_t* data, uint32_t bytes, uint32_t w, uint32_t h, uint32_t bw,
                uint32_t bh, std::vector<uint8_t>& out, bool hdr, uint32_t threads) {
    if (!commonChecks(data, w, h, bw, bh)) return false;
    const uint32_t n = w * h;
    try {
        // The raw sizes are tested before any block decoding: for 64 x 64 texels, 32768 bytes are
        // halves and 16384 are RGBA8, whatever footprint was passed.
        if (bytes == 8 * n) {
            out.resize(size_t(n) * 4);
            for (size_t i = 0; i < size_t(n) * 4; ++i) {
                uint16_t v;
                // Copied out because `data` need not be aligned for 16-bit reads.
                std::memcpy(&v, data + 2 * i, 2);
                float f = halfToFloat(v);
                if (!(f > 0)) f = 0;  // also NaN
                if (f > 1) f = 1;
                out[i] = uint8_t(f * 255.0f + 0.5f);
            }
            return true;
        }
        if (bytes == 4 * n) {
            out.assign(data, data + size_t(n) * 4);
            return true;
        }
        if (!hdr) return decodeBlocksLdr(data, bytes, w, h, bw, bh, out, threads);

        const uint32_t L = imageBytes(w, h, bw, bh);
        if (bytes < L) return false;
        const uint32_t T = clampThreads(threads ? threads : autoThreads(blockCount(w, h, bw, bh)));
        astcenc_context* ctx = decodeContext(true, bw, bh, T);
        if (!ctx) return false;
        out.resize(size_t(n) * 4);
        std::vector<float> f(size_t(n) * 4, 0.0f);
        if (runDecode(ctx, data, L, w, h, ASTCENC_TYPE_F32, f.data(), T, false) != ASTCENC_SUCCESS)
            return false;
        // Read once, so one image has a single exposure throughout.
        const float e = exposure();
        for (size_t i = 0; i < f.size(); ++i) out[i] = hdrToByte(f[i], (i & 3) == 3, e);
        return true;
    } catch (...) {
        return false;
    }
}

bool decodeASTCHalf(const uint8_t* data, uint32_t bytes, uint32_t w, uint32_t h, uint32_t bw,
                    uint32_t bh, std::vector<uint16_t>& out) {
    if (!commonChecks(data, w, h, bw, bh)) return false;
    const uint32_t n = w * h;
    try {
        if (bytes == 8 * n) {
            out.resize(size_t(n) * 4);
            // Raw halves bypass floatToHalf, so negative values and denormals survive here.
            std::memcpy(out.data(), data, size_t(n) * 8);
            return true;
        }
        const uint32_t L = imageBytes(w, h, bw, bh);
        if (bytes < L) return false;
        const uint32_t T = autoThreads(blockCount(w, h, bw, bh));
        astcenc_context* ctx = decodeContext(true, bw, bh, T);
        if (!ctx) return false;
        std::vector<float> f(size_t(n) * 4, 0.0f);
        if (runDecode(ctx, data, L, w, h, ASTCENC_TYPE_F32, f.data(), T, true) != ASTCENC_SUCCESS)
            return false;
        // `out` is resized only after the decode has succeeded.
        out.resize(size_t(n) * 4);
        for (size_t i = 0; i < f.size(); ++i) out[i] = floatToHalf(f[i]);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace astc
