/*
 * Attaches baked lightmaps, and overridden material constants and textures, to meshes by matching
 * names. SceneLoader::applyLightmapOverrides runs the passes from the most direct match to the
 * loosest: override lightmaps by entity name, material override deltas, then cached lightmaps by
 * mesh stem, by ORM texture name and by ground or boulder area. Apart from the deltas, a pass
 * takes only meshes that have lightmap UVs and no lightmap yet, so the order of the passes decides
 * which source wins. Every binding goes through applyLightmap, which shares decoded texels between
 * meshes through a cache that lives for one applyLightmapOverrides call.
 */
#include "import/lightmap_tables.h"

#include <cstdlib>
#include <new>
#include <string_view>

#include "core/ascii.h"
#include "core/hash_mat.h"
#include "import/hsl_textures.h"
#include "import/rendtxtr.h"
#include "shadertex/astc_decode.h"

namespace {

constexpr unsigned kSampleShift = 13;  // about 8192 sampled bytes
constexpr size_t kShortestContainedKey = 4;  // cache keys must be longer than 3 characters
constexpr size_t kShortestArea = 3;

bool contains(std::string_view s, std::string_view part) {
    return s.find(part) != std::string_view::npos;
}

// substr clamps the length, so an `s` shorter than `p` compares unequal instead of reading past
// its end.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool candidate(const MeshData& m) { return !m.hasLightmap && !m.lightmapUv.empty(); }

// Strips the listed prefixes from the front until a whole pass strips none.
void stripPrefixes(std::string& s, std::initializer_list<std::string_view> prefixes) {
    // Repeating makes the order of the list irrelevant to nested prefixes: "merged_sm_rock" loses
    // "merged_" in the first pass, "sm_" in the second, and the third ends the loop with "rock".
    for (bool again = true; again;) {
        again = false;
        for (std::string_view p : prefixes)
            if (startsWith(s, p)) {
                s.erase(0, p.size());
                again = true;
            }
    }
}

// The cache entry of `name`: its own key, else the first key (in key order) longer than 3
// characters that occurs in it or, for a name of at least 4 characters, that holds it.
const std::vector<uint8_t>* cacheEntryFor(const SceneLoader& t, const std::string& name) {
    // Keys are compared as they stand while callers pass lower-cased names, so only lower-case
    // keys can match a name with letters in it. The returned pointer refers into lightmapCache and
    // holds until that entry is removed.
    if (const auto it = t.lightmapCache.find(name); it != t.lightmapCache.end()) return &it->second;
    for (const auto& [key, bytes] : t.lightmapCache) {
        // The length limits keep very short strings from matching nearly everything; an empty name
        // would otherwise occur in the first key.
        if (key.size() >= kShortestContainedKey && contains(name, key)) return &bytes;
        if (name.size() >= kShortestContainedKey && contains(key, name)) return &bytes;
    }
    return nullptr;
}

// Counts meshes reached, not values set: one entity's override list that lands on three meshes
// adds three.
struct Counters {
    int constantSets = 0;
    int textureSets = 0;
    int lightmaps = 0;
};

// Applies the overrides held by `l` to the meshes of the entities they name. Entity names are
// looked up in `t` first, then `o`, then `l`. Meshes are not filtered by candidate here, so a
// lightmap override also replaces one bound earlier.
void applyMaterialOverrideDeltas(const SceneLoader& l, const SceneLoader& t, const SceneLoader* o,
                                 std::vector<MeshData>& meshes, LightmapDecodeCache& cache,
                                 Counters& n) {
    // Without overrides there is nothing to look up: no table of every mesh's name.
    if (l.constantOverrides.empty() && l.textureOverrides.empty() && l.lightmapOverrides.empty())
        return;
    // A multimap because several meshes can carry the same name; an override then reaches all of
    // them.
    std::multimap<std::string, size_t> byName;
    for (size_t i = 0; i < meshes.size(); ++i) byName.emplace(asciiLower(meshes[i].name), i);
    auto meshesOf = [&](const std::string& stem) {
        std::vector<size_t> out;
        const std::string* name = nullptr;
        if (auto it = t.entityNames.find(stem); it != t.entityNames.end()) name = &it->second;
        else if (o && o->entityNames.count(stem)) name = &o->entityNames.at(stem);
        else if (auto il = l.entityNames.find(stem); il != l.entityNames.end()) name = &il->second;
        if (!name) return out;
        const auto [b, e] = byName.equal_range(asciiLower(*name));
        for (auto it = b; it != e; ++it) out.push_back(it->second);
        return out;
    };
    // Constants are appended without looking for an existing entry of the same name, so after both
    // loaders' deltas a mesh can hold two, with this loader's ahead of the other's.
    for (const auto& [stem, overrides] : l.constantOverrides)
        for (size_t i : meshesOf(stem)) {
            for (const MatOverride& v : overrides)
                meshes[i].namedParams.emplace_back(
                    v.name, std::array<float, 4>{v.value[0], v.value[1], v.value[2], v.value[3]});
            ++n.constantSets;
        }
    for (const auto& [stem, list] : l.textureOverrides) {
        if (list.empty()) continue;
        for (size_t i : meshesOf(stem)) {
            auto& named = meshes[i].namedTextures;
            for (const auto& [hash, tex] : list) {
                // Textures are replaced in place by hash, so a later call's texture displaces an
                // earlier one and the entry keeps its position.
                bool replaced = false;
                for (auto& entry : named)
                    if (entry.first == hash) {
                        entry.second = tex;
                        replaced = true;
                        break;
                    }
                if (!replaced) named.emplace_back(hash, tex);
            }
            ++n.textureSets;
        }
    }
    for (const auto& [stem, bytes] : l.lightmapOverrides)
        for (size_t i : meshesOf(stem)) {
            // applyLightmap sets the flag again only on success. If the bytes don't decode, the
            // mesh counts as having no lightmap and the later cache passes may still bind one.
            meshes[i].hasLightmap = 0;
            if (applyLightmap(meshes[i], bytes, nullptr, cache)) ++n.lightmaps;
        }
}

}  // namespace

