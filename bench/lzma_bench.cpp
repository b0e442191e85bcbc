// Packs and unpacks one large member with the package's LZMA streams (Default and Fast
// packing) and, on the same bytes in the same run, with xz's legacy .lzma format at -9.
//
//   bench_lzma [MiB]    (default 256)
//
// The member is made of the files under the shared test data interleaved with ASTC-like
// blocks (16-byte blocks with a few block-mode patterns and noisy weights and endpoints). It
// is laid out in 64 MiB windows that hold the same file pieces in the same order, each
// window shifted by 64 KiB more than the one before, so no piece repeats within 64 MiB.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "bench/shared_dir.h"
#include "package/oenv_lzma.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr size_t kMiB = 1048576;
constexpr size_t kWindow = 64 * kMiB;
constexpr size_t kPiece = 64 * 1024;

double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Appends `n` bytes of ASTC-like blocks (n rounded up to whole blocks, then cut).
void astcBlocks(Bytes& out, size_t n, uint64_t& state) {
    static const uint8_t modes[4][2] = {{0x42, 0x01}, {0x53, 0x02}, {0xfc, 0xfd}, {0x61, 0x01}};
    const size_t start = out.size();
    out.resize(start + (n + 15) / 16 * 16);
    for (size_t p = start; p < out.size(); p += 16) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        const uint8_t* mode = modes[(state >> 60) & 3];
        out[p] = mode[0];
        out[p + 1] = mode[1];
        uint64_t x = state;
        for (int i = 2; i < 16; ++i) {
            if (i == 9) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
            }
            out[p + size_t(i)] = uint8_t(x >> (8 * (i % 8)));
        }
        state = x;
    }
    out.resize(start + n);
}

Bytes corpus() {
    Bytes all;
    const fs::path root = benchshared::require("bench_lzma", "testdata");
    std::vector<fs::path> files;
    if (fs::exists(root))
        for (const auto& e : fs::recursive_directory_iterator(root))
            if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
        std::ifstream in(f, std::ios::binary);
        all.insert(all.end(), std::istreambuf_iterator<char>(in), {});
    }
    return all;
}

Bytes buildMember(size_t size, const Bytes& real) {
    Bytes out;
    out.reserve(size + kWindow);
    uint64_t state = 0x9e3779b97f4a7c15ull;
    const size_t pieces = (real.size() + kPiece - 1) / kPiece;
    const size_t windows = (size + kWindow - 1) / kWindow;
    // The same gap after every piece in every window; the last window's shift still fits.
    const size_t used = real.size() + windows * kPiece;
    if (used > kWindow) {
        std::fprintf(stderr, "too much real data for 64 MiB windows\n");
        std::exit(1);
    }
    const size_t fill = pieces ? (kWindow - used) / pieces : 0;
    for (size_t w = 0; out.size() < size; ++w) {
        const size_t windowStart = out.size();
        astcBlocks(out, w * kPiece, state);
        for (size_t i = 0; i < pieces; ++i) {
            const size_t a = i * kPiece, b = std::min(real.size(), a + kPiece);
            out.insert(out.end(), real.begin() + long(a), real.begin() + long(b));
            astcBlocks(out, fill, state);
        }
        astcBlocks(out, windowStart + kWindow - out.size(), state);
    }
    out.resize(size);
    return out;
}

void writeFile(const fs::path& p, const Bytes& b) {
    std::ofstream o(p, std::ios::binary);
    o.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

double run(const std::string& cmd) {
    auto a = Clock::now();
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", cmd.c_str());
        std::exit(1);
    }
    return seconds(a, Clock::now());
}

struct Figures {
    double packSeconds = 0;
    double unpackSeconds = 0;
    size_t packed = 0;
};

