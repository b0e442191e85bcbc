/*
 * Writes mesh records with chosen vertex layouts, index buffers and faults, and checks what
 * parseRendMesh returns and what it prints to stderr. Most tests describe parts as MeshPart
 * values, let homerec::mesh serialise them and read the result through parseAll, which gathers the
 * outputs and the log in one Out. Broken records are assembled from fbx tables, or by patching
 * finished bytes. The expected numbers rest on the helpers: positions are multiples of the vertex
 * number, and the stock indices run 1, 2, 3.
 */
#include "import/rendmesh.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "testing/env_guard.h"
#include "import/fb_probe.h"
#include "import/tests/home_records.h"
#include "shadertex/astc_decode.h"

namespace {

using homerec::Attribute;
using homerec::Bytes;
using testing_support::EnvGuard;
using homerec::MeshPart;

// n vertices of `stride` bytes, position (i, 2i, 3i); `fill` writes the rest of vertex i.
Bytes vertices(uint32_t n, uint32_t stride,
               const std::function<void(uint32_t, uint8_t*)>& fill = {}) {
    Bytes b(size_t(n) * stride, 0);
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t* v = &b[size_t(i) * stride];
        // A stride below 12 has no room for a position and stays zero. Otherwise vertex 2, for
        // example, is at (2, 4, 6), so a wrong stride or base shows in the values.
        if (stride >= 12)
            for (int c = 0; c < 3; ++c) {
                const float f = float(i * (c + 1));
                std::memcpy(v + 4 * c, &f, 4);
            }
        if (fill) fill(i, v);
    }
    return b;
}

void putHalf(uint8_t* p, float f) { bytes::wr16(p, astc::floatToHalf(f)); }
// Copied bytewise because the packed layouts put floats at unaligned offsets such as 22.
void putFloat(uint8_t* p, float f) { std::memcpy(p, &f, 4); }

// A triangle list 0, 1, 2, ... of `count` 16-bit indices whose words show high halves.
Bytes shortIndices(uint32_t count) {
    std::vector<uint32_t> v;
    // The values run 1, 2, 3, 1, 2, 3. None is zero, so a 32-bit word laid over two of them has a
    // nonzero high half, which marks the data as 16-bit. In a part of 3 vertices index 3 is out of
    // range and reads back as the first vertex, which is why tests expect 1, 2, 0.
    for (uint32_t i = 0; i < count; ++i) v.push_back(i % 3 + 1);
    return homerec::indices16(v);
}

// Everything one call of parseRendMesh delivers, with the text it wrote to stderr.
struct Out {
    std::vector<float> pos, uv0, uv1, uv2, uv3, normals, tangents;
    std::vector<uint32_t> idx, palette;
    std::vector<uint8_t> joints, weights, colors;
    bool ok = false;
    std::string log;
};

// Asks for all outputs at once. GoogleTest allows one stderr capture at a time, so do not call
// this while a test holds a capture of its own.
Out parseAll(const Bytes& b, const char* name = "mesh") {
    Out o;
    testing::internal::CaptureStderr();
    o.ok = parseRendMesh(b.data(), b.size(), o.pos, o.uv0, o.idx, &o.joints, &o.weights, name,
                         &o.uv1, &o.palette, &o.colors, &o.uv2, &o.uv3, &o.normals, &o.tangents);
    o.log = testing::internal::GetCapturedStderr();
    return o;
}

// A part without attribute descriptors. Its three indices 1, 2, 3 reach past a part of 2 or 3
// vertices, so those out of range come back as the part's first vertex.
MeshPart plainPart(uint32_t n, uint32_t stride = 12) {
    return {vertices(n, stride), n, {}, shortIndices(3)};
}

