// The exported eye images on the machine's driver: their usage, descriptors and memory, the
// direct drawing of system mode and the copy path, and the read-back of an exported frame.
// Each test makes its own small renderer (system mode is an init-time choice).
#include <cstring>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "render/tests/gpu_test_main.h"
#include "render/tests/renderer_probe.h"
#include "render/tests/test_eye.h"

namespace {

constexpr uint32_t kEye = 32;
constexpr uint32_t kSet = 4;

std::vector<uint32_t> spirv(const std::string& file) {
    const std::vector<uint8_t> bytes =
        testing_support::readFile(std::string(ORVEL_SPIRV_FIXTURES) + "/" + file + ".spv");
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

// One red square ahead of the eyes, on a blue clear colour.
HslScene redSquare() {
    HslScene s;
    ShaderProgramSrc& p = s.programs["flat"];
    p.name = "flat";
    p.vertex = spirv("frame.vert");
    p.fragment = spirv("frame.frag");
    MeshData m;
    m.name = "square";
    m.program = "flat";
    m.positions = {-1, -1, -3, 1, -1, -3, -1, 1, -3, 1, 1, -3};
    m.vertexCount = 4;
    m.indices = {0, 1, 2, 1, 3, 2};
    const float red[4] = {1, 0, 0, 1};
    std::memcpy(m.color, red, sizeof m.color);
    s.meshes.push_back(m);
    return s;
}

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

class Export : public gpu_test::GpuTest {
protected:
    void start(bool system) {
        r = std::make_unique<HslRenderer>();
        r->msaa = 1;
        r->systemMode = system;
        r->directExport = true;
        r->deviceExtensions = {"VK_KHR_external_memory", "VK_KHR_external_memory_fd"};
        r->clearColor[2] = 1;
        ASSERT_TRUE(r->init(kEye, kEye));
    }
    void TearDown() override {
        if (r) {
            r->waitFrame();
            r->destroyExportImages(images);
            r->unload();
            r->shutdown();
        }
        gpu_test::GpuTest::TearDown();
    }
    // One frame into export image `target`, waited for.
    void frame(int32_t target) {
        EyeView eyes[2];
        eyes[0] = eyes[1] = gpu_test::eyeAt();
        r->targetImage = target;
        r->render(eyes, 0);
        r->waitFrame();
        ASSERT_TRUE(r->lastFrameSubmitted());
    }
    std::vector<uint8_t> exported(uint32_t index, uint32_t layer) {
        HslRendererProbe p{*r};
        return p.read(images[index].image, VK_IMAGE_LAYOUT_GENERAL, 0, layer, 1, kEye, kEye, 4);
    }

    std::unique_ptr<HslRenderer> r;
    std::vector<HslRenderer::ExportImage> images;
    uint32_t type = 99;
    uint8_t uuid[16] = {};
    HslScene scene = redSquare();
};

TEST_F(Export, SystemModeDrawsStraightIntoTheImages) {
    start(true);
    EXPECT_EQ(r->exportUsage(), 23u);
    EXPECT_EQ(r->exportCreateFlags(), 0u);  // no smooth foveation on this driver
    testing::internal::CaptureStderr();
    ASSERT_TRUE(r->createExportImages(kSet, images, type, uuid));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[render] frames drawn straight into the compositor's 4 images (no copy)"),
              std::string::npos)
        << log;
    ASSERT_EQ(images.size(), kSet);
    EXPECT_EQ(r->exportFramebufferCount(), kSet);
    uint8_t zero[16] = {};
    EXPECT_NE(std::memcmp(uuid, zero, 16), 0);
    for (const auto& img : images) {
        EXPECT_GE(img.fd, 0);
        EXPECT_GT(img.size, uint64_t(kEye) * kEye * 4 * 2 - 1);
    }

    ASSERT_TRUE(r->load(scene));
    frame(2);
    EXPECT_EQ(r->lastExportTarget(), 2);
    // The read-back reads the export image the frame went into, layer by eye.
    std::vector<uint8_t> left, right;
    ASSERT_TRUE(r->readback(0, left));
    ASSERT_TRUE(r->readback(1, right));
    ASSERT_EQ(left.size(), size_t(kEye) * kEye * 4);
    const size_t centre = (size_t(kEye / 2) * kEye + kEye / 2) * 4;
    EXPECT_EQ(left[centre], 255);
    EXPECT_EQ(left[centre + 3], 255);
    EXPECT_EQ(right[centre], 255);
    EXPECT_EQ(left[2], 255);  // the corner shows the blue clear colour
    const std::vector<uint8_t> direct = exported(2, 1);
    EXPECT_EQ(direct, right);

    // No export image chosen: the eye image is drawn and read.
    frame(-1);
    EXPECT_EQ(r->lastExportTarget(), -1);
    frame(7);  // beyond the set: nothing is filled
    EXPECT_EQ(r->lastExportTarget(), -1);
    std::vector<uint8_t> eye;
    ASSERT_TRUE(r->readback(0, eye));
    EXPECT_EQ(eye[centre], 255);

    // A resize drops the framebuffers but keeps the images for the caller to remake.
    r->resize(kEye + 8, kEye + 8);
    EXPECT_EQ(r->exportFramebufferCount(), 0u);
    EXPECT_EQ(images.size(), kSet);
}

TEST_F(Export, CopyPathAndASecondSetClosesTheFirst) {
    start(false);
    EXPECT_EQ(r->exportUsage(), 7u);
    ASSERT_TRUE(r->createExportImages(kSet, images, type, uuid));
    EXPECT_EQ(r->exportFramebufferCount(), 0u);
    std::vector<int> first;
    for (const auto& img : images) first.push_back(img.fd);

    ASSERT_TRUE(r->load(scene));
    frame(1);
    EXPECT_EQ(r->lastExportTarget(), -1);  // copied, not drawn into
    std::vector<uint8_t> eye;
    ASSERT_TRUE(r->readback(1, eye));
    EXPECT_EQ(exported(1, 1), eye);
    const size_t centre = (size_t(kEye / 2) * kEye + kEye / 2) * 4;
    EXPECT_EQ(exported(1, 0)[centre], 255);
    frame(1);  // the second copy starts from the general layout
    EXPECT_EQ(exported(1, 0)[centre], 255);

    // A second set: the first set's descriptors are closed before the new ones are made.
    for (int fd : first) ASSERT_TRUE(isOpen(fd));
    const int probe = dup(first[0]);
    close(probe);
    ASSERT_TRUE(r->createExportImages(kSet, images, type, uuid));
    ASSERT_EQ(images.size(), kSet);
    for (const auto& img : images) EXPECT_GE(img.fd, 0);
    // Every old descriptor is closed, or reused by the new set.
    for (int fd : first) {
        bool reused = false;
        for (const auto& img : images) reused = reused || img.fd == fd;
        EXPECT_TRUE(reused || !isOpen(fd)) << fd;
    }
    r->targetImage = 3;
    r->destroyExportImages(images);
    EXPECT_TRUE(images.empty());
    EXPECT_EQ(r->targetImage, -1);
    std::vector<HslRenderer::ExportImage> none;
    r->destroyExportImages(none);  // nothing to do
}

}  // namespace

ORVEL_GPU_TEST_MAIN
