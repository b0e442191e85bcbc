// Clay home loading: a synthetic Clay APK (stored scene.zip) of 500 mesh entries, 1,000
// instances emitting 2 M triangles and 50 textures of 1024 x 1024 with full chains, once as
// one model file and once as 100 composed model files. A child process loads each home with
// OpaLoader::load and reports its wall time and peak resident memory beside the bytes of the
// loaded meshes; the same run times a plain read of every archive entry (the unavoidable work).
//
//   bench_clay_load [DATA_DIR]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "clay/loader_record.h"
#include "clay/tests/model_writer.h"
#include "core/gcc_string_warning.h"
#include "package/scenezip.h"
#include "package/zip_io.h"
#include "testing/ktx_writer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// Measures the time and peak memory of OpaLoader::load on two synthetic APKs that hold the same
// amount of geometry split differently. main writes the APKs when they do not exist, then starts
// its own executable again with --child for each load. The child prints one line of figures, which
// runChild reads through a pipe and completes with the peak memory from wait4. The fastest of
// kRounds loads is compared with plainRead, which unpacks the same archive without building
// meshes.
constexpr uint32_t kEntries = 500, kInstances = 1000, kTextures = 50, kTexSide = 1024;
constexpr uint32_t kTrianglesPerInstance = 2000;  // 2 M emitted
// A 32 x 32 grid has 31 * 31 = 961 cells, or 1,922 triangles, so an entry of 2,000 triangles
// covers it once and repeats the first 78.
constexpr uint32_t kGridSide = 32;                // vertices of an entry: 32 x 32
constexpr uint32_t kComposedFiles = 100;
constexpr uint32_t kBlock = 8;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr int kRounds = 3;

double seconds(Clock::time_point a) {
    return std::chrono::duration<double>(Clock::now() - a).count();
}

Bytes texture(uint32_t seed) {
    ktxw::Ktx k;
    k.internalFormat = ktxw::kAstc8x8;
    k.width = k.height = kTexSide;
    uint32_t levels = 0;
    // Counts the halvings down to side 1: 1024 gives 11 levels. The loop ends because 1 / 2 is 0.
    for (uint32_t s = kTexSide; s >= 1; s /= 2) ++levels;
    k.levelCount = levels;
    for (uint32_t i = 0, s = kTexSide; i < levels; ++i, s = std::max(1u, s / 2)) {
        // Sides are rounded up to whole blocks, so the 4, 2 and 1 texel levels still take one
        // block each. Level 0 has 128 * 128 = 16,384 blocks of 16 bytes.
        const size_t blocks = size_t((s + kBlock - 1) / kBlock) * ((s + kBlock - 1) / kBlock);
        Bytes level;
        level.reserve(blocks * 16);
        for (size_t b = 0; b < blocks; ++b) {
            // Each block is a single constant colour, so no encoder is needed. The seed shifts the
            // red value, and the narrowing to a byte wraps on purpose of the pattern.
            const Bytes block = ktxw::voidExtent(uint8_t(seed * 5 + b), uint8_t(b >> 3), 90, 255);
            level.insert(level.end(), block.begin(), block.end());
        }
        k.levels.push_back(std::move(level));
    }
    return opaaw::container(ktxw::build(k));
}

