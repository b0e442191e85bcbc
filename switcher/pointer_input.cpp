/*
 * Turns overlay pointer and scroll events into hovering, clicks, drags and flings, and moves the
 * tabs' offsets over time. handlePointerEvent updates the panel's state at once, while scrollStep
 * and cardHoverStep advance the motion by the time passed. A tab's target is where its content
 * should rest and shown is where it is drawn: the wheel moves the target and lets shown follow, a
 * drag sets both. Hit tests use the areas registered in hot when the tabs were drawn, so they
 * reflect the last drawing.
 */
#include "switcher/pointer_input.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/c_number.h"

namespace {

constexpr float kCanvasHeight = 800;
constexpr float kDragThreshold = 10;     // pixels of vertical travel before a press drags
constexpr float kRubber = 0.35f;         // how far the content follows beyond an end
constexpr double kSampleSpan = 0.1;      // seconds of pointer samples kept for the fling
constexpr double kMinFlingSpan = 0.008;  // shorter sample spans give no speed
constexpr float kMinFling = 60;          // slower releases do not fling
constexpr float kStopSpeed = 20;         // a fling below this speed stops
// For this many seconds after a smooth scroll event, notch events are ignored.
constexpr double kDiscreteAfterSmooth = 0.5;
// scrollStep keeps reporting activity for this many seconds after the last scroll input, even when
// nothing moves.
constexpr double kActiveAfterInput = 1.2;
constexpr float kSnap = 0.25f;  // closer than this, the offset jumps to its target
// Per second: at 90 steps a second, each step covers 1 - exp(-32/90), about 30 % of the remaining
// way.
constexpr float kEaseRate = 32;
constexpr float kHoverRate = 20;
constexpr float kHoverSnap = 0.01f;
// A decay of zero or less would let a fling run on or speed up.
constexpr float kMinDecay = 0.3f;
constexpr int32_t kLoggedScrolls = 12;
// Card hover ids: 10000 + card + 20000 * kind, for the kinds below 90000.
constexpr int32_t kCardIds = 10000, kCardIdsEnd = 89999, kIdsPerKind = 20000;

// A set, non-empty variable through strtod (text that is no number gives 0); `fallback`
// otherwise, and also for a value that is not finite.
float variable(const char* name, float fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    double d = 0;
    size_t used = 0;
    if (!strtodC(v, d, used)) d = 0;
    // NaN or infinity would freeze a tab's offset and reach float-to-integer conversions.
    if (!std::isfinite(d) || !std::isfinite(float(d))) return fallback;
    return float(d);
}

// The largest resting offset; 0 when the content fits the view.
float maxOffset(const Panel::Scroll& s) { return std::max(0.0f, s.content - panel::kView); }

// Places the content under the pointer, measured from where the drag began. Beyond an end the
// excess shrinks: starting at offset 50 and pulling down 150 pixels gives -100, shown as -35.
void drag(Panel& p, float y, double steady) {
    Panel::Scroll& s = p.scroll[size_t(p.tab)];
    const float max = maxOffset(s);
    float o = p.pressScroll - (y - p.pressPos.y);
    if (o < 0) o *= kRubber;
    if (o > max) o = max + (o - max) * kRubber;
    s.velocity = 0;
    // Setting both avoids easing lag. The offset may lie outside the range here; scrollStep brings
    // it back after release.
    s.target = s.shown = o;
    s.lastInput = p.now;
    p.samples.push_back({steady, y});
    // Drops old samples, so the fling speed reflects the last moments of the drag, but keeps two
    // to measure between.
    while (p.samples.size() > 2 && p.samples.back().t - p.samples.front().t > kSampleSpan)
        p.samples.erase(p.samples.begin());
    p.hover = -1;
}

// Moves the target alone; scrollStep eases the content there. Stops a running fling.
void wheel(Panel& p, float delta) {
    if (p.dragging) return;
    Panel::Scroll& s = p.scroll[size_t(p.tab)];
    s.velocity = 0;
    s.lastInput = p.now;
    s.target = std::clamp(s.target + delta, 0.0f, maxOffset(s));
}

// Smooth and discrete events share one count, so the log gets 12 lines altogether.
void logScroll(ScrollSettings& s, const char* kind, const vr::Event& e) {
    if (s.logCount >= kLoggedScrolls) return;
    ++s.logCount;
    std::fprintf(stderr, "[orvel-switcher] scroll %s: dy %.4f (viewport %.3f)\n", kind,
                 double(e.scrollDy), double(e.viewportScale));
}

}  // namespace

