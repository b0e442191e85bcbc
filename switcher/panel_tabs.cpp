// The Settings and Debug tabs: groups of setting rows offering their choices as chips, and
// cards of coloured text lines.
#include <algorithm>
#include <cmath>

#include "switcher/panel.h"

using namespace panel;

namespace {

// Far beyond the canvas's right edge, so as a text's right limit it amounts to none.
constexpr float kNoLimit = 1e9f;
constexpr float kBaselineDrop = 0.36f;
constexpr float kContentTop = kHeader;
constexpr float kBottom = 800;

constexpr uint32_t kCardFill = 0x1b1c1f, kStrip = 0x0c0d0e, kSelectedLabel = 0x111214;
constexpr uint32_t kDimmedSelected = 0x3a3b3e, kChipHover = 0x26282c, kButtonHover = 0x34363b;
constexpr uint32_t kDisabledButton = 0x1b1c1f;

// Group and card layout.
constexpr float kLeft = 40, kRight = 1240, kTitleX = 44, kHelpGap = 16, kHelpDrop = 8;
constexpr float kCardDrop = 50, kRowX = 68, kStripRight = 1212, kChipMin = 84, kChipPad = 36;
// A row is kRowLine per help line plus kRowExtra high: one line gives 26 + 78 = 104, two give 130.
// kRowMin is the floor beneath that.
constexpr float kRowMin = 96, kRowLine = 26, kRowExtra = 78, kNameDrop = 22, kHelpTop = 58;
// The hit area reaches 2 pixels further up and down than the drawn chip. kStripPad is kStripInset
// on both sides.
constexpr float kStripHalf = 26, kChipHalf = 22, kChipHit = 24, kStripInset = 4, kStripPad = 8;
// The text's start (kRowX, 68) plus a gap of 32 before the chips, so help wrapped to the strip's
// left edge minus this ends 32 pixels short of it.
constexpr float kHelpMargin = 32 + 68;
// kEmptyCard is the height of a card without lines and also the padding added to a filled one.
constexpr float kEmptyCard = 38, kLineStep = 30, kLineWidth = 1144, kNoteWidth = 1192;
constexpr float kNoteLine = 26, kGroupGap = 36, kEndGap = 40;
constexpr float kButtonGap = 28, kButtonH = 48, kNoteGap = 90;

}  // namespace

// The index here is the row number used by kHelp, kOptions, selectedChip, dimmed, the lists in
// settingsTab and debugTab, and the chip ids. Inserting or moving a row means changing all of them
// together.
const std::array<const char*, kRowCount> Panel::kRows = {
    "Resolution",
    "Anti-aliasing",
    "Texture filtering",
    "Foveated rendering",
    "Foveation strength",
    "Walking",
    "Teleport",
    "Turning",
    "Snap turn angle",
    "Walking speed",
    "Comfort vignette",
    "Seat markers",
    "Volume",
    "Animations",
    "Behind the Steam menu",
    "View",
    "World layer",
    "See-through surfaces",
    "Cut-out surfaces",
    "Sky",
    "Frame rate",
    "Keep cool",
};

