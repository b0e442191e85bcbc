#include "anim/bake/animbake.h"

namespace animbake {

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

}  // namespace animbake