// Takes scroll tuning from the environment: the wheel values are returned, the fling values go
// straight into the panel. Default-built objects supply the fallbacks.
ScrollSettings readScrollSettings(Panel& p) {
    ScrollSettings s;
    const ScrollSettings defaults;
    s.smooth = variable("OH_SCROLL_SMOOTH", defaults.smooth);
    s.cap = variable("OH_SCROLL_CAP", defaults.cap);
    // A negative cap would make the clamp's bounds cross.
    if (s.cap < 0) s.cap = defaults.cap;
    s.discrete = variable("OH_SCROLL_DISCRETE", defaults.discrete);
    const Panel fresh;
    p.flingGain = variable("OH_SCROLL_FLING_GAIN", fresh.flingGain);
    p.flingMax = variable("OH_SCROLL_FLING_MAX", fresh.flingMax);
    if (p.flingMax < 0) p.flingMax = fresh.flingMax;
    p.flingDecay = std::max(variable("OH_SCROLL_FLING_DECAY", fresh.flingDecay), kMinDecay);
    std::fprintf(stderr,
                 "[orvel-switcher] scrolling: smooth x%.0f (cap %.0f px), discrete %.0f px a "
                 "notch, fling gain %.2f max %.0f decay %.2f\n",
                 double(s.smooth), double(s.cap), double(s.discrete), double(p.flingGain),
                 double(p.flingMax), double(p.flingDecay));
    return s;
}

// Returns the first registered area containing the point, or -1. Right and bottom edges are
// excluded, so a point between two touching chips belongs to one.
int32_t hitTest(const Panel& p, float x, float y) {
    for (const Panel::Hot& h : p.hot)
        if (h.x0 <= x && x < h.x1 && h.y0 <= y && y < h.y1) return h.id;
    return -1;
}

// Applies one event and returns true when the picture may have changed. `steady` times the drag
// samples; p.now times the scroll activity.
bool handlePointerEvent(Panel& p, ScrollSettings& s, const vr::Event& e, double steady) {
    using namespace pointer;
    Panel::Scroll& sc = p.scroll[size_t(p.tab)];
    // Event heights count from the bottom, the canvas from the top.
    const float x = e.mouseX, y = kCanvasHeight - e.mouseY;
    switch (e.type) {
        case kMouseMove: {
            p.inside = true;
            p.pointer = {x, y};
            if (p.dragging) {
                drag(p, y, steady);
                return true;
            }
            // Smaller movements still count as a click. Presses that began in the header do not
            // drag.
            if (p.pressed && std::fabs(y - p.pressPos.y) > kDragThreshold &&
                p.pressPos.y >= panel::kHeader) {
                p.dragging = true;
                // Measuring restarts from here, so the content does not jump by the distance spent
                // reaching the threshold.
                p.pressPos.y = y;
                p.pressId = -1;
                p.pressScroll = sc.shown;
                drag(p, y, steady);
                return true;
            }
            const int32_t h = hitTest(p, x, y);
            if (h == p.hover) return false;
            p.hover = h;
            return true;
        }
        case kMouseDown:
            if (e.button != kLeftButton) return false;
            p.inside = p.pressed = true;
            p.dragging = false;
            p.pointer = p.pressPos = {x, y};
            p.pressId = hitTest(p, x, y);
            p.samples = {{steady, y}};
            // Pressing catches a running fling and holds the content where it is.
            if (sc.velocity != 0) {
                sc.velocity = 0;
                sc.target = std::clamp(sc.shown, 0.0f, maxOffset(sc));
            }
            return true;
        case kMouseUp: {
            if (e.button != kLeftButton) return false;
            const bool wasDragging = p.dragging;
            p.pressed = p.dragging = false;
            if (wasDragging) {
                if (p.samples.size() >= 2) {
                    const Panel::Sample a = p.samples.front(), b = p.samples.back();
                    // Holding the pointer still before letting go leaves the last sample too old,
                    // so nothing is flung.
                    if (b.t - a.t > kMinFlingSpan && steady - b.t < kSampleSpan) {
                        // Negated because moving up raises the offset: from 500 to 440 in 0.1 s is
                        // 600 pixels a second before the gain.
                        const double v = -(double(b.y) - a.y) / (b.t - a.t) * p.flingGain;
                        sc.velocity = float(std::clamp(v, -double(p.flingMax), double(p.flingMax)));
                    }
                }
                if (std::fabs(sc.velocity) < kMinFling) sc.velocity = 0;
                sc.lastInput = p.now;
                p.hover = hitTest(p, x, y);
                return true;
            }
            const int32_t id = hitTest(p, x, y);
            const int32_t old = p.pressId;
            p.pressId = -1;
            // Pressing and releasing on empty ground drops a pending confirmation.
            if (old < 0 && id < 0) p.confirmKey.clear();
            // Sliding off the pressed item before release cancels the click.
            if (id >= 0 && id == old) p.click(id);
            return true;
        }
        // Ends a press or drag without a click or fling.
        case kFocusLeave:
            p.inside = false;
            if (p.dragging) {
                p.dragging = false;
                sc.lastInput = p.now;
            }
            p.hover = -1;
            p.pressed = false;
            p.pressId = -1;
            return true;
        case kSmoothScroll:
            logScroll(s, "smooth", e);
            s.lastSmooth = p.now;
            // A positive scroll amount lowers the offset; the cap bounds what one event can add.
            wheel(p, std::clamp(-e.scrollDy * s.smooth, -s.cap, s.cap));
            return true;
        case kDiscreteScroll:
            logScroll(s, "discrete", e);
            if (p.now - s.lastSmooth < kDiscreteAfterSmooth) return false;
            wheel(p, -e.scrollDy * s.discrete);
            return true;
        default: return false;
    }
}

