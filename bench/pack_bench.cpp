// Packs a synthesised glTF room the way `oenv-tool pack` does, with and without --fast, and
// times its phases (load, bake, compress); beside it, in the same run, zip -9 of the room's
// files and xz's .lzma with the package format's own encoder settings over the package's
// own scene.bin.
//
//   bench_pack [model]    (default: the room below)
//
// Also encodes scene.bin as one stream with the package format's encoder settings (match
// finder cycles 2^30) and with the cycles bounded to the LZMA SDK's default at these settings
// (16 + fb / 2 = 48), for the time and size that bound costs.
//
// The room: ten meshes of about 250 k triangles (a bumpy floor, ceiling, four walls and four
// partitions), each with its own 2048 x 2048 PNG, in a 70 MB .bin: a baked scene of about
// 212 MiB (21 MiB a mesh), past the 200 MiB of big homes.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <lzma/LzmaEnc.h>
#include <stb_image_write.h>

#include "bake/scene_bake.h"
#include "import/hsl_scene.h"
#include "package/oenv_lzma.h"
#include "package/oenv_writer.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kMiB = 1048576.0;
constexpr uint32_t kGrid = 354;  // vertices a side: 2 * 353^2 = 249218 triangles a mesh
constexpr int kTextureSide = 2048;
constexpr int kMeshes = 10;
constexpr double kGoalSceneMiB = 200;  // the scene size the room is made to reach

double since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Runs a shell command and waits for it, so the returned time also covers starting the shell and
// the tool's own file reading and writing. Any status other than 0 ends the bench, since a ratio
// against a failed reference would mean nothing.
double run(const std::string& cmd) {
    const Clock::time_point t0 = Clock::now();
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "bench_pack: failed: %s\n", cmd.c_str());
        std::exit(1);
    }
    return since(t0);
}

// Xorshift generator that advances the caller's state in place. The state must never start at 0,
// because 0 maps to itself and every draw would then be 0. Fixed seeds make the same room on each
// run, so figures can be compared between runs.
uint32_t rng(uint32_t& s) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
}

// A picture with structure and grain, as a scanned or painted surface has.
void writePng(const fs::path& path, int seed) {
    std::vector<uint8_t> px(size_t(kTextureSide) * kTextureSide * 3);
    // Mixing in the picture number gives each texture its own grain, so no two pictures share the
    // same noise.
    uint32_t s = 0x9E3779B9u + uint32_t(seed) * 7919u;
    for (int y = 0; y < kTextureSide; ++y)
        for (int x = 0; x < kTextureSide; ++x) {
            uint8_t* p = &px[(size_t(y) * kTextureSide + x) * 3];
            // Squares of 128 pixels, with the seed's parity swapping light and dark. At x = 130, y
            // = 0 the sum is 1 for seed 0, which adds 40, and 2 for seed 1, which adds nothing.
            const double tile = ((x / 128 + y / 128 + seed) % 2) ? 40 : 0;
            const double wave = 50 * std::sin(x * 0.013 + seed) * std::cos(y * 0.021);
            // Drawn once a pixel, 0 to 23, and added to all three channels, so the grain changes
            // brightness and not hue.
            const int grain = int(rng(s) % 24);
            // With these amplitudes the channels stay within range by themselves: red peaks below
            // 120 + 40 + 50 + 23 = 233 and bottoms out at 70. The clamp matters once an amplitude
            // is raised, because converting an out-of-range double to uint8_t is undefined.
            p[0] = uint8_t(std::clamp(120 + tile + wave + grain, 0.0, 255.0));
            p[1] = uint8_t(std::clamp(100 + tile * 0.5 - wave + grain, 0.0, 255.0));
            p[2] = uint8_t(std::clamp(80 + wave * 0.5 + grain, 0.0, 255.0));
        }
    // The last argument is the length of a row in bytes; rows lie back to back, so it is width
    // times three. A return of 0 means the file was not written.
    if (!stbi_write_png(path.c_str(), kTextureSide, kTextureSide, 3, px.data(), kTextureSide * 3)) {
        std::fprintf(stderr, "bench_pack: can't write %s\n", path.c_str());
        std::exit(1);
    }
}

