/*
 * Reads the size, mip byte and data range of a texture record, then works out the ASTC footprint
 * by comparing the byte count with what each footprint would need. The guesses run in a fixed
 * order: a cube map, the two stored counts taken as level counts, the full chain, a single level,
 * and last a table keyed by the mip byte. `blockWidth` links them: 0 means undecided, and the
 * first guess that sets it stops the later ones.
 */
#include "import/rendtxtr.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "import/fb_probe.h"
#include "shadertex/astc_decode.h"
#include "shadertex/tex_footprints.h"

namespace {

using fbprobe::Data;
using fbprobe::Table;

// Covers the bytes read straight from `data`: the root position at 0 and the "TXTR" mark at 4.
constexpr size_t kMinRecord = 16;
constexpr uint32_t kMaxSide = 16384;
constexpr uint64_t kImpliedDataStart = 64;  // data without a field runs from here to the end
constexpr uint32_t kCubeFaces = 6;
constexpr uint64_t kMaxTrialDecodeBytes = 0x40000;
// The data size is held in 32 bits, so a longer chain could never equal it. `chain` turns such a
// length into 0, which cannot match either, as the data size is nonzero by then.
constexpr uint64_t kMaxChain = 0xFFFFFFFFu;

enum Field : uint32_t { kWidth = 3, kHeight = 4, kMips = 6, kFaceCount = 7, kData = 9 };

// Leaves `v` alone on false, so an absent face count stays at the 0 set by the caller.
bool scalar16(const Data& d, const Table& t, uint32_t k, uint32_t& v) {
    uint64_t pos = 0;
    uint16_t x = 0;
    if (!fbprobe::field(d, t, k, pos) || !d.u16(pos, x)) return false;
    v = x;
    return true;
}

// Size of n levels of a w x h texture in fw x fh blocks (n at most the full chain), or 0
// when it exceeds 32 bits.
uint64_t chain(const RendtxtrInfo& in, const astc::Footprint& f, uint32_t n) {
    const uint64_t s = astc::chainBytes(in.width, in.height, f.w, f.h, n);
    return s <= kMaxChain ? s : 0;
}

// Magenta is the ASTC error colour for a block that cannot be decoded, so one such texel rules a
// footprint out. Alpha is not compared.
bool showsErrorColour(const std::vector<uint8_t>& rgba) {
    for (size_t i = 0; i + 3 < rgba.size(); i += 4)
        if (rgba[i] == 255 && rgba[i + 1] == 0 && rgba[i + 2] == 255) return true;
    return false;
}

void settle(RendtxtrInfo& in, const astc::Footprint& f, uint32_t levels) {
    in.blockWidth = f.w;
    in.blockHeight = f.h;
    in.levels = levels;
}

// Settles the footprint among those whose n-level chain is exactly the data size; several
// candidates of a small texture are told apart by decoding.
void chainMatch(const uint8_t* data, size_t size, RendtxtrInfo& in, uint32_t n, uint32_t full) {
    if (in.blockWidth != 0 || n == 0 || n > full) return;
    std::vector<const astc::Footprint*> found;
    for (const astc::Footprint& f : astc::kFootprints)
        if (chain(in, f, n) == in.dataSize) found.push_back(&f);
    if (found.empty()) return;
    const astc::Footprint* pick = found[0];
    // Small textures are often ambiguous: 8x8 texels at one level take one 16-byte block with 8x8,
    // 10x10 or 12x12 blocks alike. The range is checked here because the caller checks it only at
    // its end. Larger data keeps the first match, which saves the decoding.
    if (found.size() > 1 && in.dataSize <= kMaxTrialDecodeBytes &&
        bytes::fits(size, in.dataOffset, in.dataSize)) {
        std::vector<uint8_t> rgba;
        for (const astc::Footprint* f : found) {
            if (astc::decodeASTC(data + in.dataOffset, in.dataSize, in.width, in.height, f->w, f->h,
                                 rgba, false, 0) &&
                !showsErrorColour(rgba)) {
                pick = f;
                break;
            }
        }
        if (pick != found[0] && std::getenv("OH_FOOTPRINT_LOG"))
            std::fprintf(stderr, "[footprint] %ux%u, %u mips, %u bytes: %ux%u blocks, not %ux%u\n",
                         in.width, in.height, n, in.dataSize, pick->w, pick->h, found[0]->w,
                         found[0]->h);
    }
    // When no candidate decodes without the error colour, `pick` is still the first match.
    settle(in, *pick, n);
}

// The footprint a mip count byte implies when no size matched.
astc::Footprint defaultFootprint(uint8_t mips) {
    switch (mips) {
        case 10:
        case 14:
        case 15:
        case 16: return {4, 4};
        case 12:
        case 17:
        case 18: return {6, 6};
        case 13:
        case 23:
        case 24: return {12, 12};
        case 21:
        case 22: return {10, 10};
        default: return {8, 8};
    }
}

}  // namespace