modelw::Entry gridEntry(uint32_t material) {
    modelw::Entry e;
    for (uint32_t y = 0; y < kGridSide; ++y)
        for (uint32_t x = 0; x < kGridSide; ++x) {
            e.positions.insert(e.positions.end(), {float(x), float(y), float((x * y) % 7)});
            modelw::Attr a;
            a.u = float(x) / kGridSide;
            a.v = float(y) / kGridSide;
            a.u1 = a.u;
            a.v1 = a.v;
            e.attrs.push_back(a);
        }
    const uint32_t nv = kGridSide * kGridSide;
    for (uint32_t t = 0; t < kTrianglesPerInstance; ++t) {
        // Two triangles share a cell, and the remainder starts again at cell 0 once all are used.
        // For t = 62, q is 31, so x = 0 and y = 1, and the corners are 32, 33, 64 and 65. The
        // largest corner is 1,023, which fits the 16-bit indices.
        const uint32_t q = t / 2 % ((kGridSide - 1) * (kGridSide - 1));
        const uint32_t x = q % (kGridSide - 1), y = q / (kGridSide - 1);
        const uint32_t v0 = y * kGridSide + x, v1 = v0 + 1, v2 = v0 + kGridSide, v3 = v2 + 1;
        if (t % 2 == 0)
            e.indices.insert(e.indices.end(), {uint16_t(v0), uint16_t(v1), uint16_t(v2)});
        else
            e.indices.insert(e.indices.end(), {uint16_t(v1 % nv), uint16_t(v3), uint16_t(v2)});
    }
    // A single submesh spans the whole index list, so an entry uses exactly one material.
    e.submeshes = {{0, 0, uint32_t(e.indices.size()), material}};
    return e;
}

// `entries` mesh entries placed `perEntry` times each, materials cycling over the textures.
ORVEL_STRING_COPY_BEGIN  // the warning points at the function's end
Bytes modelFile(uint32_t entries, uint32_t perEntry, uint32_t firstMaterial) {
    modelw::Model m;
    // The root has to come first: the other nodes name it as parent 0, and the instances below
    // count on node i + 1 being the i-th placement.
    m.nodes.push_back({"root"});
    for (uint32_t i = 0; i < entries * perEntry; ++i)
        m.nodes.push_back({"n" + std::to_string(i), 0, {float(i % 40), 0, float(i / 40)}});
    // Every model file lists all the materials, even if its few entries use only some of them, so
    // material numbers mean the same in each file.
    for (uint32_t t = 0; t < kTextures; ++t)
        m.mats.push_back(modelw::mat("M/T" + std::to_string(t) + ".mat.asset"));
    // firstMaterial carries the cycle on from file to file: the composed file starting at 15 has
    // five entries and uses materials 15 to 19, as those entries would in the single file.
    for (uint32_t e = 0; e < entries; ++e)
        m.entries.push_back(gridEntry((firstMaterial + e) % kTextures));
    // With 5 entries placed twice, instance 7 sits on node 8 and shows entry 2.
    for (uint32_t i = 0; i < entries * perEntry; ++i) m.instances.push_back({i + 1, i % entries});
    return modelw::build(m);
}
ORVEL_STRING_COPY_END

bool writeApk(const fs::path& apk, bool composed) {
    // The inner archive is first written as a temporary file beside the APK, since it becomes a
    // member of the outer one.
    const fs::path scene = apk.string() + ".scene.zip";
    std::string err;
    zipio::Writer w;
    if (!zipio::create(w, scene.string(), err)) return false;
    std::vector<Bytes> kept;  // the writer reads the members at finish
    auto add = [&](const std::string& name, Bytes b) {
        // When `kept` grows, its vectors are moved and their heap buffers stay where they are, so
        // pointers already given to the writer remain valid.
        kept.push_back(std::move(b));
        return zipio::addMemory(w, name, kept.back().data(), kept.back().size(),
                                zipio::Level::Store, err);
    };
    for (uint32_t t = 0; t < kTextures; ++t) {
        ORVEL_STRING_COPY_BEGIN
        const std::string n = "T" + std::to_string(t);
        ORVEL_STRING_COPY_END
        const std::string mat = "Textures:\n  - Name: diffuse\n    Path: Art/" + n + ".png\n";
        if (!add("Art/" + n + ".png.opa", texture(t)) ||
            !add("M/" + n + ".mat.txt", Bytes(mat.begin(), mat.end())))
            return false;
    }
    const uint32_t perEntry = kInstances / kEntries;
    if (!composed) {
        if (!add("Models/Home.fbx.opa", modelFile(kEntries, perEntry, 0))) return false;
    } else {
        // 100 files of 5 entries placed twice again give 500 entries and 1,000 instances. Keep
        // these constants divisible, or the two homes would no longer hold the same work.
        const uint32_t each = kEntries / kComposedFiles;
        for (uint32_t f = 0; f < kComposedFiles; ++f)
            if (!add("Models/SM_Part" + std::to_string(f) + ".fbx.opa",
                     modelFile(each, perEntry, f * each)))
                return false;
    }
    if (!zipio::finish(w, err)) return false;
    zipio::Writer a;
    // The scene archive must be finished before it is added here, and its file is removed only
    // after the outer archive is finished too.
    const bool ok =
        zipio::create(a, apk.string(), err) &&
        zipio::addFile(a, "assets/scene.zip", scene.string(), zipio::Level::Store, err) &&
        zipio::finish(a, err);
    fs::remove(scene);
    return ok;
}

