// The .ovrscene home loader: sample glTF files wrapped into home APKs, synthesised documents
// for the accessor readers, the scene walk and the materials, the archive rules of the load,
// and the image decoders.
#include <gtest/gtest.h>
#include <stb_image.h>
#include <stb_image_write.h>
#include <zlib.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <set>

#include "core/bytes.h"
#include "core/tinyjson.h"
#include "gltf/gltf_home.h"
#include "gltf/gltf_reader.h"
#include "gltf/model_import.h"
#include "gltf/tests/gltf_fixture.h"
#include "testing/cpu_time.h"
#include "testing/env_guard.h"
#include "testing/ktx_writer.h"
#include "testing/zip_fixture.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Bytes;

// Root of the shared glTF samples. They may be absent on a machine, so a test that reads from here
// checks that the folder exists and skips otherwise.
const fs::path kSamples = fs::path(ORVEL_SHARED_DIR) / "testdata/assimp/test/models/glTF2";

Bytes asBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Fixture for loads that go through real archives. It builds the nesting the loader expects:
// members in a package zip, packages in assets/scene.zip, and that inside an APK written to the
// temporary directory.
struct GltfHomeLoad : ztest::TempDir {
    // Shared by zipOf and apk, and raised for each archive written, so that nested archives and
    // several APKs in one test do not overwrite one another in dir.
    int zips = 0;
    // Writes the zip to disk and reads it back, because the caller needs the bytes as a member of
    // the next archive out. Each member keeps the zip level it was given.
    Bytes zipOf(const std::vector<ztest::Member>& members) {
        const fs::path p = dir / ("z" + std::to_string(zips++) + ".zip");
        ztest::writeZip(p, members);
        return testing_support::readFile(p);
    }
    // An APK whose scene archive holds the packages `ovrscenes` (name, members) in order.
    std::string apk(
        const std::vector<std::pair<std::string, std::vector<ztest::Member>>>& ovrscenes,
        zipio::Level level = zipio::Level::Store) {
        // Built from the inside out: every package is zipped first, then the scene archive, then
        // the APK. `level` applies to the packages and to scene.zip; the files inside a package
        // carry their own level.
        std::vector<ztest::Member> scene;
        for (const auto& [name, members] : ovrscenes)
            scene.push_back({name, zipOf(members), level});
        const fs::path p = dir / ("home" + std::to_string(zips++) + ".apk");
        ztest::writeZip(p, {{"assets/scene.zip", zipOf(scene), level}});
        return p.string();
    }
    // Shorthand for the common case of one package with an ordinary name.
    std::string apk(const std::vector<ztest::Member>& members,
                    zipio::Level level = zipio::Level::Store) {
        return apk({{"home.ovrscene", members}}, level);
    }
};

// Feeds a document and its buffer straight to loadDocument, past the archive code. The loader is
// returned even when the load fails, so a test that expects success should ask for `ok` or assert
// on the mesh count before indexing.
std::unique_ptr<GltfLoader> loadDoc(const std::string& json, const Bytes& bin, bool* ok = nullptr) {
    auto L = std::make_unique<GltfLoader>();
    const bool r = L->loadDocument(asBytes(json), bin, nullptr);
    if (ok) *ok = r;
    return L;
}

// One triangle document around `g`'s accessors: position accessor `pos`, optional indices.
std::string triangleDoc(gltftest::Gltf& g, int pos, int idx = -1,
                        const std::string& node = "{\"mesh\":0}") {
    // The caller's accessor calls are arguments, so they have already added their bytes and
    // entries to `g` when the text is built here. An `idx` below 0 leaves the "indices" member out
    // altogether, which is not the same test as an accessor that cannot be read.
    g.extra =
        "\"nodes\":[" + node +
        "],\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":" + std::to_string(pos) +
        "}" + (idx >= 0 ? ",\"indices\":" + std::to_string(idx) : "") + "}]}],";
    return g.json("b.bin");
}

// Raw bytes of the floats, for cases that need their own view or offset instead of the ready
// accessor that Gltf::floats gives.
Bytes floatBytes(const std::vector<float>& f) {
    Bytes b(f.size() * 4);
    std::memcpy(b.data(), f.data(), b.size());
    return b;
}

// ---- Sample files wrapped into home APKs ----

struct Sample {
    // Folder below kSamples, the document in it, and the files the document needs beside it.
    const char* folder;
    const char* gltf;
    std::vector<const char*> sides;
};

// Members are stored under their bare file names while the bytes come from the sample's folder, so
// the relative uris in the document match the names in the package.
std::vector<ztest::Member> sampleMembers(const Sample& s, zipio::Level level) {
    std::vector<ztest::Member> m;
    const fs::path d = kSamples / s.folder;
    m.push_back({s.gltf, testing_support::readFile(d / s.gltf), level});
    for (const char* f : s.sides) m.push_back({f, testing_support::readFile(d / f), level});
    return m;
}

// Each sample is loaded twice, with the archives at two zip levels, and must give the same result.
// The table also holds documents with wrong types, recursion or bad indices, to pin which of them
// still load and which are refused.
TEST_F(GltfHomeLoad, SampleFilesLoadAsHomes) {
    if (!fs::exists(kSamples)) GTEST_SKIP() << "shared sample models absent under " << kSamples;
    // `check` may be null: the refused samples expect no meshes, so there is nothing to look at
    // beyond the count.
    const struct Case {
        Sample s;
        bool ok;
        size_t meshes;
        void (*check)(const GltfLoader&);
    } cases[] = {
        {{"BoxTextured-glTF", "BoxTextured.gltf", {"BoxTextured0.bin", "CesiumLogoFlat.png"}},
         true,
         1,
         [](const GltfLoader& L) {
             const MeshData& m = L.meshes[0];
             EXPECT_EQ(m.name, "Mesh");
             // The mesh has a name of its own, while sourceId is the path of nodes that led to it.
             // An unnamed root shows up as "node" and its index.
             EXPECT_EQ(m.sourceId, "node 0");
             EXPECT_EQ(m.vertexCount, 24u);
             EXPECT_EQ(m.indexCount, 36u);
             gltfread::Document d;
             ASSERT_TRUE(
                 gltfread::parseFile((kSamples / "BoxTextured-glTF/BoxTextured.gltf").string(), d));
             ASSERT_TRUE(gltfread::loadBuffers(d, (kSamples / "BoxTextured-glTF").string()));
             // Compares against the raw accessor as the other reader gives it. The sample's node
             // transform turns (x, y, z) into (x, z, -y), so this proves that the positions were
             // moved to world space: (1, 2, 3) must arrive as (1, 3, -2).
             for (uint64_t v = 0; v < 24; ++v) {
                 float p[3];
                 ASSERT_TRUE(gltfread::readFloat(d, d.accessors[2], v, p, 3));
                 EXPECT_FLOAT_EQ(m.positions[3 * v], p[0]);
                 EXPECT_FLOAT_EQ(m.positions[3 * v + 1], p[2]);
                 EXPECT_FLOAT_EQ(m.positions[3 * v + 2], -p[1]);
             }
             const Bytes png =
                 testing_support::readFile(kSamples / "BoxTextured-glTF/CesiumLogoFlat.png");
             int w = 0, h = 0, c = 0;
             // The last argument forces four channels, so the reference has the same RGBA layout
             // as baseColorPixels whatever the PNG holds.
             stbi_uc* px = stbi_load_from_memory(png.data(), int(png.size()), &w, &h, &c, 4);
             ASSERT_NE(px, nullptr);
             EXPECT_EQ(m.baseColorWidth, 211u);
             EXPECT_EQ(m.baseColorHeight, 211u);
             EXPECT_TRUE(m.baseColorPixels == Bytes(px, px + size_t(w) * h * 4));
             stbi_image_free(px);
         }},
        {{"MorphPrimitivesTest/glTF",
          "MorphPrimitivesTest.gltf",
          {"MorphPrimitivesTest.bin", "uv_texture.jpg"}},
         true,
         2,
         [](const GltfLoader& L) {
             // A width above 1 means that a real image was found, since a material without a
             // usable image gets a single texel of solid colour.
             for (const MeshData& m : L.meshes) EXPECT_GT(m.baseColorWidth, 1u);
         }},
        {{"textureTransform",
          "TextureTransformTest.gltf",
          {"TextureTransformTest.bin", "Arrow.png", "Correct.png", "Error.png", "NotSupported.png",
           "UV.png"}},
         true,
         12,
         [](const GltfLoader& L) {
             // The comparison adds 0 or 1, so this counts the meshes with a real image; all 12
             // must have one.
             size_t textured = 0;
             for (const MeshData& m : L.meshes) textured += m.baseColorWidth > 1;
             EXPECT_EQ(textured, 12u);
         }},
        {{"IndexOutOfRange", "IndexOutOfRange.gltf", {"IndexOutOfRange.bin"}},
         true,
         1,
         [](const GltfLoader& L) {
             // The out-of-range index must have been pulled down to the last vertex, so the
             // greatest index left is vertexCount - 1.
             uint32_t top = 0;
             for (uint32_t i : L.meshes[0].indices) top = std::max(top, i);
             EXPECT_EQ(top, L.meshes[0].vertexCount - 1);
         }},
        {{"wrongTypes", "badUint.gltf", {"BoxTextured0.bin", "CesiumLogoFlat.png"}},
         true,
         1,
         [](const GltfLoader& L) {
             // The product is 1 just when both sides are 1: the geometry loaded, but the badly
             // typed value cost the material its image and left the one solid texel.
             EXPECT_EQ(L.meshes[0].baseColorWidth * L.meshes[0].baseColorHeight, 1u);
         }},
        {{"wrongTypes", "badObject.gltf", {"BoxTextured0.bin", "CesiumLogoFlat.png"}},
         true,
         1,
         [](const GltfLoader& L) {
             EXPECT_EQ(L.meshes[0].baseColorWidth * L.meshes[0].baseColorHeight, 1u);
         }},
        {{"RecursiveNodes", "RecursiveNodes.gltf", {}}, false, 0, nullptr},
        {{"SchemaFailures", "sceneWrongType.gltf", {}}, false, 0, nullptr},
    };
    for (const Case& c : cases) {
        for (zipio::Level level : {zipio::Level::Store, zipio::Level::Default}) {
            SCOPED_TRACE(std::string(c.s.folder) + "/" + c.s.gltf);
            GltfLoader L;
            EXPECT_EQ(L.load(apk(sampleMembers(c.s, level), level)), c.ok);
            // Has to stop the test on a mismatch, because the checks below index meshes[0].
            ASSERT_EQ(L.meshes.size(), c.meshes);
            if (c.check) c.check(L);
        }
    }
    // The model importer refuses the out-of-range indices the home loader clamps.
    gltftest::Result r =
        gltftest::load((kSamples / "IndexOutOfRange/IndexOutOfRange.gltf").string());
    // Same file, two policies: a home is shown as far as it can be, while an import reports the
    // broken file.
    EXPECT_FALSE(r.ok);
}

