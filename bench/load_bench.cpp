// Loading synthetic HSL homes through loadHslScene. Flat: 2,000 entities that place 500
// distinct meshes (about 2 M triangles loaded), once with the scene archive stored and once
// deflated; goals under 1 s stored, peak under 3x the meshes' bytes. Chain: 5,000 and 50,000
// entities over 500 meshes, placed through a six-level template chain; goals: the 50,000 load
// within 10x the 5,000 one (linear in entities), peak under 3x the meshes' bytes. Two hostile
// shapes follow, reported without a goal: six documents each placing the next ten times, each
// padded with 1 MiB, and 150,000 entities naming one small mesh. Each load runs in a fresh
// child process (this program again) that reports its wall time and peak resident memory;
// beside them the bytes of the loaded meshes' vectors and the time of a plain read of the APK.
//
//   bench_load [DATA_DIR]   (default: a folder beside this program)
#include <algorithm>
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

homeapk::Bytes gridMesh(int seed, int side = kGridSide) {
    std::vector<float> pos;
    std::vector<uint32_t> idx;
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            pos.insert(pos.end(), {float(x) * 0.05f, float((x * 7 + y * 13 + seed) % 17) * 0.01f,
                                   float(y) * 0.05f});
    for (int y = 0; y + 1 < side; ++y)
        for (int x = 0; x + 1 < side; ++x) {
            const uint32_t a = uint32_t(y * side + x), b = a + 1, c = a + uint32_t(side), d = c + 1;
            idx.insert(idx.end(), {a, c, b, b, c, d});
        }
    return homeapk::meshRecord(pos, idx);
}

constexpr int kChainGridSide = 9;  // 128 triangles a mesh: every entity holds its own copy
constexpr int kChainLevels = 6;    // documents on the chain, the top one included
constexpr int kChainFanOut = 2;    // placements of the next document in each
constexpr int kSmallChain = 5000;
constexpr int kLargeChain = 50000;
constexpr double kGoalLinear = 10.0;  // the large chain's load over the small one's
constexpr int kPaddedFanOut = 10;
constexpr size_t kPadding = size_t(1) << 20;
constexpr int kManyEntities = 150000;

// "stem" followed by the number (built in place: GCC 12 warns wrongly on "x" + to_string).
std::string numbered(const char* stem, int i) {
    std::string s = stem;
    s += std::to_string(i);
    return s;
}

// A document of `entities` whose text carries `padding` more bytes in a member nobody reads.
std::string paddedDocument(const std::vector<std::string>& entities, size_t padding) {
    std::string t = homeapk::document(entities);
    if (!padding) return t;
    t.pop_back();
    return t + R"(,"padding":")" + std::string(padding, 'x') + "\"}";
}

// Six documents, each placing the next `fanOut` times; the last one holds `leafEntities`
// entities over `meshes`, each placed at its own spot (or one drawn entity on the top).
void writeChain(homeapk::Home& h, const std::vector<uint64_t>& meshes, int leafEntities, int fanOut,
                size_t padding) {
    const uint64_t first = h.next;  // documents take the next ids, top first
    for (int level = 0; level < kChainLevels; ++level) {
        std::vector<std::string> entities;
        if (level + 1 < kChainLevels) {
            for (int i = 0; i < fanOut; ++i)
                entities.push_back(
                    homeapk::placement(numbered("p", i), numbered("P", i), first + level + 1,
                                       {homeapk::position(float(i) * 100, 0, float(level))}));
        } else {
            for (int i = 0; i < leafEntities; ++i)
                entities.push_back(
                    homeapk::entity(numbered("e", i), numbered("Entity", i),
                                    {homeapk::position(float(i % 50), 0, float(i / 50)),
                                     homeapk::meshComponent(meshes[size_t(i) % meshes.size()])}));
        }
        if (level == 0 && leafEntities == 0)
            entities.push_back(
                homeapk::entity("drawn", "Drawn", {homeapk::meshComponent(meshes[0])}));
        h.doc(numbered("chain", level) + std::string(".hstf"), paddedDocument(entities, padding));
    }
    h.top = first;
}

enum class Shape { Flat, Chain, Padded, Many };

