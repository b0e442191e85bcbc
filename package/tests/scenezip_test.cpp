#include "package/scenezip.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/zip_fixture.h"

namespace {

using namespace ztest;

class SceneZip : public TempDir {
protected:
    Bytes scene = pattern(600000, 5);

    // An APK whose scene archive is written with `level` under `member`.
    std::string apk(const std::string& name, zipio::Level level, const std::string& member = "assets/scene.zip") {
        const fs::path p = dir / name;
        writeZip(p, {{"AndroidManifest.xml", text("<manifest/>"), zipio::Level::Default},
                     {member, scene, level},
                     {"classes.dex", pattern(3000, 9), zipio::Level::Default}});
        return p.string();
    }
};

TEST_F(SceneZip, UnpacksEveryWayTheMemberIsStored) {
    const struct {
        const char* file;
        zipio::Level level;
        const char* member;
    } cases[] = {
        {"deflated.apk", zipio::Level::Default, "assets/scene.zip"},
        {"fast.apk", zipio::Level::Fast, "assets/scene.zip"},
        {"stored.apk", zipio::Level::Store, "assets/scene.zip"},
        {"case.apk", zipio::Level::Default, "Assets/Scene.ZIP"},
    };
    for (const auto& c : cases) {
        const scenezip::Bytes b = scenezip::unpack(apk(c.file, c.level, c.member));
        ASSERT_TRUE(b) << c.file;
        EXPECT_TRUE(*b == scene) << c.file;
    }
    // An empty scene archive is read as empty bytes, not as a failure.
    writeZip(dir / "empty.apk", {{"assets/scene.zip", {}, zipio::Level::Default}});
    const scenezip::Bytes e = scenezip::unpack((dir / "empty.apk").string());
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->empty());
}

TEST_F(SceneZip, FailuresGiveNull) {
    // Damaged deflate data fails the fast path and the zip layer alike.
    const std::string damaged = apk("damaged.apk", zipio::Level::Default);
    Bytes b = readFile(damaged);
    const size_t at = dataStart(b, "assets/scene.zip");
    ASSERT_NE(at, 0u);
    for (size_t i = 0; i < 64; ++i) b[at + 100 + i] ^= 0x5a;
    writeFile(damaged, b);

    // A stored archive whose CRC-32 does not match.
    const std::string badCrc = apk("crc.apk", zipio::Level::Store);
    patchCentral(badCrc, "assets/scene.zip", Field::Crc, 0x12345678);
    // The same for a deflated one: libdeflate's output fails the check, then the zip layer's.
    const std::string badCrcDeflated = apk("crcd.apk", zipio::Level::Default);
    patchCentral(badCrcDeflated, "assets/scene.zip", Field::Crc, 0x12345678);

    // A compressed size claiming more than the file holds reaches over the next entry's
    // bytes: the APK is refused as one whose entries overlap.
    const std::string longClaim = apk("claim.apk", zipio::Level::Default);
    patchCentral(longClaim, "assets/scene.zip", Field::CompSize, 0xfffffff0u);
    EXPECT_EQ(scenezip::unpack(longClaim), nullptr);

    // Refused by the APK limits: an entry escaping its folder beside a good scene archive.
    const fs::path refused = dir / "refused.apk";
    writeZip(refused, {{"assets/scene.zip", scene, zipio::Level::Default}, {"QQQQQ", text("x")}});
    renameMember(refused, "QQQQQ", "../up");

    writeZip(dir / "noscene.apk", {{"assets/other.zip", scene, zipio::Level::Default}});
    writeFile(dir / "notzip.apk", text("not a zip archive at all"));

    for (const std::string& p : {damaged, badCrc, badCrcDeflated, refused.string(),
                                (dir / "noscene.apk").string(), (dir / "notzip.apk").string(),
                                (dir / "missing.apk").string()})
        EXPECT_FALSE(scenezip::unpack(p)) << p;
}

TEST_F(SceneZip, UnpinnedPathsAreNeverCached) {
    const std::string p = apk("a.apk", zipio::Level::Default);
    const scenezip::Bytes a = scenezip::get(p), b = scenezip::get(p);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a.get(), b.get());
    EXPECT_TRUE(*a == *b);
    EXPECT_TRUE(scenezip::cache().entries.empty());
}

TEST_F(SceneZip, PinnedPathSharesOneUnpackingAcrossThreads) {
    const std::string p = apk("a.apk", zipio::Level::Default);
    const std::string q = apk("b.apk", zipio::Level::Store);
    scenezip::Keep keep({p, q});
    std::vector<scenezip::Bytes> got(16);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] { got[i] = scenezip::get(i % 2 ? q : p); });
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_TRUE(got[i]);
        EXPECT_EQ(got[i].get(), got[i % 2].get()) << i;
    }
    EXPECT_NE(got[0].get(), got[1].get());
    EXPECT_TRUE(*got[0] == scene);
    EXPECT_TRUE(*got[1] == scene);
}

TEST_F(SceneZip, OverlappingPins) {
    const std::string p = apk("a.apk", zipio::Level::Default);
    scenezip::Bytes first;
    {
        auto outer = std::make_unique<scenezip::Keep>(std::vector<std::string>{p});
        first = scenezip::get(p);
        ASSERT_TRUE(first);
        {
            scenezip::Keep inner({p, p});  // listed twice: pinned twice
            EXPECT_EQ(scenezip::get(p).get(), first.get());
            outer.reset();  // the outer load ends first
            EXPECT_EQ(scenezip::get(p).get(), first.get());
            EXPECT_EQ(scenezip::cache().pins.at(p), 2);
        }
        EXPECT_EQ(scenezip::cache().pins.count(p), 0u);
        EXPECT_EQ(scenezip::cache().entries.count(p), 0u);
    }
    // The reader that kept the bytes still has them; a new request unpacks afresh.
    EXPECT_TRUE(*first == scene);
    const scenezip::Bytes again = scenezip::get(p);
    ASSERT_TRUE(again);
    EXPECT_NE(again.get(), first.get());
}

TEST_F(SceneZip, MissingMemberIsRememberedWhilePinned) {
    const fs::path p = dir / "late.apk";
    writeZip(p, {{"AndroidManifest.xml", text("<manifest/>")}});
    {
        scenezip::Keep keep({p.string()});
        EXPECT_FALSE(scenezip::get(p.string()));
        // The archive gains its scene, but the pinned failure is not retried.
        apk("late.apk", zipio::Level::Default);
        EXPECT_FALSE(scenezip::get(p.string()));
    }
    const scenezip::Bytes b = scenezip::get(p.string());
    ASSERT_TRUE(b);
    EXPECT_TRUE(*b == scene);
}

}  // namespace
