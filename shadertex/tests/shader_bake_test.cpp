/*
 * Runs the shader baking step on fixture scenes and checks what it leaves in each program: an
 * invariant vertex stage, an alpha-only fragment stage and one folded variant per distinct
 * material. bakePrograms updates the program map in place, and the tests compare its variant keys
 * with keys computed separately from the expected uniform blocks. The helpers invariantPosition,
 * alphaOnly and contains are also tested directly, the first two with damaged modules as well.
 * Expected keys assume float mode 2, so running with OH_SPEC_FLOATS=0 would make the key checks
 * fail.
 */
#include "shadertex/shader_bake.h"

#include <gtest/gtest.h>

#include "shadertex/tests/bake_fixture.h"

namespace {

using namespace baketest;

const float kAmbient[3] = {0.2f, 0.3f, 0.4f};

size_t countOp(const std::vector<uint32_t>& w, uint32_t op) {
    size_t n = 0;
    // The first word of an instruction has the opcode in its low 16 bits and the word count above
    // them.
    for (const auto& ins : spvtest::Info(w).instructions) n += (ins[0] & 0xFFFF) == op;
    return n;
}

TEST(ShaderBake, VariantsPerDistinctMaterial) {
    auto progs = programs();
    const auto list = meshes();
    shaderbake::bakePrograms(list, programOf, kAmbient, true, progs, 1024, 2048);
    ASSERT_EQ(progs.size(), 6u);
    for (const auto& [name, p] : progs) {
        SCOPED_TRACE(name);
        EXPECT_EQ(p.prepared, 1);
        // The 4 extra words are one OpMemberDecorate: opcode and count, struct id, member index
        // and Invariant.
        EXPECT_EQ(p.invariantVertex.size(), p.vertex.size() + 4);  // one member Invariant
        EXPECT_FALSE(p.alphaOnlyFragment.empty());
        EXPECT_TRUE(spvtest::validates(p.invariantVertex, "inv"));
        EXPECT_TRUE(spvtest::validates(p.alphaOnlyFragment, "alpha"));
        for (const auto& v : p.variants) {
            // An empty fragment means nothing could be folded for that material. It is a valid
            // result but no module, so the validator must not see it.
            if (v.fragment.empty()) continue;
            EXPECT_TRUE(spvtest::validates(v.fragment, "variant"));
            EXPECT_TRUE(spvtest::validates(v.alphaOnlyFragment, "variant_alpha"));
        }
    }

    // Two meshes with identical set-2 bytes share one variant; one changed byte adds one.
    const auto& main = progs.at(kMain);
    ASSERT_EQ(main.variants.size(), 2u);
    EXPECT_NE(main.variants[0].key, main.variants[1].key);
    // Variant order is part of the check: material 1 comes first, then material 2. The last
    // argument is the float mode, which goes into the key.
    EXPECT_EQ(main.variants[0].key, keyFor(progs, kMain, mainBlocks(1, kAmbient), 2));
    EXPECT_EQ(main.variants[1].key, keyFor(progs, kMain, mainBlocks(2, kAmbient), 2));
    for (const auto& v : main.variants) {
        EXPECT_FALSE(v.fragment.empty());
        EXPECT_FALSE(v.alphaOnlyFragment.empty());
        EXPECT_GT(countOp(v.fragment, 83), 0u);  // folded loads became OpCopyObject
    }

    // Nothing folds: one variant with its key and empty stages, shared by both meshes.
    const auto& nofold = progs.at(kNoFold);
    ASSERT_EQ(nofold.variants.size(), 1u);
    EXPECT_NE(nofold.variants[0].key, 0u);
    EXPECT_TRUE(nofold.variants[0].fragment.empty());
    EXPECT_TRUE(nofold.variants[0].alphaOnlyFragment.empty());

    // A fragment stage that reads no uniform block gets derived stages but no variants.
    EXPECT_TRUE(progs.at(kClay).variants.empty());

    // A second run on the same scene gives the same result.
    auto again = progs;
    shaderbake::bakePrograms(list, programOf, kAmbient, true, again, 1024, 2048);
    for (const auto& [name, p] : progs) {
        const auto& q = again.at(name);
        ASSERT_EQ(p.variants.size(), q.variants.size());
        for (size_t i = 0; i < p.variants.size(); ++i) {
            EXPECT_EQ(p.variants[i].key, q.variants[i].key);
            EXPECT_EQ(p.variants[i].fragment, q.variants[i].fragment);
        }
        EXPECT_EQ(p.invariantVertex, q.invariantVertex);
        EXPECT_EQ(p.alphaOnlyFragment, q.alphaOnlyFragment);
    }
}

TEST(ShaderBake, AmbientScaleAndMissingStages) {
    auto progs = programs();
    progs["broken/x.surface/0/shader"].name = "broken/x.surface/0/shader";
    // Three words are less than a SPIR-V header and lack its magic, and the vertex stage is never
    // filled in.
    progs["broken/x.surface/0/shader"].fragment = {1, 2, 3};
    std::vector<MeshData> list = {material(1)};
    list.push_back(MeshData());
    list.back().program = "broken/x.surface/0/shader";
    shaderbake::bakePrograms(list, programOf, kAmbient, false, progs, 1024, 2048);
    // Passing false to bakePrograms scales the ambient colour by 1.8, here from 0.2, 0.3, 0.4 to
    // about 0.36, 0.54, 0.72. The products are taken in float because the keys must match exactly.
    const float scaled[3] = {kAmbient[0] * 1.8f, kAmbient[1] * 1.8f, kAmbient[2] * 1.8f};
    ASSERT_EQ(progs.at(kMain).variants.size(), 1u);
    EXPECT_EQ(progs.at(kMain).variants[0].key, keyFor(progs, kMain, mainBlocks(1, scaled), 2));
    EXPECT_NE(progs.at(kMain).variants[0].key, keyFor(progs, kMain, mainBlocks(1, kAmbient), 2));
    const auto& broken = progs.at("broken/x.surface/0/shader");
    // The program counts as prepared even though nothing could be derived from it.
    EXPECT_EQ(broken.prepared, 1);
    EXPECT_TRUE(broken.variants.empty());
    EXPECT_TRUE(broken.alphaOnlyFragment.empty());
}

TEST(ShaderBake, InvariantPosition) {
    const std::vector<uint32_t> header = {0x07230203u, 0x00010000u, 0, 20, 0};
    // Opcode 71 is OpDecorate and 72 OpMemberDecorate; decoration 11 is BuiltIn, whose value 0
    // means Position. Decoration 18, Invariant, takes no operand, so each added instruction is one
    // word shorter than the one it follows.
    const std::vector<uint32_t> var = {4u << 16 | 71, 5, 11, 0};
    const std::vector<uint32_t> varInv = {3u << 16 | 71, 5, 18};
    const std::vector<uint32_t> mem = {5u << 16 | 72, 6, 0, 11, 0};
    const std::vector<uint32_t> memInv = {4u << 16 | 72, 6, 0, 18};
    const std::vector<uint32_t> loc = {4u << 16 | 71, 7, 30, 0};
    const std::vector<uint32_t> other = {4u << 16 | 71, 8, 11, 15};  // BuiltIn FragCoord
    auto cat = [&](std::initializer_list<std::vector<uint32_t>> parts) {
        std::vector<uint32_t> w = header;
        for (const auto& p : parts) w.insert(w.end(), p.begin(), p.end());
        return w;
    };
    // Invariant goes directly after the Position decoration it belongs to. A malformed module must
    // come back whole: in "zero word count" and "overrun" the variable is decorated before the
    // damage, yet no Invariant remains. The overrun claims 9 words where 2 are left.
    struct Case {
        const char* what;
        std::vector<uint32_t> in, out;
    } cases[] = {
        {"variable", cat({loc, var}), cat({loc, var, varInv})},
        {"block member", cat({mem, loc}), cat({mem, memInv, loc})},
        {"both", cat({var, mem}), cat({var, varInv, mem, memInv})},
        {"neither", cat({loc, other}), cat({loc, other})},
        {"zero word count", cat({var, {0}, mem}), cat({var, {0}, mem})},
        {"overrun", cat({var, {9u << 16 | 71, 1}}), cat({var, {9u << 16 | 71, 1}})},
        {"short", {0x07230203u, 1, 2, 3}, {0x07230203u, 1, 2, 3}},
        {"not SPIR-V", {1, 2, 3, 4, 5, 4u << 16 | 71, 5, 11, 0}, {1, 2, 3, 4, 5, 4u << 16 | 71, 5, 11, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(shaderbake::invariantPosition(c.in), c.out) << c.what;
}

TEST(ShaderBake, AlphaOnly) {
    const auto plain = std::vector<uint32_t>(kClayFragSpirv, kClayFragSpirv + kClayFragSpirvWords);
    const auto cutout = std::vector<uint32_t>(kClayFragCutoutSpirv, kClayFragCutoutSpirv + kClayFragCutoutSpirvWords);
    const auto twice = spvtest::testModule("alpha_twice.frag");
    struct Case {
        const char* what;
        std::vector<uint32_t> in;
        uint32_t stores;  // replaced stores; 0 = empty result
    } cases[] = {
        {"plain", plain, 1},
        {"cut-out", cutout, 1},
        {"stored twice", twice, 2},
        {"access chain", spvtest::testModule("alpha_chain.frag"), 0},
        {"vertex stage", spvtest::testModule("bake.vert"), 0},
        {"header only", {0x07230203u, 0x10000, 0, 5, 0}, 0},
        {"too short", {0x07230203u, 0x10000, 0, 5}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto out = shaderbake::alphaOnly(c.in);
        if (!c.stores) {
            EXPECT_TRUE(out.empty());
            continue;
        }
        ASSERT_FALSE(out.empty());
        // Word 3 is the id bound. Each replaced store uses two new ids, so the shader that stores
        // twice raises it by 4.
        EXPECT_EQ(out[3], c.in[3] + 2 * c.stores);
        EXPECT_EQ(countOp(out, 81), countOp(c.in, 81) + c.stores);  // OpCompositeExtract
        EXPECT_EQ(countOp(out, 252), countOp(c.in, 252));           // discards stay
        EXPECT_TRUE(spvtest::validates(out, "alpha_only"));
    }
    auto broken = twice;
    // Keeps the opcode of the second-to-last word but sets its word count to 0x20, or 32, with
    // only two words left. The overrun must give an empty result, not a partly rewritten module.
    broken[broken.size() - 2] = 0x00200000u | (broken[broken.size() - 2] & 0xFFFF);
    EXPECT_TRUE(shaderbake::alphaOnly(broken).empty());
}

TEST(ShaderBake, Contains) {
    // Matching is case-sensitive, and an empty search string is found in any text.
    EXPECT_TRUE(shaderbake::contains("sbSkinningMatrices", "Skinning"));
    EXPECT_FALSE(shaderbake::contains("sbSkinningMatrices", "skinning"));
    EXPECT_TRUE(shaderbake::contains("x", ""));
}

}  // namespace
