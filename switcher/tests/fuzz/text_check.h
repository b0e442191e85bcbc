// The fuzz check of the panel's text over hostile bytes (environment names come from package
// manifests and file names): decoded code points stay within U+0000..U+FFFF and never
// outnumber the bytes, wrapping keeps exactly the text's words, and drawing touches nothing
// outside the clip.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "switcher/canvas.h"
#include "switcher/font.h"
#include "testing/fuzz_check.h"

inline fuzzcheck::Outcome checkText(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::vector<int32_t> cps = Font::codes(text);
    if (cps.size() > size) return fuzzcheck::broken("more code points than bytes");
    for (int32_t c : cps)
        if (c < 0 || c > 0xFFFF) return fuzzcheck::broken("a code point beyond U+FFFF");

    // A face when one is installed; without it the font is not loaded and must stay quiet.
    static Font font;
    static const bool loaded = font.load("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 20);
    (void)loaded;
    std::vector<std::string> words;
    size_t i = 0;
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
    while (i < text.size()) {
        while (i < text.size() && blank(text[i])) ++i;
        size_t j = i;
        while (j < text.size() && !blank(text[j])) ++j;
        if (j > i) words.push_back(text.substr(i, j - i));
        i = j;
    }
    std::vector<std::string> fromLines;
    for (const std::string& line : font.wrap(text, 120)) {
        if (line.empty() || line.front() == ' ' || line.back() == ' ')
            return fuzzcheck::broken("a wrapped line is empty or padded");
        size_t k = 0;
        while (k <= line.size()) {
            const size_t e = std::min(line.find(' ', k), line.size());
            fromLines.push_back(line.substr(k, e - k));
            k = e + 1;
        }
    }
    if (fromLines != words) return fuzzcheck::broken("wrapping changed the words");

    static Canvas canvas;
    static const std::vector<uint8_t> blankPixels = canvas.pixels;
    canvas.pixels = blankPixels;
    canvas.setClip(0, 0, 300, 60);
    font.draw(canvas, 10.3f, 12.7f, text, 0xffffff, 250, 0.8f);
    for (int32_t y = 0; y < Canvas::kHeight; ++y) {
        const size_t row = size_t(y) * Canvas::kWidth * 4;
        const size_t from = y < 60 ? 300 * 4 : 0;
        if (std::memcmp(&canvas.pixels[row + from], &blankPixels[row + from],
                        Canvas::kWidth * 4 - from) != 0)
            return fuzzcheck::broken("drawing passed the clip");
    }
    return fuzzcheck::kAccepted;
}
