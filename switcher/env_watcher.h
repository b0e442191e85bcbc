// Notices changes other processes make to the environment library: a cheap text signature of
// the environments folder, its thumbnail folder, pairs.txt and the current key. Panel thread.
#pragma once

#include <string>

#include "switcher/panel.h"

// The signature now: each entry's name and last-write time (environments folder, then its
// thumbnail folder), the text of pairs.txt, a '|' and the current key. Folders that cannot be
// listed add nothing.
std::string environmentsSignature();

// When the signature differs from `signature`: stores it, wakes the ahead-of-time preparation,
// rescans p.envs, sets p.showingKey to the current key and returns true; else false.
bool watchEnvironments(Panel& p, std::string& signature);
