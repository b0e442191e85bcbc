// glTF and GLB models: the public sample files, and small documents written by the tests for
// names, placements, vertex streams, materials, images, validation and paths that leave the
// model's folder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>

#include "gltf/model_import.h"
#include "gltf/tests/gltf_fixture.h"
#include "testing/cpu_time.h"

namespace {

using namespace gltftest;
using testing_support::TempDir;
using testing_support::writeFile;
namespace fs = std::filesystem;

// One quad (two triangles) as positions, with a node list and extra JSON given by the caller.
Gltf quad() {
    Gltf g;
    // Later JSON names these by number, so the order of the two calls is a contract: positions
    // must stay accessor 0 and indices accessor 1. A test that adds more data does so after quad()
    // and counts on from 2. The corners run around the unit square, split into the triangles 0, 1,
    // 2 and 0, 2, 3.
    g.floats({0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}, "VEC3");  // accessor 0
    g.u16({0, 1, 2, 0, 2, 3});                                 // accessor 1
    return g;
}

// The type comes from the extension of the last path component, whatever its case, and that
// component needs a name before the dot. So "room.GLB" counts, while ".fbx" and "dir/.glb" do not,
// and neither does "models.fbx/file", where only the folder carries the extension.
TEST(ModelImport, ModelPathsAndDispatch) {
    const struct {
        const char* path;
        bool model;
    } cases[] = {
        {"a/b/room.GLB", true},      {"room.gltf", true},       {"x.Obj", true},
        {"dir/m.fbx", true},         {"room.gltf.bak", false},  {"models.fbx/file", false},
        {".fbx", false},             {"dir/.glb", false},       {"noext", false},
        {"a.b/c.dae", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isModelPath(c.path), c.model) << c.path;

    // Nothing exists at this path, yet the error is about the type and not about a missing file:
    // the extension is judged before the disk is touched. The side list must stay empty as well,
    // since no file was read.
    Result r = load("some/where/scene.dae");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "unsupported model type: some/where/scene.dae");
    EXPECT_TRUE(r.sides.empty());
}

// Every glTF sample of the public test models: which load (with how many meshes) and which
// fail, with which message.
TEST(ModelImport, PublicGltfSamples) {
    const fs::path root = testing_support::sharedDir() / "testdata/assimp/test/models/glTF2";
    // The empty check is needed beside the exists check. With an empty shared folder, root would
    // be a relative path, and the result would depend on the working directory of the test run.
    if (testing_support::sharedDir().empty() || !fs::exists(root)) GTEST_SKIP() << "shared sample files absent: " << root;
    const char* kParse = "not a readable glTF file: ";
    const char* kBuffers = "glTF buffers missing next to ";
    const char* kValid = "malformed glTF (failed validation): ";
    const char* kEmpty = "no triangle meshes in ";
    // The key is the path below root. The value is the start of the expected error, completed with
    // the full path in the loop, and the expected mesh count. An empty message means that the
    // sample must load, so the count matters only there.
    const std::map<std::string, std::pair<const char*, size_t>> expected = {
        {"AnimatedMorphCube/glTF/AnimatedMorphCube.gltf", {"", 1}},
        {"BoxBadNormals-glTF-Binary/BoxBadNormals.glb", {"", 1}},
        {"BoxTexcoords-glTF/boxTexcoords.gltf", {"", 1}},
        {"BoxTextured-glTF-Binary/BoxTextured.glb", {"", 1}},
        {"BoxTextured-glTF-Embedded/BoxTextured.gltf", {"", 1}},
        {"BoxTextured-glTF-pbrSpecularGlossiness/BoxTextured.gltf", {"", 1}},
        {"BoxTextured-glTF/BoxTextured.gltf", {"", 1}},
        {"BoxWithInfinites-glTF-Binary/BoxWithInfinites.glb", {"", 1}},
        {"IncorrectVertexArrays/Cube.gltf", {kValid, 0}},
        {"IndexOutOfRange/AllIndicesOutOfRange.gltf", {kValid, 0}},
        {"IndexOutOfRange/IndexOutOfRange.gltf", {kValid, 0}},
        {"MissingBin/BoxTextured.gltf", {kBuffers, 0}},
        {"MorphPrimitivesTest/glTF/MorphPrimitivesTest.gltf", {"", 2}},
        {"RecursiveNodes/RecursiveNodes.gltf", {kValid, 0}},
        {"SchemaFailures/sceneWrongType.gltf", {kParse, 0}},
        {"SimpleMorph/glTF/SimpleMorph.gltf", {"", 1}},
        {"TestNoRootNode/NoScene.gltf", {kParse, 0}},
        {"TestNoRootNode/SceneWithoutNodes.gltf", {kEmpty, 0}},
        {"cameras/Cameras.gltf", {"", 1}},
        {"issue_3269/texcoord_crash.gltf", {"", 5}},
        {"simple_skin/quad_skin.glb", {"", 1}},
        {"simple_skin/simple_skin.gltf", {"", 1}},
        {"textureTransform/TextureTransformTest.gltf", {"", 12}},
        {"wrongTypes/badArray.gltf", {kParse, 0}},
        {"wrongTypes/badExtension.gltf", {kParse, 0}},
        {"wrongTypes/badNumber.gltf", {kParse, 0}},
        {"wrongTypes/badObject.gltf", {kParse, 0}},
        {"wrongTypes/badString.gltf", {"", 1}},
        {"wrongTypes/badUint.gltf", {"", 1}},
    };
    // Mesh_PrimitiveMode_NN: triangle lists (06, 13, 14, 15) load, other modes have no mesh.
    std::map<std::string, std::pair<const char*, size_t>> all = expected;
    // Adds sixteen names, 00 to 15, to the 29 of the fixed table. Modes 06, 13, 14 and 15 expect
    // one mesh, and the other twelve expect the error for a file without triangles.
    for (int i = 0; i <= 15; ++i) {
        char name[96];
        std::snprintf(name, sizeof name, "glTF-Asset-Generator/Mesh_PrimitiveMode/Mesh_PrimitiveMode_%02d.gltf", i);
        const bool tri = i == 6 || i >= 13;
        all[name] = {tri ? "" : kEmpty, tri ? 1 : 0};
    }
    size_t files = 0, loaded = 0;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string ext = e.path().extension().string();
        // The walk also meets the .bin files and images beside the documents; they are passed over
        // here so that the file count below means documents only.
        if (ext != ".gltf" && ext != ".glb") continue;
        ++files;
        const std::string rel = fs::relative(e.path(), root).string();
        SCOPED_TRACE(rel);
        auto it = all.find(rel);
        // This has to be an ASSERT: the iterator is dereferenced a few lines on, which is
        // undefined at end(). It also makes a newly added sample fail the test until the table
        // gets an entry for it.
        ASSERT_NE(it, all.end()) << "a sample the table does not know";
        const Result r = load(e.path().string());
        const std::string message = it->second.first;
        if (message.empty()) {
            ++loaded;
            EXPECT_TRUE(r.ok) << r.error;
            EXPECT_EQ(r.meshes.size(), it->second.second);
            // Stops the test when the list is empty, because the next check reads its first
            // element. The document itself comes before the files it refers to.
            ASSERT_FALSE(r.sides.empty());
            EXPECT_EQ(r.sides[0], e.path().string());
            std::cout << rel << "\n";
            for (const MeshData& m : r.meshes) {
                std::cout << "  " << describe(m) << "\n";
                // These sizes must hold for every loaded mesh, whatever the sample contains: three
                // floats per position, two per texture coordinate even when the file has none, and
                // four bytes per texel. A mesh without an image still has pixels, as the later
                // tests show with a single white texel.
                EXPECT_EQ(m.positions.size(), size_t(m.vertexCount) * 3);
                EXPECT_EQ(m.uv0.size(), size_t(m.vertexCount) * 2);
                EXPECT_EQ(m.indices.size(), m.indexCount);
                // ASSERT instead of EXPECT, so that a broken mesh gives one failure and not one
                // for each of its indices.
                for (uint32_t i : m.indices) ASSERT_LT(i, m.vertexCount);
                EXPECT_EQ(m.baseColorPixels.size(), size_t(m.baseColorWidth) * m.baseColorHeight * 4);
                EXPECT_EQ(m.hasBaseColor, 1);
                EXPECT_EQ(m.usePlacement, 1);
            }
        } else {
            EXPECT_FALSE(r.ok);
            // The whole text is compared, not just its start. These samples fail with the path as
            // the last thing in the message; errors that carry a byte offset or another detail
            // after the path are tested further down.
            EXPECT_EQ(r.error, message + e.path().string());
        }
    }
    // 29 table entries plus 16 generated ones make 45, and 17 plus 4 of those load, which makes
    // 21. The loop goes from the disk to the table, so a table entry whose file has vanished would
    // go unnoticed without these totals.
    EXPECT_EQ(files, 45u);
    EXPECT_EQ(loaded, 21u);

