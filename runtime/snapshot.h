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
// OH_FOVEATE, OH_DIRECT, OH_GAZE, OH_ANIM_T, OH_FRAMES, OH_TEST_GUIDE, OH_GUIDE_AIM,
// OH_GUIDE_LEFT, OH_GUIDE_T and OH_DEBUG_VIEW, OH_DEBUG_HIDE, OH_DEBUG_WORLD. Home files are outside input.
int runSnapshot(const std::string& out, const std::vector<std::string>& homes, float cam[5],
                uint32_t size, bool spawn);

// runSnapshot's body on a scene already loaded (`home` is the first home path, for its edits);
// OH_ANIM_T also registers the animated meshes, poses the scene through its player and renders
// the picture at that time. The scene's meshes may be posed in place.
int snapshotScene(const std::string& out, HslScene& scene, const std::string& home, float cam[5],
                  uint32_t size, bool spawn);

// Writes x, y + 1.6, z and yaw (degrees) of the home's first spawn (through a fresh
// locomotion on the scene's walk world) into view[0..3] and logs "[orvel-home] spawn view:".
void spawnView(const HslScene& scene, float view[4]);

// The pose of a hand relative to the head pose `head` (column-major 4x4, tracking space) as
// 3 rows of 4 (rotation and translation): head x the yaw-then-pitch turn read as "%f,%f"
// (pitch, yaw) from the variable `name` (pitch from `defaultPitch`, yaw from 0; what does not
// read keeps them), or the defaults when `name` is null; placed `side` m along the head's x
// axis, 0.35 m below and 0.25 m in front of the eyes. False, `out` untouched, when the named
// variable does not exist.
bool handPose(const char* name, float defaultPitch, float side, const float head[16],
              float out[3][4]);

// The head pose of yaw a and pitch p (degrees) at (x, y, z), column-major.
void cameraPose(const float cam[5], float out[16]);

// The snapshot's fixed projection: 90 degrees square, y down, reverse depth, near 0.05 m.
void snapshotProjection(float out[16]);

// Writes RGBA `pixels` (size x size) as a binary PPM at `path` through path + ".part" and one
// rename; false, with `path` as it was, when any write fails.
bool writePpm(const std::string& path, const std::vector<uint8_t>& pixels, uint32_t size);
