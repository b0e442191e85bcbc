// FBX and OBJ models: the public sample files against their reference .obj files, FBX files
// rewritten by the tests (axes, units, pivots, material slots, instances), OBJ files written
// by the tests for streams, materials and texture paths, and damaged files.
#include <gtest/gtest.h>

#include <stb_image.h>

#include <cmath>
#include <iostream>

#include "gltf/model_import.h"
#include "gltf/tests/gltf_fixture.h"

namespace {

using namespace gltftest;
using testing_support::TempDir;
using testing_support::writeFile;
namespace fs = std::filesystem;

fs::path ufbxDir() { return testing_support::sharedDir() / "testdata/ufbx/data"; }
fs::path objDir() { return testing_support::sharedDir() / "testdata/assimp/test/models/OBJ"; }

// GTEST_SKIP returns from the function it stands in, so this belongs directly in a test body or
// SetUp, not in a helper that returns a value. Without the test for an empty shared folder, the
// path would be looked up relative to the working directory.
#define NEED_DIR(d)                                                          \
    if (testing_support::sharedDir().empty() || !fs::exists(d)) GTEST_SKIP() << "shared sample files absent: " << (d)

using Corners = std::vector<std::array<double, 3>>;

// World positions of every corner of every mesh, each scaled by `scale`.
Corners corners(const std::vector<MeshData>& meshes, double scale = 1.0) {
    // One entry per index, in index order, so a vertex used by two triangles appears twice. The
    // tests that compare entry by entry rely on that order.
    Corners out;
    for (const MeshData& m : meshes)
        for (uint32_t i : m.indices) {
            double p[3];
            worldPosition(m, i, p);
            out.push_back({p[0] * scale, p[1] * scale, p[2] * scale});
        }
    return out;
}

// The largest distance from a corner of one list to the nearest corner of the other, both ways.
double farthest(const Corners& a, const Corners& b) {
    // One direction is not enough: if `b` has all of `a` plus a stray corner 5 away, a to b gives
    // 0 and only b to a gives 5. An empty list against a full one gives 1e30, which fails the
    // callers' limits, but two empty lists give 0.
    const auto oneWay = [](const Corners& x, const Corners& y) {
        double worst = 0;
        for (const auto& p : x) {
            double best = 1e30;
            for (const auto& q : y)
                best = std::min(best, std::hypot(p[0] - q[0], p[1] - q[1], p[2] - q[2]));
            worst = std::max(worst, best);
        }
        return worst;
    };
    return std::max(oneWay(a, b), oneWay(b, a));
}

TEST(FbxObjModels, FbxFilesMatchTheirReferenceObjFiles) {
    NEED_DIR(ufbxDir());
    // The reference .obj holds the cube in centimetres and is read as if in metres; the 0.01 below
    // brings it to the size of the FBX, whose unit the reader applies.
    const Result obj = load((ufbxDir() / "maya_cube.obj").string());
    ASSERT_TRUE(obj.ok) << obj.error;
    for (const char* name : {"maya_cube_7100_binary.fbx", "maya_cube_7400_ascii.fbx"}) {
        SCOPED_TRACE(name);
        const Result r = load((ufbxDir() / name).string());
        ASSERT_TRUE(r.ok) << r.error;
        ASSERT_EQ(r.meshes.size(), 1u);
        EXPECT_EQ(r.meshes[0].name, "pCube1");
        EXPECT_EQ(r.meshes[0].sourceId, "");
        // Six faces of two triangles with three corners each make 36; corners are not shared
        // between triangles, so both counts agree.
        EXPECT_EQ(r.meshes[0].vertexCount, 36u);
        EXPECT_EQ(r.meshes[0].indexCount, 36u);
        EXPECT_EQ(r.sides, std::vector<std::string>{(ufbxDir() / name).string()});
        EXPECT_LT(farthest(corners(r.meshes), corners(obj.meshes, 0.01)), 1e-6);
        // Lambert: the diffuse colour with its factor, opaque.
        EXPECT_NEAR(r.meshes[0].colorFactor[0], 0.4f, 1e-6);
        EXPECT_EQ(r.meshes[0].colorFactor[3], 1.0f);
        EXPECT_EQ(r.meshes[0].blend, 0);
        std::cout << describe(r.meshes[0]) << "\n";
    }
    const struct {
        const char* fbx;
        const char* obj;
        double within;
    } pairs[] = {
        {"blender_279_default_7400_binary.fbx", "blender_279_default.obj", 1e-6},
        {"blender_279_sausage_7400_binary.fbx", "blender_279_sausage_base_0.obj", 1.5e-6},
    };
    for (const auto& p : pairs) {
        SCOPED_TRACE(p.fbx);
        const Result f = load((ufbxDir() / p.fbx).string());
        const Result o = load((ufbxDir() / p.obj).string());
        ASSERT_TRUE(f.ok) << f.error;
        ASSERT_TRUE(o.ok) << o.error;
        const Corners a = corners(f.meshes), b = corners(o.meshes);
        // farthest() only looks for the nearest corner, so a lost or doubled triangle over the
        // same points would pass it; the count catches that.
        EXPECT_EQ(a.size(), b.size());
        const double far = farthest(a, b);
        std::cout << p.fbx << " vs " << p.obj << ": " << far << " m\n";
        EXPECT_LT(far, p.within);
        for (const MeshData& m : f.meshes) std::cout << describe(m) << "\n";
    }
}

TEST(FbxObjModels, FbxTexturesAndOldVersions) {
    NEED_DIR(ufbxDir());
    const std::string textured = (ufbxDir() / "blender_293_textures_7400_binary.fbx").string();
    Result r = load(textured);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.sides, (std::vector<std::string>{textured, (ufbxDir() / "textures/checkerboard_diffuse.png").string()}));
    EXPECT_EQ(r.meshes[0].baseColorWidth, 128u);
    EXPECT_EQ(r.meshes[0].colorFactor[0], 1.0f);  // the image carries the colour

