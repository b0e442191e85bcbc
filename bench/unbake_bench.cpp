// Reading a synthesised baked scene of 2,000 meshes (2 M triangles) and 200 textures of
// 1024 x 1024 ASTC 6x6 with unbakeScene, beside a plain copy of the same bytes into fresh
// vectors (one per array the reader makes) in the same run; then the peak resident memory
// of one read, measured in a child process, above the input bytes.
//
//   bench_unbake
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bake/unbake.h"
#include "shadertex/tex_footprints.h"
#include "testing/baked_scene_writer.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// These counts fix the workload. One mesh holds 600 vertices at 32 bytes (position, normal, uv)
// and 3,000 indices at 4 bytes, so 31,200 bytes, and 2,000 of them make 62.4 MB beside the
// textures.
constexpr int kMeshes = 2000;
constexpr int kTrianglesPerMesh = 1000;
constexpr int kVerticesPerMesh = 600;
constexpr int kTextures = 200;
constexpr uint32_t kSide = 1024;
constexpr int kRuns = 5;

double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// The generator state runs on from one texture to the next, so their contents differ, while the
// fixed seed gives the same scene on every run. It must not be zero, as xorshift would then yield
// only zeros.
std::vector<uint8_t> synthesise() {
    HslScene s;
    s.sources = {"homes/home.apk"};
    std::vector<std::shared_ptr<const TexSource>> textures;
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (int t = 0; t < kTextures; ++t) {
        auto src = std::make_shared<TexSource>();
        src->width = src->height = kSide;
        src->blockWidth = src->blockHeight = 6;
        src->levels = astc::chainLevels(kSide, kSide);
        src->data.resize(size_t(astc::chainBytes(kSide, kSide, 6, 6, src->levels)));
        for (size_t i = 0; i + 8 <= src->data.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::memcpy(src->data.data() + i, &x, 8);
        }
        textures.push_back(src);
    }
    s.meshes.resize(kMeshes);
    for (int i = 0; i < kMeshes; ++i) {
        MeshData& m = s.meshes[size_t(i)];
        m.name = "mesh" + std::to_string(i);
        m.positions.resize(kVerticesPerMesh * 3);
        m.normals.resize(kVerticesPerMesh * 3);
        m.uv0.resize(kVerticesPerMesh * 2);
        for (size_t k = 0; k < m.positions.size(); ++k) m.positions[k] = float(k % 97) * 0.1f;
        for (size_t k = 0; k < m.uv0.size(); ++k) m.uv0[k] = float(k % 31) / 31;
        m.indices.resize(kTrianglesPerMesh * 3);
        // 7 and 600 share no factor, so any 600 consecutive indices reach every vertex once and
        // none exceeds 599. For example k = 86 gives 602 % 600 = 2.
        for (size_t k = 0; k < m.indices.size(); ++k) m.indices[k] = uint32_t(k * 7 % kVerticesPerMesh);
        m.vertexCount = kVerticesPerMesh;
        m.indexCount = uint32_t(m.indices.size());
        // Ten meshes share each texture, and the first kTextures meshes hold one of each, which
        // plainCopy relies on to find the texture sizes.
        m.baseColorSource = textures[size_t(i % kTextures)];
        m.program = "builtin/lit";
    }
    s.meshSource.assign(kMeshes, 0);
    return bakedtest::writeScene(s);
}

// The copy the reader is measured against: the same arrays into fresh vectors.
double plainCopy(const std::vector<uint8_t>& b, const HslScene& shape) {
    const auto t0 = Clock::now();
    size_t at = 0;
    std::vector<std::vector<uint8_t>> out;
    // Room for all 8,200 arrays up front, so the outer vector never regrows inside the timed part.
    out.reserve(shape.meshes.size() * 4 + kTextures);
    auto take = [&](size_t n) {
        // Clamping keeps `at` within the input, so the subtraction cannot wrap and a request past
        // the end gives a shorter vector. Only the sizes matter here, not which array the bytes
        // belong to.
        n = std::min(n, b.size() - at);
        out.emplace_back(b.begin() + std::ptrdiff_t(at), b.begin() + std::ptrdiff_t(at + n));
        at += n;
    };
    for (int t = 0; t < kTextures; ++t) take(shape.meshes[size_t(t)].baseColorSource->data.size());
    for (const MeshData& m : shape.meshes) {
        take(m.positions.size() * 4);
        take(m.normals.size() * 4);
        take(m.uv0.size() * 4);
        take(m.indices.size() * 4);
    }
    // Taken while `out` is still alive, so freeing the copies is not counted.
    const double s = seconds(t0, Clock::now());
    return out.empty() ? -1 : s;
}

