// The dashboard panel's loop: connects to SteamVR as an overlay application, creates the
// "Environments" dashboard overlay, and then on one thread supervises, takes pointer events,
// re-reads the shared files every 2 s, animates and, only when something changed and the
// dashboard is shown, redraws and hands the picture over (at most 90 a second).
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

// The process-wide quit flag: 0 until the switcher must end. Set to 1 by the SIGINT and
// SIGTERM handlers and by SteamVR's quit event; read only by the panel loop.
extern std::atomic<int32_t> g_quit;
static_assert(std::atomic<int32_t>::is_always_lock_free, "g_quit is stored by signal handlers");

namespace panel_loop {
inline constexpr int kIconSize = 64;
}  // namespace panel_loop

// The overlay's 64 x 64 RGBA icon, rows from the top: an orange frame 6 pixels wide whose
// window is filled only above its diagonal from the upper-left to the lower-right corner.
std::vector<uint8_t> panelIcon();

// Runs the panel until SteamVR or a signal says to quit. Returns 0 after a normal end, 1 when
// SteamVR cannot be reached or the overlay cannot be created (each logged on one line).
int runPanel();
