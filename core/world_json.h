// The world JSON: the text form of a HomeWorld, format word "oenv-world", version 3.
// Equal worlds give byte-identical text (the walk-grid cache keys on it). Numbers are written
// and read with '.' whatever the process locale.
#pragma once

#include <string>

#include "core/home_world.h"
#include "core/tinyjson.h"

// The world as one text: members in fixed order, "%.5g" numbers (non-finite values as 0),
// line feeds only where the layout puts them, ending in a line feed. `grid` and each
// collider's `simplified` are not written. Never fails; thread-safe on distinct worlds.
std::string worldToJson(const HomeWorld& world);

// Reads a world text (leading white space and trailing text allowed; the text may be hostile).
// True when it parses and its "format" is "oenv-world": `out` is then replaced by the world
// read (an older walkable mesh with indices becomes a "Walkable area" collider). False when it
// does not parse or is no world, with `out` untouched; false after an allocation failure, with
// `out` reset and partly filled. Never throws.
bool worldFromJson(const std::string& text, HomeWorld& out);

namespace world_detail {

// `s` as a JSON string: quotes and backslashes escaped, bytes below 0x20 dropped, every other
// byte copied. Differs on purpose from the manifest's oenv_detail::quote (control bytes as
// \u00XX there): the world file's own rule drops them.
std::string q(const std::string& s);

// Appends one point object (spawn, seat or hotspot) to `out`.
void point(std::string& out, const WorldPoint& p);

// Reads one point object; members missing or of another JSON type give empty, zero or false.
WorldPoint readPoint(const tinyjson::Value& v);

}  // namespace world_detail