    // The textured box in its three forms: the same image, listed only when it is a file.
    for (const char* rel : {"BoxTextured-glTF/BoxTextured.gltf", "BoxTextured-glTF-Binary/BoxTextured.glb",
                            "BoxTextured-glTF-Embedded/BoxTextured.gltf"}) {
        SCOPED_TRACE(rel);
        const Result r = load((root / rel).string());
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.meshes[0].baseColorWidth, 211u);
        // A box has 6 faces with 4 corners each, not shared between faces, hence 24 vertices. Two
        // triangles for each face give 6 * 2 * 3 = 36 indices.
        EXPECT_EQ(r.meshes[0].vertexCount, 24u);
        EXPECT_EQ(r.meshes[0].indexCount, 36u);
        const bool external = std::string(rel) == "BoxTextured-glTF/BoxTextured.gltf";
        // The external form lists the document, its .bin and its image. The binary and embedded
        // forms carry everything themselves and list only the document.
        EXPECT_EQ(r.sides.size(), external ? 3u : 1u);
    }
}

// A mesh takes its name from the node that places it, with the primitive's index added when the
// glTF mesh has several primitives. Its sourceId joins the names of the ancestors with slashes,
// leaves unnamed ones out and does not include the node itself. The placement is the world matrix
// of that node.
TEST(ModelImport, NamesSourceIdsAndPlacements) {
    TempDir tmp;
    Gltf g = quad();
    // Mesh 0: three primitives, the middle one lines. Mesh 1: one unnamed primitive.
    g.extra =
        "\"meshes\":[{\"name\":\"M\",\"primitives\":["
        "{\"attributes\":{\"POSITION\":0},\"indices\":1},"
        "{\"attributes\":{\"POSITION\":0},\"mode\":1},"
        "{\"attributes\":{\"POSITION\":0},\"indices\":1,\"mode\":4}]},"
        "{\"primitives\":[{\"attributes\":{\"POSITION\":0}}]}],"
        "\"nodes\":["
        "{\"name\":\"Room\",\"children\":[1],\"translation\":[1,0,0]},"
        "{\"children\":[2],\"scale\":[2,2,2]},"
        "{\"name\":\"Table\",\"children\":[3,4],\"rotation\":[0,0.70710678,0,0.70710678]},"
        "{\"name\":\"Chair\",\"mesh\":0,\"translation\":[0,0,1]},"
        "{\"mesh\":1},"
        "{\"mesh\":1,\"matrix\":[1,0,0,0,0,1,0,0,0,0,1,0,5,6,7,1]}],"
        "\"scenes\":[{\"nodes\":[0]}],\"scene\":0,";
    const Result r = load(g.writeGltf(tmp.path, "names"));
    ASSERT_TRUE(r.ok) << r.error;
    // Chair gives two meshes because its line primitive is dropped, the unnamed child of Table
    // gives one, and the last node, which is outside the scene, gives one. The size is asserted
    // since the lines below index up to 3.
    ASSERT_EQ(r.meshes.size(), 4u);
    // The glTF mesh is called "M", but the node's name wins.
    EXPECT_EQ(r.meshes[0].name, "Chair_0");
    EXPECT_EQ(r.meshes[1].name, "Chair_2");  // the line primitive keeps its index
    // The chain above Chair is Room, an unnamed scaling node and Table. The unnamed one adds
    // neither text nor an empty part between slashes, though its scale still counts in the
    // placement.
    EXPECT_EQ(r.meshes[0].sourceId, "Room/Table");
    EXPECT_EQ(r.meshes[2].name, "mesh");
    EXPECT_EQ(r.meshes[2].sourceId, "Room/Table");
    EXPECT_EQ(r.meshes[3].name, "mesh");  // a node no scene lists
    EXPECT_EQ(r.meshes[3].sourceId, "");
    // Chair: Room's (1,0,0) + scale 2 of Table's quarter turn about +Y of (0,0,1) = (3,0,0).
    EXPECT_NEAR(r.meshes[0].placement[12], 3.0f, 1e-5);
    // The placement is stored column by column, as glTF stores a node matrix: elements 12 to 14
    // are the translation and elements 8 to 10 are the image of the local Z axis.
    EXPECT_NEAR(r.meshes[0].placement[13], 0.0f, 1e-5);
    EXPECT_NEAR(r.meshes[0].placement[14], 0.0f, 1e-5);
    EXPECT_NEAR(r.meshes[0].placement[8], 2.0f, 1e-5);  // local +Z becomes world +X, doubled
    // This node gives a matrix in place of separate parts and has no parent, so its translation
    // (5, 6, 7) must arrive unchanged. An exact comparison is right here, as no rotation is
    // computed.
    EXPECT_EQ(r.meshes[3].placement[12], 5.0f);
    EXPECT_EQ(r.meshes[3].placement[14], 7.0f);
    // Same geometry twice; without indices 0, 1, 2, ...
    EXPECT_EQ(r.meshes[2].positions, r.meshes[3].positions);
    EXPECT_EQ(r.meshes[2].indices, (std::vector<uint32_t>{0, 1, 2, 3}));
    EXPECT_EQ(r.meshes[0].indices, (std::vector<uint32_t>{0, 1, 2, 0, 2, 3}));
    // The document comes first and its buffer second. The buffer is listed once although several
    // primitives read from it.
    EXPECT_EQ(r.sides, (std::vector<std::string>{(tmp / "names.gltf").string(), (tmp / "names.bin").string()}));
    for (const MeshData& m : r.meshes) {
        // What a mesh holds when the file gives no such stream: zeros for the texture coordinates,
        // 4 vertices * 2 floats, but empty lists for colours and normals. Code that reads the
        // latter two has to check for empty first.
        EXPECT_EQ(m.uv0, std::vector<float>(8, 0.0f));
        EXPECT_TRUE(m.colors.empty());
        EXPECT_EQ(m.alphaMode, -1);
        EXPECT_TRUE(m.normals.empty());
    }

    // A file whose only primitives are points (or lines) has no triangle mesh.
    g.extra = "\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":0},\"mode\":0},"
              "{\"attributes\":{\"POSITION\":0},\"mode\":1}]}],\"nodes\":[{\"mesh\":0}],";
    const std::string points = g.writeGltf(tmp.path, "points");
    const Result p = load(points);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.error, "no triangle meshes in " + points);
    EXPECT_EQ(p.sides.size(), 2u);  // what was appended before stays
}

