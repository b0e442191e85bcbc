// The headset-wide settings of the environment runtime and their file `settings.json`: one
// line, the 18 fields in fixed order, no spaces, '.' in numbers whatever the locale.
#pragma once

#include <string>

struct PerfSettings {
    bool autoResolution = true;  // the governor picks the render scale
    float resolution = 1.0f;     // 0.5..2.0, used when autoResolution is false
    int msaa = 4;                // 1, 2 or 4
    int anisotropy = 8;          // 4, 8 or 16
    int foveation = 2;           // 0 off, 1 fixed, 2 eye tracked
    int foveationLevel = 2;      // 1 gentle .. 3 strong
    int walk = 1;                // 0 or 1
    int teleport = 1;            // 0 off, 1 instant, 2 slide
    int turn = 0;                // 0 snap, 1 smooth
    int snapAngle = 30;          // 30, 45 or 90 degrees
    float moveSpeed = 2.0f;      // 0.5..4.0
    int vignette = 0;            // 0 off, 1 gentle, 2 strong
    int seatMarkers = 1;         // 0 or 1
    float volume = 1.0f;         // 0..1
    int animations = 1;          // 0 or 1
    int menuRate = 1;            // while SteamVR's menu is open: 1 full rate, 0 half rate
    int frameRate = 0;           // 0 full rate, 1 half rate
    int tempLimit = 86;          // degrees Celsius; 0 off, else 70..95

    // The text of settings.json for this record, ending in a line feed. Log callers drop the
    // final line feed.
    std::string toJson() const;
    // Overlays the keys present in `text` (any JSON object; hostile text allowed) on this record
    // and clamps; true then, also when no key was present. False, with the record untouched,
    // for a text whose last byte other than space, tab, CR and LF is not '}', that does not
    // parse, or whose value is not an object. Never throws.
    bool fromJson(const std::string& text);
    // Brings every field into its range.
    void clamp();
    // Equal int fields and autoResolution; float fields within 0.001 of each other.
    bool operator==(const PerfSettings& o) const;
};
