// The simulated SteamVR's overlays in-process: foreign panels from the script (step keys,
// writes holding until the next key, visibility windows), scripted overlay events and their
// flags, pictures with their captures and checksums, texture checks and refusals, the summary,
// and which queries reach the call log.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/vr.h"
#include "platform/vr_sim.h"
#include "testing/png_reader.h"
#include "testing/test_files.h"

namespace {

namespace fs = std::filesystem;
using testing_support::readText;
using testing_support::TempDir;

// Resets the simulator before and after each test, since overlays, scripts and call records are
// kept for the whole process. Tests configure first and connect afterwards.
struct SimOverlays : ::testing::Test {
    void SetUp() override {
        unsetenv("ORVEL_VR_SIM");
        vr::sim::reset();
    }
    void TearDown() override { vr::sim::reset(); }
};

// Needs both the return value and an error of 0, so an init that reports success but still sets an
// error counts as failed.
bool connect(vr::AppType type = vr::AppType::Scene) {
    vr::InitError err = 0;
    return vr::init(type, &err) && err == 0;
}

// One frame under the frame clock (script time advances by 1 / hz).
void frame() {
    vr::TrackedPose poses[vr::kMaxTrackedDevices];
    vr::compositor()->waitGetPoses(poses, vr::kMaxTrackedDevices, nullptr, 0);
}
// Zero is allowed and does nothing. The probe loop relies on that for a first row at frame 0.
void frames(int n) {
    for (int i = 0; i < n; ++i) frame();
}

// The matrix has three rows and four columns with the position in the last column. The zeroed
// matrix needs its diagonal set to 1, or it would shrink the overlay to nothing.
vr::Matrix34 translation(float x) {
    vr::Matrix34 m{};
    m.m[0][0] = m.m[1][1] = m.m[2][2] = 1;
    m.m[0][3] = x;
    return m;
}

// Ten frames a second: frame n is script time n / 10.
constexpr const char* kClock =
    R"("display": {"hz": 10}, "pacing": {"paced": false, "frameClock": true})";

// Plays a program that moves another application's overlay. Its writes must hold until the
// script's next key takes the overlay back, while visibility follows its own window the whole
// time.
TEST_F(SimOverlays, ForeignPanelsFollowTheirStepKeys) {
    ASSERT_TRUE(vr::sim::configure(std::string("{") + kClock + R"(,
        "overlays": [
          {"group": 3, "index": 7, "key": "app.screen", "width": 2.0, "origin": 1,
           "visible": [{"from": 0.5, "to": 0.75}],
           "keys": [{"t": 0, "m": [1,0,0,1, 0,1,0,0, 0,0,1,0]},
                    {"t": 1.0, "m": [1,0,0,5, 0,1,0,0, 0,0,1,0]}]},
          {"group": 1, "index": 0, "key": "other.cursor", "transformType": 4}]})"));
    ASSERT_TRUE(connect());
    const vr::Overlay* ov = vr::overlay();
    // A foreign handle is the group in the upper 32 bits plus the index, so group 3 and index 7
    // give 12884901895.
    const uint64_t screen = (3ull << 32) + 7;
    char key[128];
    // Starts as an error so that the check below proves the successful call writes OverlayNone.
    vr::OverlayError err = vr::UnknownOverlay;
    // The returned length includes the terminating zero: "app.screen" has 10 characters, so the
    // result is 11.
    EXPECT_EQ(ov->overlayKey(screen, key, sizeof key, &err), 11u);
    EXPECT_EQ(err, vr::OverlayNone);
    EXPECT_STREQ(key, "app.screen");
    uint32_t type = 99;
    EXPECT_EQ(ov->transformType((1ull << 32), &type), vr::OverlayNone);
    EXPECT_EQ(type, 4u);
    // The program's own overlays pass over the handle the script holds; its keys are in use.
    uint64_t own = 0;
    EXPECT_EQ(ov->createOverlay("app.screen", "x", &own), vr::KeyInUse);
    EXPECT_EQ(ov->createOverlay("orvelhome.teleport", "Teleport", &own), vr::OverlayNone);
    // The script's cursor holds group 1, index 0, which is 4294967296. The first own overlay
    // therefore gets 4294967297, and the create refused just before has not used up a number.
    EXPECT_EQ(own, (1ull << 32) + 1);

    struct Probe {
        int frame;  // script time frame / 10
        float x;    // translation the dock reads
        float width;
        bool visible;
        const char* what;
    };
    const vr::Matrix34 docked = translation(-3);
    // The last two rows share one expectation on purpose: at 1.4 s the values are still those of
    // the key at 1.0 s. The window from 0.5 to 0.75 makes frame 5 visible, so its start counts as
    // inside, while frame 8 is past its end.
    std::vector<Probe> probes = {
        {0, 1, 2.0f, false, "first key"},
        {2, -3, 0.5f, false, "the dock's writes"},
        {5, -3, 0.5f, true, "writes hold; visibility window"},
        {8, -3, 0.5f, false, "window ends; still held"},
        {10, 5, 2.0f, false, "the next key pulls it away"},
        {14, 5, 2.0f, false, "steps, not interpolation"},
    };
    int at = 0;
    for (const Probe& p : probes) {
        frames(p.frame - at);
        at = p.frame;
        // The writes come before the reads of the same pass, so the row for frame 2 already
        // expects -3 and 0.5.
        if (p.frame == 2) {
            EXPECT_EQ(ov->setTransformAbsolute(screen, vr::kUniverseStanding, &docked),
                      vr::OverlayNone);
            EXPECT_EQ(ov->setWidthInMeters(screen, 0.5f), vr::OverlayNone);
        }
        uint32_t origin = 0;
        vr::Matrix34 m{};
        EXPECT_EQ(ov->transformAbsolute(screen, &origin, &m), vr::OverlayNone) << p.what;
        // Stays the same in each row: neither the write nor the second key changes the origin the
        // script gave.
        EXPECT_EQ(origin, vr::kUniverseStanding) << p.what;
        EXPECT_FLOAT_EQ(m.m[0][3], p.x) << p.what;
        float w = 0;
        EXPECT_EQ(ov->widthInMeters(screen, &w), vr::OverlayNone);
        // The key at 1.0 s carries only a matrix, yet the width also goes back to the panel's
        // scripted 2.0. A key therefore undoes all the writes, not just the one it replaces.
        EXPECT_FLOAT_EQ(w, p.width) << p.what;
        EXPECT_EQ(ov->isVisible(screen), p.visible) << p.what;
    }
    // Looks at the same overlay from the simulator's side, by key. It must agree with what the API
    // returned for the last probe.
    const auto info = vr::sim::overlay("app.screen");
    ASSERT_TRUE(info.has_value());
    EXPECT_TRUE(info->foreign);
    EXPECT_EQ(info->handle, screen);
    EXPECT_FLOAT_EQ(info->transform.m[0][3], 5);
    EXPECT_FALSE(vr::sim::overlay("nobody").has_value());
    float w = 0;
    // No overlay has group 5, so an unknown handle must be reported and not answered with a
    // default width.
    EXPECT_EQ(ov->widthInMeters((5ull << 32), &w), vr::UnknownOverlay);
}

// Each scripted event must be delivered once, to the overlay it names and not before its time.
// Scroll events also depend on flags the program sets.
TEST_F(SimOverlays, EventsArriveOnceAndScrollsNeedTheirFlag) {
    ASSERT_TRUE(vr::sim::configure(std::string("{") + kClock + R"(,
        "overlayEvents": [
          {"t": 0, "overlay": "orvelhome.switcher", "type": 301, "x": 640, "y": 400, "button": 1},
          {"t": 0, "overlay": "orvelhome.switcher", "type": 305, "dy": -1, "viewport": 1},
          {"t": 0, "overlay": "orvelhome.switcher", "type": 309, "dy": 2, "viewport": 1},
          {"t": 0.25, "overlay": "orvelhome.switcher", "type": 302, "x": 10, "y": 20, "button": 1},
          {"t": 0, "overlay": "someone.else", "type": 300}]})"));
    ASSERT_TRUE(connect());
    const vr::Overlay* ov = vr::overlay();
    uint64_t main = 0, thumb = 0;
    ASSERT_EQ(ov->createDashboardOverlay("orvelhome.switcher", "Environments", &main, &thumb),
              vr::OverlayNone);
    // Smooth scrolling only: the discrete scroll is dropped.
    ov->setFlag(main, vr::OverlayFlag::SmoothScrollEvents, true);
    vr::Event e{};
    std::vector<uint32_t> got;
    while (ov->pollNextOverlayEvent(main, &e)) got.push_back(e.type);
    // 305 is missing for lack of its flag, 302 is not due until 0.25 s, and 300 belongs to an
    // overlay this program does not own.
    EXPECT_EQ(got, (std::vector<uint32_t>{301, 309}));
    // The script names the dashboard overlay's key. Its events go to the main handle and not to
    // the thumbnail created with it.
    EXPECT_FALSE(ov->pollNextOverlayEvent(thumb, &e));
    // Time is now 0.3 s, the first frame at or after 0.25 s.
    frames(3);
    ASSERT_TRUE(ov->pollNextOverlayEvent(main, &e));
    EXPECT_EQ(e.type, 302u);
    EXPECT_FLOAT_EQ(e.mouseX, 10);
    EXPECT_FLOAT_EQ(e.mouseY, 20);
    EXPECT_EQ(e.button, 1u);
    EXPECT_FALSE(ov->pollNextOverlayEvent(main, &e));
    // Queued events pass the same gate.
    vr::Event scroll{};
    scroll.type = 305;
    vr::sim::queueOverlayEvent("orvelhome.switcher", scroll);
    EXPECT_FALSE(ov->pollNextOverlayEvent(main, &e));
    // With the discrete flag set as well, the same kind of event now gets through.
    ov->setFlag(main, vr::OverlayFlag::DiscreteScrollEvents, true);
    vr::sim::queueOverlayEvent("orvelhome.switcher", scroll);
    EXPECT_TRUE(ov->pollNextOverlayEvent(main, &e));
}

// The t of an event with a picture number counts from the moment that picture was set, not from
// the start of the script. The script lists the events out of order, so the order of delivery has
// to come from the pictures.
TEST_F(SimOverlays, EventsCountedFromAPictureWaitForIt) {
    // Under the frame clock of a scene program: picture 0 of the main overlay is taken at 0.2 s
    // and picture 1 at 0.7 s.
    ASSERT_TRUE(vr::sim::configure(std::string("{") + kClock + R"(,
        "overlayEvents": [
          {"picture": 1, "t": 0.25, "overlay": "orvelhome.switcher", "type": 301},
          {"picture": 0, "t": 0, "overlay": "orvelhome.switcher", "type": 300},
          {"picture": 5000000000, "t": 0, "overlay": "orvelhome.switcher", "type": 302},
          {"picture": -3, "t": 0.1, "overlay": "orvelhome.switcher", "type": 304}]})"));
    ASSERT_TRUE(connect());
    const vr::Overlay* ov = vr::overlay();
    uint64_t main = 0, thumb = 0;
    ASSERT_EQ(ov->createDashboardOverlay("orvelhome.switcher", "Environments", &main, &thumb),
              vr::OverlayNone);
    // Takes everything that is due now and empties the queue, so each check sees only what became
    // due since the one before.
    const auto due = [&] {
        std::vector<uint32_t> got;
        vr::Event e{};
        while (ov->pollNextOverlayEvent(main, &e)) got.push_back(e.type);
        return got;
    };
    // Two by two pixels of four bytes each. The content does not matter, since only the act of
    // setting a picture is counted.
    const std::vector<uint8_t> px(4 * 4, 9);
    frames(2);
    EXPECT_EQ(due(), std::vector<uint32_t>{304}) << "a negative picture is plain script time";
    ASSERT_EQ(ov->setRaw(thumb, px.data(), 2, 2, 4), vr::OverlayNone);
    // Had the thumbnail's picture counted, event 300 would arrive here, as it waits only for
    // picture 0 with no delay.
    EXPECT_EQ(due(), std::vector<uint32_t>{}) << "another overlay's picture";
    ASSERT_EQ(ov->setRaw(main, px.data(), 2, 2, 4), vr::OverlayNone);
    EXPECT_EQ(due(), std::vector<uint32_t>{300});
    // Moves from 0.2 s to 0.7 s. Event 301 stays back although 0.25 s has long passed, because its
    // picture does not exist yet.
    frames(5);
    EXPECT_EQ(due(), std::vector<uint32_t>{}) << "picture 1 not taken yet";
    ASSERT_EQ(ov->setRaw(main, px.data(), 2, 2, 4), vr::OverlayNone);
    // Event 301 is due at 0.7 + 0.25 = 0.95 s. This step reaches 0.9 s, just before it, and the
    // next reaches 1.0 s.
    frames(2);
    EXPECT_EQ(due(), std::vector<uint32_t>{}) << "0.2 s after picture 1";
    frames(1);
    EXPECT_EQ(due(), std::vector<uint32_t>{301}) << "0.3 s after picture 1";
    // Event 302 waits for picture 5000000000, a number too large for 32 bits. It must go on
    // waiting and not fire early or by default.
    frames(50);
    EXPECT_EQ(due(), std::vector<uint32_t>{}) << "a picture never reached";
}

// Here events wait for a number of empty polls in a row, not for time. Setting a picture or
// receiving an event starts the count again.
TEST_F(SimOverlays, QuietEventsWaitForPollsWithoutPicturesOrEvents) {
    ASSERT_TRUE(vr::sim::configure(R"({"overlayEvents": [
          {"quiet": 3, "overlay": "orvelhome.switcher", "type": 301},
          {"quiet": 2, "overlay": "orvelhome.switcher", "type": 302}]})"));
    // Connects as an overlay program and without the frame clock, so nothing but the polls
    // themselves can make an event due.
    ASSERT_TRUE(connect(vr::AppType::Overlay));
    const vr::Overlay* ov = vr::overlay();
    uint64_t main = 0, thumb = 0;
    ASSERT_EQ(ov->createDashboardOverlay("orvelhome.switcher", "Environments", &main, &thumb),
              vr::OverlayNone);
    // Returns 0 for an empty poll, so the expected list can show empty polls and events in one
    // sequence.
    const auto poll = [&] {
        vr::Event e{};
        return ov->pollNextOverlayEvent(main, &e) ? e.type : 0u;
    };
    const std::vector<uint8_t> px(4 * 4, 9);
    std::vector<uint32_t> got;
    got.push_back(poll());
    got.push_back(poll());
    // Without this picture, the two empty polls above would already let event 302 through on the
    // next poll.
    ASSERT_EQ(ov->setRaw(main, px.data(), 2, 2, 4), vr::OverlayNone);  // starts the count again
    // 302 comes first although it is listed second, because it needs fewer empty polls. Its
    // delivery restarts the count; otherwise 301 would follow after one more empty poll and not
    // after three.
    for (int i = 0; i < 7; ++i) got.push_back(poll());
    // Two empty polls after the picture, then 302; three more after it, then 301.
    EXPECT_EQ(got, (std::vector<uint32_t>{0, 0, 0, 0, 302, 0, 0, 0, 301}));
}

