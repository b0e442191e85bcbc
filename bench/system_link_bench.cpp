// System mode at 60 Hz against the test compositor: a home of about 12 k triangles at 256 x 256
// per eye is drawn into the export images, paced on the simulated vertical sync and published
// by the Publisher; the compositor's publish intervals (p50, p95, max) and lead are printed.
// Beside them, in the same run, the same home in scene mode: the intervals between submits
// with the simulated SteamVR pacing the loop (what its calls.jsonl records). Runs without the
// validation layer. Argument: seconds per mode (default 10).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/tinyjson.h"
#include "platform/vr.h"
#include "runtime/env_export.h"
#include "runtime/publisher.h"
#include "runtime/system_link.h"
#include "shadertex/builtin_programs.h"

namespace {

constexpr int kMeshes = 3;
constexpr int kGridSide = 46;  // 4050 triangles a mesh
constexpr uint32_t kEye = 256;
constexpr double kHz = 60;

std::string readAll(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return {};
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s;
}

// A bumpy sheet of n x n vertices in front of the eyes: x runs from -2 to 2 and z from -2 to -5,
// moved back by `index`, so mesh 1 spans -3 to -6 and the sheets lie one behind another.
MeshData grid(int index, const std::string& program) {
    MeshData m;
    m.name = "grid" + std::to_string(index);
    m.program = program;
    const int n = kGridSide;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const float fx = float(x) / (n - 1), fy = float(y) / (n - 1);
            // The remainder is 0 to 4, so the height steps between -1 and -0.2: x = 1, y = 0 gives
            // 7 % 5 = 2 and a height of -0.6.
            m.positions.insert(m.positions.end(),
                               {fx * 4 - 2, 0.2f * float((x * 7 + y * 3) % 5) - 1, -2 - fy * 3 - float(index)});
            m.uv0.insert(m.uv0.end(), {fx, fy});
        }
    // Stops one short in both directions because a cell also uses the next column and row: 45 x 45
    // cells of two triangles make the 4050.
    for (int y = 0; y + 1 < n; ++y)
        for (int x = 0; x + 1 < n; ++x) {
            // With n = 46 the first cell gives 0, 1, 46 and 1, 47, 46: two triangles that share a
            // diagonal and wind the same way, so culling treats them alike.
            const uint32_t i = uint32_t(y * n + x);
            m.indices.insert(m.indices.end(), {i, i + 1, i + uint32_t(n), i + 1,
                                               i + uint32_t(n) + 1, i + uint32_t(n)});
        }
    m.vertexCount = uint32_t(n * n);
    return m;
}

// Fixed views, so that every frame of both modes draws the same picture. With matrices stored by
// column and the other entries zero, depth is 0.05 / distance: 1 at 0.05 and 0.01 at 5, so nearer
// is larger. The negative y scale suits Vulkan, whose clip space points down. The views are
// shifted by 0.032 either way, which puts the eyes 0.064 apart.
void eyes(EyeView out[2]) {
    for (int e = 0; e < 2; ++e) {
        out[e] = EyeView{};
        out[e].projection[0] = 1;
        out[e].projection[5] = -1;
        out[e].projection[11] = -1;
        out[e].projection[14] = 0.05f;
        for (int i = 0; i < 4; ++i) out[e].view[i * 5] = 1;
        out[e].view[12] = e ? -0.032f : 0.032f;
    }
}

