// Packages, bundles and scene archives made as an attacker would make them, and packages the
// system itself writes that its readers once refused: each case is built small by the test.
#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>
#include <random>
#include <thread>

#include "package/oenv_bundle.h"
#include "package/oenv_extract.h"
#include "package/oenv_lzma.h"
#include "package/oenv_writer.h"
#include "package/scenezip.h"
#include "testing/zip_fixture.h"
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
void writeWithMethod(const fs::path& path, const std::string& name, const Bytes& data,
                     int32_t method) {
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
        ASSERT_TRUE(oenvWrite(pkg.string(), m, {member("scene.bin", c.data, false, true)}, err, {}))
            << err;
        ASSERT_TRUE(extract(pkg)) << error;
        EXPECT_EQ(readFile(got.scene), c.data);
    }
}

// Only stored and deflated members are read out of packages, bundles and APKs: a bzip2
// member has no bound on its ratio.
TEST_F(Hostile, MembersOfOtherMethodsAreUnreadable) {
    if (!zip_compression_method_supported(ZIP_CM_BZIP2, 1))
        GTEST_SKIP() << "libzip has no bzip2 here";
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
    EXPECT_FALSE(zipio::readToSink(
        r, 0, [](const uint8_t*, size_t) { return true; }, err));

    // A package whose scene stream is bzip2-compressed inside the zip.
    OenvManifest m;
    m.scene = "s.bin";
    const std::string text = oenv_detail::manifestJson(m);
    {
        int code = 0;
        zip_t* z = zip_open((dir / "bz.oenv").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
        ASSERT_NE(z, nullptr);
        ASSERT_GE(
            zip_file_add(z, "oenv.json", zip_source_buffer(z, text.data(), text.size(), 0), 0), 0);
        Bytes stream;
        ASSERT_TRUE(
            oenvLzmaCompress(data.data(), data.size(), stream, err, OenvPacking::Default, {}));
        const zip_int64_t idx =
            zip_file_add(z, "s.bin.lz", zip_source_buffer(z, stream.data(), stream.size(), 0), 0);
        ASSERT_GE(idx, 0);
        ASSERT_EQ(zip_set_file_compression(z, zip_uint64_t(idx), ZIP_CM_BZIP2, 0), 0);
        ASSERT_EQ(zip_close(z), 0);
    }
    EXPECT_FALSE(extract(dir / "bz.oenv"));
    EXPECT_EQ(error, "couldn't unpack s.bin.lz from " + (dir / "bz.oenv").string() +
                         ": s.bin.lz is unreadable: compression method 12");
}

// The resident peak of this process, in bytes, after resetting it to the current size (the
// kernel's clear_refs "5"); -1 when the kernel offers neither.
long long resetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6) * 1024;
    return -1;
}
long long peak() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6) * 1024;
    return -1;
}

// An OLZ2 stream of `count` copies of one chunk (every chunk is a whole LZMA stream).
Bytes repeatedChunks(const Bytes& chunkData, uint32_t count) {
    Bytes one;
    std::string err;
    EXPECT_TRUE(
        oenvLzmaCompress(chunkData.data(), chunkData.size(), one, err, OenvPacking::Default, {}))
        << err;
    Bytes s = {'O',
               'L',
               'Z',
               '2',
               uint8_t(count),
               uint8_t(count >> 8),
               uint8_t(count >> 16),
               uint8_t(count >> 24)};
    for (uint32_t i = 0; i < count; ++i) s.insert(s.end(), one.begin() + 8, one.end());
    return s;
}

// A package of oenv.json (naming scene "s.bin") and the raw members given.
void writePackage(const fs::path& p, const std::vector<Member>& members) {
    OenvManifest m;
    m.scene = "s.bin";
    std::vector<Member> all = {
        {"oenv.json", text(oenv_detail::manifestJson(m)), zipio::Level::Default}};
    all.insert(all.end(), members.begin(), members.end());
    writeZip(p, all);
}

