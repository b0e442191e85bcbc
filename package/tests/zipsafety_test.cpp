/*
 * Builds small zips in a temporary directory and compares the verdict of zipread::validateArchive
 * with the exact message expected for each. Members are written under harmless names and sizes,
 * then edited in place, which gives archives holding names or declared sizes that do not match
 * what was really stored. The helper check opens the result and turns the verdict into a string,
 * empty for a pass, so the case tables only need to list messages. Each case gets its own file
 * name, so no archive is reused between cases.
 */
#include "package/zipsafety.h"

#include <gtest/gtest.h>

#include "testing/zip_fixture.h"

namespace {

using namespace ztest;
using hslcook::zipsafety::ArchiveReadLimits;
using hslcook::zipsafety::kApkReadLimits;
using hslcook::zipsafety::kSceneReadLimits;

class ZipSafety : public TempDir {
protected:
    // Validates the zip at `p`; returns "" when it passes, else the message.
    static std::string check(const fs::path& p, const ArchiveReadLimits& limits) {
        zipio::Reader r;
        std::string err;
        // EXPECT and not ASSERT, because a fatal gtest assertion can't be used in a function that
        // returns a value.
        EXPECT_TRUE(zipio::openFile(r, p.string(), err)) << err;
        std::string msg;
        const bool ok = zipread::validateArchive(r, limits, &msg);
        // A failure without a message would come back as an empty string and count as a pass, so
        // the two must agree.
        EXPECT_EQ(ok, msg.empty()) << msg;
        // The verdict must be the same when the caller asks for no message.
        EXPECT_EQ(ok, zipread::validateArchive(r, limits, nullptr));
        return ok ? std::string() : msg;
    }