// Same order as kRows. Neighbouring literals without a comma join into one text, so a lost comma
// would merge two entries and shift the rest by one row.
const std::array<const char*, kRowCount> Panel::kHelp = {
    "Auto keeps every frame on time and sharpens whenever the home is light enough.",
    "Smooths jagged edges. 4x looks best; lower is faster.",
    "Keeps floors and walls sharp at an angle. Higher looks better.",
    "Full detail where you look, coarser toward the edges: frees the GPU for more resolution.",
    "How quickly detail falls off away from where you look.",
    "Left stick: walk smoothly in the direction you push it.",
    "Right stick forward, aim, let go. Instant blinks you there; Slide glides.",
    "Right stick left and right.",
    "How far each snap turn goes.",
    "How fast smooth walking moves you.",
    "Darkens the edges of view while the stick moves or turns you. Helps if smooth walking "
    "makes you queasy.",
    "Markers on the seats near you. Hidden, pointing at a seat still finds it.",
    "All of the environment's sound.",
    "Hold still stops the environment's moving parts; animated environments then cost less.",
    "With the menu open the environment is only its backdrop. Half rate leaves the GPU to the "
    "menu and its apps.",
    "Wireframe: every triangle edge. Meshes: each in its own colour. GPU cost: green is cheap, "
    "red is costly. Overdraw: bright where surfaces pile up.",
    "Where you can walk (green), surfaces and colliders, spawns, seats, wall spots and gravity "
    "zones.",
    "Glass, water, glow and fog. Leave them out to see whether they're what's slow.",
    "Leaves, grass and fences. Leave them out to see whether they're what's slow.",
    "The sky around the environment.",
    "Half draws the environment every other frame and turns it with your head in between, as "
    "Meta's home does: each frame gets twice the GPU time.",
    "Above this temperature the edges of view give up a little detail at a time until the "
    "headset cools (where you look stays sharp). A hot headset slows its GPU.",
};

// A choice's position is its chip index, which selectedChip must return for the matching setting;
// reordering choices here changes what gets highlighted.
const std::array<std::vector<const char*>, kRowCount> Panel::kOptions = {{
    {"Auto", "80%", "100%", "120%", "140%"},
    {"Off", "2x", "4x"},
    {"4x", "8x", "16x"},
    {"Off", "Fixed", "Eye tracked"},
    {"Gentle", "Medium", "Strong"},
    {"Off", "Smooth"},
    {"Off", "Instant", "Slide"},
    {"Snap", "Smooth"},
    {"30\xC2\xB0", "45\xC2\xB0", "90\xC2\xB0"},
    {"Slow", "Normal", "Fast"},
    {"Off", "Gentle", "Strong"},
    {"Shown", "Hidden"},
    {"Off", "25%", "50%", "75%", "100%"},
    {"Play", "Hold still"},
    {"Half rate", "Full rate"},
    {"Normal", "Wireframe", "Meshes", "GPU cost", "Overdraw"},
    {"Hidden", "Shown"},
    {"Shown", "Left out"},
    {"Shown", "Left out"},
    {"Shown", "Left out"},
    {"Full", "Half"},
    {"Off", "80\xC2\xB0", "86\xC2\xB0", "90\xC2\xB0"},
}};

// Maps the current settings to the chip to highlight. Numeric settings are sorted into ranges
// rather than compared exactly, so a value between two choices still lights one. Returns -1, no
// highlight, for an unknown row or a value without a chip.
int Panel::selectedChip(int row) const {
    if (row < 0 || row >= kRowCount) return -1;
    const PerfSettings& p = perf;
    int k = -1;
    switch (row) {
        case 0:
            // The limits lie halfway between the offered scales: 1.05 is not below 0.9 but is
            // below 1.1, so it lights "100%". Auto wins whatever resolution holds.
            k = p.autoResolution      ? 0
                : p.resolution < 0.9f ? 1
                : p.resolution < 1.1f ? 2
                : p.resolution < 1.3f ? 3
                                      : 4;
            break;
        case 1: k = p.msaa >= 4 ? 2 : p.msaa > 1 ? 1 : 0; break;
        case 2: k = p.anisotropy >= 16 ? 2 : p.anisotropy > 7 ? 1 : 0; break;
        case 3: k = p.foveation; break;
        // The level counts from 1 while chips count from 0; level 0 becomes -1 and lights nothing.
        case 4: k = p.foveationLevel - 1; break;
        case 5: k = p.walk; break;
        case 6: k = p.teleport; break;
        case 7: k = p.turn; break;
        case 8: k = p.snapAngle >= 90 ? 2 : p.snapAngle > 44 ? 1 : 0; break;
        case 9: k = p.moveSpeed < 1.7f ? 0 : p.moveSpeed < 2.5f ? 1 : 2; break;
        case 10: k = p.vignette; break;
        // Stored the other way round from the chips: 0 is "Hidden", the second chip. The
        // animations row below does the same with "Hold still".
        case 11: k = p.seatMarkers == 0 ? 1 : 0; break;
        // Quarters, rounded to the nearest: 0.6 gives 2.4 and lights "50%". A volume of 1.2 gives
        // 5, which the final check turns into no highlight.
        case 12: k = int(std::lround(p.volume * 4)); break;
        case 13: k = p.animations == 0 ? 1 : 0; break;
        case 14: k = p.menuRate; break;
        case 15: k = debug.view; break;
        case 16: k = debug.world; break;
        case 17: k = debug.hideSeeThrough; break;
        case 18: k = debug.hideCutout; break;
        case 19: k = debug.hideSky; break;
        case 20: k = p.frameRate; break;
        // After the range check this is row 21. Zero or less is "Off"; otherwise the nearest
        // choice is lit, for example 84 lights 86 degrees.
        default: k = p.tempLimit <= 0 ? 0 : p.tempLimit <= 82 ? 1 : p.tempLimit <= 88 ? 2 : 3;
    }
    // The sign is tested first because a negative k turned into size_t would become huge.
    return k >= 0 && size_t(k) < kOptions[size_t(row)].size() ? k : -1;
}

