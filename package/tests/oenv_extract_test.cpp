/*
 * Builds small .oenv packages in a temporary folder, unpacks them into a cache root and checks
 * what lands on disk, which outputs are filled and which error text comes back. The fixture holds
 * the package path, the cache root and the output variables that every extract() call writes to. A
 * test writes the package, may then damage or rename entries in the zip itself, and calls
 * extract(). Expected directory names are computed from the package file's path, size and
 * modification time, so they are valid only after its last change. The last two tests cover the
 * path hash in those names and the choice of the cache root, without the fixture.
 */
#include "package/oenv_extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>

#include "package/oenv_writer.h"
#include "testing/zip_fixture.h"

namespace {

using namespace ztest;

// Compressible bytes that LZMA codes quickly, different per seed.
Bytes repetitive(size_t n, uint32_t seed) {
    Bytes b(n);
    // The text has 17 characters, and every 4096 bytes the amount added to each character moves on
    // by one, modulo 3. With seed 5 the first block adds 2, the next (1 + 5) % 3 = 0, the one
    // after that 1.
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t("orvel home scene "[i % 17] + (i / 4096 + seed) % 3);
    return b;
}

// Set lzma with the plain name: the writer stores such a member as name + ".lz", as the error
// texts for "s.bin.lz" below show, while the manifest and the unpacked file keep the plain name.
OenvMember member(const std::string& name, Bytes data, bool store = false, bool lzma = false) {
    OenvMember m;
    m.name = name;
    m.data = std::move(data);
    m.store = store;
    m.lzma = lzma;
    return m;
}

// Calls share the output fields below and nothing resets them between calls, so a test can see
// whether extract() replaces old values. Changing pkg in the middle of a test also changes what
// prefix() and versionName() return.
class OenvExtract : public TempDir {
protected:
    fs::path root;
    std::string pkg;
    OenvManifest m;
    std::vector<std::string> homes, models;
    std::string edits, error;

    void SetUp() override {
        TempDir::SetUp();
        // None of these folders exist yet, so a first extraction has to create the whole chain
        // itself.
        root = dir / "cache" / "deep" / "oenv";
        pkg = (dir / "home.oenv").string();
    }
    void TearDown() override {
        // The budget is global to the process. 0 brings back the real limit, so a small one set by
        // a test can't leak into the next.
        oenv_detail::setUnpackBudget(0);
        TempDir::TearDown();
    }

    // The full package: a home, a model with a side file, edits, a thumbnail, a baked scene
    // (LZMA) and a world file.
    std::vector<OenvMember> fullMembers() {
        std::vector<OenvMember> v;
        v.push_back(member("apks/home.apk", pattern(200000, 1), true));
        v.push_back(member("models/m/m.gltf", pattern(30000, 2)));
        v.push_back(member("models/m/tex/a.png", pattern(5000, 3), true));
        v.push_back(member("edits.json", text("{\"edits\":[]}")));
        v.push_back(member("thumb.png", pattern(100, 4), true));
        v.push_back(member("scene.bin", repetitive(300000, 5), false, true));
        v.push_back(member("world.json", text("{\"format\":\"oenv-world\"}")));
        return v;
    }
    // The names must match those in fullMembers(), since the manifest refers to members by their
    // path in the package.
    OenvManifest fullManifest() {
        OenvManifest fm;
        fm.name = "Test Home";
        fm.sources.push_back({"apks/home.apk", "home", "hsl", "com.example.home", "1"});
        fm.models = {"models/m/m.gltf"};
        fm.edits = "edits.json";
        fm.thumbnail = "thumb.png";
        fm.scene = "scene.bin";
        fm.world = "world.json";
        return fm;
    }
    void write(const OenvManifest& fm, const std::vector<OenvMember>& ms, const std::string& at = "") {
        std::string err;
        // An ASSERT in a helper only returns from the helper. The calling test records the failure
        // but runs on.
        ASSERT_TRUE(oenvWrite(at.empty() ? pkg : at, fm, ms, err, {})) << err;
    }
    bool extract() { return oenvExtract(pkg, root.string(), m, homes, models, edits, error); }

