// Times simplifyWorldMeshes on one 1.3-million-triangle mesh collider (an 8 m terrain of 1 cm
// quads with a gentle wave) against meshopt_simplifySloppy to the same triangle count, then
// walkWorld on the walk benchmark's home: a bake into an empty cache, and a cache hit against
// a bare zlib uncompress of the cached text's stream. Prints medians of seven runs.
#include <meshoptimizer.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/walk_home.h"
#include "walk/simplify.h"
#include "walk/walk_grid.h"
#include "walk/walk_world.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Odd, so that median() lands on a true middle value, the fourth of seven.
constexpr int kReps = 7;
constexpr int kQuads = 806;         // per side: 2 x 806^2 = 1,299,272 triangles
constexpr float kSpacing = 0.01f;   // metres between vertices

double ms(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Takes a copy, so the caller's list keeps its run order. The list must hold at least one value.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A grid of 807 x 807 vertices, stored row by row along z, in metres.
WorldCollider terrain() {
    WorldCollider c;
    c.kind = WorldCollider::kTriangleMesh;
    for (int i = 0; i <= kQuads; ++i)
        for (int j = 0; j <= kQuads; ++j) {
            const float x = kSpacing * float(j), z = kSpacing * float(i);
            c.positions.insert(c.positions.end(), {x, 0.05f * std::sin(x * 2.1f) * std::cos(z * 1.7f), z});
        }
    for (int i = 0; i < kQuads; ++i)
        for (int j = 0; j < kQuads; ++j) {
            // b is a's neighbour along x, cc the vertex one row on and d the one across: quad i =
            // 1, j = 0 has a = 807, b = 808, cc = 1614, d = 1615. The two triangles share the edge
            // b-cc and wind the same way.
            const uint32_t a = uint32_t(i * (kQuads + 1) + j), b = a + 1, cc = a + uint32_t(kQuads + 1), d = cc + 1;
            c.indices.insert(c.indices.end(), {a, cc, b, b, cc, d});
        }
    return c;
}

// The base64 text's bytes (the stored raw length, then the zlib stream).
std::vector<uint8_t> unbase64(const std::string& s) {
    std::vector<uint8_t> out;
    uint32_t acc = 0;
    int bits = 0;
    for (char ch : s) {
        int v;
        if (ch >= 'A' && ch <= 'Z') v = ch - 'A';
        else if (ch >= 'a' && ch <= 'z') v = ch - 'a' + 26;
        else if (ch >= '0' && ch <= '9') v = ch - '0' + 52;
        else if (ch == '+') v = 62;
        else if (ch == '/') v = 63;
        else break;
        // Bits already written out stay in the upper part of acc and fall off the top in later
        // shifts; the cast to a byte below masks them. "TW" is 19 and 22, so acc is 1238 with 12
        // bits, which yields byte 77 and leaves 4 bits waiting.
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(uint8_t(acc >> bits));
        }
    }
    // Decoding ends at the first character outside the alphabet, such as the = padding, and
    // leftover bits short of a byte are dropped.
    return out;
}

void simplification() {
    const WorldCollider big = terrain();
    const size_t tris = big.indices.size() / 3;
    std::vector<double> ours, theirs;
    size_t ourTris = 0, theirTris = 0;
    float theirError = 0;
    // Sized for the full index list, so any simplified result fits, and allocated once outside the
    // timing.
    std::vector<unsigned int> dest(big.indices.size());
    for (int r = 0; r < kReps; ++r) {
        // simplifyWorldMeshes works in place, so each repetition needs a fresh copy of the full
        // mesh, made before the clock starts.
        HomeWorld world;
        world.colliders.push_back(big);
        std::fflush(stderr);
        const auto t0 = Clock::now();
        simplifyWorldMeshes(world);
        const auto t1 = Clock::now();
        ours.push_back(ms(t0, t1));
        ourTris = world.colliders[0].indices.size() / 3;

        const auto t2 = Clock::now();
        // Must come after our own run, whose triangle count is the target here. The error limit of
        // 1.0 is relative to the mesh's size, loose enough that the count is what decides.
        const size_t n = meshopt_simplifySloppy(dest.data(), big.indices.data(), big.indices.size(),
                                                big.positions.data(), big.positions.size() / 3,
                                                3 * sizeof(float), ourTris * 3, 1.0f, &theirError);
        const auto t3 = Clock::now();
        theirs.push_back(ms(t2, t3));
        theirTris = n / 3;
    }
    const double a = median(ours), b = median(theirs);
    std::printf("mesh collider: %zu triangles, %zu vertices\n", tris, big.positions.size() / 3);
    std::printf("simplifyWorldMeshes       %8.1f ms  %6.1f Mtri/s  -> %zu triangles\n", a, double(tris) / a / 1000.0, ourTris);
    std::printf("meshopt_simplifySloppy    %8.1f ms  %6.1f Mtri/s  -> %zu triangles (error %.4f)\n", b,
                double(tris) / b / 1000.0, theirTris, double(theirError));
    std::printf("    ours/meshoptimizer %.2f\n", a / b);
}