// Extraction holds neither the packed nor the unpacked member in memory: a member of
// 256 MiB unpacks with a peak that does not follow its size.
TEST_F(Hostile, ExtractionMemoryDoesNotFollowTheMemberSize) {
    const Bytes block = noise(4096, 9);
    Bytes chunk;
    while (chunk.size() < 4 * kMiB) chunk.insert(chunk.end(), block.begin(), block.end());
    const uint32_t count = 64;  // 256 MiB
    writePackage(dir / "big.oenv", {{"s.bin.lz", repeatedChunks(chunk, count)}});
    const long long before = resetPeak();
    if (before < 0) GTEST_SKIP() << "no VmHWM here";
    ASSERT_TRUE(extract(dir / "big.oenv")) << error;
    const long long grew = peak() - before;
    EXPECT_LT(grew, 96ll << 20) << "peak grew by " << (grew >> 20) << " MiB";
    std::ifstream in(got.scene, std::ios::binary);
    Bytes piece(chunk.size());
    for (uint32_t i = 0; i < count; i += 21) {
        in.seekg(std::streamoff(uint64_t(i) * chunk.size()));
        in.read(reinterpret_cast<char*>(piece.data()), std::streamsize(piece.size()));
        ASSERT_EQ(piece, chunk) << "chunk " << i;
    }
    EXPECT_EQ(fs::file_size(got.scene), uint64_t(count) * chunk.size());
}

// A stream deflated inside the zip (not as the writer stores it) is inflated aside and still
// decoded into its file.
TEST_F(Hostile, DeflatedStreamStillExtracts) {
    Bytes stream;
    std::string err;
    const Bytes data = pattern(700000, 6);
    ASSERT_TRUE(oenvLzmaCompress(data.data(), data.size(), stream, err, OenvPacking::Default, {}))
        << err;
    writePackage(dir / "f.oenv", {{"s.bin.lz", stream, zipio::Level::Default}});
    ASSERT_TRUE(extract(dir / "f.oenv")) << error;
    EXPECT_EQ(readFile(got.scene), data);
}

// A stored stream whose bytes do not match their CRC-32 is refused, though read in place.
TEST_F(Hostile, DamagedStoredStreamIsRefused) {
    Bytes stream;
    std::string err;
    const Bytes data = pattern(300000, 3);
    ASSERT_TRUE(oenvLzmaCompress(data.data(), data.size(), stream, err, OenvPacking::Default, {}))
        << err;
    writePackage(dir / "d.oenv", {{"s.bin.lz", stream}});
    patchCentral(dir / "d.oenv", "s.bin.lz", Field::Crc, 0x12345678);
    EXPECT_FALSE(extract(dir / "d.oenv"));
    EXPECT_EQ(error, "couldn't unpack s.bin.lz from " + (dir / "d.oenv").string() +
                         ": damaged entry s.bin.lz: CRC error");
    EXPECT_FALSE(fs::exists(root / "d.bin"));
}

// A claim over the decoder's limit is named as such, with the whole claim, not a partial sum.
TEST_F(Hostile, LimitRefusalsNameTheWholeClaim) {
    Bytes s = {'O', 'L', 'Z', '2', 3, 0, 0, 0};
    for (uint64_t unpacked : {uint64_t(kMiB), uint64_t(2 * kMiB), uint64_t(5 * kMiB)}) {
        s.insert(s.end(), {93, 0, 0, 16, 0});
        for (uint64_t v : {unpacked, uint64_t(0)})
            for (int i = 0; i < 8; ++i) s.push_back(uint8_t(v >> (8 * i)));
    }
    Bytes out;
    std::string err;
    EXPECT_FALSE(oenvLzmaDecompress(s.data(), s.size(), out, err));
    EXPECT_EQ(err, "LZMA stream larger than this reader allows (claims 8 MB)");
}

// Patches the local-header offset of member `name`'s central record to `local`.
void pointAt(const fs::path& p, const std::string& name, uint32_t local) {
    Bytes b = readFile(p);
    const size_t c = centralHeader(b, name);
    ASSERT_NE(c, 0u) << name;
    wr32(b, c + 42, local);
    writeFile(p, b);
}
uint32_t localOf(const fs::path& p, const std::string& name) {
    const Bytes b = readFile(p);
    return rd32(b, centralHeader(b, name) + 42);
}

