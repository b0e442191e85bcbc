/*
 * Reads a MATL record in two layers: FlatBuffers tables where they hold up, fixed offsets and a
 * byte scan where they do not. parseMatlmatl takes the shader key first, then the constant block,
 * because the parameter tables are checked against that block's size. Bindings come next and
 * decide at the end whether texture ids are copied from them or searched for in the raw bytes. The
 * helpers share the bounds-checked Data view and write straight into the caller's result, so a
 * part that fails its checks leaves its member as it was.
 */
#include "import/matl.h"

#include <cstring>
#include <utility>

#include "import/fb_probe.h"

namespace {

using fbprobe::Data;
using fbprobe::Table;

// The smallest size at which the fixed shader key can be read without a further check: offset 48
// plus 20 key bytes.
constexpr size_t kMinRecord = 68;
constexpr size_t kTemplateBytes = 48;
constexpr uint64_t kFixedShaderKey = 48;
constexpr uint64_t kFixedBlockLength = 76;
// The fallback block sits right behind its own length, a u32 at 76 followed by the data at 80.
constexpr uint64_t kFixedBlock = 80;
constexpr uint32_t kMaxFixedBlock = 1024;
constexpr uint32_t kMinBlock = 4;
constexpr uint32_t kMaxBlock = 4096;
constexpr uint32_t kMaxTables = 256;
constexpr uint32_t kMaxScannedFields = 8;
constexpr uint32_t kMinSamplerHash = 0x10000;
constexpr uint64_t kMinIngestionId = 1ull << 32;
constexpr uint64_t kKeyScanStart = 72;
constexpr uint64_t kAssetKeyBytes = 20;
constexpr uint64_t kBindingKeyBytes = 16;

// Field numbers of the root table. In a FlatBuffers vtable the slot of field k lies at byte 4 +
// 2k, which gives the vtable sizes tested in parseMatlmatl.
enum Field : uint32_t { kParams = 3, kConstants = 5, kShader = 7, kBindings = 8 };

// Compared as a whole and reported through two flags; the parsing below takes the same path
// whether or not a template matches.
const uint8_t kTemplateA[kTemplateBytes] = {
    0x1c, 0x00, 0x00, 0x00, 0x4d, 0x41, 0x54, 0x4c, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x30, 0x00,
    0x00, 0x00, 0x14, 0x00, 0x10, 0x00, 0x0c, 0x00, 0x08, 0x00, 0x04, 0x00, 0x10, 0x00, 0x00, 0x00,
    0x2c, 0x00, 0x00, 0x00, 0x3c, 0x00, 0x00, 0x00, 0x68, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,
};
const uint8_t kTemplateB[kTemplateBytes] = {
    0x20, 0x00, 0x00, 0x00, 0x4d, 0x41, 0x54, 0x4c, 0x00, 0x00, 0x16, 0x00, 0x2c, 0x00, 0x2a, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x0c, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x10, 0x00, 0x08, 0x00,
    0x16, 0x00, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00, 0x38, 0x00, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00,
};

// A u32 scalar field; 0 when absent or beyond the data.
uint32_t scalar32(const Data& d, const Table& t, uint32_t k) {
    uint64_t pos = 0;
    uint32_t v = 0;
    if (fbprobe::field(d, t, k, pos)) d.u32(pos, v);
    return v;
}

// Does no bounds check: the caller must know that 20 bytes from `at` lie inside the data. Two u64
// come first, then the u32 target id at byte 16.
AssetKey keyAt(const Data& d, uint64_t at) {
    return {bytes::rd64(d.d + at), bytes::rd64(d.d + at + 8), bytes::rd32(d.d + at + 16)};
}

// A vector field of 1 to 256 tables whose slots lie inside the data.
bool tableVector(const Data& d, const Table& t, uint32_t k, uint32_t& count, uint64_t& first) {
    return fbprobe::vectorField(d, t, k, count, first) && count >= 1 && count <= kMaxTables &&
           d.has(first, 4ull * count);
}

// The parameter tables of a vector; false when any element is not a valid parameter of the
// constant block, or (when `exact`) their sizes do not add up to the whole block.
bool readParams(const Data& d, uint64_t first, uint32_t count, uint64_t blockSize, bool exact,
                std::vector<ConstParam>& out) {
    // Collected locally so that a vector failing halfway leaves `out` empty, and the field loop in
    // parseMatlmatl can still try the next vector.
    std::vector<ConstParam> params;
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        Table e;
        if (!fbprobe::element(d, first, i, e)) return false;
        const ConstParam p{scalar32(d, e, 0), scalar32(d, e, 1), scalar32(d, e, 2)};
        // The sum is taken in 64 bits, since an offset of 0xFFFFFFFC plus 8 would wrap to 4 in 32
        // bits and pass. In a 64-byte block, offset 60 with size 16 ends at 76 and fails the whole
        // vector.
        if ((p.size != 4 && p.size != 8 && p.size != 12 && p.size != 16) ||
            uint64_t(p.offset) + p.size > blockSize)
            return false;
        total += p.size;
        params.push_back(p);
    }
    // With `exact`, a 32-byte block accepts sizes 16 + 12 + 4 but not 16 + 12, so a vector of some
    // other kind is unlikely to pass as parameters.
    if (params.empty() || (exact && total != blockSize)) return false;
    out = std::move(params);
    return true;
}

