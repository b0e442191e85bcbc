// The user's cache base, the one rule every cache of the system builds on.
#pragma once

#include <string>

namespace homeos {

// XDG_CACHE_HOME when it is set, absolute and not empty; else $HOME/.cache when HOME is
// set, absolute and not empty; else a private per-user folder /tmp/orvel-cache-<uid>,
// created with mode 0700 and checked to be a directory owned by this user (not a link).
// Returns "" only when that last folder cannot be made safe. Each cache adds its own
// folder (and its own override variable) to the result. Thread-safe; reads the
// environment on every call.
std::string cacheBase();

}  // namespace homeos