// Tells whether a row is greyed because the settings it depends on are off. This affects colours
// alone: settingsGroup still registers the chips of a dimmed row, so they can be picked.
bool Panel::dimmed(int row) const {
    switch (row) {
        case 4:
        case 21: return perf.foveation == 0;
        case 8: return perf.turn == 1;
        case 9: return perf.walk == 0;
        // Row 10 dims when nothing moves the view gradually: no walking, snap turns, and a
        // teleport other than "Slide".
        case 10: return perf.walk == 0 && perf.turn == 0 && perf.teleport != 2;
        default: return false;
    }
}

// Returns the text broken into lines for one font and width, wrapping each combination once when
// the font is loaded. The key is made from the text's pointer, not its characters, so pass
// literals or other text that stays in place unchanged, as kHelp and note's callers do.
const std::vector<std::string>& Panel::wrapped(int f, const char* text, float width) {
    Font& font = fonts[size_t(f)];
    if (!font.loaded) {
        // Not cached: a font loaded later wraps differently.
        static thread_local std::vector<std::string> lines;
        lines = font.wrap(text, width);
        return lines;
    }
    const auto key = std::make_tuple(f, text, width);
    auto it = wrapCache.find(key);
    if (it == wrapCache.end()) it = wrapCache.emplace(key, font.wrap(text, width)).first;
    return it->second;
}

// Draws wrapped faint text at content height y and returns the height just below its last line, so
// the caller can go on stacking from there.
float Panel::note(const char* text, float y) {
    // Turns content heights into canvas heights: content starts under the header and moves up by
    // the shown offset, so scrolling by 100 draws everything 100 pixels higher. The clamp keeps
    // the index within the three tabs.
    const float shift = kContentTop - scroll[size_t(std::clamp(tab, 0, 2))].shown;
    for (const std::string& line : wrapped(kFont20, text, kNoteWidth)) {
        fonts[kFont20].draw(canvas, kTitleX, y + shift, line, kFaint, kNoLimit, 1);
        y += kNoteLine;
    }
    return y;
}