// Many central records pointing at one stored member would unpack it many times over.
TEST_F(Hostile, OverlappingEntriesAreRefused) {
    // A bundle whose second environment is the first one's bytes again.
    const fs::path pkg = dir / "in" / "a.oenv";
    fs::create_directories(pkg.parent_path());
    writePackage(pkg, {{"s.bin", pattern(5000, 1), zipio::Level::Store}});
    std::string err;
    ASSERT_TRUE(
        oenvBundleWrite((dir / "b.obundle").string(), {pkg.string(), pkg.string()}, "b", err, {}))
        << err;
    const fs::path bundle = dir / "b.obundle";
    pointAt(bundle, "environments/a 2.oenv", localOf(bundle, "environments/a.oenv"));
    std::vector<std::string> written;
    EXPECT_FALSE(oenvBundleExtract(bundle.string(), (dir / "out").string(), written, err, "", {}));
    EXPECT_EQ(err, "damaged bundle: " + bundle.string() +
                       " (entries 'environments/a.oenv' and 'environments/a 2.oenv' overlap)");
    EXPECT_FALSE(fs::exists(dir / "out" / "a.oenv"));

    // An APK and a package alike.
    writeZip(dir / "x.apk",
             {{"assets/scene.zip", pattern(3000, 2)}, {"assets/other.zip", pattern(3000, 3)}});
    pointAt(dir / "x.apk", "assets/other.zip", localOf(dir / "x.apk", "assets/scene.zip"));
    zipio::Reader r;
    ASSERT_TRUE(zipio::openFile(r, (dir / "x.apk").string(), err)) << err;
    EXPECT_FALSE(zipread::validateArchive(r, hslcook::zipsafety::kApkReadLimits, &err));
    EXPECT_EQ(err, "entries 'assets/scene.zip' and 'assets/other.zip' overlap");
    EXPECT_EQ(scenezip::unpack((dir / "x.apk").string()), nullptr);

    writePackage(dir / "p.oenv", {{"s.bin", pattern(3000, 2)}, {"t.bin", pattern(3000, 3)}});
    pointAt(dir / "p.oenv", "t.bin", localOf(dir / "p.oenv", "s.bin"));
    EXPECT_FALSE(extract(dir / "p.oenv"));
    EXPECT_EQ(error, "damaged package: " + (dir / "p.oenv").string() +
                         " (entries 's.bin' and 't.bin' overlap)");
    OenvManifest m;
    EXPECT_FALSE(oenvReadManifest((dir / "p.oenv").string(), m));
}

// Of two names equal but for case, the exact one is taken, as an exact-case reader takes it.
TEST_F(Hostile, ExactCaseWinsOverAnyCase) {
    const Bytes upper = pattern(2000, 4), lower = pattern(2000, 5);
    writeZip(dir / "two.apk", {{"ASSETS/SCENE.ZIP", upper}, {"assets/scene.zip", lower}});
    const scenezip::Bytes b = scenezip::unpack((dir / "two.apk").string());
    ASSERT_TRUE(b);
    EXPECT_TRUE(*b == lower);
    zipio::Reader r;
    std::string err;
    ASSERT_TRUE(zipio::openFile(r, (dir / "two.apk").string(), err)) << err;
    zipio::Entry e;
    ASSERT_TRUE(zipio::find(r, "ASSETS/SCENE.ZIP", e, zipio::Case::Ignore));
    EXPECT_EQ(e.index, 0u);
    ASSERT_TRUE(zipio::find(r, "Assets/Scene.zip", e, zipio::Case::Ignore));
    EXPECT_EQ(e.index, 0u);  // no exact match: the first of any case
}

// Names are read with their stored length: a zero byte inside one is seen and refused.
TEST_F(Hostile, ZeroByteInsideANameIsRefused) {
    const std::string nul("a\0b", 3);
    writeZip(dir / "z.apk", {{"assets/scene.zip", pattern(100, 1)}, {"aQb", text("x")}});
    renameMember(dir / "z.apk", "aQb", nul);
    zipio::Reader r;
    std::string err;
    ASSERT_TRUE(zipio::openFile(r, (dir / "z.apk").string(), err)) << err;
    zipio::Entry e;
    ASSERT_TRUE(zipio::entryAt(r, 1, e));
    EXPECT_EQ(e.name, nul);
    EXPECT_FALSE(zipread::validateArchive(r, hslcook::zipsafety::kApkReadLimits, &err));
    EXPECT_EQ(err, "unsafe entry name at entry 1 ('a\\x00b')");
    EXPECT_EQ(scenezip::unpack((dir / "z.apk").string()), nullptr);
}

// Hostile names reach messages with their control bytes escaped.
TEST_F(Hostile, ControlBytesInNamesAreEscapedInMessages) {
    EXPECT_EQ(zipio::printable(std::string("a\x01\tb\x7f\xc3\xa9", 7)),
              "a\\x01\\x09b\\x7f\xc3\xa9");
    writePackage(dir / "c.oenv", {{"x\x07.lz", text("not a stream")}});
    EXPECT_FALSE(extract(dir / "c.oenv"));
    EXPECT_EQ(error, "couldn't unpack x\\x07.lz from " + (dir / "c.oenv").string() +
                         ": not an LZMA stream");
}

