/*
 * Feeds hand-built manifests to parseAsmh and checks the resulting map from (package, ingestion
 * id, target) keys to paths. Most tests go through parse(), which starts from an empty map and
 * also requires the return value to agree with whether the map was filled. The cases cover key
 * lookup and hashing, duplicate keys, the limits on single entries and on the list, the choice of
 * the list among the root's fields, and damaged headers. The damage is done by patching bytes of a
 * valid manifest at offsets found through its root table.
 */
#include "import/asmh.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "import/tests/home_records.h"

namespace {

using homerec::Bytes;
using homerec::ManifestEntry;

constexpr uint64_t k32 = 1ull << 32;

AssetManifest parse(const Bytes& b, bool* ok = nullptr) {
    AssetManifest m;
    const bool r = parseAsmh(b.data(), b.size(), m);
    if (ok) *ok = r;
    EXPECT_EQ(r, !m.empty());
    return m;
}

// Position of the root's field table in a manifest.
size_t rootFieldTable(const Bytes& b) {
    // The root offset is stored at byte 16 and counts from there, hence 16 is added back.
    const size_t t = 16 + bytes::rd32(&b[16]);
    // The table starts with a signed distance that is subtracted to reach its field table, so a
    // negative value points forward. The header tests below patch this same word.
    return size_t(int64_t(t) - int32_t(bytes::rd32(&b[t])));
}

TEST(Asmh, EntriesAreStoredUnderTheirKeyAndTheKeyWithoutPackage) {
    const Bytes b = homerec::manifest(
        {{5, k32 + 1, 0x11, "meshes/a.rendmesh"}, {6, k32 + 2, 0x22, "textures/b.rendtxtr"}});
    bool ok = false;
    const AssetManifest m = parse(b, &ok);
    EXPECT_TRUE(ok);
    // Two entries, each stored under its own package and under package 0, give four keys.
    EXPECT_EQ(m.size(), 4u);
    EXPECT_EQ(m.at({5, k32 + 1, 0x11}), "meshes/a.rendmesh");
    EXPECT_EQ(m.at({0, k32 + 1, 0x11}), "meshes/a.rendmesh");
    EXPECT_EQ(m.at({6, k32 + 2, 0x22}), "textures/b.rendtxtr");
    EXPECT_EQ(m.at({0, k32 + 2, 0x22}), "textures/b.rendtxtr");
    EXPECT_EQ(m.count({5, k32 + 1, 0x12}), 0u);
}

TEST(Asmh, HashFollowsTheKeyMembers) {
    const AssetKeyHash h;
    // By numbers: 1 ^ 4 ^ 16 = 21.
    EXPECT_EQ(h({1, 2, 4}), size_t(1 ^ (2 << 1) ^ (4 << 2)));
    EXPECT_EQ(h({0, 1ull << 63, 0}), size_t(0));                // the shift drops the top bit
    EXPECT_EQ(h({0, 0, 0x80000000u}), size_t(0x200000000ull));  // widened before the shift
}

TEST(Asmh, ALaterEntryOfTheSameKeyWins) {
    // All three entries share the package-free key {0, 2^32, 9}, so the third overwrites it.
    // Package 2 has a single entry, which keeps its own key.
    const AssetManifest m = parse(homerec::manifest(
        {{1, k32, 9, "a/first"}, {2, k32, 9, "a/second"}, {1, k32, 9, "a/third"}}));
    EXPECT_EQ(m.at({1, k32, 9}), "a/third");
    EXPECT_EQ(m.at({2, k32, 9}), "a/second");
    EXPECT_EQ(m.at({0, k32, 9}), "a/third");
}

TEST(Asmh, EntriesFailingATestAreSkipped) {
    // 2 + 1023 = 1025 bytes, one over the limit. The substr(1) below drops the "d" and leaves 1024
    // bytes that still contain the slash, so only the length differs between the two cases.
    const std::string longPath = "d/" + std::string(1023, 'x');
    struct Case {
        const char* what;
        ManifestEntry e;
        bool kept;
    } cases[] = {
        {"ingestion id below 2^32", {1, k32 - 1, 3, "a/b"}, false},
        {"ingestion id 2^32", {1, k32, 3, "a/b"}, true},
        {"path without a slash", {1, k32 + 5, 3, "ab"}, false},
        {"path of 1025 bytes", {1, k32 + 6, 3, longPath}, false},
        {"path of 1024 bytes", {1, k32 + 7, 3, longPath.substr(1)}, true},
        {"empty path", {1, k32 + 8, 3, ""}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A good first entry makes the list the entry list; the case follows it.
        const AssetManifest m = parse(homerec::manifest({{1, k32 + 100, 1, "x/y"}, c.e}));
        EXPECT_EQ(m.count({1, c.e.ingestion, c.e.target}), c.kept ? 1u : 0u);
        // Two keys come from the good first entry and two more from the case when it is kept.
        EXPECT_EQ(m.size(), c.kept ? 4u : 2u);
    }
}

TEST(Asmh, TheFirstFieldWhoseFirstElementIsAnEntryIsTheList) {
    // Only the first element is bad here (ingestion id 7 is below 2^32). The second would pass,
    // which shows that the first element alone decides whether a field is the list.
    const fbx::Ref junk = fbx::vec(
        {homerec::manifestEntry({1, 7, 1, "a/b"}), homerec::manifestEntry({1, k32, 1, "a/b"})});
    const fbx::Ref good = fbx::vec({homerec::manifestEntry({2, k32 + 1, 1, "c/d"})});
    const fbx::Ref later = fbx::vec({homerec::manifestEntry({3, k32 + 2, 1, "e/f"})});
    // The search has to step over a rejected list, an absent field and a plain integer before it
    // reaches the good list. The later valid list must not be merged in, so the size stays 2.
    const AssetManifest m = parse(homerec::manifestAround(
        fbx::table({fbx::off(junk), fbx::none(), fbx::u32(0), fbx::off(good), fbx::off(later)})));
    EXPECT_EQ(m.size(), 2u);
    EXPECT_EQ(m.at({2, k32 + 1, 1}), "c/d");

    // Only a list whose first element fails: nothing.
    bool ok = true;
    EXPECT_TRUE(parse(homerec::manifestAround(fbx::table({fbx::off(junk)})), &ok).empty());
    EXPECT_FALSE(ok);
}

TEST(Asmh, ListsOfUpTo10000EntriesAreRead) {
    // At the limit all entries are read, giving 20000 keys. One entry more refuses the whole list
    // instead of cutting it to 10000.
    for (uint32_t n : {10000u, 10001u}) {
        SCOPED_TRACE(n);
        std::vector<ManifestEntry> entries;
        for (uint32_t i = 0; i < n; ++i)
            entries.push_back({1, k32 + i, 0, "m/" + std::to_string(i)});
        const AssetManifest m = parse(homerec::manifest(entries));
        EXPECT_EQ(m.size(), n <= 10000 ? 2u * n : 0u);
    }
}

TEST(Asmh, BrokenHeadersAreRefused) {
    const Bytes good = homerec::manifest({{1, k32, 2, "a/b"}});
    // Makes sure that resize(63) below really shortens the data; on a smaller manifest it would
    // pad with zeros instead.
    ASSERT_GE(good.size(), 64u);
    const size_t vt = rootFieldTable(good);
    struct Case {
        const char* what;
        Bytes b;
    };
    std::vector<Case> cases;
    Bytes b = good;
    b.resize(63);
    cases.push_back({"63 bytes", b});
    b = good;
    b[3] = 'X';
    cases.push_back({"wrong magic", b});
    for (uint16_t size : {0, 4, 5}) {
        b = good;
        bytes::wr16(&b[vt], size);
        cases.push_back({"root field table of 0, 4 or 5 bytes", b});
    }
    b = good;
    // The offset counts from byte 16, so a value equal to the file size lands 16 bytes past the
    // end.
    bytes::wr32(&b[16], uint32_t(b.size()));
    cases.push_back({"root past the end", b});
    b = good;
    // Subtracting the largest positive distance gives a position below zero.
    bytes::wr32(&b[16 + bytes::rd32(&good[16])], 0x7FFFFFFF);
    cases.push_back({"field table before the data", b});
    b = good;
    // Read as signed this is -2^31, so subtracting it moves about 2 GiB forward.
    bytes::wr32(&b[16 + bytes::rd32(&good[16])], 0x80000000u);
    cases.push_back({"field table past the end", b});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool ok = true;
        EXPECT_TRUE(parse(c.b, &ok).empty());
        EXPECT_FALSE(ok);
    }
    // The unpatched manifest still reads, so the refusals above come from the patches.
    EXPECT_EQ(parse(good).size(), 2u);
}

// A non-empty map makes parseAsmh return true without using the data: ten zero bytes succeed, and
// a valid manifest adds nothing. The calls bypass parse() because that always begins with an empty
// map.
TEST(Asmh, AMapHoldingEntriesIsLeftAlone) {
    AssetManifest m{{{1, 2, 3}, "kept"}};
    const Bytes junk(10, 0);
    EXPECT_TRUE(parseAsmh(junk.data(), junk.size(), m));
    const Bytes good = homerec::manifest({{1, k32, 2, "a/b"}});
    EXPECT_TRUE(parseAsmh(good.data(), good.size(), m));
    EXPECT_EQ(m.size(), 1u);
}

}  // namespace
