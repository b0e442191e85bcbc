// Panel pictures rendered in process: the empty library, a grid of cards with its scroll
// bar and fades, hit order and hover, the runtime button, toasts, the showing ring, the
// spinner, delete confirmations, placeholder letters and card pictures. Each test leaves its
// picture as a PNG in panel-pictures/ of the working folder to be looked at.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <set>

#include "switcher/panel.h"
#include "switcher/render_command.h"
#include "switcher/tests/panel_pictures.h"
#include "switcher/tests/switcher_fixture.h"

namespace {

using namespace switcher_test;
using namespace panel_pictures;

// These three are the flat colours the pixel checks expect where nothing is blended: page
// background, picture area of a card without a picture, and card body. Text is found as pixels
// that differ from one of them, so a change of a colour in the panel must be made here too.
constexpr uint32_t kBg = 0x111214;
constexpr uint32_t kPlaceholder = 0x0c0d0e;
constexpr uint32_t kCardColour = 0x1b1c1f;

// Sets a variable for the scope, restoring it after.
struct EnvGuardSet {
    // Built before the constructor body runs, so it holds the variable as it was before setenv
    // changes it.
    testing_support::EnvGuard guard;
    EnvGuardSet(const char* name, const std::string& value) : guard(name) {
        setenv(name, value.c_str(), 1);
    }
};

// The canvas's integer span blend of `colour` over `old` at alpha.
uint32_t spanBlend(uint32_t old, uint32_t colour, float alpha) {
    // The alpha is cut to a whole number of 256ths, as the expected pixels are compared exactly.
    // 0.05 gives 12, so white over 0x111214 has red (255 * 12 + 17 * 244) >> 8 = 28, and the pixel
    // is 0x1c1d1f. Alpha 1 gives 256 and yields the colour itself; alpha 0 leaves the old pixel.
    const uint32_t a = uint32_t(alpha * 256);
    uint32_t out = 0;
    // Red, green and blue are blended apart at shifts 16, 8 and 0, and the top byte stays zero, so
    // results compare directly with 0xRRGGBB constants.
    for (int s = 16; s >= 0; s -= 8)
        out |= ((((colour >> s) & 255) * a + ((old >> s) & 255) * (256 - a)) >> 8) << s;
    return out;
}

// Builds a library entry without touching the disk. With no files given it becomes a single file
// named after the entry; two files make a pair. The width, height and pixels are left alone, so
// the card shows a placeholder until a test fills them.
Env env(const std::string& name, std::vector<std::string> files = {}) {
    Env e;
    e.name = name;
    e.kind = "Meta home";
    e.files = files.empty() ? std::vector<std::string>{name + ".apk"} : files;
    // The key comes from the file list, not the name; showingKey, switchingKey and confirmKey pick
    // a card by this value.
    e.key = keyOf(e.files);
    return e;
}

// Keeps the order of the hit list, because the order decides which of two overlapping entries gets
// the pointer.
std::vector<int32_t> ids(const Panel& p) {
    std::vector<int32_t> v;
    for (const Panel::Hot& h : p.hot) v.push_back(h.id);
    return v;
}

// Ink columns (pixels other than `plain`) of rows [y0, y1).
std::pair<int, int> inkColumns(const Panel& p, int y0, int y1, uint32_t plain) {
    // These start values survive when no ink is found, so a second value of -1 means the rows are
    // blank. Otherwise both columns are inclusive.
    int lo = 1280, hi = -1;
    for (int y = y0; y < y1; ++y)
        for (int x = 0; x < 1280; ++x)
            if (at(p, x, y) != plain) {
                lo = std::min(lo, x);
                hi = std::max(hi, x);
            }
    return {lo, hi};
}

// With no cards the content height is 0 and the hit list holds just the header's entries. The two
// lines of text are then located by their ink and compared with the widths the fonts report.
TEST(Panel, EmptyLibraryShowsCentredTexts) {
    NEED_FONTS();
    Scratch s;
    Panel p;
    renderOffline(p, {}, 1000);
    save(p, "empty");
    EXPECT_EQ(p.scroll[0].content, 0);
    EXPECT_EQ(ids(p), (std::vector<int32_t>{9000, 9001, 9002, 9100}));
    const struct {
        const char* text;
        int font;
        int top;
    } lines[] = {
        {"No environments yet", panel::kFont30, 361},
        {"Send one from Orvel Studio: Headset > Install on Steam Orvel.", panel::kFont20, 409}};
    for (const auto& l : lines) {
        const float w = p.fonts[size_t(l.font)].width(l.text);
        ASSERT_GT(w, 100) << l.text;
        const auto [lo, hi] = inkColumns(p, l.top, l.top + 40, kBg);
        // Ink lies within the advance box (1280 - w) / 2 .. (1280 + w) / 2, a pixel each side.
        EXPECT_GE(lo, int(std::floor((1280 - w) / 2)) - 1) << l.text;
        EXPECT_LE(hi, int(std::ceil((1280 + w) / 2)) + 1) << l.text;
        // The last ink column is inclusive, hence the + 1: ink in columns 500 to 779 has its
        // centre at 640.
        EXPECT_NEAR((lo + hi + 1) / 2.0, 640, 3) << l.text;
    }
    // Nothing else in the content area.
    EXPECT_EQ(inkColumns(p, 112, 350, kBg).second, -1);
    // Starts inside the 40 rows searched for the second line, so that line's ink must also end
    // above row 440.
    EXPECT_EQ(inkColumns(p, 440, 800, kBg).second, -1);
}

// Seven cards fill three rows of three, three and one. Cards are 300 high and rows 324 apart, so
// the last row ends at 120 + 2 * 324 + 300 = 1068, and the content of 996 measured from the view's
// top at 112 leaves 40 below it. The same library is drawn at rest and then scrolled to its end.
TEST(Panel, SevenCardsScrollBarAndFades) {
    NEED_FONTS();
    Scratch s;
    for (const char* f : {"a1", "b2", "c3", "d4", "e5", "f6", "g7"})
        s.file(s.envs / (std::string(f) + ".apk"));
    Panel p;
    renderOffline(p, {}, 1000);
    save(p, "seven");
    EXPECT_EQ(p.scroll[0].content, 996);
    EXPECT_EQ(ids(p), (std::vector<int32_t>{10000, 10001, 10002, 10003, 10004, 10005, 10006, 9000,
                                            9001, 9002, 9100}));
    // The thumb (461.4 high, at rest: x 1264, alpha 0.25) over the track (alpha 0.05).
    const uint32_t track = spanBlend(kBg, 0xffffff, 0.05f);
    // At rest the thumb runs from 122 to about 583, so row 560 shows thumb over track and row 600
    // the track alone. The two blends must be nested in this order, since each one rounds down.
    EXPECT_EQ(at(p, 1266, 560), spanBlend(track, 0xffffff, 0.25f));
    EXPECT_EQ(at(p, 1266, 600), track);
    // One column left of the resting thumb; the widened bar covers this same column in the second
    // picture.
    EXPECT_EQ(at(p, 1263, 400), kBg);
    // The bottom fade over the last row's picture placeholder; no header line or shadow.
    const float a799 = ((799 + 0.5f - 772) / 28) * 0.9f;
    // The fade grows over the 28 rows 772 to 799 towards alpha 0.9 and is taken at pixel centres,
    // so the last row has 27.5 / 28 * 0.9 = 0.884. Row 771 just above must be untouched.
    EXPECT_EQ(at(p, 100, 799), spanBlend(kPlaceholder, kBg, a799));
    EXPECT_EQ(at(p, 100, 771), kPlaceholder);
    // Row 111 is the last one above the view. The header line is drawn there once the content is
    // scrolled, so at offset 0 it must still be background.
    EXPECT_EQ(at(p, 5, 111), kBg);

    // Scrolled past the end: clamped to 308, the first row's hit entries are cut away, the
    // bar is wide and bright just after the input, the header line and shadow are on.
    Panel q;
    renderOffline(q, {"-1", "0", "5000"}, 1000);
    save(q, "seven-end");
    // The largest offset is the content less the view: 996 - (800 - 112) = 308.
    EXPECT_EQ(q.scroll[0].shown, 308);
    // At 308 the first row's bottom edge is 420 - 308 = 112, exactly the top of the view, so
    // nothing of it is left to hit.
    EXPECT_EQ(ids(q), (std::vector<int32_t>{10003, 10004, 10005, 10006, 9000, 9001, 9002, 9100}));
    const float top = 122 + (668 - 459584.0f / 996);
    // The thumb is 668 * 688 / 996 = 461.4 high and now rests against the end of the track, so its
    // top is at about 328.6. Twenty rows further down keeps the sample clear of its rounded end.
    EXPECT_EQ(at(q, 1263, int(top) + 20),
              spanBlend(spanBlend(kBg, 0xffffff, 0.05f), 0xffffff, 0.55f));
    EXPECT_EQ(at(q, 5, 111), panel::kLine);
    // The shadow starts at 0.35 and falls to nothing over 22 rows; row 112 is taken at its centre,
    // half a row in, which gives about 0.342.
    EXPECT_EQ(at(q, 5, 112), spanBlend(kBg, 0, 0.35f - 0.35f * (0.5f / 22)));
    // At the end of the scroll the last row stops at 1068 - 308 = 760, above the fade. Blending
    // background over background would leave it unchanged anyway, so these rows must be plain. The
    // columns stop at 1260 to leave out the scroll bar.
    for (int y = 772; y < 800; ++y)
        for (int x = 0; x < 1260; ++x) ASSERT_EQ(at(q, x, y), kBg) << x << "," << y;
}

// Four cards make a full row at 120 to 420 and a second row with one card at 444 to 744. A hit
// rectangle is the card moved up by the offset and then cut to the view, 112 to 800: at 100 the
// first card would be 20 to 320 and becomes 112 to 320. At -500 the second row starts at 944,
// below the view, so its card has no entry.
TEST(Panel, CardsCutOrSkippedAtTheView) {
    NEED_FONTS();
    const struct {
        float shown;
        std::vector<int32_t> cards;  // card entries in the hit list
        float firstY0, firstY1;      // the first card entry's rectangle
    } cases[] = {
        {0, {10000, 10001, 10002, 10003}, 120, 420},
        {100, {10000, 10001, 10002, 10003}, 112, 320},
        {307.5f, {10000, 10001, 10002, 10003}, 112, 112.5f},
        {311.5f, {10003}, 132.5f, 432.5f},  // the first row drawn, but its entries empty
        {312, {10003}, 132, 432},
        {-500, {10000, 10001, 10002}, 620, 800},
    };
    for (const auto& k : cases) {
        Panel p;
        p.loadFonts();
        for (const char* n : {"A", "B", "C", "D"}) p.envs.push_back(env(n));
        // Set directly instead of through scroll input, so offsets outside the normal range reach
        // render as they are.
        p.scroll[0].shown = k.shown;
        p.render();
        std::vector<int32_t> cards;
        for (int32_t id : ids(p))
            if (id >= 10000) cards.push_back(id);
        EXPECT_EQ(cards, k.cards) << k.shown;
        const Panel::Hot* h = hotOf(p, k.cards[0]);
        ASSERT_NE(h, nullptr);
        EXPECT_FLOAT_EQ(h->y0, k.firstY0) << k.shown;
        EXPECT_FLOAT_EQ(h->y1, k.firstY1) << k.shown;
        if (k.shown == 100) {
            save(p, "cut-at-112");
            // The header line must cover the full width, and the cut card must not paint over it.
            for (int x = 0; x < 1280; ++x) EXPECT_EQ(at(p, x, 111), panel::kLine);
            EXPECT_EQ(at(p, 200, 105), kBg);  // nothing of the card above the view
        }
    }
}

TEST(Panel, HitOrderAndHover) {
    NEED_FONTS();
    Panel p;
    p.loadFonts();
    for (const char* n : {"A", "B", "C"}) p.envs.push_back(env(n));
    // Gives the middle card full hover by hand, as the hover animation does not run here; its
    // delete button is present because of this value.
    p.cardHover = {0, 1, 0};
    p.render();
    save(p, "hover");
    const std::vector<int32_t> v = ids(p);
    // Gives the size of the list when the id is absent, which is how the missing button of the
    // first card is checked below.
    const auto pos = [&](int32_t id) { return std::find(v.begin(), v.end(), id) - v.begin(); };
    ASSERT_LT(pos(30001), pos(10001));
    EXPECT_EQ(pos(30000), ptrdiff_t(v.size()));  // only the hovered card has a button

    // The first entry in the list that holds the point wins. The left and top edges of a rectangle
    // belong to it and the right and bottom edges do not: the middle card covers x from 448 up to
    // but not including 832. Dragging, or a pointer that has left, gives -1 wherever the pointer
    // was.
    const struct {
        float x, y;
        bool inside, dragging;
        int32_t hover;
    } cases[] = {
        {798, 154, true, false, 30001},  // the delete button wins over its card
        {831.9f, 300, true, false, 10001}, {832, 300, true, false, -1},  // right edge: outside
        {500, 419.9f, true, false, 10001}, {500, 420, true, false, -1},  // bottom edge
        {798, 154, true, true, -1},                                      // dragging
        {798, 154, false, false, -1},                                    // pointer gone
        {40, 55, true, false, 9000},       {1239, 60, true, false, 9100},
    };
    for (const auto& k : cases) {
        p.pointer = {k.x, k.y};
        p.inside = k.inside;
        p.dragging = k.dragging;
        // No case expects this value, so the first render must see a change, even where the new
        // hover is -1.
        p.hover = -7;
        p.render();
        EXPECT_EQ(p.hover, k.hover) << k.x << "," << k.y;
        EXPECT_TRUE(p.wantsRedraw);
        // Nothing has moved since the last render, so the request for another frame must have been
        // withdrawn; otherwise the panel would go on redrawing for ever.
        p.render();
        EXPECT_FALSE(p.wantsRedraw) << "same hover twice";
    }
}

// Runs through the four runtime states. States 0 to 2 show a status text and a button that can be
// hit. In state 3 the button takes the card colour, ignores hover, and has neither a hit entry nor
// a status text beside it.
TEST(Panel, RuntimeButtonByStatus) {
    NEED_FONTS();
    const struct {
        int32_t status;
        bool hovered;
        uint32_t colour;
        bool entry, statusText;
    } cases[] = {
        {0, false, 0x26282c, true, true},  {0, true, 0x34363b, true, true},
        {1, false, 0xe8a050, true, true},  {1, true, 0xf0b26a, true, true},
        {2, false, 0xe8a050, true, true},  {3, false, 0x1b1c1f, false, false},
        {3, true, 0x1b1c1f, false, false},
    };
    for (const auto& k : cases) {
        Scratch s;
        // Must be set before renderOffline, which takes the state to draw from it.
        EnvGuardSet home("OH_RENDER_HOME", std::to_string(k.status));
        Panel p;
        renderOffline(p, {"90000"}, 50);
        if (k.hovered) {
            p.hover = 9100;
            p.render();
        }
        save(p, "home-" + std::to_string(k.status) + (k.hovered ? "-hover" : ""));
        // The button ends at x = 1240 and its label is inset by 20, so this point shows the
        // button's own colour, never a letter.
        EXPECT_EQ(at(p, 1235, 57), k.colour) << k.status;
        EXPECT_EQ(hotOf(p, 9100) != nullptr, k.entry) << k.status;
        const Panel::Hot* tab = hotOf(p, 9002);
        ASSERT_NE(tab, nullptr);
        // The status text lies between the tabs and the button.
        const auto [lo, hi] = inkColumns(p, 40, 75, kBg);
        int left = 1280;
        // Walks right from the last tab along one row to the first pixel that is not background.
        // That is the status text where there is one, and otherwise the button.
        for (int x = int(tab->x1) + 1; x < 1240; ++x)
            if (at(p, x, 57) != kBg) {
                left = x;
                break;
            }
        (void)lo;
        (void)hi;
        // The button is as wide as its label plus 20 on either side and is set against x = 1240,
        // so its left edge moves with the label of each state.
        const float buttonLeft =
            1240 - (p.fonts[panel::kFont22].width(k.status == 3   ? "Restarting\xE2\x80\xA6"
                                                  : k.status == 0 ? "Restart Orvel Home"
                                                  : k.status == 1 ? "Start Orvel Home"
                                                                  : "Turn Orvel Home On") +
                    40);
        if (k.statusText)
            EXPECT_LT(left, int(buttonLeft) - 20) << k.status;
        else
            EXPECT_GE(left, int(buttonLeft)) << k.status;
    }
}

// The toast is solid until its last quarter second and then fades in a straight line: 0.125 s left
// gives 0.125 / 0.25 = 0.5. Past its end it is not drawn at all.
TEST(Panel, ToastFadesOut) {
    NEED_FONTS();
    const struct {
        double left;  // toastUntil - now
        bool error;
        float alpha;
    } cases[] = {{2.5, false, 1}, {0.125, false, 0.5f}, {0.125, true, 0.5f}, {-1, false, 0}};
    for (const auto& k : cases) {
        Panel p;
        p.loadFonts();
        p.now = 500;
        p.toast = "Saved a picture";
        p.toastError = k.error;
        p.toastUntil = p.now + k.left;
        p.render();
        save(p, "toast-" + std::to_string(int(k.left * 1000)) + (k.error ? "-error" : ""));
        const float w = p.fonts[panel::kFont26].width(p.toast);
        // The box is the text's width plus 28 on either side, centred. The sample three pixels
        // inside its left edge is therefore box colour with no letter in it.
        const float left = (1280 - (w + 56)) / 2;
        const uint32_t box = k.error ? panel::kError : panel::kLine;
        // Even a solid toast lets a little of the page through: its alpha is the fade times 0.97.
        EXPECT_EQ(at(p, int(std::ceil(left)) + 3, 740), spanBlend(kBg, box, k.alpha * 0.97f))
            << k.left;
        const auto [lo, hi] = inkColumns(p, 735, 765, kBg);
        if (k.alpha == 0) {
            EXPECT_EQ(hi, -1) << "an expired toast leaves no ink";
        }
    }
}

// Draws the same two cards first with one showing and then with that one being switched to, and
// compares the spinner with a model worked out pixel by pixel.
TEST(Panel, ShowingRingAndSpinner) {
    NEED_FONTS();
    Panel p;
    p.loadFonts();
    Env a = env("Alpha");
    a.width = 16;
    a.height = 9;
    // Every byte is 100, so scaling cannot change the colour and the picture must come out as
    // 0x646464 throughout.
    a.pixels.assign(16 * 9 * 4, 100);
    p.envs = {a, env("Beta")};
    p.showingKey = p.envs[0].key;
    p.now = 77;
    p.render();
    save(p, "showing");
    // The ring lies outside the card, which starts at x = 40: columns 37 and 38 are lit, and
    // column 39 stays background as a gap.
    EXPECT_EQ(at(p, 37, 300), panel::kText);
    EXPECT_EQ(at(p, 38, 300), panel::kText);
    EXPECT_EQ(at(p, 39, 300), kBg);
    EXPECT_EQ(at(p, 448, 300), panel::kLine);  // the resting outline of the other card
    EXPECT_EQ(at(p, 232, 228), 0x646464u);     // the picture, untouched

    // Switching: the picture darkened at 0.55, and the spinner's ring by its phase.
    for (double age : {0.3, 0.75}) {
        p.switchingKey = p.envs[0].key;
        // The spinner's angle follows from the time since the switch began, so moving the start
        // back gives a fixed picture without waiting.
        p.switchSince = p.now - age;
        p.render();
        save(p, "spinner-" + std::to_string(int(age * 100)));
        // The centre of the card's picture, 40 + 384 / 2 and 120 + 216 / 2. The spinner makes one
        // turn a second.
        const double cx = 232, cy = 228, phase = 2 * M_PI * age;
        // 0.55 * 256 is cut to 140, so the picture's 100 becomes (100 * 116) >> 8 = 45.
        const int dark = (100 * (256 - int(0.55f * 256))) >> 8;
        int lit = 0;
        for (int row = int(cy) - 26; row <= int(cy) + 26; ++row)
            for (int col = int(cx) - 26; col <= int(cx) + 26; ++col) {
                const double dx = col + 0.5 - cx, dy = row + 0.5 - cy;
                // How much of the pixel the ring covers: full within 1.5 px of radius 22, falling
                // to nothing at 2.5 px.
                const double c = std::clamp(2.5 - std::fabs(std::hypot(dx, dy) - 22), 0.0, 1.0);
                // The angle by which this pixel trails the head of the spinner, brought into 0 to
                // 2 pi because fmod keeps the sign of a negative value.
                double a = std::fmod(phase - std::atan2(dy, dx), 2 * M_PI);
                if (a < 0) a += 2 * M_PI;
                // Brightness falls from 1 at the head to 0.12 at 4.2 radians behind it and stays
                // there for the rest of the circle. At 2.1 radians it is 0.5 * 0.88 + 0.12 = 0.56.
                const double b = a < 4.2 ? (1 - a / 4.2) * 0.88 + 0.12 : 0.12;
                const double cov = c * b;
                // Coverage close to 0 or 1 is taken as none or full; between them the darkened
                // picture and the ring's 0xec are mixed and rounded.
                const int want = cov <= 0.002   ? dark
                                 : cov >= 0.998 ? 0xec
                                                : int(dark + (0xec - dark) * cov + 0.5);
                const int got = int(at(p, col, row) >> 16);
                ASSERT_LE(std::abs(got - want), 1) << age << ": " << col << "," << row;
                lit += cov > 0.5;
            }
        // Makes sure the model holds a visible arc, so the comparison above is not just between
        // dark pixels.
        EXPECT_GT(lit, 10);
    }
}

// The confirmation replaces the contents of the second card, which spans x 448 to 832 from y =
// 120. The body text depends on whether the entry has one or two files and on whether it is the
// one showing.
TEST(Panel, DeleteConfirmations) {
    NEED_FONTS();
    const std::string longName =
        "A Very Long Environment Name That Needs Several Lines To Fit Anywhere At All";
    const struct {
        std::string name;
        std::vector<std::string> files;
        bool showing;
        std::string body;
    } cases[] = {
        {"Alpha", {}, false, "This removes it from the headset."},
        {"Pair",
         {"foot.apk", "vista.apk"},
         false,
         "Removes both files of the pair from the headset."},
        {"Pair",
         {"foot.apk", "vista.apk"},
         true,
         "Removes both files of the pair from the headset. Another environment will show "
         "instead."},
        {longName,
         {},
         true,
         "This removes it from the headset. Another environment will show "
         "instead."},
    };
    int n = 0;
    for (const auto& k : cases) {
        Panel p;
        p.loadFonts();
        p.envs = {env("Other"), env(k.name, k.files)};
        if (k.showing) p.showingKey = p.envs[1].key;
        p.confirmKey = p.envs[1].key;
        p.now = 10;
        p.confirmSince = 9;
        p.render();
        save(p, "confirm-" + std::to_string(n++));
        const float x0 = 448, x1 = 832, y = 120, tx0 = x0 + 24, tx1 = x1 - 24, m = 640;
        const std::vector<int32_t> v = ids(p);
        const auto pos = [&](int32_t id) { return std::find(v.begin(), v.end(), id) - v.begin(); };
        // Both buttons of the confirmation must come before the card in the hit list, or the card
        // would take their clicks.
        EXPECT_LT(pos(70001), pos(50001));
        EXPECT_LT(pos(50001), pos(10001));
        EXPECT_EQ(at(p, int(m) + 6 + 12, int(y) + 240), panel::kError);
        EXPECT_EQ(at(p, int(tx0) + 12, int(y) + 240), 0x26282cu);
        EXPECT_EQ(at(p, int(x0), int(y) + 150), panel::kError);

        // Text lines: groups of ink rows in the text column, title then body.
        const size_t titleLines = std::min<size_t>(
            p.fonts[panel::kFont26].wrap("Delete " + k.name + "?", tx1 - tx0).size(), 2);
        const size_t bodyLines = p.fonts[panel::kFont20].wrap(k.body, tx1 - tx0).size();
        // The body starts below the title's real number of lines: 190 after one line, 224 after
        // two.
        const int bodyTop = int(y + 30 + 34 * float(titleLines) + 6);
        // Counts text lines as runs of rows with ink, which works because blank rows separate the
        // lines. If `exact` is given, it is set to 0 as soon as a pixel of that colour turns up.
        auto groups = [&](int from, int to, uint32_t* exact) {
            int count = 0;
            bool prev = false;
            for (int r = from; r < to; ++r) {
                bool ink = false;
                for (int x = int(tx0); x < int(tx1); ++x) {
                    const uint32_t c = at(p, x, r);
                    if (c != kCardColour) ink = true;
                    if (exact && c == *exact) *exact = 0;
                }
                count += ink && !prev;
                prev = ink;
            }
            return count;
        };
        EXPECT_EQ(groups(int(y) + 20, bodyTop, nullptr), int(titleLines)) << k.name;
        // Still kText after the count if no body pixel had the title's colour. This catches a
        // title that runs over into the body, which a count of lines alone could miss.
        uint32_t title = panel::kText;
        EXPECT_EQ(groups(bodyTop, int(y) + 222, &title), int(bodyLines)) << k.name;
        EXPECT_EQ(title, panel::kText) << k.name << ": title ink among the body lines";
        if (k.name == longName) {
            EXPECT_EQ(titleLines, 2u);
        }
        EXPECT_GE(bodyLines, k.showing ? 2u : 1u);
    }
}

// A letter of either case gives its capital and a digit stands for itself. An accented letter or
// an empty name gives a question mark, while a leading emoji is passed over for the letter after
// it.
TEST(Panel, PlaceholderLetters) {
    NEED_FONTS();
    const struct {
        const char* name;
        const char* same;  // a name that must draw the same letter
    } cases[] = {{"alpha", "A"}, {"\xC3\xA9lan", "?"},       {"", "?"},
                 {"zeta", "Z"},  {"\xF0\x9F\x98\x80x", "X"}, {"9lives", "9"}};
    // Takes just the picture area, 384 by 216, as the name written below it would make any two
    // cards differ. The file is the same for each name, so the key cannot cause a difference
    // either.
    auto picture = [](const char* name) {
        Panel p;
        p.loadFonts();
        p.envs = {env(name, {"x.apk"})};
        p.render();
        std::vector<uint32_t> v;
        for (int y = 120; y < 336; ++y)
            for (int x = 40; x < 424; ++x) v.push_back(at(p, x, y));
        return v;
    };
    for (const auto& k : cases) {
        const auto got = picture(k.name);
        EXPECT_EQ(got, picture(k.same)) << k.name;
        // Compared with a letter no case uses, so a placeholder drawn without any letter would
        // fail.
        EXPECT_NE(got, picture("W")) << k.name;
    }
}

// The 16:9 card picture as the bilinear rule gives it, in double precision.
std::vector<double> expectedCard(const Env& e) {
    const double W = e.width, H = e.height, ratio = 1.7777778;
    // Starts from a picture that is too tall: the full width is kept and equal bands go from top
    // and bottom. 128 by 128 keeps 72 rows from row 28 on.
    double cw = W, ch = W / ratio, left = 0, top = (H - ch) / 2;
    // Too wide: the full height is kept and the sides are cut. 200 by 40 keeps about 71.1 columns,
    // starting at about 64.4.
    if (W / H > ratio) {
        cw = H * ratio;
        ch = H;
        left = (W - cw) / 2;
        top = 0;
    }
    std::vector<double> out;
    auto p = [&](int x, int y, int b) {
        return double(e.pixels[(size_t(y) * e.width + x) * 4 + b]);
    };
    for (int y = 0; y < 216; ++y)
        for (int x = 0; x < 384; ++x) {
            // Output pixel centres are mapped to source pixel centres, hence + 0.5 before scaling
            // and - 0.5 after. Clamping repeats the edge pixels instead of reading outside the
            // picture.
            const double sx = std::clamp(left + cw * ((x + 0.5) / 384) - 0.5, 0.0, W - 1);
            const double sy = std::clamp(top + ch * ((y + 0.5) / 216) - 0.5, 0.0, H - 1);
            const int x0 = int(sx), y0 = int(sy);
            // On the last column or row there is no further neighbour, so the pixel is its own
            // neighbour.
            const int x1 = std::min(x0 + 1, e.width - 1), y1 = std::min(y0 + 1, e.height - 1);
            const double fx = sx - x0, fy = sy - y0;
            for (int b = 0; b < 4; ++b)
                out.push_back((p(x1, y1, b) * fx + p(x0, y1, b) * (1 - fx)) * fy +
                              (1 - fy) * (p(x1, y0, b) * fx + p(x0, y0, b) * (1 - fx)));
        }
    return out;
}

// Checks the scaling twice: buildCardPicture against the reference sums above, then the rendered
// panel against the picture it built, both at rest and while held down.
TEST(Panel, CardPicturesCropScaleAndDarkenWhenHeld) {
    NEED_FONTS();
    std::vector<Env> thumbs;
    const fs::path board =
        testing_support::sharedDir() / "testdata/ufbx/data/textures/checkerboard_diffuse.png";
    if (fs::exists(board)) {
        Env e = env("Board");
        ASSERT_TRUE(decodeThumb(testing_support::readFile(board), e.pixels, e.width, e.height));
        ASSERT_EQ(e.width, 128);
        thumbs.push_back(e);
    } else {
        std::fprintf(stderr, "skipping the checkerboard: %s is absent\n", board.c_str());
    }
    // 16:9 (no crop) and a wide panorama (bands left and right go), with varied bytes.
    for (auto [w, h] : {std::pair{64, 36}, std::pair{200, 40}}) {
        Env e = env("Made");
        e.width = w;
        e.height = h;
        // Gives smooth ramps in the first two channels and a product in the third, so swapped
        // channels or axes show up. In the wide picture x * 4 passes 255 and wraps, which adds
        // hard edges.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int b : {x * 4, y * 6, (x * y) & 255, 255}) e.pixels.push_back(uint8_t(b));
        thumbs.push_back(e);
    }
    for (Env& e : thumbs) {
        // Worked on as a copy, so `e` goes into the panel below without a card picture.
        Env built = e;
        buildCardPicture(built);
        ASSERT_EQ(built.card.size(), size_t(384 * 216 * 4));
        const std::vector<double> want = expectedCard(e);
        // Off by one is allowed, as the reference is in double precision and the code under test
        // need not round alike.
        for (size_t i = 0; i < want.size(); ++i)
            ASSERT_LE(std::fabs(built.card[i] - std::trunc(want[i] + 0.5)), 1)
                << e.width << "x" << e.height << " byte " << i;
        if (e.width == 128) {
            // The square board loses 28 rows top and bottom: the first output row samples
            // source row 27.67, the last 99.33.
            EXPECT_NEAR(28 + 72 * (0.5 / 216) - 0.5, 27.67, 0.01);
        }

        for (bool held : {false, true}) {
            Panel p;
            p.loadFonts();
            p.envs = {e};
            p.pressed = held;
            p.pressId = held ? 10000 : -1;
            p.render();
            save(p, "picture-" + std::to_string(e.width) + (held ? "-held" : ""));
            // The entry went in with the thumbnail alone, so render must have built the card
            // picture itself.
            EXPECT_EQ(p.envs[0].cardWidth, 384);
            // Samples near the edges as well as inside, but clear of the rounded top corners.
            for (int j : {9, 100, 214})
                for (int k : {1, 77, 382}) {
                    const uint8_t* c = &built.card[(size_t(j) * 384 + size_t(k)) * 4];
                    // A held card is darkened to 217 / 256, about 0.85, so a byte of 255 becomes
                    // 216. At rest 256 leaves the bytes as they are.
                    const uint32_t s = held ? 217 : 256;
                    const uint32_t wantPx =
                        ((c[0] * s) >> 8) << 16 | ((c[1] * s) >> 8) << 8 | ((c[2] * s) >> 8);
                    EXPECT_EQ(at(p, 40 + k, 120 + j), wantPx) << held << " " << k << "," << j;
                }
            // The rounded top corner leaves the card colour at the very corner.
            EXPECT_EQ(at(p, 40, 120), 0x111214u);
        }
    }
}

}  // namespace
