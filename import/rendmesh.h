// RENDMESH mesh records of a Meta home ("MESH"): parts of vertex streams and index buffers
// decoded into flat per-vertex arrays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Most vertices a record may yield over all its parts.
inline constexpr uint64_t kRendMeshMaxVertices = 0x4000000;

// Decodes a RENDMESH record (hostile input, read within its bounds) into the given arrays,
// part after part; indices are appended, each made absolute. Optional outputs are null when
// not wanted; `meshName` (may be null) only names the mesh in log lines. A broken part is
// dropped with one "[MESHDROP] " line on stderr. Returns true when at least one vertex was
// read and one index produced; outputs may be partly filled on false. Pass empty vectors.
bool parseRendMesh(const uint8_t* data, size_t size, std::vector<float>& positions,
                   std::vector<float>& uv0, std::vector<uint32_t>& indices,
                   std::vector<uint8_t>* jointIndices = nullptr,
                   std::vector<uint8_t>* jointWeights = nullptr, const char* meshName = nullptr,
                   std::vector<float>* uv1 = nullptr, std::vector<uint32_t>* jointPalette = nullptr,
                   std::vector<uint8_t>* colors = nullptr, std::vector<float>* uv2 = nullptr,
                   std::vector<float>* uv3 = nullptr, std::vector<float>* normals = nullptr,
                   std::vector<float>* tangents = nullptr);