    // Here the image is stored inside the FBX itself: the texture still decodes, yet no second
    // file is listed.
    const std::string embedded = (ufbxDir() / "blender_293_embedded_textures_7400_binary.fbx").string();
    r = load(embedded);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.sides, std::vector<std::string>{embedded});
    EXPECT_EQ(r.meshes[0].baseColorWidth, 128u);
    EXPECT_EQ(r.meshes[0].baseColorHeight, 128u);

    // Files of version 6100 are refused whole. The prefix must be followed by a reason, all on one
    // line, and neither meshes nor side files may be left behind.
    for (const char* name : {"maya_cube_6100_ascii.fbx", "maya_cube_6100_binary.fbx", "blender_279_default_6100_ascii.fbx"}) {
        SCOPED_TRACE(name);
        const std::string path = (ufbxDir() / name).string();
        r = load(path);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error.rfind("couldn't read " + path + ": ", 0), 0u) << r.error;
        EXPECT_GT(r.error.size(), ("couldn't read " + path + ": ").size());
        EXPECT_EQ(r.error.find('\n'), std::string::npos);
        EXPECT_TRUE(r.sides.empty());
        EXPECT_TRUE(r.meshes.empty());
    }
}

// Rewrites of the Maya cube: each variant's world corners follow from the original's.
class FbxVariants : public ::testing::Test {
protected:
    // Runs before each test. A skip or a failed ASSERT here keeps the test body from running, so
    // the tests can take `base` and `cube` as filled.
    void SetUp() override {
        NEED_DIR(ufbxDir());
        base = testing_support::readText(ufbxDir() / "maya_cube_7400_ascii.fbx");
        ASSERT_FALSE(base.empty());
        const Result r = load((ufbxDir() / "maya_cube_7400_ascii.fbx").string());
        ASSERT_TRUE(r.ok) << r.error;
        cube = r.meshes[0];
    }
    // Changes the first match only. The ASSERT needs a void function and leaves just this helper:
    // the test is marked failed but goes on with the text unchanged.
    static void replace(std::string& s, const std::string& from, const std::string& to) {
        const size_t at = s.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        s.replace(at, from.size(), to);
    }
    Result write(const std::string& text) {
        writeFile(tmp / "variant.fbx", text);
        return load((tmp / "variant.fbx").string());
    }
    TempDir tmp;
    std::string base;
    MeshData cube;
};

