#include "runtime/snapshot.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "core/replace_file.h"
#include "import/hsl_scene.h"
#include "locomotion/locomotion.h"
#include "render/renderer.h"
#include "runtime/frame_loop.h"
#include "runtime/edits_apply.h"
#include "walk/walk_world.h"

namespace {

constexpr float kEyeHeight = 1.6f;
constexpr float kDegToRad = 3.1415927f / 180.0f;
constexpr float kRadToDeg = 180.0f / 3.1415927f;
constexpr float kFrameRate = 72.0f;
constexpr int kLogEveryFrames = 30;
constexpr double kSlowFrameMs = 20.0;
constexpr long kFramePauseNs = 8'000'000;
constexpr float kDefaultGaze = 0.5f;
constexpr size_t kRgba = 4;

const char* env(const char* name) { return std::getenv(name); }

void sleepFor(long ns) {
    struct timespec left {
        0, ns
    };
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {}
}

}  // namespace

void snapshotProjection(float out[16]) {
    for (int i = 0; i < 16; ++i) out[i] = 0;
    out[0] = 1;
    out[5] = -1;
    out[11] = -1;
    out[14] = kEyeNear;
}

void cameraPose(const float cam[5], float out[16]) {
    const float a = cam[3] * kDegToRad, p = cam[4] * kDegToRad;
    const float ca = std::cos(a), sa = std::sin(a), cp = std::cos(p), sp = std::sin(p);
    const float m[16] = {ca,      0,   -sa,     0, sa * sp, cp,     ca * sp, 0,
                         sa * cp, -sp, ca * cp, 0, cam[0],  cam[1], cam[2],  1};
    for (int i = 0; i < 16; ++i) out[i] = m[i];
}

void spawnView(const HslScene& scene, float view[4]) {
    Locomotion loco;
    loco.setWorld(walkWorld(scene));
    float m[16];
    loco.rig(m);
    view[0] = m[12];
    view[1] = m[13] + kEyeHeight;
    view[2] = m[14];
    view[3] = std::atan2(m[8], m[0]) * kRadToDeg;
    std::fprintf(stderr, "[orvel-home] spawn view: (%.2f %.2f %.2f) yaw %.0f\n", view[0],
                 view[1], view[2], view[3]);
}

bool writePpm(const std::string& path, const std::vector<uint8_t>& pixels, uint32_t size) {
    std::string bytes = "P6\n" + std::to_string(size) + " " + std::to_string(size) + "\n255\n";
    const size_t count = size_t(size) * size;
    if (pixels.size() < count * kRgba) return false;
    const size_t header = bytes.size();
    bytes.resize(header + count * 3);
    for (size_t i = 0; i < count; ++i)
        for (size_t c = 0; c < 3; ++c) bytes[header + i * 3 + c] = char(pixels[i * kRgba + c]);
    std::string error;
    if (!replacefile::replaceWith(path, bytes.data(), bytes.size(),
                                  replacefile::PartName::Shared, error)) {
        std::fprintf(stderr, "[orvel-home] %s\n", error.c_str());
        return false;
    }
    return true;
}

int runSnapshot(const std::string& out, const std::vector<std::string>& homes, float cam[5],
                uint32_t size, bool spawn) {
    HslScene scene;
    std::string error;
    if (!loadHslScene(homes, scene, error)) {
        std::fprintf(stderr, "[orvel-home] %s\n", error.c_str());
        return 1;
    }
    if (spawn) spawnView(scene, cam);

    HslRenderer r;
    const char* foveate = env("OH_FOVEATE");
    const long level = foveate ? std::strtol(foveate, nullptr, 10) : 0;
    if (foveate) r.foveationWanted = level > 0;
    if (env("OH_DIRECT")) r.systemMode = true;
    if (!r.init(size, size)) {
        r.shutdown();
        return 1;
    }
    if (foveate) r.setFoveationLevel(int32_t(level));
    if (const char* gaze = env("OH_GAZE")) {
        char* end = nullptr;
        float gx = std::strtof(gaze, &end);
        if (end == gaze) gx = kDefaultGaze;
        float gy = kDefaultGaze;
        if (*end == ',') {
            const char* second = end + 1;
            gy = std::strtof(second, &end);
            if (end == second) gy = kDefaultGaze;
        }
        for (int eye = 0; eye < 2; ++eye) {
            r.gazeCentres[eye][0] = gx * float(size);
            r.gazeCentres[eye][1] = gy * float(size);
        }
    }
    // OH_ANIM_T, OH_TEST_GUIDE and the OH_DEBUG_ views arrive with animation playback, the
    // guide builder and the debug views.
    if (!r.load(scene)) {
        std::fprintf(stderr, "[orvel-home] nothing renderable\n");
        r.shutdown();
        return 1;
    }
    const char* framesVar = env("OH_FRAMES");
    const long frames = framesVar ? std::strtol(framesVar, nullptr, 10) : 0;
    if (frames == 0) r.finishStreaming();
    applyEdits(r, scene, homes.front());

    float pose[16];
    cameraPose(cam, pose);
    EyeView views[2];
    for (EyeView& v : views) {
        rigidInverse(pose, v.view);
        v.position[0] = cam[0], v.position[1] = cam[1], v.position[2] = cam[2];
        snapshotProjection(v.projection);
    }
    for (long i = 0; i < frames; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        r.render(views, float(i) / kFrameRate);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count();
        if (i % kLogEveryFrames == 0 || ms > kSlowFrameMs)
            std::fprintf(stderr, "[orvel-home] frame %ld: %.1f ms, %zu textures still streaming\n",
                         i, ms, r.texturesPending());
        sleepFor(kFramePauseNs);
    }
    r.render(views, 0);
    std::vector<uint8_t> pixels;
    if (!r.readback(0, pixels) || pixels.size() < size_t(size) * size * kRgba) {
        r.shutdown();
        return 1;
    }
    if (!writePpm(out, pixels, size)) {
        r.shutdown();
        return 1;
    }
    std::fprintf(stderr, "[orvel-home] wrote %s\n", out.c_str());
    r.shutdown();
    return 0;
}
