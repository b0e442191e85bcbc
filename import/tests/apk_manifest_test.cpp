/*
 * Checks how package and version are read from binary Android manifests, both from bare bytes and
 * from an APK's entry. axml::build turns a small document description into bytes, which the tests
 * then cut or patch at known offsets. Results land in a Read whose fields start as "untouched", so
 * a value that was not written can be told from one read as empty. The replaced operator new
 * records the largest single request during a watch, which shows that an oversized entry is
 * refused before memory is taken for it.
 */
#include "import/apk_manifest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "import/tests/axml_writer.h"
#include "testing/zip_fixture.h"
#include "testing/test_files.h"

// The largest single allocation made through operator new while `g_watch` is set: a hostile
// manifest size must be refused before anything is allocated for it.
namespace {
std::atomic<bool> g_watch{false};
std::atomic<size_t> g_largest{0};
}  // namespace

// The replacements pair malloc with free themselves.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
void* tracked(size_t n) noexcept {
    // The request is recorded before malloc runs, so a huge one counts even if malloc refuses it.
    if (g_watch.load(std::memory_order_relaxed)) {
        size_t seen = g_largest.load(std::memory_order_relaxed);
        while (n > seen && !g_largest.compare_exchange_weak(seen, n)) {
        }
    }
    // malloc(0) may return null, which the throwing forms would take for a failure, so at least
    // one byte is asked for.
    return std::malloc(n ? n : 1);
}
}  // namespace

