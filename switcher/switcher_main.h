// The command line of orvel-switcher: the first argument picks the command (install or
// uninstall the dashboard panel in SteamVR, list, choose or delete an environment, the
// deletion self-test); no argument, or one not listed, runs the panel. Results go to
// standard output, diagnostics to standard error.
#pragma once

#include <string>

// The program's entry: returns its exit status. Reads the environment (data root, the
// simulated SteamVR's configuration) at each call.
int orvelSwitcherMain(int argc, char** argv);

// The panel manifest "orvel-switcher.vrmanifest" for the program at `program`: 14 lines,
// the path written as a JSON string (so backslashes are doubled and quotes escaped).
std::string switcherManifest(const std::string& program);
