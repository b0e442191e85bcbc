// System mode's link end to end in one process: a renderer on the machine's driver draws into
// its export images, the Publisher publishes them and the test compositor checks every hello,
// descriptor and frame; a resolution change re-announces the images as generation 2.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/tinyjson.h"
#include "render/tests/gpu_test_main.h"
#include "runtime/env_export.h"
#include "runtime/publisher.h"
#include "runtime/tests/peer_process.h"
#include "runtime/system_link.h"
#include "testing/eventually.h"
#include "testing/test_files.h"

namespace {

constexpr uint32_t kRecommended = 256;
constexpr float kHz = 60;
// Frames drawn before the resize and after it: counts, not time, so a slow machine only
// takes longer. The peer outlives the longest such run and ends soon after the link closes.
constexpr uint64_t kFramesEachSize = 30;
// 120 s in nanoseconds, 30 s less than the peer is told to stay.
constexpr uint64_t kRunLimitNs = 120'000'000'000ull;
const char* const kPeerSeconds = "150";

uint32_t side(uint32_t recommended, float scale) {
    const uint32_t s = 8u * uint32_t(lroundf(float(recommended) * scale * 0.125f));
    return s < 256 ? 256 : s;
}

int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class SystemLink : public gpu_test::GpuTest {};

TEST_F(SystemLink, FramesReachTheCompositorAndAResizeIsGenerationTwo) {
    testing_support::TempDir dir;
    // Only the owner may enter the directory that holds the socket.
    chmod(dir.path.c_str(), 0700);
    const std::string report = (dir / "report.json").string();
    PeerProcess peer({"--dir", dir.path.string(), "--seconds", kPeerSeconds, "--sample-hz", "60", "--import",
               "--report", report});
    // The peer creates the socket in its own time, so the test waits for the file before it sets
    // up the renderer.
    ASSERT_TRUE(testing_support::eventually(
        [&] { return access((dir / "orvelhome-env.sock").c_str(), F_OK) == 0; }));

    HslRenderer renderer;
    renderer.msaa = 1;
    renderer.systemMode = true;
    renderer.directExport = true;
    renderer.recordEarly = true;
    renderer.deviceExtensions = {"VK_KHR_external_memory", "VK_KHR_external_memory_fd"};
    // Half green, so the pixels the peer reads back can be told from an image never drawn.
    renderer.clearColor[1] = 0.5f;
    ASSERT_TRUE(renderer.init(side(kRecommended, 1), side(kRecommended, 1)));
    {
        // The inner scope destroys the export and the publisher before renderer.shutdown() takes
        // the device away from under them.
        EnvExport ex;
        Publisher publisher;
        ASSERT_TRUE(startSystemLink(renderer, ex));
        EXPECT_EQ(ex.generation, 1u);
        EXPECT_EQ(ex.usage, 23u);
        // Without timeline support the publisher is not used, and the loop passes null in its
        // place to pacedWait and queueFrame.
        const bool threaded = startPublisher(renderer, ex, publisher);
        EXPECT_EQ(threaded, renderer.hasTimeline());

        Pacing pacing;
        float fade = 0, eyeScale = 1;
        bool running = true, noExportImages = false;
        int64_t hold = 0;
        float matrices[2][16] = {}, positions[2][3] = {};
        // Identity matrices: the elements 0, 5, 10 and 15 are the diagonal of a 4x4.
        for (int e = 0; e < 2; ++e)
            for (int i = 0; i < 4; ++i) matrices[e][i * 5] = 1;
        const EyeView eyes[2] = {};
        // Capturing starts before the first upkeep call, so the connection message is in the log
        // checked below.
        testing::internal::CaptureStderr();
        const uint64_t end = envlink::monotonicNs() + kRunLimitNs;
        bool resized = false;
        uint64_t submittedFrames = 0, framesAtResize = 0;
        while (envlink::monotonicNs() < end) {
            // Runs on every pass, even when admit then refuses a frame, since the link and the
            // fade must advance without drawing.
            upkeep(ex, dir.path.c_str(), steadyNs(), true, noExportImages, fade, 1.0f, kHz);
            const Admission a = admit(pacing, ex, steadyNs(), false, 1, -1, kHz, hold, running);
            if (!a.draw) continue;
            const uint64_t start =
                pacedWait(pacing, ex, threaded ? &publisher : nullptr, renderer, kHz, 0.01f,
                          a.sleepInWait, nullptr);
            // Read before render(), so queueFrame is given the image this frame went into even if
            // rendering moves on to the next.
            const int32_t slot = renderer.targetImage;
            renderer.render(eyes, 0);
            // Counts only frames that were really submitted; a pass whose frame was dropped does
            // not bring the resize or the end nearer.
            submittedFrames += renderer.lastFrameSubmitted();
            queueFrame(ex, threaded ? &publisher : nullptr, renderer, pacing, slot, matrices,
                       positions, start);
            // The flag lets the resize happen once, at the first count of 30 or more.
            if (!resized && submittedFrames >= kFramesEachSize) {
                resized = true;
                framesAtResize = submittedFrames;
                setEyeScale(1.25f, eyeScale, kRecommended, kRecommended, side, renderer, true,
                            ex, publisher, noExportImages);
            }
            // Waiting for the full fade as well matters for the report, whose last fade value must
            // be 1000. If the time limit ends the loop first, the checks after it fail.
            if (resized && submittedFrames >= framesAtResize + kFramesEachSize && fade >= 1.0f)
                break;
        }
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(resized);
        EXPECT_FALSE(noExportImages);
        EXPECT_EQ(ex.generation, 2u);
        EXPECT_EQ(ex.width, 320u);
        EXPECT_NE(log.find("connected to the compositor: Orvel Home is the environment (256x256"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("frames drawn straight into the compositor's 4 images"), std::string::npos);
        EXPECT_GT(submittedFrames, 30u);
        // The order matters: the publisher stops before the link it uses goes away, and the GPU
        // finishes its last frame before the export images are released.
        stopPublisher(publisher);
        renderer.waitFrame();
        closeSystemLink(renderer, ex);
        EXPECT_TRUE(ex.images.empty());
        EXPECT_EQ(ex.socketFd, -1);
    }
    renderer.shutdown();

    // The report is read only after the peer has exited, so it is complete.
    EXPECT_EQ(peer.wait(), 0) << testing_support::readText(report);
    const std::string text = testing_support::readText(report);
    tinyjson::Value v;
    ASSERT_TRUE(tinyjson::tryParse(text, v)) << text;
    // Two hellos over a single connection: the resize announces new images without reconnecting.
    EXPECT_EQ(v["connections"].asInt(), 1) << text;
    ASSERT_EQ(v["hellos"].arrayValue.size(), 2u) << text;
    EXPECT_EQ(v["hellos"][0]["generation"].asInt(), 1);
    EXPECT_EQ(v["hellos"][1]["generation"].asInt(), 2);
    EXPECT_EQ(v["hellos"][1]["width"].asInt(), 320);
    EXPECT_EQ(v["hellos"][0]["usage"].asInt(), 23);
    // Well below the 60 or more frames submitted, because the peer samples at its own pace and
    // need not see each one.
    EXPECT_GT(v["frames"]["count"].asInt(), 20) << text;
    EXPECT_EQ(v["frames"]["overruns"].asInt(), 0) << text;
    EXPECT_EQ(v["fade"]["last"].asInt(), 1000) << text;
    EXPECT_EQ(v["fade"]["risingFirst300ms"].boolValue, true) << text;
    // The compositor imported the images in its own device and read opaque, drawn pixels.
    EXPECT_TRUE(v["imported"]["uuidMatch"].boolValue) << text;
    EXPECT_GT(v["imported"]["checks"].asInt(), 3) << text;
    ASSERT_FALSE(v["imported"]["frames"].arrayValue.empty()) << text;
    const auto& mean = v["imported"]["frames"][size_t(0)]["layers"][size_t(0)]["mean"];
    EXPECT_GT(mean[size_t(1)].asNumber(), 100) << text;  // the green clear colour
    // Alpha cannot exceed 255, so a mean of 255 leaves no room for transparent areas.
    EXPECT_EQ(mean[size_t(3)].asNumber(), 255) << text;
}

}  // namespace

ORVEL_GPU_TEST_MAIN
