#include "import/asmh.h"

#include "import/fb_probe.h"

namespace {

constexpr size_t kMinManifest = 64;
constexpr uint64_t kFlatBufferStart = 16;  // the root offset is counted from here
constexpr uint32_t kMaxEntries = 10000;
constexpr uint64_t kEntryBytes = 36;
constexpr uint64_t kMinIngestionId = 1ull << 32;
constexpr uint32_t kMaxPath = 1024;

struct Entry {
    AssetKey key;
    std::string path;
};

// The path string at `pos`: 1 to kMaxPath bytes wholly inside the data, else empty.
std::string stringAt(const fbprobe::Data& d, uint64_t pos) {
    uint32_t len = 0;
    if (!d.u32(pos, len) || len == 0 || len > kMaxPath || !d.has(pos + 4, len)) return {};
    return std::string(reinterpret_cast<const char*>(d.d + pos + 4), len);
}

// The entry whose table the slot at `slot` points to, read at fixed positions.
bool entryAt(const fbprobe::Data& d, uint64_t slot, Entry& e) {
    uint32_t off = 0;
    if (!d.u32(slot, off)) return false;
    const uint64_t at = slot + off;
    if (!d.has(at, kEntryBytes)) return false;
    e.key.packageOrRemoteId = bytes::rd64(d.d + at + 4);
    e.key.ingestionId = bytes::rd64(d.d + at + 12);
    e.key.targetId = bytes::rd32(d.d + at + 20);
    const int32_t pathOff = int32_t(bytes::rd32(d.d + at + 32));
    if (e.key.ingestionId < kMinIngestionId || pathOff <= 0 || uint64_t(pathOff) > d.n)
        return false;
    e.path = stringAt(d, at + 32 + uint64_t(pathOff));
    return e.path.find('/') != std::string::npos;
}

}  // namespace

bool parseAsmh(const uint8_t* data, size_t size, AssetManifest& out) {
    if (!out.empty()) return true;
    if (size < kMinManifest || data[0] != 'A' || data[1] != 'S' || data[2] != 'M' || data[3] != 'H')
        return false;
    const fbprobe::Data d{data, size};
    fbprobe::Table root;
    if (!fbprobe::openTable(d, kFlatBufferStart + bytes::rd32(data + kFlatBufferStart), root))
        return false;
    // Probe the root's fields for the first vector whose first element reads as an entry.
    for (uint32_t k = 0; k < root.fieldCount() && out.empty(); ++k) {
        uint16_t entry = 0;
        if (!d.u16(root.vt + 4 + 2ull * k, entry)) break;
        uint32_t count = 0;
        uint64_t first = 0;
        Entry e;
        if (entry == 0 || !fbprobe::vectorAt(d, root.pos + entry, count, first) || count < 1 ||
            count > kMaxEntries || !entryAt(d, first, e))
            continue;
        for (uint32_t i = 0; i < count; ++i) {
            if (!entryAt(d, first + 4ull * i, e)) continue;
            out[e.key] = e.path;
            out[AssetKey{0, e.key.ingestionId, e.key.targetId}] = e.path;
        }
    }
    return !out.empty();
}
