#include "switcher/canvas.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Pixels at least this far inside an edge are covered whole.
constexpr float kInset = 1.0f;

bool finite(std::initializer_list<float> v) {
    for (float f : v)
        if (!std::isfinite(f)) return false;
    return true;
}

// The index range [floor(a), ceil(b)) cut to [lo, hi) in floating point before converting,
// so no coordinate converts out of range; false when empty.
bool cutRange(float a, float b, int32_t lo, int32_t hi, int32_t& from, int32_t& to) {
    const float f = std::max(std::floor(a), float(lo));
    const float t = std::min(std::ceil(b), float(hi));
    if (!(f < t)) return false;
    from = int32_t(f);
    to = int32_t(t);
    return true;
}

// [ceil(a), floor(b)) cut to [lo, hi); an empty span gives from = to.
void cutSpan(float a, float b, int32_t lo, int32_t hi, int32_t& from, int32_t& to) {
    const float f = std::min(std::max(std::ceil(a), float(lo)), float(hi));
    const float t = std::min(std::max(std::floor(b), f), float(hi));
    from = int32_t(f);
    to = int32_t(t);
}

struct Bounds {
    int32_t x0, y0, x1, y1;
};

Bounds clipOf(const Canvas::Clip& c) {
    return {std::max(c.x0, 0), std::max(c.y0, 0), std::min(c.x1, Canvas::kWidth),
            std::min(c.y1, Canvas::kHeight)};
}

// Fills or blends the pixels [x0, x1) of one row with integer weights. A pixel is handled
// as one little-endian word R | G << 8 | B << 16 | A << 24, red and blue side by side in
// 16-bit lanes: each lane's sum stays below 65536, so the result equals the byte formula.
void spanFill(uint8_t* row, int32_t x0, int32_t x1, uint32_t colour, float alpha) {
    const uint32_t r = (colour >> 16) & 255, g = (colour >> 8) & 255, b = colour & 255;
    uint8_t* __restrict p = row + size_t(x0) * 4;
    const int32_t n = x1 - x0;
    if (n <= 0) return;
    constexpr uint32_t kOpaque = 0xff000000u, kRedBlue = 0x00ff00ffu;
    if (alpha >= Canvas::kSolid) {
        const uint32_t word = r | g << 8 | b << 16 | kOpaque;
        for (int32_t i = 0; i < n; ++i) std::memcpy(p + size_t(i) * 4, &word, 4);
        return;
    }
    const uint32_t a = uint32_t(std::max(alpha, 0.0f) * 256.0f);
    const uint32_t keep = 256 - a;
    const uint32_t addRb = (r | b << 16) * a, addG = g * a;
    for (int32_t i = 0; i < n; ++i) {
        uint32_t w;
        std::memcpy(&w, p + size_t(i) * 4, 4);
        const uint32_t rb = (((w & kRedBlue) * keep + addRb) >> 8) & kRedBlue;
        const uint32_t gg = ((((w >> 8) & 255) * keep + addG) >> 8) & 255;
        w = rb | gg << 8 | kOpaque;
        std::memcpy(p + size_t(i) * 4, &w, 4);
    }
}

// The rows and columns a shape's edges touch, cut to the clip; false when there are none
// or the shape is empty.
bool shapeRange(const Canvas::Clip& clip, float x0, float y0, float x1, float y1, Bounds& out) {
    if (!(x1 > x0) || !(y1 > y0)) return false;
    const Bounds c = clipOf(clip);
    return cutRange(y0, y1, c.y0, c.y1, out.y0, out.y1) &&
           cutRange(x0, x1, c.x0, c.x1, out.x0, out.x1);
}

// The columns [from, to) of row j that lie at least one pixel inside the shape x0, y0, x1,
// y1 whose corners reach `band` pixels in (from = to = the range's end when there are none).
void wellInside(int32_t j, float x0, float y0, float x1, float y1, float band, const Bounds& r,
                int32_t& from, int32_t& to) {
    from = to = r.x1;
    const float top = float(j), bottom = float(j + 1);
    if (!(top >= y0 + kInset && bottom <= y1 - kInset)) return;
    const bool clear = top >= y0 + band + kInset && bottom <= y1 - band - kInset;
    const float in = clear ? kInset : band + kInset;
    cutSpan(x0 + in, x1 - in, r.x0, r.x1, from, to);
    if (from >= to) from = to = r.x1;
}

}  // namespace