// Computes the 64-bit FNV-1a hash, XOR first and then multiply, separately from the simulator, so
// the checksum it reports is compared with an independent result.
uint64_t fnv(const std::vector<uint8_t>& b) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (uint8_t c : b) h = (h ^ c) * 0x100000001b3ull;
    return h;
}

// Sets two pictures under each capture mode, then checks the files, the checksum and the summary.
// Counts and checksum must be the same in all three modes, even when no picture is written.
TEST_F(SimOverlays, RawPicturesAreCapturedAndSummarised) {
    struct Row {
        const char* mode;
        std::vector<std::string> files;
    };
    // "every" numbers the files from 0, "last" keeps a single file without a number, and "none"
    // writes no pictures. The names are in sorted order because the found names are sorted before
    // the comparison.
    const Row rows[] = {
        {"every", {"overlay-orvelhome.teleport-0.png", "overlay-orvelhome.teleport-1.png"}},
        {"last", {"overlay-orvelhome.teleport.png"}},
        {"none", {}},
    };
    for (const Row& r : rows) {
        vr::sim::reset();
        // Made anew for each mode, so files from the mode before cannot be counted again.
        TempDir dir("sim-pictures");
        ASSERT_TRUE(vr::sim::configure(R"({"out": ")" + dir.path.string() +
                                       R"(", "capture": {"overlays": ")" + r.mode + R"("}})"));
        ASSERT_TRUE(connect(vr::AppType::Overlay));
        const vr::Overlay* ov = vr::overlay();
        uint64_t h = 0;
        ASSERT_EQ(ov->createOverlay("orvelhome.teleport", "Teleport", &h), vr::OverlayNone);
        ov->setMouseScale(h, 1280, 800);
        ov->setInputMethod(h, vr::OverlayInputMethod::Mouse);
        std::vector<uint8_t> first(3 * 2 * 4), second(3 * 2 * 4);
        // The two pictures differ, so mixing them up would show. The second runs from 255 down to
        // 232, with alpha bytes such as 252, so a writer that forced full opacity or scaled by
        // alpha would fail the comparison below.
        for (size_t i = 0; i < first.size(); ++i) {
            first[i] = uint8_t(i * 7);
            second[i] = uint8_t(255 - i);
        }
        EXPECT_EQ(ov->setRaw(h, first.data(), 3, 2, 4), vr::OverlayNone);
        EXPECT_EQ(ov->setRaw(h, second.data(), 3, 2, 4), vr::OverlayNone);
        // The two fades have different lengths so that their entries can be told apart in the
        // summary.
        vr::compositor()->fadeToColor(0.08f, 0, 0, 0, 1, false);
        vr::compositor()->fadeToColor(0.12f, 0, 0, 0, 0, false);
        // Queried before shutdown, while the simulator still holds the overlay. The files are
        // examined after it.
        const auto info = vr::sim::overlay("orvelhome.teleport");
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->pictures, 2u);
        EXPECT_EQ(info->lastChecksum, fnv(second));
        EXPECT_FLOAT_EQ(info->mouseScale[0], 1280);
        vr::shutdown();

        // The output goes into a folder named after the test program and its process id, so the
        // test has to build the same name.
        const fs::path proc =
            dir.path / ("platform_vr_sim_overlays_test." + std::to_string(getpid()));
        std::vector<std::string> pngs;
        for (const auto& f : fs::directory_iterator(proc))
            if (f.path().extension() != ".json") pngs.push_back(f.path().filename().string());
        // A directory is listed in no fixed order, so the names are sorted before they are
        // compared.
        std::sort(pngs.begin(), pngs.end());
        EXPECT_EQ(pngs, r.files) << r.mode;
        // The last file written holds the second picture, byte for byte.
        if (!r.files.empty()) {
            int w = 0, hgt = 0;
            // back() is the highest number under "every" and the only file under "last". In both
            // cases it is the second picture.
            EXPECT_EQ(testing_support::readPngRgba(proc / r.files.back(), w, hgt), second)
                << r.mode;
            EXPECT_EQ(w, 3);
            EXPECT_EQ(hgt, 2);
        }
        const std::string summary = readText(proc / "summary.json");
        EXPECT_NE(summary.find("\"key\":\"orvelhome.teleport\""), std::string::npos);
        EXPECT_NE(summary.find("\"mouseScale\":[1280,800]"), std::string::npos) << summary;
        // The comma is part of the search text so that a value such as 10 does not match as well.
        EXPECT_NE(summary.find("\"inputMethod\":1,"), std::string::npos);
        EXPECT_NE(summary.find("\"pictures\":2"), std::string::npos);
        char sum[40];
        // Padded to 16 digits, so a checksum with leading zeros is still found.
        std::snprintf(sum, sizeof sum, "\"lastChecksum\":\"%016llx\"",
                      (unsigned long long)fnv(second));
        EXPECT_NE(summary.find(sum), std::string::npos);
        const size_t out = summary.find("\"seconds\":0.080"),
                     in = summary.find("\"seconds\":0.120");
        // Both positions must be real before they are compared, since a missing entry gives the
        // largest possible number. The comparison then checks that the fades are listed in the
        // order they were made.
        ASSERT_NE(out, std::string::npos) << summary;
        ASSERT_NE(in, std::string::npos);
        EXPECT_LT(out, in);
    }
}