// Counts the elements in use and not the reserved capacity; floats and indices take four bytes
// each. The memory budget in main is built on this sum.
uint64_t meshBytes(const std::vector<MeshData>& meshes) {
    uint64_t b = 0;
    for (const MeshData& m : meshes)
        b += m.positions.size() * 4 + m.uv0.size() * 4 + m.lightmapUv.size() * 4 +
             m.indices.size() * 4 + m.baseColorAstc.size() + m.baseColorPixels.size() +
             m.lightmapPixels.size();
    return b;
}

int child(const char* apk) {
    const auto t0 = Clock::now();
    OpaLoader l;
    l.verbose = 0;
    const bool ok = l.load(apk);
    // The clock stops before the triangles are counted and before the loader is destroyed, so
    // neither is part of the load time.
    const double s = seconds(t0);
    uint64_t tris = 0;
    for (const MeshData& m : l.meshes) tris += m.indexCount / 3;
    // runChild parses these five fields by position, so a change here needs the same change in its
    // sscanf format.
    std::printf("%d %.6f %llu %zu %llu\n", ok ? 1 : 0, s, (unsigned long long)meshBytes(l.meshes),
                l.meshes.size(), (unsigned long long)tris);
    return ok ? 0 : 1;
}

// The figures of one child run. All but peakKiB come from the child's printed line; peakKiB is
// what the system reports for the process, in KiB on Linux.
struct Outcome {
    double seconds = 0;
    long peakKiB = 0;
    uint64_t meshBytes = 0;
    size_t meshes = 0;
    uint64_t triangles = 0;
};