// A chain of 30000 nodes: world matrices, names and the cycle check each walk it once.
TEST(ModelImport, DeepHierarchiesStayLinear) {
    TempDir tmp;
    constexpr int kDepth = 30000;
    // Node i has node i + 1 as its child, so the nesting is as deep as the list is long. With
    // cycle set, the last node points back to node 0, which leaves no node without a parent.
    const auto chain = [&](bool cycle) {
        Gltf g = quad();
        g.extra = "\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":0}}]}],\"nodes\":[";
        for (int i = 0; i < kDepth; ++i) {
            g.extra += i ? "," : "";
            // Only the node at index 15000 has a name. If each had one, the sourceId texts alone
            // would grow with the square of the depth and hide the cost that is measured here.
            g.extra += i == kDepth / 2 ? "{\"name\":\"mid\"," : "{";
            g.extra += "\"translation\":[0.5,0,0]";
            if (i + 1 < kDepth) g.extra += ",\"children\":[" + std::to_string(i + 1) + "]";
            else if (cycle) g.extra += ",\"children\":[0]";
            // Nodes 99, 199 and so on up to 29999 carry the mesh, which makes 30000 / 100 = 300
            // meshes, the very last node among them.
            if (i % 100 == 99) g.extra += ",\"mesh\":0";
            g.extra += "}";
        }
        g.extra += "],";
        return g.writeGltf(tmp.path, cycle ? "cycle" : "deep");
    };
    testing_support::CpuTimer t0;  // work, not wall time
    // Building the JSON counts towards the measured time too, here and for the cyclic file below,
    // so the limit covers more than the two loads.
    const Result r = load(chain(false));
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.meshes.size(), size_t(kDepth / 100));
    // The last node has all 30000 translations of 0.5 above or on it, so it sits at x = 15000.
    // Sums of halves of this size are exact in a float, so the long chain adds no rounding error.
    EXPECT_FLOAT_EQ(r.meshes.back().placement[12], 0.5f * kDepth);
    EXPECT_EQ(r.meshes.back().sourceId, "mid");
    // The first mesh is on node 99, far above the named node, so it has no named ancestor. The
    // last one is below it and gets "mid".
    EXPECT_EQ(r.meshes.front().sourceId, "");
    const std::string cyclic = chain(true);
    EXPECT_EQ(load(cyclic).error, "malformed glTF (failed validation): " + cyclic);
    // A walk up to the root for each node would take about 30000 * 30000 / 2 = 450 million steps
    // for one pass, while one visit per node takes 30000. The limit is wide enough for slow
    // machines and still tells the two apart.
    EXPECT_LT(t0.seconds(), 5.0);
}

// Stream conversion with values outside the usual range: float colours become bytes and are held
// to 0 to 255, an index beyond the vertices is held to the last vertex, and a view's stride
// applies to indices as well. The accessor numbers noted at the line ends are the ones used in the
// JSON.
TEST(ModelImport, ColoursAndIndicesAreClamped) {
    TempDir tmp;
    Gltf g;
    g.floats({0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0}, "VEC3");                                   // 0
    g.floats({0.5f, 1.5f, -1, 0, 0, 0, 1, 1, 1, 0.2f, 0.4f, 0.6f}, "VEC3");                  // 1
    // Indices read with the view's stride: the third one is 9 (beyond the 4 vertices).
    Bytes ix(12);
    // With a stride of 4 bytes the reader takes every second value, 0, 2 and 9. Read as packed
    // shorts, the first three would be 0, 1 and 2, so the expected indices also prove that the
    // stride was used.
    const uint16_t raw[6] = {0, 1, 2, 0, 9, 0};
    std::memcpy(ix.data(), raw, sizeof raw);
    // Component type 5123 is an unsigned short. The accessor has three elements, at bytes 0, 4 and
    // 8 of the 12-byte view.
    g.accessor(g.view(ix, 4), 5123, 3, "SCALAR");                                              // 2
    g.floats({0.25f, 0.75f, 1, 0, 0, 1, 0.5f, 0.5f}, "VEC2");                                // 3
    g.floats({1, 0, 0, 0.5f, 0, 1, 0, 1, 0, 0, 1, 1, 1, 1, 1, 1}, "VEC4");                    // 4
    g.extra = "\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":0,\"COLOR_0\":1,\"TEXCOORD_0\":3},"
              "\"indices\":2},{\"attributes\":{\"POSITION\":0,\"COLOR_0\":4}}]}],\"nodes\":[{\"mesh\":0}],";
    const Result r = load(g.writeGltf(tmp.path, "streams"));
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.meshes.size(), 2u);
    const MeshData& m = r.meshes[0];
    // 9 is held to 3, the last of four vertices. Compare the range case in MalformedDocuments,
    // where an index beyond the vertices in a packed view makes the whole file fail instead.
    EXPECT_EQ(m.indices, (std::vector<uint32_t>{0, 2, 3}));
    ASSERT_EQ(m.colors.size(), 16u);
    // The first colour is (0.5, 1.5, -1): 0.5 * 255 = 127.5 rounds up to 128, 1.5 is cut to 255
    // and -1 is raised to 0. A colour of three components gets an alpha of 255.
    EXPECT_EQ(std::vector<uint8_t>(m.colors.begin(), m.colors.begin() + 4), (std::vector<uint8_t>{128, 255, 0, 255}));
    EXPECT_EQ(std::vector<uint8_t>(m.colors.begin() + 12, m.colors.end()), (std::vector<uint8_t>{51, 102, 153, 255}));
    EXPECT_EQ(m.uv0, (std::vector<float>{0.25f, 0.75f, 1, 0, 0, 1, 0.5f, 0.5f}));
    // Four components keep their own alpha: 0.5 becomes 128 and not the filled-in 255.
    EXPECT_EQ(std::vector<uint8_t>(r.meshes[1].colors.begin(), r.meshes[1].colors.begin() + 4),
              (std::vector<uint8_t>{255, 0, 0, 128}));
}

