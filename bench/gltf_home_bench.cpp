// The .ovrscene home loader on a synthesised home (2,000 mesh nodes, 1.02 M triangles, a
// ~25 MB .bin), stored and deflated, beside the zip layer's extraction of the same entries
// and assimp's aiImportFile(path, 0) on the extracted files, all in one run. Prints the best of
// five rounds of each; goal: load minus extraction at most 0.5 x assimp.
//
//   bench_gltf_home [DATA_DIR]   (default: a folder beside this program)
#include <assimp/cimport.h>
#include <assimp/scene.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/gcc_string_warning.h"
#include "gltf/gltf_home.h"
#include "package/scenezip.h"
#include "package/zip_io.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kNodes = 2000;
constexpr int kTriangles = 510;  // a node: 2000 * 510 = 1.02 M
// A 24 x 20 grid of vertices: x comes from v % 24 and y from v / 24. The count has to stay within
// 16-bit indices, and the divisors 23 and 19 and the bounds written into the accessors assume this
// shape.
constexpr int kVertices = 480;
constexpr int kRounds = 5;

double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Writes scene.gltf and scene.bin into `dir`, which must exist. Each node gets its own mesh with
// its own positions, UVs and indices, so nothing is shared: 5760 + 3840 + 3060 = 12,660 bytes a
// node, or about 25.3 MB for 2,000.
void writeDocument(const fs::path& dir) {
    std::vector<uint8_t> bin;
    // Appends a block and pads the buffer to a multiple of 4, so that the next view starts aligned
    // for floats. With the present counts no padding is added; 511 triangles would make 3066 index
    // bytes and add 2. The view lengths below are the unpadded sizes.
    auto put = [&](const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        bin.insert(bin.end(), b, b + n);
        while (bin.size() % 4) bin.push_back(0);
    };
    std::string views, accessors, meshes, nodes, children;
    for (int k = 0; k < kNodes; ++k) {
        std::vector<float> pos, uv;
        for (int v = 0; v < kVertices; ++v) {
            // The node number shifts the ripple in z, so neighbouring meshes differ in content.
            // The extremes are 23 * 0.01, 19 * 0.01 and 10 * 0.001, which are the accessor's fixed
            // maximum of 0.23, 0.19, 0.01; change them together.
            pos.insert(pos.end(), {float(v % 24) * 0.01f, float(v / 24) * 0.01f,
                                   float((v * 7 + k) % 11) * 0.001f});
            uv.insert(uv.end(), {float(v % 24) / 23, float(v / 24) / 19});
        }
        std::vector<uint16_t> idx;
        for (int t = 0; t < kTriangles; ++t) {
            // Three consecutive vertices make a triangle, and the modulus keeps a + 2 at 479 or
            // below. There are 478 such starts, so triangles 478 to 509 repeat the first 32.
            const int a = t % (kVertices - 2);
            idx.insert(idx.end(), {uint16_t(a), uint16_t(a + 1), uint16_t(a + 2)});
        }
        // The offset is taken before the append, as `put` moves the end of the buffer.
        const size_t posAt = bin.size();
        put(pos.data(), pos.size() * 4);
        const size_t uvAt = bin.size();
        put(uv.data(), uv.size() * 4);
        const size_t idxAt = bin.size();
        put(idx.data(), idx.size() * 2);
        char buf[1024];
        std::snprintf(buf, sizeof buf,
                      "%s{\"buffer\":0,\"byteOffset\":%zu,\"byteLength\":%zu},{\"buffer\":0,"
                      "\"byteOffset\":%zu,"
                      "\"byteLength\":%zu},{\"buffer\":0,\"byteOffset\":%zu,\"byteLength\":%zu}",
                      k ? "," : "", posAt, pos.size() * 4, uvAt, uv.size() * 4, idxAt,
                      idx.size() * 2);
        views += buf;
        // Mesh k owns views and accessors 3k (positions), 3k + 1 (UVs) and 3k + 2 (indices), so
        // mesh 2 uses 6, 7 and 8. The order must match the views above and the references in the
        // mesh below. 5126 is glTF's float, 5123 its unsigned short.
        std::snprintf(buf, sizeof buf,
                      "%s{\"bufferView\":%d,\"componentType\":5126,\"count\":%d,\"type\":\"VEC3\","
                      "\"min\":[0,0,0],"
                      "\"max\":[0.23,0.19,0.01]},{\"bufferView\":%d,\"componentType\":5126,"
                      "\"count\":%d,\"type\":"
                      "\"VEC2\"},{\"bufferView\":%d,\"componentType\":5123,\"count\":%zu,\"type\":"
                      "\"SCALAR\"}",
                      k ? "," : "", 3 * k, kVertices, 3 * k + 1, kVertices, 3 * k + 2, idx.size());
        accessors += buf;
        std::snprintf(buf, sizeof buf,
                      "%s{\"name\":\"m%d\",\"primitives\":[{\"attributes\":{\"POSITION\":%d,"
                      "\"TEXCOORD_0\":%d},"
                      "\"indices\":%d,\"material\":0}]}",
                      k ? "," : "", k, 3 * k, 3 * k + 1, 3 * k + 2);
        meshes += buf;
        // The leading comma is unconditional because the root is always written before these
        // nodes. The translations spread them over a 50 x 40 layout.
        std::snprintf(buf, sizeof buf, ",{\"name\":\"n%d\",\"mesh\":%d,\"translation\":[%d,0,%d]}",
                      k, k, k % 50, k / 50);
        nodes += buf;
        // The root takes node index 0, so mesh node k is child k + 1.
        ORVEL_STRING_COPY_BEGIN
        children += (k ? "," : "") + std::to_string(k + 1);
        ORVEL_STRING_COPY_END
    }
    const std::string json =
        "{\"asset\":{\"version\":\"2.0\"},\"scene\":0,\"scenes\":[{\"nodes\":[0]}],\"nodes\":[{"
        "\"name\":\"root\","
        "\"children\":[" +
        children + "]}" + nodes + "],\"meshes\":[" + meshes +
        "],\"materials\":[{\"pbrMetallicRoughness\":{\"baseColorFactor\":[0.8,0.7,0.6,1]}}],"
        "\"buffers\":[{\"uri\":\"scene.bin\",\"byteLength\":" +
        std::to_string(bin.size()) + "}],\"bufferViews\":[" + views + "],\"accessors\":[" +
        accessors + "]}";
    std::ofstream(dir / "scene.gltf", std::ios::binary) << json;
    std::ofstream(dir / "scene.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(bin.data()), std::streamsize(bin.size()));
}

// Creates an archive at `path` from pairs of entry name and source file, in the order given;
// `extractOnly` relies on that order when it takes entry 0. False means that the archive must not
// be used.
bool writeZip(const fs::path& path, const std::vector<std::pair<std::string, fs::path>>& files,
              zipio::Level level) {
    std::string err;
    zipio::Writer w;
    if (!zipio::create(w, path.string(), err)) return false;
    for (const auto& [name, file] : files)
        if (!zipio::addFile(w, name, file.string(), level, err)) return false;
    if (!zipio::finish(w, err)) {
        std::fprintf(stderr, "bench_gltf_home: %s\n", err.c_str());
        return false;
    }
    return true;
}

// What the zip layer alone takes: the scene archive out of the APK, the package out of it and
// every entry of the package.
size_t extractOnly(const std::string& apk) {
    scenezip::Bytes scene = scenezip::unpack(apk);
    std::string err;
    zipio::Reader outer;
    if (!scene || !zipio::openShared(outer, scene, err)) return 0;
    std::vector<uint8_t> pkg;
    // The scene archive has the package as its single entry, hence index 0. The 1 GiB limit is far
    // above the size of this home.
    if (!zipio::readToMemory(outer, 0, pkg, uint64_t(1) << 30, err)) return 0;
    zipio::Reader inner;
    if (!zipio::openMemory(inner, pkg.data(), pkg.size(), err)) return 0;
    size_t total = 0;
    for (uint64_t i = 0; i < zipio::entryCount(inner); ++i) {
        std::vector<uint8_t> out;
        // An entry that can't be read adds nothing to the total. A result of 0 therefore means
        // that a layer failed to open or nothing came out, and main stops on it.
        if (zipio::readToMemory(inner, i, out, uint64_t(1) << 30, err)) total += out.size();
    }
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path dir =
        argc > 1 ? fs::path(argv[1]) : fs::path(argv[0]).parent_path() / "gltf_home_data";
    fs::create_directories(dir);
    // Existing input is reused, so after a change to the counts or to `writeDocument` the two
    // files must be deleted for it to take effect.
    if (!fs::exists(dir / "scene.gltf") || !fs::exists(dir / "scene.bin")) writeDocument(dir);
    std::printf("input: %s (.bin %.1f MB)\n", (dir / "scene.gltf").c_str(),
                double(fs::file_size(dir / "scene.bin")) / 1e6);

    double theirs = 1e30;
    size_t theirTriangles = 0;
    for (int r = 0; r < kRounds; ++r) {
        const auto t0 = Clock::now();
        const aiScene* s = aiImportFile((dir / "scene.gltf").c_str(), 0);
        // The clock stops before the triangles are counted and the scene is released, so neither
        // is part of assimp's time.
        const auto t1 = Clock::now();
        if (!s) {
            std::fprintf(stderr, "bench_gltf_home: assimp: %s\n", aiGetErrorString());
            return 1;
        }
        theirTriangles = 0;
        for (unsigned i = 0; i < s->mNumMeshes; ++i) theirTriangles += s->mMeshes[i]->mNumFaces;
        aiReleaseImport(s);
        theirs = std::min(theirs, seconds(t0, t1));
    }

    // Assimp reads the loose files, so its one best time serves as the reference for both levels.
    for (zipio::Level level : {zipio::Level::Store, zipio::Level::Fast}) {
        const char* label = level == zipio::Level::Store ? "stored  " : "deflated";
        const fs::path pkg = dir / "home.ovrscene", scene = dir / "scene.zip",
                       apk = dir / "home.apk";
        // Built from the inside out, as each archive packs the file written just before it:
        // package, then scene.zip, then the APK. All three use the same level, so the deflated
        // case is compressed at every layer.
        if (!writeZip(pkg, {{"scene.gltf", dir / "scene.gltf"}, {"scene.bin", dir / "scene.bin"}},
                      level) ||
            !writeZip(scene, {{"home.ovrscene", pkg}}, level) ||
            !writeZip(apk, {{"assets/scene.zip", scene}}, level))
            return 1;
        double load = 1e30, extract = 1e30;
        size_t triangles = 0;
        for (int r = 0; r < kRounds; ++r) {
            {
                // A new loader each round starts without earlier state. The block destroys it
                // before extraction is timed, so freeing its meshes counts in neither figure.
                GltfLoader L;
                L.verbose = 0;
                const auto t0 = Clock::now();
                const bool ok = L.load(apk.string());
                const auto t1 = Clock::now();
                if (!ok) {
                    std::fprintf(stderr, "bench_gltf_home: the home did not load\n");
                    return 1;
                }
                load = std::min(load, seconds(t0, t1));
                triangles = 0;
                // Printed beside assimp's count to show that both loaded the same geometry; the
                // document holds 2000 * 510 = 1,020,000.
                for (const MeshData& m : L.meshes) triangles += m.indexCount / 3;
            }
            const auto t0 = Clock::now();
            const size_t got = extractOnly(apk.string());
            const auto t1 = Clock::now();
            if (!got) return 1;
            extract = std::min(extract, seconds(t0, t1));
        }
        // The two minima may come from different rounds. With a load of 60 ms, an extraction of 20
        // ms and assimp at 100 ms, the ratio is (60 - 20) / 100 = 0.40. The goal is only printed:
        // missing it doesn't change the exit code.
        std::printf(
            "%s GltfLoader::load %7.1f ms  extraction %7.1f ms  load-extraction %7.1f ms   "
            "aiImportFile(0) %7.1f ms   ratio %.2f (goal <= 0.5)   triangles %zu / %zu\n",
            label, load * 1e3, extract * 1e3, (load - extract) * 1e3, theirs * 1e3,
            (load - extract) / theirs, triangles, theirTriangles);
    }
    return 0;
}
