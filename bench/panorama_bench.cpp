// A 4096 x 2048 panorama of a synthetic home of about 200 k triangles (a room of walls and
// 100 grid objects): the six faces rendered and read back, the resampling, the dome radius
// and the PNG encoding (stb at level 6) timed apart, beside libpng encoding the same pixels
// at level 6 in the same run. Goals: resampling under 0.25 s, encoding no slower than libpng.
// Usage: bench_panorama [WIDTH] (default 4096).
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "render/panorama.h"
#include "render/renderer.h"
#include "runtime/panorama_mode.h"
#include "shadertex/builtin_programs.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kDefaultWidth = 4096;
constexpr int kObjects = 100;
constexpr int kGridSide = 32;  // 31 x 31 x 2 = 1922 triangles an object
constexpr float kRoomHalf = 8;
constexpr float kEyeHeight = 1.6f;
constexpr int kResampleRuns = 5;
constexpr int kPngLevel = 6;

double secondsSince(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A bumpy grid of one square metre, coloured by its index, placed around the room.
MeshData gridObject(int index, const std::string& program) {
    // Only positions, one UV set, indices, a placement and a colour are filled in; the rest of the
    // mesh keeps its defaults. The counts are stored apart from the arrays, so whoever changes the
    // grid must keep vertexCount and indexCount in step with them.
    MeshData m;
    m.name = "object" + std::to_string(index);
    m.program = program;
    const int n = kGridSide;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            // Dividing by n - 1 makes the last column and row land exactly on 1, so the grid spans
            // 1 m across and 2.5 m up. wall() relies on these extents when it scales the grid.
            const float fx = float(x) / (n - 1), fy = float(y) / (n - 1);
            m.positions.insert(m.positions.end(),
                               {fx, fy * 2.5f, 0.05f * std::sin(float(x * 3 + y * 5))});
            m.uv0.insert(m.uv0.end(), {fx, fy});
        }
    for (int y = 0; y + 1 < n; ++y)
        for (int x = 0; x + 1 < n; ++x) {
            // Vertices are stored row by row, so c is the vertex one row above a. The first cell
            // has a=0, b=1, c=32, d=33 and gives the triangles (0, 32, 1) and (1, 32, 33), which
            // share the edge 1-32.
            const uint32_t a = uint32_t(y * n + x), b = a + 1, c = a + uint32_t(n), d = c + 1;
            m.indices.insert(m.indices.end(), {a, c, b, b, c, d});
        }
    m.vertexCount = uint32_t(n * n);
    m.indexCount = uint32_t(m.indices.size());
    // The objects stand 3.6 degrees apart on rings of 3 to 7 m, inside the walls at 8 m and clear
    // of the eye at the centre. Index 25, for example, is at 90 degrees with radius 3, so x is
    // about 0 and z is 3.
    const float angle = float(index) * 6.2831853f / kObjects;
    const float radius = 3.0f + float(index % 5);
    m.translation[0] = radius * std::cos(angle);
    m.translation[2] = radius * std::sin(angle);
    m.color[0] = float(index % 7) / 7, m.color[1] = float(index % 11) / 11, m.color[2] = 0.5f;
    return m;
}

// Four walls of the room, each a grid like the objects, scaled up.
MeshData wall(int side, const std::string& program) {
    MeshData m = gridObject(side, program);
    m.name = "wall" + std::to_string(side);
    // Each vertex is remapped in place: u goes from 0..1 to -1..1 and v from 0..2.5 to 0..1,
    // giving a wall 16 m long and 4 m high. Both are read before p overwrites them. The sine bumps
    // in z are lost, so walls are flat.
    for (size_t i = 0; i + 2 < m.positions.size(); i += 3) {
        const float u = m.positions[i] * 2 - 1, v = m.positions[i + 1] / 2.5f;
        const float along = u * kRoomHalf, up = v * 4;
        float* p = &m.positions[i];
        switch (side) {
            case 0: p[0] = along, p[1] = up, p[2] = -kRoomHalf; break;
            case 1: p[0] = kRoomHalf, p[1] = up, p[2] = along; break;
            case 2: p[0] = -along, p[1] = up, p[2] = kRoomHalf; break;
            default: p[0] = -kRoomHalf, p[1] = up, p[2] = -along; break;
        }
    }
    // gridObject has already moved the mesh out onto its ring; without this reset the wall would
    // stand at least 3 m off its place.
    std::fill(m.translation, m.translation + 3, 0.0f);
    return m;
}

// libpng hands over the file in pieces; the I/O pointer is the vector given to png_set_write_fn,
// which must outlive the encoding.
void appendPng(png_structp png, png_bytep data, png_size_t size) {
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + size);
}
// Memory needs no flushing, but a null callback would make libpng use its default one, which
// treats the I/O pointer as a FILE.
void flushPng(png_structp) {}

