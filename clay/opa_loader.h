// The Clay home loader: one Clay (.opa) home of an APK's scene archive becomes meshes with
// their base colour blocks, lightmap tint and animation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/mesh_data.h"

struct OpaLoader {
    std::vector<MeshData> meshes;
    uint8_t verbose = 1;
    int32_t animMaxFrames = 0;  // the longest node track, in frames
    float frameRate = 30;
    float vatFrameRate = 24;

    // Reads a Clay home from the APK's scene archive (outside input): true when the APK is one
    // and meshes were produced; false otherwise (not this kind of input).
    bool load(const std::string& apkPath);
    // True when the loader holds animation that plays (node tracks of 2 frames or more, or
    // vertex animation).
    bool hasAnimation() const;
    // Moves eligible skinned meshes to skinning on the GPU.
    void prepareGpuSkin();
};
