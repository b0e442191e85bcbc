// Supervision and ahead-of-time preparation as the panel loop calls them. These bodies do
// the least the loop needs: no runtime is hosted or supervised, nothing is extracted ahead
// of time and no thumbnails are started; the restart request is only cleared.
#pragma once

#include <chrono>

#include "switcher/panel.h"

// The supervision state the panel loop keeps for its lifetime.
struct Supervisor {
    bool systemMode = false;
    bool homeApp = false;
};

// Wakes the ahead-of-time extraction of new packages and bundles; here nothing.
void prepareEnvironments();
// Chooses how the runtime is hosted and sets SteamVR's settings; here nothing.
void chooseHostingMode(Supervisor& s);
// One supervision pass at steady time `now`: clears p.restartRequested; the status stays.
void supervisionStep(Supervisor& s, Panel& p, std::chrono::steady_clock::time_point now);
// Ends supervision when the panel ends; here nothing.
void stopSupervision(Supervisor& s);
// Starts the thumbnail maker when an environment lacks a thumbnail; here nothing.
void startThumbnails();
