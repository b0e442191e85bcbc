// Times makeHomeReport on a synthetic home (2,000 meshes of 1,000 triangles on a wavy grid,
// 500 compressed textures shared among them) against one plain pass that sums the same index
// and position arrays. Prints medians of seven runs and their ratio.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "runtime/home_report/home_report.h"

namespace {

using Clock = std::chrono::steady_clock;

// An odd count gives the median a true middle run: of seven sorted times, index 3.
constexpr int kReps = 7;
constexpr int kMeshes = 2000;
constexpr int kGrid = 22;             // 22 x 22 quads = 968 triangles, topped up to 1,000
constexpr uint32_t kTrisPerMesh = 1000;
constexpr int kTextures = 500;
constexpr size_t kTextureBytes = 4096;

double ms(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Takes its own copy, so sorting leaves the caller's run order alone. The list must not be empty;
// an even count would give the upper of the two middle values.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

HslScene home() {
    HslScene s;
    s.sources = {"/bench/synthetic.hsl"};
    std::vector<std::shared_ptr<const TexSource>> textures;
    for (int t = 0; t < kTextures; ++t) {
        auto src = std::make_shared<TexSource>();
        // Sides cycle through 256, 512, 1024, 2048 and 4096 (t = 3 gives 256 << 3 = 2048), while
        // the data stays kTextureBytes long whatever the size.
        src->width = src->height = 256u << (t % 5);
        src->levels = t % 3 == 0 ? 1 : 9;
        src->data.assign(kTextureBytes, uint8_t(t));
        textures.push_back(src);
    }
    s.meshes.resize(kMeshes);
    for (int m = 0; m < kMeshes; ++m) {
        MeshData& d = s.meshes[size_t(m)];
        d.name = "mesh " + std::to_string(m);
        for (int i = 0; i <= kGrid; ++i)
            for (int j = 0; j <= kGrid; ++j) {
                // Adding m shifts each mesh along x, so its positions and wave differ from its
                // neighbours'.
                const float x = float(j) * 0.1f + float(m), z = float(i) * 0.1f;
                d.positions.insert(d.positions.end(), {x, 0.1f * std::sin(x + z), z});
            }
        for (int i = 0; i < kGrid; ++i)
            for (int j = 0; j < kGrid; ++j) {
                // A row holds kGrid + 1 = 23 vertices, so that is the step to the next row: quad i
                // = 1, j = 2 has corners 25, 26, 48 and 49.
                const uint32_t a = uint32_t(i * (kGrid + 1) + j), b = a + 1;
                const uint32_t c = a + uint32_t(kGrid + 1), e = c + 1;
                // The quads give 2,904 indices; the loop below repeats triangle 0, 1, 2 another 32
                // times to reach 3,000.
                d.indices.insert(d.indices.end(), {a, c, b, b, c, e});
            }
        while (d.indices.size() < kTrisPerMesh * 3) d.indices.insert(d.indices.end(), {0, 1, 2});
        d.uv0.assign(d.positions.size() / 3 * 2, 0.5f);
        d.baseColorSource = textures[size_t(m) % textures.size()];
        // The step of 7 shares no factor with 500, so the normals also reach every texture, and no
        // mesh gets the same one twice: mesh 100 takes 100 and 201.
        d.normalSource = textures[size_t(m * 7 + 1) % textures.size()];
        d.blend = m % 10 == 0;
    }
    return s;
}

// The plain pass: every index and position read once.
double plainPass(const HslScene& s) {
    double sum = 0;
    for (const MeshData& m : s.meshes) {
        uint64_t idx = 0;
        for (uint32_t i : m.indices) idx += i;
        double pos = 0;
        for (float p : m.positions) pos += p;
        sum += double(idx) + pos;
    }
    return sum;
}

}  // namespace

int main() {
    const HslScene s = home();
    uint64_t tris = 0;
    for (const MeshData& m : s.meshes) tris += m.indices.size() / 3;
    std::vector<double> report, plain;
    // Volatile, so the compiler cannot drop the plain pass as unused work.
    volatile double sink = 0;
    size_t problems = 0;
    for (int r = 0; r < kReps; ++r) {
        Clock::time_point a = Clock::now();
        const HomeReport rep = makeHomeReport(s, nullptr);
        // One reading ends the report's interval and starts the plain pass's. The report is
        // destroyed after the last reading, so freeing it counts in neither.
        Clock::time_point b = Clock::now();
        sink = sink + plainPass(s);
        Clock::time_point c = Clock::now();
        report.push_back(ms(a, b));
        plain.push_back(ms(b, c));
        problems = rep.problems.size();
    }
    const double rm = median(report), pm = median(plain);
    std::printf("home: %d meshes, %llu triangles, %d textures; report finds %zu things\n", kMeshes,
                (unsigned long long)tris, kTextures, problems);
    std::printf("makeHomeReport  %8.2f ms (median of %d)\n", rm, kReps);
    std::printf("plain pass      %8.2f ms (reference: indices and positions summed)\n", pm);
    std::printf("ratio           %8.2f x (goal: under 100 ms and within 8 x)\n", rm / pm);
    return 0;
}
