/*
 * Normalises an environment's override record, lays its set fields over the headset's settings and
 * words them for logs. Unset is 0, or -1 for the frame rate, where 0 is a real choice. apply and
 * describe take the fields as they stand, so clamp belongs before them when values come from
 * outside.
 */
#include "core/world_settings.h"

#include <charconv>
#include <cmath>

namespace {

void appendNumber(std::string& out, double v, std::chars_format fmt, int precision) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, fmt, precision);
    out.append(buf, r.ptr);
}

}  // namespace

void WorldSettings::clamp() {
    // Without the finite test an infinity would pass the comparison with 0 and end up as 2.0.
    if (std::isfinite(resolution) && resolution > 0)
        resolution = resolution < 0.5f ? 0.5f : resolution > 2.0f ? 2.0f : resolution;
    else
        resolution = 0;
    msaa = msaa < 1 ? 0 : msaa == 1 ? 1 : msaa <= 3 ? 2 : 4;
    anisotropy = anisotropy < 1 ? 0 : anisotropy <= 7 ? 4 : anisotropy <= 15 ? 8 : 16;
    if (std::isfinite(foveation) && foveation > 0)
        foveation = foveation < 1.0f ? 1.0f : foveation > 3.0f ? 3.0f : foveation;
    else
        foveation = 0;
    frameRate = frameRate < 0 ? -1 : frameRate == 0 ? 0 : 1;
}

PerfSettings WorldSettings::apply(PerfSettings p) const {
    if (resolution > 0) {
        p.autoResolution = false;
        p.resolution = resolution;
    }
    if (msaa >= 1) p.msaa = msaa;
    if (anisotropy >= 1) p.anisotropy = anisotropy;
    // lround takes halves away from zero: 1.5 gives level 2, and so does 2.4.
    if (foveation > 0) p.foveationLevel = int(std::lround(foveation));
    if (frameRate >= 0) p.frameRate = frameRate;
    p.clamp();
    return p;
}

std::string WorldSettings::describe() const {
    std::string out;
    // Adds the separator before handing out back, so the first entry gets none.
    const auto item = [&out]() -> std::string& {
        if (!out.empty()) out += ", ";
        return out;
    };
    if (resolution > 0) {
        appendNumber(item() += "resolution ", double(resolution) * 100, std::chars_format::fixed, 0);
        out += '%';
    }
    if (msaa >= 1) item() += std::to_string(msaa) + "x MSAA";
    if (anisotropy >= 1) item() += std::to_string(anisotropy) + "x filtering";
    if (foveation > 0) appendNumber(item() += "foveation ", foveation, std::chars_format::general, 3);
    if (frameRate == 1) item() += "half frame rate";
    if (frameRate == 0) item() += "full frame rate";
    return out.empty() ? "the headset's settings" : out;
}

bool WorldSettings::operator==(const WorldSettings& o) const {
    // A NaN makes the difference NaN, so such a record is unequal even to itself.
    return std::fabs(resolution - o.resolution) < 0.001f && std::fabs(foveation - o.foveation) < 0.001f &&
           msaa == o.msaa && anisotropy == o.anisotropy && frameRate == o.frameRate && tuned == o.tuned;
}
