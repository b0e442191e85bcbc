// Object edits of the home on screen: deleted and moved meshes, read from the home's edits file
// (its path + ".edits.json") or a package's own edits. Stand-in until object edits are built:
// the edits are read, applying them changes nothing on screen.
#pragma once

#include <string>

#include "core/home_edits.h"
#include "core/hsl_scene.h"

class HslRenderer;

// Reads the edits of the home whose first path is `homePath` into `edits` (left at its
// defaults when the file is missing or unreadable); `editsPath` gets the file that was read
// (homePath + ".edits.json"). The file is outside input.
void homeEditsFor(const HslScene& scene, const std::string& homePath, HomeEdits& edits,
                  std::string& editsPath);

// Applies the home's edits to the meshes on screen (stand-in: nothing changes).
void applyEdits(HslRenderer& renderer, const HslScene& scene, const std::string& homePath);
