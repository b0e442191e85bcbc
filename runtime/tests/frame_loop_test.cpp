// The frame loop's helpers: eye projections, rigid inverses, upload budgets, the widening, the
// animation clock, the report files, and the snapshot's camera, projection and picture file.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "runtime/frame_loop.h"
#include "runtime/snapshot.h"
#include "testing/test_files.h"

namespace {

namespace fs = std::filesystem;
using testing_support::readText;
using testing_support::TempDir;
using testing_support::writeFile;

// Clip coordinates of a column-major projection times (x, y, z, 1).
void project(const float p[16], const float v[3], float clip[4]) {
    for (int r = 0; r < 4; ++r)
        clip[r] = p[0 * 4 + r] * v[0] + p[1 * 4 + r] * v[1] + p[2 * 4 + r] * v[2] + p[3 * 4 + r];
}

// SteamVR's row-major projection for tangents left, right, top, bottom (near 0.05, far 100).
vr::Matrix44 steamVrProjection(float l, float r, float t, float b) {
    vr::Matrix44 m{};
    m.m[0][0] = 2 / (r - l);
    m.m[0][2] = (r + l) / (r - l);
    m.m[1][1] = 2 / (b - t);
    m.m[1][2] = (b + t) / (b - t);
    m.m[2][2] = -100.0f / (100.0f - 0.05f);
    m.m[2][3] = -100.0f * 0.05f / (100.0f - 0.05f);
    m.m[3][2] = -1;
    return m;
}

TEST(FrameLoop, EyeProjectionMapsTheFrustumEdges) {
    struct Case {
        float l, r, t, b, widen;
    };
    const Case cases[] = {{-1, 1, -1, 1, 1}, {-1.2f, 0.8f, -1.1f, 0.9f, 1}, {-1, 1, -1, 1, 1.1f},
                          {-0.9f, 1.3f, -1.0f, 0.7f, 1.05f}};
    for (const Case& c : cases) {
        float p[16];
        projectionFromSteamVr(steamVrProjection(c.l, c.r, c.t, c.b), c.widen, p);
        // A point at 2 m on each widened frustum edge lands on that edge of the image, with
        // clip y pointing down: the tangent t maps to +1 and b to -1.
        const float d = 2;
        const struct {
            float x, y;  // tangents
            int axis;
            float ndc;
        } edges[] = {{c.l * c.widen, 0, 0, -1}, {c.r * c.widen, 0, 0, 1},
                     {0, c.t * c.widen, 1, 1}, {0, c.b * c.widen, 1, -1}};
        for (const auto& e : edges) {
            const float v[3] = {e.x * d, e.y * d, -d};
            float clip[4];
            project(p, v, clip);
            ASSERT_NEAR(clip[3], d, 1e-5f);
            EXPECT_NEAR(clip[e.axis] / clip[3], e.ndc, 1e-4f) << c.l << " " << c.widen;
            // Reverse depth with no far plane: depth = 0.05 / distance.
            EXPECT_NEAR(clip[2] / clip[3], 0.05f / d, 1e-6f);
        }
    }
}

TEST(FrameLoop, RigidInverseUndoesTheTransform) {
    const float a = 0.7f, cosA = std::cos(a), sinA = std::sin(a);
    const float m[16] = {cosA, 0, -sinA, 0, 0, 1, 0, 0, sinA, 0, cosA, 0, 1.5f, -2, 3, 1};
    float inv[16];
    rigidInverse(m, inv);
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) {
            float s = 0;
            for (int k = 0; k < 4; ++k) s += inv[k * 4 + r] * m[c * 4 + k];
            EXPECT_NEAR(s, c == r ? 1.0f : 0.0f, 1e-5f) << c << "," << r;
        }
    EXPECT_EQ(inv[3], 0);
    EXPECT_EQ(inv[15], 1);
}

