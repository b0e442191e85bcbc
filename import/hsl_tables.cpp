/*
 * Collects, ahead of mesh building, the tables that later steps look up by asset or entity key.
 * Manifest entries give the fallback materials, the spare textures and the baked lightmaps, while
 * archive members are scanned by name for lightmap, name and override texts. Lightmap and template
 * texts are searched as plain strings; override deltas go through the JSON parser because their
 * nesting matters. Apart from the two output vectors of gatherFallbacks, results land in the
 * SceneLoader that SceneAssets refers to. Entity keys are built with hstfGuid13 in the name,
 * lightmap and delta tables alike, so that one entity can be found in all of them.
 */
#include "import/hsl_tables.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "core/ascii.h"
#include "core/gcc_string_warning.h"
#include "import/hstf.h"
#include "import/matl.h"
#include "shadertex/astc_decode.h"
#include "package/zipsafety.h"

namespace {

// The target id by which gatherFallbacks picks textures out of the manifest when it looks for ones
// that no fallback material uses.
constexpr uint32_t kTextureTarget = 0x6E4CC522u;
// Size of one decoded RGBA8 texel, used for the limit check: a 4096 x 4096 level needs 67,108,864
// bytes.
constexpr uint32_t kLdrTexelBytes = 4;

bool contains(std::string_view s, std::string_view part) {
    return s.find(part) != std::string_view::npos;
}

// Reads one archive member under the scene's entry size limit. The error text is dropped because
// callers skip a member that does not read and go on with the next.
bool readMember(zipio::Reader& archive, uint64_t index, std::vector<uint8_t>& out) {
    std::string error;
    return zipio::readToMemory(archive, index, out,
                               hslcook::zipsafety::kSceneReadLimits.maxEntryBytes, error);
}

// A text member that starts with "{" (scene texts are JSON objects).
bool jsonText(const std::vector<uint8_t>& bytes) { return !bytes.empty() && bytes[0] == '{'; }

// The base level of the texture at `path` decoded to RGBA8; false when it does not read,
// parse or decode, or would decode to more than the decode limit.
bool decodeBaseLevel(const SceneAssets& s, const std::string& path, std::vector<uint8_t>& pixels,
                     uint32_t& width, uint32_t& height) {
    const std::vector<uint8_t> bytes = readSceneAsset(s, path);
    // Fields that the parser does not set keep these start values, 8 x 8 blocks and one face,
    // instead of being undefined.
    RendtxtrInfo in = textureHeaderStart();
    if (bytes.empty() || !parseRendtxtrHeader(bytes.data(), bytes.size(), in)) return false;
    // The sides come from the file, so the decoded size is bounded before a buffer is filled for
    // them.
    if (!decodeFits(in.width, in.height, 1, kLdrTexelBytes)) return false;
    // A failed allocation counts as a texture that does not decode. Both failure paths clear the
    // pixels, so the caller never holds half an image.
    try {
        if (!astc::decodeASTC(bytes.data() + in.dataOffset, in.dataSize, in.width, in.height,
                              in.blockWidth, in.blockHeight, pixels, false, 0)) {
            pixels.clear();
            return false;
        }
    } catch (const std::bad_alloc&) {
        pixels.clear();
        return false;
    }
    // Written only on success, so a MatEntry whose texture fails keeps its 1 x 1 default size.
    width = in.width;
    height = in.height;
    return true;
}

ORVEL_STRING_COPY_BEGIN
std::string quotedKey(std::string_view key) { return "\"" + std::string(key) + "\""; }
ORVEL_STRING_COPY_END

uint64_t decimal(const std::string& text) { return std::strtoull(text.c_str(), nullptr, 10); }

// The quoted string after the key searched in [from, limit); empty when missing.
std::string stringIn(std::string_view text, size_t from, size_t limit, std::string_view key) {
    // The quotes are part of the search text, which keeps a key from matching the tail of a longer
    // one: "targetId" does not hit "myTargetId" or "oldtargetId".
    const std::string k = quotedKey(key);
    const size_t at = text.find(k, from);
    // The search runs over the whole text, so a hit at or past the limit belongs to the following
    // entity and counts as not found.
    if (at == std::string_view::npos || at >= limit) return {};
    std::string out;
    const long close = jsonStringAfter(text, at, k.size(), out);
    if (close < 0 || size_t(close) > limit) return {};
    return out;
}

// The raw value text after the key's colon up to the next "," or "}", quotes and white space
// removed; searched in [from, limit).
std::string bareIn(std::string_view text, size_t from, size_t limit, std::string_view key) {
    const std::string k = quotedKey(key);
    const size_t at = text.find(k, from);
    if (at == std::string_view::npos || at >= limit) return {};
    const size_t colon = text.find(':', at + k.size());
    if (colon == std::string_view::npos) return {};
    // A bare value ends at the next comma or brace, or at the end of the text. For "targetId": 17,
    // the slice is " 17" and the result "17"; a quoted "17" gives the same, so ids written either
    // way are read.
    size_t end = text.find_first_of(",}", colon + 1);
    if (end == std::string_view::npos) end = text.size();
    std::string out;
    for (char c : text.substr(colon + 1, end - colon - 1))
        if (c != '"' && c != ' ' && c != '\t' && c != '\r' && c != '\n') out += c;
    return out;
}

// Entity ids and the names that follow them in a template text.
void readIdNames(SceneLoader& loader, std::string_view text) {
    static constexpr std::string_view kId = "\"id\"", kName = "\"name\"";
    size_t at = text.find(kId);
    while (at != std::string_view::npos) {
        std::string id;
        const long close = jsonStringAfter(text, at, kId.size(), id);
        // An id key without a string value is stepped over by its own length, so the search moves
        // on and the loop ends.
        if (close < 0) {
            at = text.find(kId, at + kId.size());
            continue;
        }
        const size_t next = text.find(kId, size_t(close) + 1);
        const size_t name = text.find(kName, size_t(close) + 1);
        // A name belongs to this id only if it stands before the next one. In
        // "id":"A","id":"B","name":"n" only B gets the name. After the last id, next is npos and a
        // name found anywhere behind it passes. An id seen again overwrites its earlier name.
        if (name != std::string_view::npos && name < next) {
            std::string value;
            if (jsonStringAfter(text, name, kName.size(), value) >= 0 && !value.empty())
                loader.entityNames[hstfGuid13(id)] = value;
        }
        at = next;
    }
}

// Lightmaps by sourceId in a lightmap text: the first occurrence of each entity key counts.
void readSourceLightmaps(const SceneAssets& s, std::string_view text) {
    SceneLoader& loader = s.loader;
    static constexpr std::string_view kSource = "\"sourceId\"", kLightmap = "\"lightMapTexture\"";
    size_t at = text.find(kSource);
    while (at != std::string_view::npos) {
        std::string value;
        const long close = jsonStringAfter(text, at, kSource.size(), value);
        if (close < 0) {
            at = text.find(kSource, at + kSource.size());
            continue;
        }
        const size_t after = size_t(close) + 1;
        const std::string stem = hstfGuid13(value);
        const size_t next = text.find(kSource, after);
        // Everything up to the next sourceId belongs to this entity; the last entity reaches to
        // the end of the text.
        const size_t limit = next == std::string_view::npos ? text.size() : next;
        const size_t lm = text.find(kLightmap, after);
        // The stem is tested before any texture is read, so a repeated entity does not load its
        // lightmap again.
        if (lm != std::string_view::npos && lm < limit && !loader.overrideLightmaps.count(stem)) {
            const std::string ing = stringIn(text, lm, limit, "ingestionId");
            const std::string pkg = stringIn(text, lm, limit, "packageOrRemoteId");
            const std::string tgt = bareIn(text, lm, limit, "targetId");
            if (!ing.empty()) {
                // The ids are decimal text. One without digits becomes 0, and the target id is cut
                // to 32 bits. An empty ingestion id never gets here, as it names no asset.
                const AssetKey key{decimal(pkg), decimal(ing), uint32_t(decimal(tgt))};
                if (const auto path = assetPathFor(s, key)) {
                    std::vector<uint8_t> bytes = textureBytes(s, *path);
                    // Only bytes that were really read take the slot, so a later occurrence of the
                    // same entity can still supply a lightmap when this one fails.
                    if (!bytes.empty()) loader.overrideLightmaps[stem] = std::move(bytes);
                }
            }
            // Scale 1 and offset 0 are the identity, so a text that gives only one of the two
            // still yields a full transform: an offset of 0.5, 0.25 alone is stored as {1, 1, 0.5,
            // 0.25}.
            float su = 1, sv = 1, ou = 0, ov = 0;
            const size_t vecLimit = next == std::string_view::npos ? std::string_view::npos : next;
            const bool scale = jsonVec2After(text, after, vecLimit, "lightmapUvScale", su, sv);
            const bool offset = jsonVec2After(text, after, vecLimit, "lightmapUvOffset", ou, ov);
            // The transform is kept even when no lightmap was loaded, and a later occurrence of
            // the entity replaces it.
            if (scale || offset) loader.lightmapUvTransforms[stem] = {su, sv, ou, ov};
        }
        at = next;
    }
}

}  // namespace

