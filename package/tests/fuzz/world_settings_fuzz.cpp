// libFuzzer target: fromJson (WorldSettings) on hostile text, and the written form read back.
// A refused text leaves the record untouched; an accepted one ends with every field in its
// range, and its JSON form (which rounds numbers and drops control bytes of `tuned`, so a
// tuned text of control bytes alone reads back empty) reaches a stable text after one round.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "package/world_settings_json.h"

namespace {

bool inRange(const WorldSettings& s) {
    const bool res = s.resolution == 0 || (std::isfinite(s.resolution) && s.resolution >= 0.5f && s.resolution <= 2.0f);
    const bool fov = s.foveation == 0 || (std::isfinite(s.foveation) && s.foveation >= 1.0f && s.foveation <= 3.0f);
    const bool msaa = s.msaa == 0 || s.msaa == 1 || s.msaa == 2 || s.msaa == 4;
    const bool aniso = s.anisotropy == 0 || s.anisotropy == 4 || s.anisotropy == 8 || s.anisotropy == 16;
    const bool rate = s.frameRate == -1 || s.frameRate == 0 || s.frameRate == 1;
    return res && fov && msaa && aniso && rate;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    WorldSettings s;
    s.tuned = "marker";
    s.msaa = 2;
    if (!fromJson(s, text)) {
        if (s.tuned != "marker" || s.msaa != 2) std::abort();  // refused: untouched
        return 0;
    }
    if (!inRange(s)) std::abort();
    WorldSettings back;
    if (!fromJson(back, toJson(s))) std::abort();
    const std::string twice = toJson(back);
    WorldSettings again;
    if (!fromJson(again, twice) || toJson(again) != twice) std::abort();
    return 0;
}
