// The Clay model reader: layouts by version, instances and atlases, vertex compaction, node
// placement and paths, animation records from hand-filled tracks, and every failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "clay/loader_record.h"
#include "clay/tests/model_writer.h"

namespace {

using modelw::Bytes;

// Offsets in modelw::simple(): header 48, version 4, 4 bytes, "MeshData" 12; a node of 60.
constexpr size_t kBody = 48 + 4 + 4 + 12;
// Eight filler bytes, the name "root" with its 4-byte prefix, the parent index and ten floats: 60
// bytes. A longer node name in simple() would shift each offset derived from this one.
constexpr size_t kNodeBytes = 8 + 8 + 4 + 40;
constexpr size_t kMatCountAt = kBody + 4 + kNodeBytes;
// The material list is measured by building it, so the path and id here must stay equal to those
// in simple(), or the truncation and count tests would hit other fields.
const size_t kMeshCountAt = kMatCountAt + 4 + modelw::mat("Materials/Mat_A.mat", 7).size();
// Added to kMeshCountAt this reaches the first entry's list count. The submesh count is 4 bytes
// further on and the first submesh's base vertex 8.
constexpr size_t kEntryHead = 4 + 9 + 4;  // mesh count, two strings

struct Parsed {
    bool ok = false;
    std::string log;
};

// The loader is not reset here, so parsing twice into one loader appends, which
// ComposedFilesShiftNodes relies on. Tests that need a clean state make a new OpaLoader.
Parsed parse(OpaLoader& l, const Bytes& b) {
    testing::internal::CaptureStderr();
    Parsed r;
    r.ok = l.parseModel(b);
    r.log = testing::internal::GetCapturedStderr();
    return r;
}

// The arguments are in the opposite order to the overload above, which this one calls with the
// built bytes.
Parsed parse(const modelw::Model& m, OpaLoader& l) { return parse(l, modelw::build(m)); }

std::vector<float> pos(const MeshData& m, uint32_t v) {
    return {m.positions[3 * v], m.positions[3 * v + 1], m.positions[3 * v + 2]};
}

// The range crosses each threshold in the writer: two bytes after the indices from 1028, submesh
// tails of 25, 33 and 41 bytes, and 2, 5 or 11 instance words. The second entry and instance
// matter, because a wrongly sized tail or record would misplace everything behind it.
TEST(ClayModel, EveryVersionLayout) {
    for (uint32_t version = 1027; version <= 1033; ++version) {
        SCOPED_TRACE(version);
        modelw::Model m = modelw::simple(version);
        m.entries.push_back(modelw::quad());
        m.nodes.push_back({"second", 0, {5, 0, 0}});
        // Five words are given for every version; the writer cuts them to 2 before 1031 and pads
        // them with zeros to 11 at 1033.
        m.instances = {{0, 0, 0, 0, 0}, {1, 1, 0, 0, 0}};
        OpaLoader l;
        const Parsed r = parse(m, l);
        ASSERT_TRUE(r.ok) << r.log;
        ASSERT_EQ(l.meshes.size(), 2u);
        const MeshData& a = l.meshes[0];
        EXPECT_EQ(a.name, "Materials/Mat_A.mat");
        EXPECT_EQ(a.vertexCount, 4u);
        EXPECT_EQ(a.indexCount, 6u);
        EXPECT_EQ(a.indices, (std::vector<uint32_t>{0, 1, 2, 0, 2, 3}));
        // Vertex 1 of the quad is (1, 0, 0) and node "second" moves it by 5 in x.
        EXPECT_EQ(pos(l.meshes[1], 1), (std::vector<float>{6, 0, 0}));
        // v flipped, lightmap from set 1.
        EXPECT_EQ(a.uv0, (std::vector<float>{0, 1, 1, 1, 1, 0, 0, 0}));
        EXPECT_EQ(a.lightmapUv, (std::vector<float>{0, 1, 0.5f, 1, 0.5f, 0.5f, 0, 0.5f}));
        // The quad's four vertices carry one identical colour, and the mesh then gets no
        // per-vertex colour array.
        EXPECT_TRUE(a.colors.empty());
        EXPECT_EQ(a.sourceId, "root");
        const std::string words = version < 1031 ? "2" : version < 1033 ? "5" : "11";
        EXPECT_NE(r.log.find("(perInst=" + words + ")"), std::string::npos) << r.log;
    }
}

TEST(ClayModel, Failures) {
    auto truncatedAt = [](const modelw::Model& m, size_t cut) {
        Bytes b = modelw::build(m);
        b.resize(cut);
        return b;
    };
    const modelw::Model base = modelw::simple();
    const Bytes full = modelw::build(base);
    const size_t payload = kBody;
    modelw::Model badKey = base;
    badKey.mats = {Bytes{1, 0xFF, 0xFF, 4, 0, 'N', 'a', 'm', 'e', 200}};
    modelw::Model list = base;
    list.entries[0].listCount = 2;
    Bytes notOpaa = full;
    notOpaa[0] = 'X';
    // With no entries or instances, the body ends in two zero counts of 4 bytes each. They have to
    // be cut off below: otherwise the 2 bytes of the id would be completed to 8 by those zeros and
    // the value would read without an error.
    Bytes idCut = modelw::build([] {
        modelw::Model m = modelw::simple();
        m.mats = {{1, 0xFF, 0xFF, 2, 0, 'I', 'd', 1, 2}};  // u64 cut short
        m.entries.clear();
        m.instances.clear();
        return m;
    }());
    idCut.resize(idCut.size() - 8);  // the counts after the material are gone
    // Each cut lands at a chosen field. The "entry" case removes 4 bytes of instance count, 44 of
    // instance words and the 2 bytes after the indices, so the entry is whole up to its last index
    // and still must be refused.
    const struct {
        const char* name;
        Bytes bytes;
        const char* message;
    } cases[] = {
        {"47 bytes", Bytes(full.begin(), full.begin() + 47), "not an OPAA container"},
        {"magic", notOpaa, "not an OPAA container"},
        {"type", opaaw::container(opaaw::typed(1033, "Skin", modelw::body(base))),
         "unexpected type"},
        {"node count only", truncatedAt(base, payload + 4), "node parse failed"},
        {"inside a node", truncatedAt(base, payload + 20), "node parse failed"},
        {"unknown key", modelw::build(badKey), "material[0] unknown field 'Name' @"},
        {"id value", idCut, "material parse failed"},
        {"no mesh count", truncatedAt(base, kMeshCountAt), "meshCount=0\n[OPA] mesh parse failed"},
        {"list", modelw::build(list), "entry[0] AF0A94 list count=2 unsupported"},
        {"entry", truncatedAt(base, full.size() - 4 - 11 * 4 - 2), "entry[0] truncated"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OpaLoader l;
        const Parsed r = parse(l, c.bytes);
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.log.find(c.message), std::string::npos) << r.log;
        // A failure must leave no meshes behind, even when it comes after nodes and materials were
        // read.
        EXPECT_TRUE(l.meshes.empty());
    }
    // An unknown key fails the file even after a good material.
    modelw::Model second = base;
    second.mats.push_back(badKey.mats[0]);
    OpaLoader l;
    EXPECT_NE(parse(second, l).log.find("material[1] unknown field"), std::string::npos);
}

TEST(ClayModel, MaterialsAndNames) {
    modelw::Model m = modelw::simple();
    m.mats = {Bytes{200}};
    // Material 0 exists but has no path, so its mesh gets an empty name. Material 4 is past the
    // list of one, and that is the case which falls back to "MeshData.sub".
    m.entries[0].submeshes = {{0, 0, 3, 0}, {0, 3, 3, 4}};
    OpaLoader l;
    ASSERT_TRUE(parse(m, l).ok);
    ASSERT_EQ(l.mats.size(), 1u);
    EXPECT_EQ(l.mats[0].id, 0u);
    EXPECT_EQ(l.mats[0].path, "");
    ASSERT_EQ(l.meshes.size(), 2u);
    EXPECT_EQ(l.meshes[0].name, "");
    EXPECT_EQ(l.meshes[1].name, "MeshData.sub");
}

TEST(ClayModel, DefaultInstancesAndAtlases) {
    modelw::Model m = modelw::simple();
    m.nodes = {{"a", -1, {1, 0, 0}}, {"b", -1, {2, 0, 0}}, {"c", -1, {3, 0, 0}}};
    m.entries = {modelw::quad(), modelw::quad(), modelw::quad()};
    // Without instance records each entry is drawn once and placed by the node of the same index,
    // so entry e starts at x = e + 1.
    m.instances.clear();
    OpaLoader l;
    const Parsed r = parse(m, l);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(l.meshes.size(), 3u);
    for (uint32_t e = 0; e < 3; ++e) EXPECT_EQ(pos(l.meshes[e], 0)[0], float(e + 1));
    EXPECT_NE(r.log.find("instances=0 (perInst=11) atlasGrid=1"), std::string::npos);

    // The grid stays 1 when all instances name the same atlas cell, whatever its number. Otherwise
    // it is the smallest side whose square exceeds the highest cell: 5 needs 3, since 2 * 2 = 4 is
    // too few, 8 still fits in 3, and 1 needs 2.
    const struct {
        std::vector<uint32_t> atlases;
        int grid;
    } cases[] = {{{0, 0, 5}, 3}, {{4, 4, 4}, 1}, {{3}, 1}, {{0, 8}, 3}, {{1, 0}, 2}};
    for (const auto& c : cases) {
        modelw::Model a = modelw::simple();
        a.instances.clear();
        for (uint32_t at : c.atlases) a.instances.push_back({0, 0, 0, 0, at});
        OpaLoader la;
        const Parsed ra = parse(a, la);
        ASSERT_TRUE(ra.ok);
        EXPECT_NE(ra.log.find("atlasGrid=" + std::to_string(c.grid)), std::string::npos);
        const MeshData& last = la.meshes.back();
        const uint32_t at = c.atlases.back();
        const float g = float(c.grid);
        // Cells run row by row: cell 5 in a grid of 3 is column 2, row 1, so vertex 2 lands at u =
        // (2 + 1) / 3 = 1 and v = 1 / 3.
        const float col = c.grid > 1 ? float(at % c.grid) : 0,
                    row = c.grid > 1 ? float(at / c.grid) : 0;
        // Vertex 2 has u = 1, v = 1 (flipped to 0).
        EXPECT_FLOAT_EQ(last.uv0[4], (col + 1) / g);
        EXPECT_FLOAT_EQ(last.uv0[5], (row + 0) / g);
    }
}

TEST(ClayModel, SubmeshRangesAndCompaction) {
    modelw::Model m = modelw::simple();
    modelw::Entry& e = m.entries[0];
    e.indices = {2, 2, 0, 2, 1, 3, 9};
    e.submeshes = {
        {0, 0, 5, 0},            // compaction order
        {0, 5, 0, 0},            // empty: skipped silently
        {0, 6, 2, 0},            // past the index data
        {0, 0xFFFFFFFFu, 2, 0},  // wraps in 32 bits
        {0, 5, 2, 0},            // index 9 reads vertex 0
        {2, 0, 3, 0},            // base 2
        {0xFFFFFFFFu, 0, 2, 0},  // base + index wraps in 32 bits
    };
    OpaLoader l;
    const Parsed r = parse(m, l);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(l.meshes.size(), 4u);
    // Vertices are renumbered in order of first use: 2, 2, 0, 2, 1 makes vertex 2 the new 0,
    // vertex 0 the new 1 and vertex 1 the new 2. Vertex 3 is not used and is left out.
    EXPECT_EQ(l.meshes[0].indices, (std::vector<uint32_t>{0, 0, 1, 0, 2}));
    EXPECT_EQ(pos(l.meshes[0], 0), (std::vector<float>{1, 1, 0}));
    EXPECT_EQ(pos(l.meshes[0], 1), (std::vector<float>{0, 0, 0}));
    EXPECT_EQ(pos(l.meshes[0], 2), (std::vector<float>{1, 0, 0}));
    // Indices 3 and 9: the entry has 4 vertices, so 9 is replaced by vertex 0 and the submesh is
    // kept.
    EXPECT_EQ(l.meshes[1].indices, (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(pos(l.meshes[1], 1), (std::vector<float>{0, 0, 0}));
    // Base 2: indices 2, 2, 0 are vertices 4 (past: vertex 0), 4 again, then 2.
    EXPECT_EQ(l.meshes[2].indices, (std::vector<uint32_t>{0, 0, 1}));
    EXPECT_EQ(pos(l.meshes[2], 0), (std::vector<float>{0, 0, 0}));
    EXPECT_EQ(pos(l.meshes[2], 1), (std::vector<float>{1, 1, 0}));
    // Vertex 2^32 + 1 is past the entry: vertex 0, not vertex 1.
    EXPECT_EQ(l.meshes[3].indices, (std::vector<uint32_t>{0, 0}));
    // Both indices end at vertex 0, which is stored once. A sum wrapped to 32 bits would give
    // vertex 1 at (1, 0, 0).
    EXPECT_EQ(l.meshes[3].positions, (std::vector<float>{0, 0, 0}));
    size_t oob = 0;
    for (size_t at = r.log.find("inst mesh0 submesh range OOB"); at != std::string::npos;
         at = r.log.find("inst mesh0 submesh range OOB", at + 1))
        ++oob;
    // Only the range past the 7 indices and the wrapping one are reported; the empty submesh adds
    // no message.
    EXPECT_EQ(oob, 2u);
}

// Each instance fails for its own reason: no positions, an index type that is not supported, no
// submeshes, and an entry number past the list. The entries themselves read without error, yet a
// file that yields no mesh still makes parseModel() return false.
TEST(ClayModel, SkippedInstancesAndEntries) {
    modelw::Model m = modelw::simple();
    modelw::Entry noPositions = modelw::quad();
    noPositions.positions.clear();
    noPositions.attrs.clear();
    modelw::Entry longIndices = modelw::quad();
    longIndices.indexType = "kUnsignedInt";
    modelw::Entry noSubmeshes = modelw::quad();
    noSubmeshes.submeshes.clear();
    m.entries = {noPositions, longIndices, noSubmeshes};
    m.instances = {{0, 0}, {0, 1}, {0, 2}, {0, 7}};
    OpaLoader l;
    const Parsed r = parse(m, l);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(l.meshes.empty());
    EXPECT_NE(r.log.find("entry[1] nv=4 std=4 idx=6 submeshes=1 (idxType unsupported)"),
              std::string::npos)
        << r.log;
}

TEST(ClayModel, NodePlacementAndPaths) {
    modelw::Model m = modelw::simple();
    // Unnormalised quaternion w = 1, z = 1 with scale 2, 3, 4 and a translation.
    m.nodes = {{"root", -1, {10, 20, 30}, {1, 0, 0, 1}, {2, 3, 4}},
               {"arm", 0, {1, 0, 0}},
               {"", 1},
               {"hand", 2},
               {"late", 5},  // a later parent is no parent
               {"loopA", 6},
               {"loopB", 5}};
    m.entries[0].positions = {1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    m.instances = {{0, 0}, {3, 0}, {4, 0}, {6, 0}, {99, 0}};
    OpaLoader l;
    ASSERT_TRUE(parse(m, l).ok);
    ASSERT_EQ(l.meshes.size(), 5u);
    // The quaternion is used as stored, not normalised. For w = z = 1 the matrix has -1 on the x
    // and y diagonal and -2 and 2 beside it, so the scaled vertex (2, 3, 4) turns into (-8, 1, 4),
    // and the translation gives (2, 21, 34). A normalised one would give (7, 22, 34).
    EXPECT_EQ(pos(l.meshes[0], 0), (std::vector<float>{2, 21, 34}));
    EXPECT_EQ(pos(l.meshes[1], 1), (std::vector<float>{8, 24, 30}));
    // The nameless node between "arm" and "hand" passes its transform on but adds neither a name
    // nor a slash to the path.
    EXPECT_EQ(l.meshes[1].sourceId, "root/arm/hand");
    EXPECT_EQ(pos(l.meshes[2], 1), (std::vector<float>{0, 0, 0}));
    // Node 99 does not exist, so the vertices stay as stored and the path is empty.
    EXPECT_EQ(pos(l.meshes[4], 0), (std::vector<float>{1, 1, 1}));
    EXPECT_EQ(l.meshes[4].sourceId, "");
    // The cycle walks stop after 64 nodes.
    const std::string& late = l.meshes[2].sourceId;
    // Paths follow a later parent although placement ignores it, so "late" walks into the loop. 64
    // names are joined by 63 slashes.
    EXPECT_EQ(std::count(late.begin(), late.end(), '/'), 63);
    EXPECT_TRUE(late.ends_with("loopB/loopA/late")) << late;
    const std::string& loop = l.meshes[3].sourceId;
    EXPECT_EQ(std::count(loop.begin(), loop.end(), '/'), 63);
}

// Nodes of a second file are appended to animNodes with their parents shifted by the 3 already
// there, while roots keep -1. The record's node 5 is the file's node 2 plus 3, and its mesh number
// counts the first file's mesh. nodes, in contrast, holds the last file only.
TEST(ClayModel, ComposedFilesShiftNodes) {
    OpaLoader l;
    l.nodeTracks["spin"] = {};
    modelw::Model a = modelw::simple();
    a.nodes = {{"root"}, {"x", 0}, {"y", 1}};
    modelw::Model b = modelw::simple();
    b.nodes = {{"base"}, {"spin", 0}, {"leaf", 1}};
    b.instances = {{2, 0}, {0, 0}};
    ASSERT_TRUE(parse(a, l).ok);
    ASSERT_TRUE(parse(b, l).ok);
    ASSERT_EQ(l.animNodes.size(), 6u);
    EXPECT_EQ(l.animNodes[2].parent, 1);
    EXPECT_EQ(l.animNodes[3].parent, -1);
    EXPECT_EQ(l.animNodes[4].parent, 3);
    EXPECT_EQ(l.animNodes[5].parent, 4);
    ASSERT_EQ(l.animRecs.size(), 1u);
    EXPECT_EQ(l.animRecs[0].mesh, 1u);
    EXPECT_EQ(l.animRecs[0].node, 5);
    EXPECT_EQ(l.nodes.size(), 3u);
    EXPECT_EQ(l.nodes[0].name, "base");
}

TEST(ClayModel, AnimationRecords) {
    OpaLoader l;
    // An empty track is enough, as the reader looks for the node's name among the keys.
    l.nodeTracks["arm"] = {};
    l.uvTracks["water"] = {};
    l.tintTracks["glow"].frames = 3;
    // Four values a frame, with alpha last. Glow's alpha goes from 0.9 to 1 and counts as
    // animated; dim's goes from 0.5 to 0.54 and does not.
    l.tintTracks["glow"].values = {0.5f, 0.25f, 1, 1, 0, 0, 0, 0.9f, 0, 0, 0, 1};
    l.tintTracks["dim"].frames = 2;
    l.tintTracks["dim"].values = {1, 1, 1, 0.5f, 1, 1, 1, 0.54f};
    modelw::Model m = modelw::simple();
    m.nodes = {{"root", -1, {0, 0, 5}}, {"arm", 0, {0, 3, 0}}, {"hand", 1, {1, 0, 0}},
               {"water", 0, {7, 0, 0}}, {"glow", 0},           {"dim", 0}};
    m.instances = {{2, 0}, {3, 0}, {4, 0}, {5, 0}};
    ASSERT_TRUE(parse(m, l).ok);
    ASSERT_EQ(l.meshes.size(), 4u);

    // The animated ancestor leaves the hand's vertices in node space.
    EXPECT_EQ(l.meshes[0].skinned, 1);
    EXPECT_EQ(pos(l.meshes[0], 1), (std::vector<float>{1, 0, 0}));
    ASSERT_EQ(l.animRecs.size(), 1u);
    // The record names the mesh's own node, not the ancestor "arm" that has the track.
    EXPECT_EQ(l.animRecs[0].node, 2);
    EXPECT_EQ(l.animRecs[0].mode, -1);
    EXPECT_EQ(l.animRecs[0].basePositions, l.meshes[0].positions);

    ASSERT_EQ(l.uvAnimRecs.size(), 1u);
    EXPECT_EQ(l.uvAnimRecs[0].mesh, 1u);
    EXPECT_EQ(l.uvAnimRecs[0].node, "water");
    EXPECT_EQ(l.uvAnimRecs[0].baseUv, l.meshes[1].uv0);
    EXPECT_EQ(l.meshes[1].skinned, 1);
    // A UV track leaves placement alone: 7 from "water" and 5 from "root" are already in the
    // vertices, unlike the hand's.
    EXPECT_EQ(pos(l.meshes[1], 0), (std::vector<float>{7, 0, 5}));

    ASSERT_EQ(l.tintRecs.size(), 2u);
    EXPECT_EQ(l.tintRecs[0].node, "glow");
    // The mesh starts with the colour of the track's first frame.
    EXPECT_EQ(l.meshes[2].color[0], 0.5f);
    EXPECT_EQ(l.meshes[2].color[1], 0.25f);
    EXPECT_EQ(l.meshes[2].tintAlphaAnimated, 1);
    EXPECT_EQ(l.meshes[3].tintAlphaAnimated, 0);  // alpha spans 0.04
    EXPECT_EQ(l.meshes[3].skinned, 1);
    EXPECT_TRUE(l.vatRecs.empty());
}

TEST(ClayModel, VertexAnimationRecords) {
    OpaLoader l;
    // Set by hand, because parseModel() is called here without load(), which derives it from the
    // file name.
    l.currentAsset = "tree";
    l.vatData["tree"].width = 3;
    l.vatData["tree"].height = 40;
    l.animMaxFrames = 12;
    modelw::Model m = modelw::simple();
    m.nodes = {{"root", -1, {0, 10, 0}}};
    // Infinity and a NaN as half-float bits, written raw through u1Bits so that no conversion can
    // alter them.
    constexpr int32_t kHalfInf = 0x7C00, kHalfNan = 0x7E00;
    m.entries[0].attrs = {{0, 0, 0.4f, 0}, {0, 0, 1.6f, 0}, {0, 0, -0.7f, 0}, {0, 0, 0, 0}};
    m.entries[0].attrs[3].u1Bits = kHalfInf;
    m.entries[0].positions.insert(m.entries[0].positions.end(), {9, 9, 9});
    // Using the vertices in the order 0 to 4 keeps compaction from renumbering them, so columns
    // can be compared by position. Vertex 4 has a position but no attribute record.
    m.entries[0].indices = {0, 1, 2, 3, 4, 0};
    modelw::Entry none = modelw::quad();
    none.attrs.clear();
    m.entries.push_back(none);
    m.instances = {{0, 0}, {0, 1}};
    ASSERT_TRUE(parse(m, l).ok);
    ASSERT_EQ(l.vatRecs.size(), 2u);
    // This refers into l.vatRecs, and another parse into l would append there; the second round
    // therefore has its own loader.
    const OpaLoader::VatRec& r = l.vatRecs[0];
    // Columns: 0.4 -> 0, 1.6 -> 2, -0.7 -> 0 (negative), inf -> 0, vertex 4 uses record 0.
    EXPECT_EQ(r.columns, (std::vector<int32_t>{0, 2, 0, 0, 0}));
    m.entries[0].attrs[0].u1Bits = kHalfNan;
    m.entries[0].attrs[3].u1 = 2.4f;
    m.entries[0].attrs[3].u1Bits = -1;
    OpaLoader nan;
    nan.currentAsset = "tree";
    nan.vatData["tree"].width = 3;
    ASSERT_TRUE(parse(m, nan).ok);
    // A column is u1 plus a half with the fraction cut off, so 1.6 gives 2.1 and then 2.
    EXPECT_EQ(nan.vatRecs[0].columns, (std::vector<int32_t>{0, 2, 0, 2, 0}));  // NaN -> 0, 2.9 -> 2
    EXPECT_EQ(r.basePositions, l.meshes[0].positions);
    EXPECT_EQ(pos(l.meshes[0], 1), (std::vector<float>{1, 0, 0}));  // untransformed
    // Element 13 is the y translation. The node's matrix goes into the record because the mesh's
    // vertices were left in node space.
    EXPECT_EQ(r.world[13], 10.0f);
    EXPECT_EQ(r.data, &l.vatData["tree"]);
    EXPECT_EQ(l.vatRecs[1].columns, (std::vector<int32_t>{0, 0, 0, 0}));
    // The height of 40 raises the earlier maximum of 12.
    EXPECT_EQ(l.animMaxFrames, 40);
    EXPECT_EQ(l.meshes[0].skinned, 1);

    // Another asset's data does not apply.
    OpaLoader other;
    other.currentAsset = "rock";
    other.vatData["tree"].width = 3;
    ASSERT_TRUE(parse(modelw::simple(), other).ok);
    EXPECT_TRUE(other.vatRecs.empty());
}

TEST(ClayModel, HostileInputs) {
    modelw::Model m = modelw::simple();
    m.entries.push_back(modelw::quad());
    m.instances = {{0, 0, 0, 0, 1}, {0, 1, 0, 0, 2}};
    const Bytes full = modelw::build(m);
    // Every prefix is tried, so the data ends once inside each field. The return value is not
    // checked; what must hold is that any meshes left have 3 floats a vertex and no index past
    // their vertices.
    for (size_t n = 0; n < full.size(); ++n) {
        OpaLoader l;
        l.verbose = 0;
        const Bytes cut(full.begin(), full.begin() + long(n));
        l.parseModel(cut);
        for (const MeshData& mesh : l.meshes) {
            ASSERT_EQ(mesh.positions.size(), 3u * mesh.vertexCount);
            for (uint32_t i : mesh.indices) ASSERT_LT(i, mesh.vertexCount);
        }
    }
    // Counts near 2^32 at every count field fail quickly without large allocations.
    const size_t at[] = {kBody,
                         kMatCountAt,
                         kMeshCountAt,
                         kMeshCountAt + kEntryHead,
                         kMeshCountAt + kEntryHead + 4,
                         kMeshCountAt + kEntryHead + 8};
    for (size_t offset : at) {
        // These values also expose products taken in 32 bits: 0x80000000 times any even record
        // size wraps to 0 and would pass a size check.
        for (uint32_t v : {0xFFFFFFFFu, 0xFFFFFFF0u, 0x80000000u}) {
            Bytes b = full;
            bytes::wr32(b.data() + offset, v);
            OpaLoader l;
            l.verbose = 0;
            l.parseModel(b);
            for (const MeshData& mesh : l.meshes)
                for (uint32_t i : mesh.indices) ASSERT_LT(i, mesh.vertexCount);
        }
    }
}

}  // namespace
