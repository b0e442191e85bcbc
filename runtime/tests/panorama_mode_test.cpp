// The panorama mode's pure pieces: the width it uses, the encoder's size bound, the side
// line, and the PNG writer (read back with stb_image, written whole or not at all).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "runtime/panorama_mode.h"
#include "stb_image.h"
#include "testing/test_files.h"

namespace {

namespace fs = std::filesystem;

// Covers the panorama helpers that need no GPU: choosing a width, refusing sizes the encoder can't
// take, formatting the side line and writing the PNG. The writer tests use real files in a
// temporary folder and put an old file at the target first, to tell a replaced target from an
// untouched one.
TEST(PanoramaMode, WidthFromTheRequest) {
    const struct {
        uint32_t requested, width;
    } cases[] = {{300, 8192}, {0, 8192}, {511, 8192}, {512, 512},   {513, 512},
                 {1024, 1024}, {4096, 4096}, {4097, 4096}, {26755, 26754}};
    // Requests below 512 fall back to 8192; from 512 up an odd width drops to the even one below,
    // as 4097 gives 4096.
    for (const auto& c : cases) EXPECT_EQ(panoramaModeWidth(c.requested), c.width) << c.requested;
}

// (3W + 1) x W/2 filtered bytes: 26754 is the widest picture whose rows stay within 2^30.
TEST(PanoramaMode, EncoderSizeBound) {
    const struct {
        uint32_t width;
        bool ok;
    } cases[] = {{64, true},     {8192, true},   {16384, true},        {26754, true},
                 {26756, false}, {37838, false}, {0xFFFFFFFEu, false}};
    // 26754 gives 80263 x 13377 = 1073678151, just under 2^30 = 1073741824; 26756 gives
    // 1073838682, over it. 37838 gives 2147590285, which no longer fits a signed 32-bit integer.
    for (const auto& c : cases) EXPECT_EQ(panoramaEncodable(c.width), c.ok) << c.width;
}

TEST(PanoramaMode, SideLine) {
    EXPECT_EQ(panoramaSideLine(4096, 1.6f, 3.3101f),
              "{\"width\": 4096, \"eyeHeight\": 1.600, \"domeRadius\": 3.310}\n");
    EXPECT_EQ(panoramaSideLine(512, -0.25f, 10),
              "{\"width\": 512, \"eyeHeight\": -0.250, \"domeRadius\": 10.000}\n");
}

TEST(PanoramaMode, PngRoundTrip) {
    testing_support::TempDir dir("panorama-png");
    constexpr uint32_t W = 66, H = 33;
    std::vector<uint8_t> px(size_t(W) * H * 3);
    // The i / 97 term keeps the bytes from simply repeating every 256.
    for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(i * 7 + i / 97);
    const fs::path out = dir / "p.png";
    testing_support::writeFile(out, "old");
    std::string error;
    ASSERT_TRUE(writePng(out.string(), px, W, H, error)) << error;
    EXPECT_FALSE(fs::exists(out.string() + ".part"));
    const std::vector<uint8_t> file = testing_support::readFile(out);
    // The 8-byte signature and the 25-byte IHDR chunk make 33 bytes, so offsets 24 and 25 below
    // exist.
    ASSERT_GT(file.size(), 33u);
    // An 8-bit RGB picture (colour type 2).
    EXPECT_EQ(file[24], 8);
    EXPECT_EQ(file[25], 2);
    int w = 0, h = 0, n = 0;
    uint8_t* back = stbi_load_from_memory(file.data(), int(file.size()), &w, &h, &n, 3);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(w, int(W));
    EXPECT_EQ(h, int(H));
    // n is the channel count stored in the file, whatever the 3 requested for the decoded pixels.
    EXPECT_EQ(n, 3);
    EXPECT_TRUE(std::equal(px.begin(), px.end(), back));
    stbi_image_free(back);
}

TEST(PanoramaMode, PngFailuresLeaveTheTargetAlone) {
    testing_support::TempDir dir("panorama-png-bad");
    std::vector<uint8_t> px(64 * 32 * 3, 9);
    std::string error;
    const fs::path missing = dir / "no" / "such" / "p.png";
    EXPECT_FALSE(writePng(missing.string(), px, 64, 32, error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(fs::exists(missing));

    const fs::path out = dir / "p.png";
    testing_support::writeFile(out, "old");
    // 64 x 32 RGB needs 6144 bytes; this leaves 6143.
    px.pop_back();
    EXPECT_FALSE(writePng(out.string(), px, 64, 32, error)) << "short pixels";
    EXPECT_EQ(testing_support::readText(out), "old");
    EXPECT_FALSE(writePng(out.string(), px, 26756, 13378, error)) << "too wide";
    EXPECT_EQ(testing_support::readText(out), "old");
}

}  // namespace
