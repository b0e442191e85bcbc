/*
 * Builds small containers in memory, runs them through the forward-pass parser and checks which
 * vertex and fragment stages come out, as well as the blend flags, restored names and log lines. A
 * test fills a Container with passes, stages and perhaps reflection tables, then build() turns it
 * into bytes for parseRendShadForward or parseRendShadReflection. Most choice tests rely on a tag:
 * each stage module carries its own index in header word 4, and pick() reads that word back from
 * the result. The parser appends its two stages to the given list and leaves the list alone when
 * it fails, so a reused list has to be cleared between calls.
 */
#include "shadertex/rendshad.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "shadertex/builtin_programs.h"
#include "shadertex/spv_reflect.h"
#include "shadertex/tests/smolv_encoder.h"
#include "shadertex/tests/spv_test_util.h"
#include "testing/fb_writer.h"
#include "testing/rendshad_writer.h"

namespace {

using fbw::off;

// Both helpers return a fresh copy of the built-in words, so a test can patch header words or
// insert instructions without touching the shared arrays.
std::vector<uint32_t> clayFrag() { return {kClayFragSpirv, kClayFragSpirv + kClayFragSpirvWords}; }
std::vector<uint32_t> clayVert() { return {kClayVertSpirv, kClayVertSpirv + kClayVertSpirvWords}; }

// A distinct module per stage index: the schema word carries the index.
std::vector<uint32_t> stageModule(uint32_t i) {
    auto w = clayFrag();
    // A SPIR-V header is five words and instructions start at word 5, so changing word 4 marks the
    // module without altering its code.
    w[4] = i;
    return w;
}

// Encodes a module as SMOL-V. A failed encode is reported but does not stop the test, so the bytes
// returned may then be incomplete.
std::vector<uint8_t> smol(const std::vector<uint32_t>& words) {
    std::vector<uint8_t> out;
    EXPECT_TRUE(smolvtest::encode(words, out));
    return out;
}

using rendshadtest::Container;
using rendshadtest::Pass;
using rendshadtest::stageTable;

// Each stage table holds a single raw SPIR-V blob whose tag equals its position, so plainStages(6)
// gives stages tagged 0 to 5.
std::vector<fbw::Ref> plainStages(uint32_t n) {
    std::vector<fbw::Ref> s;
    for (uint32_t i = 0; i < n; ++i) s.push_back(stageTable({spvtest::toBytes(stageModule(i))}));
    return s;
}

// The stage indices picked, or nothing on failure (the list must then be unchanged).
std::optional<std::pair<uint32_t, uint32_t>> pick(const std::vector<uint8_t>& data) {
    // The list starts with one dummy entry to tell appending from overwriting: success must give
    // three entries, with the vertex stage at 1 and the fragment stage at 2.
    std::vector<SpirvBlob> out(1);
    out[0].words = {1, 2, 3};
    if (!parseRendShadForward(data, out)) {
        EXPECT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].words, (std::vector<uint32_t>{1, 2, 3}));
        return std::nullopt;
    }
    EXPECT_EQ(out.size(), 3u);
    // EXPECT_EQ carries on after a mismatch, so this check keeps the indexing below within the
    // list.
    if (out.size() != 3) return std::nullopt;
    return std::make_pair(out[1].words[4], out[2].words[4]);
}

TEST(RendShad, PassChoice) {
    using P = std::optional<std::pair<uint32_t, uint32_t>>;
    // The expected pair is 2i and 2i + 1 for the chosen pass i. In the second row "forwardSkinned"
    // at index 2 beats the plain "forward" at index 0, giving 4 and 5; in the third it sits at
    // index 0, giving 0 and 1. Names that merely begin with "forward" are never chosen.
    struct Case {
        std::vector<std::string> names;
        P expect;
    } cases[] = {
        {{"forward_debug", "forward"}, P({2, 3})},
        {{"forward", "forward_debug", "forwardSkinned"}, P({4, 5})},
        {{"forwardSkinned", "forward"}, P({0, 1})},
        {{"forward", "forward"}, P({2, 3})},  // the later of two equal names
        {{"forward_debug"}, std::nullopt},
        {{"forward_debug", "forwarding"}, std::nullopt},
        // The list is recognised by its first pass's name only.
        {{"depth", "forward"}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.names[0] + " +" + std::to_string(c.names.size() - 1));
        Container k;
        for (const auto& n : c.names) k.passes.push_back({n});
        k.stages = plainStages(6);
        EXPECT_EQ(pick(k.build()), c.expect);
    }
}

