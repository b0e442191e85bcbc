// Rig skeletons and clips of HSL homes: the readers of their blobs and the sampler of skinning
// matrices. The readers take hostile bytes and touch only their output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/hsl_scene.h"

// Reads a skeleton blob into `out` (expected empty). False when the bytes are not a skeleton.
bool parseRendSkel(const uint8_t* data, size_t size, RendSkel& out);

// Reads a clip blob for a skeleton of `skeletonJoints` joints into `out` (expected at its
// defaults). False when the bytes are not a clip.
bool parseRendClip(const uint8_t* data, size_t size, int32_t skeletonJoints, RendClip& out);

// Sizes `out` to 16 floats a skeleton joint and fills it with each joint's skinning matrix
// (column-major) at `seconds`; identity matrices where the clip cannot be sampled.
void sampleRendClip(const RendSkel& skeleton, const RendClip& clip, float seconds,
                    std::vector<float>& out);
