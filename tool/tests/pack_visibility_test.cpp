// Packing leaves out what no one can see: a glTF room written here, with a closed cabinet
// holding a small box, packed with and without the visibility bake.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "import/hsl_scene.h"
#include "testing/test_files.h"
#include "tool/oenv_tool.h"
#include "tool/tests/tool_run.h"
#include "walk/walk_grid.h"
#include "walk/walk_world.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using V = std::array<float, 3>;

// Builds a small room as triangles, writes it as a self-contained glTF file, packs that through
// the command line and compares the loaded package with the loaded source. room() lays out the
// parts with quad() and box(), gltf() turns them into JSON with the buffer encoded by base64(),
// and named() finds a part again after loading. The pack tests first redirect the caches and clear
// the visibility variables, because the tool runs in this process and a value left by the shell or
// another test would change the bake.
struct Part {
    std::string name;
    std::vector<V> positions;
    std::vector<uint32_t> indices;
    // A rectangle: corner o, edges e1 and e2.
    void quad(V o, V e1, V e2) {
        // Taken before the corners are added, so the new indices start at this rectangle's first
        // corner even when the part already holds others.
        const uint32_t base = uint32_t(positions.size());
        positions.push_back(o);
        positions.push_back({o[0] + e1[0], o[1] + e1[1], o[2] + e1[2]});
        positions.push_back({o[0] + e1[0] + e2[0], o[1] + e1[1] + e2[1], o[2] + e1[2] + e2[2]});
        positions.push_back({o[0] + e2[0], o[1] + e2[1], o[2] + e2[2]});
        // Two triangles share the diagonal from o to the opposite corner. Their winding gives a
        // normal along e1 x e2, so swapping the two edges turns the rectangle round.
        for (uint32_t i : {0u, 1u, 2u, 0u, 2u, 3u}) indices.push_back(base + i);
    }
    // The six faces of the box from lo to hi.
    void box(V lo, V hi) {
        const float sx = hi[0] - lo[0], sy = hi[1] - lo[1], sz = hi[2] - lo[2];
        // The order of edges makes each face look out of the box. Here x comes before z, and x
        // cross z points down, which is outward for the bottom.
        quad(lo, {sx, 0, 0}, {0, 0, sz});
        quad({lo[0], hi[1], lo[2]}, {0, 0, sz}, {sx, 0, 0});
        quad(lo, {0, sy, 0}, {sx, 0, 0});
        quad({lo[0], lo[1], hi[2]}, {sx, 0, 0}, {0, sy, 0});
        quad(lo, {0, 0, sz}, {0, sy, 0});
        quad({hi[0], lo[1], lo[2]}, {0, sy, 0}, {0, 0, sz});
    }
};

