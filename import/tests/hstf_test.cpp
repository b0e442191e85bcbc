// HSTF readers: transforms, keys, parent paths, curves, asset references, component capture
// and deltas, on inline documents.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "import/hstf.h"

namespace {

using tinyjson::Value;

// EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void. After a
// bad document the test goes on with whatever v holds, and the log shows the text.
Value parse(const std::string& text) {
    Value v;
    EXPECT_TRUE(tinyjson::tryParse(text, v)) << text;
    return v;
}

// An entity whose one transform component has `fields` as its data.
Value transformEntity(const std::string& fields,
                      const std::string& cls = "horizon::platform_api::TransformPlatformComponent") {
    // The closing "}}]}" ends, in order, the data object, the component, the components array and
    // the entity, so `fields` must be one complete JSON value.
    return parse(R"({"id":"e","components":[{"data":{"class":")" + cls + R"(","data":)" + fields +
                 "}}]}");
}

// Wide enough for the rounded angle 1.5708 in the cases below, which is under 1e-5 away from a
// quarter turn.
constexpr float kTol = 1e-4f;
constexpr float kHalfPi = 1.5707963f;

TEST(HstfTransform, RotationsPositionsAndScales) {
    struct Case {
        const char* fields;
        float pos[3];
        float rot[4];
        float scale[3];
    };
    // A quarter turn has a half angle of 45 degrees, whose sine and cosine are both sqrt(0.5).
    const float s = std::sqrt(0.5f);
    // Rotations are listed as x, y, z, w. A quaternion without "w" is read with w = 1, so {"y":1}
    // is (0, 1, 0, 1) and normalises to (0, s, 0, s). One of zero length falls back to identity.
    // Missing scale members stay 1, missing position members 0, and a string where a number
    // belongs counts as missing: "5" gives x = 0 while y and z are still read.
    const Case cases[] = {
        {R"({})", {0, 0, 0}, {0, 0, 0, 1}, {1, 1, 1}},
        {R"({"localRotation":{"x":0,"y":1.5708,"z":0}})", {0, 0, 0}, {0, s, 0, s}, {1, 1, 1}},
        // With "w" the same object is a quaternion, normalised.
        {R"({"localRotation":{"x":0,"y":3,"z":0,"w":4}})", {0, 0, 0}, {0, 0.6f, 0, 0.8f}, {1, 1, 1}},
        {R"({"localRotationQuat":{"x":0,"y":0,"z":0,"w":0}})", {0, 0, 0}, {0, 0, 0, 1}, {1, 1, 1}},
        {R"({"localRotationQuat":{"x":0,"y":0,"z":0}})", {0, 0, 0}, {0, 0, 0, 1}, {1, 1, 1}},
        {R"({"localRotationQuat":{"y":1}})", {0, 0, 0}, {0, s, 0, s}, {1, 1, 1}},
        // The quaternion form wins over the Euler one.
        {R"({"localRotationQuat":{"y":1},"localRotation":{"x":1}})", {0, 0, 0}, {0, s, 0, s}, {1, 1, 1}},
        {R"({"localScale":{"x":2}})", {0, 0, 0}, {0, 0, 0, 1}, {2, 1, 1}},
        {R"({"localPosition":{"x":2}})", {2, 0, 0}, {0, 0, 0, 1}, {1, 1, 1}},
        {R"({"localPosition":{"x":"5","y":1,"z":2.5}})", {0, 1, 2.5f}, {0, 0, 0, 1}, {1, 1, 1}},
    };
    for (const Case& c : cases) {
        const Transform t = parseHstfEntityTransform(transformEntity(c.fields));
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(t.position[i], c.pos[i], kTol) << c.fields;
            EXPECT_NEAR(t.scale[i], c.scale[i], kTol) << c.fields;
        }
        // Compared member by member, so the sign matters too: the negated quaternion would fail
        // here although it describes the same rotation.
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(t.rotation[i], c.rot[i], kTol) << c.fields;
    }
}