// One mesh for each way in which a material can find its image, or fail to. An image that cannot
// be had is never an error for the model: the mesh loads with one white texel. Only image files
// that were really decoded join the side list.
TEST(ModelImport, MaterialsAndImages) {
    TempDir tmp;
    const uint8_t red[4] = {255, 0, 0, 255}, blue[4] = {0, 0, 255, 255};
    writeFile(tmp / "shared.png", png(4, 2, red));
    writeFile(tmp / "broken.png", testing_support::text("not an image at all"));
    // A data: image whose base64 text ends in "==".
    int dataWidth = 1;
    while (base64(png(dataWidth, 1, blue)).substr(base64(png(dataWidth, 1, blue)).size() - 2) != "==") ++dataWidth;
    // The "==" ending means that the last group of four characters holds a single byte, so a
    // decoder that ignores the padding gets the length wrong. The width found by the search is
    // also the image width expected of mesh 3 below.
    const std::string dataUri = "data:image/png;base64," + base64(png(dataWidth, 1, blue));
    Gltf g = quad();
    // Two steps lie between a material and its image. Textures 0 and 3 both lead to shared.png, 1
    // to the broken file, 2 to the data: uri, 4 to the missing file, and 5 names no image at all.
    // Materials 0 to 7 then pick textures 0, 3, 1, 2, 0, 4, 5 and none.
    g.extra =
        "\"images\":[{\"uri\":\"shared.png\"},{\"uri\":\"broken.png\"},{\"uri\":\"" + dataUri + "\"},"
        "{\"uri\":\"missing.png\"}],"
        "\"textures\":[{\"source\":0},{\"source\":1},{\"source\":2},{\"source\":0},{\"source\":3},{}],"
        "\"materials\":["
        "{\"pbrMetallicRoughness\":{\"baseColorTexture\":{\"index\":0},\"baseColorFactor\":[0.5,0.5,0.5,1]},"
        "\"alphaMode\":\"MASK\",\"alphaCutoff\":0.3,\"doubleSided\":false},"
        "{\"pbrMetallicRoughness\":{\"baseColorTexture\":{\"index\":3}},\"alphaMode\":\"BLEND\"},"
        "{\"pbrMetallicRoughness\":{\"baseColorTexture\":{\"index\":1}}},"
        "{\"pbrMetallicRoughness\":{\"baseColorTexture\":{\"index\":2}}},"
        "{\"extensions\":{\"KHR_materials_pbrSpecularGlossiness\":{\"diffuseFactor\":[0.1,0.2,0.3,0.4],"
        "\"diffuseTexture\":{\"index\":0}}}},"
        "{\"pbrMetallicRoughness\":{\"baseColorTexture\":{\"index\":4}}},"
        "{\"pbrMetallicRoughness\":{\"baseColorTexture\":{\"index\":5}}},"
        "{}],"
        "\"meshes\":[";
    // Mesh i uses material i, so a row of the table below belongs to the material of the same
    // number. Mesh 8 is past the last material and is written without one.
    for (int i = 0; i <= 8; ++i) {
        g.extra += std::string(i ? "," : "") + "{\"primitives\":[{\"attributes\":{\"POSITION\":0},\"indices\":1" +
                   (i < 8 ? ",\"material\":" + std::to_string(i) : std::string()) + "}]}";
    }
    g.extra += "],\"nodes\":[";
    for (int i = 0; i <= 8; ++i) g.extra += std::string(i ? "," : "") + "{\"mesh\":" + std::to_string(i) + "}";
    g.extra += "],";
    const Result r = load(g.writeGltf(tmp.path, "materials"));
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.meshes.size(), 9u);
    // The first texel is enough, because each test image has a single colour throughout.
    const auto texel = [](const MeshData& m) {
        return std::vector<uint8_t>(m.baseColorPixels.begin(), m.baseColorPixels.begin() + 4);
    };
    const std::vector<uint8_t> white = {255, 255, 255, 255};
    // Expected results in the order of the meshes. Where the material says nothing, the factor is
    // 1, both flags are 0 and the cutoff is 0.5. MASK sets cutout and BLEND sets blend, never
    // both.
    const struct {
        uint32_t w, h;
        std::vector<uint8_t> texel;
        float factor0;
        uint8_t blend, cutout;
        float cutoff;
    } want[] = {
        {4, 2, {255, 0, 0, 255}, 0.5f, 0, 1, 0.3f},  // mask 0.3; doubleSided false still 1
        {4, 2, {255, 0, 0, 255}, 1, 1, 0, 0.5f},     // the same image through another texture
        {1, 1, white, 1, 0, 0, 0.5f},                // an image that does not decode
        {uint32_t(dataWidth), 1, {0, 0, 255, 255}, 1, 0, 0, 0.5f},  // a data: uri
        {4, 2, {255, 0, 0, 255}, 0.1f, 0, 0, 0.5f},  // specular-glossiness diffuse
        {1, 1, white, 1, 0, 0, 0.5f},                // a missing file
        {1, 1, white, 1, 0, 0, 0.5f},                // a texture without an image
        {1, 1, white, 1, 0, 0, 0.5f},                // an empty material
        {1, 1, white, 1, 0, 0, 0.5f},                // no material
    };
    for (size_t i = 0; i < 9; ++i) {
        SCOPED_TRACE(i);
        const MeshData& m = r.meshes[i];
        EXPECT_EQ(m.baseColorWidth, want[i].w);
        EXPECT_EQ(m.baseColorHeight, want[i].h);
        EXPECT_EQ(texel(m), want[i].texel);
        EXPECT_FLOAT_EQ(m.colorFactor[0], want[i].factor0);
        // The base colour factor is given out twice, in colorFactor and in color, and the two have
        // to agree.
        EXPECT_FLOAT_EQ(m.color[0], want[i].factor0);
        EXPECT_EQ(m.blend, want[i].blend);
        EXPECT_EQ(m.cutout, want[i].cutout);
        EXPECT_FLOAT_EQ(m.alphaCutoff, want[i].cutoff);
        // Holds for each row, also for material 0, which asks for false: the reader does not pass
        // the file's setting on.
        EXPECT_EQ(m.doubleSided, 1);
        EXPECT_EQ(m.hasBaseColor, 1);
    }
    // The alpha of the specular-glossiness diffuse factor takes the same place as that of a base
    // colour factor.
    EXPECT_FLOAT_EQ(r.meshes[4].colorFactor[3], 0.4f);
    // The shared PNG once; the broken and missing ones and the data: uri never.
    EXPECT_EQ(r.sides, (std::vector<std::string>{(tmp / "materials.gltf").string(), (tmp / "materials.bin").string(),
                                                 (tmp / "shared.png").string()}));
}

// A document can carry its data itself: as the binary chunk of a GLB with the image in a buffer
// view, or as base64 text in the buffer's uri. Either way the document is the only side file. The
// later part damages each form and checks which error it gives.
TEST(ModelImport, GlbImagesAndDataBuffers) {
    TempDir tmp;
    const uint8_t green[4] = {0, 255, 0, 128};
    Gltf g = quad();
    // The PNG goes into the same buffer as the vertex data, and the returned view number is what
    // the image entry refers to. So no image file exists on disk for this test.
    const int imageView = g.view(png(2, 2, green));
    g.extra = "\"images\":[{\"bufferView\":" + std::to_string(imageView) + ",\"mimeType\":\"image/png\"}],"
              "\"textures\":[{\"source\":0}],\"materials\":[{\"pbrMetallicRoughness\":{\"baseColorTexture\":{\"index\":0}}}],"
              "\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":0},\"indices\":1,\"material\":0}]}],"
              "\"nodes\":[{\"mesh\":0}],";
    writeFile(tmp / "m.glb", g.glb());
    Result r = load((tmp / "m.glb").string());
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.sides, std::vector<std::string>{(tmp / "m.glb").string()});
    EXPECT_EQ(r.meshes[0].baseColorWidth, 2u);
    // Byte 3 is the alpha of the first texel. It must come through as 128, neither made opaque nor
    // multiplied into the colour.
    EXPECT_EQ(r.meshes[0].baseColorPixels[3], 128);

    // The same document with its buffer as a data: uri.
    writeFile(tmp / "d.gltf", g.json("data:application/octet-stream;base64," + base64(g.bin)));
    // The image view is part of g.bin, so it travels inside the base64 text too, and the texture
    // must still be found.
    r = load((tmp / "d.gltf").string());
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.sides, std::vector<std::string>{(tmp / "d.gltf").string()});
    EXPECT_EQ(r.meshes[0].baseColorWidth, 2u);

    // A data: uri too short for its byteLength, and one that is not base64.
    writeFile(tmp / "short.gltf", g.json("data:application/octet-stream;base64," + base64(Bytes(g.bin.begin(), g.bin.end() - 8))));
    // Without the ";base64" mark the text after the comma is not decoded, and the buffer counts as
    // missing just like one that is too short.
    writeFile(tmp / "plain.gltf", g.json("data:application/octet-stream,abcd"));
    for (const char* name : {"short.gltf", "plain.gltf"}) {
        r = load((tmp / name).string());
        EXPECT_EQ(r.error, "glTF buffers missing next to " + (tmp / name).string());
    }
    // A truncated GLB is not readable; a GLB whose binary chunk is shorter than its buffer
    // has its buffer missing.
    Bytes glb = g.glb();
    // A GLB begins with a 12-byte header and an 8-byte chunk header, so 30 bytes end 10 bytes into
    // the JSON. The error gives the real size and the full size of the uncut file.
    writeFile(tmp / "cut.glb", Bytes(glb.begin(), glb.begin() + 30));
    EXPECT_EQ(load((tmp / "cut.glb").string()).error, "not a readable glTF file: " + (tmp / "cut.glb").string() +
                                                          ": cut short at byte 30 of " + std::to_string(glb.size()));
    // The copy's JSON is written for a buffer 64 bytes longer than the real one. The chunk is then
    // shortened, so that the JSON asks for more than the file holds.
    Gltf longer = g;
    longer.bin.resize(g.bin.size() + 64);
    Bytes small = longer.glb();
    // Point the binary chunk's length back at the real bytes.
    const size_t jsonLength = small[12] | small[13] << 8 | small[14] << 16 | size_t(small[15]) << 24;
    // 20 bytes of headers plus the JSON lead to the header of the binary chunk. Its first four
    // bytes are the length, lowest byte first, and its data starts 8 bytes further on.
    const size_t binAt = 20 + jsonLength;
    const uint32_t realLength = uint32_t(g.bin.size());
    for (int i = 0; i < 4; ++i) small[binAt + size_t(i)] = uint8_t(realLength >> (8 * i));
    small.resize(binAt + 8 + realLength);
    writeFile(tmp / "small.glb", small);
    EXPECT_EQ(load((tmp / "small.glb").string()).error, "glTF buffers missing next to " + (tmp / "small.glb").string());
}

