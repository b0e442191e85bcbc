// The geometry entry shared by Clay model files and skins: stream name, a second string, u32
// list count (0), u32 submesh count and submeshes (base vertex, first index, index count,
// material, 8 bytes above version 1030, 8 more above 1032, 25 bytes), 28 bytes, positions
// (u32 length), attributes (u32 length, 20 bytes a vertex), 4 bytes, the index type string,
// indices (u32 length, u16 each), 2 bytes from version 1028. Hostile bytes; pure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "clay/loader_record.h"

namespace clayentry {

inline constexpr uint32_t kPlainStride = 12;    // x, y, z
inline constexpr uint32_t kSkinnedStride = 24;  // x, y, z, four half weights, four joint bytes
inline constexpr uint32_t kAttributeBytes = 20;

struct Submesh {
    uint32_t baseVertex = 0;
    uint32_t firstIndex = 0;
    uint32_t indexCount = 0;
    uint32_t material = 0;
};

struct Entry {
    std::string stream;
    uint32_t listCount = 0;
    uint32_t stride = kPlainStride;
    uint64_t positionsOffset = 0;
    uint64_t attributesOffset = 0;
    uint64_t indicesOffset = 0;
    uint64_t indicesEnd = 0;
    uint32_t vertexCount = 0;  // whole records in the position stream
    uint32_t attributeCount = 0;
    uint32_t indexCount = 0;
    uint8_t shortIndices = 0;  // the index type is "kUnsignedShort"
    std::vector<Submesh> submeshes;
};

// Reads one entry at `cur` into `e`, leaving `cur` just past it. Stops right after a list
// count that is not 0 (false, `e.listCount` set); otherwise returns `cur.ok` (false: the
// entry runs past the bytes). With `weighted`, a stream name holding "Skinned" means
// 24-byte position records, else they are 12 bytes.
bool read(OpaLoader::Cur& cur, uint32_t version, bool weighted, Entry& e);

}  // namespace clayentry