TEST_F(FbxVariants, AxesAndUnits) {
    const struct {
        const char* what;
        const char* axes;  // replaces the six axis lines
        // Centimetres in one file unit; the expected corners are scaled by it, and only a value
        // other than 1 rewrites the file's UnitScaleFactor line.
        double unit;
        // The rows give world X, Y and Z from the axes the file calls coord, up and front. The
        // vertex numbers in the file stay as they were, so with Z up and front -Y the point (1, 2,
        // 3) becomes (1, 3, -2).
        double r[9];  // row-major: the original world (Y up) to the variant's
    } cases[] = {
        {"Z up, front -Y",
         "\t\tP: \"UpAxis\", \"int\", \"Integer\", \"\",2\n\t\tP: \"UpAxisSign\", \"int\", \"Integer\", \"\",1\n"
         "\t\tP: \"FrontAxis\", \"int\", \"Integer\", \"\",1\n\t\tP: \"FrontAxisSign\", \"int\", \"Integer\", \"\",-1\n"
         "\t\tP: \"CoordAxis\", \"int\", \"Integer\", \"\",0\n\t\tP: \"CoordAxisSign\", \"int\", \"Integer\", \"\",1\n",
         1, {1, 0, 0, 0, 0, 1, 0, -1, 0}},
        {"X up, front Z, coord -Y",
         "\t\tP: \"UpAxis\", \"int\", \"Integer\", \"\",0\n\t\tP: \"UpAxisSign\", \"int\", \"Integer\", \"\",1\n"
         "\t\tP: \"FrontAxis\", \"int\", \"Integer\", \"\",2\n\t\tP: \"FrontAxisSign\", \"int\", \"Integer\", \"\",1\n"
         "\t\tP: \"CoordAxis\", \"int\", \"Integer\", \"\",1\n\t\tP: \"CoordAxisSign\", \"int\", \"Integer\", \"\",-1\n",
         1, {0, -1, 0, 1, 0, 0, 0, 0, 1}},
        {"inches", nullptr, 2.54, {1, 0, 0, 0, 1, 0, 0, 0, 1}},
    };
    // The six axis lines stand between these two keys. Both offsets count in `base`, so each case
    // must splice its axes into a fresh copy, before the unit edit can change any lengths.
    const size_t axesAt = base.find("\t\tP: \"UpAxis\"");
    const size_t axesEnd = base.find("\t\tP: \"OriginalUpAxis\"");
    ASSERT_NE(axesAt, std::string::npos);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text = base;
        if (c.axes) text.replace(axesAt, axesEnd - axesAt, c.axes);
        if (c.unit != 1) replace(text, "\"UnitScaleFactor\", \"double\", \"Number\", \"\",1", "\"UnitScaleFactor\", \"double\", \"Number\", \"\",2.54");
        const Result r = write(text);
        ASSERT_TRUE(r.ok) << r.error;
        ASSERT_EQ(r.meshes.size(), 1u);
        Corners want;
        for (const auto& p : corners({cube}, c.unit))
            want.push_back({c.r[0] * p[0] + c.r[1] * p[1] + c.r[2] * p[2], c.r[3] * p[0] + c.r[4] * p[1] + c.r[5] * p[2],
                            c.r[6] * p[0] + c.r[7] * p[1] + c.r[8] * p[2]});
        const Corners got = corners(r.meshes);
        ASSERT_EQ(got.size(), want.size());
        double worst = 0;
        // Compared corner by corner, not with farthest(): a cube turned by a wrong quarter turn
        // can cover the same set of points, and only the order shows it.
        for (size_t i = 0; i < got.size(); ++i)
            worst = std::max(worst, std::hypot(got[i][0] - want[i][0], got[i][1] - want[i][1], got[i][2] - want[i][2]));
        // The variant's "up" input axis maps to +Y; its node-space positions are in metres.
        EXPECT_LT(worst, 1e-6);
    }
}

TEST_F(FbxVariants, PivotsAndGeometricTransforms) {
    std::string text = base;
    // The new lines go into the first property block that has RotationActive. Translation,
    // rotation, pivot and geometric offset are all non-zero and differ from each other, so a
    // dropped or misplaced term moves the corners.
    replace(text, "\t\t\tP: \"RotationActive\", \"bool\", \"\", \"\",1\n",
            "\t\t\tP: \"RotationActive\", \"bool\", \"\", \"\",1\n"
            "\t\t\tP: \"Lcl Translation\", \"Lcl Translation\", \"\", \"A\",10,0,0\n"
            "\t\t\tP: \"Lcl Rotation\", \"Lcl Rotation\", \"\", \"A\",0,90,0\n"
            "\t\t\tP: \"RotationPivot\", \"Vector3D\", \"Vector\", \"\",1,2,3\n"
            "\t\t\tP: \"GeometricTranslation\", \"Vector3D\", \"Vector\", \"\",0,5,0\n");
    const Result r = write(text);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.meshes.size(), 1u);
    EXPECT_EQ(r.meshes[0].name, "pCube1");
    EXPECT_EQ(r.meshes[0].sourceId, "");  // no helper nodes in names
    // p = T + Rp + R (v + G - Rp), in centimetres, R a quarter turn about +Y: (x,y,z)->(z,y,-x).
    const Corners got = corners(r.meshes);
    const Corners orig = corners({cube}, 100.0);
    ASSERT_EQ(got.size(), orig.size());
    double worst = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        // q is v + G - Rp. The point v = (0, 0, 0) gives q = (-1, 3, -3), turned to (-3, 3, 1),
        // and with T + Rp = (11, 2, 3) that is (8, 5, 4) cm, or (0.08, 0.05, 0.04) m.
        const double q[3] = {orig[i][0] - 1, orig[i][1] + 5 - 2, orig[i][2] - 3};
        const double want[3] = {(10 + 1 + q[2]) / 100, (2 + q[1]) / 100, (3 - q[0]) / 100};
        worst = std::max(worst, std::hypot(got[i][0] - want[0], got[i][1] - want[1], got[i][2] - want[2]));
    }
    EXPECT_LT(worst, 1e-6);
}

