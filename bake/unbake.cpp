#include "bake/unbake.h"

#include "core/bytes.h"

namespace {
constexpr uint32_t kMagic = 0x4e43534f;  // "OSCN" read little-endian
constexpr size_t kHeaderBytes = 8;       // magic, version
}  // namespace

// Stand-in until the scene bake arrives: the header is checked, and every stream that passes
// it is refused as damaged (the body reader does not exist yet).
bool unbakeScene(const uint8_t* data, size_t size, HslScene& scene, std::string& error) {
    if (size < 4 || bytes::rd32(data) != kMagic) {
        error = "not a baked scene";
        return false;
    }
    const uint32_t version = size < kHeaderBytes ? 0 : bytes::rd32(data + 4);
    if (version < kOldestBakedSceneVersion || version > kBakedSceneVersion) {
        error = "baked scene from a different Orvel Studio version";
        return false;
    }
    scene = HslScene();
    error = "baked scene is truncated or damaged";
    return false;
}
