// The Clay home load sequence and the model reader.
//
// A model container ("MeshData") after its type name: nodes (u32 count; 8 bytes, name, i32
// parent, f32 translation x y z, rotation w x y z, scale x y z), materials (u32 count; fields
// of tag byte, key, value until the tag 200; keys "Id" u64 and "Path" string), mesh entries
// (u32 count; two strings, u32 list count (0), u32 submesh count and submeshes of base
// vertex, first index, index count, material plus a versioned tail, 28 bytes, positions
// (u32 length, 12 bytes a vertex), attributes (u32 length, 20 bytes a vertex), 4 bytes, index
// type, indices (u32 length, u16 each), 2 bytes above 1027), instances (u32 count, 2, 5 or 11
// u32 words each by version: node, mesh, -, -, atlas).
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "clay/geometry_entry.h"
#include "clay/loader_record.h"
#include "clay/node_math.h"
#include "clay/opaa_container.h"
#include "core/ascii.h"
#include "core/bytes.h"
#include "package/scenezip.h"
#include "package/zip_io.h"
#include "package/zipsafety.h"

namespace {

constexpr char kModelSuffix[] = ".fbx.opa";
// sizeof counts the terminating zero, so the length is one less: 8 characters for ".fbx.opa".
constexpr size_t kModelSuffixLen = sizeof(kModelSuffix) - 1;
constexpr char kModelType[] = "MeshData";
constexpr uint8_t kFieldEnd = 200;
constexpr uint32_t kMaxWalk = 64;  // node walks stop here (parent cycles)
constexpr uint32_t kPositionBytes = 12;
constexpr uint32_t kAttributeBytes = 20;
constexpr uint32_t kNodePrefix = 8;
constexpr uint32_t kIndexRange = 65536;          // offsets a 16-bit index reaches
constexpr uint32_t kFallbackSlot = kIndexRange;  // slot of vertex 0 reached as a fallback
constexpr uint32_t kUnset = 0xFFFFFFFFu;
constexpr float kTintAlphaSpan = 0.05f;
constexpr float kAnimDumpTimes[] = {40.0f, 45.0f};
constexpr char kStemPrefix[] = "sm_";

bool envSet(const char* name) { return std::getenv(name) != nullptr; }
bool noVat() {
    // Set on the first call and kept for the process, so a later change of the environment is not
    // seen. noVFlip and vatDebug work the same way.
    static const bool on = envSet("QMB_NOVAT");
    return on;
}
bool noVFlip() {
    static const bool on = envSet("QMB_NOVFLIP");
    return on;
}
bool vatDebug() {
    static const bool on = envSet("QMB_VATDBG");
    return on;
}

using Mat4 = OpaLoader::Mat4;
using claymath::kIdentity;
using claymath::localMatrix;
using claymath::mul;

// Copies the four bytes instead of casting the pointer, because a vertex offset in the file need
// not be a multiple of four.
float rdf(const uint8_t* p) {
    float f;
    std::memcpy(&f, p, sizeof f);
    return f;
}

// Smallest g with g * g >= n (n >= 1).
uint64_t ceilSqrt(uint64_t n) {
    // The truncated square root can land one off, so the loops correct the guess up, then down.
    // For n = 5 the guess 2 becomes 3, because 4 < 5; for n = 9 it stays 3.
    uint64_t g = uint64_t(std::sqrt(double(n)));
    while (g * g < n) ++g;
    while (g > 1 && (g - 1) * (g - 1) >= n) --g;
    return g < 1 ? 1 : g;
}

using MeshEntry = clayentry::Entry;

// One placed mesh, as raw numbers from the file. node and mesh are not checked when read, so they
// must be compared with the list sizes before use.
struct Inst {
    uint32_t node = 0;
    uint32_t mesh = 0;
    uint32_t atlas = 0;
};

// The model stem: after the last '/', lower-cased, cut before the first ".fbx.opa", without a
// leading "sm_" when longer than 3 characters.
std::string modelStem(std::string_view name) {
    // For example "a/SM_Tree.fbx.opa" becomes "tree". Lower-casing comes first, so the prefix is
    // removed in whatever case it was written.
    const size_t slash = name.rfind('/');
    if (slash != std::string_view::npos) name = name.substr(slash + 1);
    std::string s = asciiLower(name);
    const size_t cut = s.find(kModelSuffix);
    if (cut != std::string::npos) s.resize(cut);
    if (s.size() > 3 && s.starts_with(kStemPrefix)) s.erase(0, 3);
    return s;
}

}  // namespace

