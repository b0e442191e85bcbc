/*
 * Checks that names can be put back into SPIR-V modules stripped of them, using a reflection table
 * of block, image and vertex input names. Most tests take a vertex and a fragment fixture through
 * one path: strip both, gather the set 2 image bindings of both into the shared table, then rename
 * each module in place. The result is read back by set and binding, by location or as raw
 * instructions. Gathering must finish for both stages first, because image names are paired with
 * bindings by position. The other tests feed in broken, foreign or already named modules, which
 * must yield no bindings and stay unchanged.
 */
#include "shadertex/spv_names.h"

#include <gtest/gtest.h>

#include "shadertex/builtin_programs.h"
#include "shadertex/tests/spv_test_util.h"

namespace {

using spvtest::Info;

RendShadReflection testReflection() {
    RendShadReflection r;
    // Each block entry pairs byte offsets with member names; a block is recognised by its offsets,
    // so the name of the entry need not be known from the module.
    r.namedBlocks = {
        {"pushConstants", {{0, "worldFromModel"}, {16, "color"}, {48, "extra"}}},
        {"bigBlock", {{0, "x"}, {16, "y"}, {32, "z"}, {48, "w"}}},
        {"matParams", {{32, "tint"}, {0, "baseColor"}, {16, "emissive"}}},
    };
    // Paired by position with the sorted bindings of both stages, {1, 3, 5, 10}: binding 1 becomes
    // vertTex and binding 10 deepTex.
    r.imageNames = {"vertTex", "albedoTex", "normalTex", "deepTex"};
    // Indexed by location. The low 16 bits select the base name and the high bits tell repeated
    // uses apart: 5 | 1 << 16 at location 1 gives inLightmapUv, 5 | 2 << 16 at location 2 gives
    // inUv2.
    r.vertexInputs = {0, 5 | 1 << 16, 5 | 2 << 16, 4, 12};
    return r;
}

struct Rehydrated {
    std::vector<uint32_t> vert, frag;
};

Rehydrated rehydrateTestProgram() {
    Rehydrated r{spvtest::stripNames(spvtest::testModule("names.vert")),
                 spvtest::stripNames(spvtest::testModule("names.frag"))};
    RendShadReflection refl = testReflection();
    // Both calls add to the same list. With the fragment bindings alone, {3, 5, 10}, every image
    // name would shift by one and binding 3 would be called vertTex.
    spirvSet2ImageBindings(r.vert, refl.set2ImageBindings);
    spirvSet2ImageBindings(r.frag, refl.set2ImageBindings);
    // EXPECT, not ASSERT, because a gtest ASSERT can't be used in a function that returns a value.
    EXPECT_EQ(refl.set2ImageBindings, (std::vector<uint32_t>{1, 3, 5, 10}));
    rehydrateSpirvNames(r.vert, refl);
    rehydrateSpirvNames(r.frag, refl);
    return r;
}

TEST(SpvNames, Set2ImageBindings) {
    // Starts with an entry to show that existing bindings are kept and new ones merged in sorted
    // order.
    std::vector<uint32_t> b = {4};
    spirvSet2ImageBindings(spvtest::testModule("names.frag"), b);
    // Arrays nested 8 deep count; 9 deep (binding 11) do not; samplers never.
    EXPECT_EQ(b, (std::vector<uint32_t>{3, 4, 5, 10}));

    auto broken = spvtest::testModule("names.frag");
    // The high half of an instruction's first word is its word count. Setting it to 16 with two
    // words left makes the last but one instruction overrun, and the bindings found before it must
    // be dropped too.
    broken[broken.size() - 2] = 0x00100000u | (broken[broken.size() - 2] & 0xFFFF);
    std::vector<uint32_t> none;
    spirvSet2ImageBindings(broken, none);
    EXPECT_TRUE(none.empty());
    spirvSet2ImageBindings({0x07230203u, 0, 0, 0, 0}, none);
    spirvSet2ImageBindings({1, 2, 3, 4, 5, 6}, none);
    EXPECT_TRUE(none.empty());
}

TEST(SpvNames, FragmentResourcesNamed) {
    const Info f(rehydrateTestProgram().frag);
    struct Expect {
        uint32_t set, binding;
        const char* variable;
        const char* type;
        std::vector<const char*> members;
    } cases[] = {
        {0, 0, "globalUniforms", "GlobalUniforms",
         {"clipFromWorld", "skyBoxClipFromWorld", "whitePoint", "time"}},
        {0, 1, "linearWrapSampler", nullptr, {}},
        {0, 2, "", nullptr, {}},
        {1, 0, "lightUniforms", "LightUniforms", {"shadowmapMVP", "iblReflectionTint"}},
        {1, 1, "sbLightItems", "sbLightItemsTag", {"elements"}},
        {1, 6, "lightGridCells", "LightGridCellsTag", {"data"}},
        // Matched by offsets although the entry lists them in another order.
        {2, 0, "matParams", "matParamsTag", {"baseColor", "emissive", "tint"}},
        // Offsets 0, 16, 48: the "pushConstants" entry is never used for set 2 and the
        // four-member entry does not match, so the binding's default name applies.
        {2, 2, "lightBakerParams", "lightBakerParamsTag", {"", "", ""}},
        {2, 3, "albedoTex", nullptr, {}},
        {2, 5, "normalTex", nullptr, {}},
        {2, 10, "deepTex", nullptr, {}},
        {2, 11, "", nullptr, {}},
        {2, 6, "linearAniso4xSampler", nullptr, {}},
        {2, 8, "linearAniso2xSampler", nullptr, {}},
        {2, 9, "linearAniso4xSampler", nullptr, {}},
    };
    for (const Expect& e : cases) {
        SCOPED_TRACE(std::to_string(e.set) + "," + std::to_string(e.binding));
        const uint32_t var = f.resource(e.set, e.binding);
        ASSERT_NE(var, 0u);
        EXPECT_EQ(f.name(var), e.variable);
        // A null type marks samplers, images and unnamed variables, which have no block members to
        // compare.
        if (!e.type) continue;
        const uint32_t type = f.pointee(var);
        EXPECT_EQ(f.name(type), e.type);
        for (uint32_t m = 0; m < e.members.size(); ++m) EXPECT_EQ(f.memberName(type, m), e.members[m]);
    }
    EXPECT_EQ(f.name(f.located(1, 0)), "");  // fragment inputs are never named
    EXPECT_EQ(f.name(f.located(3, 0)), "");
}

TEST(SpvNames, VertexInputsAndPushConstants) {
    const Info v(rehydrateTestProgram().vert);
    const char* inputs[] = {"inPos", "inLightmapUv", "inUv2", "inColor", "inAttr12", ""};
    // Location 5 lies past the five entries of vertexInputs, so its input stays unnamed.
    for (uint32_t loc = 0; loc < 6; ++loc) EXPECT_EQ(v.name(v.located(1, loc)), inputs[loc]) << loc;
    for (const auto& var : v.vars)
        if (v.has(var.id, 11)) {
            EXPECT_EQ(v.name(var.id), "");  // built-ins never
        }
    EXPECT_EQ(v.name(v.resource(2, 1)), "vertTex");
    EXPECT_EQ(v.name(v.resource(2, 7)), "linearAniso4xSampler");

    uint32_t pcVar = 0;
    for (const auto& var : v.vars)
        if (var.storage == 9) pcVar = var.id;
    ASSERT_NE(pcVar, 0u);
    EXPECT_EQ(v.name(pcVar), "");
    const uint32_t outer = v.pointee(pcVar);
    EXPECT_EQ(v.name(outer), "PushConstants");
    EXPECT_EQ(v.memberName(outer, 0), "pushConstants");
    // Element 1 is the type id of the outer struct's first member, the struct that holds the real
    // constants.
    const uint32_t inner = v.types.at(outer).at(1);
    EXPECT_EQ(v.name(inner), "PushConstantsData");
    // Member 2 has no matching offset in the pushConstants entry, so it stays unnamed while its
    // neighbours are still named.
    const char* members[] = {"worldFromModel", "color", "", "extra"};
    for (uint32_t m = 0; m < 4; ++m) EXPECT_EQ(v.memberName(inner, m), members[m]) << m;
}

TEST(SpvNames, RunPlacementEncodingAndValidity) {
    const Rehydrated r = rehydrateTestProgram();
    for (const auto* words : {&r.vert, &r.frag}) {
        const Info info(*words);
        // Zero doubles as "not found", which works because a module's first instruction is never a
        // name or a declaration. If no name was written, firstName stays 0 and the check against
        // lastHead fails.
        size_t firstName = 0, lastName = 0, lastHead = 0, firstDecl = 0;
        for (size_t i = 0; i < info.instructions.size(); ++i) {
            // SPIR-V fixes the section order: entry points, execution modes and sources (15, 16,
            // 3, 4), then names (5, 6), then decorations (71, 72) and types (19 to 39).
            const uint32_t op = info.instructions[i][0] & 0xFFFF;
            if (op == 5 || op == 6) {
                if (!firstName) firstName = i;
                lastName = i;
            }
            if (op == 15 || op == 16 || op == 3 || op == 4) lastHead = i;
            if (!firstDecl && (op == 71 || op == 72 || (op >= 19 && op <= 39))) firstDecl = i;
        }
        EXPECT_GT(firstName, lastHead);
        EXPECT_EQ(firstDecl, lastName + 1);
        // The 9-deep image array is not valid for Vulkan; check the universal rules.
        EXPECT_TRUE(spvtest::validates(*words, "names", "spv1.0"));
    }
    // "data" is exactly four bytes: it is followed by one whole zero word.
    const Info f(r.frag);
    // Keeps the loop from passing without having met the member.
    bool found = false;
    for (const auto& ins : f.instructions)
        if ((ins[0] & 0xFFFF) == 6 && spvtest::wordsString(&ins[3], ins.size() - 3) == "data") {
            // The head word, type id and member index take three words, the four letters one and
            // the terminator one.
            EXPECT_EQ(ins.size(), 5u);
            EXPECT_EQ(ins.back(), 0u);
            found = true;
        }
    EXPECT_TRUE(found);
}

TEST(SpvNames, NamedOrForeignModulesUntouched) {
    const RendShadReflection refl = testReflection();
    std::vector<std::vector<uint32_t>> modules = {
        // Already named (even partly): untouched.
        std::vector<uint32_t>(kClayFragSpirv, kClayFragSpirv + kClayFragSpirvWords),
        spvtest::testModule("names.frag"),
        // Not SPIR-V, too short, or broken streams.
        {0x03022307u, 0, 0, 0, 0, 0x00020011u, 1},
        {0x07230203u, 0x10000, 0, 10, 0},
    };
    // Stripped first, since a module that still has names is left alone anyway and the break would
    // go untested.
    auto zeroCount = spvtest::stripNames(spvtest::testModule("names.frag"));
    {
        // A zero word count at an instruction in the middle of the function bodies.
        size_t i = 5;
        while (i < zeroCount.size() * 3 / 4) i += zeroCount[i] >> 16;
        // The loop above steps from head to head, so i is on an instruction. A walk that advances
        // by a word count of 0 would never end.
        zeroCount[i] = 0;
    }
    modules.push_back(zeroCount);
    auto overrun = spvtest::stripNames(spvtest::testModule("names.frag"));
    // Claims 64 words where two remain. The break comes after the place for names, so it must be
    // noticed before the module is changed.
    overrun[overrun.size() - 2] = 0x00400000u | (overrun[overrun.size() - 2] & 0xFFFF);
    modules.push_back(overrun);
    for (size_t i = 0; i < modules.size(); ++i) {
        auto copy = modules[i];
        rehydrateSpirvNames(copy, refl);
        EXPECT_EQ(copy, modules[i]) << i;
    }
}

}  // namespace
