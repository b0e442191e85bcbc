// Which image view each sampled image of a mesh's material set binds: special resources
// (cubes, 3D lookups, vertex-animation textures, the shadow map), the HSL importer's textures
// keyed by sampler-name hash, the other importers' role images, or a placeholder. Runs on the
// owning thread while a mesh uploads; mesh data may be hostile.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/ascii.h"
#include "core/hash_mat.h"
#include "render/astc_formats.h"
#include "render/renderer.h"
#include "render/texture_key.h"
#include "render/texture_plan.h"
#include "shadertex/astc_decode.h"

namespace {

// Chooses an image view for one shader resource by testing its view type and name in a fixed
// order, where the first rule that applies wins. Special resources come first, then textures
// matched by name hash, then images chosen by role, with shared placeholders behind them. Role
// images given as pixels are cached by content in textureImages and shared between meshes, while
// cubes and vertex-animation textures are made per mesh and kept in its images list. Streamed
// textures go through noteDeferred, which records on the mesh the requests that were put off.
constexpr uint64_t kKeyStart = 0x14650fb0739d0383ull;
constexpr uint64_t kSrgbSeed = 0x935172286182d787ull;
constexpr uint64_t kLinearSeed = 0xde0497cf65c3ef09ull;
constexpr uint64_t kKeyPrime = 0x100000001b3ull;
// Limits the miss log for the whole process and not per mesh, because the counter is a static in
// textureFor.
constexpr int kMaxMissLines = 60;
// Keeps the block arithmetic for a software-decoded cube in range: with 4x4 blocks the largest
// face is 4096 x 4096 x 16 bytes = 2^28, which fits the uint32_t size handed to the decoder.
constexpr uint32_t kMaxCubeSide = 16384;

// Callers pass a name already lowered by asciiLower together with lower-case words.
bool hasAny(const std::string& n, std::initializer_list<const char*> words) {
    for (const char* w : words)
        if (has(n, w)) return true;
    return false;
}

}  // namespace

namespace render {

// Size and colour space enter the start value, so equal bytes read as 64x16 and 16x64, or as sRGB
// and linear, get different keys. The cache accepts an equal key without comparing pixels, so
// everything that changes the resulting image must go into it.
uint64_t textureContentKey(const uint8_t* bytes, size_t count, uint32_t width, uint32_t height,
                           bool srgb) {
    uint64_t k = (srgb ? kSrgbSeed : kLinearSeed) ^ (uint64_t(width) << 32 | height) ^ kKeyStart;
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        uint64_t w = 0;
        // Builds the word from its last byte down, which gives the same little-endian value on
        // every host and needs no aligned pointer.
        for (int b = 7; b >= 0; --b) w = w << 8 | bytes[i + size_t(b)];
        k = (k ^ w) * kKeyPrime;
        // Multiplication carries changes only towards higher bits; this shift brings them back
        // down so that they affect the low bits as well.
        k ^= k >> 29;
    }
    // Takes the bytes left after the last whole word: 13 bytes make one word and five single
    // steps.
    for (; i < count; ++i) k = (k ^ bytes[i]) * kKeyPrime;
    return k;
}

}  // namespace render

// Reads textureDeferred and deferredKey after its argument has been evaluated, so the
// streamTexture call must stand directly in the argument. Another stream request in between could
// make the mesh record the wrong key.
VkImageView HslRenderer::noteDeferred(GpuMesh& g, VkImageView view) {
    if (textureDeferred) g.textureRequests.push_back(deferredKey);
    return view;
}

// A stream source takes precedence over decoded pixels. The pixel count is checked by division
// because w * h * 4 can wrap for hostile sizes: 65536 x 65536 x 4 is 0 in 32 bits, and an empty
// check would then pass.
VkImageView HslRenderer::bindRoleTexture(GpuMesh& g, const std::shared_ptr<const TexSource>& source,
                                         const std::vector<uint8_t>& pixels, uint32_t w,
                                         uint32_t h, bool srgb, VkImageView placeholder) {
    VkImageView v = VK_NULL_HANDLE;
    if (source) {
        v = noteDeferred(g, streamTexture(source, srgb, placeholder));
    } else if (!pixels.empty() && w != 0 && h != 0 &&
               pixels.size() / 4 / w >= h) {
        const uint64_t key = render::textureContentKey(pixels.data(), pixels.size(), w, h, srgb);
        if (auto it = textureImages.find(key); it != textureImages.end()) return it->second.view;
        Image img = createTextureFmt(pixels.data(), w, h,
                                     srgb ? VK_FORMAT_R8G8B8A8_SRGB : VK_FORMAT_R8G8B8A8_UNORM);
        if (!img.view) return whiteTexture.view;
        textureImages[key] = img;
        v = img.view;
    }
    return v ? v : whiteTexture.view;
}