// JSON text of a parsed value (what the samples below rewrite).
std::string jsonText(const tinyjson::Value& v) {
    // Recursive writer, one branch for each JSON type; a type not listed comes out as null. It
    // serves to turn a changed tree back into a document for the loader.
    switch (v.type) {
        case tinyjson::kBool: return v.boolValue ? "true" : "false";
        case tinyjson::kInt: return std::to_string(v.intValue);
        case tinyjson::kReal: {
            char b[40];
            // 17 significant digits bring a double back to the same value when parsed again. The
            // longest such text is about 24 characters, well within the 40.
            std::snprintf(b, sizeof b, "%.17g", v.realValue);
            return b;
        }
        case tinyjson::kString: {
            std::string out = "\"";
            for (char c : v.strValue) {
                // The backslash goes in ahead of the character it escapes, so a quote inside a
                // value does not end the string early.
                if (c == '"' || c == '\\') out += '\\';
                out += c;
            }
            return out + "\"";
        }
        case tinyjson::kArray: {
            std::string out = "[";
            for (size_t i = 0; i < v.arrayValue.size(); ++i)
                out += (i ? "," : "") + jsonText(v.arrayValue[i]);
            return out + "]";
        }
        case tinyjson::kObject: {
            std::string out = "{";
            // `out` starts as the single brace, so a size above 1 means that a member has been
            // written and a comma is due.
            for (const auto& [k, m] : v.objectValue)
                out += (out.size() > 1 ? ",\"" : "\"") + k + "\":" + jsonText(m);
            return out + "}";
        }
        default: return "null";
    }
}

// A sample whose buffers are data: uris, as one document over one merged buffer: every view's
// offset moved by its buffer's place in the merge.
bool mergeBuffers(const fs::path& file, std::string& text, Bytes& bin) {
    // The file is read twice for two purposes: `d` supplies the decoded bytes of every buffer, and
    // the JSON tree parsed further down is what gets rewritten.
    gltfread::Document d;
    if (!gltfread::parseFile(file.string(), d) ||
        !gltfread::loadBuffers(d, file.parent_path().string()))
        return false;
    // at[i] is where buffer i starts in the merged buffer. With buffers of 6 and 10 bytes the
    // starts are 0 and 8, because each start is padded to a multiple of 4, and a view at offset 4
    // of buffer 1 moves to 12.
    std::vector<uint64_t> at;
    for (const gltfread::Buffer& b : d.buffers) {
        while (bin.size() % 4) bin.push_back(0);
        // Recorded after the padding and before the bytes are appended; in any other order the
        // start would be wrong.
        at.push_back(bin.size());
        bin.insert(bin.end(), b.data, b.data + b.byteLength);
    }
    tinyjson::Value doc;
    if (!tinyjson::tryParse(testing_support::readText(file), doc)) return false;
    for (tinyjson::Value& view : doc.objectValue["bufferViews"].arrayValue) {
        // Indexing the member map adds a byteOffset where the view has none, so that a view at the
        // very start of a later buffer is moved too.
        tinyjson::Value& off = view.objectValue["byteOffset"];
        const int64_t o = off.asInt() + int64_t(at.at(size_t(view["buffer"].asInt())));
        // `off` refers to the value inside the tree, so the sum is taken first. The fresh value
        // then clears whatever type was there before the integer is set.
        off = tinyjson::Value();
        off.type = tinyjson::kInt;
        off.intValue = o;
    }
    // The buffers are dropped because their data: uris would repeat the bytes that now travel in
    // `bin`.
    doc.objectValue.erase("buffers");
    text = jsonText(doc);
    return true;
}

// The player's call: the list lent to the loader, posed while playing, handed back.
void play(GltfLoader& L, std::vector<MeshData>& scene, float t) {
    // Swapping lends the list without copying vertex data, and the second swap gives it back along
    // with whatever the loader held before. `playing` is raised just for the animate call, while
    // the loader holds the scene's meshes.
    L.meshes.swap(scene);
    L.playing = 1;
    L.animate(t);
    L.playing = 0;
    L.meshes.swap(scene);
}

// A home is worth keeping a loader for when time can pass and something would move: a positive
// duration alone is not enough, and neither is a skin with no timeline. The samples below cover
// each half.
bool adoptable(const GltfLoader& L) {
    return L.duration > 0 && (!L.skinned.empty() || !L.nodeAnims.empty());
}