bool OpaLoader::parseModel(const std::vector<uint8_t>& bytes) {
    return parseModel(bytes.data(), bytes.size());
}

// Reads the sections strictly in file order, since each starts where the one before it ends, then
// emits a mesh per instance and usable submesh. nodes, nodeWorlds and mats are replaced by each
// call, while meshes, animNodes and the animation records grow, which is how several models merge
// into one scene. currentAsset and the track tables must be set beforehand, because they decide
// how vertices are placed and which records are made.
bool OpaLoader::parseModel(const uint8_t* data, size_t size) {
    opaa::Header h;
    Cur cur;
    if (!opaa::readHeader(data, size, h, cur)) {
        log("not an OPAA container");
        return false;
    }
    log("version=0x%X type=%s", h.version, h.type.c_str());
    if (!cur.ok || h.type != kModelType) {
        log("unexpected type");
        return false;
    }
    const uint32_t version = h.version;
    auto left = [&] { return cur.size - cur.pos; };

    // Nodes.
    const uint32_t nodeCount = cur.u32();
    nodes.clear();
    // The count comes from the file, so the reservation is held to the number of bytes that
    // remain.
    nodes.reserve(std::min<uint64_t>(nodeCount, left()));
    for (uint32_t i = 0;; ++i) {
        // Tested before the end of the loop, so the pass after the last node still catches a
        // failed count or a last node cut short.
        if (!cur.ok) {
            log("node parse failed");
            return false;
        }
        if (i == nodeCount) break;
        Node n;
        cur.skip(kNodePrefix);
        n.name = cur.str();
        n.parent = cur.i32();
        for (float& t : n.translation) t = cur.f32();
        // The file stores w first while Node keeps x, y, z, w, the order trs() expects.
        n.rotation[3] = cur.f32();
        for (int k = 0; k < 3; ++k) n.rotation[k] = cur.f32();
        for (float& s : n.scale) s = cur.f32();
        nodes.push_back(std::move(n));
    }

    nodeWorlds.resize(nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
        const Mat4 local = localMatrix(nodes[i]);
        const int32_t p = nodes[i].parent;
        // One pass is enough only when a parent stands earlier in the list than its child. A node
        // whose parent is negative, itself or a later one gets its local matrix alone.
        nodeWorlds[i] = p >= 0 && size_t(p) < i ? mul(nodeWorlds[size_t(p)], local) : local;
    }

    const size_t nodeBase = animNodes.size();
    for (const Node& n : nodes) {
        animNodes.push_back(n);
        // animNodes also holds the nodes of models read earlier, so parents move by the offset of
        // this model's first node: parent 3 with a base of 120 becomes 123. Negative parents still
        // mean a root.
        if (n.parent >= 0) animNodes.back().parent = int32_t(int64_t(n.parent) + int64_t(nodeBase));
    }
    log("nodes=%u (animNodeBase=%zu)", nodeCount, nodeBase);

    // Materials.
    const uint32_t matCount = cur.u32();
    mats.clear();
    mats.reserve(std::min<uint64_t>(matCount, left()));
    for (uint32_t m = 0; m < matCount; ++m) {
        Mat mat;
        for (;;) {
            const uint8_t tag = cur.u8();
            // At the end of the data the tag reads as 0 and the key as empty, so a list without
            // its end tag stops in the unknown-field branch instead of looping forever.
            if (cur.ok && tag == kFieldEnd) break;
            const std::string key = cur.str();
            if (key == "Id") {
                mat.id = cur.u64();
            } else if (key == "Path") {
                mat.path = cur.str();
            } else {
                log("material[%u] unknown field '%s' @%zu — cannot skip", m, key.c_str(),
                    size_t(cur.pos));
                return false;
            }
            if (!cur.ok) {
                log("material parse failed");
                return false;
            }
        }
        mats.push_back(std::move(mat));
    }
    log("materials=%u", matCount);

    // Mesh entries.
    const uint32_t entryCount = cur.u32();
    if (!cur.ok) {
        log("meshCount=%u", 0u);
        log("mesh parse failed");
        return false;
    }
    log("meshCount=%u", entryCount);
    std::vector<MeshEntry> entries;
    entries.reserve(std::min<uint64_t>(entryCount, left()));
    for (uint32_t e = 0; e < entryCount; ++e) {
        MeshEntry me;
        // Entries lie one after another, so when one cannot be read the start of the next is
        // unknown and the whole model fails. An unsupported index type is only logged, and
        // instances of that entry are skipped below.
        if (!clayentry::read(cur, version, false, me)) {
            if (me.listCount != 0)
                log("entry[%u] AF0A94 list count=%u unsupported", e, me.listCount);
            else
                log("entry[%u] truncated", e);
            return false;
        }
        log("entry[%u] nv=%u std=%u idx=%u submeshes=%zu%s", e, me.vertexCount, me.attributeCount,
            me.indexCount, me.submeshes.size(), me.shortIndices ? "" : " (idxType unsupported)");
        entries.push_back(std::move(me));
    }

    // Instances.
    const uint32_t perInst = version < 1031 ? 2 : version <= 1032 ? 5 : 11;
    std::vector<Inst> insts;
    uint64_t grid = 1;
    const uint32_t instCount = cur.u32();
    if (instCount == 0 || !cur.ok) {
        // Without an instance list each entry is placed once, on the node with the same number as
        // the entry.
        for (uint32_t e = 0; e < entryCount; ++e) insts.push_back({e, e, 0});
        log("instances=%zu (perInst=%d) atlasGrid=%d", size_t(0), int(perInst), 1);
    } else {
        insts.reserve(std::min<uint64_t>(instCount, left() / (4 * perInst) + 1));
        for (uint32_t i = 0; i < instCount; ++i) {
            uint32_t w[11] = {};
            for (uint32_t k = 0; k < perInst && cur.ok; ++k) w[k] = cur.u32();
            insts.push_back({w[0], w[1], perInst > 2 ? w[4] : 0});
            if (!cur.ok) break;
        }
        uint32_t maxAtlas = 0;
        bool varies = false;
        for (size_t i = 0; i < insts.size(); ++i) {
            maxAtlas = std::max(maxAtlas, insts[i].atlas);
            if (i > 0 && insts[i].atlas != insts[i - 1].atlas) varies = true;
        }
        // The smallest square grid that holds the highest atlas number: a highest number of 5
        // means 6 cells and so a grid of 3. If all numbers are equal the grid stays 1 and the UVs
        // are not scaled.
        if (varies) grid = ceilSqrt(uint64_t(maxAtlas) + 1);
        log("instances=%zu (perInst=%d) atlasGrid=%d", insts.size(), int(perInst), int(grid));
    }

    const VatData* vat = nullptr;
    if (!noVat()) {
        auto it = vatData.find(currentAsset);
        // A hit makes the whole model vertex-animated. The pointer is stored in the records, so
        // the vatData entry has to live as long as they do.
        if (it != vatData.end()) vat = &it->second;
    }
    const bool flip = !noVFlip();

    // Emission.
    std::vector<uint32_t> slots(kIndexRange + 1, kUnset);
    std::vector<uint32_t> used;
    std::unordered_map<const Tex*, int32_t> shareTable;
    const std::string fallbackName = h.type + ".sub";
    for (const Inst& in : insts) {
        if (in.mesh >= entries.size()) continue;
        const MeshEntry& me = entries[in.mesh];
        // Indices with no positions would name a vertex that is not there.
        if (!me.shortIndices || me.submeshes.empty() || me.vertexCount == 0) continue;
        const bool nodeValid = in.node < nodes.size();

        bool animated = false;
        {
            // A node counts as animated when it or an ancestor has a track. The climb ends at a
            // track, a root, a parent number out of range or the step limit.
            uint64_t idx = in.node;
            for (uint32_t step = 0; step < kMaxWalk && idx < nodes.size(); ++step) {
                if (nodeTracks.count(nodes[idx].name)) {
                    animated = true;
                    break;
                }
                const int32_t p = nodes[idx].parent;
                if (p < 0) break;
                idx = uint64_t(p);
            }
        }
        // Under a track a fixed world matrix would hold for one moment only, so the vertices stay
        // in the node's space and the record made below names the node. An instance with no valid
        // node also gets the identity.
        const Mat4& P = animated || !nodeValid ? kIdentity : nodeWorlds[in.node];
        const uint64_t column = grid > 1 ? in.atlas % grid : 0;
        const uint64_t row = grid > 1 ? in.atlas / grid : 0;

        std::string sourceId;
        {
            uint64_t idx = in.node;
            for (uint32_t step = 0; step < kMaxWalk && idx < nodes.size(); ++step) {
                const std::string& nm = nodes[idx].name;
                // The climb goes from leaf to root, so each name is put in front: node b under a
                // gives "a/b". Unnamed nodes leave no empty part.
                if (!nm.empty()) sourceId = sourceId.empty() ? nm : nm + "/" + sourceId;
                const int32_t p = nodes[idx].parent;
                if (p < 0) break;
                idx = uint64_t(p);
            }
        }
        const std::string* nodeName = nodeValid ? &nodes[in.node].name : nullptr;

        for (const clayentry::Submesh& sm : me.submeshes) {
            if (sm.indexCount == 0) continue;
            // Added in 64 bits, because two 32-bit values from the file could wrap to a small sum
            // and pass. Only this submesh is dropped.
            if (uint64_t(sm.firstIndex) + sm.indexCount > me.indexCount) {
                log("inst mesh%u submesh range OOB", in.mesh);
                continue;
            }
            MeshData mesh;
            mesh.name = sm.material < mats.size() ? mats[sm.material].path : fallbackName;
            mesh.sourceId = sourceId;
            mesh.indices.reserve(sm.indexCount);
            // At most one new vertex per index, and no more than the entry holds plus vertex 0.
            const size_t most = std::min<uint64_t>(sm.indexCount, uint64_t(me.vertexCount) + 1);
            mesh.positions.reserve(most * 3);
            mesh.uv0.reserve(most * 2);
            mesh.lightmapUv.reserve(most * 2);
            std::vector<int32_t> columns;
            VertexColors colors;
            const uint8_t* idxData = data + me.indicesOffset + uint64_t(sm.firstIndex) * 2;
            uint32_t emitted = 0;
            for (uint32_t i = 0; i < sm.indexCount; ++i) {
                const uint16_t ix = bytes::rd16(idxData + uint64_t(i) * 2);
                // An index that reaches past the vertices falls back to vertex 0. With baseVertex
                // 100 and 150 vertices, index 60 gives 160 and so vertex 0. It then takes the
                // extra slot 65536, because slot 0 stands for vertex 100; with a base of 0, slot 0
                // is vertex 0 itself and is shared.
                uint64_t v = uint64_t(sm.baseVertex) + ix;
                uint32_t slot = ix;
                if (v >= me.vertexCount) {
                    v = 0;
                    slot = sm.baseVertex == 0 ? 0 : kFallbackSlot;
                }
                // The first use of a slot appends its vertex and later uses repeat its number, so
                // unused vertices are left out: indices 7, 9, 7 become 0, 1, 0. The arrays below
                // must each grow once per new vertex to stay parallel.
                if (slots[slot] == kUnset) {
                    slots[slot] = emitted++;
                    used.push_back(slot);
                    const uint8_t* p = data + me.positionsOffset + v * kPositionBytes;
                    float x = rdf(p), y = rdf(p + 4), z = rdf(p + 8);
                    // With vertex animation the positions stay as stored, and the matrix goes into
                    // the record's world field instead.
                    if (!vat) {
                        const float tx = P[0] * x + P[4] * y + P[8] * z + P[12];
                        const float ty = P[1] * x + P[5] * y + P[9] * z + P[13];
                        const float tz = P[2] * x + P[6] * y + P[10] * z + P[14];
                        x = tx, y = ty, z = tz;
                    }
                    mesh.positions.insert(mesh.positions.end(), {x, y, z});
                    const bool hasAttr = v < me.attributeCount;
                    const uint8_t* a =
                        data + me.attributesOffset + (hasAttr ? v : 0) * kAttributeBytes;
                    if (vat) {
                        // The column is the half float at byte 16, rounded by adding 0.5: 6.7
                        // gives 7. Values that are not finite or lie outside the width leave
                        // column 0. A vertex beyond the attributes uses those of vertex 0.
                        int32_t col = 0;
                        if (me.attributeCount > 0) {
                            const float f = h2f(bytes::rd16(a + 16));
                            // Tested before the conversion: a non-finite value has no integer.
                            if (std::isfinite(f)) {
                                const double c = std::trunc(double(f) + 0.5);
                                if (c >= 0 && c < double(vat->width)) col = int32_t(c);
                            }
                        }
                        columns.push_back(col);
                    }
                    if (hasAttr) {
                        float u = h2f(bytes::rd16(a + 12)), w = h2f(bytes::rd16(a + 14));
                        // The flip has to precede the atlas step, as it mirrors inside one cell;
                        // done later it would also swap rows. With a grid of 3, atlas number 5 is
                        // column 2, row 1, so a stored (0.5, 0.25) becomes (0.5, 0.75) and then
                        // (0.833, 0.583).
                        if (flip) w = 1 - w;
                        if (grid > 1) {
                            u = (float(column) + u) / float(grid);
                            w = (float(row) + w) / float(grid);
                        }
                        mesh.uv0.insert(mesh.uv0.end(), {u, w});
                        float lu = h2f(bytes::rd16(a + 16)), lv = h2f(bytes::rd16(a + 18));
                        if (flip) lv = 1 - lv;
                        mesh.lightmapUv.insert(mesh.lightmapUv.end(), {lu, lv});
                        ++colors.count;
                        // Bytes 8 to 11 hold four colour channels, the last taken as alpha. Only
                        // emitted vertices with attributes count towards the sums and the alpha
                        // range that applyMaterial receives.
                        for (int c = 0; c < 4; ++c) colors.sum[c] += a[8 + c];
                        colors.minAlpha = std::min<uint32_t>(colors.minAlpha, a[11]);
                        colors.maxAlpha = std::max<uint32_t>(colors.maxAlpha, a[11]);
                    } else {
                        mesh.uv0.insert(mesh.uv0.end(), {0.0f, 0.0f});
                        mesh.lightmapUv.insert(mesh.lightmapUv.end(), {0.0f, 0.0f});
                    }
                }
                mesh.indices.push_back(slots[slot]);
            }
            // Without this reset the next submesh would find old numbers in the table and index
            // vertices it never emitted. Clearing only the used slots avoids refilling all 65537.
            for (uint32_t s : used) slots[s] = kUnset;
            used.clear();
            mesh.vertexCount = uint32_t(mesh.positions.size() / 3);
            mesh.indexCount = uint32_t(mesh.indices.size());

            // The index this mesh will have. The records below store it before the mesh is
            // appended, so nothing may add to meshes before the push_back.
            const size_t meshIndex = meshes.size();
            const Tex* diffuse = applyMaterial(mesh, sm.material, colors, meshIndex);

            if (animated) {
                mesh.skinned = 1;
                AnimRec r;
                r.mesh = meshIndex;
                // Shifted like the parents, because the record refers to animNodes and not to this
                // model's nodes.
                r.node = int32_t(int64_t(in.node) + int64_t(nodeBase));
                r.basePositions = mesh.positions;
                animRecs.push_back(std::move(r));
            }
            if (nodeName) {
                // UV and tint tracks are looked up by the instance's own node name only, unlike
                // node tracks, which also count when on an ancestor.
                auto uv = uvTracks.find(*nodeName);
                if (uv != uvTracks.end()) {
                    mesh.skinned = 1;
                    UVAnimRec r;
                    r.mesh = meshIndex;
                    r.node = *nodeName;
                    r.baseUv = mesh.uv0;
                    uvAnimRecs.push_back(std::move(r));
                    if (vatDebug()) {
                        float lo[2] = {INFINITY, INFINITY}, hi[2] = {-INFINITY, -INFINITY};
                        for (size_t k = 0; k < mesh.uv0.size(); ++k) {
                            lo[k & 1] = std::min(lo[k & 1], mesh.uv0[k]);
                            hi[k & 1] = std::max(hi[k & 1], mesh.uv0[k]);
                        }
                        log("  UVANIM mesh#%zu node='%s' fr=%d W=(%.1f,%.1f,%.1f) UV0 "
                            "u[%.2f,%.2f] v[%.2f,%.2f]",
                            meshIndex, nodeName->c_str(), uv->second.frames, double(P[12]),
                            double(P[13]), double(P[14]), double(lo[0]), double(hi[0]),
                            double(lo[1]), double(hi[1]));
                    }
                }
                auto tint = tintTracks.find(*nodeName);
                if (tint != tintTracks.end()) {
                    tintRecs.push_back({meshIndex, *nodeName});
                    mesh.skinned = 1;
                    const TintTrack& t = tint->second;
                    // Four floats make a frame, so the count is limited to what values holds: 10
                    // declared frames with 24 floats give 6. A negative count becomes 0, and the
                    // mesh keeps its colour.
                    const size_t frames =
                        std::min<size_t>(size_t(std::max(t.frames, 0)), t.values.size() / 4);
                    if (frames >= 1) std::copy_n(t.values.begin(), 4, mesh.color);
                    if (frames > 1) {
                        float lo = t.values[3], hi = t.values[3];
                        for (size_t f = 1; f < frames; ++f) {
                            lo = std::min(lo, t.values[f * 4 + 3]);
                            hi = std::max(hi, t.values[f * 4 + 3]);
                        }
                        // A small change does not count: alpha from 0.90 to 0.93 spans 0.03 and
                        // leaves the flag false, 0.2 to 1.0 sets it.
                        mesh.tintAlphaAnimated = hi - lo > kTintAlphaSpan;
                    }
                }
            }
            if (vat && columns.size() == mesh.vertexCount) {
                mesh.skinned = 1;
                VatRec r;
                r.mesh = meshIndex;
                r.basePositions = mesh.positions;
                r.columns = std::move(columns);
                std::copy(P.begin(), P.end(), r.world);
                r.data = vat;
                vatRecs.push_back(std::move(r));
                // The height of the data counts as its number of frames.
                animMaxFrames = std::max(animMaxFrames, vat->height);
                if (vatDebug()) {
                    float lo[2] = {INFINITY, INFINITY}, hi[2] = {-INFINITY, -INFINITY};
                    for (size_t k = 0; k < mesh.uv0.size(); ++k) {
                        lo[k & 1] = std::min(lo[k & 1], mesh.uv0[k]);
                        hi[k & 1] = std::max(hi[k & 1], mesh.uv0[k]);
                    }
                    double c[3] = {0, 0, 0};
                    for (size_t k = 0; k < mesh.positions.size(); ++k)
                        c[k % 3] += mesh.positions[k];
                    const double n = mesh.vertexCount ? double(mesh.vertexCount) : 1.0;
                    const double cx = c[0] / n, cy = c[1] / n, cz = c[2] / n;
                    log("  VATDBG mesh#%zu '%s' UV0 u[%.3f,%.3f] v[%.3f,%.3f] verts=%zu "
                        "worldC=(%.2f,%.2f,%.2f)",
                        meshIndex, currentAsset.c_str(), double(lo[0]), double(hi[0]),
                        double(lo[1]), double(hi[1]), size_t(mesh.vertexCount),
                        P[0] * cx + P[4] * cy + P[8] * cz + P[12],
                        P[1] * cx + P[5] * cy + P[9] * cz + P[13],
                        P[2] * cx + P[6] * cy + P[10] * cz + P[14]);
                }
            }
            shareBaseColor(mesh, diffuse, meshIndex, shareTable);
            meshes.push_back(std::move(mesh));
        }
    }
    log("emitted %zu renderable submeshes from %zu instances (%zu anim)", meshes.size(),
        insts.size(), animRecs.size());
    return !meshes.empty();
}

