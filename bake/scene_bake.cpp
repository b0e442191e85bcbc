/*
 * Writes a loaded scene as one baked stream, doing the costly preparation on the way. planScene
 * settles which scene and which mesh records are written; the records are then built in a side
 * buffer, because writing them fills the texture and half-float tables that must precede them in
 * the stream. The other sections go straight to `out`, and their order is the format. The given
 * scene stays untouched: whatever has to change is changed in a copy.
 */
#include "bake/scene_bake.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "anim/hzanim_acl.h"
#include "anim/stream/animbake.h"
#include "bake/baked_mesh.h"
#include "bake/baked_world.h"
#include "bake/unbake.h"
#include "core/ascii.h"
#include "core/bakeio.h"
#include "core/par_pool.h"
#include "core/scene_fog.h"
#include "shadertex/builtin_programs.h"
#include "shadertex/shader_bake.h"
#include "shadertex/texcache.h"
#include "shadertex/texmips.h"
#include "walk/simplify.h"
#include "walk/walk_grid.h"
#include "walk/walk_sources.h"

namespace scenebake_detail {

// Copying the whole scene is kept for the case where a position really changed, since later steps
// then need the moved vertices in `baked` itself. Otherwise the records point into `posed`, which
// must therefore outlive the plan. When an index occurs twice in `posed`, the later entry wins in
// both cases.
void planScene(const HslScene& scene, std::vector<std::pair<int32_t, MeshData>>& posed,
               Plan& plan) {
    const size_t n = scene.meshes.size();
    // The sign is tested before the cast, since -1 as an unsigned number would be huge.
    auto inScene = [n](int32_t i) { return i >= 0 && uint64_t(i) < n; };
    bool moved = false;
    for (const auto& [i, m] : posed)
        if (inScene(i) && m.positions != scene.meshes[size_t(i)].positions) moved = true;
    plan.records.assign(n, nullptr);
    if (moved) {
        plan.copy = scene;
        // This empties the entries of `posed`, so nothing may read their meshes afterwards.
        for (auto& [i, m] : posed)
            if (inScene(i)) plan.copy.meshes[size_t(i)] = std::move(m);
        plan.baked = &plan.copy;
    } else {
        plan.baked = &scene;
        for (const auto& [i, m] : posed)
            if (inScene(i)) plan.records[size_t(i)] = &m;
    }
    // Null still marks a mesh without a posed record. After a copy that is every mesh, and the
    // copy already holds the posed ones.
    for (size_t i = 0; i < n; ++i)
        if (!plan.records[i]) plan.records[i] = &plan.baked->meshes[i];
}

// findProgram gives a program but not its key, so the key is found by comparing addresses. That
// works only while the pointer leads into scene.programs itself; a pointer to a copy would end in
// the empty string.
std::string programOf(const HslScene& scene, const MeshData& mesh) {
    const ShaderProgramSrc* p = findProgram(scene, mesh.program);
    if (!p && mesh.sky) {
        // Reached only when findProgram finds nothing. A key such as "Common/SkyBox" matches,
        // because it is lowered before the search.
        for (const auto& [key, program] : scene.programs)
            if (asciiLower(key).find("skybox") != std::string::npos) return key;
        return "";
    }
    if (!p) return "";
    for (const auto& [key, program] : scene.programs)
        if (&program == p) return key;
    return "";
}

}  // namespace scenebake_detail

