// Times `oenv-tool upgrade` on a baked package that carries 1 GiB of stored members (a kept
// home APK and a picture) and whose visibility bake has something to leave out, so it is
// re-baked. The carry (copying the stored members, reading the others, writing the new package
// where none is) is timed apart, beside `cp --reflink=never` of the package and `unzip -t` of
// it in the same run; the removal of the package it replaces (the rename frees its blocks) is
// timed apart too. Goal: the carry at least half cp's speed.
// Then the up-to-date check of the re-baked package beside loadOenv and the visibility bake
// alone, same run. Medians of 3 runs, page cache warm; MB = 10^6 bytes.
//
//   bench_upgrade [WORK_FOLDER]   (about 4 GiB of free space)
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bake/optimize.h"
#include "bake/scene_bake.h"
#include "import/hsl_scene.h"
#include "package/oenv_writer.h"
#include "tool/commands.h"
#include "tool/tests/tool_fixtures.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using toolfix::V;

constexpr size_t kApkBytes = (size_t(1) << 30) - (size_t(8) << 20);
constexpr size_t kPictureBytes = size_t(8) << 20;
constexpr int kReps = 3;
constexpr double kCarryGoal = 0.5;  // the carry's speed against cp of the package
constexpr int kFloorCells = 64;  // quads a side of the 6 m floor

std::vector<uint8_t> noise(size_t n, uint64_t seed) {
    std::vector<uint8_t> b(n);
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i + 8 <= n; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(&b[i], &x, 8);
    }
    return b;
}

using Part = toolfix::MeshPart;

// A room: a fine floor, four walls and a closed cabinet with a box inside (nothing sees it).
std::string roomGltf() {
    std::vector<Part> parts;
    Part floor{"floor", {}, {}};
    const float half = 3, step = 2 * half / kFloorCells;
    for (int z = 0; z <= kFloorCells; ++z)
        for (int x = 0; x <= kFloorCells; ++x)
            floor.positions.push_back({-half + x * step, 0, -half + z * step});
    const uint32_t row = kFloorCells + 1;
    for (uint32_t z = 0; z < uint32_t(kFloorCells); ++z)
        for (uint32_t x = 0; x < uint32_t(kFloorCells); ++x) {
            const uint32_t a = z * row + x;
            for (uint32_t i : {a, a + row, a + 1, a + 1, a + row, a + row + 1})
                floor.indices.push_back(uint16_t(i));
        }
    parts.push_back(floor);
    const auto quad = [](Part& p, V o, V e1, V e2) {
        const uint16_t b = uint16_t(p.positions.size());
        p.positions.push_back(o);
        p.positions.push_back({o[0] + e1[0], o[1] + e1[1], o[2] + e1[2]});
        p.positions.push_back({o[0] + e1[0] + e2[0], o[1] + e1[1] + e2[1], o[2] + e1[2] + e2[2]});
        p.positions.push_back({o[0] + e2[0], o[1] + e2[1], o[2] + e2[2]});
        for (uint16_t i : {0, 1, 2, 0, 2, 3}) p.indices.push_back(uint16_t(b + i));
    };
    Part walls{"walls", {}, {}};
    quad(walls, {-half, 0, -half}, {2 * half, 0, 0}, {0, 3, 0});
    quad(walls, {-half, 3, -half}, {2 * half, 0, 0}, {0, 0, 2 * half});  // the ceiling
    quad(walls, {half, 0, half}, {-2 * half, 0, 0}, {0, 3, 0});
    quad(walls, {-half, 0, half}, {0, 0, -2 * half}, {0, 3, 0});
    quad(walls, {half, 0, -half}, {0, 0, 2 * half}, {0, 3, 0});
    parts.push_back(walls);
    // A closed cabinet with solid walls, too low to stand in, and a box inside it.
    const auto box = [&quad](Part& p, V lo, V hi) {
        const float sx = hi[0] - lo[0], sy = hi[1] - lo[1], sz = hi[2] - lo[2];
        quad(p, lo, {sx, 0, 0}, {0, 0, sz});
        quad(p, {lo[0], hi[1], lo[2]}, {0, 0, sz}, {sx, 0, 0});
        quad(p, lo, {0, sy, 0}, {sx, 0, 0});
        quad(p, {lo[0], lo[1], hi[2]}, {sx, 0, 0}, {0, sy, 0});
        quad(p, lo, {0, 0, sz}, {0, sy, 0});
        quad(p, {hi[0], lo[1], lo[2]}, {0, sy, 0}, {0, 0, sz});
    };
    Part cabinet{"cabinet", {}, {}}, hidden{"hidden_box", {}, {}};
    box(cabinet, {-0.6f, 0, -0.6f}, {0.6f, 1.2f, 0.6f});
    box(cabinet, {-0.5f, 0.1f, -0.5f}, {0.5f, 1.1f, 0.5f});
    box(hidden, {-0.1f, 0.5f, -0.1f}, {0.1f, 0.7f, 0.1f});
    parts.push_back(cabinet);
    parts.push_back(hidden);

    return toolfix::gltfText(parts);
}