bool runChild(const std::string& self, const fs::path& apk, Outcome& o) {
    int pipefd[2];
    if (pipe(pipefd) != 0) return false;
    // If fork fails, pid is negative: the read loop below ends at once because no writer is left,
    // and the check after it returns false.
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], STDOUT_FILENO);
        close(pipefd[0]);
        execl(self.c_str(), self.c_str(), "--child", apk.c_str(), (char*)nullptr);
        // Reached only if execl fails. _exit skips the exit handlers and stream buffers copied
        // from the parent, and the non-zero status makes the parent report failure.
        _exit(127);
    }
    // The parent must close its own write end, or read would never see the end of the data.
    close(pipefd[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    close(pipefd[0]);
    int status = 0;
    struct rusage ru {};
    // Waiting comes after the pipe is drained, so a child with much output cannot block on a full
    // pipe. wait4 gives the resource use of this one child, where getrusage would merge all
    // children waited for.
    if (pid < 0 || wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return false;
    int ok = 0;
    unsigned long long bytes = 0, tris = 0;
    if (std::sscanf(out.c_str(), "%d %lf %llu %zu %llu", &ok, &o.seconds, &bytes, &o.meshes,
                    &tris) != 5 ||
        !ok)
        return false;
    o.meshBytes = bytes;
    o.triangles = tris;
    o.peakKiB = ru.ru_maxrss;
    return true;
}

// The plain read: the scene archive out of the APK, then every entry into memory.
double plainRead(const fs::path& apk, uint64_t& archiveBytes) {
    const auto t0 = Clock::now();
    // Unpacking is inside the timed span, as a load has to get at the scene archive as well.
    // `scene` stays alive through all the reads below.
    const scenezip::Bytes scene = scenezip::unpack(apk.string());
    if (!scene) return -1;
    archiveBytes = scene->size();
    zipio::Reader r;
    std::string err;
    if (!zipio::openMemory(r, scene->data(), scene->size(), err)) return -1;
    Bytes out;
    // Entries are stored uncompressed, so none can be larger than the archive, whose size serves
    // as the limit.
    for (uint64_t i = 0; i < zipio::entryCount(r); ++i)
        if (!zipio::readToMemory(r, i, out, scene->size(), err)) return -1;
    return seconds(t0);
}

}  // namespace

int main(int argc, char** argv) {
    // The child mode is handled before anything else, so a child neither creates folders nor
    // writes archives.
    if (argc == 3 && std::strcmp(argv[1], "--child") == 0) return child(argv[2]);
    const fs::path data =
        argc > 1 ? fs::path(argv[1]) : fs::path(argv[0]).parent_path() / "clay_load_data";
    fs::create_directories(data);
    const fs::path single = data / "single.apk", composed = data / "composed.apk";
    // Existing archives are used again as they are. After a change to the constants or to the
    // generator, delete them from the data folder, or the old content is measured.
    for (const auto& [path, comp] : {std::pair{single, false}, std::pair{composed, true}})
        if (!fs::exists(path)) {
            std::printf("making %s (once)...\n", path.c_str());
            std::fflush(stdout);
            if (!writeApk(path, comp)) {
                std::fprintf(stderr, "cannot write %s\n", path.c_str());
                return 1;
            }
        }
    // The resolved path of the running executable works for execl whatever argv[0] and the current
    // folder are.
    const std::string self = fs::canonical("/proc/self/exe").string();
    double best[2] = {1e9, 1e9};
    for (int k = 0; k < 2; ++k) {
        const fs::path apk = k ? composed : single;
        Outcome o{}, b{};
        b.seconds = 1e9;
        for (int r = 0; r < kRounds; ++r) {
            if (!runChild(self, apk, o)) {
                std::fprintf(stderr, "loading %s failed\n", apk.c_str());
                return 1;
            }
            // Keeps the whole outcome of the fastest round, so the printed peak belongs to the
            // same load as the printed time.
            if (o.seconds < b.seconds) b = o;
        }
        uint64_t archive = 0;
        double plain = 1e9;
        for (int r = 0; r < kRounds; ++r) plain = std::min(plain, plainRead(apk, archive));
        best[k] = b.seconds;
        // With 100 MiB of meshes and a 50 MiB archive, for example, the budget would be 350 MiB.
        const double budget = 3.0 * double(b.meshBytes) + double(archive);
        std::printf(
            "%-9s load %.3f s  peak %7.1f MiB  meshes %zu (%.1f M triangles, %.1f MiB)  "
            "archive %.1f MiB\n",
            k ? "composed" : "single", b.seconds, double(b.peakKiB) / 1024, b.meshes,
            double(b.triangles) / 1e6, double(b.meshBytes) / kMiB, double(archive) / kMiB);
        std::printf(
            "          plain read of every entry %.3f s;  goal: load under 0.4 s, peak under "
            "%.1f MiB (3 x meshes + archive): %s\n",
            plain, budget / kMiB,
            b.seconds < 0.4 && double(b.peakKiB) * 1024 < budget ? "met" : "NOT met");
    }
    std::printf("composed / single: %.2f (goal: within 1.2)\n", best[1] / best[0]);
    return 0;
}
