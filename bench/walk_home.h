// The synthetic home of the walk benchmarks: a 60 m terrain of 0.25 m quads, a two-storey
// house with walls, doors and stairs, 400 tables and 80 spheres (324,000 triangles).
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace benchhome {

struct Mesh {
    std::vector<float> pos;
    std::vector<uint32_t> idx;

    uint32_t v(float x, float y, float z) {
        pos.insert(pos.end(), {x, y, z});
        return uint32_t(pos.size() / 3 - 1);
    }
    void tri(uint32_t a, uint32_t b, uint32_t c) { idx.insert(idx.end(), {a, b, c}); }
    void box(float x0, float y0, float z0, float x1, float y1, float z1) {
        uint32_t c[8];
        for (int i = 0; i < 8; ++i) c[i] = v(i & 1 ? x1 : x0, i & 2 ? y1 : y0, i & 4 ? z1 : z0);
        const int f[12][3] = {{0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6}, {0, 1, 4}, {1, 5, 4},
                              {2, 6, 3}, {3, 6, 7}, {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}};
        for (const auto& t : f) tri(c[t[0]], c[t[1]], c[t[2]]);
    }
    void sphere(float cx, float cy, float cz, float r, int seg, int rings) {
        const uint32_t base = uint32_t(pos.size() / 3);
        for (int i = 0; i <= rings; ++i) {
            const float t = 3.1415927f * float(i) / float(rings);
            for (int j = 0; j < seg; ++j) {
                const float p = 6.2831853f * float(j) / float(seg);
                v(cx + r * std::sin(t) * std::cos(p), cy + r * std::cos(t), cz + r * std::sin(t) * std::sin(p));
            }
        }
        for (int i = 0; i < rings; ++i)
            for (int j = 0; j < seg; ++j) {
                const uint32_t a = base + uint32_t(i * seg + j), b = base + uint32_t(i * seg + (j + 1) % seg);
                tri(a, a + uint32_t(seg), b);
                tri(b, a + uint32_t(seg), b + uint32_t(seg));
            }
    }
};

inline float terrainY(float x, float z) { return 0.25f * std::sin(x * 0.21f) * std::cos(z * 0.17f) - 0.3f; }

inline Mesh home() {
    Mesh m;
    // Terrain: 240 x 240 quads of 0.25 m.
    const int n = 240;
    const float step = 0.25f, x0 = -30.0f;
    for (int i = 0; i <= n; ++i)
        for (int j = 0; j <= n; ++j) {
            const float x = x0 + step * float(j), z = x0 + step * float(i);
            m.v(x, terrainY(x, z), z);
        }
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            const uint32_t a = uint32_t(i * (n + 1) + j), b = a + 1, c = a + uint32_t(n + 1), d = c + 1;
            m.tri(a, c, b);
            m.tri(b, c, d);
        }
    // House: 12 x 9 m, floors at 0 and 3 m, 0.2 m walls with a door each storey, stairs.
    m.box(-6, -0.2f, -4.5f, 6, 0, 4.5f);
    m.box(-6, 2.8f, -4.5f, 2, 3.0f, 4.5f);  // upper floor, open over the stairs
    m.box(3.5f, 2.8f, -4.5f, 6, 3.0f, 4.5f);
    m.box(2, 2.8f, 1.5f, 3.5f, 3.0f, 4.5f);
    for (float y0 : {0.0f, 3.0f}) {
        const float y1 = y0 + 2.8f;
        m.box(-6.2f, y0, -4.7f, 6.2f, y1, -4.5f);
        m.box(-6.2f, y0, 4.5f, -1.0f, y1, 4.7f);  // door gap -1 .. 0
        m.box(0.0f, y0, 4.5f, 6.2f, y1, 4.7f);
        m.box(-6.2f, y0, -4.5f, -6.0f, y1, 4.5f);
        m.box(6.0f, y0, -4.5f, 6.2f, y1, 4.5f);
        m.box(-1.0f, y0, -4.5f, -0.8f, y1, 1.0f);  // inner wall
    }
    for (int s = 0; s < 16; ++s)  // 16 steps of 0.1875 m up to the upper floor
        m.box(2.0f, 0, -4.5f + 0.375f * float(s) * 0.5f + 0.0f, 3.5f, 0.1875f * float(s + 1),
              -4.5f + 0.1875f * float(s + 1) * 2.0f);
    // 400 tables (top and four legs) in rows outside the house.
    int tables = 0;
    for (int i = 0; i < 22; ++i)
        for (int j = 0; j < 22 && tables < 400; ++j) {
            const float x = -28.6f + 2.6f * float(j), z = -28.6f + 2.6f * float(i);
            if (std::fabs(x) < 8 && std::fabs(z) < 6.5f) continue;
            ++tables;
            const float y = terrainY(x, z) + 0.05f;
            m.box(x, y + 0.72f, z, x + 1.2f, y + 0.76f, z + 0.8f);
            for (float lx : {0.05f, 1.1f})
                for (float lz : {0.05f, 0.7f}) m.box(x + lx, y - 0.1f, z + lz, x + lx + 0.05f, y + 0.72f, z + lz + 0.05f);
        }
    // 80 spheres of 0.6 m.
    for (int k = 0; k < 80; ++k) {
        const float a = 0.7853982f * float(k) * 0.37f, r = 10.0f + 0.22f * float(k);
        const float x = r * std::cos(a), z = r * std::sin(a);
        m.sphere(x, terrainY(x, z) + 0.5f, z, 0.6f, 48, 24);
    }
    return m;
}

}  // namespace benchhome
