// The asset manifest of a Meta home ("assets.manifest", magic "ASMH"): asset identities
// mapped to paths inside the home's scene archive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

// The identity of one asset inside a home.
struct AssetKey {
    uint64_t packageOrRemoteId = 0;  // 0 in the fallback key
    uint64_t ingestionId = 0;        // at least 2^32 in real entries
    uint32_t targetId = 0;

    bool operator==(const AssetKey&) const = default;
};

struct AssetKeyHash {
    size_t operator()(const AssetKey& k) const {
        return size_t(k.packageOrRemoteId ^ (k.ingestionId << 1) ^ (uint64_t(k.targetId) << 2));
    }
};

using AssetManifest = std::unordered_map<AssetKey, std::string, AssetKeyHash>;

// Fills `out` from the manifest bytes (hostile input, read within their bounds). Every entry
// is stored under its own key and again with packageOrRemoteId 0; a later entry replaces an
// earlier one of the same key. Returns true when `out` holds entries afterwards; a map that
// already holds entries is returned as true without reading. No messages.
bool parseAsmh(const uint8_t* data, size_t size, AssetManifest& out);
