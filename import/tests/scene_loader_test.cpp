#include "import/scene_loader.h"

#include <gtest/gtest.h>

#include <type_traits>
#include <utility>

namespace {

// A loader made by the entry starts empty, with the world's fall limit at 30, and moves
// whole (the entry keeps loaders in a list while their threads run).
TEST(SceneLoaderRecord, StartsEmptyAndMovesWhole) {
    SceneLoader l;
    EXPECT_TRUE(l.meshes.empty());
    EXPECT_TRUE(l.animGroups.empty());
    EXPECT_TRUE(l.spawnPoints.empty());
    EXPECT_TRUE(l.world.empty());
    EXPECT_EQ(l.world.fallLimit, 30.0f);
    EXPECT_EQ(l.verbose, 0);
    EXPECT_EQ(l.iblWidth, 0u);
    EXPECT_EQ(SceneLoader::SpawnPt{}.marker, -1);
    EXPECT_EQ(SceneLoader::AnimGroup{}.clip.rate, 24.0f);

    l.meshes.resize(2);
    l.animGroups.push_back({});
    l.animGroups[0].skins.push_back({1, {0, 1, 2}, {0, 0, 0, 0}, {255, 0, 0, 0}});
    l.textureOverrides["0123456789abc"].push_back({7, std::make_shared<const TexSource>()});
    const SceneLoader moved = std::move(l);
    EXPECT_EQ(moved.meshes.size(), 2u);
    EXPECT_EQ(moved.animGroups[0].skins[0].mesh, 1);
    EXPECT_EQ(moved.textureOverrides.at("0123456789abc").size(), 1u);
    static_assert(std::is_nothrow_move_constructible_v<SceneLoader>);
}

}  // namespace
