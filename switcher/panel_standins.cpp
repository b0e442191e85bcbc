/*
 * Gives the panel loop's supervision calls bodies; supervisionStep clears the restart request, the
 * others return.
 */
#include "switcher/panel_standins.h"

void prepareEnvironments() {}

void chooseHostingMode(Supervisor&) {}

void supervisionStep(Supervisor&, Panel& p, std::chrono::steady_clock::time_point) {
    p.restartRequested = false;
}

void stopSupervision(Supervisor&) {}

void startThumbnails() {}