    // A zip holding "ok.txt" and then one member whose name is `name` (written under a
    // placeholder of the same length and renamed in place, so any bytes are possible).
    fs::path withName(const std::string& name, int n) {
        const fs::path p = dir / ("n" + std::to_string(n) + ".zip");
        std::string placeholder = "Q" + std::to_string(n);
        // Cuts or pads to the length of the name, so the rename moves no bytes: for n = 12 a
        // four-byte name gives "Q12Q", and for n = 1 a two-byte name gives "Q1".
        placeholder.resize(name.size(), 'Q');
        writeZip(p, {{"ok.txt", text("fine")}, {placeholder, text("x")}});
        if (placeholder != name) renameMember(p, placeholder, name);
        return p;
    }
};

TEST_F(ZipSafety, LimitSets) {
    // The per-entry limits are 2 GiB here and 1 GiB for scenes; both totals are 4 GiB less one
    // byte.
    EXPECT_EQ(kApkReadLimits.maxEntries, 65535u);
    EXPECT_EQ(kApkReadLimits.maxEntryBytes, 2147483648u);
    EXPECT_EQ(kApkReadLimits.maxTotalBytes, 4294967295u);
    EXPECT_EQ(kSceneReadLimits.maxEntries, 32768u);
    EXPECT_EQ(kSceneReadLimits.maxEntryBytes, 1073741824u);
    EXPECT_EQ(kSceneReadLimits.maxTotalBytes, 4294967295u);
}

TEST_F(ZipSafety, NameRules) {
    // Dots are refused only as a whole ".." component, so "..a" and "a.." pass, while "./" fails
    // because no real component is left.
    const struct {
        std::string name;
        bool ok;
    } cases[] = {
        {"C:/x", false},     {"z:", false},        {"../x", false},  {"a/../b", false},
        {"a\\b\\..\\c", false}, {"..", false},     {"a/:b", false},  {"a\tb", false},
        {"a\x01", false},    {"/a", false},        {"\\a", false},   {"./", false},
        {"././/", false},    {"file\\", false},    {"a/.b", true},   {"..a", true},
        {"a..", true},       {"./a", true},        {"a//b", true},   {"\xc3\xa9t\xc3\xa9", true},
        {"a b/c.d", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path p = withName(c.name, n++);
        // The harmless member comes first, so the message must point at entry 1 and not just at
        // the start of the archive.
        const std::string msg = check(p, kApkReadLimits);
        if (c.ok)
            EXPECT_EQ(msg, "") << c.name;
        else
            EXPECT_EQ(msg, "unsafe entry name at entry 1 ('" + zipio::printable(c.name) + "')") << c.name;
    }
}

TEST_F(ZipSafety, TrailingSeparatorNeedsADirectory) {
    // The zip layer reports a name ending in a slash as a directory.
    writeZip(dir / "slash.zip", {{"dir/", {}}, {"dir/f", text("f")}});
    EXPECT_EQ(check(dir / "slash.zip", kSceneReadLimits), "");

    // A backslash-terminated name is a file unless its attributes say directory.
    writeZip(dir / "back.zip", {{"dirQ", {}}});
    // Both names are four bytes long, as an in-place rename needs.
    renameMember(dir / "back.zip", "dirQ", "dir\\");
    EXPECT_EQ(check(dir / "back.zip", kSceneReadLimits), "unsafe entry name at entry 0 ('dir\\')");
    patchCentral(dir / "back.zip", "dir\\", Field::ExternalAttrs, 0x10);  // MS-DOS directory bit
    EXPECT_EQ(check(dir / "back.zip", kSceneReadLimits), "");
}

TEST_F(ZipSafety, DuplicatesAfterNormalising) {
    // The later member is the one reported, in its stored spelling. Letter case counts, and a path
    // that merely continues another is no duplicate.
    const struct {
        std::vector<std::string> names;
        std::string msg;
    } cases[] = {
        {{"a/b", "a//./b"}, "duplicate normalized entry name at entry 1 ('a//./b')"},
        {{"x", "a/b", "a\\b"}, "duplicate normalized entry name at entry 2 ('a\\b')"},
        {{"d/", "d/./"}, "duplicate normalized entry name at entry 1 ('d/./')"},
        {{"a/b", "A/b"}, ""},
        {{"a/b", "a/b/c"}, ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::vector<Member> ms;
        std::vector<std::string> placeholders;
        for (size_t i = 0; i < c.names.size(); ++i) {
            // The leading index keeps placeholders distinct even when cut to one byte: "x", "a/b"
            // and "a\b" are written as "0", "1PP" and "2PP".
            std::string ph = std::to_string(i) + "P";
            ph.resize(c.names[i].size(), 'P');
            placeholders.push_back(ph);
            ms.push_back({ph, text("v")});
        }
        const fs::path p = dir / ("d" + std::to_string(n++) + ".zip");
        writeZip(p, ms);
        for (size_t i = 0; i < c.names.size(); ++i) renameMember(p, placeholders[i], c.names[i]);
        EXPECT_EQ(check(p, kSceneReadLimits), c.msg) << c.names[1];
    }
}

TEST_F(ZipSafety, DeclaredSizes) {
    const uint32_t gib = 1u << 30;
    // Limits are inclusive: 1 GiB passes for a scene and one byte more fails. The 0xfffffff0 pair
    // adds up to 8589934560, which would wrap to 4294967264 in 32 bits and slip under the total,
    // so the sum has to be kept in 64 bits.
    const struct {
        std::vector<uint32_t> sizes;  // declared in the central directory
        ArchiveReadLimits limits;
        std::string msg;
    } cases[] = {
        {{gib}, kSceneReadLimits, ""},
        {{gib + 1}, kSceneReadLimits, "entry is too large at entry 0 ('e0')"},
        {{7, gib + 1}, kApkReadLimits, ""},
        {{gib, gib, gib, 7}, kSceneReadLimits, ""},
        // Four times 1 GiB is one byte over the total.
        {{gib, gib, gib, gib}, kSceneReadLimits, "declared uncompressed total is too large at entry 3 ('e3')"},
        {{0xfffffff0u, 0xfffffff0u}, ArchiveReadLimits{10, ~0ull, 4294967295ull},
         "declared uncompressed total is too large at entry 1 ('e1')"},
        {{0xfffffff0u, 0xfffffff0u}, ArchiveReadLimits{10, ~0ull, ~0ull}, ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path p = dir / ("s" + std::to_string(n++) + ".zip");
        std::vector<Member> ms;
        // Each member really holds one byte; only its declared size is raised below, so huge sizes
        // cost no disk space.
        for (size_t i = 0; i < c.sizes.size(); ++i) ms.push_back({"e" + std::to_string(i), text("x")});
        writeZip(p, ms);
        for (size_t i = 0; i < c.sizes.size(); ++i) patchCentral(p, "e" + std::to_string(i), Field::Size, c.sizes[i]);
        // The counter has already moved on, so the number printed is the case's index plus one.
        EXPECT_EQ(check(p, c.limits), c.msg) << n;
    }
}

TEST_F(ZipSafety, EntryCount) {
    std::vector<Member> ms;
    for (int i = 0; i < 5; ++i) ms.push_back({"dir" + std::to_string(i) + "/", {}});
    writeZip(dir / "five.zip", ms);
    // Directories count as entries too, and a count equal to the limit passes.
    EXPECT_EQ(check(dir / "five.zip", ArchiveReadLimits{4, ~0ull, ~0ull}), "too many entries");
    EXPECT_EQ(check(dir / "five.zip", ArchiveReadLimits{5, ~0ull, ~0ull}), "");
}

TEST_F(ZipSafety, ApkEntryCountLimit) {
    // 65535 entries is the most an APK may have.
    std::vector<Member> ms;
    // One member more than the limit, named "0" to "65535" so that each name equals its entry
    // index.
    for (int i = 0; i < 65536; ++i) ms.push_back({std::to_string(i), {}});
    writeZip(dir / "many.zip", ms);
    EXPECT_EQ(check(dir / "many.zip", kApkReadLimits), "too many entries");
    zipio::Reader r;
    std::string err;
    // Opened here directly, since going on with a reader that failed to open would make the next
    // result meaningless.
    ASSERT_TRUE(zipio::openFile(r, (dir / "many.zip").string(), err)) << err;
    // With a higher count limit the first 65535 entries pass; the next one meets the cap on
    // recorded names.
    EXPECT_FALSE(zipread::validateArchive(r, ArchiveReadLimits{65536, ~0ull, ~0ull}, &err));
    EXPECT_EQ(err, "unsafe entry name at entry 65535 ('65535')");
}

}  // namespace
