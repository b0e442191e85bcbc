/*
 * Checks how a HomeWorld is written as JSON text and read back, both for texts from worldToJson
 * and for ones written by hand. Reading is lenient about members, replacing wrong types and odd
 * numbers with fallbacks, but strict about the format marker and the syntax, and a refused text
 * leaves the world as it was. The trip is not lossless: numbers are rounded, some fields are not
 * carried over, and a walkable mesh comes back as a collider. Several cases therefore compare
 * against adjusted values instead of the input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/world_json.h"

namespace {

// The transform a collider or wall spot gets when its text has no "world".
const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

bool sameFloats(const float* a, const float* b, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// EXPECT rather than ASSERT, because this function returns a value; after a failure the test goes
// on with whatever w holds.
HomeWorld read(const std::string& text) {
    HomeWorld w;
    EXPECT_TRUE(worldFromJson(text, w)) << text;
    return w;
}

// The members must start with a comma, or be empty, because they follow the format member
// directly.
std::string wrap(const std::string& members) {
    return "{\"format\":\"oenv-world\"" + members + "}";
}

TEST(WorldJson, DefaultWorldText) {
    EXPECT_EQ(worldToJson(HomeWorld()),
              "{\"format\":\"oenv-world\",\"version\":3,\"fallLimit\":30,\"origin\":\"\",\n"
              "\"spawns\":[],\n\"seats\":[],\n\"hotspots\":[],\n\"colliders\":[],\n"
              "\"walkable\":{\"positions\":[],\"indices\":[]},\n\"wallSpots\":[],\n\"gravity\":[]}\n");
}

TEST(WorldJson, NumberForms) {
    // Numbers keep five significant digits, so 123456 becomes 1.2346e+05 and 3.40282e38 loses its
    // last digit. Infinity and NaN have no JSON form and are written as 0; negative zero keeps its
    // sign.
    struct Row {
        float value;
        const char* text;
    } rows[] = {
        {30, "30"},
        {0.5f, "0.5"},
        {123456, "1.2346e+05"},
        {0.00001f, "1e-05"},
        {-2.25f, "-2.25"},
        {0.1f, "0.1"},
        {std::numeric_limits<float>::infinity(), "0"},
        {-std::numeric_limits<float>::infinity(), "0"},
        {std::numeric_limits<float>::quiet_NaN(), "0"},
        {3.4e38f, "3.4e+38"},
        {3.40282e38f, "3.4028e+38"},
        {-0.0f, "-0"},
    };
    for (const Row& r : rows) {
        HomeWorld w;
        w.fallLimit = r.value;
        const std::string t = worldToJson(w);
        // The closing comma ends the number, so "30" cannot match the start of a longer one.
        const std::string want = std::string("\"fallLimit\":") + r.text + ",";
        EXPECT_NE(t.find(want), std::string::npos) << r.text << " in " << t.substr(0, 80);
    }
}

TEST(WorldJson, FullRoundTrip) {
    HomeWorld w;
    w.fallLimit = 12.5f;
    w.origin = "meta";
    w.walkGrid = "grid\"text\\v1";
    WorldPoint sp;
    // A tab, quotes, a backslash and a two-byte UTF-8 character; all but the tab survive the trip.
    sp.name = "Start\tpoint \"A\" \\ \xc3\xa9";
    // Seven digits in, five in the text: it reads back as 1.2346.
    sp.pos[0] = 1.234567f;
    sp.pos[1] = -2;
    sp.pos[2] = 1e-7f;
    sp.yaw = 3.14159265f;
    sp.hidden = 1;
    w.spawns.push_back(sp);
    WorldPoint seat;
    seat.name = "Chair";
    seat.exit[0] = 0.25f;
    seat.exit[2] = -1;
    w.seats.push_back(seat);
    // A positional initializer, so it depends on the order of the members in WorldPoint.
    w.hotspots.push_back(WorldPoint{"Spot", {5, 0, 5}, 0, {0, 0, 0}, 0});

    WorldCollider box;
    box.name = "Box";
    box.role = 3;
    // Set to 1 here but expected as 0 after reading: this flag does not survive the trip.
    box.simplified = 1;
    box.hidden = 1;
    box.placed = 1;
    box.mesh = "4:floor#floor";
    // A large value that is exact in five digits, so it can be compared for equality below.
    box.world[12] = 100000.0f;
    box.world[13] = std::numeric_limits<float>::infinity();
    box.half[1] = 2;
    box.boxes = {1, 2, 3.5f};
    w.colliders.push_back(box);
    WorldCollider mesh;
    mesh.name = "Mesh";
    mesh.kind = 3;
    mesh.role = 2;  // not a role of the text: reads back as 0
    mesh.positions = {0, 0, 0, 1, 0, 0, 0, 0, 1};
    // 4000000000 fits only an unsigned 32-bit integer. It also points far past the three vertices
    // above, which shows that reading does not check indices against the positions.
    mesh.indices = {0, 1, 2, 4000000000u};
    w.colliders.push_back(mesh);
    WorldCollider capsule;
    capsule.kind = 2;
    capsule.role = 5;
    capsule.radius = 0.3f;
    capsule.length = 1.8f;
    w.colliders.push_back(capsule);

    WorldWallSpot ws;
    ws.name = "Wall";
    ws.world[0] = 0.5f;
    ws.width = 2;
    ws.height = 1.25f;
    ws.hidden = 1;
    w.wallSpots.push_back(ws);
    WorldGravity g;
    g.name = "Planet";
    g.kind = 1;
    g.radius = 40;
    g.priority = -3;
    g.half[2] = 7;
    w.gravity.push_back(g);
    // With indices present, this mesh is turned into an extra collider on reading, checked below
    // as the fourth.
    w.walkablePositions = {0, 0, 0, 1, 0, 0, 0, 0, 1};
    w.walkableIndices = {0, 1, 2};

    const std::string text = worldToJson(w);
    const std::string tail = "],\n\"walkGrid\":\"grid\\\"text\\\\v1\"}\n";
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    HomeWorld r;
    // The receiving world starts with other content: the four seats must be replaced by the one in
    // the text, not added to.
    r.fallLimit = 1;
    r.seats.resize(4);
    ASSERT_TRUE(worldFromJson(text, r));
    // Compares the texts after the first and second trips, not the original text, since the first
    // trip itself changes things: role 2 becomes 0, the tab goes and the walkable mesh moves.
    EXPECT_EQ(worldToJson(r), worldToJson(read(worldToJson(r))));  // stable after one trip

    EXPECT_EQ(r.fallLimit, 12.5f);
    EXPECT_EQ(r.origin, "meta");
    EXPECT_EQ(r.walkGrid, "grid\"text\\v1");
    ASSERT_EQ(r.spawns.size(), 1u);
    EXPECT_EQ(r.spawns[0].name, "Startpoint \"A\" \\ \xc3\xa9");  // the tab is dropped
    EXPECT_FLOAT_EQ(r.spawns[0].pos[0], 1.2346f);
    EXPECT_EQ(r.spawns[0].pos[1], -2.0f);
    EXPECT_FLOAT_EQ(r.spawns[0].pos[2], 1e-7f);
    EXPECT_FLOAT_EQ(r.spawns[0].yaw, 3.1416f);
    EXPECT_EQ(r.spawns[0].hidden, 1);
    ASSERT_EQ(r.seats.size(), 1u);
    EXPECT_EQ(r.seats[0].exit[0], 0.25f);
    EXPECT_EQ(r.seats[0].exit[2], -1.0f);
    EXPECT_EQ(r.seats[0].hidden, 0);
    ASSERT_EQ(r.hotspots.size(), 1u);
    EXPECT_EQ(r.hotspots[0].pos[2], 5.0f);

    ASSERT_EQ(r.colliders.size(), 4u);
    const WorldCollider& b = r.colliders[0];
    EXPECT_EQ(b.name, "Box");
    EXPECT_EQ(b.role, 3);
    EXPECT_EQ(b.simplified, 0);
    EXPECT_EQ(b.hidden, 1);
    EXPECT_EQ(b.placed, 1);
    EXPECT_EQ(b.mesh, "4:floor#floor");
    EXPECT_EQ(b.world[12], 100000.0f);
    EXPECT_EQ(b.world[13], 0.0f);  // non-finite written as 0
    EXPECT_EQ(b.half[1], 2.0f);
    EXPECT_EQ(b.boxes, (std::vector<float>{1, 2, 3.5f}));
    EXPECT_TRUE(b.positions.empty());
    const WorldCollider& m = r.colliders[1];
    EXPECT_EQ(m.kind, 3);
    EXPECT_EQ(m.role, 0);
    EXPECT_EQ(m.positions, mesh.positions);
    EXPECT_EQ(m.indices, mesh.indices);
    // The writer put out the default of 0.5; a collider whose text has no radius reads as 0
    // instead, as the hand-written rows show.
    EXPECT_EQ(m.radius, 0.5f);
    const WorldCollider& c = r.colliders[2];
    EXPECT_EQ(c.role, 5);
    EXPECT_FLOAT_EQ(c.radius, 0.3f);
    EXPECT_FLOAT_EQ(c.length, 1.8f);
    EXPECT_TRUE(c.indices.empty());  // only kind 3 carries a mesh
    const WorldCollider& walk = r.colliders[3];
    EXPECT_EQ(walk.name, "Walkable area");
    EXPECT_EQ(walk.kind, 3);
    EXPECT_EQ(walk.indices, w.walkableIndices);
    EXPECT_EQ(walk.positions, w.walkablePositions);
    // The mesh is moved, not copied, so writing the world again does not add a second walkable
    // collider.
    EXPECT_TRUE(r.walkableIndices.empty());
    EXPECT_TRUE(r.walkablePositions.empty());

    ASSERT_EQ(r.wallSpots.size(), 1u);
    EXPECT_EQ(r.wallSpots[0].world[0], 0.5f);
    EXPECT_EQ(r.wallSpots[0].width, 2.0f);
    EXPECT_EQ(r.wallSpots[0].height, 1.25f);
    EXPECT_EQ(r.wallSpots[0].hidden, 1);
    ASSERT_EQ(r.gravity.size(), 1u);
    EXPECT_EQ(r.gravity[0].name, "Planet");
    EXPECT_EQ(r.gravity[0].kind, 1);
    EXPECT_EQ(r.gravity[0].radius, 40.0f);
    EXPECT_EQ(r.gravity[0].priority, -3);
    EXPECT_EQ(r.gravity[0].half[2], 7.0f);
    EXPECT_EQ(r.gravity[0].hidden, 0);
    // Reading restores the walkGrid text but leaves the grid pointer null.
    EXPECT_EQ(r.grid, nullptr);
}

TEST(WorldJson, CollidersAsWrittenByHand) {
    // "trigger" counts only as the literal true and only when there is no "role"; it then gives
    // role 3. Role 2 and a role in quotes become 0, and 4.9 is cut to 4. An absent radius reads as
    // 0, but an absent half keeps 0.5. In a half list, the elements given replace the leading ones
    // and a non-number counts as 0, while a bare number in place of the list changes nothing.
    struct Row {
        const char* members;
        int role;
        float radius, h0, h1;
    } rows[] = {
        {"", 0, 0, 0.5f, 0.5f},
        {"\"trigger\":true", 3, 0, 0.5f, 0.5f},
        {"\"trigger\":1", 0, 0, 0.5f, 0.5f},
        {"\"role\":0,\"trigger\":true", 0, 0, 0.5f, 0.5f},
        {"\"role\":2", 0, 0, 0.5f, 0.5f},
        {"\"role\":3", 3, 0, 0.5f, 0.5f},
        {"\"role\":4.9", 4, 0, 0.5f, 0.5f},
        {"\"role\":5", 5, 0, 0.5f, 0.5f},
        {"\"role\":\"3\"", 0, 0, 0.5f, 0.5f},
        {"\"kind\":1,\"radius\":2", 0, 2, 0.5f, 0.5f},
        {"\"half\":[2]", 0, 0, 2, 0.5f},
        {"\"half\":[2,\"x\",4,5]", 0, 0, 2, 0},
        {"\"half\":7", 0, 0, 0.5f, 0.5f},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.members);
        HomeWorld w = read(wrap(std::string(",\"colliders\":[{") + r.members + "}]"));
        ASSERT_EQ(w.colliders.size(), 1u);
        EXPECT_EQ(w.colliders[0].role, r.role);
        EXPECT_EQ(w.colliders[0].radius, r.radius);
        EXPECT_EQ(w.colliders[0].half[0], r.h0);
        EXPECT_EQ(w.colliders[0].half[1], r.h1);
    }
    // "world" takes at most 16 elements; fewer replace only the leading ones.
    std::string twenty = "[";
    // Builds [2,3,...,21]; the first 16 values, 2 to 17, are taken and 18 to 21 are dropped.
    for (int i = 0; i < 20; ++i) twenty += std::to_string(i + 2) + (i < 19 ? "," : "]");
    HomeWorld w = read(wrap(",\"colliders\":[{\"world\":" + twenty + "},{\"world\":[2,3,4,5]}]"));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(w.colliders[0].world[i], float(i + 2));
    // Four elements replace the first four floats, and the rest stays identity.
    const float firstColumn[16] = {2, 3, 4, 5, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    EXPECT_TRUE(sameFloats(w.colliders[1].world, firstColumn, 16));

    HomeWorld idx = read(wrap(",\"colliders\":[{\"kind\":3,\"indices\":[-1,10000000000,2.7,\"5\",null,4294967295]}]"));
    // -1 is raised to 0, 10000000000 is cut to the 32-bit maximum and 2.7 loses its fraction. The
    // string and the null become 0 rather than being skipped, so later indices keep their places
    // in their triangles.
    EXPECT_EQ(idx.colliders[0].indices, (std::vector<uint32_t>{0, 4294967295u, 2, 0, 0, 4294967295u}));
}

TEST(WorldJson, TopLevelRules) {
    HomeWorld w = read(wrap(""));
    EXPECT_EQ(w.fallLimit, 30.0f);
    EXPECT_TRUE(w.empty());
    // A value of the wrong type gives 0, unlike an absent one, which gives the default of 30.
    EXPECT_EQ(read(wrap(",\"fallLimit\":\"far\"")).fallLimit, 0.0f);
    EXPECT_EQ(read(wrap(",\"fallLimit\":1e2")).fallLimit, 100.0f);
    // Text after the closing brace is accepted here, whereas the settings readers refuse it.
    EXPECT_EQ(read(" \n\t" + wrap(",\"origin\":7") + " trailing text").origin, "");

    // Walkable positions without indices stay where they are.
    HomeWorld p = read(wrap(",\"walkable\":{\"positions\":[1,2,3]}"));
    EXPECT_EQ(p.walkablePositions, (std::vector<float>{1, 2, 3}));
    EXPECT_TRUE(p.colliders.empty());
    HomeWorld q = read(wrap(",\"colliders\":[{\"name\":\"c\"}],\"walkable\":{\"positions\":[0,0,0,1,0,0,0,0,1],"
                            "\"indices\":[0,1,2]}"));
    // The walkable collider goes after those listed in the text, so their positions in the list do
    // not change.
    ASSERT_EQ(q.colliders.size(), 2u);
    EXPECT_EQ(q.colliders[1].name, "Walkable area");
    EXPECT_EQ(q.colliders[1].positions.size(), 9u);
    EXPECT_EQ(q.colliders[1].role, 0);
    EXPECT_TRUE(sameFloats(q.colliders[1].world, kIdentity, 16));

    // Points: members of other types read as empty or zero; lists of another type add nothing.
    HomeWorld pts = read(wrap(",\"spawns\":[{\"name\":3,\"pos\":[1],\"yaw\":\"x\",\"hidden\":1},5],"
                              "\"seats\":{\"a\":1}"));
    // The bare 5 is not an object but still adds a point, which keeps the later entries at their
    // own positions.
    ASSERT_EQ(pts.spawns.size(), 2u);
    EXPECT_EQ(pts.spawns[0].name, "");
    EXPECT_EQ(pts.spawns[0].pos[0], 1.0f);
    EXPECT_EQ(pts.spawns[0].pos[1], 0.0f);
    // hidden must be a JSON boolean; the number 1 does not count as true.
    EXPECT_EQ(pts.spawns[0].hidden, 0);
    EXPECT_TRUE(pts.seats.empty());

    HomeWorld grav = read(wrap(",\"gravity\":[{\"half\":[1]}],\"wallSpots\":[{}]"));
    EXPECT_EQ(grav.gravity[0].half[0], 1.0f);
    // The second element keeps the default of 5, while the absent radius reads as 0.
    EXPECT_EQ(grav.gravity[0].half[1], 5.0f);
    EXPECT_EQ(grav.gravity[0].radius, 0.0f);
    EXPECT_TRUE(sameFloats(grav.wallSpots[0].world, kIdentity, 16));
}

TEST(WorldJson, RefusedTextsLeaveTheWorldAlone) {
    // The marker must match exactly, so a trailing space is enough to refuse a text. In the text
    // with "tru" the marker is right and the error comes later, inside the spawns, yet the world
    // must still be untouched.
    const char* texts[] = {
        "",
        "[1,2]",
        "{\"format\":\"oenv-world \"}",
        "{\"format\":1}",
        "{\"version\":3}",
        "{\"format\":\"oenv-world\",\"spawns\":[tru]}",
        "\"oenv-world\"",
    };
    for (const char* t : texts) {
        HomeWorld w;
        w.origin = "kept";
        w.spawns.resize(2);
        EXPECT_FALSE(worldFromJson(t, w)) << t;
        EXPECT_EQ(w.origin, "kept");
        EXPECT_EQ(w.spawns.size(), 2u);
    }
}

TEST(WorldJson, WalkGridWrittenOnlyWhenPresentAndLast) {
    HomeWorld w;
    w.spawns.resize(1);
    EXPECT_EQ(worldToJson(w).find("walkGrid"), std::string::npos);
    w.walkGrid = "g";
    const std::string t = worldToJson(w);
    const std::string tail = "],\n\"walkGrid\":\"g\"}\n";
    // Guards the subtraction below: with a shorter text the unsigned difference would wrap and
    // substr would throw.
    ASSERT_GT(t.size(), tail.size());
    EXPECT_EQ(t.substr(t.size() - tail.size()), tail);
    EXPECT_EQ(read(t).walkGrid, "g");
}

TEST(WorldJson, ColliderLayout) {
    HomeWorld w;
    w.colliders.resize(2);
    w.colliders[1].kind = 3;
    // Role 3 is written twice, as the number and as "trigger":true. Kind 3 is what brings in the
    // positions and indices lists, even when they are empty, as the second entry below shows.
    w.colliders[1].role = 3;
    const std::string t = worldToJson(w);
    const std::string want =
        "\"colliders\":[\n"
        "{\"name\":\"\",\"kind\":0,\"role\":0,\"trigger\":false,\"world\":[1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1],"
        "\"half\":[0.5,0.5,0.5],\"radius\":0.5,\"length\":0},\n"
        "{\"name\":\"\",\"kind\":3,\"role\":3,\"trigger\":true,\"world\":[1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1],"
        "\"half\":[0.5,0.5,0.5],\"radius\":0.5,\"length\":0,\"positions\":[],\"indices\":[]}],\n";
    EXPECT_NE(t.find(want), std::string::npos) << t;
    std::string pt;
    WorldPoint p;
    p.name = "a";
    p.hidden = 1;
    world_detail::point(pt, p);
    // hidden is stored as the number 1 but written as true, the form that reading requires.
    EXPECT_EQ(pt, "{\"name\":\"a\",\"pos\":[0,0,0],\"yaw\":0,\"exit\":[0,0,0],\"hidden\":true}");
    // Bytes below 0x20 are dropped, the quote and the backslash are escaped, and 0x7f and 0xff
    // pass through unchanged. Seven bytes lose two, gain two escapes and two enclosing quotes, and
    // make nine.
    EXPECT_EQ(world_detail::q(std::string("a\x01\x1f\"\\\x7f\xff", 7)), std::string("\"a\\\"\\\\\x7f\xff\"", 9));
}

}  // namespace
