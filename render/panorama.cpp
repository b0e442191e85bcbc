/*
 * Draws the surroundings of a viewpoint into six square 90-degree faces, then resamples them into
 * one RGB image whose columns are longitude and rows are latitude. The view matrices used for
 * drawing and the lookup from direction to face pixel take their axes from the same rotation
 * function, so a change there moves both together. Image width is settled first, face size follows
 * from it, and resampling starts once all six readbacks have succeeded. Separately, a ring of
 * horizontal rays against the scene meshes estimates how far away the surrounding surfaces are.
 */
#include "render/panorama.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "render/renderer.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr uint32_t kMaxThreads = 16;
constexpr size_t kRgba = 4;
constexpr size_t kRgb = 3;
constexpr float kNear = 0.05f;

// Face angles (yaw, pitch) in units of a quarter turn.
constexpr int kFaceQuarters[kPanoramaFaces][2] = {{0, 0}, {1, 0}, {2, 0}, {-1, 0}, {0, 1}, {0, -1}};

// Exact sine and cosine of a whole number of quarter turns.
float quarterSin(int q) {
    static constexpr float kSin[4] = {0, 1, 0, -1};
    // The C++ remainder keeps the sign of q, so negative turns are shifted into range: q = -1
    // gives -1, then 3, and a sine of -1.
    return kSin[((q % 4) + 4) % 4];
}
float quarterCos(int q) { return quarterSin(q + 1); }

constexpr int kDomeRays = 72;
constexpr int kDomeMinHits = kDomeRays / 4;
constexpr float kDomeFar = 500.0f;
constexpr float kDomeNear = 0.05f;
constexpr float kNoHit = 1e30f;
constexpr double kParallel = 1e-12;

struct Faces {
    float cols[kPanoramaFaces][9];
    Faces() {
        for (int f = 0; f < kPanoramaFaces; ++f) panoramaFaceRotation(f, cols[f]);
    }
};

// Built on first use. That build runs panoramaFaceRotation, which therefore must not read this
// table itself.
const Faces& faceTable() {
    static const Faces t;
    return t;
}

// The face whose forward axis has the largest dot product with d wins; forward is minus the third
// column. On a shared edge the strict comparison keeps the lowest index, so (-1, 0, -1) goes to
// face 0, not face 1.
int faceOf(const Faces& t, const float d[3]) {
    int best = 0;
    float bestDepth = -INFINITY;
    for (int f = 0; f < kPanoramaFaces; ++f) {
        const float* c = t.cols[f] + 6;
        const float depth = -(d[0] * c[0] + d[1] * c[1] + d[2] * c[2]);
        if (depth > bestDepth) {
            bestDepth = depth;
            best = f;
        }
    }
    return best;
}