// Walks setTexture through its checks: accepted formats, bad fields, a scripted refusal and an
// unknown handle.
TEST_F(SimOverlays, TextureChecksAndScriptedRefusal) {
    ASSERT_TRUE(vr::sim::configure(R"({"errors": {"overlayTextureFrom": 3}})"));
    ASSERT_TRUE(connect(vr::AppType::Overlay));
    const vr::Overlay* ov = vr::overlay();
    uint64_t main = 0, thumb = 0;
    ASSERT_EQ(ov->createDashboardOverlay("orvelhome.switcher", "Environments", &main, &thumb),
              vr::OverlayNone);
    // Their addresses serve as distinct handles that are not null. They are no real Vulkan
    // objects, so setTexture has to decide from the fields alone and must not call Vulkan with
    // them.
    int dummy[5];
    const vr::VulkanTexture good{reinterpret_cast<VkImage>(&dummy[0]),
                                 reinterpret_cast<VkDevice>(&dummy[1]),
                                 reinterpret_cast<VkPhysicalDevice>(&dummy[2]),
                                 reinterpret_cast<VkInstance>(&dummy[3]),
                                 reinterpret_cast<VkQueue>(&dummy[4]),
                                 0,
                                 1280,
                                 800,
                                 37,
                                 1,
                                 0,
                                 0};
    // Each copy differs from the good texture in one field, so a refusal can be traced to that
    // field.
    vr::VulkanTexture srgb = good, badFormat = good, samples = good, noQueue = good;
    srgb.format = 43;
    badFormat.format = 44;
    samples.sampleCount = 4;
    noQueue.queue = VK_NULL_HANDLE;
    struct Row {
        const char* what;
        const vr::VulkanTexture* tex;
        vr::TextureType type;
        vr::OverlayError want;
    };
    // The field checks come first; from the third call on every call is refused.
    const Row rows[] = {
        {"UNORM", &good, vr::TextureType::Vulkan, vr::OverlayNone},
        {"sRGB", &srgb, vr::TextureType::Vulkan, vr::OverlayNone},
        {"format", &badFormat, vr::TextureType::Vulkan, vr::InvalidParameter},
        {"samples", &samples, vr::TextureType::Vulkan, vr::InvalidParameter},
        {"no queue", &noQueue, vr::TextureType::Vulkan, vr::InvalidParameter},
        {"no image record", nullptr, vr::TextureType::Vulkan, vr::InvalidParameter},
        {"refused from the third call", &good, vr::TextureType::Vulkan, vr::OverlayRefused},
        {"and later", &srgb, vr::TextureType::Vulkan, vr::OverlayRefused},
    };
    for (const Row& r : rows) {
        const vr::Texture t{r.tex, r.type, vr::ColorSpace::Auto};
        EXPECT_EQ(ov->setTexture(main, &t), r.want) << r.what;
    }
    // Only the two accepted textures count as pictures. Calls that failed a check or were refused
    // do not.
    EXPECT_EQ(vr::sim::overlay("orvelhome.switcher")->pictures, 2u);
    const vr::Texture t{&good, vr::TextureType::Vulkan, vr::ColorSpace::Auto};
    // Refusals are still in force here, yet the answer is UnknownOverlay, so the handle is checked
    // before the scripted refusal applies.
    EXPECT_EQ(ov->setTexture(main + 100, &t), vr::UnknownOverlay);
    EXPECT_STREQ(ov->errorName(vr::OverlayRefused), "Refused");
}