// Passing a null source sends the lightmap down the pixel path, where it shares the content cache.
// Both paths treat it as sRGB.
VkImageView HslRenderer::bindLdrLightmap(GpuMesh& g, const MeshData& mesh) {
    if (mesh.lightmapLdrSource)
        return noteDeferred(g, streamTexture(mesh.lightmapLdrSource, true, whiteTexture.view));
    return bindRoleTexture(g, nullptr, mesh.lightmapPixels, mesh.lightmapWidth,
                           mesh.lightmapHeight, true, whiteTexture.view);
}

VkImageView HslRenderer::textureFor(const spv::Resource& res, GpuMesh& g, const MeshData& mesh) {
    // A plain static without a lock, which relies on this running only on the owning thread.
    static int misses = 0;
    const std::string n = asciiLower(res.name);
    const bool hdrLightmap = mesh.lightmapHalf || mesh.lightmapSource;
    auto lightmapHdr = [&] {
        return hdrTexture(mesh.lightmapHalf.get(), mesh.lightmapSource, mesh.lightmapWidth,
                          mesh.lightmapHeight, false);
    };
    // Prefers HDR data, then the LDR lightmap, then white. It is a lambda so that no texture is
    // created until a rule below needs it.
    auto lightmapRule = [&] {
        if (hdrLightmap) return lightmapHdr();
        if (mesh.hasLightmap) return bindLdrLightmap(g, mesh);
        return whiteTexture.view;
    };

    // Cubes.
    if (res.viewType == 2) {
        const uint32_t s = mesh.reflectionSize;
        // Names with "diff" or "refl" use the renderer's shared cubes even when the mesh brings
        // its own. The mesh's cube serves the other names, and only with a size above zero.
        if (s == 0 || has(n, "diff") || has(n, "refl")) {
            if (has(n, "diff")) return whiteCube.view;
            return reflectionCube.view ? reflectionCube.view : whiteCube.view;
        }
        Image cube;
        const TexSource* src = mesh.reflectionSource.get();
        if (!src) {
            cube = createCubeTexture(mesh.reflectionPixels.data(), mesh.reflectionPixels.size(), s,
                                     VK_FORMAT_R8G8B8A8_SRGB, 1, 0);
        } else if (astcNative) {
            const VkFormat f = render::astcFormatFor(src->blockWidth, src->blockHeight, true);
            if (f != VK_FORMAT_UNDEFINED) cube = createAstcTexture(*src, f);
        } else if (!src->data.empty() && s >= 1 && s <= kMaxCubeSide &&
                   render::astcFormatFor(src->blockWidth, src->blockHeight, true) !=
                       VK_FORMAT_UNDEFINED) {
            // Rounds each side up to whole blocks: a side of 10 with 4x4 blocks needs 3 x 3 blocks
            // of 16 bytes, 144 per face and 864 for the cube. The divisions depend on the format
            // check before them having accepted the block size.
            const uint64_t face = uint64_t((s + src->blockWidth - 1) / src->blockWidth) *
                                  ((s + src->blockHeight - 1) / src->blockHeight) *
                                  render::kAstcBlockBytes;
            if (src->data.size() >= render::kCubeFaces * face) {
                std::vector<uint8_t> faces;
                faces.reserve(size_t(render::kCubeFaces) * s * s * 4);
                bool ok = true;
                // One failed face rejects the whole cube, since the upload expects six faces
                // packed one after another without gaps.
                for (uint32_t f = 0; f < render::kCubeFaces && ok; ++f) {
                    std::vector<uint8_t> out;
                    ok = astc::decodeASTC(src->data.data() + f * face, uint32_t(face), s, s,
                                          src->blockWidth, src->blockHeight, out, false, 0) &&
                         out.size() >= size_t(s) * s * 4;
                    // Copies exactly s * s * 4 bytes, which the size test just before makes valid,
                    // so that the next face starts at the right offset even if the decoder
                    // returned more.
                    if (ok) faces.insert(faces.end(), out.begin(), out.begin() + size_t(s) * s * 4);
                }
                if (ok)
                    cube = createCubeTexture(faces.data(), faces.size(), s,
                                             VK_FORMAT_R8G8B8A8_SRGB, 1, 0);
            }
        }
        // Every failed route above ends here with an empty view, so the slot still gets a usable
        // cube.
        if (!cube.view) {
            destroy(cube);
            return whiteCube.view;
        }
        g.images.push_back(cube);
        return cube.view;
    }
    if (res.viewType == 1) return white3D.view;
    if (has(n, "vat")) {
        if (mesh.hasVat && mesh.vatWidth != 0 && mesh.vatHeight != 0 &&
            mesh.vatTexels.size() / 4 / mesh.vatWidth >= mesh.vatHeight) {
            // The texel count is in 16-bit elements, four to a texel, and was checked against the
            // size by division after the zero tests. The image is not cached, so the mesh takes
            // ownership below.
            Image img = createTextureFmt(mesh.vatTexels.data(), mesh.vatWidth, mesh.vatHeight,
                                         VK_FORMAT_R16G16B16A16_SFLOAT);
            if (img.view) {
                g.images.push_back(img);
                return img.view;
            }
        }
        return blackTexture.view;
    }
    if (res.depth || has(n, "shadow")) return shadowDepth.view;
    // Comes before the hash lookup, so an HDR lightmap wins over a named texture for the same
    // sampler.
    if (has(n, "lightmap") && hdrLightmap) return lightmapHdr();

    // Textures of the HSL importer, keyed by the sampler name's hash as written.
    const uint32_t hash = murmur3_x86_32(res.name.data(), res.name.size(), 0);
    for (const auto& [h, source] : mesh.namedTextures) {
        // Skips entries without a source instead of stopping, so a later entry with the same hash
        // can still supply the texture.
        if (h != hash || !source) continue;
        // Maps that hold data instead of colour must not go through sRGB decoding. A name such as
        // "roughness" is read as linear, while "albedo" matches no word and is read as sRGB.
        const bool linear = hasAny(n, {"normal", "onxrny", "orm", "rbao", "mask", "noise",
                                       "rough", "metal", "flow", "_ao"});
        VkImageView placeholder = whiteTexture.view;
        if (has(n, "emissive")) placeholder = blackTexture.view;
        else if (has(n, "normal") || has(n, "onxrny")) placeholder = flatNormalTexture.view;
        else if (has(n, "metallic")) placeholder = whiteClearTexture.view;
        return noteDeferred(g, streamTexture(source, !linear, placeholder));
    }
    for (const auto& [h, hdr] : mesh.namedHdrTextures) {
        if (h != hash || (!hdr.half && !hdr.source)) continue;
        // Negative sizes become 0 before the conversion; otherwise -1 would turn into 4294967295.
        return hdrTexture(hdr.half.get(), hdr.source, uint32_t(std::max(hdr.width, 0)),
                          uint32_t(std::max(hdr.height, 0)), has(n, "vat"));
    }
    if (has(n, "vat")) return blackTexture.view;
    if (misses < kMaxMissLines && !mesh.namedTextures.empty()) {
        ++misses;
        std::fprintf(stderr, "[render] texture miss: '%s' slot '%s' (namedTex %zu, shader %s)\n",
                     mesh.name.c_str(), res.name.c_str(), mesh.namedTextures.size(),
                     mesh.program.c_str());
    }
    // A mesh with named textures ends here and does not fall through to the role images. Only a
    // lightmap slot still has the mesh's own lightmap to fall back on.
    if (!mesh.namedTextures.empty()) return has(n, "lightmap") ? lightmapRule() : clearTexture.view;

    // Role images of the other importers.
    if (!mesh.hasBaseColor) return whiteTexture.view;
    if (has(n, "rbao"))
        return mesh.hasOrm || mesh.ormSource
                   ? bindRoleTexture(g, mesh.ormSource, mesh.ormPixels, mesh.ormWidth,
                                     mesh.ormHeight, false, whiteTexture.view)
                   : whiteTexture.view;
    if (has(n, "emissive"))
        return mesh.hasEmissive ? bindRoleTexture(g, mesh.emissiveSource, mesh.emissivePixels,
                                                  mesh.emissiveWidth, mesh.emissiveHeight, true,
                                                  blackTexture.view)
                                : blackTexture.view;
    // Must stay ahead of the "orm" test below, because "normal" contains "orm" and would otherwise
    // bind the ORM image even when a normal map exists.
    if (hasAny(n, {"normal", "onxrny", "_nx"})) {
        if (mesh.hasNormal)
            return bindRoleTexture(g, mesh.normalSource, mesh.normalPixels, mesh.normalWidth,
                                   mesh.normalHeight, false, flatNormalTexture.view);
        if (mesh.hasOrm)
            return bindRoleTexture(g, mesh.ormSource, mesh.ormPixels, mesh.ormWidth,
                                   mesh.ormHeight, false, flatNormalTexture.view);
        return flatNormalTexture.view;
    }
    if (has(n, "lightmap")) return lightmapRule();
    if (hasAny(n, {"basecolor", "albedo", "diffuse", "noise"}))
        return bindRoleTexture(g, mesh.baseColorSource, mesh.baseColorPixels, mesh.baseColorWidth,
                               mesh.baseColorHeight, true, whiteTexture.view);
    if (hasAny(n, {"orm", "rough", "metal", "_ao", "occl"}))
        return mesh.hasOrm ? bindRoleTexture(g, mesh.ormSource, mesh.ormPixels, mesh.ormWidth,
                                             mesh.ormHeight, false, whiteTexture.view)
                           : whiteTexture.view;
    return whiteTexture.view;
}
