// Hostile-input checks over the glslc fixtures: every fold of every fixture validates, and
// truncated or byte-flipped modules never crash reflection, scanning, folding or the scene
// constants (run under the sanitizers in CI).
#include <gtest/gtest.h>

#include <set>

#include "shadertex/material_blocks.h"
#include "shadertex/spv_reflect.h"
#include "shadertex/spv_fold.h"
#include "shadertex/tests/spirv_test_util.h"

namespace {

// A block image of 1.0 and 0.0 floats (and so also small integers) for every binding.
struct AnyBlock {
    std::vector<uint8_t> bytes;
    explicit AnyBlock(size_t n = 4096) : bytes(n, 0) {
        // Every third word is 1.0 and the two after it stay zero, so offsets 0, 12 and 24 hold
        // ones. The bound keeps the last write inside the buffer when n is not a multiple of 12.
        for (size_t i = 0; i + 4 <= n; i += 12) {
            const float one = 1.0f;
            std::memcpy(bytes.data() + i, &one, 4);
        }
    }
    // The callback answers for any set and binding. It captures this and hands out a pointer into
    // bytes, so the AnyBlock must outlive every use of it.
    spvspec::FetchFn fetch() const {
        return [this](uint32_t, uint32_t, spvspec::BlockBytes& out) {
            out.data = bytes.data();
            out.size = uint32_t(bytes.size());
            return true;
        };
    }
};

// A missing fixture fails the test here but still returns an empty vector, which the loops below
// skip.
std::vector<uint32_t> load(const char* name) {
    auto w = spvtest::fixture(name);
    EXPECT_FALSE(w.empty()) << "fixture " << name << " missing";
    return w;
}

// Word positions where instructions start.
std::vector<size_t> boundaries(const std::vector<uint32_t>& w) {
    std::vector<size_t> out;
    // Starts after the five header words. A zero word count would keep pos in place forever, so
    // the walk stops there; the module's end is added as the last boundary.
    for (size_t pos = 5; pos < w.size(); pos += w[pos] >> 16) {
        out.push_back(pos);
        if ((w[pos] >> 16) == 0) break;
    }
    out.push_back(w.size());
    return out;
}

TEST(SpirvRobust, FoldedFixturesValidate) {
    // The last word claims a five-word instruction but nothing follows it, so validation must give
    // a message. The "skip" result of a missing tool passes too.
    EXPECT_NE(spvtest::validate({0x07230203u, 0x10000, 0, 1, 0, 0x00050005u}), "");  // the validator works
    const AnyBlock block;
    for (const char* name : spvtest::kFixtures) {
        const auto words = load(name);
        if (words.empty()) continue;
        SPV_EXPECT_VALID(words, name);
        // Mode 0 leaves floats alone, mode 1 folds zeros, and mode 2 also folds ones; the limit of
        // -1 folds without a cap.
        for (int32_t mode : {0, 1, 2}) {
            uint32_t folded = 0;
            const auto out = spvspec::specialize(words, block.fetch(), &folded, -1, mode);
            SPV_EXPECT_VALID(out, std::string(name) + " mode " + std::to_string(mode));
            // At least one fold is required, so that the validation above covers a changed module.
            if (mode == 2 && std::string(name).find(".frag") != std::string::npos) {
                EXPECT_GT(folded, 0u) << name;
            }
        }
    }
}

TEST(SpirvRobust, TruncatedModulesAreRefusedOrLeftAlone) {
    const AnyBlock block;
    for (const char* name : spvtest::kFixtures) {
        const auto words = load(name);
        if (words.empty()) continue;
        const auto starts = boundaries(words);
        const std::set<size_t> ends(starts.begin(), starts.end());
        for (size_t len = 0; len <= words.size(); ++len) {
            const std::vector<uint32_t> prefix(words.begin(), words.begin() + long(len));
            // A cut is well formed only where an instruction ends. The bare header (length 5)
            // counts, while a cut one word into a longer instruction does not.
            const bool wellFormed = len >= 5 && ends.count(len);
            spv::Module m;
            EXPECT_EQ(spv::reflect(prefix, m), wellFormed) << name << " " << len;
            uint32_t folded = 0;
            const auto out = spvspec::specialize(prefix, block.fetch(), &folded, -1, 2);
            if (!wellFormed) {
                EXPECT_EQ(out, prefix) << name << " " << len;
                EXPECT_EQ(folded, 0u) << name << " " << len;
            }
        }
    }
}

TEST(SpirvRobust, FlippedBytesNeverCrash) {
    const AnyBlock block;
    const std::vector<uint32_t> vs = load("scene.vert");
    // The fixed seed gives the same patterns on each run, so a failure can be repeated.
    uint64_t seed = 0x9e3779b97f4a7c15ull;
    for (const char* name : spvtest::kFixtures) {
        const auto words = load(name);
        if (words.empty()) continue;
        // Every byte flipped in turn with a varying nonzero pattern.
        for (size_t i = 0; i < words.size() * 4; ++i) {
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            std::vector<uint32_t> w = words;
            // Setting the low bit keeps the pattern nonzero, so each pass really changes its byte.
            // For i = 6 that is the third byte of word 1.
            const uint32_t pattern = uint32_t(seed >> 56) | 1u;
            w[i / 4] ^= pattern << (8 * (i % 4));
            spv::Module m;
            // Results are ignored because a flipped module may still parse; the calls only have to
            // return.
            spv::reflect(w, m);
            spvspec::detail::Module sm;
            spvspec::detail::scan(w, sm);
            uint32_t folded = 0;
            spvspec::specialize(w, block.fetch(), &folded, -1, 2);
            // Runs for the lowest byte of every eighth word, pairing the damaged fragment module
            // with an intact vertex module. The mask must keep its requested size whatever the
            // damage.
            if (i % 32 == 0) {
                std::map<std::string, ShaderProgramSrc> programs;
                programs["p"].vertex = vs;
                programs["p"].fragment = w;
                const auto c = shaderbake::sceneConstants(programs, 1024, 2048);
                EXPECT_EQ(c.mask.size(), 1024u);
            }
        }
    }
}

}  // namespace
