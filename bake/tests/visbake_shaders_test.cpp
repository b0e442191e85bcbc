// The static-vertex and solid-fragment tests on modules from glslc, from spirv-as, on the
// built-in programs and on broken word vectors.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "bake/visbake_shaders.h"
#include "core/bytes.h"
#include "shadertex/builtin_programs.h"
#include "shadertex/spv_ops.h"
#include "testing/test_files.h"

namespace {

using visbake::solidFragmentShader;
using visbake::staticVertexShader;
using Words = std::vector<uint32_t>;

// A module built by glslc or spirv-as for these tests; empty when it cannot be read.
Words fixture(const std::string& file) {
    const auto bytes =
        testing_support::readFile(std::filesystem::path(ORVEL_SPIRV_FIXTURES) / (file + ".spv"));
    // A file that can't be read gives zero words, and one to three bytes past the last full word
    // are dropped by the division.
    Words w(bytes.size() / 4);
    for (size_t i = 0; i < w.size(); ++i) w[i] = bytes::rd32(bytes.data() + 4 * i);
    return w;
}

// The five header words and then one instruction word.
Words oneWord(uint32_t instr) { return {spvop::kSpirvMagic, 0x00010000u, 0, 1, 0, instr}; }

// Picks which of the two shader tests a row's expected value is compared with; the other test is
// not checked on the intact module.
enum class Stage { Vertex, Fragment };

struct ModuleCase {
    const char* file;
    Stage stage;
    bool expected;  // static for a vertex module, solid for a fragment one
};

// Each fixture is tested twice: intact, against its row, and then with its last instruction
// damaged, where both tests must say no.
TEST(VisbakeShaders, ModuleTable) {
    const ModuleCase cases[] = {
        {"block_offset384.vert", Stage::Vertex, true},
        {"block_offset64.vert", Stage::Vertex, false},
        {"block_runtime_index.vert", Stage::Vertex, false},
        {"samples_texture.vert", Stage::Vertex, false},
        {"no_scene_block.spvasm", Stage::Vertex, true},
        {"set_without_binding.spvasm", Stage::Vertex, true},
        {"two_scene_blocks.spvasm", Stage::Vertex, true},
        {"chain_no_index.spvasm", Stage::Vertex, false},
        {"discards.frag", Stage::Fragment, false},
        {"writes_depth.frag", Stage::Fragment, false},
        {"writes_sample_mask.frag", Stage::Fragment, false},
        {"reads_frag_coord.frag", Stage::Fragment, true},
        {"kill_uncalled.spvasm", Stage::Fragment, false},
        {"demote.spvasm", Stage::Fragment, false},
        {"terminate.spvasm", Stage::Fragment, false},
    };
    for (const ModuleCase& c : cases) {
        SCOPED_TRACE(c.file);
        const Words w = fixture(c.file);
        // Without this stop, an unreadable fixture would pass every row that expects false, since
        // both tests return false for an empty vector.
        ASSERT_GT(w.size(), spvop::kHeaderWords);
        if (c.stage == Stage::Vertex) {
            EXPECT_EQ(staticVertexShader(w), c.expected);
        } else {
            EXPECT_EQ(solidFragmentShader(w), c.expected);
        }
        // The last instruction claiming one word more than remain breaks either test.
        Words cut = w;
        // Ends up as the word offset of the last instruction; each step of the walk overwrites it
        // with the offset of the instruction just read.
        size_t last = spvop::kHeaderWords;
        spvop::InstrWalk walk(cut);
        for (spvop::Instr in; walk.next(in);) last = in.at;
        // A walk that stopped early on a malformed instruction would leave an earlier offset in
        // last, and the damage below would land in the wrong place.
        ASSERT_FALSE(walk.broken());
        // The high 16 bits of an instruction's first word hold its word count and the low 16 its
        // opcode, so this adds one to the count and keeps the opcode: 0x00010038 becomes
        // 0x00020038.
        cut[last] += 1u << 16;
        EXPECT_FALSE(staticVertexShader(cut));
        EXPECT_FALSE(solidFragmentShader(cut));
    }
}

// The two programs must agree on the vertex side and differ on the fragment side, so a test that
// gives one answer for everything fails here.
TEST(VisbakeShaders, BuiltinPrograms) {
    HslScene scene;
    addClayPrograms(scene);
    const ShaderProgramSrc* solid = findProgram(scene, "builtin/clay.surface/0/shader");
    const ShaderProgramSrc* cutout = findProgram(scene, "builtin/clay_cutout.surface/0/shader");
    ASSERT_NE(solid, nullptr);
    ASSERT_NE(cutout, nullptr);
    EXPECT_TRUE(staticVertexShader(solid->vertex));
    EXPECT_TRUE(solidFragmentShader(solid->fragment));
    EXPECT_TRUE(staticVertexShader(cutout->vertex));
    EXPECT_FALSE(solidFragmentShader(cutout->fragment));
}

// A header with no instructions passes both tests, because nothing in it rules the module out; too
// few words, a wrong magic or a zero count fail both.
TEST(VisbakeShaders, BrokenWords) {
    const Words header = {spvop::kSpirvMagic, 0x00010000u, 0, 1, 0};
    struct Case {
        const char* name;
        Words words;
        bool isStatic;
        bool isSolid;
    };
    Words wrongMagic = header;
    wrongMagic[0] = 0x03022307u;  // the magic in the other byte order
    // A count of zero would never move a walk forward. OpKill alone already makes a fragment not
    // solid, so it is the static result that shows the count itself is refused.
    const Words zeroCount = oneWord(spvop::opWord(0, spvop::OpKill));
    const Case cases[] = {
        {"empty", {}, false, false},
        {"four words", Words(header.begin(), header.begin() + 4), false, false},
        {"wrong magic", wrongMagic, false, false},
        {"header only", header, true, true},
        {"zero word count", zeroCount, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(staticVertexShader(c.words), c.isStatic);
        EXPECT_EQ(solidFragmentShader(c.words), c.isSolid);
    }
}

// Every image opcode, and only those, makes a vertex module not static.
TEST(VisbakeShaders, ImageOpcodeRanges) {
    // The rows sit on both sides of each range's ends, plus one value inside: 86 and 99 stay
    // static around 87 to 98, and 304 and 321 around 305 to 320.
    const struct {
        uint32_t opcode;
        bool isStatic;
    } cases[] = {{86, true},  {87, false},  {92, false},  {98, false},  {99, true},
                 {304, true}, {305, false}, {313, false}, {320, false}, {321, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.opcode);
        const Words w = oneWord(spvop::opWord(1, c.opcode));
        EXPECT_EQ(staticVertexShader(w), c.isStatic);
        // Image opcodes count against the vertex test alone; a fragment that samples a texture can
        // still be solid.
        EXPECT_TRUE(solidFragmentShader(w));
    }
}

}  // namespace