    // For "home.oenv" this gives "home-<tag>-". The tag comes from the path, so packages with the
    // same file name in different folders get separate cache entries.
    std::string prefix() const { return fs::path(pkg).stem().string() + "-" + oenv_detail::pathTag(pkg) + "-"; }
    // The names in the cache root (sorted), the lock file left out.
    std::vector<std::string> rootNames() const {
        std::vector<std::string> v;
        std::error_code ec;
        // A root that doesn't exist sets ec and gives an empty list instead of throwing, so "no
        // names" also covers an extraction that failed before creating the root.
        for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string n = it->path().filename().string();
            // The size test has to come first: for a name shorter than 5, n.size() - 5 would wrap
            // around and compare() would throw.
            if (n.size() < 5 || n.compare(n.size() - 5, 5, ".lock") != 0) v.push_back(n);
        }
        std::sort(v.begin(), v.end());
        return v;
    }
    // The name ends in size and modification time, so a changed package gets a new directory. The
    // time count is signed, and a negative one gives a double dash, as in "home-5--6". The package
    // must exist when this is called.
    std::string versionName() const {
        return prefix() + std::to_string(fs::file_size(pkg)) + "-" +
               std::to_string(fs::last_write_time(pkg).time_since_epoch().count());
    }
};

TEST_F(OenvExtract, UnpacksOnceByteIdentical) {
    const std::vector<OenvMember> ms = fullMembers();
    write(fullManifest(), ms);
    // The counter runs for the whole process, so tests compare against its value at the start and
    // not against zero.
    const uint64_t before = oenv_detail::unpackCount();
    ASSERT_TRUE(extract()) << error;
    EXPECT_EQ(oenv_detail::unpackCount(), before + 1);

    const std::string vdir = (root / versionName()).string();
    EXPECT_EQ(rootNames(), std::vector<std::string>{versionName()});
    EXPECT_EQ(readFile(vdir + "/.complete"), text("ok\n"));
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing up to 300000 bytes; only the
    // member name is shown.
    for (const OenvMember& mem : ms) EXPECT_TRUE(readFile(vdir + "/" + mem.name) == mem.data) << mem.name;
    // The packed form must not stay next to the unpacked scene.
    EXPECT_FALSE(fs::exists(vdir + "/scene.bin.lz"));
    EXPECT_EQ(homes, std::vector<std::string>{vdir + "/apks/home.apk"});
    EXPECT_EQ(models, std::vector<std::string>{vdir + "/models/m/m.gltf"});
    EXPECT_EQ(edits, vdir + "/edits.json");
    // Scene and world are rewritten to absolute paths in the cache, while the thumbnail below
    // stays a name inside the package.
    EXPECT_EQ(m.scene, vdir + "/scene.bin");
    EXPECT_EQ(m.world, vdir + "/world.json");
    EXPECT_EQ(m.thumbnail, "thumb.png");
    EXPECT_EQ(m.name, "Test Home");
    struct stat st;
    // The lock is named after the prefix without its last dash, "home-<tag>.lock". It holds no
    // size or time, so all versions of one package share it.
    ASSERT_EQ(stat((root / (prefix().substr(0, prefix().size() - 1) + ".lock")).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A second call finds the version complete and only fills the outputs.
    writeFile(vdir + "/apks/home.apk", text("left alone"));
    // A leftover entry shows that the list is replaced, not appended to.
    homes = {"stale"};
    ASSERT_TRUE(extract()) << error;
    EXPECT_EQ(oenv_detail::unpackCount(), before + 1);
    // The altered file survives because a complete version is accepted without comparing its
    // members with the package.
    EXPECT_EQ(readFile(vdir + "/apks/home.apk"), text("left alone"));
    EXPECT_EQ(homes, std::vector<std::string>{vdir + "/apks/home.apk"});
    EXPECT_EQ(m.scene, vdir + "/scene.bin");
}

TEST_F(OenvExtract, NewVersionReplacesOldOnes) {
    write(fullManifest(), fullMembers());
    ASSERT_TRUE(extract()) << error;
    const std::string old = versionName();
    const std::string p = prefix();
    const std::string stem = fs::path(pkg).stem().string();

    // Leftovers: a dead process's work directory, an old untagged version, a link posing as
    // an old version; and names that are not versions of this package.
    const fs::path outside = dir / "outside";
    fs::create_directories(outside);
    writeFile(outside / "precious", text("keep"));
    // Work directories are named after their version plus ".tmp-" and a process id.
    fs::create_directories(root / (old + ".tmp-123"));
    fs::create_directories(root / (p + "1-2.tmp--77"));
    fs::create_directories(root / (stem + "-5--6"));
    // Cleaning up must remove the link itself. Following it would delete the file in "outside",
    // which is checked at the end.
    fs::create_directory_symlink(outside, root / (p + "9-10"));
    // Each name misses the pattern in one way: a process id that isn't a number, a time that isn't
    // a number, a longer stem ("homex"), and another stem altogether.
    const std::vector<std::string> kept = {old + ".tmp-abc", p + "1-x", stem + "x-1-2", "other-1-2"};
    for (const std::string& k : kept) fs::create_directories(root / k);

    // Moving the time by 3 seconds changes the version name although size and contents stay the
    // same.
    fs::last_write_time(pkg, fs::last_write_time(pkg) + std::chrono::seconds(3));
    ASSERT_NE(versionName(), old);
    ASSERT_TRUE(extract()) << error;
    std::vector<std::string> want = kept;
    want.push_back(versionName());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(rootNames(), want);
    EXPECT_EQ(readFile(outside / "precious"), text("keep"));
    EXPECT_EQ(m.scene, (root / versionName() / "scene.bin").string());
}

TEST_F(OenvExtract, MissingHomeAndNoEdits) {
    OenvManifest fm;
    fm.name = "x";
    fm.sources.push_back({"apks/here.apk", "", "", "", ""});
    fm.sources.push_back({"apks/missing.apk", "", "", "", ""});
    fm.models = {"models/none.glb"};
    fm.thumbnail = "thumb.png";
    write(fm, {member("apks/here.apk", pattern(1000, 1), true)});
    ASSERT_TRUE(extract()) << error;
    const std::string vdir = (root / versionName()).string();
    // A listed home that the package lacks is dropped from the list and doesn't fail the
    // extraction.
    EXPECT_EQ(homes, std::vector<std::string>{vdir + "/apks/here.apk"});
    EXPECT_EQ(models, std::vector<std::string>{vdir + "/models/none.glb"});  // listed, absent or not
    EXPECT_EQ(edits, "");
    EXPECT_EQ(m.scene, "");
    EXPECT_EQ(m.thumbnail, "thumb.png");
}

// Members with unsafe names are passed over while the rest of the package still unpacks. The last
// two names need checking after the suffix is dropped: "d/...lz" becomes "d/.." and "...lz"
// becomes "..".
TEST_F(OenvExtract, UnsafeNamesAreSkippedAndNothingLeavesTheCache) {
    // Written under placeholders of the same length, then renamed in the zip's headers.
    const std::vector<std::string> names = {"../x", "/abs", "c:a", "..\\y", "a\\..\\..\\z", "sub/../../w",
                                            "\\abs\\v", "..", "d/..",
                                            // safe as written, but unsafe once ".lz" is dropped
                                            "d/...lz", "...lz"};
    std::vector<OenvMember> ms = {member("apks/home.apk", pattern(1000, 1), true)};
    std::vector<std::pair<std::string, std::string>> renames;
    for (const std::string& real : names) {
        std::string ph = "Q" + std::to_string(renames.size());
        // Equal length keeps all offsets in the zip valid. The name at index 2, "c:a", gets "Q2Q".
        // A two-character name needs an index below 10, or its number would be cut off.
        ph.resize(real.size(), 'Q');
        renames.emplace_back(ph, real);
        ms.push_back(member(ph, text("escaped " + real), true));
    }
    OenvManifest fm;
    fm.sources.push_back({"apks/home.apk", "", "", "", ""});
    write(fm, ms);
    // Renaming rewrites the package file, so it has to be finished before versionName() is used
    // for the links below.
    for (const auto& [ph, real] : renames) renameMember(pkg, ph, real);

    // Links planted where the work directory and the version directory will be.
    const fs::path outA = dir / "outA", outB = dir / "outB";
    fs::create_directories(outA);
    fs::create_directories(outB);
    fs::create_directories(root);
    // The work directory carries this process's id, so the link sits exactly where extract() will
    // want to create it.
    fs::create_directory_symlink(outA, root / (versionName() + ".tmp-" + std::to_string(getpid())));
    fs::create_directory_symlink(outB, root / versionName());

    ASSERT_TRUE(extract()) << error;
    const fs::path vdir = root / versionName();
    EXPECT_FALSE(fs::is_symlink(vdir));
    // Empty targets show that the links were replaced and not written through.
    EXPECT_TRUE(fs::is_empty(outA));
    EXPECT_TRUE(fs::is_empty(outB));
    std::vector<std::string> inVersion;
    for (const auto& e : fs::recursive_directory_iterator(vdir))
        if (!e.is_directory()) inVersion.push_back(fs::relative(e.path(), vdir).string());
    std::sort(inVersion.begin(), inVersion.end());
    // The manifest is unpacked along with the members, and the marker file is added by the
    // extraction.
    EXPECT_EQ(inVersion, (std::vector<std::string>{".complete", "apks/home.apk", "oenv.json"}));
    // Every file under the test folder is the package, the lock or inside the version.
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        // is_directory() follows links, and the iterator doesn't descend into linked folders, so
        // links are left out here.
        if (e.is_directory() || e.is_symlink()) continue;
        const std::string rel = fs::relative(e.path(), dir).string();
        // The slash at the end of the version path matters: without it, files in a leftover
        // "<version>.tmp-..." directory would pass as part of the version.
        const bool known = e.path() == fs::path(pkg) || e.path().extension() == ".lock" ||
                           rel.rfind(fs::relative(vdir, dir).string() + "/", 0) == 0;
        EXPECT_TRUE(known) << rel;
    }
}

// An OLZ2 stream of one chunk whose header claims `claim` unpacked bytes over `packed` bytes
// of (meaningless) data.
Bytes claimingStream(uint64_t claim, size_t packed) {
    // Magic, one chunk, then the chunk's LZMA properties (lc 3, lp 0, pb 2; 1 MiB dictionary).
    Bytes s = {'O', 'L', 'Z', '2', 1, 0, 0, 0, 0x5d, 0, 0, 0x10, 0};
    // Both sizes are written as 8 bytes, lowest first, the claimed size before the packed one. A
    // claim of 1000 (0x3e8) becomes e8 03 and six zeros.
    for (uint64_t v : {claim, uint64_t(packed)})
        for (int i = 0; i < 8; ++i) s.push_back(uint8_t(v >> (8 * i)));
    for (size_t i = 0; i < packed; ++i) s.push_back(uint8_t(i * 37 + (i >> 7)));
    return s;
}

// Each case must fail with its exact message and leave neither a version nor a work directory
// behind.
TEST_F(OenvExtract, HostilePackagesFailAndLeaveNoVersion) {
    OenvManifest fm;
    fm.scene = "s.bin";
    // Two sizes of 0x80000000 add up to 4096 MB, a sum that would wrap to 0 in 32 bits. One budget
    // covers all members: 600000 bytes from LZMA plus 600000 stored exceed 1048576, though the
    // declared sizes alone pass, as the zip lists only the packed size of the first. The "0 MB" is
    // 600000 bytes rounded down to whole megabytes.
    const struct Case {
        const char* label;
        std::vector<OenvMember> members;
        uint64_t budget;  // 0: the real one
        std::vector<std::pair<std::string, uint32_t>> declare;  // central-directory sizes to patch
        std::string expect;  // with {P} for the package path
    } cases[] = {
        {"claims", {member("a", text("1"), true), member("b", text("2"), true)}, 0,
         {{"a", 0x80000000u}, {"b", 0x80000000u}}, "{P} claims 4096 MB unpacked: damaged"},
        // A header claiming 5 GiB over 5.5 MB of data: within the decoder's own ratio limit,
        // over the budget, refused before anything is reserved.
        {"lzma claim", {member("s.bin.lz", claimingStream(5ull << 30, 5500000), true)}, 0, {},
         "couldn't unpack s.bin.lz from {P}: larger than any environment"},
        {"lzma over budget", {member("s.bin", repetitive(2 << 20, 1), false, true)}, 1 << 20, {},
         "couldn't unpack s.bin.lz from {P}: larger than any environment"},
        {"lzma then stored over budget",
         {member("s.bin", repetitive(600000, 2), false, true), member("b.bin", pattern(600000, 3), true)}, 1 << 20,
         {}, "couldn't extract b.bin from {P}: larger than any environment"},
        {"declared over budget", {member("b.bin", pattern(600000, 3), true)}, 500000, {},
         "{P} claims 0 MB unpacked: damaged"},
        {"damaged lzma", {member("s.bin.lz", claimingStream(1000, 400), true)}, 0, {},
         "couldn't unpack s.bin.lz from {P}: damaged LZMA stream"},
        {"not lzma", {member("s.bin.lz", text("plain text, no magic"), true)}, 0, {},
         "couldn't unpack s.bin.lz from {P}: not an LZMA stream"},
        {"empty lzma", {member("s.bin.lz", {}, true)}, 0, {}, "couldn't unpack s.bin.lz from {P}: not an LZMA stream"},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A new path per case gives a new prefix, so nothing from an earlier case can be mistaken
        // for this one's leftovers.
        pkg = (dir / ("p" + std::to_string(n++) + ".oenv")).string();
        write(fm, c.members);
        for (const auto& [name, size] : c.declare) patchCentral(pkg, name, Field::Size, size);
        // Set for every case, so a case with 0 returns to the real limit after one with a small
        // budget.
        oenv_detail::setUnpackBudget(c.budget);
        std::string want = c.expect;
        // Every expected text must contain {P}; otherwise find() returns npos and replace()
        // throws.
        want.replace(want.find("{P}"), 3, pkg);
        EXPECT_FALSE(extract()) << c.label;
        EXPECT_EQ(error, want) << c.label;
        // rfind(prefix, 0) is 0 only when the name starts with the prefix, which both versions and
        // work directories do.
        for (const std::string& name : rootNames()) EXPECT_NE(name.rfind(prefix(), 0), 0u) << c.label << ": " << name;
    }
}

TEST_F(OenvExtract, DamagedMemberAndNonPackages) {
    OenvManifest fm;
    fm.scene = "s.bin";
    write(fm, {member("s.bin", pattern(5000, 1), true)});
    // The contents stay intact and only the recorded checksum changes, so the failure appears
    // after the data has been read.
    patchCentral(pkg, "s.bin", Field::Crc, 0xdeadbeef);
    EXPECT_FALSE(extract());
    EXPECT_EQ(error, "couldn't extract s.bin from " + pkg + ": damaged entry s.bin: CRC error");
    EXPECT_TRUE(rootNames().empty());

    writeZip(dir / "nomanifest.oenv", {{"a", text("a")}});
    writeFile(dir / "junk.oenv", text("junk"));
    OenvManifest bad;  // names nothing to load
    bad.edits = "e.json";
    write(bad, {}, (dir / "empty.oenv").string());
    // No manifest, not a zip, a manifest with nothing to load, and no file at all: the caller gets
    // the same message for all four.
    for (const char* f : {"nomanifest.oenv", "junk.oenv", "empty.oenv", "absent.oenv"}) {
        pkg = (dir / f).string();
        EXPECT_FALSE(extract());
        EXPECT_EQ(error, "not a Orvel environment (.oenv): " + pkg);
    }
}

TEST_F(OenvExtract, UnusableLockFails) {
    OenvManifest fm;
    fm.scene = "s.bin";
    write(fm, {member("s.bin", text("scene"), true)});
    const std::string lock = prefix().substr(0, prefix().size() - 1) + ".lock";
    // This creates the cache root as well, so the lock is the only thing in the way.
    fs::create_directories(root / lock);  // a directory cannot be opened for writing
    EXPECT_FALSE(extract());
    EXPECT_EQ(error, "couldn't lock the cache for " + pkg + ": Is a directory");
    // The directory has to go first, as a link can't be created under a name already in use.
    fs::remove(root / lock);
    // A link planted as the lock file is not followed.
    fs::create_symlink(dir / "elsewhere", root / lock);
    EXPECT_FALSE(extract());
    // Only the start is compared, which leaves the system's reason for refusing the link open.
    EXPECT_EQ(error.rfind("couldn't lock the cache for " + pkg + ": ", 0), 0u) << error;
    // The link points to a file that doesn't exist, so following it while creating the lock would
    // have made that file.
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
    EXPECT_EQ(rootNames(), std::vector<std::string>{});
}

TEST_F(OenvExtract, TwoProcessesUnpackOnce) {
    std::vector<OenvMember> ms = fullMembers();
    ms.push_back(member("big.bin", pattern(24 << 20, 7), true));  // makes the unpacking take a while
    write(fullManifest(), ms);
    // Each child inherits this count by fork and then counts on its own, so the difference in a
    // child is the number of times it unpacked.
    const uint64_t base = oenv_detail::unpackCount();
    // The pipe is a starting gate: read() returns only once every write end is closed. Each child
    // therefore has to close its own copy first, or it would wait forever.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t kids[2];
    for (pid_t& kid : kids) {
        kid = fork();
        ASSERT_GE(kid, 0);
        if (kid == 0) {
            ::close(go[1]);
            char c;
            (void)!read(go[0], &c, 1);  // both start when the parent closes its end
            const bool ok = extract() && m.scene == (root / versionName() / "scene.bin").string();
            // Exit code 10 means success without unpacking, 11 success with one unpacking, and 1 a
            // failure. _exit() keeps the child from running the fixture's teardown and the rest of
            // the test run a second time.
            _exit(ok ? 10 + int(oenv_detail::unpackCount() - base) : 1);
        }
    }
    ::close(go[0]);
    ::close(go[1]);
    std::vector<int> codes;
    for (pid_t kid : kids) {
        int status = 0;
        ASSERT_EQ(waitpid(kid, &status, 0), kid);
        ASSERT_TRUE(WIFEXITED(status));
        codes.push_back(WEXITSTATUS(status));
    }
    // Either child may get there first, so the order of the codes is not fixed.
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes, (std::vector<int>{10, 11}));  // both succeeded, one of them unpacked
    EXPECT_EQ(rootNames(), std::vector<std::string>{versionName()});
    for (const OenvMember& mem : ms)
        EXPECT_TRUE(readFile(root / versionName() / mem.name) == mem.data) << mem.name;
}

