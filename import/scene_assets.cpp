/*
 * Turns asset keys into paths, paths into bytes, and bytes into reflection cubes or mesh geometry
 * for one home. A key goes through `assetPathFor` and its path through `readSceneAsset`; textures
 * take the further step of `textureBytes`, which swaps in a larger streamed version from the list
 * that `collectStreamedTextures` made beforehand. Missing or unreadable assets come back as empty
 * values, which the callers here test for. The rest works on text alone: roles, colours and stems
 * from names, and values found in JSON by substring search.
 */
#include "import/scene_assets.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/ascii.h"
#include "core/c_number.h"
#include "core/gcc_string_warning.h"
#include "import/rendmesh.h"
#include "import/rendtxtr.h"
#include "package/zipsafety.h"

namespace {

constexpr char kContentPrefix[] = "content/";
constexpr size_t kContentPrefixLength = sizeof kContentPrefix - 1;
constexpr char kSubTargets[] = "/__tex_sub_targets__";
constexpr uint32_t kCubeFaces = 6;
constexpr uint64_t kCubeBlockBytes = 16 * kCubeFaces;  // one block on every face
constexpr uint32_t kDefaultFootprint = 8;

bool contains(std::string_view s, std::string_view part) {
    return s.find(part) != std::string_view::npos;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The header as the loader first reads it: an 8x8 footprint, no data size, one face.
RendtxtrInfo startInfo() {
    RendtxtrInfo info;
    info.blockWidth = kDefaultFootprint;
    info.blockHeight = kDefaultFootprint;
    // `parseRendtxtrHeader` keeps the incoming data size when the record has no data vector, and
    // the incoming face count unless it finds a cube, so both need a known start.
    info.dataSize = 0;
    info.faces = 1;
    return info;
}

// An unreadable texture counts as 0 texels, so it never replaces another one and any readable
// version beats it.
uint64_t texels(const std::vector<uint8_t>& bytes) {
    if (bytes.empty()) return 0;
    RendtxtrInfo info = startInfo();
    if (!parseRendtxtrHeader(bytes.data(), bytes.size(), info)) return 0;
    return uint64_t(info.width) * info.height;
}

bool readEntry(zipio::Reader& archive, uint64_t index, std::vector<uint8_t>& out) {
    std::string error;
    return zipio::readToMemory(archive, index, out,
                               hslcook::zipsafety::kSceneReadLimits.maxEntryBytes, error);
}

// An unsigned decimal read leniently: what strtoull takes from a terminated copy, 0 without
// digits.
uint64_t lenientId(const std::string& text) { return std::strtoull(text.c_str(), nullptr, 10); }

float numberAt(std::string_view text, size_t at) {
    // The check comes before `substr`, which throws for a position past the end; a position equal
    // to the size gives an empty text.
    double d = 0;
    size_t used = 0;
    if (at > text.size() || !strtodC(text.substr(at), d, used)) return 0;
    return float(d);
}

ORVEL_STRING_COPY_BEGIN
std::string quoted(std::string_view key) { return "\"" + std::string(key) + "\""; }
ORVEL_STRING_COPY_END

}  // namespace

namespace {

// The printf-formatted text of `format` with `args` (consumed); empty on a format error.
std::string formatted(const char* format, va_list args) {
    va_list again;
    // The measuring call uses up `args`, so the writing call needs its own copy.
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    std::string text;
    if (n >= 0) {
        // One byte more than the text, for the terminator that vsnprintf writes, then cut off
        // again: "abc" measures 3, is written into 4 and ends as 3.
        text.assign(size_t(n) + 1, '\0');
        std::vsnprintf(text.data(), text.size(), format, again);
        text.resize(size_t(n));
    }
    va_end(again);
    return text;
}

}  // namespace

// The first cause is kept because later faults often follow from it. The constant false lets a
// caller return the call itself.
bool SceneLoader::fail(const char* format, ...) {
    if (!failure.empty()) return false;
    va_list args;
    va_start(args, format);
    failure = formatted(format, args);
    va_end(args);
    return false;
}

void SceneLoader::log(const char* format, ...) const {
    if (!verbose) return;
    // The whole line is formatted first and written at once, so lines of loaders on other
    // threads do not interleave.
    va_list args;
    va_start(args, format);
    const std::string line = formatted(format, args);
    va_end(args);
    std::fprintf(stderr, "[LOADER] %s\n", line.c_str());
}

StreamedTextures collectStreamedTextures(const zipio::Reader& archive) {
    StreamedTextures out;
    const uint64_t n = zipio::entryCount(archive);
    for (uint64_t i = 0; i < n; ++i) {
        zipio::Entry e;
        if (!zipio::entryAt(archive, i, e)) continue;
        const size_t sub = e.name.find(kSubTargets);
        // The second search starts at the marker, so a "/stream" earlier in the path does not
        // count.
        if (sub == std::string::npos || e.name.find("/stream", sub) == std::string::npos) continue;
        std::string folder = e.name.substr(0, sub);
        // Keys must look like the folders that `textureBytes` asks for, which come from paths
        // without the prefix: "content/a/wall/__tex_sub_targets__/stream1" is filed under
        // "a/wall". The list keeps the whole entry name for the later lookup.
        if (startsWith(folder, kContentPrefix)) folder.erase(0, kContentPrefixLength);
        out[folder].push_back(e.name);
    }
    return out;
}

std::vector<uint8_t> readSceneAsset(const SceneAssets& s, const std::string& path) {
    const std::string full = kContentPrefix + path;
    uint64_t index = 0;
    // The prefixed name wins when the archive holds both.
    if (!zipio::locate(s.archive, full, index) && !zipio::locate(s.archive, path, index)) {
        s.loader.log("  MISSING: %s", full.c_str());
        return {};
    }
    std::vector<uint8_t> bytes;
    if (!readEntry(s.archive, index, bytes)) {
        s.loader.log("  EXTRACT FAILED: %s", full.c_str());
        return {};
    }
    return bytes;
}

std::optional<std::string> assetPathFor(const SceneAssets& s, const AssetKey& key) {
    if (const auto it = s.manifest.find(key); it != s.manifest.end()) return it->second;
    // A key whose package is not mapped can still be found by its ingestion and target ids alone.
    const AssetKey fallback{0, key.ingestionId, key.targetId};
    if (const auto it = s.manifest.find(fallback); it != s.manifest.end()) return it->second;
    return std::nullopt;
}

std::vector<uint8_t> textureBytes(const SceneAssets& s, const std::string& path) {
    std::vector<uint8_t> bytes = readSceneAsset(s, path);
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || std::getenv("OH_BASE_TEXTURES")) return bytes;
    const auto list = s.streamed.find(path.substr(0, slash));
    if (list == s.streamed.end()) return bytes;
    // A base texture that is missing or unreadable starts at 0, so a streamed version can stand in
    // for it.
    uint64_t best = texels(bytes);
    for (const std::string& name : list->second) {
        uint64_t index = 0;
        std::vector<uint8_t> candidate;
        // These names came from the archive itself, so they are matched exactly. A version that
        // cannot be read is passed over and the best so far stays.
        if (!zipio::locate(s.archive, name, index, zipio::Case::Exact) ||
            !readEntry(s.archive, index, candidate))
            continue;
        const uint64_t t = texels(candidate);
        // With a 512x512 base (262144 texels), a 1024x1024 version (1048576) takes over; a later
        // one of equal size does not, so ties go to the earlier entry.
        if (t > best) {
            best = t;
            bytes = std::move(candidate);
        }
    }
    return bytes;
}

