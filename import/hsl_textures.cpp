/*
 * Loads texture records, either as kept ASTC blocks or as decoded pixels, and binds a material's
 * textures to a mesh. applyMaterial drives this: it settles the blend class from the shader, gives
 * each texture id a role by sampler hash or path, fills the mesh slots and binds the base colour
 * last. Loads pass through two caches in HslTextures, keyed by path and load mode, which remember
 * failures as well as results. Sizes in a record are file data and are compared with the payload
 * to tell ASTC from raw texels. A texture that does not load leaves its slot unset and does not
 * stop the mesh.
 */
#include "import/hsl_textures.h"

#include <array>
#include <cinttypes>
#include <cstdlib>
#include <new>
#include <string_view>
#include <utility>

#include "core/ascii.h"
#include "core/hash_mat.h"
#include "shadertex/astc_decode.h"
#include "shadertex/rendshad.h"
#include "shadertex/tex_footprints.h"

namespace {

// An ASTC block takes 16 bytes whatever its footprint: 4 x 4 blocks spend them on 16 texels, 8 x 8
// blocks on 64.
constexpr uint32_t kBlockBytes = 16;
constexpr uint32_t kCubeFaces = 6;
constexpr uint32_t kDefaultFootprint = 8;
// Largest side of a sky cube that is decoded face by face.
constexpr uint32_t kMaxSide = 16384;
// A mip chain whose sum passes this value is given up in heldChain.
constexpr uint64_t kMaxChainSum = 0xFFFFFFFFull;
constexpr uint32_t kRgba8Bytes = 4;   // raw RGBA8 texel
constexpr uint32_t kRgba16Bytes = 8;  // raw RGBA16F texel

bool contains(std::string_view s, std::string_view part) {
    return s.find(part) != std::string_view::npos;
}

// Sides are rounded up to whole blocks: 10 x 10 texels with 8 x 8 blocks take 2 x 2 blocks, 64
// bytes. The block sides are divisors and must not be 0.
uint64_t blocksBytes(uint32_t w, uint32_t h, uint32_t bw, uint32_t bh) {
    return uint64_t((w + bw - 1) / bw) * ((h + bh - 1) / bh) * kBlockBytes;
}

uint64_t texelCount(const RendtxtrInfo& in) { return uint64_t(in.width) * in.height; }

// The bytes of the stored mip chain of one face when it is exactly `dataSize`, with its level
// count; else level 0 alone. A count of 0 walks nothing.
std::pair<uint64_t, uint32_t> heldChain(const RendtxtrInfo& in, uint64_t base) {
    // For 16 x 16 texels, 8 x 8 blocks and 3 stored mips the levels take 64, 16 and 16 bytes. A
    // payload of exactly 96 bytes gives {96, 3}; with 100 bytes the layout is not the expected
    // one, and only level 0, {64, 1}, is used.
    uint64_t sum = 0;
    uint32_t levels = 0;
    uint32_t w = in.width, h = in.height;
    for (uint32_t i = 0; i < in.storedMips; ++i) {
        sum += blocksBytes(w, h, in.blockWidth, in.blockHeight);
        ++levels;
        // The stored count is file data. Halving reaches 1 x 1 after at most 32 levels, so a huge
        // count cannot keep the loop running.
        if (sum > kMaxChainSum || (w == 1 && h == 1)) break;
        // Each side halves rounding down and stays at 1 once there: 5 x 1 becomes 2 x 1, then 1 x
        // 1.
        w = w > 1 ? w / 2 : 1;
        h = h > 1 ? h / 2 : 1;
    }
    // The walked count, which is the stored count unless the chain reached 1 x 1 before it.
    if (in.storedMips != 0 && sum == in.dataSize) return {sum, levels};
    return {base, 1};
}

std::shared_ptr<const TexSource> makeSource(const std::vector<uint8_t>& bytes,
                                            const RendtxtrInfo& in, uint64_t size,
                                            uint32_t levels, bool hdr, uint32_t layers) {
    auto src = std::make_shared<TexSource>();
    // The bytes are copied, so the source outlives the record buffer. The caller must know that
    // the range lies inside it, and a failed allocation is thrown to the caller.
    src->data.assign(bytes.begin() + in.dataOffset, bytes.begin() + in.dataOffset + size);
    src->width = in.width;
    src->height = in.height;
    src->blockWidth = in.blockWidth;
    src->blockHeight = in.blockHeight;
    src->levels = levels;
    src->hdr = hdr ? 1 : 0;
    src->layers = layers;
    return src;
}

bool holds(const std::vector<uint8_t>& bytes, uint64_t offset, uint64_t size) {
    // Compares by subtraction because offset + size could wrap. With 100 bytes, offset 90 and size
    // 20, the test is 20 <= 10 and fails.
    return offset <= bytes.size() && size <= bytes.size() - offset;
}

// `count` little-endian halves from `at`; the caller checked the range.
std::vector<uint16_t> halvesAt(const std::vector<uint8_t>& bytes, uint64_t at, size_t count) {
    std::vector<uint16_t> out(count);
    for (size_t i = 0; i < count; ++i)
        out[i] = uint16_t(bytes[at + 2 * i] | bytes[at + 2 * i + 1] << 8);
    return out;
}

struct SamplerName {
    const char* name;
    int32_t role;
};
// Lookup is by hash of the exact spelling, so each variant in case needs its own row.
constexpr SamplerName kSamplerNames[] = {
    {"lightmap", kTextureLightmap},
    {"Lightmap_Tx", kTextureLightmap},
    {"LightMap_Tx", kTextureLightmap},
    {"ONxRNy_Tx", kTextureNormal},
    {"Normal_Tx", kTextureNormal},
    {"RBAoDir_Tx", kTextureOrm},
    {"metalnessRoughnessOcclusionTex", kTextureOrm},
    {"EmissiveColor_Tx", kTextureEmissive},
    {"Emissive_Tx", kTextureEmissive},
    {"emissiveTex", kTextureEmissive},
    {"baseColorTex", kTextureBaseColor},
    {"BaseColorMetallic_Tx", kTextureBaseColor},
    {"BaseColor_Tx", kTextureBaseColor},
};
constexpr size_t kSamplerCount = sizeof kSamplerNames / sizeof kSamplerNames[0];
// A "missing_lightmap" texture is bound under each of these names, so it is found whichever of
// them the shader uses.
constexpr const char* kLightmapSamplers[] = {"lightmap", "LightMap_Tx", "lightMap", "Lightmap_Tx"};

const std::array<uint32_t, kSamplerCount>& samplerHashes() {
    // Built once; a function-local static is safe when loader threads reach it together.
    static const std::array<uint32_t, kSamplerCount> table = [] {
        std::array<uint32_t, kSamplerCount> t{};
        for (size_t i = 0; i < kSamplerCount; ++i) t[i] = nameHash(kSamplerNames[i].name);
        return t;
    }();
    return table;
}

// Fills `e` from the record (steps after the cache look-up). Throws only std::bad_alloc.
void fillTexture(SceneLoader& loader, const std::string& path, const std::vector<uint8_t>& bytes,
                 bool hdr, bool sky, bool keepSource, DecodedTex& e) {
    // Loading tries four ways in order and stops at the first that works: keep a flat ASTC
    // payload, keep a sky cube, decode a sky cube, decode the base level. An entry for which all
    // fail keeps ok at 0 and is noted in skipped.
    if (bytes.empty()) {
        loader.skipped.push_back("texture data empty: " + path);
        return;
    }
    RendtxtrInfo in = textureHeaderStart();
    if (!parseRendtxtrHeader(bytes.data(), bytes.size(), in)) {
        loader.skipped.push_back("RENDTXTR header parse failed: " + path);
        return;
    }
    const uint32_t w = in.width, h = in.height;
    const uint64_t base = blocksBytes(w, h, in.blockWidth, in.blockHeight);
    const uint64_t texels = texelCount(in);
    // The ok flag is set here alone, after the data is in place, so callers need to test nothing
    // else.
    auto finish = [&] {
        e.width = w;
        e.height = h;
        e.format = 0;
        e.ok = 1;
    };
    // A payload of exactly 4 or 8 bytes per texel is raw, not ASTC, and must not be handed on as
    // blocks. A 256 x 256 texture takes 16,384 bytes for level 0 in 8 x 8 blocks but 262,144 as
    // raw RGBA8. When the blocks are kept, the pixels stay empty.
    if (keepSource && !hdr && !sky && in.faces == 1 && in.dataSize >= base &&
        in.dataSize != texels * kRgba8Bytes && in.dataSize != texels * kRgba16Bytes) {
        const auto [size, levels] = heldChain(in, base);
        e.source = makeSource(bytes, in, size, levels, false, 1);
        finish();
        return;
    }
    const bool cube = in.faces == kCubeFaces && w == h;
    // The six faces must lie one after another, each with the size of level 0. Only that level is
    // kept.
    if (keepSource && sky && cube && in.dataSize >= kCubeFaces * base &&
        holds(bytes, in.dataOffset, kCubeFaces * base)) {
        e.cubeSource = makeSource(bytes, in, kCubeFaces * base, 1, false, kCubeFaces);
        // The first face is also kept as a flat source, so the mesh has a base colour besides its
        // cube.
        e.source = makeSource(bytes, in, base, 1, false, 1);
        e.cubeSize = w;
        finish();
        return;
    }
    // Reached for a sky cube whose blocks were not kept. The limit covers all six faces together:
    // a side of 1024 needs 25,165,824 bytes.
    if (sky && cube && astc::isFootprint(in.blockWidth, in.blockHeight) && w <= kMaxSide &&
        in.dataSize >= kCubeFaces * base && decodeFits(w, w, kCubeFaces, kLdrTexelBytes)) {
        std::vector<uint8_t> faces, face;
        bool all = true;
        for (uint32_t f = 0; f < kCubeFaces && all; ++f) {
            // Face f starts at f * base. With a side of 512 and 8 x 8 blocks a face takes 65,536
            // bytes, so face 2 starts at 131,072.
            all = astc::decodeASTC(bytes.data() + in.dataOffset + f * base, uint32_t(base), w, w,
                                   in.blockWidth, in.blockHeight, face, false, 0);
            if (all) faces.insert(faces.end(), face.begin(), face.end());
        }
        // One bad face drops the whole cube, and the base level is then tried as a flat image
        // below.
        if (all) {
            // Face 0 is copied out before the next line moves the buffer away; the order cannot be
            // swapped.
            e.pixels.assign(faces.begin(), faces.begin() + size_t(w) * w * kLdrTexelBytes);
            e.cubePixels = std::move(faces);
            e.cubeSize = w;
            finish();
            return;
        }
    }
    if (decodeFits(w, h, 1, hdr ? kHdrTexelBytes : kLdrTexelBytes) &&
        astc::decodeASTC(bytes.data() + in.dataOffset, in.dataSize, w, h, in.blockWidth,
                         in.blockHeight, e.pixels, hdr, 0)) {
        finish();
        return;
    }
    // The failed entry stays in the cache, so whatever the decoder left behind is released as well
    // as cleared.
    e.pixels.clear();
    e.pixels.shrink_to_fit();
    loader.skipped.push_back("ASTC decode failed: " + path);
}

void fillHdr(const std::vector<uint8_t>& bytes, bool raw, HdrEntry& e) {
    RendtxtrInfo in = textureHeaderStart();
    if (bytes.empty() || !parseRendtxtrHeader(bytes.data(), bytes.size(), in)) return;
    const uint64_t halfBytes = texelCount(in) * kRgba16Bytes;
    // In raw mode a record with several faces is refused and the entry stays empty.
    if (raw && in.faces != 1) return;
    // A payload of exactly 8 bytes per texel is taken as half floats without decoding: 256 x 128
    // texels make 262,144 bytes, or 131,072 halves. Outside raw mode this reading is not tried.
    if (raw && in.dataSize >= halfBytes && holds(bytes, in.dataOffset, halfBytes) &&
        in.dataSize == halfBytes) {
        e.half = std::make_shared<const std::vector<uint16_t>>(
            halvesAt(bytes, in.dataOffset, size_t(halfBytes / 2)));
    } else {
        // Kept ASTC blocks come first; decoding to half floats is the way out when no source can
        // be made.
        e.source = hdrAstcSource(bytes, in);
        if (!e.source && decodeFits(in.width, in.height, 1, kHdrTexelBytes)) {
            auto half = std::make_shared<std::vector<uint16_t>>();
            if (astc::decodeASTCHalf(bytes.data() + in.dataOffset, in.dataSize, in.width,
                                     in.height, in.blockWidth, in.blockHeight, *half))
                e.half = std::move(half);
        }
    }
    // The size is set only together with data. A failed entry has neither half nor source, which
    // is what callers test.
    if (e.half || e.source) {
        e.width = in.width;
        e.height = in.height;
    }
}

}  // namespace

