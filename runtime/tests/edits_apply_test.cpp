// Object edits applied to the meshes a renderer holds, on the machine's driver: matching by
// index and exact name, every record of a mesh, file order, which edits file counts, and the
// log line; and which edits file homeEditsFor reads.
#include <cstring>
#include <string>
#include <vector>

#include "render/tests/gpu_test_main.h"
#include "render/tests/shared_renderer.h"
#include "runtime/edits_apply.h"
#include "shadertex/builtin_programs.h"
#include "testing/test_files.h"

namespace {

namespace fs = std::filesystem;
using gpu_test::g_renderer;
using gpu_test::GpuTest;

// Registered during static initialisation, so the environment exists before any test starts.
// googletest owns the object and deletes it.
[[maybe_unused]] const auto* const kEnv =
    ::testing::AddGlobalTestEnvironment(new gpu_test::SharedRenderer(16));

using Matrix = std::vector<float>;

const Matrix kIdentity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// A translation by (x, y, z), column-major.
Matrix moved(float x, float y, float z) {
    // In column-major order the translation fills elements 12 to 14, the start of the last column.
    return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, z, 1};
}

// The name goes in without JSON escaping, so it must hold no quotes or backslashes. std::to_string
// writes six decimals: the whole numbers used here survive the trip through text exactly, which
// lets the tests compare matrices with ==.
std::string edit(int index, const std::string& name, bool deleted, const Matrix& world) {
    std::string s = "{\"index\": " + std::to_string(index) + ", \"name\": \"" + name +
                    "\", \"deleted\": " + (deleted ? "true" : "false") + ", \"world\": [";
    for (size_t i = 0; i < world.size(); ++i) s += (i ? ", " : "") + std::to_string(world[i]);
    return s + "]}";
}

std::string editsText(const std::vector<std::string>& objects) {
    std::string s = "{\"objects\": [";
    for (size_t i = 0; i < objects.size(); ++i) s += (i ? ", " : "") + objects[i];
    return s + "]}";
}

// A unit square in the z = 0 plane: four corners, two triangles, two uv floats and four colour
// bytes per vertex. Its smallest x is 0, so after a move its world box starts at the x of the
// translation.
MeshData mesh(const char* name) {
    MeshData m;
    m.name = name;
    m.program = "builtin/clay.surface/0/shader";
    m.positions = {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0};
    m.vertexCount = 4;
    m.indices = {0, 1, 2, 1, 3, 2};
    m.uv0.assign(8, 0.5f);
    m.colors.assign(16, 200);
    return m;
}

// Loads five meshes, a to e, at indices 0 to 4, into the renderer shared by the tests. The record
// of mesh e is lent to mesh b, so recordsOf(1) finds two records and recordsOf(4) none. Tests
// therefore edit only indices 0 to 3.
class Edits : public GpuTest {
protected:
    void SetUp() override {
        GpuTest::SetUp();
        ASSERT_NE(g_renderer, nullptr);
        ASSERT_FALSE(dir.path.empty());
        addClayPrograms(scene);
        for (const char* n : {"a", "b", "c", "d", "e"}) scene.meshes.push_back(mesh(n));
        ASSERT_TRUE(r.load(scene));
        // One record per mesh is what makes the search below find exactly one record to take over.
        ASSERT_EQ(r.gpuMeshes.size(), 5u);
        // Mesh 1 drawn by two records: the record of mesh 4 is taken over for it.
        for (size_t i = 0; i < r.gpuMeshes.size(); ++i)
            if (r.gpuMeshes[i].meshIndex == 4) extra = i;
        ownerOfExtra = r.gpuMeshes[extra].meshIndex;
        ASSERT_EQ(ownerOfExtra, 4);
        r.gpuMeshes[extra].meshIndex = 1;
        home = (dir / "home.apk").string();
    }
    // googletest calls this even when SetUp stopped at a failed assertion, so there may be no
    // records yet. The borrowed record gets its own mesh index back before the unload, and the
    // frame is waited for first so that nothing is released while still in use.
    void TearDown() override {
        if (!r.gpuMeshes.empty()) r.gpuMeshes[extra].meshIndex = ownerOfExtra;
        r.waitFrame();
        r.unload();
        GpuTest::TearDown();
    }