void gatherFallbacks(const SceneAssets& s, bool allEntitiesNoMat, std::vector<MatEntry>& mats,
                     std::vector<UnrefTex>& unref) {
    SceneLoader& loader = s.loader;
    for (const auto& [key, path] : s.manifest) {
        // Materials are recognised by the ".material/" folder in their path, not by their target
        // id.
        if (key.packageOrRemoteId == 0 || !contains(path, ".material/")) continue;
        const std::vector<uint8_t> bytes = readSceneAsset(s, path);
        MatlmatlInfo info;
        if (bytes.empty() || !parseMatlmatl(bytes.data(), bytes.size(), info)) continue;
        MatEntry m;
        m.material = key;
        m.texture = info.mainTextureKey;
        m.shaderIngestionId = info.shaderKey.ingestionId;
        m.shaderTargetId = info.shaderKey.targetId;
        // Blending is judged from the shader's path alone, and the comparison is case-sensitive. A
        // shader key that resolves to no path leaves the flag 0.
        if (const auto sp = pathPackageZeroFirst(s, info.shaderKey))
            m.blend = contains(*sp, "blend") || contains(*sp, "Blend") ||
                      contains(*sp, "flipbook") || contains(*sp, "_b.surface") ||
                      contains(*sp, "wispscale");
        if (allEntitiesNoMat) {
            if (const auto tp = assetPathFor(s, m.texture);
                tp && decodeBaseLevel(s, *tp, m.pixels, m.width, m.height)) {
                m.decoded = 1;
                loader.log("  [FallbackMat] %s -> %s (%ux%u)", path.c_str(), tp->c_str(), m.width,
                           m.height);
            }
        }
        // The entry is added even if its texture did not resolve or decode; decoded then stays 0,
        // and its keys and blend flag can still be used.
        mats.push_back(std::move(m));
    }
    loader.log("  Pre-loaded %zu fallback materials from ASMH", mats.size());
    const bool skyIbl = std::getenv("QMB_SKYIBL") != nullptr;
    if (std::getenv("OH_UNREF_TEX") || skyIbl) {
        for (const auto& [key, path] : s.manifest) {
            if (key.packageOrRemoteId == 0 || key.targetId != kTextureTarget) continue;
            const uint64_t ing = key.ingestionId;
            // The ingestion id alone decides, whatever the package. The list holds only main
            // textures, so a normal map or other secondary map of a material counts as
            // unreferenced here.
            if (std::any_of(mats.begin(), mats.end(),
                            [ing](const MatEntry& m) { return m.texture.ingestionId == ing; }))
                continue;
            UnrefTex u;
            if (!decodeBaseLevel(s, path, u.pixels, u.width, u.height)) continue;
            loader.log("  [UnrefTex] %s (%ux%u)", path.c_str(), u.width, u.height);
            const std::string lp = asciiLower(path);
            // This name test affects the log only; the texture joins the list whether or not it
            // matches.
            if (skyIbl && (contains(lp, "/ibl/") || contains(lp, "refl") ||
                           contains(lp, "radiance") || contains(lp, "skydome") ||
                           contains(lp, "panorama")))
                loader.log("  [SKYIBL] captured IBL equirect: %s (%ux%u)", path.c_str(), u.width,
                           u.height);
            unref.push_back(std::move(u));
        }
        // Areas are compared in 64 bits so that large sides do not overflow. A 4096 x 1024 texture
        // (4,194,304 texels) goes before a 1024 x 1024 one (1,048,576), and equal areas keep their
        // manifest order.
        std::stable_sort(unref.begin(), unref.end(), [](const UnrefTex& a, const UnrefTex& b) {
            return uint64_t(a.width) * a.height > uint64_t(b.width) * b.height;
        });
        loader.log("  Pre-loaded %zu unreferenced textures (sorted by area desc)", unref.size());
    }
    loader.log("  allEntitiesNoMat=%d — %s fallback cycling", allEntitiesNoMat ? 1 : 0,
               allEntitiesNoMat ? "ENABLING" : "disabling");
}