std::string base64(const std::vector<uint8_t>& in) {
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Three bytes become one 24-bit number, cut into four 6-bit letters. A last group that is
    // short leaves its low bits zero and is padded: the single byte 0x4D gives 19 and 16, so
    // "TQ==". Empty input gives empty text.
    for (size_t i = 0; i < in.size(); i += 3) {
        uint32_t v = uint32_t(in[i]) << 16;
        if (i + 1 < in.size()) v |= uint32_t(in[i + 1]) << 8;
        if (i + 2 < in.size()) v |= in[i + 2];
        out += k[(v >> 18) & 63];
        out += k[(v >> 12) & 63];
        out += i + 1 < in.size() ? k[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? k[v & 63] : '=';
    }
    return out;
}

// A glTF file of one node a part, every buffer inline.
std::string gltf(const std::vector<Part>& parts) {
    std::vector<uint8_t> buf;
    std::string views, accessors, meshes, nodes, list;
    // Returns the offset where the bytes landed, which the buffer view needs. Both kinds of data
    // are made of 4-byte values, so offsets stay multiples of 4, as glTF requires of its
    // accessors.
    auto append = [&](const void* p, size_t n) {
        const size_t at = buf.size();
        buf.resize(at + n);
        std::memcpy(buf.data() + at, p, n);
        return at;
    };
    for (size_t k = 0; k < parts.size(); ++k) {
        const Part& p = parts[k];
        // glTF requires bounds on a position accessor. They start from the first vertex, so a part
        // must have at least one.
        V lo = p.positions[0], hi = p.positions[0];
        for (const V& v : p.positions)
            for (int a = 0; a < 3; ++a)
                lo[a] = std::min(lo[a], v[a]), hi[a] = std::max(hi[a], v[a]);
        // Positions and then indices for each part fix the numbering: part k owns views and
        // accessors 2k and 2k + 1. Part 3, the cabinet, has 6 and 7, and the mesh written below
        // relies on that.
        const size_t pos = append(p.positions.data(), p.positions.size() * sizeof(V));
        const size_t idx = append(p.indices.data(), p.indices.size() * 4);
        const std::string sep = k ? "," : "";
        views += sep + "{\"buffer\":0,\"byteOffset\":" + std::to_string(pos) +
                 ",\"byteLength\":" + std::to_string(p.positions.size() * sizeof(V)) +
                 "},{\"buffer\":0,\"byteOffset\":" + std::to_string(idx) +
                 ",\"byteLength\":" + std::to_string(p.indices.size() * 4) + "}";
        auto num = [](float f) { return std::to_string(f); };
        // In glTF, component type 5126 is a float and 5125 an unsigned 32-bit integer, matching
        // the arrays copied into the buffer.
        accessors += sep + "{\"bufferView\":" + std::to_string(2 * k) +
                     ",\"componentType\":5126,\"count\":" + std::to_string(p.positions.size()) +
                     ",\"type\":\"VEC3\",\"min\":[" + num(lo[0]) + "," + num(lo[1]) + "," +
                     num(lo[2]) + "],\"max\":[" + num(hi[0]) + "," + num(hi[1]) + "," + num(hi[2]) +
                     "]},{\"bufferView\":" + std::to_string(2 * k + 1) +
                     ",\"componentType\":5125,\"count\":" + std::to_string(p.indices.size()) +
                     ",\"type\":\"SCALAR\"}";
        meshes += sep + "{\"name\":\"" + p.name + "\",\"primitives\":[{\"attributes\":{" +
                  "\"POSITION\":" + std::to_string(2 * k) +
                  "},\"indices\":" + std::to_string(2 * k + 1) + "}]}";
        nodes += sep + "{\"name\":\"" + p.name + "\",\"mesh\":" + std::to_string(k) + "}";
        list += sep + std::to_string(k);
    }
    // The declared length counts the raw bytes, not the longer base64 text.
    return "{\"asset\":{\"version\":\"2.0\"},\"scene\":0,\"scenes\":[{\"nodes\":[" + list +
           "]}],\"nodes\":[" + nodes + "],\"meshes\":[" + meshes + "],\"accessors\":[" + accessors +
           "],\"bufferViews\":[" + views +
           "],\"buffers\":[{\"byteLength\":" + std::to_string(buf.size()) +
           ",\"uri\":\"data:application/octet-stream;base64," + base64(buf) + "\"}]}";
}

// A 6 x 6 x 3 m room; a closed cabinet 1.2 m high with 0.1 m walls (below the walk headroom, so
// no one stands in it) holding at its centre a box a fifth of its inner size.
std::vector<Part> room() {
    const V clo = {-0.6f, 0, -0.6f}, chi = {0.6f, 1.2f, 0.6f};
    const float wall = 0.1f;  // the cabinet's walls are solid: an outer and an inner shell
    Part floor{"floor", {}, {}}, walls{"walls", {}, {}}, ceiling{"ceiling", {}, {}};
    // The room's surfaces face inward: z before x makes the floor look up, x before z makes the
    // ceiling look down.
    floor.quad({-3, 0, -3}, {0, 0, 6}, {6, 0, 0});
    ceiling.quad({-3, 3, -3}, {6, 0, 0}, {0, 0, 6});
    walls.quad({-3, 0, -3}, {6, 0, 0}, {0, 3, 0});
    walls.quad({-3, 0, 3}, {0, 3, 0}, {6, 0, 0});
    walls.quad({-3, 0, -3}, {0, 3, 0}, {0, 0, 6});
    walls.quad({3, 0, -3}, {0, 0, 6}, {0, 3, 0});
    Part cabinet{"cabinet", {}, {}}, box{"hidden_box", {}, {}};
    cabinet.box(clo, chi);
    V ilo = clo, ihi = chi;
    // The inner shell runs from -0.5 to 0.5 in x and z and from 0.1 to 1.1 in y, a cube of 1 m.
    for (int a = 0; a < 3; ++a) ilo[a] += wall, ihi[a] -= wall;
    cabinet.box(ilo, ihi);
    V c, h;
    // A tenth of the inner size on either side of the centre makes a cube of 0.2 m around (0, 0.6,
    // 0), clear of the cabinet's walls.
    for (int a = 0; a < 3; ++a) c[a] = (ilo[a] + ihi[a]) / 2, h[a] = (ihi[a] - ilo[a]) / 10;
    box.box({c[0] - h[0], c[1] - h[1], c[2] - h[2]}, {c[0] + h[0], c[1] + h[1], c[2] + h[2]});
    return {floor, walls, ceiling, cabinet, box};
}

ToolRun run(std::vector<std::string> args) { return runTool(std::move(args)); }

// Matches part of a name, so a mesh is still found if loading adds to it, and the first match
// wins. The pointer leads into the scene's own list and is good while that scene lives unchanged;
// null means no match.
const MeshData* named(const HslScene& s, const std::string& part) {
    for (const MeshData& m : s.meshes)
        if (m.name.find(part) != std::string::npos) return &m;
    return nullptr;
}

TEST(PackVisibility, HiddenBoxIsLeftOut) {
    TempDir tmp{"orvel-packvis"};
    TempDir cache{"orvel-packvis-cache"};
    setenv("ORVEL_TEX_CACHE", (cache / "tex").c_str(), 1);
    setenv("ORVEL_OENV_CACHE", (cache / "oenv").c_str(), 1);
    setenv("XDG_CACHE_HOME", cache.path.c_str(), 1);
    // Each of these could switch off or shrink the bake under test, so the run starts without
    // them.
    for (const char* n : {"OH_NO_VIS_CULL", "OH_VIS_DRYRUN", "OH_VIS_SPOTS"}) unsetenv(n);
    const fs::path model = tmp / "room.gltf";
    ASSERT_TRUE(testing_support::writeFile(model, gltf(room())));

    HslScene source;
    std::string error;
    ASSERT_TRUE(loadHslScene({model.string()}, source, error)) << error;
    // Computed from the full model, this is the reference for the walk grid stored in the package.
    const HomeWorld world = walkWorld(source);
    ASSERT_TRUE(world.grid);

    const fs::path out = tmp / "room.oenv";
    const ToolRun r = run({"pack", out.string(), model.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const size_t line = r.err.find("[optimize] from ");
    ASSERT_NE(line, std::string::npos) << r.err;
    // The search starts at the summary line, so zeros in earlier progress lines don't count.
    EXPECT_EQ(r.err.find(" 0 of ", line), std::string::npos) << r.err;  // a non-zero share

    HslScene packed;
    ASSERT_TRUE(loadHslScene({out.string()}, packed, error)) << error;
    // A mesh that loses its triangles keeps its place in the list, which is why the counts agree
    // and the hidden box can still be found with no indices.
    ASSERT_EQ(packed.meshes.size(), source.meshes.size());
    const MeshData* box = named(packed, "hidden_box");
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->indices.empty());
    for (const char* seen : {"floor", "walls", "ceiling"}) {
        SCOPED_TRACE(seen);
        ASSERT_NE(named(packed, seen), nullptr);
        // Equal lists mean that no visible triangle was lost and none changed places.
        EXPECT_EQ(named(packed, seen)->indices, named(source, seen)->indices);
    }
    // The stored grid equals that of the uncut room, so leaving triangles out changes nothing
    // about where one can walk.
    EXPECT_EQ(packed.world.walkGrid, encodeWalkGrid(*world.grid));

    // Without the bake every triangle stays.
    const fs::path plain = tmp / "plain.oenv";
    const ToolRun p = run({"pack", plain.string(), "--no-optimize", model.string()});
    ASSERT_EQ(p.status, 0) << p.err;
    // Equal triangles alone could also come from a bake that found nothing to drop; the absent
    // line shows that it didn't run.
    EXPECT_EQ(p.err.find("[optimize]"), std::string::npos) << p.err;
    HslScene whole;
    ASSERT_TRUE(loadHslScene({plain.string()}, whole, error)) << error;
    ASSERT_EQ(whole.meshes.size(), source.meshes.size());
    for (size_t k = 0; k < whole.meshes.size(); ++k)
        EXPECT_EQ(whole.meshes[k].indices, source.meshes[k].indices) << k;
}

TEST(PackVisibility, EyeSpotsLine) {
    // After 1.5 seconds no time left is given yet. The share is cut, not rounded: 3100 of 9000 is
    // 34.4 and shows as 34.
    EXPECT_EQ(oenvtool::eyeSpotsText(3100, 9000, 1.5),
              "pack: visibility 3100 of 9000 eye spots (34%)");
    // The estimate scales the elapsed time by what remains: 6.3 x 2696 / 1200 is about 14.2, shown
    // as 14 s. The share of 30.8 shows as 30.
    EXPECT_EQ(oenvtool::eyeSpotsText(1200, 3896, 6.3),
              "pack: visibility 1200 of 3896 eye spots (30%, 14 s left)");
    // With nothing done there is no rate to scale, so the estimate is left out and no division by
    // zero can arise.
    EXPECT_EQ(oenvtool::eyeSpotsText(0, 9000, 5.0), "pack: visibility 0 of 9000 eye spots (0%)");
    EXPECT_EQ(oenvtool::eyeSpotsText(9000, 9000, 60.0),
              "pack: visibility 9000 of 9000 eye spots (100%, 0 s left)");
}

}  // namespace

namespace {

// A package pack has just made is up to date: upgrade leaves it as it is, byte for byte.
TEST(PackVisibility, UpgradeOfAFreshPackageChangesNothing) {
    TempDir tmp{"orvel-packup"};
    TempDir cache{"orvel-packup-cache"};
    setenv("ORVEL_TEX_CACHE", (cache / "tex").c_str(), 1);
    setenv("ORVEL_OENV_CACHE", (cache / "oenv").c_str(), 1);
    setenv("XDG_CACHE_HOME", cache.path.c_str(), 1);
    for (const char* n : {"OH_NO_VIS_CULL", "OH_VIS_DRYRUN", "OH_VIS_SPOTS"}) unsetenv(n);
    const fs::path model = tmp / "room.gltf";
    ASSERT_TRUE(testing_support::writeFile(model, gltf(room())));
    const fs::path out = tmp / "room.oenv";
    const ToolRun p = run({"pack", out.string(), model.string()});
    ASSERT_EQ(p.status, 0) << p.err;
    const testing_support::Bytes before = testing_support::readFile(out);
    // Two empty reads would compare equal, so the package must have content before the comparison
    // means anything.
    ASSERT_FALSE(before.empty());
    const ToolRun u = run({"upgrade", out.string()});
    ASSERT_EQ(u.status, 0) << u.err;
    EXPECT_NE(u.out.find("already up to date"), std::string::npos) << u.out << u.err;
    // Compared inside EXPECT_TRUE, so a failure doesn't print both packages byte by byte.
    EXPECT_TRUE(testing_support::readFile(out) == before);
}

}  // namespace
