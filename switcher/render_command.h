// The offline picture of the panel: `orvel-switcher --render OUT [HOT [TAB [SCROLL
// [SWITCHING]]]]` renders the panel once from the scanned library, the current choice and the
// OH_RENDER_* variables, and writes it as a binary PPM, so the panel can be looked at without
// a headset.
#pragma once

#include <string>
#include <vector>

#include "switcher/panel.h"

// Fills `panel` (fresh, fonts loaded by the call) as the command does, with `start` as the
// start time in seconds, and renders it; `words` are the arguments after OUT (any text). The
// canvas then holds the picture the command writes. Reads the data root and OH_RENDER_CONFIRM,
// OH_RENDER_TOAST, OH_RENDER_HOME and OH_RENDER_BENCH (which prints the mean time of that
// many renders on standard error).
void renderOffline(Panel& panel, const std::vector<std::string>& words, double start);

// The canvas as a binary PPM: "P6\n1280 800\n255\n" and the RGB bytes row by row.
std::string ppmOf(const Canvas& canvas);

// The whole command; argv[2] is OUT. 0 written, 1 when OUT did not open or take the bytes.
int renderCommand(int argc, char** argv);
