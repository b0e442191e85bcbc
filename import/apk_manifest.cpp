#include "import/apk_manifest.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string_view>

#include "core/bytes.h"

namespace {

constexpr uint16_t kDocumentChunk = 3;
constexpr uint16_t kStringPoolChunk = 1;
constexpr uint16_t kStartElementChunk = 0x0102;
constexpr size_t kLeastManifest = 16;
constexpr size_t kPoolBase = 8;         // the string pool chunk starts here
constexpr size_t kOffsetsAt = 36;       // the string offsets follow the pool header
constexpr size_t kLeastChunkLeft = 36;  // a start element's fields need this much
constexpr uint32_t kLeastChunkSize = 8;
constexpr uint32_t kUtf8Flag = 1u << 8;
constexpr uint32_t kNoString = 0xFFFFFFFFu;
constexpr uint8_t kTypeString = 3;
constexpr size_t kUnlimited = SIZE_MAX;
// Attribute names are compared against these; a longer name is read no further.
constexpr std::string_view kPackage = "package";
constexpr std::string_view kVersionName = "versionName";
constexpr std::string_view kManifest = "manifest";

// The compiled XML as read: every multi-byte field reads as 0 unless it lies inside.
struct Xml {
    const uint8_t* data = nullptr;
    size_t size = 0;
    uint32_t count = 0;
    uint64_t stringsAt = 0;
    bool utf8 = false;

    uint32_t u32(uint64_t at) const {
        return at <= size && size - at >= 4 ? bytes::rd32(data + at) : 0;
    }
    uint16_t u16(uint64_t at) const {
        return at <= size && size - at >= 2 ? bytes::rd16(data + at) : 0;
    }
    uint8_t u8(uint64_t at) const { return at < size ? data[at] : 0; }

    // String `index` of the pool, of at most `limit` characters (the rest is not read).
    std::string string(uint32_t index, size_t limit = kUnlimited) const {
        std::string out;
        if (index >= count) return out;
        uint64_t at = stringsAt + u32(kOffsetsAt + uint64_t(index) * 4);
        if (at >= size) return out;
        if (utf8) {
            at += (data[at] & 0x80) ? 2 : 1;  // the character count, not used
            if (at >= size) return out;
            uint64_t length = data[at++];
            if (length & 0x80) {
                if (at >= size) return out;
                length = (length & 0x7F) * 256 + data[at++];
            }
            if (length > size - std::min<uint64_t>(at, size)) return out;  // runs past the end
            out.assign(reinterpret_cast<const char*>(data + at),
                       size_t(std::min<uint64_t>(length, limit)));
            return out;
        }
        if (!bytes::fits(size, size_t(at), 2)) return out;
        uint64_t units = bytes::rd16(data + at);
        at += 2;
        if (units & 0x8000) {
            if (!bytes::fits(size, size_t(at), 2)) return out;
            units = (units & 0x7FFF) * 65536 + bytes::rd16(data + at);
            at += 2;
        }
        // A UTF-16 string stops at the end of the data.
        const uint64_t room = (size - std::min<uint64_t>(at, size)) / 2;
        const uint64_t n = std::min<uint64_t>({units, room, uint64_t(limit)});
        out.reserve(size_t(n));
        for (uint64_t i = 0; i < n; ++i) {
            const uint16_t unit = bytes::rd16(data + at + 2 * i);
            out.push_back(unit < 128 ? char(unit) : '?');
        }
        return out;
    }
};

// One attribute's value fields, kept so that only the last of each name is resolved.
struct AttrValue {
    bool found = false;
    uint32_t raw = 0;
    uint8_t type = 0;
    uint32_t data = 0;
};

std::string valueOf(const Xml& xml, const AttrValue& v) {
    if (v.raw != kNoString) return xml.string(v.raw);
    if (v.type == kTypeString) return xml.string(v.data);
    return {};
}

}  // namespace

std::vector<uint8_t> extract(zipio::Reader& zip, int index, uint64_t cap) {
    std::vector<uint8_t> out;
    if (index < 0) return out;
    std::string error;
    try {
        if (!zipio::readToMemory(zip, uint64_t(index), out, cap, error)) out.clear();
    } catch (...) {
        // The zip layer reports its failures; this only keeps a stray exception inside.
        std::vector<uint8_t>().swap(out);
    }
    return out;
}

void readManifestXml(const uint8_t* data, size_t size, std::string& package, std::string& version) {
    if (!data || size < kLeastManifest) return;
    if (bytes::rd16(data) != kDocumentChunk || bytes::rd16(data + kPoolBase) != kStringPoolChunk)
        return;
    Xml xml;
    xml.data = data;
    xml.size = size;
    xml.count = xml.u32(16);
    const uint32_t poolSize = xml.u32(12);
    xml.utf8 = (xml.u32(24) & kUtf8Flag) != 0;
    xml.stringsAt = kPoolBase + uint64_t(xml.u32(28));

    uint64_t f = kPoolBase + uint64_t(poolSize);
    while (f <= size && size - f >= kLeastChunkLeft) {
        const uint16_t type = xml.u16(f);
        const uint32_t chunkSize = xml.u32(f + 4);
        if (chunkSize < kLeastChunkSize) return;
        if (type == kStartElementChunk &&
            xml.string(xml.u32(f + 20), kManifest.size() + 1) == kManifest) {
            const uint16_t attrStart = xml.u16(f + 24);
            const uint16_t attrSize = xml.u16(f + 26);
            const uint16_t attrCount = xml.u16(f + 28);
            AttrValue pkg, ver;
            for (uint32_t j = 0; j < attrCount; ++j) {
                const uint64_t a = f + 16 + attrStart + uint64_t(j) * attrSize;
                const std::string name = xml.string(xml.u32(a + 4), kVersionName.size() + 1);
                AttrValue* slot = name == kPackage ? &pkg : name == kVersionName ? &ver : nullptr;
                if (slot) *slot = {true, xml.u32(a + 8), xml.u8(a + 15), xml.u32(a + 16)};
                // The attributes from here on all read alike (past the data every field
                // reads as 0), so the last of them gives what this one gave.
                if (a >= size || attrSize == 0) break;
            }
            if (pkg.found) package = valueOf(xml, pkg);
            if (ver.found) version = valueOf(xml, ver);
            return;
        }
        f += chunkSize;
    }
}

void readManifest(const std::string& apkPath, std::string& package, std::string& version) {
    zipio::Reader zip;
    std::string error;
    if (!zipio::openFile(zip, apkPath, error)) return;
    uint64_t index = 0;
    std::vector<uint8_t> data;
    if (zipio::locate(zip, "AndroidManifest.xml", index, zipio::Case::Ignore) &&
        index <= uint64_t(INT32_MAX))
        data = extract(zip, int(index), kManifestCap);
    zipio::close(zip);
    try {
        readManifestXml(data.data(), data.size(), package, version);
    } catch (const std::exception&) {
        // Out of memory for a value: the strings keep what they held or were given.
    }
}
