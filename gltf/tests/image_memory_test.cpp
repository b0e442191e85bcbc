// Decoded images in memory: a large PNG is held once while it decodes (counted by a global
// allocation seam), and an image over the budget is refused before its texels are allocated.
#include <gtest/gtest.h>

#include "gltf/gltf_home.h"
#include "gltf/model_import.h"
#include "gltf/tests/gltf_fixture.h"
#include "testing/counted_new.h"

namespace {

constexpr int kSide = 2048;
constexpr size_t kFull = size_t(kSide) * kSide * 4;
constexpr size_t kSlack = size_t(1) << 20;  // the file's copy, the stream state, small vectors

using countednew::peakOver;

TEST(ImageMemory, ALargePngIsHeldOnceWhileItDecodes) {
    const uint8_t grey[4] = {90, 90, 90, 255};
    const gltftest::Bytes file = gltftest::png(kSide, kSide, grey);
    ASSERT_LT(file.size(), kFull / 64);  // small by filtering
    modelimport::Image img;
    const size_t model =
        peakOver([&] { ASSERT_TRUE(modelimport::decode(file.data(), file.size(), img)); });
    EXPECT_EQ(img.pixels.size(), kFull);
    EXPECT_LE(model, kFull + kSlack);
    img = {};
    std::vector<uint8_t> rgba;
    uint32_t w = 0, h = 0;
    const size_t home = peakOver([&] { ASSERT_TRUE(GltfLoader::decodePNG(file, rgba, w, h)); });
    EXPECT_EQ(rgba.size(), kFull);
    EXPECT_EQ(rgba[kFull - 4], 90);
    EXPECT_LE(home, kFull + kSlack);
}

TEST(ImageMemory, ImagesOverTheBudgetAreRefusedBeforeTheirTexels) {
    const uint8_t red[4] = {255, 0, 0, 255};
    const gltftest::Bytes file = gltftest::png(kSide, kSide, red);
    const uint64_t saved = modelimport::imageBudgetBytes.load();
    modelimport::imageBudgetBytes = kFull - 1;
    modelimport::Image img;
    std::vector<uint8_t> rgba;
    uint32_t w = 0, h = 0;
    ::testing::internal::CaptureStderr();
    const size_t peak = peakOver([&] {
        EXPECT_FALSE(modelimport::decode(file.data(), file.size(), img));
        EXPECT_FALSE(GltfLoader::decodePNG(file, rgba, w, h));
    });
    const std::string log = ::testing::internal::GetCapturedStderr();
    modelimport::imageBudgetBytes = saved;
    EXPECT_LE(peak, kSlack);
    EXPECT_NE(log.find("image 2048x2048 needs 16777216 bytes, over the 16777215-byte image budget"),
              std::string::npos)
        << log;
    // At the budget itself the image decodes.
    modelimport::imageBudgetBytes = kFull;
    EXPECT_TRUE(modelimport::decode(file.data(), file.size(), img));
    modelimport::imageBudgetBytes = saved;
}

}  // namespace
