/*
 * Checks the SPIR-V programs compiled into the binary against the interface the renderer binds to,
 * and the two scene functions that add and look up programs. Each embedded word array is copied
 * into a vector and then read in two ways: spv::reflect gives inputs, resources and push
 * constants, while spvtest::Info exposes raw instructions for what reflection leaves out. The
 * vertex and fragment tests run once per variant, so a static and a skinned module, or a plain and
 * a cut-out one, must agree except where the test branches. The scene tests build small HslScene
 * maps by hand and share nothing with each other.
 */
#include "shadertex/builtin_programs.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "shadertex/spv_reflect.h"
#include "shadertex/tests/spv_test_util.h"

namespace {

// Copies the range, because the embedded arrays are bare pointers with separate word counts, while
// reflection and the scene's programs work on vectors.
std::vector<uint32_t> words(const uint32_t* w, size_t n) { return {w, w + n}; }

std::vector<uint32_t> vert() { return words(kClayVertSpirv, kClayVertSpirvWords); }
std::vector<uint32_t> skinnedVert() { return words(kClaySkinnedVertSpirv, kClaySkinnedVertSpirvWords); }
std::vector<uint32_t> frag() { return words(kClayFragSpirv, kClayFragSpirvWords); }
std::vector<uint32_t> cutoutFrag() { return words(kClayFragCutoutSpirv, kClayFragCutoutSpirvWords); }

// The low 16 bits of an instruction's first word are its opcode and the high 16 its word count,
// hence the mask.
bool hasOp(const spvtest::Info& info, uint32_t op) {
    for (const auto& ins : info.instructions)
        if ((ins[0] & 0xFFFF) == op) return true;
    return false;
}

TEST(BuiltinPrograms, ModulesAreValidNamedSpirv10) {
    for (const auto& w : {vert(), skinnedVert(), frag(), cutoutFrag()}) {
        EXPECT_EQ(w[0], 0x07230203u);
        // The version word holds the major number in bits 16-23 and the minor in bits 8-15, so
        // this is exactly 1.0.
        EXPECT_EQ(w[1], 0x00010000u);
        const spvtest::Info info(w);
        int entryPoints = 0;
        for (const auto& ins : info.instructions) {
            const uint32_t op = ins[0] & 0xFFFF;
            if (op == 15) {
                ++entryPoints;
                // In OpEntryPoint, words 1 and 2 are the execution model and the function id, so
                // the name starts at word 3. Interface ids follow it in the same instruction, so
                // the string must end at its null and not at the last word.
                EXPECT_EQ(spvtest::wordsString(&ins[3], ins.size() - 3), "main");
            }
            if (op == 14) {
                EXPECT_EQ(ins[2], 1u);  // memory model GLSL450
            }
        }
        // Needed because the name check inside the loop never runs for a module without an entry
        // point.
        EXPECT_EQ(entryPoints, 1);
        EXPECT_TRUE(spvtest::validates(w, "builtin"));
    }
}

struct ExpectInput {
    uint32_t location;
    const char* name;
    uint32_t components;
    bool isInt;
};

TEST(BuiltinPrograms, VertexInterface) {
    for (bool skinned : {false, true}) {
        SCOPED_TRACE(skinned ? "skinned" : "static");
        const auto w = skinned ? skinnedVert() : vert();
        spv::Module m;
        // A failed ASSERT returns from the whole test, so a failure in the static pass also skips
        // the skinned one.
        ASSERT_TRUE(spv::reflect(w, m));
        EXPECT_EQ(m.stage, 0);
        EXPECT_TRUE(m.multiview);
        // Listed in ascending location, to match the sorted copy of the inputs below.
        std::vector<ExpectInput> expect = {
            {0, "position", 3, false}, {1, "uv", 2, false},         {2, "color", 4, false},
            {3, "normal", 3, false},   {4, "lightmapUv", 2, false},
        };
        if (skinned) {
            expect.push_back({5, "boneIndices", 4, true});
            expect.push_back({6, "boneWeights", 4, false});
        }
        // Sorting a copy by location keeps the test independent of the order in which reflection
        // lists the inputs.
        auto inputs = m.inputs;
        std::sort(inputs.begin(), inputs.end(), [](auto& a, auto& b) { return a.location < b.location; });
        ASSERT_EQ(inputs.size(), expect.size());
        for (size_t i = 0; i < expect.size(); ++i) {
            EXPECT_EQ(inputs[i].location, expect[i].location);
            EXPECT_EQ(inputs[i].name, expect[i].name);
            EXPECT_EQ(inputs[i].components, expect[i].components);
            EXPECT_EQ(inputs[i].isInt, expect[i].isInt);
            // Holds for the integer bone indices too: the shader sees 32-bit components.
            EXPECT_EQ(inputs[i].width, 32u);
        }

        ASSERT_EQ(m.resources.size(), skinned ? 2u : 1u);
        for (const spv::Resource& r : m.resources) {
            EXPECT_EQ(r.kind, 0u);
            ASSERT_EQ(r.members.size(), 1u);
            EXPECT_EQ(r.members[0].offset, 0u);
            if (r.set == 0) {
                EXPECT_EQ(r.binding, 0u);
                EXPECT_EQ(r.name, "globalUniforms");
                EXPECT_EQ(r.members[0].name, "clipFromWorld");
                // Room for two 4x4 float matrices of 64 bytes each in the single member
                // clipFromWorld, in a module that must be multiview.
                EXPECT_EQ(r.size, 128u);
            } else {
                EXPECT_EQ(r.set, 2u);
                EXPECT_EQ(r.binding, 3u);
                EXPECT_EQ(r.name, "sbSkinningMatrices");
                EXPECT_EQ(r.members[0].name, "joints");
                // 256 joint matrices of 64 bytes, 16384 bytes in all.
                EXPECT_EQ(r.size, 256u * 64u);
            }
        }
        // A 64-byte matrix and three 16-byte vectors: the last member starts at 96 and ends at
        // 112.
        EXPECT_EQ(m.pushConstantSize, 112u);
        ASSERT_EQ(m.pushConstants.size(), 4u);
        const char* names[] = {"worldFromModel", "color", "uvTransformU", "uvTransformV"};
        const uint32_t offsets[] = {0, 64, 80, 96};
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(m.pushConstants[i].name, names[i]);
            EXPECT_EQ(m.pushConstants[i].offset, offsets[i]);
        }

        // What reflection does not report: outputs, ViewIndex, block type names, strides.
        const spvtest::Info info(w);
        EXPECT_NE(std::find(info.capabilities.begin(), info.capabilities.end(), "4439"), info.capabilities.end());
        EXPECT_NE(std::find(info.extensions.begin(), info.extensions.end(), "SPV_KHR_multiview"),
                  info.extensions.end());
        const char* outputs[] = {"vUV", "vColor", "vNormal", "vUV1"};
        // Storage class 3 is Output, so this looks up the output variable at each location.
        for (uint32_t loc = 0; loc < 4; ++loc) EXPECT_EQ(info.name(info.located(3, loc)), outputs[loc]);
        bool viewIndex = false, position = false;
        // ViewIndex is an Input variable (storage class 1) whose BuiltIn decoration (11) has the
        // value 4440.
        for (const auto& v : info.vars)
            if (v.storage == 1 && info.has(v.id, 11) && info.dec(v.id, 11) == 4440) {
                viewIndex = true;
                const auto& t = info.types.at(info.pointee(v.id));
                EXPECT_EQ(t[0], 21u);  // int
                EXPECT_EQ(t[1], 32u);
            }
        // Position is looked for as a decoration on a block member, not on a variable:
        // OpMemberDecorate (72) carries the type, the member, BuiltIn (11) and the value 0.
        for (const auto& ins : info.instructions)
            if ((ins[0] & 0xFFFF) == 72 && ins.size() == 5 && ins[3] == 11 && ins[4] == 0) position = true;
        EXPECT_TRUE(viewIndex);
        EXPECT_TRUE(position);
        EXPECT_EQ(info.name(info.pointee(info.resource(0, 0))), "GlobalUniforms");
        if (skinned) {
            EXPECT_EQ(info.name(info.pointee(info.resource(2, 3))), "SkinningMatrices");
        }
        // Storage class 9 is PushConstant. With no such variable the loop checks nothing, but the
        // size check above has already required the block.
        for (const auto& v : info.vars)
            if (v.storage == 9) {
                EXPECT_EQ(info.name(v.id), "pushConstants");
                EXPECT_EQ(info.name(info.pointee(v.id)), "PushConstants");
            }
    }
}

