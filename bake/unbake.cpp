/*
 * Rebuilds an HslScene from baked bytes in one forward pass. unbakeScene checks the header, then
 * readBody hands one shared Reader to the section readers in stored order, so each must consume
 * exactly the fields its stream version holds or everything after it shifts. Read errors gather in
 * the Reader's failed flag, which loops test to stop early and readBody tests before it links
 * sections and checks them against each other. Fog stays in a local until the whole scene is
 * accepted; only then are the globals changed.
 */
#include "bake/unbake.h"

#include <algorithm>
#include <new>

#include "anim/hzanim_acl.h"
#include "anim/stream/animbake.h"
#include "bake/baked_mesh.h"
#include "bake/baked_world.h"
#include "core/bakeio.h"
#include "core/bytes.h"
#include "core/scene_fog.h"
#include "core/world_json.h"
#include "shadertex/tex_footprints.h"

namespace {

constexpr uint32_t kMagic = 0x4e43534f;  // "OSCN" read little-endian
constexpr size_t kMagicBytes = 4;
constexpr size_t kHeaderBytes = 8;       // magic, version

// First versions of the items older streams lack.
constexpr uint32_t kBinaryWorldFrom = 3;
constexpr uint32_t kLayersFrom = 3;
constexpr uint32_t kAmbientNameFrom = 8;
constexpr uint32_t kPreparedFrom = 12;
constexpr uint32_t kAnimStreamFrom = 13;

// Least stored bytes of one entry of each counted list.
constexpr size_t kSourceBytes = 20;
constexpr size_t kVariantBytes = 20;
// Eleven items of 4 bytes: the joint count, joints, frames, rate, aclJoints and the lengths of six
// arrays that may be empty.
constexpr size_t kGroupBytes = 44;
// Eight floats (translation, rotation, scale) take 32 bytes, the parent 4 and the length of an
// empty name 4.
constexpr size_t kJointBytes = 40;
// An empty data array's 4-byte length, five 4-byte numbers and the hdr byte. The layer count
// stored from kLayersFrom on adds the 4 bytes that make 29.
constexpr size_t kTextureBytesV2 = 25;
constexpr size_t kTextureBytes = 29;
constexpr size_t kHalfBytes = 4;
constexpr size_t kMeshBytes = 64;
constexpr size_t kMeshesReserved = 4096;

constexpr uint32_t kMaxSide = 16384;
constexpr uint32_t kCubeLayers = 6;
constexpr size_t kMatrixFloats = 16;
// 256 matrices of 16 floats, 16384 bytes.
constexpr size_t kMaxJointMatrixBytes = 256 * kMatrixFloats * sizeof(float);
constexpr size_t kReflectionTexelBytes = 24;  // six RGBA8 faces a texel

const char* const kDamaged = "baked scene is truncated or damaged";

SceneFog readFog(bakeio::Reader& r) {
    SceneFog f;
    f.set = r.u8();
    r.fa(f.color, 4);
    f.start = r.f32();
    f.density = r.f32();
    f.fromTravelCurves = r.u8();
    return f;
}

// Fills sources and sourceInfos in step, so one index serves both. This relies on sourceInfos
// being empty at the start.
void readSources(bakeio::Reader& r, HslScene& s) {
    s.sources.resize(r.count(kSourceBytes));
    for (std::string& path : s.sources) {
        if (r.failed) break;
        path = r.str();
        HslSourceInfo info;
        info.package = r.str();
        info.version = r.str();
        info.format = r.str();
        info.role = r.str();
        s.sourceInfos.push_back(std::move(info));
    }
}

void readPrograms(bakeio::Reader& r, HslScene& s, uint32_t version) {
    const uint32_t n = r.u32();
    // This count is not checked against the bytes left. Nothing is sized by it, and the loop ends
    // once a read fails.
    for (uint32_t i = 0; i < n && !r.failed; ++i) {
        std::string key = r.str();
        ShaderProgramSrc p;
        p.name = r.str();
        p.vertex = r.vec<uint32_t>();
        p.fragment = r.vec<uint32_t>();
        if (version >= kPreparedFrom) {
            p.prepared = r.u8();
            p.invariantVertex = r.vec<uint32_t>();
            p.alphaOnlyFragment = r.vec<uint32_t>();
            p.variants.resize(r.count(kVariantBytes));
            for (ShaderProgramSrc::Variant& v : p.variants) {
                if (r.failed) break;
                v.key = r.u64();
                v.fragment = r.vec<uint32_t>();
                v.alphaOnlyFragment = r.vec<uint32_t>();
            }
        }
        // Streams before kPreparedFrom store no invariant vertex code, so their programs end up
        // unprepared here as well.
        if (p.invariantVertex.empty()) p.prepared = 0;
        // A program cut short by a failed read is not stored. When a key repeats, the later
        // program replaces the earlier one.
        if (!r.failed) s.programs[std::move(key)] = std::move(p);
    }
}

void readGroups(bakeio::Reader& r, HslScene& s) {
    s.animGroups.resize(r.count(kGroupBytes));
    for (HslAnimGroup& g : s.animGroups) {
        if (r.failed) break;
        g.skeleton.joints.resize(r.count(kJointBytes));
        for (RendJoint& j : g.skeleton.joints) {
            if (r.failed) break;
            r.fa(j.translation, 3);
            r.fa(j.rotation, 4);
            j.scale = r.f32();
            j.parent = r.i32();
            j.name = r.str();
        }
        g.skeleton.bind = r.vec<float>();
        // The length is not tied to the joint count here; groupOk compares the two once everything
        // is read.
        g.skeleton.inverseBind = r.vec<float>();
        RendClip& c = g.clip;
        c.joints = r.i32();
        c.frames = r.u32();  // stored as i32; above 2^31 - 1 it was negative
        c.rate = r.f32();
        c.tracks = r.vec<float>();
        c.extraTracks = r.vec<float>();
        const std::vector<uint8_t> container = r.vec<uint8_t>();
        c.aclJoints = r.u32();
        // A container the decoder refuses leaves a clip without compressed tracks: no failure.
        if (!container.empty())
            if (HzAclClip* h = hzAclCreate(container.data(), container.size()))
                c.acl = std::shared_ptr<HzAclClip>(h, hzAclDestroy);
        g.meshes = r.vec<int32_t>();
    }
}

// Reads and checks one texture source; false when it is not a texture the pipeline can use.
bool readTexture(bakeio::Reader& r, TexSource& t, uint32_t version) {
    t.blockWidth = 4;
    t.blockHeight = 4;
    t.levels = 1;
    // Keeps this value for streams older than kLayersFrom, which store no layer count.
    t.layers = 1;
    t.data = r.vec<uint8_t>();
    t.width = r.u32();
    t.height = r.u32();
    t.blockWidth = r.u32();
    t.blockHeight = r.u32();
    t.levels = r.u32();
    t.hdr = r.u8();
    if (version >= kLayersFrom) t.layers = r.u32();
    if (r.failed) return false;
    // Checked before the block sizes are used to compute level sizes below.
    if (!astc::isFootprint(t.blockWidth, t.blockHeight)) return false;
    if (t.width < 1 || t.width > kMaxSide || t.height < 1 || t.height > kMaxSide) return false;
    // Either a single image or a cube map, whose six faces must be square.
    if (t.layers != 1 && !(t.layers == kCubeLayers && t.width == t.height)) return false;
    // A stored count of 0 becomes 1, and one beyond the full mip chain is cut to it.
    t.levels = std::min(std::max(t.levels, 1u), astc::chainLevels(t.width, t.height));
    // The data must hold level 0 of every layer; only levels held whole are kept.
    uint64_t held = 0;
    uint32_t whole = 0;
    for (uint32_t i = 0; i < t.levels; ++i) {
        // Summed in 64 bits over all layers of a level. For one layer of 8 x 8 texels in 4 x 4
        // blocks of 16 bytes, the running sums are 64, 80 and 96; with 90 bytes of data two levels
        // are kept.
        held += uint64_t(t.layers) *
                astc::levelBytes(t.width, t.height, t.blockWidth, t.blockHeight, i);
        if (held > t.data.size()) break;
        whole = i + 1;
    }
    if (whole == 0) return false;
    t.levels = whole;
    return true;
}

bool covers(size_t have, uint64_t vertices, uint64_t perVertex) {
    // Widened to 64 bits: a 32-bit vertex count times at most 4 values cannot overflow.
    return have >= vertices * perVertex;
}

// A present per-vertex array must cover every vertex.
bool perVertexOk(size_t have, uint64_t vertices, uint64_t perVertex) {
    return have == 0 || covers(have, vertices, perVertex);
}

// Lowers the mesh's counts to what its arrays hold, then tests the other arrays against the
// lowered counts. It changes the mesh, so it must run before anything relies on those counts.
bool meshOk(MeshData& m) {
    // Three floats a vertex: 100 floats hold 33 whole vertices, so a stored count of 40 becomes 33
    // and one of 20 stays.
    m.vertexCount = uint32_t(std::min<uint64_t>(m.vertexCount, m.positions.size() / 3));
    m.indexCount = uint32_t(std::min<uint64_t>(m.indexCount, m.indices.size()));
    const uint64_t v = m.vertexCount;
    if (m.reflectionSize != 0) {
        // Pixels are tested by dividing, which cannot overflow as size * size * 24 could. Size 4
        // needs 384 bytes: 384 / 24 / 4 is 4 and passes, while 383 gives 3 and fails.
        if (m.reflectionSource) {
            if (m.reflectionSource->layers != kCubeLayers) return false;
        } else if (m.reflectionPixels.size() / kReflectionTexelBytes / m.reflectionSize <
                   m.reflectionSize) {
            return false;
        }
    }
    // Bind positions mean the mesh is skinned, so joint indices and weights become required here,
    // whereas perVertexOk accepts them when absent.
    if (!m.bindPositions.empty() &&
        (!covers(m.bindPositions.size(), v, 3) || !covers(m.jointIndices.size(), v, 4) ||
         !covers(m.jointWeights.size(), v, 4)))
        return false;
    const size_t matrixBytes = m.jointMatrices.size() * sizeof(float);
    if (matrixBytes > kMaxJointMatrixBytes || m.jointMatrices.size() % kMatrixFloats != 0)
        return false;
    // Indices and per-vertex arrays are read by the renderer and the decoders as they are.
    for (uint32_t i : m.indices)
        if (i >= v) return false;
    return perVertexOk(m.uv0.size(), v, 2) && perVertexOk(m.colors.size(), v, 4) &&
           perVertexOk(m.uv2.size(), v, 2) && perVertexOk(m.uv3.size(), v, 2) &&
           perVertexOk(m.lightmapUv.size(), v, 2) && perVertexOk(m.normals.size(), v, 3) &&
           perVertexOk(m.tangents.size(), v, 4) && perVertexOk(m.jointIndices.size(), v, 4) &&
           perVertexOk(m.jointWeights.size(), v, 4);
}

bool groupOk(const HslAnimGroup& g) {
    const RendClip& c = g.clip;
    // Also keeps the track product below within 64 bits: with both factors at most 2^31 - 1, four
    // times their product stays under 2^64.
    if (c.joints < 0 || c.frames > uint32_t(INT32_MAX)) return false;
    const RendSkel& s = g.skeleton;
    if (!s.inverseBind.empty() && s.inverseBind.size() < uint64_t(s.joints.size()) * kMatrixFloats)
        return false;
    if (!c.tracks.empty() && c.tracks.size() < uint64_t(c.joints) * c.frames * 4) return false;
    return true;
}

// Everything after the header; false when the stream is damaged.
bool readBody(bakeio::Reader& r, uint32_t version, HslScene& s, SceneFog& fog) {
    readSources(r, s);
    s.meshSource = r.vec<int32_t>();
    r.fa(s.ambient, 3);
    s.ambientFromProbes = r.u8();
    fog = readFog(r);
    s.loopSeconds = r.f32();
    s.animatedMeshes = r.vec<int32_t>();
    s.ambientOgg = r.vec<uint8_t>();
    s.ambientKind = r.str();
    if (version >= kAmbientNameFrom) s.ambientName = r.str();

    // The world comes before the meshes in the stream, so colliders that borrow a mesh's geometry
    // are noted here and linked once the meshes exist.
    bake::ColliderPairs pairs;
    if (version >= kBinaryWorldFrom) {
        bake::readWorld(r, s.world, version, pairs);
    } else {
        const std::string json = r.str();
        worldFromJson(json, s.world);  // an unreadable world leaves the default one
    }
    readPrograms(r, s, version);
    readGroups(r, s);
    std::vector<uint8_t> animStream;
    // Held as raw bytes for now, because decoding needs the mesh count.
    if (version >= kAnimStreamFrom) animStream = r.vec<uint8_t>();

    bake::TexList textures(r.count(version >= kLayersFrom ? kTextureBytes : kTextureBytesV2));
    for (std::shared_ptr<const TexSource>& t : textures) {
        auto src = std::make_shared<TexSource>();
        // One unusable texture rejects the whole scene. This also catches a failed read, which
        // readTexture reports as false.
        if (!readTexture(r, *src, version)) return false;
        t = std::move(src);
    }
    bake::HalfList halves(r.count(kHalfBytes));
    for (std::shared_ptr<const bake::HalfArray>& h : halves) {
        if (r.failed) break;
        h = std::make_shared<const bake::HalfArray>(r.vec<uint16_t>());
    }
    // A mesh in memory is about 25 times its least stored size: the list grows as records
    // arrive instead of being sized by the count up front.
    const uint32_t meshCount = r.count(kMeshBytes);
    s.meshes.reserve(std::min<size_t>(meshCount, kMeshesReserved));
    for (uint32_t i = 0; i < meshCount && !r.failed; ++i) {
        s.meshes.emplace_back();
        bake::readMesh(r, s.meshes.back(), textures, halves, version);
    }
    // Beyond this point the code follows stored indices, so a failed read has to end here.
    if (r.failed) return false;

    // Both ends of a pair are stored numbers, so each is range-checked before use; the mesh index
    // is signed and may be negative.
    for (const auto& [collider, mesh] : pairs) {
        if (collider >= s.world.colliders.size() || mesh < 0 || size_t(mesh) >= s.meshes.size())
            return false;
        WorldCollider& c = s.world.colliders[collider];
        c.positions = s.meshes[size_t(mesh)].positions;
        c.indices = s.meshes[size_t(mesh)].indices;
    }
    // Runs before the mesh and group checks, so they judge the scene as the animation stream
    // leaves it.
    if (!animStream.empty() && !animbake::load(animStream, s.meshes.size(), s)) return false;
    for (MeshData& m : s.meshes)
        if (!meshOk(m)) return false;
    for (const HslAnimGroup& g : s.animGroups)
        if (!groupOk(g)) return false;
    // Gives every mesh an entry: a short list is padded with 0 and a long one is cut.
    s.meshSource.resize(s.meshes.size(), 0);
    return true;
}

}  // namespace

