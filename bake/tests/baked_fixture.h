// Scenes for the baked scene tests and seeds: a small scene with every mesh member set to a
// value other than its default, valid textures, shared and null references, a world with
// each kind of entry, programs with variants and a rig group.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/hsl_scene.h"
#include "shadertex/tex_footprints.h"

namespace bakedtest {

// A texture whose data holds `levels` whole levels of every layer, filled from `seed`.
inline std::shared_ptr<TexSource> texture(uint32_t w, uint32_t h, uint32_t bw, uint32_t bh,
                                          uint32_t levels, uint32_t layers, uint8_t seed) {
    // Levels and layers are stored as given, while the data below is sized from them, so a texture
    // made here passes the same chainBytes test that texHeld applies after a read.
    auto t = std::make_shared<TexSource>();
    t->width = w;
    t->height = h;
    t->blockWidth = bw;
    t->blockHeight = bh;
    t->levels = levels;
    t->layers = layers;
    // A level count of 0 is sized as one level. ASTC blocks take 16 bytes, so 8 x 8 texels in 4 x
    // 4 blocks with four levels need 4 + 1 + 1 + 1 = 7 blocks, 112 bytes a layer.
    t->data.resize(size_t(astc::chainBytes(w, h, bw, bh, levels == 0 ? 1 : levels)) * layers);
    // The bytes wrap at 256: seed 1 gives 1, 8, 15 and so on, and another seed gives other bytes,
    // which tells the textures apart.
    for (size_t i = 0; i < t->data.size(); ++i) t->data[i] = uint8_t(seed + i * 7);
    return t;
}

inline std::vector<float> floats(size_t n, float base) {
    std::vector<float> v(n);
    // Quarter steps are exact in a float at these sizes, so tests can compare the arrays with
    // plain equality.
    for (size_t i = 0; i < n; ++i) v[i] = base + float(i) * 0.25f;
    return v;
}

inline std::vector<uint8_t> bytesOf(size_t n, uint8_t base) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(base + i);
    return v;
}

