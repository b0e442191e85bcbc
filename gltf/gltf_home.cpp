#include "gltf/gltf_home.h"

// Stand-in until the .ovrscene home loader arrives: no input is such a home ("not this kind of
// input").
bool GltfLoader::load(const std::string&) { return false; }
