// The eye-spot depth test before clusters, the reference of the marks tests and bench_visbake.
#pragma once

#include <array>
#include <cstdint>

#include "bake/visbake_depth.h"

namespace visbake_reference {

// Marks what spot `spot` of `scene` sees exactly as visbake::testEyeSpot must, by drawing every
// triangle into every face and querying every unmarked one. Same preconditions and threading
// as visbake::testEyeSpot; it uses its own thread buffers and ignores the scene's clusters.
void testEyeSpot(visbake::EyeSpotScene& scene, uint64_t spot);

// The calling thread's six faces as the last reference testEyeSpot on it left them.
const std::array<visbake::FaceDepth, 6>& threadFaces();

}  // namespace visbake_reference
