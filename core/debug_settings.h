// The debug views switched on from the panel, and their file `debug.json`: one line, the six
// fields in fixed order, no spaces.
#pragma once

#include <cstdint>
#include <string>

struct DebugSettings {
    int32_t view = 0;            // 0 normal, 1 wireframe, 2 mesh colours, 3 GPU cost, 4 overdraw
    int32_t world = 0;           // 1 draws the world layer overlay
    int32_t hideSeeThrough = 0;  // 1 leaves see-through surfaces out
    int32_t hideCutout = 0;      // 1 leaves cut-out surfaces out
    int32_t hideSky = 0;         // 1 leaves the sky out
    // A picture request: seconds since the epoch, 0 for none. 64-bit so requests keep working
    // after 2038; every writer and every copy of the last request handled must keep 64 bits.
    int64_t shot = 0;

    // The one-line text of debug.json, ending in a line feed; also the form the runtime logs
    // (without the final line feed).
    std::string toJson() const;
    // Overlays the keys present in `text` (any JSON object; hostile text allowed) and limits
    // view to 0..4 and the four flags to 0..1; true then. False, with the record untouched, for
    // a text whose last byte other than space, tab, CR and LF is not '}', that does not parse, or
    // whose value is not an object. Never throws.
    bool fromJson(const std::string& text);
};