// One output pixel from direction d.
void sample(const Faces& t, const std::vector<uint8_t> faces[kPanoramaFaces], uint32_t F,
            const float d[3], uint8_t* out) {
    const int f = faceOf(t, d);
    const float* c = t.cols[f];
    const float depth = -(d[0] * c[6] + d[1] * c[7] + d[2] * c[8]);
    // Dividing by depth projects d onto the face plane, so d needs no unit length but must not be
    // zero. Because the chosen face has the largest depth, a and b stay within -1 to 1, apart from
    // rounding.
    const float a = (d[0] * c[0] + d[1] * c[1] + d[2] * c[2]) / depth;
    const float b = (d[0] * c[3] + d[1] * c[4] + d[2] * c[5]) / depth;
    const float fs = float(F);
    // Pixel centres lie at half steps, hence the -0.5. With F = 1280, a = 0 gives 639.5, an even
    // blend of columns 639 and 640. In the next line b is negated because image rows run
    // downwards.
    const float px = (0.5f * a + 0.5f) * fs - 0.5f;
    const float py = (0.5f - 0.5f * b) * fs - 0.5f;
    const int last = int(F) - 1;
    // At the borders px reaches -0.5 or F - 0.5, so indices and weights are clamped. Blending
    // stays inside one face and repeats its edge pixels.
    const int x0 = std::clamp(int(std::floor(px)), 0, last);
    const int y0 = std::clamp(int(std::floor(py)), 0, last);
    const int x1 = std::min(x0 + 1, last), y1 = std::min(y0 + 1, last);
    const float fx = std::clamp(px - float(x0), 0.0f, 1.0f);
    const float fy = std::clamp(py - float(y0), 0.0f, 1.0f);
    const uint8_t* img = faces[f].data();
    const uint8_t* p00 = img + (size_t(y0) * F + size_t(x0)) * kRgba;
    const uint8_t* p10 = img + (size_t(y0) * F + size_t(x1)) * kRgba;
    const uint8_t* p01 = img + (size_t(y1) * F + size_t(x0)) * kRgba;
    const uint8_t* p11 = img + (size_t(y1) * F + size_t(x1)) * kRgba;
    for (size_t ch = 0; ch < kRgb; ++ch) {
        const float top = float(p00[ch]) + fx * (float(p10[ch]) - float(p00[ch]));
        const float bottom = float(p01[ch]) + fx * (float(p11[ch]) - float(p01[ch]));
        out[ch] = uint8_t(std::lroundf(top * (1 - fy) + bottom * fy));
    }
}

// Face pose inverse: the view matrix of a camera with rotation columns `c` at `pos`.
void faceViewMatrix(const float c[9], const float pos[3], float out[16]) {
    // The inverse of a rotation is its transpose, so the columns of c become rows here. The
    // translation below is minus that transpose times pos.
    for (int col = 0; col < 3; ++col)
        for (int row = 0; row < 3; ++row) out[col * 4 + row] = c[row * 3 + col];
    out[3] = out[7] = out[11] = 0;
    for (int row = 0; row < 3; ++row)
        out[12 + row] = -(c[row * 3] * pos[0] + c[row * 3 + 1] * pos[1] + c[row * 3 + 2] * pos[2]);
    out[15] = 1;
}

// 90 degrees square, y down, reverse depth, near plane 0.05 m, no far plane.
void faceProjection(float out[16]) {
    std::fill(out, out + 16, 0.0f);
    out[0] = 1;
    out[5] = -1;
    // Clip w becomes the distance in front of the camera while clip z stays at kNear, so depth is
    // 0.05 / distance: 1 at the near plane, 0.01 at 5 m, towards 0 far away.
    out[11] = -1;
    out[14] = kNear;
}

// Distance along ray o + s d (s > 0) to triangle (a, b, c), or kNoHit.
float rayTriangle(const float o[3], const float d[3], const float* a, const float* b,
                  const float* c) {
    const double e1[3] = {double(b[0]) - a[0], double(b[1]) - a[1], double(b[2]) - a[2]};
    const double e2[3] = {double(c[0]) - a[0], double(c[1]) - a[1], double(c[2]) - a[2]};
    const double p[3] = {d[1] * e2[2] - d[2] * e2[1], d[2] * e2[0] - d[0] * e2[2],
                         d[0] * e2[1] - d[1] * e2[0]};
    const double det = e1[0] * p[0] + e1[1] * p[1] + e1[2] * p[2];
    // Drops rays parallel to the plane and triangles without area. The absolute value lets both
    // windings count as hits.
    if (std::fabs(det) < kParallel) return kNoHit;
    const double inv = 1.0 / det;
    const double s[3] = {double(o[0]) - a[0], double(o[1]) - a[1], double(o[2]) - a[2]};
    const double u = (s[0] * p[0] + s[1] * p[1] + s[2] * p[2]) * inv;
    if (u < 0 || u > 1) return kNoHit;
    const double q[3] = {s[1] * e1[2] - s[2] * e1[1], s[2] * e1[0] - s[0] * e1[2],
                         s[0] * e1[1] - s[1] * e1[0]};
    const double v = (d[0] * q[0] + d[1] * q[1] + d[2] * q[2]) * inv;
    if (v < 0 || u + v > 1) return kNoHit;
    // A triangle behind the origin yields a negative distance here, which the caller has to
    // reject.
    return float((e2[0] * q[0] + e2[1] * q[1] + e2[2] * q[2]) * inv);
}

}  // namespace