// Finds the line that starts with `key`, such as "VmRSS:  1234 kB", and returns 1234; -1 when the
// file can't be opened or no line matches.
long statusKb(const char* key) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long kb = -1;
    const size_t n = std::strlen(key);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, key, n) == 0 && std::sscanf(line + n, " %ld kB", &kb) == 1) break;
    std::fclose(f);
    return kb;
}

// The child: reads the stream file, then one read; prints "inputKb beforeKb peakKb".
int child(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Sampled once the input is in memory, so subtracting it from the peak leaves the input out.
    const long before = statusKb("VmRSS:");
    HslScene scene;
    std::string error;
    if (!unbakeScene(b.data(), b.size(), scene, error)) return 1;
    // VmHWM is the kernel's high-water mark, so it also counts buffers the read has already freed.
    std::printf("%ld %ld %ld\n", long(b.size() / 1024), before, statusKb("VmHWM:"));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Comes before synthesise(), whose allocations would otherwise raise the child's peak.
    if (argc == 3 && std::string(argv[1]) == "--child") return child(argv[2]);
    const std::vector<uint8_t> b = synthesise();
    const double mb = double(b.size()) / 1e6;
    std::printf("baked scene: %d meshes, %d triangles, %d textures %ux%u ASTC 6x6, %.1f MB\n",
                kMeshes, kMeshes * kTrianglesPerMesh, kTextures, kSide, kSide, mb);
    double best = 1e9, bestCopy = 1e9;
    HslScene shape;
    for (int r = 0; r < kRuns; ++r) {
        // A new scene for each run, so no run reuses an earlier one's buffers; it is destroyed
        // after the clock is read.
        HslScene scene;
        std::string error;
        const auto t0 = Clock::now();
        const bool ok = unbakeScene(b.data(), b.size(), scene, error);
        best = std::min(best, seconds(t0, Clock::now()));
        if (!ok) {
            std::fprintf(stderr, "bench_unbake: %s\n", error.c_str());
            return 1;
        }
        if (r == 0) shape = std::move(scene);
    }
    for (int r = 0; r < kRuns; ++r) bestCopy = std::min(bestCopy, plainCopy(b, shape));
    std::printf("unbakeScene   %8.1f ms  %8.0f MB/s\n", best * 1e3, mb / best);
    std::printf("plain copy    %8.1f ms  %8.0f MB/s\n", bestCopy * 1e3, mb / bestCopy);
    std::printf("ratio         %8.2fx (goal: at most 3x)\n", best / bestCopy);
    shape = HslScene();

    const fs::path file = fs::temp_directory_path() / ("bench_unbake." + std::to_string(getpid()));
    {
        // The enclosing scope closes the stream, so all bytes are flushed before the child opens
        // the file.
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    }
    int fds[2];
    if (pipe(fds) != 0) return 1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        // Running the same binary afresh gives the child its own address space, so the parent's
        // scene and earlier runs don't count towards its peak.
        execl("/proc/self/exe", argv[0], "--child", file.c_str(), static_cast<char*>(nullptr));
        // Reached only if execl fails; _exit skips flushing the stdio buffers copied from the
        // parent, which would print its lines twice.
        _exit(127);
    }
    // While the parent held this end open, read would never see end of file from a child that
    // prints nothing.
    close(fds[1]);
    char buf[128] = {};
    const ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    int status = 0;
    // The file may go only after the child has ended, since the child reads it by path.
    waitpid(pid, &status, 0);
    fs::remove(file);
    long inputKb = 0, beforeKb = 0, peak = 0;
    if (n <= 0 || std::sscanf(buf, "%ld %ld %ld", &inputKb, &beforeKb, &peak) != 3) {
        std::fprintf(stderr, "bench_unbake: the child failed\n");
        return 1;
    }
    // With an input of 200,000 kB, 203,000 before and a peak of 443,000, this gives 240,000 /
    // 200,000 = 1.2.
    const double above = double(peak - beforeKb) / double(inputKb);
    std::printf("peak resident above the input: %.1f MB, %.2fx the scene's bytes (goal: under 1.3x)\n",
                double(peak - beforeKb) * 1024 / 1e6, above);
    return 0;
}
