// The ambient sound a Meta home carries in its scene archive: a plain Ogg file, or a sample of
// its FMOD sound banks rebuilt as an Ogg Vorbis stream.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The ambience of the home APK at `apkPath` (its scene archive taken from the scene-archive
// cache; outside input) as a complete Ogg file, or empty when it has none that can be used.
// When the result is not empty, `kind` is "Ogg loop" or "FMOD bank" and `name` names the
// sound; otherwise both are unspecified. A bank that gives nothing is logged with "[scene] ".
std::vector<uint8_t> findAmbientOgg(const std::string& apkPath, std::string& kind,
                                    std::string& name);
