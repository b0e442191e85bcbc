// The panorama mode of orvel-home: a home's 360-degree picture as a PNG and the side file
// that SteamVR's background reads beside it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The picture width the mode uses for a requested `--size` width: below 512 gives 8192, then
// rounded down to even (at least 64).
uint32_t panoramaModeWidth(uint32_t requested);

// Whether a picture `width` wide (even) can be encoded: its filtered PNG rows, (3W + 1) x W/2
// bytes, must stay within 2^30, since the encoder keeps its sizes in int.
bool panoramaEncodable(uint32_t width);

// The side file's one line, newline included.
std::string panoramaSideLine(uint32_t width, float eyeHeight, float domeRadius);

// Encodes RGB `pixels` (width x height x 3, rows top to bottom) as an 8-bit RGB PNG at zlib
// level 6 and writes it to `path` through path + ".part" and one rename. False when the
// pixel vector is too short, encoding runs out of memory or the file cannot be written;
// `error` then says why (empty for the first two) and `path` is as it was.
bool writePng(const std::string& path, const std::vector<uint8_t>& pixels, uint32_t width,
              uint32_t height, std::string& error);

// Runs the mode: renders `homes` from cam (x, y, z, yaw; with `spawn` the home's spawn) into
// `out` and out + ".json" and prints the side line. Returns 0, or 1 when the home does not
// load, the renderer does not start, nothing is drawable or the picture fails. Home files are
// outside input.
int runPanorama(const std::string& out, const std::vector<std::string>& homes,
                const float cam[5], uint32_t width, bool spawn);