// Three samples: a skin that plays, a morph animation that has a duration but nothing to pose, and
// a skin without a timeline.
TEST_F(GltfHomeLoad, AnimatedSamples) {
    const fs::path skin = kSamples / "simple_skin";
    if (!fs::exists(skin)) GTEST_SKIP() << "shared sample models absent under " << kSamples;
    {
        SCOPED_TRACE("simple_skin");
        std::string text;
        Bytes bin;
        ASSERT_TRUE(mergeBuffers(skin / "simple_skin.gltf", text, bin));
        GltfLoader L;
        ASSERT_TRUE(L.load(apk({{"simple_skin.gltf", asBytes(text)}, {"simple_skin.bin", bin}})));
        ASSERT_EQ(L.meshes.size(), 1u);
        ASSERT_EQ(L.skinned.size(), 1u);
        EXPECT_EQ(L.skinned[0].vertexCount, 10u);
        ASSERT_EQ(L.skins.size(), 1u);
        EXPECT_EQ(L.skins[0].joints.size(), 2u);
        EXPECT_FLOAT_EQ(L.duration, 5.5f);
        EXPECT_TRUE(adoptable(L));
        // Moving leaves the source vector in an unspecified state, so it is cleared to be surely
        // empty. That makes the check after play() meaningful: the loader must end up with an
        // empty list again.
        std::vector<MeshData> scene = std::move(L.meshes);
        L.meshes.clear();
        const float* p = scene[0].positions.data();
        EXPECT_NEAR(p[0], -0.5f, 1e-3f);
        EXPECT_NEAR(p[1], 0.0f, 1e-3f);
        EXPECT_NEAR(p[2], 0.0f, 1e-3f);
        const uint32_t rev = scene[0].positionsRevision;
        play(L, scene, 1);
        EXPECT_TRUE(L.meshes.empty());
        // Fetched again because posing may replace the vector's storage, which would leave the old
        // pointer dangling.
        p = scene[0].positions.data();
        // Elements 24 to 26 are the x, y and z of vertex 8, one that the pose at 1 s has moved.
        EXPECT_NEAR(p[24], -1.0f, 1e-3f);
        EXPECT_NEAR(p[25], 0.5f, 1e-3f);
        EXPECT_NEAR(p[26], 0.0f, 1e-3f);
        // The revision rises by one for a new pose, which is how a user of the mesh can tell that
        // its positions have changed.
        EXPECT_EQ(scene[0].positionsRevision, rev + 1);
        // A full turn of the timeline later, the same pose.
        const std::vector<float> once = scene[0].positions;
        // 6.5 s on a 5.5 s timeline wraps to exactly 1 s, as all three numbers have exact float
        // values. The positions can therefore be compared for equality, and since the pose is the
        // one already shown the revision must stay put.
        play(L, scene, 1 + 5.5f);
        EXPECT_EQ(scene[0].positions, once);
        EXPECT_EQ(scene[0].positionsRevision, rev + 1);
    }
    {
        SCOPED_TRACE("AnimatedMorphCube");
        const fs::path d = kSamples / "AnimatedMorphCube/glTF";
        GltfLoader L;
        ASSERT_TRUE(L.load(apk({{"AnimatedMorphCube.gltf",
                                 testing_support::readFile(d / "AnimatedMorphCube.gltf")},
                                {"AnimatedMorphCube.bin",
                                 testing_support::readFile(d / "AnimatedMorphCube.bin")}})));
        ASSERT_EQ(L.meshes.size(), 1u);
        EXPECT_TRUE(L.channels.empty());  // its only channel drives morph weights
        // The sampler is still read though its channel is not kept, so the duration is positive
        // and adoptable() has to refuse for the other reason: no skin and no moving node.
        EXPECT_EQ(L.samplers.size(), 1u);
        EXPECT_GT(L.duration, 0.0f);
        EXPECT_FALSE(adoptable(L));
        const MeshData& m = L.meshes[0];
        EXPECT_EQ(m.skinned, 0);
        // A revision of 0 means that nothing has posed the mesh since it was loaded.
        EXPECT_EQ(m.positionsRevision, 0u);
        gltfread::Document doc;
        ASSERT_TRUE(gltfread::parseFile((d / "AnimatedMorphCube.gltf").string(), doc));
        ASSERT_TRUE(gltfread::loadBuffers(doc, d.string()));
        float world[16];
        gltfread::worldTransform(doc, 0, world);
        // Attributes are searched by name, as their order in the file is free. The -1 start is
        // caught by the assertion below before it could be used as an index.
        int32_t posAcc = -1;
        for (const gltfread::Attribute& a : doc.meshes[0].primitives[0].attributes)
            if (a.name == "POSITION") posAcc = a.accessor;
        ASSERT_GE(posAcc, 0);
        // Expected positions are worked out by hand from the other reader's data. `world` is
        // stored by columns, so row r uses elements r, 4 + r and 8 + r for the axes and 12 + r for
        // the translation.
        for (uint64_t v = 0; v < m.vertexCount; ++v) {
            float q[3];
            ASSERT_TRUE(gltfread::readFloat(doc, doc.accessors[size_t(posAcc)], v, q, 3));
            for (int r = 0; r < 3; ++r)
                EXPECT_NEAR(m.positions[3 * v + r],
                            world[r] * q[0] + world[4 + r] * q[1] + world[8 + r] * q[2] +
                                world[12 + r],
                            1e-4f);
        }
    }
    {
        SCOPED_TRACE("quad_skin.glb");
        gltfread::Document doc;
        ASSERT_TRUE(gltfread::parse(testing_support::readFile(skin / "quad_skin.glb"), doc));
        ASSERT_NE(doc.bin, nullptr);
        // A GLB starts with a 12-byte header, followed by the JSON chunk: its length at byte 12,
        // its type at 16 and its text from 20 on.
        const uint32_t jsonLength = bytes::rd32(doc.fileBytes.data() + 12);
        const Bytes json(doc.fileBytes.begin() + 20, doc.fileBytes.begin() + 20 + jsonLength);
        // The binary chunk becomes a member of its own, because a home package holds the document
        // and its .bin as separate files.
        const Bytes bin(doc.bin, doc.bin + doc.binSize);
        GltfLoader L;
        ASSERT_TRUE(L.load(apk({{"quad_skin.gltf", json}, {"quad_skin.bin", bin}})));
        ASSERT_EQ(L.skinned.size(), 1u);
        EXPECT_FLOAT_EQ(L.duration, 0.0f);
        EXPECT_FALSE(adoptable(L));
        // Never posed: the bind positions as stored, 2 m across, though the rest pose is
        // 100 times larger.
        const MeshData& m = L.meshes[size_t(L.skinned[0].mesh)];
        EXPECT_EQ(m.positions, L.skinned[0].bindPositions);
        EXPECT_EQ(m.positionsRevision, 0u);
        float lo = 1e9f, hi = -1e9f;
        // Steps by whole vertices and looks at x alone, which gives the width of the quad.
        for (size_t i = 0; i < m.positions.size(); i += 3) {
            lo = std::min(lo, m.positions[i]);
            hi = std::max(hi, m.positions[i]);
        }
        EXPECT_NEAR(hi - lo, 2.0f, 1e-3f);
    }
}

// Cuts the buffer short around the end of each accessor. Positions are required, so without them
// the load fails; texture coordinates and indices are optional, so without them the mesh loads
// with zeros or an empty index list.
TEST_F(GltfHomeLoad, PrefixesOfTheBufferGiveWhatFits) {
    const fs::path d = kSamples / "BoxTextured-glTF";
    if (!fs::exists(d)) GTEST_SKIP() << "shared sample models absent under " << kSamples;
    const std::string text = testing_support::readText(d / "BoxTextured.gltf");
    const Bytes bin = testing_support::readFile(d / "BoxTextured0.bin");
    tinyjson::Value doc;
    ASSERT_TRUE(tinyjson::tryParse(text, doc));
    // First byte after accessor `a`, for tightly packed elements of `elem` bytes: view offset plus
    // accessor offset plus count times size. For the positions, 24 vertices of 12 bytes take 288
    // bytes and end at 576.
    auto end = [&](int a, uint64_t elem) {
        const tinyjson::Value& acc = doc["accessors"][size_t(a)];
        const tinyjson::Value& v = doc["bufferViews"][size_t(acc["bufferView"].asInt())];
        return uint64_t(v["byteOffset"].asInt() + acc["byteOffset"].asInt()) +
               uint64_t(acc["count"].asInt()) * elem;
    };
    const uint64_t posEnd = end(2, 12), uvEnd = end(3, 8), idxEnd = end(0, 2);
    EXPECT_EQ(posEnd, 576u);
    // A set, so that equal cuts run once: the empty buffer, a single byte, the whole file, and
    // both sides of each end.
    std::set<uint64_t> cuts = {0, 1, bin.size()};
    // One byte short and an exact fit: at 575 bytes the positions do not fit and the load must
    // fail, at 576 it must succeed.
    for (uint64_t e : {posEnd, uvEnd, idxEnd}) cuts.insert({e - 1, e});
    for (uint64_t n : cuts) {
        SCOPED_TRACE(n);
        bool ok = false;
        auto L = loadDoc(text, Bytes(bin.begin(), bin.begin() + long(n)), &ok);
        ASSERT_EQ(ok, n >= posEnd);
        if (!ok) continue;
        const MeshData& m = L->meshes[0];
        // Texture coordinates that do not fit are left at zero, so a single value other than zero
        // shows that they were read.
        bool uvs = false;
        for (float f : m.uv0) uvs |= f != 0;
        EXPECT_EQ(uvs, n >= uvEnd);
        EXPECT_EQ(m.indexCount, n >= idxEnd ? 36u : 0u);
    }
}

