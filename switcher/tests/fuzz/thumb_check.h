// The fuzz check of the thumbnail decoder: any bytes either give no picture (outputs left
// untouched) or a picture whose RGBA bytes match its size and stay within the cap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "switcher/env_library.h"
#include "testing/fuzz_check.h"

inline fuzzcheck::Outcome checkThumb(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    std::vector<uint8_t> pixels{1};
    int32_t w = -7, h = -7;
    if (!decodeThumb(bytes, pixels, w, h)) {
        if (pixels != std::vector<uint8_t>{1} || w != -7 || h != -7)
            return fuzzcheck::broken("a refusal changed the outputs");
        return fuzzcheck::kRefused;
    }
    if (w < 1 || h < 1) return fuzzcheck::broken("a picture without pixels");
    if (pixels.size() != size_t(w) * size_t(h) * 4) return fuzzcheck::broken("size mismatch");
    if (pixels.size() > kThumbCap) return fuzzcheck::broken("a picture above the cap");
    return fuzzcheck::kAccepted;
}
