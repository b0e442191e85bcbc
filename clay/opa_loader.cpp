#include "clay/opa_loader.h"

// Stand-in until the Clay loader arrives: no input is a Clay home ("not this kind of input"),
// so nothing is ever animated or skinned.
bool OpaLoader::load(const std::string&) { return false; }

bool OpaLoader::hasAnimation() const { return false; }

void OpaLoader::prepareGpuSkin() {}