uint32_t panoramaWidth(uint32_t requested) {
    return std::max(kPanoramaMinWidth, requested & ~1u);
}

uint32_t panoramaFaceSize(uint32_t width) {
    // A quarter of the width covers 90 degrees, and the face gets a quarter more than that: width
    // 4096 gives (4096 + 1024) / 4 = 1280 before the cap.
    return std::min(kPanoramaMaxFace, ((width & ~3u) + width / 4) / 4);
}

void panoramaFaceRotation(int face, float out[9]) {
    const int* q = kFaceQuarters[std::clamp(face, 0, kPanoramaFaces - 1)];
    const float cy = quarterCos(q[0]), sy = quarterSin(q[0]);
    const float cp = quarterCos(q[1]), sp = quarterSin(q[1]);
    const float m[9] = {cy, 0, -sy, sy * sp, cp, cy * sp, sy * cp, -sp, cy * cp};
    std::copy(m, m + 9, out);
}

int panoramaFace(const float d[3]) { return faceOf(faceTable(), d); }

void panoramaSample(const std::vector<uint8_t> faces[kPanoramaFaces], uint32_t faceSize,
                    const float d[3], uint8_t rgb[3]) {
    sample(faceTable(), faces, faceSize, d, rgb);
}

void resamplePanorama(const std::vector<uint8_t> faces[kPanoramaFaces], uint32_t faceSize,
                      uint32_t width, float headingDeg, std::vector<uint8_t>& pixels) {
    const uint32_t W = width, H = width / 2;
    pixels.assign(size_t(W) * H * kRgb, 0);
    const double h = double(headingDeg) * kPi / 180.0;
    // Longitude depends on the column only, latitude on the row only.
    std::vector<float> sinLon(W), cosLon(W);
    for (uint32_t x = 0; x < W; ++x) {
        // Subtracting the heading puts it at the image centre. A heading of 90 degrees makes the
        // centre longitude -90, which is direction (-1, 0, 0), the forward axis of face 1.
        const double lon = ((x + 0.5) / W - 0.5) * 2 * kPi - h;
        sinLon[x] = float(std::sin(lon));
        cosLon[x] = float(std::cos(lon));
    }
    const Faces& t = faceTable();
    auto rows = [&](uint32_t from, uint32_t to) {
        for (uint32_t y = from; y < to; ++y) {
            const double lat = (0.5 - (y + 0.5) / H) * kPi;
            const float sl = float(std::sin(lat)), cl = float(std::cos(lat));
            uint8_t* row = pixels.data() + size_t(y) * W * kRgb;
            for (uint32_t x = 0; x < W; ++x) {
                const float d[3] = {sinLon[x] * cl, sl, -cosLon[x] * cl};
                sample(t, faces, faceSize, d, row + size_t(x) * kRgb);
            }
        }
    };
    // hardware_concurrency may return 0 when the count is unknown; the next line then falls back
    // to the calling thread alone.
    uint32_t n = std::min(std::thread::hardware_concurrency(), kMaxThreads);
    if (n == 0) n = 1;
    std::vector<std::thread> workers;
    // Neighbouring bands share a limit, so each row is written once and no lock is needed. For H =
    // 1024 and n = 3 the bands are 0-341, 341-682 and 682-1024, the first run by the caller. The
    // joins must come before returning, since the lambda refers to locals.
    for (uint32_t k = 1; k < n; ++k)
        workers.emplace_back(rows, uint32_t(uint64_t(H) * k / n), uint32_t(uint64_t(H) * (k + 1) / n));
    rows(0, uint32_t(uint64_t(H) / n));
    for (std::thread& w : workers) w.join();
}

