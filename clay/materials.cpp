/*
 * Turns the text metadata of an asset archive into per-mesh surface settings. parseAssetMeta walks
 * the archive, fills matProps by material stem and texIds by asset id, and must have run before
 * applyMaterial can find anything in either map. applyMaterial then picks a diffuse texture, a
 * lightmap or a flat colour for one mesh and returns the diffuse texture it used, or null.
 * shareBaseColor takes that pointer afterwards and drops duplicate pixel copies between meshes.
 * The parsers search plain text for labels within fixed distances, so a missing or distant entry
 * leaves the property at its earlier value.
 */
#include "clay/materials.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "clay/ktx_textures.h"
#include "core/ascii.h"
#include "core/c_number.h"
#include "package/zip_io.h"
#include "package/zipsafety.h"

namespace {

using sv = std::string_view;
constexpr size_t npos = sv::npos;

// How far after a slot or uniform name its "Id:", "Path:" and "Value" may start.
constexpr size_t kSlotReach = 200;
constexpr size_t kColorReach = 60;
constexpr size_t kFloatReach = 80;
constexpr size_t kPowerSpan = 160;
// The limit search of a colour value starts this far after "Value".
constexpr size_t kValueSkip = 6;
constexpr size_t kFlagWord = 4;  // "true"
// Fewer shared leading characters than this and the name-based texture guess in applyMaterial is
// dropped. Without the limit the first texture would win even with nothing in common.
constexpr uint32_t kMinFallbackPrefix = 3;
// Below this, a material's alpha is multiplied into the pixels; from here up the texture is left
// as it is.
constexpr float kOpaqueAlpha = 0.999f;
// When all three channels exceed this, the material colour counts as plain white and the vertex
// colour average tints it instead.
constexpr float kWhiteColor = 0.97f;

// Line breaks are left out on purpose of the set, so skipping blanks before a value cannot run on
// into the next line.
bool isSpace(char c) { return c == ' ' || c == '\t'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isNumberChar(char c) {
    return isDigit(c) || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

size_t find(sv t, sv what, size_t from) { return from > t.size() ? npos : t.find(what, from); }
size_t findChar(sv t, char c, size_t from) { return from > t.size() ? npos : t.find(c, from); }

// Earliest match at or after `from` of any of `names`.
size_t earliest(sv t, std::initializer_list<sv> names, size_t from) {
    // npos is the largest size_t, so a name that is not found loses to one that is, and the result
    // stays npos when none match.
    size_t best = npos;
    for (sv n : names) best = std::min(best, find(t, n, from));
    return best;
}

// Reads up to `max` numbers from t[from, limit) into out; returns how many.
size_t numbers(sv t, size_t from, size_t limit, float* out, size_t max) {
    limit = std::min(limit, t.size());
    size_t got = 0;
    size_t i = from;
    while (i < limit && got < max) {
        const char c = t[i];
        // A sign or a dot opens a number only when a digit or dot follows inside the limit, so a
        // lone dash or the full stop of a sentence is stepped over.
        const bool next = i + 1 < limit && (isDigit(t[i + 1]) || t[i + 1] == '.');
        if (!(isDigit(c) || ((c == '-' || c == '.') && next))) {
            ++i;
            continue;
        }
        // The whole run of number characters is taken at once and skipped even if it does not
        // convert. "[0.5, -1, 2e1]" gives 0.5, -1 and 20. Elements of out past the returned count
        // keep what they held, which is how callers preserve their earlier values.
        size_t j = i;
        while (j < limit && isNumberChar(t[j])) ++j;
        double v = 0;
        size_t used = 0;
        if (strtodC(t.substr(i, j - i), v, used)) out[got++] = float(v);
        i = j;
    }
    return got;
}

// The first run of digits after `from`, saturating; 0 when there is none.
uint64_t digitsAfter(sv t, size_t from) {
    size_t i = from;
    while (i < t.size() && !isDigit(t[i])) ++i;
    uint64_t v = 0;
    for (; i < t.size() && isDigit(t[i]); ++i) {
        const uint64_t d = uint64_t(t[i] - '0');
        // The test happens before the multiplication, so the value cannot wrap. Once it reaches
        // UINT64_MAX it stays there for the remaining digits.
        v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
    }
    return v;
}

// Only the first occurrence of the name is looked at, and the word after its colon must be exactly
// lower-case "true". A missing name, a missing colon or another word all give false.
bool flag(sv t, sv name) {
    const size_t p = t.find(name);
    if (p == npos) return false;
    size_t c = findChar(t, ':', p + name.size());
    if (c == npos) return false;
    ++c;
    while (c < t.size() && isSpace(t[c])) ++c;
    return t.substr(c, kFlagWord) == "true";
}

// The next "Name:" entry at or after `from` naming exactly `name` (followed by white space
// or the end); `at` receives the name's position. npos when there is none.
size_t nextNamed(sv t, sv name, size_t from, size_t& at) {
    // Resuming one character after the last hit lets callers pass n + 1 to continue the scan. The
    // check on the following character keeps "lightmappower" from matching "lightmappowertweaks".
    for (size_t n = find(t, "Name:", from); n != npos; n = find(t, "Name:", n + 1)) {
        size_t q = n + 5;
        while (q < t.size() && isSpace(t[q])) ++q;
        if (t.substr(q, name.size()) != name) continue;
        const size_t e = q + name.size();
        if (e == t.size() || t[e] == ' ' || t[e] == '\t' || t[e] == '\r' || t[e] == '\n') {
            at = q;
            return n;
        }
    }
    return npos;
}

// A named float: the first number after the "[" of the first matching entry that has one.
bool namedFloat(sv t, sv name, float& out) {
    size_t at = 0;
    for (size_t n = nextNamed(t, name, 0, at); n != npos; n = nextNamed(t, name, n + 1, at)) {
        const size_t v = find(t, "Value", at);
        // The distance is measured from the name itself. An entry whose value is too far away is
        // passed over and the search goes on with the next entry of the same name.
        if (v == npos || v - at >= kFloatReach) continue;
        const size_t b = findChar(t, '[', v);
        if (b == npos) continue;
        if (numbers(t, b + 1, t.size(), &out, 1) == 1) return true;
    }
    return false;
}

// lightmappower-style triple: only the first entry with a close "Value" is tried.
bool namedTriple(sv t, sv name, float* out) {
    size_t at = 0;
    for (size_t n = nextNamed(t, name, 0, at); n != npos; n = nextNamed(t, name, n + 1, at)) {
        const size_t v = find(t, "Value", at);
        if (v == npos || v - at >= kFloatReach) continue;
        const size_t from = v + 5;
        size_t limit = std::min(t.size(), v + kPowerSpan);
        // The limit stops at the next property, name or texture section, so a short triple cannot
        // borrow numbers from its neighbour. With one or two numbers the function still succeeds
        // and the other elements of out stay unchanged.
        limit = std::min({limit, find(t, "UniformProperty", from), find(t, "Name:", from),
                          find(t, "Textures:", from)});
        return numbers(t, from, limit, out, 3) > 0;
    }
    return false;
}

// Accepts both slash directions. Without a slash the whole string comes back, and with a trailing
// one the result is empty.
std::string afterLastSlash(sv s) {
    const size_t p = s.find_last_of("/\\");
    return std::string(p == npos ? s : s.substr(p + 1));
}

// Read once per process.
float lightmapGain() {
    // The static local runs the lambda on the first call only, so later changes to the environment
    // have no effect. An unset or unreadable variable gives a gain of 1.
    static const float gain = [] {
        const char* v = std::getenv("QMB_LMGAIN");
        double d = 0;
        size_t used = 0;
        return v && strtodC(v, d, used) ? float(d) : 1.0f;
    }();
    return gain;
}
bool lmDebug() {
    static const bool on = std::getenv("QMB_LMDBG") != nullptr;
    return on;
}
bool fogDebug() {
    static const bool on = std::getenv("QMB_FOGDBG") != nullptr;
    return on;
}
bool vatDebug() {
    static const bool on = std::getenv("QMB_VATDBG") != nullptr;
    return on;
}

uint8_t q(float x) {
    if (x < 0) return 0;
    if (x > 1) return 255;
    return uint8_t(x * 255.0f + 0.5f);
}

// Makes the base colour a single texel, so flat-coloured meshes go through the same fields as
// textured ones.
void solid(MeshData& mesh, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    mesh.baseColorPixels = {r, g, b, a};
    mesh.baseColorWidth = 1;
    mesh.baseColorHeight = 1;
    mesh.hasBaseColor = 1;
}

size_t commonPrefix(sv a, sv b) {
    size_t n = 0;
    while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
    return n;
}

}  // namespace

namespace claymat {

OpaLoader::MatProps parseMatText(sv t) {
    OpaLoader::MatProps p;
    p.transparent = flag(t, "Transparent");
    p.additive = flag(t, "Additive");
    p.alphaTest = flag(t, "AlphaTest");
    p.doubleSided = flag(t, "DoubleSided");

    const size_t texAt = t.find("Textures:");
    // Without a "Textures:" heading the diffuse slot is searched from the start of the text; the
    // lightmap below is looked up only under that heading.
    const size_t T = texAt == npos ? 0 : texAt;
    // These are prefixes, so "Name: diffuseMap" matches too. The slot nearest the heading wins,
    // whichever of the spellings it uses.
    const size_t slot = earliest(t,
                                 {"Name: diffuse", "Name:diffuse", "Name: basecolor",
                                  "Name:basecolor", "Name: albedo", "Name:albedo"},
                                 T);
    if (slot != npos) {
        const size_t id = find(t, "Id:", slot);
        if (id != npos && id - slot < kSlotReach) p.diffuseId = digitsAfter(t, id + 3);
        const size_t path = find(t, "Path:", slot);
        if (path != npos && path - slot < kSlotReach) {
            size_t v = path + 5;
            while (v < t.size() && isSpace(t[v])) ++v;
            size_t e = v;
            while (e < t.size() && t[e] != '\r' && t[e] != '\n') ++e;
            // Reduces the path to the lower-case key that texByBase is given:
            // "tex/Rock_D.png.asset" becomes "rock_d". The cut comes before lowering the case and
            // removes everything from the first ".png" on.
            std::string base = afterLastSlash(t.substr(v, e - v));
            const size_t png = base.find(".png");
            if (png != npos) base.resize(png);
            p.diffuseBase = asciiLower(base);
        }
    }
    if (texAt != npos) {
        size_t lm = find(t, "Name: lightmap", T);
        if (lm == npos) lm = find(t, "Name:lightmap", T);
        if (lm != npos) {
            const size_t id = find(t, "Id:", lm);
            if (id != npos && id - lm < kSlotReach) p.lightmapId = digitsAfter(t, id + 3);
        }
    }

    const size_t U = t.find("Uniforms:");
    if (U != npos) {
        const size_t c =
            earliest(t, {"Name: diffuse", "Name:diffuse", "Name: basecolor", "Name:basecolor"}, U);
        if (c != npos) {
            const size_t v = find(t, "Value", c);
            if (v != npos && v - c < kColorReach) {
                const size_t colon = findChar(t, ':', v);
                // The search for the end starts past the word "Value" and is clamped to the text
                // size. If the colon lies beyond the limit, numbers reads nothing and p.color
                // keeps its value.
                const size_t limit = std::min({find(t, "UniformProperty", v + kValueSkip),
                                               find(t, "Textures:", v + kValueSkip),
                                               find(t, "Name:", v + kValueSkip), t.size()});
                if (colon != npos) numbers(t, colon + 1, limit, p.color, 3);
            }
        }
        for (size_t n = find(t, "Name:", U); n != npos; n = find(t, "Name:", n + 1)) {
            size_t q = n + 5;
            while (q < t.size() && isSpace(t[q])) ++q;
            // Takes the first name that starts with "alpha" but is not followed by "t", which
            // steps over "alphatestthreshold". The loop ends at that entry even if its value is
            // missing or too far away.
            if (t.substr(q, 5) != "alpha" || q + 5 >= t.size() || t[q + 5] == 't') continue;
            const size_t v = find(t, "Value", n);
            if (v != npos && v - n < kColorReach) {
                const size_t colon = findChar(t, ':', v);
                if (colon != npos) numbers(t, colon + 1, t.size(), &p.alpha, 1);
            }
            break;
        }
    }

    namedFloat(t, "metallic", p.metallic);
    namedFloat(t, "roughness", p.roughness);
    namedFloat(t, "alphatestthreshold", p.alphaTestThreshold);
    namedFloat(t, "specibldiffusescale", p.iblDiffuseScale);
    namedFloat(t, "speciblspecularscale", p.iblSpecularScale);
    // The tweaks entry is consulted only when the plain one yields no number at all; a partly
    // filled triple counts as found.
    if (!namedTriple(t, "lightmappower", p.lightmapPower))
        namedTriple(t, "lightmappowertweaks", p.lightmapPower);
    return p;
}

// Returns 0 when there is no id, and parseAssetMeta treats 0 as nothing to store.
uint64_t assetIdOf(sv t) {
    const size_t a = t.find("AssetId:");
    return a == npos ? 0 : digitsAfter(t, a + 8);
}

}  // namespace claymat

// Both sides of the matProps lookup go through here, so "a/M_Rock.mat.txt" from the archive and
// "b/M_Rock.mat.asset" from a mesh's material meet at "m_rock". Directories are dropped, so equal
// file names in different folders share one key.
std::string OpaLoader::matStem(sv path) {
    std::string s = afterLastSlash(path);
    const size_t m = s.find(".mat.");
    if (m != npos) s.resize(m);
    return asciiLower(s);
}

void OpaLoader::parseAssetMeta(const std::vector<uint8_t>& archive) {
    zipio::Reader zr;
    std::string err;
    // An archive that does not open leaves both maps as they were, without a log line.
    if (!zipio::openMemory(zr, archive.data(), archive.size(), err)) return;
    parseAssetMeta(zr);
    zipio::close(zr);
}

void OpaLoader::parseAssetMeta(zipio::Reader& zr) {
    std::string err;
    const uint64_t n = zipio::entryCount(zr);
    const sv kMat = ".mat.txt", kAsset = ".png.asset";
    for (uint64_t i = 0; i < n; ++i) {
        zipio::Entry e;
        if (!zipio::entryAt(zr, i, e)) continue;
        const sv name = e.name;
        // The name must be longer than the suffix, so an entry that is nothing but the suffix is
        // ignored.
        const bool mat = name.size() > kMat.size() && name.ends_with(kMat);
        const bool asset = name.size() > kAsset.size() && name.ends_with(kAsset);
        if (!mat && !asset) continue;
        try {
            std::vector<uint8_t> bytes;
            // A failed read is parsed as empty text, not as a partial one. A material then still
            // gets an entry with its initial properties, while a texture has no id and is not
            // stored.
            if (!zipio::readToMemory(zr, i, bytes,
                                     hslcook::zipsafety::kSceneReadLimits.maxEntryBytes, err))
                bytes.clear();
            const sv text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            if (mat) {
                matProps[matStem(name)] = claymat::parseMatText(text);
            } else if (const uint64_t id = claymat::assetIdOf(text)) {
                const size_t slash = name.rfind('/');
                std::string stem(slash == npos ? name : name.substr(slash + 1));
                // The suffix was checked above and holds no slash, so find succeeds here.
                // "tex/Rock_D.png.asset" is stored as "rock_d", and a later entry with the same id
                // replaces it.
                stem.resize(stem.find(kAsset));
                texIds[id] = asciiLower(stem);
            }
        } catch (...) {
            continue;  // an allocation failure loses this entry only
        }
    }
    log("parsed metadata: %zu materials, %zu texture AssetIds", matProps.size(), texIds.size());
}

const OpaLoader::Tex* OpaLoader::applyMaterial(MeshData& mesh, uint32_t m,
                                               const VertexColors& colors,
                                               size_t meshIndex) const {
    const bool valid = m < mats.size();
    const uint64_t id = valid ? mats[m].id : m;
    // Derives a stable tint from the low three bytes of the id, between 0.45 and 0.95 per channel;
    // a byte of 51 gives 0.55. It survives only when neither a diffuse texture nor a lightmap is
    // used, since both of those branches reset the factor to 1.
    for (int k = 0; k < 3; ++k)
        mesh.colorFactor[k] = 0.45f + 0.5f * float((id >> (8 * k)) & 0xFF) / 255.0f;

    const std::string stem = valid ? matStem(mats[m].path) : std::string();
    const MatProps* P = nullptr;
    if (valid) {
        const auto it = matProps.find(stem);
        if (it != matProps.end()) P = &it->second;
    }
    const Tex* D = nullptr;
    const Tex* L = nullptr;
    bool throughProps = false;
    if (P) {
        // The name from the material's path is tried first and the asset id second. An id of 0
        // finds nothing because parseAssetMeta stores none under it.
        if (!P->diffuseBase.empty()) D = texByBase(P->diffuseBase);
        if (!D) {
            const auto it = texIds.find(P->diffuseId);
            if (it != texIds.end()) D = texByBase(it->second);
        }
        throughProps = D != nullptr;
        const auto lm = texIds.find(P->lightmapId);
        if (lm != texIds.end()) L = texByBase(lm->second);
    }
    // Last resort by name: "x.M_Rock_01.mat.asset" gives the key "rock_01", and the texture
    // sharing the longest beginning wins. "rock_d" shares five characters and passes the minimum.
    // On a tie the earlier texture stays.
    if (valid && !D) {
        const std::string& path = mats[m].path;
        const size_t at = path.find(".M_");
        if (at != npos) {
            const size_t from = at + 3;
            const size_t end = path.find(".mat.asset", from);
            const std::string key =
                asciiLower(sv(path).substr(from, end == npos ? npos : end - from));
            if (!key.empty()) {
                size_t best = 0;
                const Tex* pick = nullptr;
                for (const Tex& t : textures) {
                    const size_t c = commonPrefix(t.name, key);
                    if (!pick || c > best) {
                        best = c;
                        pick = &t;
                    }
                }
                if (pick && best >= kMinFallbackPrefix) D = pick;
            }
        }
    }
    if (P && (P->transparent || P->additive) && !std::getenv("QMB_NOOPACULL"))
        mesh.doubleSided = P->doubleSided;
    const bool S = valid && asciiLower(mats[m].path).find("specibl") != npos;
    const bool ibl = std::getenv("QMB_IBL") != nullptr;
    // L is set only inside the branch where P exists, so the code guarded by usableL may
    // dereference P without a check.
    const bool usableL = L && (L->src || !L->full().empty());

    auto takeLightmap = [&](const Tex& lt) {
        if (lt.src)
            mesh.lightmapLdrSource = lt.src;
        else
            mesh.lightmapPixels = lt.full();
        mesh.lightmapWidth = lt.width;
        mesh.lightmapHeight = lt.height;
        mesh.hasLightmap = 1;
    };

    if (D) {
        mesh.baseColorPixels = D->rgba;
        mesh.baseColorWidth = D->width;
        mesh.baseColorHeight = D->height;
        mesh.hasBaseColor = 1;
        mesh.baseColorSource = D->src;
        mesh.iblLit = S && ibl;
        mesh.colorFactor[0] = mesh.colorFactor[1] = mesh.colorFactor[2] = 1;
        if (P) {
            mesh.blend = P->transparent || P->additive;
            mesh.additive = P->additive;
            mesh.cutout = P->alphaTest;
            mesh.alphaCutoff = P->alphaTestThreshold;
            // The material's alpha is baked into the mesh's own copy, leaving the texture
            // untouched for other meshes. With alpha 0.5, k is 128 and a pixel alpha of 200
            // becomes 100. The condition keeps k at 255 or below, so the byte cannot overflow.
            if (mesh.blend && !P->additive && P->alpha < kOpaqueAlpha) {
                const uint32_t k = P->alpha < 0 ? 0 : uint32_t(P->alpha * 255.0f + 0.5f);
                for (size_t i = 3; i < mesh.baseColorPixels.size(); i += 4)
                    mesh.baseColorPixels[i] = uint8_t(mesh.baseColorPixels[i] * k / 255);
            }
        } else {
            mesh.blend = D->alphaCut;
            mesh.additive = 0;
            mesh.cutout = 0;
            mesh.alphaCutoff = 0.5f;
        }
        // A lightmap needs its own coordinates and an unblended surface. It also switches off the
        // image-based lighting chosen a few lines earlier, so this block has to come after it.
        if (usableL && !mesh.lightmapUv.empty() && !mesh.blend) {
            takeLightmap(*L);
            mesh.iblLit = 0;
            std::copy(P->lightmapPower, P->lightmapPower + 3, mesh.lightmapTint);
        }
    } else if (usableL) {
        const float gain = lightmapGain();
        // With no lightmap coordinates, or when the variable asks for it, the lightmap itself
        // serves as base colour and its tint is scaled by the gain. Otherwise it lights a white
        // texel and the gain is not applied.
        if (std::getenv("QMB_LMBASE") || mesh.lightmapUv.empty()) {
            mesh.baseColorWidth = L->width;
            mesh.baseColorHeight = L->height;
            mesh.hasBaseColor = 1;
            if (L->src)
                mesh.baseColorSource = L->src;
            else
                mesh.baseColorPixels = L->full();
            for (int k = 0; k < 3; ++k) mesh.lightmapTint[k] = P->lightmapPower[k] * gain;
        } else {
            solid(mesh, 255, 255, 255, 255);
            takeLightmap(*L);
            std::copy(P->lightmapPower, P->lightmapPower + 3, mesh.lightmapTint);
        }
        mesh.iblLit = 0;
        mesh.iblValuesSet = 0;
        mesh.colorFactor[0] = mesh.colorFactor[1] = mesh.colorFactor[2] = 1;
        if (lmDebug())
            log("  LIGHTMAP-BASE mesh#%zu tex='%s' (%ux%u) lmPow=(%.1f,%.1f,%.1f) gain=%.1f",
                meshIndex, L->name.c_str(), L->width, L->height, P->lightmapPower[0],
                P->lightmapPower[1], P->lightmapPower[2], gain);
    } else {
        float avg[4] = {0, 0, 0, 0};
        // The average stays zero for a mesh without vertex colours, which avoids a division by
        // zero; the uses below check the count first.
        if (colors.count)
            for (int k = 0; k < 4; ++k) avg[k] = float(double(colors.sum[k]) / colors.count);
        if (P && (P->transparent || P->additive)) {
            // A blended material without a texture gets a texel with alpha 0, so alpha blending
            // shows nothing instead of an opaque white patch.
            solid(mesh, 255, 255, 255, 0);
            mesh.blend = 1;
        } else if (P) {
            float c[3] = {P->color[0], P->color[1], P->color[2]};
            // A white material with a vertex average of 128 ends up at 128 / 255, and q turns that
            // back into 128. Any channel at or below the threshold leaves the material colour as
            // given.
            if (c[0] > kWhiteColor && c[1] > kWhiteColor && c[2] > kWhiteColor && colors.count)
                for (int k = 0; k < 3; ++k) c[k] *= avg[k] / 255.0f;
            solid(mesh, q(c[0]), q(c[1]), q(c[2]), 255);
            if (S && ibl) {
                // Replaces the flat colour just written: the texel turns white and the material
                // colour moves to iblScales, so it is not applied twice.
                solid(mesh, 255, 255, 255, 255);
                mesh.iblLit = 1;
                mesh.iblValuesSet = 1;
                mesh.iblParams[0] = P->metallic;
                mesh.iblParams[1] = P->roughness;
                mesh.iblParams[2] = P->iblDiffuseScale;
                mesh.iblParams[3] = P->iblSpecularScale;
                std::copy(P->color, P->color + 3, mesh.iblScales);
            }
        } else if (colors.count) {
            solid(mesh, q(avg[0] / 255.0f), q(avg[1] / 255.0f), q(avg[2] / 255.0f), 255);
        } else {
            solid(mesh, 255, 255, 255, 255);
        }
        if (S && std::getenv("QMB_WHITEDBG")) {
            const uint64_t did = P ? P->diffuseId : 0, lid = P ? P->lightmapId : 0;
            const auto dit = texIds.find(did), lit = texIds.find(lid);
            log("  WHITEDBG mesh#%zu mat='%s' mp=%d diffId=%llu(map=%d tex=%d) "
                "lmId=%llu(map=%d tex=%d) diffBase='%s'",
                meshIndex, mats[m].path.c_str(), P ? 1 : 0, (unsigned long long)did,
                dit != texIds.end(), dit != texIds.end() && texByBase(dit->second),
                (unsigned long long)lid, lit != texIds.end(),
                lit != texIds.end() && texByBase(lit->second),
                P ? P->diffuseBase.c_str() : "");
        }
    }

    if (fogDebug()) {
        const char* tex = D ? D->name.c_str() : "<none>";
        const uint32_t tw = D ? D->width : 0, th = D ? D->height : 0;
        // throughProps implies that both P and D are set, which is why P is read here unchecked.
        if (throughProps) {
            log("  submesh mat[%u] stem='%s' -> tex '%s' (%ux%u) blend=%d | diffId=%llu "
                "lmId=%llu lmTex='%s'",
                m, stem.c_str(), tex, tw, th, mesh.blend, (unsigned long long)P->diffuseId,
                (unsigned long long)P->lightmapId,
                L ? L->name.c_str() : "<none>");
        } else {
            const double n = colors.count ? double(colors.count) : 1.0;
            int amin = 0, amax = 0;
            double amean = 0;
            if (D && D->rgba.size() >= 4) {
                // The minimum starts at 255 only when there are pixels to scan, so a texture
                // without pixel data reports 0 for all three figures.
                amin = 255;
                uint64_t s = 0;
                for (size_t i = 3; i < D->rgba.size(); i += 4) {
                    amin = std::min<int>(amin, D->rgba[i]);
                    amax = std::max<int>(amax, D->rgba[i]);
                    s += D->rgba[i];
                }
                amean = double(s) / double(D->rgba.size() / 4);
            }
            log("  submesh mat[%u] stem='%s' -> tex '%s' (%ux%u) blend=%d vcolRGB=(%.0f,%.0f,%.0f) "
                "vcolA[min=%u max=%u mean=%.0f] texAlpha[min=%d max=%d mean=%.1f]",
                m, stem.c_str(), tex, tw, th, mesh.blend, colors.sum[0] / n, colors.sum[1] / n,
                colors.sum[2] / n, colors.count ? colors.minAlpha : 0u,
                colors.count ? colors.maxAlpha : 0u, colors.sum[3] / n, amin, amax, amean);
        }
    }
    if (D && vatDebug() && !D->rgba.empty()) {
        const size_t bytesN = D->rgba.size(), count = bytesN / 4;
        // The step counts pixels and equals roughly count / 4096. A 1024x1024 texture has 4194304
        // bytes, giving a step of 256 and 4096 samples, so the cost stays bounded for large
        // textures.
        const size_t kStep = count <= 4096 ? 1 : std::max<size_t>(1, bytesN / 16384);
        double s = 0;
        size_t taken = 0;
        for (size_t i = 0; i < count; i += kStep, ++taken)
            s += (D->rgba[i * 4] + D->rgba[i * 4 + 1] + D->rgba[i * 4 + 2]) / 3.0;
        const double mean = taken ? s / double(taken) : 0;
        const double n = colors.count ? double(colors.count) : 1.0;
        if (mean < 35)
            log("  DARKTEX texmean=%.1f vcol=(%.0f,%.0f,%.0f) mesh#%zu stem='%s' tex='%s'", mean,
                colors.sum[0] / n, colors.sum[1] / n, colors.sum[2] / n, meshIndex, stem.c_str(),
                D->name.c_str());
    }
    return D;
}

void OpaLoader::shareBaseColor(MeshData& mesh, const Tex* diffuse, size_t meshIndex,
                               std::unordered_map<const Tex*, int32_t>& table) {
    // Sharing is limited to meshes with nothing but an opaque base colour. Blended ones are out
    // because applyMaterial may have scaled their alpha, so their pixels can differ from another
    // mesh using the same texture.
    if (!diffuse || !mesh.hasBaseColor || mesh.blend || mesh.additive || mesh.cutout ||
        mesh.hasLightmap || mesh.hasNormal || mesh.hasOrm || mesh.hasEmissive || mesh.hasVat ||
        !mesh.normalPixels.empty() || !mesh.ormPixels.empty() || !mesh.emissivePixels.empty() ||
        !mesh.lightmapPixels.empty() || mesh.lightmapLdrSource || !mesh.vatTexels.empty())
        return;
    const auto it = table.find(diffuse);
    if (it != table.end()) {
        // Later users record the index of the first mesh and give up their own pixels. Swapping
        // with an empty vector releases the memory, which clear() would keep reserved.
        mesh.baseColorOwner = it->second;
        std::vector<uint8_t>().swap(mesh.baseColorPixels);
    } else {
        // The first mesh with a texture becomes its owner and keeps the pixels. The table must
        // therefore cover one mesh list only, and the owner's index has to stay valid while others
        // refer to it.
        table.emplace(diffuse, int32_t(meshIndex));
    }
}
