// Bundles dropped into the environments folder become packages beside them, and every
// package is extracted into the shared package cache ahead of need, on one low-priority
// worker thread of the panel process (and the bundle job as a command of its own).
#pragma once

#include <functional>

// Unpacks every bundle (".obundle" or ".OBUNDLE") of the environments folder that has not
// failed before with the same name, size and time; a bundle that unpacked is deleted. Logs
// each outcome. Bundles are outside input. Not for two threads at once.
void unpackBundles();

// Asks for one more background pass (bundles, then every package into the cache) and starts
// the worker thread when none runs. Returns at once; any thread may call it.
void prepareEnvironments();

namespace bundles_detail {

// Test seam: called at the start of each worker pass, on the worker thread (empty: nothing).
void setPassHook(std::function<void()> hook);
// Passes the workers of this process have run.
int passCount();
// Whether a worker thread exists.
bool workerBusy();

}  // namespace bundles_detail