    // The log of one applyEdits call.
    std::string apply() {
        ::testing::internal::CaptureStderr();
        // Works on the fixture's scene and home path, so a test has to write its edits files, and
        // set scene.packageEdits if it needs it, before calling apply().
        applyEdits(r, scene, home);
        return ::testing::internal::GetCapturedStderr();
    }
    // Placement and shown flag of every record of scene mesh `index`.
    struct Record {
        Matrix model;
        bool shown;
    };
    // Returns copies in the renderer's record order. A result taken before another apply() keeps
    // the old placement, so the tests ask again after each call.
    std::vector<Record> recordsOf(int32_t index) const {
        std::vector<Record> out;
        for (const HslRenderer::GpuMesh& g : r.gpuMeshes)
            if (g.meshIndex == index) out.push_back({Matrix(g.model, g.model + 16), g.shown != 0});
        return out;
    }

    HslRenderer& r = *g_renderer;
    HslScene scene;
    testing_support::TempDir dir{"orvel-edits"};
    std::string home;
    size_t extra = 0;
    int32_t ownerOfExtra = -1;
};

TEST_F(Edits, MatchingEditsMoveAndHideEveryRecordInFileOrder) {
    ASSERT_TRUE(testing_support::writeFile(
        home + ".edits.json",
        editsText({
            edit(1, "b", false, moved(1, 2, 3)),   // both records of mesh 1
            edit(2, "B", false, moved(9, 9, 9)),   // the name differs: skipped
            edit(2, "c ", false, moved(9, 9, 9)),  // not byte for byte: skipped
            edit(-1, "a", true, moved(9, 9, 9)),   // unset index: skipped
            edit(5, "d", true, moved(9, 9, 9)),    // past the meshes: skipped
            edit(0, "a", true, moved(4, 5, 6)),    // deleted: placed and hidden
            edit(3, "d", true, moved(7, 7, 7)),
            edit(3, "d", false, moved(8, 0, 0)),  // the later edit shows it again
        })));
    // The first number counts updated records, not matching edits: 2 for b, 1 for a and 1 for each
    // of the two edits of d make 5. The second number is the length of the list, skipped edits
    // included.
    EXPECT_EQ(apply(), "[orvel-home] applied 5 of 8 object edits\n");
    const auto b = recordsOf(1);
    ASSERT_EQ(b.size(), 2u);
    for (const Record& rec : b) {
        EXPECT_EQ(rec.model, moved(1, 2, 3));
        EXPECT_TRUE(rec.shown);
    }
    ASSERT_EQ(recordsOf(0).size(), 1u);
    EXPECT_EQ(recordsOf(0)[0].model, moved(4, 5, 6));
    EXPECT_FALSE(recordsOf(0)[0].shown);
    ASSERT_EQ(recordsOf(3).size(), 1u);
    EXPECT_EQ(recordsOf(3)[0].model, moved(8, 0, 0));
    EXPECT_TRUE(recordsOf(3)[0].shown);
    // The world box follows the new placement.
    for (const HslRenderer::GpuMesh& g : r.gpuMeshes) {
        // The square's smallest x is 0 and the last edit of d moves it by 8, so a box left at the
        // earlier edit would give 7.
        if (g.meshIndex == 3) {
            EXPECT_FLOAT_EQ(g.worldMin[0], 8.0f);
        }
    }
    // Edits act on the renderer's records only: the scene is unchanged.
    EXPECT_EQ(scene.meshes[1].name, "b");
}

// The text breaks off inside the list, so it does not parse and there is no package file to turn
// to. This has to stay silent, unlike a valid file with an empty list, which does log its zero
// count.
TEST_F(Edits, WithoutEditsNothingChangesAndNothingIsLogged) {
    ASSERT_TRUE(testing_support::writeFile(home + ".edits.json", "{\"objects\": [ broken"));
    EXPECT_EQ(apply(), "");
    for (int32_t i = 0; i < 3; ++i)
        for (const Record& rec : recordsOf(i)) {
            EXPECT_EQ(rec.model, kIdentity);
            EXPECT_TRUE(rec.shown);
        }
}

TEST_F(Edits, AnEditsFileWithNoObjectsLogsNoneOfNone) {
    ASSERT_TRUE(testing_support::writeFile(home + ".edits.json", "{\"objects\": []}"));
    EXPECT_EQ(apply(), "[orvel-home] applied 0 of 0 object edits\n");
}

