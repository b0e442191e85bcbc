/*
 * Checks how PerfSettings and DebugSettings are written as JSON text and read back: the exact
 * output, the limiting of out-of-range values, and the refusal of malformed texts. Reading
 * overlays a record rather than rebuilding it, so many cases start from values unlike the
 * defaults; a field that was wrongly reset then shows up. The PerfSettings rows find the field
 * under test by its key through kFields.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/debug_settings.h"
#include "core/perf_settings.h"

namespace {

// Compared as a whole string, so key order, the fixed decimals (1.00 for resolution and volume,
// 2.0 for moveSpeed) and the final newline all count.
const char* kDefaultSettings =
    "{\"autoResolution\":true,\"resolution\":1.00,\"msaa\":4,\"anisotropy\":8,\"foveation\":2,"
    "\"foveationLevel\":2,\"walk\":1,\"teleport\":1,\"turn\":0,\"snapAngle\":30,\"moveSpeed\":2.0,"
    "\"vignette\":0,\"seatMarkers\":1,\"volume\":1.00,\"animations\":1,\"menuRate\":1,\"frameRate\":0,"
    "\"tempLimit\":86}\n";

// Each value here differs from its default, and each is within the limits that fromJson applies,
// so reading a record back does not alter it. A new field needs a value with both properties, or
// the overlay and round-trip checks say nothing about it.
PerfSettings odd() {
    PerfSettings s;
    s.autoResolution = false;
    s.resolution = 1.5f;
    s.msaa = 2;
    s.anisotropy = 16;
    s.foveation = 0;
    s.foveationLevel = 3;
    s.walk = 0;
    s.teleport = 2;
    s.turn = 1;
    s.snapAngle = 90;
    s.moveSpeed = 3.5f;
    s.vignette = 2;
    s.seatMarkers = 0;
    s.volume = 0.25f;
    s.animations = 0;
    s.menuRate = 0;
    s.frameRate = 1;
    s.tempLimit = 0;
    return s;
}

// Each field by its key: read it as a double, or copy it from another record.
struct Field {
    const char* name;
    // Returning double lets bool, int and float members share one signature; the lambdas capture
    // nothing, so they convert to plain function pointers.
    double (*get)(const PerfSettings&);
    void (*copy)(PerfSettings&, const PerfSettings&);
};
// #m makes the lookup name from the member's own name, so the two cannot drift apart.
#define FIELD(m) \
    Field { #m, [](const PerfSettings& s) { return double(s.m); }, [](PerfSettings& d, const PerfSettings& s) { d.m = s.m; } }
const Field kFields[] = {
    FIELD(autoResolution), FIELD(resolution), FIELD(msaa),      FIELD(anisotropy), FIELD(foveation),
    FIELD(foveationLevel), FIELD(walk),       FIELD(teleport),  FIELD(turn),       FIELD(snapAngle),
    FIELD(moveSpeed),      FIELD(vignette),   FIELD(seatMarkers), FIELD(volume),   FIELD(animations),
    FIELD(menuRate),       FIELD(frameRate),  FIELD(tempLimit),
};
#undef FIELD

// Gives null for a name not in the table, which the row test turns into a failure instead of a
// crash.
const Field* fieldNamed(const std::string& name) {
    for (const Field& f : kFields)
        if (name == f.name) return &f;
    return nullptr;
}

TEST(PerfSettings, DefaultTextAndRoundTrip) {
    EXPECT_EQ(PerfSettings().toJson(), kDefaultSettings);
    // Starting from odd() means that a key fromJson failed to apply would keep its odd value and
    // break the equality below.
    PerfSettings s = odd();
    ASSERT_TRUE(s.fromJson(kDefaultSettings));
    EXPECT_TRUE(s == PerfSettings());
    EXPECT_EQ(s.toJson(), kDefaultSettings);

    // The other direction: a default record must take on every odd value, including the zeros and
    // false.
    const PerfSettings o = odd();
    PerfSettings back;
    ASSERT_TRUE(back.fromJson(o.toJson()));
    EXPECT_TRUE(back == o);
    EXPECT_EQ(back.toJson(), o.toJson());
    EXPECT_EQ(o.toJson(),
              "{\"autoResolution\":false,\"resolution\":1.50,\"msaa\":2,\"anisotropy\":16,\"foveation\":0,"
              "\"foveationLevel\":3,\"walk\":0,\"teleport\":2,\"turn\":1,\"snapAngle\":90,\"moveSpeed\":3.5,"
              "\"vignette\":2,\"seatMarkers\":0,\"volume\":0.25,\"animations\":0,\"menuRate\":0,\"frameRate\":1,"
              "\"tempLimit\":0}\n");
}

TEST(PerfSettings, OverlayAndClampRows) {
    // Stepped fields go down to the nearest allowed step: msaa 3 gives 2, anisotropy 12 gives 8,
    // snapAngle 89 gives 45. Values under the lowest step rise to it, as anisotropy 2 gives 4.
    // tempLimit has a gap: zero and negatives give 0, while 50 is lifted to 70 and 100 is cut to
    // 95.
    struct Row {
        const char* json;
        const char* field;
        // The value after limiting. A wrong type counts as zero first, so msaa "4" ends at 1 and
        // volume "loud" at 0, and autoResolution is true only for the literal true. An infinite
        // resolution goes to its maximum of 2.0, but an infinite moveSpeed goes to its default of
        // 2.0, not to its maximum of 4.0. NaN gives the default for resolution, moveSpeed and
        // volume, and 0 for tempLimit.
        double want;
    } rows[] = {
        {"{\"autoResolution\":1}", "autoResolution", 0},
        {"{\"autoResolution\":true}", "autoResolution", 1},
        {"{\"autoResolution\":null}", "autoResolution", 0},
        {"{\"resolution\":8e-1}", "resolution", 0.8},
        {"{\"resolution\":0.2}", "resolution", 0.5},
        {"{\"resolution\":3}", "resolution", 2.0},
        {"{\"resolution\":1e999}", "resolution", 2.0},
        {"{\"msaa\":3}", "msaa", 2},
        {"{\"msaa\":8}", "msaa", 4},
        {"{\"msaa\":0}", "msaa", 1},
        {"{\"msaa\":4.9}", "msaa", 4},
        {"{\"msaa\":\"4\"}", "msaa", 1},
        {"{\"msaa\":1e99}", "msaa", 4},
        {"{\"msaa\":-1e99}", "msaa", 1},
        {"{\"anisotropy\":2}", "anisotropy", 4},
        {"{\"anisotropy\":12}", "anisotropy", 8},
        {"{\"anisotropy\":32}", "anisotropy", 16},
        {"{\"foveation\":-3}", "foveation", 0},
        {"{\"foveation\":9}", "foveation", 2},
        {"{\"foveationLevel\":0}", "foveationLevel", 1},
        {"{\"foveationLevel\":4}", "foveationLevel", 3},
        {"{\"walk\":7}", "walk", 1},
        {"{\"walk\":-7}", "walk", 0},
        {"{\"frameRate\":3}", "frameRate", 1},
        {"{\"teleport\":5}", "teleport", 2},
        {"{\"vignette\":-1}", "vignette", 0},
        {"{\"turn\":2}", "turn", 1},
        {"{\"seatMarkers\":-2}", "seatMarkers", 0},
        {"{\"animations\":9}", "animations", 1},
        {"{\"menuRate\":9}", "menuRate", 1},
        {"{\"snapAngle\":60}", "snapAngle", 45},
        {"{\"snapAngle\":10}", "snapAngle", 30},
        {"{\"snapAngle\":180}", "snapAngle", 90},
        {"{\"snapAngle\":89}", "snapAngle", 45},
        {"{\"resolution\":0e999}", "resolution", 1.0},  // NaN
        {"{\"moveSpeed\":10}", "moveSpeed", 4.0},
        {"{\"moveSpeed\":0.1}", "moveSpeed", 0.5},
        {"{\"moveSpeed\":1e999}", "moveSpeed", 2.0},
        {"{\"moveSpeed\":0e999}", "moveSpeed", 2.0},  // NaN
        {"{\"volume\":2}", "volume", 1.0},
        {"{\"volume\":-1}", "volume", 0.0},
        {"{\"volume\":0e999}", "volume", 1.0},
        {"{\"volume\":\"loud\"}", "volume", 0.0},
        {"{\"tempLimit\":50}", "tempLimit", 70},
        {"{\"tempLimit\":100}", "tempLimit", 95},
        {"{\"tempLimit\":-5}", "tempLimit", 0},
        {"{\"tempLimit\":0e999}", "tempLimit", 0},
        {" {\"tempLimit\":80, \"unknown\":[1,2]} \r\n", "tempLimit", 80},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.json);
        PerfSettings s = odd();
        ASSERT_TRUE(s.fromJson(r.json));
        const Field* f = fieldNamed(r.field);
        ASSERT_NE(f, nullptr);
        // The fields are floats: 0.8 stored as a float is off by about 1e-8, so an exact
        // comparison with the double would fail.
        EXPECT_NEAR(f->get(s), r.want, 1e-6);
        // Every other field keeps the odd record's value: the text overlays, it does not reset.
        PerfSettings probe = s;
        // Undoes the one expected change, after which the whole record must equal odd(). For msaa
        // 8, the probe's 4 goes back to 2.
        f->copy(probe, odd());
        EXPECT_TRUE(probe == odd());
    }
}

TEST(PerfSettings, RefusedTextsChangeNothing) {
    // Empty and blank texts, an unclosed object, extra characters after the end, an array at the
    // top, a broken literal and a closing brace with no opening one.
    const char* texts[] = {
        "",
        " \n\t\r",
        "{\"msaa\":2",
        "{\"msaa\":2}x",
        "[{\"msaa\":2}]",
        "{\"msaa\":tru}",
        "\"}",
        "{\"msaa\":2}}\v",
    };
    for (const char* t : texts) {
        PerfSettings s = odd();
        s.msaa = 3;  // unclamped: a refused text must not even clamp
        EXPECT_FALSE(s.fromJson(t)) << t;
        EXPECT_EQ(s.msaa, 3) << t;
        // 0.25 is the odd value; a reset to defaults would show 1.0 here.
        EXPECT_EQ(s.volume, 0.25f) << t;
    }
    PerfSettings s;
    s.msaa = 3;
    ASSERT_TRUE(s.fromJson("{}"));
    EXPECT_EQ(s.msaa, 2);  // read and clamped even with no key present
    EXPECT_TRUE(s.fromJson("{\"msaa\":4} \t\r\n"));
    EXPECT_TRUE(s.fromJson("{\"msaa\":4,\"msaa\":1}"));
    EXPECT_EQ(s.msaa, 1);  // a later duplicate wins
}

TEST(PerfSettings, Equality) {
    PerfSettings a, b;
    // Floats compare with a tolerance: 0.0005 in volume and resolution and 0.0009 in moveSpeed
    // still count as equal, while 0.002 in moveSpeed, tested below, does not.
    b.volume = a.volume - 0.0005f;
    b.resolution = a.resolution + 0.0005f;
    b.moveSpeed = a.moveSpeed + 0.0009f;
    EXPECT_TRUE(a == b);
    // Whole-number fields have no such slack. The small float differences are still in place, so
    // this step of one is what decides the result.
    b.tempLimit = a.tempLimit + 1;
    EXPECT_FALSE(a == b);
    PerfSettings c;
    c.moveSpeed += 0.002f;
    EXPECT_FALSE(a == c);
    PerfSettings d;
    d.autoResolution = false;
    EXPECT_FALSE(a == d);
}

TEST(DebugSettings, TextAndReading) {
    DebugSettings d;
    EXPECT_EQ(d.toJson(), "{\"view\":0,\"world\":0,\"hideSeeThrough\":0,\"hideCutout\":0,\"hideSky\":0,\"shot\":0}\n");
    d.view = 3;
    d.world = 1;
    d.hideSky = 1;
    d.shot = 1700000000;
    DebugSettings r;
    ASSERT_TRUE(r.fromJson(d.toJson()));
    EXPECT_EQ(r.view, 3);
    EXPECT_EQ(r.world, 1);
    EXPECT_EQ(r.hideSeeThrough, 0);
    EXPECT_EQ(r.hideCutout, 0);
    EXPECT_EQ(r.hideSky, 1);
    EXPECT_EQ(r.shot, 1700000000);

    // Past 2038 the request time keeps all its digits.
    d.shot = 4102444800;  // 2100-01-01
    EXPECT_EQ(d.toJson(), "{\"view\":3,\"world\":1,\"hideSeeThrough\":0,\"hideCutout\":0,\"hideSky\":1,\"shot\":4102444800}\n");
    ASSERT_TRUE(r.fromJson(d.toJson()));
    // 4102444800 is above 2147483647, so a pass through a signed 32-bit integer would change it.
    EXPECT_EQ(r.shot, 4102444800);

    // The four numbers are the record's state after reading over view 2, world 1, hideCutout 1 and
    // shot 5. view is limited to 0..4, world to 0..2 and hideCutout to at most 1. shot has no such
    // range: -3 stays, and 1e300 stops at INT64_MAX. true and "12" are not numbers and read as 0,
    // and a "view" nested in another object is ignored.
    struct Row {
        const char* json;
        int32_t view, world, hideCutout;
        int64_t shot;
    } rows[] = {
        {"{\"view\":7}", 4, 1, 1, 5},
        {"{\"view\":-1}", 0, 1, 1, 5},
        {"{\"view\":2.7}", 2, 1, 1, 5},
        {"{\"view\":true}", 0, 1, 1, 5},
        {"{\"world\":5}", 2, 1, 1, 5},
        {"{\"world\":-5,\"hideCutout\":9}", 2, 0, 1, 5},
        {"{\"shot\":-3}", 2, 1, 1, -3},
        {"{\"shot\":1e300}", 2, 1, 1, INT64_MAX},
        {"{\"shot\":\"12\"}", 2, 1, 1, 0},
        {"{}", 2, 1, 1, 5},
        {"  {\"other\":{\"view\":4}}\n", 2, 1, 1, 5},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.json);
        DebugSettings s;
        s.view = 2;
        s.world = 1;
        s.hideCutout = 1;
        s.shot = 5;
        ASSERT_TRUE(s.fromJson(row.json));
        EXPECT_EQ(s.view, row.view);
        EXPECT_EQ(s.world, row.world);
        EXPECT_EQ(s.hideCutout, row.hideCutout);
        EXPECT_EQ(s.shot, row.shot);
    }
    // "[1]}" and "5}" end in a brace but are not objects, so a look at the last character alone
    // would not refuse them.
    for (const char* bad : {"", "  ", "{\"view\":3", "[1]}", "5}", "{\"view\":nul}"}) {
        DebugSettings s;
        s.view = 9;  // out of range: a refused text must not limit it
        EXPECT_FALSE(s.fromJson(bad)) << bad;
        EXPECT_EQ(s.view, 9);
    }
}

}  // namespace
