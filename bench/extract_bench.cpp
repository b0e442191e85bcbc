// Extraction of a ~300 MiB package whose large member (the baked scene) is a Fast-packed
// LZMA stream: cold (no version directory yet, package in the page cache) and warm (the
// version is complete). Two references in the same run: `unzip -o` of the same package plus
// `xz --format=lzma -dc` of the scene recompressed as one .lzma file; and `unzip` of the other
// members plus the package's own chunks, each as a .lzma stream, decoded by as many `xz`
// processes at once as our extraction uses threads, each writing its place in the scene file.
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
#include <thread>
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

// A path in single quotes for the shell (a quote inside is closed, escaped and reopened).
std::string quoted(const fs::path& p) {
    std::string out = "'";
    for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

uint64_t le(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

// One chunk of the scene member's stream, as a .lzma file, and where its bytes go.
struct Chunk {
    fs::path file;
    uint64_t offset = 0;  // in the unpacked scene
};

int run(const std::string& cmd);

// Cuts the package's scene member ("scene.bin.lz", an OLZ2 stream: "OLZ2", u32 count, then
// per chunk 5 property bytes, u64 unpacked and u64 packed sizes and the data) into one .lzma
// file per chunk (properties, unpacked size, data) under `dir`; made again when the package
// is newer.
std::vector<Chunk> sceneChunks(const fs::path& pkg, const fs::path& dir) {
    const fs::path stream = dir / "scene.olz2";
    if (!fs::exists(stream) || fs::last_write_time(stream) < fs::last_write_time(pkg)) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        const fs::path part = stream.string() + ".part";
        if (run("unzip -p " + quoted(pkg) + " scene.bin.lz > " + quoted(part)) != 0) std::exit(1);
        fs::rename(part, stream);
    }
    std::ifstream in(stream, std::ios::binary);
    std::vector<uint8_t> b{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<Chunk> chunks;
    if (b.size() < 8 || std::memcmp(b.data(), "OLZ2", 4) != 0) {
        std::fprintf(stderr, "bench_extract: the scene member is not an OLZ2 stream\n");
        std::exit(1);
    }
    const uint64_t count = le(b.data() + 4, 4);
    size_t at = 8;
    uint64_t offset = 0;
    for (uint64_t i = 0; i < count; ++i) {
        constexpr size_t kHead = 5 + 8 + 8;
        if (b.size() - at < kHead) std::exit(1);
        const uint64_t unpacked = le(b.data() + at + 5, 8), packed = le(b.data() + at + 13, 8);
        if (b.size() - at - kHead < packed) std::exit(1);
        Chunk c{dir / ("chunk" + std::to_string(i) + ".lzma"), offset};
        if (!fs::exists(c.file)) {
            std::vector<uint8_t> f(b.begin() + long(at), b.begin() + long(at + 13));
            f.insert(f.end(), b.begin() + long(at + kHead), b.begin() + long(at + kHead + packed));
            if (!writeFile(c.file, f)) std::exit(1);
        }
        chunks.push_back(c);
        offset += unpacked;
        at += kHead + packed;
    }
    return chunks;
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

    const std::vector<Chunk> chunks = sceneChunks(pkg, data / "chunks");
    // Our extraction decodes the chunks on min(hardware threads, chunks) threads.
    const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    const size_t procs = std::min<size_t>(hw, chunks.size());
    const fs::path ref2 = data / "ref_chunks", jobs = data / "chunks" / "jobs.txt";
    {
        // One line a chunk: decode it and write its bytes at its place in the scene file.
        std::ofstream j(jobs, std::ios::trunc);
        for (const Chunk& c : chunks)
            j << "xz --format=lzma -dc " << quoted(c.file) << " | dd of=" << quoted(ref2 / "scene.bin")
              << " bs=1M oflag=seek_bytes seek=" << c.offset << " conv=notrunc status=none\n";
    }

    const int rounds = 3;
    double cold = 1e9, refBest = 1e9, chunkBest = 1e9;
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

        fs::remove_all(ref2);
        fs::create_directories(ref2);
        const auto t3 = Clock::now();
        if (run("unzip -o -q " + quoted(pkg) + " -x scene.bin.lz -d " + quoted(ref2)) != 0) return 1;
        if (run(": > " + quoted(ref2 / "scene.bin") + " && xargs -P " + std::to_string(procs) +
                " -d '\\n' -I CMD sh -c CMD < " + quoted(jobs)) != 0)
            return 1;
        chunkBest = std::min(chunkBest, seconds(t3, Clock::now()));
    }
    if (fs::file_size(m.scene) != sceneSize || fs::file_size(ref / "scene.bin") != sceneSize ||
        fs::file_size(ref2 / "scene.bin") != sceneSize) {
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

    constexpr double kGoalRatio = 3.0;
    constexpr double kGoalWarmUs = 1000.0;
    const double ratio = refBest / cold;
    std::printf("cold extraction        %.3f s   (best of %d)\n", cold, rounds);
    std::printf("unzip -o + xz -dc      %.3f s   (best of %d; the scene as one .lzma stream)\n", refBest,
                rounds);
    std::printf("unzip + xz on chunks   %.3f s   (best of %d; the package's %zu chunks, %zu xz at once)\n",
                chunkBest, rounds, chunks.size(), procs);
    std::printf("ratio                  %.2fx faster than unzip + xz (goal: at least %.0fx, %s); %.2fx the "
                "chunked xz\n",
                ratio, kGoalRatio, ratio >= kGoalRatio ? "met" : "missed", chunkBest / cold);
    std::printf("warm call              %.1f us  (mean of %d; goal: under %.0f us, %s)\n", warmUs, warmCalls,
                kGoalWarmUs, warmUs < kGoalWarmUs ? "met" : "missed");
    fs::remove_all(root);
    fs::remove_all(ref);
    fs::remove_all(ref2);
    return 0;
}