bool parseRendtxtrHeader(const uint8_t* data, size_t size, RendtxtrInfo& info) {
    if (size < kMinRecord || std::memcmp(data + 4, "TXTR", 4) != 0) return false;
    const Data d{data, size};
    Table root;
    // Zeroed first, so a record whose root table does not open leaves no stale size behind.
    info.width = info.height = 0;
    if (!fbprobe::openTable(d, bytes::rd32(data), root)) return false;
    uint32_t faceCount = 0;
    uint64_t pos = 0;
    info.levels = 1;
    info.storedMips = 0;
    if (fbprobe::field(d, root, kMips, pos)) d.u8(pos, info.storedMips);
    scalar16(d, root, kFaceCount, faceCount);
    if (!scalar16(d, root, kWidth, info.width) || !scalar16(d, root, kHeight, info.height) ||
        info.width == 0 || info.width > kMaxSide || info.height == 0 || info.height > kMaxSide)
        return false;

    uint32_t count = 0;
    uint64_t first = 0;
    if (fbprobe::vectorField(d, root, kData, count, first) && first <= UINT32_MAX) {
        info.dataOffset = uint32_t(first);
        // In a record of 1000 bytes, a vector of 900 starting at 200 is cut to 800.
        info.dataSize = uint32_t(std::min<uint64_t>(count, d.n - first));  // cut at the end
    }
    // Reached with an absent or empty vector. A nonzero size passed in by the caller would survive
    // an absent vector and skip this step, so callers start from 0.
    if (info.dataSize == 0) {
        if (size <= kImpliedDataStart) return false;
        info.dataOffset = uint32_t(kImpliedDataStart);
        info.dataSize = uint32_t(std::min<uint64_t>(size - kImpliedDataStart, UINT32_MAX));
    }

    info.blockWidth = 0;
    const uint32_t full = astc::chainLevels(info.width, info.height);
    const uint8_t mips = info.storedMips;
    // Goes first because a face count of 6 would otherwise be tried as six levels below. A 64x64
    // cube with 8x8 blocks and one level needs 6 * 1024 = 6144 bytes.
    if (mips > 0 && faceCount == kCubeFaces && mips <= full) {
        for (const astc::Footprint& f : astc::kFootprints) {
            const uint64_t c = chain(info, f, mips);
            if (c && kCubeFaces * c == info.dataSize) {
                settle(info, f, mips);
                info.faces = kCubeFaces;
                break;
            }
        }
    }
    // The face count field is tried as a level count before the mip byte; a count of 0 or above
    // the full chain is ignored.
    chainMatch(data, size, info, faceCount, full);
    chainMatch(data, size, info, mips, full);
    for (const astc::Footprint& f : astc::kFootprints) {
        if (info.blockWidth != 0) break;
        if (chain(info, f, full) == info.dataSize) settle(info, f, full);
    }
    for (const astc::Footprint& f : astc::kFootprints) {
        if (info.blockWidth != 0) break;
        if (chain(info, f, 1) == info.dataSize) settle(info, f, 1);
    }
    // No size matched: `levels` stays 1 and the footprint is only a guess from the mip byte.
    if (info.blockWidth == 0) {
        const astc::Footprint f = defaultFootprint(mips);
        info.blockWidth = f.w;
        info.blockHeight = f.h;
    }
    return bytes::fits(size, info.dataOffset, info.dataSize) &&
           astc::isFootprint(info.blockWidth, info.blockHeight);
}
