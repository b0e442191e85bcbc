// The scene archive scan of an HSL home: the surface shader programs and the light-probe
// ambient colour of the home's assets/scene.zip, added to a scene after the home has loaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/hsl_scene.h"

// Light-probe spherical-harmonics DC terms are divided by this to give the ambient colour.
inline constexpr float kProbeDcToAmbient = 3.5449f;

// Walks the scene archive of the APK at `apkPath` (taken from the scene-archive cache; the
// archive is outside input and was checked against the scene read limits by the loader that
// accepted it): every entry under a ".surface/" folder whose base name starts with "shader"
// becomes a program of `scene.programs` (named by the entry, less a leading "content/"),
// replacing one of the same name; a readable "lightprobes_merged.lprb" sets `scene.ambient`
// and `ambientFromProbes`. Unreadable shaders are logged with "[scene] " and skipped; an
// unreadable archive adds nothing.
void scanSceneZip(const std::string& apkPath, HslScene& scene);

// Reads the light-probe file `data` (hostile input allowed): true with the ambient colour in
// `rgb` when it is an "LPRB" FlatBuffer whose DC vector holds at least three values.
bool readProbeAmbient(const uint8_t* data, size_t size, float rgb[3]);