// The fixed values pin the hash. If it changed, prefixes would change too, and versions already in
// a cache would no longer be found. The path need not exist, and "." and ".." parts don't affect
// the tag.
TEST(OenvPathTag, CanonicalPathHash) {
    EXPECT_EQ(oenv_detail::pathTag("/no/such/dir/a.oenv"), "f926dd09");
    EXPECT_EQ(oenv_detail::pathTag("/no/such/./dir/../dir/a.oenv"), "f926dd09");
    // A link to a package, or a relative path to it, has the package's own tag.
    const fs::path d = fs::path(ORVEL_TEST_BINARY_DIR) / "tmp" / "pathtag";
    // Clears the remains of an interrupted run, which would make creating the link fail.
    fs::remove_all(d);
    fs::create_directories(d / "real");
    writeFile(d / "real" / "p.oenv", text("x"));
    fs::create_directory_symlink(d / "real", d / "link");
    const std::string tag = oenv_detail::pathTag((d / "real" / "p.oenv").string());
    EXPECT_EQ(oenv_detail::pathTag((d / "link" / "p.oenv").string()), tag);
    EXPECT_EQ(oenv_detail::pathTag(fs::relative(d / "link" / "p.oenv").string()), tag);
    EXPECT_EQ(oenv_detail::pathTag(""), "67f80c33");
    fs::remove_all(d);
}