// Resolves each override key to an entity name, `own` before `other`, and files the lightmap under
// that name in lower case. The tables hold pointers into `from`, which must outlive them with its
// maps unchanged.
void collectOverrideLightmaps(const SceneLoader& own, const SceneLoader* other,
                              const SceneLoader& from, LightmapNameTables& tables) {
    for (const auto& [key, bytes] : from.overrideLightmaps) {
        if (bytes.empty()) continue;
        auto found = own.entityNames.find(key);
        if (found == own.entityNames.end()) {
            if (!other) continue;
            found = other->entityNames.find(key);
            if (found == other->entityNames.end()) continue;
        }
        const std::string name = asciiLower(found->second);
        // Assignment lets the last writer win, both within one loader and between successive calls
        // on the same tables.
        tables.lightmaps[name] = &bytes;
        if (const auto t = from.lightmapUvTransforms.find(key); t != from.lightmapUvTransforms.end())
            tables.transforms[name] = &t->second;
    }
}

// Samples evenly spaced bytes to keep the key cheap on large textures. Below 16384 bytes the step
// is 1 and every byte is hashed; 1,000,000 bytes give a step of 122 and 8197 samples.
std::pair<uint64_t, uint64_t> lightmapContentKey(const std::vector<uint8_t>& bytes) {
    const size_t step = (bytes.size() >> kSampleShift) ? (bytes.size() >> kSampleShift) : 1;
    uint64_t h = kFnvStart;
    for (size_t i = 0; i < bytes.size(); i += step) h = fnv1a64(&bytes[i], 1, h);
    return {uint64_t(bytes.size()), h};
}

