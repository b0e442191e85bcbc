// Extraction of a ~300 MiB package whose large member (the baked scene) is a Fast-packed
// LZMA stream: cold (no version directory yet, package in the page cache) and warm (the
// version is complete), beside `unzip -o` of the same package plus `xz --format=lzma -dc`
// of the scene recompressed as a .lzma file, in the same run.
//
//   bench_extract [DATA_DIR]   (default: a folder beside this program; inputs are kept
//                               there between runs since making them takes a while)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "package/oenv_extract.h"
#include "package/oenv_writer.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kMiB = 1u << 20;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Scene-like bytes: vertex floats, index runs, material records and texture blocks that
// barely compress.
std::vector<uint8_t> sceneBytes(size_t n) {
    std::vector<uint8_t> b(n);
    uint64_t x = 0x9e3779b97f4a7c15ull;
    auto rnd = [&] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    for (size_t blk = 0; blk * kMiB < n; ++blk) {
        uint8_t* p = b.data() + blk * kMiB;
        const size_t len = std::min(kMiB, n - blk * kMiB);
        switch (blk % 5) {
        case 0: {  // texture blocks
            for (size_t i = 0; i + 8 <= len; i += 8) {
                const uint64_t v = rnd();
                std::memcpy(p + i, &v, 8);
            }
            break;
        }
        case 1:
        case 2: {  // vertices: smooth positions, normals, small noise
            for (size_t i = 0; i + 4 <= len; i += 4) {
                const float f = float(std::sin(double(i) * 0.0007 + double(blk)) * 12.0) + float(rnd() % 64) * 1e-5f;
                std::memcpy(p + i, &f, 4);
            }
            break;
        }
        case 3: {  // triangle indices
            for (size_t i = 0; i + 2 <= len; i += 2) {
                const uint16_t v = uint16_t(i / 6 + (i / 2) % 3 + (rnd() % 4 == 0 ? 1 : 0));
                std::memcpy(p + i, &v, 2);
            }
            break;
        }
        default: {  // records with names and numbers
            size_t i = 0;
            while (i < len) {
                char rec[96];
                const int k = std::snprintf(rec, sizeof rec, "mat_%u{rough=%u,metal=%u,tex=\"t%u.astc\"};",
                                            unsigned(rnd() % 5000), unsigned(rnd() % 100), unsigned(rnd() % 2),
                                            unsigned(rnd() % 900));
                const size_t m = std::min(len - i, size_t(k));
                std::memcpy(p + i, rec, m);
                i += m;
            }
        }
        }
    }
    return b;
}

std::vector<uint8_t> noise(size_t n, uint64_t seed) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        b[i] = uint8_t(seed >> 56);
    }
    return b;
}

bool writeFile(const fs::path& p, const std::vector<uint8_t>& b) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    return bool(out);
}

// Reads a file once so that the timed runs find it in the page cache.
void warm(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<char> buf(8 * kMiB);
    while (in.read(buf.data(), std::streamsize(buf.size())) || in.gcount() > 0) {
    }
}

