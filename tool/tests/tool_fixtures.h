// Inputs the packer's tests and benchmarks make: glTF rooms of plain meshes and a synthetic
// HSL home APK.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "gltf/tests/gltf_fixture.h"
#include "import/tests/home_apk.h"

namespace toolfix {

using V = std::array<float, 3>;

// One mesh of a glTF document: its positions and triangle list.
struct MeshPart {
    std::string name;
    std::vector<V> positions;
    std::vector<uint16_t> indices;
};

// The glTF document of `parts`, one node each; its buffer lies at `bufferUri`.
inline gltftest::Gltf gltfOf(const std::vector<MeshPart>& parts) {
    gltftest::Gltf g;
    std::string meshes, nodes, list;
    for (size_t k = 0; k < parts.size(); ++k) {
        const MeshPart& p = parts[k];
        std::vector<float> xyz;
        for (const V& v : p.positions) xyz.insert(xyz.end(), v.begin(), v.end());
        const int pos = g.floats(xyz, "VEC3");
        const int idx = g.u16(p.indices);
        const std::string sep = k ? "," : "", n = std::to_string(k);
        meshes += sep + "{\"name\":\"" + p.name + "\",\"primitives\":[{\"attributes\":{" +
                  "\"POSITION\":" + std::to_string(pos) + "},\"indices\":" + std::to_string(idx) +
                  "}]}";
        nodes += sep + "{\"name\":\"" + p.name + "\",\"mesh\":" + n + "}";
        list += sep + n;
    }
    g.extra = "\"scene\":0,\"scenes\":[{\"nodes\":[" + list + "]}],\"nodes\":[" + nodes +
              "],\"meshes\":[" + meshes + "],";
    return g;
}

// The glTF text of `parts` with its buffer inline.
inline std::string gltfText(const std::vector<MeshPart>& parts) {
    const gltftest::Gltf g = gltfOf(parts);
    return g.json("data:application/octet-stream;base64," + gltftest::base64(g.bin));
}

// Writes a synthetic HSL home APK of one mesh at `path` for the Android package `package`.
inline bool writeHomeApk(const std::filesystem::path& path, const std::string& package) {
    homeapk::Home h;
    const uint64_t mesh = h.mesh("m/a.mesh");
    h.top = h.doc("space.hstf",
                  homeapk::document({homeapk::entity("e", "A", {homeapk::meshComponent(mesh)})}));
    std::filesystem::path scratch = path;
    scratch += ".scene.tmp";
    return homeapk::writeApk(path, h.sceneZip(scratch), package);
}

}  // namespace toolfix