// Draws a titled card of setting rows and registers their chips in hot. It works in two passes,
// because the card's background has to be painted before the rows, yet its height depends on how
// each row's help wraps. Takes and returns content heights; the result is the card's bottom.
float Panel::settingsGroup(const char* title, const std::string& help, const std::vector<int>& rows,
                           float y) {
    const float shift = kContentTop - scroll[size_t(std::clamp(tab, 0, 2))].shown;
    Font& tf = fonts[kFont30];
    Font& hf = fonts[kFont20];
    Font& cf = fonts[kFont22];
    tf.draw(canvas, kTitleX, y + shift, title, kText, kNoLimit, 1);
    if (!help.empty())
        hf.draw(canvas, kTitleX + tf.width(title) + kHelpGap, y + kHelpDrop + shift, help, kFaint,
                kRight, 1);

    // One row's layout from the first pass: chip widths, the strip's width and left edge, the
    // row's height, and a pointer to help lines that wrapped keeps, not a copy.
    struct Measure {
        std::vector<float> chips;
        float strip = 0, left = 0, height = 0;
        const std::vector<std::string>* help = nullptr;
    };
    std::vector<Measure> m(rows.size());
    float total = 0;
    for (size_t r = 0; r < rows.size(); ++r) {
        const size_t row = size_t(std::clamp(rows[r], 0, kRowCount - 1));
        Measure& e = m[r];
        // Three chips at the minimum of 84 make a strip of 8 + 252 = 260, starting at 1212 - 260 =
        // 952, which leaves 852 pixels for the help.
        e.strip = kStripPad;
        for (const char* o : kOptions[row]) {
            e.chips.push_back(std::max(kChipMin, cf.width(o) + kChipPad));
            e.strip += e.chips.back();
        }
        e.left = kStripRight - e.strip;
        // Needs the strip's left edge from the line above: wider chips leave the help less room
        // and so can make the row taller.
        e.help = &wrapped(kFont20, kHelp[row], e.left - kHelpMargin);
        e.height = std::max(kRowMin, kRowLine * float(e.help->size()) + kRowExtra);
        total += e.height;
    }
    canvas.rect(kLeft, y + kCardDrop + shift, kRight, y + kCardDrop + total + shift, 8, kCardFill,
                1, -1);

    const float centreDrop = kBaselineDrop * cf.size - float(cf.ascent);
    float top = y + kCardDrop;
    for (size_t r = 0; r < rows.size(); ++r) {
        const int row = std::clamp(rows[r], 0, kRowCount - 1);
        const Measure& e = m[r];
        const float t = top + shift, h = e.height;
        // Moves on before the visibility test below, so rows that are skipped still take up their
        // space.
        top += h;
        if (r > 0) canvas.rect(kRowX, t, kStripRight, t + 1, 0, kLine, 1, -1);
        // Rows wholly above the content area or below the canvas are neither drawn nor made
        // clickable.
        if (t > kBottom || t + h < kContentTop) continue;
        const bool dim = dimmed(row);
        const float c = t + h / 2;
        fonts[kFont26].draw(canvas, kRowX, t + kNameDrop, kRows[size_t(row)], dim ? kMuted : kText,
                            e.left - 32, 1);
        for (size_t j = 0; j < e.help->size(); ++j)
            hf.draw(canvas, kRowX, t + kHelpTop + kRowLine * float(j), (*e.help)[j],
                    dim ? kFaint : kMuted, kNoLimit, 1);
        canvas.rect(e.left, c - kStripHalf, e.left + e.strip, c + kStripHalf, 8, kStrip, 1, -1);
        const int selected = selectedChip(row);
        float x = e.left + kStripInset;
        for (size_t k = 0; k < e.chips.size(); ++k) {
            const float w = e.chips[k];
            // Identifies row and choice in one number; ids stay distinct as long as no row offers
            // more than kChipsPerRow choices.
            const int32_t id = row * kChipsPerRow + int32_t(k);
            uint32_t label = kMuted;
            // Tested before hover, so pointing at the selected chip leaves its look unchanged.
            if (int(k) == selected) {
                canvas.rect(x, c - kChipHalf, x + w, c + kChipHalf, 6,
                            dim ? kDimmedSelected : kText, 1, -1);
                label = dim ? kText : kSelectedLabel;
            } else if (id == hover) {
                canvas.rect(x, c - kChipHalf, x + w, c + kChipHalf, 6, kChipHover, 1, -1);
                label = kText;
            }
            const char* o = kOptions[size_t(row)][k];
            cf.draw(canvas, x + (w - cf.width(o)) / 2, c + centreDrop, o, label, kNoLimit, 1);
            // The area is cut to the visible content, so a chip scrolled under the header cannot
            // be hit through it. If nothing remains, top is not above bottom and hitTest cannot
            // match it.
            hot.push_back({x, std::max(kContentTop, c - kChipHit), x + w,
                           std::min(kBottom, c + kChipHit), id});
            x += w;
        }
    }
    return y + kCardDrop + total;
}

