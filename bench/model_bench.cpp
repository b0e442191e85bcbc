// Model import of synthesised 1 M-triangle models, each beside assimp on the same file in the
// same run: a .gltf with a 22 MB .bin through importModel and aiImportFile(path, 0), and an
// .obj through importModel and aiImportFile(path, aiProcess_Triangulate). Prints the best of
// five rounds of each and their ratio (goals: glTF at most 0.5, OBJ at most 1.5).
// Also: the OBJ through the model reader process beside the same reading code run in this
// process (goal: at most 1.15), and a 20 MB glTF JSON document parsed strictly, as the glTF
// branch parses it, beside the lenient parse (goal: at most 1.1).
//
//   bench_model [DATA_DIR]   (default: a folder beside this program)
#include <assimp/cimport.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/tinyjson.h"
#include "gltf/model_import.h"
#include "gltf/model_reader.h"
#include "gltf/reader/fbx_obj_read.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSide = 708;  // vertices a side: 707 * 707 * 2 = 999698 triangles
constexpr int kRounds = 5;

double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

void writeGltf(const fs::path& dir) {
    std::vector<float> pos, uv;
    std::vector<uint32_t> idx;
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) {
            pos.insert(pos.end(),
                       {float(x) * 0.01f, float((x * 7 + y * 13) % 17) * 0.001f, float(y) * 0.01f});
            uv.insert(uv.end(), {float(x) / (kSide - 1), float(y) / (kSide - 1)});
        }
    for (int y = 0; y + 1 < kSide; ++y)
        for (int x = 0; x + 1 < kSide; ++x) {
            const uint32_t a = uint32_t(y * kSide + x), b = a + 1, c = a + kSide, d = c + 1;
            idx.insert(idx.end(), {a, c, b, b, c, d});
        }
    const size_t posBytes = pos.size() * 4, uvBytes = uv.size() * 4, idxBytes = idx.size() * 4;
    std::ofstream bin(dir / "grid.bin", std::ios::binary);
    bin.write(reinterpret_cast<const char*>(pos.data()), std::streamsize(posBytes));
    bin.write(reinterpret_cast<const char*>(uv.data()), std::streamsize(uvBytes));
    bin.write(reinterpret_cast<const char*>(idx.data()), std::streamsize(idxBytes));
    const size_t n = pos.size() / 3;
    char json[2048];
    std::snprintf(
        json, sizeof json,
        "{\"asset\":{\"version\":\"2.0\"},\"scene\":0,\"scenes\":[{\"nodes\":[0]}],"
        "\"nodes\":[{\"name\":\"grid\",\"mesh\":0}],"
        "\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":0,\"TEXCOORD_0\":1},"
        "\"indices\":2}]}],"
        "\"buffers\":[{\"uri\":\"grid.bin\",\"byteLength\":%zu}],"
        "\"bufferViews\":[{\"buffer\":0,\"byteOffset\":0,\"byteLength\":%zu},"
        "{\"buffer\":0,\"byteOffset\":%zu,\"byteLength\":%zu},{\"buffer\":0,\"byteOffset\":%zu,"
        "\"byteLength\":%zu}],"
        "\"accessors\":[{\"bufferView\":0,\"componentType\":5126,\"count\":%zu,\"type\":\"VEC3\","
        "\"min\":[0,0,0],\"max\":[7.07,0.016,7.07]},"
        "{\"bufferView\":1,\"componentType\":5126,\"count\":%zu,\"type\":\"VEC2\"},"
        "{\"bufferView\":2,\"componentType\":5125,\"count\":%zu,\"type\":\"SCALAR\"}]}",
        posBytes + uvBytes + idxBytes, posBytes, posBytes, uvBytes, posBytes + uvBytes, idxBytes, n,
        n, idx.size());
    std::ofstream(dir / "grid.gltf") << json;

    std::ofstream obj(dir / "grid.obj");
    std::string line;
    char buf[128];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "v %.4f %.4f %.4f\n", pos[i * 3], pos[i * 3 + 1],
                      pos[i * 3 + 2]);
        obj << buf;
    }
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "vt %.5f %.5f\n", uv[i * 2], uv[i * 2 + 1]);
        obj << buf;
    }
    obj << "o grid\n";
    for (size_t i = 0; i < idx.size(); i += 3) {
        std::snprintf(buf, sizeof buf, "f %u/%u %u/%u %u/%u\n", idx[i] + 1, idx[i] + 1,
                      idx[i + 1] + 1, idx[i + 1] + 1, idx[i + 2] + 1, idx[i + 2] + 1);
        obj << buf;
    }
}

