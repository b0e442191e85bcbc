// scanEnvs over an environments folder of 200 packages, each with a 384 x 216 PNG thumbnail
// member, beside stb_image decoding the same 200 PNGs from memory in the same run. Prints
// the median of each and the goal: the scan within 1.5 times the decoding plus 0.3 ms a
// package.
// Usage: bench_scan_envs [WORK_FOLDER] (default: a fresh folder under the temp folder).
#include <stb_image.h>
#include <stb_image_write.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "package/oenv_writer.h"
#include "switcher/env_library.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPackages = 200;
constexpr int kWidth = 384;
constexpr int kHeight = 216;
constexpr int kReps = 7;
constexpr double kGoalFactor = 1.5;
// With 200 packages this part of the goal is 60 ms, so a decode median of 100 ms allows the scan
// 1.5 * 100 + 60 = 210 ms.
constexpr double kGoalMsPerPackage = 0.3;

// A picture like a rendered room: smooth light with some texture noise.
std::vector<uint8_t> thumbnailPng(int seed) {
    std::vector<uint8_t> px(size_t(kWidth) * kHeight * 3);
    // The xorshift steps below would stay at zero forever from a zero state. The multiplier is
    // odd, so a seed from 0 up gives a nonzero start, and a different one for each package.
    uint32_t x = 0x9e3779b9u * uint32_t(seed + 1);
    for (int j = 0; j < kHeight; ++j)
        for (int i = 0; i < kWidth; ++i) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            // The product of sine and cosine lies in -1 to 1, so light lies in 0 to 1.
            const double light = 0.5 + 0.5 * std::sin(i * 0.02 + seed) * std::cos(j * 0.03);
            uint8_t* p = &px[(size_t(j) * kWidth + i) * 3];
            // The noise adds 0 to 3, taken from different bits of x for each channel. Red peaks at
            // 200 + 3 = 203, so the clamp is just a guard for the cast to a byte.
            p[0] = uint8_t(std::clamp(light * 200 + (x & 3), 0.0, 255.0));
            p[1] = uint8_t(std::clamp(light * 150 + ((x >> 4) & 3), 0.0, 255.0));
            p[2] = uint8_t(std::clamp(light * 90 + ((x >> 8) & 3), 0.0, 255.0));
        }
    std::vector<uint8_t> png;
    stbi_write_png_to_func(
        [](void* ctx, void* data, int size) {
            auto* out = static_cast<std::vector<uint8_t>*>(ctx);
            const auto* b = static_cast<const uint8_t*>(data);
            // Appends, so the result is right whether the encoder hands over its output in one
            // call or several.
            out->insert(out->end(), b, b + size);
        },
        &png, kWidth, kHeight, 3, px.data(), kWidth * 3);
    return png;
}

// Takes a copy, so the caller's order is kept. The list must not be empty; of 7 values, index 3 is
// the middle one.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path work =
        argc > 1 ? fs::path(argv[1])
                 : fs::temp_directory_path() / ("bench-scan-envs-" + std::to_string(getpid()));
    const fs::path envs = work / "orvel-home" / "envs";
    fs::create_directories(envs / ".thumbs");
    // Must come before scanEnvs runs: with HOME moved and both overrides cleared, the scan looks
    // in the folder built here and not in the user's own library, whose packages would change the
    // time and the count.
    setenv("HOME", work.c_str(), 1);
    unsetenv("ORVEL_HOME_ROOT");
    unsetenv("ORVEL_HOME_ENVS");

    std::vector<std::vector<uint8_t>> pngs;
    size_t pngBytes = 0;
    for (int i = 0; i < kPackages; ++i) {
        // Kept in memory for the decoding half, so that half decodes the same bytes as the
        // packages hold without reading files.
        pngs.push_back(thumbnailPng(i));
        pngBytes += pngs.back().size();
        OenvManifest m;
        m.name = "Environment " + std::to_string(i);
        m.thumbnail = "thumbnail.png";
        m.scene = "scene.oscn";
        OenvSource s;
        s.file = "homes/home.apk";
        m.sources.push_back(s);
        std::vector<OenvMember> members(3);
        // The member names have to match the ones the manifest gives for the source, the scene and
        // the thumbnail.
        members[0].name = "homes/home.apk";
        members[0].data.assign(4096, uint8_t(i));
        members[1].name = "scene.oscn";
        members[1].data.assign(65536, uint8_t(i + 1));
        members[2].name = m.thumbnail;
        members[2].data = pngs.back();
        members[2].store = 1;
        std::string err;
        char name[32];
        // Zero-padded, so package 7 becomes env007.oenv and name order equals number order.
        std::snprintf(name, sizeof name, "env%03d.oenv", i);
        if (!oenvWrite((envs / name).string(), m, members, err, {})) {
            std::fprintf(stderr, "bench_scan_envs: %s\n", err.c_str());
            return 1;
        }
    }

    std::vector<double> scans, decodes;
    size_t listed = 0;
    // Scan and decoding alternate within a repetition, so a change in the machine's speed during
    // the run touches both medians.
    for (int r = 0; r < kReps; ++r) {
        auto t0 = Clock::now();
        const std::vector<Env> lib = scanEnvs();
        auto t1 = Clock::now();
        listed = 0;
        // Runs after t1 is taken, so the check is not timed. An entry counts when its size is 384
        // x 216; the total restarts in each repetition, so the test after the loop sees the last
        // scan.
        for (const Env& e : lib) listed += e.width == kWidth && e.height == kHeight;
        scans.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());

        t0 = Clock::now();
        size_t decoded = 0;
        for (const auto& png : pngs) {
            int w = 0, h = 0, n = 0;
            // Asks for four channels although the PNGs have three, so the conversion to RGBA is
            // part of the reference time.
            stbi_uc* px = stbi_load_from_memory(png.data(), int(png.size()), &w, &h, &n, 4);
            decoded += px != nullptr;
            // Freed inside the timed part, which also keeps one decoded picture in memory at a
            // time. Freeing null after a failed decode does nothing.
            stbi_image_free(px);
        }
        t1 = Clock::now();
        decodes.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        if (decoded != size_t(kPackages)) {
            std::fprintf(stderr, "bench_scan_envs: stb_image decoded %zu of %d\n", decoded,
                         kPackages);
            return 1;
        }
    }
    // A scan that skipped packages or thumbnails would look fast, so a short count fails the run
    // instead of printing a time.
    if (listed != size_t(kPackages)) {
        std::fprintf(stderr, "bench_scan_envs: the scan gave %zu thumbnails of %d\n", listed,
                     kPackages);
        return 1;
    }
    const double scan = median(scans), decode = median(decodes);
    const double goal = kGoalFactor * decode + kGoalMsPerPackage * kPackages;
    std::printf("scanEnvs of %d packages with %dx%d PNG thumbnails (%.1f KB each; median of %d)\n",
                kPackages, kWidth, kHeight, double(pngBytes) / kPackages / 1000.0, kReps);
    std::printf("  stb_image decode from memory  %8.2f ms  (%.3f ms a thumbnail)\n", decode,
                decode / kPackages);
    std::printf("  scanEnvs                      %8.2f ms  (%.3f ms a package)  ours/stb %.2f\n",
                scan, scan / kPackages, scan / decode);
    std::printf("  goal (1.5 x stb + 0.3 ms a package) %.2f ms: %s\n", goal,
                scan <= goal ? "met" : "NOT met");
    // A folder named on the command line is left in place with its packages; the temporary one is
    // removed.
    if (argc <= 1) fs::remove_all(work);
    return 0;
}