// When a buffer cannot be had, the caller's list of side files must come back as it was, without
// the document or any partial entry. A file that is too short counts as missing, no matter what
// size the JSON claims.
TEST(ModelImport, MissingBinLeavesTheSideFilesUnchanged) {
    TempDir tmp;
    Gltf g = quad();
    g.extra = "\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":0}}]}],\"nodes\":[{\"mesh\":0}],";
    const std::string path = g.writeGltf(tmp.path, "lost");
    fs::remove(tmp / "lost.bin");
    std::vector<MeshData> meshes;
    // An entry from before the call shows the difference between leaving the list alone and
    // clearing it. This is why importModel is called directly here, with vectors owned by the
    // test.
    std::vector<std::string> sides = {"earlier"};
    std::string error;
    EXPECT_FALSE(importModel(path, meshes, sides, error));
    EXPECT_EQ(error, "glTF buffers missing next to " + path);
    EXPECT_EQ(sides, std::vector<std::string>{"earlier"});
    // A .bin shorter than its byteLength is missing too, also when the byteLength is huge.
    writeFile(tmp / "lost.bin", Bytes(g.bin.begin(), g.bin.end() - 1));
    // One byte less than the stated byteLength is enough to refuse the buffer; it is not filled up
    // with zeros.
    EXPECT_EQ(load(path).error, "glTF buffers missing next to " + path);
    std::string json = g.json("lost.bin");
    const std::string length = "\"byteLength\":" + std::to_string(g.bin.size());
    // The number is far beyond the memory of a normal machine, so the stated size has to be
    // compared with the real file before it is used to reserve space.
    json.replace(json.find(length), length.size(), "\"byteLength\":4000000000000000");
    writeFile(tmp / "claims.gltf", json);
    EXPECT_EQ(load((tmp / "claims.gltf").string()).error, "glTF buffers missing next to " + (tmp / "claims.gltf").string());
}

// Buffer and image uris are outside input: none may name a file outside the model's folder.
TEST(ModelImport, UrisStayInsideTheModelFolder) {
    TempDir tmp;
    // The model gets a folder of its own below the temporary one, so that the files above it are
    // really there. A uri that leaves the folder would therefore find readable data if it were
    // followed, and the test would see it.
    const fs::path models = tmp / "models";
    fs::create_directories(models / "sub");
    const uint8_t red[4] = {255, 0, 0, 255};
    // Both images are 2 pixels wide while the replacement for an unusable image is 1 pixel wide,
    // so the width alone tells which of them was used.
    writeFile(tmp / "outside.png", png(2, 2, red));
    writeFile(models / "inside.png", png(2, 2, red));
    Gltf g = quad();
    writeFile(tmp / "outside.bin", g.bin);
    writeFile(models / "m.bin", g.bin);
    const std::string mesh = "\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":0},\"material\":0}]}],"
                             "\"nodes\":[{\"mesh\":0}],\"textures\":[{\"source\":0}],"
                             "\"materials\":[{\"pbrMetallicRoughness\":{\"baseColorTexture\":{\"index\":0}}}],";
    // Changes the shared g on each call, which is fine because the text is finished before the
    // next call. Geometry and binary data stay the same; only the two uris differ.
    const auto doc = [&](const std::string& bufferUri, const std::string& imageUri) {
        g.extra = mesh + "\"images\":[{\"uri\":\"" + imageUri + "\"}],";
        return g.json(bufferUri);
    };
    const std::string abs = (tmp / "outside.bin").string();
    // The same outside file in five spellings: parent folder, absolute path, file: address, down
    // into a real sub-folder and out again, and dots written as percent codes. The last one fails
    // to be caught if the check runs before decoding.
    for (const std::string& uri : {std::string("../outside.bin"), abs, std::string("file://") + abs,
                                   std::string("sub/../../outside.bin"), std::string("%2e%2e/outside.bin")}) {
        SCOPED_TRACE(uri);
        writeFile(models / "b.gltf", doc(uri, "inside.png"));
        const Result r = load((models / "b.gltf").string());
        // A buffer is essential, so a refused uri stops the load, with the same message as for a
        // file that is absent.
        EXPECT_EQ(r.error, "glTF buffers missing next to " + (models / "b.gltf").string());
    }
    for (const std::string& uri : {std::string("../outside.png"), (tmp / "outside.png").string(),
                                   std::string("sub/../../outside.png"), std::string("%2E%2E/outside.png")}) {
        SCOPED_TRACE(uri);
        writeFile(models / "i.gltf", doc("m.bin", uri));
        const Result r = load((models / "i.gltf").string());
        // An image is optional, so here the refused uri costs only the texture. The two side files
        // are the document and m.bin; the outside image must not be listed.
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.meshes[0].baseColorWidth, 1u);  // white
        EXPECT_EQ(r.sides.size(), 2u);
    }
    // Inside the folder, through a sub-folder and back, and percent-encoded: read.
    writeFile(models / "ok.gltf", doc("sub/../m.bin", "sub/..//%69nside.png"));
    // Going up is allowed as long as the path ends inside: "sub/../m.bin" is m.bin. "%69" is the
    // letter i, and the doubled slash must not matter.
    const Result r = load((models / "ok.gltf").string());
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.meshes[0].baseColorWidth, 2u);
    // The document, the buffer and this time also the image, since it was read.
    EXPECT_EQ(r.sides.size(), 3u);
}

