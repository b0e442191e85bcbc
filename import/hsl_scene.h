// The scene-loading entry: every input list (Meta homes of any kind, model files, or one
// environment package) becomes one HslScene.
#pragma once

#include <string>
#include <vector>

#include "core/hsl_scene.h"

// Loads `paths` into `scene`: one package path (".oenv" or ".OENV") goes to loadOenv; any
// other list loads each input on its own thread (model importer, then the HSL, Clay and glTF
// home loaders) and merges them in input order, input 0 being the home. Inputs are outside
// data. False with one message in `error` when an input cannot be loaded or nothing was
// loaded; the scene then holds what was merged so far. Sets g_deferTextures and resets the
// scene fog; call from one thread at a time.
bool loadHslScene(const std::vector<std::string>& paths, HslScene& scene, std::string& error);

// Loads the environment package at `path` (outside input) into `scene` through the shared
// extraction cache: its baked scene, else its homes and models; its world file, when it
// parses, replaces the world. False with one message in `error`.
bool loadOenv(const std::string& path, HslScene& scene, std::string& error);
