// GPU memory on the machine's driver: block carving, dedicated allocations, refusals, blocks
// kept apart by kind, staged device buffers and the upload batch. One renderer for the whole
// program (every start zero-fills the 256 MiB staging area).
#include <algorithm>
#include <cstring>

#include "render/tests/gpu_test_main.h"
#include "render/tests/renderer_probe.h"
#include "render/tests/shared_renderer.h"
#include "testing/test_files.h"

namespace {

using gpu_test::g_renderer;
using gpu_test::GpuTest;

// Both are 64-bit, so products such as 128 * kMiB are worked out in 64 bits.
constexpr uint64_t kKiB = 1024, kMiB = 1024 * 1024;

// Registration happens during static initialisation, before main runs the tests. Googletest takes
// ownership of the environment, so nothing here deletes it.
[[maybe_unused]] const auto* const kEnv =
    ::testing::AddGlobalTestEnvironment(new gpu_test::SharedRenderer(64));

class Memory : public GpuTest {
protected:
    void SetUp() override {
        GpuTest::SetUp();
        ASSERT_NE(g_renderer, nullptr);
    }
    // Both members bind when googletest builds the fixture object, which is before SetUp runs, so
    // the global environment must have set g_renderer by then.
    HslRenderer& r = *g_renderer;
    HslRendererProbe p{*g_renderer};

