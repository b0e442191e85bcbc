// The 360-degree picture of a home for SteamVR's background: six cube faces rendered from one
// viewpoint, resampled into an equirectangular (2:1) RGB picture, and the distance of the
// surrounding geometry so the picture can be mapped onto a dome of that radius.
#pragma once

#include <cstdint>
#include <vector>

#include "core/hsl_scene.h"

class HslRenderer;

// x, eye height (world y), z, and heading: the yaw in degrees of the picture's centre column.
struct PanoramaView {
    float x = 0, eyeHeight = 0, z = 0, heading = 0;
};

inline constexpr uint32_t kPanoramaMinWidth = 64;
inline constexpr uint32_t kPanoramaMaxFace = 4096;
inline constexpr int kPanoramaFaces = 6;

// The picture's width for a requested one: rounded down to even, at least 64. Height = W / 2.
uint32_t panoramaWidth(uint32_t requested);

// The cube face's side for a picture width W (as panoramaWidth gives): about 5/16 of W, at
// most 4096.
uint32_t panoramaFaceSize(uint32_t width);

// The rotation of face `face` (0..5) as its three columns, column-major 3x3; the camera looks
// along minus the third column. Axis values are exact (0 or +-1).
void panoramaFaceRotation(int face, float out[9]);

// The face (0..5) that direction `d` (any length, not zero) falls on: the one of greatest
// depth, the earlier on a tie.
int panoramaFace(const float d[3]);

// The bilinear RGB sample of direction `d` (not zero) from six F x F RGBA faces, edges clamped.
void panoramaSample(const std::vector<uint8_t> faces[kPanoramaFaces], uint32_t faceSize,
                    const float d[3], uint8_t rgb[3]);

// Resamples six faces (each F x F RGBA, rows top to bottom, as a read-back gives them) into
// `pixels`: width x width/2 RGB, rows top to bottom, shifted by `headingDeg`. `width` must be
// even and at least 2; each face must hold F * F * 4 bytes. Uses up to 16 threads by rows.
void resamplePanorama(const std::vector<uint8_t> faces[kPanoramaFaces], uint32_t faceSize,
                      uint32_t width, float headingDeg, std::vector<uint8_t>& pixels);

// Renders the six faces with `renderer` (which must hold a loaded scene; its eye targets have
// the face size afterwards) and resamples them: true with `pixels` resized to W x W/2 x 3 and
// filled; false, `pixels` untouched, when a face cannot be read back.
bool renderPanorama(HslRenderer& renderer, const PanoramaView& view, uint32_t width,
                    std::vector<uint8_t>& pixels);

// Median distance (metres) of the drawn, non-sky geometry along 72 horizontal rays from
// view (x, eye height, z), counting rays that hit within 500 m beyond 0.05 m; `fallback` when
// fewer than a quarter of the rays hit. Triangles with an index at or past the mesh's whole
// positions are skipped. Scene meshes may be hostile (any sizes).
float panoramaDomeRadius(const HslRenderer& renderer, const HslScene& scene, const float view[3],
                         float fallback);
