/*
 * Lets a glTF loader animate a scene in place: adopting it stores a closure in the scene, and each
 * call of that closure trades the scene's meshes into the loader, poses them and trades them back.
 */
#include "anim/bake/animbake.h"

#include <utility>

#include "gltf/gltf_home.h"

namespace animbake {

std::function<void(float, std::vector<MeshData>&)> player(std::shared_ptr<GltfLoader> loader) {
    return [loader = std::move(loader)](float t, std::vector<MeshData>& meshes) {
        // The loader's own meshes wait in `meshes` until the second swap; no mesh is copied either
        // way.
        loader->meshes.swap(meshes);
        loader->playing = 1;
        loader->animate(t);
        loader->playing = 0;
        loader->meshes.swap(meshes);
    };
}

void adopt(HslScene& scene, std::shared_ptr<GltfLoader> loader) {
    scene.player = player(std::move(loader));
    scene.saver = nullptr;
}

bool load(const std::vector<uint8_t>& stream, uint64_t meshCount, HslScene& scene) {
    (void)stream;
    (void)meshCount;
    (void)scene;
    return false;
}

bool startPose(std::vector<uint8_t>& stream, const std::vector<MeshData>& meshes,
               std::vector<std::pair<int32_t, MeshData>>& posed) {
    (void)stream;
    (void)meshes;
    posed.clear();
    return false;
}

std::vector<int32_t> targets(const std::vector<uint8_t>& stream) {
    (void)stream;
    return {};
}

}  // namespace animbake