TEST(RendShad, StageIndices) {
    using P = std::optional<std::pair<uint32_t, uint32_t>>;
    // With 9 or more fields the pass names its stages itself, and either index must be below the
    // stage count: with 6 stages, 6 and 7 both fail. With 8 fields the stored vert and frag are
    // ignored, so the first row yields 2 and 3 although it stores 3 and 0.
    struct Case {
        int fields;
        std::optional<uint32_t> vert, frag;
        uint32_t stages;
        P expect;
    } cases[] = {
        {8, 3, 0, 6, P({2, 3})},  // under 9 fields: 2i and 2i + 1 (pass 1)
        {9, 3, 0, 6, P({3, 0})},
        {12, 5, 4, 6, P({5, 4})},
        {9, 1, std::nullopt, 6, P({1, 0})},  // a missing field 8 means stage 0
        {9, std::nullopt, std::nullopt, 6, P({0, 0})},
        {9, 6, 0, 6, std::nullopt},
        {9, 0, 7, 6, std::nullopt},
        {8, 0, 0, 3, std::nullopt},  // 2 x 1 + 1 is out of range
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields);
        Container k;
        // The tested pass sits at index 1 so that the derived pair, 2 and 3, can't be confused
        // with the 0 and 0 that absent index fields give.
        k.passes = {{"forward_debug"}, {"forward"}};
        k.passes[1].fields = c.fields;
        k.passes[1].vert = c.vert;
        k.passes[1].frag = c.frag;
        k.stages = plainStages(c.stages);
        EXPECT_EQ(pick(k.build()), c.expect);
    }
}

TEST(RendShad, BlendFlags) {
    // noBlend is expected to be the inverse of blend, whatever f4 and f5 hold. blendOnly needs
    // blend set with both f4 and f5 clear, so the last two rows expect neither flag.
    struct Case {
        bool blend, f4, f5, noBlend, blendOnly;
    } cases[] = {
        {false, true, true, true, false},
        {true, false, false, false, true},
        {true, true, false, false, false},
        {true, false, true, false, false},
    };
    for (const Case& c : cases) {
        Container k;
        k.passes = {{"forward", c.blend, c.f4, c.f5}};
        k.stages = plainStages(2);
        std::vector<SpirvBlob> out;
        // Each flag starts as the opposite of its expected value, so a parser that forgot to write
        // it would fail the check.
        bool noBlend = !c.noBlend, blendOnly = !c.blendOnly;
        ASSERT_TRUE(parseRendShadForward(k.build(), out, &noBlend, &blendOnly));
        EXPECT_EQ(noBlend, c.noBlend);
        EXPECT_EQ(blendOnly, c.blendOnly);
    }
    // Flags are written once the pass is valid, even when a stage then fails...
    Container k;
    k.passes = {{"forward", false}};
    k.stages = plainStages(2);
    // 600 bytes of value 7 begin with neither the SPIR-V nor the SMOL-V magic, so the pass is
    // found but its fragment stage has no usable code.
    k.stages[1] = fbw::table({off(fbw::bytes(std::vector<uint8_t>(600, 7)))});
    std::vector<SpirvBlob> out;
    bool noBlend = false, blendOnly = true;
    EXPECT_FALSE(parseRendShadForward(k.build(), out, &noBlend, &blendOnly));
    EXPECT_TRUE(noBlend);
    EXPECT_FALSE(blendOnly);
    // Stage 0 was readable, yet nothing may be appended unless both stages succeed.
    EXPECT_TRUE(out.empty());
    // ...and left alone when the pass search fails.
    k.passes = {{"forward_debug", false}};
    // The flags are reset to the opposite of what the previous parse wrote, so any write during
    // this failed search would show.
    noBlend = false;
    blendOnly = true;
    EXPECT_FALSE(parseRendShadForward(k.build(), out, &noBlend, &blendOnly));
    EXPECT_FALSE(noBlend);
    EXPECT_TRUE(blendOnly);
}

