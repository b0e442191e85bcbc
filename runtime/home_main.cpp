/*
 * Turns the command line into a HomeCommand, runs the one mode it names and returns that mode's
 * exit status. parseHomeCommand only reads arguments and the environment; orvelHomeMain then
 * switches on the result and prints, calls a local helper, or hands over to the install, bench,
 * panorama, snapshot or VR runner. Arguments it doesn't recognise become home paths, so most modes
 * are settled after the loop, once it's known whether there are homes.
 */
#include "runtime/home_main.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "bake/unbake.h"
#include "core/build_stamp.h"
#include "core/hsl_scene.h"
#include "import/hsl_scene.h"
#include "platform/vr.h"
#include "runtime/bench_mode.h"
#include "runtime/install.h"
#include "runtime/panorama_mode.h"
#include "runtime/snapshot.h"
#include "runtime/vr_session.h"

namespace {

constexpr size_t kSkyVerticesListed = 24;
constexpr size_t kStampDateDigits = 8;  // YYYYMMDD within the stamp's time

// Writes the pixels as a binary PPM, which holds three bytes per pixel, so the fourth byte of each
// source pixel is dropped. Binary mode matters: on Windows a text stream would widen each 0x0A
// byte and shift the image. If the file can't be opened the listing simply goes on.
void dumpSky(const MeshData& m, const char* path) {
    FILE* f = std::fopen(path, "wb");
    if (!f) return;
    std::fprintf(f, "P6\n%u %u\n255\n", m.baseColorWidth, m.baseColorHeight);
    const std::vector<uint8_t>& px = m.baseColorPixels;
    for (size_t i = 0; i + 4 <= px.size(); i += 4) std::fwrite(&px[i], 1, 3, f);
    std::fclose(f);
}

int listMode(const HomeCommand& o) {
    HslScene scene;
    std::string error;
    if (!loadHslScene(o.homes, scene, error)) {
        std::fprintf(stderr, "[orvel-home] %s\n", error.c_str());
        return kExitFailed;
    }
    // The variable's value is the output path of the sky image; unset or empty turns off both the
    // image and the vertex lines.
    const char* skyDump = std::getenv("OH_DUMP_SKY");
    for (size_t i = 0; i < scene.meshes.size(); ++i) {
        const MeshData& m = scene.meshes[i];
        // The uv2 column counts lightmap coordinate pairs, so it can be compared with verts. A
        // mesh without a base colour prints tex=0x0.
        std::printf("%3zu overlay=%d sky=%d tex=%ux%u verts=%u uv2=%zu lm=%d %s | %s\n", i,
                    m.overlay, m.sky, m.hasBaseColor ? m.baseColorWidth : 0u,
                    m.hasBaseColor ? m.baseColorHeight : 0u, m.vertexCount, m.lightmapUv.size() / 2,
                    m.hasLightmap, m.name.c_str(), m.program.c_str());
        if (m.sky && m.hasBaseColor && skyDump && *skyDump) {
            dumpSky(m, skyDump);
            for (uint32_t v = 0; v < m.vertexCount && v < kSkyVerticesListed &&
                                 3 * size_t(v) + 2 < m.positions.size();
                 ++v) {
                // Vertex v needs the floats 2v and 2v+1, so v=3 needs at least 8 of them; a
                // shorter uv0 prints -1 for both instead of reading past its end.
                const bool uv = m.uv0.size() >= 2 * size_t(v) + 2;
                std::printf("    v%u pos (%.2f %.2f %.2f) uv (%.3f %.3f)\n", v, m.positions[3 * v],
                            m.positions[3 * v + 1], m.positions[3 * v + 2],
                            uv ? m.uv0[2 * v] : -1.0f, uv ? m.uv0[2 * v + 1] : -1.0f);
            }
        }
    }
    std::fflush(stdout);
    return kExitOk;
}

// Registers an outside application manifest with SteamVR; the exit status.
int registerManifest(const char* path) {
    vr::InitError err = 0;
    if (!vr::init(vr::AppType::Utility, &err)) {
        std::fprintf(stderr, "[orvel-home] VR_Init: %s\n", vr::initErrorText(err).c_str());
        return kExitFailed;
    }
    // The error_code overloads keep a filesystem failure from throwing past vr::shutdown. From
    // here on the VR runtime is up, so each return has to shut it down first.
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        std::fprintf(stderr, "[orvel-home] no such manifest: %s\n", path);
        vr::shutdown();
        return kExitFailed;
    }
    // A relative path is resolved against this process's working directory before it's handed
    // over.
    const std::string abs = std::filesystem::absolute(path, ec).string();
    const vr::Applications* apps = vr::applications();
    // Without the applications interface there is no object to ask for an error name, so the
    // result is AppRefused and the text below is a literal.
    const vr::AppError result = apps ? apps->addManifest(abs.c_str(), false) : vr::AppRefused;
    std::fprintf(stderr, "[orvel-home] AddApplicationManifest(%s): %s\n", abs.c_str(),
                 apps ? apps->errorName(result) : "Refused");
    vr::shutdown();
    return result == vr::AppNone ? kExitOk : kExitFailed;
}

}  // namespace