// Draws a titled card of coloured lines, wrapping the long ones, and returns the content height of
// its bottom. The title is also the key of the kept wrapping, so two cards sharing a title would
// keep replacing each other's lines.
float Panel::infoCard(const char* title, const char* help,
                      const std::vector<std::pair<uint32_t, std::string>>& lines, float y) {
    const float shift = kContentTop - scroll[size_t(std::clamp(tab, 0, 2))].shown;
    Font& tf = fonts[kFont30];
    Font& lf = fonts[kFont20];
    tf.draw(canvas, kTitleX, y + shift, title, kText, kNoLimit, 1);
    if (*help)
        lf.draw(canvas, kTitleX + tf.width(title) + kHelpGap, y + kHelpDrop + shift, help, kFaint,
                kRight, 1);
    const float top = y + kCardDrop;
    if (lines.empty()) {
        canvas.rect(kLeft, top + shift, kRight, top + kEmptyCard + shift, 8, kCardFill, 1, -1);
        return top + kEmptyCard;
    }
    // The lines change every 2 s at most; the wrapping is kept while they stay.
    auto& [last, pieces] = cardCache[title];
    // Without a loaded font the text is wrapped again each time, since its widths change once the
    // font arrives.
    if (last != lines || !lf.loaded) {
        last = lines;
        pieces.clear();
        for (const auto& [colour, text] : lines)
            for (std::string& piece : lf.wrap(text, kLineWidth)) pieces.emplace_back(colour, piece);
    }
    // Counts wrapped pieces, not the lines passed in: three pieces make a card of 3 * 30 + 38 =
    // 128 pixels.
    const float n = float(pieces.size());
    canvas.rect(kLeft, top + shift, kRight, top + kLineStep * n + kEmptyCard + shift, 8, kCardFill,
                1, -1);
    for (size_t k = 0; k < pieces.size(); ++k)
        lf.draw(canvas, kRowX, top + kNameDrop + kLineStep * float(k) + shift, pieces[k].second,
                pieces[k].first, kStripRight, 1);
    return top + kLineStep * n + kEmptyCard;
}

// Stacks the three groups, each starting where the previous one ended, and records the total
// height. The lists hold row numbers in display order, which need not be ascending.
void Panel::settingsTab() {
    static const std::string kRightAway = "Applies right away";
    float y = settingsGroup("Movement", kRightAway, {5, 6, 7, 8, 9, 10, 11}, 12);
    y = settingsGroup("Environment", kRightAway, {12, 13}, y + kGroupGap);
    static const std::string kGraphics = "Performance and quality";
    // The statistics text, once there is one, takes the place of the fixed caption.
    y = settingsGroup("Graphics", statsText.empty() ? kGraphics : statsText,
                      {0, 20, 1, 2, 3, 4, 21, 14}, y + kGroupGap);
    y = note(
        "Anti-aliasing, texture filtering and turning foveation on or off restart Orvel "
        "Home (a few seconds).",
        y + 20);
    // maxOffset derives the scroll range from this height, so it must include the last thing
    // drawn.
    scroll[1].content = y + kEndGap;
}

