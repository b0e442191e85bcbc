// One hostile input through each reader of outside bytes in shadertex/, with the checks
// of what the reader promises. Shared by the libFuzzer targets (tests/fuzz/*_fuzz.cpp) and
// the regression suite (tests/fuzz_regress_test.cpp), so that a kept input is replayed
// exactly as the fuzzer ran it.
//
// Each function takes `size` readable bytes at `data` (may be null when size is 0) and
// returns kBroken when the reader broke a promise, kRefused when it gave its ordinary
// failure, kAccepted when it read the input. Memory faults are left to the sanitizers.
// Any thread (the readers are thread-safe); no exception leaves them.
#pragma once

#include <cstdint>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "shadertex/astc_decode.h"
#include "shadertex/ktx_cube.h"
#include "shadertex/spv_fold.h"
#include "shadertex/spv_reflect.h"
#include "shadertex/tex_footprints.h"
#include "shadertex/texcache.h"
#include "testing/fuzz_check.h"

namespace fuzzcheck {

// The texture mip cache reader over one cache file image (texcache::fromBytes, which
// shares every check with texcache::load). The texture looked up is taken from the image's
// own header, so well-formed images reach the data copy; the reserved field at offset 28,
// which the reader never looks at, nudges it so that mismatching headers are reached too
// (bits 0-7 and 8-15 flip width and height bits, 16 swaps the footprint, 17 sets HDR, 18
// two levels, 19 six layers).
inline Outcome texcacheImage(const uint8_t* data, size_t size) {
    TexSource t;
    t.levels = 1;
    t.width = t.height = 512;
    t.blockWidth = t.blockHeight = 8;
    if (size >= 40) {
        const uint32_t r = bytes::rd32(data + 28);
        t.width = bytes::rd32(data + 8) ^ (r & 0xFF);
        t.height = bytes::rd32(data + 12) ^ ((r >> 8) & 0xFF);
        t.blockWidth = bytes::rd32(data + 16);
        t.blockHeight = bytes::rd32(data + 20);
        if (r & 0x10000) std::swap(t.blockWidth, t.blockHeight);
        if (r & 0x20000) t.hdr = 1;
        if (r & 0x40000) t.levels = 2;
        if (r & 0x80000) t.layers = 6;
    }
    // A base level of L bytes when the size and footprint allow one (eligibility itself is
    // the reader's to check). Larger bases are not built for one input: an image of at most
    // -max_len bytes cannot hold their chain anyway.
    if (astc::isFootprint(t.blockWidth, t.blockHeight) && t.width <= 16384 && t.height <= 16384) {
        const uint64_t L = astc::levelZeroBytes(t);
        if (L > (2u << 20)) return kRefused;
        t.data.assign(L, 0);
    }
    auto got = texcache::fromBytes(t, data, size);
    if (!got) return kRefused;
    // A hit is exactly the image's data with the texture's own description.
    if (size < 40 || got->data.size() != size - 40 ||
        std::memcmp(got->data.data(), data + 40, got->data.size()) != 0 || got->width != t.width ||
        got->height != t.height || got->levels != astc::chainLevels(t.width, t.height) ||
        got->layers != 1)
        return kBroken;
    return kAccepted;
}

// The ASTC decoding entries (astc::decodeASTC, astc::decodeASTCHalf) over hostile block
// data. The input is laid out as an .astc file, so real files serve as seeds: 16 header
// bytes, then the data handed to the decoder. Bytes 0-3 XOR the .astc magic (13 AB A1 5C)
// are control bits, all 0 for a real file: bit 0 HDR, bit 1 the half-float decoder, bits
// 2-3 the caller's thread count (0 = automatic). Bytes 4 and 5 are the footprint, 7-9 and
// 10-12 the width and height (24 bits each); bytes 6 and 13-15 (depth) are not used.
// Accepted sizes are kept small (2^18 texels; with automatic threads at most 16383 blocks,
// so one input stays on one thread) to keep one input well under the time limit.
inline Outcome astcImage(const uint8_t* data, size_t size) {
    if (size < 16) return kRefused;
    const uint8_t magic[4] = {0x13, 0xAB, 0xA1, 0x5C};
    const uint32_t ctl = bytes::rd32(data) ^ bytes::rd32(magic);
    const bool hdr = ctl & 1;
    const bool half = ctl & 2;
    const uint32_t threads = (ctl >> 2) & 3;
    const uint32_t bw = data[4], bh = data[5];
    const uint32_t w = bytes::rd32(data + 6) >> 8;
    const uint32_t h = bytes::rd32(data + 9) >> 8;
    const bool sizeOk = w >= 1 && w <= 16384 && h >= 1 && h <= 16384;
    if (sizeOk) {
        if (uint64_t(w) * h > (1u << 18)) return kRefused;
        if (bw && bh) {
            const uint64_t blocks = uint64_t((w + bw - 1) / bw) * ((h + bh - 1) / bh);
            if ((half || threads == 0) && blocks > 16383) return kRefused;
        }
    }
    const uint8_t* blocks = data + 16;
    const uint32_t bytes = uint32_t(size - 16);
    const uint64_t n = uint64_t(w) * h;
    bool ok;
    size_t got;
    if (half) {
        std::vector<uint16_t> out;
        ok = astc::decodeASTCHalf(blocks, bytes, w, h, bw, bh, out);
        got = out.size();
    } else {
        std::vector<uint8_t> out;
        ok = astc::decodeASTC(blocks, bytes, w, h, bw, bh, out, hdr, threads);
        got = out.size();
    }
    if (!ok) return kRefused;
    return sizeOk && astc::isFootprint(bw, bh) && got == n * 4 ? kAccepted : kBroken;
}

// The KTX1 cube reader (ibl::decodeCubemap) over hostile bytes, a KTX image anywhere in
// them. A refusal must leave the cube unchanged.
inline Outcome ktxCube(const uint8_t* data, size_t size) {
    ibl::Cubemap c;
    c.size = 0xC0FFEE;
    c.faces[0].assign(1, 42.0f);
    if (!ibl::decodeCubemap(size ? data : nullptr, size, c))
        return c.size == 0xC0FFEE && c.faces[0].size() == 1 ? kRefused : kBroken;
    const uint64_t texels = uint64_t(c.size) * c.size;
    if (c.size == 0 || c.size > size || texels * 6 * 8 > size) return kBroken;
    for (const auto& f : c.faces)
        if (f.size() != texels * 3) return kBroken;
    return kAccepted;
}

// SPIR-V reflection (spv::reflect) over a hostile module: the input's whole words in the
// machine's byte order (a .spv file as it lies on disk).
inline Outcome spvReflect(const uint8_t* data, size_t size) {
    std::vector<uint32_t> words(size / 4);
    if (!words.empty()) std::memcpy(words.data(), data, words.size() * 4);
    spv::Module m;
    return spv::reflect(words, m) ? kAccepted : kRefused;
}

// SPIR-V constant folding (spvspec::specialize) over a hostile module and hostile block
// bytes served by the fetch callback. Two input forms:
// - starting with the SPIR-V magic: the whole input is the module (a .spv file as it lies
//   on disk); every block is 4096 zero bytes, floats mode 2, no limit, all constant;
// - otherwise an 8-byte header: byte 0 the floats mode and byte 1 the limit (both signed),
//   byte 2 flags (bit 0: a constRange test that refuses ranges touching a byte 0xCC; bit 1:
//   blocks of odd binding cannot be fetched), byte 3 unused, bytes 4-7 the block length
//   (cut to what follows); then the block bytes, served for every (set, binding); then the
//   module's whole words.
// Checks what folding promises: fetch runs at most once per (set, binding), constRange is
// asked only about bytes of the block, the limit holds, nothing folded means the module
// comes back unchanged, and a folded module still scans with a grown bound. Accepted means
// something was folded.
inline Outcome spvSpec(const uint8_t* data, size_t size) {
    static const uint8_t zeros[4096] = {};
    int32_t mode = 2, limit = -1;
    uint8_t flags = 0;
    const uint8_t* block = zeros;
    uint32_t blockLen = sizeof zeros;
    const uint8_t* mod = data;
    size_t modLen = size;
    if (size < 4 || bytes::rd32(data) != 0x07230203u) {
        if (size < 8) return kRefused;
        mode = int8_t(data[0]);
        limit = int8_t(data[1]);
        flags = data[2];
        const uint64_t want = bytes::rd32(data + 4);
        blockLen = uint32_t(want < size - 8 ? want : size - 8);
        block = data + 8;
        mod = block + blockLen;
        modLen = size - 8 - blockLen;
    }
    std::vector<uint32_t> words(modLen / 4);
    if (!words.empty()) std::memcpy(words.data(), mod, words.size() * 4);

    bool broken = false;
    std::set<std::pair<uint32_t, uint32_t>> asked;
    auto constRange = [block, blockLen, &broken](uint32_t off, uint32_t n) {
        if (uint64_t(off) + n > blockLen) {
            broken = true;
            return false;
        }
        return std::memchr(block + off, 0xCC, n) == nullptr;
    };
    auto fetch = [&](uint32_t set, uint32_t binding, spvspec::BlockBytes& out) {
        if (!asked.insert({set, binding}).second) broken = true;
        if ((flags & 2) && (binding & 1)) return false;
        out.data = block;
        out.size = blockLen;
        if (flags & 1) out.constRange = constRange;
        return true;
    };
    uint32_t folded = 12345;
    const std::vector<uint32_t> out = spvspec::specialize(words, fetch, &folded, limit, mode);
    if (broken || (limit >= 0 && folded > uint32_t(limit))) return kBroken;
    if (folded == 0) return out == words ? kRefused : kBroken;
    spvspec::detail::Module m;
    if (out.size() < 5 || words.size() < 5 || out[3] <= words[3] || !spvspec::detail::scan(out, m))
        return kBroken;
    return kAccepted;
}

}  // namespace fuzzcheck
