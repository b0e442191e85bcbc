// What a click on the panel does: the only place where the panel acts.
#include <algorithm>
#include <cmath>
#include <ctime>

#include "core/homeos.h"
#include "core/replace_file.h"
#include "switcher/current_env.h"
#include "switcher/env_delete.h"
#include "switcher/panel.h"

using namespace panel;

namespace {

// Toast times are seconds added to the panel clock `now`; runPanel clears the text once that
// moment has passed.
constexpr double kShortToast = 2.5, kErrorToast = 3, kDeletedToast = 3, kRefusedToast = 4;
constexpr double kTabRest = 10;  // a new tab's scroll bar starts at rest
constexpr double kSwitchSpin = 3.2;
// The four card kinds (10000, 30000, 50000, 70000) are each 20000 ids wide, so one modulo recovers
// the card index from any of them.
constexpr int32_t kCardRange = 10000, kIdsPerKind = 20000, kCardIdsEnd = 90000;
// 22 rows x 100 ids end at 2200, well below the tab ids at 9000, so chips never collide with other
// buttons.
constexpr int32_t kChipIdsEnd = kRowCount * kChipsPerRow;
// The file poll in panel_loop.cpp computes the same content height from its own copies of these
// values; change both together.
constexpr float kCardStepY = 324, kCardsPad = 24;
constexpr int kColumns = 3;

const char* const kCantSave = "Couldn't save (is ~/orvel-home writable?)";

// Writes `text` over `name` in the data root through a part file of this writer's own.
bool writeRootFile(const char* name, const std::string& text) {
    std::string error;
    return replacefile::replaceWith((homeos::root() / name).string(), text.data(), text.size(),
                                    replacefile::PartName::PerWriter, error);
}

// Leaves `shot` out on purpose: a picture request is not a change of view.
bool viewsDiffer(const DebugSettings& a, const DebugSettings& b) {
    return a.view != b.view || a.world != b.world || a.hideSeeThrough != b.hideSeeThrough ||
           a.hideCutout != b.hideCutout || a.hideSky != b.hideSky;
}

}  // namespace

void Panel::setToast(const std::string& text, bool error, double seconds) {
    toast = text;
    toastError = error;
    toastUntil = now + seconds;
}

// Changes memory only. The caller keeps a copy of the old values and does the saving, so it can go
// back if the write fails.
void Panel::choose(int row, int option) {
    PerfSettings& p = perf;
    switch (row) {
        case 0:
            p.autoResolution = option == 0;
            // Chips 1 to 4 give 0.8, 1.0, 1.2 and 1.4; chip 0 turns automatic on and keeps the
            // last manual value.
            if (option >= 1 && option <= 4) p.resolution = 0.6f + 0.2f * float(option);
            break;
        case 1: p.msaa = option == 1 ? 2 : option == 2 ? 4 : 1; break;
        case 2: p.anisotropy = option == 1 ? 8 : option == 2 ? 16 : 4; break;
        case 3: p.foveation = option; break;
        case 4: p.foveationLevel = option + 1; break;
        case 5: p.walk = option; break;
        case 6: p.teleport = option; break;
        case 7: p.turn = option; break;
        case 8: p.snapAngle = option == 1 ? 45 : option == 2 ? 90 : 30; break;
        case 9: p.moveSpeed = option == 0 ? 1.4f : option == 1 ? 2.0f : 3.0f; break;
        case 10: p.vignette = option; break;
        // The chip order is inverted here and for `animations`: option 0 stores 1.
        case 11: p.seatMarkers = option == 0 ? 1 : 0; break;
        case 12: p.volume = float(option) / 4; break;
        case 13: p.animations = option == 0 ? 1 : 0; break;
        case 14: p.menuRate = option; break;
        case 15: debug.view = option; break;
        case 16: debug.world = option; break;
        case 17: debug.hideSeeThrough = option; break;
        case 18: debug.hideCutout = option; break;
        case 20: p.frameRate = option; break;
        case 21: p.tempLimit = option == 0 ? 0 : option == 1 ? 80 : option == 2 ? 86 : 90; break;
        // click passes only rows 0 to 21, so from there this is row 19.
        default: debug.hideSky = option;
    }
    p.clamp();
}

// Expects `debug` to hold the new values already and `previous` the ones from before the change.
bool Panel::saveDebug(const DebugSettings& previous, const std::string& message) {
    if (!writeRootFile("debug.json", debug.toJson())) {
        debug = previous;
        setToast(kCantSave, true, kErrorToast);
        return false;
    }
    setToast(message, false, kShortToast);
    return true;
}

// Does not roll back or show a toast; click does both when this returns false.
bool Panel::saveSettings() { return writeRootFile("settings.json", perf.toJson()); }

void Panel::switchTo(size_t i) {
    const Env& env = envs[i];
    // The toast appears only when no switch is spinning. During a spin, a second click on the same
    // card is ignored, while another card starts a new switch.
    if (switchingKey.empty() && env.key == showingKey) {
        setToast("Already showing " + env.name, false, kShortToast);
        return;
    }
    if (!switchingKey.empty() && env.key == switchingKey) return;
    if (!setCurrent(env)) {
        setToast("Couldn't switch (is ~/orvel-home writable?)", true, kErrorToast);
        return;
    }
    // Read back after the switch rather than copied from `env`, so the panel shows what is
    // actually recorded as current.
    showingKey = currentKey();
    switchingKey = env.key;
    switchSince = now;
    switchUntil = now + kSwitchSpin;
}

