// `oenv-tool pack` of a made model of about 121 k triangles: a 24 x 24 m slab whose bumpy top
// one can walk on, with 2,084 crates standing on it and its underside and sides finely cut,
// packed once with the visibility bake and once with --no-optimize (the reference), each from
// an empty texture and walk cache, in the same run; the model is written as OBJ. Goal: the bake's
// pack under 5x the other. The bake's pack also shows its visibility bake (walk world included)
// apart from the rest.
//
//   bench_packmodel [runs (default 1)]
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fstream>

#include "gltf/model_reader.h"
#include "tool/oenv_tool.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using V = std::array<float, 3>;

// One object of the model: positions and a triangle list.
struct MeshPart {
    std::string name;
    std::vector<V> positions;
    std::vector<uint32_t> indices;
};

// The model as OBJ text: one object a part, 1-based indices.
std::string objText(const std::vector<MeshPart>& parts) {
    std::string out;
    size_t base = 1;
    char line[128];
    for (const MeshPart& p : parts) {
        out += "o " + p.name + "\n";
        for (const V& v : p.positions) {
            std::snprintf(line, sizeof line, "v %.5f %.5f %.5f\n", v[0], v[1], v[2]);
            out += line;
        }
        for (size_t k = 0; k + 2 < p.indices.size(); k += 3) {
            std::snprintf(line, sizeof line, "f %zu %zu %zu\n", base + p.indices[k],
                          base + p.indices[k + 1], base + p.indices[k + 2]);
            out += line;
        }
        base += p.positions.size();
    }
    return out;
}

constexpr float kSide = 24;       // metres
constexpr int kTopCells = 120;    // a side of the walkable top's grid: 28,800 triangles
constexpr int kUnderCells = 160;  // a side of the underside's grid: 51,200 triangles
constexpr int kCrates = 2084;     // 12 triangles each: 25,008
constexpr int kSideCells = 200;   // along each of the four sides: 4 x 4,000 triangles
constexpr double kGoal = 5.0;
constexpr size_t kMaxVertices = 65536;  // vertices an object, at most

struct Rng {
    uint32_t s;
    float uniform(float lo, float hi) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return lo + (hi - lo) * float(s & 0xFFFFFF) / 16777216.0f;
    }
};

// Appends meshes of a (cells x cells) grid of points p(i, j), split to fit 16-bit indices.
template <class P>
void grid(std::vector<MeshPart>& out, const std::string& name, int cellsU, int cellsV, P p) {
    const int rowsPerPart = int(kMaxVertices / size_t(cellsU + 1)) - 1;
    for (int v0 = 0; v0 < cellsV; v0 += rowsPerPart) {
        const int v1 = std::min(cellsV, v0 + rowsPerPart);
        MeshPart m{name + " " + std::to_string(out.size()), {}, {}};
        for (int j = v0; j <= v1; ++j)
            for (int i = 0; i <= cellsU; ++i) m.positions.push_back(p(i, j));
        const int w = cellsU + 1;
        for (int j = 0; j < v1 - v0; ++j)
            for (int i = 0; i < cellsU; ++i) {
                const uint32_t a = uint32_t(j * w + i), b = uint32_t(a + 1), c = uint32_t(a + w),
                               d = uint32_t(c + 1);
                for (uint32_t k : {a, c, b, b, c, d}) m.indices.push_back(k);
            }
        out.push_back(std::move(m));
    }
}

