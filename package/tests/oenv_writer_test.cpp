/*
 * Checks the package writer on real files: members made from memory, read from disk or copied out
 * of another package go in, and the archive is opened again and compared entry by entry. A write
 * goes to a working file named after the target with .part added, which is renamed over the target
 * at the end. The failure tests therefore look at two things after a refusal: the old package is
 * unchanged and no working file is left. The final tests replace the manifest alone and require
 * the other entries to keep their compressed bytes.
 */
#include "package/oenv_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "package/oenv_lzma.h"
#include "package/zip_io.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// One byte in five comes from a linear congruential generator and the others from an 8-byte text,
// so the data compresses without shrinking to almost nothing. The same arguments give the same
// bytes.
Bytes sample(size_t n, uint32_t seed) {
    Bytes b(n);
    uint32_t x = seed + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        b[i] = i % 5 ? uint8_t("package "[i % 8]) : uint8_t(x >> 16);
    }
    return b;
}

// A file that cannot be opened gives an empty vector and no error, so it is the comparison with
// known content that shows the failure.
Bytes readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Each test gets a directory named after it and cleared before and after, so whatever lies there
// comes from that test, which is what leftovers() relies on.
class OenvWriter : public ::testing::Test {
protected:
    fs::path dir;
    void SetUp() override {
        dir = fs::path(ORVEL_TEST_BINARY_DIR) /
              ("oenv_writer_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string at(const std::string& name) const { return (dir / name).string(); }

    // With `store`, `fast` and `lzma` all zero the member is deflated at the default level. Tests
    // that need `file` or `copyFrom` set it on the returned member.
    static OenvMember member(const std::string& name, Bytes data, uint8_t store = 0, uint8_t fast = 0,
                             uint8_t lzma = 0, OenvPacking packing = OenvPacking::Default) {
        OenvMember m;
        m.name = name;
        m.data = std::move(data);
        m.store = store;
        m.fast = fast;
        m.lzma = lzma;
        m.packing = packing;
        return m;
    }

    // The names of the package's entries, in order.
    std::vector<std::string> names(const std::string& path) {
        zipio::Reader r;
        std::string err;
        EXPECT_TRUE(zipio::openFile(r, path, err)) << err;
        std::vector<std::string> out;
        for (uint64_t i = 0; i < zipio::entryCount(r); ++i) {
            zipio::Entry e;
            EXPECT_TRUE(zipio::entryAt(r, i, e));
            out.push_back(e.name);
        }
        return out;
    }

    // Searches the whole path and not just the file name, so the test directory's own path must
    // not contain .part. Subdirectories are not entered.
    bool leftovers() const {
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().string().find(".part") != std::string::npos) return true;
        return false;
    }
};

TEST_F(OenvWriter, EveryMemberKindReadsBackByteIdentical) {
    OenvManifest m;
    m.name = "Every kind";
    m.scene = "scene.bin";
    m.edits = "edits.json";
    m.thumbnail = "thumb.png";
    m.sources = {{"apks/home.apk", "home", "hsl", "com.x", "1"}};

    // Nearly all sizes and seeds differ, so a member that received another one's data would fail
    // the comparison.
    const Bytes scene = sample(300000, 1), fastScene = sample(70000, 2), edits = sample(5000, 3),
                thumb = sample(4000, 4), apk = sample(90000, 5), model = sample(20000, 6), both = sample(3000, 7);
    {
        std::ofstream(dir / "model.glb", std::ios::binary)
            .write(reinterpret_cast<const char*>(model.data()), std::streamsize(model.size()));
    }
    // The numbers are the store, fast and lzma flags in that order. both.bin sets the first two
    // and is expected to come out stored, so store wins over fast.
    std::vector<OenvMember> members = {
        member("scene.bin", scene, 0, 0, 1),
        member("fast.bin", fastScene, 0, 0, 1, OenvPacking::Fast),
        member("edits.json", edits),
        member("thumb.png", thumb, 1),
        member("apks/home.apk", apk, 0, 1),
        member("models/m/model.glb", {}, 0, 1),
        member("both.bin", both, 1, 1),
        member("fromdata.bin", fastScene, 0, 0, 1),
    };
    // The indices follow the list above: 5 is models/m/model.glb, whose `data` is empty, so its
    // bytes can only come from the file. Adding a member before it means changing them.
    members[5].file = at("model.glb");
    members[7].file = at("no-such-file");  // an LZMA member is always made from `data`

    // Atomic, so the callback may run on a different thread from the one that reads the value.
    std::atomic<uint64_t> lastTotal{0};
    std::string err;
    ASSERT_TRUE(oenvWrite(at("p.oenv"), m, members, err, [&](uint64_t, uint64_t total) { lastTotal = total; }))
        << err;
    // The last LZMA member is fromdata.bin, so the last total is its 70000 bytes and not the
    // 440000 of the three LZMA members together.
    EXPECT_EQ(lastTotal.load(), fastScene.size());  // counting starts again for each member
    EXPECT_FALSE(leftovers());

    // The manifest comes first, then the members in the order given. LZMA members get .lz added to
    // their names, while the manifest goes on naming scene.bin without it.
    const std::vector<std::string> want = {"oenv.json", "scene.bin.lz", "fast.bin.lz", "edits.json",
                                           "thumb.png", "apks/home.apk", "models/m/model.glb",
                                           "both.bin", "fromdata.bin.lz"};
    EXPECT_EQ(names(at("p.oenv")), want);

    zipio::Reader r;
    ASSERT_TRUE(zipio::openFile(r, at("p.oenv"), err)) << err;
    // LZMA members sit in the zip as stored entries, since their bytes are already compressed;
    // `lz` tells the loop to unpack them before comparing.
    const struct {
        const char* name;
        uint16_t method;
        const Bytes* bytes;
        bool lz;
    } checks[] = {
        {"scene.bin.lz", zipio::kStored, &scene, true},     {"fast.bin.lz", zipio::kStored, &fastScene, true},
        {"edits.json", zipio::kDeflated, &edits, false},    {"thumb.png", zipio::kStored, &thumb, false},
        {"apks/home.apk", zipio::kDeflated, &apk, false},   {"models/m/model.glb", zipio::kDeflated, &model, false},
        {"both.bin", zipio::kStored, &both, false},         {"fromdata.bin.lz", zipio::kStored, &fastScene, true},
    };
    for (const auto& c : checks) {
        SCOPED_TRACE(c.name);
        zipio::Entry e;
        ASSERT_TRUE(zipio::find(r, c.name, e, zipio::Case::Exact));
        EXPECT_EQ(e.method, c.method);
        Bytes got;
        ASSERT_TRUE(zipio::readToMemory(r, e.index, got, 1 << 26, err)) << err;
        if (c.lz) {
            Bytes unpacked;
            ASSERT_TRUE(oenvLzmaDecompress(got.data(), got.size(), unpacked, err)) << err;
            got = std::move(unpacked);
        }
        EXPECT_EQ(got, *c.bytes);
    }
    zipio::Entry manifest;
    // Entry 0 is the manifest, deflated like a plain member, and its text must equal what
    // manifestJson gives for the same record.
    ASSERT_TRUE(zipio::entryAt(r, 0, manifest));
    EXPECT_EQ(manifest.method, zipio::kDeflated);
    Bytes text;
    ASSERT_TRUE(zipio::readToMemory(r, 0, text, 1 << 20, err));
    EXPECT_EQ(std::string(text.begin(), text.end()), oenv_detail::manifestJson(m));

    OenvManifest back;
    ASSERT_TRUE(oenvReadManifest(at("p.oenv"), back));
    EXPECT_EQ(back.name, "Every kind");
}

TEST_F(OenvWriter, CopiedMembersKeepTheirBytesAndADamagedOneIsNotCarried) {
    OenvManifest m;
    m.name = "copies";
    const Bytes thumb = sample(40000, 8), edits = sample(6000, 9);
    std::string err;
    ASSERT_TRUE(oenvWrite(at("old.oenv"), m, {member("thumb.png", thumb, 1), member("edits.json", edits)},
                          err, {}))
        << err;
    // The copies carry no data and no flags, yet thumb.png is expected stored and edits.json
    // deflated: a copied member takes its method from the old entry.
    std::vector<OenvMember> copies = {member("thumb.png", {}), member("edits.json", {})};
    for (OenvMember& c : copies) c.copyFrom = at("old.oenv");
    ASSERT_TRUE(oenvWrite(at("new.oenv"), m, copies, err, {})) << err;
    zipio::Reader r;
    ASSERT_TRUE(zipio::openFile(r, at("new.oenv"), err)) << err;
    for (const auto& [name, method, bytes] :
         {std::tuple{"thumb.png", zipio::kStored, &thumb}, std::tuple{"edits.json", zipio::kDeflated, &edits}}) {
        SCOPED_TRACE(name);
        zipio::Entry e;
        ASSERT_TRUE(zipio::find(r, name, e, zipio::Case::Exact));
        EXPECT_EQ(e.method, method);
        Bytes got;
        ASSERT_TRUE(zipio::readToMemory(r, e.index, got, 1 << 26, err)) << err;
        EXPECT_EQ(got, *bytes);
    }
    zipio::close(r);

    // A member the old package does not hold is refused by name.
    std::vector<OenvMember> missing = {member("none.bin", {})};
    // This is refused while the member is being added. The damaged picture further down is noticed
    // later, so its message names the finishing stage instead.
    missing[0].copyFrom = at("old.oenv");
    EXPECT_FALSE(oenvWrite(at("missing.oenv"), m, missing, err, {}));
    EXPECT_EQ(err, "couldn't add none.bin");
    EXPECT_FALSE(fs::exists(at("missing.oenv")));

    // One changed byte in the stored picture: its CRC-32 no longer matches, nothing is written.
    Bytes file = readFile(at("old.oenv"));
    // The picture is stored uncompressed, so its bytes lie unchanged in the archive and can be
    // searched for directly.
    const auto spot = std::search(file.begin(), file.end(), thumb.begin(), thumb.end());
    ASSERT_NE(spot, file.end());
    // An XOR with a non-zero value is sure to change the byte, while sizes and offsets stay as
    // they were, so the checksum is what reveals the damage.
    spot[thumb.size() / 2] ^= 0x5A;
    // The temporary stream closes at the end of this statement, so the damaged file is fully
    // written before oenvWrite reads it.
    std::ofstream(at("old.oenv"), std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    EXPECT_FALSE(oenvWrite(at("bad.oenv"), m, copies, err, {}));
    EXPECT_EQ(err, "couldn't finish " + at("bad.oenv") +
                       ": couldn't copy thumb.png: damaged entry (CRC-32)");
    EXPECT_FALSE(fs::exists(at("bad.oenv")));
    EXPECT_FALSE(leftovers());
}

TEST_F(OenvWriter, NoMembersLeavesOnlyTheManifest) {
    std::string err;
    // An empty member list is not an error.
    ASSERT_TRUE(oenvWrite(at("e.oenv"), OenvManifest(), {}, err, {})) << err;
    EXPECT_EQ(names(at("e.oenv")), std::vector<std::string>{"oenv.json"});
}

TEST_F(OenvWriter, FailuresKeepTheOldPackageAndLeaveNoWorkingFile) {
    OenvManifest m;
    m.scene = "scene.bin";
    std::string err;
    ASSERT_TRUE(oenvWrite(at("p.oenv"), m, {member("scene.bin", {1, 2, 3}, 0, 0, 1)}, err, {})) << err;
    // Compared after each refusal in the loop, so a write that altered the target would show.
    const Bytes original = readFile(dir / "p.oenv");

    const struct {
        const char* what;
        OenvMember mem;
        // The message gives the member's name as the caller wrote it, without the .lz that LZMA
        // members get. For a member read from disk it gives the file's path instead.
        std::string error;
    } cases[] = {
        {"parent component", member("../x", {1}), "couldn't add ../x"},
        {"absolute", member("/abs", {1}), "couldn't add /abs"},
        {"drive", member("c:x", {1}, 1), "couldn't add c:x"},
        {"lzma name", member("../x", {1}, 0, 0, 1), "couldn't add ../x"},
        {"lzma drive", member("c:", {1}, 0, 0, 1), "couldn't add c:"},
        {"empty name", member("", {1}), "couldn't add "},
        {"missing file", [&] {
             // Built in a lambda that is called on the spot, as member() has no parameter for the
             // file.
             OenvMember mem = member("f.bin", {});
             mem.file = at("missing.bin");
             return mem;
         }(), "couldn't add " + at("missing.bin")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared so that a message left by the previous case cannot pass for this one.
        err.clear();
        // ok.bin goes first, so the refusal comes in a list that also holds an acceptable member,
        // and that member must not reach the package either.
        EXPECT_FALSE(oenvWrite(at("p.oenv"), m, {member("ok.bin", {5}), c.mem}, err, {}));
        EXPECT_EQ(err, c.error);
        EXPECT_EQ(readFile(dir / "p.oenv"), original);
        EXPECT_FALSE(leftovers());
    }

    // Duplicate names cannot both go into one archive.
    EXPECT_FALSE(oenvWrite(at("p.oenv"), m, {member("d", {1}), member("d", {2})}, err, {}));
    EXPECT_EQ(err, "couldn't add d");
    EXPECT_FALSE(leftovers());

    // The working file lies beside the target, so a missing directory stops the write at the
    // start. The end of the message is the system's text for the error.
    EXPECT_FALSE(oenvWrite(at("no/such/dir/p.oenv"), m, {}, err, {}));
    EXPECT_EQ(err, "can't write " + at("no/such/dir/p.oenv") + ": No such file or directory");
}

TEST_F(OenvWriter, AFailedRenameKeepsTheTargetAndRemovesThePartFile) {
    // A non-empty directory under the package's name cannot be renamed over.
    fs::create_directories(dir / "p.oenv" / "keep");
    std::string err;
    // Nothing is wrong with the content here, so the write gets as far as the rename and has to
    // clean up a finished working file.
    EXPECT_FALSE(oenvWrite(at("p.oenv"), OenvManifest(), {}, err, {}));
    EXPECT_EQ(err, "couldn't replace " + at("p.oenv") + ": Is a directory");
    EXPECT_TRUE(fs::is_directory(dir / "p.oenv" / "keep"));
    EXPECT_FALSE(fs::exists(at("p.oenv.part")));
}

TEST_F(OenvWriter, RewriteManifestKeepsEveryOtherEntry) {
    OenvManifest m;
    m.name = "before";
    m.scene = "scene.bin";
    std::string err;
    // The members cover LZMA, deflated and stored entries. oenv.json.bak begins with the
    // manifest's name, so a rewrite that matched entries by prefix would lose it.
    ASSERT_TRUE(oenvWrite(at("p.oenv"), m,
                          {member("scene.bin", sample(40000, 8), 0, 0, 1), member("oenv.json.bak", sample(900, 9)),
                           member("thumb.png", sample(3000, 10), 1), member("apks/a.apk", sample(50000, 11), 0, 1)},
                          err, {}))
        << err;
    zipio::Reader before;
    ASSERT_TRUE(zipio::openFile(before, at("p.oenv"), err));
    std::vector<zipio::Entry> old;
    std::vector<Bytes> oldRaw;
    // Starts at 1 to pass over the manifest, so old[i] belongs to entry i + 1, before the rewrite
    // and after it.
    for (uint64_t i = 1; i < zipio::entryCount(before); ++i) {
        old.emplace_back();
        ASSERT_TRUE(zipio::entryAt(before, i, old.back()));
        oldRaw.emplace_back();
        // Takes the bytes as they lie in the archive, still compressed. This is stricter than
        // comparing contents: an entry packed again with other settings would unpack alike but
        // differ here.
        ASSERT_TRUE(zipio::readRaw(before, i, oldRaw.back(), 1 << 26, err));
    }
    // Closed first, because the rewrite replaces this file.
    zipio::close(before);

    m.name = "after";
    // The added setting changes the length of the manifest text, so the test also covers entries
    // that may have to move.
    m.settings.msaa = 2;
    ASSERT_TRUE(oenvRewriteManifest(at("p.oenv"), m, err)) << err;
    EXPECT_FALSE(leftovers());

    zipio::Reader after;
    ASSERT_TRUE(zipio::openFile(after, at("p.oenv"), err));
    // Fatal, because the loop below reads entries by index up to old.size().
    ASSERT_EQ(zipio::entryCount(after), old.size() + 1);
    Bytes text;
    ASSERT_TRUE(zipio::readToMemory(after, 0, text, 1 << 20, err));
    EXPECT_EQ(std::string(text.begin(), text.end()), oenv_detail::manifestJson(m));
    for (size_t i = 0; i < old.size(); ++i) {
        SCOPED_TRACE(old[i].name);
        zipio::Entry e;
        ASSERT_TRUE(zipio::entryAt(after, i + 1, e));
        EXPECT_EQ(e.name, old[i].name);
        EXPECT_EQ(e.method, old[i].method);
        EXPECT_EQ(e.crc, old[i].crc);
        EXPECT_EQ(e.size, old[i].size);
        Bytes raw;
        ASSERT_TRUE(zipio::readRaw(after, i + 1, raw, 1 << 26, err));
        EXPECT_EQ(raw, oldRaw[i]);
    }
    OenvManifest back;
    ASSERT_TRUE(oenvReadManifest(at("p.oenv"), back));
    EXPECT_EQ(back.name, "after");
    EXPECT_EQ(back.settings.msaa, 2);
}

TEST_F(OenvWriter, RewriteManifestFailures) {
    // A file that is no archive and a file that does not exist give the same message, with no
    // reason attached.
    std::ofstream(dir / "junk.oenv") << "not a zip archive at all";
    std::string err;
    EXPECT_FALSE(oenvRewriteManifest(at("junk.oenv"), OenvManifest(), err));
    EXPECT_EQ(err, "can't read " + at("junk.oenv"));
    EXPECT_FALSE(leftovers());
    EXPECT_FALSE(oenvRewriteManifest(at("missing.oenv"), OenvManifest(), err));
    EXPECT_EQ(err, "can't read " + at("missing.oenv"));
}

}  // namespace