    // Finds the block that owns a memory handle, or null when no block does, as with a dedicated
    // allocation. The result points into the renderer's own list, so fetch it after the calls that
    // may change that list.
    const HslRenderer::MemoryBlock* blockOf(VkDeviceMemory m) const {
        for (const auto& b : p.blocks())
            if (b.memory == m) return &b;
        return nullptr;
    }
};

// Runs first: no unmapped buffer block exists yet, so the first one starts at offset 0.
TEST_F(Memory, BlocksCarveFirstFitAndMergeBack) {
    // Size, alignment and allowed types: 64 KiB on a 256-byte boundary, with every type bit set so
    // that memoryType alone decides.
    VkMemoryRequirements req{64 * kKiB, 256, ~0u};
    const uint32_t type = r.memoryType(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    // The count before allocating is also the index the next block gets, which is the number
    // expected in the log line.
    const size_t blocks = p.blocks().size();
    ::testing::internal::CaptureStderr();
    // The flags ask for buffer memory that is not mapped; the word "buffers" in the log and the
    // null mapped pointer confirm both. The frees below must pass the same pair.
    const auto a = r.allocMemory(req, type, true, false);
    const auto b = r.allocMemory(req, type, true, false);
    const std::string log = ::testing::internal::GetCapturedStderr();
    // Two requests, one new block: the second is carved from the block that the first one opened.
    ASSERT_EQ(p.blocks().size(), blocks + 1);
    const std::string line = "[render] memory block " + std::to_string(blocks) + ": type " +
                             std::to_string(type) + " buffers, ";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    ASSERT_NE(a.memory, VK_NULL_HANDLE);
    EXPECT_EQ(a.memory, b.memory);
    EXPECT_TRUE(a.fromBlock);
    EXPECT_EQ(a.offset, 0u);
    // 65536 is already a multiple of 256, so the second piece starts exactly where the first ends,
    // without padding.
    EXPECT_EQ(b.offset, 64 * kKiB);
    EXPECT_EQ(a.mapped, nullptr);
    // Freeing the first piece leaves two free ranges, one from 0 to 64 KiB and one from 128 KiB to
    // the end. Freeing the second fills the gap and must join both neighbours into a single range.
    r.freeMemory(a.memory, a.offset, a.size, true, false);
    r.freeMemory(b.memory, b.offset, b.size, true, false);
    const auto* block = blockOf(a.memory);
    ASSERT_NE(block, nullptr);
    // The emptied block stays in the list, with one free range covering all of it.
    EXPECT_EQ(block->free, (render::FreeRanges{{0, HslRenderer::kBlockSize}}));
    // Memory no block owns is ignored.
    r.freeMemory(reinterpret_cast<VkDeviceMemory>(uintptr_t(0x1234)), 0, 16, true, false);
}

TEST_F(Memory, DedicatedFromOneHundredTwentyEightMiB) {
    const int32_t before = g_allocCount.load();
    ::testing::internal::CaptureStderr();
    HslRenderer::Buffer big = r.createBuffer(128 * kMiB, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, false);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_NE(big.buffer, VK_NULL_HANDLE);
    EXPECT_FALSE(big.fromBlock);
    EXPECT_EQ(big.offset, 0u);
    // The log counts in units of 1024 * 1024 bytes, so 134217728 bytes print as 128.0.
    EXPECT_NE(log.find("[render] dedicated 128.0 MB: "), std::string::npos) << log;
    // Exactly one more allocation, which goes away again with the buffer.
    EXPECT_EQ(g_allocCount.load(), before + 1);
    r.destroy(big);
    EXPECT_EQ(g_allocCount.load(), before);
    EXPECT_EQ(big.buffer, VK_NULL_HANDLE);

    // Still carved from a block at 100 MiB, so the switch to dedicated memory lies above this size
    // and no higher than 128 MiB.
    HslRenderer::Buffer mid = r.createBuffer(100 * kMiB, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, false);
    ASSERT_NE(mid.buffer, VK_NULL_HANDLE);
    EXPECT_TRUE(mid.fromBlock);
    r.destroy(mid);
}

TEST_F(Memory, RefusalsLogAndGiveEmptyRecords) {
    ::testing::internal::CaptureStderr();
    HslRenderer::Buffer none = r.createBuffer(0, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, true);
    // A 16x16 image has five levels (16, 8, 4, 2, 1), so a sixth cannot exist.
    const auto mips = r.createImage2D(16, 16, 1, 6, VK_SAMPLE_COUNT_1_BIT, VK_FORMAT_R8G8B8A8_UNORM,
                                      VK_IMAGE_USAGE_SAMPLED_BIT, VK_IMAGE_ASPECT_COLOR_BIT,
                                      VK_IMAGE_VIEW_TYPE_2D, 0);
    // A cube array needs a multiple of six layers; eight is one cube and two faces over.
    const auto cube8 =
        r.createImage2D(16, 16, 8, 1, VK_SAMPLE_COUNT_1_BIT, VK_FORMAT_R8G8B8A8_UNORM,
                        VK_IMAGE_USAGE_SAMPLED_BIT, VK_IMAGE_ASPECT_COLOR_BIT,
                        VK_IMAGE_VIEW_TYPE_CUBE_ARRAY, VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT);
    // Cube faces must be square, and 16x8 is not, although the six layers are right.
    const auto oblong = r.createImage2D(
        16, 8, 6, 1, VK_SAMPLE_COUNT_1_BIT, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_USAGE_SAMPLED_BIT,
        VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_VIEW_TYPE_CUBE, VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT);
    // 1048576 texels wide, which is far beyond the 2D image limits that drivers report.
    const auto huge = r.createImage2D(1u << 20, 4, 1, 1, VK_SAMPLE_COUNT_1_BIT,
                                      VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_USAGE_SAMPLED_BIT,
                                      VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_VIEW_TYPE_2D, 0);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(none.buffer, VK_NULL_HANDLE);
    EXPECT_NE(log.find("[render] buffer of 0 bytes refused\n"), std::string::npos) << log;
    r.destroy(none);  // an empty record: nothing happens
    EXPECT_EQ(mips.image, VK_NULL_HANDLE);
    EXPECT_NE(log.find("[render] image 16x16 x1, 6 mips refused\n"), std::string::npos) << log;
    EXPECT_EQ(cube8.image, VK_NULL_HANDLE);
    EXPECT_NE(log.find("[render] image 16x16 x8, 1 mips refused\n"), std::string::npos) << log;
    EXPECT_EQ(oblong.image, VK_NULL_HANDLE);
    EXPECT_EQ(huge.image, VK_NULL_HANDLE);

    // Five levels and a twelve-layer cube array are fine.
    auto five = r.createImage2D(16, 16, 1, 5, VK_SAMPLE_COUNT_1_BIT, VK_FORMAT_R8G8B8A8_UNORM,
                                VK_IMAGE_USAGE_SAMPLED_BIT, VK_IMAGE_ASPECT_COLOR_BIT,
                                VK_IMAGE_VIEW_TYPE_2D, 0);
    auto cube12 =
        r.createImage2D(16, 16, 12, 1, VK_SAMPLE_COUNT_1_BIT, VK_FORMAT_R8G8B8A8_UNORM,
                        VK_IMAGE_USAGE_SAMPLED_BIT, VK_IMAGE_ASPECT_COLOR_BIT,
                        VK_IMAGE_VIEW_TYPE_CUBE_ARRAY, VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT);
    EXPECT_NE(five.image, VK_NULL_HANDLE);
    EXPECT_NE(cube12.image, VK_NULL_HANDLE);
    EXPECT_NE(cube12.view, VK_NULL_HANDLE);
    r.destroy(five);
    r.destroy(cube12);
}

TEST_F(Memory, KindsOfMemoryNeverShareABlock) {
    HslRenderer::Buffer host = r.createBuffer(4096, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, true);
    HslRenderer::Buffer local = r.createBuffer(4096, VK_BUFFER_USAGE_TRANSFER_DST_BIT, false);
    auto image = r.createImage2D(8, 8, 1, 1, VK_SAMPLE_COUNT_1_BIT, VK_FORMAT_R8G8B8A8_UNORM,
                                 VK_IMAGE_USAGE_SAMPLED_BIT, VK_IMAGE_ASPECT_COLOR_BIT,
                                 VK_IMAGE_VIEW_TYPE_2D, 0);
    ASSERT_NE(host.buffer, VK_NULL_HANDLE);
    ASSERT_NE(local.buffer, VK_NULL_HANDLE);
    ASSERT_NE(image.image, VK_NULL_HANDLE);
    // This driver has one memory type: the blocks still differ by mapping and by kind.
    const uint32_t hostType = r.hostMemoryType(~0u);
    const uint32_t localType = r.memoryType(~0u, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    // One VkDeviceMemory has one type, so differing types already mean differing blocks. The
    // handles are worth comparing when both requests land on the same type.
    if (hostType == localType) {
        // Dedicated allocations would have distinct handles anyway, so the comparisons prove
        // something only if all three came from blocks.
        EXPECT_TRUE(host.fromBlock && local.fromBlock && image.fromBlock);
        EXPECT_NE(host.memory, local.memory);
        EXPECT_NE(local.memory, image.memory);
        EXPECT_NE(host.memory, image.memory);
    }
    EXPECT_NE(host.mapped, nullptr);
    EXPECT_EQ(local.mapped, nullptr);
    const auto* hb = blockOf(host.memory);
    const auto* ib = blockOf(image.memory);
    ASSERT_TRUE(hb && ib);
    EXPECT_TRUE(hb->forBuffers);
    EXPECT_NE(hb->mapped, nullptr);
    EXPECT_FALSE(ib->forBuffers);
    // A host-visible buffer starts zeroed.
    const auto* bytes = static_cast<const uint8_t*>(host.mapped);
    EXPECT_TRUE(std::all_of(bytes, bytes + 4096, [](uint8_t b) { return b == 0; }));
    r.destroy(host);
    r.destroy(local);
    r.destroy(image);
}

TEST_F(Memory, DeviceBuffersAndTheUploadBatch) {
    const testing_support::Bytes data = testing_support::pattern(3000, 11);

    // Without a batch: one submission at once, the staging buffer gone.
    HslRenderer::Buffer direct =
        r.createDeviceBuffer(data.data(), data.size(), VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
    ASSERT_NE(direct.buffer, VK_NULL_HANDLE);
    EXPECT_EQ(p.readBuffer(direct.buffer, data.size()), data);

    r.beginUploadBatch();
    ASSERT_NE(p.uploadCmd(), VK_NULL_HANDLE);
    // Kept to show that a second begin goes on with the same command buffer instead of starting
    // another.
    const VkCommandBuffer batch = p.uploadCmd();
    r.beginUploadBatch();  // already open: nothing
    EXPECT_EQ(p.uploadCmd(), batch);
    HslRenderer::Buffer a =
        r.createDeviceBuffer(data.data(), data.size(), VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
    // Bytes 1000 to 2999, the tail of the pattern, so a copy that ignored the source pointer would
    // show in the readback.
    HslRenderer::Buffer b =
        r.createDeviceBuffer(data.data() + 1000, 2000, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
    ASSERT_NE(a.buffer, VK_NULL_HANDLE);
    ASSERT_NE(b.buffer, VK_NULL_HANDLE);
    // Each upload holds one staging buffer in the batch, and their sizes add up: 3000 + 2000 =
    // 5000.
    EXPECT_EQ(p.batchStaging(), 2u);
    EXPECT_EQ(p.batchBytes(), 5000u);
    // A retired buffer lives until the flush.
    HslRenderer::Buffer spare = r.createBuffer(500, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, true);
    // With a batch open, retire hands the buffer to the batch and empties the caller's record. Its
    // 500 bytes bring the total to 5500.
    r.retire(spare);
    EXPECT_EQ(spare.buffer, VK_NULL_HANDLE);
    EXPECT_EQ(p.batchStaging(), 3u);
    EXPECT_EQ(p.batchBytes(), 5500u);
    r.flushUploadBatch();
    EXPECT_EQ(p.uploadCmd(), VK_NULL_HANDLE);
    EXPECT_EQ(p.batchStaging(), 0u);
    EXPECT_EQ(p.batchBytes(), 0u);
    r.flushUploadBatch();  // no batch: nothing
    EXPECT_EQ(p.readBuffer(a.buffer, data.size()), data);
    EXPECT_EQ(p.readBuffer(b.buffer, 2000),
              testing_support::Bytes(data.begin() + 1000, data.end()));

    // Outside any recording retire destroys at once and returns the memory.
    HslRenderer::Buffer now = r.createBuffer(256, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, true);
    // Saved first, because retire clears the record.
    const VkDeviceMemory mem = now.memory;
    const uint64_t offset = now.offset;
    r.retire(now);
    EXPECT_EQ(now.buffer, VK_NULL_HANDLE);
    const auto* block = blockOf(mem);
    ASSERT_NE(block, nullptr);
    bool freed = false;
    // Tests whether the old offset falls inside a free range rather than matching one exactly,
    // since the freed piece may have merged with its neighbours.
    for (const auto& [o, len] : block->free) freed |= o <= offset && offset < o + len;
    EXPECT_TRUE(freed);
    r.destroy(direct);
    r.destroy(a);
    r.destroy(b);
}

// A flushed batch is not waited for: its staging memory comes back once the GPU is done with
// it, and the copies are there for what is submitted after it.
TEST_F(Memory, FlushedBatchesReturnTheirStagingOnceDone) {
    // Adds up the free bytes in mapped buffer blocks, where staging memory lives. Unmapped blocks
    // are left out because the target buffers still occupy them when the totals are compared.
    auto hostFree = [&] {
        uint64_t bytes = 0;
        for (const auto& b : p.blocks())
            if (b.forBuffers && b.mapped)
                for (const auto& [o, len] : b.free) bytes += len;
        return bytes;
    };
    const testing_support::Bytes data = testing_support::pattern(256 * kKiB, 7);
    // Clears batches still pending from earlier tests; their staging would otherwise come back
    // later and push the final total above the starting one.
    p.releaseBatches(true);
    const uint64_t before = hostFree();
    std::vector<HslRenderer::Buffer> targets;
    for (int batch = 0; batch < 3; ++batch) {
        r.beginUploadBatch();
        ASSERT_NE(p.uploadCmd(), VK_NULL_HANDLE);
        targets.push_back(
            r.createDeviceBuffer(data.data(), data.size(), VK_BUFFER_USAGE_TRANSFER_SRC_BIT));
        ASSERT_NE(targets.back().buffer, VK_NULL_HANDLE);
        // The open batch holds its own 256 KiB of staging, so the total is lower even if earlier
        // batches have already given theirs back.
        EXPECT_LT(hostFree(), before);
        r.flushUploadBatch();
        EXPECT_EQ(p.uploadCmd(), VK_NULL_HANDLE);
        // An upper bound, since the GPU may have finished earlier batches by now: at most one
        // pending after the first flush, three after the last.
        EXPECT_LE(p.pendingBatches(), size_t(batch) + 1);
    }
    p.releaseBatches(true);
    EXPECT_EQ(p.pendingBatches(), 0u);
    // Equality shows that all the staging came back, up to 3 * 256 KiB = 768 KiB, while the
    // targets are still alive.
    EXPECT_EQ(hostFree(), before);
    for (HslRenderer::Buffer& t : targets) {
        EXPECT_EQ(p.readBuffer(t.buffer, data.size()), data);
        r.destroy(t);
    }
}

}  // namespace

ORVEL_GPU_TEST_MAIN
