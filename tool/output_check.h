// The checks pack, convert and upgrade make before they load anything, so that minutes of
// baking are never lost to a result or a side file that cannot be written or read.
#pragma once

#include <string>
#include <vector>

namespace oenvtool {

// True when the result `out` can be written (its working file made beside it and removed) and
// every non-empty path of `sideFiles` opens for reading as a regular file. Else false with
// `error` set to "can't write OUT: reason" or "couldn't add FILE: reason" (the system's text).
// All paths are the user's; nothing but the working file is created. Main thread.
bool outputsReady(const std::string& out, const std::vector<std::string>& sideFiles,
                  std::string& error);

}  // namespace oenvtool