// Advances flings and easing on all tabs, hidden ones too, and returns true while more steps are
// wanted.
bool scrollStep(Panel& p, float dt) {
    bool any = false;
    for (size_t i = 0; i < p.scroll.size(); ++i) {
        // drag places this tab; clamping here would undo its pull beyond the ends.
        if (p.dragging && int32_t(i) == p.tab) continue;
        Panel::Scroll& s = p.scroll[i];
        const float max = maxOffset(s);
        if (s.velocity != 0) {
            s.target += s.velocity * dt;
            // Exponential decay: 1000 pixels a second at a decay of 2 coasts roughly 490 pixels
            // before reaching kStopSpeed.
            s.velocity *= std::exp(-dt * p.flingDecay);
            if (std::fabs(s.velocity) < kStopSpeed) s.velocity = 0;
            if (s.target < 0 || s.target > max) {
                s.target = std::clamp(s.target, 0.0f, max);
                s.velocity = 0;
            }
            s.shown = s.target;
            any = true;
        } else {
            // Also pulls the target back when the content has become shorter.
            s.target = std::clamp(s.target, 0.0f, max);
        }
        const float d = s.target - s.shown;
        if (std::fabs(d) > kSnap) {
            // The exponential makes the easing independent of the step length: two short steps
            // cover as much as one of double length.
            s.shown += d * (1 - std::exp(-kEaseRate * dt));
            any = true;
        } else if (d != 0) {
            s.shown = s.target;
            any = true;
        }
        if (p.now - s.lastInput < kActiveAfterInput) any = true;
    }
    return any;
}

// Fades each card's highlight towards 1 under the pointer and 0 elsewhere; returns true while one
// changes.
bool cardHoverStep(Panel& p, float dt) {
    p.cardHover.resize(p.envs.size(), 0.0f);
    const bool onCard = p.tab == 0 && p.hover >= kCardIds && p.hover <= kCardIdsEnd;
    // Removes the kind: 30005 gives 20005, then card 5. Without a hovered card, -1 matches no
    // index.
    const int32_t card = onCard ? (p.hover - kCardIds) % kIdsPerKind : -1;
    bool changed = false;
    for (size_t i = 0; i < p.cardHover.size(); ++i) {
        float& h = p.cardHover[i];
        const float goal = int32_t(i) == card ? 1.0f : 0.0f;
        const float d = goal - h;
        if (std::fabs(d) > kHoverSnap) {
            h += d * (1 - std::exp(-kHoverRate * dt));
            changed = true;
        } else if (d != 0) {
            h = goal;
            changed = true;
        }
    }
    return changed;
}