void gatherLightmapTables(const SceneAssets& s) {
    SceneLoader& loader = s.loader;
    for (const auto& [key, path] : s.manifest) {
        if (!contains(path, "_lmhdr")) continue;
        const std::string stem = lightmapStem(path);
        // The first lightmap that reads wins for a stem; later paths with that stem are not read
        // at all.
        if (stem.empty() || loader.lightmapCache.count(stem)) continue;
        std::vector<uint8_t> bytes = textureBytes(s, path);
        if (!bytes.empty()) loader.lightmapCache[stem] = std::move(bytes);
    }
    loader.log("  Lightmap-override: cached %zu baked lightmaps", loader.lightmapCache.size());

    // Carries the last valid near plane from one scene text to the next. If one text gives near
    // 0.1 and far 1000 and the next only far 500, the result is near 0.1 and far 500.
    float lastNear = 0;
    const uint64_t count = zipio::entryCount(s.archive);
    for (uint64_t i = 0; i < count; ++i) {
        zipio::Entry e;
        if (!zipio::entryAt(s.archive, i, e)) continue;
        const std::string& n = e.name;
        // A lightmap text is accepted by name at once, and other members must match one of three
        // name patterns. The tests below are not exclusive: one member can supply clip planes,
        // entity names and lightmaps.
        bool lightmapText = contains(n, "_lm.hstf");
        if (!lightmapText) {
            if (!contains(n, "lightmap_overrides") && !contains(n, "space.hstf") &&
                !contains(n, ".usda/template"))
                continue;
            lightmapText = contains(n, "lightmap_overrides");
        }
        std::vector<uint8_t> bytes;
        if (!readMember(s.archive, i, bytes) || !jsonText(bytes)) continue;
        // A view into bytes, valid for this pass of the loop only; the readers copy out what they
        // keep.
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (contains(n, "space.hstf")) {
            const float far = jsonNumberAfter(text, "farClippingPlane");
            const float near = jsonNumberAfter(text, "nearClippingPlane");
            // Without a positive far plane the text changes neither plane, even if it gives a near
            // one.
            if (far > 0) {
                if (near > 0) lastNear = near;
                loader.nearClip = lastNear;
                loader.farClip = far;
                loader.log("  Scene clip planes (device-faithful): near=%.3f far=%.0f", lastNear,
                           far);
            }
            // A scene text can carry lightmap bindings itself, in which case it is scanned like a
            // lightmap text.
            if (contains(text, "\"lightMapTexture\"")) lightmapText = true;
        }
        if (contains(n, ".usda/template")) readIdNames(loader, text);
        if (lightmapText) readSourceLightmaps(s, text);
    }
    loader.log("  Lightmap GUID chain: %zu mesh-names, %zu override lightmaps",
               loader.entityNames.size(), loader.overrideLightmaps.size());
}