RendtxtrInfo textureHeaderStart() {
    RendtxtrInfo info;
    info.blockWidth = info.blockHeight = kDefaultFootprint;
    info.faces = 1;
    info.dataSize = 0;
    return info;
}

// Looks up the same ingestion and target ids under package 0 before the key as given, so a
// reference made through another package still finds the package-0 entry.
std::optional<std::string> pathPackageZeroFirst(const SceneAssets& s, const AssetKey& key) {
    const AssetKey zero{0, key.ingestionId, key.targetId};
    if (const auto it = s.manifest.find(zero); it != s.manifest.end()) return it->second;
    return assetPathFor(s, key);
}

// A zero side makes the product 0 and passes, so this bounds the size only and does not show that
// there is an image.
bool decodeFits(uint32_t w, uint32_t h, uint32_t layers, uint32_t texelBytes) {
    // Each factor is at most 32 bits and the sides at most 2^14: the product stays in 64 bits
    // for every side and layer count a record can state.
    const unsigned __int128 total =
        (unsigned __int128)(uint64_t(w) * h) * layers * texelBytes;
    return total <= kMaxDecodeBytes;
}

// Seed 0 over the exact bytes of the name. The result is compared with the slot hashes stored in
// materials, so changing the seed or the case of a name would break those matches.
uint32_t nameHash(const std::string& name) { return murmur3_x86_32(name.data(), name.size(), 0); }