// A mesh of four vertices and two triangles with every stored member set.
inline MeshData fullMesh(int k, const std::shared_ptr<const TexSource>& tex,
                         const std::shared_ptr<const TexSource>& cube,
                         const std::shared_ptr<const std::vector<uint16_t>>& half) {
    MeshData m;
    // Moves the float arrays with k: positions start at k and uv0 at k + 1, so no two meshes have
    // equal geometry.
    const float f = float(k);
    m.name = "mesh" + std::to_string(k);
    m.sourceId = "root/child" + std::to_string(k);
    // The second component is empty throughout, which covers empty strings and an empty property
    // list.
    m.components = {{"Ns::Light", "Light", 3, {{"a.b", "1"}, {"c", "two"}}}, {"", "", 0, {}}};
    m.sky = 1;
    // The array sizes follow from four vertices: 12 floats are three each, 8 are two each and 16
    // colour bytes are four each. A change of the vertex count has to change them all, or
    // meshBroken would refuse the mesh.
    m.positions = floats(12, f);
    m.uv0 = floats(8, 1 + f);
    m.colors = bytesOf(16, 3);
    m.uv2 = floats(8, 2 + f);
    m.uv3 = floats(8, 3 + f);
    m.indices = {0, 1, 2, 2, 1, 3};
    m.vertexCount = 4;
    m.indexCount = 6;
    m.baseColorPixels = bytesOf(16, 9);
    m.baseColorWidth = 2;
    m.baseColorHeight = 2;
    m.hasBaseColor = 1;
    m.baseColorOwner = 5;
    m.baseColorAstc = bytesOf(32, 11);
    m.baseColorBlockWidth = 6;
    m.baseColorBlockHeight = 5;
    m.baseColorLevels = 3;
    m.normalPixels = bytesOf(4, 12);
    m.normalWidth = 1;
    m.normalHeight = 1;
    m.hasNormal = 1;
    m.ormPixels = bytesOf(8, 13);
    m.ormWidth = 2;
    m.ormHeight = 1;
    m.hasOrm = 1;
    m.ormPath = "orm.png";
    m.emissivePixels = bytesOf(4, 14);
    // Width and height differ here and for the lightmap, so a pair read back in the wrong order
    // shows.
    m.emissiveWidth = 3;
    m.emissiveHeight = 4;
    m.hasEmissive = 1;
    m.lightmapPixels = bytesOf(4, 15);
    m.lightmapWidth = 5;
    m.lightmapHeight = 6;
    m.hasLightmap = 1;
    m.lightmapHalf = half;
    // The same object fills several slots of the mesh, so a reader has to bring back sharing
    // inside one mesh as well as between meshes.
    m.lightmapSource = tex;
    m.lightmapLdrSource = tex;
    m.reflectionPixels = bytesOf(24, 16);
    m.reflectionSize = 1;
    m.reflectionSource = cube;
    m.baseColorSource = tex;
    // A null reference between set ones; fullScene fills this slot for mesh 2, so both cases
    // occur.
    m.normalSource = nullptr;
    m.ormSource = tex;
    m.emissiveSource = tex;
    m.namedTextures = {{0x1234, tex}, {0x5678, nullptr}};
    m.namedHdrTextures = {{0x9abc, {half, 7, 8, tex}}};
    m.skyReflectionHalf = {1, 2, 3, 4, 5, 6, 7, 8};
    m.skyReflectionSize = 2;
    m.skyReflectionMips = 3;
    m.skyReflectionSource = cube;
    const float uvso[4] = {2, 3, 0.5f, 0.25f};
    std::copy(uvso, uvso + 4, m.lightmapUvScaleOffset);
    // 32 values are four for each of 4 x 2 texels. The last one differs from the rest, so a lost
    // or shifted tail shows.
    m.vatTexels = std::vector<uint16_t>(32, 0x3c00);
    m.vatTexels[31] = 0x1234;
    m.vatWidth = 4;
    m.vatHeight = 2;
    m.hasVat = 1;
    const float cf[4] = {0.1f, 0.2f, 0.3f, 0.4f};
    std::copy(cf, cf + 4, m.colorFactor);
    const float ip[4] = {1, 2, 3, 4};
    std::copy(ip, ip + 4, m.instanceParams);
    m.namedParams = {{"Block.member", {1, 2, 3, 4}}};
    // The key uses its upper 32 bits too, so a store that narrowed it would be noticed.
    m.shaderKey = 0x0123456789abcdefull + uint64_t(k);
    // Meshes 0 and 2 name prog0 and mesh 1 names prog1, the two programs fullScene adds.
    m.program = "prog" + std::to_string(k % 2);
    m.assetPath = "assets/m.bin";
    m.reservedFlag = 1;
    m.paramBytes = bytesOf(16, 20);
    m.paramIndex = {{0xdead, 0, 8}, {0xbeef, 8, 8}};
    m.samplerHashes = {11, 22};
    m.auxPixels = bytesOf(4, 30);
    m.auxWidth = 1;
    m.auxHeight = 1;
    // The rotation has length 1: four times 0.5 squared is 1.
    const float tr[3] = {1, 2, 3}, rot[4] = {0.5f, 0.5f, 0.5f, 0.5f}, sc[3] = {2, 2, 2};
    std::copy(tr, tr + 3, m.translation);
    std::copy(rot, rot + 4, m.rotation);
    std::copy(sc, sc + 3, m.scale);
    for (int i = 0; i < 16; ++i) m.placement[i] = float(i) + f;
    m.usePlacement = 1;
    m.jointIndices = bytesOf(16, 0);
    m.jointWeights = bytesOf(16, 100);
    m.hasSkinData = 1;
    m.jointPalette = {3, 4, 5};
    m.blend = 1;
    m.additive = 1;
    m.cutout = 1;
    m.alphaCutoff = 0.3f;
    m.alphaMode = 2;
    m.opacity = 0.7f;
    m.overlay = 1;
    m.doubleSided = 0;
    m.skinned = 1;
    m.skinRecord = 4;
    m.iblLit = 1;
    m.iblValuesSet = 1;
    m.lightmapFromOverride = 1;
    m.lightmapUv = floats(8, 4);
    m.alphaMask = 1;
    m.normals = floats(12, 5);
    m.tangents = floats(16, 6);
    const float lt[3] = {0.9f, 0.8f, 0.7f}, ibp[4] = {1, 0.5f, 0.25f, 2}, ibs[3] = {3, 4, 5};
    std::copy(lt, lt + 3, m.lightmapTint);
    std::copy(ibp, ibp + 4, m.iblParams);
    std::copy(ibs, ibs + 3, m.iblScales);
    const float col[4] = {0.5f, 0.6f, 0.7f, 0.8f};
    std::copy(col, col + 4, m.color);
    m.tintAlphaAnimated = 1;
    for (int i = 0; i < 16; ++i) m.animMatrix[i] = float(i) * 0.5f;
    const float uvt[6] = {2, 0, 0.5f, 0, 2, 0.25f};
    std::copy(uvt, uvt + 6, m.uvTransform);
    m.bindPositions = floats(12, 7);
    // Two matrices of 16 floats; meshBroken wants a multiple of 16 and at most 256 matrices.
    m.jointMatrices = floats(32, 8);
    const float bmin[3] = {-1, -2, -3}, bmax[3] = {1, 2, 3};
    std::copy(bmin, bmin + 3, m.animBoundsMin);
    std::copy(bmax, bmax + 3, m.animBoundsMax);
    return m;
}

// A point with every stored member set.
inline WorldPoint point(const char* name, float base) {
    WorldPoint p;
    p.name = name;
    // With base 1 the position is 1, 2, 3 and exit[0] is 4; the other exit values keep their
    // defaults.
    p.pos[0] = base;
    p.pos[1] = base + 1;
    p.pos[2] = base + 2;
    p.yaw = 0.5f;
    p.exit[0] = base + 3;
    return p;
}

