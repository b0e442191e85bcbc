// Clay vertex-animation textures: entries whose base name holds "_vatdata.exr.opa", each an
// OPAA framing (payload start at byte 16) around a KTX 1.1 file of 32-bit float RGBA texels,
// one texel a vertex and one row a frame. Only level 0 is read, its imageSize word skipped.
#include <cstring>
#include <string_view>

#include "clay/loader_record.h"
#include "clay/opaa_container.h"
#include "core/ascii.h"
#include "core/bytes.h"
#include "package/zip_io.h"
#include "package/zipsafety.h"
#include "shadertex/ktx1.h"

namespace {

constexpr char kVatTag[] = "_vatdata.exr.opa";
constexpr char kTexturePrefix[] = "t_";
constexpr size_t kMinKeyForPrefix = 3;
constexpr size_t kMinBytes = 20;
constexpr uint64_t kMinPayload = 80;
constexpr uint32_t kFloatType = 0x1406;
constexpr uint64_t kLevelSizeWord = 4;
constexpr uint64_t kTexelBytes = 16;
constexpr uint32_t kMaxSide = 0x7FFFFFFF;

}  // namespace

bool OpaLoader::readVat(const uint8_t* data, size_t size, VatData& out) {
    if (!data || size < kMinBytes) return false;
    const uint64_t h = opaa::payloadStart(data, size);
    if (h > size || size - h < kMinPayload) return false;
    const uint8_t* k = data + h;
    const uint64_t n = size - h;
    ktx1::Header kh;
    if (!ktx1::readHeader(k, n, kh)) return false;
    if (kh.glType != kFloatType || kh.width == 0 || kh.height == 0) return false;
    if (kh.width > kMaxSide || kh.height > kMaxSide) return false;
    // 68 + bytesOfKeyValueData + width x height x 16 in 64 bits: sides below 2^31 keep the
    // product below 2^66 / 4, so test the texel count before multiplying by 16.
    const uint64_t texels = uint64_t(kh.width) * kh.height;
    const uint64_t first = kh.firstLevel() + kLevelSizeWord;
    if (first > n || texels > (n - first) / kTexelBytes) return false;
    VatData v;
    v.width = int32_t(kh.width);
    v.height = int32_t(kh.height);
    v.positions.resize(size_t(texels) * 3);
    const uint8_t* t = k + first;
    for (uint64_t i = 0; i < texels; ++i) std::memcpy(&v.positions[i * 3], t + i * kTexelBytes, 12);
    out = std::move(v);
    return true;
}

void OpaLoader::loadVatData(zipio::Reader& zr) {
    const uint64_t n = zipio::entryCount(zr);
    std::vector<uint8_t> file;
    std::string err;
    for (uint64_t i = 0; i < n; ++i) {
        zipio::Entry e;
        if (!zipio::entryAt(zr, i, e)) continue;
        std::string_view base = e.name;
        const size_t slash = base.rfind('/');
        if (slash != std::string_view::npos) base = base.substr(slash + 1);
        const size_t tag = base.find(kVatTag);
        if (tag == std::string_view::npos) continue;
        std::string key = asciiLower(base.substr(0, tag));
        if (key.size() >= kMinKeyForPrefix && key.starts_with(kTexturePrefix)) key.erase(0, 2);
        try {
            if (!zipio::readToMemory(zr, i, file,
                                     hslcook::zipsafety::kSceneReadLimits.maxEntryBytes, err))
                continue;
            VatData v;
            if (readVat(file.data(), file.size(), v)) vatData[key] = std::move(v);
        } catch (const std::bad_alloc&) {
            continue;  // this animation only
        }
    }
    if (!vatData.empty()) log("loaded %zu VAT vertex-animations", vatData.size());
}