// ---- Accessors ----

TEST(GltfHomeAccessors, BoundsStridesTypesAndMends) {
    const std::vector<float> tri = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    // `make` fills the buffer and returns the document. firstPositions lists leading floats to
    // compare and may be shorter than the whole array.
    struct Case {
        const char* what;
        std::string (*make)(gltftest::Gltf&);
        size_t vertices;  // 0: nothing emitted
        std::vector<float> firstPositions;
    };
    const Case cases[] = {
        {"last element ends at the buffer's end",
         [](gltftest::Gltf& g) {
             // 9 floats are 36 bytes and the view holds exactly 36, so an end equal to the
             // buffer's size must be accepted.
             return triangleDoc(g, g.floats({0, 0, 0, 1, 0, 0, 0, 1, 0}, "VEC3"));
         },
         3,
         {0, 0, 0, 1}},
        {"one byte further",
         [](gltftest::Gltf& g) {
             // The same 36 bytes read from offset 1 would end at 37, one past the buffer.
             const int v = g.view(floatBytes({0, 0, 0, 1, 0, 0, 0, 1, 0}));
             return triangleDoc(g, g.accessor(v, 5126, 3, "VEC3", ",\"byteOffset\":1"));
         },
         0,
         {}},
        {"stride 255",
         [](gltftest::Gltf& g) {
             // Element 1 starts at byte 255 and ends at 267, the size of the buffer. Its x is the
             // 1 written there, which must turn up as positions[3]; had the stride been ignored,
             // it would read as 0.
             Bytes b(255 + 12);
             const float one = 1;
             // Copied byte by byte because offset 255 is not aligned for a float.
             std::memcpy(b.data() + 255, &one, 4);
             return triangleDoc(g, g.accessor(g.view(b, 255), 5126, 2, "VEC3"));
         },
         2,
         {0, 0, 0, 1}},
        {"stride 256",
         [](gltftest::Gltf& g) {
             // The data would fit, as 256 + 12 bytes are there, so it is the stride itself that is
             // refused. Together with the case before, this fixes 255 as the greatest one
             // accepted.
             return triangleDoc(g, g.accessor(g.view(Bytes(256 + 12), 256), 5126, 2, "VEC3"));
         },
         0,
         {}},
        {"normalized shorts",
         [](gltftest::Gltf& g) {
             // -32768 / 32767 is a little below -1 and must be clamped to -1, while 32767 gives
             // exactly 1.
             const int16_t s[3] = {-32768, 32767, 0};
             Bytes b(6);
             std::memcpy(b.data(), s, 6);
             return triangleDoc(g, g.accessor(g.view(b), 5122, 1, "VEC3", ",\"normalized\":true"));
         },
         1,
         {-1, 1, 0}},
        {"normalized unsigned shorts",
         [](gltftest::Gltf& g) {
             // Unsigned shorts divide by 65535, so the greatest value gives 1.
             const uint16_t s[3] = {65535, 0, 65535};
             Bytes b(6);
             std::memcpy(b.data(), s, 6);
             return triangleDoc(g, g.accessor(g.view(b), 5123, 1, "VEC3", ",\"normalized\":true"));
         },
         1,
         {1, 0, 1}},
        {"unsigned ints are never normalized",
         [](gltftest::Gltf& g) {
             // The normalized flag has no effect on 32-bit integers: 7 must stay 7.
             const uint32_t s[3] = {7, 0, 1};
             Bytes b(12);
             std::memcpy(b.data(), s, 12);
             return triangleDoc(g, g.accessor(g.view(b), 5125, 1, "VEC3", ",\"normalized\":true"));
         },
         1,
         {7, 0, 1}},
        {"offsets near 2^63 do not wrap past the bound",
         [](gltftest::Gltf& g) {
             const int v = g.view(floatBytes({0, 0, 0, 1, 0, 0, 0, 1, 0}));
             // Each of the two offsets is 2^63 - 8. Wrapped into a signed 64-bit number their sum
             // would be -16, which looks as if it were inside the buffer, so the bound has to be
             // tested without adding first. The view's text is replaced because g.view writes real
             // offsets.
             g.views[size_t(v)] = "{\"byteOffset\":9223372036854775800}";
             return triangleDoc(
                 g, g.accessor(v, 5126, 1, "VEC3", ",\"byteOffset\":9223372036854775800"));
         },
         0,
         {}},
        {"a stride below the element may not ask more floats than buffer bytes",
         [](gltftest::Gltf& g) {
             // With stride 1 the last of 50 elements ends at byte 49 + 12 = 61, within the 64, so
             // the plain bound would pass. The second rule refuses it: 150 floats are more than
             // the buffer has bytes. This stops a small file from asking for a large array.
             return triangleDoc(g, g.accessor(g.view(Bytes(64), 1), 5126, 50, "VEC3"));
         },
         0,
         {}},
        {"a stride below the element within the buffer's bytes reads",
         [](gltftest::Gltf& g) {
             // The same layout with 20 elements asks for 60 floats, no more than the 64 bytes, so
             // the overlapping elements are read.
             return triangleDoc(g, g.accessor(g.view(Bytes(64), 1), 5126, 20, "VEC3"));
         },
         20,
         {0, 0, 0}},
        {"count of 2^32",
         [](gltftest::Gltf& g) {
             // 2^32 becomes 0 when cut to 32 bits, so the count has to be tested at its full
             // width.
             return triangleDoc(g, g.accessor(g.view(Bytes(64)), 5126, 4294967296ull, "VEC3"));
         },
         0,
         {}},
        {"no bufferView",
         [](gltftest::Gltf& g) { return triangleDoc(g, g.accessor(-1, 5126, 3, "VEC3")); },
         0,
         {}},
    };
    (void)tri;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gltftest::Gltf g;
        // Runs before g.bin is handed over, since the making of the document is what fills the
        // buffer.
        const std::string json = c.make(g);
        bool ok = false;
        auto L = loadDoc(json, g.bin, &ok);
        // Without readable positions no mesh comes out, and a document that gives no mesh counts
        // as a failed load.
        ASSERT_EQ(ok, c.vertices > 0);
        if (!ok) continue;
        EXPECT_EQ(L->meshes[0].vertexCount, c.vertices);
        for (size_t i = 0; i < c.firstPositions.size(); ++i)
            EXPECT_FLOAT_EQ(L->meshes[0].positions[i], c.firstPositions[i]) << i;
    }
}

