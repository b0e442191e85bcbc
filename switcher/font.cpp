/*
 * Takes text from UTF-8 bytes to blended pixels: codes decodes it, glyph renders and caches each
 * shape, and measure, wrap and draw work from those cached glyphs. A load must succeed before
 * glyph or kern is used, since they read the face without checking; width and draw test `loaded`
 * themselves. Measuring already renders the bitmaps, so drawing the same text afterwards finds
 * them in the cache.
 */
#include "switcher/font.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>

namespace {

constexpr int32_t kEllipsis = 0x2026;
constexpr int32_t kSpace = 0x20;

uint32_t be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t be32(const uint8_t* p) { return be16(p) << 16 | be16(p + 2); }

// Whether the table directory and every table it lists lie inside the file, so the
// rasteriser (which takes no length) never reads past the bytes.
bool tablesInside(const std::vector<uint8_t>& d) {
    // A TrueType file opens with a 12-byte header holding the table count at byte 4, followed by
    // 16-byte records with the table's offset at byte 8 and its length at byte 12.
    constexpr size_t kHeader = 12, kRecord = 16;
    if (d.size() < kHeader) return false;
    const size_t n = be16(&d[4]);
    if (kHeader + kRecord * n > d.size()) return false;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* rec = &d[kHeader + kRecord * i];
        // Added in 64 bits, because a 32-bit sum could wrap and pass: 0xFFFFFFF0 + 0x20 would come
        // out as 0x10.
        if (uint64_t(be32(rec + 8)) + be32(rec + 12) > d.size()) return false;
    }
    return true;
}

}  // namespace

// Everything that can be refused is checked on local copies first, so a failed load leaves the
// previous face usable.
bool Font::load(const std::string& path, float pixelHeight) {
    std::vector<uint8_t> bytes;
    {
        std::ifstream in(path, std::ios::binary);
        if (in) bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    if (bytes.empty() || !tablesInside(bytes)) return false;
    stbtt_fontinfo parsed{};
    if (!stbtt_InitFont(&parsed, bytes.data(), 0)) return false;
    data = std::move(bytes);  // the buffer moves with its address, so `parsed` stays valid
    info = parsed;
    size = pixelHeight;
    scale = stbtt_ScaleForPixelHeight(&info, pixelHeight);
    int asc = 0, desc = 0, gap = 0;
    stbtt_GetFontVMetrics(&info, &asc, &desc, &gap);
    ascent = int32_t(float(asc) * scale);
    // Cached bitmaps and advances belong to the previous face and scale, so they must go when
    // either changes.
    glyphs.clear();
    loaded = true;
    return true;
}

bool Font::load(const std::vector<std::string>& paths, float pixelHeight) {
    bool ok = false;
    for (const std::string& p : paths)
        if ((ok = load(p, pixelHeight))) break;
    return ok;
}

std::vector<int32_t> Font::codes(std::string_view text) {
    std::vector<int32_t> out;
    out.reserve(text.size());
    const auto* b = reinterpret_cast<const uint8_t*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const uint8_t c = b[i];
        if (c < 0x80) {
            out.push_back(c);
            i += 1;
        } else if ((c & 0xE0) == 0xC0) {
            if (i + 1 < n) {
                // The lead byte gives the high 5 bits and the next byte the low 6: C3 A9 becomes 3
                // << 6 | 0x29 = 0xE9. The three-byte case works alike, E2 80 A6 giving 0x2026.
                out.push_back(int32_t(c & 0x1F) << 6 | (b[i + 1] & 0x3F));
                i += 2;
            } else {
                i += 1;
            }
        } else if ((c & 0xF0) == 0xE0) {
            if (i + 2 < n) {
                out.push_back(int32_t(c & 0x0F) << 12 | int32_t(b[i + 1] & 0x3F) << 6 |
                              (b[i + 2] & 0x3F));
                i += 3;
            } else {
                i += 1;
            }
        } else {
            i += 1;
        }
    }
    return out;
}

const Font::Glyph& Font::glyph(int32_t c) {
    auto it = glyphs.find(c);
    if (it != glyphs.end()) return it->second;
    Glyph g;
    const int index = stbtt_FindGlyphIndex(&info, c);
    int aw = 0, lsb = 0;
    stbtt_GetGlyphHMetrics(&info, index, &aw, &lsb);
    g.advance = float(aw) * scale;
    int w = 0, h = 0, xo = 0, yo = 0;
    unsigned char* bm =
        stbtt_GetGlyphBitmapSubpixel(&info, scale, scale, 0.0f, 0.0f, index, &w, &h, &xo, &yo);
    // Blank shapes such as the space give no bitmap; they are cached all the same, with size 0 and
    // their advance.
    if (bm) {
        g.width = w;
        g.height = h;
        g.bitmap.assign(bm, bm + size_t(w) * size_t(h));
        stbtt_FreeBitmap(bm, nullptr);
    }
    g.xoff = xo;
    g.yoff = yo;
    return glyphs.emplace(c, std::move(g)).first->second;
}

