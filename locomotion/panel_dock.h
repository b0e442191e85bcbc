// The docking of other applications' panels onto a home's wall spots, as the VR session
// calls it. This build has the interface with a body that docks nothing yet.
#pragma once

#include "core/home_world.h"

struct PanelDock {
    // Takes the new home's wall spots and undocks every docked panel.
    void setWorld(const HomeWorld& world);
    // Stops and joins the scan thread (nothing when none runs).
    void stop();
    // Per-frame docking with the rig transform (column-major 4x4).
    void update(const float rig[16]);
};