bool writeHome(const fs::path& apk, zipio::Level level, Shape shape = Shape::Flat,
               int entityCount = kEntities) {
    homeapk::Home h;
    h.level = level;
    if (shape == Shape::Padded) {
        writeChain(h, {h.mesh("m/tri.mesh")}, 0, kPaddedFanOut, kPadding);
        return homeapk::writeApk(apk, h.sceneZip(apk.string() + ".scene"), "com.example.bench");
    }
    if (shape == Shape::Many) {
        const uint64_t mesh = h.mesh("m/tri.mesh");
        std::vector<std::string> entities;
        for (int i = 0; i < kManyEntities; ++i)
            entities.push_back(
                homeapk::entity(numbered("e", i), numbered("E", i),
                                {homeapk::position(float(i % 400), 0, float(i / 400)),
                                 homeapk::meshComponent(mesh)}));
        h.top = h.doc("space.hstf", homeapk::document(entities));
        return homeapk::writeApk(apk, h.sceneZip(apk.string() + ".scene"), "com.example.bench");
    }
    if (shape == Shape::Chain) {
        std::vector<uint64_t> meshes;
        for (int i = 0; i < kDistinctMeshes; ++i)
            meshes.push_back(
                h.mesh(numbered("m/mesh", i) + std::string(".mesh"), gridMesh(i, kChainGridSide)));
        int leaves = 1;
        for (int l = 1; l < kChainLevels; ++l) leaves *= kChainFanOut;
        writeChain(h, meshes, (entityCount + leaves - 1) / leaves, kChainFanOut, 0);
        return homeapk::writeApk(apk, h.sceneZip(apk.string() + ".scene"), "com.example.bench");
    }
    std::vector<uint64_t> meshes;
    for (int i = 0; i < kDistinctMeshes; ++i)
        meshes.push_back(h.mesh(numbered("m/mesh", i) + std::string(".mesh"), gridMesh(i)));
    std::vector<std::string> entities;
    ORVEL_STRING_COPY_BEGIN
    for (int i = 0; i < kEntities; ++i)
        entities.push_back(homeapk::entity(numbered("e", i), numbered("Entity", i),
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
    struct Load {
        double s = 0, read = 0, apkMb = 0, peakMb = 0, meshMb = 0;
        size_t meshes = 0, tris = 0;
    };
    // Writes the home, reads it plainly, loads it in a child; false when either fails.
    auto run = [&](const std::string& name, zipio::Level level, Shape shape, int count, Load& out) {
        const fs::path apk = dir / ("home_" + name + ".apk");
        if (!writeHome(apk, level, shape, count)) {
            std::fprintf(stderr, "could not write %s\n", apk.c_str());
            return false;
        }
        out.read = plainRead(apk);
        out.apkMb = double(fs::file_size(apk)) / 1e6;
        const std::string cmd = "'" + self + "' --child '" + apk.string() + "'";
        FILE* p = popen(cmd.c_str(), "r");
        long kb = 0;
        size_t bytes = 0;
        const bool got = p && std::fscanf(p, "%lf %ld %zu %zu %zu", &out.s, &kb, &bytes,
                                          &out.meshes, &out.tris) == 5;
        if (p) pclose(p);
        if (!got) std::fprintf(stderr, "the load of %s failed\n", apk.c_str());
        out.peakMb = double(kb) * 1024 / 1e6;
        out.meshMb = double(bytes) / 1e6;
        return got;
    };
    const auto met = [](bool ok) { return ok ? "met" : "missed"; };
    for (const Variant v :
         {Variant{"stored", zipio::Level::Store}, Variant{"deflated", zipio::Level::Default}}) {
        Load l;
        if (!run(v.name, v.level, Shape::Flat, kEntities, l)) return 1;
        const bool stored = v.level == zipio::Level::Store;
        std::printf(
            "%-8s APK %.1f MB: load %.3f s (goal < %.1f s%s: %s), peak %.0f MB = %.2fx the %.0f "
            "MB of %zu meshes / %zu triangles (goal < %.0fx: %s); plain read of the APK %.3f s\n",
            v.name, l.apkMb, l.s, kGoalSeconds, stored ? "" : ", stored only",
            stored ? met(l.s < kGoalSeconds) : "-", l.peakMb, l.peakMb / l.meshMb, l.meshMb,
            l.meshes, l.tris, kGoalPeakRatio, met(l.peakMb < kGoalPeakRatio * l.meshMb), l.read);
    }
    Load small, large;
    if (!run("chain5k", zipio::Level::Store, Shape::Chain, kSmallChain, small) ||
        !run("chain50k", zipio::Level::Store, Shape::Chain, kLargeChain, large))
        return 1;
    for (const auto& [name, l] : {std::pair<const char*, const Load&>{"chain 5k", small},
                                  std::pair<const char*, const Load&>{"chain 50k", large}})
        std::printf(
            "%-9s APK %.1f MB: load %.3f s, peak %.0f MB = %.2fx the %.0f MB of %zu meshes "
            "(goal < %.0fx: %s); plain read of the APK %.3f s\n",
            name, l.apkMb, l.s, l.peakMb, l.peakMb / l.meshMb, l.meshMb, l.meshes, kGoalPeakRatio,
            met(l.peakMb < kGoalPeakRatio * l.meshMb), l.read);
    const double ratio = large.s / std::max(small.s, 1e-6);
    std::printf("chain     50k load / 5k load = %.2f (goal <= %.0f, linear in entities: %s)\n",
                ratio, kGoalLinear, met(ratio <= kGoalLinear));
    Load padded, many;
    if (!run("padded_chain", zipio::Level::Default, Shape::Padded, 0, padded) ||
        !run("many", zipio::Level::Default, Shape::Many, kManyEntities, many))
        return 1;
    std::printf(
        "padded    six 1 MiB documents, each placing the next %d times, APK %.2f MB: load %.3f s, "
        "peak %.0f MB; plain read of the APK %.3f s\n",
        kPaddedFanOut, padded.apkMb, padded.s, padded.peakMb, padded.read);
    std::printf(
        "many      %d entities naming one mesh, APK %.2f MB: load %.3f s, peak %.0f MB = %.0f "
        "bytes an entity; plain read of the APK %.3f s\n",
        kManyEntities, many.apkMb, many.s, many.peakMb, many.peakMb * 1e6 / kManyEntities,
        many.read);
    return 0;
}