// The scene: three meshes (the first two share their textures), a world with one entry of
// each list and a mesh collider equal to mesh 1, two programs, one rig group without a
// compressed clip.
inline HslScene fullScene() {
    HslScene s;
    // The three textures differ in size, block shape, level count, layers and seed, so a mixed-up
    // reference can't pass as the right one.
    auto tex = texture(8, 8, 4, 4, 4, 1, 1);
    auto other = texture(12, 10, 6, 5, 2, 1, 2);
    auto cube = texture(4, 4, 4, 4, 1, 6, 3);
    auto half = std::make_shared<const std::vector<uint16_t>>(std::vector<uint16_t>{1, 2, 3, 4});
    s.sources = {"home.hsl", "model.glb"};
    s.sourceInfos = {{"com.example.home", "1.2", "HSL", "Home"}};
    for (int k = 0; k < 3; ++k) s.meshes.push_back(fullMesh(k, k < 2 ? tex : other, cube, half));
    // Only the lightmap reference goes; the named HDR entry of mesh 2 still holds the shared half
    // data.
    s.meshes[2].lightmapHalf = nullptr;
    s.meshes[2].normalSource = other;
    // One entry a mesh, which unbakeInput demands of every scene the reader accepts.
    s.meshSource = {0, 1, 1};
    s.animatedMeshes = {1, 2};
    s.ambient[0] = 0.1f;
    s.ambient[1] = 0.2f;
    s.ambient[2] = 0.3f;
    s.ambientFromProbes = 1;
    s.loopSeconds = 12.5f;
    s.ambientOgg = {'O', 'g', 'g', 'S', 1, 2, 3};
    s.ambientKind = "Ogg loop";
    s.ambientName = "wind";

    HomeWorld& w = s.world;
    w.origin = "meta";
    w.spawns = {point("spawn", 1)};
    w.seats = {point("seat", 2)};
    w.hotspots = {point("hot", 3)};
    WorldCollider box;
    box.name = "box";
    box.kind = WorldCollider::kBox;
    box.role = WorldCollider::kTrigger;
    box.half[0] = 2;
    box.radius = 0.25f;
    box.length = 1;
    box.world[12] = 4;
    box.mesh = "0:box";
    WorldCollider tri;
    tri.name = "tri";
    tri.kind = WorldCollider::kTriangleMesh;
    tri.role = WorldCollider::kCarried;
    // Copied from the finished mesh, so the meshes must be made first. The scene bake tests rely
    // on this equality: they shorten the index list of mesh 1 and expect this collider to keep its
    // own six indices.
    tri.positions = s.meshes[1].positions;
    tri.indices = s.meshes[1].indices;
    tri.mesh = "1:tri";
    // Starts as a copy of tri and so keeps its kind and its mesh text "1:tri", although the
    // geometry set below is different.
    WorldCollider own = tri;
    own.name = "own";
    own.positions = floats(9, 40);
    own.indices = {0, 1, 2};
    own.role = WorldCollider::kSolid;
    w.colliders = {box, tri, own};
    WorldWallSpot spot;
    spot.name = "wall";
    spot.world[13] = 2;
    spot.width = 1.5f;
    spot.height = 0.75f;
    w.wallSpots = {spot};
    WorldGravity g;
    g.name = "zone";
    g.kind = WorldGravity::kSphere;
    g.world[14] = 3;
    g.half[1] = 2;
    g.radius = 9;
    g.priority = -2;
    w.gravity = {g};
    w.fallLimit = 55;

    ShaderProgramSrc p;
    p.name = "prog0";
    // These word lists are shorter than a five-word SPIR-V header. They serve to check storage,
    // not shader content.
    p.vertex = {0x07230203, 1, 2};
    p.fragment = {0x07230203, 3};
    p.prepared = 1;
    p.invariantVertex = {0x07230203, 4};
    p.alphaOnlyFragment = {0x07230203, 5};
    p.variants = {{0x42, {6, 7}, {8}}, {0x43, {9}, {}}};
    s.programs["prog0"] = p;
    ShaderProgramSrc q;
    q.name = "prog1";
    q.vertex = {1};
    q.fragment = {2};
    s.programs["prog1"] = q;

    HslAnimGroup group;
    RendJoint root;
    root.name = "root";
    root.translation[1] = 1;
    // Copies root, so arm keeps its translation too; the parent is an index into joints, and root
    // stands before it.
    RendJoint arm = root;
    arm.name = "arm";
    arm.parent = 0;
    arm.scale = 2;
    group.skeleton.joints = {root, arm};
    group.skeleton.bind = floats(32, 1);
    group.skeleton.inverseBind = floats(32, 2);
    group.clip.joints = 2;
    group.clip.frames = 3;
    group.clip.rate = 30;
    group.clip.tracks = floats(24, 0);
    group.clip.extraTracks = floats(8, 1);
    group.clip.aclJoints = 0;
    // Indices into the scene's meshes. Code that shortens the mesh list must also cut this list,
    // meshSource and animatedMeshes, as the seed maker does when it keeps two meshes.
    group.meshes = {0, 2};
    s.animGroups = {group};
    return s;
}

}  // namespace bakedtest
