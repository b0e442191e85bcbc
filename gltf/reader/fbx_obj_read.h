// FBX and OBJ files read with assimp, in the process of the model reader program only (a
// hostile file can crash the library): one MeshData per node and material part, right-handed,
// +Y up, metres, the node's world matrix as placement.
#pragma once

#include <string>
#include <vector>

#include "core/mesh_data.h"

namespace modelreader {

// Reads the FBX or OBJ file at `path` (hostile; files it names are opened only inside its
// folder) and appends its meshes and the files it read (sorted, without duplicates, with the
// caller's earlier entries). False with a one-line reason + path in `error`. Any thread.
bool readFbxObj(const std::string& path, std::vector<MeshData>& meshes, std::vector<std::string>& sideFiles,
                std::string& error);

}  // namespace modelreader