std::string buildDate() {
    static constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The stamp is "<commit>-YYYYMMDDhhmmss".
    const char* dash = std::strrchr(kBuildStamp, '-');
    // The last dash is used, so a commit part that itself has dashes still works. Anything shorter
    // than eight characters after it can't hold a date.
    if (!dash || std::strlen(dash + 1) < kStampDateDigits) return "";
    const std::string d(dash + 1, kStampDateDigits);
    for (char c : d)
        if (c < '0' || c > '9') return "";
    const int month = std::atoi(d.substr(4, 2).c_str());
    const int day = std::atoi(d.substr(6, 2).c_str());
    // The month indexes kMonths, so it has to be 1 to 12 before the subtraction below.
    if (month < 1 || month > 12) return "";
    char out[32];
    // For "abc-20260305101500" the month is 3 and the day 5, giving "Mar  5 2026": the day is
    // padded to two places.
    std::snprintf(out, sizeof out, "%s %2d %s", kMonths[month - 1], day, d.substr(0, 4).c_str());
    return out;
}

HomeCommand parseHomeCommand(int argc, char** argv) {
    HomeCommand o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that needs a value but comes last fails its own test and drops through to the
        // home paths.
        const bool hasValue = i + 1 < argc;
        // The options that act at once end the reading here.
        if (a == "--version") {
            o.mode = HomeMode::Version;
            return o;
        }
        if (a == "--install" || a == "--uninstall") {
            o.mode = a == "--install" ? HomeMode::Install : HomeMode::Uninstall;
            return o;
        }
        if (a == "--register" && hasValue) {
            o.mode = HomeMode::Register;
            o.manifest = argv[i + 1];
            return o;
        }
        if (a == "--list")
            o.list = true;
        else if (a == "--bench")
            o.bench = true;
        else if (a == "--spawn")
            o.spawn = true;
        else if (a == "--unpaced")
            o.unpaced = true;
        else if (a == "--size" && hasValue) {
            // "1280x720" reads two numbers and sets both sides; "1024" reads one and leaves the
            // height 0; text without a leading number gives 0 for both.
            unsigned w = 0, h = 0;
            const int n = std::sscanf(argv[++i], "%ux%u", &w, &h);
            o.width = n >= 1 ? w : 0;
            o.height = n == 2 ? h : 0;
        } else if (a == "--cam" && hasValue) {
            // Fields that aren't given keep their defaults: "--cam 1,2" sets x and y and leaves z,
            // yaw and pitch at 0.
            std::sscanf(argv[++i], "%f,%f,%f,%f,%f", &o.cam[0], &o.cam[1], &o.cam[2], &o.cam[3],
                        &o.cam[4]);
        } else if (a == "--seconds" && hasValue) {
            o.seconds = std::strtod(argv[++i], nullptr);
        } else if (a == "--hz" && hasValue) {
            o.hz = float(std::strtod(argv[++i], nullptr));
        } else if (a == "--panorama" && hasValue) {
            o.panorama = argv[++i];
        } else if (a == "--snapshot" && hasValue) {
            o.snapshot = argv[++i];
        } else if (a == "--system" && i == 1) {
            // System mode, only as the very first argument.
        } else {
            // A --system past the first position also lands here, as a path.
            o.homes.push_back(a);
        }
    }
    // A --list without homes isn't an error: it's ignored and the tests below decide.
    if (o.list && !o.homes.empty()) {
        o.mode = HomeMode::List;
    } else if (o.bench) {
        o.mode = o.homes.empty() ? HomeMode::BenchUsage : HomeMode::Bench;
        // The width defaults to 1024, so its value can't show whether a size was asked for; the
        // arguments are searched again instead. Without --size bench gets 0 by 0, and "--size 800"
        // becomes 800 by 800.
        bool sized = false;
        for (int i = 1; i < argc; ++i) sized = sized || std::strcmp(argv[i], "--size") == 0;
        if (!sized)
            o.width = o.height = 0;
        else if (o.height == 0)
            o.height = o.width;
    } else if (!o.panorama.empty() && !o.homes.empty()) {
        o.mode = HomeMode::Panorama;
    } else if (!o.snapshot.empty()) {
        o.mode = o.homes.empty() ? HomeMode::SnapshotUsage : HomeMode::Snapshot;
    } else if (std::getenv("OH_SYSTEM") || (argc > 1 && std::strcmp(argv[1], "--system") == 0)) {
        // Only the presence of OH_SYSTEM counts, so a value of "0" also selects system mode. Any
        // home paths are then unused, since that mode runs with an empty list.
        o.mode = HomeMode::SystemVr;
    } else {
        o.mode = HomeMode::SceneVr;
    }
    return o;
}

