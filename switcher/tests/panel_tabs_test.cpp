// The Settings and Debug tabs: which chip shows as selected, dimmed rows, chip sizes and hit
// entries, the blocks' heights and what the Debug tab shows. Pictures go to panel-pictures/.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "switcher/panel.h"
#include "switcher/render_command.h"
#include "switcher/tests/panel_pictures.h"
#include "switcher/tests/switcher_fixture.h"

namespace {

using namespace switcher_test;

using namespace panel_pictures;

// Hit ids of chips are row * 100 + chip, so 2102 is chip 2 of row 21 and the division gives the
// row back. The limit 2200 keeps rows 0 to 21 and leaves out buttons such as those from 9000 up.
std::set<int> rowsWithChips(const Panel& p) {
    std::set<int> rows;
    for (const Panel::Hot& h : p.hot)
        if (h.id < 2200) rows.insert(h.id / 100);
    return rows;
}

// Each case changes a few fields of a default panel and names the chip that must show as selected;
// -1 means that no chip in the row does. Several cases use values between two chips or just past a
// change: volume 0.6 still gives chip 2, while 0.63 gives chip 3.
TEST(PanelTabs, SelectedChip) {
    const struct {
        const char* label;
        void (*set)(Panel&);
        int row, chip;
    } cases[] = {
        {"auto", [](Panel& p) { p.perf.resolution = 1.4f; }, 0, 0},
        {"100%", [](Panel& p) { p.perf.autoResolution = false; }, 0, 2},
        {"1.3 is 140%",
         [](Panel& p) {
             // Automatic resolution has to be off here, because while it is on the row shows chip
             // 0 whatever the number is, as the first case checks with 1.4.
             p.perf.autoResolution = false;
             p.perf.resolution = 1.3f;
         },
         0, 4},
        {"0.89 is 80%",
         [](Panel& p) {
             p.perf.autoResolution = false;
             // 0.89 is 0.09 away from 80% and 0.11 away from 100%, so the nearer chip is 1.
             p.perf.resolution = 0.89f;
         },
         0, 1},
        {"msaa 3", [](Panel& p) { p.perf.msaa = 3; }, 1, 1},
        {"msaa 1", [](Panel& p) { p.perf.msaa = 1; }, 1, 0},
        {"anisotropy 7", [](Panel& p) { p.perf.anisotropy = 7; }, 2, 0},
        {"foveation level", [](Panel& p) { p.perf.foveationLevel = 3; }, 4, 2},
        {"foveation level 0", [](Panel& p) { p.perf.foveationLevel = 0; }, 4, -1},
        {"snap 45", [](Panel& p) { p.perf.snapAngle = 45; }, 8, 1},
        {"snap 44", [](Panel& p) { p.perf.snapAngle = 44; }, 8, 0},
        {"speed 1.69", [](Panel& p) { p.perf.moveSpeed = 1.69f; }, 9, 0},
        {"speed 2.5", [](Panel& p) { p.perf.moveSpeed = 2.5f; }, 9, 2},
        {"teleport 3", [](Panel& p) { p.perf.teleport = 3; }, 6, -1},
        {"markers 0", [](Panel& p) { p.perf.seatMarkers = 0; }, 11, 1},
        {"markers 5", [](Panel& p) { p.perf.seatMarkers = 5; }, 11, 0},
        {"volume 0.6", [](Panel& p) { p.perf.volume = 0.6f; }, 12, 2},
        {"volume 0.63", [](Panel& p) { p.perf.volume = 0.63f; }, 12, 3},
        {"volume 1.5", [](Panel& p) { p.perf.volume = 1.5f; }, 12, -1},
        {"animations 0", [](Panel& p) { p.perf.animations = 0; }, 13, 1},
        {"view 3", [](Panel& p) { p.debug.view = 3; }, 15, 3},
        {"view 5", [](Panel& p) { p.debug.view = 5; }, 15, -1},
        {"sky left out", [](Panel& p) { p.debug.hideSky = 1; }, 19, 1},
        {"frame rate 2", [](Panel& p) { p.perf.frameRate = 2; }, 20, -1},
        {"temp 85", [](Panel& p) { p.perf.tempLimit = 85; }, 21, 2},
        {"temp 70", [](Panel& p) { p.perf.tempLimit = 70; }, 21, 1},
        {"temp 0", [](Panel& p) { p.perf.tempLimit = 0; }, 21, 0},
        {"temp 89", [](Panel& p) { p.perf.tempLimit = 89; }, 21, 3},
        {"no such row", [](Panel&) {}, 22, -1},
    };
    for (const auto& c : cases) {
        Panel p;
        c.set(p);
        EXPECT_EQ(p.selectedChip(c.row), c.chip) << c.label;
    }
}

// Whole sets are compared, so a row dimmed without cause fails as well as one left bright. Row 10
// depends on two settings: with walk 0 it is dimmed for teleport 1 but not for 2 or 0.
TEST(PanelTabs, DimmedRows) {
    const struct {
        int foveation, turn, walk, teleport;
        std::set<int> dimmed;
    } cases[] = {
        {2, 0, 1, 1, {}},      {0, 0, 1, 1, {4, 21}}, {1, 1, 1, 1, {8}},
        {1, 0, 0, 1, {9, 10}}, {1, 0, 0, 2, {9}},     {1, 1, 0, 0, {8, 9}},
    };
    for (const auto& c : cases) {
        Panel p;
        p.perf.foveation = c.foveation;
        p.perf.turn = c.turn;
        p.perf.walk = c.walk;
        p.perf.teleport = c.teleport;
        std::set<int> got;
        for (int r = 0; r < panel::kRowCount; ++r)
            if (p.dimmed(r)) got.insert(r);
        // The four settings print as one run of digits, so 1002 is foveation 1, turn 0, walk 0,
        // teleport 2.
        EXPECT_EQ(got, c.dimmed) << c.foveation << c.turn << c.walk << c.teleport;
    }
}

TEST(PanelTabs, ChipsWithoutTheChipFont) {
    Panel p;  // no fonts: every text is 0 wide
    p.tab = 1;
    p.render();
    const Panel::Hot* h = hotOf(p, 500);
    ASSERT_NE(h, nullptr);
    // A text width of 0 plus 36 is below the minimum, so the chip gets 84.
    EXPECT_FLOAT_EQ(h->x1 - h->x0, 84);
    // Two chips of 84 and 8 of padding make a control 176 wide that ends at 1212. It starts at
    // 1036, and the first chip 4 further in, at 1040.
    EXPECT_FLOAT_EQ(h->x0, 1212 - (8 + 2 * 84) + 4);
    ASSERT_NE(hotOf(p, 501), nullptr);
    EXPECT_FLOAT_EQ(hotOf(p, 501)->x0, h->x1);
    EXPECT_EQ(Panel().infoCard("t", "", {}, 100), 188);
}

TEST(PanelTabs, SettingsTab) {
    NEED_FONTS();
    Scratch s;
    Panel p;
    // Foveation off dims row 21, which the colour check at the end of this test relies on.
    p.perf.foveation = 0;
    renderOffline(p, {"-1", "1"}, 100);
    save(p, "settings-top");
    const std::set<int> top = rowsWithChips(p);
    EXPECT_TRUE(top.count(5) && top.count(6)) << top.size();
    EXPECT_FALSE(top.count(14));
    for (const Panel::Hot& h : p.hot) {
        // Chips must be cut to the scrolled area between 112 and 800, or a row scrolled partly
        // away would take clicks outside it. Ids from 9000 up may lie above 112.
        EXPECT_GE(h.y0, h.id >= 9000 ? 0 : 112) << h.id;
        EXPECT_LE(h.y1, 800) << h.id;
    }
    // Every chip is as wide as its label + 36, at least 84; the selected one is filled.
    const Panel::Hot* instant = hotOf(p, 601);
    ASSERT_NE(instant, nullptr);
    EXPECT_FLOAT_EQ(instant->x1 - instant->x0,
                    std::max(84.0f, p.fonts[panel::kFont22].width("Instant") + 36));
    // 3 pixels in from the left edge is inside the label's side margin, so the sample hits the
    // fill and not a letter.
    EXPECT_EQ(at(p, instant->x0 + 3, (instant->y0 + instant->y1) / 2), panel::kText);
    const float content = p.scroll[1].content;
    EXPECT_GT(content, 1500);

    // At the bottom: the graphics rows, "Keep cool" dimmed with its selected chip.
    p.scroll[1].shown = content - panel::kView;
    p.render();
    save(p, "settings-bottom");
    EXPECT_EQ(p.scroll[1].content, content);
    const std::set<int> bottom = rowsWithChips(p);
    EXPECT_TRUE(bottom.count(14) && bottom.count(21));
    EXPECT_FALSE(bottom.count(5));
    // Looked up after the second render, since rendering replaces the hit entries. A dimmed chip
    // still has one.
    const Panel::Hot* cool = hotOf(p, 2102);
    ASSERT_NE(cool, nullptr);
    EXPECT_EQ(at(p, cool->x0 + 3, (cool->y0 + cool->y1) / 2), 0x3a3b3eu);
}

TEST(PanelTabs, DebugTab) {
    NEED_FONTS();
    Scratch s;
    s.file(s.root / "stats.json",
           R"({"budgetMs":11,"gpuMs":9,"cpuMs":3,"draws":1,"costly":[{"ms":1,"name":"a"}]})");
    s.file(
        s.root / "report.json",
        R"({"name":"Lake","meshes":1,"problems":[{"level":2,"what":"x"},{"level":0,"what":"y"}]})");
    Panel a;
    renderOffline(a, {"-1", "2"}, 100);
    EXPECT_EQ(a.debugInfo.nowLines.size(), 3u);
    // The height without the costliest meshes card, although stats.json already lists a mesh; the
    // later checks measure against it.
    const float plain = a.scroll[2].content;
    // New lines are drawn at the next redraw: two more lines, 60 pixels more.
    a.debugInfo.nowLines.push_back("one more");
    a.debugInfo.nowLines.push_back("and another");
    a.render();
    EXPECT_FLOAT_EQ(a.scroll[2].content, plain + 60);
    a.debugInfo.nowLines.resize(3);
    a.render();
    EXPECT_FLOAT_EQ(a.scroll[2].content, plain);
    // All views off: no hit entry for the second button once it is in view.
    a.scroll[2].shown = plain - panel::kView;
    a.render();
    save(a, "debug-off");
    const Panel::Hot* picture = hotOf(a, panel::kPictureButton);
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(hotOf(a, panel::kViewsOffButton), nullptr);
    const float mid = (picture->y0 + picture->y1) / 2;
    // The second button has no hit entry to give its position, so it is sampled 30 pixels to the
    // right of the first. Its fill is darker than the usable button's.
    EXPECT_EQ(at(a, picture->x1 + 30, mid), 0x1b1c1fu);
    EXPECT_EQ(at(a, picture->x0 + 4, mid), 0x26282cu);

    // GPU cost adds the "Costliest meshes" card of one line: 50 + 30 + 38 + 36 more.
    s.file(s.root / "debug.json", R"({"view":3})");
    // A second panel reads the same stats and report, so the view in debug.json accounts for the
    // difference in height.
    Panel b;
    renderOffline(b, {"9201", "2"}, 100);
    EXPECT_FLOAT_EQ(b.scroll[2].content, plain + 154);
    b.scroll[2].shown = b.scroll[2].content - panel::kView;
    b.render();
    // The hovered button is filled with 0x34363b, lighter than the 0x26282c of the button sampled
    // above, and the change shows after another render.
    b.hover = panel::kViewsOffButton;
    b.render();
    save(b, "debug-gpu-cost");
    const Panel::Hot* off = hotOf(b, panel::kViewsOffButton);
    ASSERT_NE(off, nullptr);
    EXPECT_EQ(at(b, off->x0 + 4, (off->y0 + off->y1) / 2), 0x34363bu);
}

}  // namespace
