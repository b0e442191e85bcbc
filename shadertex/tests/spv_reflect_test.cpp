#include <gtest/gtest.h>

#include <algorithm>

#include "shadertex/spv_reflect.h"
#include "shadertex/tests/spirv_test_util.h"

namespace {

using spvtest::Builder;

const spv::Resource* findResource(const spv::Module& m, const std::string& name) {
    for (const auto& r : m.resources)
        if (r.name == name) return &r;
    return nullptr;
}

std::vector<uint32_t> loadFixture(const char* name) {
    std::vector<uint32_t> w = spvtest::fixture(name);
    EXPECT_FALSE(w.empty()) << "fixture " << name << " missing";
    return w;
}

TEST(SpvReflect, RefusesMalformedStreams) {
    const std::vector<uint32_t> header{0x07230203u, 0x10000, 0, 10, 0};
    auto with = [&](std::initializer_list<uint32_t> tail) {
        std::vector<uint32_t> w = header;
        w.insert(w.end(), tail);
        return w;
    };
    struct Case {
        const char* what;
        std::vector<uint32_t> words;
        bool ok;
    } cases[] = {
        {"empty", {}, false},
        {"four words", {0x07230203u, 0x10000, 0, 10}, false},
        {"byte-swapped magic", {0x03022307u, 0x10000, 0, 10, 0}, false},
        {"zero word count", with({0x00000011u, 1}), false},
        {"last instruction overruns", with({0x00020011u, 1, 0x00050005u, 1, 0}), false},
        {"header only", header, true},
        {"one capability", with({0x00020011u, 1}), true},
    };
    for (const Case& c : cases) {
        spv::Module m;
        EXPECT_EQ(spv::reflect(c.words, m), c.ok) << c.what;
    }
}

TEST(SpvReflect, VertexFixtureInputsAndPushConstants) {
    const auto words = loadFixture("reflect.vert");
    spv::Module m;
    ASSERT_TRUE(spv::reflect(words, m));
    EXPECT_EQ(m.stage, 0);
    EXPECT_TRUE(m.multiview);
    struct Want {
        uint32_t location;
        const char* name;
        uint32_t components;
        bool isInt;
    } want[] = {
        {0, "inPosition", 3, false}, {1, "inUv", 2, false}, {2, "inJoints", 4, true},
        {3, "inWeight", 1, false},   {5, "inPacked", 2, true},
    };
    // gl_VertexIndex and gl_InstanceIndex are built-ins and not listed. Inputs come in
    // variable order, which glslc chooses; compare them by location.
    ASSERT_EQ(m.inputs.size(), std::size(want));
    std::sort(m.inputs.begin(), m.inputs.end(),
              [](const spv::Input& a, const spv::Input& b) { return a.location < b.location; });
    for (size_t i = 0; i < std::size(want); ++i) {
        EXPECT_EQ(m.inputs[i].location, want[i].location) << i;
        EXPECT_EQ(m.inputs[i].name, want[i].name) << i;
        EXPECT_EQ(m.inputs[i].components, want[i].components) << i;
        EXPECT_EQ(m.inputs[i].isInt, want[i].isInt) << i;
        EXPECT_EQ(m.inputs[i].width, 32u) << i;
    }
    EXPECT_EQ(m.pushConstantSize, 80u);
    ASSERT_EQ(m.pushConstants.size(), 2u);
    EXPECT_EQ(m.pushConstants[0].name, "worldFromModel");
    EXPECT_EQ(m.pushConstants[0].offset, 0u);
    EXPECT_EQ(m.pushConstants[0].size, 64u);
    EXPECT_EQ(m.pushConstants[1].name, "color");
    EXPECT_EQ(m.pushConstants[1].offset, 64u);
    EXPECT_EQ(m.pushConstants[1].size, 16u);
    const spv::Resource* scene = findResource(m, "scene");
    ASSERT_TRUE(scene);
    EXPECT_EQ(scene->kind, 0u);
    EXPECT_EQ(scene->size, 128u);  // mat4[2], ArrayStride 64
}

TEST(SpvReflect, FragmentFixtureResources) {
    const auto words = loadFixture("reflect.frag");
    spv::Module m;
    ASSERT_TRUE(spv::reflect(words, m));
    EXPECT_EQ(m.stage, 4);
    EXPECT_FALSE(m.multiview);
    EXPECT_TRUE(m.inputs.empty());  // Location inputs of a fragment stage are not listed
    struct Want {
        const char* name;
        uint32_t kind, set, binding, count, size, viewType;
        bool depth;
    } want[] = {
        {"albedo", 4, 2, 0, 4, 0, 0, false},
        {"sky", 4, 2, 1, 1, 0, 2, false},
        {"shadowMap", 4, 2, 2, 1, 0, 0, true},
        {"separateTexture", 3, 2, 4, 1, 0, 0, false},
        {"separateSampler", 2, 2, 5, 1, 0, 0, false},
        {"volume", 3, 2, 6, 1, 0, 1, false},
        {"specSized", 4, 2, 7, 1, 0, 0, false},  // length is a specialisation constant
        {"vecBlock", 0, 1, 0, 1, 16, 0, false},
        {"matBlock", 0, 1, 1, 1, 64, 0, false},
        {"arrBlock", 0, 1, 2, 1, 48, 0, false},
        {"AnonBlock", 0, 1, 3, 1, 32, 0, false},  // variable unnamed: the block type's name
        {"storage", 1, 1, 4, 1, 0, 0, false},     // BufferBlock; runtime array has no size
        {"storeImage", 5, 2, 3, 1, 0, 0, false},
    };
    ASSERT_EQ(m.resources.size(), std::size(want));
    for (const Want& w : want) {
        const spv::Resource* r = findResource(m, w.name);
        ASSERT_TRUE(r) << w.name;
        EXPECT_EQ(r->kind, w.kind) << w.name;
        EXPECT_EQ(r->set, w.set) << w.name;
        EXPECT_EQ(r->binding, w.binding) << w.name;
        EXPECT_EQ(r->count, w.count) << w.name;
        EXPECT_EQ(r->size, w.size) << w.name;
        EXPECT_EQ(r->viewType, w.viewType) << w.name;
        EXPECT_EQ(r->depth, w.depth) << w.name;
    }
    const spv::Resource* anon = findResource(m, "AnonBlock");
    ASSERT_EQ(anon->members.size(), 3u);
    struct M {
        const char* name;
        uint32_t offset, size;
        bool isInt;
    } members[] = {{"tint", 0, 16, false}, {"flags", 16, 4, true}, {"pair", 24, 8, true}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(anon->members[i].name, members[i].name);
        EXPECT_EQ(anon->members[i].offset, members[i].offset);
        EXPECT_EQ(anon->members[i].size, members[i].size);
        EXPECT_EQ(anon->members[i].isInt, members[i].isInt);
    }
    const spv::Resource* vec = findResource(m, "vecBlock");
    ASSERT_EQ(vec->members.size(), 2u);
    EXPECT_EQ(vec->members[0].size, 12u);
    EXPECT_EQ(vec->members[1].offset, 12u);

    // A nested push-constant struct is flattened one level.
    EXPECT_EQ(m.pushConstantSize, 80u);
    ASSERT_EQ(m.pushConstants.size(), 2u);
    EXPECT_EQ(m.pushConstants[0].name, "pushConstants.worldFromModel");
    EXPECT_EQ(m.pushConstants[0].offset, 0u);
    EXPECT_EQ(m.pushConstants[0].size, 64u);
    EXPECT_EQ(m.pushConstants[1].name, "pushConstants.color");
    EXPECT_EQ(m.pushConstants[1].offset, 64u);
    EXPECT_EQ(m.pushConstants[1].size, 16u);
}

// Declarations shared by the hand-built modules below.
struct Decls {
    Builder b;
    uint32_t f32, i32, u32, v3, v4, m4;

