// MATL material records of a Meta home ("MATL"): the shader and textures by asset identity,
// the texture bindings, and a block of constants with the table of its named parameters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/mesh_data.h"
#include "import/asmh.h"

// Where one named parameter lies in the constant block: the layout of MeshData::paramIndex,
// so a material's list copies straight into it.
using ConstParam = ParamRef;

inline constexpr uint32_t kMatlShaderTarget = 0xA1767FE9u;
inline constexpr uint32_t kMatlTextureTarget = 0x6E4CC522u;

struct MatlmatlInfo {
    struct Texture {
        int32_t slot = 0;  // the sampler-name hash, as the record stores it
        uint64_t ingestionId = 0;
    };

    AssetKey shaderKey;
    AssetKey mainTextureKey;           // {0, last texture id, kMatlTextureTarget}; zero if none
    std::vector<uint64_t> textureIds;  // ingestion ids, in order
    std::vector<uint8_t> constants;
    std::vector<ConstParam> params;  // into `constants`, sizes 4, 8, 12 or 16
    std::vector<uint32_t> samplerHashes;
    std::vector<Texture> textures;  // bindings as listed
    uint8_t templateA = 0;          // first 48 bytes are one of the two known layouts
    uint8_t templateB = 0;
};

// Reads a MATL record (hostile input, read within its bounds) into `out`, which the caller
// passes empty. Missing or malformed parts leave their members empty; fixed offsets and
// byte scans stand in for missing fields. Returns false only for a record shorter than 68
// bytes or without "MATL" at offset 4. No messages.
bool parseMatlmatl(const uint8_t* data, size_t size, MatlmatlInfo& out);