TEST(BuiltinPrograms, FragmentInterface) {
    for (bool cutout : {false, true}) {
        SCOPED_TRACE(cutout ? "cutout" : "plain");
        const auto w = cutout ? cutoutFrag() : frag();
        spv::Module m;
        ASSERT_TRUE(spv::reflect(w, m));
        // The stage values match the SPIR-V execution models: 0 for Vertex, 4 for Fragment.
        EXPECT_EQ(m.stage, 4);
        EXPECT_FALSE(m.multiview);
        // Reflection reports no inputs here although the module has some; they are checked through
        // spvtest::Info below.
        EXPECT_TRUE(m.inputs.empty());
        EXPECT_EQ(m.pushConstantSize, 0u);
        ASSERT_EQ(m.resources.size(), 3u);
        struct {
            uint32_t binding, kind;
            const char* name;
        } expect[] = {{0, 2, "linearWrapSampler"}, {1, 3, "baseColorTex"}, {2, 3, "lightmapTex"}};
        auto res = m.resources;
        std::sort(res.begin(), res.end(), [](auto& a, auto& b) { return a.binding < b.binding; });
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(res[i].set, 2u);
            EXPECT_EQ(res[i].binding, expect[i].binding);
            EXPECT_EQ(res[i].kind, expect[i].kind);
            EXPECT_EQ(res[i].name, expect[i].name);
            EXPECT_EQ(res[i].viewType, 0u);
            EXPECT_FALSE(res[i].depth);
        }
        const spvtest::Info info(w);
        EXPECT_EQ(info.name(info.located(1, 0)), "vUV");
        EXPECT_EQ(info.name(info.located(1, 1)), "vColor");
        // Location 2 carries the vertex stage's vNormal, which this shader does not declare. Zero
        // means not found, as no SPIR-V id is 0.
        EXPECT_EQ(info.located(1, 2), 0u);
        EXPECT_EQ(info.name(info.located(1, 3)), "vUV1");
        EXPECT_EQ(info.name(info.located(3, 0)), "outColor");
        bool upperLeft = false;
        // OpExecutionMode (16) with mode 7, OriginUpperLeft, which Vulkan requires of fragment
        // shaders.
        for (const auto& ins : info.instructions)
            if ((ins[0] & 0xFFFF) == 16 && ins.size() >= 3 && ins[2] == 7) upperLeft = true;
        EXPECT_TRUE(upperLeft);
        // The cut-out test is an ordered comparison (a NaN alpha is kept) followed by a kill.
        EXPECT_EQ(hasOp(info, 252), cutout);
        EXPECT_EQ(hasOp(info, 184), cutout);  // OpFOrdLessThan
    }
}

