/*
 * Checks how material, probe, lightmap, instance and scene blocks are turned into raw bytes, and
 * how those bytes are handed to the SPIR-V folder as constants. The first half passes hand-built
 * block layouts and meshes to the fill functions and reads the output back at fixed offsets, with
 * 0xcc guard bytes showing where writing must stop. The second half runs compiled scene fixtures
 * along the whole path: reflect both stages, merge their sets, compute scene constants, fill the
 * set 2 blocks, wrap it all in a fetch function and specialize. Some results depend on environment
 * variables, which are set for a limited scope.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/hash_mat.h"
#include "shadertex/material_blocks.h"
#include "shadertex/tests/spirv_test_util.h"

namespace {

using shaderbake::Set2;

// Nothing ties offset and size to the block, so tests can describe members that are empty, overrun
// the block or lie beyond it. isInt makes the fill code convert values to int32 instead of copying
// floats.
spv::Member member(const char* name, uint32_t offset, uint32_t size, bool isInt = false) {
    spv::Member m;
    m.name = name;
    m.offset = offset;
    m.size = size;
    m.isInt = isInt;
    return m;
}

// The set number stays at its default; MergedSets relies on that being 0 for its scene block and
// assigns the others itself.
spv::Resource uniformBlock(const char* name, uint32_t binding, uint32_t size, std::vector<spv::Member> members) {
    spv::Resource r;
    r.kind = 0;
    r.name = name;
    r.binding = binding;
    r.size = size;
    r.members = std::move(members);
    return r;
}

// The copy avoids reading a float through a byte pointer, whatever the alignment. There is no
// bounds check: off + 4 must not exceed b.size().
float floatAt(const std::vector<uint8_t>& b, size_t off) {
    float f;
    std::memcpy(&f, b.data() + off, 4);
    return f;
}
int32_t intAt(const std::vector<uint8_t>& b, size_t off) {
    int32_t v;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}

// Adds a parameter the way a mesh stores it by index: the murmur3 hash (seed 0) of the full
// "block.member" key, plus a byte range in the shared paramBytes. The offset is taken before the
// resize, so after a 16-byte baseColor the next entry starts at 16. Repeating a key appends a
// second entry with the same hash, which the duplicate case below uses.
void addIndexed(MeshData& mesh, const std::string& key, const std::vector<float>& values) {
    ParamRef ref;
    ref.hash = murmur3_x86_32(key.data(), key.size(), 0);
    ref.offset = uint32_t(mesh.paramBytes.size());
    ref.size = uint32_t(values.size() * 4);
    mesh.paramBytes.resize(mesh.paramBytes.size() + ref.size);
    std::memcpy(mesh.paramBytes.data() + ref.offset, values.data(), ref.size);
    mesh.paramIndex.push_back(ref);
}

// Sets an environment variable for one scope.
struct EnvVar {
    // Kept as a pointer and used again by the destructor, so the string must outlive the object;
    // the callers pass literals.
    const char* name;
    EnvVar(const char* n, const char* value) : name(n) { setenv(n, value, 1); }
    ~EnvVar() { unsetenv(name); }
};

// The block has no name, yet it is filled from keys that start with "matParams.". Values come from
// the mesh's hashed index and from its named parameters, and the named ones win.
TEST(FillBlock, IndexNamedParametersAndDefaults) {
    const spv::Resource block = uniformBlock("", 0, 48,
                                             {member("baseColor", 0, 16), member("tiles", 16, 8, true),
                                              member("incidentReflectivityF0", 24, 4), member("gloss", 28, 4),
                                              member("far", 44, 16), member("odd", 40, 0)});
    MeshData mesh;
    addIndexed(mesh, "matParams.baseColor", {0.1f, 0.2f, 0.3f, 0.4f});
    addIndexed(mesh, "matParams.gloss", {0.5f});
    // Integers are cut toward zero, so 2.7 becomes 2 and -1.5 becomes -1. The member has 8 bytes,
    // so the two 9s are dropped instead of running into offset 24.
    mesh.namedParams.push_back({"matParams.tiles", {2.7f, -1.5f, 9, 9}});
    mesh.namedParams.push_back({"matParams.gloss", {0.75f, 0, 0, 0}});  // wins over the index
    mesh.namedParams.push_back({"other.baseColor", {9, 9, 9, 9}});       // another block
    mesh.namedParams.push_back({"matParams.far", {1, 2, 3, 4}});         // only 4 bytes fit
    mesh.namedParams.push_back({"matParams.odd", {6, 7, 8, 9}});         // size 0: first value only
    // 48 bytes for the block and 4 guard bytes behind it.
    std::vector<uint8_t> out(52, 0xcc);
    const std::vector<bool> flags = shaderbake::fillBlock(block, mesh, out.data());
    // One flag per member, in member order, telling whether the mesh supplied a value. The third
    // is false although 0.04 is written there, because that is a default and not mesh data.
    EXPECT_EQ(flags, (std::vector<bool>{true, true, false, true, true, true}));
    EXPECT_FLOAT_EQ(floatAt(out, 0), 0.1f);
    EXPECT_FLOAT_EQ(floatAt(out, 12), 0.4f);
    EXPECT_EQ(intAt(out, 16), 2);
    EXPECT_EQ(intAt(out, 20), -1);
    EXPECT_FLOAT_EQ(floatAt(out, 24), 0.04f);
    EXPECT_FLOAT_EQ(floatAt(out, 28), 0.75f);
    // No member covers offset 32, so it must read as zero and not as the 0xcc that was there
    // before.
    EXPECT_FLOAT_EQ(floatAt(out, 32), 0.0f);
    EXPECT_FLOAT_EQ(floatAt(out, 40), 6.0f);
    EXPECT_FLOAT_EQ(floatAt(out, 44), 1.0f);
    for (size_t i = 48; i < 52; ++i) EXPECT_EQ(out[i], 0xcc) << i;  // nothing past the block

    // The mesh's own incidentReflectivityF0 stays.
    mesh.namedParams.push_back({"matParams.incidentReflectivityF0", {0.5f, 0, 0, 0}});
    shaderbake::fillBlock(block, mesh, out.data());
    EXPECT_FLOAT_EQ(floatAt(out, 24), 0.5f);
}

// Here the 16-byte minimum decides what fits: "late" at 12 lies outside the declared 8 bytes but
// is written, while "beyond" at 16 is not and its flag stays false.
TEST(FillBlock, SmallBlocksAndEntriesThatDoNotFit) {
    // A block of 8 bytes still has 16 bytes zeroed and written.
    const spv::Resource small =
        uniformBlock("Tiny", 0, 8, {member("a", 0, 4), member("late", 12, 4), member("beyond", 16, 4)});
    MeshData mesh;
    mesh.namedParams.push_back({"Tiny.late", {5, 0, 0, 0}});
    mesh.namedParams.push_back({"Tiny.beyond", {7, 0, 0, 0}});
    addIndexed(mesh, "Tiny.a", {1, 2});  // 8 bytes fit at offset 0 within 16
    std::vector<uint8_t> out(24, 0xcc);
    const auto flags = shaderbake::fillBlock(small, mesh, out.data());
    EXPECT_EQ(flags, (std::vector<bool>{true, true, false}));
    EXPECT_FLOAT_EQ(floatAt(out, 0), 1.0f);
    // An index entry is copied with its own length, not the member's: "a" is declared with 4
    // bytes, but the entry has 8, so its second float lands at offset 4.
    EXPECT_FLOAT_EQ(floatAt(out, 4), 2.0f);
    EXPECT_FLOAT_EQ(floatAt(out, 8), 0.0f);
    EXPECT_FLOAT_EQ(floatAt(out, 12), 5.0f);
    for (size_t i = 16; i < 24; ++i) EXPECT_EQ(out[i], 0xcc) << i;

    // Index entries: only the first with the hash counts; out-of-range ones write nothing.
    const spv::Resource block = uniformBlock("B", 0, 16, {member("x", 0, 4), member("y", 12, 4), member("z", 4, 4)});
    MeshData bad;
    addIndexed(bad, "B.x", {1});
    // In 32-bit arithmetic 0xfffffffe + 4 wraps to 2 and would seem to lie inside paramBytes, so
    // the range check must not wrap.
    bad.paramIndex.back().offset = 0xfffffffeu;  // points outside paramBytes
    addIndexed(bad, "B.x", {2});                  // a later entry with the same hash is not read
    addIndexed(bad, "B.y", {3, 4});               // 8 bytes at offset 12 overrun the block
    addIndexed(bad, "B.z", {5});
    const auto f2 = shaderbake::fillBlock(block, bad, out.data());
    EXPECT_EQ(f2, (std::vector<bool>{false, false, true}));
    // out still held 1.0 at offset 0 and 5.0 at offset 12 from the first call. Reading zero shows
    // that the block is cleared before filling, even where an entry is rejected.
    EXPECT_FLOAT_EQ(floatAt(out, 0), 0.0f);
    EXPECT_FLOAT_EQ(floatAt(out, 12), 0.0f);
    EXPECT_FLOAT_EQ(floatAt(out, 4), 5.0f);
}

// Out-of-range floats must be clamped before the conversion, since converting them to int directly
// is undefined in C++. 3e9 is above 2147483647 and becomes the maximum, -3e9 the minimum, NaN
// becomes 0 and -7.9 becomes -7.
TEST(FillBlock, NamedValuesConvertSafely) {
    // The first member with the name inside the block is written; one beyond it is passed over.
    const spv::Resource block = uniformBlock(
        "matParams", 0, 32, {member("n", 40, 4, true), member("n", 8, 16, true), member("edge", 28, 16)});
    MeshData mesh;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    mesh.namedParams.push_back({"matParams.n", {3e9f, -3e9f, nan, -7.9f}});
    mesh.namedParams.push_back({"matParams.edge", {1, 2, 3, 4}});
    std::vector<uint8_t> out(32, 0xcc);
    const auto flags = shaderbake::fillBlock(block, mesh, out.data());
    EXPECT_EQ(flags, (std::vector<bool>{false, true, true}));
    EXPECT_EQ(intAt(out, 8), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(intAt(out, 12), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(intAt(out, 16), 0);
    EXPECT_EQ(intAt(out, 20), -7);
    EXPECT_FLOAT_EQ(floatAt(out, 28), 1.0f);  // only the 4 bytes left in the block
}

// fillMatParams works on top of the mesh's values: a fix-up that depends on the program name, and
// overrides from OH_MATSET.
TEST(FillMatParams, ProgramFixupsAndOverrides) {
    const spv::Resource block = uniformBlock(
        "matParams", 0, 32,
        {member("roughness", 0, 4), member("useFog", 4, 4, true), member("metallic", 8, 4),
         member("useCustomLightmap", 12, 4, true), member("shadowSkipMask", 16, 4, true), member("tint", 20, 4)});
    MeshData mesh;
    mesh.namedParams.push_back({"matParams.metallic", {0.7f, 0, 0, 0}});
    mesh.namedParams.push_back({"matParams.useCustomLightmap", {1, 0, 0, 0}});
    mesh.namedParams.push_back({"matParams.tint", {0.3f, 0, 0, 0}});
    std::vector<uint8_t> out(32);
    {
        // The list mixes good and malformed entries. "bad" has no equals sign and the empty entry
        // has no name, so both are passed over. "metallic=x" and "tint=" have no readable number
        // but still count as overrides with 0, replacing the mesh's 0.7 and 0.3.
        EnvVar env("OH_MATSET", "roughness=0.25,useFog=1,bad,metallic=x,shadowSkipMask=12,,tint=");
        shaderbake::fillMatParams(block, mesh, "Env/PalmTreeFoliage", out.data());  // case differs: no fix-up
        EXPECT_FLOAT_EQ(floatAt(out, 0), 0.25f);
        EXPECT_EQ(intAt(out, 4), 1);
        EXPECT_FLOAT_EQ(floatAt(out, 8), 0.0f);
        EXPECT_EQ(intAt(out, 12), 1);
        EXPECT_EQ(intAt(out, 16), 12);
        EXPECT_FLOAT_EQ(floatAt(out, 20), 0.0f);
        shaderbake::fillMatParams(block, mesh, "shaders/palmtreefoliage_lit", out.data());
        // The program name now contains palmtreefoliage in lower case, which turns
        // useCustomLightmap off although the mesh sets it to 1.
        EXPECT_EQ(intAt(out, 12), 0);
    }
    shaderbake::fillMatParams(block, mesh, "x", out.data());  // read on every call: now unset
    // With the variable gone, roughness falls back to zero and metallic to the mesh's own 0.7.
    EXPECT_FLOAT_EQ(floatAt(out, 0), 0.0f);
    EXPECT_FLOAT_EQ(floatAt(out, 8), 0.7f);
}

TEST(FillSet2, KindsFillTheirBlocks) {
    const float ambient[3] = {0.2f, 0.3f, 0.4f};
    const spv::Resource probe = uniformBlock("lightprobesParams", 1, 48, {member("shR", 0, 16), member("shG", 16, 16)});
    const spv::Resource baker = uniformBlock("lightBakerParams", 2, 16, {member("lightmapScaleOffset", 0, 16)});
    // Declared with 8 bytes although its member needs 16, so this block also exercises the 16-byte
    // minimum.
    const spv::Resource inst = uniformBlock("InstanceData", 3, 8, {member("instanceParams", 0, 16)});
    std::vector<uint8_t> out(64, 0xcc);
    MeshData plain;
    struct Case {
        const char* what;
        const spv::Resource* block;
        Set2 kind;
        MeshData mesh;
        std::vector<float> want;  // first floats of the result
    };
    std::vector<Case> cases;
    // A mesh without probe values gets the ambient colour times 3.5449 in the first three floats
    // (0.2 gives 0.70898) and 1 in the fourth. The rest of the block, shG included, stays zero.
    cases.push_back({"probe unfilled", &probe, Set2::lightProbe, plain, {0.2f * 3.5449f, 0.3f * 3.5449f, 0.4f * 3.5449f, 1.0f}});
    {
        MeshData m;
        m.namedParams.push_back({"lightprobesParams.shG", {5, 6, 7, 8}});
        // A single probe value from the mesh turns the ambient fallback off, so shR stays zero
        // here instead of taking the ambient colour.
        cases.push_back({"probe filled", &probe, Set2::lightProbe, m, {0, 0, 0, 0, 5, 6, 7, 8}});
    }
    // The default is scale 1 and offset 0, which leaves lightmap coordinates unchanged.
    cases.push_back({"baker default", &baker, Set2::lightBaker, plain, {1, 1, 0, 0}});
    {
        MeshData m;
        m.namedParams.push_back({"lightBakerParams.lightmapScaleOffset", {4, 4, 0.25f, 0.25f}});
        cases.push_back({"baker from params", &baker, Set2::lightBaker, m, {4, 4, 0.25f, 0.25f}});
        // The case before holds its own copy of m, so setting the field now affects just the next
        // one. That mesh then has both sources, and the field beats the named parameter.
        const float so[4] = {0.5f, 0.5f, 0.125f, 0.0f};
        std::memcpy(m.lightmapUvScaleOffset, so, sizeof so);
        cases.push_back({"baker scale offset wins", &baker, Set2::lightBaker, m, {0.5f, 0.5f, 0.125f, 0.0f}});
    }
    cases.push_back({"instance unset", &inst, Set2::instance, plain, {0, 0, 1, 0}});
    {
        MeshData m;
        // Elements are judged one by one: -2 and NaN count as unset and take the defaults 0 and 1
        // of their positions, while 3 and 0.5 are kept.
        const float p[4] = {3, -2, std::nanf(""), 0.5f};
        std::memcpy(m.instanceParams, p, sizeof p);
        cases.push_back({"instance partly set", &inst, Set2::instance, m, {3, 0, 1, 0.5f}});
    }
    {
        MeshData m;
        m.namedParams.push_back({"lightprobesParams.shR", {5, 6, 7, 8}});
        // For these two kinds the mesh is not consulted: shR has a value, but the block comes out
        // cleared.
        cases.push_back({"other stays zero", &probe, Set2::other, m, {0, 0, 0, 0, 0, 0, 0, 0}});
        cases.push_back({"skinning stays zero", &probe, Set2::skinning, m, {0, 0, 0, 0}});
    }
    for (const Case& c : cases) {
        // Refilled for each case, so a zero found later was written by this call and is not left
        // over from the one before.
        std::fill(out.begin(), out.end(), 0xcc);
        shaderbake::fillSet2(*c.block, c.kind, c.mesh, "prog", ambient, out.data());
        for (size_t i = 0; i < c.want.size(); ++i) EXPECT_FLOAT_EQ(floatAt(out, 4 * i), c.want[i]) << c.what << " " << i;
        // The result is 16 bytes long even for the 8-byte instance block. Bytes after the expected
        // floats must be zero up to that length, and the byte right behind it must be untouched.
        const uint32_t len = std::max<uint32_t>(c.block->size, 16);
        for (size_t i = c.want.size() * 4; i < len; ++i) EXPECT_EQ(out[i], 0) << c.what << " " << i;
        EXPECT_EQ(out[len], 0xcc) << c.what;
    }
    // OH_LBSET with two numbers replaces only the first two floats.
    EnvVar env("OH_LBSET", "3,7");
    shaderbake::fillSet2(baker, Set2::lightBaker, plain, "prog", ambient, out.data());
    EXPECT_FLOAT_EQ(floatAt(out, 0), 3.0f);
    EXPECT_FLOAT_EQ(floatAt(out, 4), 7.0f);
    EXPECT_FLOAT_EQ(floatAt(out, 8), 0.0f);
}

// Names are matched in any letter case and outweigh the binding, so MatParams at binding 5 is
// still matParams. Unnamed blocks go by binding: 0 is matParams even for a skinned mesh, and 3 is
// skinning when the mesh is skinned and other when it is not.
TEST(Set2Kind, NameRules) {
    struct Case {
        const char* name;
        uint32_t binding, size;
        bool skinned;
        Set2 want;
    } cases[] = {
        {"sbSkinningMatrices", 4, 256, false, Set2::skinning},
        {"SBSKIN", 0, 0, false, Set2::skinning},
        {"boneMatrices", 1, 64, false, Set2::skinning},
        {"", 3, 0, true, Set2::skinning},
        {"", 3, 0, false, Set2::other},
        {"", 0, 0, true, Set2::matParams},
        {"MatParams", 5, 32, false, Set2::matParams},
        {"lightprobesParams", 1, 48, false, Set2::lightProbe},
        {"LightBakerParams", 2, 16, false, Set2::lightBaker},
        {"perInstance", 3, 16, false, Set2::instance},
        {"misc", 6, 16, false, Set2::other},
    };
    for (const Case& c : cases) {
        const spv::Resource r = uniformBlock(c.name, c.binding, c.size, {});
        EXPECT_EQ(shaderbake::set2Kind(r, c.skinned), c.want) << c.name << " " << c.binding;
    }
}

// Two resources with the same set and binding are one block seen by two stages. The first one seen
// gives name and kind, and the larger one gives size and members, so a stage that declares just
// the start of a block does not shorten it.
TEST(MergedSets, StagesMergeBySetAndBinding) {
    spv::Module vs, fs;
    spv::Resource a = uniformBlock("probes", 1, 32, {member("shR", 0, 16), member("shG", 16, 16)});
    a.set = 2;
    spv::Resource b = uniformBlock("probesFrag", 1, 48, {member("shR", 0, 16), member("shG", 16, 16), member("shB", 32, 16)});
    b.set = 2;
    b.kind = 1;
    spv::Resource c = uniformBlock("mat", 0, 16, {});
    c.set = 2;
    spv::Resource far = uniformBlock("far", 0, 16, {});
    // The result has room for sets 0 to 2, so a resource in set 3 has to be left out.
    far.set = 3;
    spv::Resource smaller = uniformBlock("matSmall", 0, 8, {member("x", 0, 4)});
    smaller.set = 2;
    spv::Resource scene = uniformBlock("scene", 0, 64, {});
    vs.resources = {a, far, scene};
    // "mat" comes before "matSmall" at the same binding, so the smaller entry is the later one.
    // "mat" has no members and must not pick up those of "matSmall".
    fs.resources = {c, b, smaller};
    std::vector<spv::Resource> sets[3];
    shaderbake::mergedSets(vs, fs, sets);
    ASSERT_EQ(sets[0].size(), 1u);
    EXPECT_TRUE(sets[1].empty());
    ASSERT_EQ(sets[2].size(), 2u);
    EXPECT_EQ(sets[2][0].name, "mat");  // sorted by binding
    EXPECT_EQ(sets[2][0].size, 16u);     // a smaller later entry changes nothing
    EXPECT_TRUE(sets[2][0].members.empty());
    EXPECT_EQ(sets[2][1].name, "probes");  // kind and name stay, size and members follow the larger
    EXPECT_EQ(sets[2][1].kind, 0u);
    EXPECT_EQ(sets[2][1].size, 48u);
    EXPECT_EQ(sets[2][1].members.size(), 3u);
}

// The scene fixture as a program, with its fragment stage's reflection.
struct SceneFixture {
    std::map<std::string, ShaderProgramSrc> programs;
    spv::Module fs;
    std::vector<spv::Resource> sets[3];

    // The sets are merged only when both stages reflect, so a bad fixture leaves them empty. The
    // tests assert ok() before using them.
    SceneFixture() {
        ShaderProgramSrc p;
        p.name = "home";
        p.vertex = spvtest::fixture("scene.vert");
        p.fragment = spvtest::fixture("scene.frag");
        spv::Module vs;
        if (spv::reflect(p.vertex, vs) && spv::reflect(p.fragment, fs)) shaderbake::mergedSets(vs, fs, sets);
        programs["home"] = p;
    }
    bool ok() const { return !programs.at("home").vertex.empty() && !fs.resources.empty(); }
    // Looks in the first block of set 0. The reference points into this fixture, so it must not
    // outlive it; at() throws when the sets are empty.
    const spv::Member& sceneMember(const std::string& name) const {
        for (const auto& m : sets[0].at(0).members)
            if (m.name == name) return m;
        // Records the failure without ending the test, so some member still has to be returned.
        ADD_FAILURE() << name;
        return sets[0].at(0).members.at(0);
    }
};

TEST(SceneConstants, MasksPerFrameMembersAndSetsKnownValues) {
    SceneFixture fx;
    ASSERT_TRUE(fx.ok()) << "scene fixtures missing";
    // The vertex stage declares lightprobesParams with 32 bytes, the fragment stage with 48.
    ASSERT_EQ(fx.sets[2].size(), 5u);
    EXPECT_EQ(fx.sets[2][1].size, 48u);
    EXPECT_EQ(fx.sets[2][1].members.size(), 3u);
    // Add broken and smaller programs: they change nothing.
    fx.programs["broken"].vertex = {1, 2, 3};
    // The fragment stage is good, so it is the vertex stage alone that rules this program out.
    fx.programs["broken"].fragment = fx.programs["home"].fragment;
    // "aaa" sorts before "home" in the map, so this fails if the scene layout is simply taken from
    // the first program visited.
    fx.programs["aaa"].vertex = spvtest::fixture("reflect.vert");
    fx.programs["aaa"].fragment = spvtest::fixture("fold.frag");

    const auto c = shaderbake::sceneConstants(fx.programs, 1024, 2048);
    ASSERT_EQ(c.bytes.size(), 1024u);
    ASSERT_EQ(c.mask.size(), 1024u);
    ASSERT_EQ(c.lightBytes.size(), 2048u);
    // These offsets anchor the plain numbers used below: whitePoint fills bytes 592 to 595, which
    // gives the 596 and 594 further down.
    EXPECT_EQ(fx.sceneMember("clipFromWorld").offset, 0u);
    EXPECT_EQ(fx.sceneMember("whitePoint").offset, 592u);
    struct Want {
        const char* name;
        bool perFrame;
        float value;
    } want[] = {
        {"clipFromWorld", true, 0},        {"skyBoxClipFromWorld", true, 0},  {"viewFromWorld", true, 0},
        {"lightGridClipFromWorld", true, 0}, {"lightGridViewFromWorld", true, 0}, {"worldCameraPos", true, 0},
        {"fogColor", true, 0},             {"fogStart", true, 0},             {"fogDensity", true, 0},
        {"fogLinearScale", false, 0},      {"worldTime", true, 0},            {"viewportSize", true, 0},
        {"exposure", false, 0},            {"whitePoint", false, 1.0f},
    };
    for (const Want& w : want) {
        const spv::Member& m = fx.sceneMember(w.name);
        for (uint32_t b = m.offset; b < m.offset + m.size; ++b) EXPECT_EQ(c.mask[b], w.perFrame ? 0 : 1) << w.name << b;
        EXPECT_FLOAT_EQ(floatAt(c.bytes, m.offset), w.value) << w.name;
    }
    EXPECT_EQ(c.mask[0], 0);
    EXPECT_EQ(c.mask[127], 0);
    for (size_t b = 596; b < 1024; ++b) EXPECT_EQ(c.mask[b], 1) << b;

    // Light block: the five known names, float only; item blocks are not filled.
    const std::vector<float> ones{1, 1, 1, 1};
    for (uint32_t off : {0u, 4u, 8u, 12u, 16u, 20u, 24u, 28u, 32u, 36u}) EXPECT_FLOAT_EQ(floatAt(c.lightBytes, off), 1.0f) << off;
    for (uint32_t off : {40u, 44u, 64u, 96u, 100u}) EXPECT_FLOAT_EQ(floatAt(c.lightBytes, off), 0.0f) << off;

    // Members past sceneSize are masked over the bytes that are inside only; a light member
    // not entirely within lightSize is left alone.
    const auto small = shaderbake::sceneConstants(fx.programs, 594, 38);
    ASSERT_EQ(small.mask.size(), 594u);
    EXPECT_EQ(small.mask[592], 0);
    EXPECT_EQ(small.mask[593], 0);
    EXPECT_EQ(small.mask[588], 1);
    EXPECT_FLOAT_EQ(floatAt(small.lightBytes, 32), 1.0f);
    EXPECT_EQ(small.lightBytes[36], 0);

    // Without programs there is no scene layout, so nothing is marked per frame and the requested
    // sizes come back zero-filled with mask 1.
    const auto none = shaderbake::sceneConstants({}, 16, 8);
    EXPECT_EQ(none.bytes, std::vector<uint8_t>(16, 0));
    EXPECT_EQ(none.mask, std::vector<uint8_t>(16, 1));
    EXPECT_EQ(none.lightBytes, std::vector<uint8_t>(8, 0));
}

TEST(FetchFor, AnswersBySetAndBinding) {
    SceneFixture fx;
    ASSERT_TRUE(fx.ok());
    const auto constants = shaderbake::sceneConstants(fx.programs, 1024, 2048);
    shaderbake::BlockMap blocks;
    // Just binding 0 gets bytes, which is why the table below expects bindings 1 and 9 of set 2 to
    // be refused.
    blocks[0] = std::vector<uint8_t>(32, 7);
    // The answers point into constants and blocks instead of copying them, as the pointer checks
    // below show, so both must outlive any use of the fetched data.
    auto fetch = shaderbake::fetchFor(constants, fx.sets, blocks);
    spvspec::BlockBytes out;
    ASSERT_TRUE(fetch(0, 0, out));
    EXPECT_EQ(out.data, constants.bytes.data());
    EXPECT_EQ(out.size, 1024u);
    ASSERT_TRUE(out.constRange);
    // constRange takes an offset and a length and is true when all those bytes are constant. One
    // per-frame byte spoils the range, an empty range passes, and 1020 + 8 runs past the 1024
    // bytes and is refused.
    EXPECT_FALSE(out.constRange(0, 4));
    EXPECT_FALSE(out.constRange(580, 8));  // viewportSize is per frame, reverseZ is not
    EXPECT_TRUE(out.constRange(584, 12));
    EXPECT_TRUE(out.constRange(0, 0));
    EXPECT_FALSE(out.constRange(1020, 8));
    struct Case {
        uint32_t set, binding;
        bool ok;
    } cases[] = {{0, 5, false}, {1, 0, true}, {1, 1, false}, {1, 2, true}, {2, 0, true},
                 {2, 1, false}, {2, 9, false}, {3, 0, false}};
    for (const Case& c : cases) {
        spvspec::BlockBytes b;
        EXPECT_EQ(fetch(c.set, c.binding, b), c.ok) << c.set << "," << c.binding;
        if (c.ok && c.set == 1) {
            EXPECT_EQ(b.data, constants.lightBytes.data());
            // Light and material blocks come without a constRange, since they have no per-frame
            // mask as the scene block does.
            EXPECT_FALSE(b.constRange);
        }
        if (c.ok && c.set == 2) {
            EXPECT_EQ(b.data, blocks[0].data());
            EXPECT_EQ(b.size, 32u);
            EXPECT_FALSE(b.constRange);
        }
    }
    // Item and grid blocks of set 1 in any case; non-buffer resources.
    std::vector<spv::Resource> sets[3];
    sets[1] = {uniformBlock("ItemLights", 0, 16, {}), uniformBlock("lightGridCells", 1, 16, {}),
               uniformBlock("Light", 2, 16, {})};
    spv::Resource tex;
    // blocks has bytes for binding 0, but the reflected resource there is not a uniform buffer, so
    // the fetch must still refuse it.
    tex.kind = 4;
    tex.binding = 0;
    sets[2] = {tex};
    auto f2 = shaderbake::fetchFor(constants, sets, blocks);
    EXPECT_FALSE(f2(1, 0, out));
    EXPECT_FALSE(f2(1, 1, out));
    EXPECT_TRUE(f2(1, 2, out));
    EXPECT_FALSE(f2(2, 0, out));
}

TEST(FetchFor, FoldsASceneProgramIntoAValidModule) {
    SceneFixture fx;
    ASSERT_TRUE(fx.ok());
    const auto constants = shaderbake::sceneConstants(fx.programs, 1024, 2048);
    MeshData mesh;
    mesh.namedParams.push_back({"matParams.baseColor", {1, 1, 1, 1}});
    const float ambient[3] = {0.2f, 0.3f, 0.4f};
    shaderbake::BlockMap blocks;
    for (const spv::Resource& r : fx.sets[2]) {
        const Set2 kind = shaderbake::set2Kind(r, false);
        // A block skipped here gets no entry in blocks, so the fetch refuses it and the shader
        // keeps its loads from it.
        if (r.kind != 0 || r.size == 0 || kind == Set2::skinning) continue;
        // fillSet2 writes at least 16 bytes, so the buffer is sized for that and rounded up to
        // whole words: a size of 8 gives 16 and a size of 50 gives 52. Allocating r.size alone
        // would let a small block overrun. The resize after the call then cuts the data back to
        // the declared size.
        std::vector<uint8_t> buf((std::max<uint32_t>(r.size, 16) + 3) / 4 * 4);
        shaderbake::fillSet2(r, kind, mesh, "home", ambient, buf.data());
        buf.resize(r.size);
        blocks[r.binding] = buf;
    }
    EXPECT_EQ(blocks.size(), 4u);
    auto fetch = shaderbake::fetchFor(constants, fx.sets, blocks);
    uint32_t folded = 0;
    const auto out = spvspec::specialize(fx.programs["home"].fragment, fetch, &folded, -1, 2);
    // Among others: baseColor, roughness, metallic, useFog, useCustomLightmap, whitePoint,
    // exposure, the light block's tints and the instance block (0, 0, 1, 0).
    EXPECT_GE(folded, 10u);
    SPV_EXPECT_VALID(out, "");
}

// Sets no variable itself but takes its expectation from the same environment, so it holds however
// the tests are started. Being set is what counts, not the text, and reverseZ is a bake-time
// constant either way.
TEST(ProcessEnv, ReverseZFollowsTheEnvironment) {
    SceneFixture fx;
    ASSERT_TRUE(fx.ok());
    const auto c = shaderbake::sceneConstants(fx.programs, 1024, 2048);
    const uint32_t off = fx.sceneMember("reverseZ").offset;
    EXPECT_FLOAT_EQ(floatAt(c.bytes, off), std::getenv("OH_REVERSEZ") ? 1.0f : 0.0f);
    EXPECT_EQ(c.mask[off], 1);
}

}  // namespace
