#include "locomotion/locomotion.h"

#include "locomotion/panel_dock.h"
#include "platform/vr.h"

namespace {
constexpr float kMaxStep = 0.05f;
}

// The manifest and bindings writer is not built yet: no controller input.
bool Locomotion::init(const std::filesystem::path&) { return false; }

void Locomotion::dropAim() {
    aiming = false;
    if (markerHandle && vr::overlay()) vr::overlay()->hide(markerHandle);
}

void Locomotion::rig(float out[16]) const {
    for (int i = 0; i < 16; ++i) out[i] = (i % 5 == 0) ? 1.0f : 0.0f;
}

void Locomotion::setWorld(HomeWorld w) { world = std::move(w); }

void Locomotion::update(float dt, const float*) { (void)(dt > kMaxStep ? kMaxStep : dt); }

void PanelDock::setWorld(const HomeWorld&) {}
void PanelDock::stop() {}
void PanelDock::update(const float*) {}
