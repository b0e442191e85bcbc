/*
 * Renders one still view of a scene and writes it as a picture, with environment variables
 * switching on test and debug extras. runSnapshot loads the scene and hands it to snapshotScene,
 * which sets up the renderer, gives both eyes the same camera, draws, reads eye 0 back and passes
 * the pixels to writePpm. The order there matters: some settings are made before init or load and
 * others after them. Once the renderer exists, every way out goes through its shutdown. Spawn
 * view, teleport guide and walk overlay each use a short-lived Locomotion on the scene's walk
 * world, so they share no state.
 */
#include "runtime/snapshot.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "core/hash_mat.h"
#include "core/replace_file.h"
#include "import/hsl_scene.h"
#include "locomotion/guide.h"
#include "locomotion/locomotion.h"
#include "render/renderer.h"
#include "runtime/edits_apply.h"
#include "runtime/frame_guide.h"
#include "runtime/frame_loop.h"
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
constexpr float kAimPitch = -25.0f;
constexpr float kHandSide = 0.18f;
constexpr float kHandBelow = 0.35f;
constexpr float kHandAhead = 0.25f;
constexpr int kGuideSteps = 20;
constexpr float kGuideTime = 0.3f;
constexpr int32_t kCostView = 3;
constexpr int kCostFrames = 6;
constexpr uint64_t kCostListed = 6;

const char* env(const char* name) { return std::getenv(name); }

// A signal can cut nanosleep short; it then leaves the remaining time in `left`, and the loop
// sleeps just that. The seconds field is 0, so ns must stay below one second.
void sleepFor(long ns) {
    struct timespec left {
        0, ns
    };
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {}
}

// The yaw-then-pitch rotation of the snapshot's poses (degrees), column-major 3x3 columns.
void yawPitch(float yawDeg, float pitchDeg, float out[9]) {
    const float a = yawDeg * kDegToRad, p = pitchDeg * kDegToRad;
    const float ca = std::cos(a), sa = std::sin(a), cp = std::cos(p), sp = std::sin(p);
    // Forward is minus the third column. Yaw 90 with pitch 0 gives (-1, 0, 0), so positive yaw
    // turns left; a negative pitch such as kAimPitch looks down.
    const float m[9] = {ca, 0, -sa, sa * sp, cp, ca * sp, sa * cp, -sp, ca * cp};
    for (int i = 0; i < 9; ++i) out[i] = m[i];
}

// The teleport guide as the locomotion shows it while aiming from the camera pose.
void testGuide(const HslScene& scene, const float pose[16], const float eye[3],
               std::vector<GuideVertex>& out) {
    Locomotion loco;
    loco.setWorld(walkWorld(scene));
    float rig[16], rigInv[16], head[16];
    loco.rig(rig);
    // The camera pose is in world space, while the hands and update take the head relative to the
    // rig, so the rig's own pose is taken out first.
    rigidInverse(rig, rigInv);
    mat4mul4(rigInv, pose, head);
    LocoInjected& in = loco.injected;
    in.on = true;
    in.aimHand = true;
    // handPose writes nothing when the variable is missing, so the second call, with a null name,
    // fills in the default aim.
    if (!handPose("OH_GUIDE_AIM", kAimPitch, kHandSide, head, in.aimPose))
        handPose(nullptr, kAimPitch, kHandSide, head, in.aimPose);
    in.secondHand = handPose("OH_GUIDE_LEFT", 0.0f, -kHandSide, head, in.secondPose);
    in.move[0] = in.move[1] = 0;
    in.turn[0] = 0;
    in.turn[1] = 1;  // pushed forward: aiming a teleport
    // The guide is state that update builds up, so the stick is held for 20 steps, about 0.28 s at
    // 72 Hz, before it is read.
    for (int i = 0; i < kGuideSteps; ++i) loco.update(1.0f / kFrameRate, head);
    const char* tVar = env("OH_GUIDE_T");
    // Text that is not a number gives 0 here, not kGuideTime.
    const float t = tVar ? float(std::strtod(tVar, nullptr)) : kGuideTime;
    out.clear();
    buildGuide(loco.guide, eye, t, out);
    const LocoGuide& g = loco.guide;
    std::fprintf(stderr,
                 "[orvel-home] guide: arc %zu points, %s at (%.2f %.2f %.2f)%s, %zu seat "
                 "markers, pointer %d; %zu vertices\n",
                 g.arc.size() / 3, g.arcShown && g.lands ? "lands" : "invalid", g.landing[0],
                 g.landing[1], g.landing[2], g.seat >= 0 ? " (a seat)" : "", g.seats.size(),
                 int(g.pointerShown), out.size());
    for (const LocoSeatMarker& m : g.seats)
        std::fprintf(stderr, "[orvel-home]   seat marker at (%.2f %.2f %.2f)%s\n", m.position[0],
                     m.position[1], m.position[2], m.pointedAt ? " (pointed at)" : "");
}

}  // namespace

