// The material slots of each FBX model, in the file's order: what part indices count. assimp
// drops the material parts that hold no faces, so the names of the parts after them would
// shift; the slots come from the file's own objects and connections instead.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace modelreader {

// Model name -> the names of the materials connected to it, in connection order, from an
// ASCII or binary FBX file's bytes (hostile; every length is checked). Models without
// materials are left out; empty when the bytes are not an FBX this reads.
std::map<std::string, std::vector<std::string>> fbxMaterialSlots(const std::vector<uint8_t>& file);

}  // namespace modelreader
