/*
 * Turns shader inputs into a packed vertex format and fills vertex buffers from a mesh's separate
 * streams. layoutFor gives each input a role by name, then a format and offset; writeAttrs later
 * uses that role to pick the stream and the format to pick the encoding. interleave builds a whole
 * zeroed buffer, while rewriteRoles patches chosen float attributes in a buffer laid out with the
 * same attributes and stride. Both take their vertex count from vertexCountOf, which keeps
 * position reads in bounds. Index repair, ambient cube colours and transform composition stand
 * apart from that path.
 */
#include "render/vertex_layout.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "core/ascii.h"
#include "render/half_float.h"
#include "render/renderer.h"
#include "shadertex/material_blocks.h"

namespace render {
namespace {

// Joints, weights and colours take four bytes whatever component count the shader declares.
constexpr uint32_t kByteRoleBytes = 4;
constexpr uint32_t kMaxComponents = 4;
// Sums no longer than this count as having no direction; dividing by a zero length would give NaN.
constexpr float kDegenerateNormal = 1e-12f;

bool byteRole(VertexRole r) {
    return r == VertexRole::Joints || r == VertexRole::Weights || r == VertexRole::Color;
}

bool halfFormat(VkFormat f) {
    return f == VK_FORMAT_R16_SFLOAT || f == VK_FORMAT_R16G16_SFLOAT ||
           f == VK_FORMAT_R16G16B16_SFLOAT || f == VK_FORMAT_R16G16B16A16_SFLOAT;
}

// Writes up to four float components into an attribute as its format wants.
void putFloats(const VertexAttr& a, const float* v, uint32_t count, uint8_t* dst) {
    if (a.isInt) return;
    if (halfFormat(a.format)) {
        // The attribute's size decides how many halves are written, not the source's count.
        const uint32_t halves = std::min(a.size / 2, kMaxComponents);
        for (uint32_t k = 0; k < halves; ++k) {
            // Components the source lacks become 0: a three-float position in a four-half
            // attribute gets 0 as its fourth value.
            const uint16_t h = k < count ? halfFromFloat(v[k]) : 0;
            std::memcpy(dst + 2 * k, &h, 2);
        }
        return;
    }
    const uint32_t bytes = std::min({a.size, count * 4, kMaxComponents * 4});
    std::memcpy(dst, v, bytes);
}

}  // namespace

// The order of the tests decides the result, since a name can match several. The numbered UV sets
// and the lightmap must come before the plain "uv" test: "uv2" contains "uv" and would otherwise
// become Uv0.
VertexRole roleFor(const std::string& name) {
    const std::string n = asciiLower(name);
    if (has(n, "pos")) return VertexRole::Position;
    if (has(n, "norm")) return VertexRole::Normal;
    if (has(n, "tangent")) return VertexRole::Tangent;
    if (has(n, "lightmap") || has(n, "uv1")) return VertexRole::LightmapUv;
    if (has(n, "uv2")) return VertexRole::Uv2;
    if (has(n, "uv3")) return VertexRole::Uv3;
    if (has(n, "uv") || has(n, "texcoord")) return VertexRole::Uv0;
    if (shaderbake::skinnedInput(n)) return VertexRole::Joints;
    if (has(n, "bonewe") || has(n, "weight")) return VertexRole::Weights;
    if (has(n, "color") || has(n, "colour")) return VertexRole::Color;
    return VertexRole::Other;
}

void layoutFor(const std::vector<spv::Input>& inputs, std::vector<VertexAttr>& attrs,
               uint32_t& stride) {
    static const VkFormat kUint[4] = {VK_FORMAT_R32_UINT, VK_FORMAT_R32G32_UINT,
                                      VK_FORMAT_R32G32B32_UINT, VK_FORMAT_R32G32B32A32_UINT};
    static const VkFormat kHalf[4] = {VK_FORMAT_R16_SFLOAT, VK_FORMAT_R16G16_SFLOAT,
                                      VK_FORMAT_R16G16B16_SFLOAT, VK_FORMAT_R16G16B16A16_SFLOAT};
    static const VkFormat kFloat[4] = {VK_FORMAT_R32_SFLOAT, VK_FORMAT_R32G32_SFLOAT,
                                       VK_FORMAT_R32G32B32_SFLOAT, VK_FORMAT_R32G32B32A32_SFLOAT};
    std::vector<spv::Input> sorted = inputs;
    // Offsets follow ascending location. The stable sort keeps inputs that share a location in
    // their given order, so the layout is repeatable.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const spv::Input& a, const spv::Input& b) { return a.location < b.location; });
    attrs.clear();
    uint32_t offset = 0;
    for (const spv::Input& in : sorted) {
        VertexAttr a;
        a.location = in.location;
        a.role = roleFor(in.name);
        a.isInt = in.isInt;
        a.offset = offset;
        // Reflection reports at least one component; a hostile count is capped like k.
        const uint32_t n = std::clamp<uint32_t>(in.components, 1, kMaxComponents);
        const uint32_t k = n - 1;
        if (byteRole(a.role)) {
            // Unsigned normalised bytes reach a float input as 0 to 1, so 255 reads as 1.0.
            a.format = in.isInt ? VK_FORMAT_R8G8B8A8_UINT : VK_FORMAT_R8G8B8A8_UNORM;
            a.size = kByteRoleBytes;
            offset += kByteRoleBytes;
        } else if (in.isInt) {
            a.format = kUint[k];
            a.size = 4 * n;
            offset += a.size;
        } else if (in.width == 16) {
            a.format = kHalf[k];
            a.size = 2 * n;
            // Rounds up to a multiple of 4 so that later attributes stay aligned: three halves
            // have size 6 but advance the offset by 8. The size keeps the true 6, so the two
            // padding bytes are not written.
            offset += (a.size + 3) & ~3u;
        } else {
            a.format = kFloat[k];
            a.size = 4 * n;
            offset += a.size;
        }
        attrs.push_back(a);
    }
    stride = offset ? offset : kEmptyStride;
}

uint32_t vertexCountOf(const MeshData& mesh) {
    // A mesh claiming 10 vertices with 24 position floats yields 8. Code below reads three
    // position floats per vertex without further checks and relies on this.
    return uint32_t(std::min<size_t>(mesh.vertexCount, mesh.positions.size() / 3));
}

namespace {

// Area-weighted face normals of the first n positions, normalised (+Y where they cancel).
void faceNormals(const MeshData& mesh, uint32_t n, std::vector<float>& normals) {
    // Clears what an earlier use left behind, since the loop below adds to these values.
    normals.assign(size_t(n) * 3, 0.0f);
    const float* pos = mesh.positions.data();
    float* sum = normals.data();
    const uint32_t* idx = mesh.indices.data();
    // One or two left-over indices at the end are ignored.
    const size_t triangles = mesh.indices.size() / 3;
    for (size_t t = 0; t < triangles; ++t) {
        const uint32_t i0 = idx[3 * t], i1 = idx[3 * t + 1], i2 = idx[3 * t + 2];
        // A triangle with an index outside the positions adds nothing to any vertex. The plain |
        // evaluates all three comparisons instead of branching after each.
        if ((i0 >= n) | (i1 >= n) | (i2 >= n)) continue;
        const float* p0 = pos + 3 * size_t(i0);
        const float* p1 = pos + 3 * size_t(i1);
        const float* p2 = pos + 3 * size_t(i2);
        const float e1[3] = {p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
        const float e2[3] = {p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
        // The cross product is twice as long as the triangle's area, so leaving it unnormalised is
        // what makes larger faces weigh more.
        const float c[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                            e1[0] * e2[1] - e1[1] * e2[0]};
        // Added vertex by vertex in the triangles' order, so every sum is rounded alike.
        for (float* s : {sum + 3 * size_t(i0), sum + 3 * size_t(i1), sum + 3 * size_t(i2)}) {
            s[0] += c[0];
            s[1] += c[1];
            s[2] += c[2];
        }
    }
    for (uint32_t v = 0; v < n; ++v) {
        float* s = sum + 3 * size_t(v);
        const float len = std::sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]);
        if (len <= kDegenerateNormal) {
            // x and z are already negligible here, so setting y alone gives an upward normal.
            s[1] = 1.0f;
        } else {
            s[0] /= len;
            s[1] /= len;
            s[2] /= len;
        }
    }
}

constexpr uint32_t kAllRoles = ~0u;

// Writes attribute `a` of the first n vertices: `floats(v)` gives vertex v's components (null
// for zeros), `count` of them; the attribute's format decides what is stored.
template <typename Floats>
void putColumn(const VertexAttr& a, uint32_t stride, uint32_t n, uint32_t count,
               uint8_t* vertices, const Floats& floats) {
    // Integer attributes are skipped, so they keep the bytes the buffer already held.
    if (a.isInt) return;
    static const float kZeros[kMaxComponents] = {0, 0, 0, 0};
    uint8_t* dst = vertices + a.offset;
    if (halfFormat(a.format)) {
        for (size_t v = 0; v < n; ++v, dst += stride) {
            const float* f = floats(v);
            putFloats(a, f ? f : kZeros, count, dst);
        }
        return;
    }
    // Copies only what source and attribute both have. Three floats into a 16-byte attribute write
    // 12 bytes and leave the last four alone: zero after interleave, unchanged after rewriteRoles.
    const uint32_t bytes = std::min({a.size, count * 4, kMaxComponents * 4});
    // Fixed sizes let each copy become a few moves.
    auto column = [&](auto size) {
        for (size_t v = 0; v < n; ++v, dst += stride) {
            const float* f = floats(v);
            std::memcpy(dst, f ? f : kZeros, size);
        }
    };
    switch (bytes) {
        case 8: column(std::integral_constant<size_t, 8>()); break;
        case 12: column(std::integral_constant<size_t, 12>()); break;
        case 16: column(std::integral_constant<size_t, 16>()); break;
        // Reached for single-component attributes, which copy 4 bytes.
        default: column(size_t(bytes)); break;
    }
}

// Writes the attributes whose role bit is in `roles` of the first n vertices into `vertices`
// (n x stride bytes), attribute after attribute in `attrs` order (as attributes never share a
// vertex's bytes with another vertex, the result is that of writing vertex after vertex).
// `normals` holds the computed normals wherever a written normal needs them.
void writeAttrs(const std::vector<VertexAttr>& attrs, uint32_t stride, const MeshData& mesh,
                uint32_t n, const std::vector<float>& normals, uint32_t roles,
                uint8_t* vertices) {
    const std::vector<float>& pos = mesh.positions;
    const size_t n2 = size_t(n) * 2, n3 = size_t(n) * 3, n4 = size_t(n) * 4;
    // Bind-pose positions are used only if they cover all n vertices; otherwise the mesh's
    // positions are, so the two are never mixed within one mesh.
    const std::vector<float>& src = mesh.bindPositions.size() >= n3 ? mesh.bindPositions : pos;
    // Normals and tangents count as authored only when the stream covers all n vertices; a shorter
    // one is ignored entirely.
    const bool authoredNormals = mesh.normals.size() >= n3;
    const bool authoredTangents = mesh.tangents.size() >= n4;
    // A mesh whose lightmap stream is too short reuses its first UV set.
    const std::vector<float>& lightmap = mesh.lightmapUv.size() >= n2 ? mesh.lightmapUv : mesh.uv0;
    static const float kDefaultTangent[4] = {1, 0, 0, 1};
    static const uint8_t kWhite[4] = {255, 255, 255, 255};
    static const uint8_t kNoJoints[4] = {0, 0, 0, 0};
    // Puts the full weight on the first joint, so a mesh without weights still has weights that
    // sum to one.
    static const uint8_t kFirstWeight[4] = {255, 0, 0, 0};
    auto pairs = [&](const VertexAttr& a, const std::vector<float>& s) {
        // Vertices past the stream's end get zeros.
        const size_t have = s.size() / 2;
        const float* p = s.data();
        // The end test is made per vertex, so a short UV stream still supplies its leading
        // vertices: 10 floats serve the first five.
        putColumn(a, stride, n, 2, vertices,
                  [p, have](size_t v) { return v < have ? p + 2 * v : nullptr; });
    };
    auto bytes4 = [&](const VertexAttr& a, const std::vector<uint8_t>& s, const uint8_t* def) {
        if (a.size != kByteRoleBytes) return;
        uint8_t* dst = vertices + a.offset;
        // Unlike the UV streams, a byte stream shorter than 4n is dropped as a whole and each
        // vertex gets the default.
        const bool own = s.size() >= n4;
        for (size_t v = 0; v < n; ++v, dst += stride)
            std::memcpy(dst, own ? &s[4 * v] : def, kByteRoleBytes);
    };
    for (const VertexAttr& a : attrs) {
        if (!(roles & roleBit(a.role))) continue;
        // Skips an attribute that would run past its vertex. Testing the offset first keeps the
        // subtraction from wrapping, and an oversized value cannot overflow a sum.
        if (a.offset >= stride || a.size > stride - a.offset) continue;
        switch (a.role) {
            case VertexRole::Position: {
                const float* p = src.data();
                putColumn(a, stride, n, 3, vertices, [p](size_t v) { return p + 3 * v; });
                break;
            }
            case VertexRole::Normal: {
                // Must hold 3n floats if any normal is missing or zero. interleave fills it each
                // time, rewriteRoles only when needsComputedNormals says so.
                const float* computed = normals.data();
                if (!authoredNormals) {
                    putColumn(a, stride, n, 3, vertices,
                              [computed](size_t v) { return computed + 3 * v; });
                    break;
                }
                const float* own = mesh.normals.data();
                putColumn(a, stride, n, 3, vertices, [own, computed](size_t v) {
                    const float* m = own + 3 * v;
                    // An authored normal of exactly zero has no direction, so that vertex alone
                    // takes the computed one.
                    return (m[0] != 0 || m[1] != 0 || m[2] != 0) ? m : computed + 3 * v;
                });
                break;
            }
            case VertexRole::Uv0:
                pairs(a, mesh.uv0);
                break;
            case VertexRole::LightmapUv:
                pairs(a, lightmap);
                break;
            case VertexRole::Uv2:
                pairs(a, mesh.uv2);
                break;
            case VertexRole::Uv3:
                pairs(a, mesh.uv3);
                break;
            case VertexRole::Tangent: {
                if (!authoredTangents) {
                    putColumn(a, stride, n, 4, vertices, [](size_t) { return kDefaultTangent; });
                    break;
                }
                const float* own = mesh.tangents.data();
                putColumn(a, stride, n, 4, vertices, [own](size_t v) {
                    const float* t = own + 4 * v;
                    // Only x, y and z decide; a zero direction falls back to the default even if
                    // its fourth value was set.
                    return (t[0] != 0 || t[1] != 0 || t[2] != 0) ? t : kDefaultTangent;
                });
                break;
            }
            case VertexRole::Color:
                bytes4(a, mesh.colors, kWhite);
                break;
            case VertexRole::Joints:
                bytes4(a, mesh.jointIndices, kNoJoints);
                break;
            case VertexRole::Weights:
                bytes4(a, mesh.jointWeights, kFirstWeight);
                break;
            // Nothing is written for an unrecognised input, so it reads as the zeros interleave
            // started with.
            case VertexRole::Other:
                break;
        }
    }
}

// True when some vertex of the first n has no authored normal or an authored (0, 0, 0).
bool needsComputedNormals(const MeshData& mesh, uint32_t n) {
    // Uses the same length test and zero test as the normal case of writeAttrs. The two must
    // agree, or that case could read computed normals that were never filled.
    if (mesh.normals.size() < size_t(n) * 3) return true;
    for (size_t v = 0; v < n; ++v) {
        const float* m = &mesh.normals[3 * v];
        if (m[0] == 0 && m[1] == 0 && m[2] == 0) return true;
    }
    return false;
}

}  // namespace

void interleave(const std::vector<VertexAttr>& attrs, uint32_t stride, const MeshData& mesh,
                std::vector<uint8_t>& vertices, std::vector<float>& normals) {
    const uint32_t n = vertexCountOf(mesh);
    faceNormals(mesh, n, normals);
    // The zero fill gives a defined value to padding, integer attributes of float roles and
    // components a stream lacks.
    vertices.assign(size_t(n) * stride, 0);
    // This comes after both vectors are resized, so an empty mesh leaves them empty rather than
    // holding earlier data.
    if (n == 0) return;
    writeAttrs(attrs, stride, mesh, n, normals, kAllRoles, vertices.data());
}

void rewriteRoles(const std::vector<VertexAttr>& attrs, uint32_t stride, const MeshData& mesh,
                  uint32_t roles, uint8_t* vertices, std::vector<float>& normals) {
    const uint32_t n = vertexCountOf(mesh);
    if (n == 0) return;
    // Byte roles are removed even when the caller asks for them, so a mask of all bits still
    // rewrites float data only.
    roles &= ~(roleBit(VertexRole::Color) | roleBit(VertexRole::Joints) |
               roleBit(VertexRole::Weights));
    bool normalWritten = false;
    for (const VertexAttr& a : attrs)
        normalWritten = normalWritten || (a.role == VertexRole::Normal && !a.isInt &&
                                          (roles & roleBit(VertexRole::Normal)));
    // Walking the triangles is the costly part, so it is skipped when no normal will be written or
    // the authored ones suffice. normals may then hold old data, which writeAttrs does not read.
    if (normalWritten && needsComputedNormals(mesh, n)) faceNormals(mesh, n, normals);
    writeAttrs(attrs, stride, mesh, n, normals, roles, vertices);
}

bool repairIndices(const std::vector<uint32_t>& indices, uint32_t n, std::vector<uint32_t>& out) {
    // Looks at left-over indices past the last whole triangle too, so a bad one there is enough to
    // make a copy.
    if (std::none_of(indices.begin(), indices.end(), [n](uint32_t i) { return i >= n; }))
        return false;
    // The bad triangle keeps its place, so the ones after it do not move. With n = 4, the indices
    // 0 1 2, 1 9 3, 5 become 0 1 2, 0 0 0: the stray 5 is cut and the second triangle collapses to
    // a point that draws nothing.
    out.assign(indices.begin(), indices.end() - indices.size() % 3);
    for (size_t t = 0; t + 2 < out.size(); t += 3)
        if (out[t] >= n || out[t + 1] >= n || out[t + 2] >= n) out[t] = out[t + 1] = out[t + 2] = 0;
    return true;
}

// Scales each ambient channel by fixed factors, brightest at the top and darkest below: an ambient
// red of 2 gives 1.9, 1.3 and 0.8. ambient is read again after top is written, so the two must not
// be the same array.
void constantCubeColours(const float ambient[3], float top[3], float side[3], float bottom[3]) {
    static const float kTop[3] = {0.95f, 0.92f, 0.88f};
    static const float kSide[3] = {0.65f, 0.63f, 0.58f};
    static const float kBottom[3] = {0.4f, 0.37f, 0.32f};
    for (int c = 0; c < 3; ++c) {
        top[c] = ambient[c] * kTop[c];
        side[c] = ambient[c] * kSide[c];
        bottom[c] = ambient[c] * kBottom[c];
    }
}

// The scale multiplies whole rotation columns, so a point is scaled first, then rotated, then
// moved. The quaternion is not normalised here; another length would distort the matrix.
void composeTrs(const float t[3], const float q[4], const float s[3], float out[16]) {
    const float x = q[0], y = q[1], z = q[2], w = q[3];
    // Each row of this table is one column of the rotation, the image of an axis. A quarter turn
    // about z (z = w = 0.7071) makes the first (0, 1, 0), so with s[0] = 2 the output starts 0, 2,
    // 0.
    const float cols[3][3] = {
        {1 - 2 * (y * y + z * z), 2 * (x * y + z * w), 2 * (x * z - y * w)},
        {2 * (x * y - z * w), 1 - 2 * (x * x + z * z), 2 * (y * z + x * w)},
        {2 * (x * z + y * w), 2 * (y * z - x * w), 1 - 2 * (x * x + y * y)},
    };
    for (int c = 0; c < 3; ++c) {
        for (int r = 0; r < 3; ++r) out[4 * c + r] = s[c] * cols[c][r];
        // The fourth row must be 0, 0, 0, 1 for an affine transform; the last 1 is set at the end.
        out[4 * c + 3] = 0;
    }
    out[12] = t[0];
    out[13] = t[1];
    out[14] = t[2];
    out[15] = 1;
}

}  // namespace render