// Bad elements are skipped one by one, unlike in readParams, so a broken binding does not cost the
// others. Listing order is kept, and the last one later supplies the main texture key.
void readBindings(const Data& d, const Table& root, MatlmatlInfo& out) {
    uint32_t count = 0;
    uint64_t first = 0;
    if (!tableVector(d, root, kBindings, count, first)) return;
    for (uint32_t i = 0; i < count; ++i) {
        Table e;
        uint64_t key = 0;
        if (!fbprobe::element(d, first, i, e) || !fbprobe::field(d, e, 0, key) ||
            !d.has(key, kBindingKeyBytes))
            continue;
        // The id is the second u64 of the key; values below 2^32 are not taken as ids.
        const uint64_t id = bytes::rd64(d.d + key + 8);
        if (id >= kMinIngestionId) out.textures.push_back({int32_t(scalar32(d, e, 1)), id});
    }
}

// Appends every field above 0xFFFF of the small tables of a vector to samplerHashes.
void scanHashes(const Data& d, uint64_t first, uint32_t count, MatlmatlInfo& out) {
    for (uint32_t i = 0; i < count; ++i) {
        Table e;
        if (!fbprobe::element(d, first, i, e)) continue;
        const uint32_t n = e.fieldCount();
        // More than eight fields means this is not one of the small tables looked for, so none of
        // its values are collected.
        if (n < 1 || n > kMaxScannedFields) continue;
        for (uint32_t k = 0; k < n; ++k) {
            uint64_t pos = 0;
            uint32_t v = 0;
            if (fbprobe::field(d, e, k, pos) && d.u32(pos, v) && v >= kMinSamplerHash)
                out.samplerHashes.push_back(v);
        }
    }
}

}  // namespace

bool parseMatlmatl(const uint8_t* data, size_t size, MatlmatlInfo& out) {
    if (size < kMinRecord || std::memcmp(data + 4, "MATL", 4) != 0) return false;
    const Data d{data, size};
    // The minimum size of 68 checked above covers the 48 bytes compared here.
    out.templateA = std::memcmp(data, kTemplateA, kTemplateBytes) == 0;
    out.templateB = std::memcmp(data, kTemplateB, kTemplateBytes) == 0;

    Table root;
    const bool hasRoot = fbprobe::openTable(d, bytes::rd32(data), root);
    uint64_t pos = 0;
    // A vtable of 20 bytes is the 4-byte header plus slots 0 to 7, so it reaches kShader. The
    // target id must match too; otherwise the key is read from offset 48, whatever target it
    // carries there.
    if (hasRoot && root.vtSize >= 20 && fbprobe::field(d, root, kShader, pos) &&
        d.has(pos, kAssetKeyBytes) && bytes::rd32(data + pos + 16) == kMatlShaderTarget)
        out.shaderKey = keyAt(d, pos);
    else
        out.shaderKey = keyAt(d, kFixedShaderKey);

    uint32_t count = 0, len = 0;
    uint64_t first = 0;
    // The same reckoning for field 5: 4 + 2 * 6 = 16 bytes. A vector that is missing, out of range
    // or not wholly inside the data falls through to the fixed block, which has the tighter limit
    // of 1024 bytes.
    if (hasRoot && root.vtSize >= 16 && fbprobe::vectorField(d, root, kConstants, count, first) &&
        count >= kMinBlock && count <= kMaxBlock && d.has(first, count))
        out.constants.assign(data + first, data + first + count);
    else if (d.u32(kFixedBlockLength, len) && len >= kMinBlock && len <= kMaxFixedBlock &&
             d.has(kFixedBlock, len))
        out.constants.assign(data + kFixedBlock, data + kFixedBlock + len);

    if (hasRoot) {
        readBindings(d, root, out);
        // The expected field is trusted without an exact size match, so a block with unnamed gaps
        // still gets its parameters.
        if (!out.constants.empty() && tableVector(d, root, kParams, count, first))
            readParams(d, first, count, out.constants.size(), false, out.params);
        // Tries the root's fields in turn. While no parameters are known, a vector that covers the
        // block exactly becomes the list and is not scanned; other table vectors are searched for
        // hashes.
        for (uint32_t k = 0; k < root.fieldCount(); ++k) {
            if (!tableVector(d, root, k, count, first)) continue;
            if (!out.constants.empty() && out.params.empty() &&
                readParams(d, first, count, out.constants.size(), true, out.params))
                continue;
            scanHashes(d, first, count, out);
        }
    }

    if (!out.textures.empty()) {
        for (const MatlmatlInfo::Texture& t : out.textures) out.textureIds.push_back(t.ingestionId);
    } else {
        // Inline texture keys: the target id with its ingestion id just before it.
        for (uint64_t at = kKeyScanStart; d.has(at, 12); at += 4) {
            if (bytes::rd32(data + at) != kMatlTextureTarget) continue;
            const uint64_t id = bytes::rd64(data + at - 8);
            if (id >= kMinIngestionId) out.textureIds.push_back(id);
        }
    }
    if (!out.textureIds.empty())
        out.mainTextureKey = {0, out.textureIds.back(), kMatlTextureTarget};
    return true;
}