TEST(HstfTransform, ClassMatchAndOrder) {
    // A versioned class name still matches; a later component overwrites an earlier one.
    Transform t = parseHstfEntityTransform(transformEntity(
        R"({"localPosition":{"x":1}})", "ns::TransformPlatformComponentV2"));
    EXPECT_EQ(t.position[0], 1);
    t = parseHstfEntityTransform(parse(R"({"components":[
        {"data":{"class":"TransformPlatformComponent","data":{"localPosition":{"x":1}}}},
        {"data":{"class":"OtherComponent","data":{"localPosition":{"x":7}}}},
        {"nodata":1},
        {"data":{"class":"TransformPlatformComponent","data":{"localPosition":{"y":3}}}}]})"));
    // The later transform component replaces the earlier one as a whole. It names only y, so the x
    // = 1 read before it goes back to 0 instead of being merged. The 7 of the other class and the
    // entry without "data" play no part.
    EXPECT_EQ(t.position[0], 0);
    EXPECT_EQ(t.position[1], 3);
    // A "components" member that is no array gives the default transform, seen here by its scale
    // of 1.
    EXPECT_EQ(parseHstfEntityTransform(parse(R"({"components":5})")).scale[0], 1);
}

TEST(HstfTransform, EulerAngles) {
    float q[4];
    // Angles are in radians and the result is ordered x, y, z, w, so a turn about Y alone fills
    // q[1] and q[3].
    hstfEulerToQuat(0, kHalfPi, 0, q);
    EXPECT_NEAR(q[1], 0.7071f, kTol);
    EXPECT_NEAR(q[3], 0.7071f, kTol);
    hstfEulerToQuat(kHalfPi, 0, 0, q);
    EXPECT_NEAR(q[0], 0.7071f, kTol);
    EXPECT_NEAR(q[3], 0.7071f, kTol);
    // qY.qX.qZ: Z applied first, Y last. Rotating +Z by (x=90, y=90) about X then Y.
    hstfEulerToQuat(kHalfPi, kHalfPi, 0, q);
    Transform t;
    std::copy(q, q + 4, t.rotation);
    float m[16];
    // The matrix is stored by columns: m[8] to m[10] are the third column, which is where local +Z
    // ends up. The order of the two turns shows in it, since Y before X would give (1, 0, 0)
    // instead of (0, -1, 0).
    hstfTransformMatrix(t, m);
    // Local +Z: X by +90 takes it to -Y; Y by +90 keeps -Y.
    EXPECT_NEAR(m[8], 0, kTol);
    EXPECT_NEAR(m[9], -1, kTol);
    EXPECT_NEAR(m[10], 0, kTol);
}

TEST(HstfKeys, Guid13AndParentPaths) {
    // The key is what follows the last slash, cut to 13 characters. Shorter tails are kept as they
    // are, and an id ending in a slash gives an empty key.
    EXPECT_EQ(hstfGuid13("a/b/0123456789ABCDEF"), "0123456789ABC");
    EXPECT_EQ(hstfGuid13("ABC"), "ABC");
    EXPECT_EQ(hstfGuid13("a/"), "");
    EXPECT_EQ(hstfGuid13(""), "");

    // 70 ancestors in a chain: the 64 nearest make the path.
    std::string text = R"({"entities":[)";
    std::string links;
    // Makes e0 to e70 with e(i) a child of e(i+1), so e0 is the innermost entity and e70 the root.
    // The last one gets no link.
    for (int i = 0; i <= 70; ++i) {
        text += (i ? "," : "") + std::string(R"({"id":"e)") + std::to_string(i) + R"(","name":"n)" +
                std::to_string(i) + "\"}";
        if (i < 70)
            links += (i ? "," : "") + std::string(R"({"relationshipType":"RelationChildOf","source":"e)") +
                     std::to_string(i) + R"(","destination":"e)" + std::to_string(i + 1) + "\"}";
    }
    text += R"(],"relationships":[)" + links + "]}";
    const Value doc = parse(text);
    HstfEntityMap entities;
    HstfParentMap parents;
    ASSERT_TRUE(hstfEntityMaps(doc, entities, parents));
    const std::string path = entityParentPath("e0", entities, parents);
    // The path runs from the outermost ancestor to the nearest and leaves out the entity itself.
    // From e0 the 64 nearest are n1 to n64, so n65 to n70 are cut off and 64 labels are joined by
    // 63 slashes.
    EXPECT_EQ(path.substr(0, 4), "n64/");
    EXPECT_EQ(path.substr(path.size() - 3), "/n1");
    EXPECT_EQ(std::count(path.begin(), path.end(), '/'), 63);

    // A cycle ends; an unknown parent gives its id; a non-string name an empty label.
    const Value cyc = parse(R"({"entities":[{"id":"a","name":"A"},{"id":"b","name":5}],
        "relationships":[{"relationshipType":"RelationChildOf","source":"a","destination":"b"},
                         {"relationshipType":"RelationChildOf","source":"b","destination":"a"},
                         {"relationshipType":"RelationChildOf","source":"c","destination":"ghost"},
                         {"relationshipType":"RelationParentOf","source":"d","destination":"a"}]})");
    // The same maps are filled again, so the chain's entries are removed first to keep the two
    // documents apart.
    entities.clear();
    parents.clear();
    hstfEntityMaps(cyc, entities, parents);
    const std::string cycle = entityParentPath("a", entities, parents);
    EXPECT_LE(std::count(cycle.begin(), cycle.end(), '/'), 63);
    // From "a" the walk alternates b, a, b, a until the limit of 64 steps, so the label A appears
    // in half of them.
    EXPECT_EQ(std::count(cycle.begin(), cycle.end(), 'A'), 32);
    // "c" is not listed as an entity itself. Its link alone is enough to find the parent, and as
    // that parent has no entry either, its id stands in for the name.
    EXPECT_EQ(entityParentPath("c", entities, parents), "ghost");
    // Only RelationChildOf links make parents, so the RelationParentOf link leaves "d" without a
    // path.
    EXPECT_EQ(entityParentPath("d", entities, parents), "");
}

