// Rig skeletons and clips of HSL homes: the readers of their blobs and the sampler of skinning
// matrices. The readers take hostile bytes and touch only their output. Rig matrices are 16
// floats, column-major, acting on column vectors (translation in elements 12 to 14); rig
// quaternions are w, x, y, z.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/hsl_scene.h"

// Reads a skeleton blob ("Skel" or "lekS"; the counted layout first, else the older run of
// "joint_" records) into `out` (expected empty), with every joint's bind matrix and its
// inverse. False, with `out` untouched, when no joint could be read.
bool parseRendSkel(const uint8_t* data, size_t size, RendSkel& out);

// Reads the counted skeleton layout only (the magic is not checked). On success replaces
// `out`'s joints and fills its bind and inverse bind matrices; on failure `out` is untouched.
bool parseRendSkelV203(const uint8_t* data, size_t size, RendSkel& out);

// General 4x4 inverse of `m` into `out` (either storage order). False when the matrix is
// singular (|determinant| below 1e-12); `out` then holds the adjugate.
bool rs_invert(const float* m, float* out);

// Reads a clip blob for a skeleton of `skeletonJoints` joints into `out` (expected at its
// defaults): a compressed container becomes a shared handle, the older bit-packed layout
// becomes rotation tracks. False when the bytes give neither; a failed older read may leave
// `out.rate` and `out.joints` changed.
bool parseRendClip(const uint8_t* data, size_t size, int32_t skeletonJoints, RendClip& out);

// Sizes `out` to 16 floats a skeleton joint and fills it with each joint's skinning matrix
// (animated joint-to-model times inverse bind) at `seconds`; identity matrices when the clip
// or the inverse bind matrices are unusable or QMB_SKINID is set. Samples a compressed clip
// through its handle. Temporaries live in per-thread scratch: no allocation after the first
// call on a thread for a rig of that size.
void sampleRendClip(const RendSkel& skeleton, const RendClip& clip, float seconds,
                    std::vector<float>& out);
