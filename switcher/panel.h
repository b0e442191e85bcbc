// The dashboard panel's single state record and its immediate-mode drawing: every render
// clears the canvas, draws the whole panel from this state (header with tabs and the runtime
// button, the current tab's content, fades, scroll bar, toast) and rebuilds the hit list of
// rectangles with integer ids. Used from the panel's thread only.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "core/debug_settings.h"
#include "core/perf_settings.h"
#include "switcher/canvas.h"
#include "switcher/debug_info.h"
#include "switcher/env_library.h"
#include "switcher/font.h"

namespace panel {
// Layout of the panel.
inline constexpr float kHeader = 112;  // the header band is y < kHeader
inline constexpr float kView = 688;    // the content view's height below it
// The fonts of Panel::fonts, by index.
enum FontIndex { kFont44, kFont30, kFont26, kFont22, kFont20, kFont17, kFont96, kFontCount };
// The runtime states that homeStatus holds.
enum HomeStatus { kRunning, kNotRunning, kOff, kRestarting };
// Hit ids.
inline constexpr int32_t kTabId = 9000;  // + tab index
inline constexpr int32_t kHomeButton = 9100;
inline constexpr int32_t kCardId = 10000;         // + card index
inline constexpr int32_t kDeleteId = 30000;       // + card index
inline constexpr int32_t kConfirmId = 50000;      // + card index: "Delete" in the confirmation
inline constexpr int32_t kCancelId = 70000;       // + card index
inline constexpr int32_t kChipsPerRow = 100;      // chip id = row * kChipsPerRow + option
inline constexpr int32_t kPictureButton = 9200;   // "Save a Picture"
inline constexpr int32_t kViewsOffButton = 9201;  // "Turn Debug Views Off"
inline constexpr int kRowCount = 22;
// Rows of the Debug tab; every other row edits the settings.
inline constexpr int kFirstDebugRow = 15, kLastDebugRow = 19;
// Palette.
inline constexpr uint32_t kBackground = 0x111214;
inline constexpr uint32_t kText = 0xeceae6;
inline constexpr uint32_t kMuted = 0x9c9a95;
inline constexpr uint32_t kError = 0xd9534f;
inline constexpr uint32_t kFaint = 0x6c6a66;
inline constexpr uint32_t kLine = 0x2c2e33;
}  // namespace panel

struct Panel {
    struct Hot {
        float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        int32_t id = 0;
    };
    struct Point {
        float x = 0, y = 0;
    };
    struct Sample {
        double t = 0;
        float y = 0;
    };
    struct Scroll {
        float shown = 0, target = 0, velocity = 0, content = 0;
        double lastInput = -10;
    };

    Canvas canvas;
    std::array<Font, panel::kFontCount> fonts;
    std::vector<Env> envs;
    std::string showingKey;
    std::string toast;
    bool toastError = false;
    double toastUntil = 0;
    int32_t tab = 0;
    PerfSettings perf;
    std::string statsText;
    DebugSettings debug;
    DebugInfo debugInfo;
    int32_t homeStatus = panel::kRunning;
    bool restartRequested = false;
    std::vector<Hot> hot;
    int32_t hover = -1;
    Point pointer{-1, -1};
    bool inside = false, pressed = false, dragging = false;
    Point pressPos;
    float pressScroll = 0;
    int32_t pressId = -1;
    std::vector<Sample> samples;
    float flingGain = 1.0f, flingMax = 12000.0f, flingDecay = 2.2f;
    std::array<Scroll, 3> scroll;
    std::vector<float> cardHover;
    std::string confirmKey;
    double confirmSince = 0;
    std::string switchingKey;
    double switchSince = 0, switchUntil = 0;
    double now = 0;
    bool wantsRedraw = false;

    // Draws the whole panel, rebuilds `hot` and updates `hover` and `wantsRedraw`.
    void render();
    // The runtime status row and button at the right of the header.
    void homeControl();
    // Loads the seven fonts from the system's font files; results are not checked.
    void loadFonts();
    // Draws card i with its hit entries; nothing for a card wholly outside the view.
    void card(size_t i);

    // The setting rows: names, help texts and the labels of their chips.
    static const std::array<const char*, panel::kRowCount> kRows;
    static const std::array<const char*, panel::kRowCount> kHelp;
    static const std::array<std::vector<const char*>, panel::kRowCount> kOptions;
    // The chip of `row` shown as selected for `perf` and `debug`; -1 when the value matches
    // no chip. Rows outside 0..21 give -1.
    int selectedChip(int row) const;
    // Whether `row` is shown as not in effect (still clickable).
    bool dimmed(int row) const;
    // Draws a titled group of setting rows at content y; returns the content y below it.
    // Rows wholly outside the view are not drawn and add no hit entries.
    float settingsGroup(const char* title, const std::string& help, const std::vector<int>& rows,
                        float y);
    // Draws a titled card of coloured lines at content y; returns the content y below it.
    float infoCard(const char* title, const char* help,
                   const std::vector<std::pair<uint32_t, std::string>>& lines, float y);

    // Acts on the hit id of a click: tabs, switching and deleting environments, the restart
    // request, settings chips, debug views and pictures. Each outcome is shown as a toast;
    // a setting or view whose file could not be written springs back.
    void click(int32_t id);
    // Sets the member of `perf` or `debug` that chip `option` of `row` stands for, then clamps
    // `perf`. Any option value is accepted (the chip table maps it).
    void choose(int row, int option);
    // Writes `debug` to debug.json; on failure puts `previous` back with the red toast, on
    // success shows `message`. True when written.
    bool saveDebug(const DebugSettings& previous, const std::string& message);

private:
    void environmentsTab();
    void settingsTab();
    void debugTab();
    // The lines of `text` wrapped in font f to `width`, cached (fonts never change once
    // loaded).
    const std::vector<std::string>& wrapped(int f, const char* text, float width);
    // A faint note wrapped to the content width at content y; returns the y after its lines.
    float note(const char* text, float y);
    void setToast(const std::string& text, bool error, double seconds);
    bool saveSettings();
    void switchTo(size_t i);
    void deleteConfirmed(size_t i);
    std::map<std::tuple<int, const char*, float>, std::vector<std::string>> wrapCache;
    // Each info card's last lines and their wrapped pieces, by title.
    using Lines = std::vector<std::pair<uint32_t, std::string>>;
    std::map<const char*, std::pair<Lines, Lines>> cardCache;
    void cardPicture(Env& env, float x0, float y, bool held);
    void spinner(float cx, float cy);
    void deleteButton(size_t i, float x1, float y, float h);
    void confirmation(size_t i, const Env& env, float x0, float x1, float y, bool showing);
    void addHot(float x0, float y0, float x1, float y1, int32_t id, bool cut);
    // Top y that centres a line of font f on the line y.
    float centred(int f, float y) const;
};

// Builds the 384 x 216 card picture of `env` from its thumbnail: a centred 16:9 crop
// resampled bilinearly. Requires pixels of width x height x 4 bytes.
void buildCardPicture(Env& env);