// Documents the validation refuses or the parser cannot read, each a one-line error.
TEST(ModelImport, MalformedDocuments) {
    TempDir tmp;
    const std::string prim = "\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":0},\"indices\":1}]}],";
    const struct {
        const char* what;
        std::string extra;
        // Lets a case damage the accessor itself, which is built by the fixture and not part of
        // the extra JSON.
        std::string accessorMore;  // appended to accessor 0's JSON
        const char* message;
    } cases[] = {
        {"accessor beyond its view", prim + "\"nodes\":[{\"mesh\":0}],", ",\"byteOffset\":4",
         "malformed glTF (failed validation): "},
        {"node cycle", prim + "\"nodes\":[{\"mesh\":0,\"children\":[1]},{\"children\":[0]}],", "",
         "malformed glTF (failed validation): "},
        {"scene root with a parent", prim + "\"nodes\":[{\"mesh\":0,\"children\":[1]},{}],\"scenes\":[{\"nodes\":[1]}],",
         "", "malformed glTF (failed validation): "},
        {"sampler counts", prim + "\"nodes\":[{\"mesh\":0}],\"animations\":[{\"samplers\":[{\"input\":1,\"output\":0,\"interpolation\":\"CUBICSPLINE\"}],"
                                  "\"channels\":[{\"sampler\":0,\"target\":{\"node\":0,\"path\":\"translation\"}}]}],",
         "", "malformed glTF (failed validation): "},
        {"child of two parents", prim + "\"nodes\":[{\"mesh\":0,\"children\":[2]},{\"children\":[2]},{}],", "",
         "not a readable glTF file: "},
        {"mesh index out of range", prim + "\"nodes\":[{\"mesh\":3}],", "", "not a readable glTF file: "},
        {"attribute without accessor", "\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":9}}]}],", "",
         "not a readable glTF file: "},
        {"nodes not an array", prim + "\"nodes\":{\"mesh\":0},", "", "not a readable glTF file: "},
        {"a string for a number", prim + "\"nodes\":[{\"mesh\":\"0\"}],", "", "not a readable glTF file: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Gltf g;
        // Three positions take 36 bytes. The first case moves the accessor 4 bytes on, so it would
        // need 40 and no longer fits its view.
        g.floats({0, 0, 0, 1, 0, 0, 1, 1, 0}, "VEC3");
        // Takes the closing brace off the accessor's JSON so that more members can follow; the
        // next line puts it back, also when there is nothing to add.
        g.accessors[0].pop_back();
        g.accessors[0] += c.accessorMore + "}";
        g.u16({0, 1, 2});
        g.extra = c.extra;
        const std::string path = g.writeGltf(tmp.path, "bad");
        const Result r = load(path);
        EXPECT_FALSE(r.ok);
        // Refused documents give the plain prefix and path. Whether the parser or the later
        // validation objects depends on the kind of fault: a reference to something absent is
        // already unreadable, a cycle is found by the validation.
        EXPECT_EQ(r.error, c.message + path);
    }
    // Index ranges, attribute counts and view bounds.
    {
        Gltf g = quad();
        // With four vertices the highest valid index is 3, so 4 is the smallest value that must be
        // refused.
        g.u16({0, 1, 4});  // 2: index 4 of 4 vertices
        g.floats({0, 0, 1, 1}, "VEC2");  // 3: two texture coordinates for four positions
        for (const std::string& p : {std::string("{\"attributes\":{\"POSITION\":0},\"indices\":2}"),
                                     std::string("{\"attributes\":{\"POSITION\":0,\"TEXCOORD_0\":3}}")}) {
            g.extra = "\"meshes\":[{\"primitives\":[" + p + "]}],\"nodes\":[{\"mesh\":0}],";
            const std::string path = g.writeGltf(tmp.path, "range");
            EXPECT_EQ(load(path).error, "malformed glTF (failed validation): " + path) << p;
        }
        g.extra = "\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":0}}]}],\"nodes\":[{\"mesh\":0}],";
        std::string json = g.json("range.bin");
        // The 13 characters replaced are the key with its quotes and colon. The text becomes
        // "byteLength":4,"x": followed by the old number, which is still valid JSON: the real size
        // now belongs to a meaningless key, and the buffer claims 4 bytes, fewer than its views
        // need.
        json.replace(json.find("\"byteLength\":" + std::to_string(g.bin.size())), 13, "\"byteLength\":4,\"x\":");
        writeFile(tmp / "view.gltf", json);
        EXPECT_EQ(load((tmp / "view.gltf").string()).error,
                  "malformed glTF (failed validation): " + (tmp / "view.gltf").string());
    }
    // Not JSON, an empty file, and an accessor of a huge count without a view (all zeros,
    // nothing to bound it): no mesh, no allocation of its size.
    writeFile(tmp / "text.gltf", testing_support::text("this is not json"));
    // The text starts with t, which in JSON can only begin the word true; that is why the message
    // speaks of a bool.
    EXPECT_EQ(load((tmp / "text.gltf").string()).error,
              "not a readable glTF file: " + (tmp / "text.gltf").string() + ": Expected bool at byte 0");
    // No bytes at all is reported as a document that ends too early, at byte 0, even though the
    // extension promises a GLB.
    writeFile(tmp / "empty.glb", Bytes());
    EXPECT_EQ(load((tmp / "empty.glb").string()).error,
              "not a readable glTF file: " + (tmp / "empty.glb").string() + ": unexpected end of the document at byte 0");
    Gltf huge;
    // 2 to the power of 40 elements of 12 bytes would be 12 TiB. There is no view (-1) to compare
    // the count with, so the reader must give up on the primitive before it reserves anything.
    huge.accessor(-1, 5126, size_t(1) << 40, "VEC3");
    huge.extra = "\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":0}}]}],\"nodes\":[{\"mesh\":0}],";
    const std::string path = huge.writeGltf(tmp.path, "huge");
    EXPECT_EQ(load(path).error, "no triangle meshes in " + path);
}

}  // namespace

namespace {

// Copies the values in the byte order of the machine. glTF data is little-endian, so the result is
// right on little-endian hosts only. Used for the views that a test describes by hand, without an
// accessor of their own.
Bytes floatBytes(const std::vector<float>& f) {
    Bytes b(f.size() * 4);
    std::memcpy(b.data(), f.data(), b.size());
    return b;
}

Bytes u16Bytes(const std::vector<uint16_t>& v) {
    Bytes b(v.size() * 2);
    std::memcpy(b.data(), v.data(), b.size());
    return b;
}

// A fragment for Gltf::extra that expects positions in accessor 0 and indices in accessor 1. It
// ends with a comma because more members follow it in the document, so further fragments can be
// added on either side.
const char* kQuadMesh = "\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":0},\"indices\":1}]}],\"nodes\":[{\"mesh\":0}],";

// The positions a load gave, or nothing when it failed.
std::vector<float> positionsOf(const Result& r) { return r.ok && !r.meshes.empty() ? r.meshes[0].positions : std::vector<float>{}; }

}  // namespace

