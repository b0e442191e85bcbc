// The offline snapshot: one view of a home rendered without SteamVR into a binary PPM picture
// (the dashboard's thumbnails), and the spawn viewpoint it shares with the panorama mode.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/hsl_scene.h"

// Renders `homes` from `cam` (x, y, z, yaw, pitch; with `spawn` the home's spawn replaces x,
// y, z and yaw) into a size x size PPM at `out`, written through out + ".part" and a rename.
// Returns 0 when the picture was written, 1 when the home does not load, the renderer does
// not start, nothing is drawable or the picture cannot be read back or written. Reads
// OH_FOVEATE, OH_DIRECT, OH_GAZE and OH_FRAMES. Home files are outside input.
int runSnapshot(const std::string& out, const std::vector<std::string>& homes, float cam[5],
                uint32_t size, bool spawn);

// Writes x, y + 1.6, z and yaw (degrees) of the home's first spawn (through a fresh
// locomotion on the scene's walk world) into view[0..3] and logs "[orvel-home] spawn view:".
void spawnView(const HslScene& scene, float view[4]);

// The head pose of yaw a and pitch p (degrees) at (x, y, z), column-major.
void cameraPose(const float cam[5], float out[16]);

// The snapshot's fixed projection: 90 degrees square, y down, reverse depth, near 0.05 m.
void snapshotProjection(float out[16]);

// Writes RGBA `pixels` (size x size) as a binary PPM at `path` through path + ".part" and one
// rename; false, with `path` as it was, when any write fails.
bool writePpm(const std::string& path, const std::vector<uint8_t>& pixels, uint32_t size);
