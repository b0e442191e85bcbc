// One drawable mesh of a scene: geometry streams, decoded and compressed textures,
// material flags and parameters, placement, and the state animation rewrites each frame.
//
// Plain value record. The member order is part of the baked mesh format: keep it.
// Shared members (texture sources, half-float arrays) are shared pointers to constant
// objects: a copy holds one more reference to the same object, never a duplicate.
// Moving leaves the source's vectors, strings and shared pointers empty.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/tex_source.h"

// One flattened scene-description component of the entity a mesh came from.
struct EnvComponent {
    std::string className;  // empty when absent
    std::string shortName;  // class text after its last "::"
    int32_t version = 0;
    std::vector<std::pair<std::string, std::string>> fields;  // flattened path, value as text
};

// One material parameter's place in MeshData::paramBytes.
struct ParamRef {
    uint32_t hash = 0;    // murmur3_x86_32("block.member", seed 0)
    uint32_t offset = 0;  // into paramBytes
    uint32_t size = 0;    // bytes
};

struct MeshData {
    // A named HDR texture: half-float texels and the same texture kept compressed.
    struct HdrTex {
        std::shared_ptr<const std::vector<uint16_t>> half;  // RGBA half floats
        int32_t width = 0;
        int32_t height = 0;
        std::shared_ptr<const TexSource> source;
    };

    std::string name;
    std::string sourceId;  // ancestors' names, outermost first, joined by "/"
    std::vector<EnvComponent> components;
    uint8_t sky = 0;
    std::vector<float> positions;  // 3 a vertex
    std::vector<float> uv0;        // 2 a vertex
    std::vector<uint8_t> colors;   // RGBA8, 4 a vertex; absent = white
    std::vector<float> uv2;
    std::vector<float> uv3;
    std::vector<uint32_t> indices;  // triangle list
    uint32_t vertexCount = 0;
    uint32_t indexCount = 0;

    std::vector<uint8_t> baseColorPixels;
    uint32_t baseColorWidth = 1;
    uint32_t baseColorHeight = 1;
    uint8_t hasBaseColor = 0;
    int32_t baseColorOwner = -1;  // mesh (same loader) whose base colour this one uses
    std::vector<uint8_t> baseColorAstc;  // blocks as the Clay and glTF loaders hand them over
    uint32_t baseColorBlockWidth = 0;
    uint32_t baseColorBlockHeight = 0;
    uint32_t baseColorLevels = 0;  // 0 reads as 1

    std::vector<uint8_t> normalPixels;
    uint32_t normalWidth = 1;
    uint32_t normalHeight = 1;
    uint8_t hasNormal = 0;

    std::vector<uint8_t> ormPixels;
    uint32_t ormWidth = 1;
    uint32_t ormHeight = 1;
    uint8_t hasOrm = 0;
    std::string ormPath;

    std::vector<uint8_t> emissivePixels;
    uint32_t emissiveWidth = 1;
    uint32_t emissiveHeight = 1;
    uint8_t hasEmissive = 0;

    std::vector<uint8_t> lightmapPixels;
    uint32_t lightmapWidth = 1;
    uint32_t lightmapHeight = 1;
    uint8_t hasLightmap = 0;
    std::shared_ptr<const std::vector<uint16_t>> lightmapHalf;  // RGBA half floats
    std::shared_ptr<const TexSource> lightmapSource;
    std::shared_ptr<const TexSource> lightmapLdrSource;

    std::vector<uint8_t> reflectionPixels;  // six RGBA8 faces
    uint32_t reflectionSize = 0;
    std::shared_ptr<const TexSource> reflectionSource;

    std::shared_ptr<const TexSource> baseColorSource;
    std::shared_ptr<const TexSource> normalSource;
    std::shared_ptr<const TexSource> ormSource;
    std::shared_ptr<const TexSource> emissiveSource;
    std::vector<std::pair<uint32_t, std::shared_ptr<const TexSource>>> namedTextures;
    std::vector<std::pair<uint32_t, HdrTex>> namedHdrTextures;

    std::vector<uint16_t> skyReflectionHalf;
    uint32_t skyReflectionSize = 0;
    uint32_t skyReflectionMips = 1;
    std::shared_ptr<const TexSource> skyReflectionSource;  // cube, 6 layers

    float lightmapUvScaleOffset[4] = {1, 1, 0, 0};

    std::vector<uint16_t> vatTexels;  // RGBA half floats
    uint32_t vatWidth = 0;
    uint32_t vatHeight = 0;
    uint8_t hasVat = 0;

    float colorFactor[4] = {1, 1, 1, 1};
    float instanceParams[4] = {-1, -1, -1, -1};  // negative = unset
    std::vector<std::pair<std::string, std::array<float, 4>>> namedParams;  // "block.member"
    uint64_t shaderKey = 0;
    std::string program;
    std::string assetPath;
    uint8_t reservedFlag = 0;
    std::vector<uint8_t> paramBytes;
    std::vector<ParamRef> paramIndex;
    std::vector<uint32_t> samplerHashes;
    std::vector<uint8_t> auxPixels;
    uint32_t auxWidth = 0;
    uint32_t auxHeight = 0;

    float translation[3] = {0, 0, 0};
    float rotation[4] = {0, 0, 0, 1};  // x, y, z, w
    float scale[3] = {1, 1, 1};
    float placement[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    uint8_t usePlacement = 0;

    std::vector<uint8_t> jointIndices;  // 4 a vertex; absent = 0,0,0,0
    std::vector<uint8_t> jointWeights;  // unorm, 4 a vertex; absent = 255,0,0,0
    uint8_t hasSkinData = 0;
    std::vector<uint32_t> jointPalette;

    uint8_t blend = 0;
    uint8_t additive = 0;
    uint8_t cutout = 0;
    float alphaCutoff = 0.5f;
    int32_t alphaMode = -1;  // -1 unset, 0 opaque, 1 mask, 2 blend
    float opacity = 1;
    int32_t overlay = 0;  // 0 mesh, 1 walkable-area overlay, 2 collision overlay
    uint8_t doubleSided = 1;
    uint8_t skinned = 0;
    int32_t skinRecord = -1;

    float animMatrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    float uvTransform[6] = {1, 0, 0, 0, 1, 0};  // u' = a u + b v + c, v' = d u + e v + f
    uint32_t positionsRevision = 0;
    uint32_t uvRevision = 0;
    std::vector<float> bindPositions;
    std::vector<float> jointMatrices;  // 16 a joint, at most 256 joints
    float animBoundsMin[3] = {0, 0, 0};
    float animBoundsMax[3] = {0, 0, 0};
    uint32_t animBoundsRevision = 0;

    uint8_t iblLit = 0;
    uint8_t iblValuesSet = 0;
    uint8_t lightmapFromOverride = 0;
    std::vector<float> lightmapUv;  // set 1; absent = uv0
    uint8_t alphaMask = 0;
    std::vector<float> normals;   // 3 a vertex
    std::vector<float> tangents;  // 4 a vertex
    float lightmapTint[3] = {1, 1, 1};
    float iblParams[4] = {0, 1, 1, 1};
    float iblScales[3] = {1, 1, 1};
    float color[4] = {1, 1, 1, 1};
    uint8_t tintAlphaAnimated = 0;
};