// Files this reader refuses, each with its one line: compressed geometry it cannot decode,
// required extensions it does not know, sparse data out of bounds, cut or damaged JSON, a
// GLB cut short, a missing file and a folder. None gives a mesh or a side file.
TEST(ModelImport, RefusalsSayWhy) {
    TempDir tmp;
    // Builds the text that comes after the path, naming the one extension that stopped the load.
    const auto needs = [](const std::string& ext) { return ": needs " + ext + ", which this reader does not decode"; };
    struct Case {
        const char* what;
        // Writing is put off until the loop runs the case, since the folder is passed in there.
        // The returned path becomes part of the expected message.
        std::function<std::string(const fs::path&)> write;  // writes the file, returns its path
        std::string suffix;                                  // after "<prefix><path>"
        // Stands last so that the brace lists can leave it out. Only the two sparse cases set it,
        // as they fail in validation and not in reading.
        const char* prefix = "not a readable glTF file: ";
    };
    const auto doc = [](const std::string& extra, const std::string& name) {
        // The texts are captured by value. The arguments are often temporaries that are gone long
        // before the loop calls this function.
        return [extra, name](const fs::path& dir) {
            Gltf g = quad();
            g.extra = extra;
            return g.writeGltf(dir, name);
        };
    };
    // The primitive has ordinary accessors as well as the compressed data. Whether it can be read
    // depends on the rest of the document: with the extension required, or with accessors that
    // have no data, it is refused; otherwise the accessors are used, as
    // FallbacksQuantizationAndSparseAccessors shows.
    const std::string dracoPrim =
        "\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":0},\"indices\":1,"
        "\"extensions\":{\"KHR_draco_mesh_compression\":{\"bufferView\":0,\"attributes\":{\"POSITION\":0}}}}]}],"
        "\"nodes\":[{\"mesh\":0}],";
    std::vector<Case> cases = {
        {"Draco required", doc("\"extensionsUsed\":[\"KHR_draco_mesh_compression\"],\"extensionsRequired\":[\"KHR_draco_mesh_compression\"]," + dracoPrim, "draco_req"),
         needs("KHR_draco_mesh_compression")},
        {"Draco without fallback data",
         [&](const fs::path& dir) {
             Gltf g;
             // The accessor has no view, which plain glTF takes to mean zeros. Together with the
             // compression extension it must be refused instead, or the quad would load with all
             // its corners at the origin.
             g.accessor(-1, 5126, 4, "VEC3");  // positions only in the compressed stream
             g.u16({0, 1, 2, 0, 2, 3});
             g.extra = dracoPrim;
             return g.writeGltf(dir, "draco_nofallback");
         },
         needs("KHR_draco_mesh_compression")},
        {"meshopt required", doc("\"extensionsRequired\":[\"EXT_meshopt_compression\"]," + std::string(kQuadMesh), "meshopt_req"),
         needs("EXT_meshopt_compression")},
        {"meshopt without fallback data",
         [&](const fs::path& dir) {
             Gltf g = quad();
             g.extra = kQuadMesh;
             // This view lies in buffer 1, which holds no data and exists only as the place for
             // the decompressed result. The compressed bytes are said to be in buffer 0.
             g.views.push_back("{\"buffer\":1,\"byteLength\":48,\"extensions\":{\"EXT_meshopt_compression\":"
                               "{\"buffer\":0,\"byteLength\":8,\"byteStride\":12,\"count\":4,\"mode\":\"ATTRIBUTES\"}}}");
             std::string json = g.json("meshopt_nofallback.bin");
             // Replaces the one bracket that closes the buffers list with a second buffer and a
             // new bracket. The fixture writes one buffer only, so the finished text has to be
             // edited.
             json.replace(json.find("],\"bufferViews\""), 1,
                          ",{\"byteLength\":48,\"extensions\":{\"EXT_meshopt_compression\":{\"fallback\":true}}}]");
             // The JSON was changed after it was made, so both files are written here instead of
             // by writeGltf.
             writeFile(dir / "meshopt_nofallback.bin", g.bin);
             writeFile(dir / "meshopt_nofallback.gltf", json);
             return (dir / "meshopt_nofallback.gltf").string();
         },
         needs("EXT_meshopt_compression")},
        {"texture transform required", doc("\"extensionsRequired\":[\"KHR_texture_transform\"]," + std::string(kQuadMesh), "tt_req"),
         needs("KHR_texture_transform")},
        {"unknown required", doc("\"extensionsRequired\":[\"KHR_materials_unlit\",\"XYZ_teleport\"]," + std::string(kQuadMesh), "unknown_req"),
         needs("XYZ_teleport")},
        {"sparse index past the count",
         [&](const fs::path& dir) {
             // The extra views are added after those of quad(), so the existing view numbers stay
             // valid. The override is aimed at element 7 of an accessor that has elements 0 to 3.
             Gltf g = quad();
             const int iv = g.view(u16Bytes({7}));
             const int vv = g.view(floatBytes({5, 5, 5}));
             g.accessors[0].pop_back();
             g.accessors[0] += ",\"sparse\":{\"count\":1,\"indices\":{\"bufferView\":" + std::to_string(iv) +
                               ",\"componentType\":5123},\"values\":{\"bufferView\":" + std::to_string(vv) + "}}}";
             g.extra = kQuadMesh;
             return g.writeGltf(dir, "sparse_past");
         },
         ": sparse index 7 of accessor 0 is past its count 4", "malformed glTF (failed validation): "},
        {"sparse values view too short",
         [&](const fs::path& dir) {
             Gltf g = quad();
             // Two positions are to be replaced, which takes 2 * 12 = 24 bytes, but the view of
             // values holds just one position of 12 bytes. The indices are in range, so only the
             // size can be at fault.
             const int iv = g.view(u16Bytes({1, 2}));
             const int vv = g.view(floatBytes({5, 5, 5}));  // one value of the two
             g.accessors[0].pop_back();
             g.accessors[0] += ",\"sparse\":{\"count\":2,\"indices\":{\"bufferView\":" + std::to_string(iv) +
                               ",\"componentType\":5123},\"values\":{\"bufferView\":" + std::to_string(vv) + "}}}";
             g.extra = kQuadMesh;
             return g.writeGltf(dir, "sparse_short");
         },
         ": sparse values of accessor 0 need 24 bytes, their view holds 12", "malformed glTF (failed validation): "},
        {"missing file", [](const fs::path& dir) { return (dir / "nowhere.gltf").string(); }, ": No such file or directory"},
        {"folder",
         [](const fs::path& dir) {
             // The folder has a model extension, so it passes the check of the type and fails only
             // when it is opened as a file.
             fs::create_directories(dir / "folder.glb");
             return (dir / "folder.glb").string();
         },
         ": Is a directory"},
        {"root not an object",
         [](const fs::path& dir) {
             writeFile(dir / "array.gltf", std::string_view("[{\"asset\":{}}]"));
             return (dir / "array.gltf").string();
         },
         ": the document is not a JSON object"},
    };
    // The whole document with text after it, and without its closing brace.
    Gltf whole = quad();
    whole.extra = kQuadMesh;
    // The functions below hold this text and the fixture by reference, so both must stay alive and
    // unchanged until the loop over the cases is done.
    const std::string json = whole.json("whole.bin");
    writeFile(tmp / "whole.bin", whole.bin);
    cases.push_back({"trailing text",
                     [&](const fs::path& dir) {
                         // The added text starts with a space, which may follow a document. The
                         // fault is therefore the brace after it, at size + 1 and not at size.
                         writeFile(dir / "trailing.gltf", json + " {}");
                         writeFile(dir / "trailing.bin", whole.bin);
                         return (dir / "trailing.gltf").string();
                     },
                     ": text after the document at byte " + std::to_string(json.size() + 1)});
    cases.push_back({"unclosed object",
                     [&](const fs::path& dir) {
                         // Dropping the last character removes the brace of the outermost object.
                         // The offset reported is the end of the shortened text, where the brace
                         // was expected.
                         writeFile(dir / "unclosed.gltf", json.substr(0, json.size() - 1));
                         return (dir / "unclosed.gltf").string();
                     },
                     ": unclosed object at byte " + std::to_string(json.size() - 1)});
    // A GLB cut inside its binary chunk.
    const Bytes glb = whole.glb();
    cases.push_back({"GLB cut in its binary chunk",
                     [&](const fs::path& dir) {
                         // Five bytes less leave the headers and the JSON whole, so the loss shows
                         // only when the stated length is compared with the real one.
                         writeFile(dir / "cut.glb", Bytes(glb.begin(), glb.end() - 5));
                         return (dir / "cut.glb").string();
                     },
                     ": cut short at byte " + std::to_string(glb.size() - 5) + " of " + std::to_string(glb.size())});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = c.write(tmp.path);
        const Result r = load(path);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, c.prefix + path + c.suffix);
        EXPECT_TRUE(r.meshes.empty());
        // A refused file must not appear among the side files, not even the document itself.
        // Contrast the file without triangles, which is read completely and does stay listed.
        EXPECT_TRUE(r.sides.empty());
    }

    // Cut at ten offsets through the document: each refused, naming the offset at fault.
    for (size_t k = 1; k <= 10; ++k) {
        // Dividing by 11 keeps each cut strictly inside the text: for 440 characters they would
        // fall at 40, 80 and so on up to 400, never at 0 or at the full length.
        const size_t cut = json.size() * k / 11;
        SCOPED_TRACE(cut);
        writeFile(tmp / "cut.gltf", json.substr(0, cut));
        const Result r = load((tmp / "cut.gltf").string());
        const std::string head = "not a readable glTF file: " + (tmp / "cut.gltf").string() + ": ";
        ASSERT_FALSE(r.ok);
        // rfind with a start position of 0 can match only at the very beginning, so this is a test
        // for a prefix.
        EXPECT_EQ(r.error.rfind(head, 0), 0u) << r.error;
        const size_t at = r.error.rfind(" at byte ");
        ASSERT_NE(at, std::string::npos) << r.error;
        // " at byte " has 9 characters, and the number follows it. It may be smaller than the cut,
        // when a token that began earlier is at fault, but it must not point past the end of the
        // file.
        EXPECT_LE(std::stoul(r.error.substr(at + 9)), cut) << r.error;
        EXPECT_TRUE(r.meshes.empty());
    }
}