TEST(RendShad, CodeCandidates) {
    // The two encodings carry different tags, 10 and 11, so the schema word of the result tells
    // which candidate was taken.
    const auto a = spvtest::toBytes(stageModule(10));
    const auto b = smol(stageModule(11));
    // A SMOL-V header is 24 bytes, with the decoded size stored little-endian in bytes 20 to 23.
    // Setting that size to 20 asks for just the five SPIR-V header words, so no instruction data
    // is needed.
    std::vector<uint8_t> header24(b.begin(), b.begin() + 24);  // decodes to a bare header
    header24[20] = 20;
    header24[21] = header24[22] = header24[23] = 0;
    std::vector<uint8_t> small = spvtest::toBytes(std::vector<uint32_t>(125, 0));  // 500 bytes
    // These four bytes are the SPIR-V magic 0x07230203 in little-endian order. The blob is also a
    // whole number of words, so neither of those checks explains why it is turned down.
    small[0] = 0x03, small[1] = 0x02, small[2] = 0x23, small[3] = 0x07;
    std::vector<uint8_t> odd = a;
    odd.push_back(0);
    auto broken = b;
    // The header still announces the full decoded size, so the decoder runs out of input before
    // reaching it.
    broken.resize(b.size() - 3);
    auto huge = b;
    // Byte 23 is the top byte of the decoded size, so 0x10 there means at least 0x10000000 bytes,
    // or 256 MiB.
    huge[23] = 0x10;  // decoded size above 64 MiB
    auto unaligned = b;
    // Flipping the lowest bit turns a size that is a multiple of four into one that leaves a
    // remainder of 1.
    unaligned[20] ^= 1;

    // When both encodings are usable, the later field wins: {a, b} gives 11 and {b, a} gives 10.
    // An unusable candidate doesn't spoil a good one beside it. The last row puts good code at
    // index 6, which the search doesn't reach.
    struct Case {
        const char* what;
        std::vector<std::vector<uint8_t>> codes;
        std::optional<uint32_t> schema;  // of the picked stage, nothing when it fails
    } cases[] = {
        {"SPIR-V then SMOL-V", {a, b}, 11},
        {"SMOL-V then SPIR-V", {b, a}, 10},
        {"24-byte SMOL-V", {header24}, 11},  // the header words alone
        {"500-byte SPIR-V", {small}, std::nullopt},
        {"SPIR-V not whole words", {odd}, std::nullopt},
        {"short SPIR-V beside SMOL-V", {b, small}, 11},
        {"SMOL-V that fails to decode", {broken}, std::nullopt},
        {"SMOL-V too large", {huge}, std::nullopt},
        {"SMOL-V size not whole words", {unaligned}, std::nullopt},
        {"code in field 6", {{1, 2, 3}, {}, {}, {}, {}, {}, a}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Container k;
        k.passes = {{"forward"}};
        k.stages = plainStages(2);
        std::vector<fbw::Field> f;
        // An empty entry becomes an absent field instead of being left out, so the codes after it
        // keep their field index.
        for (const auto& code : c.codes)
            f.push_back(code.empty() ? fbw::none() : off(fbw::bytes(code)));
        // Only the fragment stage is replaced. Stage 0 stays readable, so success or failure
        // depends on the candidates alone.
        k.stages[1] = fbw::table(f);
        std::vector<SpirvBlob> out;
        const bool ok = parseRendShadForward(k.build(), out);
        EXPECT_EQ(ok, c.schema.has_value());
        if (ok && c.schema) {
            ASSERT_EQ(out.size(), 2u);
            EXPECT_EQ(out[1].words[4], *c.schema);
        }
    }
}

TEST(RendShad, StageListRecognition) {
    // A first stage whose code is over 1,999,999 bytes: no stage list.
    std::vector<uint32_t> big(500000, 0);
    // Only the five header words are real and the rest is zero. Both containers share that
    // content, so the size alone separates them: 500,000 words make 2,000,000 bytes, one over the
    // limit.
    std::copy(kClayFragSpirv, kClayFragSpirv + 5, big.begin());
    Container k;
    k.passes = {{"forward"}};
    k.stages = plainStages(2);
    k.stages[0] = stageTable({spvtest::toBytes(big)});
    EXPECT_FALSE(pick(k.build()));
    big.resize(499999);  // 1,999,996 bytes
    k.stages[0] = stageTable({spvtest::toBytes(big)});
    EXPECT_TRUE(pick(k.build()));
}

TEST(RendShad, ExecutionModel) {
    auto late = clayVert();
    // The insertion point is just past the five-word header. The module keeps its entry point, but
    // 60 instructions later than usual.
    late.insert(late.begin() + 5, 60, 0x00010000u);  // 60 one-word OpNop before OpEntryPoint
    Container k;
    k.passes = {{"forward"}};
    k.stages = {stageTable({spvtest::toBytes(clayVert())}),
                stageTable({spvtest::toBytes(clayFrag())}), stageTable({spvtest::toBytes(late)})};
    std::vector<SpirvBlob> out;
    ASSERT_TRUE(parseRendShadForward(k.build(), out));
    // Execution model 0 is Vertex and 4 is Fragment in SPIR-V.
    EXPECT_EQ(out[0].executionModel, 0u);
    EXPECT_EQ(out[1].executionModel, 4u);
    EXPECT_EQ(out[0].words, clayVert());
    // Nine fields let the pass name stage 2, the padded module, as its vertex stage; the default
    // layout would take stages 0 and 1 again.
    k.passes[0].fields = 9;
    k.passes[0].vert = 2;
    k.passes[0].frag = 1;
    out.clear();
    ASSERT_TRUE(parseRendShadForward(k.build(), out));
    // The entry point lies too far in to be found, so the model is marked unknown, but the stage
    // itself is still delivered.
    EXPECT_EQ(out[0].executionModel, 0xFFFFFFFFu);
}

// Reflection tables as a home's container carries them.
struct Tables {
    fbw::Ref blocks, images, inputs;
};

// Blocks and their members keep the name in field 0 and leave field 1 absent; field 2 holds the
// member list or the 16-bit byte offset. The matParams members are deliberately out of offset
// order, which shows whether names are matched by offset or by position.
Tables testTables() {
    auto member = [](const std::string& n, uint32_t offset) {
        return fbw::table({off(fbw::str(n)), fbw::none(), fbw::u16(offset)});
    };
    auto block = [](const std::string& n, std::vector<fbw::Ref> members) {
        return fbw::table({off(fbw::str(n)), fbw::none(), off(fbw::vec(members))});
    };
    Tables t;
    t.blocks = fbw::vec({
        block("pushConstants",
              {member("worldFromModel", 0), member("color", 16), member("extra", 48)}),
        block("matParams", {member("tint", 32), member("baseColor", 0), member("emissive", 16)}),
    });
    // Image entries carry a name and no binding, so their order is what links them to the shader's
    // images.
    std::vector<fbw::Ref> images;
    for (const char* n : {"vertTex", "albedoTex", "normalTex", "deepTex"})
        images.push_back(fbw::table({off(fbw::str(n))}));
    t.images = fbw::vec(images);
    // Each input word has a kind in its low 16 bits and an index above them. 5 | 1 << 16 is
    // expected to come out as inLightmapUv, 5 | 2 << 16 as inUv2, and the unlisted kind 12 as
    // inAttr12.
    t.inputs = fbw::vec({fbw::table(
        {fbw::none(), fbw::none(), off(fbw::words({0, 5 | 1 << 16, 5 | 2 << 16, 4, 12}))})});
    return t;
}

TEST(RendShad, NamesPutBackFromContainerTables) {
    const auto vert = spvtest::stripNames(spvtest::testModule("names.vert"));
    const auto frag = spvtest::stripNames(spvtest::testModule("names.frag"));
    const Tables t = testTables();
    Container k;
    k.passes = {{"forward"}};
    // One stage is SMOL-V and the other raw SPIR-V, so names have to be restored after either way
    // of loading.
    k.stages = {stageTable({smol(vert)}), stageTable({spvtest::toBytes(frag)})};
    k.blocks = t.blocks;
    k.images = t.images;
    k.inputs = t.inputs;
    std::vector<SpirvBlob> out;
    ASSERT_TRUE(parseRendShadForward(k.build(), out));
    ASSERT_EQ(out.size(), 2u);

    spv::Module v, f;
    ASSERT_TRUE(spv::reflect(out[0].words, v));
    ASSERT_TRUE(spv::reflect(out[1].words, f));
    std::vector<std::string> inputs;
    for (const auto& in : v.inputs) inputs.push_back(in.name);
    // The shader has six inputs and the table lists five, so the last one stays unnamed.
    EXPECT_EQ(inputs, (std::vector<std::string>{"inPos", "inLightmapUv", "inUv2", "inColor",
                                                "inAttr12", ""}));
    // The vertex stage is entered second and wins where both stages use the same set and binding.
    // A binding found in neither reads as an empty string and fails its comparison.
    std::map<std::pair<uint32_t, uint32_t>, std::string> names;
    for (const auto& r : f.resources) names[{r.set, r.binding}] = r.name;
    for (const auto& r : v.resources) names[{r.set, r.binding}] = r.name;
    // globalUniforms, lightUniforms and the sampler name appear nowhere in the container's tables,
    // so the parser has to supply them itself.
    EXPECT_EQ(names[std::make_pair(0u, 0u)], "globalUniforms");
    EXPECT_EQ(names[std::make_pair(1u, 0u)], "lightUniforms");
    EXPECT_EQ(names[std::make_pair(2u, 0u)], "matParams");
    EXPECT_EQ(names[std::make_pair(2u, 1u)], "vertTex");  // image names span both stages
    EXPECT_EQ(names[std::make_pair(2u, 3u)], "albedoTex");
    EXPECT_EQ(names[std::make_pair(2u, 5u)], "normalTex");
    EXPECT_EQ(names[std::make_pair(2u, 8u)], "linearAniso2xSampler");
    for (const auto& r : f.resources)
        if (r.set == 2 && r.binding == 0) {
            ASSERT_EQ(r.members.size(), 3u);
            // The table lists tint first, but baseColor has offset 0 and must name the first
            // member.
            EXPECT_EQ(r.members[0].name, "baseColor");
            EXPECT_EQ(r.members[2].name, "tint");
        }
    EXPECT_EQ(v.pushConstants.size(), 4u);
    if (v.pushConstants.size() == 4) {
        EXPECT_EQ(v.pushConstants[3].name, "pushConstants.extra");
    }
    EXPECT_TRUE(spvtest::validates(out[0].words, "rs_vert", "spv1.0"));
    EXPECT_TRUE(spvtest::validates(out[1].words, "rs_frag", "spv1.0"));

    // Without reflection tables the stages come back as stored.
    k.blocks = k.images = k.inputs = nullptr;
    out.clear();
    ASSERT_TRUE(parseRendShadForward(k.build(), out));
    // This also checks that SMOL-V encoding and decoding returns the very same words.
    EXPECT_EQ(out[0].words, vert);
    EXPECT_EQ(out[1].words, frag);
}

TEST(RendShad, ReflectionListsFailIndependently) {
    const Tables t = testTables();
    // Every call parses into a new result, so a list left over from an earlier container can't
    // hide a failure.
    auto read = [](const Container& k) {
        RendShadReflection r;
        parseRendShadReflection(k.build(), r);
        return r;
    };
    Container k;
    k.passes = {{"forward"}};
    k.stages = plainStages(2);
    k.blocks = t.blocks;
    k.images = t.images;
    k.inputs = t.inputs;
    RendShadReflection full = read(k);
    ASSERT_EQ(full.namedBlocks.size(), 2u);
    EXPECT_EQ(full.namedBlocks[1].name, "matParams");
    // Reflection keeps the members in table order, so tint at offset 32 comes before baseColor at
    // 0.
    EXPECT_EQ(full.namedBlocks[1].members[0], (std::pair<uint32_t, std::string>{32, "tint"}));
    EXPECT_EQ(full.imageNames.size(), 4u);
    EXPECT_EQ(full.vertexInputs.size(), 5u);
    EXPECT_TRUE(full.set2ImageBindings.empty());

    // A list whose vector is not a vector of 1 to 4096 elements is empty; the others stay.
    const fbw::Ref notAList = fbw::str("");
    Container a = k;
    a.blocks = notAList;
    EXPECT_TRUE(read(a).namedBlocks.empty());
    EXPECT_EQ(read(a).imageNames.size(), 4u);
    Container b = k;
    b.images = notAList;
    EXPECT_TRUE(read(b).imageNames.empty());
    EXPECT_EQ(read(b).vertexInputs.size(), 5u);
    Container c = k;
    // The outer list is valid here and the word list inside its table is empty, which must also
    // leave no vertex inputs.
    c.inputs = fbw::vec({fbw::table({fbw::none(), fbw::none(), off(fbw::words({}))})});
    EXPECT_TRUE(read(c).vertexInputs.empty());
    EXPECT_EQ(read(c).namedBlocks.size(), 2u);

    // Unreadable names: a block is dropped, a member skipped, an image keeps its place.
    Container d = k;
    d.blocks = fbw::vec(
        {fbw::table({fbw::none()}),
         fbw::table(
             {off(fbw::str("m")), fbw::none(),
              off(fbw::vec({fbw::table({off(fbw::str(""))}),
                            fbw::table({off(fbw::str("x")), fbw::none(), fbw::none()})}))})});
    d.images = fbw::vec(
        {fbw::table({off(fbw::str(std::string(513, 'a')))}), fbw::table({off(fbw::str("b"))})});
    const RendShadReflection r = read(d);
    ASSERT_EQ(r.namedBlocks.size(), 1u);
    // The surviving member has no offset field, which reads as offset 0.
    EXPECT_EQ(r.namedBlocks[0].members, (std::vector<std::pair<uint32_t, std::string>>{{0, "x"}}));
    // The 513-character name is blanked rather than removed. Removing it would move "b" to index 0
    // and give it to the wrong image.
    EXPECT_EQ(r.imageNames, (std::vector<std::string>{"", "b"}));

    RendShadReflection empty;
    // The first buffer is only 7 bytes long; the second has 8, but its root offset of 200 points
    // far beyond the end.
    parseRendShadReflection({1, 2, 3, 4, 5, 6, 7}, empty);
    parseRendShadReflection({200, 0, 0, 0, 0, 0, 0, 0}, empty);
    EXPECT_TRUE(empty.namedBlocks.empty() && empty.imageNames.empty() &&
                empty.vertexInputs.empty());
}

TEST(RendShad, Diagnostics) {
    Container k;
    k.passes = {{"forward_debug"}, {"forward"}};
    k.stages = plainStages(4);
    const auto data = k.build();
    std::vector<SpirvBlob> out;
    // The variable must be looked up on each parse: the same process parses again after unsetenv
    // and expects no output.
    setenv("QMB_SHADDBG", "1", 1);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(parseRendShadForward(data, out));
    const std::string log = testing::internal::GetCapturedStderr();
    unsetenv("QMB_SHADDBG");
    // Pass 1 is the plain match and -1 means no skinned pass was found. The stage line below
    // therefore reports si=3, from 2 x 1 + 1.
    EXPECT_NE(log.find("    [PASSPICK] nPasses=2 fwdPlain=1 fwdSkin=-1 -> fwdIdx=1\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("    [SHADDBG] fwd pass tbl @"), std::string::npos) << log;
    EXPECT_NE(log.find(" nFields=8: f0='forward' f1=- f2="), std::string::npos) << log;
    EXPECT_NE(log.find(" f3=- f4=1 f5=- f6=- f7=-\n"), std::string::npos) << log;
    EXPECT_NE(log.find("    [STAGEPICK] si=3 data@"), std::string::npos) << log;
    EXPECT_NE(log.find(" exec=4 OpKill=0\n"), std::string::npos) << log;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(parseRendShadForward(data, out));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Every truncation and every flipped byte of a container is read without leaving the
// buffer (checked by the sanitizer build) and either fails or yields two stages.
TEST(RendShad, DamagedContainersNeverCrash) {
    const Tables t = testTables();
    Container k;
    k.passes = {{"forward"}};
    auto vert = spvtest::stripNames(clayVert());
    auto frag = spvtest::stripNames(clayFrag());
    k.stages = {stageTable({smol(vert)}), stageTable({spvtest::toBytes(frag)})};
    k.blocks = t.blocks;
    k.images = t.images;
    k.inputs = t.inputs;
    const auto data = k.build();
    std::vector<SpirvBlob> out;
    // If the undamaged container didn't parse, the loops below would prove nothing.
    ASSERT_TRUE(parseRendShadForward(data, out));
    for (size_t len = 0; len < data.size(); ++len) {
        // Each prefix gets a vector of its own, so a read past the cut leaves the allocation
        // instead of landing in the remaining bytes.
        std::vector<uint8_t> cut(data.begin(), data.begin() + len);
        out.clear();
        if (parseRendShadForward(cut, out)) {
            EXPECT_EQ(out.size(), 2u);
        }
    }
    for (size_t i = 0; i < data.size(); ++i) {
        // 0xFF inverts the whole byte and 0x80 just its top bit: a 0x01 becomes 0xFE, then 0x81.
        // Offsets and lengths thus get two different wrong values.
        for (uint8_t x : {uint8_t(0xFF), uint8_t(0x80)}) {
            auto bad = data;
            bad[i] ^= x;
            out.clear();
            bool a = false, b = false;
            if (parseRendShadForward(bad, out, &a, &b)) {
                EXPECT_EQ(out.size(), 2u);
            }
        }
    }
}

}  // namespace
