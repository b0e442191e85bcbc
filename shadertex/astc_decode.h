// CPU decoding of ASTC texture data (astc-encoder underneath).
//
// Both decoders may be called from any thread at the same time: each thread keeps its own
// decoding contexts, so no lock is taken. Data is trusted only to be `bytes` long; its
// contents may be hostile (bad blocks decode to astc-encoder's error colour). No exception
// leaves these functions.
#pragma once

#include <cstdint>
#include <vector>

#include "tex_footprints.h"

struct astcenc_context;

// Exposure of the HDR-to-8-bit curve of astc::decodeASTC; 2.6, never written.
extern float g_lmExposure;

namespace astc {

// Decodes a w x h image of ASTC blocks to RGBA8 (rows from the top, no padding), with two
// raw cases decided by byte count alone: 8 * w * h bytes are taken as RGBA half floats
// (clamped to [0, 1] and scaled to bytes), 4 * w * h bytes are copied as RGBA8. Otherwise
// the first L = level-0 size bytes are decoded (a stored mip chain after them is ignored).
// HDR blocks (hdr true) are decoded to floats and mapped through the exposure curve
// (exposure from QMB_LMEXP when above 0, else g_lmExposure). threads 0 chooses: 1 up to
// 16383 blocks, else QMB_ASTC_THREADS (>= 1) or the hardware count limited to 16.
// `data` must hold `bytes` readable bytes; null fails. w, h in 1..16384 and a footprint of
// kFootprints are required. `out` is resized; its contents are unspecified on false.
bool decodeASTC(const uint8_t* data, uint32_t bytes, uint32_t w, uint32_t h, uint32_t bw,
                uint32_t bh, std::vector<uint8_t>& out, bool hdr, uint32_t threads);

// Decodes to RGBA half floats with the HDR profile (values below 0 become +0, no denormals,
// overflow to 65504, see floatToHalf). 8 * w * h bytes are copied as raw halves. Same
// checks and automatic thread count as decodeASTC; worker threads are always started.
bool decodeASTCHalf(const uint8_t* data, uint32_t bytes, uint32_t w, uint32_t h, uint32_t bw,
                    uint32_t bh, std::vector<uint16_t>& out);

// The calling thread's decompression context for (hdr, bw, bh, threads), created on first
// use (quality 60, decompress-only) and reset before each later use; it lives until the
// thread ends. Null when astc-encoder refuses the configuration or the allocation. The
// context must only be used by the calling thread and the workers of one decode it runs.
astcenc_context* decodeContext(bool hdr, uint32_t bw, uint32_t bh, uint32_t threads);

// Threads an automatic decode uses for an image of `blocks` blocks (rule above). Reads
// QMB_ASTC_THREADS on every call.
uint32_t autoThreads(uint64_t blocks);

// Decodes the first imageBytes(w, h, bw, bh) bytes of `data` as LDR ASTC to RGBA8 without
// the raw cases; threads 0 chooses as above. Same checks and contract as decodeASTC; `bytes`
// below L fails.
bool decodeBlocksLdr(const uint8_t* data, uint32_t bytes, uint32_t w, uint32_t h, uint32_t bw,
                     uint32_t bh, std::vector<uint8_t>& out, uint32_t threads);

// Exact IEEE half to float (denormals, infinities and NaNs included).
float halfToFloat(uint16_t h);

// Float to half as decodeASTCHalf stores it: below 0 becomes +0; infinity 0x7C00 and NaN
// 0x7E00 with their sign; the mantissa is truncated; exponents that overflow give 0x7BFF
// and those that underflow give a signed zero.
uint16_t floatToHalf(float f);

// One decoded HDR value to a byte: v below 0 is 0; colour channels (alpha false) go
// through the curve x(2.51x + 0.03) / (x(2.43x + 0.59) + 0.14) with x = exposure * v;
// then trunc(min(v, 1) * 255 + 0.5).
uint8_t hdrToByte(float v, bool alpha, float exposure);

}  // namespace astc