TEST(FrameLoop, FoveationCentres) {
    // An off-centre frustum: straight ahead lands left of and above the middle of the image.
    float p[16];
    projectionFromSteamVr(steamVrProjection(-1.2f, 0.8f, -1.1f, 0.9f), 1, p);
    const float eye[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0.5f, 1.6f, 0, 1};
    struct Case {
        const char* what;
        bool tracked;
        float point[3];
        float want[2];
    };
    const float aheadX = (-p[8] * 0.5f + 0.5f) * 200, aheadY = (-p[9] * 0.5f + 0.5f) * 100;
    const Case cases[] = {
        {"no gaze: straight ahead", false, {}, {aheadX, aheadY}},
        {"gaze straight ahead", true, {0.5f, 1.6f, -3}, {aheadX, aheadY}},
        {"behind the eye: the centre", true, {0.5f, 1.6f, 2}, {100, 50}},
        {"beside the eye: the centre", true, {3, 1.6f, 0}, {100, 50}},
        {"far to the right: clamped to the edge", true, {100.5f, 1.6f, -1}, {200, aheadY}},
        {"on the frustum's left edge", true, {0.5f - 1.2f * 2, 1.6f, -2}, {0, aheadY}},
    };
    for (const Case& c : cases) {
        float out[2];
        gazePixel(eye, p, c.tracked ? c.point : nullptr, 200, 100, out);
        EXPECT_NEAR(out[0], c.want[0], 1e-3f) << c.what;
        EXPECT_NEAR(out[1], c.want[1], 1e-3f) << c.what;
    }
    // Smoothing: taken at once when unset or after a size change, else 60 % of the way.
    float centre[2] = {-1, -1};
    const float a[2] = {10, 20}, b[2] = {20, 40};
    smoothGaze(centre, a, false);
    EXPECT_EQ(centre[0], 10);
    smoothGaze(centre, b, false);
    EXPECT_NEAR(centre[0], 16, 1e-5f);
    EXPECT_NEAR(centre[1], 32, 1e-5f);
    smoothGaze(centre, a, true);
    EXPECT_EQ(centre[1], 20);
}

TEST(FrameLoop, UploadBudgets) {
    struct Case {
        bool hidden, system;
        float hz;
        double want;
    };
    const Case cases[] = {{true, false, 90, 40}, {true, true, 90, 40}, {false, false, 90, 6},
                          {false, false, 500, 6}, {false, true, 90, 5}, {false, true, 500, 1},
                          {false, true, 30, 15}};
    for (const Case& c : cases)
        EXPECT_NEAR(uploadBudgetMs(c.hidden, c.system, c.hz), c.want, 1e-4)
            << c.hidden << c.system << c.hz;
}

