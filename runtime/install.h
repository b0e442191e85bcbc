// Making orvel-home SteamVR's environment application (--install) and undoing it
// (--uninstall), through OpenVR as a utility application.
#pragma once

#include <string>

// The application manifest "orvel-home.vrmanifest" for the program at `program`: 16 lines,
// the path as a JSON string (quotes, backslashes and control bytes escaped). Pure.
std::string homeManifest(const std::string& program);

// Installs (`install` true) or uninstalls. Returns 0 on success, 1 on failure, 3 when SteamVR
// is not running. Writes the manifest under homeos::root() (through ".part" and a rename),
// stops running copies of orvel-home; one line on standard error for each step it reports.
int runInstall(bool install);
