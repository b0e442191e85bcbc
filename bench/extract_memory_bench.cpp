// Peak resident memory and time of extracting a package whose baked scene is an LZMA member
// of 1 GiB unpacked (64 chunks of 16 MiB, as a large Fast-packed member is cut), beside
// `unzip -o` of the same package (which only copies the packed stream out) in the same run.
// Each extraction runs in a fresh process that reports its own peak (VmHWM).
//
//   bench_extract_memory [DATA_DIR]   (default: a folder beside this program; the package is
//                                      kept there between runs since making it takes a while)
#include <sys/resource.h>
#include <sys/wait.h>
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

#include "core/bytes.h"
#include "package/oenv_extract.h"
#include "package/oenv_lzma.h"
#include "package/oenv_manifest.h"
#include "package/zip_io.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kMiB = 1u << 20;
constexpr size_t kChunk = 16 * kMiB;
constexpr uint32_t kChunks = 64;  // 1 GiB unpacked
constexpr uint64_t kMemberSize = uint64_t(kChunk) * kChunks;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Scene-like bytes: smooth vertex floats, index runs and barely compressible blocks.
std::vector<uint8_t> sceneBytes(size_t n) {
    std::vector<uint8_t> b(n);
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (size_t i = 0; i + 4 <= n; i += 4) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        const size_t block = i / (256 * 1024);
        uint32_t v;
        if (block % 3 == 0) {
            v = uint32_t(x);
        } else if (block % 3 == 1) {
            const float f = float(std::sin(double(i) * 0.0007) * 12.0) + float(x % 64) * 1e-5f;
            std::memcpy(&v, &f, 4);
        } else {
            v = uint32_t(i / 24 + (x % 4 == 0 ? 1 : 0));
        }
        std::memcpy(b.data() + i, &v, 4);
    }
    return b;
}

// The package: oenv.json naming the scene, then "scene.bin.lz" stored: one compressed
// chunk repeated kChunks times (every chunk is a complete LZMA stream of its own).
bool makePackage(const fs::path& pkg) {
    std::vector<uint8_t> one;
    std::string err;
    const std::vector<uint8_t> raw = sceneBytes(kChunk);
    if (!oenvLzmaCompress(raw.data(), raw.size(), one, err, OenvPacking::Default, {})) {
        std::fprintf(stderr, "%s\n", err.c_str());
        return false;
    }
    const size_t chunkLen = one.size() - 8;  // props, sizes and data of the one chunk
    std::vector<uint8_t> stream(8 + chunkLen * kChunks);
    std::memcpy(stream.data(), "OLZ2", 4);
    bytes::wr32(stream.data() + 4, kChunks);
    for (uint32_t i = 0; i < kChunks; ++i) std::memcpy(stream.data() + 8 + i * chunkLen, one.data() + 8, chunkLen);
    OenvManifest m;
    m.name = "memory";
    m.scene = "scene.bin";
    const std::string text = oenv_detail::manifestJson(m);
    zipio::Writer w;
    const std::string part = pkg.string() + ".tmp";
    if (!zipio::create(w, part, err) ||
        !zipio::addMemory(w, "oenv.json", text.data(), text.size(), zipio::Level::Default, err) ||
        !zipio::addMemory(w, "scene.bin.lz", stream.data(), stream.size(), zipio::Level::Store, err) ||
        !zipio::finish(w, err)) {
        std::fprintf(stderr, "%s\n", err.c_str());
        return false;
    }
    fs::rename(part, pkg);
    return true;
}

long peakKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// The child: one cold extraction; prints "<seconds> <peak KiB>".
int child(const char* pkg, const char* root) {
    OenvManifest m;
    std::vector<std::string> homes, models;
    std::string edits, err;
    const auto t0 = Clock::now();
    if (!oenvExtract(pkg, root, m, homes, models, edits, err)) {
        std::fprintf(stderr, "%s\n", err.c_str());
        return 1;
    }
    const double s = seconds(t0, Clock::now());
    std::error_code ec;
    if (fs::file_size(m.scene, ec) != kMemberSize) {
        std::fprintf(stderr, "unpacked scene has the wrong size\n");
        return 1;
    }
    std::printf("%.3f %ld\n", s, peakKiB());
    return 0;
}

// Runs `cmd` through the shell; returns its output's first line (empty on failure).
std::string output(const std::string& cmd) {
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return {};
    char buf[256] = {};
    const bool got = std::fgets(buf, sizeof buf, p) != nullptr;
    return pclose(p) == 0 && got ? std::string(buf) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--child") == 0) return child(argv[2], argv[3]);
    const fs::path data = argc > 1 ? fs::path(argv[1]) : fs::path(argv[0]).parent_path() / "extract_memory_data";
    fs::create_directories(data);
    const fs::path pkg = data / "big.oenv";
    if (!fs::exists(pkg)) {
        std::printf("making the package in %s (once)...\n", data.c_str());
        std::fflush(stdout);
        if (!makePackage(pkg)) return 1;
    }
    const fs::path root = data / "cache", ref = data / "ref";
    std::printf("package %.1f MiB, scene member %.0f MiB unpacked in %u chunks\n", double(fs::file_size(pkg)) / kMiB,
                double(kMemberSize) / kMiB, kChunks);
    const std::string self = fs::canonical("/proc/self/exe").string();
    const int rounds = 3;
    std::vector<double> times;
    long peak = 0;
    for (int r = 0; r < rounds; ++r) {
        fs::remove_all(root);
        const std::string line =
            output("'" + self + "' --child '" + pkg.string() + "' '" + root.string() + "'");
        double s = 0;
        long kib = 0;
        if (std::sscanf(line.c_str(), "%lf %ld", &s, &kib) != 2) {
            std::fprintf(stderr, "extraction failed\n");
            return 1;
        }
        times.push_back(s);
        peak = std::max(peak, kib);
    }
    fs::remove_all(root);
    std::sort(times.begin(), times.end());

    std::vector<double> refTimes;
    long refPeak = 0;
    for (int r = 0; r < rounds; ++r) {
        fs::remove_all(ref);
        fs::create_directories(ref);
        const auto t0 = Clock::now();
        const pid_t pid = fork();
        if (pid == 0) {
            execlp("unzip", "unzip", "-o", "-q", pkg.c_str(), "-d", ref.c_str(), (char*)nullptr);
            _exit(127);
        }
        int status = 0;
        struct rusage ru {};
        if (pid < 0 || wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "unzip failed\n");
            return 1;
        }
        refTimes.push_back(seconds(t0, Clock::now()));
        refPeak = std::max(refPeak, long(ru.ru_maxrss));
    }
    fs::remove_all(ref);
    std::sort(refTimes.begin(), refTimes.end());

    std::printf("oenvExtract   peak %7.1f MiB   %.3f s  (median of %d; goal: under 384 MiB)\n", double(peak) / 1024,
                times[rounds / 2], rounds);
    std::printf("unzip -o      peak %7.1f MiB   %.3f s  (median of %d; copies the packed stream only)\n",
                double(refPeak) / 1024, refTimes[rounds / 2], rounds);
    return 0;
}