TEST(RendMesh, RecordsWithoutPartsAreRefusedSilently) {
    const Bytes good = homerec::mesh({plainPart(3)});
    // Shows that the unchanged record loads, so the cut and the altered identifier below are what
    // gets their records refused.
    ASSERT_TRUE(parseAll(good).ok);
    Bytes wrongId = good;
    wrongId[4] = 'm';
    const auto noGroups = fbx::build(fbx::table({fbx::none(), fbx::none(), fbx::u32(1)}), "MESH");
    const auto emptyGroups = fbx::build(fbx::table({fbx::none(), fbx::off(fbx::vec({}))}), "MESH");
    const auto noPartList = fbx::build(
        fbx::table({fbx::none(), fbx::off(fbx::vec({fbx::table({fbx::u32(3)})}))}), "MESH");
    const struct {
        const char* what;
        Bytes b;
    } cases[] = {
        {"13 bytes", Bytes(good.begin(), good.begin() + 13)},
        {"wrong identifier", wrongId},
        {"no root field 1", noGroups},
        {"no element in root field 1", emptyGroups},
        {"no part list", noPartList},
        {"no parts", homerec::mesh({})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Out o = parseAll(c.b);
        EXPECT_FALSE(o.ok);
        // Records without any part to name are refused without a line; the [MESHDROP] text belongs
        // to parts that were found and then dropped.
        EXPECT_EQ(o.log, "");
        EXPECT_TRUE(o.pos.empty());
    }
}

TEST(RendMesh, DescribedStreamsFillEveryOutput) {
    // position, normal (3 halves), uv0 (2 halves), uv1 (2 floats), colour, joints, weights,
    // tangent (4 floats), uv2 (unorm16 pairs), uv3 (2 halves): 12+6+4+8+4+4+4+16+4+4 = 66.
    const std::vector<Attribute> attrs = {{0, 0x32, 0}, {1, 0x22, 0}, {5, 0x21, 0}, {5, 0x31, 1},
                                          {4, 0x24, 0}, {6, 0x24, 0}, {7, 0x24, 0}, {2, 0x33, 0},
                                          {5, 0x27, 2}, {5, 0x21, 3}};
    // Must equal the sum of the attribute sizes. An attribute is a semantic, a format and an index
    // with no offset of its own: each starts where the one before it ends, which fixes the offsets
    // written in fill.
    const uint32_t stride = 66;
    // Several values depend on the vertex number, so the checks below can tell which vertex an
    // output element came from.
    const auto fill = [](uint32_t i, uint8_t* v) {
        putHalf(v + 12, 0.0f);
        putHalf(v + 14, 1.0f);
        putHalf(v + 16, 0.0f);
        putHalf(v + 18, 0.25f * i);
        putHalf(v + 20, 0.5f);
        putFloat(v + 22, 0.125f * i);
        putFloat(v + 26, 2.0f);
        const uint8_t colour[4] = {uint8_t(i), 20, 30, 255};
        std::memcpy(v + 30, colour, 4);
        const uint8_t joints[4] = {uint8_t(i), 1, 2, 3};
        std::memcpy(v + 34, joints, 4);
        const uint8_t weights[4] = {200, 55, 0, 0};
        std::memcpy(v + 38, weights, 4);
        for (int c = 0; c < 4; ++c) putFloat(v + 42 + 4 * c, float(c) + 0.5f);
        // Full scale in unorm16, expected back as 1.0.
        bytes::wr16(v + 58, 65535);
        bytes::wr16(v + 60, 0);
        putHalf(v + 62, 3.0f);
        putHalf(v + 64, 4.0f);
    };
    const MeshPart a{vertices(4, stride, fill), 4, attrs, homerec::indices16({0, 1, 2, 2, 3, 0})};
    // Its vertices follow the 4 of part a, so the indices 2, 1, 0 become 6, 5, 4. Together the
    // parts have 7 vertices: 21 floats for three components, 14 for two and 28 for four.
    const MeshPart b{vertices(3, stride, fill), 3, attrs, homerec::indices16({2, 1, 0})};
    const Out o = parseAll(homerec::mesh({a, b}, {7, 8, 9}));
    ASSERT_TRUE(o.ok) << o.log;
    EXPECT_EQ(o.log, "");
    ASSERT_EQ(o.pos.size(), 21u);
    EXPECT_EQ(o.pos[3 * 5 + 2], 3.0f);  // part 2's vertex 1
    EXPECT_EQ(o.idx, (std::vector<uint32_t>{0, 1, 2, 2, 3, 0, 6, 5, 4}));
    ASSERT_EQ(o.uv0.size(), 14u);
    // Vertex 3 has u = 0.25 * 3 = 0.75.
    EXPECT_EQ(o.uv0[2 * 3], 0.75f);
    EXPECT_EQ(o.uv0[2 * 3 + 1], 0.5f);
    ASSERT_EQ(o.uv1.size(), 14u);
    EXPECT_EQ(o.uv1[2 * 2], 0.25f);
    EXPECT_EQ(o.uv1[2 * 2 + 1], 2.0f);
    ASSERT_EQ(o.normals.size(), 21u);
    EXPECT_EQ(std::vector<float>(o.normals.begin(), o.normals.begin() + 3),
              (std::vector<float>{0, 1, 0}));
    ASSERT_EQ(o.tangents.size(), 28u);
    EXPECT_EQ(std::vector<float>(o.tangents.begin() + 4, o.tangents.begin() + 8),
              (std::vector<float>{0.5f, 1.5f, 2.5f, 3.5f}));
    ASSERT_EQ(o.uv2.size(), 14u);
    EXPECT_EQ(o.uv2[0], 1.0f);
    EXPECT_EQ(o.uv2[1], 0.0f);
    ASSERT_EQ(o.uv3.size(), 14u);
    EXPECT_EQ(o.uv3[13], 4.0f);
    ASSERT_EQ(o.colors.size(), 28u);
    // Vertex 6 overall is vertex 2 of part b, whose red byte is its own number. The counter
    // restarts with each part.
    EXPECT_EQ(o.colors[4 * 6], 2);
    ASSERT_EQ(o.joints.size(), 28u);
    EXPECT_EQ(o.joints[4 * 5], 1);
    EXPECT_EQ(o.weights[4 * 5], 200);
    EXPECT_EQ(o.palette, (std::vector<uint32_t>{7, 8, 9}));
}

TEST(RendMesh, BrokenPartsAreDroppedAndTheNextLoadsAtTheSameBase) {
    const MeshPart good = plainPart(3);
    const fbx::Ref noStreams = fbx::table({fbx::none(), fbx::off(fbx::bytesVec(shortIndices(3)))});
    const fbx::Ref emptyStreams =
        fbx::table({fbx::off(fbx::vec({})), fbx::off(fbx::bytesVec(shortIndices(3)))});
    // Builds a part from raw stream fields: field 1 is the vertex count and field 2 the vertex
    // bytes. The stream goes into the part's field 0 and the indices into field 1, so a case can
    // leave out exactly one of them.
    const auto partWith = [](std::vector<fbx::Field> vs, Bytes idx) {
        return fbx::table(
            {fbx::off(fbx::vec({fbx::table(std::move(vs))})), fbx::off(fbx::bytesVec(idx))});
    };
    const Bytes v12 = vertices(3, 12);
    const struct {
        const char* what;
        fbx::Ref part;
        std::string reason;
    } cases[] = {
        {"no streams", noStreams, "no vertex-stream vector (field 0)"},
        {"empty streams", emptyStreams, "no vertex-stream vector (field 0)"},
        {"no index buffer", partWith({fbx::none(), fbx::u32(3), fbx::off(fbx::bytesVec(v12))}, {}),
         "no index buffer (field 1)"},
        {"no vertex count",
         partWith({fbx::none(), fbx::none(), fbx::off(fbx::bytesVec(v12))}, shortIndices(3)),
         "no vertex_count field"},
        {"no vertex buffer", partWith({fbx::none(), fbx::u32(3)}, shortIndices(3)),
         "no vertex buffer / 0 verts"},
        {"0 vertices",
         partWith({fbx::none(), fbx::u32(0), fbx::off(fbx::bytesVec(v12))}, shortIndices(3)),
         "no vertex buffer / 0 verts"},
        {"not divisible", homerec::meshPart({vertices(3, 12), 5, {}, shortIndices(3)}),
         "vbCount 36 not divisible by nVerts 5"},
        {"stride 11", homerec::meshPart({Bytes(33, 0), 3, {}, shortIndices(3)}),
         "stride=11 (<12 min) or vbuf OOB (nVerts=3)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The broken part stands between two good ones, so the result shows both that reading goes
        // on and that the dropped part leaves no vertices behind.
        const Out o =
            parseAll(homerec::meshOf({homerec::meshPart(good), c.part, homerec::meshPart(good)}),
                     "rocks/sculpture");
        EXPECT_TRUE(o.ok);
        EXPECT_EQ(o.log, "[MESHDROP] rocks/sculpture : part 1/3 DROPPED — " + c.reason + "\n");
        EXPECT_EQ(o.pos.size(), 18u);
        // The second good part starts at vertex 3, not 6: its 1, 2, 3 become 4, 5 and, for the
        // out-of-range 3, its own first vertex 3.
        EXPECT_EQ(o.idx, (std::vector<uint32_t>{1, 2, 0, 4, 5, 3}));
    }

    // Without a name the line says "?"; a lone broken part fails the mesh.
    const Bytes lone = homerec::mesh({{Bytes(33, 0), 3, {}, shortIndices(3)}});
    std::vector<float> pos, uv;
    std::vector<uint32_t> idx;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(parseRendMesh(lone.data(), lone.size(), pos, uv, idx));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[MESHDROP] ? : part 0/1 DROPPED — stride=11 (<12 min) or vbuf OOB (nVerts=3)\n");
}

TEST(RendMesh, VertexBytesRunningPastTheDataDropThePart) {
    Bytes b = homerec::mesh({plainPart(3)});
    // The vertex vector's count is the first 36 in the record that precedes vertex bytes.
    const size_t at = [&] {
        // 3 vertices of 12 bytes give the count 36. A result of 0 means it was not found, and the
        // assertion below then stops the test before anything is patched.
        for (size_t i = 8; i + 4 <= b.size(); i += 4)
            if (bytes::rd32(&b[i]) == 36) return i;
        return size_t(0);
    }();
    ASSERT_NE(at, 0u);
    // 36000 divides by 3 and gives a stride of 12000, well over the minimum, so only the check
    // against the end of the data can reject it.
    bytes::wr32(&b[at], 36000);
    const Out o = parseAll(b);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(
        o.log,
        "[MESHDROP] mesh : part 0/1 DROPPED — stride=12000 (<12 min) or vbuf OOB (nVerts=3)\n");
    // One more byte also runs past the data, but the divisibility check comes first and names the
    // reason.
    bytes::wr32(&b[at], 36001);
    EXPECT_EQ(parseAll(b).log,
              "[MESHDROP] mesh : part 0/1 DROPPED — vbCount 36001 not divisible by nVerts 3\n");
}

TEST(RendMesh, Uv0OffsetWithoutADescriptor) {
    const auto uvAt = [](uint32_t off) {
        return [off](uint32_t i, uint8_t* v) {
            putHalf(v + off, 0.1f * i);
            putHalf(v + off + 2, 0.5f);
        };
    };
    // Writes the float normal (0, 1, 0) at 12, which has length 1, and the coordinates behind it
    // at 24.
    const auto unitNormal = [](uint32_t i, uint8_t* v) {
        putFloat(v + 12, 0.0f);
        putFloat(v + 16, 1.0f);
        putFloat(v + 20, 0.0f);
        putHalf(v + 24, 0.1f * i);
        putHalf(v + 26, 0.5f);
    };
    const auto junkAt12 = [](uint32_t i, uint8_t* v) {
        bytes::wr32(v + 12, 0x7C017C01);  // NaN halves: not coordinates
        putHalf(v + 16, 0.1f * i);
        putHalf(v + 18, 0.5f);
    };
    // The parts carry no descriptors, so the reader has to choose the offset of uv0 from the
    // stride and the data. The u value of vertex 3 reveals the choice: 0.1 * 3 = 0.3 when the real
    // coordinates were found, NaN when the junk at 12 was taken, and 0 when the vertex has no room
    // for any.
    const struct {
        const char* what;
        uint32_t stride;
        std::function<void(uint32_t, uint8_t*)> fill;
        float u3;  // u of vertex 3
    } cases[] = {
        {"stride 28 takes 12 unscanned", 28, junkAt12, NAN},
        {"stride 40 with unit normals takes 24", 40, unitNormal, 0.3f},
        {"stride 40 without normals scans", 40, junkAt12, 0.3f},
        {"stride 20 scans to 16", 20, junkAt12, 0.3f},
        {"no offset qualifies: 12", 20,
         [](uint32_t, uint8_t* v) { bytes::wr32(v + 12, 0x7C017C01); }, NAN},
        {"stride 12 has none", 12, {}, 0.0f},
        {"stride 16 scans 12", 16, uvAt(12), 0.3f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Out o =
            parseAll(homerec::mesh({{vertices(8, c.stride, c.fill), 8, {}, shortIndices(3)}}));
        ASSERT_TRUE(o.ok);
        // Two floats for each of the 8 vertices, even at stride 12, where the output is filled
        // with zeros.
        ASSERT_EQ(o.uv0.size(), 16u);
        // NaN compares unequal to itself, so this case needs its own check. The bits must be the
        // plain quiet NaN; the payload of the half value 0x7C01 is not carried over.
        if (std::isnan(c.u3)) {
            EXPECT_TRUE(std::isnan(o.uv0[6]));
            uint32_t bits;
            std::memcpy(&bits, &o.uv0[6], 4);
            EXPECT_EQ(bits, 0x7FC00000u);
        } else {
            EXPECT_NEAR(o.uv0[6], c.u3, 1e-3);
        }
    }

    EnvGuard guard("QMB_UVOFF");
    // The variable overrides the choice: stride 28 would take the junk at 12, as the first case
    // above shows, but 16 holds the real coordinates.
    setenv("QMB_UVOFF", "16", 1);
    Out o = parseAll(homerec::mesh({{vertices(8, 28, junkAt12), 8, {}, shortIndices(3)}}));
    EXPECT_NEAR(o.uv0[6], 0.3f, 1e-3);
    // This is 2^64 - 1, where adding the 4 bytes of a coordinate pair wraps round to 3. The offset
    // must count as outside the vertex and give zeros.
    setenv("QMB_UVOFF", "18446744073709551615", 1);
    o = parseAll(homerec::mesh({{vertices(8, 28, junkAt12), 8, {}, shortIndices(3)}}));
    EXPECT_EQ(o.uv0[6], 0.0f);
}

TEST(RendMesh, IndexWidthAndRange) {
    // Index width is not stored in the record, so it is worked out from the byte count, the vertex
    // count and the high halves. Three words with zero high halves are still read as 16-bit, which
    // splits 0, 1, 2 into 0, 0, 1, 0, 2, 0; six such words are enough for 32-bit. With 65536
    // vertices three words are enough.
    const struct {
        const char* what;
        uint32_t n;
        Bytes data;
        std::vector<uint32_t> want;
    } cases[] = {
        {"12 bytes of zero high halves: 16-bit",
         3,
         homerec::indices32({0, 1, 2}),
         {0, 0, 1, 0, 2, 0}},
        {"24 such bytes: 32-bit", 3, homerec::indices32({0, 1, 2, 2, 1, 0}), {0, 1, 2, 2, 1, 0}},
        {"mostly high halves: 16-bit",
         3,
         homerec::indices16({1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2}),
         {1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2}},
        {"10 bytes: 16-bit", 3, homerec::indices16({0, 1, 2, 0, 1}), {0, 1, 2, 0, 1}},
        {"1 byte: none", 3, Bytes{1}, {}},
        {"65536 vertices: 32-bit", 65536, homerec::indices32({65535, 1, 2}), {65535, 1, 2}},
        {"an index of N or more is the first vertex",
         3,
         homerec::indices16({3, 2, 65535, 1}),
         {0, 2, 0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A part ahead of it shows that indices are made absolute.
        const Out o = parseAll(homerec::mesh({plainPart(2), {vertices(c.n, 12), c.n, {}, c.data}}));
        ASSERT_TRUE(o.ok);
        std::vector<uint32_t> want = {1, 0, 0};  // the first part of 2 vertices: 1, 2, 3
        // The part under test starts at vertex 2, so its indices move up by 2, including those
        // replaced by the part's first vertex.
        for (uint32_t v : c.want) want.push_back(v + 2);
        EXPECT_EQ(o.idx, want);
    }
}

TEST(RendMesh, JointData) {
    // Weights are declared ahead of joints, so weights are at 12 and joints at 16, and the order
    // in the outputs cannot come from the order in the vertex.
    const std::vector<Attribute> attrs = {{0, 0x32, 0}, {7, 0x24, 0}, {6, 0x24, 0}};
    const auto weightsFirst = [](uint32_t i, uint8_t* v) {
        const uint8_t w[4] = {255, 0, 0, 0}, j[4] = {uint8_t(i), 0, 0, 0};
        std::memcpy(v + 12, w, 4);
        std::memcpy(v + 16, j, 4);
    };
    // Stored as declared: indices average 255 here, weights 0, so the two are swapped back.
    const auto swapped = [](uint32_t i, uint8_t* v) {
        const uint8_t w[4] = {255, 0, 0, 0}, j[4] = {uint8_t(i), 0, 0, 0};
        std::memcpy(v + 12, j, 4);
        std::memcpy(v + 16, w, 4);
    };
    for (bool swap : {false, true}) {
        SCOPED_TRACE(swap);
        const Out o = parseAll(homerec::mesh(
            {{vertices(4, 20, swap ? swapped : weightsFirst), 4, attrs, shortIndices(3)}}));
        ASSERT_TRUE(o.ok);
        // Both layouts must give the same joints, 0 to 3 in the first of each vertex's four bytes:
        // the swapped data is put right rather than passed on.
        EXPECT_EQ(o.joints, (std::vector<uint8_t>{0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}));
        EXPECT_EQ(o.weights[4], 255);
    }

    // Without descriptors: bytes 20..27 of strides of 28 or more; a later narrow part gets
    // joint 0 at full weight once joint data exists; none at all for narrow parts alone.
    const auto packed = [](uint32_t i, uint8_t* v) {
        // Joint 9 or 10 at byte 20 and weight 128 at byte 24. The weights do not add up to 255 and
        // are expected back unchanged.
        v[20] = uint8_t(9 + i);
        v[24] = 128;
    };
    Out o =
        parseAll(homerec::mesh({{vertices(2, 28, packed), 2, {}, shortIndices(3)}, plainPart(2)}));
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(o.joints, (std::vector<uint8_t>{9, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(o.weights,
              (std::vector<uint8_t>{128, 0, 0, 0, 128, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0}));
    o = parseAll(homerec::mesh({plainPart(2), plainPart(2)}));
    EXPECT_TRUE(o.joints.empty());
    EXPECT_TRUE(o.weights.empty());

    // Only one of the two outputs asked for: nothing is written.
    const Bytes b = homerec::mesh({{vertices(2, 28, packed), 2, {}, shortIndices(3)}});
    std::vector<float> pos, uv;
    std::vector<uint32_t> idx;
    std::vector<uint8_t> joints;
    // Joints and weights go together: without a place for the weights the joints stay empty too,
    // yet the mesh itself loads.
    EXPECT_TRUE(parseRendMesh(b.data(), b.size(), pos, uv, idx, &joints, nullptr));
    EXPECT_TRUE(joints.empty());
}

TEST(RendMesh, PaletteOf1To1023Values) {
    // Tries both ends of the accepted range and the first count beyond it. 1024 values cost the
    // mesh its palette but not its geometry.
    for (uint32_t n : {1u, 1023u, 1024u}) {
        SCOPED_TRACE(n);
        const Out o = parseAll(homerec::mesh({plainPart(3)}, std::vector<uint32_t>(n, 5)));
        EXPECT_TRUE(o.ok);
        EXPECT_EQ(o.palette.size(), n <= 1023 ? n : 0u);
    }
}

TEST(RendMesh, NormalsAreReadOnlyWithinTheVertex) {
    // 0x24 is 4 bytes yet names 5 half components: at the end of a 16-byte vertex only two
    // of the three normal components lie inside it.
    const auto fill = [](uint32_t, uint8_t* v) {
        putHalf(v + 12, 0.5f);
        putHalf(v + 14, 0.25f);
    };
    const Out o = parseAll(
        homerec::mesh({{vertices(3, 16, fill), 3, {{0, 0x32, 0}, {1, 0x24, 0}}, shortIndices(3)}}));
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(o.normals, (std::vector<float>{0.5f, 0.25f, 0, 0.5f, 0.25f, 0, 0.5f, 0.25f, 0}));
    EXPECT_EQ(o.tangents, std::vector<float>(12, 0.0f));  // zero-filled when absent
    // Unlike the tangents, a second coordinate set that the part does not describe leaves its
    // output empty.
    EXPECT_TRUE(o.uv1.empty());
}

TEST(RendMesh, DiagnosticSwitchesWriteTheirLines) {
    EnvGuard a("QMB_RMSTRUCT"), b("QMB_RMFMT"), c("QMB_RMVTX");
    setenv("QMB_RMSTRUCT", "1", 1);
    setenv("QMB_RMFMT", "1", 1);
    const Bytes rec =
        homerec::mesh({{vertices(2, 16), 2, {{0, 0x32, 0}, {5, 0x21, 0}}, shortIndices(3)}});
    const Out o = parseAll(rec, "big sculpture");
    ASSERT_TRUE(o.ok);
    // Cut at the first dump line so that the text before it can be compared exactly. ibCount is in
    // bytes: three 16-bit indices make 6.
    EXPECT_EQ(o.log.substr(0, o.log.find("   @ 0")),
              "[RMSTRUCT] part 0/1 nVerts=2 stride=16 ibCount=6 base=0\n"
              "[RMFMT] 2 attrs: [sem0 fmt0x32 idx0 @0] [sem5 fmt0x21 idx0 @12] uv0@12 uv1@-1\n"
              "[RMFMT] big sculpture part stride=16 uvOff_detected=12 nVerts=2 normAt12=0\n");
    EXPECT_NE(o.log.find("[RMSTRUCT]   indices u16\n"), std::string::npos);
    // Switched off again so that the bounds line is the first one in the next log.
    unsetenv("QMB_RMSTRUCT");
    unsetenv("QMB_RMFMT");
    setenv("QMB_RMVTX", "1", 1);
    // Vertex 1000 is the last and lies at (1000, 2000, 3000), which gives the upper bounds
    // expected below.
    const Out v = parseAll(homerec::mesh({{vertices(1001, 28), 1001, {}, shortIndices(3)}}));
    EXPECT_EQ(v.log.substr(0, v.log.find('\n')),
              "[RMVTX] part0 bounds x[0.00,1000.00] y[0.00,2000.00] z[0.00,3000.00]");
}

// Parts may share one index buffer; the indices over all parts are bounded all the same.
TEST(RendMesh, IndicesOverAllPartsAreCapped) {
    // 128 parts of 2^19 indices make 2^26, the cap itself, and part 129 is the first to go beyond
    // it. Sharing one buffer keeps the record near 1 MB instead of about 129 MB.
    const uint32_t kParts = 129, kIndexBytes = 1u << 20;  // 2^19 16-bit indices each
    // One vertex and one stand-by index for each part; only the last part gets the large buffer.
    std::vector<MeshPart> parts(kParts, {vertices(1, 12), 1, {}, Bytes{1, 0}});
    parts.back().indexData = shortIndices(kIndexBytes / 2);
    Bytes b = homerec::mesh(parts);
    // Point every part's index field at the last part's index vector.
    fbprobe::Data d{b.data(), b.size()};
    fbprobe::Table root, group, part;
    uint32_t count = 0;
    uint64_t first = 0, partsFirst = 0, lastIndex = 0;
    ASSERT_TRUE(fbprobe::openTable(d, bytes::rd32(b.data()), root));
    ASSERT_TRUE(fbprobe::vectorField(d, root, 1, count, first));
    ASSERT_TRUE(fbprobe::element(d, first, 0, group));
    ASSERT_TRUE(fbprobe::vectorField(d, group, 0, count, partsFirst));
    ASSERT_TRUE(fbprobe::element(d, partsFirst, kParts - 1, part));
    ASSERT_TRUE(fbprobe::field(d, part, 1, lastIndex));
    // field gives the position of the stored offset, and adding the offset found there gives the
    // position of the index vector itself.
    lastIndex += bytes::rd32(&b[lastIndex]);
    for (uint32_t p = 0; p + 1 < kParts; ++p) {
        uint64_t slot = 0;
        ASSERT_TRUE(fbprobe::element(d, partsFirst, p, part));
        ASSERT_TRUE(fbprobe::field(d, part, 1, slot));
        // A FlatBuffer offset counts from the place where it is stored, so the value differs for
        // each part although the target is the same.
        bytes::wr32(&b[slot], uint32_t(lastIndex - slot));
    }
    const Out o = parseAll(b);
    EXPECT_TRUE(o.ok);
    // Reaching the cap exactly is allowed, so 128 parts are kept whole and only the last is
    // dropped, along with its one vertex.
    EXPECT_EQ(o.idx.size(), size_t(kRendMeshMaxVertices));
    EXPECT_EQ(o.log, "[MESHDROP] mesh : part 128/129 DROPPED — index total over cap\n");
    EXPECT_EQ(o.pos.size(), 3u * 128);
}

}  // namespace