namespace {

using scenebake_detail::Plan;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kSceneBlockBytes = 1024;  // handed to the program bake unchanged
constexpr uint32_t kLightBlockBytes = 2048;

double secondsSince(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Programs go out in the map's key order, so the same set gives the same sequence on each bake.
// Counts precede the programs and their variants, which tells a reader how many to expect.
void writePrograms(bakeio::Writer& w, const std::map<std::string, ShaderProgramSrc>& programs) {
    w.u32(uint32_t(programs.size()));
    for (const auto& [key, p] : programs) {
        w.str(key);
        w.str(p.name);
        w.vec(p.vertex);
        w.vec(p.fragment);
        w.u8(p.prepared);
        w.vec(p.invariantVertex);
        w.vec(p.alphaOnlyFragment);
        w.u32(uint32_t(p.variants.size()));
        for (const ShaderProgramSrc::Variant& v : p.variants) {
            w.u64(v.key);
            w.vec(v.fragment);
            w.vec(v.alphaOnlyFragment);
        }
    }
}

// Joints are written field by field, so padding inside RendJoint stays out of the stream; the flat
// arrays go as blocks.
void writeAnimGroups(bakeio::Writer& w, const std::vector<HslAnimGroup>& groups) {
    w.u32(uint32_t(groups.size()));
    for (const HslAnimGroup& g : groups) {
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
        const HzAclBytes& acl = hzAclBytes(g.clip.acl.get());
        w.vec(acl.data(), acl.size());
        w.u32(g.clip.aclJoints);
        w.vec(g.meshes);
    }
}

// Serves both an original texture and its replacement with smaller levels, so the two have the
// same layout in the table.
void writeTexture(bakeio::Writer& w, const TexSource& t) {
    w.vec(t.data);
    w.u32(t.width);
    w.u32(t.height);
    w.u32(t.blockWidth);
    w.u32(t.blockHeight);
    w.u32(t.levels);
    w.u8(t.hdr);
    w.u32(t.layers);
}

// The smaller levels of every eligible texture, from the cache or made now and cached; one
// slot per table entry, null where the entry stays as it is.
std::vector<std::shared_ptr<const TexSource>> textureLevels(const bake::TexList& list,
                                                            const BakeProgress& progress) {
    static const bool bakeMips = std::getenv("OH_NO_BAKE_MIPS") == nullptr;
    // Sized before the workers start: each one writes only its own slot, so the slots need no lock
    // and the vector is not reallocated under them.
    std::vector<std::shared_ptr<const TexSource>> slots(list.size());
    if (!bakeMips || list.empty()) return slots;
    const Clock::time_point t0 = Clock::now();
    std::atomic<size_t> fromCache{0};
    std::atomic<uint64_t> done{0};
    std::mutex progressMutex;
    par::Pool::get().forEach(list.size(), [&](uint64_t k) {
        const TexSource& t = *list[k];
        if (texmips::eligible(t)) {
            slots[k] = texcache::load(t);
            if (slots[k]) {
                fromCache.fetch_add(1);
            } else {
                // If no chain can be made the slot stays null, and the caller writes the original
                // texture.
                slots[k] = texmips::withMips(t, 1);
                // A chain the cache cannot take is still used for this bake.
                if (slots[k]) texcache::write(texcache::key(t), *slots[k]);
            }
        }
        // Ineligible textures count too, so the count ends at the list's size. It is taken before
        // the lock, so a callback may hear 5 before 4.
        const uint64_t d = done.fetch_add(1) + 1;
        if (progress) {
            std::lock_guard<std::mutex> lock(progressMutex);
            progress("textures", d, list.size());
        }
    });
    if (progress) progress("", 0, 0);
    // Counts the filled slots, both loaded and newly made; `fromCache` is the loaded part of them.
    const size_t replaced =
        size_t(std::count_if(slots.begin(), slots.end(), [](const auto& s) { return bool(s); }));
    if (replaced > 0)
        std::fprintf(
            stderr,
            "[bake] gave %zu textures their smaller levels (%zu from the cache) in %.1f s\n",
            replaced, fromCache.load(), secondsSince(t0));
    return slots;
}

}  // namespace

bool bakeScene(const HslScene& scene, std::vector<uint8_t>& out, std::string& error,
               const BakeOptions* options, const BakeProgress& progress) {
    // 1. Animation.
    std::vector<uint8_t> stream;
    // Declared here, outside the plan, because the plan's records may point into it until the mesh
    // records are written.
    std::vector<std::pair<int32_t, MeshData>> posed;
    // A scene with neither saver nor player has no animation: `stream` and `posed` stay empty and
    // the bake goes on. Both failures return before out.clear(), which is what leaves `out`
    // unchanged.
    if (!scene.saver) {
        if (scene.player) {
            error = "this home's animation can't be stored";
            return false;
        }
    } else {
        scene.saver(stream);
        if (!animbake::startPose(stream, scene.meshes, posed)) {
            error = "this home's animation couldn't be stored";
            return false;
        }
    }

    // 2. The scene to bake.
    auto plan = std::make_unique<Plan>();
    // The plan may point into its own `copy`, so it is built in place on the heap and stays there.
    scenebake_detail::planScene(scene, posed, *plan);
    const HslScene& baked = *plan->baked;
    const size_t meshCount = baked.meshes.size();

    // 3. Visibility: only a result with one flag a mesh.
    const VisibilityResult* vis = options ? options->vis : nullptr;
    // Flags made for another number of meshes would hit the wrong ones. This test also keeps
    // replaced[i] in range in the loop below.
    if (vis && vis->replaced.size() != meshCount) vis = nullptr;

    out.clear();
    bakeio::Writer w(out);

    // 5. Mesh records first: they fill the tables the stream holds before them.
    bake::Table<TexSource> textures;
    // Both tables number their objects in the order the meshes first use them. They share
    // ownership, so an address cannot be reused by another object while it serves as a key.
    bake::Table<bake::HalfArray> halves;
    std::vector<uint8_t> records;
    bakeio::Writer rw(records);
    for (size_t i = 0; i < meshCount; ++i) {
        // A flagged mesh without an entry in keptIndices is written with its own index list.
        const bool thin = vis && vis->replaced[i] && i < vis->keptIndices.size();
        bake::writeMesh(rw, *plan->records[i], textures, halves,
                        thin ? &vis->keptIndices[i] : nullptr);
    }

    // 6. Header and scene values.
    w.raw("OSCN", 4);
    w.u32(kBakedSceneVersion);
    w.u32(uint32_t(baked.sources.size()));
    for (size_t i = 0; i < baked.sources.size(); ++i) {
        w.str(baked.sources[i]);
        // A source without info gets empty strings, so each source has the same five strings in
        // the stream.
        const HslSourceInfo info =
            i < baked.sourceInfos.size() ? baked.sourceInfos[i] : HslSourceInfo{};
        w.str(info.package);
        w.str(info.version);
        w.str(info.format);
        w.str(info.role);
    }
    w.vec(baked.meshSource);
    w.fa(baked.ambient, 3);
    w.u8(baked.ambientFromProbes);
    // The fog comes from a call that is not given the scene, so it is whatever is set at this
    // moment. One snapshot feeds all the fog rows, which keeps them consistent.
    const SceneFog fog = sceneFogSnapshot();
    w.u8(fog.set);
    w.fa(fog.color, 4);
    w.f32(fog.start);
    w.f32(fog.density);
    w.u8(fog.fromTravelCurves);
    w.f32(baked.loopSeconds);
    w.vec(baked.animatedMeshes);
    w.vec(baked.ambientOgg);
    w.str(baked.ambientKind);
    w.str(baked.ambientName);

    // 7. World, with its big mesh colliders thinned.
    HomeWorld world = baked.world;
    // Thinned before the grid bake and the world section, which both use this copy. A collider
    // that lost triangles no longer equals its mesh and is stored with its own geometry; an
    // unchanged one can still become a mesh index.
    simplifyWorldMeshes(world);

    // 8. Walk grid text: the options', the scene's, or one baked now.
    std::string walkGrid =
        options && !options->walkGrid.empty() ? options->walkGrid : baked.world.walkGrid;
    if (walkGrid.empty()) {
        if (progress) progress("walk grid", 0, 1);
        const std::shared_ptr<const WalkGrid> grid =
            bakeWalkGrid(baked, world, WalkParams{}, nullptr);
        // When no grid can be made the text stays empty, and the section stores an empty string.
        if (grid) walkGrid = encodeWalkGrid(*grid);
    }

    // 9. World section.
    bake::writeWorld(w, world, baked.meshes, vis ? &vis->replaced : nullptr, walkGrid);

    // 10. Programs specialised for the scene's materials.
    if (progress) progress("shaders", 0, 1);
    // bakePrograms changes the programs it is given, so it works on a copy.
    std::map<std::string, ShaderProgramSrc> programs = baked.programs;
    const Clock::time_point shaderStart = Clock::now();
    shaderbake::bakePrograms(
        baked.meshes, [&baked](const MeshData& m) { return scenebake_detail::programOf(baked, m); },
        baked.ambient, baked.ambientFromProbes != 0, programs, kSceneBlockBytes, kLightBlockBytes);
    if (progress) progress("", 0, 0);  // the phase ends before its line
    size_t specialised = 0;
    // Counts variants with a fragment program of their own, so one program can add several and the
    // second number may exceed the first.
    for (const auto& [key, p] : programs)
        for (const ShaderProgramSrc::Variant& v : p.variants) specialised += !v.fragment.empty();
    std::fprintf(
        stderr,
        "[bake] shaders: %zu programs prepared, %zu specialized for their materials in %.0f ms\n",
        programs.size(), specialised, secondsSince(shaderStart) * 1000.0);
    writePrograms(w, programs);

    // 11, 12. Rig groups and the animation stream.
    writeAnimGroups(w, baked.animGroups);
    // Without a saver this writes an empty array, so the row is present either way.
    w.vec(stream);

    // 13. Texture levels, then the texture table.
    const auto slots = textureLevels(textures.list, progress);
    // Must stay in table order with one entry per object: the mesh records already hold these
    // positions. With a filled slot 2, its texture takes position 2 in place of the original.
    w.u32(uint32_t(textures.list.size()));
    for (size_t k = 0; k < textures.list.size(); ++k)
        writeTexture(w, slots[k] ? *slots[k] : *textures.list[k]);

    // 14. Half-float table, then the mesh records in one block.
    w.u32(uint32_t(halves.list.size()));
    for (const auto& h : halves.list) w.vec(*h);
    w.u32(uint32_t(meshCount));
    // Only the mesh count goes ahead of this block, not its byte length, so a reader reaches a
    // record by reading those before it.
    w.raw(records.data(), records.size());
    return true;
}
