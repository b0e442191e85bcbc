#include "import/ambience.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "import/fsb5.h"
#include "import/tests/fsb5_writer.h"
#include "testing/zip_fixture.h"
#include "testing/test_files.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testing_support::TempDir;

constexpr uint32_t kMono48k = 0x355295CAu;

Bytes oggFile(uint8_t tag) {
    return {'O', 'g', 'g', 'S', tag};
}

class Ambience : public ::testing::Test {
protected:
    TempDir tmp{"orvel-ambience"};
    int n = 0;

    std::string apk(const std::vector<ztest::Member>& members) {
        const auto scene = tmp / "scene.zip";
        ztest::writeZip(scene, members);
        const auto path = tmp / ("home" + std::to_string(n++) + ".apk");
        ztest::writeZip(path, {{"assets/scene.zip", testing_support::readFile(scene)}});
        return path.string();
    }
};

TEST_F(Ambience, ChoosesAnOggMemberByItsName) {
    struct Case {
        const char* what;
        std::vector<ztest::Member> members;
        Bytes ogg;
        std::string name;
    };
    const Case cases[] = {
        {"a loop after a plain one",
         {{"sounds/wind.ogg", oggFile(1)}, {"sounds/ambience_loop.ogg", oggFile(2)}},
         oggFile(2),
         "ambience_loop"},
        {"a plain one after a loop",
         {{"sounds/forest_loop.ogg", oggFile(1)}, {"sounds/wind.ogg", oggFile(2)}},
         oggFile(1),
         "forest_loop"},
        {"the first of two preferred",
         {{"a/Background.ogg", oggFile(1)}, {"b/loop.ogg", oggFile(2)}},
         oggFile(1),
         "Background"},
        {"the first of two plain", {{"a.ogg", oggFile(1)}, {"b.ogg", oggFile(2)}}, oggFile(1), "a"},
        {"upper-case suffix", {{"Wind.OGG", oggFile(3)}}, oggFile(3), "Wind"},
        {"an empty member is no pick",
         {{"loop.ogg", {}}, {"wind.ogg", oggFile(4)}},
         oggFile(4),
         "wind"},
        {"ogg before a bank", {{"Master.bank/a.fsb", {1}}, {"x.ogg", oggFile(5)}}, oggFile(5), "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string kind, name;
        EXPECT_EQ(findAmbientOgg(apk(c.members), kind, name), c.ogg);
        EXPECT_EQ(kind, "Ogg loop");
        EXPECT_EQ(name, c.name);
    }
}

TEST_F(Ambience, RebuildsTheBedOfTheHomesBanks) {
    if (fsb5::kSetups.size() != std::size(fsb5::kSetupSpecs))
        GTEST_SKIP() << "this libvorbis writes other setup packets";
    const Bytes audio = {0, 1, 2, 3};  // a short-block audio packet
    fsbw::Bank bank;
    bank.samples = {fsbw::vorbis("ui_click", kMono48k, 48000 * 30, {audio}),
                    fsbw::vorbis("Room_Tone", kMono48k, 48000 * 20, {audio, audio})};
    fsbw::Bank unknown;
    unknown.samples = {fsbw::vorbis("bed_loop", 0x12345678u, 48000 * 30, {audio})};
    const Bytes bankBytes = fsbw::build(bank), unknownBytes = fsbw::build(unknown);

    std::string kind, name;
    ::testing::internal::CaptureStderr();
    const Bytes ogg = findAmbientOgg(
        apk({{"fmod/Master.strings.bank/0", bankBytes}, {"fmod/Master.bank/0", bankBytes}}), kind,
        name);
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(ogg.empty());
    EXPECT_EQ(kind, "FMOD bank");
    EXPECT_EQ(name, "Room_Tone");
    EXPECT_EQ(log,
              "[scene] ambience from the FMOD bank: Ogg Vorbis rebuilt (\"Room_Tone\", 1 ch x "
              "1 layer(s), 20.0s)\n");

    kind = name = "";
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(findAmbientOgg(apk({{"fmod/Music.bank/0", unknownBytes}}), kind, name).empty());
    log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log,
              "[scene] ambience from the FMOD bank: unsupported (1 samples, setup packet "
              "0x12345678 not in the table)\n");

    // Only a strings bank, or nothing: no ambience and no log line.
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(
        findAmbientOgg(apk({{"fmod/Master.strings.bank/0", bankBytes}}), kind, name).empty());
    EXPECT_TRUE(findAmbientOgg(apk({{"readme.txt", {1}}}), kind, name).empty());
    EXPECT_TRUE(findAmbientOgg((tmp / "missing.apk").string(), kind, name).empty());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
