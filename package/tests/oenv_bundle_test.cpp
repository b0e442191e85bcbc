/*
 * Builds packages and bundles in a scratch folder, runs the bundle writer, reader and extractor on
 * them, and checks results, error texts and leftover files exactly. Well-formed input goes through
 * oenvWrite and oenvBundleWrite, while odd archives are put together member by member or byte by
 * byte. The damage tests first write a good bundle, look up a name or a MARK text in its raw bytes
 * and change bytes relative to that spot, which works because packages are stored in the bundle
 * without compression. The memory test does its work in a child process, so that what earlier
 * tests used does not count.
 */
#include "package/oenv_bundle.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "package/oenv_writer.h"
#include "package/zip_io.h"

// Handed to posix_spawn, so the child of the memory test runs with this process's environment.
extern char** environ;

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

#if defined(__SANITIZE_ADDRESS__) || defined(ORVEL_SANITIZED)
// Read by the memory test, which skips itself in such builds: a sanitizer's own bookkeeping would
// count towards the peak.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A file that can't be opened reads as empty instead of failing, so a comparison with non-empty
// bytes is what shows that the file is there.
Bytes readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole file. The parent folder must exist already, and a failed write is not
// reported here.
void writeFile(const fs::path& p, const Bytes& b) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

Bytes bytesOf(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Lets a mismatch print as text instead of a list of numbers.
std::string textOf(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

// Package data that begins with a marker naming its seed, so a test can find it in a bundle.
Bytes payload(size_t n, uint32_t seed) {
    // `n` must be at least the length of the marker, since the copy at the end does not check for
    // room.
    Bytes b(n);
    // Unsigned arithmetic wraps by definition, so a seed gives the same bytes on every platform.
    uint32_t x = seed * 2654435761u + 7;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator repeat after a short
        // period.
        b[i] = uint8_t(x >> 24);
    }
    // The closing dash keeps seeds apart: "MARK-1-" is not found in data that begins with
    // "MARK-10-".
    const std::string mark = "MARK-" + std::to_string(seed) + "-";
    std::copy(mark.begin(), mark.end(), b.begin());
    return b;
}

// Returns the first match at or after `from`, or npos. `from` must not be larger than the size of
// `hay`.
size_t findBytes(const Bytes& hay, const std::string& needle, size_t from = 0) {
    auto it = std::search(hay.begin() + std::ptrdiff_t(from), hay.end(), needle.begin(), needle.end());
    return it == hay.end() ? std::string::npos : size_t(it - hay.begin());
}

// Members are stored unless a test asks for deflate, so a bundle.json given without a level is
// stored too.
struct ZipMember {
    std::string name;
    Bytes data;
    zipio::Level level = zipio::Level::Store;
};

// Members are written in the order given, which is also their entry index. The ASSERT macros need
// a void function and leave only this helper, so after a failure the calling test still runs on.
void writeZip(const fs::path& p, const std::vector<ZipMember>& members) {
    std::string err;
    zipio::Writer w;
    ASSERT_TRUE(zipio::create(w, p.string(), err)) << err;
    for (const ZipMember& m : members)
        ASSERT_TRUE(zipio::addMemory(w, m.name, m.data.data(), m.data.size(), m.level, err)) << err;
    ASSERT_TRUE(zipio::finish(w, err)) << err;
}

// Little-endian field writers for the hand-made archive of the memory test.
void put16(Bytes& b, uint32_t v) {
    // Only the low 16 bits are kept; anything above them is dropped without notice.
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
// The low half goes first, so 0x04034b50 becomes the bytes 50 4B 03 04, the "PK" signature of a
// local header.
void put32(Bytes& b, uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

// Gives each test a folder of its own, named after the test, so tests run in parallel do not share
// files. The helpers take paths relative to it.
class OenvBundle : public ::testing::Test {
protected:
    fs::path dir;
    void SetUp() override {
        dir = fs::path(ORVEL_TEST_BINARY_DIR) /
              ("oenv_bundle_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // A run that crashed never reached TearDown, and its files would upset the checks for
        // leftovers.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string at(const std::string& name) const { return (dir / name).string(); }

    // A package named `name` (empty allowed) holding a stored data member and, when
    // `thumb` is not empty, a thumbnail. Returns its bytes.
    Bytes makePackage(const std::string& relPath, const std::string& name, uint32_t seed,
                      const Bytes& thumb = {}) {
        const fs::path p = dir / relPath;
        fs::create_directories(p.parent_path());
        OenvManifest m;
        // Left empty, this makes the bundle writer fall back to the stem of the package's file
        // name.
        m.name = name;
        m.models = {"models/m/data.bin"};
        std::vector<OenvMember> members(1);
        members[0].name = "models/m/data.bin";
        // The size follows the seed: seed 1 gives 20100 bytes and seed 2 gives 20200. Packages of
        // different seeds therefore differ in length as well as in content.
        members[0].data = payload(20000 + seed * 100, seed);
        // Stored here and stored again in the bundle, the marker stays readable in the bundle's
        // raw bytes.
        members[0].store = 1;
        if (!thumb.empty()) {
            m.thumbnail = "thumb.png";
            OenvMember t;
            t.name = "thumb.png";
            t.data = thumb;
            t.store = 1;
            members.push_back(std::move(t));
        }
        std::string err;
        // EXPECT and not ASSERT, because a function that returns a value can't be left by ASSERT.
        EXPECT_TRUE(oenvWrite(p.string(), m, members, err, {})) << err;
        return readFile(p);
    }

    // Lists one level, folders included, and throws when `d` does not exist. Comparing the whole
    // set also catches a forgotten ".part" file.
    std::set<std::string> filesIn(const fs::path& d) const {
        std::set<std::string> s;
        for (const auto& e : fs::directory_iterator(d)) s.insert(e.path().filename().string());
        return s;
    }
};

TEST_F(OenvBundle, ManifestTextIsExact) {
    OenvBundleManifest m;
    m.name = "Trip \"2\"\t";
    m.environments = {{"environments/Lake.oenv", "Lake", 4096}, {"environments/Lake 2.oenv", "Caf\xC3\xA9", 0}};
    EXPECT_EQ(oenv_bundle_detail::manifestJson(m),
              "{\n"
              "  \"format\": \"obundle\",\n"
              "  \"version\": 1,\n"
              "  \"name\": \"Trip \\\"2\\\"\\u0009\",\n"
              "  \"environments\": [\n"
              "    { \"file\": \"environments/Lake.oenv\", \"name\": \"Lake\", \"size\": 4096 },\n"
              "    { \"file\": \"environments/Lake 2.oenv\", \"name\": \"Caf\xC3\xA9\", \"size\": 0 }\n"
              "  ]\n"
              "}\n");
    // With no environments the brackets stay on lines of their own and no blank line appears
    // between them.
    EXPECT_EQ(oenv_bundle_detail::manifestJson(OenvBundleManifest()),
              "{\n  \"format\": \"obundle\",\n  \"version\": 1,\n  \"name\": \"\",\n  \"environments\": [\n  ]\n}\n");
}

TEST_F(OenvBundle, FreeNameTakesTheFirstFreeCandidate) {
    // Numbering begins at 2, and the plain name is tried first even when a numbered one is taken.
    // With Lake, Lake 2 and Lake 3 taken, the fourth candidate "Lake 4.oenv" wins.
    struct Case {
        std::set<std::string> taken;
        std::string want;
    } cases[] = {
        {{}, "Lake.oenv"},
        {{"Lake.oenv"}, "Lake 2.oenv"},
        {{"Lake.oenv", "Lake 2.oenv", "Lake 3.oenv"}, "Lake 4.oenv"},
        {{"Lake 2.oenv"}, "Lake.oenv"},
    };
    // The callback is asked about the complete file name, extension included.
    for (const Case& c : cases)
        EXPECT_EQ(oenv_bundle_detail::freeName("Lake", [&](const std::string& n) { return c.taken.count(n) != 0; }),
                  c.want);
}

TEST_F(OenvBundle, Zip64IsChosenBySizeRule) {
    const uint64_t n = 300;
    // The largest second argument that still fits the plain form: n + edge + 1048576 is exactly
    // 0xFFFFFFFE. One more reaches 0xFFFFFFFF, the value zip's 32-bit fields reserve to mean that
    // the real one is in a zip64 record.
    const uint64_t edge = 0xFFFFFFFEull - 1048576 - n;
    EXPECT_FALSE(oenv_bundle_detail::needsZip64(n, edge));
    EXPECT_TRUE(oenv_bundle_detail::needsZip64(n, edge + 1));
    EXPECT_FALSE(oenv_bundle_detail::needsZip64(0, 0));
    // Added up in 64 bits, ~0 + 300 + 1048576 would wrap to 1048875 and look small, so the rule
    // has to hold without relying on that sum.
    EXPECT_TRUE(oenv_bundle_detail::needsZip64(n, ~0ull));   // no wrap-around
    EXPECT_TRUE(oenv_bundle_detail::needsZip64(~0ull, 1));
}

TEST_F(OenvBundle, LoadKeepsUsableEntriesAndReadsSizes) {
    // Spaces before the object and text after it are tolerated. Of the twelve list items five are
    // kept; those with a parent step, an absolute path, a colon, a mixed-case extension, no stem,
    // a number as file, or no object at all are dropped without failing the load.
    const std::string json =
        "  \n{\"format\": \"obundle\", \"name\": \"Set\", \"environments\": ["
        "{\"file\": \"environments/a.oenv\", \"name\": \"A\", \"size\": 12.9},"
        "{\"file\": \"environments/b.OENV\", \"name\": 5, \"size\": -5},"
        "{\"file\": \"environments/c.oenv\", \"size\": \"4096\"},"
        "{\"file\": \"environments/d.oenv\", \"size\": \"18446744073709551615\"},"
        "{\"file\": \"environments/e.oenv\", \"size\": true},"
        "{\"file\": \"../x.oenv\"}, {\"file\": \"/abs.oenv\"}, {\"file\": \"a:b.oenv\"},"
        "{\"file\": \"x.Oenv\"}, {\"file\": \".oenv\"}, {\"file\": 7}, 3"
        "]} trailing text";
    // The archive holds none of the environments its manifest lists: load looks at the list and
    // does not ask for the members.
    writeZip(dir / "b.obundle", {{"bundle.json", bytesOf(json), zipio::Level::Default}});
    oenv_bundle_detail::OpenBundle b;
    std::string err;
    ASSERT_TRUE(b.load(at("b.obundle"), err)) << err;
    EXPECT_EQ(b.manifest.name, "Set");
    // A fraction is cut (12.9 gives 12) and a number written as a string is read. A negative size,
    // one of 18446744073709551615 and a boolean all become 0, and a name that is no string becomes
    // empty.
    struct Want {
        std::string file, name;
        uint64_t size;
    } want[] = {{"environments/a.oenv", "A", 12}, {"environments/b.OENV", "", 0}, {"environments/c.oenv", "", 4096},
                {"environments/d.oenv", "", 0},   {"environments/e.oenv", "", 0}};
    // Must stop the test on a mismatch, because the loop below indexes the list up to this count.
    ASSERT_EQ(b.manifest.environments.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        EXPECT_EQ(b.manifest.environments[i].file, want[i].file);
        EXPECT_EQ(b.manifest.environments[i].name, want[i].name);
        EXPECT_EQ(b.manifest.environments[i].size, want[i].size) << want[i].file;
    }
}

TEST_F(OenvBundle, LoadRefusesWhatIsNoBundle) {
    const std::string refused = "not a Orvel environment bundle (.obundle): ";
    const std::string one = "[{\"file\": \"environments/a.oenv\"}]";
    // Each case has a single fault, and all of them end in the same message. A list whose entries
    // are all dropped counts as no bundle, just like an empty one.
    struct Case {
        const char* what;
        std::string json;  // empty: no bundle.json member
    } cases[] = {
        {"oenv format", "{\"format\": \"oenv\", \"environments\": " + one + "}"},
        {"upper-case format", "{\"format\": \"OBUNDLE\", \"environments\": " + one + "}"},
        {"environments object", "{\"format\": \"obundle\", \"environments\": {\"file\": \"environments/a.oenv\"}}"},
        {"empty list", "{\"format\": \"obundle\", \"environments\": []}"},
        {"only unusable entries",
         "{\"format\": \"obundle\", \"environments\": [{\"file\": \"../x.oenv\"}, {\"file\": \"x.Oenv\"}]}"},
        {"root array", "[{\"format\": \"obundle\"}]"},
        {"bad json", "{\"format\": \"obundle\", \"environments\": [tru]}"},
        {"no member", ""},
    };
    for (const Case& c : cases) {
        // The extra member makes the archive a readable zip even in the case without bundle.json,
        // so the refusal comes from the missing manifest and not from opening the file.
        std::vector<ZipMember> members = {{"other.txt", bytesOf("x")}};
        if (!c.json.empty()) members.push_back({"bundle.json", bytesOf(c.json), zipio::Level::Default});
        writeZip(dir / "b.obundle", members);
        oenv_bundle_detail::OpenBundle b;
        std::string err;
        EXPECT_FALSE(b.load(at("b.obundle"), err)) << c.what;
        EXPECT_EQ(err, refused + at("b.obundle")) << c.what;
    }
    // bundle.json is capped at 1 MiB.
    std::string big = "{\"format\": \"obundle\", \"environments\": " + one + "}";
    // One byte over the cap. Padding with spaces keeps the JSON valid, so the size alone refuses
    // it. The member is deflated to far less than 1 MiB, which shows that the cap counts unpacked
    // bytes.
    big.resize(1048577, ' ');
    writeZip(dir / "b.obundle", {{"bundle.json", bytesOf(big), zipio::Level::Default}});
    oenv_bundle_detail::OpenBundle b;
    std::string err;
    EXPECT_FALSE(b.load(at("b.obundle"), err));
    EXPECT_EQ(err, refused + at("b.obundle"));

    // What can't be opened as a zip gets a message of its own, apart from a zip that is no bundle.
    writeFile(dir / "junk.obundle", bytesOf("not a zip at all"));
    EXPECT_FALSE(b.load(at("junk.obundle"), err));
    EXPECT_EQ(err, "can't open " + at("junk.obundle"));
}

TEST_F(OenvBundle, WriteGivesUniqueMembersAndCopiesPackagesUnchanged) {
    // The inputs cover the ways names can collide: the same stem in two folders, a stem differing
    // only in case, and a stem that looks like a numbered name. The second package has no name of
    // its own.
    const Bytes thumb = bytesOf("\x89PNG fake picture");
    const Bytes p1 = makePackage("a/Lake.oenv", "Blue Lake", 1, thumb);
    const Bytes p2 = makePackage("b/Lake.oenv", "", 2);
    const Bytes p3 = makePackage("c/LAKE.OENV", "Third", 3);
    const Bytes p4 = makePackage("d/lake 2.oenv", "Fourth", 4);
    const std::vector<std::string> inputs = {at("a/Lake.oenv"), at("b/Lake.oenv"), at("c/LAKE.OENV"),
                                             at("d/lake 2.oenv")};
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    std::string err;
    ASSERT_TRUE(oenvBundleWrite(at("Trip.obundle"), inputs, "",
                                err, [&](uint64_t d, uint64_t t) { calls.push_back({d, t}); }))
        << err;
    EXPECT_FALSE(fs::exists(at("Trip.obundle.part")));

    const uint64_t total = p1.size() + p2.size() + p3.size() + p4.size();
    ASSERT_FALSE(calls.empty());
    // Progress counts the bytes of the packages alone, not the manifest or the zip headers, and
    // the last call reports the exact total.
    EXPECT_EQ(calls.back(), std::make_pair(total, total));
    for (size_t i = 1; i < calls.size(); ++i) EXPECT_LE(calls[i - 1].first, calls[i].first);

    // Lake, then Lake 2 for the same stem; LAKE collides case-blindly with both; "lake 2"
    // collides with the second one's chosen name.
    OenvBundleManifest want;
    // No bundle name was given, so the stem of "Trip.obundle" is used.
    want.name = "Trip";
    // The third input was "LAKE.OENV": its stem keeps its case while the extension is written in
    // lower case. "LAKE" and "LAKE 2" are taken, which leaves "LAKE 3"; "lake 2" is taken by "Lake
    // 2", so the fourth becomes "lake 2 2".
    want.environments = {{"environments/Lake.oenv", "Blue Lake", p1.size()},
                         {"environments/Lake 2.oenv", "Lake", p2.size()},
                         {"environments/LAKE 3.oenv", "Third", p3.size()},
                         {"environments/lake 2 2.oenv", "Fourth", p4.size()}};
    zipio::Reader r;
    ASSERT_TRUE(zipio::openFile(r, at("Trip.obundle"), err)) << err;
    // The manifest comes first and the packages follow in input order, so package i is entry i +
    // 1.
    ASSERT_EQ(zipio::entryCount(r), 5u);
    zipio::Entry e;
    ASSERT_TRUE(zipio::entryAt(r, 0, e));
    EXPECT_EQ(e.name, "bundle.json");
    EXPECT_EQ(e.method, zipio::kDeflated);
    Bytes text;
    ASSERT_TRUE(zipio::readToMemory(r, 0, text, 1 << 20, err)) << err;
    EXPECT_EQ(textOf(text), oenv_bundle_detail::manifestJson(want));
    const Bytes* packages[] = {&p1, &p2, &p3, &p4};
    for (size_t i = 0; i < 4; ++i) {
        ASSERT_TRUE(zipio::entryAt(r, i + 1, e));
        EXPECT_EQ(e.name, want.environments[i].file);
        // Packages have to be stored: oenvBundleReadEnvironment reads them where they lie and
        // refuses a deflated one.
        EXPECT_EQ(e.method, zipio::kStored);
        Bytes got;
        ASSERT_TRUE(zipio::readToMemory(r, i + 1, got, 1 << 24, err)) << err;
        EXPECT_TRUE(got == *packages[i]) << e.name;
    }

    // An explicit name wins over the output's stem.
    ASSERT_TRUE(oenvBundleWrite(at("x.obundle"), {at("a/Lake.oenv")}, "Weekend", err, {})) << err;
    oenv_bundle_detail::OpenBundle b;
    ASSERT_TRUE(b.load(at("x.obundle"), err)) << err;
    EXPECT_EQ(b.manifest.name, "Weekend");
}

TEST_F(OenvBundle, WriteRefusesBadInputsBeforeWritingAnything) {
    makePackage("ok.oenv", "Ok", 1);
    makePackage("upper.OENV", "Upper", 2);
    // A valid package under a mixed-case extension, so that the name is the one thing to refuse.
    // The same holds for notes.txt.
    fs::copy_file(at("ok.oenv"), at("lake.Oenv"));
    fs::copy_file(at("ok.oenv"), at("notes.txt"));
    writeFile(dir / "junk.oenv", bytesOf("no zip"));
    writeZip(dir / "nomanifest.oenv", {{"a.txt", bytesOf("a")}});
    // Where a bad input follows a good one, the good one must not have been written by then:
    // neither the bundle nor its ".part" file may exist afterwards.
    struct Case {
        std::vector<std::string> inputs;
        std::string error;
    } cases[] = {
        {{}, "no environments to bundle"},
        {{at("ok.oenv"), at("lake.Oenv")}, "not a Orvel environment (.oenv): " + at("lake.Oenv")},
        {{at("notes.txt")}, "not a Orvel environment (.oenv): " + at("notes.txt")},
        {{".oenv"}, "not a Orvel environment (.oenv): .oenv"},
        {{at("ok.oenv"), at("missing.oenv")}, "can't read the environment " + at("missing.oenv")},
        {{at("junk.oenv")}, "can't read the environment " + at("junk.oenv")},
        {{at("nomanifest.oenv")}, "can't read the environment " + at("nomanifest.oenv")},
    };
    for (const Case& c : cases) {
        std::string err;
        EXPECT_FALSE(oenvBundleWrite(at("out.obundle"), c.inputs, "", err, {}));
        EXPECT_EQ(err, c.error);
        EXPECT_FALSE(fs::exists(at("out.obundle")));
        EXPECT_FALSE(fs::exists(at("out.obundle.part")));
    }
    std::string err;
    // ".OENV" in capitals is accepted, while the mixed "lake.Oenv" above is not.
    EXPECT_TRUE(oenvBundleWrite(at("out.obundle"), {at("upper.OENV")}, "", err, {})) << err;
}

TEST_F(OenvBundle, WriteReplacesTheOldBundleOnlyByRename) {
    makePackage("a.oenv", "A", 1);
    makePackage("b.oenv", "B", 2);
    std::string err;
    ASSERT_TRUE(oenvBundleWrite(at("s.obundle"), {at("a.oenv")}, "", err, {})) << err;
    // The second write goes to the same path, and the two entries read back below show that the
    // old bundle was replaced and not added to.
    ASSERT_TRUE(oenvBundleWrite(at("s.obundle"), {at("a.oenv"), at("b.oenv")}, "", err, {})) << err;
    oenv_bundle_detail::OpenBundle b;
    ASSERT_TRUE(b.load(at("s.obundle"), err)) << err;
    EXPECT_EQ(b.manifest.environments.size(), 2u);

    // Something the rename cannot replace (an empty folder) is never removed to make room:
    // it stays, and no working file is left behind.
    fs::create_directories(dir / "busy.obundle");
    EXPECT_FALSE(oenvBundleWrite(at("busy.obundle"), {at("a.oenv")}, "", err, {}));
    // Renaming a file onto a folder fails with EISDIR, and the system's text for it must reach the
    // message.
    EXPECT_EQ(err, "couldn't replace " + at("busy.obundle") + ": " + std::strerror(EISDIR));
    EXPECT_TRUE(fs::is_directory(dir / "busy.obundle"));
    EXPECT_FALSE(fs::exists(at("busy.obundle.part")));

    // A folder that can't be written into.
    EXPECT_FALSE(oenvBundleWrite(at("nodir/s.obundle"), {at("a.oenv")}, "", err, {}));
    EXPECT_EQ(err, "can't write " + at("nodir/s.obundle") + ": No such file or directory");
}

TEST_F(OenvBundle, ReadEnvironmentInPlace) {
    const Bytes thumb = bytesOf("\x89PNG picture bytes");
    makePackage("Lake.oenv", "Blue Lake", 1, thumb);
    makePackage("Bare.oenv", "Bare", 2);
    std::string err;
    ASSERT_TRUE(oenvBundleWrite(at("s.obundle"), {at("Lake.oenv"), at("Bare.oenv")}, "", err, {})) << err;

    OenvManifest m;
    // Starts out filled, so the picture must be replaced and not appended to.
    Bytes pic = bytesOf("old");
    ASSERT_TRUE(oenvBundleReadEnvironment(at("s.obundle"), "environments/Lake.oenv", m, &pic, &err)) << err;
    EXPECT_EQ(m.name, "Blue Lake");
    ASSERT_EQ(m.models.size(), 1u);
    EXPECT_EQ(m.models[0], "models/m/data.bin");
    EXPECT_EQ(m.thumbnail, "thumb.png");
    EXPECT_TRUE(pic == thumb);

    // `pic` still holds Lake's picture here. A package without a thumbnail must clear it, or the
    // caller would show the wrong one. The error pointer may be null, and so may the picture
    // pointer in the call after it.
    ASSERT_TRUE(oenvBundleReadEnvironment(at("s.obundle"), "environments/Bare.oenv", m, &pic, nullptr));
    EXPECT_EQ(m.name, "Bare");
    EXPECT_TRUE(pic.empty());
    ASSERT_TRUE(oenvBundleReadEnvironment(at("s.obundle"), "environments/Bare.oenv", m, nullptr, &err)) << err;

    // Entries are matched exactly.
    EXPECT_FALSE(oenvBundleReadEnvironment(at("s.obundle"), "environments/lake.oenv", m, &pic, &err));
    EXPECT_EQ(err, "the bundle lists no environments/lake.oenv");
    EXPECT_FALSE(oenvBundleReadEnvironment(at("none.obundle"), "environments/Lake.oenv", m, &pic, &err));
    EXPECT_EQ(err, "can't open " + at("none.obundle"));
}

TEST_F(OenvBundle, ReadEnvironmentRefusesMembersItCannotReadInPlace) {
    const Bytes pkg = makePackage("Lake.oenv", "Lake", 1);
    // Written by hand because the bundle writer stores its packages under the names it lists, so
    // it would make none of these mismatches. Gone.oenv is listed but has no member.
    const std::string json =
        "{\"format\": \"obundle\", \"environments\": ["
        "{\"file\": \"environments/Deflated.oenv\"}, {\"file\": \"environments/Gone.oenv\"},"
        "{\"file\": \"environments/Text.oenv\"}, {\"file\": \"environments/Empty.oenv\"},"
        "{\"file\": \"environments/CASE.oenv\"}]}";
    // The last member differs from its listed name in case only. The name asked for must match the
    // list exactly, but the member behind it is then found in any case.
    writeZip(dir / "h.obundle", {{"bundle.json", bytesOf(json), zipio::Level::Default},
                                 {"environments/Deflated.oenv", pkg, zipio::Level::Default},
                                 {"environments/Text.oenv", bytesOf("just some text, no archive")},
                                 {"environments/Empty.oenv", Bytes{}},
                                 {"environments/case.OENV", pkg}});
    struct Case {
        std::string file, error;
    } cases[] = {
        {"environments/Deflated.oenv", "environments/Deflated.oenv isn't stored as-is in the bundle"},
        {"environments/Gone.oenv", "the bundle has no environments/Gone.oenv"},
        {"environments/Text.oenv", "environments/Text.oenv in the bundle isn't a Orvel environment"},
        {"environments/Empty.oenv", "environments/Empty.oenv in the bundle isn't a Orvel environment"},
        {"environments/CASE.oenv", ""},  // members are found case-blindly
    };
    for (const Case& c : cases) {
        OenvManifest m;
        std::string err;
        // An empty expected error stands for success, so one comparison covers both outcomes.
        EXPECT_EQ(oenvBundleReadEnvironment(at("h.obundle"), c.file, m, nullptr, &err), c.error.empty()) << c.file;
        EXPECT_EQ(err, c.error);
    }

    // A stored zip without a manifest is no environment either.
    writeZip(dir / "inner.zip", {{"a.txt", bytesOf("a")}});
    // The outer bundle is fine and the inner zip opens; only its missing oenv.json makes the
    // member no environment.
    writeZip(dir / "n.obundle", {{"bundle.json", bytesOf("{\"format\": \"obundle\", \"environments\": "
                                                         "[{\"file\": \"environments/N.oenv\"}]}")},
                                 {"environments/N.oenv", readFile(dir / "inner.zip")}});
    OenvManifest m;
    std::string err;
    EXPECT_FALSE(oenvBundleReadEnvironment(at("n.obundle"), "environments/N.oenv", m, nullptr, &err));
    EXPECT_EQ(err, "environments/N.oenv in the bundle isn't a Orvel environment");
}

TEST_F(OenvBundle, UnreachableMemberIsADamagedBundle) {
    makePackage("Lake.oenv", "Lake", 1);
    std::string err;
    ASSERT_TRUE(oenvBundleWrite(at("s.obundle"), {at("Lake.oenv")}, "", err, {})) << err;
    Bytes b = readFile(dir / "s.obundle");
    const size_t name = findBytes(b, "environments/Lake.oenv");  // the local header's copy comes first
    ASSERT_NE(name, std::string::npos);
    // Without this check `name - 30` could wrap around and index far outside the buffer.
    ASSERT_GE(name, 30u);
    // A local header is 30 bytes long and the name follows it directly, so the "P" of its
    // signature must stand 30 bytes before the name.
    ASSERT_EQ(b[name - 30], 'P');
    // The local header's extra-field length sends the member's bytes past the end of the file.
    b[name - 2] = 0xFF;
    b[name - 1] = 0xFF;
    writeFile(dir / "s.obundle", b);
    OenvManifest m;
    EXPECT_FALSE(oenvBundleReadEnvironment(at("s.obundle"), "environments/Lake.oenv", m, nullptr, &err));
    EXPECT_EQ(err, "damaged bundle: " + at("s.obundle") + " (entry 1 ('environments/Lake.oenv') lies outside the archive)");
}

TEST_F(OenvBundle, ExtractRestoresPackagesAndNeverOverwrites) {
    const Bytes lake = makePackage("in/Lake.oenv", "Lake", 1);
    const Bytes hill = makePackage("in/Hill.oenv", "Hill", 2);
    std::string err;
    ASSERT_TRUE(oenvBundleWrite(at("s.obundle"), {at("in/Lake.oenv"), at("in/Hill.oenv")}, "", err, {})) << err;
    const uint64_t total = lake.size() + hill.size();

    // First run into a folder that does not exist yet.
    const fs::path out = dir / "out" / "envs";
    // The old content must be gone afterwards: `written` is set by each call, not added to.
    std::vector<std::string> written = {"stale"};
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    const OenvBundleProgress progress = [&](uint64_t d, uint64_t t) { calls.push_back({d, t}); };
    ASSERT_TRUE(oenvBundleExtract(at("s.obundle"), out.string(), written, err, "", progress)) << err;
    // The paths come back in the order of the bundle's list.
    ASSERT_EQ(written, (std::vector<std::string>{(out / "Lake.oenv").string(), (out / "Hill.oenv").string()}));
    EXPECT_TRUE(readFile(out / "Lake.oenv") == lake);
    EXPECT_TRUE(readFile(out / "Hill.oenv") == hill);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), std::make_pair(total, total));
    EXPECT_EQ(filesIn(out), (std::set<std::string>{"Lake.oenv", "Hill.oenv"}));

    // Second run: both files are adopted, nothing is written, progress jumps per package.
    struct stat before {};
    ASSERT_EQ(::stat((out / "Lake.oenv").c_str(), &before), 0);
    // Set an hour back, so that a rewrite shows in the time stamp even where the file system keeps
    // coarse times.
    fs::last_write_time(out / "Lake.oenv", fs::file_time_type::clock::now() - std::chrono::hours(1));
    const auto stamp = fs::last_write_time(out / "Lake.oenv");
    calls.clear();
    ASSERT_TRUE(oenvBundleExtract(at("s.obundle"), out.string(), written, err, "", progress)) << err;
    EXPECT_EQ(written, (std::vector<std::string>{(out / "Lake.oenv").string(), (out / "Hill.oenv").string()}));
    // Exactly one call for each adopted package, against the same total as a real extraction.
    EXPECT_EQ(calls, (std::vector<std::pair<uint64_t, uint64_t>>{{lake.size(), total}, {total, total}}));
    struct stat after {};
    ASSERT_EQ(::stat((out / "Lake.oenv").c_str(), &after), 0);
    // The same inode number means that no new file was renamed over the old one.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(fs::last_write_time(out / "Lake.oenv"), stamp);
    EXPECT_EQ(filesIn(out), (std::set<std::string>{"Lake.oenv", "Hill.oenv"}));

    // A different file of the same name and size stays; the package goes to "Lake 2.oenv".
    // The identical copy further down the candidates is still found and adopted.
    Bytes other = lake;
    // One changed byte in the middle leaves name and size equal, so only a comparison of the
    // contents can tell the two files apart.
    other[other.size() / 2] ^= 0x55;
    writeFile(out / "Lake.oenv", other);
    ASSERT_TRUE(oenvBundleExtract(at("s.obundle"), out.string(), written, err, "environments/Lake.oenv", {}))
        << err;
    EXPECT_EQ(written, std::vector<std::string>{(out / "Lake 2.oenv").string()});
    EXPECT_TRUE(readFile(out / "Lake.oenv") == other);
    EXPECT_TRUE(readFile(out / "Lake 2.oenv") == lake);
    // Run again, "Lake.oenv" still differs, but "Lake 2.oenv" now matches and is adopted. Without
    // that check each run would add another numbered copy.
    ASSERT_TRUE(oenvBundleExtract(at("s.obundle"), out.string(), written, err, "environments/Lake.oenv", {}))
        << err;
    EXPECT_EQ(written, std::vector<std::string>{(out / "Lake 2.oenv").string()});
    EXPECT_EQ(filesIn(out), (std::set<std::string>{"Lake.oenv", "Lake 2.oenv", "Hill.oenv"}));

    // A folder in the way is skipped too.
    const fs::path out2 = dir / "out2";
    // The folder has the very name the package wants; it can be neither adopted nor replaced, so
    // the next number is used.
    fs::create_directories(out2 / "Hill.oenv");
    ASSERT_TRUE(oenvBundleExtract(at("s.obundle"), out2.string(), written, err, "environments/Hill.oenv", {}))
        << err;
    EXPECT_EQ(written, std::vector<std::string>{(out2 / "Hill 2.oenv").string()});

    EXPECT_FALSE(oenvBundleExtract(at("s.obundle"), out.string(), written, err, "environments/hill.oenv", {}));
    EXPECT_EQ(err, "the bundle lists no environments/hill.oenv");
    // A failed call leaves an empty list, not the paths of the call before.
    EXPECT_TRUE(written.empty());
}

TEST_F(OenvBundle, ExtractRefusesNamesAndDamage) {
    const Bytes pkg = makePackage("Lake.oenv", "Lake", 1);
    // All three file names start with a dot once the folder is taken off. They pass load, since
    // the error is not the one for a bundle without usable entries, and are refused when a file
    // name is needed.
    struct Case {
        std::string file;  // listed and stored under this name
        std::string error;
    } cases[] = {
        {"environments/.oenv", "the bundle names an environment \"environments/.oenv\""},
        {"environments/.hidden.oenv", "the bundle names an environment \"environments/.hidden.oenv\""},
        {"environments/...oenv", "the bundle names an environment \"environments/...oenv\""},
    };
    for (const Case& c : cases) {
        writeZip(dir / "b.obundle",
                 {{"bundle.json", bytesOf("{\"format\": \"obundle\", \"environments\": [{\"file\": \"" + c.file + "\"}]}")},
                  {c.file, pkg}});
        std::vector<std::string> written;
        std::string err;
        EXPECT_FALSE(oenvBundleExtract(at("b.obundle"), at("out"), written, err, "", {}));
        EXPECT_EQ(err, c.error);
        // Either outcome will do: the output folder may or may not have been made before the
        // refusal, but nothing may lie in it.
        EXPECT_TRUE(!fs::exists(dir / "out") || fs::is_empty(dir / "out"));
    }

    // One flipped byte inside the stored package.
    std::string err;
    ASSERT_TRUE(oenvBundleWrite(at("s.obundle"), {at("Lake.oenv")}, "", err, {})) << err;
    Bytes b = readFile(dir / "s.obundle");
    const size_t mark = findBytes(b, "MARK-1-");
    ASSERT_NE(mark, std::string::npos);
    // Lies well inside the 20100 bytes of payload, so headers, names and sizes stay valid and only
    // the CRC-32 can show the damage.
    b[mark + 500] ^= 0x01;
    writeFile(dir / "s.obundle", b);
    std::vector<std::string> written;
    EXPECT_FALSE(oenvBundleExtract(at("s.obundle"), at("out"), written, err, "", {}));
    EXPECT_EQ(err, "couldn't unpack environments/Lake.oenv from " + at("s.obundle") + " (damaged, or the disk is full)");
    // The folder itself was created, but the partly written file must be gone.
    EXPECT_TRUE(fs::is_empty(dir / "out"));
    // An intact copy of the package already there is not adopted for the damaged member.
    fs::copy_file(at("Lake.oenv"), dir / "out" / "Lake.oenv");
    EXPECT_FALSE(oenvBundleExtract(at("s.obundle"), at("out"), written, err, "", {}));
    // The intact file is kept, and no "Lake 2.oenv" was written beside it from the damaged data.
    EXPECT_EQ(filesIn(dir / "out"), std::set<std::string>{"Lake.oenv"});
}

// Reads a little-endian u16 of the bundle at `at`.
uint32_t le16(const Bytes& b, size_t at) {
    // Both `at` and `at + 1` must lie inside the bundle. The bytes are widened before the shift,
    // so the result is never negative.
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8;
}

// A package larger than the pieces it is unpacked in comes out whole, and a byte flipped in
// its last piece still fails the CRC-32 check with no ".part" file left.
TEST_F(OenvBundle, LargePackageUnpacksWholeAndADamagedTailFails) {
    OenvManifest m;
    m.name = "Big";
    m.models = {"models/m/data.bin"};
    std::vector<OenvMember> members(1);
    members[0].name = "models/m/data.bin";
    // Kept small enough for the tests that follow in this process: a child process spawned
    // from it starts from its peak resident memory.
    const size_t dataSize = 5 * 1048576 + 777;
    members[0].data = payload(dataSize, 9);
    members[0].store = 1;
    std::string err;
    ASSERT_TRUE(oenvWrite(at("Big.oenv"), m, members, err, {})) << err;
    // Frees the 5 MiB of data, which is no longer needed once the package is on disk.
    members.clear();
    ASSERT_TRUE(oenvBundleWrite(at("s.obundle"), {at("Big.oenv")}, "", err, {})) << err;
    std::vector<std::string> written;
    ASSERT_TRUE(oenvBundleExtract(at("s.obundle"), at("out"), written, err, "", {})) << err;
    EXPECT_TRUE(readFile(dir / "out" / "Big.oenv") == readFile(dir / "Big.oenv"));

    Bytes b = readFile(dir / "s.obundle");
    const size_t mark = findBytes(b, "MARK-9-");
    ASSERT_NE(mark, std::string::npos);
    b[mark + dataSize - 100] ^= 0x10;  // near the end of the package's data
    writeFile(dir / "s.obundle", b);
    b.clear();
    // With the good copy gone, the folder can only be empty below if the failed extraction cleaned
    // up after itself.
    fs::remove_all(dir / "out");
    EXPECT_FALSE(oenvBundleExtract(at("s.obundle"), at("out"), written, err, "", {}));
    EXPECT_EQ(err, "couldn't unpack environments/Big.oenv from " + at("s.obundle") + " (damaged, or the disk is full)");
    EXPECT_TRUE(fs::is_empty(dir / "out"));

    // A package that shrinks while it is being copied (beyond what was read ahead of the
    // zip library) fails the bundle; the old bundle stays.
    const auto stamp = fs::last_write_time(dir / "s.obundle");
    bool cut = false;
    err.clear();
    EXPECT_FALSE(oenvBundleWrite(at("s.obundle"), {at("Big.oenv")}, "", err, [&](uint64_t, uint64_t) {
        // Cuts the package from a little over 5 MiB to 4.5 MiB at the first progress call, after
        // its size was taken. The flag makes this happen once.
        if (!cut) fs::resize_file(dir / "Big.oenv", 4 * 1048576 + 1048576 / 2);
        cut = true;
    }));
    // rfind with position 0 tests for a prefix; the reason in the brackets is left open.
    EXPECT_EQ(err.rfind("couldn't add " + at("Big.oenv") + " to the bundle (", 0), 0u) << err;
    EXPECT_FALSE(fs::exists(at("s.obundle.part")));
    EXPECT_EQ(fs::last_write_time(dir / "s.obundle"), stamp);
}

TEST_F(OenvBundle, Zip64FormReadsLikeThePlainOne) {
    const Bytes pkg = makePackage("Lake.oenv", "Lake", 1, bytesOf("pic"));
    std::string err;
    for (const bool force : {false, true}) {
        const std::string path = at(force ? "z64.obundle" : "plain.obundle");
        // The last argument forces the zip64 form, so it can be tested without a package of 4 GiB.
        ASSERT_TRUE(oenv_bundle_detail::writeBundle(path, {at("Lake.oenv")}, "", err, {}, force)) << err;
        const Bytes b = readFile(path);
        const size_t name = findBytes(b, "environments/Lake.oenv");
        ASSERT_NE(name, std::string::npos);
        const size_t header = name - 30;
        // Offset 28 of a local header holds the length of the extra field, which starts right
        // after the name.
        const uint32_t extraLength = le16(b, header + 28);
        if (force) {
            // The local header carries the zip64 sizes record (tag 1) from the start.
            ASSERT_GE(extraLength, 20u);
            // "environments/Lake.oenv" is 22 characters long, so the tag stands at name + 22.
            // Change the name and this number has to change with it.
            EXPECT_EQ(le16(b, name + 22), 1u);
            // Offset 4 is the version needed to extract; 45 stands for version 4.5 of the format,
            // the first with zip64.
            EXPECT_GE(le16(b, header + 4), 45u);
        } else {
            EXPECT_EQ(extraLength, 0u);
        }
        // Another reader takes both forms (and checks every CRC-32).
        EXPECT_EQ(std::system(("unzip -tqq '" + path + "' >/dev/null").c_str()), 0) << path;
        OenvManifest m;
        Bytes pic;
        ASSERT_TRUE(oenvBundleReadEnvironment(path, "environments/Lake.oenv", m, &pic, &err)) << err;
        EXPECT_EQ(m.name, "Lake");
        EXPECT_EQ(textOf(pic), "pic");
        std::vector<std::string> written;
        const fs::path out = dir / (force ? "o64" : "o");
        ASSERT_TRUE(oenvBundleExtract(path, out.string(), written, err, "", {})) << err;
        EXPECT_TRUE(readFile(out / "Lake.oenv") == pkg);
    }
}

TEST_F(OenvBundle, MemoryStaysFlatForLargePackages) {
    if (kSanitized) GTEST_SKIP() << "peak memory is not meaningful under the sanitizers";
    // A 256 MiB package whose stored member is a hole in a sparse file.
    const std::string manifest =
        "{\"format\": \"oenv\", \"version\": 1, \"name\": \"Big\", \"sources\": [], "
        "\"models\": [{\"file\": \"models/big/big.bin\"}]}\n";
    const std::string bigName = "models/big/big.bin";
    const uint32_t bigSize = 256u << 20;
    uint32_t bigCrc = 0;
    {
        // The CRC-32 is built up over 256 rounds of the same 1 MiB of zeros, so this process never
        // holds the whole 256 MiB either.
        const Bytes zeros(1 << 20, 0);
        uLong c = ::crc32(0, nullptr, 0);
        for (uint32_t i = 0; i < bigSize / zeros.size(); ++i) c = ::crc32(c, zeros.data(), uInt(zeros.size()));
        bigCrc = uint32_t(c);
    }
    const uint32_t manCrc = uint32_t(::crc32(0, reinterpret_cast<const Bytef*>(manifest.data()), uInt(manifest.size())));
    // Appends a 30-byte local header and the name. The method is 0 (stored), which is why the
    // packed and the unpacked size are the same value.
    auto local = [](Bytes& b, const std::string& name, uint32_t crc, uint32_t size) {
        put32(b, 0x04034b50);
        put16(b, 10);
        put16(b, 0);
        put16(b, 0);
        put16(b, 0);
        // The date field: 0x21 is day 1 of month 1 in year 0, which means 1 January 1980. Zero
        // would be no valid date, having neither month nor day.
        put16(b, 0x21);
        put32(b, crc);
        put32(b, size);
        put32(b, size);
        put16(b, uint32_t(name.size()));
        put16(b, 0);
        b.insert(b.end(), name.begin(), name.end());
    };
    // Appends the matching central record. Name, CRC-32 and sizes must repeat those of the local
    // header, and `offset` is where that header starts in the file.
    auto central = [](Bytes& b, const std::string& name, uint32_t crc, uint32_t size, uint32_t offset) {
        put32(b, 0x02014b50);
        put16(b, 20);
        put16(b, 10);
        put16(b, 0);
        put16(b, 0);
        put16(b, 0);
        put16(b, 0x21);
        put32(b, crc);
        put32(b, size);
        put32(b, size);
        put16(b, uint32_t(name.size()));
        put16(b, 0);
        put16(b, 0);
        put16(b, 0);
        put16(b, 0);
        put32(b, 0);
        put32(b, offset);
        b.insert(b.end(), name.begin(), name.end());
    };
    Bytes head;
    local(head, "oenv.json", manCrc, uint32_t(manifest.size()));
    head.insert(head.end(), manifest.begin(), manifest.end());
    // Taken before the second header is appended, so it is that header's own position.
    const uint32_t bigOffset = uint32_t(head.size());
    local(head, bigName, bigCrc, bigSize);
    // The big member's data would begin right after `head`, so the central directory starts its
    // full size further on.
    const uint64_t cdOffset = head.size() + uint64_t(bigSize);
    Bytes tail;
    central(tail, "oenv.json", manCrc, uint32_t(manifest.size()), 0);
    central(tail, bigName, bigCrc, bigSize, bigOffset);
    // Measured before the end record goes into the same buffer, because that record must give the
    // size of the two central records alone.
    const uint32_t cdSize = uint32_t(tail.size());
    // The end record: two entries on this disk, two in total, then size and offset of the central
    // directory and an empty archive comment.
    put32(tail, 0x06054b50);
    put16(tail, 0);
    put16(tail, 0);
    put16(tail, 2);
    put16(tail, 2);
    put32(tail, cdSize);
    put32(tail, uint32_t(cdOffset));
    put16(tail, 0);
    const std::string pkg = at("Big.oenv");
    {
        FILE* f = std::fopen(pkg.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(head.data(), 1, head.size(), f), head.size());
        // Skips the member's data without writing it. The gap reads back as zeros, which is what
        // the CRC-32 above was computed over.
        ASSERT_EQ(::fseeko(f, off_t(cdOffset), SEEK_SET), 0);  // leaves the hole
        ASSERT_EQ(std::fwrite(tail.data(), 1, tail.size(), f), tail.size());
        ASSERT_EQ(std::fclose(f), 0);
    }
    struct stat st {};
    ASSERT_EQ(::stat(pkg.c_str(), &st), 0);
    // st_blocks counts units of 512 bytes. On a file system without holes the test stops here
    // instead of going on with 256 MiB really written.
    ASSERT_LT(uint64_t(st.st_blocks) * 512, uint64_t(16) << 20) << "the package should be sparse";

    // A fresh process bundles it, reads it in place and extracts it.
    const std::string bundle = at("Big.obundle"), out = at("out"), peakFile = at("peak.txt");
    // The child gets the package, the bundle to write, the output folder and the file for its
    // peak, in this order. The closing null ends the list for posix_spawn.
    const char* argv[] = {ORVEL_BUNDLE_CHILD, pkg.c_str(), bundle.c_str(), out.c_str(), peakFile.c_str(), nullptr};
    pid_t pid = 0;
    // posix_spawn returns an error number rather than setting errno, so 0 means the child was
    // started.
    ASSERT_EQ(posix_spawn(&pid, ORVEL_BUNDLE_CHILD, nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    int status = 0;
    struct rusage ru {};
    ASSERT_EQ(::wait4(pid, &status, 0, &ru), pid);
    // Checked first, because the exit status means nothing for a child that was killed by a
    // signal.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Only the sizes are compared; readFile would pull 256 MiB into this process twice.
    EXPECT_EQ(fs::file_size(out + "/Big.oenv"), fs::file_size(pkg));
    long peakKiB = -1;
    {
        FILE* f = std::fopen(peakFile.c_str(), "r");
        ASSERT_NE(f, nullptr);
        // The count must be checked: without a number in the file the peak would stay at -1 and
        // pass the limit below.
        EXPECT_EQ(std::fscanf(f, "%ld", &peakKiB), 1);
        std::fclose(f);
    }
    const double peakMiB = double(peakKiB) / 1024.0;  // the child's own VmHWM
    RecordProperty("peak_rss_mib", std::to_string(peakMiB));
    // A quarter of the package's size, so a child that held the whole package in memory at any
    // step would go over it.
    EXPECT_LT(peakMiB, 64.0);
}

}  // namespace