TEST(HstfCurves, LastKeyframeValue) {
    const Value d = parse(R"({"c":{"data":{"keyframes":[{"data":{"value":1}},{"data":{"value":2.5}}]}},
        "empty":{"data":{"keyframes":[]}}, "novalue":{"data":{"keyframes":[{"data":{}}]}}})");
    // The -1 is a marker: the reader must write `out` only when it finds a value, so callers can
    // put their default there beforehand. It is set again for each key below, otherwise a value
    // left from the key before could hide a wrong write.
    float out = -1;
    curveLastValue(d, "c", out);
    EXPECT_EQ(out, 2.5f);
    for (const char* key : {"empty", "novalue", "missing"}) {
        out = -1;
        curveLastValue(d, key, out);
        EXPECT_EQ(out, -1) << key;
    }
}

TEST(HstfAssetKeys, ThreeReadersAndTheirRefusals) {
    const Value d = parse(R"({"ok":{"packageOrRemoteId":"12x","ingestionId":"34","targetId":"56"},
        "num":{"packageOrRemoteId":"1","ingestionId":34,"targetId":1},
        "big":{"ingestionId":"99999999999999999999999"},
        "real":{"ingestionId":"7","targetId":9.9}})");
    // Ids in strings are read up to the first character that is no digit, so "12x" gives 12.
    AssetKey k = componentAssetKey(d, "ok");
    EXPECT_EQ(k, (AssetKey{12, 34, 56}));
    // A real targetId is truncated, 9.9 to 9, and the absent package id stays 0.
    EXPECT_EQ(componentAssetKey(d, "real"), (AssetKey{0, 7, 9}));
    EXPECT_EQ(componentAssetKey(d, "missing"), AssetKey{});
    // This reader throws where the next two return a key. In "num" the ingestionId is a number
    // instead of a string, and in "big" it has 23 digits, more than 64 bits can hold.
    EXPECT_THROW(componentAssetKey(d, "num"), std::invalid_argument);
    EXPECT_THROW(componentAssetKey(d, "big"), std::out_of_range);

    EXPECT_EQ(assetKeyOf(d["ok"]), (AssetKey{12, 34, 56}));
    // Stops at the faulty member and keeps what came before.
    EXPECT_EQ(assetKeyOf(d["num"]), (AssetKey{1, 0, 0}));
    // The package id is read first and is a number here, so reading stops at once and the valid
    // ingestionId "3" is never reached.
    EXPECT_EQ(assetKeyOf(parse(R"({"packageOrRemoteId":5,"ingestionId":"3"})")), AssetKey{});

    // The override reader takes numbers as well as strings, truncating 34.9 to 34. Members it
    // cannot read become 0 instead of throwing, as the next check shows.
    EXPECT_EQ(overrideTextureKey(parse(R"({"ingestionId":34.9,"targetId":"8"})")),
              (AssetKey{0, 34, 8}));
    EXPECT_EQ(overrideTextureKey(parse(R"({"packageOrRemoteId":"zz","ingestionId":true})")),
              AssetKey{});
    // Huge and NaN-like reals saturate instead of overflowing the conversion.
    EXPECT_EQ(assetKeyOf(parse(R"({"targetId":1e300})")).targetId, 0xFFFFFFFFu);
}

