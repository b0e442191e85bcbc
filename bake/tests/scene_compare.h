// Member-by-member comparison of scenes for the baked scene tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/hsl_scene.h"

namespace bakedtest {

// Differences are reported through GoogleTest: the void functions walk a pair of meshes, points or
// worlds and record a non-fatal failure for a differing member, so one run can list many
// differences. The bool helpers beneath them cover what plain == cannot: C arrays, and objects
// held by shared pointer, where == would compare addresses. Lists of structs are checked for
// length first and then pairwise by index, so order matters. The scene predicate stands apart: it
// takes a single scene, holds it against default values and returns a bool for the caller to
// assert on.
template <class T, size_t N>
bool sameArray(const T (&a)[N], const T (&b)[N]) {
    // Both parameters are references to arrays, so sizeof a is the size of the whole array: four
    // floats give 16 bytes. The test is on bits, not values: 0.0f and -0.0f differ, while two NaNs
    // with the same bits match.
    return std::memcmp(a, b, sizeof a) == 0;
}

inline bool sameTex(const std::shared_ptr<const TexSource>& a,
                    const std::shared_ptr<const TexSource>& b) {
    // Two nulls match, and a null never matches an object. Past this line both pointers can be
    // dereferenced.
    if (!a || !b) return !a && !b;
    return a->data == b->data && a->width == b->width && a->height == b->height &&
           a->blockWidth == b->blockWidth && a->blockHeight == b->blockHeight &&
           a->levels == b->levels && a->hdr == b->hdr && a->layers == b->layers;
}

// Compares the pointed-to objects, so separately allocated ones with equal content match. T has to
// provide operator==.
template <class T>
bool sameShared(const std::shared_ptr<const T>& a, const std::shared_ptr<const T>& b) {
    if (!a || !b) return !a && !b;
    return *a == *b;
}

// These macros expand to the names a and b, so they work only where the two objects are called
// that. EXPECT_EQ applies == without tolerance: a float member has to come back exactly.
#define BAKED_EQ(member) EXPECT_EQ(a.member, b.member) << #member
// EXPECT_EQ on C arrays would compare their addresses, which differ between two objects. The
// failure message names the member but shows no values.
#define BAKED_ARR(member) EXPECT_TRUE(sameArray(a.member, b.member)) << #member
#define BAKED_TEX(member) EXPECT_TRUE(sameTex(a.member, b.member)) << #member
#define BAKED_HALF(member) EXPECT_TRUE(sameShared(a.member, b.member)) << #member

// Every stored member of two meshes (texture and half-float objects by content).
inline void expectSameMesh(const MeshData& a, const MeshData& b) {
    BAKED_EQ(name);
    BAKED_EQ(sourceId);
    // ASSERT_EQ returns from this function on a mismatch, which keeps the loop from indexing past
    // a shorter b: with 3 components against 2, b.components[2] is never read. The members below
    // then stay uncompared, while the calling test runs on. ASSERT_EQ also requires the function
    // to return void.
    ASSERT_EQ(a.components.size(), b.components.size());
    for (size_t i = 0; i < a.components.size(); ++i) {
        EXPECT_EQ(a.components[i].className, b.components[i].className);
        EXPECT_EQ(a.components[i].shortName, b.components[i].shortName);
        EXPECT_EQ(a.components[i].version, b.components[i].version);
        EXPECT_EQ(a.components[i].fields, b.components[i].fields);
    }
    BAKED_EQ(sky);
    BAKED_EQ(positions);
    BAKED_EQ(uv0);
    BAKED_EQ(colors);
    BAKED_EQ(uv2);
    BAKED_EQ(uv3);
    BAKED_EQ(indices);
    BAKED_EQ(vertexCount);
    BAKED_EQ(indexCount);
    BAKED_EQ(baseColorPixels);
    BAKED_EQ(baseColorWidth);
    BAKED_EQ(baseColorHeight);
    BAKED_EQ(hasBaseColor);
    BAKED_EQ(baseColorOwner);
    BAKED_EQ(baseColorAstc);
    BAKED_EQ(baseColorBlockWidth);
    BAKED_EQ(baseColorBlockHeight);
    BAKED_EQ(baseColorLevels);
    BAKED_EQ(normalPixels);
    BAKED_EQ(normalWidth);
    BAKED_EQ(normalHeight);
    BAKED_EQ(hasNormal);
    BAKED_EQ(ormPixels);
    BAKED_EQ(ormWidth);
    BAKED_EQ(ormHeight);
    BAKED_EQ(hasOrm);
    BAKED_EQ(ormPath);
    BAKED_EQ(emissivePixels);
    BAKED_EQ(emissiveWidth);
    BAKED_EQ(emissiveHeight);
    BAKED_EQ(hasEmissive);
    BAKED_EQ(lightmapPixels);
    BAKED_EQ(lightmapWidth);
    BAKED_EQ(lightmapHeight);
    BAKED_EQ(hasLightmap);
    // Two meshes built separately own different objects, so BAKED_EQ on a shared pointer would
    // fail on the address even with equal content.
    BAKED_HALF(lightmapHalf);
    BAKED_TEX(lightmapSource);
    BAKED_TEX(lightmapLdrSource);
    BAKED_EQ(reflectionPixels);
    BAKED_EQ(reflectionSize);
    BAKED_TEX(reflectionSource);
    BAKED_TEX(baseColorSource);
    BAKED_TEX(normalSource);
    BAKED_TEX(ormSource);
    BAKED_TEX(emissiveSource);
    // The pairs are compared in stored order: the same names and textures in another order fail.
    ASSERT_EQ(a.namedTextures.size(), b.namedTextures.size());
    for (size_t i = 0; i < a.namedTextures.size(); ++i) {
        EXPECT_EQ(a.namedTextures[i].first, b.namedTextures[i].first);
        EXPECT_TRUE(sameTex(a.namedTextures[i].second, b.namedTextures[i].second));
    }
    ASSERT_EQ(a.namedHdrTextures.size(), b.namedHdrTextures.size());
    for (size_t i = 0; i < a.namedHdrTextures.size(); ++i) {
        const auto& x = a.namedHdrTextures[i];
        const auto& y = b.namedHdrTextures[i];
        EXPECT_EQ(x.first, y.first);
        // Two null halves count as equal, so width and height are checked on their own.
        EXPECT_TRUE(sameShared(x.second.half, y.second.half));
        EXPECT_EQ(x.second.width, y.second.width);
        EXPECT_EQ(x.second.height, y.second.height);
        EXPECT_TRUE(sameTex(x.second.source, y.second.source));
    }
    BAKED_EQ(skyReflectionHalf);
    BAKED_EQ(skyReflectionSize);
    BAKED_EQ(skyReflectionMips);
    BAKED_TEX(skyReflectionSource);
    BAKED_ARR(lightmapUvScaleOffset);
    BAKED_EQ(vatTexels);
    BAKED_EQ(vatWidth);
    BAKED_EQ(vatHeight);
    BAKED_EQ(hasVat);
    BAKED_ARR(colorFactor);
    BAKED_ARR(instanceParams);
    BAKED_EQ(namedParams);
    BAKED_EQ(shaderKey);
    BAKED_EQ(program);
    BAKED_EQ(assetPath);
    BAKED_EQ(reservedFlag);
    BAKED_EQ(paramBytes);
    ASSERT_EQ(a.paramIndex.size(), b.paramIndex.size());
    for (size_t i = 0; i < a.paramIndex.size(); ++i) {
        EXPECT_EQ(a.paramIndex[i].hash, b.paramIndex[i].hash);
        EXPECT_EQ(a.paramIndex[i].offset, b.paramIndex[i].offset);
        EXPECT_EQ(a.paramIndex[i].size, b.paramIndex[i].size);
    }
    BAKED_EQ(samplerHashes);
    BAKED_EQ(auxPixels);
    BAKED_EQ(auxWidth);
    BAKED_EQ(auxHeight);
    BAKED_ARR(translation);
    BAKED_ARR(rotation);
    BAKED_ARR(scale);
    BAKED_ARR(placement);
    BAKED_EQ(usePlacement);
    BAKED_EQ(jointIndices);
    BAKED_EQ(jointWeights);
    BAKED_EQ(hasSkinData);
    BAKED_EQ(jointPalette);
    BAKED_EQ(blend);
    BAKED_EQ(additive);
    BAKED_EQ(cutout);
    BAKED_EQ(alphaCutoff);
    BAKED_EQ(alphaMode);
    BAKED_EQ(opacity);
    BAKED_EQ(overlay);
    BAKED_EQ(doubleSided);
    BAKED_EQ(skinned);
    BAKED_EQ(skinRecord);
    BAKED_ARR(animMatrix);
    BAKED_ARR(uvTransform);
    BAKED_EQ(bindPositions);
    BAKED_EQ(jointMatrices);
    BAKED_ARR(animBoundsMin);
    BAKED_ARR(animBoundsMax);
    BAKED_EQ(iblLit);
    BAKED_EQ(iblValuesSet);
    BAKED_EQ(lightmapFromOverride);
    BAKED_EQ(lightmapUv);
    BAKED_EQ(alphaMask);
    BAKED_EQ(normals);
    BAKED_EQ(tangents);
    BAKED_ARR(lightmapTint);
    BAKED_ARR(iblParams);
    BAKED_ARR(iblScales);
    BAKED_ARR(color);
    BAKED_EQ(tintAlphaAnimated);
}

// The parameters have to stay named a and b for the macros. A failure names the member but not the
// index of the point.
inline void expectSamePoint(const WorldPoint& a, const WorldPoint& b) {
    BAKED_EQ(name);
    BAKED_ARR(pos);
    BAKED_EQ(yaw);
    BAKED_ARR(exit);
}

// Every stored member of two worlds; the walk grid text is compared by the caller.
inline void expectSameWorld(const HomeWorld& a, const HomeWorld& b) {
    BAKED_EQ(origin);
    // The three lengths are settled before the first point is compared, so a differing hotspot
    // count also skips the spawns and seats. The loops can then index b by the sizes of a.
    ASSERT_EQ(a.spawns.size(), b.spawns.size());
    ASSERT_EQ(a.seats.size(), b.seats.size());
    ASSERT_EQ(a.hotspots.size(), b.hotspots.size());
    for (size_t i = 0; i < a.spawns.size(); ++i) expectSamePoint(a.spawns[i], b.spawns[i]);
    for (size_t i = 0; i < a.seats.size(); ++i) expectSamePoint(a.seats[i], b.seats[i]);
    for (size_t i = 0; i < a.hotspots.size(); ++i) expectSamePoint(a.hotspots[i], b.hotspots[i]);
    ASSERT_EQ(a.colliders.size(), b.colliders.size());
    for (size_t i = 0; i < a.colliders.size(); ++i) {
        const WorldCollider& x = a.colliders[i];
        const WorldCollider& y = b.colliders[i];
        EXPECT_EQ(x.name, y.name);
        EXPECT_EQ(x.kind, y.kind);
        // The member alone would not tell which collider of the loop differs, so its name is added
        // to the message.
        EXPECT_EQ(x.role, y.role) << x.name;
        EXPECT_TRUE(sameArray(x.world, y.world));
        EXPECT_TRUE(sameArray(x.half, y.half));
        EXPECT_EQ(x.radius, y.radius);
        EXPECT_EQ(x.length, y.length);
        EXPECT_EQ(x.positions, y.positions) << x.name;
        EXPECT_EQ(x.indices, y.indices) << x.name;
        EXPECT_EQ(x.mesh, y.mesh);
    }
    BAKED_EQ(walkablePositions);
    BAKED_EQ(walkableIndices);
    ASSERT_EQ(a.wallSpots.size(), b.wallSpots.size());
    for (size_t i = 0; i < a.wallSpots.size(); ++i) {
        EXPECT_EQ(a.wallSpots[i].name, b.wallSpots[i].name);
        EXPECT_TRUE(sameArray(a.wallSpots[i].world, b.wallSpots[i].world));
        EXPECT_EQ(a.wallSpots[i].width, b.wallSpots[i].width);
        EXPECT_EQ(a.wallSpots[i].height, b.wallSpots[i].height);
    }
    ASSERT_EQ(a.gravity.size(), b.gravity.size());
    for (size_t i = 0; i < a.gravity.size(); ++i) {
        const WorldGravity& x = a.gravity[i];
        const WorldGravity& y = b.gravity[i];
        EXPECT_EQ(x.name, y.name);
        EXPECT_EQ(x.kind, y.kind);
        EXPECT_TRUE(sameArray(x.world, y.world));
        EXPECT_TRUE(sameArray(x.half, y.half));
        EXPECT_EQ(x.radius, y.radius);
        EXPECT_EQ(x.priority, y.priority);
    }
    // Reached only when the list lengths asserted above agree.
    BAKED_EQ(fallLimit);
}

// A default-constructed scene in every member the reader touches.
inline bool isDefaultScene(const HslScene& s) {
    const HslScene d;
    return s.sources.empty() && s.meshes.empty() && s.meshSource.empty() &&
           s.animGroups.empty() && s.programs.empty() && sameArray(s.ambient, d.ambient) &&
           s.ambientFromProbes == 0 && !s.player && !s.saver && s.animatedMeshes.empty() &&
           s.loopSeconds == 0 && s.ambientOgg.empty() && s.ambientKind.empty() &&
           s.ambientName.empty() && s.sourceInfos.empty() && s.world.empty() &&
           s.world.origin.empty() && s.world.fallLimit == d.world.fallLimit;
}

#undef BAKED_EQ
#undef BAKED_ARR
#undef BAKED_TEX
#undef BAKED_HALF

}  // namespace bakedtest