bool renderPanorama(HslRenderer& renderer, const PanoramaView& view, uint32_t width,
                    std::vector<uint8_t>& pixels) {
    const uint32_t W = panoramaWidth(width);
    const uint32_t F = panoramaFaceSize(W);
    renderer.resize(F, F);
    const float pos[3] = {view.x, view.eyeHeight, view.z};
    std::vector<uint8_t> faces[kPanoramaFaces];
    for (int f = 0; f < kPanoramaFaces; ++f) {
        EyeView eyes[2];
        float cols[9];
        panoramaFaceRotation(f, cols);
        for (EyeView& e : eyes) {
            faceViewMatrix(cols, pos, e.view);
            faceProjection(e.projection);
            std::copy(pos, pos + 3, e.position);
        }
        renderer.render(eyes, 0);
        // The size check protects the sampler, which indexes the faces without bounds checks. On
        // failure pixels is left as it was.
        if (!renderer.readback(0, faces[f]) || faces[f].size() < size_t(F) * F * kRgba)
            return false;
    }
    resamplePanorama(faces, F, W, view.heading, pixels);
    return true;
}

// Returns the median distance from view to the nearest surface around it at eye height, so a few
// rays that meet a close object or escape through a gap hardly shift it.
float panoramaDomeRadius(const HslRenderer& renderer, const HslScene& scene, const float view[3],
                         float fallback) {
    float dist[kDomeRays];
    float dirs[kDomeRays][3];
    for (int j = 0; j < kDomeRays; ++j) {
        const double t = j * 2 * kPi / kDomeRays;
        dist[j] = kNoHit;
        dirs[j][0] = float(std::cos(t));
        dirs[j][1] = 0;
        dirs[j][2] = float(std::sin(t));
    }
    const float eye = view[1];
    std::vector<float> world;
    for (const HslRenderer::GpuMesh& g : renderer.gpuMeshes) {
        if (!g.shown || g.meshIndex < 0 || size_t(g.meshIndex) >= scene.meshes.size()) continue;
        const MeshData& m = scene.meshes[size_t(g.meshIndex)];
        if (m.sky) continue;
        const size_t count = m.positions.size() / 3;
        world.resize(count * 3);
        const float* w = g.world;
        for (size_t v = 0; v < count; ++v) {
            const float* p = &m.positions[v * 3];
            for (int r = 0; r < 3; ++r)
                world[v * 3 + r] = w[r] * p[0] + w[4 + r] * p[1] + w[8 + r] * p[2] + w[12 + r];
        }
        for (size_t i = 0; i + 3 <= m.indices.size(); i += 3) {
            const uint32_t ia = m.indices[i], ib = m.indices[i + 1], ic = m.indices[i + 2];
            if (ia >= count || ib >= count || ic >= count) continue;
            const float* a = &world[size_t(ia) * 3];
            const float* b = &world[size_t(ib) * 3];
            const float* c = &world[size_t(ic) * 3];
            // The rays are horizontal, so a triangle wholly above or below the eye cannot be hit.
            if (std::min({a[1], b[1], c[1]}) > eye || std::max({a[1], b[1], c[1]}) < eye) continue;
            for (int j = 0; j < kDomeRays; ++j) {
                const float s = rayTriangle(view, dirs[j], a, b, c);
                // The lower bound also discards negative distances from behind the ray.
                if (s > kDomeNear && s < dist[j]) dist[j] = s;
            }
        }
    }
    std::vector<float> hits;
    for (float d : dist)
        if (d < kDomeFar) hits.push_back(d);
    // At least 18 of the 72 rays must hit something nearer than kDomeFar. Rays that missed still
    // hold kNoHit and were filtered out above.
    if (hits.size() < size_t(kDomeMinHits)) return fallback;
    std::nth_element(hits.begin(), hits.begin() + long(hits.size() / 2), hits.end());
    return hits[hits.size() / 2];
}
