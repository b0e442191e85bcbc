// Where an environment's own settings are found. The JSON forms of WorldSettings
// (toJson, fromJson, fromValue) are defined beside this, in world_settings_json.cpp.
#pragma once

#include <string>

#include "core/world_settings.h"

// The settings of the environment at `path`: for a package (a path longer than 5 bytes
// ending in ".oenv" or ".OENV") those of its manifest; for any other file those of the side
// file `path` + ".settings.json". All unset when there are none or they cannot be read
// (missing, cut short, malformed, not an object). Never throws; reads files only.
WorldSettings worldSettingsFor(const std::string& path);