struct Figures {
    double ours = 1e30, theirs = 1e30;
    size_t ourTriangles = 0, theirTriangles = 0;
};

Figures run(const std::string& path, unsigned flags) {
    Figures f;
    for (int round = 0; round < kRounds; ++round) {
        {
            std::vector<MeshData> meshes;
            std::vector<std::string> sides;
            std::string error;
            const auto t0 = Clock::now();
            const bool ok = importModel(path, meshes, sides, error);
            const auto t1 = Clock::now();
            if (!ok) {
                std::fprintf(stderr, "bench_model: %s\n", error.c_str());
                std::exit(1);
            }
            f.ours = std::min(f.ours, seconds(t0, t1));
            f.ourTriangles = 0;
            for (const MeshData& m : meshes) f.ourTriangles += m.indexCount / 3;
        }
        {
            const auto t0 = Clock::now();
            const aiScene* s = aiImportFile(path.c_str(), flags);
            const auto t1 = Clock::now();
            if (!s) {
                std::fprintf(stderr, "bench_model: assimp: %s\n", aiGetErrorString());
                std::exit(1);
            }
            f.theirTriangles = 0;
            for (unsigned i = 0; i < s->mNumMeshes; ++i)
                f.theirTriangles += s->mMeshes[i]->mNumFaces;
            aiReleaseImport(s);
            f.theirs = std::min(f.theirs, seconds(t0, t1));
        }
    }
    return f;
}

// CPU seconds used so far by this process and its waited-for children (the reader): on a busy
// machine a steadier figure than the wall clock.
double cpuSeconds() {
    double total = 0;
    for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        struct rusage u;
        getrusage(who, &u);
        total += double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                 double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
    }
    return total;
}

// The best of kRounds rounds of each of two runs, taken in turn (each first in every other
// round) so that both see the same load: wall and CPU seconds.
struct Pair {
    double wallA = 1e30, wallB = 1e30, cpuA = 1e30, cpuB = 1e30;
};
template <typename A, typename B>
Pair bestOfEach(A&& a, B&& b) {
    Pair p;
    const auto time = [](auto&& f, double& wall, double& cpu) {
        const auto t0 = Clock::now();
        const double c0 = cpuSeconds();
        f();
        wall = std::min(wall, seconds(t0, Clock::now()));
        cpu = std::min(cpu, cpuSeconds() - c0);
    };
    // Rounds alternate which runs first.
    for (int round = 0; round < kRounds; ++round) {
        if (round % 2) time(b, p.wallB, p.cpuB);
        time(a, p.wallA, p.cpuA);
        if (!(round % 2)) time(b, p.wallB, p.cpuB);
    }
    return p;
}

// One figure line: both runs' wall and CPU times, and the CPU ratio against the goal.
void printPair(const char* what, const char* a, const char* b, const Pair& p, double goal,
               const std::string& tail) {
    const double ratio = p.cpuA / p.cpuB;
    std::printf(
        "%s  %s %7.1f ms (CPU %7.1f ms)   %s %7.1f ms (CPU %7.1f ms)   CPU ratio %.2f, wall ratio "
        "%.2f "
        "(goal <= %.2f, %s)   %s\n",
        what, a, p.wallA * 1e3, p.cpuA * 1e3, b, p.wallB * 1e3, p.cpuB * 1e3, ratio,
        p.wallA / p.wallB, goal, ratio <= goal ? "met" : "missed", tail.c_str());
}

