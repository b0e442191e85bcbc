// Plain model files as scene inputs: glTF (.gltf, .glb), FBX and OBJ files become one MeshData
// per node and primitive (glTF) or per node and material part (FBX, OBJ), right-handed, +Y up,
// in metres, with node-space positions, the node's world matrix as placement, one base colour
// image, a colour factor and the see-through flags.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/mesh_data.h"

// True when the path's extension (of its last element, from its last dot; an element that
// starts with its only dot has none), lower-cased, is .gltf, .glb, .obj or .fbx. Pure.
bool isModelPath(const std::string& path);

// Reads the model file at `path` (hostile content; paths inside it never leave its folder)
// and appends its meshes to `meshes` and the files it read to `sideFiles`. False with a
// one-line reason + path in `error` (untouched on success). Any thread; each call uses only
// its own state and the caller's outputs.
bool importModel(const std::string& path, std::vector<MeshData>& meshes,
                 std::vector<std::string>& sideFiles, std::string& error);

namespace modelimport {

// Largest image side decoded; larger images are refused from their header.
constexpr int kMaxImageSide = 16384;

// Most bytes one decoded image may take (width x height x 4). A setting: set it before loads
// start (tests lower it); read by every decoder of models and glTF homes.
inline std::atomic<uint64_t> imageBudgetBytes{uint64_t(1) << 30};
// True when an image of `width` x `height` texels fits the budget; otherwise prints one
// "image ... over the budget" line on standard error and returns false. Any thread.
bool withinImageBudget(uint64_t width, uint64_t height);

// A decoded image: RGBA8 texels, rows top to bottom.
struct Image {
    std::vector<uint8_t> pixels;
    int32_t width = 0;
    int32_t height = 0;
    uint8_t hasAlpha = 0;  // some texel's alpha is below 250
};

// The width and height an image's header (hostile bytes) gives: true when the bytes start a
// PNG, JPEG or BMP that decode would go on to decode (sides within kMaxImageSide).
bool imageSize(const uint8_t* data, size_t size, int& width, int& height);
// Decodes PNG, JPEG or BMP bytes (hostile) into `out`: true when they decoded; false, with
// `out` untouched, when they do not, or when the header gives a side above kMaxImageSide.
bool decode(const uint8_t* data, size_t size, Image& out);

// The whole file as bytes, empty when it cannot be opened or read.
std::vector<uint8_t> readFile(const std::string& path);

// The glTF and GLB branch of importModel.
bool importGltf(const std::string& path, std::vector<MeshData>& meshes,
                std::vector<std::string>& sideFiles, std::string& error);
// importGltf over a document already in memory; `path` names it in messages, and its folder
// is where external buffers and images are looked for.
bool importGltfBytes(std::vector<uint8_t> bytes, const std::string& path, std::vector<MeshData>& meshes,
                     std::vector<std::string>& sideFiles, std::string& error);
// The FBX and OBJ branch of importModel: read by assimp in the model reader's own process
// (gltf/model_reader.h), with its limits; what stops that process is a one-line error.
bool importUfbx(const std::string& path, std::vector<MeshData>& meshes,
                std::vector<std::string>& sideFiles, std::string& error);

// Sets the base colour members shared by both branches: the image's texels and size when it
// has texels, else one white texel of 1 x 1; hasBaseColor, colorFactor and color (= factor),
// and doubleSided 1.
void setBaseColor(MeshData& md, const Image* img, const float factor[4]);
// A colour component clamped to 0..1 (NaN as 0) as a byte: c * 255 + 0.5, truncated.
inline uint8_t unitToByte(float c) {
    constexpr float kFullByte = 255.0f;
    c = !(c > 0) ? 0 : c > 1 ? 1 : c;
    return uint8_t(c * kFullByte + 0.5f);
}
// The path's extension, lower-cased ("" when it has none).
std::string lowerExtension(const std::string& path);

// The folder of a model path ("" for a bare file name), and a path inside it.
std::string folderOf(const std::string& path);
std::string joinPath(const std::string& folder, const std::string& rel);

}  // namespace modelimport