bool handPose(const char* name, float defaultPitch, float side, const float head[16],
              float out[3][4]) {
    float pitch = defaultPitch, yaw = 0;
    if (name) {
        const char* v = env(name);
        if (!v) return false;
        std::sscanf(v, "%f,%f", &pitch, &yaw);
    }
    float r[9];
    // The variable lists pitch first, but yawPitch takes yaw first.
    yawPitch(yaw, pitch, r);
    for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 3; ++col) {
            float sum = 0;
            // Both inputs are stored by column and `out` by row, hence the different index orders.
            for (int k = 0; k < 3; ++k) sum += head[4 * k + row] * r[3 * col + k];
            out[row][col] = sum;
        }
        // The offsets follow the head's own axes, so a tilted head carries the hand along. Forward
        // is -z, so the ahead part is subtracted: an identity head with side 0.18 puts the hand at
        // (0.18, -0.35, -0.25).
        out[row][3] = head[12 + row] + side * head[row] - kHandBelow * head[4 + row] -
                      kHandAhead * head[8 + row];
    }
    return true;
}

void snapshotProjection(float out[16]) {
    for (int i = 0; i < 16; ++i) out[i] = 0;
    // Clip w becomes -z and clip z the constant near distance, so depth is near / distance: 1 at
    // the near plane, 0.01 at 5 m with a near of 0.05, and towards 0 far away. There is no far
    // plane.
    out[0] = 1;
    out[5] = -1;
    out[11] = -1;
    out[14] = kEyeNear;
}

void cameraPose(const float cam[5], float out[16]) {
    const float a = cam[3] * kDegToRad, p = cam[4] * kDegToRad;
    const float ca = std::cos(a), sa = std::sin(a), cp = std::cos(p), sp = std::sin(p);
    // Same rotation as yawPitch, with the position as the fourth column.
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
    // For a level rig m[8] is sin(yaw) and m[0] cos(yaw), so atan2 gives back the yaw in
    // cameraPose's convention.
    view[3] = std::atan2(m[8], m[0]) * kRadToDeg;
    std::fprintf(stderr, "[orvel-home] spawn view: (%.2f %.2f %.2f) yaw %.0f\n", view[0],
                 view[1], view[2], view[3]);
}

bool writePpm(const std::string& path, const std::vector<uint8_t>& pixels, uint32_t size) {
    std::string bytes = "P6\n" + std::to_string(size) + " " + std::to_string(size) + "\n255\n";
    // Widened before multiplying, so a large size does not wrap in 32 bits. A size of 512 needs
    // 786432 colour bytes behind a 15-byte header.
    const size_t count = size_t(size) * size;
    if (pixels.size() < count * kRgba) return false;
    const size_t header = bytes.size();
    bytes.resize(header + count * 3);
    // Alpha is dropped, as P6 holds three bytes per pixel.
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
    return snapshotScene(out, scene, homes.front(), cam, size, spawn);
}

