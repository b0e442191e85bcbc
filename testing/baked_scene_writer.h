// Test writer of baked scenes: lays out a whole stream of any version 2 to 13 from an
// HslScene, with the project's own mesh and world writers for version 13 and version-gated
// copies of them for the older forms (which nothing in the product writes any more).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "anim/hzanim_acl.h"
#include "bake/baked_mesh.h"
#include "bake/baked_world.h"
#include "core/bakeio.h"
#include "core/hsl_scene.h"
#include "core/scene_fog.h"
#include "core/world_json.h"

namespace bakedtest {

// What a test can add to a scene or put in place of its own data when writing it. The defaults
// change nothing in the scene's meshes, world matching or clips. The pointers are borrowed, so
// what they point to has to live until writeScene returns.
struct Extras {
    SceneFog fog;
    std::vector<uint8_t> animStream;                  // version 13 only
    // Reaches the stream from version 11 on; older forms have no place for it.
    std::string walkGrid;                             // stored in place of the world's own
    // May be shorter than the mesh list: meshes past its end keep their own indices too.
    const std::vector<std::vector<uint32_t>>* kept = nullptr;  // per mesh; empty = own list
    // A nonzero flag at a mesh's index keeps colliders from referring to that mesh in versions 5
    // to 12, where the match is made below.
    const std::vector<uint8_t>* replaced = nullptr;   // the visibility bake's flags
    // Null means the scene's own meshes. The mesh numbers stored for colliders are positions in
    // this list.
    const std::vector<MeshData>* worldMeshes = nullptr;  // meshes the world is matched against
    // Per rig group, when not empty: the clip container bytes stored in place of the handle's.
    std::vector<std::vector<uint8_t>> aclBytes;
};

// The mesh record of version `version`; version 13 goes through bake::writeMesh.
inline void writeMeshAt(bakeio::Writer& w, const MeshData& m, bake::Table<TexSource>& tex,
                        bake::Table<bake::HalfArray>& half, const std::vector<uint32_t>* kept,
                        uint32_t version);

// The same gated record written field by field, for every version including 13 (the tests
// compare its version 13 bytes with bake::writeMesh's).
inline void writeMeshGated(bakeio::Writer& w, const MeshData& m, bake::Table<TexSource>& tex,
                           bake::Table<bake::HalfArray>& half, const std::vector<uint32_t>* kept,
                           uint32_t v) {
    // The record holds only the table number. The contents come from tex.list, which writeScene
    // writes once all the records are done, so the same table has to be passed for every mesh of a
    // scene.
    auto texRef = [&](const std::shared_ptr<const TexSource>& p) { w.u32(uint32_t(tex.ref(p))); };
    auto halfRef = [&](const std::shared_ptr<const bake::HalfArray>& p) {
        w.u32(uint32_t(half.ref(p)));
    };
    // Pixels, two dimensions and a presence flag, in that order. The flag is stored apart from the
    // pixels, so it is written as the mesh has it even when the pixel list is empty.
    auto texel = [&](const std::vector<uint8_t>& px, uint32_t a, uint32_t b, uint8_t has) {
        w.vec(px);
        w.u32(a);
        w.u32(b);
        w.u8(has);
    };
    // Nothing in the record names its fields, so the order and width of these writes are the
    // format itself. Moving one line shifts everything a reader finds after it.
    w.str(m.name);
    // A field newer than the version is left out altogether, not written empty, so older records
    // are shorter.
    if (v >= 7) w.str(m.sourceId);
    w.u32(uint32_t(m.components.size()));
    for (const EnvComponent& c : m.components) {
        w.str(c.className);
        w.str(c.shortName);
        w.i32(c.version);
        w.u32(uint32_t(c.fields.size()));
        for (const auto& [p, val] : c.fields) {
            w.str(p);
            w.str(val);
        }
    }
    w.u8(m.sky);
    w.vec(m.positions);
    w.vec(m.uv0);
    w.vec(m.colors);
    w.vec(m.uv2);
    w.vec(m.uv3);
    // The kept list replaces the indices here and their count two lines below, and the two have to
    // agree: a mesh of 6 indices with 3 kept writes those 3 and the count 3. The vertices and
    // their count stay the mesh's own.
    w.vec(kept ? *kept : m.indices);
    w.u32(m.vertexCount);
    w.u32(kept ? uint32_t(kept->size()) : m.indexCount);
    texel(m.baseColorPixels, m.baseColorWidth, m.baseColorHeight, m.hasBaseColor);
    w.i32(m.baseColorOwner);
    w.vec(m.baseColorAstc);
    w.u32(m.baseColorBlockWidth);
    w.u32(m.baseColorBlockHeight);
    w.u32(m.baseColorLevels);
    texel(m.normalPixels, m.normalWidth, m.normalHeight, m.hasNormal);
    texel(m.ormPixels, m.ormWidth, m.ormHeight, m.hasOrm);
    w.str(m.ormPath);
    texel(m.emissivePixels, m.emissiveWidth, m.emissiveHeight, m.hasEmissive);
    texel(m.lightmapPixels, m.lightmapWidth, m.lightmapHeight, m.hasLightmap);
    halfRef(m.lightmapHalf);
    // Version 2 has neither of these two references, versions 3 to 8 have the first, and 9 and
    // later have both.
    if (v >= 3) texRef(m.lightmapSource);
    if (v >= 9) texRef(m.lightmapLdrSource);
    w.vec(m.reflectionPixels);
    w.u32(m.reflectionSize);
    if (v >= 3) texRef(m.reflectionSource);
    // These four references are in every version, unlike the lightmap and reflection ones.
    texRef(m.baseColorSource);
    texRef(m.normalSource);
    texRef(m.ormSource);
    texRef(m.emissiveSource);
    w.u32(uint32_t(m.namedTextures.size()));
    for (const auto& [h, s] : m.namedTextures) {
        w.u32(h);
        texRef(s);
    }
    w.u32(uint32_t(m.namedHdrTextures.size()));
    for (const auto& [h, t] : m.namedHdrTextures) {
        w.u32(h);
        halfRef(t.half);
        w.i32(t.width);
        w.i32(t.height);
        // The gate lies inside the loop, so each entry is four numbers in version 2 and five from
        // version 3 on.
        if (v >= 3) texRef(t.source);
    }
    w.vec(m.skyReflectionHalf);
    w.u32(m.skyReflectionSize);
    w.u32(m.skyReflectionMips);
    if (v >= 10) texRef(m.skyReflectionSource);
    w.fa(m.lightmapUvScaleOffset, 4);
    // The length is in bytes and each value takes two, so 8 values are written as 16 bytes, in the
    // byte order of the machine.
    w.vec(reinterpret_cast<const uint8_t*>(m.vatTexels.data()), m.vatTexels.size() * 2);
    w.u32(m.vatWidth);
    w.u32(m.vatHeight);
    w.u8(m.hasVat);
    w.fa(m.colorFactor, 4);
    w.fa(m.instanceParams, 4);
    w.u32(uint32_t(m.namedParams.size()));
    for (const auto& [n, val] : m.namedParams) {
        w.str(n);
        w.fa(val.data(), 4);
    }
    w.u64(m.shaderKey);
    w.str(m.program);
    w.str(m.assetPath);
    w.u8(m.reservedFlag);
    w.vec(m.paramBytes);
    w.u32(uint32_t(m.paramIndex.size()));
    // Written member by member, so no struct padding can get into the stream.
    for (const ParamRef& p : m.paramIndex) {
        w.u32(p.hash);
        w.u32(p.offset);
        w.u32(p.size);
    }
    w.vec(m.samplerHashes);
    w.vec(m.auxPixels);
    w.u32(m.auxWidth);
    w.u32(m.auxHeight);
    w.fa(m.translation, 3);
    w.fa(m.rotation, 4);
    w.fa(m.scale, 3);
    w.fa(m.placement, 16);
    w.u8(m.usePlacement);
    w.vec(m.jointIndices);
    w.vec(m.jointWeights);
    w.u8(m.hasSkinData);
    w.vec(m.jointPalette);
    w.u8(m.blend);
    w.u8(m.additive);
    w.u8(m.cutout);
    w.f32(m.alphaCutoff);
    w.i32(m.alphaMode);
    w.f32(m.opacity);
    w.i32(m.overlay);
    w.u8(m.doubleSided);
    w.u8(m.skinned);
    w.i32(m.skinRecord);
    w.u8(m.iblLit);
    w.u8(m.iblValuesSet);
    w.u8(m.lightmapFromOverride);
    w.vec(m.lightmapUv);
    w.u8(m.alphaMask);
    w.vec(m.normals);
    w.vec(m.tangents);
    w.fa(m.lightmapTint, 3);
    w.fa(m.iblParams, 4);
    w.fa(m.iblScales, 3);
    w.fa(m.color, 4);
    w.u8(m.tintAlphaAnimated);
    // All the earlier gates are open from version 10 on, so records of versions 10 to 12 have one
    // layout: that of version 13 cut off at this point.
    if (v < 13) return;
    w.fa(m.animMatrix, 16);
    w.fa(m.uvTransform, 6);
    w.vec(m.bindPositions);
    w.vec(m.jointMatrices);
    w.fa(m.animBoundsMin, 3);
    w.fa(m.animBoundsMax, 3);
}

inline void writeMeshAt(bakeio::Writer& w, const MeshData& m, bake::Table<TexSource>& tex,
                        bake::Table<bake::HalfArray>& half, const std::vector<uint32_t>* kept,
                        uint32_t version) {
    // To get the gated copy's own version 13 bytes, call writeMeshGated directly.
    if (version == 13)
        bake::writeMesh(w, m, tex, half, kept);
    else
        writeMeshGated(w, m, tex, half, kept, version);
}

// The world section of version 3 to 12 (version 13: bake::writeWorld). Colliders are stored
// with their own geometry below version 5, and by mesh index where one matches from 5 on.
inline void writeWorldAt(bakeio::Writer& w, const HomeWorld& world,
                         const std::vector<MeshData>& meshes, const std::vector<uint8_t>* replaced,
                         const std::string& walkGrid, uint32_t v) {
    if (v == 13) {
        bake::writeWorld(w, world, meshes, replaced, walkGrid);
        return;
    }
    // Spawns, seats and hotspots share this layout: a count, then the name, position, yaw and exit
    // of each point.
    auto points = [&](const std::vector<WorldPoint>& ps) {
        w.u32(uint32_t(ps.size()));
        for (const WorldPoint& p : ps) {
            w.str(p.name);
            w.fa(p.pos, 3);
            w.f32(p.yaw);
            w.fa(p.exit, 3);
        }
    };
    w.str(world.origin);
    points(world.spawns);
    points(world.seats);
    points(world.hotspots);
    w.u32(uint32_t(world.colliders.size()));
    for (const WorldCollider& c : world.colliders) {
        w.str(c.name);
        w.u32(uint32_t(c.kind));
        // Below version 4 the role shrinks to one byte that only tells triggers from the rest, so
        // the other roles can't be told apart in those streams.
        if (v >= 4)
            w.u32(uint32_t(c.role));
        else
            w.u8(c.role == WorldCollider::kTrigger ? 1 : 0);
        w.fa(c.world, 16);
        w.fa(c.half, 3);
        w.f32(c.radius);
        w.f32(c.length);
        // -1 means that the collider's own geometry follows.
        int32_t mesh = -1;
        // Colliders without positions are left out of the search, since they could otherwise match
        // a mesh that is empty as well.
        if (v >= 5 && c.kind == WorldCollider::kTriangleMesh && !c.positions.empty()) {
            // Positions and indices must both be equal, and the first match not flagged as
            // replaced wins. A flagged match gives -2, which is still below 0, so the search goes
            // on: if meshes 1 and 4 both match and 1 is flagged, the result is 4.
            for (size_t i = 0; i < meshes.size() && mesh < 0; ++i)
                if (meshes[i].positions == c.positions && meshes[i].indices == c.indices)
                    mesh = (replaced && i < replaced->size() && (*replaced)[i]) ? -2 : int32_t(i);
            // Only flagged meshes matched, so the collider is stored with its own geometry.
            if (mesh == -2) mesh = -1;
        }
        if (v >= 5) w.i32(mesh);
        // A collider matched to mesh 4 stores just the 4 and neither list. Below version 5 no
        // number is written and mesh is still -1, so the lists are always there.
        if (mesh < 0) {
            w.vec(c.positions);
            w.vec(c.indices);
        }
        // The collider's own mesh string, written whether or not a mesh number was found above.
        if (v >= 4) w.str(c.mesh);
    }
    w.vec(world.walkablePositions);
    w.vec(world.walkableIndices);
    w.u32(uint32_t(world.wallSpots.size()));
    for (const WorldWallSpot& s : world.wallSpots) {
        w.str(s.name);
        w.fa(s.world, 16);
        w.f32(s.width);
        w.f32(s.height);
    }
    // The gravity areas and the fall limit came into the layout together; for versions 3 to 5 both
    // are dropped without notice.
    if (v >= 6) {
        w.u32(uint32_t(world.gravity.size()));
        for (const WorldGravity& g : world.gravity) {
            w.str(g.name);
            w.u32(uint32_t(g.kind));
            w.fa(g.world, 16);
            w.fa(g.half, 3);
            w.f32(g.radius);
            w.i32(g.priority);
        }
        w.f32(world.fallLimit);
    }
    if (v >= 11) w.str(walkGrid);
}

// A whole baked scene of `version` (2..13).
inline std::vector<uint8_t> writeScene(const HslScene& s, const Extras& x = {},
                                       uint32_t version = 13) {
    const uint32_t v = version;
    std::vector<uint8_t> out = {'O', 'S', 'C', 'N'};
    bakeio::Writer w(out);
    // The version is stored right after the four signature bytes, ahead of everything whose layout
    // depends on it.
    w.u32(v);
    w.u32(uint32_t(s.sources.size()));
    for (size_t i = 0; i < s.sources.size(); ++i) {
        w.str(s.sources[i]);
        // The infos may be fewer than the sources; a missing one is written from a default value,
        // so each source still takes five strings.
        const HslSourceInfo info = i < s.sourceInfos.size() ? s.sourceInfos[i] : HslSourceInfo{};
        w.str(info.package);
        w.str(info.version);
        w.str(info.format);
        w.str(info.role);
    }
    w.vec(s.meshSource);
    w.fa(s.ambient, 3);
    w.u8(s.ambientFromProbes);
    // Fog comes from the extras, not from the scene. Its values are written even when the flag is
    // off, which keeps this part the same size.
    w.u8(x.fog.set);
    w.fa(x.fog.color, 4);
    w.f32(x.fog.start);
    w.f32(x.fog.density);
    w.u8(x.fog.fromTravelCurves);
    w.f32(s.loopSeconds);
    w.vec(s.animatedMeshes);
    w.vec(s.ambientOgg);
    w.str(s.ambientKind);
    if (v >= 8) w.str(s.ambientName);
    const std::vector<MeshData>& worldMeshes = x.worldMeshes ? *x.worldMeshes : s.meshes;
    // Version 2 holds the world as one JSON string. The binary section begins with version 3, so
    // writeWorldAt must not be called for 2.
    if (v == 2)
        w.str(worldToJson(s.world));
    else
        writeWorldAt(w, s.world, worldMeshes, x.replaced, x.walkGrid, v);
    w.u32(uint32_t(s.programs.size()));
    for (const auto& [key, p] : s.programs) {
        w.str(key);
        w.str(p.name);
        w.vec(p.vertex);
        w.vec(p.fragment);
        // Earlier versions keep only the vertex and fragment code, so the prepared flag and the
        // variants are lost in them.
        if (v >= 12) {
            w.u8(p.prepared);
            w.vec(p.invariantVertex);
            w.vec(p.alphaOnlyFragment);
            w.u32(uint32_t(p.variants.size()));
            for (const ShaderProgramSrc::Variant& var : p.variants) {
                w.u64(var.key);
                w.vec(var.fragment);
                w.vec(var.alphaOnlyFragment);
            }
        }
    }
    w.u32(uint32_t(s.animGroups.size()));
    for (size_t gi = 0; gi < s.animGroups.size(); ++gi) {
        const HslAnimGroup& g = s.animGroups[gi];
        w.u32(uint32_t(g.skeleton.joints.size()));
        for (const RendJoint& j : g.skeleton.joints) {
            w.fa(j.translation, 3);
            w.fa(j.rotation, 4);
            w.f32(j.scale);
            w.i32(j.parent);
            w.str(j.name);
        }
        w.vec(g.skeleton.bind);
        w.vec(g.skeleton.inverseBind);
        w.i32(g.clip.joints);
        w.u32(g.clip.frames);
        w.f32(g.clip.rate);
        w.vec(g.clip.tracks);
        w.vec(g.clip.extraTracks);
        // An empty entry, or a group past the end of the list, falls back to the bytes of the
        // clip's handle, so a test can swap the container of one group alone.
        if (gi < x.aclBytes.size() && !x.aclBytes[gi].empty()) {
            w.vec(x.aclBytes[gi]);
        } else {
            const HzAclBytes& acl = hzAclBytes(g.clip.acl.get());
            w.vec(acl.data(), acl.size());
        }
        w.u32(g.clip.aclJoints);
        w.vec(g.meshes);
    }
    if (v >= 13) w.vec(x.animStream);

    // The tables come first in the stream but fill while the records are written.
    bake::Table<TexSource> tex;
    bake::Table<bake::HalfArray> half;
    // The records go into a buffer of their own, because writing them is what fills the two tables
    // that have to stand before them.
    std::vector<uint8_t> records;
    bakeio::Writer rw(records);
    for (size_t i = 0; i < s.meshes.size(); ++i) {
        // With three meshes and two kept lists of which the second is empty, mesh 0 gets its kept
        // list while meshes 1 and 2 get null and so their own indices.
        const std::vector<uint32_t>* kept =
            x.kept && i < x.kept->size() && !(*x.kept)[i].empty() ? &(*x.kept)[i] : nullptr;
        writeMeshAt(rw, s.meshes[i], tex, half, kept, v);
    }
    // Must stay after the loop above: before it the list would be empty while the records already
    // refer to its entries.
    w.u32(uint32_t(tex.list.size()));
    for (const auto& t : tex.list) {
        w.vec(t->data);
        w.u32(t->width);
        w.u32(t->height);
        w.u32(t->blockWidth);
        w.u32(t->blockHeight);
        w.u32(t->levels);
        w.u8(t->hdr);
        // Version 2 has no layer count, so each of its table entries is one number shorter.
        if (v >= 3) w.u32(t->layers);
    }
    w.u32(uint32_t(half.list.size()));
    for (const auto& h : half.list) w.vec(*h);
    w.u32(uint32_t(s.meshes.size()));
    // Appended as they are; the mesh count just before tells how many records follow.
    w.raw(records.data(), records.size());
    return out;
}

}  // namespace bakedtest