// A name holding a control byte would read back as its \u00XX escape and its member be lost:
// the writer refuses it.
TEST_F(Hostile, WriterRefusesNamesThatDoNotSurviveTheManifest) {
    const fs::path pkg = dir / "w.oenv";
    std::string err;
    OenvManifest m;
    m.scene = "s.bin";
    EXPECT_FALSE(oenvWrite(pkg.string(), m, {member("a\tb", text("x"))}, err, {}));
    EXPECT_EQ(err, "couldn't add a\\x09b");
    m.sources.push_back({"apks/h\x01.apk", "home", "hsl", "p", "1"});
    EXPECT_FALSE(oenvWrite(pkg.string(), m, {member("apks/h.apk", text("x"))}, err, {}));
    EXPECT_EQ(err, "couldn't add apks/h\\x01.apk");
    EXPECT_FALSE(fs::exists(pkg));
    EXPECT_FALSE(fs::exists(pkg.string() + ".part"));
    // Display texts keep their bytes: they read back with the escape only.
    OenvManifest shown;
    shown.scene = "s.bin";
    shown.name = "tab\there";
    EXPECT_TRUE(oenvWrite(pkg.string(), shown, {member("s.bin", text("x"))}, err, {})) << err;
}

// A manifest listing far more members than its archive has entries is refused before it
// is parsed; a list a little longer is cut to the entry count.
TEST_F(Hostile, ManifestListsAreBoundedByTheEntries) {
    std::string huge = "{\"format\": \"oenv\", \"scene\": \"s.bin\", \"models\": [";
    for (int i = 0; i < 200000; ++i) huge += i ? ",{\"file\":\"m\"}" : "{\"file\":\"m\"}";
    huge += "]}";
    writeZip(dir / "huge.oenv",
             {{"oenv.json", text(huge), zipio::Level::Default}, {"s.bin", text("x")}});
    OenvManifest m;
    EXPECT_FALSE(oenvReadManifest((dir / "huge.oenv").string(), m));
    EXPECT_FALSE(extract(dir / "huge.oenv"));
    EXPECT_EQ(error, "not a Orvel environment (.oenv): " + (dir / "huge.oenv").string());
    EXPECT_TRUE(oenvParseManifest(huge, m));  // the text alone is a manifest
    EXPECT_EQ(m.models.size(), 200000u);

    const std::string five =
        "{\"format\": \"oenv\", \"models\": [{\"file\":\"a\"},{\"file\":\"b\"},"
        "{\"file\":\"c\"},{\"file\":\"d\"},{\"file\":\"e\"}]}";
    writeZip(dir / "five.oenv",
             {{"oenv.json", text(five), zipio::Level::Default}, {"a", text("x")}});
    ASSERT_TRUE(oenvReadManifest((dir / "five.oenv").string(), m));
    EXPECT_EQ(m.models, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(oenv_detail::jsonValuesWithin("[1,\"a,b,[{\\\",\"]", 3));
    EXPECT_FALSE(oenv_detail::jsonValuesWithin("[1,2,3]", 3));
}

// A link planted at "<target>.part" in a shared folder makes no writer write elsewhere.
TEST_F(Hostile, PlantedPartLinksAreNotFollowed) {
    const fs::path victim = dir / "elsewhere.bin";
    writeFile(victim, text("precious"));
    const fs::path pkg = dir / "p.oenv", bundle = dir / "b.obundle";
    OenvManifest m;
    m.scene = "s.bin";
    std::string err;
    fs::create_symlink(victim, pkg.string() + ".part");
    ASSERT_TRUE(oenvWrite(pkg.string(), m, {member("s.bin", text("scene"))}, err, {})) << err;
    fs::create_symlink(victim, pkg.string() + ".part");
    m.name = "renamed";
    ASSERT_TRUE(oenvRewriteManifest(pkg.string(), m, err)) << err;
    fs::create_symlink(victim, bundle.string() + ".part");
    ASSERT_TRUE(oenvBundleWrite(bundle.string(), {pkg.string()}, "b", err, {})) << err;
    EXPECT_EQ(readFile(victim), text("precious"));
    EXPECT_TRUE(fs::is_regular_file(pkg));
    EXPECT_FALSE(fs::exists(pkg.string() + ".part"));
    std::vector<std::string> written;
    ASSERT_TRUE(oenvBundleExtract(bundle.string(), (dir / "out").string(), written, err, "", {}))
        << err;
    EXPECT_EQ(readFile(written.at(0)), readFile(pkg));
    EXPECT_EQ(readFile(victim), text("precious"));
}

}  // namespace
