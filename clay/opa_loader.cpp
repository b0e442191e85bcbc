#include "clay/loader_record.h"

// Stand-in until the Clay home loader arrives: no input is a Clay home ("not this kind of
// input"), so nothing is ever skinned on the GPU.
bool OpaLoader::load(const std::string&) { return false; }

void OpaLoader::prepareGpuSkin() {}
