// The environment that orvel-home shows: the data root's `current` file, the names of one
// library entry's files, one a line, each ended by a line feed. Replaced through a working
// file of this writer's own and one rename, so the runtime never reads a half-written
// choice. All functions run on the calling thread and hold no state.
#pragma once

#include <filesystem>
#include <string>

#include "switcher/env_library.h"

// The whole file unchanged; "" when it is missing or unreadable. Never fails.
std::string readText(const std::filesystem::path& path);

// The key of the chosen environment: the non-empty lines of `current`, each followed by a
// line feed (bytes kept as read, carriage returns too); "" when none is chosen.
std::string currentKey();

// Makes `env` the chosen environment: writes its files, one a line, to a working file beside
// `current` and renames it over `current`. True on success, logging "[orvel-switcher]
// switched to NAME"; false (no message) when the write or the rename fails, and `current`
// is then as it was.
bool setCurrent(const Env& env);

// Replaces `current` with `text` the same way; false when that fails. No message.
bool writeCurrent(const std::string& text);