// The order of the steps matters: vertex animation and tracks are loaded before the models,
// because parseModel consults them while it builds meshes; clips and skins follow once nodes and
// meshes exist. A failed archive check or an archive with no model returns false before any of
// this is loaded.
bool OpaLoader::load(const std::string& apkPath) {
    const scenezip::Bytes archive = scenezip::get(apkPath);
    if (!archive) return false;

    zipio::Reader zr;
    zr.methods = zipio::Methods::StoredOrDeflated;
    std::string err;
    if (!zipio::openMemory(zr, archive->data(), archive->size(), err)) return false;
    if (!zipread::validateArchive(zr, hslcook::zipsafety::kSceneReadLimits, &err)) {
        log("rejected unsafe or oversized scene.zip: %s", err.c_str());
        return false;
    }

    // Model files by index: names differing only in case both pass the archive check.
    struct Model {
        uint64_t index;
        std::string name;
    };
    std::vector<Model> models;
    const uint64_t n = zipio::entryCount(zr);
    for (uint64_t i = 0; i < n; ++i) {
        zipio::Entry e;
        if (!zipio::entryAt(zr, i, e)) continue;
        if (e.name.size() >= kModelSuffixLen && e.name.ends_with(kModelSuffix))
            models.push_back({i, e.name});
    }
    if (models.empty()) return false;

    parseAssetMeta(zr);
    loadTextures(zr);
    loadVatData(zr);
    loadTracks(zr);

    const uint64_t cap = hslcook::zipsafety::kSceneReadLimits.maxEntryBytes;
    bool ok = false;
    try {
        std::vector<uint8_t> file;
        if (models.size() == 1) {
            // With a single model an unreadable file ends the load, while in a composed scene it
            // is passed over and the others are still merged.
            if (!zipio::readToMemory(zr, models[0].index, file, cap, err)) return false;
            // Set as for a composed scene, so a single asset's vertex animation is found.
            currentAsset = modelStem(models[0].name);
            log("geometry asset: %s (%zu bytes)", zipio::printable(models[0].name).c_str(),
                file.size());
            ok = parseModel(file);
        } else {
            log("composed scene: merging %zu .fbx.opa", models.size());
            int merged = 0;
            for (const Model& m : models) {
                currentAsset = modelStem(m.name);
                if (!zipio::readToMemory(zr, m.index, file, cap, err)) continue;
                if (parseModel(file)) ++merged;
            }
            log("composed scene: merged %d/%zu .fbx.opa -> %zu meshes", merged, models.size(),
                meshes.size());
            ok = merged > 0;
        }
    } catch (const std::bad_alloc&) {
        log("out of memory reading the model files");
    }

    loadAnimClips(zr);
    loadSkins(zr);

    // Meshes under a node track and vertex-animated ones left parseModel without their world
    // matrix, so the pose at time 0 is worked out before the caller sees them.
    if (((!animRecs.empty() || !skinRecs.empty() || !uvAnimRecs.empty()) && animMaxFrames > 1) ||
        !vatRecs.empty())
        animate(0);

    if (envSet("QMB_ANIMDBG") && hasAnimation()) {
        log("[ANIMDBG] animRecs=%zu uvAnimRecs=%zu skinRecs=%zu animMaxFrames=%d", animRecs.size(),
            uvAnimRecs.size(), skinRecs.size(), animMaxFrames);
        if (!animRecs.empty()) {
            std::vector<std::vector<float>> before;
            for (const AnimRec& r : animRecs) before.push_back(meshes[r.mesh].positions);
            // Counts the meshes whose positions differ from the copy taken before, then poses time
            // 0 again, so that the dump does not leave the scene at 45 seconds.
            for (float t : kAnimDumpTimes) {
                animate(t);
                size_t moving = 0;
                for (size_t k = 0; k < animRecs.size(); ++k)
                    moving += meshes[animRecs[k].mesh].positions != before[k];
                log("[ANIMDBG] t=%.0fs: %zu of %zu node-animated meshes moved", double(t), moving,
                    animRecs.size());
            }
            animate(0);
        }
    }

    // Meshes already emitted count as success even when a later model failed or memory ran out.
    return ok || !meshes.empty();
}