float Font::kern(int32_t a, int32_t b) const {
    if (!info.kern && !info.gpos) return 0;
    return float(stbtt_GetGlyphKernAdvance(&info, stbtt_FindGlyphIndex(&info, a),
                                           stbtt_FindGlyphIndex(&info, b))) *
           scale;
}

float Font::measure(const std::vector<int32_t>& cps) {
    float w = 0;
    for (size_t i = 0; i < cps.size(); ++i) {
        w += glyph(cps[i]).advance;
        // Kerning applies between neighbours only, so nothing is added after the last glyph. draw
        // moves its pen by the same amounts.
        if (i + 1 < cps.size()) w += kern(cps[i], cps[i + 1]);
    }
    return w;
}

float Font::width(std::string_view text) {
    if (!loaded) return 0;
    return measure(codes(text));
}

std::vector<std::string> Font::wrap(std::string_view text, float maxWidth) {
    std::vector<std::string> lines;
    std::string line;
    size_t i = 0;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
    while (i < text.size()) {
        while (i < text.size() && blank(text[i])) ++i;
        if (i >= text.size()) break;
        size_t j = i;
        while (j < text.size() && !blank(text[j])) ++j;
        const std::string_view word = text.substr(i, j - i);
        i = j;
        if (line.empty()) {
            line.assign(word);
            continue;
        }
        std::string candidate = line + " ";
        candidate.append(word);
        // The whole candidate is measured again, so the space and its kerning count. With 10 px a
        // character, no kerning and a limit of 50, "aa bb" fits exactly and "cc" starts a new
        // line.
        if (width(candidate) > maxWidth) {
            lines.push_back(std::move(line));
            line.assign(word);
        } else {
            line = std::move(candidate);
        }
    }
    if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

void Font::draw(Canvas& canvas, float x, float y, std::string_view text, uint32_t colour,
                float maxX, float alpha) {
    // Positions far off the picture draw nothing (and never convert out of range).
    constexpr float kFar = 1e8f;
    // The negated comparisons also reject NaN, which would fail a plain "too far" test.
    if (!loaded || !(std::fabs(x) < kFar) || !(std::fabs(y) < kFar)) return;
    std::vector<int32_t> cps = codes(text);
    if (x + measure(cps) > maxX) {
        const float e = glyph(kEllipsis).advance;
        float s = 0;
        size_t keep = 0;
        // Keeps glyphs while the ellipsis still fits after them, by advances alone. From x = 0
        // with a limit of 50, six glyphs of 10 px and an ellipsis of 10 px leave four glyphs and
        // the ellipsis. When none fits, the ellipsis is drawn alone.
        while (keep < cps.size()) {
            const float a = glyph(cps[keep]).advance;
            if (!(x + s + a + e <= maxX)) break;
            s += a;
            ++keep;
        }
        cps.resize(keep);
        while (!cps.empty() && cps.back() == kSpace) cps.pop_back();
        cps.push_back(kEllipsis);
    }
    // The caller's clip is narrowed to the canvas, so the loops below never hand blend a position
    // outside the picture.
    const Canvas::Clip c{std::max(canvas.clip.x0, 0), std::max(canvas.clip.y0, 0),
                         std::min(canvas.clip.x1, Canvas::kWidth),
                         std::min(canvas.clip.y1, Canvas::kHeight)};
    const int32_t yb = int32_t(std::lround(y)) + ascent;
    float px = x;
    for (size_t n = 0; n < cps.size(); ++n) {
        const Glyph& g = glyph(cps[n]);
        // Only the drawn position is rounded while the pen stays fractional, so errors do not add
        // up: an unkerned advance of 7.4 from 0 puts glyphs at 0, 7, 15 and 22.
        const int32_t gx = int32_t(std::lround(px)) + g.xoff, gy = yb + g.yoff;
        // The glyph's bitmap rows and columns that fall inside the clip.
        const int32_t k0 = std::max(0, c.x0 - gx), k1 = std::min(g.width, c.x1 - gx);
        // A glyph wholly outside the clip, or a blank one, gets an empty range, so its bitmap is
        // not indexed.
        const int32_t j0 = std::max(0, c.y0 - gy), j1 = std::min(g.height, c.y1 - gy);
        for (int32_t j = j0; j < j1; ++j) {
            const uint8_t* src = &g.bitmap[size_t(j) * size_t(g.width)];
            for (int32_t k = k0; k < k1; ++k) {
                if (!src[k]) continue;
                canvas.blend(gx + k, gy + j, colour, float(src[k]) * alpha / 255.0f);
            }
        }
        px += g.advance;
        if (n + 1 < cps.size())
            px += float(stbtt_GetCodepointKernAdvance(&info, cps[n], cps[n + 1])) * scale;
    }
}