// Returns false and leaves the mesh untouched when the bytes give no usable texture. Otherwise the
// mesh shares ownership of the cached result, so it stays valid after the cache is gone.
bool applyLightmap(MeshData& mesh, const std::vector<uint8_t>& bytes, const float* uvScaleOffset,
                   LightmapDecodeCache& cache) {
    const auto key = lightmapContentKey(bytes);
    auto it = cache.find(key);
    if (it == cache.end()) {
        Decoded d;
        RendtxtrInfo in = textureHeaderStart();
        if (!bytes.empty() && parseRendtxtrHeader(bytes.data(), bytes.size(), in)) {
            d.source = hdrAstcSource(bytes, in);
            // Texels are decoded to half floats here only when hdrAstcSource yields nothing and
            // the size check passes, before any memory is taken for them.
            if (!d.source && decodeFits(in.width, in.height, 1, kHdrTexelBytes)) {
                try {
                    auto half = std::make_shared<std::vector<uint16_t>>();
                    if (astc::decodeASTCHalf(bytes.data() + in.dataOffset, in.dataSize, in.width,
                                             in.height, in.blockWidth, in.blockHeight, *half))
                        d.half = std::move(half);
                } catch (const std::bad_alloc&) {
                    // Running out of memory counts as a failed decode, so the load goes on without
                    // this lightmap.
                    d.half.reset();
                }
            }
            if (d.half || d.source) {
                d.width = in.width;
                d.height = in.height;
            }
        }
        // Failures are cached too: the entry then has neither half data nor source, and further
        // meshes with the same bytes return false without another attempt.
        it = cache.emplace(key, std::move(d)).first;
    }
    const Decoded& d = it->second;
    if (!d.half && !d.source) return false;
    mesh.lightmapHalf = d.half;
    mesh.lightmapSource = d.source;
    mesh.lightmapWidth = d.width;
    mesh.lightmapHeight = d.height;
    mesh.hasLightmap = 1;
    mesh.lightmapFromOverride = 1;
    // A null transform leaves the mesh's current scale and offset as they are.
    if (uvScaleOffset)
        for (int i = 0; i < 4; ++i) mesh.lightmapUvScaleOffset[i] = uvScaleOffset[i];
    return true;
}