TEST_F(FbxVariants, MaterialSlotsAndInstances) {
    // Six polygons take slots 0, 0, 0, 2, 2, 2, so slot 1 is connected but has no faces. The
    // reader must still count it, or `red` would be named _1.
    std::string text = base;
    // Three materials; the faces use the first and the third.
    replace(text, "MappingInformationType: \"AllSame\"\n\t\t\tReferenceInformationType: \"IndexToDirect\"\n\t\t\tMaterials: *1 {\n\t\t\t\ta: 0",
            "MappingInformationType: \"ByPolygon\"\n\t\t\tReferenceInformationType: \"IndexToDirect\"\n\t\t\tMaterials: *6 {\n\t\t\t\ta: 0,0,0,2,2,2");
    // The text from here to the animation stack is the material's whole block; two copies with new
    // ids and names give the other slots. An id used twice would make the connections below
    // ambiguous.
    const size_t mat = text.find("\tMaterial: 1908464858960");
    const size_t matEnd = text.find("\tAnimationStack:");
    std::string lambert = text.substr(mat, matEnd - mat);
    std::string second = lambert, third = lambert;
    replace(second, "1908464858960, \"Material::lambert1\"", "1908464858961, \"Material::empty\"");
    replace(third, "1908464858960, \"Material::lambert1\"", "1908464858962, \"Material::red\"");
    // The grey is stored twice: as Diffuse 0.4, and as DiffuseColor 0.5 times DiffuseFactor 0.8.
    // Both forms change, so whichever is used gives pure red.
    replace(third, "\"Diffuse\", \"Vector3D\", \"Vector\", \"\",0.400000005960464,0.400000005960464,0.400000005960464",
            "\"Diffuse\", \"Vector3D\", \"Vector\", \"\",1,0,0");
    replace(third, "\"DiffuseColor\", \"Color\", \"\", \"A\",0.5,0.5,0.5", "\"DiffuseColor\", \"Color\", \"\", \"A\",1,0,0");
    replace(third, "\"DiffuseFactor\", \"Number\", \"\", \"A\",0.800000011920929", "\"DiffuseFactor\", \"Number\", \"\", \"A\",1");
    text.insert(matEnd, second + third);
    // A group at (0, 0, 300) cm holding a second instance of the same geometry.
    const size_t model = text.find("\tMaterial: 1908464858960");
    text.insert(model,
                "\tModel: 2000000000001, \"Model::group1\", \"Null\" {\n\t\tVersion: 232\n\t\tProperties70:  {\n"
                "\t\t\tP: \"Lcl Translation\", \"Lcl Translation\", \"\", \"A\",0,0,300\n\t\t}\n\t}\n"
                "\tModel: 2000000000002, \"Model::pCube2\", \"Mesh\" {\n\t\tVersion: 232\n\t\tProperties70:  {\n\t\t}\n\t}\n");
    // Connections read child first, then parent. The order of the material lines sets slots 0, 1
    // and 2 for each cube; parent 0 is the scene root, and geometry 1907663073408 gains a second
    // parent, which makes the instance.
    replace(text, "\t;Material::lambert1, Model::pCube1\n\tC: \"OO\",1908464858960,1907292236800\n",
            "\t;Material::lambert1, Model::pCube1\n\tC: \"OO\",1908464858960,1907292236800\n"
            "\tC: \"OO\",1908464858961,1907292236800\n\tC: \"OO\",1908464858962,1907292236800\n"
            "\tC: \"OO\",2000000000001,0\n\tC: \"OO\",2000000000002,2000000000001\n"
            "\tC: \"OO\",1907663073408,2000000000002\n\tC: \"OO\",1908464858960,2000000000002\n"
            "\tC: \"OO\",1908464858961,2000000000002\n\tC: \"OO\",1908464858962,2000000000002\n");
    const Result r = write(text);
    ASSERT_TRUE(r.ok) << r.error;
    for (const MeshData& m : r.meshes) std::cout << describe(m) << "\n";
    ASSERT_EQ(r.meshes.size(), 4u);
    // The empty middle slot has no part but keeps its index: _0 and _2.
    EXPECT_EQ(r.meshes[0].name, "pCube1_0");
    EXPECT_EQ(r.meshes[1].name, "pCube1_2");
    EXPECT_EQ(r.meshes[2].name, "pCube2_0");
    EXPECT_EQ(r.meshes[3].name, "pCube2_2");
    EXPECT_EQ(r.meshes[2].sourceId, "group1");
    // Three quads per slot are 3 x 2 x 3 = 18 corners.
    EXPECT_EQ(r.meshes[0].vertexCount, 18u);
    EXPECT_EQ(r.meshes[1].vertexCount, 18u);
    EXPECT_NEAR(r.meshes[0].colorFactor[0], 0.4f, 1e-6);
    EXPECT_EQ(r.meshes[1].colorFactor[0], 1.0f);
    EXPECT_EQ(r.meshes[1].colorFactor[1], 0.0f);
    // Same geometry, placed 3 m further along +Z.
    EXPECT_EQ(r.meshes[2].positions, r.meshes[0].positions);
    // Element 14 is the Z translation of the column-major matrix, and the group's 300 cm are 3 m.
    // The positions are equal because the move stays in the placement.
    EXPECT_NEAR(r.meshes[2].placement[14] - r.meshes[0].placement[14], 3.0f, 1e-6);
}