bool unbakeScene(const uint8_t* data, size_t size, HslScene& scene, std::string& error) {
    if (size < kMagicBytes || bytes::rd32(data) != kMagic) {
        error = "not a baked scene";
        return false;
    }
    // A stream of 4 to 7 bytes has the magic but no whole version. It counts as version 0, below
    // the oldest accepted, and is refused without reading past its end.
    const uint32_t version = size < kHeaderBytes ? 0 : bytes::rd32(data + kMagicBytes);
    if (version < kOldestBakedSceneVersion || version > kBakedSceneVersion) {
        error = "baked scene from a different Orvel Studio version";
        return false;
    }
    // The readers append to lists and add to maps, so leftovers of an earlier scene would mix with
    // the new one.
    scene = HslScene();
    bakeio::Reader r(data + kHeaderBytes, data + size);
    SceneFog fog;
    bool ok = false;
    try {
        ok = readBody(r, version, scene, fog);
    } catch (const std::bad_alloc&) {
        ok = false;  // sizes are bounded by the bytes, but a huge stream can still run out
    }
    if (!ok) {
        scene = HslScene();
        error = kDamaged;
        return false;
    }
    // Reached only on success, so a refused stream leaves the fog of the previous scene in place.
    std::lock_guard<std::mutex> lock(g_sceneFogMutex);
    g_sceneFog = fog;
    g_deferTextures = 1;
    return true;
}