void fail(const std::string& what) {
    std::fprintf(stderr, "bench_upgrade: %s\n", what.c_str());
    std::exit(1);
}

double since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The median seconds of `step` over kReps runs, each after `reset` and a sync (untimed).
double median(const std::function<void()>& reset, const std::function<bool()>& step) {
    std::vector<double> t;
    for (int r = 0; r < kReps; ++r) {
        reset();
        ::sync();
        const Clock::time_point t0 = Clock::now();
        if (!step()) fail("a step failed");
        t.push_back(since(t0));
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

std::string quoteShell(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs oenv-tool's upgrade with its lines sent to /dev/null; true on status 0.
bool upgradeQuietly(const std::string& path) {
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    FILE* null = std::freopen("/dev/null", "w", stdout);
    const int status = oenvtool::upgrade(path, true, "", defaultToolHooks());
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    (void)null;
    return status == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path work = argc > 1 ? fs::path(argv[1])
                                   : fs::temp_directory_path() /
                                         ("orvel_upgrade_bench." + std::to_string(::getpid()));
    fs::create_directories(work);
    setenv("ORVEL_OENV_CACHE", (work / "cache").c_str(), 1);
    setenv("ORVEL_TEX_CACHE", (work / "tex").c_str(), 1);

    // The package: baked without the visibility bake, a kept APK and a picture beside it.
    const fs::path gltf = work / "room.gltf";
    {
        FILE* f = std::fopen(gltf.c_str(), "wb");
        const std::string text = roomGltf();
        if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size()) fail("room");
        std::fclose(f);
    }
    HslScene scene;
    std::string err;
    if (!loadHslScene({gltf.string()}, scene, err)) fail(err);
    OenvManifest manifest;
    manifest.name = "Bench room";
    manifest.scene = "scene.bin";
    OenvSource src;
    src.file = "apks/room.apk";
    src.role = "Home";
    src.format = "HSL";
    src.package = "com.example.room";
    manifest.sources = {src};
    manifest.thumbnail = "thumb.png";
    {
        std::vector<OenvMember> members(3);
        members[0].name = "scene.bin";
        if (!bakeScene(scene, members[0].data, err, nullptr)) fail(err);
        members[0].lzma = 1;
        members[1].name = src.file;
        members[1].data = noise(kApkBytes, 1);
        members[1].store = 1;
        members[2].name = "thumb.png";
        members[2].data = noise(kPictureBytes, 2);
        members[2].store = 1;
        if (!oenvWrite((work / "base.oenv").string(), manifest, members, err, {})) fail(err);
    }
    const fs::path base = work / "base.oenv", pkg = work / "room.oenv";
    const double mb = double(fs::file_size(base)) / 1e6;
    const auto resetPkg = [&] { fs::copy_file(base, pkg, fs::copy_options::overwrite_existing); };

    // The whole re-bake, then its carry alone (members read whole, the package written).
    resetPkg();
    if (!upgradeQuietly(pkg.string())) fail("upgrade");
    const double whole = median(resetPkg, [&] { return upgradeQuietly(pkg.string()); });
    std::vector<uint8_t> newScene;
    {
        HslScene s;
        if (!loadOenv(pkg.string(), s, err)) fail(err);
        if (!bakeScene(s, newScene, err, nullptr)) fail(err);
    }
    const fs::path carried = work / "carried.oenv";
    // The new package is written where none is: freeing the blocks of the one it replaces is
    // the rename's work after the carry, timed apart below (as cp writes a fresh copy). The
    // carry only reads the package, so it is not copied again before each run: a fresh 1 GiB
    // of unwritten pages would be flushed during the timed carry, and never during cp's.
    resetPkg();
    const auto resetCarry = [&] { fs::remove(carried); };
    const double carry = median(resetCarry, [&] {
        std::vector<OenvMember> members(1);
        members[0].name = "scene.bin";
        members[0].data = newScene;
        members[0].lzma = 1;
        if (!oenvtool::upgrade_detail::carriedMembers(pkg.string(), manifest, true, "", members))
            return false;
        return oenvWrite(carried.string(), manifest, members, err, {});
    });
    // Its two halves: collecting the members (the non-stored ones read whole), and writing.
    std::vector<OenvMember> held;
    const double readHalf = median([&] { held.clear(); },
                                   [&] {
                                       return oenvtool::upgrade_detail::carriedMembers(
                                           pkg.string(), manifest, true, "", held);
                                   });
    const double writeHalf =
        median([&] { fs::remove(carried); },
               [&] { return oenvWrite(carried.string(), manifest, held, err, {}); });
    held.clear();
    // Two parts of the carry that are not the zip layer's: the scene's LZMA stream, and the
    // removal of the package the new one replaces (a synced 1 GiB file: its blocks are freed).
    const double lzma = median([] {},
                               [&] {
                                   std::vector<uint8_t> stream;
                                   std::string why;
                                   return oenvLzmaCompress(newScene.data(), newScene.size(),
                                                           stream, why, OenvPacking::Default, {});
                               });
    const fs::path doomed = work / "doomed.oenv";
    const double removal =
        median([&] { fs::copy_file(base, doomed, fs::copy_options::overwrite_existing); },
               [&] { return fs::remove(doomed); });
    const fs::path copy = work / "copy.oenv";
    const std::string cp =
        "cp --reflink=never " + quoteShell(pkg.string()) + " " + quoteShell(copy.string());
    const double cpTime =
        median([&] { fs::remove(copy); }, [&] { return std::system(cp.c_str()) == 0; });
    const std::string unzip = "unzip -tqq " + quoteShell(pkg.string()) + " >/dev/null";
    const double unzipTime = median([] {}, [&] { return std::system(unzip.c_str()) == 0; });

    // The up-to-date check of the re-baked package beside its parts alone.
    if (!upgradeQuietly(pkg.string())) fail("upgrade");
    const double check = median([] {}, [&] { return upgradeQuietly(pkg.string()); });
    HslScene loaded;
    const double load = median([&] { loaded = HslScene(); },
                               [&] { return loadHslScene({pkg.string()}, loaded, err); });
    const double vis = median([] {},
                              [&] {
                                  VisibilityResult r;
                                  BakeOptions o;
                                  optimizeForBake(loaded, nullptr, r, o);
                                  return true;
                              });

    std::printf(
        "upgrade of a baked package of %.1f MB (1 GiB stored: a kept APK and a picture), "
        "median of %d runs, page cache warm\n",
        mb, kReps);
    std::printf("  re-bake, whole        %7.2f s\n", whole);
    std::printf("  carry alone           %7.2f s  %8.1f MB/s\n", carry, mb / carry);
    std::printf("    collecting members  %7.2f s   (stored ones are copied while writing)\n", readHalf);
    std::printf("    writing             %7.2f s  %8.1f MB/s\n", writeHalf, mb / writeHalf);
    std::printf("    scene LZMA alone    %7.2f s\n", lzma);
    std::printf("  old package removed   %7.2f s   (after the rename, apart from the carry)\n",
                removal);
    std::printf("  cp --reflink=never    %7.2f s  %8.1f MB/s   carry speed / cp %.2f   goal at least "
                "%.1f: %s\n",
                cpTime, mb / cpTime, cpTime / carry, kCarryGoal,
                cpTime / carry >= kCarryGoal ? "met" : "missed");
    std::printf("  carry and removal / (cp + removal) %.2f\n", (carry + removal) / (cpTime + removal));
    std::printf("  unzip -t              %7.2f s  %8.1f MB/s\n", unzipTime, mb / unzipTime);
    std::printf("  up-to-date check      %7.3f s\n", check);
    std::printf("  loadOenv              %7.3f s\n", load);
    std::printf("  visibility bake       %7.3f s   check / (load + bake) %.2f\n", vis,
                check / (load + vis));
    fs::remove_all(work);
    return 0;
}
