// The panel's pointer and scroll input: SteamVR's mouse, focus and scroll events on the
// dashboard overlay become the hover, clicks, drags with a rubber band and a fling, and
// per-tab scroll offsets that ease towards their targets. Panel thread only.
#pragma once

#include <cstdint>

#include "platform/vr.h"
#include "switcher/panel.h"

namespace pointer {
// Overlay event types.
inline constexpr uint32_t kMouseMove = 300;
inline constexpr uint32_t kMouseDown = 301;
inline constexpr uint32_t kMouseUp = 302;
inline constexpr uint32_t kFocusLeave = 304;
inline constexpr uint32_t kDiscreteScroll = 305;
inline constexpr uint32_t kSmoothScroll = 309;
inline constexpr uint32_t kLeftButton = 1;
}  // namespace pointer

// The loop's own scroll settings and state; the fling values live in the panel.
struct ScrollSettings {
    float smooth = 200;    // pixels per unit of a smooth scroll's delta
    float cap = 300;       // largest move of one smooth scroll event
    float discrete = 162;  // pixels per notch
    double lastSmooth = -10;
    int32_t logCount = 0;  // scroll events logged so far
};

// Reads the OH_SCROLL_* variables (a set, non-empty one through strtod, so "abc" gives 0),
// stores the fling values in `p` and logs the six values. A value that is NaN or infinite,
// a negative cap or fling maximum, takes its default; a decay below 0.3 becomes 0.3.
ScrollSettings readScrollSettings(Panel& p);

// The id of the first entry of p.hot holding canvas point (x, y); -1 when none.
int32_t hitTest(const Panel& p, float x, float y);

// Applies one overlay event at panel time p.now; `steady` is the current steady-clock time in
// seconds (for the fling samples). May call Panel::click. True when the panel must be redrawn.
// Other event types are ignored (false).
bool handlePointerEvent(Panel& p, ScrollSettings& s, const vr::Event& e, double steady);

// Advances every tab's scroll offset by dt seconds (at most 0.1): flings, springs and easing.
// True when a tab moved or had input within the last 1.2 s.
bool scrollStep(Panel& p, float dt);

// Advances the cards' hover amounts towards the card under the pointer; true when one changed.
bool cardHoverStep(Panel& p, float dt);