// Copies the elements' raw bytes, so T must be a plain number type and the host little-endian, as
// glTF buffers are. Callers pass only 4-byte floats and integers, which keeps every view's offset
// a multiple of 4 without padding.
template <class T>
void append(std::vector<uint8_t>& bin, const std::vector<T>& v) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(v.data());
    bin.insert(bin.end(), p, p + v.size() * sizeof(T));
}

// Writes room.gltf, room.bin and tex0.png ... (one a mesh) into `dir`; returns the .gltf path.
fs::path writeRoom(const fs::path& dir) {
    std::vector<uint8_t> bin;
    // JSON array bodies that grow by one mesh at a time and are joined at the end. Entries refer
    // to each other by position, so the order of appending is what makes the indices right.
    std::string views, accessors, meshes, nodes, images, textures, materials;
    // One state serves all the meshes, so the jitter runs on from mesh to mesh and does not
    // repeat.
    uint32_t s = 12345;
    for (int m = 0; m < kMeshes; ++m) {
        std::vector<float> pos, nrm, uv;
        std::vector<uint32_t> idx;
        // Starts beyond any coordinate used here, so the first vertex sets both bounds.
        float lo[3] = {1e30f, 1e30f, 1e30f}, hi[3] = {-1e30f, -1e30f, -1e30f};
        for (uint32_t j = 0; j < kGrid; ++j)
            for (uint32_t i = 0; i < kGrid; ++i) {
                // Dividing by kGrid - 1 makes the last column and row land exactly on 1, so each
                // surface reaches its full width.
                const float u = float(i) / (kGrid - 1), v = float(j) / (kGrid - 1);
                // A smooth wave of up to 1 cm either way plus up to 2 mm of random jitter, which
                // gives the coordinates noise for the encoder to deal with. The mesh number shifts
                // the wave's phase.
                const float bump = 0.01f * std::sin(u * 40 + m) * std::cos(v * 31) +
                                   0.002f * float(rng(s) % 1000) / 1000.0f;
                float p[3];
                float n[3] = {0, 0, 0};
                // Mesh numbers choose the surface: 0 and 1 are floor and ceiling, 2 and 3 the
                // walls across x, 4 and 5 the walls across z, 6 and 7 the partitions across x, 8
                // and 9 those across z. The normals are those of the flat surface and ignore the
                // bump.
                if (m < 2) {  // floor and ceiling, 8 m x 8 m
                    p[0] = u * 8 - 4;
                    p[1] = (m == 0 ? 0.0f : 3.0f) + bump;
                    p[2] = v * 8 - 4;
                    n[1] = m == 0 ? 1.0f : -1.0f;
                } else if (m < 4 || m == 6 || m == 7) {  // walls across x (8 m x 3 m), partitions (5 m)
                    const float at = m < 4 ? 4.0f : 1.5f;
                    // Even meshes stand on the negative side and odd ones on the positive, with
                    // the normal pointing back to the middle. Mesh 2 is at x = -4 with normal +1,
                    // mesh 3 at x = 4 with normal -1.
                    const float side = (m % 2) ? 1.0f : -1.0f;
                    p[0] = side * at + bump;
                    p[1] = v * 3;
                    // Partitions cover only 5 m: here z runs from -4 to 1, and in the branch below
                    // x runs from -1 to 4.
                    p[2] = m < 4 ? u * 8 - 4 : u * 5 - 4;
                    n[0] = -side;
                } else {  // walls across z (8 m x 3 m), partitions (5 m x 3 m)
                    const float at = m < 6 ? 4.0f : 1.5f;
                    const float side = (m % 2) ? 1.0f : -1.0f;
                    p[0] = m < 6 ? u * 8 - 4 : u * 5 - 1;
                    p[1] = v * 3;
                    p[2] = side * at + bump;
                    n[2] = -side;
                }
                // The bounds gathered here become the min and max that glTF requires on a POSITION
                // accessor.
                for (int a = 0; a < 3; ++a) {
                    pos.push_back(p[a]);
                    lo[a] = std::min(lo[a], p[a]);
                    hi[a] = std::max(hi[a], p[a]);
                }
                nrm.insert(nrm.end(), n, n + 3);
                // Coordinates run from 0 to 4, so the picture repeats four times each way. The
                // textures name no sampler, and glTF then repeats by default.
                uv.push_back(u * 4);
                uv.push_back(v * 4);
            }
        for (uint32_t j = 0; j + 1 < kGrid; ++j)
            for (uint32_t i = 0; i + 1 < kGrid; ++i) {
                // Two triangles a cell, sharing the edge b-c. For the first cell a = 0, b = 1, c =
                // 354, d = 355, giving 0, 354, 1 and 1, 354, 355. Numbers restart at 0 for each
                // mesh, as each has its own accessors.
                const uint32_t a = j * kGrid + i, b = a + 1, c = a + kGrid, d = c + 1;
                idx.insert(idx.end(), {a, c, b, b, c, d});
            }
        const uint32_t verts = kGrid * kGrid;
        // Appends one array to the buffer and describes it as the next bufferView. The offset has
        // to be read before the append and the length after it. The comma depends on `views` being
        // empty and not on m, because this runs four times a mesh.
        auto view = [&](const auto& v, int target) {
            const size_t off = bin.size();
            append(bin, v);
            char t[160];
            std::snprintf(t, sizeof t,
                          "%s{\"buffer\":0,\"byteOffset\":%zu,\"byteLength\":%zu,\"target\":%d}",
                          views.empty() ? "" : ",", off, bin.size() - off, target);
            views += t;
        };
        // Each mesh adds four views and four accessors in the same order, so an accessor and its
        // view share a number. Mesh 2 has positions at 8, normals at 9, texture coordinates at 10
        // and indices at 11; reordering the calls below would break that.
        const int base = m * 4;
        view(pos, 34962);
        view(nrm, 34962);
        view(uv, 34962);
        view(idx, 34963);
        char a[768];
        std::snprintf(
            a, sizeof a,
            "%s{\"bufferView\":%d,\"componentType\":5126,\"count\":%u,\"type\":\"VEC3\","
            "\"min\":[%g,%g,%g],\"max\":[%g,%g,%g]},"
            "{\"bufferView\":%d,\"componentType\":5126,\"count\":%u,\"type\":\"VEC3\"},"
            "{\"bufferView\":%d,\"componentType\":5126,\"count\":%u,\"type\":\"VEC2\"},"
            "{\"bufferView\":%d,\"componentType\":5125,\"count\":%zu,\"type\":\"SCALAR\"}",
            m ? "," : "", base, verts, lo[0], lo[1], lo[2], hi[0], hi[1], hi[2], base + 1, verts,
            base + 2, verts, base + 3, idx.size());
        accessors += a;
        char t[512];
        std::snprintf(t, sizeof t,
                      "%s{\"name\":\"surface%d\",\"primitives\":[{\"attributes\":{\"POSITION\":%d,"
                      "\"NORMAL\":%d,\"TEXCOORD_0\":%d},\"indices\":%d,\"material\":%d}]}",
                      m ? "," : "", m, base, base + 1, base + 2, base + 3, m);
        meshes += t;
        std::snprintf(t, sizeof t, "%s{\"mesh\":%d,\"name\":\"surface%d\"}", m ? "," : "", m, m);
        nodes += t;
        // Image, texture and material m are each appended once a mesh, so one number m links the
        // mesh to its own picture through all three lists.
        std::snprintf(t, sizeof t, "%s{\"uri\":\"tex%d.png\"}", m ? "," : "", m);
        images += t;
        std::snprintf(t, sizeof t, "%s{\"source\":%d}", m ? "," : "", m);
        textures += t;
        std::snprintf(t, sizeof t,
                      "%s{\"pbrMetallicRoughness\":{\"baseColorTexture\":{\"index\":%d}}}",
                      m ? "," : "", m);
        materials += t;
        writePng(dir / ("tex" + std::to_string(m) + ".png"), m);
    }
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the importer or file_size looks at it.
    std::ofstream(dir / "room.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(bin.data()), std::streamsize(bin.size()));
    std::string nodeList;
    for (int m = 0; m < kMeshes; ++m) {
        if (m) nodeList += ',';
        nodeList += std::to_string(m);
    }
    std::string json = "{\"asset\":{\"version\":\"2.0\"},\"scene\":0,\"scenes\":[{\"nodes\":[";
    json += nodeList;
    json += "]}],";
    json += "\"nodes\":[" + nodes + "],\"meshes\":[" + meshes + "],\"materials\":[" + materials +
            "],\"textures\":[" + textures + "],\"images\":[" + images + "],\"accessors\":[" +
            accessors + "],\"bufferViews\":[" + views +
            "],\"buffers\":[{\"uri\":\"room.bin\",\"byteLength\":" + std::to_string(bin.size()) +
            "}]}";
    std::ofstream(dir / "room.gltf") << json;
    return dir / "room.gltf";
}

// Times are in seconds and sizes in bytes. `scene` is the size before compression, `package` that
// of the finished file on disk.
struct Figures {
    double load = 0, bake = 0, compress = 0;
    uint64_t scene = 0, package = 0;
    double total() const { return load + bake + compress; }
};

// One pack of the room, as `oenv-tool pack out room.gltf [--fast]` runs it, with an empty
// texture cache so both runs make the same levels.
Figures pack(const fs::path& gltf, const fs::path& dir, OenvPacking packing, const char* tag,
             std::vector<uint8_t>* sceneOut) {
    Figures f;
    const fs::path cache = dir / (std::string("texcache-") + tag);
    fs::remove_all(cache);
    // The final 1 overwrites an existing value; without it the second pack would keep the first
    // one's folder and find its textures already there.
    setenv("ORVEL_TEX_CACHE", cache.c_str(), 1);
    Clock::time_point t0 = Clock::now();
    HslScene scene;
    std::string error;
    if (!loadHslScene({gltf.string()}, scene, error)) {
        std::fprintf(stderr, "bench_pack: %s\n", error.c_str());
        std::exit(1);
    }
    f.load = since(t0);
    t0 = Clock::now();
    VisibilityResult vis;
    BakeOptions options;
    // Counted as bake time. Its result decides whether bakeScene gets the options or null.
    const bool withVis = optimizeForBake(scene, nullptr, vis, options);
    std::vector<uint8_t> bytes;
    if (!bakeScene(scene, bytes, error, withVis ? &options : nullptr)) {
        std::fprintf(stderr, "bench_pack: bake: %s\n", error.c_str());
        std::exit(1);
    }
    f.bake = since(t0);
    f.scene = bytes.size();
    // The copy must be taken before `bytes` is moved into the member below. It falls between the
    // two timed spans, so it adds to neither phase.
    if (sceneOut) *sceneOut = bytes;
    OenvManifest m;
    m.name = "room.gltf";
    m.scene = "scene.bin";
    OenvMember member;
    member.name = "scene.bin";
    member.data = std::move(bytes);
    member.lzma = 1;
    member.packing = packing;
    const fs::path out = dir / (std::string("room-") + tag + ".oenv");
    t0 = Clock::now();
    if (!oenvWrite(out.string(), m, {member}, error, {})) {
        std::fprintf(stderr, "bench_pack: %s\n", error.c_str());
        std::exit(1);
    }
    // Covers all of oenvWrite, so writing the package to disk counts as compression.
    f.compress = since(t0);
    f.package = fs::file_size(out);
    return f;
}

// `bytes` is 0 when the encoder reported an error.
struct Encoded {
    double seconds = 0;
    size_t bytes = 0;
};

// `data` as one LZMA stream with the package format's encoder settings and `cycles` match
// finder cycles.
Encoded sdkEncode(const std::vector<uint8_t>& data, uint32_t cycles) {
    CLzmaEncProps props;
    // Must come before the assignments: it marks every field as unset, and those not assigned
    // below are left for the encoder to choose.
    LzmaEncProps_Init(&props);
    props.level = 9;
    props.dictSize = oenv_lzma_detail::dictionaryFor(data.size());
    props.lc = 0;
    props.lp = 4;
    props.pb = 4;
    props.algo = 1;
    props.fb = 64;
    props.btMode = 1;
    props.numHashBytes = 4;
    // Limits how many candidates the match finder tries at each position: a higher limit can find
    // longer matches but takes more time. It is the only setting that differs between the two
    // calls in main.
    props.mc = cycles;
    // Leaves room for input that doesn't compress: a third more plus 64 KiB, so about 283 MiB for
    // a 212 MiB scene. `outLen` goes in as this capacity and comes back as the bytes written.
    std::vector<uint8_t> out(data.size() + data.size() / 3 + 65536);
    SizeT outLen = out.size();
    // The encoder returns its properties apart from the stream, so they are not part of the size
    // reported.
    uint8_t header[LZMA_PROPS_SIZE];
    SizeT headerLen = LZMA_PROPS_SIZE;
    ISzAlloc alloc = {[](void*, size_t n) { return std::malloc(n); },
                      [](void*, void* p) { std::free(p); }};
    const Clock::time_point t0 = Clock::now();
    const SRes r = LzmaEncode(out.data(), &outLen, data.data(), data.size(), &props, header,
                              &headerLen, 0, nullptr, &alloc, &alloc);
    Encoded e;
    e.seconds = since(t0);
    e.bytes = r == SZ_OK ? size_t(outLen) : 0;
    return e;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path dir =
        fs::temp_directory_path() / ("orvel-bench-pack-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::printf("synthesising the room in %s ...\n", dir.c_str());
    // Making the room takes a while, and redirected output is buffered, so without this the
    // message could appear only much later.
    std::fflush(stdout);
    const fs::path gltf = argc > 1 ? fs::path(argv[1]) : writeRoom(dir);
    std::string pngNames;
    if (argc <= 1) {
        uint64_t pngBytes = 0;
        for (int m = 0; m < kMeshes; ++m) {
            const std::string name = "tex" + std::to_string(m) + ".png";
            pngBytes += fs::file_size(dir / name);
            pngNames += " " + name;
        }
        std::printf("room.bin %.1f MB, %d %d^2 PNGs %.1f MB\n", fs::file_size(dir / "room.bin") / 1e6,
                    kMeshes, kTextureSide, double(pngBytes) / 1e6);
    }

    std::vector<uint8_t> sceneBin;
    const Figures def = pack(gltf, dir, OenvPacking::Default, "default", &sceneBin);
    const Figures fast = pack(gltf, dir, OenvPacking::Fast, "fast", nullptr);
    // hardware_concurrency may return 0 when the count is unknown.
    const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    // Asks for the plan that --fast would get for this scene size and thread count, since the
    // speed goal further down scales with the number of chunks.
    const size_t chunks =
        oenv_lzma_detail::planChunks(sceneBin.size(), OenvPacking::Fast, hw).size();
    const uint32_t dict = oenv_lzma_detail::dictionaryFor(sceneBin.size());

    // References, same run.
    constexpr uint32_t kPackageCycles = 1u << 30, kSdkCycles = 48;
    const Encoded unbounded = sdkEncode(sceneBin, kPackageCycles);
    const Encoded bounded = sdkEncode(sceneBin, kSdkCycles);
    const fs::path zipOut = dir / "room.zip";
    // A model given on the command line is zipped as that one file, with -j dropping its folder.
    // For the made room the command first changes into the folder, so the bare file names resolve.
    const double zipTime =
        argc > 1 ? run("zip -9 -q -j '" + zipOut.string() + "' '" + gltf.string() + "'")
                 : run("cd '" + dir.string() + "' && zip -9 -q room.zip room.gltf room.bin" +
                       pngNames);
    const uint64_t zipSize = fs::file_size(zipOut);
    const fs::path sceneFile = dir / "scene.bin";
    std::ofstream(sceneFile, std::ios::binary)
        .write(reinterpret_cast<const char*>(sceneBin.data()), std::streamsize(sceneBin.size()));
    // Gives the scene's memory back before xz starts; clear alone would keep the allocation.
    // Everything that needs the bytes or their count has to come before this.
    sceneBin.clear();
    sceneBin.shrink_to_fit();
    const std::string lzmaFile = (dir / "scene.lzma").string();
    // Mirrors sdkEncode's settings: nice is fb, bt4 is the binary tree with 4 hash bytes, and
    // depth 1073741824 is the 2^30 of kPackageCycles. The dictionary comes from the same function,
    // and -T1 keeps xz on one thread. With -c the output goes to stdout, so scene.bin is kept.
    const double xzTime = run("xz --format=lzma --lzma1=preset=9,dict=" + std::to_string(dict) +
                              ",lc=0,lp=4,pb=4,mf=bt4,nice=64,depth=1073741824 -T1 -c '" +
                              sceneFile.string() + "' > '" + lzmaFile + "'");
    const uint64_t xzSize = fs::file_size(lzmaFile);

    std::printf(
        "scene.bin %.1f MiB (goal at least %.0f MiB, %s); --fast cuts it into %zu chunks (%u hardware "
        "threads); dictionary %u MiB\n",
        def.scene / kMiB, kGoalSceneMiB, def.scene / kMiB >= kGoalSceneMiB ? "met" : "missed", chunks, hw,
        dict >> 20);
    std::printf("%-28s %8s %8s %9s %8s %10s\n", "", "load s", "bake s", "compress", "total s",
                "size MB");
    auto row = [](const char* name, const Figures& f) {
        std::printf("%-28s %8.2f %8.2f %9.2f %8.2f %10.2f\n", name, f.load, f.bake, f.compress,
                    f.total(), f.package / 1e6);
    };
    row("oenv-tool pack", def);
    row("oenv-tool pack --fast", fast);
    // zip and xz have no load or bake phase, so those columns are blank strings and the single
    // time stands under both compress and total.
    std::printf("%-28s %8s %8s %9.2f %8.2f %10.2f\n", "zip -9 of the room's files", "", "", zipTime,
                zipTime, zipSize / 1e6);
    std::printf("%-28s %8s %8s %9.2f %8.2f %10.2f\n", "xz --format=lzma of scene.bin", "", "",
                xzTime, xzTime, xzSize / 1e6);
    auto verdict = [](bool met) { return met ? "met" : "missed"; };
    // Only the compress phase is set against xz, as both start from the finished scene.bin. The
    // package's size also includes its container and manifest.
    const double timeVsXz = def.compress / xzTime, sizeVsXz = double(def.package) / double(xzSize);
    std::printf("compression vs xz: time %.2fx (goal at most 1.2x, %s), size %.3fx (goal at most 1.05x, %s)\n",
                timeVsXz, verdict(timeVsXz <= 1.2), sizeVsXz, verdict(sizeVsXz <= 1.05));
    // The goal asks for three quarters of perfect scaling: with 4 chunks, --fast must compress at
    // least 3 times faster than the default.
    const double fastGain = def.compress / fast.compress, fastGoal = 0.75 * double(chunks);
    std::printf("--fast compresses %.2fx faster (goal at least 0.75 x %zu chunks = %.2fx, %s)\n", fastGain,
                chunks, fastGoal, verdict(fastGain >= fastGoal));
    std::printf(
        "LZMA of scene.bin, one stream: cycles 2^30 (the package's) %.2f s, %.2f MB; "
        "cycles 48 (the SDK's default) %.2f s, %.2f MB (%.2fx the time, %.4fx the size)\n",
        unbounded.seconds, unbounded.bytes / 1e6, bounded.seconds, bounded.bytes / 1e6,
        bounded.seconds / unbounded.seconds, double(bounded.bytes) / double(unbounded.bytes));
    // The share of the default run spent before compression starts; 10 s of load and bake in a 50
    // s run gives 0.20, which meets the goal.
    const double front = (def.load + def.bake) / def.total();
    std::printf("load + bake: %.2f s = %.2f of the default run (goal under 0.25, %s)\n", def.load + def.bake,
                front, verdict(front < 0.25));
    // Here the whole pack, load and bake included, is set against zip, because both start from the
    // room's source files.
    std::printf("package vs zip -9: size %.3fx, time %.2fx\n",
                double(def.package) / double(zipSize), def.total() / zipTime);
    fs::remove_all(dir);
    return 0;
}