void loadSkyboxReflection(const SceneAssets& s, const AssetKey& key, MeshData& mesh) {
    const auto path = assetPathFor(s, key);
    if (!path) return;
    const std::vector<uint8_t> bytes = textureBytes(s, *path);
    RendtxtrInfo info = startInfo();
    const bool read = !bytes.empty() && parseRendtxtrHeader(bytes.data(), bytes.size(), info);
    const uint32_t w = info.width, h = info.height;
    // The face count is 6 only when the data size matched six whole chains. The sum is made in 64
    // bits so that offset plus size cannot wrap.
    if (!read || info.faces != kCubeFaces || w != h ||
        bytes.size() < uint64_t(info.dataOffset) + info.dataSize) {
        s.loader.log("  [skybox] reflectionMap %s is not a cube (%u faces, %ux%u)",
                     path->c_str(), info.faces, w, h);
        return;
    }
    if (w == 0 || info.blockWidth == 0 || info.blockHeight == 0) return;
    const uint32_t bw = info.blockWidth, bh = info.blockHeight;
    uint64_t total = 0;
    uint32_t levels = 0;
    // Counts the levels again from the data size instead of taking `info.levels`. Blocks are
    // rounded up on both axes and counted for six faces: side 256 with 8x8 blocks takes 32 * 32 *
    // 96 = 98304 bytes, and side 128 takes 24576.
    for (uint32_t side = w;; side /= 2) {
        const uint64_t level = uint64_t((side + bw - 1) / bw) * ((side + bh - 1) / bh) * kCubeBlockBytes;
        if (total + level > info.dataSize) break;
        total += level;
        ++levels;
        // Halving 1 gives 0, and a level of side 0 costs no bytes, so without this stop the loop
        // would not end.
        if (side == 1) break;
    }
    if (levels == 0) return;
    // The source is filled completely before the mesh is changed, so each earlier return leaves
    // the mesh as it was.
    auto src = std::make_shared<TexSource>();
    src->data.assign(bytes.begin() + info.dataOffset, bytes.begin() + info.dataOffset + total);
    src->width = src->height = w;
    src->blockWidth = bw;
    src->blockHeight = bh;
    src->levels = levels;
    src->hdr = 1;
    src->layers = kCubeFaces;
    mesh.skyReflectionSource = std::move(src);
    mesh.skyReflectionHalf.clear();
    mesh.skyReflectionSize = w;
    mesh.skyReflectionMips = levels;
    s.loader.log("  [skybox] reflectionMap cube %ux%u, %u mips", w, h, levels);
}

