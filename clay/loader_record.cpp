/*
 * Implements the loader's small helpers: a test for whether its records give anything to animate,
 * a diagnostic line writer and an affine matrix inverse. They do not call each other; the first
 * two only read the loader's members, and the inverse is static and works on its arguments alone.
 */
#include "clay/loader_record.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {
constexpr double kSingular = 1e-12;
constexpr size_t kLogLine = 512;
}  // namespace

bool OpaLoader::hasAnimation() const {
    const bool records =
        !animRecs.empty() || !skinRecs.empty() || !uvAnimRecs.empty() || !vatRecs.empty();
    // Vertex animation counts whatever animMaxFrames says; the other records need at least two
    // frames.
    return records && (animMaxFrames > 1 || !vatRecs.empty());
}

void OpaLoader::log(const char* format, ...) const {
    if (!verbose) return;
    char buf[kLogLine];
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n < 0) return;
    std::string line = "[OPA] ";
    // vsnprintf returns the full length without the terminator, so 511 characters fit the buffer
    // and 512 take the long path.
    if (size_t(n) < sizeof buf) {
        line.append(buf, size_t(n));
    } else {
        // A long line: format again into a buffer of its size.
        std::string big(size_t(n) + 1, '\0');
        // The first pass consumed the argument list, so it must be started again.
        va_start(ap, format);
        std::vsnprintf(big.data(), big.size(), format, ap);
        va_end(ap);
        line.append(big.data(), size_t(n));
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void OpaLoader::mat4affineInverse(const Mat4& m, Mat4& out) {
    const double a = m[0], b = m[4], c = m[8];  // row 0
    const double d = m[1], e = m[5], f = m[9];  // row 1
    const double g = m[2], h = m[6], i = m[10];  // row 2
    const double c00 = e * i - f * h, c01 = f * g - d * i, c02 = d * h - e * g;
    const double det = a * c00 + b * c01 + c * c02;
    // The test is absolute, so tiny scales count as singular too: 0.00001 on each axis gives a
    // determinant of 1e-15.
    if (det > -kSingular && det < kSingular) {
        out = Mat4{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        return;
    }
    const double s = 1.0 / det;
    // inv[r][c] = cofactor[c][r] / det.
    const double r00 = c00 * s, r01 = (c * h - b * i) * s, r02 = (b * f - c * e) * s;
    const double r10 = c01 * s, r11 = (a * i - c * g) * s, r12 = (c * d - a * f) * s;
    const double r20 = c02 * s, r21 = (b * g - a * h) * s, r22 = (a * e - b * d) * s;
    const double tx = m[12], ty = m[13], tz = m[14];
    Mat4 o{};
    o[0] = float(r00), o[4] = float(r01), o[8] = float(r02);
    o[1] = float(r10), o[5] = float(r11), o[9] = float(r12);
    o[2] = float(r20), o[6] = float(r21), o[10] = float(r22);
    // Undoes the translation in the inverted axes: scale 2 with translation 6 inverts to scale 0.5
    // and translation -3.
    o[12] = float(-(r00 * tx + r01 * ty + r02 * tz));
    o[13] = float(-(r10 * tx + r11 * ty + r12 * tz));
    o[14] = float(-(r20 * tx + r21 * ty + r22 * tz));
    o[15] = 1;
    // Written last, after every read of `m`, so both arguments may be the same matrix.
    out = o;
}
