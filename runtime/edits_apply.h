// Object edits of a home at run time: moved and deleted meshes from the home's edits file (its
// path + ".edits.json", or the edits a package carries), applied to the renderer's copies of
// the meshes only, so they can be undone and applied again.
#pragma once

#include <string>

#include "core/home_edits.h"
#include "core/hsl_scene.h"

class HslRenderer;

// Reads the edits of the home whose first path is `homePath`: the file beside it, else the
// package's own edits. True with `edits` read and `editsPath` the file read; false with
// `edits` at its defaults and `editsPath` empty. The files are outside input. Any thread.
bool homeEditsFor(const HslScene& scene, const std::string& homePath, HomeEdits& edits,
                  std::string& editsPath);

// Applies the home's object edits in file order to every renderer record of each edited mesh
// (placement and shown flag); edits whose index or name does not match the scene are skipped.
// Does nothing without edits; logs "[orvel-home] applied N of M object edits". Does not undo
// earlier edits. `scene` is the one the renderer shows. Main thread.
void applyEdits(HslRenderer& renderer, const HslScene& scene, const std::string& homePath);