std::string animatorAssetPath(const SceneAssets& s, const MeshData& mesh,
                              std::string_view ingestionPath, std::string_view packagePath,
                              std::string_view targetPath) {
    constexpr std::string_view kAnimator = "AnimatorPlatformComponent";
    const std::string* ingestion = nullptr;
    const std::string* package = nullptr;
    const std::string* target = nullptr;
    // The first value found for each path wins, over all animator components together, so the
    // three ids may come from different components. The pointers refer to strings inside `mesh`,
    // which does not change here.
    for (const EnvComponent& c : mesh.components) {
        if (c.shortName != kAnimator) continue;
        for (const auto& [fieldPath, value] : c.fields) {
            if (!ingestion && fieldPath == ingestionPath) ingestion = &value;
            if (!package && fieldPath == packagePath) package = &value;
            if (!target && fieldPath == targetPath) target = &value;
        }
    }
    const uint64_t ing = ingestion ? lenientId(*ingestion) : 0;
    if (ing == 0) return {};
    // A missing package or target id counts as 0: ingestion "12" alone gives the key 0, 12, 0. The
    // target id is cut to 32 bits.
    const AssetKey key{package ? lenientId(*package) : 0, ing,
                       uint32_t(target ? lenientId(*target) : 0)};
    auto path = assetPathFor(s, key);
    if (!path) return {};
    if (startsWith(*path, kContentPrefix)) path->erase(0, kContentPrefixLength);
    return *path;
}

bool loadMeshGeometry(const SceneAssets& s, const AssetKey& key, std::vector<float>& positions,
                      std::vector<uint32_t>& indices) {
    const auto path = assetPathFor(s, key);
    if (!path) return false;
    const std::vector<uint8_t> bytes = readSceneAsset(s, *path);
    if (bytes.empty()) return false;
    // The decoder requires a place for texture coordinates; they are dropped here. `positions` and
    // `indices` should come in empty, and may be partly filled when the result is false.
    std::vector<float> uv0;
    return parseRendMesh(bytes.data(), bytes.size(), positions, uv0, indices);
}

int32_t textureRoleFromPath(std::string_view path) {
    // The whole path is searched, folders included, and the first test that hits decides, so the
    // order matters: "wall_lightmap_normal" is a lightmap, not a normal map.
    const std::string p = asciiLower(path);
    if (contains(p, "unsupported")) return kTextureUnusable;
    // A bare "_lm" counts only before a dot or a slash, so "a_lm.png" matches and "a_lmx.png" does
    // not.
    if (contains(p, "lightmap") || contains(p, "_lm.") || contains(p, "_lm/"))
        return kTextureLightmap;
    if (contains(p, "emissive")) return kTextureEmissive;
    if (contains(p, "onxrny") || contains(p, "normal") || contains(p, "_nrm")) return kTextureNormal;
    if (contains(p, "_orm") || contains(p, "rbaodir") || contains(p, "_ao") || contains(p, "rough"))
        return kTextureOrm;
    return kTextureBaseColor;
}