int orvelHomeMain(int argc, char** argv) {
    const HomeCommand o = parseHomeCommand(argc, argv);
    switch (o.mode) {
        case HomeMode::Version:
            std::printf("orvel-home %s, scene format %u\n", buildDate().c_str(),
                        kBakedSceneVersion);
            std::fflush(stdout);
            return kExitOk;
        case HomeMode::Install:
        case HomeMode::Uninstall: return runInstall(o.mode == HomeMode::Install);
        case HomeMode::Register: return registerManifest(o.manifest.c_str());
        case HomeMode::List: return listMode(o);
        case HomeMode::BenchUsage:
            std::fprintf(stderr,
                         "usage: orvel-home --bench <footprint.apk> [vista.apk] [--seconds N] "
                         "[--size WxH] [--hz N] [--unpaced]\n");
            return kExitUsage;
        case HomeMode::Bench:
            return runBench(o.homes, o.seconds, o.width, o.height, o.hz, o.unpaced);
        case HomeMode::Panorama: return runPanorama(o.panorama, o.homes, o.cam, o.width, o.spawn);
        case HomeMode::SnapshotUsage:
            std::fprintf(stderr,
                         "usage: orvel-home --snapshot out.ppm [--cam x,y,z,yaw,pitch] "
                         "[--size N] <footprint.apk> [vista.apk]\n");
            return kExitUsage;
        case HomeMode::Snapshot: {
            // The command is const, so the snapshot gets a writable copy of the camera.
            float cam[5];
            std::copy(o.cam, o.cam + 5, cam);
            return runSnapshot(o.snapshot, o.homes, cam, o.width, o.spawn);
        }
        case HomeMode::SystemVr: return runVr({}, true);
        // Scene mode leaves the switch for the return below, which also runs when no home was
        // given.
        case HomeMode::SceneVr: break;
    }
    return runVr(o.homes, false);
}
