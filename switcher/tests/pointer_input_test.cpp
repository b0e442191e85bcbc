// Pointer, drag, fling and scroll handling on a panel state with a fixed hit list, panel time
// and frame steps.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "switcher/pointer_input.h"
#include "testing/env_guard.h"

namespace {

using namespace pointer;

constexpr float kTall = 2000;                    // content height of every tab: largest offset 1312
// Both hit entries carry this id, so a click shows up as one flag and nothing else in the panel
// has to be set up.
constexpr int32_t kButton = panel::kHomeButton;  // a click on it only sets restartRequested

// Takes canvas coordinates, counted from the top, so tests can use the same numbers as the hit
// list: canvas y 50 is sent as 750.
vr::Event at(uint32_t type, float x, float canvasY, uint32_t button = kLeftButton) {
    vr::Event e{};
    e.type = type;
    e.mouseX = x;
    e.mouseY = 800 - canvasY;  // SteamVR counts y from the bottom
    e.button = button;
    return e;
}

vr::Event scrolled(uint32_t type, float dy) {
    vr::Event e{};
    e.type = type;
    e.scrollDy = dy;
    e.viewportScale = 1;
    return e;
}

// Each test gets a fresh panel whose hit list is written by hand, so nothing is rendered. There
// are two clocks: `steady` goes in with pointer events and times the flicks, while p.now is panel
// time and advances in run(). A test that needs time to pass between pointer events must move
// `steady` itself.
struct Input : ::testing::Test {
    Panel p;
    ScrollSettings s;
    double steady = 100;
    void SetUp() override {
        p.now = 50;
        for (Panel::Scroll& sc : p.scroll) sc.content = kTall;
        p.hot = {{1000, 20, 1200, 90, kButton},   // in the header band
                 {100, 300, 400, 500, kButton}};  // in the content area
    }
    // Passes on the handler's answer, which tells whether the event calls for a redraw.
    bool send(const vr::Event& e) { return handlePointerEvent(p, s, e, steady); }
    // Frame steps of dt until `seconds` have passed, panel time following.
    void run(double seconds, float dt = 1.0f / 90) {
        // Panel time moves before the step, so scrollStep sees the time of the frame it works out.
        for (double t = 0; t < seconds; t += dt) {
            p.now += dt;
            scrollStep(p, dt);
        }
    }
    Panel::Scroll& sc() { return p.scroll[size_t(p.tab)]; }
};

// A click needs press and release on the same entry. The second case moves 400 px sideways, which
// is not a drag but ends off the entry.
TEST_F(Input, PressAndReleaseClicksOnlyTheSameEntry) {
    const struct {
        float pressY, releaseX, releaseY;
        bool clicks;
    } cases[] = {
        {400, 200, 405, true},   // small wobble in the content area
        {400, 600, 400, false},  // released beside the entry
        {50, 1100, 50, true},    // header
        {50, 1100, 700, false},  // header press, long move, release elsewhere
    };
    for (const auto& c : cases) {
        // The flag stays set once a click has happened, so it has to be cleared for each case.
        p.restartRequested = false;
        const float x = c.pressY < panel::kHeader ? 1100.0f : 200.0f;
        EXPECT_TRUE(send(at(kMouseDown, x, c.pressY)));
        send(at(kMouseMove, c.releaseX, c.releaseY));
        EXPECT_TRUE(send(at(kMouseUp, c.releaseX, c.releaseY)));
        EXPECT_EQ(p.restartRequested, c.clicks) << c.pressY << " " << c.releaseY;
        EXPECT_FALSE(p.dragging);
    }
}

// A press in the header must not scroll, however far the pointer goes, and the click stays
// possible: coming back to the pressed entry before release still counts.
TEST_F(Input, HeaderPressNeverDrags) {
    send(at(kMouseDown, 1100, 50));
    for (float y = 60; y <= 700; y += 40) send(at(kMouseMove, 1100, y));
    EXPECT_FALSE(p.dragging);
    EXPECT_EQ(sc().shown, 0);
    send(at(kMouseMove, 1100, 50));
    send(at(kMouseUp, 1100, 50));
    EXPECT_TRUE(p.restartRequested) << "released on the pressed entry";
}

// Exactly 10 px either way is still a click; more than that is a drag. Once a drag has begun,
// returning to the start does not turn it back into a click.
TEST_F(Input, DragStartsBeyondTenPixelsAndNeverClicks) {
    const struct {
        float move;
        bool drags;
    } cases[] = {{10, false}, {-10, false}, {10.5f, true}, {-10.5f, true}};
    for (const auto& c : cases) {
        p.restartRequested = false;
        send(at(kMouseDown, 200, 400));
        send(at(kMouseMove, 200, 400 + c.move));
        EXPECT_EQ(p.dragging, c.drags) << c.move;
        send(at(kMouseMove, 200, 400));  // back onto the pressed entry
        send(at(kMouseUp, 200, 400));
        EXPECT_EQ(p.restartRequested, !c.drags) << c.move;
    }
}

TEST_F(Input, RubberBandBeyondTheTopEasesBack) {
    send(at(kMouseDown, 200, 300));
    send(at(kMouseMove, 200, 311));  // the drag starts here
    send(at(kMouseMove, 200, 411));  // 100 px down: past the top
    // Distance counts from where the drag began, not from the press: 411 - 311 = 100 px past the
    // top, shown at 0.35 of that.
    EXPECT_FLOAT_EQ(sc().shown, -35);
    steady += 0.5;  // held still: no fling
    send(at(kMouseUp, 200, 411));
    EXPECT_EQ(sc().velocity, 0);
    // After the release the offset eases back and must land on 0 exactly, not merely close to it.
    run(0.5);
    EXPECT_EQ(sc().shown, 0);

    // And beyond the end: 1312 + (o - 1312) * 0.35.
    sc().shown = sc().target = 1300;
    send(at(kMouseDown, 200, 600));
    send(at(kMouseMove, 200, 589));
    send(at(kMouseMove, 200, 489));  // up 100: o = 1400
    // 100 px from offset 1300 asks for 1400, which is 88 beyond the end, so 1312 + 30.8 = 1342.8
    // is shown.
    EXPECT_NEAR(sc().shown, 1312 + 88 * 0.35f, 1e-3);
}

TEST_F(Input, FlickFlingsCappedAndDecays) {
    send(at(kMouseDown, 200, 700));
    send(at(kMouseMove, 200, 680));
    for (int i = 1; i <= 5; ++i) {
        steady += 0.01;
        send(at(kMouseMove, 200, 680 - 40.0f * i));
    }
    // No time passes between the last move and the release, so the flick counts as still in
    // motion.
    send(at(kMouseUp, 200, 480));
    EXPECT_NEAR(sc().velocity, 220 / 0.05, 1) << "from the press at 700 to 480 in 0.05 s";

    // A faster flick is capped at flingMax.
    p.flingMax = 1500;
    sc().shown = sc().target = 0;
    send(at(kMouseDown, 200, 700));
    send(at(kMouseMove, 200, 680));
    steady += 0.02;
    send(at(kMouseMove, 200, 580));
    send(at(kMouseUp, 200, 580));
    EXPECT_FLOAT_EQ(sc().velocity, 1500);

    // One second of frames decays it by e^-2.2.
    run(1.0, 0.01f);
    // 1500 * e^-2.2 is about 166. The margin of 5 allows for decay in steps of 0.01 s.
    EXPECT_NEAR(sc().velocity, 1500 * std::exp(-2.2), 5);
    // A fling carries the target along with the shown offset; if they parted, easing would pull
    // against the fling.
    EXPECT_EQ(sc().shown, sc().target);
    // It stops once below 20 pixels a second, short of the end.
    run(3.0, 0.01f);
    EXPECT_EQ(sc().velocity, 0);
    EXPECT_GT(sc().shown, 0);
    EXPECT_LT(sc().shown, kTall - panel::kView);
}

// The pause before release decides: 0.05 s still flings and 0.11 s does not, so the limit lies
// between them.
TEST_F(Input, NoFlingAfterHoldingStill) {
    const struct {
        double hold;
        bool flings;
    } cases[] = {{0.0, true}, {0.05, true}, {0.11, false}, {1.0, false}};
    for (const auto& c : cases) {
        // Clears the fling and offset left by the case before; the content height goes with them
        // and must be set again.
        sc() = Panel::Scroll{};
        sc().content = kTall;
        send(at(kMouseDown, 200, 700));
        send(at(kMouseMove, 200, 680));
        steady += 0.02;
        send(at(kMouseMove, 200, 600));
        steady += c.hold;
        send(at(kMouseUp, 200, 600));
        EXPECT_EQ(sc().velocity != 0, c.flings) << c.hold;
    }
}

// The press catches the list where it is: the speed is dropped and the target stays at 500, so
// nothing moves on under the finger.
TEST_F(Input, PressStopsARunningFling) {
    sc().shown = sc().target = 500;
    sc().velocity = 3000;
    send(at(kMouseDown, 200, 400));
    EXPECT_EQ(sc().velocity, 0);
    EXPECT_EQ(sc().target, 500);
}

// A notch moves the target by 162 px, and a smooth event by 200 px per unit, at most 300; a
// negative dy scrolls down. So 0.5 from 500 gives 400, and -5 from 0 gives 300. Targets stay
// within 0 to 1312. A notch soon after a smooth scroll is dropped: 0.4 s is too soon, 0.6 s is
// not.
TEST_F(Input, ScrollEvents) {
    const struct {
        uint32_t type;
        float dy;
        double sinceSmooth;  // panel time since the last smooth scroll
        float start, target;
    } cases[] = {
        {kDiscreteScroll, -1, 10, 0, 162},
        {kDiscreteScroll, 1, 10, 500, 338},
        {kDiscreteScroll, -1, 0.4, 0, 0},  // a device sending both kinds
        {kDiscreteScroll, -1, 0.6, 0, 162},
        {kDiscreteScroll, -1, 10, 1250, 1312},  // less near the end
        {kSmoothScroll, -5, 10, 0, 300},        // the cap, not 1000
        {kSmoothScroll, 0.5f, 10, 500, 400},
        {kSmoothScroll, 5, 10, 100, 0},
    };
    for (const auto& c : cases) {
        sc().shown = sc().target = c.start;
        // Set for each case, so that the smooth events sent by other cases have no effect on it.
        s.lastSmooth = p.now - c.sinceSmooth;
        send(scrolled(c.type, c.dy));
        EXPECT_FLOAT_EQ(sc().target, c.target) << c.type << " " << c.dy << " " << c.sinceSmooth;
    }
    // The target is reached by easing, not at once.
    sc().shown = sc().target = 0;
    s.lastSmooth = -10;
    send(scrolled(kDiscreteScroll, -1));
    scrollStep(p, 1.0f / 90);
    EXPECT_GT(sc().shown, 0);
    EXPECT_LT(sc().shown, 162);
    run(1.0);
    EXPECT_EQ(sc().shown, 162);
}

// The confirmation goes away when both press and release miss the entries. With either one on an
// entry it stays, so a slip of the pointer does not dismiss it.
TEST_F(Input, ReleaseOnNothingCancelsAConfirmation) {
    const struct {
        float pressX, releaseX;
        bool cancels;
    } cases[] = {{700, 700, true}, {700, 200, false}, {200, 700, false}};
    for (const auto& c : cases) {
        p.confirmKey = "alpha.apk\n";
        send(at(kMouseDown, c.pressX, 400));
        send(at(kMouseUp, c.releaseX, 400));
        EXPECT_EQ(p.confirmKey.empty(), c.cancels) << c.pressX << " " << c.releaseX;
    }
}

// Losing focus ends the drag as a release would, but without a fling, though the 100 px in 0.02 s
// before it would have been fast enough for one.
TEST_F(Input, FocusLeaveMidDragKeepsTheOffsetWithoutFling) {
    sc().shown = sc().target = 400;
    send(at(kMouseDown, 200, 600));
    send(at(kMouseMove, 200, 580));
    steady += 0.02;
    send(at(kMouseMove, 200, 480));
    const float shown = sc().shown;
    EXPECT_TRUE(send(at(kFocusLeave, 0, 0)));
    EXPECT_FALSE(p.dragging || p.pressed || p.inside);
    EXPECT_EQ(p.hover, -1);
    run(1.0);
    EXPECT_EQ(sc().velocity, 0);
    EXPECT_FLOAT_EQ(sc().shown, shown);
    // Mid-drag past the top it springs back within the bounds.
    send(at(kMouseDown, 200, 300));
    send(at(kMouseMove, 200, 320));
    // The offset stands at 500, and 880 px down asks for -380, which is shown as -133.
    send(at(kMouseMove, 200, 1200));
    EXPECT_LT(sc().shown, 0);
    send(at(kFocusLeave, 0, 0));
    run(1.0);
    EXPECT_EQ(sc().shown, 0);
}

// Scrolling goes on in tabs that are not in view. The second tab's 2000 px a second carries it
// about 800 px in this second, while the other two return from -50 to 0.
TEST_F(Input, EveryTabEasesFlingsAndSpringsBack) {
    for (size_t i = 0; i < 3; ++i) {
        p.scroll[i].shown = -50;  // rubber-banded
        p.scroll[i].target = -50;
    }
    p.scroll[1].velocity = 2000;
    p.scroll[1].shown = p.scroll[1].target = 100;
    p.tab = 0;
    run(1.0);
    EXPECT_EQ(p.scroll[0].shown, 0);
    EXPECT_GT(p.scroll[1].shown, 500) << "another tab's fling runs on";
    EXPECT_EQ(p.scroll[2].shown, 0);
}

// The result tells whether another frame is needed. Movement in any tab counts, and so does input
// 1.0 s ago; by 1.3 s it no longer does.
TEST_F(Input, ScrollStepReportsActivity) {
    for (Panel::Scroll& x : p.scroll) x.lastInput = p.now - 5;
    EXPECT_FALSE(scrollStep(p, 0.01f));
    p.scroll[2].lastInput = p.now - 1.0;  // recent input keeps the scroll bar's fade alive
    EXPECT_TRUE(scrollStep(p, 0.01f));
    p.scroll[2].lastInput = p.now - 1.3;
    EXPECT_FALSE(scrollStep(p, 0.01f));
    p.scroll[0].target = 0.2f;
    EXPECT_TRUE(scrollStep(p, 0.01f));
    EXPECT_EQ(p.scroll[0].shown, 0.2f) << "within 0.25 px it lands on the target";
}

// Moving within one entry needs no redraw; entering or leaving it does.
TEST_F(Input, HoverRedrawsOnlyWhenItChanges) {
    EXPECT_TRUE(send(at(kMouseMove, 200, 400)));
    EXPECT_EQ(p.hover, kButton);
    EXPECT_FALSE(send(at(kMouseMove, 210, 410)));
    EXPECT_TRUE(send(at(kMouseMove, 700, 400)));
    EXPECT_EQ(p.hover, -1);
    EXPECT_FALSE(send(at(kMouseDown, 200, 400, 2))) << "only the left button";
    EXPECT_FALSE(p.pressed);
    EXPECT_FALSE(send(at(306, 0, 0))) << "other types are ignored";
}

TEST_F(Input, CardHoverFollowsThePointer) {
    // The hover list must come out with one value for each of these, although the test empties it
    // before every case.
    p.envs.resize(3);
    // The card, its delete button and its cancel button all raise the same card, so the hover does
    // not drop when the pointer moves onto a button. On another tab the same ids raise nothing.
    const struct {
        int32_t tab, hover;
        int card;  // the card whose hover rises; -1 none
    } cases[] = {
        {0, panel::kCardId + 1, 1}, {0, panel::kDeleteId + 2, 2}, {0, panel::kCancelId, 0},
        {0, 89999 + 1, -1},         {1, panel::kCardId + 1, -1},  {0, -1, -1},
    };
    for (const auto& c : cases) {
        p.cardHover.clear();
        p.tab = c.tab;
        p.hover = c.hover;
        bool changed = false;
        // The step stands on the right of |=, so it runs in every round, also after a change was
        // seen. One second is enough for the value to reach exactly 1.
        for (int i = 0; i < 90; ++i) changed |= cardHoverStep(p, 1.0f / 90);
        ASSERT_EQ(p.cardHover.size(), 3u);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(p.cardHover[size_t(i)], i == c.card ? 1.0f : 0.0f) << c.hover << " " << i;
        EXPECT_EQ(changed, c.card >= 0);
        EXPECT_FALSE(cardHoverStep(p, 1.0f / 90)) << "settled";
    }
}

// Unset, empty, infinite, not-a-number and too large values fall back to the default. Text that is
// no number reads as 0, and hexadecimal or a leading space is accepted. Negative values fall back
// as well, except for the decay, which is raised to at least 0.3.
TEST(ScrollVariables, ReadLoggedAndMended) {
    const char* names[] = {"OH_SCROLL_SMOOTH",     "OH_SCROLL_CAP",       "OH_SCROLL_DISCRETE",
                           "OH_SCROLL_FLING_GAIN", "OH_SCROLL_FLING_MAX", "OH_SCROLL_FLING_DECAY"};
    const struct {
        const char* values[6];  // null leaves the variable unset
        float want[6];          // smooth, cap, discrete, gain, max, decay
        const char* log;
    } cases[] = {
        {{},
         {200, 300, 162, 1, 12000, 2.2f},
         "smooth x200 (cap 300 px), discrete 162 px a notch, fling gain 1.00 max 12000 decay 2.20"},
        {{"abc", "", "40.5", "2", "500", "0.1"},
         {0, 300, 40.5f, 2, 500, 0.3f},
         "smooth x0 (cap 300 px), discrete 40 px a notch, fling gain 2.00 max 500 decay 0.30"},
        {{"nan", "-5", "inf", "NAN", "-1", "-3"},
         {200, 300, 162, 1, 12000, 0.3f},
         "smooth x200 (cap 300 px), discrete 162 px a notch, fling gain 1.00 max 12000 decay 0.30"},
        {{"1e40", "1e400", " 7", "0x10", "0", "infinity"},
         {200, 300, 7, 16, 0, 2.2f},
         "smooth x200 (cap 300 px), discrete 7 px a notch, fling gain 16.00 max 0 decay 2.20"},
    };
    for (const auto& c : cases) {
        // Made before any variable is changed and again for each case, so values neither carry
        // over to the next case nor outlast the test.
        testing_support::EnvGuard g0{names[0]}, g1{names[1]}, g2{names[2]}, g3{names[3]},
            g4{names[4]}, g5{names[5]};
        for (int i = 0; i < 6; ++i) {
            // A null entry removes the variable, so a value set in the shell that runs the tests
            // cannot disturb the defaults.
            if (c.values[i])
                setenv(names[i], c.values[i], 1);
            else
                unsetenv(names[i]);
        }
        Panel p;
        ::testing::internal::CaptureStderr();
        // The results go to two places: the three scroll values into the returned settings, the
        // three fling values into the panel.
        const ScrollSettings s = readScrollSettings(p);
        const std::string err = ::testing::internal::GetCapturedStderr();
        const float got[6] = {s.smooth, s.cap, s.discrete, p.flingGain, p.flingMax, p.flingDecay};
        for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(got[i], c.want[i]) << c.log << " " << names[i];
        // The log shows the mended values, not the text that was given. 40.5 prints as 40, since
        // printing without decimals rounds this tie to the even number.
        EXPECT_EQ(err, std::string("[orvel-switcher] scrolling: ") + c.log + "\n");
    }
}

TEST(ScrollLog, FirstTwelveScrollEventsAreLogged) {
    Panel p;
    ScrollSettings s;
    p.now = 20;
    ::testing::internal::CaptureStderr();
    // Two events more than the limit, of both kinds in turn, so the count is shared between them.
    // Panel time stands still, so later notches come right after a smooth event; they are logged
    // all the same.
    for (int i = 0; i < 14; ++i) {
        vr::Event e = scrolled(i % 2 ? kSmoothScroll : kDiscreteScroll, -0.25f);
        e.viewportScale = 0.5f;
        handlePointerEvent(p, s, e, 0);
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    std::string want;
    for (int i = 0; i < 12; ++i)
        want += std::string("[orvel-switcher] scroll ") + (i % 2 ? "smooth" : "discrete") +
                ": dy -0.2500 (viewport 0.500)\n";
    EXPECT_EQ(err, want);
}

}  // namespace