// A package's own edits apply only when no edits file lies beside it.
TEST_F(Edits, TheFileBesideAPackageWins) {
    const std::string own = (dir / "unpacked" / "edits.json").string();
    ASSERT_TRUE(testing_support::writeFile(own, editsText({edit(2, "c", false, moved(0, 1, 0))})));
    // Nothing lies beside the package yet, so the first apply() has only this file to read.
    scene.packageEdits = own;
    EXPECT_EQ(apply(), "[orvel-home] applied 1 of 1 object edits\n");
    EXPECT_EQ(recordsOf(2)[0].model, moved(0, 1, 0));
    ASSERT_TRUE(testing_support::writeFile(
        home + ".edits.json", editsText({edit(2, "c", false, moved(0, 0, 5)),
                                         edit(0, "a", false, moved(0, 0, 6))})));
    // Two of two shows that the package's own edit is neither applied nor counted once the other
    // file exists; merging both would give three.
    EXPECT_EQ(apply(), "[orvel-home] applied 2 of 2 object edits\n");
    // An edit replaces the placement instead of adding to it: after (0, 1, 0) from the first call
    // the result is (0, 0, 5), not (0, 1, 5).
    EXPECT_EQ(recordsOf(2)[0].model, moved(0, 0, 5));
}

// Needs no renderer, so it stands outside the fixture and builds a bare scene for each case.
TEST(HomeEditsFor, WhichFileIsRead) {
    testing_support::TempDir dir;
    const std::string home = (dir / "home.oenv").string();
    const std::string own = (dir / "own.json").string();
    const std::string good = "{\"sound\": {\"file\": \"rain.ogg\", \"volume\": 0.25}}";
    const std::string ownText = "{\"sound\": {\"file\": \"own.ogg\"}}";
    struct Case {
        const char* what;
        const char* beside;  // nullptr: no file
        bool package;        // the scene carries own.json as its edits
        bool read;
        const char* path;  // "beside", "own" or ""
        const char* sound;
    };
    // The table keeps pointers into good, which therefore has to outlive the loop. A file beside
    // the home that does not parse counts as absent, so the package's own file is used if there is
    // one.
    const Case cases[] = {
        {"beside", good.c_str(), false, true, "beside", "rain.ogg"},
        {"beside over the package's", good.c_str(), true, true, "beside", "rain.ogg"},
        {"the package's", nullptr, true, true, "own", "own.ogg"},
        {"broken beside: the package's", "{\"sound\": [", true, true, "own", "own.ogg"},
        {"broken beside alone", "{\"sound\": [", false, false, "", ""},
        {"none", nullptr, false, false, "", ""},
    };
    ASSERT_TRUE(testing_support::writeFile(own, ownText));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        // Clears what the previous case wrote. A missing file is no error here, and with ec other
        // failures do not throw.
        fs::remove(home + ".edits.json", ec);
        if (c.beside) {
            ASSERT_TRUE(testing_support::writeFile(home + ".edits.json", c.beside));
        }
        HslScene scene;
        if (c.package) scene.packageEdits = own;
        HomeEdits edits;
        // Stale values go in on purpose: homeEditsFor has to overwrite or reset them all, even
        // when it returns false, or one home's sound would carry over to the next.
        edits.soundFile = "left over";
        edits.volume = 0.1f;
        std::string path = "left over";
        EXPECT_EQ(homeEditsFor(scene, home, edits, path), c.read);
        const std::string want = std::string(c.path) == "beside" ? home + ".edits.json"
                                 : std::string(c.path) == "own"  ? own
                                                                 : "";
        EXPECT_EQ(path, want);
        EXPECT_EQ(edits.soundFile, c.sound);
        // Only the file with rain.ogg sets a volume. The package's file names just the sound, so
        // 0.8 is the default there, as it is when nothing is read. No text sets the home volume,
        // which is 1 in every case.
        EXPECT_FLOAT_EQ(edits.volume, std::string(c.sound) == "rain.ogg" ? 0.25f : 0.8f);
        EXPECT_FLOAT_EQ(edits.homeVolume, 1.0f);
    }
}

}  // namespace

ORVEL_GPU_TEST_MAIN