void Panel::deleteConfirmed(size_t i) {
    // A copy, because `envs` is replaced below while the name and key are still needed.
    const Env doomed = envs[i];
    const DeleteResult r = deleteEnv(doomed, envs, true);
    if (!r.ok) {
        setToast("Couldn't delete " + doomed.name + (r.error.empty() ? "" : " (" + r.error + ")"),
                 true, kRefusedToast);
        return;
    }
    envs = scanEnvs();
    showingKey = currentKey();
    // The hover values and the hover id go by card index, which the new scan may have shifted.
    cardHover.assign(envs.size(), 0.0f);
    if (switchingKey == doomed.key) switchingKey.clear();
    hover = -1;
    Scroll& s = scroll[0];
    const size_t n = envs.size();
    // Rows round up: 7 environments make (7 + 2) / 3 = 3 rows, so 3 x 324 + 24 = 996, and the
    // target may reach 996 - 688 = 308. The inner max keeps the upper bound from going below zero
    // when the cards fit the view.
    s.content = n ? kCardStepY * float((n + kColumns - 1) / kColumns) + kCardsPad : 0;
    s.target = std::clamp(s.target, 0.0f, std::max(0.0f, s.content - kView));
    std::string text = "Deleted " + doomed.name;
    if (r.currentChanged && !r.nowShowing.empty())
        text += "  \xC2\xB7  now showing " + r.nowShowing;
    setToast(text, false, kDeletedToast);
}

void Panel::click(int32_t id) {
    const size_t n = envs.size();
    // An open confirmation sees the click first. A hit on its own card ends here, deleting only
    // for the confirm range; a hit elsewhere closes it and then acts as usual.
    if (!confirmKey.empty()) {
        if (id < kCardRange || id >= kCardIdsEnd) {
            confirmKey.clear();
        } else {
            // For example 50003: (50003 - 10000) % 20000 = 3, the same index as card id 10003.
            const size_t i = size_t((id - kCardRange) % kIdsPerKind);
            if (i < n && envs[i].key == confirmKey) {
                if (id >= kConfirmId && id < kCancelId)
                    deleteConfirmed(i);
                else
                    confirmKey.clear();
                return;
            }
            confirmKey.clear();
        }
    }

    if (id == kHomeButton) {
        // Only raises a flag; the supervision step in runPanel's loop acts on it. Clicks during a
        // restart are dropped.
        if (homeStatus != kRestarting) restartRequested = true;
    } else if (id >= kTabId && id <= kTabId + 2) {
        const int32_t k = id - kTabId;
        if (k == tab) return;
        tab = k;
        hover = -1;
        scroll[size_t(k)].lastInput = now - kTabRest;
        // Read at once, so the tab does not open with old reports until the next file poll.
        if (k == 2) debugInfo = readDebugInfo();
    } else if (id >= kDeleteId && id < kConfirmId) {
        const size_t i = size_t(id - kDeleteId);
        if (tab == 0 && i < n) {
            // The key is kept, not the index, so a rescan that reorders the cards cannot move the
            // question to another environment.
            confirmKey = envs[i].key;
            confirmSince = now;
        }
    } else if (id >= kCardId && id < kDeleteId) {
        const size_t i = size_t(id - kCardId);
        if (tab == 0 && i < n) switchTo(i);
    } else if (id == kPictureButton) {
        const DebugSettings before = debug;
        // The new time value is itself the request, so this is saved even though no view changed.
        debug.shot = int64_t(std::time(nullptr));
        saveDebug(before, "Saving a picture to ~/orvel-home/logs");
    } else if (id == kViewsOffButton) {
        const DebugSettings before = debug;
        debug.view = debug.world = debug.hideSeeThrough = debug.hideCutout = debug.hideSky = 0;
        if (viewsDiffer(before, debug)) saveDebug(before, "Debug views off");
    } else if (id >= 0 && id < kChipIdsEnd) {
        // Id 1402 is row 14, option 2.
        const int row = id / kChipsPerRow, option = id - kChipsPerRow * row;
        // Rows 20 and 21 are numbered after the debug rows but belong to the Settings tab.
        const bool debugRow = row >= kFirstDebugRow && row <= kLastDebugRow;
        if (tab == 1 && !debugRow) {
            const PerfSettings before = perf;
            choose(row, option);
            if (perf == before) return;
            if (!saveSettings()) {
                perf = before;
                setToast(kCantSave, true, kErrorToast);
                return;
            }
            // Foveation counts only when it goes between zero and non-zero; moving from 1 to 2
            // shows plain "Saved".
            const bool restarts = perf.msaa != before.msaa ||
                                  perf.anisotropy != before.anisotropy ||
                                  (perf.foveation > 0) != (before.foveation > 0);
            setToast(restarts ? "Saved \xC2\xB7 Orvel Home restarts with it" : "Saved", false,
                     kShortToast);
        } else if (tab == 2 && debugRow) {
            const DebugSettings before = debug;
            choose(row, option);
            if (viewsDiffer(before, debug)) saveDebug(before, "Applied");
        }
    }
}
