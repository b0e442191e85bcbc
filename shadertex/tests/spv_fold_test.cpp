#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>

#include "shadertex/spv_reflect.h"
#include "shadertex/spv_fold.h"
#include "shadertex/tests/spirv_test_util.h"
#include "testing/cpu_time.h"

namespace {

using spvtest::Builder;
using spvtest::Inst;

constexpr uint32_t OpConstant = 43, OpConstantComposite = 44, OpFunction = 54, OpLoad = 61, OpCopyObject = 83;

uint32_t bitsOf(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

void putWord(std::vector<uint8_t>& bytes, uint32_t offset, uint32_t v) {
    std::memcpy(bytes.data() + offset, &v, 4);
}

// What a folded module's OpCopyObject instructions resolve to.
struct Folds {
    std::map<uint32_t, Inst> constants;  // new and old constants by id
    std::vector<Inst> copies;
    explicit Folds(const std::vector<uint32_t>& words) {
        for (const Inst& i : spvtest::instructions(words)) {
            if (i.op == OpConstant || i.op == OpConstantComposite) constants[i.w[1]] = i;
            if (i.op == OpCopyObject) copies.push_back(i);
        }
    }
    // The scalar words a folded value is made of, depth first.
    void flatten(uint32_t id, std::vector<uint32_t>& out) const {
        auto it = constants.find(id);
        ASSERT_NE(it, constants.end());
        if (it->second.op == OpConstant) {
            out.push_back(it->second.w[2]);
        } else {
            for (size_t k = 2; k < it->second.w.size(); ++k) flatten(it->second.w[k], out);
        }
    }
};

// The fold.frag fixture with its material block's member layout.
struct FoldFixture {
    std::vector<uint32_t> words;
    spv::Resource block;

    FoldFixture() {
        words = spvtest::fixture("fold.frag");
        spv::Module m;
        if (!words.empty() && spv::reflect(words, m))
            for (const auto& r : m.resources)
                if (r.name == "mp") block = r;
    }
    const spv::Member& member(const std::string& name) const {
        for (const auto& m : block.members)
            if (m.name == name) return m;
        ADD_FAILURE() << "no member " << name;
        return block.members.at(0);
    }
};

TEST(SpvSpec, FoldsOneMemberAtATime) {
    FoldFixture fx;
    ASSERT_FALSE(fx.words.empty()) << "fixture fold.frag missing";
    ASSERT_GE(fx.block.size, 258u);
    const float kNan = std::nanf("");
    struct Case {
        const char* member;
        std::vector<uint32_t> values;  // words written at the member's offset
        int32_t mode;
        uint32_t folds;
    } cases[] = {
        {"f0", {bitsOf(0.5f)}, 2, 0},
        {"f0", {bitsOf(kNan)}, 2, 0},
        {"f0", {bitsOf(-0.0f)}, 0, 0},
        {"f0", {bitsOf(-0.0f)}, 1, 1},
        {"f0", {bitsOf(-0.0f)}, 2, 1},
        {"f0", {bitsOf(1.0f)}, 1, 0},
        {"f0", {bitsOf(1.0f)}, 2, 1},
        {"f1", {bitsOf(-1.0f)}, 2, 1},
        {"f1", {bitsOf(2.0f)}, 2, 0},
        {"i0", {12345}, 0, 1},
        {"u0", {0xdeadbeefu}, -1, 1},
        {"v0", {bitsOf(1), 0, 0, bitsOf(1)}, 2, 1},
        {"v0", {bitsOf(1), 0, 0, bitsOf(0.5f)}, 2, 0},
        {"v0", {0, 0, bitsOf(-0.0f), 0}, 1, 1},
        {"m0", {bitsOf(1), 0, 0, 0, 0, bitsOf(1), 0, 0, 0, 0, bitsOf(1), 0, 0, 0, 0, bitsOf(1)}, 2, 1},
        {"m1", {bitsOf(1), 0, 0, 0, 0, bitsOf(1), 0, 0, 0, 0, bitsOf(1), 0, 0, 0, 0, bitsOf(1)}, 2, 0},  // RowMajor
        {"arr", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 2, 1},  // arr[1] folds, arr[idx] stays
        {"pair", {0, 7}, 2, 1},
        {"pair", {bitsOf(0.25f), 7}, 2, 0},
        {"d", {0, 0}, 2, 0},   // 64-bit
        {"iv", {7, uint32_t(-3)}, 0, 1},
        {"h", {0}, 2, 0},      // 16-bit
    };
    for (const Case& c : cases) {
        const spv::Member& m = fx.member(c.member);
        std::vector<uint8_t> bytes(fx.block.size + 16, 0xab);  // room for a whole word at the 16-bit member
        for (size_t i = 0; i < c.values.size(); ++i) putWord(bytes, m.offset + 4 * uint32_t(i), c.values[i]);
        const uint32_t lo = m.offset, hi = m.offset + m.size;
        auto fetch = [&](uint32_t set, uint32_t binding, spvspec::BlockBytes& out) {
            if (set != 2 || binding != 0) return false;
            out.data = bytes.data();
            out.size = uint32_t(bytes.size());
            out.constRange = [lo, hi](uint32_t off, uint32_t size) { return off >= lo && off + size <= hi; };
            return true;
        };
        uint32_t folded = 99;
        const auto out = spvspec::specialize(fx.words, fetch, &folded, -1, c.mode);
        const std::string what = std::string(c.member) + " mode " + std::to_string(c.mode);
        EXPECT_EQ(folded, c.folds) << what;
        Folds f(out);
        ASSERT_EQ(f.copies.size(), c.folds) << what;
        if (c.folds == 0) continue;
        std::vector<uint32_t> flat;
        f.flatten(f.copies[0].w[2], flat);
        if (std::string(c.member) == "arr") {
            EXPECT_EQ(flat, std::vector<uint32_t>{0}) << what;
        } else {
            EXPECT_EQ(flat, c.values) << what;
        }
        SPV_EXPECT_VALID(out, what);
    }
}

TEST(SpvSpec, SharesConstantsAndPlacesThemBeforeTheFirstFunction) {
    FoldFixture fx;
    ASSERT_FALSE(fx.words.empty());
    std::vector<uint8_t> bytes(fx.block.size, 0);
    const uint32_t v0 = fx.member("v0").offset, m0 = fx.member("m0").offset;
    putWord(bytes, v0, bitsOf(1));
    putWord(bytes, v0 + 12, bitsOf(1));
    for (uint32_t c = 0; c < 4; ++c) putWord(bytes, m0 + 16 * c + 4 * c, bitsOf(1));
    auto fetch = [&](uint32_t set, uint32_t binding, spvspec::BlockBytes& out) {
        if (set != 2 || binding != 0) return false;
        out.data = bytes.data();
        out.size = uint32_t(bytes.size());
        out.constRange = [v0, m0](uint32_t off, uint32_t size) {
            return (off >= v0 && off + size <= v0 + 16) || (off >= m0 && off + size <= m0 + 64);
        };
        return true;
    };
    uint32_t folded = 0;
    const auto out = spvspec::specialize(fx.words, fetch, &folded, -1, 2);
    EXPECT_EQ(folded, 2u);
    // New: 1.0 and 0.0 once each; vec4 (1,0,0,1), four identity columns and the matrix.
    const size_t scalars = spvtest::countOp(out, OpConstant) - spvtest::countOp(fx.words, OpConstant);
    const size_t composites =
        spvtest::countOp(out, OpConstantComposite) - spvtest::countOp(fx.words, OpConstantComposite);
    EXPECT_EQ(scalars, 2u);
    EXPECT_EQ(composites, 6u);
    EXPECT_EQ(out[3], fx.words[3] + 8);
    // Layout: the input's declarations unchanged, then the 8 new constants, then the body.
    const auto in = spvtest::instructions(fx.words);
    const auto got = spvtest::instructions(out);
    size_t firstFn = 0;
    while (firstFn < in.size() && in[firstFn].op != OpFunction) ++firstFn;
    ASSERT_LT(firstFn, in.size());
    ASSERT_EQ(got.size(), in.size() + 8);
    for (size_t i = 0; i < firstFn; ++i) EXPECT_EQ(got[i].w, in[i].w) << i;
    for (size_t i = firstFn; i < firstFn + 8; ++i) {
        EXPECT_TRUE(got[i].op == OpConstant || got[i].op == OpConstantComposite) << i;
        EXPECT_GE(got[i].w[1], fx.words[3]);  // ids taken from the old bound onwards
    }
    EXPECT_EQ(got[firstFn + 8].op, OpFunction);
    SPV_EXPECT_VALID(out, "");
}

TEST(SpvSpec, LimitFetchCachingAndBlockEnd) {
    FoldFixture fx;
    ASSERT_FALSE(fx.words.empty());
    std::vector<uint8_t> bytes(fx.block.size, 0);
    std::map<std::pair<uint32_t, uint32_t>, int> calls;
    uint32_t size = uint32_t(bytes.size());
    auto fetch = [&](uint32_t set, uint32_t binding, spvspec::BlockBytes& out) {
        ++calls[{set, binding}];
        if (set != 2 || binding != 0) return false;
        out.data = bytes.data();
        out.size = size;
        return true;
    };
    // Every foldable load: f0 f1 i0 u0 v0 m0 arr[1] pair iv. Row-major m1, arr[idx], the
    // double and the 16-bit member stay; the scene block at (0, 0) cannot be fetched.
    uint32_t folded = 0;
    auto out = spvspec::specialize(fx.words, fetch, &folded, -1, 2);
    EXPECT_EQ(folded, 9u);
    EXPECT_EQ(calls[std::make_pair(2u, 0u)], 1);
    EXPECT_EQ(calls[std::make_pair(0u, 0u)], 1);
    SPV_EXPECT_VALID(out, "");

    // limit 0 changes nothing; limit 2 folds the first two loads in module order.
    calls.clear();
    out = spvspec::specialize(fx.words, fetch, &folded, 0, 2);
    EXPECT_EQ(folded, 0u);
    EXPECT_EQ(out, fx.words);
    out = spvspec::specialize(fx.words, fetch, nullptr, 2, 2);
    Folds f(out);
    ASSERT_EQ(f.copies.size(), 2u);
    std::vector<uint32_t> loadIds;
    for (const Inst& i : spvtest::instructions(fx.words))
        if (i.op == OpLoad) loadIds.push_back(i.w[1]);
    EXPECT_EQ(f.copies[0].w[1], loadIds[0]);
    EXPECT_EQ(f.copies[1].w[1], loadIds[1]);

    // A block that ends inside iv: iv straddles the end and stays; everything before folds.
    size = fx.member("iv").offset + 4;
    out = spvspec::specialize(fx.words, fetch, &folded, -1, 2);
    EXPECT_EQ(folded, 8u);
    // A fetch that hands back no data counts as an empty block.
    auto nodata = [](uint32_t, uint32_t, spvspec::BlockBytes& out) {
        out.data = nullptr;
        out.size = 1000;
        return true;
    };
    out = spvspec::specialize(fx.words, nodata, &folded, -1, 2);
    EXPECT_EQ(folded, 0u);
    // No fetch at all.
    out = spvspec::specialize(fx.words, nullptr, &folded, -1, 2);
    EXPECT_EQ(folded, 0u);
    EXPECT_EQ(out, fx.words);
}

// A hand-built fragment-like module: one uniform block at (2, 0) whose members the test
// declares, and a function that loads through the given access chains.
struct Hand {
    Builder b;
    uint32_t f32, i32, u32, v4, m4, voidT, fnT;
    std::map<uint32_t, uint32_t> idx;  // index value -> int constant id
    uint32_t block = 0, var = 0, ptrTypeBase = 0;

    Hand() {
        voidT = b.id();
        b.op(19, {voidT});
        fnT = b.id();
        b.op(33, {fnT, voidT});
        f32 = b.typeFloat(32);
        i32 = b.typeInt(32, 1);
        u32 = b.typeInt(32, 0);
        v4 = b.typeVector(f32, 4);
        m4 = b.typeMatrix(v4, 4);
    }
    uint32_t index(uint32_t v) {
        if (!idx.count(v)) idx[v] = b.constant(i32, v);
        return idx[v];
    }
    void declareBlock(uint32_t st) {
        block = st;
        const uint32_t ptr = b.typePointer(2, st);
        var = b.id();
        b.decorate(st, 2).decorate(var, 34, {2}).decorate(var, 33, {0});  // annotations first
        b.op(59, {ptr, var, 2});
    }
    struct Load {
        uint32_t type;                 // type of the loaded value
        std::vector<uint32_t> chain;   // index values; empty loads the block itself
    };
    // Declares the pointer types and appends the function with `loads`.
    void function(const std::vector<Load>& loads) {
        std::vector<uint32_t> ptrs, idxIds;
        std::vector<std::vector<uint32_t>> chains;
        for (const Load& l : loads) {
            ptrs.push_back(b.typePointer(2, l.type));
            std::vector<uint32_t> ids;
            for (uint32_t v : l.chain) ids.push_back(index(v));
            chains.push_back(ids);
        }
        const uint32_t fn = b.id();
        b.op(54, {voidT, fn, 0, fnT});
        b.op(248, {b.id()});
        for (size_t i = 0; i < loads.size(); ++i) {
            uint32_t p = var;
            if (!chains[i].empty()) {
                p = b.id();
                std::vector<uint32_t> ops{ptrs[i], p, var};
                ops.insert(ops.end(), chains[i].begin(), chains[i].end());
                b.op(65, ops);
            }
            b.op(61, {loads[i].type, b.id(), p});
        }
        b.op(253, {});
        b.op(56, {});
    }
};

uint32_t foldAll(const std::vector<uint32_t>& words, uint32_t blockSize, int32_t mode = 2) {
    std::vector<uint8_t> bytes(blockSize, 0);
    auto fetch = [&](uint32_t, uint32_t, spvspec::BlockBytes& out) {
        out.data = bytes.data();
        out.size = uint32_t(bytes.size());
        return true;
    };
    uint32_t folded = 0;
    spvspec::specialize(words, fetch, &folded, -1, mode);
    return folded;
}

TEST(SpvSpec, LayoutsThatCannotFold) {
    struct Case {
        const char* what;
        uint32_t folds;
    };
    std::vector<std::pair<Case, std::vector<uint32_t>>> mods;
    {
        // {float a; bool b}: the struct load has extent 0, the load of a still folds.
        Hand h;
        const uint32_t bl = h.b.typeBool();
        const uint32_t st = h.b.typeStruct({h.f32, bl});
        h.b.memberDecorate(st, 0, 35, {0}).memberDecorate(st, 1, 35, {4});
        h.declareBlock(st);
        h.function({{st, {}}, {h.f32, {0}}, {bl, {1}}});
        mods.push_back({{"struct with bool", 1}, h.b.words});
    }
    {
        // mat4 without MatrixStride; a column load through it cannot step either.
        Hand h;
        const uint32_t st = h.b.typeStruct({h.m4});
        h.b.memberDecorate(st, 0, 35, {0});
        h.declareBlock(st);
        h.function({{h.m4, {0}}, {h.v4, {0, 1}}});
        mods.push_back({{"matrix without stride", 0}, h.b.words});
    }
    {
        // Member without Offset (decorated otherwise): not steppable.
        Hand h;
        const uint32_t st = h.b.typeStruct({h.f32, h.f32});
        h.b.memberDecorate(st, 0, 35, {0}).memberDecorate(st, 1, 7, {16});
        h.declareBlock(st);
        h.function({{h.f32, {0}}, {h.f32, {1}}});
        mods.push_back({{"member without offset", 1}, h.b.words});
    }
    {
        // An array without ArrayStride, and a 1025-element array (too many elements).
        Hand h;
        const uint32_t four = h.b.constant(h.u32, 4);
        const uint32_t big = h.b.constant(h.u32, 1025);
        const uint32_t a4 = h.b.typeArray(h.f32, four);
        const uint32_t a1025 = h.b.typeArray(h.f32, big);
        h.b.decorate(a1025, 6, {4});
        const uint32_t st = h.b.typeStruct({a4, a1025});
        h.b.memberDecorate(st, 0, 35, {0}).memberDecorate(st, 1, 35, {16});
        h.declareBlock(st);
        h.function({{a4, {0}}, {h.f32, {0, 2}}, {a1025, {1}}, {h.f32, {1, 1024}}});
        mods.push_back({{"array layouts", 1}, h.b.words});
    }
    {
        // The load's result type differs from the tracked type.
        Hand h;
        const uint32_t st = h.b.typeStruct({h.f32});
        h.b.memberDecorate(st, 0, 35, {0});
        h.declareBlock(st);
        h.function({{h.i32, {0}}});
        mods.push_back({{"result type mismatch", 0}, h.b.words});
    }
    {
        // Structs nested 40 deep are past the depth bound as a whole; 20 deep fold, and so
        // does the scalar at the bottom of the deep chain when loaded on its own.
        Hand h;
        std::vector<uint32_t> chain{h.f32};
        for (int k = 0; k < 40; ++k) {
            const uint32_t st = h.b.typeStruct({chain.back()});
            h.b.memberDecorate(st, 0, 35, {0});
            chain.push_back(st);
        }
        const uint32_t st = h.b.typeStruct({chain[40], chain[20]});
        h.b.memberDecorate(st, 0, 35, {0}).memberDecorate(st, 1, 35, {16});
        h.declareBlock(st);
        h.function({{chain[40], {0}}, {h.f32, std::vector<uint32_t>(41, 0)}, {chain[20], {1}}});
        mods.push_back({{"deep nesting", 2}, h.b.words});
    }
    for (auto& [c, words] : mods) EXPECT_EQ(foldAll(words, 8192), c.folds) << c.what;
}

TEST(SpvSpec, CompositeFailingPartWayLeavesTheModuleUnchanged) {
    // vec4 (0, 0, 0, 0.5): the first three components become constants before the fourth
    // refuses, so nothing folds and the module must come back exactly as it was.
    Hand h;
    const uint32_t st = h.b.typeStruct({h.v4});
    h.b.memberDecorate(st, 0, 35, {0});
    h.declareBlock(st);
    h.function({{h.v4, {0}}});
    std::vector<uint8_t> bytes(16, 0);
    const float half = 0.5f;
    std::memcpy(bytes.data() + 12, &half, 4);
    auto fetch = [&](uint32_t, uint32_t, spvspec::BlockBytes& out) {
        out.data = bytes.data();
        out.size = uint32_t(bytes.size());
        return true;
    };
    uint32_t folded = 7;
    EXPECT_EQ(spvspec::specialize(h.b.words, fetch, &folded, -1, 2), h.b.words);
    EXPECT_EQ(folded, 0u);
}

TEST(SpvSpec, HostileLayoutsEndQuicklyAndFoldNothing) {
    std::vector<std::pair<const char*, std::vector<uint32_t>>> mods;
    {
        // A struct whose every member is the struct itself.
        Hand h;
        const uint32_t self = h.b.id();
        std::vector<uint32_t> ops{self};
        for (int i = 0; i < 64; ++i) ops.push_back(self);
        h.b.op(30, ops);
        for (uint32_t i = 0; i < 64; ++i) h.b.memberDecorate(self, i, 35, {0});
        h.declareBlock(self);
        h.function({{self, {}}, {self, {3, 3, 3}}});
        mods.push_back({"self-containing struct", h.b.words});
    }
    {
        // A 2^32-1 element array with stride 4, and nested zero-stride arrays of 1024.
        Hand h;
        const uint32_t huge = h.b.constant(h.u32, 0xffffffffu);
        const uint32_t k1024 = h.b.constant(h.u32, 1024);
        const uint32_t aHuge = h.b.typeArray(h.f32, huge);
        h.b.decorate(aHuge, 6, {4});
        uint32_t nested = h.f32;
        for (int level = 0; level < 6; ++level) {
            const uint32_t a = h.b.typeArray(nested, k1024);
            h.b.decorate(a, 6, {0});
            nested = a;
        }
        const uint32_t st = h.b.typeStruct({aHuge, nested});
        h.b.memberDecorate(st, 0, 35, {0}).memberDecorate(st, 1, 35, {0});
        h.declareBlock(st);
        std::vector<Hand::Load> loads;
        for (int i = 0; i < 50; ++i) loads.push_back({aHuge, {0}});
        for (int i = 0; i < 50; ++i) loads.push_back({nested, {1}});
        h.function(loads);
        mods.push_back({"huge and zero-stride arrays", h.b.words});
    }
    {
        // Vector of 2^32-1 components, matrix of 2^32-1 columns.
        Hand h;
        const uint32_t vHuge = h.b.typeVector(h.f32, 0xffffffffu);
        const uint32_t mHuge = h.b.typeMatrix(h.v4, 0xffffffffu);
        const uint32_t st = h.b.typeStruct({vHuge, mHuge});
        h.b.memberDecorate(st, 0, 35, {0}).memberDecorate(st, 1, 35, {0}).memberDecorate(st, 1, 7, {16});
        h.declareBlock(st);
        h.function({{vHuge, {0}}, {mHuge, {1}}});
        mods.push_back({"huge vector and matrix", h.b.words});
    }
    for (auto& [what, words] : mods) {
        const testing_support::CpuTimer t0;  // work, not wall time
        EXPECT_EQ(foldAll(words, 4096), 0u) << what;
        const double secs = t0.seconds();
        EXPECT_LT(secs, 20.0) << what;
        spvspec::detail::Module m;
        ASSERT_TRUE(spvspec::detail::scan(words, m)) << what;
        ASSERT_EQ(m.pointers.size(), 1u) << what;
        EXPECT_EQ(spvspec::detail::extent(m, m.pointers.begin()->second), 0u) << what;
    }
}

TEST(SpvSpec, ScanListsUniformBlocksOnly) {
    const auto words = spvtest::fixture("scene.frag");
    ASSERT_FALSE(words.empty());
    spvspec::detail::Module m;
    ASSERT_TRUE(spvspec::detail::scan(words, m));
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    for (const auto& [id, p] : m.pointers) {
        pairs.push_back({p.set, p.binding});
        EXPECT_EQ(p.offset, 0u);
    }
    const std::vector<std::pair<uint32_t, uint32_t>> want{{0, 0}, {1, 0}, {1, 1}, {1, 2}, {2, 0},
                                                          {2, 1}, {2, 2}, {2, 3}, {2, 4}};
    std::sort(pairs.begin(), pairs.end());
    EXPECT_EQ(pairs, want);
    // Storage buffers and push constants are never listed.
    const auto r = spvtest::fixture("reflect.frag");
    spvspec::detail::Module rm;
    ASSERT_TRUE(spvspec::detail::scan(r, rm));
    EXPECT_EQ(rm.pointers.size(), 4u);  // the four uniform blocks of set 1
    // Malformed streams fail the scan and come back unchanged from specialize.
    std::vector<uint32_t> bad = r;
    bad[5] = 0x00000011u;  // word count 0
    spvspec::detail::Module bm;
    EXPECT_FALSE(spvspec::detail::scan(bad, bm));
    EXPECT_EQ(spvspec::specialize(bad, nullptr, nullptr, -1, 2), bad);
}

TEST(ProcessEnv, FloatsModeFollowsTheEnvironment) {
    const char* env = std::getenv("OH_SPEC_FLOATS");
    const int32_t want = env ? int32_t(std::strtol(env, nullptr, 10)) : 2;
    EXPECT_EQ(shaderbake::floatsMode(), want);
    EXPECT_EQ(shaderbake::floatsMode(), want);  // the same for the life of the process
}

}  // namespace
