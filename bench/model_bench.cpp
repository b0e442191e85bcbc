// Model import of synthesised 1 M-triangle models, each beside assimp on the same file in the
// same run: a .gltf with a 22 MB .bin through importModel and aiImportFile(path, 0), and an
// .obj through importModel and aiImportFile(path, aiProcess_Triangulate). Prints the best of
// five rounds of each and their ratio (goals: glTF at most 0.5, OBJ at most 1.5).
//
//   bench_model [DATA_DIR]   (default: a folder beside this program)
#include <assimp/cimport.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gltf/model_import.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSide = 708;  // vertices a side: 707 * 707 * 2 = 999698 triangles
constexpr int kRounds = 5;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

void writeGltf(const fs::path& dir) {
    std::vector<float> pos, uv;
    std::vector<uint32_t> idx;
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) {
            pos.insert(pos.end(), {float(x) * 0.01f, float((x * 7 + y * 13) % 17) * 0.001f, float(y) * 0.01f});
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
    std::snprintf(json, sizeof json,
                  "{\"asset\":{\"version\":\"2.0\"},\"scene\":0,\"scenes\":[{\"nodes\":[0]}],"
                  "\"nodes\":[{\"name\":\"grid\",\"mesh\":0}],"
                  "\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":0,\"TEXCOORD_0\":1},\"indices\":2}]}],"
                  "\"buffers\":[{\"uri\":\"grid.bin\",\"byteLength\":%zu}],"
                  "\"bufferViews\":[{\"buffer\":0,\"byteOffset\":0,\"byteLength\":%zu},"
                  "{\"buffer\":0,\"byteOffset\":%zu,\"byteLength\":%zu},{\"buffer\":0,\"byteOffset\":%zu,\"byteLength\":%zu}],"
                  "\"accessors\":[{\"bufferView\":0,\"componentType\":5126,\"count\":%zu,\"type\":\"VEC3\","
                  "\"min\":[0,0,0],\"max\":[7.07,0.016,7.07]},"
                  "{\"bufferView\":1,\"componentType\":5126,\"count\":%zu,\"type\":\"VEC2\"},"
                  "{\"bufferView\":2,\"componentType\":5125,\"count\":%zu,\"type\":\"SCALAR\"}]}",
                  posBytes + uvBytes + idxBytes, posBytes, posBytes, uvBytes, posBytes + uvBytes, idxBytes, n, n,
                  idx.size());
    std::ofstream(dir / "grid.gltf") << json;

    std::ofstream obj(dir / "grid.obj");
    std::string line;
    char buf[128];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "v %.4f %.4f %.4f\n", pos[i * 3], pos[i * 3 + 1], pos[i * 3 + 2]);
        obj << buf;
    }
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "vt %.5f %.5f\n", uv[i * 2], uv[i * 2 + 1]);
        obj << buf;
    }
    obj << "o grid\n";
    for (size_t i = 0; i < idx.size(); i += 3) {
        std::snprintf(buf, sizeof buf, "f %u/%u %u/%u %u/%u\n", idx[i] + 1, idx[i] + 1, idx[i + 1] + 1, idx[i + 1] + 1,
                      idx[i + 2] + 1, idx[i + 2] + 1);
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
            for (unsigned i = 0; i < s->mNumMeshes; ++i) f.theirTriangles += s->mMeshes[i]->mNumFaces;
            aiReleaseImport(s);
            f.theirs = std::min(f.theirs, seconds(t0, t1));
        }
    }
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::path(argv[0]).parent_path() / "model_data";
    fs::create_directories(dir);
    if (!fs::exists(dir / "grid.gltf") || !fs::exists(dir / "grid.obj")) writeGltf(dir);
    std::printf("input: %s (.bin %.1f MB), %s (%.1f MB)\n", (dir / "grid.gltf").c_str(),
                double(fs::file_size(dir / "grid.bin")) / 1e6, (dir / "grid.obj").c_str(),
                double(fs::file_size(dir / "grid.obj")) / 1e6);
    const Figures g = run((dir / "grid.gltf").string(), 0);
    std::printf("glTF  importModel %7.1f ms   aiImportFile(0)           %7.1f ms   ratio %.2f (goal <= 0.5)   triangles %zu / %zu\n",
                g.ours * 1e3, g.theirs * 1e3, g.ours / g.theirs, g.ourTriangles, g.theirTriangles);
    const Figures o = run((dir / "grid.obj").string(), aiProcess_Triangulate);
    std::printf("OBJ   importModel %7.1f ms   aiImportFile(Triangulate) %7.1f ms   ratio %.2f (goal <= 1.5)   triangles %zu / %zu\n",
                o.ours * 1e3, o.theirs * 1e3, o.ours / o.theirs, o.ourTriangles, o.theirTriangles);
    return 0;
}
