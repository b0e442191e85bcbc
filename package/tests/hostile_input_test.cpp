// Packages, bundles and scene archives made as an attacker would make them, and packages the
// system itself writes that its readers once refused: each case is built small by the test.
#include <gtest/gtest.h>
#include <zip.h>

#include <random>

#include "package/oenv_bundle.h"
#include "package/oenv_extract.h"
#include "package/oenv_lzma.h"
#include "package/oenv_writer.h"
#include "package/scenezip.h"
#include "package/tests/zip_fixture.h"
#include "package/zipsafety.h"

namespace {

using namespace ztest;

constexpr size_t kMiB = size_t(1) << 20;

OenvMember member(const std::string& name, Bytes data, bool store = false, bool lzma = false) {
    OenvMember m;
    m.name = name;
    m.data = std::move(data);
    m.store = store;
    m.lzma = lzma;
    return m;
}

Bytes noise(size_t n, uint32_t seed) {
    std::mt19937 g(seed);
    Bytes b(n);
    for (uint8_t& v : b) v = uint8_t(g());
    return b;
}

// A zip at `path` with one member of `method` (a libzip method code) holding `data`.
void writeWithMethod(const fs::path& path, const std::string& name, const Bytes& data, int32_t method) {
    int code = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    ASSERT_NE(z, nullptr);
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    const zip_int64_t idx = zip_file_add(z, name.c_str(), src, 0);
    ASSERT_GE(idx, 0);
    ASSERT_EQ(zip_set_file_compression(z, zip_uint64_t(idx), method, 0), 0);
    ASSERT_EQ(zip_close(z), 0);
}

class Hostile : public TempDir {
protected:
    fs::path root;
    OenvManifest got;
    std::vector<std::string> homes, models;
    std::string edits, error;

    void SetUp() override {
        TempDir::SetUp();
        root = dir / "cache";
    }
    bool extract(const fs::path& pkg) {
        return oenvExtract(pkg.string(), root.string(), got, homes, models, edits, error);
    }
};

// Constant data packs far better than the decoder lets a stream claim; the writer must still
// produce a package that extracts to the same bytes.
TEST_F(Hostile, EveryPackageTheWriterMakesExtracts) {
    Bytes image(3 * kMiB);  // a constant colour, RGBA
    for (size_t i = 0; i < image.size(); i += 4) {
        image[i] = 40;
        image[i + 1] = 90;
        image[i + 2] = 200;
        image[i + 3] = 255;
    }
    const struct Case {
        const char* what;
        Bytes data;
    } cases[] = {
        {"zeros", Bytes(4 * kMiB, 0)},
        {"constant image", image},
        {"random", noise(kMiB, 5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path pkg = dir / (std::string(c.what) + ".oenv");
        OenvManifest m;
        m.scene = "scene.bin";
        std::string err;
        ASSERT_TRUE(oenvWrite(pkg.string(), m, {member("scene.bin", c.data, false, true)}, err, {})) << err;
        ASSERT_TRUE(extract(pkg)) << error;
        EXPECT_EQ(readFile(got.scene), c.data);
    }
}

// Only stored and deflated members are read out of packages, bundles and APKs: a bzip2
// member has no bound on its ratio.
TEST_F(Hostile, MembersOfOtherMethodsAreUnreadable) {
    if (!zip_compression_method_supported(ZIP_CM_BZIP2, 1)) GTEST_SKIP() << "libzip has no bzip2 here";
    const Bytes data = Bytes(2 * kMiB, 'x');
    writeWithMethod(dir / "bz.zip", "assets/scene.zip", data, ZIP_CM_BZIP2);
    EXPECT_EQ(scenezip::unpack((dir / "bz.zip").string()), nullptr);

    zipio::Reader r;
    r.methods = zipio::Methods::StoredOrDeflated;
    std::string err;
    ASSERT_TRUE(zipio::openFile(r, (dir / "bz.zip").string(), err)) << err;
    Bytes out;
    EXPECT_FALSE(zipio::readToMemory(r, 0, out, 1ull << 30, err));
    EXPECT_EQ(err, "assets/scene.zip is unreadable: compression method 12");
    EXPECT_FALSE(zipio::readToSink(r, 0, [](const uint8_t*, size_t) { return true; }, err));

    // A package whose scene stream is bzip2-compressed inside the zip.
    OenvManifest m;
    m.scene = "s.bin";
    const std::string text = oenv_detail::manifestJson(m);
    {
        int code = 0;
        zip_t* z = zip_open((dir / "bz.oenv").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
        ASSERT_NE(z, nullptr);
        ASSERT_GE(zip_file_add(z, "oenv.json", zip_source_buffer(z, text.data(), text.size(), 0), 0), 0);
        Bytes stream;
        ASSERT_TRUE(oenvLzmaCompress(data.data(), data.size(), stream, err, OenvPacking::Default, {}));
        const zip_int64_t idx = zip_file_add(z, "s.bin.lz", zip_source_buffer(z, stream.data(), stream.size(), 0), 0);
        ASSERT_GE(idx, 0);
        ASSERT_EQ(zip_set_file_compression(z, zip_uint64_t(idx), ZIP_CM_BZIP2, 0), 0);
        ASSERT_EQ(zip_close(z), 0);
    }
    EXPECT_FALSE(extract(dir / "bz.oenv"));
    EXPECT_EQ(error, "couldn't unpack s.bin.lz from " + (dir / "bz.oenv").string() +
                         ": s.bin.lz is unreadable: compression method 12");
}

}  // namespace