// Every plain form is replaced, so that each pairs with its own release.
void* operator new(size_t n) {
    if (void* p = tracked(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n) {
    if (void* p = tracked(n)) return p;
    throw std::bad_alloc();
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    return tracked(n);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
    return tracked(n);
}
// tracked() returns malloc's own address with nothing in front of it, so plain free() is enough in
// each form below.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}

namespace {

using axml::Bytes;
using testing_support::TempDir;

struct Read {
    std::string package = "untouched";
    std::string version = "untouched";
};

// Passes exactly the vector's bytes, so an empty vector tests a size of 0.
Read readXml(const Bytes& b) {
    Read r;
    readManifestXml(b.data(), b.size(), r.package, r.version);
    return r;
}

Read readApk(const std::string& path) {
    Read r;
    readManifest(path, r.package, r.version);
    return r;
}

// Takes the bytes by value: the caller's good manifest stays whole for the next case.
Bytes withByte(Bytes b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
}

TEST(ApkManifest, ReadsPackageAndVersionFromBothStringForms) {
    // A UTF-8 pool stores lengths up to 127 in one byte and a UTF-16 pool those up to 32767 in one
    // unit. 300 and 40000 lie above these, so both need the longer form.
    const std::string longName(300, 'p');
    const std::string longVersion(40000, 'v');
    struct Case {
        const char* what;
        axml::Doc doc;
        std::string package, version;
    };
    axml::Doc laterWins = axml::manifest("a.b", "1");
    laterWins.strings.push_back("second");
    // The base document has strings 0 to 5, so "second" becomes string 6. String 1 is the
    // attribute name "package", which this element now carries twice.
    laterWins.elements[0].attrs.push_back({1, 6});
    axml::Doc typed = axml::manifest("a.b", "1");
    // With kNone as the raw string, the typed value decides. Index 3 with the string type gives
    // "a.b"; the integer 4 must read as empty although string 4 is "1".
    typed.elements[0].attrs = {{1, axml::kNone, axml::kTypeString, 3},
                               {2, axml::kNone, axml::kTypeInt, 4}};
    axml::Doc pastCount = axml::manifest("a.b", "1");
    // Valid indices end at the count minus one, so this is the first one outside the pool.
    pastCount.elements[0].attrs[2].raw = uint32_t(pastCount.strings.size());
    axml::Doc otherFirst = axml::manifest("a.b", "1");
    otherFirst.strings.push_back("manifestx");
    otherFirst.strings.push_back("other");
    // String 6 is "manifestx" and string 7 "other". The element must not match "manifest" by its
    // first letters, or "other" would be read for both fields.
    otherFirst.elements.insert(otherFirst.elements.begin(), {6, {{1, 7}, {2, 7}}});
    axml::Doc noChunks = axml::manifest("a.b", "1");
    noChunks.chunksBefore.clear();
    axml::Doc bare = axml::manifest("a.b", "1");
    // A manifest element without attributes in front of the real one: the reader stops at it, so
    // both fields stay untouched.
    bare.elements.insert(bare.elements.begin(), {0, {}});
    const Case cases[] = {
        {"UTF-8", axml::manifest("com.meta.home", "2.5.1"), "com.meta.home", "2.5.1"},
        {"UTF-16", axml::manifest("com.meta.home", "2.5.1", false), "com.meta.home", "2.5.1"},
        {"UTF-16, a letter outside ASCII", axml::manifest("com.m\xc3\xbc.home", "1", false),
         "com.m?.home", "1"},
        {"UTF-8 keeps the bytes", axml::manifest("com.m\xc3\xbc.home", "1"), "com.m\xc3\xbc.home",
         "1"},
        {"long UTF-8 lengths", axml::manifest(longName, "1"), longName, "1"},
        {"long UTF-16 lengths", axml::manifest("a.b", longVersion, false), "a.b", longVersion},
        {"a later attribute of the same name wins", laterWins, "second", "1"},
        {"typed values: a string, and a number reads as empty", typed, "a.b", ""},
        {"a string index equal to the count is empty", pastCount, "a.b", ""},
        {"another element first", otherFirst, "a.b", "1"},
        {"only the first manifest element counts", bare, "untouched", "untouched"},
        {"the element straight after the pool", noChunks, "a.b", "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // For the letter outside ASCII the two pools differ: UTF-16 gives "?", UTF-8 hands its two
        // bytes through.
        const Read r = readXml(axml::build(c.doc));
        EXPECT_EQ(r.package, c.package);
        EXPECT_EQ(r.version, c.version);
    }
}

TEST(ApkManifest, DamagedManifestsLeaveTheStringsAlone) {
    const Bytes good = axml::build(axml::manifest("com.meta.home", "1"));
    Bytes smallChunk = good;
    // The first chunk after the pool declares a size of 4.
    const size_t chunkAt = 8 + bytes::rd32(good.data() + 12);
    // A chunk header alone takes 8 bytes, so a step of 4 would land inside the header it came
    // from.
    bytes::wr32(smallChunk.data() + chunkAt + 4, 4);
    Bytes poolPastEnd = good;
    bytes::wr32(poolPastEnd.data() + 12, 0xFFFFFFF0u);
    struct Case {
        const char* what;
        Bytes data;
    };
    // 15 bytes end one short of the pool's size field, which fills bytes 12 to 15. Bytes 0 and 8
    // are the low bytes of the document type and the pool type.
    const Case cases[] = {
        {"15 bytes", Bytes(good.begin(), good.begin() + 15)},
        {"document type not 3", withByte(good, 0, 4)},
        {"pool type not 1", withByte(good, 8, 2)},
        {"plain text", testing_support::text("<manifest package=\"com.meta.home\"/>")},
        {"a chunk size below 8", smallChunk},
        {"a pool size past the end", poolPastEnd},
        {"empty", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Read r = readXml(c.data);
        EXPECT_EQ(r.package, "untouched");
        EXPECT_EQ(r.version, "untouched");
    }
}

// Truncations of a good manifest at every length: each read stays inside the data (the
// sanitizer build checks), a UTF-8 string cut short reads as empty, a UTF-16 one is cut.
TEST(ApkManifest, EveryTruncationStaysInside) {
    for (bool utf8 : {true, false}) {
        const Bytes good = axml::build(axml::manifest("com.meta.home", "12.34", utf8));
        for (size_t n = 0; n <= good.size(); ++n) {
            // A new vector of exactly `n` bytes, so a read past the cut leaves the allocation,
            // where a sanitizer can see it.
            const Bytes cut(good.begin(), good.begin() + long(n));
            const Read r = readXml(cut);
            // Shorter cuts have no fixed result here; they only have to return.
            if (n == good.size()) {
                EXPECT_EQ(r.package, "com.meta.home");
            }
        }
    }
    // A string whose bytes run past the end.
    axml::Doc d = axml::manifest("a.b", "1.0");
    Bytes b = axml::build(d);
    const uint32_t count = bytes::rd32(b.data() + 16);
    // The offset of the string data is stored at 28 and counts from the pool's start at 8.
    const uint32_t stringsAt = 8 + bytes::rd32(b.data() + 28);
    // The version's string moved to 3 bytes before the end: one character, 100 bytes.
    bytes::wr32(b.data() + 36 + 4 * 4, uint32_t(b.size() - stringsAt - 3));
    // The last three bytes now hold the character count 1, the byte count 100 and one byte of
    // text, 99 fewer than claimed.
    b[b.size() - 3] = 1;
    b[b.size() - 2] = 100;
    // Confirms that the count is at the offset used above, and with it the header layout that the
    // patch relies on.
    EXPECT_EQ(count, d.strings.size());
    EXPECT_EQ(readXml(b).version, "");
}

// Attributes past the data read every field as 0 (name and value string 0); an attribute
// size of 0 makes every attribute the first. Counts up to 65535 give what a full walk gives.
TEST(ApkManifest, AttributeCountsBeyondTheData) {
    axml::Doc d;
    // "package" is string 0 on purpose: an attribute read as zeros then has both the name and the
    // value "package", which shows in the result.
    d.strings = {"package", "manifest", "versionName", "a.b", "1"};
    d.elements = {{1, {{0, 3}, {2, 4}}}};
    const Bytes good = axml::build(d);
    // 36 + 2 * 20 = 76; the element is the last thing in the file, so attributes beyond the second
    // lie past the data.
    const size_t chunk = good.size() - 76;  // the element: 36 bytes and two attributes
    ASSERT_EQ(bytes::rd16(good.data() + chunk), 0x0102);
    struct Case {
        const char* what;
        uint16_t size, count;
        std::string package, version;
    };
    // With 65535 attributes the two real ones are read first, then the zero ones overwrite the
    // package but not the version. With size 0 the version attribute is never reached. With size
    // 65535 the second attribute already lies past the end and reads as package = "package".
    const Case cases[] = {
        {"as written", 20, 2, "a.b", "1"},
        {"65535 attributes", 20, 65535, "package", "1"},
        {"size 0", 0, 3, "a.b", "untouched"},
        {"size 0, many", 0, 65535, "a.b", "untouched"},
        {"size 65535", 65535, 2, "package", "untouched"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes b = good;
        // In the element chunk the attribute size is the 16-bit field at 26 and the count the one
        // at 28.
        bytes::wr16(b.data() + chunk + 26, c.size);
        bytes::wr16(b.data() + chunk + 28, c.count);
        const Read r = readXml(b);
        EXPECT_EQ(r.package, c.package);
        EXPECT_EQ(r.version, c.version);
    }
}

class ApkFiles : public ::testing::Test {
protected:
    TempDir tmp{"orvel-apk"};
    // The caller names the file, so a test that needs several APKs must vary the name.
    std::string apk(const std::string& file, const std::vector<ztest::Member>& members) {
        const auto path = tmp / file;
        ztest::writeZip(path, members);
        return path.string();
    }
};

TEST_F(ApkFiles, ReadsTheManifestOfAnApk) {
    const Bytes xml = axml::build(axml::manifest("com.meta.home", "3.0"));
    struct Case {
        const char* what;
        std::vector<ztest::Member> members;
        std::string package;
    };
    // The entry name matches in any case but has to be the whole path: the same file under res/ is
    // ignored. A text manifest is found but can't be parsed, so it leaves the strings alone too.
    const Case cases[] = {
        {"stored", {{"assets/scene.zip", {1, 2}}, {"AndroidManifest.xml", xml}}, "com.meta.home"},
        {"deflated", {{"AndroidManifest.xml", xml, zipio::Level::Default}}, "com.meta.home"},
        {"name in another case", {{"androidmanifest.XML", xml}}, "com.meta.home"},
        {"not at the root", {{"res/AndroidManifest.xml", xml}}, "untouched"},
        {"no manifest", {{"classes.dex", xml}}, "untouched"},
        {"a text manifest",
         {{"AndroidManifest.xml", testing_support::text("<manifest/>")}},
         "untouched"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Read r = readApk(apk("a" + std::to_string(n++) + ".apk", c.members));
        EXPECT_EQ(r.package, c.package);
        // No case reads only one of the two, so the expected version follows from the expected
        // package.
        EXPECT_EQ(r.version, c.package == "untouched" ? "untouched" : "3.0");
    }
    // Neither a file that isn't a zip nor a path without a file may change the strings.
    const auto model = tmp / "model.obj";
    testing_support::writeFile(model, "v 0 0 0\n");
    EXPECT_EQ(readApk(model.string()).package, "untouched");
    EXPECT_EQ(readApk((tmp / "missing.apk").string()).package, "untouched");
}

// A manifest entry whose directory claims 3 GiB is no manifest, and nothing is allocated for
// the claim; one above the 16 MiB cap that its bytes could hold is refused the same way.
TEST_F(ApkFiles, HugeManifestClaimsAllocateNothing) {
    const Bytes xml = axml::build(axml::manifest("com.meta.home", "3.0"));
    const std::string path = apk("huge.apk", {{"AndroidManifest.xml", xml}});
    Bytes zipBytes = testing_support::readFile(path);
    const size_t c = ztest::centralHeader(zipBytes, "AndroidManifest.xml");
    // centralHeader gives 0 when the entry isn't found, and the writes below would then damage the
    // wrong bytes.
    ASSERT_NE(c, 0u);
    // The central record holds the offset of the local header at 42. The uncompressed size is
    // raised in both headers, at 22 in the local one, so that they agree on 3 GiB (0xC0000000
    // bytes).
    const size_t local = ztest::rd32(zipBytes, c + 42);
    ztest::wr32(zipBytes, c + size_t(ztest::Field::Size), 0xC0000000u);
    ztest::wr32(zipBytes, local + 22, 0xC0000000u);
    testing_support::writeFile(path, zipBytes);

    // Cleared before the watch starts; building the archive above must not count.
    g_largest = 0;
    g_watch = true;
    const Read r = readApk(path);
    g_watch = false;
    EXPECT_EQ(r.package, "untouched");
    // 1 MiB leaves room for small buffers and names but not for a block sized by the claim.
    EXPECT_LT(g_largest.load(), size_t(1) << 20);

    // 17 MiB of zeros deflate to a few KiB: within deflate's ratio, above the cap.
    const std::string big =
        apk("big.apk", {{"AndroidManifest.xml", Bytes(17u << 20, 0), zipio::Level::Default}});
    zipio::Reader zip;
    std::string err;
    ASSERT_TRUE(zipio::openFile(zip, big, err)) << err;
    g_largest = 0;
    // Opening the archive and making its 17 MiB of input lie outside the watch, so only extract is
    // measured.
    g_watch = true;
    const Bytes got = extract(zip, 0, kManifestCap);
    g_watch = false;
    EXPECT_TRUE(got.empty());
    EXPECT_LT(g_largest.load(), size_t(1) << 20);
    // The same entry comes out whole under a cap of 18 MiB, so the refusal above is due to the cap
    // and not to the entry.
    EXPECT_EQ(extract(zip, 0, 18u << 20).size(), size_t(17) << 20);
    // The archive has the single index 0; the one below it and the one above it both give an empty
    // result.
    EXPECT_TRUE(extract(zip, -1, kManifestCap).empty());
    EXPECT_TRUE(extract(zip, 1, kManifestCap).empty());
}

}  // namespace
