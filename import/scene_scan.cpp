/*
 * Walks an APK's scene archive once and adds what it finds to a scene that is already filled. The
 * walk hands shader entries to addProgram, which stores a vertex and fragment pair under the
 * entry's name, and light-probe entries to readProbeAmbient, which needs only the bytes and no
 * archive. Entries are taken in archive order, so a later program of the same name or a later
 * readable probe file replaces the earlier one. An entry that can't be parsed leaves the scene as
 * it was and the walk goes on.
 */
#include "import/scene_scan.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "import/apk_manifest.h"
#include "package/scenezip.h"
#include "package/zip_io.h"
#include "package/zipsafety.h"
#include "shadertex/rendshad.h"

namespace {

constexpr size_t kLeastProbeFile = 80;
constexpr uint16_t kLeastFieldTable = 10;  // field 2's entry must be inside
constexpr size_t kField2 = 8;              // its entry in the field table
constexpr uint32_t kLeastProbeValues = 3;
constexpr uint32_t kVertexModel = 0;
constexpr std::string_view kContentPrefix = "content/";

bool contains(std::string_view s, std::string_view w) {
    return s.find(w) != std::string_view::npos;
}

void addProgram(const std::string& name, const std::vector<uint8_t>& data, HslScene& scene) {
    std::vector<SpirvBlob> blobs;
    if (!parseRendShadForward(data, blobs)) {
        std::fprintf(stderr, "[scene] shader %s: no forward pass parsed\n", name.c_str());
        return;
    }
    const SpirvBlob* vertex = nullptr;
    const SpirvBlob* fragment = nullptr;
    // Model 0 goes to `vertex` and any other value to `fragment`; with several of a kind the last
    // one wins. Both pointers refer into `blobs`, which must stay unchanged until the words are
    // copied below.
    for (const SpirvBlob& b : blobs) (b.executionModel == kVertexModel ? vertex : fragment) = &b;
    if (!vertex || !fragment) {
        std::fprintf(stderr, "[scene] shader %s: %zu blob(s), vertex %s, fragment %s\n",
                     name.c_str(), blobs.size(), vertex ? "ok" : "missing",
                     fragment ? "ok" : "missing");
        return;
    }
    ShaderProgramSrc program;
    std::string_view key = name;
    if (key.substr(0, kContentPrefix.size()) == kContentPrefix)
        key.remove_prefix(kContentPrefix.size());
    program.name = std::string(key);
    program.vertex = vertex->words;
    program.fragment = fragment->words;
    // std::move is only a cast here: the map lookup reads `program.name` before the assignment
    // moves the struct away.
    scene.programs[program.name] = std::move(program);
}

}  // namespace

// Follows the chain root offset, field table, field 2, vector, and checks each position against
// `size` before reading there. Positions are 64-bit, so adding two 32-bit offsets can't wrap.
// `rgb` is written only after the last check, so a false return leaves it alone.
bool readProbeAmbient(const uint8_t* data, size_t size, float rgb[3]) {
    if (!data || size < kLeastProbeFile || std::memcmp(data + 4, "LPRB", 4) != 0) return false;
    const uint64_t root = bytes::rd32(data);
    uint32_t back = 0;
    // A root past the end is clamped to `size`, where a 4-byte read has no room and fails: root
    // 5000 in a file of 100 bytes reads at 100.
    if (!bytes::read32(data, size, size_t(std::min<uint64_t>(root, size)), back)) return false;
    // The field table lies at root minus a signed back offset.
    const int64_t vtable = int64_t(root) - int64_t(int32_t(back));
    if (vtable < 0 || uint64_t(vtable) > size) return false;
    uint16_t tableSize = 0, fieldOffset = 0;
    if (!bytes::read16(data, size, size_t(vtable), tableSize) || tableSize < kLeastFieldTable)
        return false;
    // The table opens with two 16-bit sizes, so field 2's entry sits at 4 + 2 * 2 = 8. An entry of
    // 0 means the field is absent.
    if (!bytes::read16(data, size, size_t(vtable) + kField2, fieldOffset) || fieldOffset == 0)
        return false;
    const uint64_t field = root + fieldOffset;
    uint32_t toVector = 0;
    if (field > size || !bytes::read32(data, size, size_t(field), toVector)) return false;
    const uint64_t vector = field + toVector;
    uint32_t count = 0;
    // 16 bytes cover the 32-bit count and the three floats read below.
    if (vector > size || !bytes::fits(size, size_t(vector), 16)) return false;
    count = bytes::rd32(data + vector);
    if (count < kLeastProbeValues) return false;
    for (int c = 0; c < 3; ++c) {
        float v;
        std::memcpy(&v, data + vector + 4 + 4 * c, sizeof v);
        rgb[c] = v / kProbeDcToAmbient;
    }
    return true;
}

namespace {

void scan(const std::string& apkPath, HslScene& scene) {
    const scenezip::Bytes archive = scenezip::get(apkPath);
    if (!archive || archive->empty()) return;
    zipio::Reader zip;
    std::string error;
    if (!zipio::openShared(zip, archive, error)) return;
    const uint64_t cap = hslcook::zipsafety::kSceneReadLimits.maxEntryBytes;
    const uint64_t count = zipio::entryCount(zip);
    // extract takes the index as an int, hence the second bound.
    for (uint64_t i = 0; i < count && i <= uint64_t(INT32_MAX); ++i) {
        zipio::Entry e;
        if (!zipio::entryAt(zip, i, e)) continue;
        const std::string_view name = e.name;
        const size_t slash = name.rfind('/');
        const std::string_view base =
            slash == std::string_view::npos ? name : name.substr(slash + 1);
        if (contains(name, ".surface/") && base.substr(0, 6) == "shader") {
            addProgram(e.name, extract(zip, int(i), cap), scene);
        } else if (contains(name, "lightprobes_merged.lprb")) {
            const std::vector<uint8_t> data = extract(zip, int(i), cap);
            float rgb[3];
            if (readProbeAmbient(data.data(), data.size(), rgb)) {
                std::memcpy(scene.ambient, rgb, sizeof rgb);
                scene.ambientFromProbes = 1;
            }
        }
    }
    zipio::close(zip);
}

}  // namespace

void scanSceneZip(const std::string& apkPath, HslScene& scene) {
    try {
        scan(apkPath, scene);
    } catch (const std::exception&) {
        // Out of memory: the programs and the ambient colour added so far stay.
    }
}