void walkWorldTimes() {
    const benchhome::Mesh m = benchhome::home();
    const fs::path root = fs::temp_directory_path() / ("walkworld-bench-" + std::to_string(getpid()));
    fs::create_directories(root);
    // Has to be set before the first walkWorld call, so that the cache lands in this process's own
    // temporary directory and the user's real one is left alone.
    setenv("XDG_CACHE_HOME", root.c_str(), 1);
    const fs::path input = root / "home.apk";
    std::ofstream(input) << "home";

    HslScene scene;
    scene.sources = {input.string()};
    MeshData md;
    md.name = "home";
    md.positions = m.pos;
    md.indices = m.idx;
    scene.meshes.push_back(std::move(md));
    WorldPoint spawn;
    spawn.pos[0] = -3;
    scene.world.spawns.push_back(spawn);

    std::vector<double> bake, hit, inflate;
    std::string text;
    for (int r = 0; r < kReps; ++r) {
        // Emptying the cache directory before the clock starts makes each repetition a full bake.
        // The input file sits outside that directory and survives. The last bake leaves its result
        // for the loop of cache hits, so the two loops cannot be swapped.
        fs::remove_all(root / "orvel-home");
        auto t0 = Clock::now();
        HomeWorld w = walkWorld(scene);
        auto t1 = Clock::now();
        bake.push_back(ms(t0, t1));
        if (text.empty() && w.grid) text = encodeWalkGrid(*w.grid);
    }
    for (int r = 0; r < kReps; ++r) {
        auto t0 = Clock::now();
        HomeWorld w = walkWorld(scene);
        auto t1 = Clock::now();
        hit.push_back(ms(t0, t1));
    }
    const std::vector<uint8_t> packed = unbase64(text);
    // The raw length is stored low byte first: bytes 16, 39, 0, 0 give 16 + 39 x 256 = 10,000. The
    // cast on the top byte avoids shifting into the sign bit of an int.
    const uLongf rawLen = packed.size() >= 4 ? uLongf(packed[0] | packed[1] << 8 | packed[2] << 16 | uint32_t(packed[3]) << 24) : 0;
    std::vector<uint8_t> raw(rawLen);
    for (int r = 0; r < kReps; ++r) {
        // uncompress reads this as the buffer's capacity and overwrites it with the size produced,
        // so it is reset for each run.
        uLongf len = rawLen;
        auto t0 = Clock::now();
        uncompress(raw.data(), &len, packed.data() + 4, uLong(packed.size() - 4));
        auto t1 = Clock::now();
        inflate.push_back(ms(t0, t1));
    }
    std::vector<double> decode;
    constexpr double kHitGoalMs = 50, kDecodeGoalRatio = 4;
    for (int r = 0; r < kReps; ++r) {
        auto t0 = Clock::now();
        // Starts from the base64 text in memory, so this time includes undoing the base64, which
        // the bare zlib figure leaves out, but no file reading.
        auto g = decodeWalkGrid(text);
        auto t1 = Clock::now();
        decode.push_back(ms(t0, t1));
    }
    const double b = median(bake), h = median(hit), z = median(inflate), d = median(decode);
    std::printf("walkWorld on the walk benchmark's home (%zu triangles), text %zu chars, raw %lu bytes\n",
                m.idx.size() / 3, text.size(), static_cast<unsigned long>(rawLen));
    std::printf("walkWorld bake            %8.1f ms\n", b);
    std::printf("walkWorld cache hit       %8.2f ms   goal under %.0f ms: %s\n", h, kHitGoalMs,
                h < kHitGoalMs ? "met" : "missed");
    // The goal scales with the zlib median measured in the same process: if that is 5 ms, decoding
    // may take up to 20 ms.
    std::printf("decodeWalkGrid alone      %8.2f ms   goal within %.0fx zlib: %s\n", d,
                kDecodeGoalRatio, d <= kDecodeGoalRatio * z ? "met" : "missed");
    std::printf("zlib uncompress alone     %8.2f ms\n", z);
    std::printf("    hit/uncompress %.2f, decode/uncompress %.2f\n", h / z, d / z);
    fs::remove_all(root);
}

}  // namespace

// Missed goals show up in the printed text alone; the exit code stays 0.
int main() {
    simplification();
    walkWorldTimes();
    return 0;
}