    Decls() {
        f32 = b.typeFloat(32);
        i32 = b.typeInt(32, 1);
        u32 = b.typeInt(32, 0);
        v3 = b.typeVector(f32, 3);
        v4 = b.typeVector(f32, 4);
        m4 = b.typeMatrix(v4, 4);
    }
    // A uniform block variable of `st` at (set, binding).
    uint32_t uniformBlock(uint32_t st, uint32_t set, uint32_t binding, uint32_t storage = 2) {
        b.decorate(st, 2);
        const uint32_t ptr = b.typePointer(storage, st);
        const uint32_t var = b.variable(ptr, storage);
        b.decorate(var, 34, {set});
        b.decorate(var, 33, {binding});
        return var;
    }
    spv::Module reflect() {
        spv::Module m;
        EXPECT_TRUE(spv::reflect(b.words, m));
        return m;
    }
};

TEST(SpvReflect, BlockSizesFromLayout) {
    struct Case {
        const char* what;
        uint32_t size;
    };
    std::vector<Case> cases;
    std::vector<spv::Module> mods;
    {
        Decls d;  // vec3 at 0 and float at 12
        const uint32_t st = d.b.typeStruct({d.v3, d.f32});
        d.b.memberDecorate(st, 0, 35, {0}).memberDecorate(st, 1, 35, {12});
        d.uniformBlock(st, 0, 0);
        mods.push_back(d.reflect());
        cases.push_back({"vec3 + float", 16});
    }
    {
        Decls d;  // one mat4 with MatrixStride 16
        const uint32_t st = d.b.typeStruct({d.m4});
        d.b.memberDecorate(st, 0, 35, {0}).memberDecorate(st, 0, 7, {16});
        d.uniformBlock(st, 0, 0);
        mods.push_back(d.reflect());
        cases.push_back({"mat4 stride 16", 64});
    }
    {
        Decls d;  // mat4 of vec3 columns with no stride: 4 x 12
        const uint32_t m43 = d.b.typeMatrix(d.v3, 4);
        const uint32_t st = d.b.typeStruct({m43});
        d.b.memberDecorate(st, 0, 35, {0});
        d.uniformBlock(st, 0, 0);
        mods.push_back(d.reflect());
        cases.push_back({"mat4x3 without stride", 48});
    }
    for (bool stride : {true, false}) {
        Decls d;  // float[3], with and without ArrayStride 16
        const uint32_t three = d.b.constant(d.u32, 3);
        const uint32_t arr = d.b.typeArray(d.f32, three);
        if (stride) d.b.decorate(arr, 6, {16});
        const uint32_t st = d.b.typeStruct({arr});
        d.b.memberDecorate(st, 0, 35, {0});
        d.uniformBlock(st, 0, 0);
        mods.push_back(d.reflect());
        cases.push_back({stride ? "float[3] stride 16" : "float[3] no stride", stride ? 48u : 12u});
    }
    {
        Decls d;  // bool member: 4 bytes and integral
        const uint32_t bl = d.b.typeBool();
        const uint32_t st = d.b.typeStruct({d.f32, bl});
        d.b.memberDecorate(st, 0, 35, {0}).memberDecorate(st, 1, 35, {4});
        d.uniformBlock(st, 0, 0);
        mods.push_back(d.reflect());
        cases.push_back({"float + bool", 8});
    }
    {
        Decls d;  // 16- and 64-bit scalars
        const uint32_t h = d.b.typeInt(16, 0);
        const uint32_t f64 = d.b.typeFloat(64);
        const uint32_t st = d.b.typeStruct({h, f64});
        d.b.memberDecorate(st, 0, 35, {0}).memberDecorate(st, 1, 35, {8});
        d.uniformBlock(st, 0, 0);
        mods.push_back(d.reflect());
        cases.push_back({"int16 + double", 16});
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        ASSERT_EQ(mods[i].resources.size(), 1u) << cases[i].what;
        EXPECT_EQ(mods[i].resources[0].size, cases[i].size) << cases[i].what;
    }
    // The bool member of the float + bool block.
    ASSERT_EQ(mods[5].resources[0].members.size(), 2u);
    EXPECT_TRUE(mods[5].resources[0].members[1].isInt);
    EXPECT_EQ(mods[5].resources[0].members[1].size, 4u);
    EXPECT_FALSE(mods[5].resources[0].members[0].isInt);
}

TEST(SpvReflect, NamesBuiltinsAndStorageClasses) {
    Decls d;
    d.b.op(15, {0, 100, 0x6e69616d, 0});  // first entry point: vertex
    d.b.op(15, {4, 101, 0x6e69616d, 0});  // a later one changes nothing
    // A block whose variable has no OpName at all takes the type's name.
    const uint32_t st = d.b.typeStruct({d.v4});
    d.b.name(st, "Material");
    d.b.memberDecorate(st, 0, 35, {0});
    d.uniformBlock(st, 2, 0);
    // A BuiltIn-decorated uniform variable is still reflected.
    const uint32_t st2 = d.b.typeStruct({d.f32});
    d.b.memberDecorate(st2, 0, 35, {0});
    const uint32_t v2 = d.uniformBlock(st2, 2, 1);
    d.b.decorate(v2, 11, {0});
    d.b.name(v2, "builtinBlock");
    // Storage buffer storage class: kind 1.
    const uint32_t st3 = d.b.typeStruct({d.v4});
    d.b.memberDecorate(st3, 0, 35, {0});
    const uint32_t v3 = d.uniformBlock(st3, 2, 2, 12);
    d.b.name(v3, "ssbo");
    // No binding: dropped. No set: dropped.
    const uint32_t ptrU = d.b.typePointer(2, st2);
    const uint32_t noBinding = d.b.variable(ptrU, 2);
    d.b.decorate(noBinding, 34, {2});
    const uint32_t noSet = d.b.variable(ptrU, 2);
    d.b.decorate(noSet, 33, {9});
    // An image type with too few operands is dropped; an unknown pointee is dropped.
    const uint32_t badImage = d.b.id();
    d.b.op(25, {badImage, d.f32, 1, 0, 0, 0});
    const uint32_t ptrImg = d.b.typePointer(0, badImage);
    const uint32_t vImg = d.b.variable(ptrImg, 0);
    d.b.decorate(vImg, 34, {0}).decorate(vImg, 33, {7});
    const uint32_t ptrNone = d.b.typePointer(0, 999);
    const uint32_t vNone = d.b.variable(ptrNone, 0);
    d.b.decorate(vNone, 34, {0}).decorate(vNone, 33, {8});
    // A runtime array of storage images: count 1.
    const uint32_t img = d.b.id();
    d.b.op(25, {img, d.f32, 1, 0, 0, 0, 2, 0});
    const uint32_t rta = d.b.id();
    d.b.op(29, {rta, img});
    const uint32_t ptrRta = d.b.typePointer(0, rta);
    const uint32_t vRta = d.b.variable(ptrRta, 0);
    d.b.decorate(vRta, 34, {0}).decorate(vRta, 33, {3});
    // Vertex inputs: without Location (omitted), BuiltIn (omitted), 16-bit int vector, and a
    // name that fills its words exactly (no terminating zero inside the instruction).
    const uint32_t i16 = d.b.typeInt(16, 1);
    const uint32_t i16v2 = d.b.typeVector(i16, 2);
    const uint32_t pIn = d.b.typePointer(1, i16v2);
    const uint32_t inNoLoc = d.b.variable(pIn, 1);
    const uint32_t inBuiltin = d.b.variable(pIn, 1);
    d.b.decorate(inBuiltin, 11, {42}).decorate(inBuiltin, 30, {1});
    const uint32_t in16 = d.b.variable(pIn, 1);
    d.b.decorate(in16, 30, {4});
    d.b.op(5, {in16, 0x64636261u, 0x68676665u});  // "abcdefgh" with no zero byte
    d.b.name(inNoLoc, "unplaced");

    spv::Module m = d.reflect();
    EXPECT_EQ(m.stage, 0);
    ASSERT_EQ(m.resources.size(), 4u);
    EXPECT_EQ(m.resources[0].name, "Material");
    EXPECT_EQ(m.resources[0].kind, 0u);
    EXPECT_EQ(m.resources[1].name, "builtinBlock");
    EXPECT_EQ(m.resources[2].name, "ssbo");
    EXPECT_EQ(m.resources[2].kind, 1u);
    EXPECT_EQ(m.resources[3].kind, 5u);
    EXPECT_EQ(m.resources[3].count, 1u);
    EXPECT_EQ(m.resources[3].binding, 3u);
    ASSERT_EQ(m.inputs.size(), 1u);
    EXPECT_EQ(m.inputs[0].location, 4u);
    EXPECT_EQ(m.inputs[0].name, "abcdefgh");
    EXPECT_EQ(m.inputs[0].components, 2u);
    EXPECT_TRUE(m.inputs[0].isInt);
    EXPECT_EQ(m.inputs[0].width, 16u);
}

TEST(SpvReflect, PushConstantVariables) {
    Decls d;
    // Block A: mat4 at 0 (stride 16), vec4 at 64. A BuiltIn decoration does not matter.
    const uint32_t a = d.b.typeStruct({d.m4, d.v4});
    d.b.memberName(a, 0, "worldFromModel").memberName(a, 1, "color");
    d.b.memberDecorate(a, 0, 35, {0}).memberDecorate(a, 0, 7, {16}).memberDecorate(a, 1, 35, {64});
    d.b.decorate(a, 2);
    const uint32_t pa = d.b.typePointer(9, a);
    const uint32_t va = d.b.variable(pa, 9);
    d.b.decorate(va, 11, {0});
    // Block B: a struct member holding a struct holding a struct: flattened one level only.
    const uint32_t deep = d.b.typeStruct({d.f32});
    d.b.memberName(deep, 0, "x").memberDecorate(deep, 0, 35, {0});
    const uint32_t inner = d.b.typeStruct({d.f32, deep});
    d.b.memberName(inner, 0, "scale").memberName(inner, 1, "deep");
    d.b.memberDecorate(inner, 0, 35, {0}).memberDecorate(inner, 1, 35, {16});
    const uint32_t outer = d.b.typeStruct({d.v4, inner});
    d.b.memberName(outer, 0, "tint").memberName(outer, 1, "extra");
    d.b.memberDecorate(outer, 0, 35, {0}).memberDecorate(outer, 1, 35, {96});
    const uint32_t pb = d.b.typePointer(9, outer);
    d.b.variable(pb, 9);

    spv::Module m = d.reflect();
    EXPECT_EQ(m.pushConstantSize, 116u);  // the larger of 80 and 96 + 20
    struct W {
        const char* name;
        uint32_t offset, size;
    } want[] = {{"worldFromModel", 0, 64}, {"color", 64, 16}, {"tint", 0, 16},
                {"extra.scale", 96, 4},    {"extra.deep", 112, 4}};
    ASSERT_EQ(m.pushConstants.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        EXPECT_EQ(m.pushConstants[i].name, want[i].name) << i;
        EXPECT_EQ(m.pushConstants[i].offset, want[i].offset) << i;
        EXPECT_EQ(m.pushConstants[i].size, want[i].size) << i;
    }
}

// What one reflect() call may do, whatever the module: the type-size budget (2^20), for each
// of at most 2^18 member records its type's size, its integer test (at most 33 levels deep)
// and the scan of its struct, and one step per word of the module.
uint64_t workBound(const std::vector<uint32_t>& words) {
    constexpr uint64_t kSizeEvaluations = uint64_t(1) << 20;
    constexpr uint64_t kMemberRecords = uint64_t(1) << 18;
    constexpr uint64_t kStepsPerMember = 36;
    return kSizeEvaluations + kMemberRecords * kStepsPerMember + words.size();
}

TEST(SpvReflect, HostileTypeGraphsEndQuickly) {
    // A struct whose members are the struct itself, many times over, and an array of itself:
    // both recurse without end unless bounded.
    Decls d;
    const uint32_t self = d.b.id();
    std::vector<uint32_t> ops{self};
    for (int i = 0; i < 200; ++i) ops.push_back(self);
    d.b.op(30, ops);
    for (uint32_t i = 0; i < 200; ++i) d.b.memberDecorate(self, i, 35, {i * 4});
    d.uniformBlock(self, 0, 0);
    const uint32_t arr = d.b.id();
    const uint32_t huge = d.b.constant(d.u32, 0xffffffffu);
    d.b.op(28, {arr, arr, huge});
    const uint32_t st = d.b.typeStruct({arr});
    d.b.memberDecorate(st, 0, 35, {0});
    d.uniformBlock(st, 0, 1);
    spv::Module m = d.reflect();
    EXPECT_LE(spv_detail::lastReflectSteps(), workBound(d.b.words));
    EXPECT_EQ(m.resources.size(), 2u);
}

TEST(SpvReflect, HostileFanOutStaysBounded) {
    // Modules of about a megabyte whose reflection, taken literally, is quadratic in their
    // size: the result stays bounded (2^18 member records, 16 MiB of names), and so does the
    // work that makes it.
    auto bigStruct = [](Decls& d, uint32_t n, uint32_t elem, bool offsets) {
        const uint32_t st = d.b.id();
        std::vector<uint32_t> ops{st};
        ops.insert(ops.end(), n, elem);
        d.b.op(30, ops);
        if (offsets)
            for (uint32_t i = 0; i < n; ++i) d.b.memberDecorate(st, i, 35, {i * 4});
        return st;
    };
    struct Case {
        const char* what;
        std::vector<uint32_t> words;
    };
    std::vector<Case> cases;
    {
        // One push-constant block of 40000 members at distinct offsets.
        Decls d;
        const uint32_t st = bigStruct(d, 40000, d.f32, true);
        d.b.variable(d.b.typePointer(9, st), 9);
        cases.push_back({"wide push constants", d.b.words});
    }
    {
        // 50000 uniform variables (one id, decorated once) of one 10000-member block.
        Decls d;
        const uint32_t st = bigStruct(d, 10000, d.f32, false);
        const uint32_t ptr = d.b.typePointer(2, st);
        const uint32_t var = d.b.id();
        d.b.decorate(var, 34, {0}).decorate(var, 33, {0});
        for (int i = 0; i < 50000; ++i) d.b.op(59, {ptr, var, 2});
        cases.push_back({"many variables of one block", d.b.words});
    }
    {
        // A push-constant block of 3000 struct members, each a struct of 3000 members.
        Decls d;
        const uint32_t inner = bigStruct(d, 3000, d.f32, false);
        const uint32_t outer = bigStruct(d, 3000, inner, true);
        d.b.variable(d.b.typePointer(9, outer), 9);
        cases.push_back({"flattened struct of structs", d.b.words});
    }
    {
        // 4000 unnamed uniform variables of one block type whose name is 200000 bytes.
        Decls d;
        const uint32_t st = d.b.typeStruct({d.f32});
        d.b.name(st, std::string(200000, 'n'));
        const uint32_t ptr = d.b.typePointer(2, st);
        const uint32_t var = d.b.id();
        d.b.decorate(var, 34, {0}).decorate(var, 33, {0});
        for (int i = 0; i < 4000; ++i) d.b.op(59, {ptr, var, 2});
        cases.push_back({"long block name", d.b.words});
    }
    for (const Case& c : cases) {
        spv::Module m;
        ASSERT_TRUE(spv::reflect(c.words, m)) << c.what;
        EXPECT_LE(spv_detail::lastReflectSteps(), workBound(c.words)) << c.what;
        size_t records = m.pushConstants.size(), names = 0;
        for (const spv::Member& x : m.pushConstants) names += x.name.size();
        for (const spv::Resource& r : m.resources) {
            records += r.members.size();
            names += r.name.size();
            for (const spv::Member& x : r.members) names += x.name.size();
        }
        EXPECT_GT(records + m.resources.size(), 0u) << c.what;
        EXPECT_LE(records, size_t(1) << 18) << c.what;
        EXPECT_LE(names, size_t(16) << 20) << c.what;
    }
}

}  // namespace
