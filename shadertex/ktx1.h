// KTX 1.1 as the importers read it: the little-endian header fields, and the direct decode of
// a file's first level to RGBA8. Each reader walks its own levels; these two steps are shared.
//
// Pure functions over caller-owned bytes, which may be hostile; any thread, no lock taken,
// no exception leaves them.
#pragma once

#include <cstdint>
#include <vector>

namespace ktx1 {

inline constexpr uint8_t kIdentifier[12] = {0xAB, 0x4B, 0x54, 0x58, 0x20, 0x31,
                                            0x31, 0xBB, 0x0D, 0x0A, 0x1A, 0x0A};
// The header ends here; key/value data and then the levels follow.
inline constexpr uint64_t kHeaderBytes = 64;
// The first ASTC 2D internal formats, linear and sRGB; 14 footprints follow each.
inline constexpr uint32_t kAstcLinearFirst = 0x93B0;
inline constexpr uint32_t kAstcSrgbFirst = 0x93D0;
// The footprint other formats are handed to the ASTC decoder with.
inline constexpr uint32_t kOtherBlockSide = 8;

// The header fields after the identifier (the endianness word is not checked).
struct Header {
    uint32_t glType = 0;
    uint32_t glTypeSize = 0;
    uint32_t glFormat = 0;
    uint32_t internalFormat = 0;
    uint32_t baseInternalFormat = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t depth = 0;
    uint32_t arrayElements = 0;
    uint32_t faces = 0;
    uint32_t levels = 0;         // numberOfMipmapLevels as stored (0 means one level)
    uint32_t keyValueBytes = 0;  // bytesOfKeyValueData
    // Offset of level 0's u32 imageSize: 64 + keyValueBytes, never wrapping.
    uint64_t firstLevel() const { return kHeaderBytes + keyValueBytes; }
};

// Reads the header of the KTX 1.1 file at data[0, size): false when size is below 64 or the
// identifier does not match. `data` may be null when size is 0.
bool readHeader(const uint8_t* data, uint64_t size, Header& h);

// Index into astc::kFootprints of an ASTC 2D internal format (linear or sRGB), else -1.
int astcFootprint(uint32_t internalFormat);

// Decodes level 0 of the file (header `h` as readHeader gave it) at width x height to RGBA8.
// The byte count handed over is level 0's imageSize, or what remains of the file after it
// when the file is shorter. ASTC formats decode as blocks only (astc::decodeBlocksLdr);
// other formats go through astc::decodeASTC as 8 x 8 blocks, whose byte-count rule copies
// RGBA8 (4 bytes a texel) and converts RGBA half floats (8 bytes a texel). False when the
// file cannot hold level 0's imageSize or the decoder fails; `rgba` is then unspecified.
bool decodeLevelZero(const uint8_t* data, uint64_t size, const Header& h,
                     std::vector<uint8_t>& rgba);

}  // namespace ktx1
