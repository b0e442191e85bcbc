// The vertex layout a shader program expects, derived from its vertex inputs' names, and the
// interleaving of a mesh's separate streams into that layout. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <vulkan/vulkan.h>

#include "core/mesh_data.h"
#include "shadertex/spv_reflect.h"

// What a vertex attribute holds, chosen from its input's name.
enum class VertexRole : int32_t {
    Position = 0,
    Normal = 1,
    Uv0 = 2,
    LightmapUv = 3,
    Color = 4,
    Joints = 5,
    Weights = 6,
    Tangent = 7,
    Other = 8,
    Uv2 = 9,
    Uv3 = 10,
};

struct VertexAttr {
    uint32_t location = 0;
    VkFormat format = VK_FORMAT_UNDEFINED;
    uint32_t offset = 0;  // byte offset in the vertex
    uint32_t size = 0;    // bytes written for it
    VertexRole role = VertexRole::Other;
    bool isInt = false;
};

namespace render {

// Bytes per vertex of a program without vertex inputs.
inline constexpr uint32_t kEmptyStride = 4;

// The role of an input by its name (matched lower-cased, first rule that applies).
VertexRole roleFor(const std::string& name);

// The attributes of `inputs` ascending by location with their formats and offsets, and the
// stride (kEmptyStride when nothing is laid out). Inputs may come from a hostile module.
void layoutFor(const std::vector<spv::Input>& inputs, std::vector<VertexAttr>& attrs,
               uint32_t& stride);

// min(mesh.vertexCount, positions / 3).
uint32_t vertexCountOf(const MeshData& mesh);

// Packs the mesh's streams into `vertices` (n x stride bytes) by `attrs`, with the computed
// normals in `normals` (3n floats); both are resized and reused. Every stream is read with
// bounds checks; what a mesh lacks gets the role's default.
void interleave(const std::vector<VertexAttr>& attrs, uint32_t stride, const MeshData& mesh,
                std::vector<uint8_t>& vertices, std::vector<float>& normals);

// The bit of a role in rewriteRoles' mask.
constexpr uint32_t roleBit(VertexRole r) { return 1u << uint32_t(r); }

// Rewrites, in `vertices` (at least n x stride bytes, n = vertexCountOf(mesh)), only the float
// attributes whose role bit is in `roles`, with the bytes interleave writes for them; byte
// roles (colour, joints, weights) and integer attributes are left as they are. `normals` is
// scratch (reused), filled only when a written normal needs computed ones.
void rewriteRoles(const std::vector<VertexAttr>& attrs, uint32_t stride, const MeshData& mesh,
                  uint32_t roles, uint8_t* vertices, std::vector<float>& normals);

// When some index is `n` or more: `out` = the indices cut to whole triangles with every
// triangle holding such an index replaced by (0, 0, 0), and true. Otherwise false, `out`
// untouched (the indices are used as they are).
bool repairIndices(const std::vector<uint32_t>& indices, uint32_t n, std::vector<uint32_t>& out);

// The faces of the constant reflection cube for an ambient colour: top, sides, bottom.
void constantCubeColours(const float ambient[3], float top[3], float side[3], float bottom[3]);

// Column-major 4x4 of a translation, unit quaternion (x, y, z, w) and scale.
void composeTrs(const float t[3], const float q[4], const float s[3], float out[16]);

}  // namespace render