TEST(FrameLoop, DynamicWidening) {
    // Target: 1.03 + 2.5 x speed x frames-ahead / Hz, floored at 1.03 (1.05 at half rate),
    // capped at 1.18.
    struct Case {
        float speed;
        bool halfRate;
        float hz, want;
    } cases[] = {
        {0, false, 90, 1.03f},   {0, true, 90, 1.05f},      {1.8f, false, 90, 1.13f},
        {1.2f, true, 90, 1.13f}, {0.2f, true, 90, 1.05f},   {50, false, 90, 1.18f},
        {50, true, 60, 1.18f},   {3.6f, false, 180, 1.13f},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(widenTarget(c.speed, c.halfRate, c.hz), c.want, 1e-5f)
            << c.speed << " rad/s, half " << c.halfRate << ", " << c.hz << " Hz";
    // Up at once, down by 0.25 a second, never below the target.
    EXPECT_FLOAT_EQ(nextWiden(1.05f, 1.15f, 0.011f), 1.15f);
    EXPECT_NEAR(nextWiden(1.15f, 1.03f, 0.1f), 1.125f, 1e-6f);
    EXPECT_FLOAT_EQ(nextWiden(1.04f, 1.03f, 0.1f), 1.03f);
    // Small falls add up frame by frame at a high display rate (none is lost to rounding).
    float w = 1.18f;
    for (int i = 0; i < 144; ++i) w = nextWiden(w, 1.03f, 1.0f / 144);
    EXPECT_NEAR(w, 1.03f, 1e-4f);
    // The angle between two head rotations, about any axis.
    const float id[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    for (float a : {0.0f, 0.01f, 0.5f, 3.0f}) {
        const float c = std::cos(a), s = std::sin(a);
        const float yaw[16] = {c, 0, -s, 0, 0, 1, 0, 0, s, 0, c, 0, 5, 1, 2, 1};
        const float roll[16] = {c, s, 0, 0, -s, c, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        EXPECT_NEAR(rotationAngle(id, yaw), a, 2e-3f) << a;
        EXPECT_NEAR(rotationAngle(yaw, id), a, 2e-3f) << a;
        EXPECT_NEAR(rotationAngle(roll, id), a, 2e-3f) << a;
    }
}

TEST(FrameLoop, AnimationClock) {
    // The scene's clock: steps of at most 0.1 s, only while animations are on, wrapped by the
    // loop length (60 s when the scene gives none).
    EXPECT_EQ(loopLengthOf(0), 60.0f);
    EXPECT_EQ(loopLengthOf(-1), 60.0f);
    EXPECT_EQ(loopLengthOf(4.5f), 4.5f);
    AnimClock c;
    c.advance(0.05f, true, 60);
    c.advance(5.0f, true, 60);  // a long stall counts as 0.1 s
    EXPECT_NEAR(c.animTime, 0.15f, 1e-6f);
    c.advance(0.05f, false, 60);
    EXPECT_NEAR(c.animTime, 0.15f, 1e-6f);
    c.animTime = 0.95f;
    c.advance(0.1f, true, 1.0f);
    EXPECT_NEAR(c.animTime, 0.05f, 1e-5f);
    c.animTime = 0.95f;
    c.advance(0.05f, true, 1.0f);  // reaching the length wraps to 0
    EXPECT_NEAR(c.animTime, 0.0f, 1e-5f);

    // The renderer's own time stands still while animations are off and goes on from there.
    AnimClock r;
    r.start = 100;
    EXPECT_NEAR(r.rendererTime(102, true), 2, 1e-5);
    EXPECT_NEAR(r.rendererTime(103, false), 3, 1e-5);
    EXPECT_NEAR(r.rendererTime(110, false), 3, 1e-5);
    EXPECT_NEAR(r.rendererTime(110, true), 3, 1e-5);
    EXPECT_NEAR(r.rendererTime(111, true), 4, 1e-5);
}

TEST(FrameLoop, ReportFilesReplaceTheOldReportWhole) {
    TempDir dir{"orvel-report"};
    HomeReport report;
    report.loadSec = 1.25;
    writeReportFiles(dir.path, report);
    EXPECT_EQ(readText(dir / "report.json"), report.json());
    EXPECT_EQ(readText(dir / "logs" / "report.txt"), report.text());
    EXPECT_FALSE(fs::exists(dir / "report.json.part"));

    // A report that cannot be written (a folder holds its part name) leaves the old one.
    fs::create_directories(dir / "report.json.part");
    const std::string old = readText(dir / "report.json");
    report.loadSec = 9;
    writeReportFiles(dir.path, report);
    EXPECT_EQ(readText(dir / "report.json"), old);
    EXPECT_TRUE(fs::is_directory(dir / "report.json.part"));
}

TEST(Snapshot, CameraAndProjection) {
    float p[16];
    snapshotProjection(p);
    for (int i = 0; i < 16; ++i) {
        const float want = i == 0 ? 1 : i == 5 ? -1 : i == 11 ? -1 : i == 14 ? 0.05f : 0;
        EXPECT_EQ(p[i], want) << i;
    }
    // Yaw 90 turns the view from -z to -x; pitch 90 looks straight up.
    const struct {
        float cam[5];
        float forward[3];
    } cases[] = {{{1, 2, 3, 0, 0}, {0, 0, -1}},
                 {{0, 0, 0, 90, 0}, {-1, 0, 0}},
                 {{0, 0, 0, 0, 90}, {0, 1, 0}}};
    for (const auto& c : cases) {
        float m[16];
        cameraPose(c.cam, m);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(-m[8 + i], c.forward[i], 1e-5f) << c.cam[3];
        for (int i = 0; i < 3; ++i) EXPECT_EQ(m[12 + i], c.cam[i]);
    }
}

TEST(Snapshot, PictureFileIsWholeOrUntouched) {
    TempDir dir{"orvel-ppm"};
    const fs::path out = dir / "thumb.ppm";
    const std::vector<uint8_t> px = {10, 20, 30, 255, 40, 50, 60, 255,
                                     70, 80, 90, 255, 1,  2,  3,  0};
    ASSERT_TRUE(writePpm(out.string(), px, 2));
    const std::string want = std::string("P6\n2 2\n255\n") + "\x0a\x14\x1e\x28\x32\x3c\x46\x50\x5a" +
                             std::string("\x01\x02\x03", 3);
    EXPECT_EQ(readText(out), want);
    // Too few pixels, or a folder that cannot be written: the old picture stays.
    EXPECT_FALSE(writePpm(out.string(), std::vector<uint8_t>(15), 2));
    EXPECT_EQ(readText(out), want);
    fs::create_directories(dir / "thumb.ppm.part");
    EXPECT_FALSE(writePpm(out.string(), std::vector<uint8_t>(16, 7), 2));
    EXPECT_EQ(readText(out), want);
}

}  // namespace
