// Device bring-up, frame waits, resize and the pipeline cache file across two starts, on the
// machine's Vulkan driver under the validation layer.
#include <cstdlib>

#include "render/tests/gpu_test_main.h"
#include "render/tests/renderer_probe.h"
#include "core/bytes.h"
#include "testing/test_files.h"

namespace {

using gpu_test::GpuTest;
namespace fs = std::filesystem;

constexpr uint32_t kPipelineCacheHeaderBytes = 32;

class Device : public GpuTest {};

TEST_F(Device, BringUpWaitsResizeAndCacheFileAcrossTwoStarts) {
    testing_support::TempDir dir;
    const fs::path cacheFile = dir / "pipelines.bin";
    // A garbage cache file is refused by the driver: the renderer starts with an empty cache.
    ASSERT_TRUE(testing_support::writeFile(cacheFile, "not a pipeline cache at all"));
    {
        HslRenderer r;
        HslRendererProbe p{r};
        r.pipelineCachePath = cacheFile.string();
        ::testing::internal::CaptureStderr();
        const bool ok = r.init(256, 128);
        const std::string log = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(ok) << log;
        // "[render] GPU <name>, eye 256x128, 4x MSAA, float16=<0|1> int8=<0|1>, ASTC textures
        // <how>"
        const size_t at = log.find("[render] GPU ");
        ASSERT_NE(at, std::string::npos) << log;
        const std::string line = log.substr(at, log.find('\n', at) - at);
        EXPECT_NE(line.find(", eye 256x128, 4x MSAA, float16="), std::string::npos) << line;
        EXPECT_NE(line.find(" int8="), std::string::npos) << line;
        const std::string how = line.substr(line.find(", ASTC textures ") + 16);
        EXPECT_TRUE(how == "native (HDR too)" || how == "native" ||
                    how == "decoded in the background")
            << line;
        EXPECT_EQ(log.find("lacks multiview"), std::string::npos);
        EXPECT_EQ(p.samples(), 4u);
        EXPECT_NE(p.pipelineCache(), VK_NULL_HANDLE);
        EXPECT_NE(p.guideLayout(), VK_NULL_HANDLE);
        EXPECT_NE(p.timeline(), VK_NULL_HANDLE);
        EXPECT_NE(p.timestamps(), VK_NULL_HANDLE);
        EXPECT_EQ(p.staging().size, HslRenderer::kStagingSize);
        EXPECT_NE(p.staging().mapped, nullptr);
        EXPECT_FALSE(p.staging().fromBlock);

        // Frame waits with nothing submitted.
        r.waitFrame();
        EXPECT_FALSE(r.gpuBusy());
        EXPECT_TRUE(r.waitFrameSerial(0, 0));
        EXPECT_FALSE(r.waitFrameSerial(5, 1000));
        EXPECT_TRUE(r.perfCounterAverages().empty());
        EXPECT_FALSE(r.canRecordEarly());
        r.recordEarly = true;
        EXPECT_FALSE(r.canRecordEarly());  // nothing loaded

        // Same size or a zero side: nothing changes.
        const VkFramebuffer fb = p.mainFramebuffer();
        r.resize(256, 128);
        r.resize(0, 64);
        EXPECT_EQ(p.mainFramebuffer(), fb);
        EXPECT_EQ(p.eyeWidth(), 256u);
        r.resize(320, 160);
        EXPECT_EQ(p.eyeWidth(), 320u);
        EXPECT_EQ(p.eyeHeight(), 160u);
        EXPECT_NE(p.mainFramebuffer(), VK_NULL_HANDLE);
        r.shutdown();
        r.shutdown();  // a second shutdown does nothing
    }
    // The file now holds the driver's own cache data (its header first).
    const testing_support::Bytes saved = testing_support::readFile(cacheFile);
    ASSERT_GE(saved.size(), kPipelineCacheHeaderBytes);
    EXPECT_EQ(bytes::rd32(saved.data()), kPipelineCacheHeaderBytes);
    EXPECT_EQ(bytes::rd32(saved.data() + 4), uint32_t(VK_PIPELINE_CACHE_HEADER_VERSION_ONE));
    EXPECT_FALSE(fs::exists(cacheFile.string() + ".part"));

    checkValidation();
    // Second start from that file; OH_PERF=list on a driver without counters says so.
    setenv("OH_PERF", "list", 1);
    {
        HslRenderer r;
        HslRendererProbe p{r};
        r.pipelineCachePath = cacheFile.string();
        r.msaa = 1;
        r.pickDevice = [](VkInstance) {
            return VkPhysicalDevice(VK_NULL_HANDLE);
        };  // the first one
        ::testing::internal::CaptureStderr();
        const bool ok = r.init(64, 64);
        const std::string log = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(ok) << log;
        EXPECT_NE(log.find("[render] perf: no counters (on Turnip, TU_DEBUG=perfc)\n"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find(", 1x MSAA, "), std::string::npos) << log;
        EXPECT_NE(p.pipelineCache(), VK_NULL_HANDLE);
        // With the path emptied before shutdown nothing is written.
        fs::remove(cacheFile);
        r.pipelineCachePath.clear();
        r.shutdown();
    }
    unsetenv("OH_PERF");
    EXPECT_FALSE(fs::exists(cacheFile));
}

TEST_F(Device, RefusedExtensionsFailInitAndShutdownReleasesTheRest) {
    const struct {
        bool instance;
        const char* line;
    } cases[] = {
        {true, "[render] vkCreateInstance(&ici, nullptr, &instance_) failed: -7\n"},
        {false, "[render] vkCreateDevice(physical_, &dci, nullptr, &device_) failed: -7\n"},
    };
    for (const auto& c : cases) {
        HslRenderer r;
        (c.instance ? r.instanceExtensions : r.deviceExtensions)
            .push_back("VK_ORVEL_no_such_extension");
        ::testing::internal::CaptureStderr();
        const bool ok = r.init(64, 64);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(ok);
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        r.shutdown();
        checkValidation();
    }
}

}  // namespace

ORVEL_GPU_TEST_MAIN