TEST(FbxObjModels, PublicObjFiles) {
    NEED_DIR(objDir());
    const std::string spider = (objDir() / "spider.obj").string();
    Result r = load(spider);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.meshes.size(), 19u);
    EXPECT_TRUE(std::is_sorted(r.sides.begin(), r.sides.end()));
    EXPECT_EQ(std::adjacent_find(r.sides.begin(), r.sides.end()), r.sides.end());
    EXPECT_EQ(r.sides.size(), 5u);  // the model and four of its five images (one is unused)
    EXPECT_NE(std::find(r.sides.begin(), r.sides.end(), (objDir() / "SpiderTex.jpg").string()), r.sides.end());
    for (const MeshData& m : r.meshes) {
        // A part without an image gets a 1 x 1 one, as box.obj shows below, so a width above 1
        // proves that an image was found.
        EXPECT_GT(m.baseColorWidth, 1u) << m.name;
        EXPECT_EQ(m.colorFactor[0], 1.0f);
    }

    r = load((objDir() / "box.obj").string());
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.meshes.size(), 1u);
    EXPECT_EQ(r.meshes[0].name, "1");
    EXPECT_EQ(r.meshes[0].vertexCount, 36u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(r.meshes[0].colorFactor[i], 1.0f);
    EXPECT_EQ(r.meshes[0].baseColorWidth, 1u);

    // Materials shared by meshes of one object merge into one part.
    r = load((objDir() / "cube_usemtl.obj").string());
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.meshes.size(), 3u);
    EXPECT_EQ(r.meshes[0].name, "cube_0");
    EXPECT_EQ(r.meshes[2].name, "cube_2");
    EXPECT_EQ(r.meshes[1].vertexCount, 18u);

    // These hold only points or lines, so no triangles are left to return. The file itself was
    // read, though, so it is listed in `sides`, unlike the refused 6100 files.
    for (const char* name : {"testpoints.obj", "testline.obj", "point_cloud.obj"}) {
        const std::string path = (objDir() / name).string();
        r = load(path);
        EXPECT_FALSE(r.ok) << name;
        EXPECT_EQ(r.error, "no meshes in " + path);
        EXPECT_EQ(r.sides, std::vector<std::string>{path});
    }
}