// Unlike positions, an index accessor that cannot be read does not fail the load: the mesh is
// there with an empty index list. Leaving indices out is a different case and gives the vertices
// in order.
TEST(GltfHomeAccessors, Indices) {
    struct Case {
        const char* what;
        int kind;  // 0 u8 with a view stride, 1 index 7, 2 none, 3 no bufferView, 4 u16 past the
                   // end
        std::vector<uint32_t> want;
    };
    const Case cases[] = {
        {"u8 indices, view stride ignored", 0, {0, 1, 2}},
        {"index 7 clamps to the last vertex", 1, {0, 1, 2}},
        {"no indices give 0..n-1", 2, {0, 1, 2}},
        {"no bufferView reads nothing", 3, {}},
        {"past the buffer reads nothing", 4, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gltftest::Gltf g;
        const int pos = g.floats({0, 0, 0, 1, 0, 0, 0, 1, 0}, "VEC3");
        int idx = -1;
        // The view claims a stride of 2, which would pick 0, 2 and 9. Index data is tightly
        // packed, so the bytes must be taken one after another as 0, 1, 2.
        if (c.kind == 0) idx = g.accessor(g.view({0, 1, 2, 9, 9, 9}, 2), 5121, 3, "SCALAR");
        // There are three vertices, so index 7 is brought down to 2. The fourth byte is outside
        // the accessor's count.
        if (c.kind == 1) idx = g.accessor(g.view({0, 1, 7, 0}), 5121, 3, "SCALAR");
        if (c.kind == 3) idx = g.accessor(-1, 5123, 3, "SCALAR");
        // Three 16-bit indices need 6 bytes and the view has 2.
        if (c.kind == 4) idx = g.accessor(g.view({0, 0}), 5123, 3, "SCALAR");
        auto L = loadDoc(triangleDoc(g, pos, idx), g.bin);
        ASSERT_EQ(L->meshes.size(), 1u);
        EXPECT_EQ(L->meshes[0].indices, c.want);
        EXPECT_EQ(L->meshes[0].indexCount, c.want.size());
    }
}

// ---- Nodes and the walk ----

std::string nodesDoc(gltftest::Gltf& g, const std::string& nodes, const std::string& more = "") {
    // One named triangle mesh for every case, so the nodes alone decide what is emitted. `more` is
    // spliced in after the meshes, and text passed there has to end with a comma.
    const int pos = g.floats({0, 0, 0, 1, 0, 0, 0, 1, 0}, "VEC3");
    g.extra = "\"nodes\":[" + nodes +
              "],\"meshes\":[{\"name\":\"m\",\"primitives\":[{\"attributes\":{\"POSITION\":" +
              std::to_string(pos) + "}}]}]," + more;
    return g.json("b.bin");
}

TEST(GltfHomeNodes, RecordsAndParents) {
    gltftest::Gltf g;
    std::string nodes;
    for (int i = 0; i < 8; ++i) {
        std::string n = "{";
        // A scale with one entry sets x to 2 and leaves the others at 0, whereas a node with no
        // scale at all, such as node 2, keeps 1 on each axis.
        if (i == 0) n += "\"scale\":[2],\"name\":\"TV_Anim\"";
        if (i == 1) n += "\"name\":\"TV_Anim\",\"translation\":[1,2,3]";
        // Nodes 3 and 7 both claim node 5. The later claim stands, so its parent must be 7.
        if (i == 3 || i == 7) n += "\"children\":[5]";
        nodes += (i ? "," : "") + n + "}";
    }
    auto L = loadDoc(nodesDoc(g, nodes), g.bin);
    ASSERT_EQ(L->nodes.size(), 8u);
    EXPECT_EQ(L->nodes[0].scale[0], 2);
    EXPECT_EQ(L->nodes[0].scale[1], 0);
    EXPECT_EQ(L->nodes[2].scale[1], 1);
    EXPECT_EQ(L->nodes[1].translation[2], 3);
    EXPECT_EQ(L->nodes[5].parent, 7);
    EXPECT_EQ(L->nodes[0].name, "TV_Anim");
    // Nodes 0 and 1 share this name and have different translations, so a change to how the loader
    // picks between them can show here.
    EXPECT_FLOAT_EQ(L->reanchor[0], -3.2f);
    EXPECT_FLOAT_EQ(L->reanchor[2], -2.0f);
}

TEST(GltfHomeWalk, Table) {
    struct Case {
        const char* what;
        // The document's one mesh has one primitive, so each visit to a node that refers to it
        // emits one mesh. The expected count is therefore the number of such visits, which is how
        // loops and the depth limit are observed.
        std::string nodes;
        std::string more;
        size_t meshes;
        void (*check)(const GltfLoader&);
    };
    // 300 nodes in a line, each with the mesh and the next node as its child. The walk is to stop
    // at 256 levels and keep what it has emitted so far instead of failing.
    std::string chain;
    for (int i = 0; i < 300; ++i)
        chain += (i ? "," : "") + std::string("{\"mesh\":0") +
                 (i < 299 ? ",\"children\":[" + std::to_string(i + 1) + "]" : "") + "}";
    const Case cases[] = {
        {"a node listing itself", "{\"mesh\":0,\"children\":[0]}", "\"scenes\":[{\"nodes\":[0]}],",
         1, nullptr},
        {"two nodes listing each other",
         "{\"mesh\":0,\"children\":[1]},{\"mesh\":0,\"children\":[0]}",
         "\"scenes\":[{\"nodes\":[0]}],", 2, nullptr},
        {"300 levels emit 256", chain, "\"scenes\":[{\"nodes\":[0]}],", 256, nullptr},
        {"matrix wins over translation",
         "{\"mesh\":0,\"matrix\":[1,0,0,0,0,1,0,0,0,0,1,0,5,0,0,1],\"translation\":[9,9,9]}", "", 1,
         [](const GltfLoader& L) { EXPECT_FLOAT_EQ(L.meshes[0].positions[0], 5); }},
        {"a 12-entry matrix keeps the identity's last four",
         "{\"mesh\":0,\"matrix\":[2,0,0,0,0,2,0,0,0,0,2,0]}", "", 1,
         [](const GltfLoader& L) { EXPECT_FLOAT_EQ(L.meshes[0].positions[3], 2); }},
        {"mirroring swaps the winding", "{\"mesh\":0,\"scale\":[-1,1,1]}", "", 1,
         [](const GltfLoader& L) {
             // A negative scale on one axis turns triangles inside out, so the last two indices
             // are swapped to keep the front face in front. Vertex 1 itself moves from x = 1 to x
             // = -1.
             EXPECT_EQ(L.meshes[0].indices, (std::vector<uint32_t>{0, 2, 1}));
             EXPECT_FLOAT_EQ(L.meshes[0].positions[3], -1);
         }},
        {"paths and names",
         "{},{},{},{},{},{\"children\":[6]},{\"name\":\"Door\",\"children\":[7]},{\"mesh\":0}", "",
         1,
         [](const GltfLoader& L) {
             // The unnamed root gives "node 5" and Door adds its name, while the unnamed node 7
             // that holds the mesh adds nothing to the path.
             EXPECT_EQ(L.meshes[0].sourceId, "node 5/Door");
             EXPECT_EQ(L.meshes[0].name, "m");
         }},
        {"no usable scene walks the parentless nodes once", "{\"children\":[1]},{\"mesh\":0}",
         "\"scene\":3,\"scenes\":[{\"nodes\":[0]}],", 1, nullptr},
        {"a scene index outside the scenes", "{\"mesh\":0}", "\"scene\":-1,", 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gltftest::Gltf g;
        auto L = loadDoc(nodesDoc(g, c.nodes, c.more), g.bin);
        ASSERT_EQ(L->meshes.size(), c.meshes);
        if (c.check) c.check(*L);
    }
}

TEST(GltfHomeWalk, SharedChildrenStopAtTheBudget) {
    // 40 levels, each listing the next node twice: 2^39 visits without a budget.
    std::string nodes;
    for (int i = 0; i < 40; ++i) {
        const std::string next = std::to_string(i + 1);
        nodes +=
            (i ? "," : "") + std::string("{\"mesh\":0,\"children\":[") + next + "," + next + "]}";
    }
    // Node 40 ends the chain, which makes 41 nodes in all.
    nodes += ",{\"mesh\":0}";
    gltftest::Gltf g;
    const testing_support::CpuTimer t0;  // work, not wall time
    auto L = loadDoc(nodesDoc(g, nodes, "\"scenes\":[{\"nodes\":[0]}],"), g.bin);
    EXPECT_LT(t0.seconds(), 5.0);
    EXPECT_FALSE(L->meshes.empty());
    // The bound depends on the node count: 4 * 41 + 4096 = 4260 meshes at most, however many paths
    // lead through the shared children.
    EXPECT_LE(L->meshes.size(), 4u * 41 + 4096);
}

// ---- Materials ----

TEST(GltfHomeMaterials, Table) {
    testing_support::EnvGuard glowGuard("QMB_GLOW");
    // This variable changes the texels of emissive materials, so a value set in the shell would
    // alter the expected colours.
    unsetenv("QMB_GLOW");
    struct Case {
        const char* what;
        std::string material;  // "" for a primitive without material
        // The single texel that stands in for an image. Colours are written through the sRGB
        // curve: a factor of 0.5 gives 1.055 * 0.5^(1/2.4) - 0.055 = 0.735, or 188. Alpha is
        // linear, so 0.5 gives 128.
        uint8_t texel[4];
        // `blend` follows the result and not the alphaMode alone: an OPAQUE material with an alpha
        // of 0.5 still blends. `additive` is set for the blended material with full emission.
        uint8_t blend, cutout, additive, doubleSided;
        // A cutoff of 1.0 would reject nearly every texel, so 0.5 takes its place; other values
        // such as 0.3 are kept.
        float alphaCutoff;
        // -1 without a material, then 0 for OPAQUE or no mode, 1 for MASK and 2 for BLEND.
        int alphaMode;
        // Opacity is the factor's alpha as written. In the case with alpha 7 both it and the
        // factor keep the 7, while the texel's alpha is held at 255.
        float opacity;
        float factor[4];
    };
    // Materials without a base colour factor and without an image get the grey 200, whereas an
    // explicit factor decides the texel by itself. A primitive with no material is drawn from both
    // sides.
    const Case cases[] = {
        {"no material", "", {200, 200, 200, 255}, 0, 0, 0, 1, 0.5f, -1, 1, {1, 1, 1, 1}},
        {"mask",
         "{\"alphaMode\":\"MASK\",\"alphaCutoff\":0.3}",
         {200, 200, 200, 255},
         0,
         1,
         0,
         0,
         0.3f,
         1,
         1,
         {1, 1, 1, 1}},
        {"mask cutoff 1.0",
         "{\"alphaMode\":\"MASK\",\"alphaCutoff\":1.0}",
         {200, 200, 200, 255},
         0,
         1,
         0,
         0,
         0.5f,
         1,
         1,
         {1, 1, 1, 1}},
        {"opaque with alpha 0.5",
         "{\"alphaMode\":\"OPAQUE\",\"pbrMetallicRoughness\":{\"baseColorFactor\":[1,1,1,0.5]}}",
         {255, 255, 255, 128},
         1,
         0,
         0,
         0,
         0.5f,
         0,
         0.5f,
         {1, 1, 1, 0.5f}},
        {"grey factor",
         "{\"doubleSided\":true,\"pbrMetallicRoughness\":{\"baseColorFactor\":[0.5,0.5,0.5,1]}}",
         {188, 188, 188, 255},
         0,
         0,
         0,
         1,
         0.5f,
         0,
         1,
         {0.5f, 0.5f, 0.5f, 1}},
        {"bright blended emissive is additive",
         "{\"alphaMode\":\"BLEND\",\"emissiveFactor\":[1,1,1]}",
         {255, 255, 255, 255},
         1,
         0,
         1,
         0,
         0.5f,
         2,
         1,
         {1, 1, 1, 1}},
        {"alpha above 1 is clamped",
         "{\"pbrMetallicRoughness\":{\"baseColorFactor\":[0,0,0,7]}}",
         {0, 0, 0, 255},
         0,
         0,
         0,
         0,
         0.5f,
         0,
         7,
         {0, 0, 0, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gltftest::Gltf g;
        const int pos = g.floats({0, 0, 0, 1, 0, 0, 0, 1, 0}, "VEC3");
        // With an empty material both the primitive's reference and the whole materials list are
        // left out, so that the loader meets no material at all and not a default one.
        g.extra =
            "\"nodes\":[{\"mesh\":0}],\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":" +
            std::to_string(pos) + "}" + (c.material.empty() ? "" : ",\"material\":0") + "}]}]," +
            (c.material.empty() ? "" : "\"materials\":[" + c.material + "],");
        auto L = loadDoc(g.json("b.bin"), g.bin);
        ASSERT_EQ(L->meshes.size(), 1u);
        const MeshData& m = L->meshes[0];
        EXPECT_EQ(m.baseColorPixels, Bytes(c.texel, c.texel + 4));
        EXPECT_EQ(m.blend, c.blend);
        EXPECT_EQ(m.cutout, c.cutout);
        EXPECT_EQ(m.additive, c.additive);
        EXPECT_EQ(m.doubleSided, c.doubleSided);
        EXPECT_FLOAT_EQ(m.alphaCutoff, c.alphaCutoff);
        EXPECT_EQ(m.alphaMode, c.alphaMode);
        EXPECT_FLOAT_EQ(m.opacity, c.opacity);
        for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(m.colorFactor[k], c.factor[k]) << k;
    }
}

// ---- Loads through the archives ----

// A document of `meshes` primitives each using material `i % materials`, materials given.
std::string texturedDoc(gltftest::Gltf& g, const std::string& images, const std::string& materials,
                        int meshes) {
    // Mesh i refers to material i, so `materials` must list an entry for each mesh. The meshes
    // share one position accessor, and there is a single texture that shows image 0.
    const int pos = g.floats({0, 0, 0, 1, 0, 0, 0, 1, 0}, "VEC3");
    std::string nodes, prims;
    for (int i = 0; i < meshes; ++i)
        nodes += (i ? "," : "") + std::string("{\"mesh\":") + std::to_string(i) + "}";
    std::string meshList;
    for (int i = 0; i < meshes; ++i)
        meshList += (i ? "," : "") +
                    std::string("{\"primitives\":[{\"attributes\":{\"POSITION\":") +
                    std::to_string(pos) + "},\"material\":" + std::to_string(i) + "}]}";
    g.extra = "\"nodes\":[" + nodes + "],\"meshes\":[" + meshList + "],\"images\":[" + images +
              "],\"textures\":[{\"source\":0}],\"materials\":[" + materials + "],";
    return g.json("b.bin");
}

// A plain grey JPEG made in memory; its size is what the tests recognise it by.
Bytes jpeg(int w, int h) {
    std::vector<uint8_t> px(size_t(w) * h * 3, 90);
    Bytes out;
    stbi_write_jpg_to_func(gltftest::appendBytes, &out, w, h, 3, px.data(), 90);
    return out;
}

TEST_F(GltfHomeLoad, ArchiveRulesAndImages) {
    const std::string tex = "{\"pbrMetallicRoughness\":{\"baseColorTexture\":{\"index\":0}}}";
    gltftest::Gltf g;
    // The uri is in capitals and ends in .JPEG, so the image is found by the name as written and
    // an upper-case ending must be recognised.
    const std::string one = texturedDoc(g, "{\"uri\":\"PHOTO.JPEG\"}", tex, 1);
    const Bytes photo = jpeg(8, 4);
    {
        SCOPED_TRACE("two packages: the first; a bare .ovrscene name does not count");
        gltftest::Gltf other;
        const std::string bad = "{\"nodes\":[]}";
        GltfLoader L;
        // The packages before and after hold a document without nodes, which would give no mesh.
        // The 8 x 4 photo therefore proves that a.ovrscene was the one read.
        EXPECT_TRUE(L.load(apk(
            {{".ovrscene", {{"x.gltf", asBytes(bad)}}},
             {"a.ovrscene", {{"s.gltf", asBytes(one)}, {"s.bin", g.bin}, {"PHOTO.JPEG", photo}}},
             {"b.ovrscene", {{"x.gltf", asBytes(bad)}}}})));
        ASSERT_EQ(L.meshes.size(), 1u);
        EXPECT_EQ(L.meshes[0].baseColorWidth, 8u);
        EXPECT_EQ(L.meshes[0].baseColorHeight, 4u);
    }
    {
        SCOPED_TRACE("the last document in archive order, looked up by its stored name");
        GltfLoader L;
        // "{}" would fail if it were chosen, and the capital ending of b.GLTF has to count as a
        // document. The package lacks the photo too, which must not stop the mesh from loading.
        EXPECT_TRUE(
            L.load(apk({{"a.gltf", asBytes("{}")}, {"b.GLTF", asBytes(one)}, {"s.bin", g.bin}})));
        EXPECT_EQ(L.meshes.size(), 1u);
    }
    // Each package has one thing wrong with it and must give a failed load with no meshes left
    // behind.
    for (const auto& [what, members] :
         std::vector<std::pair<const char*, std::vector<ztest::Member>>>{
             {"no .gltf", {{"s.bin", g.bin}}},
             {"no .bin", {{"s.gltf", asBytes(one)}}},
             {"unterminated document", {{"s.gltf", asBytes("{\"nodes\":")}, {"s.bin", g.bin}}},
             {"unsafe member name", {{"s.gltf", asBytes(one)}, {"../s.bin", g.bin}}},
         }) {
        SCOPED_TRACE(what);
        GltfLoader L;
        EXPECT_FALSE(L.load(apk(members)));
        EXPECT_TRUE(L.meshes.empty());
    }
    {
        SCOPED_TRACE("a missing last brace still loads");
        GltfLoader L;
        // Dropping the last character leaves every member complete with just the closing brace
        // gone. That is accepted, unlike the document above that breaks off before a value.
        EXPECT_TRUE(L.load(apk({{"s.gltf", asBytes(one.substr(0, one.size() - 1))},
                                {"s.bin", g.bin},
                                {"PHOTO.JPEG", photo}})));
    }
    {
        SCOPED_TRACE("a scene archive with an unsafe member is rejected");
        const fs::path p = dir / "unsafe.apk";
        ztest::writeZip(p, {{"assets/scene.zip",
                             zipOf({{"../x.ovrscene", zipOf({{"s.gltf", asBytes(one)}})}})}});
        GltfLoader L;
        EXPECT_FALSE(L.load(p.string()));
        // A path that does not exist is an ordinary failed load.
        EXPECT_FALSE(L.load((dir / "missing.apk").string()));
    }
}

TEST_F(GltfHomeLoad, KtxImagesStayCompressedAndShared) {
    testing_support::EnvGuard glowGuard("QMB_GLOW");
    // The third material glows, and the sum checked below depends on the default strength.
    unsetenv("QMB_GLOW");
    ktxw::Ktx k;
    k.internalFormat = ktxw::kAstc4x4;
    k.width = 8;
    k.height = 8;
    k.levelCount = 1;
    // 8 x 8 texels in 4 x 4 blocks make 4 blocks. Each is a block of one constant colour, so the
    // decoded values are known exactly.
    k.levels = {ktxw::repeat(ktxw::voidExtent(10, 20, 30, 255), 4)};
    const Bytes file = ktxw::build(k);
    const std::string tex = "{\"pbrMetallicRoughness\":{\"baseColorTexture\":{\"index\":0}}}";
    const std::string glow =
        "{\"pbrMetallicRoughness\":{\"baseColorTexture\":{\"index\":0}},\"emissiveFactor\":[1,0,0]"
        "}";
    gltftest::Gltf g;
    // The three materials use the same image; the third differs by its red emission.
    const std::string doc =
        texturedDoc(g, "{\"uri\":\"tex.ktx\"}", tex + "," + tex + "," + glow, 3);
    GltfLoader L;
    ASSERT_TRUE(L.load(apk({{"s.gltf", asBytes(doc)}, {"s.bin", g.bin}, {"tex.ktx", file}})));
    ASSERT_EQ(L.meshes.size(), 3u);
    ASSERT_TRUE(L.meshes[0].baseColorSource);
    // Plain materials pass the compressed data on, and two that use the same image must refer to
    // the same source instead of each loading its own.
    EXPECT_EQ(L.meshes[0].baseColorSource, L.meshes[1].baseColorSource);
    EXPECT_TRUE(L.meshes[0].baseColorPixels.empty());
    EXPECT_EQ(L.meshes[0].baseColorWidth, 8u);
    // The glow decodes its own copy: red raised by int(255 * 0.4 + 0.5) = 102.
    const MeshData& lit = L.meshes[2];
    // Glow changes texel values, which cannot be done on compressed blocks, so this mesh has
    // pixels and no source.
    EXPECT_FALSE(lit.baseColorSource);
    ASSERT_EQ(lit.baseColorPixels.size(), 8u * 8 * 4);
    // Red goes from 10 to 112. Green stays at 20, because the emission has no green part.
    EXPECT_EQ(lit.baseColorPixels[0], 10 + 102);
    EXPECT_EQ(lit.baseColorPixels[1], 20);
}

TEST_F(GltfHomeLoad, GlowOnDecodedTexels) {
    testing_support::EnvGuard glowGuard("QMB_GLOW");
    const uint8_t c[4] = {250, 100, 0, 255};
    const Bytes png = gltftest::png(2, 2, c);
    // `env` is the value of QMB_GLOW, or null for a variable that is not set. `r` and `g` are the
    // expected first two channels: with the default strength, red would be 250 + 102 = 352 and is
    // capped at 255.
    struct Case {
        const char* env;
        std::string ef;
        uint8_t r, g;
    } cases[] = {
        {nullptr, "[1,0,0]", 255, 100},      // capped at 255
        {"0", "[1,0,0]", 250, 100},          // switched off
        {nullptr, "[0.004,0,0]", 250, 100},  // below the threshold
        {"-5", "[1,1,0]", 0, 0},             // a negative strength cannot wrap below 0
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.ef + (k.env ? std::string(" QMB_GLOW=") + k.env : ""));
        // Set or cleared for every case and before the load, since the value of the previous case
        // would otherwise carry over.
        if (k.env)
            setenv("QMB_GLOW", k.env, 1);
        else
            unsetenv("QMB_GLOW");
        gltftest::Gltf g;
        const std::string doc = texturedDoc(
            g, "{\"uri\":\"t.png\"}",
            "{\"pbrMetallicRoughness\":{\"baseColorTexture\":{\"index\":0}},\"emissiveFactor\":" +
                k.ef + "}",
            1);
        GltfLoader L;
        ASSERT_TRUE(L.load(apk({{"s.gltf", asBytes(doc)}, {"s.bin", g.bin}, {"t.png", png}})));
        EXPECT_EQ(L.meshes[0].baseColorPixels[0], k.r);
        EXPECT_EQ(L.meshes[0].baseColorPixels[1], k.g);
    }
}

// With no base colour texture, the emissive texture takes its place as the mesh's image.
TEST_F(GltfHomeLoad, AnEmissiveTextureAloneGivesImageAndFactor) {
    const uint8_t c[4] = {10, 20, 30, 255};
    gltftest::Gltf g;
    const std::string doc =
        texturedDoc(g, "{\"uri\":\"e.png\"}",
                    "{\"emissiveTexture\":{\"index\":0},\"emissiveFactor\":[0.5,0.25,1],"
                    "\"pbrMetallicRoughness\":{\"baseColorFactor\":[1,1,1,0.75]}}",
                    1);
    GltfLoader L;
    ASSERT_TRUE(L.load(
        apk({{"s.gltf", asBytes(doc)}, {"s.bin", g.bin}, {"e.png", gltftest::png(3, 2, c)}})));
    const MeshData& m = L.meshes[0];
    EXPECT_EQ(m.baseColorWidth, 3u);
    EXPECT_EQ(m.baseColorPixels[2], 30);  // no glow: the emission is the texture
    // The colour comes from the emissive factor and the alpha from the base colour factor, so
    // neither source alone gives the expected four values.
    const float want[4] = {0.5f, 0.25f, 1, 0.75f};
    for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(m.colorFactor[k], want[k]) << k;
}

// ---- Image decoders ----

// A PNG from raw filtered rows (each starting with its filter byte), optional PLTE and tRNS.
Bytes rawPng(uint32_t w, uint32_t h, uint8_t depth, uint8_t colour, const Bytes& rows,
             const Bytes& plte = {}, const Bytes& trns = {}, uint8_t interlace = 0, int cut = 0) {
    // The eight signature bytes every PNG starts with.
    Bytes out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    // Writes a chunk as length, type, data and checksum, with the length in big-endian order. The
    // checksum is left as four zeros, so these files load just as long as the decoder does not
    // verify it.
    auto chunk = [&](const char* type, const Bytes& d) {
        for (int i = 3; i >= 0; --i) out.push_back(uint8_t(d.size() >> (8 * i)));
        out.insert(out.end(), type, type + 4);
        out.insert(out.end(), d.begin(), d.end());
        for (int i = 0; i < 4; ++i) out.push_back(0);
    };
    Bytes ihdr;
    for (uint32_t v : {w, h})
        for (int i = 3; i >= 0; --i) ihdr.push_back(uint8_t(v >> (8 * i)));
    // Depth and colour type, then compression and filter method 0, then the interlace flag.
    ihdr.insert(ihdr.end(), {depth, colour, 0, 0, interlace});
    chunk("IHDR", ihdr);
    if (!plte.empty()) chunk("PLTE", plte);
    if (!trns.empty()) chunk("tRNS", trns);
    Bytes body = rows;
    // Bytes are cut from the rows before compression, so the zlib stream stays valid and it is the
    // image data that ends too early.
    body.resize(body.size() - size_t(cut));
    // `n` goes in as the room available and comes back as the bytes used, so the buffer is trimmed
    // afterwards.
    uLongf n = compressBound(uLong(body.size()));
    Bytes z(n);
    compress2(z.data(), &n, body.data(), uLong(body.size()), 9);
    z.resize(n);
    chunk("IDAT", z);
    chunk("IEND", {});
    return out;
}

TEST(GltfHomeImages, PngDecoder) {
    struct Case {
        const char* what;
        Bytes file;
        bool ok;
        Bytes want;
    };
    // Palette index 5 lies past the two PLTE entries and gives the grey 200, and index 1, which
    // the short tRNS does not reach, is opaque. For the filters, row 0 is 3 and 3 + 4 = 7 from its
    // left neighbour; row 1 adds 1 to each value above, giving 4 and 8.
    const Case cases[] = {
        {"palette beyond PLTE, short tRNS",
         rawPng(3, 1, 8, 3, {0, 0, 1, 5}, {1, 2, 3, 4, 5, 6}, {7}),
         true,
         {1, 2, 3, 7, 4, 5, 6, 255, 200, 200, 200, 255}},
        {"grey with tRNS stays opaque",
         rawPng(1, 1, 8, 0, {0, 9}, {}, {0, 9}),
         true,
         {9, 9, 9, 255}},
        {"filter 7 copies the row",
         rawPng(2, 1, 8, 0, {7, 3, 4}),
         true,
         {3, 3, 3, 255, 4, 4, 4, 255}},
        {"sub and up filters",
         rawPng(2, 2, 8, 0, {1, 3, 4, 2, 1, 1}),
         true,
         {3, 3, 3, 255, 7, 7, 7, 255, 4, 4, 4, 255, 8, 8, 8, 255}},
        {"one byte short", rawPng(2, 1, 8, 0, {0, 3, 4}, {}, {}, 0, 1), false, {}},
        {"16-bit", rawPng(1, 1, 16, 0, {0, 0, 0}), false, {}},
        {"interlaced", rawPng(1, 1, 8, 0, {0, 0}, {}, {}, 1), false, {}},
        {"colour type 1", rawPng(1, 1, 8, 1, {0, 0}), false, {}},
        {"width 0", rawPng(0, 1, 8, 0, {0}), false, {}},
        {"width 16385", rawPng(16385, 1, 8, 0, {0}), false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes rgba;
        uint32_t w = 0, h = 0;
        ASSERT_EQ(GltfLoader::decodePNG(c.file, rgba, w, h), c.ok);
        if (c.ok) {
            // Compared on success alone, as a refused file promises nothing about the output.
            EXPECT_EQ(rgba, c.want);
        }
    }
    // A few KB of zeros that would inflate far past the image are cut at the image's size.
    Bytes rows(size_t(64 << 20), 0);
    // A 4 x 4 grey image needs 4 rows of 1 + 4 bytes, so 20 bytes of the 64 MiB are wanted.
    // Surplus data is not an error.
    Bytes big = rawPng(4, 4, 8, 0, rows);
    Bytes rgba;
    uint32_t w = 0, h = 0;
    EXPECT_TRUE(GltfLoader::decodePNG(big, rgba, w, h));
    EXPECT_EQ(w, 4u);
}

TEST(GltfHomeImages, StbCapsAndKtx) {
    Bytes rgba;
    uint32_t w = 0, h = 0;
    // The longer side is limited to 4096 and the other keeps the proportion: 2000 * 4096 / 8000 =
    // 1024.
    ASSERT_TRUE(GltfLoader::decodeSTB(jpeg(8000, 2000), rgba, w, h));
    EXPECT_EQ(w, 4096u);
    EXPECT_EQ(h, 1024u);
    EXPECT_EQ(rgba.size(), size_t(4096) * 1024 * 4);

    // KTX: cube refused; a truncated chain keeps its complete levels.
    ktxw::Ktx k;
    k.internalFormat = ktxw::kAstc4x4;
    k.width = k.height = 512;
    k.levelCount = 10;
    // Sizes halve from 512 down to 1, which takes the 10 levels. Blocks are rounded up, so the 2 x
    // 2 and 1 x 1 levels still take one whole block.
    for (uint32_t i = 0, s = 512; i < 10; ++i, s = std::max(1u, s / 2))
        k.levels.push_back(
            ktxw::repeat(ktxw::voidExtent(1, 2, 3, 4), size_t((s + 3) / 4) * ((s + 3) / 4)));
    Bytes file = ktxw::build(k);
    // Ends the file 20 bytes into level 3, so levels 0 to 2 are whole and 3 levels remain.
    file.resize(ktxw::levelAt(k, 3) + 20);
    auto src = GltfLoader::ktxSource(file);
    ASSERT_TRUE(src);
    EXPECT_EQ(src->levels, 3u);
    // Built anew because `file` has been cut short; the cube must be refused for its faces and not
    // for missing data.
    Bytes cube = ktxw::build(k);
    // Byte 52 of a KTX header holds the number of faces, and 6 makes it a cube map.
    ktxw::set32(cube, 52, 6);
    EXPECT_FALSE(GltfLoader::ktxSource(cube));

    // A public ASTC cube map gives no source.
    const fs::path cubeFile =
        fs::path(ORVEL_SHARED_DIR) /
        "testdata/ktx-software/tests/testimages/cubemap_yokohama_astc_8x8_unorm.ktx";
    // Without the shared file this step is passed over and the rest of the test still runs.
    if (fs::exists(cubeFile)) {
        EXPECT_FALSE(GltfLoader::ktxSource(testing_support::readFile(cubeFile)));
    }

    // Not ASTC: refused as a source, decoded as 8x8 blocks (the byte-count rule copies RGBA8).
    ktxw::Ktx raw;
    raw.internalFormat = ktxw::kRgba8;
    raw.width = raw.height = 2;
    // 2 x 2 RGBA8 texels are 16 bytes, which is also the size of one ASTC block. The next case has
    // the same byte count with the other meaning.
    raw.levels = {Bytes(16, 77)};
    EXPECT_FALSE(GltfLoader::ktxSource(ktxw::build(raw)));
    ASSERT_TRUE(GltfLoader::decodeKtxBaseMip(ktxw::build(raw), rgba, w, h));
    EXPECT_EQ(w, 2u);

    // One ASTC block of a 2x2 texture decodes as a block, not as 16 raw bytes.
    ktxw::Ktx small;
    small.internalFormat = ktxw::kAstc4x4;
    small.width = small.height = 2;
    // One 16-byte block covers the whole texture. If the byte count alone decided, these bytes
    // would be copied as four raw texels, so the format has to be looked at first.
    small.levels = {ktxw::voidExtent(40, 50, 60, 255)};
    ASSERT_TRUE(GltfLoader::decodeKtxBaseMip(ktxw::build(small), rgba, w, h));
    // The block covers 4 x 4 texels but the output is cut to the texture: 2 * 2 * 4 = 16 bytes.
    ASSERT_EQ(rgba.size(), 16u);
    EXPECT_EQ(rgba[0], 40);
    EXPECT_EQ(rgba[1], 50);
}

}  // namespace