void SceneLoader::applyLightmapOverrides(std::vector<MeshData>& meshes, const SceneLoader* other) {
    LightmapDecodeCache cache;

    LightmapNameTables tables;
    collectOverrideLightmaps(*this, other, *this, tables);
    // Collected second, so the other loader's lightmap wins where both name the same mesh.
    if (other) collectOverrideLightmaps(*this, other, *other, tables);
    int bound = 0;
    for (MeshData& m : meshes) {
        if (!candidate(m)) continue;
        const std::string name = asciiLower(m.name);
        const auto lm = tables.lightmaps.find(name);
        if (lm == tables.lightmaps.end()) continue;
        const auto uv = tables.transforms.find(name);
        if (applyLightmap(m, *lm->second, uv == tables.transforms.end() ? nullptr : uv->second->data(),
                          cache))
            ++bound;
    }
    if (bound) log("  [LM-faithful] bound %d baked lightmaps via override GUID chain", bound);

    Counters n;
    // This loader's deltas go first; the other's then replace textures with the same hash and
    // lightmaps on the same meshes.
    applyMaterialOverrideDeltas(*this, *this, other, meshes, cache, n);
    if (other) applyMaterialOverrideDeltas(*other, *this, other, meshes, cache, n);
    if (n.constantSets || n.textureSets || n.lightmaps)
        log("  [deltas] material overrides: %d constant sets, %d texture sets, %d lightmaps",
            n.constantSets, n.textureSets, n.lightmaps);

    if (!lightmapCache.empty()) {
        bound = 0;
        for (MeshData& m : meshes) {
            if (!candidate(m)) continue;
            std::string stem = asciiLower(m.name);
            if (startsWith(stem, "root_xform_")) stem.erase(0, std::string_view("root_xform_").size());
            // Cuts at the first "_lod", dropping all behind it: "root_xform_sm_rock_lod0" becomes
            // "sm_rock" here and "rock" after the prefixes are stripped.
            if (const size_t lod = stem.find("_lod"); lod != std::string::npos) stem.resize(lod);
            stripPrefixes(stem, {"sm_", "lbg_", "merged_", "inst_"});
            const std::vector<uint8_t>* bytes = cacheEntryFor(*this, stem);
            if (bytes && applyLightmap(m, *bytes, nullptr, cache)) ++bound;
        }
        if (bound) log("  [LM-namematch] bound %d via stem fallback", bound);

        bound = 0;
        for (MeshData& m : meshes) {
            // Meshes still unmatched try the file name of their ORM texture:
            // "tex/T_SM_Merged_Rocks_ORM.png" is reduced to "merged_rocks" and then "rocks", which
            // is looked up in the cache.
            if (!candidate(m) || m.ormPath.empty()) continue;
            std::string s = asciiLower(m.ormPath);
            size_t ext = s.find(".png");
            if (ext == std::string::npos) ext = s.find(".hdr");
            if (ext == std::string::npos) continue;
            const size_t slash = s.rfind('/', ext);
            const size_t from = slash == std::string::npos ? 0 : slash + 1;
            s = s.substr(from, ext - from);
            if (startsWith(s, "t_sm_")) s.erase(0, 5);
            else if (startsWith(s, "t_")) s.erase(0, 2);
            // Only the first listed suffix found is cut, at its last occurrence, together with
            // whatever follows it.
            for (std::string_view cut :
                 {"_rbaodir", "_onxrny", "_orm", "_nx", "_normal", "_basecolor"}) {
                const size_t at = s.rfind(cut);
                if (at != std::string::npos) {
                    s.resize(at);
                    break;
                }
            }
            stripPrefixes(s, {"sm_", "lbg_", "merged_"});
            if (s.size() < kShortestContainedKey) continue;
            const std::vector<uint8_t>* bytes = cacheEntryFor(*this, s);
            if (bytes && applyLightmap(m, *bytes, nullptr, cache)) {
                ++bound;
                log("  [LM-ormgroup] '%s' lightmap via ORM merge-group '%s'", m.name.c_str(),
                    s.c_str());
            }
        }
        if (bound) log("  [LM-ormgroup] bound %d via ORM merge-group", bound);

        // Setting the variable to any value, even an empty one, turns this pass off.
        if (!std::getenv("QMB_NOLMSIB")) {
            bound = 0;
            for (MeshData& m : meshes) {
                if (!candidate(m)) continue;
                const std::string n = asciiLower(m.name);
                std::string rest;
                // "ground" is tried before "boulder", and the letters right behind the word form
                // the area. "sm_groundcliff_02" gives "cliff", which matches a key containing
                // "bouldercliff" or "groundcliff"; "ground_02" gives an empty area and is skipped.
                if (const size_t g = n.find("ground"); g != std::string::npos)
                    rest = n.substr(g + 6);
                else if (const size_t b = n.find("boulder"); b != std::string::npos)
                    rest = n.substr(b + 7);
                size_t letters = 0;
                while (letters < rest.size() && rest[letters] >= 'a' && rest[letters] <= 'z')
                    ++letters;
                const std::string area = rest.substr(0, letters);
                if (area.size() < kShortestArea) continue;
                for (const auto& [key, bytes] : lightmapCache) {
                    if (!contains(key, "boulder" + area) && !contains(key, "ground" + area))
                        continue;
                    if (applyLightmap(m, bytes, nullptr, cache)) {
                        ++bound;
                        log("  [LM-mergegroup] '%s' lightmap '%s' (area '%s')", m.name.c_str(),
                            key.c_str(), area.c_str());
                    }
                    // Only the first matching key is tried, whether or not its bytes decode.
                    break;
                }
            }
            if (bound) log("  [LM-mergegroup] bound %d via ground/boulder area sibling", bound);
        }
    }

    // Runs after all passes, so it lists what none of them could bind; uv2=0 marks a mesh the
    // candidate check ruled out for lack of lightmap UVs.
    if (std::getenv("QMB_LMDBG"))
        for (const MeshData& m : meshes)
            if (!m.hasLightmap && m.overlay == 0)
                log("  [LM-MISS] '%s' uv2=%zu", m.name.c_str(), m.lightmapUv.size());
}