TEST(FbxObjModels, ObjStreamsMaterialsAndTexturePaths) {
    TempDir tmp;
    // The model gets a subfolder so that outside.mtl and elsewhere/ lie beyond its folder but
    // still inside the temporary directory.
    const fs::path dir = tmp / "model";
    // Only the alphas matter to the cutout checks: 200 is see-through, 250 still counts as opaque.
    // The image sizes below all differ, so a width tells which file was read.
    const uint8_t seeThrough[4] = {10, 20, 30, 200}, solid[4] = {10, 20, 30, 255}, almost[4] = {1, 2, 3, 250};
    writeFile(dir / "alpha.png", png(8, 8, seeThrough));
    writeFile(dir / "solid.png", png(64, 64, solid));
    writeFile(dir / "almost.png", png(4, 4, almost));
    // `red` is defined nowhere else, so a green factor of 0 further down would show that this
    // library was opened.
    writeFile(tmp / "outside.mtl", testing_support::text("newmtl red\nKd 1 0 0\n"));
    writeFile(tmp / "elsewhere" / "only_there.png", png(16, 16, solid));
    // `grey` has an indented Kd line that ends in a carriage return. `abs` and `up` name a file
    // that exists, so a missing texture there is a refusal and not a failed lookup.
    writeFile(dir / "m.mtl", testing_support::text(
                                 "newmtl half\nKd 0.2 0.4 0.6\nd 0.5\n"
                                 "newmtl alpha\nKd 0.5 0.5 0.5\nmap_Kd alpha.png\n"
                                 "newmtl far\nKd 0.5 0.5 0.5\nmap_Kd C:\\Users\\someone\\art\\solid.png\n"
                                 "newmtl again\nKd 0.5 0.5 0.5\nmap_Kd solid.png\n"
                                 "newmtl opaque\nKd 0.1 0.2 0.3\nmap_Kd almost.png\n"
                                 "newmtl nokd\nNs 10\n"
                                 "newmtl grey\n  Kd 0.6 0.6 0.6\r\n"
                                 "newmtl abs\nKd 0.5 0.5 0.5\nmap_Kd " + (tmp / "elsewhere" / "only_there.png").string() +
                                 "\nnewmtl up\nKd 0.5 0.5 0.5\nmap_Kd ../elsewhere/only_there.png\n"));
    // Three more numbers after a position are the vertex colour. The first vertex goes past both
    // ends of the range, with 1.2 and -0.1, to test the clamping.
    const std::string quad = "v 0 0 0 1.2 0.5 -0.1\nv 1 0 0 1 1 1\nv 1 1 0 1 1 1\nv 0 1 0 1 1 1\n"
                             "vt 0 0.25\nvt 1 0.25\nvt 1 1\nvt 0 1\n";
    std::string obj = "mtllib m.mtl\nmtllib ../outside.mtl\n" + quad;
    const char* mats[] = {"half", "alpha", "far", "again", "opaque", "nokd", "red", "abs", "up", "grey"};
    // One object per material in the order of `mats`, so r.meshes[k] is the part with mats[k]. The
    // order in the .mtl file does not matter.
    for (const char* m : mats)
        obj += std::string("o ") + m + "\nusemtl " + m + "\nf 1/1 2/2 3/3 4/4\n";
    writeFile(dir / "m.obj", obj);
    const Result r = load((dir / "m.obj").string());
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.meshes.size(), 10u);
    for (const MeshData& m : r.meshes) std::cout << describe(m) << "\n";
    const MeshData& half = r.meshes[0];
    EXPECT_EQ(half.name, "half");
    EXPECT_EQ(half.vertexCount, 6u);  // a quad, one vertex per corner
    EXPECT_EQ(half.indices, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
    // V is flipped: the file's 0.25 becomes 1 - 0.25.
    EXPECT_FLOAT_EQ(half.uv0[1], 0.75f);
    ASSERT_EQ(half.colors.size(), 24u);
    // 1.2 clamps to 255, 0.5 x 255 = 127.5 rounds up to 128, -0.1 clamps to 0, and alpha is filled
    // in as 255.
    EXPECT_EQ(std::vector<uint8_t>(half.colors.begin(), half.colors.begin() + 4), (std::vector<uint8_t>{255, 128, 0, 255}));
    EXPECT_EQ(half.blend, 1);
    EXPECT_FLOAT_EQ(half.colorFactor[3], 0.5f);
    EXPECT_FLOAT_EQ(half.colorFactor[2], 0.6f);
    EXPECT_EQ(r.meshes[1].cutout, 1);  // a texel at alpha 200
    EXPECT_EQ(r.meshes[1].blend, 0);
    EXPECT_EQ(r.meshes[1].colorFactor[0], 1.0f);
    EXPECT_EQ(r.meshes[2].baseColorWidth, 64u);  // another machine's path, found by its name
    EXPECT_EQ(r.meshes[3].baseColorWidth, 64u);
    EXPECT_EQ(r.meshes[4].cutout, 0);  // alphas at 250 and above
    EXPECT_EQ(r.meshes[4].blend, 0);
    EXPECT_EQ(r.meshes[5].colorFactor[0], 1.0f);  // a material without Kd is white
    // The material library outside the model's folder is never opened: "red" is unknown.
    EXPECT_EQ(r.meshes[6].colorFactor[1], 1.0f);
    // An absolute path, or one climbing out, is never read as given: only a file of that
    // name beside the model would be, and there is none.
    EXPECT_EQ(r.meshes[7].baseColorWidth, 1u);
    // only_there.png is 16 wide; a width of 1 means that it was not opened.
    EXPECT_EQ(r.meshes[8].baseColorWidth, 1u);
    EXPECT_FLOAT_EQ(r.meshes[7].colorFactor[0], 0.5f);
    // A Kd of assimp's own default grey is the material's colour all the same.
    EXPECT_FLOAT_EQ(r.meshes[9].colorFactor[0], 0.6f);
    EXPECT_FLOAT_EQ(r.meshes[9].colorFactor[2], 0.6f);
    // solid.png serves two materials but is listed once, and neither the outside library nor the
    // outside image appears.
    EXPECT_EQ(r.sides, (std::vector<std::string>{(dir / "almost.png").string(), (dir / "alpha.png").string(),
                                                 (dir / "m.obj").string(), (dir / "solid.png").string()}));
}

