/*
 * Builds the byte images of uniform blocks from mesh parameters and shader reflection, and serves
 * them by set and binding to code that folds shader constants. mergedSets joins the two stages'
 * resources first, because set2Blocks and the fetchFor callback both work on merged lists.
 * set2Blocks classifies each set-2 block and has fillSet2 write it, while sceneConstants prepares
 * the images shared by a whole scene. Within a material block later sources overwrite earlier
 * ones: parameter index, named parameters, program fix-ups, then environment overrides. Every
 * block image is at least 16 bytes long, which lets the fillers write four floats without a size
 * check.
 */
#include "shadertex/material_blocks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>

#include "core/hash_mat.h"

namespace shaderbake {
namespace {

constexpr uint32_t kUniformBuffer = 0;

// Only ASCII letters change, so the result doesn't depend on the locale and other bytes pass
// through as they are.
std::string lower(const std::string& s) {
    std::string out = s;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

bool has(const std::string& text, const char* needle) { return text.find(needle) != std::string::npos; }

// Length of the block image: never less than 16 bytes.
uint32_t blockLength(const spv::Resource& block) { return std::max<uint32_t>(block.size, 16); }

// True when [offset, offset + size) lies within `length`.
bool fits(uint64_t offset, uint64_t size, uint64_t length) { return offset + size <= length; }

// Copies through memcpy because `out + offset` need not be 4-byte aligned. There is no bounds
// check here, so callers test the range first.
void putFloat(uint8_t* out, uint32_t offset, float v) { std::memcpy(out + offset, &v, 4); }
void putInt(uint8_t* out, uint32_t offset, int32_t v) { std::memcpy(out + offset, &v, 4); }

// Truncation toward zero; values beyond the 32-bit range saturate and NaN gives 0.
int32_t truncToInt(float f) {
    if (std::isnan(f)) return 0;
    // 2^31 is exact as a float while INT32_MAX is not, so the comparison uses 2^31. Converting a
    // float outside the int32_t range is undefined, and infinities are caught by these two tests
    // as well.
    if (f >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
    if (f <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
    return int32_t(f);
}

void zeroBlock(const spv::Resource& block, uint8_t* out) { std::memset(out, 0, blockLength(block)); }

// Parses comma-separated name=value items and writes each value to the members with exactly that
// name. For example "useFog=1,roughness=0.5" stores the integer 1 and the float 0.5. Items apply
// from left to right, so a repeated name ends with its last value.
void applyMatSet(const spv::Resource& block, uint8_t* out) {
    const char* env = std::getenv("OH_MATSET");
    if (!env) return;
    const std::string text = env;
    const uint32_t len = blockLength(block);
    size_t start = 0;
    // Ends because the last item sets `comma` to the text length, which moves `start` one past it.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        const std::string item = text.substr(start, comma - start);
        // Advances before the checks below, so that an item without '=' can be skipped without
        // looping on it forever.
        start = comma + 1;
        const size_t eq = item.find('=');
        if (eq == std::string::npos) continue;
        const std::string name = item.substr(0, eq);
        const std::string value = item.substr(eq + 1);
        // The item's name picks integer or float, not the member's reflected type: a leading "use"
        // or "Skip" anywhere in it means integer.
        const bool asInt = name.rfind("use", 0) == 0 || has(name, "Skip");
        for (const spv::Member& m : block.members) {
            // One 4-byte value is written per matching member, so a vector member only has its
            // first component overridden.
            if (m.name != name || !fits(m.offset, 4, len)) continue;
            if (asInt)
                putInt(out, m.offset, int32_t(std::strtoll(value.c_str(), nullptr, 10)));
            else
                putFloat(out, m.offset, std::strtof(value.c_str(), nullptr));
        }
    }
}

// Fills the named member `m` from four floats (named parameters).
void writeNamed(const spv::Member& m, const std::array<float, 4>& v, uint32_t len, uint8_t* out) {
    // If m.offset were not below `len`, this unsigned subtraction would wrap and the clamps below
    // would no longer protect the buffer.
    const uint32_t room = len - m.offset;  // m.offset < len
    // A member with a reflected size of 0 is treated as a single 4-byte scalar taken from v[0].
    if (m.size == 0) {
        if (m.isInt) {
            if (room >= 4) putInt(out, m.offset, truncToInt(v[0]));
        } else {
            std::memcpy(out + m.offset, &v[0], std::min<uint32_t>(4, room));
        }
        return;
    }
    // Clamped by the member, by the 16 bytes that `v` holds and by what is left of the block. With
    // size 64, offset 24 and a 32-byte block, n is 8.
    const uint32_t n = std::min({m.size, 16u, room});
    if (m.isInt) {
        // Only whole integers are written: n = 12 stores three of them, and n = 10 stores two and
        // leaves the last two bytes alone. The float branch copies exactly n bytes instead.
        for (uint32_t i = 0; i < 4 && (i + 1) * 4 <= n; ++i) putInt(out, m.offset + 4 * i, truncToInt(v[i]));
    } else {
        std::memcpy(out + m.offset, v.data(), n);
    }
}

}  // namespace

Set2 set2Kind(const spv::Resource& block, bool skinnedProgram) {
    const std::string name = lower(block.name);
    // Tested first, so a name that holds both "skinning" and "instance" counts as skinning. The
    // binding test keeps an unnamed block at binding 0 for the matParams rule, even in a skinned
    // program.
    if (has(name, "skinning") || has(name, "sbskin") || has(name, "bonemat") ||
        (skinnedProgram && name.empty() && block.binding != 0 && block.size == 0))
        return Set2::skinning;
    if (has(name, "matparam") || (name.empty() && block.binding == 0)) return Set2::matParams;
    if (has(name, "lightprobe")) return Set2::lightProbe;
    if (has(name, "lightbaker")) return Set2::lightBaker;
    if (has(name, "instance")) return Set2::instance;
    return Set2::other;
}

bool skinnedInput(const std::string& name) {
    const std::string n = lower(name);
    // Matching is by substring, so "BlendIndices" counts through "indices" once lower-cased.
    return has(n, "boneind") || has(n, "joint") || has(n, "indices");
}

bool skinnedProgram(const spv::Module& vertex) {
    for (const spv::Input& in : vertex.inputs)
        if (skinnedInput(in.name)) return true;
    return false;
}

std::vector<std::pair<uint32_t, uint32_t>> blockPairs(const std::vector<uint32_t>& fragment) {
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    spvspec::detail::Module scanned;
    if (!spvspec::detail::scan(fragment, scanned)) return pairs;
    // The set only detects repeats. The vector keeps the order in which the scan's pointers are
    // visited, which sorting by pair would lose.
    std::set<std::pair<uint32_t, uint32_t>> seen;
    for (const auto& [id, ptr] : scanned.pointers)
        if (seen.insert({ptr.set, ptr.binding}).second) pairs.push_back({ptr.set, ptr.binding});
    return pairs;
}

BlockMap set2Blocks(const std::vector<spv::Resource>& set2, bool skinned, const MeshData& mesh,
                    const std::string& programName, const float* ambient) {
    BlockMap blocks;
    std::vector<uint8_t> buffer;
    for (const spv::Resource& r : set2) {
        // Blocks skipped here get no map entry, and the fetchFor callback then answers false for
        // their bindings.
        if (r.kind != 0 || r.size == 0) continue;
        const Set2 kind = set2Kind(r, skinned);
        if (kind == Set2::skinning) continue;
        // fillSet2 writes whole 4-byte values over at least 16 bytes.
        const size_t length = (size_t(blockLength(r)) + 3) & ~size_t(3);
        // Sizes round up to a multiple of 4 after the 16-byte minimum: 4 gives 16, 18 gives 20 and
        // 20 stays 20. The scratch buffer is reset for each block, so nothing carries over from
        // the previous one.
        buffer.assign(length, 0);
        fillSet2(r, kind, mesh, programName, ambient, buffer.data());
        // Cuts off the padding added for the fill, so the stored length equals the reflected size.
        blocks[r.binding].assign(buffer.begin(), buffer.begin() + r.size);
    }
    return blocks;
}

void mergedSets(const spv::Module& vertex, const spv::Module& fragment, std::vector<spv::Resource>* sets) {
    // The vertex stage goes first, so its name and kind stay when both stages declare a binding.
    for (const spv::Module* stage : {&vertex, &fragment}) {
        for (const spv::Resource& r : stage->resources) {
            if (r.set > 2) continue;
            std::vector<spv::Resource>& list = sets[r.set];
            auto it = std::find_if(list.begin(), list.end(),
                                   [&](const spv::Resource& e) { return e.binding == r.binding; });
            if (it == list.end()) {
                list.push_back(r);
            } else if (r.size > it->size) {
                // Size and members move together, because member offsets belong to the layout they
                // were reflected from. With equal sizes the earlier entry's members stay.
                it->size = r.size;
                it->members = r.members;
            }
        }
    }
    for (int s = 0; s < 3; ++s)
        std::stable_sort(sets[s].begin(), sets[s].end(),
                         [](const spv::Resource& a, const spv::Resource& b) { return a.binding < b.binding; });
}

std::vector<bool> fillBlock(const spv::Resource& block, const MeshData& mesh, uint8_t* out) {
    const uint32_t len = blockLength(block);
    std::memset(out, 0, len);
    std::vector<bool> marked(block.members.size(), false);
    // The block name is part of every parameter key, so an unnamed block is looked up as if it
    // were called "matParams".
    const std::string blockName = block.name.empty() ? std::string("matParams") : block.name;

    // Parameter index: the first entry with the key's hash decides.
    for (size_t i = 0; i < block.members.size(); ++i) {
        const spv::Member& m = block.members[i];
        const std::string key = blockName + "." + m.name;
        // The key is case-sensitive and hashed with seed 0, for example "matParams.roughness". The
        // hashes in the mesh's index match only if this string and seed stay the same.
        const uint32_t hash = murmur3_x86_32(key.data(), key.size(), 0);
        for (const ParamRef& ref : mesh.paramIndex) {
            if (ref.hash != hash) continue;
            // Both ends are checked, the source range in the mesh bytes and the target range in
            // the block. The copy length is the index entry's size, not the member's.
            if (fits(ref.offset, ref.size, mesh.paramBytes.size()) && fits(m.offset, ref.size, len)) {
                // The size test avoids calling memcpy with the null pointer an empty vector may
                // return. A fitting entry of size 0 still marks the member, which keeps the
                // default below from applying.
                if (ref.size) std::memcpy(out + m.offset, mesh.paramBytes.data() + ref.offset, ref.size);
                marked[i] = true;
            }
            // Stops at the first entry with this hash even if it did not fit, so a later duplicate
            // is never tried.
            break;
        }
    }

    // Named parameters "block.member" overwrite the index.
    const std::string prefix = blockName + ".";
    for (const auto& [name, values] : mesh.namedParams) {
        if (name.size() < prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string member = name.substr(prefix.size());
        for (size_t i = 0; i < block.members.size(); ++i) {
            const spv::Member& m = block.members[i];
            // The offset test establishes the precondition of writeNamed, which clamps the length
            // itself.
            if (m.name != member || m.offset >= len) continue;
            writeNamed(m, values, len, out);
            marked[i] = true;
            break;
        }
    }

    // Runs last so that it only fills a gap: a reflectivity the mesh set to 0 stays 0. The flag
    // stays false, since callers read it as "came from the mesh".
    for (size_t i = 0; i < block.members.size(); ++i) {
        const spv::Member& m = block.members[i];
        if (!marked[i] && m.name == "incidentReflectivityF0" && fits(m.offset, 4, len)) putFloat(out, m.offset, 0.04f);
    }
    return marked;
}

void fillMatParams(const spv::Resource& block, const MeshData& mesh, const std::string& programName, uint8_t* out) {
    fillBlock(block, mesh, out);
    const uint32_t len = blockLength(block);
    // Has to follow fillBlock, which would otherwise zero the block and restore the mesh's value.
    // applyMatSet comes after this step, so an override can still turn the setting back on.
    if (has(programName, "palmtreefoliage"))
        for (const spv::Member& m : block.members)
            if (m.name == "useCustomLightmap" && fits(m.offset, 4, len)) putInt(out, m.offset, 0);
    applyMatSet(block, out);
}

void fillSet2(const spv::Resource& block, Set2 kind, const MeshData& mesh, const std::string& programName,
              const float* ambient, uint8_t* out) {
    // The instance, skinning and other cases never call fillBlock, so they depend on this clear.
    zeroBlock(block, out);
    auto anyMarked = [](const std::vector<bool>& flags) {
        return std::find(flags.begin(), flags.end(), true) != flags.end();
    };
    switch (kind) {
        case Set2::matParams:
            fillMatParams(block, mesh, programName, out);
            break;
        case Set2::lightProbe:
            // The ambient fallback is all or nothing: one member written from the mesh is enough
            // to suppress it. An ambient channel of 0.2 is stored as about 0.709.
            if (!anyMarked(fillBlock(block, mesh, out))) {
                for (int i = 0; i < 3; ++i) putFloat(out, 4 * i, ambient[i] * 3.5449f);
                putFloat(out, 12, 1.0f);
            }
            break;
        case Set2::lightBaker: {
            const bool marked = anyMarked(fillBlock(block, mesh, out));
            const float identity[4] = {1, 1, 0, 0};
            // An identity transform doesn't replace values that fillBlock took from the mesh; any
            // other transform does. If no member was written, the transform is stored even when it
            // is the identity.
            if (!marked || std::memcmp(mesh.lightmapUvScaleOffset, identity, sizeof identity) != 0)
                std::memcpy(out, mesh.lightmapUvScaleOffset, 16);
            if (const char* env = std::getenv("OH_LBSET")) {
                float v[4];
                // Conversion stops at the first part that doesn't parse, and only the converted
                // values are written. "2,2" replaces the first two floats, while an empty string
                // returns EOF, which is negative, and replaces none.
                const int got = std::sscanf(env, "%f,%f,%f,%f", &v[0], &v[1], &v[2], &v[3]);
                for (int i = 0; i < got && i < 4; ++i) putFloat(out, 4 * i, v[i]);
            }
            break;
        }
        case Set2::instance: {
            const float defaults[4] = {0, 0, 1, 0};
            for (int i = 0; i < 4; ++i) {
                const float v = mesh.instanceParams[i];
                // A negative or NaN parameter selects the default for its slot. {-1, 0.5, -1, -1}
                // becomes {0, 0.5, 1, 0}.
                putFloat(out, 4 * i, v >= 0 ? v : defaults[i]);
            }
            break;
        }
        case Set2::skinning:
        case Set2::other:
            break;
    }
}

SceneConstants sceneConstants(const std::map<std::string, ShaderProgramSrc>& programs, uint32_t sceneSize,
                              uint32_t lightSize) {
    static const bool reverseZ = std::getenv("OH_REVERSEZ") != nullptr;
    SceneConstants c;
    c.bytes.assign(sceneSize, 0);
    // Bytes start as constant zeros, and only the members found below to vary are cleared in the
    // mask. Gaps between members therefore stay constant.
    c.mask.assign(sceneSize, 1);
    c.lightBytes.assign(lightSize, 0);

    static const char* const kLightNames[] = {"ibldiffusetint", "iblreflectiontint", "externalaverageluminance",
                                              "iblreflectionluminanceinverse", "iblreflectionmaxadaptationfactor"};
    spv::Resource scene;
    bool haveScene = false;
    for (const auto& [name, program] : programs) {
        spv::Module vs, fs;
        if (!spv::reflect(program.vertex, vs) || !spv::reflect(program.fragment, fs)) continue;
        std::vector<spv::Resource> sets[3];
        mergedSets(vs, fs, sets);
        for (const spv::Resource& r : sets[0])
            if (r.kind == kUniformBuffer && r.binding == 0 && (!haveScene || r.members.size() > scene.members.size())) {
                scene = r;
                haveScene = true;
            }
        for (const spv::Resource& r : sets[1]) {
            if (r.kind != kUniformBuffer) continue;
            const std::string rn = lower(r.name);
            // fetchFor refuses item and grid blocks by the same name test, so their members must
            // not leave values in the light image.
            if (has(rn, "item") || has(rn, "grid")) continue;
            for (const spv::Member& m : r.members) {
                const std::string mn = lower(m.name);
                const bool known = std::any_of(std::begin(kLightNames), std::end(kLightNames),
                                               [&](const char* k) { return mn == k; });
                if (!known || m.isInt || m.size == 0 || !fits(m.offset, m.size, lightSize)) continue;
                // Sets every whole float of the member to 1, so a 12-byte member gets three ones.
                // Programs add to the same image, one after another.
                for (uint32_t w = 0; w + 4 <= m.size; w += 4) putFloat(c.lightBytes.data(), m.offset + w, 1.0f);
            }
        }
    }
    if (!haveScene) return c;

    for (const spv::Member& m : scene.members) {
        const std::string mn = lower(m.name);
        bool perFrame = has(mn, "clipfromworld") || has(mn, "viewfromworld") || has(mn, "worldcamerapos") ||
                        mn == "fogcolor" || mn == "fogstart" || mn == "fogdensity" || mn == "time" ||
                        mn == "worldtime";
        // A member that doesn't lie wholly inside the scene image is treated as changing, since
        // its value can't be represented there.
        if (!perFrame) perFrame = has(mn, "viewportsize") || !fits(m.offset, m.size, sceneSize);
        if (perFrame) {
            // Clamped for members that cross the end: offset 1020 and size 16 in a 1024-byte image
            // clear bytes 1020 to 1023. The sum is 64-bit so that it can't wrap.
            const uint64_t end = std::min<uint64_t>(uint64_t(m.offset) + m.size, sceneSize);
            for (uint64_t b = m.offset; b < end; ++b) c.mask[b] = 0;
        } else if ((mn == "whitepoint" || (mn == "reversez" && reverseZ)) && fits(m.offset, 4, sceneSize)) {
            putFloat(c.bytes.data(), m.offset, 1.0f);
        }
    }
    return c;
}

spvspec::FetchFn fetchFor(const SceneConstants& constants, const std::vector<spv::Resource>* sets,
                          const BlockMap& blocks) {
    // The callback copies these pointers. Capturing the parameters themselves by reference would
    // leave it with a dangling `sets` once this function returns.
    const SceneConstants* sc = &constants;
    const BlockMap* bm = &blocks;
    return [sc, sets, bm](uint32_t set, uint32_t binding, spvspec::BlockBytes& out) -> bool {
        if (set > 2) return false;
        const spv::Resource* found = nullptr;
        for (const spv::Resource& r : sets[set])
            if (r.binding == binding) found = &r;
        if (!found || found->kind != kUniformBuffer) return false;
        if (set == 0) {
            out.data = sc->bytes.data();
            out.size = uint32_t(sc->bytes.size());
            const std::vector<uint8_t>* mask = &sc->mask;
            // A range is constant only if each of its bytes is. With a changing 4-byte member at
            // offset 16, the range 0 to 15 passes and 12 to 19 does not. An empty range passes.
            out.constRange = [mask](uint32_t offset, uint32_t size) {
                if (size == 0) return true;
                // Adds in 64 bits, so an offset near 2^32 can't wrap round to a small end.
                if (uint64_t(offset) + size > mask->size()) return false;
                for (uint32_t i = 0; i < size; ++i)
                    if ((*mask)[offset + i] == 0) return false;
                return true;
            };
            return true;
        }
        if (set == 1) {
            const std::string name = lower(found->name);
            if (has(name, "item") || has(name, "grid")) return false;
            out.data = sc->lightBytes.data();
            out.size = uint32_t(sc->lightBytes.size());
            out.constRange = nullptr;
            return true;
        }
        auto it = bm->find(binding);
        // Reached for blocks that set2Blocks left out, such as skinning matrices, whose contents
        // are not known here.
        if (it == bm->end()) return false;
        out.data = it->second.data();
        out.size = uint32_t(it->second.size());
        out.constRange = nullptr;
        return true;
    };
}

}  // namespace shaderbake
