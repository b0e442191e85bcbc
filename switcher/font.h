// The panel's text: one TrueType face at one pixel size, rasterised with stb_truetype. Decodes
// UTF-8 (invalid bytes and four-byte sequences are dropped), measures with kerning, wraps at
// spaces and draws one line into the canvas, cut with an ellipsis at a right limit. Not safe
// for concurrent use (glyphs are rendered lazily into a cache).
#pragma once

#include <stb_truetype.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "switcher/canvas.h"

struct Font {
    struct Glyph {
        int32_t width = 0, height = 0;  // coverage bitmap size; 0 for a blank glyph
        int32_t xoff = 0, yoff = 0;     // bitmap's top-left relative to the pen on the baseline
        float advance = 0;              // advance width times scale, not rounded
        std::vector<uint8_t> bitmap;    // width bytes a row
    };

    std::vector<uint8_t> data;  // the font file; `info` points into it
    stbtt_fontinfo info{};
    float scale = 0;
    float size = 0;
    int32_t ascent = 0;
    bool loaded = false;
    std::map<int32_t, Glyph> glyphs;  // node-based: references stay valid

    Font() = default;
    Font(const Font&) = delete;
    Font& operator=(const Font&) = delete;
    Font(Font&&) = default;
    Font& operator=(Font&&) = default;

    // Loads face 0 of the file at `pixelHeight` px; false (the font unchanged) when the file
    // does not open, is empty or does not parse as a font. Font files are system files.
    bool load(const std::string& path, float pixelHeight);
    // Tries `paths` in order up to the first that loads; the last attempt's result.
    bool load(const std::vector<std::string>& paths, float pixelHeight);

    // The code points of UTF-8 `text` (any bytes): one- to three-byte sequences; a lead byte
    // without enough bytes after it, continuation bytes and 0xF0..0xFF are skipped one by one.
    static std::vector<int32_t> codes(std::string_view text);
    // The cached glyph of `c`, rendered on first use (the missing-glyph shape when the face
    // lacks it). Requires a loaded font.
    const Glyph& glyph(int32_t c);
    // Advance width of the text in pixels with kerning; 0 when not loaded.
    float width(std::string_view text);
    // The text's words (split at spaces, tabs and line feeds) joined into lines no wider than
    // maxWidth where possible; a word wider than that stands alone.
    std::vector<std::string> wrap(std::string_view text, float maxWidth);
    // Draws one line with its left edge at x and its top at y (baseline round(y) + ascent),
    // cut with U+2026 when it would pass maxX (1e9: no limit), coverage scaled by alpha.
    void draw(Canvas& canvas, float x, float y, std::string_view text, uint32_t colour, float maxX,
              float alpha);

private:
    float kern(int32_t a, int32_t b) const;
    float measure(const std::vector<int32_t>& cps);
};