int snapshotScene(const std::string& out, HslScene& scene, const std::string& home, float cam[5],
                  uint32_t size, bool spawn) {
    // Changes the caller's array, and must come before cameraPose reads it. The pitch in cam[4]
    // stays as given.
    if (spawn) spawnView(scene, cam);

    HslRenderer r;
    const char* foveate = env("OH_FOVEATE");
    const long level = foveate ? std::strtol(foveate, nullptr, 10) : 0;
    // Whether foveation is wanted is set before init, its level only after init succeeds.
    // OH_FOVEATE=0 asks for none, while an unset variable leaves the renderer's own default.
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
        // A part that does not read falls back to the middle. With size 1000, "0.3,0.7" gives
        // (300, 700), "0.3" gives (300, 500) and ",0.7" gives (500, 700).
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
    const char* animVar = env("OH_ANIM_T");
    const float animTime = animVar ? float(std::strtod(animVar, nullptr)) : 0.0f;
    // Registered before load; the player poses the meshes only after it.
    if (animVar) r.setDynamicMeshes(scene.animatedMeshes);
    if (!r.load(scene)) {
        std::fprintf(stderr, "[orvel-home] nothing renderable\n");
        r.shutdown();
        return 1;
    }
    if (animVar && scene.player) scene.player(animTime, scene.meshes);
    const char* framesVar = env("OH_FRAMES");
    const long frames = framesVar ? std::strtol(framesVar, nullptr, 10) : 0;
    // With no frame loop to stream textures during, streaming is finished before the single
    // picture. Text in OH_FRAMES that is not a number counts as 0 too.
    if (frames == 0) r.finishStreaming();
    applyEdits(r, scene, home);

    float pose[16];
    cameraPose(cam, pose);
    EyeView views[2];
    // No eye separation: both views are equal, so reading back eye 0 is enough.
    for (EyeView& v : views) {
        rigidInverse(pose, v.view);
        v.position[0] = cam[0], v.position[1] = cam[1], v.position[2] = cam[2];
        snapshotProjection(v.projection);
    }
    if (env("OH_TEST_GUIDE")) testGuide(scene, pose, cam, r.guide);
    if (const char* view = env("OH_DEBUG_VIEW"))
        r.setDebugView(int32_t(std::strtol(view, nullptr, 10)));
    // Read as decimal, so the flags are given as their sum; "0x4" would read as 0.
    if (const char* hide = env("OH_DEBUG_HIDE"))
        r.hideFlags = uint32_t(std::strtol(hide, nullptr, 10));
    if (env("OH_DEBUG_WORLD")) {
        Locomotion loco;
        loco.setWorld(walkWorld(scene));
        const std::vector<GuideVertex> overlay = worldOverlay(loco.world, true);
        std::fprintf(stderr, "[orvel-home] debug world overlay: %zu triangles\n",
                     overlay.size() / 3);
        r.setStaticGuide(overlay);
    }
    if (r.debugView == kCostView) {
        // Several frames are drawn first, so that costliest has measurements to report. A mesh
        // index outside the scene's list is printed as "?".
        for (int i = 0; i < kCostFrames; ++i) r.render(views, 0);
        for (const auto& [ms, mesh] : r.costliest(kCostListed))
            std::fprintf(stderr, "[orvel-home]   %.3f ms  %s\n", ms,
                         mesh >= 0 && size_t(mesh) < scene.meshes.size()
                             ? scene.meshes[size_t(mesh)].name.c_str()
                             : "?");
    }
    for (long i = 0; i < frames; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        // Loop time runs at a nominal 72 Hz whatever the real pace: frame 36 is drawn at 0.5 s.
        r.render(views, float(i) / kFrameRate);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count();
        if (i % kLogEveryFrames == 0 || ms > kSlowFrameMs)
            std::fprintf(stderr, "[orvel-home] frame %ld: %.1f ms, %zu textures still streaming\n",
                         i, ms, r.texturesPending());
        sleepFor(kFramePauseNs);
    }
    // The saved picture is a further render at animTime, so its time does not depend on how many
    // loop frames ran.
    r.render(views, animTime);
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