void gatherOverrideDeltas(const SceneAssets& s, HslTextures& t) {
    SceneLoader& loader = s.loader;
    size_t constants = 0, textures = 0;
    const uint64_t count = zipio::entryCount(s.archive);
    for (uint64_t i = 0; i < count; ++i) {
        zipio::Entry e;
        if (!zipio::entryAt(s.archive, i, e) || !contains(e.name, ".hstf/")) continue;
        std::vector<uint8_t> bytes;
        if (!readMember(s.archive, i, bytes) || !jsonText(bytes)) continue;
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        // Two cheap string searches come before the parse, so a JSON tree is built only for
        // members that can hold an override.
        if (!contains(text, "\"sourceId\"") || !contains(text, "MaterialPropertyOverrides"))
            continue;
        tinyjson::Value root;
        if (!tinyjson::tryParse(text, root)) continue;
        for (const tinyjson::Value& entity : root["entities"].arrayValue)
            for (const tinyjson::Value& delta : entity["deltas"].arrayValue) {
                const tinyjson::Value& source = delta["sourceId"];
                // Without a string id there is no entity to file the overrides under, so the whole
                // delta is skipped.
                if (source.type != tinyjson::kString) continue;
                const std::string key = hstfGuid13(source.strValue);
                for (const tinyjson::Value& c : delta["components"].arrayValue) {
                    const tinyjson::Value& data = c["data"];
                    // The class name and the values sit at different depths:
                    // components[i].data.class names the type, and components[i].data.data holds
                    // its parameters. Both levels must be objects before they are used.
                    if (data.type != tinyjson::kObject ||
                        !contains(data["class"].strValue, "MaterialPropertyOverrides") ||
                        data["data"].type != tinyjson::kObject)
                        continue;
                    const tinyjson::Value& inner = data["data"];
                    for (const tinyjson::Value& p : inner["constantParameters"].arrayValue) {
                        const tinyjson::Value& d = p["data"];
                        if (!d.objectValue.count("parameterName") || !d.objectValue.count("value"))
                            continue;
                        MatOverride o;
                        o.name = d["parameterName"].strValue;
                        const tinyjson::Value& v = d["value"];
                        const char* axes[4] = {"x", "y", "z", "w"};
                        for (int a = 0; a < 4; ++a) o.value[a] = float(v[axes[a]].asNumber());
                        // Entries are appended, so an entity with several deltas keeps all its
                        // overrides in reading order, repeated names included.
                        loader.constantOverrides[key].push_back(std::move(o));
                        ++constants;
                    }
                    for (const tinyjson::Value& p : inner["textureParameters"].arrayValue) {
                        const tinyjson::Value& d = p["data"];
                        if (!d.objectValue.count("parameterName") ||
                            !d.objectValue.count("texture"))
                            continue;
                        const auto path = assetPathFor(s, assetKeyOf(d["texture"]));
                        if (!path) continue;
                        // Counts parameters whose texture key resolved, also when the load below
                        // yields nothing to bind.
                        ++textures;
                        // Lightmaps are kept as raw record bytes, and the first one for an entity
                        // holds the slot. Other textures are loaded now and filed by the hash of
                        // their parameter name.
                        if (contains(asciiLower(*path), "lightmap")) {
                            if (!loader.lightmapOverrides.count(key))
                                loader.lightmapOverrides[key] = textureBytes(s, *path);
                        } else {
                            const auto tex = t.loadTexture(*path, false, false, true);
                            // A texture that could only be decoded to pixels has no source and is
                            // left out, since the table stores sources.
                            if (tex->source)
                                loader.textureOverrides[key].emplace_back(
                                    nameHash(d["parameterName"].strValue), tex->source);
                        }
                    }
                }
            }
    }
    // The last figure adds up three table sizes, so an object with both constant and texture
    // overrides is counted twice.
    loader.log("  Material-override deltas: %zu constants, %zu textures over %zu objects",
               constants, textures,
               loader.constantOverrides.size() + loader.textureOverrides.size() +
                   loader.lightmapOverrides.size());
}
