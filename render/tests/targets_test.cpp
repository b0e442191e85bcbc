// Eye targets with and without MSAA: a cleared scene pass over both views, read back from the
// final colour image through a copy; resize; foveation asked for on a driver without density
// maps; the shared samplers and buffers.
#include <cmath>

#include "render/tests/gpu_test_main.h"
#include "render/tests/renderer_probe.h"

namespace {

using gpu_test::GpuTest;

class Targets : public GpuTest {
protected:
    // sRGB encoding of a linear value as the attachment stores it.
    static int srgbByte(float v) {
        const float s = v <= 0.0031308f ? 12.92f * v : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
        return int(std::lround(s * 255.0f));
    }

    // Begins and ends the scene pass with the renderer's clear colour, then reads both layers
    // of the final colour image (left in transfer-source by the pass).
    static std::vector<uint8_t> clearAndRead(HslRenderer& r) {
        HslRendererProbe p{r};
        VkCommandBuffer cmd = p.begin();
        VkClearValue clears[3]{};
        for (int i : {0, 2})
            clears[i].color = {{r.clearColor[0], r.clearColor[1], r.clearColor[2], 1.0f}};
        clears[1].depthStencil = {0.0f, 0};  // reverse depth: far
        VkRenderPassBeginInfo bi{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
        bi.renderPass = p.mainPass();
        bi.framebuffer = p.mainFramebuffer();
        bi.renderArea = {{0, 0}, {p.eyeWidth(), p.eyeHeight()}};
        bi.clearValueCount = p.samples() > 1 ? 3 : 2;
        bi.pClearValues = clears;
        vkCmdBeginRenderPass(cmd, &bi, VK_SUBPASS_CONTENTS_INLINE);
        vkCmdEndRenderPass(cmd);
        p.submit(cmd);
        return p.read(p.finalColor().image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, 0, 0, 2,
                      p.eyeWidth(), p.eyeHeight(), 4);
    }

    void expectCleared(HslRenderer& r, const std::vector<uint8_t>& px, uint32_t texels) {
        ASSERT_EQ(px.size(), size_t(texels) * 4);
        const int want[4] = {srgbByte(r.clearColor[0]), srgbByte(r.clearColor[1]),
                             srgbByte(r.clearColor[2]), 255};
        for (uint32_t t = 0; t < texels; t += 97)
            for (int c = 0; c < 4; ++c)
                ASSERT_NEAR(px[t * 4 + c], want[c], 1) << "texel " << t << " channel " << c;
        for (int c = 0; c < 4; ++c) EXPECT_NEAR(px[(texels - 1) * 4 + c], want[c], 1);
    }
};

TEST_F(Targets, MultisampledTargetsResolveIntoBothLayers) {
    HslRenderer r;
    HslRendererProbe p{r};
    r.msaa = 4;
    r.clearColor[0] = 0.5f;
    r.clearColor[1] = 0.25f;
    r.clearColor[2] = 1.0f;
    ASSERT_TRUE(r.init(96, 64));
    ASSERT_EQ(p.samples(), 4u);
    EXPECT_NE(p.msaaColor().image, VK_NULL_HANDLE);
    EXPECT_NE(p.depth().image, VK_NULL_HANDLE);
    EXPECT_FALSE(p.msaaColor().fromBlock);  // attachments get their own allocation
    EXPECT_NE(p.layerView(0), VK_NULL_HANDLE);
    EXPECT_NE(p.layerView(1), VK_NULL_HANDLE);
    ASSERT_NE(p.mainFramebuffer(), VK_NULL_HANDLE);
    expectCleared(r, clearAndRead(r), 96 * 64 * 2);
    r.shutdown();
}

TEST_F(Targets, SingleSampleSystemModeTargetsResizeAndStayUnfoveated) {
    HslRenderer r;
    HslRendererProbe p{r};
    r.msaa = 3;  // the driver offers 1 and 4: one sample
    r.foveationWanted = true;
    r.systemMode = true;
    r.clearColor[1] = 1.0f;
    ASSERT_TRUE(r.init(64, 48));
    EXPECT_EQ(p.samples(), 1u);
    EXPECT_EQ(p.msaaColor().image, VK_NULL_HANDLE);
    // No density maps here: foveation off and the wish cleared.
    EXPECT_FALSE(p.foveated());
    EXPECT_FALSE(p.smooth());
    EXPECT_FALSE(r.foveationWanted);
    expectCleared(r, clearAndRead(r), 64 * 48 * 2);
    EXPECT_NE(p.exportPass(), VK_NULL_HANDLE);  // system mode: the pass into export images

    const VkRenderPass pass = p.mainPass();
    r.resize(40, 24);
    EXPECT_EQ(p.mainPass(), pass);  // passes survive a resize
    r.clearColor[0] = 0.75f;
    expectCleared(r, clearAndRead(r), 40 * 24 * 2);

    // Strength kept in steps of 1/32 and clamped; the level follows.
    r.setFoveationStrength(3.2f);
    EXPECT_EQ(r.foveationStrength, 3.0f);
    EXPECT_EQ(r.foveationLevel, 3);
    r.setFoveationLevel(-4);
    EXPECT_EQ(r.foveationLevel, 0);
    EXPECT_EQ(r.foveationStrength, 0.0f);

    // Shared samplers and buffers exist.
    EXPECT_NE(p.anisoSampler(), VK_NULL_HANDLE);
    const uint64_t sizes[4] = {1024, 2048, 4096, 65536};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(p.sharedBuffer(i).size, sizes[i]);
        EXPECT_NE(p.sharedBuffer(i).mapped, nullptr);
    }
    r.shutdown();
}

}  // namespace

ORVEL_GPU_TEST_MAIN
