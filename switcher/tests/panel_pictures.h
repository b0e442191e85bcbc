// Helpers of the panel picture tests: saving a picture as a PNG in panel-pictures/ of the
// working folder, reading one pixel, finding a hit entry, and skipping without the fonts.
#pragma once

#include <stb_image_write.h>

#include <filesystem>
#include <string>

#include "switcher/panel.h"

namespace panel_pictures {

inline void save(const Panel& p, const std::string& name) {
    std::error_code ec;
    std::filesystem::create_directories("panel-pictures", ec);
    const std::string path = "panel-pictures/" + name + ".png";
    stbi_write_png(path.c_str(), Canvas::kWidth, Canvas::kHeight, 4, p.canvas.pixels.data(),
                   Canvas::kWidth * 4);
}

// The canvas pixel (x, y) as 0xRRGGBB.
inline uint32_t at(const Panel& p, float x, float y) {
    const uint8_t* q = &p.canvas.pixels[(size_t(y) * Canvas::kWidth + size_t(x)) * 4];
    return uint32_t(q[0]) << 16 | uint32_t(q[1]) << 8 | q[2];
}

inline const Panel::Hot* hotOf(const Panel& p, int32_t id) {
    for (const Panel::Hot& h : p.hot)
        if (h.id == id) return &h;
    return nullptr;
}

inline bool fontsThere() {
    return std::filesystem::exists("/usr/share/fonts/truetype/noto/NotoSans-Bold.ttf") &&
           std::filesystem::exists("/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf");
}

}  // namespace panel_pictures

#define NEED_FONTS() \
    if (!panel_pictures::fontsThere()) GTEST_SKIP() << "fonts-noto-core is not installed"