TEST(BuiltinPrograms, AddClayPrograms) {
    HslScene scene;
    // A stale entry under a built-in name, with derived fields filled in, to show that adding the
    // programs replaces it whole and does not merge into it.
    ShaderProgramSrc old;
    old.name = "builtin/clay.surface/0/shader";
    old.vertex = {1, 2, 3};
    old.prepared = 1;
    old.variants.resize(2);
    scene.programs[old.name] = old;
    scene.programs["env/rock.surface/0/shader"].name = "env/rock.surface/0/shader";
    addClayPrograms(scene);
    // Four built-in programs plus the unrelated rock entry; the stale clay entry is replaced, not
    // counted twice.
    ASSERT_EQ(scene.programs.size(), 5u);
    struct {
        const char* name;
        std::vector<uint32_t> vertex, fragment;
    } expect[] = {
        {"builtin/clay.surface/0/shader", vert(), frag()},
        {"builtin/clay_cutout.surface/0/shader", vert(), cutoutFrag()},
        {"builtin/clay_skinned_cutout.surface/0/shader", skinnedVert(), cutoutFrag()},
        {"builtin/clay_skinned.surface/0/shader", skinnedVert(), frag()},
    };
    const auto first = scene.programs;
    for (const auto& e : expect) {
        const ShaderProgramSrc& p = scene.programs.at(e.name);
        EXPECT_EQ(p.name, e.name);
        EXPECT_EQ(p.vertex, e.vertex);
        EXPECT_EQ(p.fragment, e.fragment);
        EXPECT_EQ(p.prepared, 0);
        EXPECT_TRUE(p.invariantVertex.empty() && p.alphaOnlyFragment.empty() && p.variants.empty());
    }
    // A second call must neither add entries nor change the vertex code.
    addClayPrograms(scene);
    ASSERT_EQ(scene.programs.size(), 5u);
    for (const auto& e : expect) EXPECT_EQ(scene.programs.at(e.name).vertex, first.at(e.name).vertex);
}

// An exact name wins. Otherwise a differing directory is tolerated, and so is a differing number:
// y.surface/0/shader finds lib/y.surface/2/shader. For c/x.surface/0/shader the result is a/x,
// which comes before b/x in key order and also has the same number. The plain name is found only
// exactly, so other/plain yields null, as does an empty query.
TEST(BuiltinPrograms, FindProgram) {
    HslScene scene;
    for (const char* n : {"env/rock_01.surface/0/shader", "a/x.surface/0/shader", "b/x.surface/1/shader",
                          "lib/y.surface/2/shader", "plain"})
        scene.programs[n].name = n;
    struct {
        const char* query;
        const char* found;  // null: none
    } cases[] = {
        {"env/rock_01.surface/0/shader", "env/rock_01.surface/0/shader"},
        {"content/env/rock_01.surface/0/shader", "env/rock_01.surface/0/shader"},
        {"c/x.surface/0/shader", "a/x.surface/0/shader"},
        {"b/x.surface/1/shader", "b/x.surface/1/shader"},
        {"y.surface/0/shader", "lib/y.surface/2/shader"},
        {"plain", "plain"},
        {"other/plain", nullptr},
        {"z.surface/0/shader", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const ShaderProgramSrc* p = findProgram(scene, c.query);
        if (!c.found) {
            EXPECT_EQ(p, nullptr);
        } else {
            // Must be an ASSERT, since the next line dereferences the pointer.
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(p->name, c.found);
        }
    }
}

}  // namespace
