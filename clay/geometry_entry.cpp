// The geometry entry of Clay model files and skins (layout in geometry_entry.h).
#include "clay/geometry_entry.h"

#include <algorithm>

namespace {

constexpr uint32_t kSubmeshTail = 25;
constexpr uint32_t kSubmeshTailStep = 8;
constexpr uint32_t kTailVersion1 = 1030;  // above it 8 more submesh bytes
constexpr uint32_t kTailVersion2 = 1032;  // above it 8 more again
constexpr uint32_t kSubmeshWords = 16;
constexpr uint32_t kEntryGap = 28;
constexpr uint32_t kAttributeGap = 4;
constexpr uint32_t kIndexTail = 2;
constexpr uint32_t kIndexTailVersion = 1028;
constexpr char kShortIndices[] = "kUnsignedShort";
constexpr char kSkinnedStream[] = "Skinned";

}  // namespace

namespace clayentry {

// The cursor's `ok` stays cleared after a failure, so the reads run on without a check each and
// the last line reports them together. Submeshes are appended to whatever `e` already holds.
bool read(OpaLoader::Cur& cur, uint32_t version, bool weighted, Entry& e) {
    e.stream = cur.str();
    e.stride = weighted && e.stream.find(kSkinnedStream) != std::string::npos ? kSkinnedStride
                                                                              : kPlainStride;
    cur.str();
    e.listCount = cur.u32();
    if (e.listCount != 0) return false;
    const uint32_t subCount = cur.u32();
    // Bytes after a submesh's four words: 25 up to version 1030, 33 for 1031 and 1032, 41 from
    // 1033.
    const uint64_t tail = kSubmeshTail + (version > kTailVersion1 ? kSubmeshTailStep : 0) +
                          (version > kTailVersion2 ? kSubmeshTailStep : 0);
    const uint64_t left = cur.size - std::min(cur.pos, cur.size);
    // The count comes from the file, so the reservation is capped by what the remaining bytes can
    // hold: 1000 bytes at version 1033 allow 1000 / 57 = 17 submeshes.
    e.submeshes.reserve(std::min<uint64_t>(subCount, left / (kSubmeshWords + tail)));
    for (uint32_t s = 0; s < subCount && cur.ok; ++s) {
        Submesh sm;
        sm.baseVertex = cur.u32();
        sm.firstIndex = cur.u32();
        sm.indexCount = cur.u32();
        sm.material = cur.u32();
        cur.skip(tail);
        // A submesh cut short by the end of the bytes is not kept.
        if (cur.ok) e.submeshes.push_back(sm);
    }
    cur.skip(kEntryGap);
    const uint32_t posLen = cur.u32();
    e.positionsOffset = cur.pos;
    cur.skip(posLen);
    // Rounds down: 100 bytes at stride 24 give 4 vertices.
    e.vertexCount = posLen / e.stride;
    const uint32_t attrLen = cur.u32();
    e.attributesOffset = cur.pos;
    cur.skip(attrLen);
    e.attributeCount = attrLen / kAttributeBytes;
    cur.skip(kAttributeGap);
    e.shortIndices = cur.str() == kShortIndices;
    const uint32_t idxLen = cur.u32();
    e.indicesOffset = cur.pos;
    cur.skip(idxLen);
    // Taken before the version-dependent tail, so it bounds the index data alone.
    e.indicesEnd = cur.pos;
    e.indexCount = idxLen / 2;
    if (version >= kIndexTailVersion) cur.skip(kIndexTail);
    return cur.ok;
}

}  // namespace clayentry
