// Clay skins (".skin.opa"): one geometry entry whose position records carry four bone
// influences, followed by the joint block.
//
// After the container framing, material names end in ".mat.asset" anywhere before the entry.
// The geometry entry (geometry_entry.h) starts at the string holding "SkinnedPos" (the first
// one at or after the payload start); a "Skinned" stream has 24-byte position records: x y z,
// four half weights, four joint bytes. Attributes give RGBA8 at byte 8 and half u v at 12.
// The joint block follows: u32 J (1..512), J names, u32 n (<= 512) and n x 8 bytes, u32 J
// again, J inverse binds of 16 f32. When it does not read, the names are the short strings
// found after the indices and the inverse binds the file's last 64 J bytes.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "clay/geometry_entry.h"
#include "clay/loader_record.h"
#include "clay/opaa_container.h"
#include "core/bytes.h"
#include "package/zip_io.h"
#include "package/zipsafety.h"

namespace {

using sv = std::string_view;

constexpr char kSkinSuffix[] = ".skin.opa";
constexpr size_t kMinSkinName = 8;  // entry names must be longer
constexpr char kLandmark[] = "SkinnedPos";
constexpr size_t kLandmarkLen = sizeof(kLandmark) - 1;
// Four bytes: the 0xFFFF marker and the u16 length that stand before a string's first character.
// parseSkin steps back by this much so that the geometry reader sees the whole string.
constexpr uint64_t kEntryLead = 4;  // the string head before the landmark
constexpr uint64_t kMinPayload = 10;  // bytes a skin holds from the payload start on
constexpr char kMatAsset[] = ".mat.asset";
constexpr size_t kMatAssetLen = sizeof(kMatAsset) - 1;
// In a 24-byte record the half weights take bytes 12 to 19 and the joint bytes 20 to 23, so weight
// k is at 12 + 2k and its joint at 20 + k.
constexpr uint32_t kWeightsAt = 12;
constexpr uint32_t kJointsAt = 20;
constexpr uint32_t kColorAt = 8;
constexpr uint32_t kUvAt = 12;
constexpr uint32_t kMaxJoints = 512;
constexpr uint32_t kMaxSkipped = 512;
constexpr uint64_t kSkippedRecord = 8;
constexpr uint64_t kMatrixBytes = 64;
constexpr uint32_t kMatrixFloats = 16;
constexpr size_t kMinScanName = 2;
constexpr size_t kMaxScanName = 64;
// The test is "more than 511", so a scan ends with at most 512 names, the same limit as
// kMaxJoints.
constexpr size_t kMaxScanNames = 511;  // the scan stops once more are collected
constexpr uint64_t kTokenHead = 4;
constexpr uint32_t kInfluences = 4;
// Marks a source vertex that the current submesh has not emitted yet.
constexpr uint32_t kUnset = 0xFFFFFFFFu;
constexpr float kTintAlphaSpan = 0.05f;
constexpr size_t kUvDumpPairs = 6;
constexpr size_t kColorDumpMin = 2;

// Only presence counts: a variable set to "0" or to nothing is still on.
bool envSet(const char* name) { return std::getenv(name) != nullptr; }
bool noVFlip() {
    // Read once, on the first call; later changes to the environment have no effect.
    static const bool on = envSet("QMB_NOVFLIP");
    return on;
}
bool nameMap() {
    static const bool on = envSet("QMB_SKINCLIP_NAMEMAP");
    return on;
}

bool isAlnum(uint8_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool isMatNameChar(uint8_t c) { return isAlnum(c) || c == '-' || c == '.' || c == '/' || c == '_'; }
// Without '.' and '/', path-like strings such as "a/b.mat" do not pass for joint names in
// scanJoints.
bool isJointNameChar(uint8_t c) { return isAlnum(c) || c == '-' || c == '_' || c == ':'; }

// Copies the bytes because file offsets need not be aligned for a float.
float rdf(const uint8_t* p) {
    float f;
    std::memcpy(&f, p, sizeof f);
    return f;
}

// Folds ASCII letters only; other bytes must match exactly.
bool iequals(sv a, sv b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// A colour channel in 0..1 as a byte (NaN as 0).
uint8_t channelByte(float c) {
    // Written as a negated test so that NaN takes this branch along with the negatives.
    if (!(c >= 0)) return 0;
    if (c > 1) return 255;
    // Rounds to nearest: 0.5 gives 127.5 + 0.5 = 128.
    return uint8_t(c * 255.0f + 0.5f);
}

// The geometry entry at `start`; false on any check of the reader.
bool readGeometry(const uint8_t* data, size_t size, uint64_t start, uint32_t version,
                  clayentry::Entry& g, uint64_t& end) {
    OpaLoader::Cur cur{data, size, start};
    const bool ok = clayentry::read(cur, version, true, g);
    end = cur.pos;
    // parseSkin reads each index as two bytes, so an entry with another index width is refused
    // here, as is one with nothing to draw.
    return ok && g.shortIndices && !g.submeshes.empty();
}

// The joint block at `at`: names and inverse binds; false when it does not read in full.
bool readJointBlock(const uint8_t* data, size_t size, uint64_t at,
                    std::vector<std::string>& names, std::vector<float>& inverseBind) {
    OpaLoader::Cur cur{data, size, at};
    const uint32_t joints = cur.u32();
    // Checked before the names are read, so a damaged count cannot drive a long loop.
    if (!cur.ok || joints < 1 || joints > kMaxJoints) return false;
    names.clear();
    for (uint32_t j = 0; j < joints && cur.ok; ++j) names.push_back(cur.str());
    const uint32_t skipped = cur.u32();
    if (!cur.ok || skipped > kMaxSkipped) return false;
    cur.skip(uint64_t(skipped) * kSkippedRecord);
    // The repeated count proves that the names and the skipped records were walked in step; a
    // mismatch sends the caller to scanJoints.
    if (cur.u32() != joints || !cur.ok) return false;
    // Compared by subtraction, with pos > size ruled out first, so neither side can wrap. It must
    // come before the copy below, which reads straight from the file without the cursor's checks.
    if (cur.pos > size || size - cur.pos < uint64_t(joints) * kMatrixBytes) return false;
    inverseBind.resize(size_t(joints) * kMatrixFloats);
    std::memcpy(inverseBind.data(), data + cur.pos, inverseBind.size() * sizeof(float));
    return true;
}

// The fallback: short strings of joint-name bytes from `from` on, and the inverse binds from
// the file's end when the u32 before them is the name count. False when no binds were read.
bool scanJoints(const uint8_t* data, size_t size, uint64_t from, std::vector<std::string>& names,
                std::vector<float>& inverseBind) {
    // A failed readJointBlock may have left some names behind.
    names.clear();
    inverseBind.clear();
    // The bound keeps all four head bytes readable and the subtraction in the length test from
    // wrapping. An accepted string is jumped over whole; anything else advances one byte, since a
    // string may start at any offset.
    for (uint64_t p = from; p + kTokenHead <= size;) {
        if (data[p] == 0xFF && data[p + 1] == 0xFF) {
            const size_t len = bytes::rd16(data + p + 2);
            if (len >= kMinScanName && len <= kMaxScanName && len <= size - p - kTokenHead &&
                std::all_of(data + p + kTokenHead, data + p + kTokenHead + len, isJointNameChar)) {
                names.emplace_back(reinterpret_cast<const char*>(data + p + kTokenHead), len);
                if (names.size() > kMaxScanNames) break;
                p += kTokenHead + len;
                continue;
            }
        }
        ++p;
    }
    // With 20 names the binds take the last 1280 bytes and the count must stand 1284 bytes before
    // the end. A stray string picked up by the scan makes the count differ, and the binds are then
    // refused. The names stay filled in even when this returns false.
    const uint64_t joints = names.size();
    const uint64_t need = joints * kMatrixBytes + 4;
    if (joints == 0 || size < need) return false;
    if (bytes::rd32(data + size - need) != joints) return false;
    inverseBind.resize(size_t(joints) * kMatrixFloats);
    std::memcpy(inverseBind.data(), data + size - joints * kMatrixBytes,
                inverseBind.size() * sizeof(float));
    return true;
}

// The key a skin entry's tint track would carry: after the last '/', after the last ".fbx.",
// before the first ".skin".
std::string tintKeyOf(sv name) {
    // For example "props/hat.fbx.Body.skin.opa" becomes "hat.fbx.Body.skin.opa", then
    // "Body.skin.opa", then "Body". A separator that is absent leaves the name as it is at that
    // step.
    const size_t slash = name.rfind('/');
    if (slash != sv::npos) name = name.substr(slash + 1);
    const size_t fbx = name.rfind(".fbx.");
    if (fbx != sv::npos) name = name.substr(fbx + 5);
    const size_t skin = name.find(".skin");
    if (skin != sv::npos) name = name.substr(0, skin);
    return std::string(name);
}

}  // namespace

// Reads each matching archive entry into one reused buffer and hands it to parseSkin. The clips,
// material properties, textures and tint tracks must be in place before this call, because
// parseSkin looks them up at once and stores the results.
void OpaLoader::loadSkins(zipio::Reader& zr) {
    if (envSet("QMB_DUMPNODES")) {
        log("=== scene nodes: %zu ===", nodes.size());
        for (size_t i = 0; i < nodes.size(); ++i) {
            // nodeWorlds may be shorter than nodes; such nodes print a zero translation. Floats 12
            // to 14 of a column-major matrix are its translation.
            const float* t = i < nodeWorlds.size() ? nodeWorlds[i].data() + 12 : nullptr;
            log("node[%zu] '%s' par=%d t=(%.2f,%.2f,%.2f)", i, nodes[i].name.c_str(),
                nodes[i].parent, t ? double(t[0]) : 0.0, t ? double(t[1]) : 0.0,
                t ? double(t[2]) : 0.0);
        }
    }
    const uint64_t n = zipio::entryCount(zr);
    const uint64_t cap = hslcook::zipsafety::kSceneReadLimits.maxEntryBytes;
    std::vector<uint8_t> file;
    int loaded = 0;
    for (uint64_t i = 0; i < n; ++i) {
        zipio::Entry e;
        if (!zipio::entryAt(zr, i, e)) continue;
        if (e.name.size() <= kMinSkinName || !e.name.ends_with(kSkinSuffix)) continue;
        std::string err;
        // Running out of memory costs only the current entry: the loop goes on with the next one,
        // and meshes already appended stay.
        try {
            if (!zipio::readToMemory(zr, i, file, cap, err)) continue;
            if (parseSkin(file, e.name)) ++loaded;
        } catch (const std::bad_alloc&) {
            log("out of memory reading a skin");
        }
    }
    // Counts entries that gave at least one mesh; an entry with several submeshes counts once.
    log("loaded %d skinned meshes (bind pose)", loaded);
}

// Turns one skin file into one mesh per usable submesh. The geometry must read, or nothing is
// appended. Joints and clip may fail: the meshes are then still built at their bind positions, but
// without a SkinRec, so skinMeshes leaves them alone. Returns true when at least one mesh was
// added.
bool OpaLoader::parseSkin(const std::vector<uint8_t>& bytes, const std::string& entryName) {
    const uint8_t* data = bytes.data();
    const size_t size = bytes.size();
    if (!opaa::isContainer(data, size)) return false;
    const uint64_t h = opaa::payloadStart(data, size);
    // Also keeps the four version bytes read next inside the file.
    if (size < h + kMinPayload) return false;
    const uint32_t version = bytes::rd32(data + h);
    const sv all(reinterpret_cast<const char*>(data), size);
    const size_t landmark = all.find(sv(kLandmark, kLandmarkLen), h);
    if (landmark == sv::npos) return false;
    // Cannot wrap: the search began at h, which is at least 48.
    const uint64_t entryAt = landmark - kEntryLead;

    // Material names, in file order, from the occurrences wholly before the entry.
    std::vector<std::string> matNames;
    // Searches from the file's first byte, not from the payload start. Repeated names are kept,
    // because a submesh's material number is a position in this list.
    for (size_t at = all.find(kMatAsset); at != sv::npos && at + kMatAssetLen <= entryAt;
         at = all.find(kMatAsset, at + kMatAssetLen)) {
        // Walks back from the suffix to the first byte that cannot belong to a name, without
        // relying on the stored length.
        size_t from = at;
        while (from > 0 && isMatNameChar(data[from - 1])) --from;
        matNames.emplace_back(all.substr(from, at + kMatAssetLen - from));
    }

    clayentry::Entry g;
    uint64_t entryEnd = 0;
    if (!readGeometry(data, size, entryAt, version, g, entryEnd)) return false;

    std::vector<std::string> jointNames;
    std::vector<float> inverseBind;
    bool haveBinds = readJointBlock(data, size, entryEnd, jointNames, inverseBind);
    // Starts at the end of the indices, not at entryEnd, so it does not depend on where the
    // geometry reader stopped.
    if (!haveBinds) haveBinds = scanJoints(data, size, g.indicesEnd, jointNames, inverseBind);
    const uint32_t joints = uint32_t(jointNames.size());
    // -1 means the clip has no bone for this joint. The vertex loop below gives such joints weight
    // 0, and skinPalette gives them an identity matrix.
    std::vector<int32_t> jointBones(joints, -1);

    // The clip: by the process-wide name table, or the clip sharing the most names.
    int32_t clip = -1;
    // Here the first joint found in the table decides the clip.
    if (nameMap()) {
        for (uint32_t j = 0; j < joints; ++j) {
            const auto it = clipBones.find(jointNames[j]);
            if (it == clipBones.end()) continue;
            jointBones[j] = it->second.bone;
            if (clip < 0) clip = it->second.clip;
        }
    } else {
        // Most shared names win, then the fewest bones left over. With 20 matches each, a clip of
        // 22 bones (2 left) beats one of 60 (40 left); on a full tie the earlier clip stays. A
        // clip sharing no name is never chosen.
        int64_t bestMatches = 0, bestLeft = 0;
        // The keys are views into the clips' bone names, so clips must not change while these maps
        // are in use.
        std::unordered_map<sv, int32_t> first;
        std::unordered_map<sv, int32_t> chosen;
        for (size_t c = 0; c < clips.size(); ++c) {
            const std::vector<std::string>& bones = clips[c].boneNames;
            first.clear();
            // emplace keeps the first index when a bone name repeats.
            for (size_t b = 0; b < bones.size(); ++b) first.emplace(bones[b], int32_t(b));
            int64_t matches = 0;
            for (const std::string& name : jointNames) matches += first.count(name);
            // Signed because a repeated joint name counts each time: two joints "a" against the
            // single bone "a" leave -1.
            const int64_t left = int64_t(bones.size()) - matches;
            if (matches == 0) continue;
            if (clip < 0 || matches > bestMatches || (matches == bestMatches && left < bestLeft)) {
                clip = int32_t(c);
                bestMatches = matches;
                bestLeft = left;
                chosen.swap(first);
            }
        }
        if (clip >= 0)
            for (uint32_t j = 0; j < joints; ++j) {
                const auto it = chosen.find(jointNames[j]);
                if (it != chosen.end()) jointBones[j] = it->second;
            }
    }
    // Both are needed: a palette matrix is the clip's bone pose times the inverse bind.
    const bool valid = clip >= 0 && haveBinds;

    const TintTrack* tint = nullptr;
    const std::string* tintKey = nullptr;
    {
        const std::string key = tintKeyOf(entryName);
        // A linear search, since the comparison ignores case; the first match wins. Both pointers
        // lead into tintTracks, which must stay unchanged until the meshes are built.
        for (const auto& [name, track] : tintTracks)
            if (iequals(name, key)) {
                tint = &track;
                tintKey = &name;
                break;
            }
    }

    // The name's material: its properties and texture.
    struct Material {
        const MatProps* props = nullptr;
        const Tex* tex = nullptr;
    };
    // The texture named by diffuseBase comes first; the id is tried only when that gives none, and
    // id 0 means no id. Unknown materials return two null pointers, and known ones may still have
    // no texture.
    auto resolve = [&](const std::string& name) {
        Material m;
        const auto it = matProps.find(matStem(name));
        if (it == matProps.end()) return m;
        m.props = &it->second;
        if (!m.props->diffuseBase.empty()) m.tex = texByBase(m.props->diffuseBase);
        if (!m.tex && m.props->diffuseId != 0) {
            const auto id = texIds.find(m.props->diffuseId);
            if (id != texIds.end()) m.tex = texByBase(id->second);
        }
        return m;
    };
    // A file with a single material name uses it for every submesh, whatever their material
    // numbers say.
    Material current = matNames.empty() ? Material{} : resolve(matNames[0]);

    const size_t slash = entryName.rfind('/');
    const std::string sourceId = slash == std::string::npos ? std::string()
                                                            : entryName.substr(0, slash);
    const bool flip = !noVFlip();
    const bool verbose = envSet("QMB_VERBOSE");
    // Maps a source vertex to its place in the current submesh's mesh. It is allocated once for
    // the whole file, and `used` lists the entries to reset, so a small submesh does not pay for
    // clearing the full table.
    std::vector<uint32_t> slots(g.vertexCount, kUnset);
    std::vector<uint32_t> used;
    const uint8_t* idx = data + g.indicesOffset;
    const size_t before = meshes.size();

    for (const clayentry::Submesh& sm : g.submeshes) {
        // Added in 64 bits so that a huge firstIndex cannot wrap past the test.
        if (sm.indexCount == 0 || uint64_t(sm.firstIndex) + sm.indexCount > g.indexCount)
            continue;
        // Indices with no positions would name a vertex that is not there.
        if (g.vertexCount == 0) continue;
        // A number beyond the list leaves `current` as it was, so the submesh keeps the material
        // resolved before it.
        if (matNames.size() >= 2 && sm.material < matNames.size())
            current = resolve(matNames[sm.material]);

        MeshData mesh;
        mesh.name = entryName;
        mesh.sourceId = sourceId;
        SkinRec rec;
        // A submesh cannot emit more vertices than it has indices, nor more than the entry holds.
        const size_t most = std::min<uint64_t>(sm.indexCount, g.vertexCount);
        mesh.positions.reserve(most * 3);
        mesh.uv0.reserve(most * 2);
        mesh.colors.reserve(most * 4);
        mesh.indices.reserve(sm.indexCount);
        if (valid) {
            rec.jointIndices.reserve(most * kInfluences);
            rec.weights.reserve(most * kInfluences);
        }
        uint32_t emitted = 0;
        for (uint32_t i = 0; i < sm.indexCount; ++i) {
            uint64_t v = uint64_t(sm.baseVertex) +
                         bytes::rd16(idx + (uint64_t(sm.firstIndex) + i) * 2);
            // An index past the vertices becomes vertex 0, which exists because empty entries were
            // skipped above. Dropping the index instead would shift every triangle after it.
            if (v >= g.vertexCount) v = 0;
            // Emits a vertex on its first use only: source indices 7, 9, 7 store two vertices and
            // give the mesh indices 0, 1, 0.
            if (slots[v] == kUnset) {
                slots[v] = emitted++;
                used.push_back(uint32_t(v));
                const uint8_t* p = data + g.positionsOffset + v * g.stride;
                mesh.positions.insert(mesh.positions.end(), {rdf(p), rdf(p + 4), rdf(p + 8)});
                // The attribute list may be shorter than the positions; vertices beyond it get u v
                // 0, 0 and opaque white, so the arrays stay in step.
                if (v < g.attributeCount) {
                    const uint8_t* a = data + g.attributesOffset + v * clayentry::kAttributeBytes;
                    const float u = h2f(bytes::rd16(a + kUvAt));
                    const float w = h2f(bytes::rd16(a + kUvAt + 2));
                    mesh.uv0.insert(mesh.uv0.end(), {u, flip ? 1 - w : w});
                    mesh.colors.insert(mesh.colors.end(), a + kColorAt, a + kColorAt + 4);
                } else {
                    mesh.uv0.insert(mesh.uv0.end(), {0.0f, 0.0f});
                    mesh.colors.insert(mesh.colors.end(), {255, 255, 255, 255});
                }
                if (valid) {
                    // Pushes four pairs for each vertex, used or not, because the skinning code
                    // finds influence k of vertex v at 4v + k.
                    for (uint32_t k = 0; k < kInfluences; ++k) {
                        // Plain 12-byte records carry no influences.
                        const bool weighted = g.stride == clayentry::kSkinnedStride;
                        // An unweighted record gets `joints` as its joint number, which is out of
                        // range and so fails the test below.
                        const uint32_t j = weighted ? p[kJointsAt + k] : joints;
                        // A joint without a bone is dropped by weight 0. The rest need not sum to
                        // 1: if 0.5 of a 0.5 + 0.5 pair goes, skinVertices divides the blend by
                        // the remaining 0.5.
                        const bool keep = j < joints && jointBones[j] >= 0;
                        rec.jointIndices.push_back(keep ? int32_t(j) : 0);
                        rec.weights.push_back(keep ? h2f(bytes::rd16(p + kWeightsAt + 2 * k))
                                                   : 0.0f);
                    }
                }
            }
            mesh.indices.push_back(slots[v]);
        }
        // Must run before the next submesh, whose mesh numbers its vertices from 0 again.
        for (uint32_t s : used) slots[s] = kUnset;
        used.clear();
        mesh.vertexCount = uint32_t(mesh.positions.size() / 3);
        mesh.indexCount = uint32_t(mesh.indices.size());

        if (current.tex) {
            const Tex& t = *current.tex;
            // The full size with the preview image: the source comes with any reduced image.
            mesh.baseColorPixels = t.rgba;
            mesh.baseColorWidth = t.width;
            mesh.baseColorHeight = t.height;
            mesh.baseColorSource = t.src;
            mesh.hasBaseColor = 1;
            if (current.props) {
                mesh.blend = current.props->transparent || current.props->additive;
                mesh.cutout = current.props->alphaTest;
                mesh.alphaCutoff = current.props->alphaTestThreshold;
            } else {
                mesh.blend = t.alphaCut;
                mesh.cutout = 0;
                mesh.alphaCutoff = 0.5f;
            }
        } else {
            // With no texture, the material colour becomes a single opaque pixel, or white when
            // the material is unknown.
            const float* c = current.props ? current.props->color : nullptr;
            mesh.baseColorPixels = {c ? channelByte(c[0]) : uint8_t(255),
                                    c ? channelByte(c[1]) : uint8_t(255),
                                    c ? channelByte(c[2]) : uint8_t(255), 255};
            mesh.baseColorWidth = 1;
            mesh.baseColorHeight = 1;
            mesh.hasBaseColor = 1;
        }

        // Taken before the mesh is appended, so it is the index the mesh will get. Nothing may be
        // added to meshes between here and the push_back at the end, or the records would name the
        // wrong mesh.
        const size_t meshIndex = meshes.size();
        // One record for one new mesh: skinMeshes works in parallel only while no two records
        // share a mesh, and prepareGpuSkin passes over shared ones.
        if (valid) {
            mesh.skinned = 1;
            rec.mesh = meshIndex;
            rec.clip = clip;
            rec.jointCount = int32_t(joints);
            // A separate copy, since skinning overwrites mesh.positions and each pose must start
            // from the bind positions.
            rec.bindPositions = mesh.positions;
            rec.jointBones = jointBones;
            rec.inverseBind = inverseBind;
            skinRecs.push_back(std::move(rec));
        }
        if (tint) {
            tintRecs.push_back({meshIndex, *tintKey});
            // Set even without a SkinRec, so this flag does not prove that one exists.
            mesh.skinned = 1;
            // Trusts neither the stored count nor the data alone: 10 frames with only 30 floats
            // give 7 usable RGBA frames, and a negative count gives 0.
            const size_t frames =
                std::min<size_t>(size_t(std::max(tint->frames, 0)), tint->values.size() / 4);
            // The first frame serves as the starting colour.
            if (frames >= 1) std::copy_n(tint->values.begin(), 4, mesh.color);
            if (frames > 1) {
                float lo = tint->values[3], hi = tint->values[3];
                for (size_t f = 1; f < frames; ++f) {
                    lo = std::min(lo, tint->values[f * 4 + 3]);
                    hi = std::max(hi, tint->values[f * 4 + 3]);
                }
                // Compares the whole alpha range, not neighbouring frames: 1.0 down to 0.97 does
                // not count as animated, 1.0 down to 0.9 does.
                mesh.tintAlphaAnimated = hi - lo > kTintAlphaSpan;
            }
        }
        // Needs all six pairs, so a mesh with fewer vertices prints no line.
        if (verbose && mesh.uv0.size() >= 2 * kUvDumpPairs) {
            std::string line = "[SKINUV] '" + entryName + "' uv0..5:";
            char pair[64];
            for (size_t k = 0; k < kUvDumpPairs; ++k) {
                std::snprintf(pair, sizeof pair, " (%.4f,%.4f)", double(mesh.uv0[2 * k]),
                              double(mesh.uv0[2 * k + 1]));
                line += pair;
            }
            line += '\n';
            std::fputs(line.c_str(), stderr);
        }
        // At least two vertices are required, which also keeps the averages below from dividing by
        // zero.
        if (verbose && mesh.colors.size() >= 4 * kColorDumpMin) {
            int lo[4] = {255, 255, 255, 255}, hi[4] = {0, 0, 0, 0};
            long sum[4] = {0, 0, 0, 0};
            const size_t count = mesh.colors.size() / 4;
            for (size_t v = 0; v < count; ++v)
                for (int c = 0; c < 4; ++c) {
                    const int x = mesh.colors[4 * v + size_t(c)];
                    lo[c] = std::min(lo[c], x);
                    hi[c] = std::max(hi[c], x);
                    sum[c] += x;
                }
            const long n = long(count);
            std::fprintf(stderr,
                         "[SKINCOLOR] '%s' a_color r[%d..%d avg %ld] g[%d..%d avg %ld] "
                         "b[%d..%d avg %ld] a[%d..%d avg %ld]\n",
                         entryName.c_str(), lo[0], hi[0], sum[0] / n, lo[1], hi[1], sum[1] / n,
                         lo[2], hi[2], sum[2] / n, lo[3], hi[3], sum[3] / n);
        }
        meshes.push_back(std::move(mesh));
    }
    // False when every submesh was skipped, even though the file itself was read.
    return meshes.size() > before;
}