void print(const char* what, size_t size, const Figures& f) {
    std::printf("%-26s pack %7.2f MB/s  unpack %8.2f MB/s  ratio %.4f (%zu bytes)\n", what,
                double(size) / 1e6 / f.packSeconds, double(size) / 1e6 / f.unpackSeconds,
                double(f.packed) / double(size), f.packed);
}

}  // namespace

int main(int argc, char** argv) {
    const size_t mib = argc > 1 ? size_t(std::strtoull(argv[1], nullptr, 10)) : 256;
    const size_t size = std::max<size_t>(mib, 1) * kMiB;
    const Bytes real = corpus();
    if (real.empty()) {
        std::fprintf(stderr, "bench_lzma: no files under %s/testdata\n", benchshared::dir().c_str());
        return 1;
    }
    const Bytes member = buildMember(size, real);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("member: %zu MiB (%zu bytes of real files per 64 MiB window), %u hardware threads\n", mib,
                real.size(), std::thread::hardware_concurrency());

    const fs::path dir = fs::temp_directory_path() / ("orvel-bench-lzma-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    writeFile(dir / "member.bin", member);

    // Reference: xz's legacy .lzma format at -9 (single stream, single thread).
    Figures xz;
    const std::string lzmaFile = (dir / "member.lzma").string();
    xz.packSeconds = run("xz --format=lzma -9 -c '" + (dir / "member.bin").string() + "' > '" + lzmaFile + "'");
    xz.packed = size_t(fs::file_size(lzmaFile));

    Figures ours[2];
    Bytes streams[2];
    const OenvPacking packings[2] = {OenvPacking::Default, OenvPacking::Fast};
    for (int k = 0; k < 2; ++k) {
        std::string err;
        auto a = Clock::now();
        if (!oenvLzmaCompress(member.data(), member.size(), streams[k], err, packings[k], {})) {
            std::fprintf(stderr, "compress: %s\n", err.c_str());
            return 1;
        }
        ours[k].packSeconds = seconds(a, Clock::now());
        ours[k].packed = streams[k].size();
        const uint32_t chunks = uint32_t(streams[k][4]) | uint32_t(streams[k][5]) << 8;
        std::printf("%s packing: %u chunk(s)\n", k ? "Fast" : "Default", chunks);
    }

    // Unpacking is short and the machine may be shared: best of three runs, interleaved.
    xz.unpackSeconds = ours[0].unpackSeconds = ours[1].unpackSeconds = 1e300;
    for (int round = 0; round < 3; ++round) {
        xz.unpackSeconds = std::min(xz.unpackSeconds, run("xz --format=lzma -dc '" + lzmaFile + "' > /dev/null"));
        for (int k = 0; k < 2; ++k) {
            Bytes back;
            std::string err;
            auto a = Clock::now();
            if (!oenvLzmaDecompress(streams[k].data(), streams[k].size(), back, err)) {
                std::fprintf(stderr, "decompress: %s\n", err.c_str());
                return 1;
            }
            ours[k].unpackSeconds = std::min(ours[k].unpackSeconds, seconds(a, Clock::now()));
            if (back != member) {
                std::fprintf(stderr, "round trip differs\n");
                return 1;
            }
        }
    }
    fs::remove_all(dir);

    print("xz --format=lzma -9", size, xz);
    print("OLZ2 Default", size, ours[0]);
    print("OLZ2 Fast", size, ours[1]);
    std::printf("unpack speed vs xz -dc: Default %.2fx (goal: at least 1/1.2 = 0.83x), Fast %.2fx (goal: at least 5x)\n",
                xz.unpackSeconds / ours[0].unpackSeconds, xz.unpackSeconds / ours[1].unpackSeconds);
    std::printf("pack speed vs xz -9: Default %.2fx, Fast %.2fx; size vs xz -9: Default %.3f, Fast %.3f\n",
                xz.packSeconds / ours[0].packSeconds, xz.packSeconds / ours[1].packSeconds,
                double(ours[0].packed) / double(xz.packed), double(ours[1].packed) / double(xz.packed));
    return 0;
}
