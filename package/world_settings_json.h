// The JSON forms of an environment's own settings (WorldSettings) and where they are found.
#pragma once

#include <string>

#include "core/world_settings.h"

namespace tinyjson {
struct Value;
}

// False, with `s` untouched, when `v` is not an object; otherwise resets `s`, reads the
// present keys ("resolution", "msaa", "anisotropy", "foveation", "frameRate", "tuned"),
// clamps and returns true. `v` may come from hostile text.
bool fromValue(WorldSettings& s, const tinyjson::Value& v);
// One line, the set fields only, e.g. {"msaa": 2, "frameRate": 1}; "{}" when nothing is
// set. Numbers always use a decimal point.
std::string toJson(const WorldSettings& s);
// Reads a text whose last byte other than space, tab, CR and LF is '}' (else false, `s`
// untouched), parsing one JSON value and applying fromValue. Hostile text allowed; never
// throws.
bool fromJson(WorldSettings& s, const std::string& text);

// The settings of the environment at `path`: for a package (a path longer than 5 bytes
// ending in ".oenv" or ".OENV") those of its manifest; for any other file those of the side
// file `path` + ".settings.json". All unset when there are none or they cannot be read
// (missing, cut short, malformed, not an object). Never throws; reads files only.
WorldSettings worldSettingsFor(const std::string& path);