int run(const std::string& cmd) {
    const int rc = std::system(cmd.c_str());
    if (rc != 0) std::fprintf(stderr, "failed (%d): %s\n", rc, cmd.c_str());
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path data = argc > 1 ? fs::path(argv[1]) : fs::path(argv[0]).parent_path() / "extract_data";
    fs::create_directories(data);
    const fs::path pkg = data / "bench.oenv", lz = data / "scene.lzma";
    const size_t sceneSize = 270 * kMiB;

    if (!fs::exists(pkg) || !fs::exists(lz)) {
        std::printf("making the inputs in %s (once)...\n", data.c_str());
        std::fflush(stdout);
        std::vector<uint8_t> scene = sceneBytes(sceneSize);
        const fs::path raw = data / "scene.raw";
        if (!writeFile(raw, scene)) return 1;
        OenvManifest m;
        m.name = "bench";
        m.sources.push_back({"apks/home.apk", "home", "hsl", "com.example.home", "1"});
        m.models = {"models/m/m.glb"};
        m.edits = "edits.json";
        m.scene = "scene.bin";
        std::vector<OenvMember> ms(4);
        ms[0].name = "scene.bin";
        ms[0].data = std::move(scene);
        ms[0].lzma = 1;
        ms[0].packing = OenvPacking::Fast;
        ms[1].name = "apks/home.apk";
        ms[1].data = noise(24 * kMiB, 1);
        ms[1].store = 1;
        ms[2].name = "models/m/m.glb";
        ms[2].data = sceneBytes(6 * kMiB);
        ms[2].fast = 1;
        ms[3].name = "edits.json";
        const std::string edits = "{\"edits\":[]}";
        ms[3].data.assign(edits.begin(), edits.end());
        std::string err;
        const auto t0 = Clock::now();
        if (!oenvWrite(pkg.string(), m, ms, err, {})) {
            std::fprintf(stderr, "%s\n", err.c_str());
            return 1;
        }
        std::printf("  package written in %.1f s\n", seconds(t0, Clock::now()));
        std::fflush(stdout);
        if (run("xz --format=lzma -6 -c '" + raw.string() + "' > '" + lz.string() + ".part' && mv '" +
                lz.string() + ".part' '" + lz.string() + "'") != 0)
            return 1;
        fs::remove(raw);
    }

    const fs::path root = data / "cache", ref = data / "ref";
    warm(pkg);
    warm(lz);
    std::printf("package %.1f MiB, scene %.1f MiB unpacked, scene.lzma %.1f MiB\n", double(fs::file_size(pkg)) / kMiB,
                double(sceneSize) / kMiB, double(fs::file_size(lz)) / kMiB);

    const int rounds = 3;
    double cold = 1e9, refBest = 1e9;
    OenvManifest m;
    std::vector<std::string> homes, models;
    std::string edits, err;
    for (int r = 0; r < rounds; ++r) {
        fs::remove_all(root);
        const auto t0 = Clock::now();
        if (!oenvExtract(pkg.string(), root.string(), m, homes, models, edits, err)) {
            std::fprintf(stderr, "%s\n", err.c_str());
            return 1;
        }
        cold = std::min(cold, seconds(t0, Clock::now()));

        fs::remove_all(ref);
        fs::create_directories(ref);
        const auto t1 = Clock::now();
        if (run("unzip -o -q '" + pkg.string() + "' -d '" + ref.string() + "'") != 0) return 1;
        if (run("xz --format=lzma -dc '" + lz.string() + "' > '" + (ref / "scene.bin").string() + "'") != 0) return 1;
        refBest = std::min(refBest, seconds(t1, Clock::now()));
    }
    if (fs::file_size(m.scene) != sceneSize || fs::file_size(ref / "scene.bin") != sceneSize) {
        std::fprintf(stderr, "unpacked scene has the wrong size\n");
        return 1;
    }

    const int warmCalls = 500;
    const auto t2 = Clock::now();
    for (int i = 0; i < warmCalls; ++i) {
        if (!oenvExtract(pkg.string(), root.string(), m, homes, models, edits, err)) {
            std::fprintf(stderr, "%s\n", err.c_str());
            return 1;
        }
    }
    const double warmUs = seconds(t2, Clock::now()) / warmCalls * 1e6;

    std::printf("cold extraction   %.3f s   (best of %d)\n", cold, rounds);
    std::printf("unzip -o + xz -dc %.3f s   (best of %d)\n", refBest, rounds);
    std::printf("ratio             %.2fx faster (goal: at least 3x)\n", refBest / cold);
    std::printf("warm call         %.1f us  (mean of %d; goal: under 1000 us)\n", warmUs, warmCalls);
    fs::remove_all(root);
    fs::remove_all(ref);
    return 0;
}
