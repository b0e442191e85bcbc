// The packer's "settings" command: a world's own settings, shown or replaced. A package keeps
// them in its manifest; any other world in the side file named by its path + ".settings.json".
#pragma once

#include <string>

#include "core/world_settings.h"

namespace oenvtool {

// Stores `record` as the world's own settings. A package (isOenvPath) gets a new manifest
// through oenvRewriteManifest (every other member unchanged); another world's side file is
// replaced through a ".part" file and one rename, or removed when `record` is empty. False
// with `error` set ("not a Orvel environment (.oenv): P", "can't write S[: reason]", or the
// package writer's message); a failed write leaves no ".part" and the old file as it was.
// `world` is a user's path; it is never opened for writing except as described.
bool setWorldSettings(const std::string& world, const WorldSettings& record, std::string& error);

// "settings WORLD": prints the stored settings' JSON line ("{}" when none); returns 0.
int showSettings(const std::string& world);

// "settings WORLD JSON|--clear": replaces the whole record with `argument`'s keys (absent
// keys unset) or clears it, then prints "WORLD: description". Returns 0, 1 when storing
// failed, 2 when `argument` is not settings JSON (nothing changed). `argument` is hostile.
int setSettings(const std::string& world, const std::string& argument);

}  // namespace oenvtool
