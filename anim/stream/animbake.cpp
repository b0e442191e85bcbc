// Players and savers of loader animation, the stream dispatcher and the start pose.
#include "anim/stream/animbake.h"

#include <algorithm>
#include <utility>

#include "clay/loader_record.h"
#include "gltf/gltf_home.h"

namespace animbake {
namespace {

// Lends `meshes` to the loader for one play with `playing` set; the lists' storage is
// exchanged, no mesh is copied.
template <class Loader>
Player playerOf(std::shared_ptr<Loader> loader) {
    // The closure owns a share of the loader, so it stays alive as long as any copy of the player
    // does, and all copies pose the same loader.
    return [loader = std::move(loader)](float t, std::vector<MeshData>& meshes) {
        // The caller's vector holds the loader's former list until the second swap, so nothing may
        // read it while animate runs.
        loader->meshes.swap(meshes);
        loader->playing = 1;
        loader->animate(t);
        loader->playing = 0;
        loader->meshes.swap(meshes);
    };
}

template <class Loader>
Saver saverOf(std::shared_ptr<Loader> loader) {
    // The stream is written when the saver is called, not when it is made, so it carries whatever
    // the plays up to then changed in the loader.
    return [loader = std::move(loader)](std::vector<uint8_t>& out) { save(*loader, out); };
}

// Copies of a scene share the one stream.
Saver saverOf(std::shared_ptr<const std::vector<uint8_t>> stream) {
    // Gives back the bytes as they were loaded: plays made since then do not show in them, unlike
    // with the loader's own saver.
    return [stream = std::move(stream)](std::vector<uint8_t>& out) {
        out.assign(stream->begin(), stream->end());
    };
}

// Needs an animator that rebuild accepted. With both pointers null the player would hold a null
// loader and dereference it on its first call.
Player playerOf(const Animator& a) { return a.clay ? player(a.clay) : player(a.gltf); }

}  // namespace

void save(const OpaLoader& loader, std::vector<uint8_t>& out) {
    out.clear();
    bakeio::Writer w(out);
    w.u8(kClayStream);
    saveClay(loader, w);
}

void save(const GltfLoader& loader, std::vector<uint8_t>& out) {
    out.clear();
    bakeio::Writer w(out);
    w.u8(kGltfStream);
    saveGltf(loader, w);
}

// The kind byte picks the body reader, and an unknown kind leaves both pointers null, which reads
// as failure. Bytes left over also give false, though `a` then still holds the loader that was
// built.
bool rebuild(const std::vector<uint8_t>& stream, uint64_t meshCount, Animator& a) {
    bakeio::Reader r(stream.data(), stream.data() + stream.size());
    const uint8_t kind = r.u8();
    a.clay.reset();
    a.gltf.reset();
    if (r.failed) return false;
    if (kind == kClayStream)
        a.clay = loadClay(r, meshCount);
    else if (kind == kGltfStream)
        a.gltf = loadGltf(r, meshCount);
    return (a.clay || a.gltf) && !r.failed && r.remaining() == 0;
}

Player player(std::shared_ptr<OpaLoader> loader) { return playerOf(std::move(loader)); }
Player player(std::shared_ptr<GltfLoader> loader) { return playerOf(std::move(loader)); }

void adopt(HslScene& scene, std::shared_ptr<OpaLoader> loader) {
    // The player takes a copy of the pointer and the saver the original. Moving it first would
    // leave the player with a null loader.
    scene.player = player(loader);
    scene.saver = saverOf(std::move(loader));
}

void adopt(HslScene& scene, std::shared_ptr<GltfLoader> loader) {
    scene.player = player(loader);
    scene.saver = saverOf(std::move(loader));
}

bool load(const std::vector<uint8_t>& stream, uint64_t meshCount, HslScene& scene) {
    Animator a;
    // The scene is assigned only after the rebuild succeeded, which keeps its old player and saver
    // on failure.
    if (!rebuild(stream, meshCount, a)) return false;
    scene.player = playerOf(a);
    scene.saver = saverOf(std::make_shared<const std::vector<uint8_t>>(stream));
    return true;
}

std::vector<int32_t> targets(const std::vector<uint8_t>& stream) {
    Animator a;
    // There is no scene to check against here, so the indices are not bounded by any mesh list.
    if (!rebuild(stream, kAnyMeshCount, a)) return {};
    std::vector<int32_t> out;
    if (const OpaLoader* L = a.clay.get()) {
        for (const auto& r : L->animRecs) out.push_back(int32_t(r.mesh));
        for (const auto& r : L->skinRecs) out.push_back(int32_t(r.mesh));
        for (const auto& r : L->uvAnimRecs) out.push_back(int32_t(r.mesh));
        for (const auto& r : L->tintRecs) out.push_back(int32_t(r.mesh));
        for (const auto& r : L->vatRecs) out.push_back(int32_t(r.mesh));
    } else {
        for (const auto& r : a.gltf->skinned) out.push_back(r.mesh);
        for (const auto& r : a.gltf->nodeAnims) out.push_back(r.mesh);
    }
    // A mesh can have records of several kinds, such as a skin and a UV track: 7, 3, 7 becomes 3,
    // 7.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

bool startPose(std::vector<uint8_t>& stream, const std::vector<MeshData>& meshes,
               std::vector<std::pair<int32_t, MeshData>>& posed) {
    posed.clear();
    Animator a;
    if (!rebuild(stream, meshes.size(), a)) return false;
    // Only the driven meshes are copied; the loader touches no other place of the list.
    std::vector<MeshData> work(meshes.size());
    // Has to come before the save below, since it rebuilds from the same `stream`. The indices fit
    // `work` because the rebuild above accepted them for this mesh count.
    const std::vector<int32_t> driven = targets(stream);
    for (const int32_t i : driven) work[size_t(i)] = meshes[size_t(i)];
    playerOf(a)(0.0f, work);
    posed.reserve(driven.size());
    for (const int32_t i : driven) posed.emplace_back(i, std::move(work[size_t(i)]));
    if (a.clay)
        save(*a.clay, stream);
    else
        save(*a.gltf, stream);
    return true;
}

bool toStart(HslScene& scene) {
    if (!scene.saver) return false;
    std::vector<uint8_t> stream;
    // The scene's own loader is only read here. The play runs on a second loader rebuilt from
    // these bytes, and the scene keeps its player and saver.
    scene.saver(stream);
    std::vector<std::pair<int32_t, MeshData>> posed;
    if (!startPose(stream, scene.meshes, posed)) return false;
    for (auto& [i, mesh] : posed) scene.meshes[size_t(i)] = std::move(mesh);
    return true;
}

}  // namespace animbake