std::vector<MeshPart> model() {
    std::vector<MeshPart> parts;
    const float h = kSide / 2;
    auto top = [](float x, float z) {
        return 1.0f + 0.03f * std::sin(x * 1.7f) * std::cos(z * 1.3f);
    };
    grid(parts, "top", kTopCells, kTopCells, [&](int i, int j) {
        const float x = -h + kSide * float(i) / kTopCells, z = -h + kSide * float(j) / kTopCells;
        return V{x, top(x, z), z};
    });
    grid(parts, "under", kUnderCells, kUnderCells, [&](int i, int j) {
        const float x = -h + kSide * float(j) / kUnderCells,
                    z = -h + kSide * float(i) / kUnderCells;
        return V{x, 0.02f * std::sin(x * 3.1f + z), z};
    });
    for (int s = 0; s < 4; ++s)
        grid(parts, "side", kSideCells, 10, [&](int i, int j) {
            const float t = -h + kSide * float(i) / kSideCells, y = float(j) / 10;
            return s == 0 ? V{t, y, -h} : s == 1 ? V{t, y, h} : s == 2 ? V{-h, y, t} : V{h, y, t};
        });
    Rng rng{12345};
    MeshPart crates{"crates 0", {}, {}};
    for (int k = 0; k < kCrates; ++k) {
        if (crates.positions.size() + 8 > kMaxVertices) {
            parts.push_back(crates);
            crates = {"crates " + std::to_string(parts.size()), {}, {}};
        }
        const float x = rng.uniform(-h + 1, h - 1), z = rng.uniform(-h + 1, h - 1);
        const float sx = rng.uniform(0.1f, 0.6f), sy = rng.uniform(0.1f, 1.2f),
                    sz = rng.uniform(0.1f, 0.6f);
        const float y0 = top(x, z) - 0.05f;
        const uint32_t base = uint32_t(crates.positions.size());
        for (int c = 0; c < 8; ++c)
            crates.positions.push_back(
                {x + ((c & 1) ? sx : 0), y0 + ((c & 2) ? sy : 0), z + ((c & 4) ? sz : 0)});
        static const int quads[6][4] = {{0, 2, 6, 4}, {1, 5, 7, 3}, {0, 4, 5, 1},
                                        {2, 3, 7, 6}, {0, 1, 3, 2}, {4, 6, 7, 5}};
        for (const auto& q : quads)
            for (int v : {q[0], q[1], q[2], q[0], q[2], q[3]})
                crates.indices.push_back(uint32_t(base + v));
    }
    parts.push_back(crates);
    return parts;
}

struct PackTimes {
    double total = 0;  // the whole pack, seconds
    double bake = 0;   // of which the visibility bake (walk world included)
};

PackTimes packOnce(const fs::path& dir, const fs::path& input, bool optimize, int run) {
    const fs::path cache = dir / ("cache" + std::to_string(run) + (optimize ? "v" : "n"));
    setenv("ORVEL_TEX_CACHE", (cache / "tex").c_str(), 1);
    setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    std::vector<std::string> args = {"oenv-tool", "pack", (dir / "out.oenv").string()};
    if (!optimize) args.push_back("--no-optimize");
    args.push_back(input.string());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    PackTimes times;
    ToolHooks hooks = defaultToolHooks();
    const auto bake = hooks.optimizeForBake;
    hooks.optimizeForBake = [&](const HslScene& scene, const std::vector<ObjectEdit>* edits,
                                VisibilityResult& result, BakeOptions& options) {
        const Clock::time_point b0 = Clock::now();
        const bool ok = bake(scene, edits, result, options);
        times.bake += std::chrono::duration<double>(Clock::now() - b0).count();
        return ok;
    };
    const Clock::time_point t0 = Clock::now();
    const int status = oenvToolMain(int(args.size()), argv.data(), hooks);
    times.total = std::chrono::duration<double>(Clock::now() - t0).count();
    if (status != 0) {
        std::fprintf(stderr, "bench_packmodel: pack failed (%d)\n", status);
        std::exit(1);
    }
    return times;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
    unsetenv("OH_VIS_SPOTS");
    unsetenv("OH_NO_VIS_CULL");
    // The bench is not beside the other programs: the pack finds the model reader by name.
    setenv(modelreader::kProgramVariable, ORVEL_MODEL_READER_PROGRAM, 0);
    std::string dirTemplate = (fs::temp_directory_path() / "bench-packmodel-XXXXXX").string();
    if (!mkdtemp(dirTemplate.data())) return 1;
    const fs::path dir = dirTemplate;
    const std::vector<MeshPart> parts = model();
    size_t tris = 0;
    for (const MeshPart& p : parts) tris += p.indices.size() / 3;
    const fs::path input = dir / "slab.obj";
    {
        std::ofstream f(input, std::ios::binary);
        const std::string text = objText(parts);
        f.write(text.data(), std::streamsize(text.size()));
        if (!f) return 1;
    }
    double without = 0;
    PackTimes with;
    for (int r = 0; r < runs; ++r) {
        const double a = packOnce(dir, input, false, r).total;
        const PackTimes b = packOnce(dir, input, true, r);
        if (r == 0 || a < without) without = a;
        if (r == 0 || b.total < with.total) with = b;
    }
    std::printf("model: %zu triangles in %zu meshes, a %g x %g m walkable top\n", tris,
                parts.size(), kSide, kSide);
    if (runs > 1) std::printf("fastest of %d runs\n", runs);
    std::printf("pack --no-optimize (reference): %7.2f s\n", without);
    std::printf("pack with the visibility bake:  %7.2f s (the bake %.2f s, the rest %.2f s)\n",
                with.total, with.bake, with.total - with.bake);
    const double ratio = with.total / without;
    std::printf("bake pack / plain pack: %.2fx (goal < %.0fx): %s\n", ratio, kGoal,
                ratio < kGoal ? "met" : "missed");
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
