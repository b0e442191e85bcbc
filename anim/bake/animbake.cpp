#include "anim/bake/animbake.h"

namespace animbake {

bool load(const std::vector<uint8_t>& stream, uint64_t meshCount, HslScene& scene) {
    (void)stream;
    (void)meshCount;
    (void)scene;
    return false;
}

}  // namespace animbake