// Which ops a run's call log holds: counted queries only with logQueries, overlayKey never.
TEST_F(SimOverlays, CountedQueriesReachTheLogOnlyWhenAsked) {
    // Runs the same calls with the option off and on, so each check below compares the log with
    // the option itself.
    for (const bool logQueries : {false, true}) {
        vr::sim::reset();
        TempDir dir("sim-queries");
        ASSERT_TRUE(vr::sim::configure(R"({"out": ")" + dir.path.string() +
                                       R"(", "pacing": {"paced": false}, "logQueries": )" +
                                       (logQueries ? "true" : "false") + "}"));
        ASSERT_TRUE(connect());
        const vr::Overlay* ov = vr::overlay();
        uint64_t h = 0;
        // The one call in this run that is expected in the log both times. It shows that the log
        // works even when the queries are missing from it.
        ov->createOverlay("orvelhome.teleport", "Teleport", &h);
        frame();
        ov->isDashboardVisible();
        ov->isVisible(h);
        uint32_t type = 0;
        ov->transformType(h, &type);
        char key[128];
        // Scans a range of handles, as a program looking for foreign overlays would. A thousand
        // lines per scan would swamp the log, so these calls appear only as a number in the
        // summary.
        for (uint64_t i = 0; i < 1000; ++i)
            ov->overlayKey((1ull << 32) + i, key, sizeof key, nullptr);
        vr::Event e{};
        vr::system()->pollNextEvent(&e);
        float s = 0;
        vr::system()->timeSinceLastVsync(&s, nullptr);
        vr::TrackedPose poses[vr::kMaxTrackedDevices];
        vr::system()->deviceToAbsoluteTrackingPose(1, 0.25f, poses, vr::kMaxTrackedDevices);
        vr::shutdown();
        const std::string calls = readText(dir.path / "calls.jsonl");
        // The search text includes the quotes around the name, so one op cannot match as part of a
        // longer one. Each op has to be found exactly when logQueries is set.
        for (const char* op : {"compositor.waitGetPoses", "overlay.isDashboardVisible",
                               "overlay.isVisible", "overlay.transformType", "system.pollNextEvent",
                               "system.timeSinceLastVsync", "system.deviceToAbsoluteTrackingPose"})
            EXPECT_EQ(calls.find(std::string("\"op\":\"") + op + "\"") != std::string::npos,
                      logQueries)
                << op << " logQueries " << logQueries;
        EXPECT_EQ(calls.find("overlay.overlayKey"), std::string::npos);
        EXPECT_NE(calls.find("\"op\":\"overlay.createOverlay\""), std::string::npos);
        // Checks the argument as well as the name: the 0.25 passed above is written with six
        // decimals.
        EXPECT_EQ(calls.find("\"predicted\":0.250000") != std::string::npos, logQueries);
        const std::string summary =
            readText(dir.path / ("platform_vr_sim_overlays_test." + std::to_string(getpid())) /
                     "summary.json");
        // Counts are kept whether or not the calls are logged, so the summary must show all 1000
        // key queries in both runs.
        EXPECT_NE(summary.find("\"overlay.overlayKey\":1000"), std::string::npos) << summary;
        EXPECT_NE(summary.find("\"compositor.waitGetPoses\":1"), std::string::npos);
    }
}

// A long run keeps a bounded record: the first calls stay, the rest are only counted.
TEST_F(SimOverlays, KeptCallRecordsAreBounded) {
    ASSERT_TRUE(connect());
    // Goes 1000 calls past the limit, so the checks below can tell a bounded record from one that
    // keeps growing.
    for (size_t i = 0; i < vr::sim::kMaxKeptCalls + 1000; ++i) vr::overlay()->isDashboardVisible();
    const auto calls = vr::sim::calls();
    ASSERT_EQ(calls.size(), vr::sim::kMaxKeptCalls);
    // The first record is still the init made by connect. A record that dropped its oldest entries
    // to make room would have the same size but begin with a later call.
    EXPECT_EQ(calls.front().op, "init");
}

}  // namespace