uint32_t fallbackColorFor(std::string_view name) {
    constexpr uint32_t kBasis = 2166136261u, kPrime = 16777619u;
    uint32_t h = kBasis;
    for (char c : name) {
        // The cast makes bytes above 127 hash alike whether `char` is signed or not.
        h ^= uint8_t(c);
        h *= kPrime;
    }
    // The variable channel skips the low byte of the hash, while the case below uses the whole
    // value. The name "a" hashes to 0xE40C292C, which gives 121 here and case 4 below: red 121,
    // green 255, blue 60, packed as 0x3CFF79.
    const uint32_t a = 100 + (h / 256) % 100;
    uint32_t r = 0, g = 0, b = 0;
    switch (h % 6) {
    case 0: r = 255, g = a, b = 60; break;
    case 1: r = 60, g = 255, b = a; break;
    case 2: r = a, g = 60, b = 255; break;
    case 3: r = 255, g = 60, b = a; break;
    case 4: r = a, g = 255, b = 60; break;
    default: r = 60, g = a, b = 255; break;
    }
    return r | g << 8 | b << 16;
}

std::string lightmapStem(std::string_view path) {
    constexpr std::string_view kMarker = "_lmhdr";
    const std::string p = asciiLower(path);
    const size_t at = p.find(kMarker);
    if (at == std::string::npos) return {};
    // Searches backwards from the marker, so the stem comes from the path part that holds
    // "_lmhdr", even when that is a folder.
    const size_t slash = p.rfind('/', at);
    const size_t from = slash == std::string::npos ? 0 : slash + 1;
    std::string stem = p.substr(from, at - from);
    // Removed once and before the loop, since the other prefixes can stand behind it:
    // "T_SM_Merged_Wall_Shell01_LMHDR" becomes "sm_merged_wall_shell01", then "sm_merged_wall",
    // and finally "wall".
    if (startsWith(stem, "t_")) stem.erase(0, 2);
    if (const size_t shell = stem.find("_shell"); shell != std::string::npos) stem.resize(shell);
    // Repeats until a pass removes nothing, because prefixes may stack in any order:
    // "inst_sm_wall" loses "inst_" in the first pass and "sm_" in the second.
    for (bool removed = true; removed;) {
        removed = false;
        for (std::string_view prefix : {"sm_", "merged_", "lbg_", "inst_"}) {
            if (startsWith(stem, prefix)) {
                stem.erase(0, prefix.size());
                removed = true;
            }
        }
    }
    return stem;
}

float jsonNumberAfter(std::string_view text, std::string_view key) {
    return jsonNumberAfterFrom(text, 0, key);
}

float jsonNumberAfterFrom(std::string_view text, size_t start, std::string_view key) {
    // With its quotes, the key "near" does not match inside "nearClip".
    const std::string k = quoted(key);
    const size_t at = text.find(k, start);
    if (at == std::string_view::npos) return 0;
    const size_t colon = text.find(':', at + k.size());
    if (colon == std::string_view::npos) return 0;
    return numberAt(text, colon + 1);
}

long jsonStringAfter(std::string_view text, size_t pos, size_t len, std::string& out) {
    // Written as a subtraction so that a huge `len` cannot overflow `pos + len`.
    if (pos > text.size() || len > text.size() - pos) return -1;
    const size_t colon = text.find(':', pos + len);
    if (colon == std::string_view::npos) return -1;
    const size_t open = text.find('"', colon);
    if (open == std::string_view::npos) return -1;
    const size_t close = text.find('"', open + 1);
    if (close == std::string_view::npos) return -1;
    out.assign(text.substr(open + 1, close - open - 1));
    // In the text "tag":"red" with pos 0 and len 5, the colon is at 5 and the quotes at 6 and 10,
    // so `out` is red and the result 10, from where a caller can scan on.
    return long(close);
}

bool jsonVec2After(std::string_view text, size_t start, size_t limit, std::string_view key,
                   float& x, float& y) {
    const size_t at = text.find(quoted(key), start);
    // The limit applies to the start of the key only; the words x and y may lie beyond it.
    if (at == std::string_view::npos || at > limit) return false;
    // Both searches start at the key, so x and y may come in either order. Nothing is written
    // until both are found, so a false result never leaves half a pair.
    const size_t xa = text.find("\"x\"", at), ya = text.find("\"y\"", at);
    if (xa == std::string_view::npos || ya == std::string_view::npos) return false;
    const size_t xc = text.find(':', xa), yc = text.find(':', ya);
    // A quoted word with no colon after it reads as 0, like a missing number.
    x = xc == std::string_view::npos ? 0 : numberAt(text, xc + 1);
    y = yc == std::string_view::npos ? 0 : numberAt(text, yc + 1);
    return true;
}
