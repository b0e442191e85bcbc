// FBX and OBJ reads in the reader process: a reader that aborts, spins, sleeps, grows without
// end or writes a short or lying result gives its one line and the caller goes on; two reads
// at once; an OBJ face assimp cannot triangulate in time; and the shared sample files read the
// same through the reader process as the same code gives in-process.
#include "gltf/model_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "gltf/model_import.h"
#include "gltf/reader/fbx_obj_read.h"
#include "gltf/tests/gltf_fixture.h"

namespace {

using namespace gltftest;
using testing_support::TempDir;
using testing_support::writeFile;
namespace fs = std::filesystem;

// A small limit keeps the spinning and sleeping readers short.
constexpr uint32_t kTestCpuSeconds = 2;
constexpr uint64_t kTestAddressSpace = uint64_t(1) << 30;

Result readWith(const std::string& path, const modelreader::Options& o) {
    Result r;
    r.sides = {"earlier"};
    r.ok = modelreader::read(path, o, r.meshes, r.sides, r.error);
    return r;
}

TEST(ModelReader, WhatStopsTheReaderIsOneLineAndTheCallerGoesOn) {
    TempDir tmp;
    modelreader::Options fake;
    fake.program = ORVEL_FAKE_READER;
    fake.cpuSeconds = kTestCpuSeconds;
    fake.addressSpace = kTestAddressSpace;
    const struct {
        const char* file;
        std::string says;  // after "couldn't read <path>: "
    } cases[] = {
        {"abort.fbx", "the FBX reader stopped (signal 6)"},
        {"spin.fbx", "the FBX reader took longer than 2 s"},
        {"sleep.obj", "the OBJ reader took longer than 2 s"},
        {"grow.fbx", "the FBX reader ran out of memory"},
        {"short.fbx", "the FBX reader gave a malformed result"},
        {"lying.fbx", "the FBX reader gave a malformed result"},
        {"exit7.fbx", "the FBX reader stopped (exit 7)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        if (std::string(c.file) == "grow.fbx" && !modelreader::kAddressSpaceLimited) {
            std::cout << "grow.fbx: no address-space limit under AddressSanitizer, not run\n";
            continue;
        }
        const std::string path = (tmp / c.file).string();
        writeFile(path, std::string_view("model"));
        const Result r = readWith(path, fake);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, "couldn't read " + path + ": " + c.says);
        EXPECT_TRUE(r.meshes.empty());
        EXPECT_EQ(r.sides, std::vector<std::string>{"earlier"});
    }
    // The same caller then reads a good result, and a reader that is not there says so.
    const std::string good = (tmp / "good.fbx").string();
    writeFile(good, std::string_view("model"));
    const Result r = readWith(good, fake);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.meshes.size(), 1u);
    EXPECT_EQ(r.meshes[0].name, "tri");
    EXPECT_EQ(r.meshes[0].vertexCount, 3u);
    EXPECT_EQ(r.sides, (std::vector<std::string>{good, "earlier"}));  // the whole list sorted
    modelreader::Options missing = fake;
    missing.program = (tmp / "no-reader").string();
    EXPECT_EQ(readWith(good, missing).error, "couldn't read " + good +
                                                 ": the FBX reader could not be started (" +
                                                 missing.program + ": No such file or directory)");
    // A folder and a missing file are said without a reader.
    fs::create_directories(tmp / "folder.obj");
    EXPECT_EQ(readWith((tmp / "folder.obj").string(), fake).error,
              "couldn't read " + (tmp / "folder.obj").string() + ": Is a directory");
    EXPECT_EQ(readWith((tmp / "gone.fbx").string(), fake).error,
              "couldn't read " + (tmp / "gone.fbx").string() + ": No such file or directory");
}

TEST(ModelReader, TwoReadsAtOnceAndAFaceTooLargeToTriangulate) {
    TempDir tmp;
    const std::string quad = (tmp / "quad.obj").string();
    writeFile(quad, std::string_view("v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3 4\n"));
    Result a, b;
    std::thread other([&] { a.ok = importModel(quad, a.meshes, a.sides, a.error); });
    b.ok = importModel(quad, b.meshes, b.sides, b.error);
    other.join();
    ASSERT_TRUE(a.ok) << a.error;
    ASSERT_TRUE(b.ok) << b.error;
    EXPECT_EQ(a.meshes[0].positions, b.meshes[0].positions);
    EXPECT_EQ(a.meshes[0].vertexCount, 6u);

    // Three vertices, one face of 600,000 corners: the reader's time runs out, the line says so.
    std::string big = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf";
    for (int i = 0; i < 200000; ++i) big += " 1 2 3";
    writeFile(tmp / "huge_face.obj", big + "\n");
    modelreader::Options quick;
    quick.cpuSeconds = kTestCpuSeconds;
    const std::string path = (tmp / "huge_face.obj").string();
    const Result r = readWith(path, quick);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "couldn't read " + path + ": the OBJ reader took longer than 2 s");
}

// Every FBX and OBJ of the shared samples: the reader process gives what the same code gives
// in this process.
TEST(ModelReader, SampleFilesReadTheSameInTheReaderProcess) {
    const fs::path shared = testing_support::sharedDir();
    if (shared.empty()) GTEST_SKIP() << "shared sample files absent";
    std::vector<fs::path> files;
    for (const fs::path& dir :
         {shared / "testdata/ufbx/data", shared / "testdata/assimp/test/models/OBJ"}) {
        if (!fs::exists(dir)) continue;
        for (const auto& e : fs::directory_iterator(dir)) {
            const std::string ext = modelimport::lowerExtension(e.path().string());
            if (e.is_regular_file() && (ext == ".fbx" || ext == ".obj")) files.push_back(e.path());
        }
    }
    std::sort(files.begin(), files.end());
    if (files.empty()) GTEST_SKIP() << "no FBX or OBJ samples";
    size_t read = 0;
    for (const fs::path& f : files) {
        SCOPED_TRACE(f.string());
        Result here, there;
        here.ok = modelreader::readFbxObj(f.string(), here.meshes, here.sides, here.error);
        there.ok = importModel(f.string(), there.meshes, there.sides, there.error);
        EXPECT_EQ(there.ok, here.ok);
        EXPECT_EQ(there.error, here.error);
        EXPECT_EQ(there.sides, here.sides);
        ASSERT_EQ(there.meshes.size(), here.meshes.size());
        read += here.ok;
        for (size_t i = 0; i < here.meshes.size(); ++i) {
            const MeshData &a = here.meshes[i], &b = there.meshes[i];
            EXPECT_EQ(describe(b), describe(a));
            EXPECT_EQ(b.positions, a.positions);
            EXPECT_EQ(b.uv0, a.uv0);
            EXPECT_EQ(b.colors, a.colors);
            EXPECT_EQ(b.indices, a.indices);
            EXPECT_EQ(b.baseColorPixels, a.baseColorPixels);
            EXPECT_EQ(0, std::memcmp(b.placement, a.placement, sizeof a.placement));
            EXPECT_EQ(b.alphaCutoff, a.alphaCutoff);
            EXPECT_EQ(b.doubleSided, a.doubleSided);
            EXPECT_EQ(b.hasBaseColor, a.hasBaseColor);
            EXPECT_EQ(b.usePlacement, a.usePlacement);
        }
    }
    EXPECT_GT(read, 0u);
}

}  // namespace
