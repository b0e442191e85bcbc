/*
 * Turns the performance settings into one flat JSON object and back, and keeps their values in
 * range. Reading overlays the keys it finds on the current values and then clamps the whole
 * record, so a partial or out-of-range text still ends in usable settings. Writing does not clamp,
 * so a caller that sets fields directly has to call clamp() before saving. The key spellings in
 * the writer and the reader must stay the same, since an unmatched key is silently skipped.
 */
#include "core/perf_settings.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "core/settings_text.h"
#include "core/tinyjson.h"

namespace {

using settings_text::appendFixed;
using settings_text::endsInBrace;
using settings_text::toInt;

int limit(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

void integer(std::string& out, int v) {
    char buf[16];
    // The longest int, -2147483648, takes 11 characters, so the conversion cannot run out of room.
    // No terminating zero is written, which is why the text is appended by its end pointer.
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

}  // namespace

std::string PerfSettings::toJson() const {
    std::string out;
    out.reserve(320);
    out += "{\"autoResolution\":";
    out += autoResolution ? "true" : "false";
    out += ",\"resolution\":";
    appendFixed(out, resolution, 2);
    // Writes its own leading comma, so it can only follow a member already in the object.
    const auto i = [&out](const char* key, int v) {
        out += ",\"";
        out += key;
        out += "\":";
        integer(out, v);
    };
    i("msaa", msaa);
    i("anisotropy", anisotropy);
    i("foveation", foveation);
    i("foveationLevel", foveationLevel);
    i("walk", walk);
    i("teleport", teleport);
    i("turn", turn);
    i("snapAngle", snapAngle);
    out += ",\"moveSpeed\":";
    appendFixed(out, moveSpeed, 1);
    i("vignette", vignette);
    i("seatMarkers", seatMarkers);
    out += ",\"volume\":";
    appendFixed(out, volume, 2);
    i("animations", animations);
    i("menuRate", menuRate);
    i("frameRate", frameRate);
    i("tempLimit", tempLimit);
    out += "}\n";
    return out;
}

bool PerfSettings::fromJson(const std::string& text) {
    // This and the next two rejections come before any assignment, so a false result leaves every
    // field as it was.
    if (!endsInBrace(text)) return false;
    tinyjson::Value doc;
    if (!tinyjson::tryParse(text, doc)) return false;
    if (doc.type != tinyjson::kObject) return false;
    const auto& members = doc.objectValue;
    const auto has = [&members](const char* key) { return members.find(key) != members.end(); };
    // An absent key keeps the field's value, but a key that is present with a non-boolean value
    // sets it to false.
    const auto b = [&](const char* key, bool& field) {
        if (has(key)) field = doc[key].type == tinyjson::kBool && doc[key].boolValue;
    };
    const auto f = [&](const char* key, float& field) {
        if (has(key)) field = float(doc[key].asNumber());
    };
    const auto i = [&](const char* key, int& field) {
        if (has(key)) field = toInt(doc[key].asNumber());
    };
    b("autoResolution", autoResolution);
    f("resolution", resolution);
    i("msaa", msaa);
    i("anisotropy", anisotropy);
    i("foveation", foveation);
    i("foveationLevel", foveationLevel);
    i("walk", walk);
    i("teleport", teleport);
    i("turn", turn);
    i("snapAngle", snapAngle);
    f("moveSpeed", moveSpeed);
    i("vignette", vignette);
    i("seatMarkers", seatMarkers);
    f("volume", volume);
    i("animations", animations);
    i("menuRate", menuRate);
    i("frameRate", frameRate);
    i("tempLimit", tempLimit);
    clamp();
    return true;
}

void PerfSettings::clamp() {
    // A NaN would otherwise survive the bounds and be written back as text no reader takes.
    if (std::isnan(resolution)) resolution = 1.0f;
    if (resolution < 0.5f) resolution = 0.5f;
    if (resolution > 2.0f) resolution = 2.0f;
    // Steps down to a supported count: 3 becomes 2, anything from 4 up becomes 4, and zero or
    // negative becomes 1.
    msaa = msaa > 3 ? 4 : msaa >= 2 ? 2 : 1;
    // Same stepping down, with 4 as the floor: 15 becomes 8 and 2 becomes 4.
    anisotropy = anisotropy > 15 ? 16 : anisotropy >= 8 ? 8 : 4;
    foveation = limit(foveation, 0, 2);
    foveationLevel = limit(foveationLevel, 1, 3);
    walk = walk > 0 ? 1 : 0;
    frameRate = frameRate > 0 ? 1 : 0;
    teleport = limit(teleport, 0, 2);
    vignette = limit(vignette, 0, 2);
    turn = limit(turn, 0, 1);
    seatMarkers = limit(seatMarkers, 0, 1);
    animations = limit(animations, 0, 1);
    menuRate = limit(menuRate, 0, 1);
    // Rounds down to 30, 45 or 90 degrees, so 60 becomes 45, while anything under 45 becomes 30.
    snapAngle = snapAngle > 89 ? 90 : snapAngle >= 45 ? 45 : 30;
    if (!std::isfinite(moveSpeed))
        moveSpeed = 2.0f;
    else if (moveSpeed < 0.5f)
        moveSpeed = 0.5f;
    else if (moveSpeed > 4.0f)
        moveSpeed = 4.0f;
    // Infinity is replaced by the default here, as for the move speed, while an infinite
    // resolution goes to its nearest bound.
    if (!std::isfinite(volume))
        volume = 1.0f;
    else if (volume < 0.0f)
        volume = 0.0f;
    else if (volume > 1.0f)
        volume = 1.0f;
    // Zero or less is kept as 0, apart from the 70..95 range; a small positive value such as 20 is
    // raised to 70.
    tempLimit = tempLimit <= 0 ? 0 : limit(tempLimit, 70, 95);
}

bool PerfSettings::operator==(const PerfSettings& o) const {
    // Floats match within a tolerance: 1.0 and 1.0005 are equal, 1.0 and 1.002 are not. A NaN
    // equals nothing, itself included.
    const auto close = [](float a, float b) { return std::fabs(a - b) < 0.001f; };
    return autoResolution == o.autoResolution && close(resolution, o.resolution) &&
           msaa == o.msaa && anisotropy == o.anisotropy && foveation == o.foveation &&
           foveationLevel == o.foveationLevel && walk == o.walk && teleport == o.teleport &&
           turn == o.turn && snapAngle == o.snapAngle && close(moveSpeed, o.moveSpeed) &&
           vignette == o.vignette && seatMarkers == o.seatMarkers && close(volume, o.volume) &&
           animations == o.animations && menuRate == o.menuRate && frameRate == o.frameRate &&
           tempLimit == o.tempLimit;
}