// libpng at zlib level 6, its default filter choice, into memory.
bool libpngEncode(const std::vector<uint8_t>& px, uint32_t w, uint32_t h,
                  std::vector<uint8_t>& out) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    // An error in a later libpng call jumps back here with a nonzero value and takes this clean-up
    // branch. The bytes appended so far then stay in out.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &out, appendPng, flushPng);
    png_set_compression_level(png, kPngLevel);
    png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Rows are tightly packed RGB, so px must hold w * h * 3 bytes; at width 4096 row 1 starts at
    // byte 12288.
    for (uint32_t y = 0; y < h; ++y)
        png_write_row(png, const_cast<png_bytep>(&px[size_t(y) * w * 3]));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const uint32_t width = panoramaWidth(argc > 1 ? uint32_t(std::atoi(argv[1])) : kDefaultWidth);
    HslScene scene;
    addClayPrograms(scene);
    std::string program;
    // Takes the first program not named as skinned, since the grids carry no joints or weights.
    for (const auto& [name, p] : scene.programs)
        if (name.find("skinned") == std::string::npos) {
            program = name;
            break;
        }
    uint64_t triangles = 0;
    for (int s = 0; s < 4; ++s) scene.meshes.push_back(wall(s, program));
    for (int i = 0; i < kObjects; ++i) scene.meshes.push_back(gridObject(i, program));
    // 4 walls and 100 objects of 1922 triangles each make 199,888.
    for (const MeshData& m : scene.meshes) triangles += m.indices.size() / 3;

    HslRenderer r;
    if (!r.init(256, 256) || !r.load(scene)) {
        std::fprintf(stderr, "panorama bench: no Vulkan device or nothing to draw\n");
        return 1;
    }
    r.finishStreaming();
    const PanoramaView view{0, kEyeHeight, 0, 0};
    std::vector<uint8_t> pixels;
    // Once to settle pipelines at the face size, then timed.
    renderPanorama(r, view, width, pixels);
    auto t0 = Clock::now();
    if (!renderPanorama(r, view, width, pixels)) {
        std::fprintf(stderr, "panorama bench: a face could not be read back\n");
        return 1;
    }
    const double wholeS = secondsSince(t0);

    // The resampling alone, over six faces of the same size.
    const uint32_t F = panoramaFaceSize(width);
    std::vector<uint8_t> faces[kPanoramaFaces];
    for (int f = 0; f < kPanoramaFaces; ++f) {
        faces[f].resize(size_t(F) * F * 4);
        // The bytes wrap modulo 256 and differ by face: byte 9 is 279 - 256 = 23 in face 0 and 24
        // in face 1. Filling them here also keeps the first touch of this memory out of the
        // timing.
        for (size_t i = 0; i < faces[f].size(); ++i) faces[f][i] = uint8_t(i * 31 + size_t(f));
    }
    std::vector<uint8_t> resampled;
    std::vector<double> resample;
    for (int k = 0; k < kResampleRuns; ++k) {
        t0 = Clock::now();
        resamplePanorama(faces, F, width, 0, resampled);
        resample.push_back(secondsSince(t0));
    }
    std::sort(resample.begin(), resample.end());
    // The median of five runs is the third fastest, so one slow run, such as the first with its
    // output still empty, does not decide the figure.
    const double resampleS = resample[resample.size() / 2];

    t0 = Clock::now();
    const float at[3] = {0, kEyeHeight, 0};
    const float radius = panoramaDomeRadius(r, scene, at, 10);
    const double domeS = secondsSince(t0);

    const fs::path out = fs::temp_directory_path() / ("bench-panorama-" + std::to_string(getpid()) + ".png");
    std::string error;
    t0 = Clock::now();
    const bool wrote = writePng(out.string(), pixels, width, width / 2, error);
    const double stbS = secondsSince(t0);
    std::error_code ec;
    // The size is read before the file is removed, and removal comes before the success check, so
    // a failed encoding does not keep its file either.
    const uintmax_t stbBytes = fs::file_size(out, ec);
    fs::remove(out, ec);
    std::vector<uint8_t> ref;
    t0 = Clock::now();
    const bool refOk = libpngEncode(pixels, width, width / 2, ref);
    const double pngS = secondsSince(t0);
    r.shutdown();
    if (!wrote || !refOk) {
        std::fprintf(stderr, "panorama bench: encoding failed %s\n", error.c_str());
        return 1;
    }

    std::printf("panorama %u x %u of %llu triangles, faces %u x %u, dome radius %.2f m\n", width,
                width / 2, static_cast<unsigned long long>(triangles), F, F, double(radius));
    // The face time is a difference: the whole timed panorama less the median of the separate
    // resampling runs, so it is an estimate.
    std::printf("  faces (render + read back):  %.3f s\n", wholeS - resampleS);
    // The thread count is worked out here, not reported by the resampler: 32 hardware threads
    // print as 16, and an unknown count of 0 prints as 1.
    std::printf("  resampling (%u threads max): %.3f s   goal under 0.25 s\n",
                std::min(16u, std::max(1u, std::thread::hardware_concurrency())), resampleS);
    std::printf("  dome radius:                 %.3f s\n", domeS);
    // This time includes writing a file, while libpng encodes into memory. A ratio above 1 means
    // stb was the slower.
    std::printf("  encoding, stb level 6:       %.3f s  %ju bytes\n", stbS, stbBytes);
    std::printf("  encoding, libpng level 6:    %.3f s  %zu bytes   ratio stb/libpng %.2f\n",
                pngS, ref.size(), stbS / pngS);
    // A missed goal still exits with 0; only a failure to render or encode gives 1.
    return 0;
}