// Stacks the debug choices, the information cards, two buttons and a note, then records the height
// for scrolling. The vector of lines is reused, so it is cleared before each later card.
void Panel::debugTab() {
    float y = settingsGroup("Views", "Applies right away; off again when Orvel Home restarts",
                            {15, 16}, 12);
    y = settingsGroup("Leave out", "To find the part of an environment that's slow", {17, 18, 19},
                      y + kGroupGap);
    std::vector<std::pair<uint32_t, std::string>> lines;
    for (const std::string& l : debugInfo.nowLines) lines.emplace_back(kMuted, l);
    if (lines.empty()) lines.emplace_back(kFaint, "Orvel Home hasn't reported yet.");
    y = infoCard("Now", "Every 2 seconds", lines, y + kGroupGap) + kGroupGap;
    // View 3 is the "GPU cost" chip; the card for its measurements appears with that view alone.
    if (debug.view == 3) {
        lines.clear();
        for (const std::string& l : debugInfo.costlyLines) lines.emplace_back(kMuted, l);
        if (lines.empty()) lines.emplace_back(kFaint, "Measuring\xE2\x80\xA6");
        y = infoCard("Costliest meshes", "GPU time each, both eyes", lines, y) + kGroupGap;
    }
    lines.clear();
    const std::string& r = debugInfo.report;
    if (r.empty()) {
        lines.emplace_back(kFaint, "No report yet: it's written when an environment loads.");
    } else {
        // The report's first line is shown bright and the remainder muted. Without a line feed,
        // find gives npos and substr takes the whole text as the first line.
        const size_t feed = r.find('\n');
        lines.emplace_back(kText, r.substr(0, feed));
        if (feed != std::string::npos) lines.emplace_back(kMuted, r.substr(feed + 1));
        if (debugInfo.problems.empty()) lines.emplace_back(kMuted, "Nothing wrong found.");
        for (const DebugInfo::Problem& p : debugInfo.problems) {
            // Levels of 2 and above are shown as broken, 1 as plain text, and anything lower as a
            // note.
            if (p.level >= 2)
                lines.emplace_back(kError, "Broken: " + p.what);
            else if (p.level == 1)
                lines.emplace_back(kText, p.what);
            else
                lines.emplace_back(kMuted, "Note: " + p.what);
        }
    }
    y = infoCard("This environment", "Its report (logs/report.txt on the headset)", lines, y);

    // Unlike y, this is already a canvas height, so the buttons below use it without a further
    // shift.
    const float t = y + kButtonGap + kContentTop - scroll[2].shown;
    Font& bf = fonts[kFont22];
    const float mid = t + kButtonH / 2, labelTop = mid + kBaselineDrop * bf.size - bf.ascent;
    static const char* const kPicture = "Save a Picture";
    static const char* const kOff = "Turn Debug Views Off";
    // The button starts at 40 and its label at 60; 80 plus the label's width leaves 20 pixels on
    // the right too.
    const float r1 = 80 + bf.width(kPicture);
    canvas.rect(kLeft, t, r1, t + kButtonH, 8, hover == kPictureButton ? kButtonHover : kChipHover,
                1, -1);
    bf.draw(canvas, 60, labelTop, kPicture, kText, kNoLimit, 1);
    const float l2 = r1 + 16, r2 = l2 + bf.width(kOff) + 40;
    // Each of these is 0 at its row's first chip, so one departure from the normal view is enough
    // to enable the button.
    const bool enabled =
        debug.view || debug.world || debug.hideSeeThrough || debug.hideCutout || debug.hideSky;
    canvas.rect(l2, t, r2, t + kButtonH, 8,
                !enabled                   ? kDisabledButton
                : hover == kViewsOffButton ? kButtonHover
                                           : kChipHover,
                1, -1);
    bf.draw(canvas, l2 + 20, labelTop, kOff, enabled ? kText : kFaint, kNoLimit, 1);
    // Cut to the visible content like the chips; a button scrolled wholly out of sight registers
    // no area.
    const float h0 = std::max(kContentTop, t), h1 = std::min(kBottom, t + kButtonH);
    if (h0 < h1) {
        hot.push_back({kLeft, h0, r1, h1, kPictureButton});
        // While disabled the button is drawn but not registered, so a press there hits nothing.
        if (enabled) hot.push_back({l2, h0, r2, h1, kViewsOffButton});
    }
    // kNoteGap counts from the last card, not from the buttons: they take 28 + 48 = 76 of the 90,
    // leaving 14 pixels.
    y = note(
        "Pictures go to ~/orvel-home/logs on the headset. GPU cost times every draw, which "
        "makes the GPU a little slower while it's on.",
        y + kNoteGap);
    scroll[2].content = y + kEndGap;
}