float roundedCoverage(float x0, float y0, float x1, float y1, float k, float px, float py) {
    const float v = std::max(y0 + k - py, py - (y1 - k));
    const float u = std::max({px - (x1 - k), (x0 + k) - px, 0.0f});
    float d;
    if (u > 0 && v > 0)
        d = std::sqrt(u * u + v * v) - k;
    else
        d = std::max({x0 - px, px - x1, y0 - py, py - y1});
    return std::clamp(0.5f - d, 0.0f, 1.0f);
}

void Canvas::setClip(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    clip = {std::max(x0, 0), std::max(y0, 0), std::min(x1, kWidth), std::min(y1, kHeight)};
}

void Canvas::rect(float x0, float y0, float x1, float y1, float r, uint32_t colour, float alpha,
                  float r2) {
    Bounds b;
    if (!finite({x0, y0, x1, y1, r, r2, alpha}) || !shapeRange(clip, x0, y0, x1, y1, b)) return;
    const int32_t colB = b.x0, colE = b.x1;
    const float mid = (y0 + y1) * 0.5f;
    const float big = r2 >= 0 ? std::max(r, r2) : r;
    for (int32_t j = b.y0; j < b.y1; ++j) {
        const float py = float(j) + 0.5f;
        const float k = (r2 < 0 || py < mid) ? r : r2;
        int32_t spanB, spanE;  // the interior span; pixels beside it are evaluated one by one
        wellInside(j, x0, y0, x1, y1, big, b, spanB, spanE);
        uint8_t* row = &pixels[size_t(j) * kWidth * 4];
        for (int32_t i = colB; i < spanB; ++i)
            blendBytes(row + size_t(i) * 4, colour,
                       roundedCoverage(x0, y0, x1, y1, k, float(i) + 0.5f, py) * alpha);
        spanFill(row, spanB, spanE, colour, alpha);
        for (int32_t i = spanE; i < colE; ++i)
            blendBytes(row + size_t(i) * 4, colour,
                       roundedCoverage(x0, y0, x1, y1, k, float(i) + 0.5f, py) * alpha);
    }
}

void Canvas::ring(float x0, float y0, float x1, float y1, float r, float w, uint32_t colour,
                  float alpha) {
    Bounds b;
    if (!finite({x0, y0, x1, y1, r, w, alpha}) || !shapeRange(clip, x0, y0, x1, y1, b)) return;
    const int32_t colB = b.x0, colE = b.x1;
    const float ix0 = x0 + w, iy0 = y0 + w, ix1 = x1 - w, iy1 = y1 - w;
    const float ik = std::max(r - w, 0.0f);
    for (int32_t j = b.y0; j < b.y1; ++j) {
        const float py = float(j) + 0.5f;
        // Pixels well inside the inner shape have coverage 1 - 1 = 0: not visited.
        int32_t skipB, skipE;
        wellInside(j, ix0, iy0, ix1, iy1, ik, b, skipB, skipE);
        uint8_t* row = &pixels[size_t(j) * kWidth * 4];
        auto one = [&](int32_t i) {
            const float px = float(i) + 0.5f;
            const float cov = roundedCoverage(x0, y0, x1, y1, r, px, py) -
                              roundedCoverage(ix0, iy0, ix1, iy1, ik, px, py);
            blendBytes(row + size_t(i) * 4, colour, cov * alpha);
        };
        for (int32_t i = colB; i < skipB; ++i) one(i);
        for (int32_t i = skipE; i < colE; ++i) one(i);
    }
}

void Canvas::fadeRow(int32_t y, int32_t x0, int32_t x1, uint32_t colour, float alpha) {
    const Bounds c = clipOf(clip);
    if (y < c.y0 || y >= c.y1 || !(alpha > kSkip)) return;
    x0 = std::max(x0, c.x0);
    x1 = std::min(x1, c.x1);
    if (x0 >= x1) return;
    spanFill(&pixels[size_t(y) * kWidth * 4], x0, x1, colour, alpha);
}