TEST(OenvCacheRoot, OverrideThenCacheBase) {
    // Copies the value, since a later setenv() may invalidate getenv()'s pointer, and keeps "not
    // set" apart from "set but empty" so that restore() can bring back either.
    const auto saved = [](const char* k) -> std::optional<std::string> {
        const char* v = std::getenv(k);
        return v ? std::optional<std::string>(v) : std::nullopt;
    };
    const auto restore = [](const char* k, const std::optional<std::string>& v) {
        if (v) setenv(k, v->c_str(), 1);
        else unsetenv(k);
    };
    const auto o = saved("ORVEL_OENV_CACHE"), x = saved("XDG_CACHE_HOME"), h = saved("HOME");
    setenv("ORVEL_OENV_CACHE", "relative/dir", 1);
    setenv("XDG_CACHE_HOME", "/c", 1);
    // The override is returned as it stands, even when relative and with XDG_CACHE_HOME set.
    EXPECT_EQ(oenvCacheRoot(), "relative/dir");
    unsetenv("ORVEL_OENV_CACHE");
    EXPECT_EQ(oenvCacheRoot(), "/c/orvel-home/oenv");
    // A cache base that is not absolute is ignored in favour of HOME, and so is the empty one
    // below.
    setenv("XDG_CACHE_HOME", "not/absolute", 1);
    setenv("HOME", "/home/u", 1);
    EXPECT_EQ(oenvCacheRoot(), "/home/u/.cache/orvel-home/oenv");
    setenv("XDG_CACHE_HOME", "", 1);
    EXPECT_EQ(oenvCacheRoot(), "/home/u/.cache/orvel-home/oenv");
    // The checks above are EXPECTs, which don't leave the test, so a failed one still reaches
    // these lines and later tests see the old environment.
    restore("ORVEL_OENV_CACHE", o);
    restore("XDG_CACHE_HOME", x);
    restore("HOME", h);
}

}  // namespace
