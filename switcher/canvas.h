// The panel's drawing target: one 1280 x 800 RGBA8 picture with a clip rectangle, and its
// two anti-aliased shape operations. Every drawn pixel ends with A = 255. Used from the
// panel's thread only; no operation allocates or touches a pixel outside the clip.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct Canvas {
    static constexpr int32_t kWidth = 1280;
    static constexpr int32_t kHeight = 800;

    struct Clip {
        int32_t x0 = 0, y0 = 0, x1 = kWidth, y1 = kHeight;
    };

    std::vector<uint8_t> pixels = std::vector<uint8_t>(size_t(kWidth) * kHeight * 4, 0);
    Clip clip;

    // Fills the rectangle with edges x0, y0, x1, y1 and corner radius r in colour (0xRRGGBB)
    // at alpha; r2 >= 0 is the radius of the lower corners. Empty, inverted or non-finite
    // geometry draws nothing.
    void rect(float x0, float y0, float x1, float y1, float r, uint32_t colour, float alpha,
              float r2);
    // The outline of the rounded rectangle, w pixels wide inwards from its edges.
    void ring(float x0, float y0, float x1, float y1, float r, float w, uint32_t colour,
              float alpha);
    // Blends the pixels x0 <= x < x1 of row y (cut to the clip) as an interior span: alpha
    // <= 0.002 skipped, >= 0.998 solid, else integer weights trunc(alpha * 256).
    void fadeRow(int32_t y, int32_t x0, int32_t x1, uint32_t colour, float alpha);
    // Sets the clip to the rectangle, cut to the picture.
    void setClip(int32_t x0, int32_t y0, int32_t x1, int32_t y1);
    // Blends one pixel with coverage c by the canvas rule (no clip test).
    void blend(int32_t x, int32_t y, uint32_t colour, float c) {
        uint8_t* p = &pixels[(size_t(y) * kWidth + size_t(x)) * 4];
        blendBytes(p, colour, c);
    }

    // The canvas rule on one pixel's bytes: c <= 0.002 unchanged, c >= 0.998 the colour,
    // else trunc(old + (new - old) * c + 0.5) in single precision; A becomes 255.
    static void blendBytes(uint8_t* p, uint32_t colour, float c) {
        if (!(c > kSkip)) return;
        const uint8_t n[3] = {uint8_t(colour >> 16), uint8_t(colour >> 8), uint8_t(colour)};
        if (c >= kSolid) {
            p[0] = n[0];
            p[1] = n[1];
            p[2] = n[2];
        } else {
            for (int k = 0; k < 3; ++k) {
                const float o = p[k];
                p[k] = uint8_t(int32_t(o + (float(n[k]) - o) * c + 0.5f));
            }
        }
        p[3] = 255;
    }

    static constexpr float kSkip = 0.002f;
    static constexpr float kSolid = 0.998f;
};

// Coverage of the pixel centred at (px, py) by the rectangle x0, y0, x1, y1 with corner
// radius k: clamp(0.5 - d, 0, 1) for the rounded-rectangle distance d.
float roundedCoverage(float x0, float y0, float x1, float y1, float k, float px, float py);