int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Takes a copy, so sorting leaves the caller's order alone. The index is rounded down and held to
// the last element: of 10 values, q = 0.5 picks the sixth smallest and 0.95 the largest. An empty
// list gives 0.
double pct(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number reads as 0 and so becomes the minimum of 2 seconds.
    const double seconds = argc > 1 ? std::clamp(std::atof(argv[1]), 2.0, 120.0) : 10.0;
    char tmpl[] = "/tmp/orvel-system-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;
    chmod(dir.c_str(), 0700);
    const std::string config = dir + "/sim.json";
    FILE* f = std::fopen(config.c_str(), "w");
    std::fprintf(f, "{\"display\": {\"recommended\": [%u, %u], \"hz\": %.0f}}\n", kEye, kEye, kHz);
    std::fclose(f);
    // Set before the fork and before both vr::init calls, so the two modes share one display size
    // and rate.
    setenv("ORVEL_VR_SIM", config.c_str(), 1);

    HslScene scene;
    addClayPrograms(scene);
    // The first program without "skinned" in its name is used, because grid() fills in positions,
    // uv0 and indices but no bone data.
    std::string program;
    for (const auto& [name, p] : scene.programs)
        if (name.find("skinned") == std::string::npos) {
            program = name;
            break;
        }
    uint64_t triangles = 0;
    for (int i = 0; i < kMeshes; ++i) {
        scene.meshes.push_back(grid(i, program));
        triangles += scene.meshes.back().indices.size() / 3;
    }

    // ---- System mode through the test compositor.
    const std::string report = dir + "/report.json";
    // Two seconds longer than the drawing, so that the peer is still there while the renderer
    // starts up and until the loop ends.
    const std::string secondsText = std::to_string(int(seconds + 2));
    // Forked before VR and Vulkan are opened, so the child carries none of their state into exec.
    // If exec fails, _exit leaves without running the parent's exit handlers or flushing its
    // buffers.
    const pid_t peer = fork();
    if (peer == 0) {
        execl(ORVEL_COMPOSITOR_PEER, ORVEL_COMPOSITOR_PEER, "--dir", dir.c_str(), "--seconds",
              secondsText.c_str(), "--sample-hz", "60", "--report", report.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    // Waits for the peer's socket to appear, for at most 200 x 10 ms = 2 s, and then goes on
    // either way.
    for (int i = 0; i < 200 && access((dir + "/orvelhome-env.sock").c_str(), F_OK) != 0; ++i)
        usleep(10000);
    vr::InitError err{};
    if (!vr::init(vr::AppType::Overlay, &err)) {
        std::fprintf(stderr, "system link bench: %s\n", vr::initErrorText(err).c_str());
        return 1;
    }
    uint64_t lateCount = 0, shown = 0, drawn = 0;
    {
        // The block ends the lives of the renderer, the link and the publisher before VR is shut
        // down and scene mode starts its own renderer.
        HslRenderer r;
        r.msaa = 1;
        r.systemMode = true;
        r.directExport = true;
        r.recordEarly = true;
        // Extensions are fixed when a Vulkan device is created, so these are listed before init.
        // They let image memory be passed to another process as a file descriptor.
        r.deviceExtensions = {"VK_KHR_external_memory", "VK_KHR_external_memory_fd"};
        if (!r.init(kEye, kEye) || !r.load(scene)) {
            std::fprintf(stderr, "system link bench: no Vulkan device or no scene\n");
            return 1;
        }
        r.finishStreaming();
        EnvExport ex;
        Publisher pub;
        if (!startSystemLink(r, ex)) return 1;
        // When this is false, the calls below get a null publisher instead of `pub`.
        const bool threaded = startPublisher(r, ex, pub);
        Pacing pacing;
        float fade = 0;
        bool running = true;
        int64_t hold = 0;
        float m[2][16] = {}, pos[2][3] = {};
        EyeView v[2];
        eyes(v);
        std::vector<vr::TrackedPose> poses(vr::kMaxTrackedDevices);
        const uint64_t end = envlink::monotonicNs() + uint64_t(seconds * 1e9);
        while (envlink::monotonicNs() < end) {
            upkeep(ex, dir.c_str(), steadyNs(), true, false, fade, 1, float(kHz));
            // A pass that is not admitted goes back to upkeep without rendering, so `drawn` counts
            // rendered frames and not turns of the loop.
            const Admission a = admit(pacing, ex, steadyNs(), false, 1, -1, float(kHz), hold, running);
            if (!a.draw) continue;
            const uint64_t start = pacedWait(pacing, ex, threaded ? &pub : nullptr, r, float(kHz),
                                             0.011f, a.sleepInWait, poses.data());
            // Read after the wait and before render, then handed to queueFrame, so that the frame
            // queued is the image this pass targeted.
            const int32_t slot = r.targetImage;
            r.render(v, 0);
            ++drawn;
            queueFrame(ex, threaded ? &pub : nullptr, r, pacing, slot, m, pos, start);
        }
        // The order matters: the publisher was given `r` and `ex`, so it stops first, then the
        // last frame finishes, then the link closes, and the renderer goes last.
        stopPublisher(pub);
        r.waitFrame();
        closeSystemLink(r, ex);
        lateCount = pacing.lateCount;
        shown = pacing.shownCount;
        r.shutdown();
    }
    vr::shutdown();
    int status = 0;
    // The report is read only once the peer has exited, so it cannot be caught half written. If
    // there is none, readAll returns an empty string, which is not JSON.
    waitpid(peer, &status, 0);
    tinyjson::Value rep;
    if (!tinyjson::tryParse(readAll(report), rep)) {
        std::fprintf(stderr, "system link bench: no compositor report\n");
        return 1;
    }

    // ---- Scene mode: the same home, SteamVR pacing the loop.
    std::vector<double> submits;
    if (!vr::init(vr::AppType::Scene, &err)) return 1;
    {
        HslRenderer r;
        r.msaa = 1;
        if (!r.init(kEye, kEye) || !r.load(scene)) return 1;
        r.finishStreaming();
        EyeView v[2];
        eyes(v);
        std::vector<vr::TrackedPose> poses(vr::kMaxTrackedDevices);
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        auto last = std::chrono::steady_clock::time_point{};
        while (std::chrono::steady_clock::now() < end) {
            // This call blocks until the next frame may start, and so sets the pace of the loop.
            // The poses go unused, as the views are fixed.
            vr::compositor()->waitGetPoses(poses.data(), vr::kMaxTrackedDevices, nullptr, 0);
            r.render(v, 0);
            const HslRenderer::EyeImage eye = r.eyeImage();
            // Both eyes submit the same image: `e` picks one of its 2 array layers, and the flag
            // says that the texture carries that layer data.
            for (uint32_t e = 0; e < 2; ++e) {
                const vr::VulkanTexture vt{eye.image, eye.device, eye.physical, eye.instance,
                                           eye.queue, eye.queueFamily, eye.width, eye.height,
                                           43, 1, e, 2};
                const vr::Texture tex{&vt, vr::TextureType::Vulkan, vr::ColorSpace::Auto};
                vr::compositor()->submit(e, &tex, nullptr, vr::kSubmitTextureWithArrayData);
            }
            const auto now = std::chrono::steady_clock::now();
            // The first pass has no earlier submit to measure from and only sets `last`; without
            // the test, its interval would count from the clock's epoch.
            if (last.time_since_epoch().count() != 0)
                submits.push_back(std::chrono::duration<double, std::milli>(now - last).count());
            last = now;
        }
        r.waitFrame();
        r.shutdown();
    }
    vr::shutdown();

    const double period = 1000.0 / kHz;
    const auto& iv = rep["publishIntervalsMs"];
    const auto& lead = rep["leadMs"];
    std::printf("system link: %llu triangles, %ux%u per eye, %.0f Hz (period %.2f ms), %.0f s a mode\n",
                (unsigned long long)triangles, kEye, kEye, kHz, period, seconds);
    // The peer's exit shows as -1 when a signal ended it.
    std::printf("  system mode (compositor peer): publish interval p50 %.2f ms, p95 %.2f ms, max %.2f ms"
                " (%lld frames, %lld overruns); lead p50 %.2f ms, p95 %.2f ms; %llu drawn, %llu shown,"
                " %llu late; peer exit %d\n",
                iv["p50"].asNumber(), iv["p95"].asNumber(), iv["max"].asNumber(),
                (long long)rep["frames"]["count"].asInt(), (long long)rep["frames"]["overruns"].asInt(),
                lead["p50"].asNumber(), lead["p95"].asNumber(), (unsigned long long)drawn,
                (unsigned long long)shown, (unsigned long long)lateCount,
                WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    std::printf("  scene mode (simulated SteamVR pacing): submit interval p50 %.2f ms, p95 %.2f ms,"
                " max %.2f ms (%zu frames)\n",
                pct(submits, 0.5), pct(submits, 0.95),
                submits.empty() ? 0.0 : *std::max_element(submits.begin(), submits.end()),
                submits.size());
    // At 60 Hz the period is 16.67 ms, so a p50 from about 15.83 to 17.50 ms and a p95 under 25 ms
    // print yes. With no submits the ratio prints as 0 instead of dividing by zero.
    std::printf("  ratio system/scene p50 %.3f; system p50 within 5%% of the period: %s; p95 under "
                "1.5 periods: %s\n",
                pct(submits, 0.5) > 0 ? iv["p50"].asNumber() / pct(submits, 0.5) : 0.0,
                std::fabs(iv["p50"].asNumber() - period) <= 0.05 * period ? "yes" : "no",
                iv["p95"].asNumber() < 1.5 * period ? "yes" : "no");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
