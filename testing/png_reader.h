// Reading a PNG file back as RGBA8 in tests (for programs that link the stb library).
#pragma once

#include <stb_image.h>

#include <cstdint>
#include <filesystem>
#include <vector>

namespace testing_support {

// The file's pixels as RGBA8 rows top to bottom with its size; empty when it cannot be read.
inline std::vector<uint8_t> readPngRgba(const std::filesystem::path& p, int& w, int& h) {
    int channels = 0;
    stbi_uc* px = stbi_load(p.c_str(), &w, &h, &channels, 4);
    if (!px) return {};
    std::vector<uint8_t> v(px, px + size_t(w) * size_t(h) * 4);
    stbi_image_free(px);
    return v;
}

}  // namespace testing_support