TEST(HstfCapture, FlatteningAndValueTexts) {
    const Value e = parse(R"({"components":[
        {"data":{"class":"horizon::platform_api::AnimatorPlatformComponent","version":3,
          "data":{"skeleton":{"ingestionId":"123","targetId":7},
                  "animations":[{"data":{"animation":{"targetId":5}}}],
                  "b":true,"n":null,"r":0.5,"i":2.0,"big":1234567.0,"e":{},"a":[]}}},
        {"nodata":{}},
        {"data":{"data":[1,2.5]}},
        {"data":{"class":"X","data":"x"}},
        {"data":{"class":"Deep","data":{"a":{"b":{"c":{"d":{"e":{"f":{"g":{"h":1,"i":{"j":2}}}}}}}}}}}]})");
    DrawableEntity d;
    captureHstfComponents(e, d);
    // Five entries are listed but the one without "data" is skipped. ASSERT, because the indexing
    // below needs all four.
    ASSERT_EQ(d.components.size(), 4u);
    const EnvComponent& a = d.components[0];
    EXPECT_EQ(a.shortName, "AnimatorPlatformComponent");
    EXPECT_EQ(a.version, 3);
    // Rows come out sorted by key, not in document order: "skeleton" is written first but listed
    // last. The empty object and the empty array give no row. Reals are printed with six
    // significant digits, so 1234567.0 becomes 1.23457e+06 and 2.0 becomes 2.
    const std::vector<std::pair<std::string, std::string>> expect = {
        {"animations[0].data.animation.targetId", "5"},
        {"b", "true"},
        {"big", "1.23457e+06"},
        {"i", "2"},
        {"n", "null"},
        {"r", "0.5"},
        {"skeleton.ingestionId", "123"},
        {"skeleton.targetId", "7"},
    };
    EXPECT_EQ(a.fields, expect);
    // A component without a class is still captured, with an empty name and version 0.
    EXPECT_EQ(d.components[1].className, "");
    EXPECT_EQ(d.components[1].version, 0);
    EXPECT_EQ(d.components[1].fields,
              (std::vector<std::pair<std::string, std::string>>{{"[0]", "1"}, {"[1]", "2.5"}}));
    // Data that is a plain value has no member names to join, so its one row has an empty path.
    EXPECT_EQ(d.components[2].fields,
              (std::vector<std::pair<std::string, std::string>>{{"", "x"}}));
    // Level 8 is kept, level 9 dropped.
    EXPECT_EQ(d.components[3].fields,
              (std::vector<std::pair<std::string, std::string>>{{"a.b.c.d.e.f.g.h", "1"}}));
}

