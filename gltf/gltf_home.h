// The loader of glTF-based .ovrscene homes: the first .ovrscene package of an APK's scene
// archive becomes meshes with their base colour blocks and animation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/mesh_data.h"

struct GltfLoader {
    struct SkinnedRec {
        int32_t mesh = -1;
    };
    struct NodeAnimRec {
        int32_t mesh = -1;
    };

    std::vector<MeshData> meshes;
    uint8_t verbose = 1;
    std::vector<SkinnedRec> skinned;
    std::vector<NodeAnimRec> nodeAnimated;
    float duration = 0;  // seconds

    // Reads the home from the APK's scene archive (outside input): true when meshes were
    // produced; false otherwise (not this kind of input).
    bool load(const std::string& apkPath);
};