// The OBJ read in the reader process and in this one.
void childAgainstInProcess(const std::string& path) {
    size_t childTris = 0, hereTris = 0;
    const auto count = [](const std::vector<MeshData>& meshes) {
        size_t t = 0;
        for (const MeshData& m : meshes) t += m.indexCount / 3;
        return t;
    };
    modelreader::Options o;
    o.program = ORVEL_MODEL_READER_PROGRAM;
    const Pair figures = bestOfEach(
        [&] {
            std::vector<MeshData> meshes;
            std::vector<std::string> sides;
            std::string error;
            if (!modelreader::read(path, o, meshes, sides, error)) {
                std::fprintf(stderr, "bench_model: %s\n", error.c_str());
                std::exit(1);
            }
            childTris = count(meshes);
        },
        [&] {
            std::vector<MeshData> meshes;
            std::vector<std::string> sides;
            std::string error;
            if (!modelreader::readFbxObj(path, meshes, sides, error)) {
                std::fprintf(stderr, "bench_model: %s\n", error.c_str());
                std::exit(1);
            }
            hereTris = count(meshes);
        });
    printPair("OBJ ", "reader process", "in-process", figures, 1.15,
              "triangles " + std::to_string(childTris) + " / " + std::to_string(hereTris));
}

// A 20 MB glTF document (the grid's JSON repeated under one member) parsed strictly and leniently.
void strictAgainstLenient(const fs::path& gltf) {
    std::ifstream in(gltf, std::ios::binary);
    const std::string one((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    constexpr size_t kBytes = size_t(20) << 20;
    std::string doc = "{\"copies\":[";
    for (size_t k = 0; doc.size() < kBytes; ++k) doc += (k ? "," : "") + one;
    doc += "]}";
    size_t strictCount = 0, lenientCount = 0;
    const Pair figures = bestOfEach(
        [&] {
            tinyjson::Value v;
            std::string why;
            if (!tinyjson::tryParseDocument(doc, v, why)) {
                std::fprintf(stderr, "bench_model: strict: %s\n", why.c_str());
                std::exit(1);
            }
            strictCount = v["copies"].arrayValue.size();
        },
        [&] {
            tinyjson::Value v;
            if (!tinyjson::tryParse(doc, v)) std::exit(1);
            lenientCount = v["copies"].arrayValue.size();
        });
    printPair("JSON", "strict", "lenient", figures, 1.1,
              std::to_string(doc.size() >> 20) + " MB, " + std::to_string(strictCount) + " / " +
                  std::to_string(lenientCount) + " copies");
}

}  // namespace

int main(int argc, char** argv) {
    // The bench is not beside the other programs: importModel finds the model reader by name.
    setenv(modelreader::kProgramVariable, ORVEL_MODEL_READER_PROGRAM, 0);
    const fs::path dir =
        argc > 1 ? fs::path(argv[1]) : fs::path(argv[0]).parent_path() / "model_data";
    fs::create_directories(dir);
    if (!fs::exists(dir / "grid.gltf") || !fs::exists(dir / "grid.obj")) writeGltf(dir);
    std::printf("input: %s (.bin %.1f MB), %s (%.1f MB)\n", (dir / "grid.gltf").c_str(),
                double(fs::file_size(dir / "grid.bin")) / 1e6, (dir / "grid.obj").c_str(),
                double(fs::file_size(dir / "grid.obj")) / 1e6);
    const Figures g = run((dir / "grid.gltf").string(), 0);
    std::printf(
        "glTF  importModel %7.1f ms   aiImportFile(0)           %7.1f ms   ratio %.2f (goal <= "
        "0.5)   triangles %zu / %zu\n",
        g.ours * 1e3, g.theirs * 1e3, g.ours / g.theirs, g.ourTriangles, g.theirTriangles);
    const Figures o = run((dir / "grid.obj").string(), aiProcess_Triangulate);
    std::printf(
        "OBJ   importModel %7.1f ms   aiImportFile(Triangulate) %7.1f ms   ratio %.2f (goal <= "
        "1.5)   triangles %zu / %zu\n",
        o.ours * 1e3, o.theirs * 1e3, o.ours / o.theirs, o.ourTriangles, o.theirTriangles);
    childAgainstInProcess((dir / "grid.obj").string());
    strictAgainstLenient(dir / "grid.gltf");
    return 0;
}
