// Loading a synthetic HSL home of 2,000 entities that place 500 distinct meshes (about 2 M
// triangles loaded) through loadHslScene, once with its scene archive stored and once deflated.
// Each load runs in a fresh child process (this program again) that reports its wall time and
// peak resident memory; beside them the bytes of the loaded meshes' vectors and the time of a
// plain read of the same APK file. Goals: under 1 s stored, peak under 3x the meshes' bytes.
//
//   bench_load [DATA_DIR]   (default: a folder beside this program)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/gcc_string_warning.h"
#include "import/hsl_scene.h"
#include "import/tests/home_apk.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kDistinctMeshes = 500;
constexpr int kEntities = 2000;
constexpr int kGridSide = 23;  // vertices a side: 22 * 22 * 2 = 968 triangles a mesh
constexpr double kGoalSeconds = 1.0;
constexpr double kGoalPeakRatio = 3.0;

double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

homeapk::Bytes gridMesh(int seed) {
    std::vector<float> pos;
    std::vector<uint32_t> idx;
    for (int y = 0; y < kGridSide; ++y)
        for (int x = 0; x < kGridSide; ++x)
            pos.insert(pos.end(), {float(x) * 0.05f, float((x * 7 + y * 13 + seed) % 17) * 0.01f,
                                   float(y) * 0.05f});
    for (int y = 0; y + 1 < kGridSide; ++y)
        for (int x = 0; x + 1 < kGridSide; ++x) {
            const uint32_t a = uint32_t(y * kGridSide + x), b = a + 1, c = a + kGridSide, d = c + 1;
            idx.insert(idx.end(), {a, c, b, b, c, d});
        }
    return homeapk::meshRecord(pos, idx);
}

bool writeHome(const fs::path& apk, zipio::Level level) {
    homeapk::Home h;
    h.level = level;
    std::vector<uint64_t> meshes;
    for (int i = 0; i < kDistinctMeshes; ++i)
        meshes.push_back(h.mesh("m/mesh" + std::to_string(i) + ".mesh", gridMesh(i)));
    std::vector<std::string> entities;
    ORVEL_STRING_COPY_BEGIN
    for (int i = 0; i < kEntities; ++i)
        entities.push_back(homeapk::entity("e" + std::to_string(i), "Entity" + std::to_string(i),
                                           {homeapk::position(float(i % 50), 0, float(i / 50)),
                                            homeapk::meshComponent(meshes[i % kDistinctMeshes])}));
    ORVEL_STRING_COPY_END
    h.top = h.doc("space.hstf", homeapk::document(entities));
    return homeapk::writeApk(apk, h.sceneZip(apk.string() + ".scene"), "com.example.bench");
}

size_t meshBytes(const MeshData& m) {
    return m.positions.size() * 4 + m.uv0.size() * 4 + m.indices.size() * 4 + m.colors.size() +
           m.uv2.size() * 4 + m.uv3.size() * 4 + m.normals.size() * 4 + m.tangents.size() * 4 +
           m.lightmapUv.size() * 4 + m.jointIndices.size() + m.jointWeights.size() +
           m.baseColorPixels.size();
}

long peakKb() {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long kb = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
    std::fclose(f);
    return kb;
}

// The child: one load, then "seconds peakKb meshBytes meshes triangles" on standard output.
int child(const char* apk) {
    if (!std::freopen("/dev/null", "w", stderr)) return 1;
    HslScene scene;
    std::string error;
    const auto t0 = Clock::now();
    const bool ok = loadHslScene({apk}, scene, error);
    const double s = seconds(t0, Clock::now());
    if (!ok) return 1;
    size_t bytes = 0, tris = 0;
    for (const MeshData& m : scene.meshes) {
        bytes += meshBytes(m);
        tris += m.indices.size() / 3;
    }
    std::printf("%.4f %ld %zu %zu %zu\n", s, peakKb(), bytes, scene.meshes.size(), tris);
    return 0;
}

double plainRead(const fs::path& p) {
    const auto t0 = Clock::now();
    std::ifstream in(p, std::ios::binary);
    std::vector<char> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const double s = seconds(t0, Clock::now());
    return all.empty() ? -1 : s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--child") == 0) return child(argv[2]);
    const fs::path dir =
        argc > 1 ? fs::path(argv[1]) : fs::path(argv[0]).parent_path() / "load_data";
    fs::create_directories(dir);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    struct Variant {
        const char* name;
        zipio::Level level;
    };
    for (const Variant v :
         {Variant{"stored", zipio::Level::Store}, Variant{"deflated", zipio::Level::Default}}) {
        const fs::path apk = dir / (std::string("home_") + v.name + ".apk");
        if (!writeHome(apk, v.level)) {
            std::fprintf(stderr, "could not write %s\n", apk.c_str());
            return 1;
        }
        const double read = plainRead(apk);
        const std::string cmd = "'" + self + "' --child '" + apk.string() + "'";
        FILE* p = popen(cmd.c_str(), "r");
        double s = 0;
        long kb = 0;
        size_t bytes = 0, meshes = 0, tris = 0;
        const bool got =
            p && std::fscanf(p, "%lf %ld %zu %zu %zu", &s, &kb, &bytes, &meshes, &tris) == 5;
        if (p) pclose(p);
        if (!got) {
            std::fprintf(stderr, "the load of %s failed\n", apk.c_str());
            return 1;
        }
        const double mb = double(bytes) / 1e6, peak = double(kb) * 1024 / 1e6;
        std::printf(
            "%-8s APK %.1f MB: load %.3f s (goal < %.1f s%s), peak %.0f MB = %.2fx the %.0f MB of "
            "%zu meshes / %zu triangles (goal < %.0fx); plain read of the APK %.3f s\n",
            v.name, double(fs::file_size(apk)) / 1e6, s, kGoalSeconds,
            v.level == zipio::Level::Store ? "" : ", stored only", peak, peak / mb, mb, meshes,
            tris, kGoalPeakRatio, read);
    }
    return 0;
}