// PNG and JPEG headers that claim enormous images are refused from their header.
TEST(FbxObjModels, ImagesBeyondTheSideLimitAreRefused) {
    const uint8_t white[4] = {255, 255, 255, 255};
    Bytes p = png(1, 1, white);
    modelimport::Image img;
    ASSERT_TRUE(modelimport::decode(p.data(), p.size(), img));
    EXPECT_EQ(img.width, 1);
    // IHDR width at byte 16; the CRC is not what stb checks first, but keep the header whole.
    const auto withWidth = [&](uint32_t w) {
        Bytes b = p;
        // PNG stores the width big-endian: 16385 becomes 00 00 40 01.
        for (int i = 0; i < 4; ++i) b[16 + size_t(i)] = uint8_t(w >> (24 - 8 * i));
        return b;
    };
    for (uint32_t w : {16385u, 100000u, 0x7fffffffu}) {
        const Bytes b = withWidth(w);
        modelimport::Image out;
        out.width = 7;
        EXPECT_FALSE(modelimport::decode(b.data(), b.size(), out)) << w;
        EXPECT_EQ(out.width, 7);
        EXPECT_TRUE(out.pixels.empty());
    }
    // A PNG whose second image-data chunk claims a gigabyte, and one whose header claims
    // 16384 x 16384 texels of 16-bit RGBA for a few bytes of image data.
    {
        const Bytes big = png(64, 64, white);
        Bytes claim(big.begin(), big.end() - 12);  // without IEND
        // IEND takes 12 bytes: length, type and CRC of four each. The new chunk's length
        // 0x40000000 is 1 GiB, with two bytes of data behind it.
        const Bytes chunk = {0x40, 0x00, 0x00, 0x00, 'I', 'D', 'A', 'T', 0x78, 0x9C};
        claim.insert(claim.end(), chunk.begin(), chunk.end());
        Bytes wide = p;
        // Width and height are 0x4000 = 16384, one less than the smallest width refused above, so
        // the refusal must rest on something else: at 8 bytes a texel the image would take 2 GiB.
        const uint8_t header[] = {0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x40, 0x00, 16, 6};
        std::memcpy(wide.data() + 16, header, sizeof header);
        for (const Bytes& b : {claim, wide}) {
            modelimport::Image out;
            EXPECT_FALSE(modelimport::decode(b.data(), b.size(), out));
        }
    }
    // A baseline JPEG start claiming 65000 x 65000.
    const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0xFD, 0xE8, 0xFD, 0xE8, 0x03, 0x01, 0x22, 0x00,
                        0x02, 0x11, 0x01, 0x03, 0x11, 0x01, 0xFF, 0xD9};
    modelimport::Image out;
    // In the frame header FD E8 stands for 65000, first as the height and then as the width.
    EXPECT_FALSE(modelimport::decode(jpeg.data(), jpeg.size(), out));
    EXPECT_FALSE(modelimport::decode(nullptr, 0, out));
}