TEST(HstfDeltasTest, KeysRemovalMergeAndAppend) {
    const char* doc = R"({"entities":[
        {"id":"a/b/0123456789ABCDEF","components":[
          {"data":{"class":"T","data":{"localPosition":{"x":5,"y":6},"localScale":{"x":2}}}},
          {"data":{"class":"T","data":{"second":1}}}]},
        {"id":"other"}]})";
    struct Case {
        const char* key;
        const char* delta;
        const char* check;  // what the first entity must then show
    };
    Value d = parse(doc);
    HstfDeltas none;
    applyHstfDeltas(d, none);
    EXPECT_EQ(d["entities"][size_t(0)]["components"].arrayValue.size(), 2u);

    // Each call starts from a freshly parsed document, so no case sees the changes of another. The
    // list keeps its order and may repeat a key, which the cases with two deltas rely on.
    auto apply = [&](const std::vector<std::pair<std::string, std::string>>& list) {
        Value out = parse(doc);
        HstfDeltas deltas;
        for (const auto& [k, t] : list) deltas.emplace_back(k, parse(t));
        applyHstfDeltas(out, deltas);
        return out;
    };
    // The full id and a 14-character key match nothing.
    for (const char* key : {"a/b/0123456789ABCDEF", "0123456789ABCD"}) {
        const Value out = apply({{key, R"({"components":null})"}});
        EXPECT_FALSE(out["entities"][size_t(0)].objectValue.count("__removedByDelta")) << key;
    }
    // Removal, then a later merge still applies to the marked entity.
    Value out = apply({{"0123456789ABC", R"({"components":null})"},
                       {"0123456789ABC", R"({"components":[{"data":{"class":"New","version":4}}]})"}});
    // Refers into `out`, so it must not be used after the next assignment to `out`. The same holds
    // for `f` further down.
    const Value& e = out["entities"][size_t(0)];
    EXPECT_TRUE(e["__removedByDelta"].boolValue);
    // Null components only mark the entity. Its two components remain, and the unknown class "New"
    // is appended as the third.
    ASSERT_EQ(e["components"].arrayValue.size(), 3u);
    EXPECT_EQ(e["components"][size_t(2)]["data"]["version"].intValue, 4);

    // Fields replace whole values of the first component of the class only; two deltas apply in
    // order; a component without a class is dropped.
    out = apply({{"0123456789ABC", R"({"components":[{"data":{"class":"T","data":{"localPosition":{"x":1}}}},
                                                      {"data":{"data":{"q":1}}}]})"},
                 {"0123456789ABC", R"({"components":[{"data":{"class":"T","data":{"localScale":{"y":9}}}}]})"}});
    const Value& f = out["entities"][size_t(0)]["components"];
    // Still two: both deltas name the existing class T, and the component without a class is not
    // appended.
    ASSERT_EQ(f.arrayValue.size(), 2u);
    const Value& fields = f[size_t(0)]["data"]["data"];
    EXPECT_EQ(fields["localPosition"]["x"].intValue, 1);
    // The delta's {"x":1} takes the place of the whole {"x":5,"y":6}, so y is gone. The second
    // delta does the same to localScale, yet leaves the localPosition set by the first.
    EXPECT_FALSE(fields["localPosition"].objectValue.count("y"));
    EXPECT_EQ(fields["localScale"]["y"].intValue, 9);
    EXPECT_FALSE(fields["localScale"].objectValue.count("x"));
    EXPECT_FALSE(f[size_t(1)]["data"]["data"].objectValue.count("localPosition"));

    // An entity without components gets an array; a non-array delta changes nothing.
    out = apply({{"other", R"({"components":[{"data":{"class":"C"}}]})"},
                 {"other", R"({"components":7})"}});
    // "other" is shorter than 13 characters, so the whole id is its key. The one component comes
    // from the first delta.
    EXPECT_EQ(out["entities"][size_t(1)]["components"].arrayValue.size(), 1u);
}

TEST(HstfWorldMatrix, ChainsMemoAndDepthLimit) {
    // 20 nested entities each 1 m above its parent; the document placed 100 m along X.
    std::string text = R"({"entities":[)";
    std::string links;
    // Links run the other way from the parent path test: e(i+1) is a child of e(i), so e0 is the
    // root and e(k) stands k + 1 metres up.
    for (int i = 0; i < 20; ++i) {
        text += (i ? "," : "") + std::string(R"({"id":"e)") + std::to_string(i) +
                R"(","components":[{"data":{"class":"TransformPlatformComponent","data":{"localPosition":{"y":1}}}}]})";
        if (i + 1 < 20)
            links += (i ? "," : "") + std::string(R"({"relationshipType":"RelationChildOf","source":"e)") +
                     std::to_string(i + 1) + R"(","destination":"e)" + std::to_string(i) + "\"}";
    }
    text += R"(],"relationships":[)" + links + "]}";
    const Value doc = parse(text);
    HstfEntityMap entities;
    HstfParentMap parents;
    hstfEntityMaps(doc, entities, parents);
    // Stored by columns like the transform matrices, with the translation in elements 12 to 14.
    const float placement[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 100, 0, 0, 1};
    HstfEntityWorldMatrix world(entities, parents, placement);
    // e19 with depth 16: itself plus 16 ancestors, the 16th treated as a root on the placement.
    const float* w = world("e19", 16);
    EXPECT_FLOAT_EQ(w[12], 100);
    // Counts e19 down to e3, 17 entities of 1 m each. The full chain would give 20.
    EXPECT_FLOAT_EQ(w[13], 17);
    EXPECT_EQ(world("e19", 16), w);  // remembered: the same pointer
    // The chain of e2 ends at the real root within the limit, so e0, e1 and e2 add up to 3.
    EXPECT_FLOAT_EQ(world("e2", 16)[13], 3);
    // An unknown id is placed at the placement itself.
    EXPECT_FLOAT_EQ(world("nobody", 16)[12], 100);
    EXPECT_FLOAT_EQ(world("nobody", 16)[13], 0);
}

}  // namespace
