/*
 * Reads KTX 1.1 header fields and decodes the first level to RGBA8. readHeader must succeed first,
 * because decodeLevelZero takes the level's offset, format and dimensions from that header and
 * picks a decoder by format.
 */
#include "ktx1.h"

#include <cstring>

#include "astc_decode.h"
#include "core/bytes.h"
#include "tex_footprints.h"

namespace ktx1 {

namespace {
constexpr int kFootprintCount = 14;
constexpr uint64_t kImageSizeBytes = 4;
}  // namespace

bool readHeader(const uint8_t* data, uint64_t size, Header& h) {
    // The size test comes before the comparison, so short data is never read; on failure `h` is
    // untouched.
    if (!data || size < kHeaderBytes || std::memcmp(data, kIdentifier, sizeof kIdentifier) != 0)
        return false;
    // Skips the 12-byte identifier and the 4-byte endianness word.
    const uint8_t* p = data + 16;
    h.glType = bytes::rd32(p);
    h.glTypeSize = bytes::rd32(p + 4);
    h.glFormat = bytes::rd32(p + 8);
    h.internalFormat = bytes::rd32(p + 12);
    h.baseInternalFormat = bytes::rd32(p + 16);
    h.width = bytes::rd32(p + 20);
    h.height = bytes::rd32(p + 24);
    h.depth = bytes::rd32(p + 28);
    h.arrayElements = bytes::rd32(p + 32);
    h.faces = bytes::rd32(p + 36);
    h.levels = bytes::rd32(p + 40);
    h.keyValueBytes = bytes::rd32(p + 44);
    return true;
}

// The result depends on kFootprints having the order of the format numbers: 0x93D4 gives 4, and
// 0x93BE, just past the linear range, gives -1.
int astcFootprint(uint32_t f) {
    if (f >= kAstcLinearFirst && f < kAstcLinearFirst + kFootprintCount)
        return int(f - kAstcLinearFirst);
    if (f >= kAstcSrgbFirst && f < kAstcSrgbFirst + kFootprintCount) return int(f - kAstcSrgbFirst);
    return -1;
}

bool decodeLevelZero(const uint8_t* data, uint64_t size, const Header& h,
                     std::vector<uint8_t>& rgba) {
    const uint64_t at = h.firstLevel();
    if (!data || size < at + kImageSizeBytes) return false;
    // Cannot wrap, thanks to the test above.
    const uint64_t left = size - at - kImageSizeBytes;
    const uint32_t imageSize = bytes::rd32(data + at);
    const uint32_t n = imageSize <= left ? imageSize : uint32_t(left < UINT32_MAX ? left : UINT32_MAX);
    const uint8_t* level = data + at + kImageSizeBytes;
    const int k = astcFootprint(h.internalFormat);
    // Only these formats may be recognised by byte count. ASTC must not be: one 16-byte block for
    // a 2 x 2 level would pass for RGBA8.
    if (k < 0)
        return astc::decodeASTC(level, n, h.width, h.height, kOtherBlockSide, kOtherBlockSide, rgba,
                                false, 0);
    const astc::Footprint fp = astc::kFootprints[k];
    return astc::decodeBlocksLdr(level, n, h.width, h.height, fp.w, fp.h, rgba, 0);
}

}  // namespace ktx1