// A Huffman table whose 16 counts add up to more than 256 symbols would be written past the
// JPEG reader's fixed tables; it is refused before the reader sees it, before and after a
// scan, after junk between markers and after fill bytes before the image's start.
TEST(FbxObjModels, JpegHuffmanTablesBeyond256SymbolsAreRefused) {
    const auto table = [](int last) {
        Bytes seg = {0xFF, 0xC4};
        // A count is one byte and cannot exceed 255, so passing 256 takes two of the 16. With last
        // = 2 there are 257 symbols.
        const int n = 255 + last;
        // The segment length counts its own two bytes, the table id and 16 counts (17), and the
        // symbols: for 257 symbols 276, written 01 14. The symbols are really there, so only their
        // number is wrong.
        const int length = 2 + 17 + n;
        seg.push_back(uint8_t(length >> 8));
        seg.push_back(uint8_t(length));
        seg.push_back(0x00);  // DC table 0
        for (int i = 0; i < 14; ++i) seg.push_back(0);
        seg.push_back(255);
        seg.push_back(uint8_t(last));
        seg.insert(seg.end(), size_t(n), 0x11);
        return seg;
    };
    const Bytes soi = {0xFF, 0xD8}, eoi = {0xFF, 0xD9};
    // The scan data holds FF 00, a stuffed data byte, and FF D0, a restart marker. Neither ends
    // the scan, so a search for the next segment has to pass both to reach the table behind them.
    const Bytes scan = {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00, 0x12, 0xFF, 0x00, 0x34, 0xFF, 0xD0, 0x56};
    const auto join = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    modelimport::Image out;
    const Bytes fill(40, 0xFF);
    for (const Bytes& b : {join({soi, table(2), eoi}), join({soi, scan, table(2), eoi}),
                           join({soi, {0x00, 0x17}, table(9), eoi}), join({fill, soi, table(3), eoi})}) {
        EXPECT_FALSE(modelimport::decode(b.data(), b.size(), out));
        EXPECT_TRUE(out.pixels.empty());
    }
}

// The checks made before stb_image sees the bytes refuse none of the public sample images,
// baseline and progressive JPEGs and PNGs alike: each decodes to what stb_image gives.
TEST(FbxObjModels, PublicImagesDecodeAsTheReaderDecodesThem) {
    const fs::path data = testing_support::sharedDir() / "testdata";
    NEED_DIR(data / "assimp");
    size_t images = 0;
    for (const auto& e : fs::recursive_directory_iterator(data)) {
        const std::string ext = e.path().extension().string();
        if (ext != ".jpg" && ext != ".png" && ext != ".jpeg") continue;
        const Bytes b = testing_support::readFile(e.path());
        int w = 0, h = 0, comp = 0;
        stbi_uc* px = stbi_load_from_memory(b.data(), int(b.size()), &w, &h, &comp, 4);
        if (!px) continue;
        ++images;
        modelimport::Image img;
        EXPECT_TRUE(modelimport::decode(b.data(), b.size(), img)) << e.path();
        EXPECT_EQ(img.width, w) << e.path();
        EXPECT_EQ(img.height, h);
        // The size is compared first; memcmp could otherwise read past the shorter buffer.
        EXPECT_TRUE(img.pixels.size() == size_t(w) * size_t(h) * 4 &&
                    std::memcmp(img.pixels.data(), px, img.pixels.size()) == 0) << e.path();
        stbi_image_free(px);
    }
    // Without a floor the test would pass on a folder with no images at all.
    EXPECT_GE(images, 20u);
}

// Every damaged sample gives meshes or its one-line error.
TEST(FbxObjModels, DamagedFilesFailCleanly) {
    NEED_DIR(ufbxDir());
    std::vector<fs::path> files;
    // NEED_DIR checked the parent folder only: directory_iterator throws when a subfolder is
    // absent, and the test then fails instead of skipping.
    for (const char* sub : {"fuzz", "obj_fuzz"})
        for (const auto& e : fs::directory_iterator(ufbxDir() / sub)) files.push_back(e.path());
    for (const auto& e : fs::directory_iterator(ufbxDir()))
        if (e.path().filename().string().rfind("synthetic_", 0) == 0) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    EXPECT_GE(files.size(), 20u);
    for (const fs::path& f : files) {
        // Either outcome is accepted. What counts is that load() returns, and that its result
        // keeps the rules below.
        const Result r = load(f.string());
        std::cout << f.filename().string() << ": " << (r.ok ? std::to_string(r.meshes.size()) + " meshes" : r.error) << "\n";
        if (r.ok) {
            for (const MeshData& m : r.meshes) {
                EXPECT_EQ(m.positions.size(), size_t(m.vertexCount) * 3);
                EXPECT_EQ(m.indexCount, m.vertexCount);
            }
        } else {
            EXPECT_FALSE(r.error.empty());
            EXPECT_EQ(r.error.find('\n'), std::string::npos);
            EXPECT_NE(r.error.find(f.string()), std::string::npos);
        }
    }
}

}  // namespace