int32_t samplerRole(uint32_t hash) {
    const auto& hashes = samplerHashes();
    for (size_t i = 0; i < kSamplerCount; ++i)
        if (hashes[i] == hash) return kSamplerNames[i].role;
    // An unknown hash is no error: applyMaterial then judges the role from the texture's path.
    return kTextureUnusable;
}

std::shared_ptr<const TexSource> hdrAstcSource(const std::vector<uint8_t>& bytes,
                                               const RendtxtrInfo& in) {
    // The block sides are divisors below, and an empty image has nothing to keep.
    if (!in.width || !in.height || !in.blockWidth || !in.blockHeight) return nullptr;
    const uint64_t texels = texelCount(in);
    // A payload of this size holds raw texels, which must not be passed on as ASTC blocks.
    if (in.dataSize == texels * kRgba16Bytes || in.dataSize == texels * kRgba8Bytes) return nullptr;
    const uint64_t base = blocksBytes(in.width, in.height, in.blockWidth, in.blockHeight);
    std::pair<uint64_t, uint32_t> held{base, 1};
    // The mip chain is walked for single-face records only. With several faces the source is level
    // 0 of the first one.
    if (in.faces == 1 && in.dataSize != 0 && in.storedMips != 0) held = heldChain(in, base);
    if (in.dataSize < base || !holds(bytes, in.dataOffset, held.first)) return nullptr;
    try {
        // A failed allocation becomes a null source, which callers already handle.
        return makeSource(bytes, in, held.first, held.second, true, 1);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

std::shared_ptr<DecodedTex> HslTextures::loadTexture(const std::string& path, bool hdr, bool sky,
                                                     bool keepSource) {
    // The suffixes keep load modes apart: "a.png" loaded as HDR with its source kept is filed as
    // "a.png#hdr#src", so a decoded entry is never returned to a caller that wants blocks.
    std::string key = path;
    if (hdr) key += "#hdr";
    if (keepSource) key += "#src";
    if (const auto it = decoded.find(key); it != decoded.end()) return it->second;
    auto entry = std::make_shared<DecodedTex>();
    // The entry goes into the cache before it is filled. A texture that fails is therefore tried
    // and reported once per mode, and later callers get the same entry with ok at 0.
    decoded[key] = entry;
    // Running out of memory costs this texture only. The entry is reset, so no partial pixels or
    // sizes remain in the cache.
    try {
        fillTexture(assets.loader, path, textureBytes(assets, path), hdr, sky, keepSource,
                    *entry);
    } catch (const std::bad_alloc&) {
        *entry = DecodedTex();
        assets.loader.skipped.push_back("ASTC decode failed: " + path);
    }
    return entry;
}

HdrEntry& HslTextures::loadHdrTexture(const std::string& path, bool raw) {
    // Raw and plain loads of one path can give different results, so they are cached apart.
    const std::string key = raw ? path + "#raw" : path;
    if (const auto it = hdr.find(key); it != hdr.end()) return it->second;
    HdrEntry& e = hdr[key];
    try {
        fillHdr(textureBytes(assets, path), raw, e);
    } catch (const std::bad_alloc&) {
        // The empty entry stays cached and nothing is added to skipped here; callers see it by
        // null half and source.
        e = HdrEntry();
    }
    return e;
}

bool HslTextures::loadBaseTexture(const AssetKey& key, MeshData& mesh) {
    const std::optional<std::string> path = assetPathFor(assets, key);
    if (!path) {
        assets.loader.log("  Texture key not in manifest: ing=%016" PRIX64 " tgt=%08X",
                          key.ingestionId, key.targetId);
        // Id 0 stands for no texture at all, so it is logged but not reported as skipped.
        if (key.ingestionId != 0) {
            // The text takes 4 + 16 + 5 + 8 = 33 characters and a terminator, which fits.
            char ids[64];
            std::snprintf(ids, sizeof ids, "ing=%016" PRIX64 " tgt=%08X", key.ingestionId,
                          key.targetId);
            assets.loader.skipped.push_back(std::string("texture key not in manifest: ") + ids);
        }
        return false;
    }
    // A sky mesh asks for the cube form; other meshes get a flat texture.
    const std::shared_ptr<DecodedTex> e = loadTexture(*path, false, mesh.sky != 0, true);
    if (!e->ok) return false;
    // With a kept source the pixels are empty, so a mesh can have hasBaseColor set and hold its
    // texture only in baseColorSource.
    mesh.baseColorPixels = e->pixels;
    mesh.baseColorWidth = e->width;
    mesh.baseColorHeight = e->height;
    mesh.hasBaseColor = 1;
    mesh.baseColorSource = e->source;
    // Set only when a sky cube was loaded; the same record then serves as base colour and
    // reflection.
    if (e->cubeSize) {
        mesh.reflectionPixels = e->cubePixels;
        mesh.reflectionSize = e->cubeSize;
        mesh.reflectionSource = e->cubeSource;
    }
    assets.loader.log("  Texture: %s (%ux%u fmt=%u)", path->c_str(), e->width, e->height,
                      e->format);
    return true;
}

bool HslTextures::loadTextureByKey(const AssetKey& key, std::vector<uint8_t>& pixels,
                                   uint32_t& width, uint32_t& height,
                                   std::shared_ptr<const TexSource>* source) {
    const std::optional<std::string> path = assetPathFor(assets, key);
    if (!path) return false;
    const bool hdrPath = contains(*path, ".hdr") || contains(*path, ".exr");
    // A null `source` means that the caller needs pixels, so the texture is decoded. Otherwise the
    // blocks may be kept, `pixels` comes back empty and `*source` holds the data. An HDR path is
    // decoded in both cases.
    const std::shared_ptr<DecodedTex> e = loadTexture(*path, hdrPath, false, source != nullptr);
    // Outputs are written only on success, so the mesh keeps what it had before.
    if (!e->ok) return false;
    pixels = e->pixels;
    width = e->width;
    height = e->height;
    if (source) *source = e->source;
    return true;
}

namespace {

// Step 2 of the binding: the program and the blend class from the shader and its path.
void classifyShader(HslTextures& t, const MatlmatlInfo& mat, MeshData& m) {
    const SceneAssets& s = t.assets;
    const std::optional<std::string> found = pathPackageZeroFirst(s, mat.shaderKey);
    // Without a path the shader gives no hints, and only the two template rules at the end apply.
    if (found) {
        const std::string& sp = *found;
        m.program = sp;
        const std::vector<uint8_t> shader = readSceneAsset(s, sp);
        if (!shader.empty()) {
            std::vector<SpirvBlob> blobs;
            bool noBlend = false, blendOnly = false;
            const bool parsed = parseRendShadForward(shader, blobs, &noBlend, &blendOnly);
            // The flag from the forward pass can only switch blending on; an ordinary pass leaves
            // the decision to the path words below.
            if (noBlend) {
                m.blend = 1;
                s.loader.log("  [blend] '%s' forward pass = ALPHA-BLENDED (blend state omitted)",
                             m.name.c_str());
            }
            m.alphaMask = blendOnly ? 1 : 0;
            if (std::getenv("QMB_BLENDDBG"))
                s.loader.log("  [blendchk] '%s' surf=%zuB parsed=%d transp=%d sp=%s",
                             m.name.c_str(), shader.size(), parsed ? 1 : 0, noBlend ? 1 : 0,
                             sp.c_str());
        }
        // The path words add flags and never clear one, so several can apply: "foliage" gives
        // blending with cutout, "glow" blending with additive. Matching is case-sensitive, hence
        // both spellings of blend.
        auto has = [&](std::string_view w) { return contains(sp, w); };
        if (has("blend") || has("Blend")) m.blend = 1;
        if (has("_b.surface") || has("_b_dc.surface")) m.blend = 1;
        if (has("_a.surface") || has("_a_dc.surface")) m.blend = m.additive = 1;
        if (has("wispscale") || has("bubble")) m.blend = 1;
        if (has("foliage")) m.blend = m.cutout = 1;
        if (has("cutout")) m.cutout = 1;
        if (has("flipbook")) m.blend = 1;
        if (has("mist") || has("smoke") || has("lakesurf") || has("water")) m.blend = 1;
        if (has("animatedfog") || has("mattepainting")) m.blend = 1;
        if (has("alpha.surface") && !m.additive) m.blend = 1;
        if (has("flame") || has("glow")) m.blend = m.additive = 1;
    }
    // This must follow the shader and path rules, since it applies only if none of them found
    // blending.
    if (mat.templateA && !m.blend) {
        m.blend = m.additive = 1;
        s.loader.log("  [blend] '%s' cook BLEND-template MATL + opaque-pass shader = ADDITIVE glow",
                     m.name.c_str());
    }
    // Runs last so that it overrules everything above: a material with both template flags is
    // first made additive, then opaque again. The cutout and alpha mask flags are left alone.
    if (mat.templateB && m.blend) {
        m.blend = m.additive = 0;
        s.loader.log(
            "  [blend] '%s' cook OPAQUE-SKINNED MATL -> forced opaque/depth-write (skinned f4 "
            "misread)",
            m.name.c_str());
    }
}

void readVat(HslTextures& t, const std::string& path, MeshData& m) {
    const std::vector<uint8_t> bytes = readSceneAsset(t.assets, path);
    RendtxtrInfo in = textureHeaderStart();
    if (bytes.empty() || !parseRendtxtrHeader(bytes.data(), bytes.size(), in) || !in.width ||
        !in.height)
        return;
    // The payload is read as raw RGBA16F with no ASTC decoding: 64 x 32 texels take 16,384 bytes,
    // or 8,192 halves. Longer payloads are accepted and cut; shorter ones leave the mesh
    // unchanged.
    const uint64_t n = texelCount(in) * kRgba16Bytes;
    if (!holds(bytes, in.dataOffset, n)) return;
    m.vatTexels = halvesAt(bytes, in.dataOffset, size_t(n / 2));
    m.vatWidth = in.width;
    m.vatHeight = in.height;
    m.hasVat = 1;
    t.assets.loader.log("    [vat]      %s (%ux%u f16)", path.c_str(), in.width, in.height);
}

}  // namespace

bool applyMaterial(HslTextures& t, const MatlmatlInfo& mat, MeshData& m) {
    const SceneAssets& s = t.assets;
    // The result tells only whether a base texture was bound; a normal, emissive or lightmap
    // texture that fails does not affect it.
    m.shaderKey = mat.shaderKey.ingestionId;
    m.paramBytes = mat.constants;
    m.paramIndex = mat.params;
    m.samplerHashes = mat.samplerHashes;
    classifyShader(t, mat, m);

    // The id list holds ingestion ids alone, so the package and target of the main texture
    // complete each key.
    const uint64_t pkg = mat.mainTextureKey.packageOrRemoteId;
    const uint32_t target = mat.mainTextureKey.targetId;
    bool havePreferred = false, haveFallback = false;
    uint64_t preferred = 0, fallback = 0;
    for (const uint64_t id : mat.textureIds) {
        const AssetKey key{pkg, id, target};
        const std::optional<std::string> found = pathPackageZeroFirst(s, key);
        if (!found) continue;
        const std::string& path = *found;
        const std::string lp = asciiLower(path);
        // Bound by sampler name only and never given a role, so hasLightmap stays as it is and the
        // mesh does not pass for one with a baked lightmap.
        if (contains(lp, "missing_lightmap")) {
            const auto e = t.loadTexture(path, false, false, true);
            if (e->source)
                for (const char* name : kLightmapSamplers)
                    m.namedTextures.emplace_back(nameHash(name), e->source);
            continue;
        }
        if (contains(lp, "vatdata")) {
            readVat(t, path, m);
            continue;
        }
        uint32_t hash = 0;
        // The first slot that uses the id supplies the hash for the role; 0 means that the id has
        // no named slot.
        for (const MatlmatlInfo::Texture& x : mat.textures)
            if (x.ingestionId == id) {
                hash = uint32_t(x.slot);
                break;
            }
        int32_t role = hash ? samplerRole(hash) : kTextureUnusable;
        // The sampler hash has precedence, and the path decides only when the hash is absent or
        // unknown.
        if (role == kTextureUnusable) role = textureRoleFromPath(path);
        s.loader.log("    [tex] ing=%016" PRIX64 " role=%d samplerHash=%08X %s", id, role, hash,
                     path.c_str());
        // Binding by name is done in addition to the role below. A texture used in two slots gets
        // two entries that share one source.
        if (hash) {
            if (contains(lp, ".hdr") || contains(lp, ".exr")) {
                const HdrEntry& e = t.loadHdrTexture(path, true);
                if (e.half || e.source)
                    for (const MatlmatlInfo::Texture& x : mat.textures)
                        if (x.ingestionId == id)
                            m.namedHdrTextures.push_back(
                                {uint32_t(x.slot),
                                 {e.half, int32_t(e.width), int32_t(e.height), e.source}});
            } else {
                const auto e = t.loadTexture(path, false, false, true);
                if (e->source)
                    for (const MatlmatlInfo::Texture& x : mat.textures)
                        if (x.ingestionId == id) m.namedTextures.emplace_back(x.slot, e->source);
            }
        }
        // Emissive, lightmap, normal and ORM slots are loaded at once, and a later texture of the
        // same role replaces an earlier one.
        switch (role) {
        case kTextureEmissive:
            if (t.loadTextureByKey(key, m.emissivePixels, m.emissiveWidth, m.emissiveHeight,
                                   &m.emissiveSource)) {
                m.hasEmissive = 1;
                s.loader.log("    [emissive] %s", path.c_str());
            }
            break;
        case kTextureLightmap: {
            // Plain white and renderer module textures carry no baked light, so they leave
            // hasLightmap unset.
            if (contains(lp, "white.png") || contains(lp, "renderer_module")) break;
            // The HDR form is tried first. If it gives nothing, the ordinary load runs with a null
            // source, which forces decoded pixels.
            const HdrEntry& e = t.loadHdrTexture(path, false);
            if (e.half || e.source) {
                m.lightmapHalf = e.half;
                m.lightmapSource = e.source;
                m.lightmapWidth = e.width;
                m.lightmapHeight = e.height;
                m.hasLightmap = 1;
                s.loader.log("    [lightmap] %s", path.c_str());
            } else if (t.loadTextureByKey(key, m.lightmapPixels, m.lightmapWidth,
                                          m.lightmapHeight, nullptr)) {
                m.hasLightmap = 1;
                s.loader.log("    [lightmap] %s", path.c_str());
            }
            break;
        }
        case kTextureNormal:
            if (t.loadTextureByKey(key, m.normalPixels, m.normalWidth, m.normalHeight,
                                   &m.normalSource)) {
                m.hasNormal = 1;
                s.loader.log("    [normal]   %s", path.c_str());
            }
            // This packed kind serves as normal and ORM texture at once. It fills the ORM slot
            // only while that is free, whereas a real ORM texture later in the list still replaces
            // it.
            if (contains(lp, "onxrny") && !m.hasOrm) {
                m.ormPixels = m.normalPixels;
                m.ormWidth = m.normalWidth;
                m.ormHeight = m.normalHeight;
                m.ormSource = m.normalSource;
                m.hasOrm = 1;
            }
            break;
        case kTextureOrm:
            if (t.loadTextureByKey(key, m.ormPixels, m.ormWidth, m.ormHeight, &m.ormSource)) {
                m.hasOrm = 1;
                m.ormPath = path;
                s.loader.log("    [orm]      %s", path.c_str());
            }
            break;
        default: {
            // Base colour candidates are only noted here and loaded after the loop, so that a
            // well-named texture late in the list can beat an unnamed one before it.
            const bool isPreferred =
                (contains(lp, "basecolor") || contains(lp, "albedo") || contains(lp, "diffuse")) &&
                !contains(lp, "renderer_module") && !contains(lp, "white.png");
            if (isPreferred && !havePreferred) {
                havePreferred = true;
                preferred = id;
            } else if (!isPreferred && !haveFallback) {
                haveFallback = true;
                fallback = id;
            }
            break;
        }
        }
    }
    // With ids 5 (noise), 7 (rock_basecolor) and 9 (rock_albedo), 5 becomes the fallback and 7 the
    // first preferred, so 7 is used. If every texture had another role, the first id serves as
    // base colour too: a lone emissive texture fills both slots.
    const uint64_t base = havePreferred   ? preferred
                          : haveFallback  ? fallback
                          : !mat.textureIds.empty() ? mat.textureIds[0]
                                                    : 0;
    // With an empty id list the base is 0; when no such key resolves, the call returns false
    // without an entry in skipped.
    const bool ok = t.loadBaseTexture({pkg, base, target}, m);
    s.loader.log("    [base]     ing=%016" PRIX64 " normal=%d orm=%d lm=%d", base, m.hasNormal,
                 m.hasOrm, m.hasLightmap);
    return ok;
}