// What the reader does read: compressed primitives and views with fallback data, required
// extensions that only change shading, quantized positions, and sparse accessors.
TEST(ModelImport, FallbacksQuantizationAndSparseAccessors) {
    TempDir tmp;
    const std::vector<float> quadPositions = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0};
    {
        Gltf g = quad();
        // Draco is listed as used but not as required, and the accessors have real data, so the
        // compressed copy is passed over. The two required extensions concern materials and lights
        // and do not stop the geometry.
        g.extra = "\"meshes\":[{\"primitives\":[{\"attributes\":{\"POSITION\":0},\"indices\":1,"
                  "\"extensions\":{\"KHR_draco_mesh_compression\":{\"bufferView\":0,\"attributes\":{\"POSITION\":0}}}}]}],"
                  "\"nodes\":[{\"mesh\":0}],\"extensionsUsed\":[\"KHR_draco_mesh_compression\"],"
                  "\"extensionsRequired\":[\"KHR_materials_emissive_strength\",\"KHR_lights_punctual\"],";
        // Opens the JSON of the position view again to add the meshopt entry. The view keeps its
        // own uncompressed bytes, so it is read as if the entry were not there.
        g.views[0].pop_back();
        g.views[0] += ",\"extensions\":{\"EXT_meshopt_compression\":{\"buffer\":0,\"byteLength\":8,\"count\":4}}}";
        // positionsOf gives an empty list when the load fails, so this single comparison covers a
        // refusal as well as wrong numbers.
        EXPECT_EQ(positionsOf(load(g.writeGltf(tmp.path, "fallback"))), quadPositions);
    }
    {
        // Normalized shorts (KHR_mesh_quantization): the same corners as the floats.
        Gltf g;
        // Four shorts for each corner: x, y, z and one of padding. As a normalized signed short
        // 32767 stands for 32767 / 32767 = 1, exactly the float corner.
        const int v = g.view(u16Bytes({0, 0, 0, 0, 32767, 0, 0, 0, 32767, 32767, 0, 0, 0, 32767, 0, 0}));
        g.accessor(v, 5122, 4, "VEC3", ",\"normalized\":true");
        g.views[0].pop_back();
        // Three shorts take 6 bytes but the corners are 8 bytes apart. Without the stride the
        // second corner would be read from byte 6 and begin with the padding of the first.
        g.views[0] += ",\"byteStride\":8}";
        g.u16({0, 1, 2, 0, 2, 3});
        g.extra = std::string(kQuadMesh) + "\"extensionsRequired\":[\"KHR_mesh_quantization\"],";
        EXPECT_EQ(positionsOf(load(g.writeGltf(tmp.path, "quantized"))), quadPositions);
    }
    {
        // Sparse positions over the base view, and over zeros without one.
        for (const bool base : {true, false}) {
            SCOPED_TRACE(base ? "with a base view" : "without a base view");
            Gltf g;
            if (base) g.floats(quadPositions, "VEC3");
            else g.accessor(-1, 5126, 4, "VEC3");
            g.u16({0, 1, 2, 0, 2, 3});
            // Index and value belong together by their place in the two lists: element 3 gets (7,
            // 8, 9) and element 1 gets (4, 5, 6). The order differs from that of the vertices, so
            // a mix-up would show in the result.
            const int iv = g.view(u16Bytes({3, 1}));
            const int vv = g.view(floatBytes({7, 8, 9, 4, 5, 6}));
            g.accessors[0].pop_back();
            g.accessors[0] += ",\"sparse\":{\"count\":2,\"indices\":{\"bufferView\":" + std::to_string(iv) +
                              ",\"componentType\":5123},\"values\":{\"bufferView\":" + std::to_string(vv) + "}}}";
            g.extra = kQuadMesh;
            // Elements 0 and 2 are not replaced. Element 2 tells the two cases apart: (1, 1, 0)
            // from the base view, or zeros without one.
            const std::vector<float> want = base ? std::vector<float>{0, 0, 0, 4, 5, 6, 1, 1, 0, 7, 8, 9}
                                                 : std::vector<float>{0, 0, 0, 4, 5, 6, 0, 0, 0, 7, 8, 9};
            EXPECT_EQ(positionsOf(load(g.writeGltf(tmp.path, base ? "sparse_base" : "sparse_zero"))), want);
        }
    }
    {
        // Sparse indices: the base list with two indices replaced.
        Gltf g = quad();
        const int iv = g.view(Bytes{5, 0});           // u8 sparse indices: elements 5 and 0
        // The values have the type of the accessor they replace, here 16 bits, while the sparse
        // indices may have a narrower type of their own.
        const int vv = g.view(u16Bytes({1, 3}));      // their new values
        g.accessors[1].pop_back();
        g.accessors[1] += ",\"sparse\":{\"count\":2,\"indices\":{\"bufferView\":" + std::to_string(iv) +
                          ",\"componentType\":5121},\"values\":{\"bufferView\":" + std::to_string(vv) + "}}}";
        g.extra = kQuadMesh;
        const Result r = load(g.writeGltf(tmp.path, "sparse_indices"));
        ASSERT_TRUE(r.ok) << r.error;
        // The base list is 0, 1, 2, 0, 2, 3. Element 5 changes from 3 to 1 and element 0 from 0 to
        // 3. The replacement has to happen before the indices are copied out, or the mesh would
        // keep the old list.
        EXPECT_EQ(r.meshes[0].indices, (std::vector<uint32_t>{3, 1, 2, 0, 2, 1}));
    }
}
