// Materials and textures of HSL homes: what stays compressed and what is decoded, mip-chain
// walks, cube maps, cache keys, the decode limit, shader-path and template classes, texture
// roles by sampler hash and by path, named registration and the base colour choice.
#include "import/hsl_textures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "core/hash_mat.h"
#include "import/tests/hsl_fixture.h"
#include "testing/test_files.h"

// The largest single allocation while tracking is on: a test of the decode limit checks that
// no decode buffer was even asked for. The sanitizer builds keep their own allocator, so the
// check runs in the plain build only. The replacements pair malloc with free throughout,
// which the compiler cannot see once they are inlined.
#define ORVEL_TRACK_ALLOCATIONS 1
#if defined(__SANITIZE_ADDRESS__)
#undef ORVEL_TRACK_ALLOCATIONS
// Defined as 0 instead of left undefined, because the macro is used in an ordinary `if` in a test
// as well as in `#if`.
#define ORVEL_TRACK_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#undef ORVEL_TRACK_ALLOCATIONS
// `__has_feature` is tested in a nested `#if` because a preprocessor that lacks it could not parse
// its call, even behind `defined(...) &&` on one line.
#define ORVEL_TRACK_ALLOCATIONS 0
#endif
#endif
namespace {
// Atomic because the replaced operator serves the whole program, and an allocation may come from
// any thread. Off by default, so other tests are not measured.
std::atomic<bool> g_tracking{false};
// Grows only while tracking is on and is not reset by itself; a test sets it to zero before it
// starts tracking.
std::atomic<size_t> g_largest{0};
}  // namespace

#if ORVEL_TRACK_ALLOCATIONS
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Replaces the global operator, which `std::allocator` and the default array form also go through,
// so vector buffers are counted. Nothing in the body may use `new`, or it would call itself.
void* operator new(size_t n) {
    if (g_tracking.load(std::memory_order_relaxed) && n > g_largest.load())
        g_largest.store(n);
    // `malloc(0)` may return null, but `new` must return a valid pointer for size zero, so at
    // least one byte is requested.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Memory now comes from `malloc`, so both delete forms have to be replaced along with `new`; the
// library's own delete need not match it.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#endif

namespace {

using hslfix::Assets;
using hslfix::Bytes;
using homeapk::Home;
using testing_support::TempDir;

// Compares whole lines, not parts of them, so an expected message must match in full, path
// included.
bool hasLine(const std::vector<std::string>& list, const std::string& line) {
    for (const std::string& s : list)
        if (s == line) return true;
    return false;
}

// A test first fills `home` through `add` and then calls `open`, which builds the assets from what
// the home holds by then.
class HslTexturesTest : public ::testing::Test {
protected:
    TempDir tmp{"orvel-hsltex"};
    Home home;
    // Ids are given out in the order of these calls, starting at `kFirstIngestion`. Tests that
    // build an `AssetKey` by hand depend on that order.
    uint64_t add(const std::string& path, Bytes b) {
        return home.add(path, std::move(b), hslfix::kTextureTarget);
    }
    // The archive path is fixed, so each test opens its home once and keeps the returned object
    // for as long as it uses the textures.
    std::unique_ptr<Assets> open() { return std::make_unique<Assets>(home, tmp / "scene.zip"); }
};

TEST(HslDecodeLimit, OutputAboveOneGibibyteIsRefused) {
    struct Case {
        // The output size is the product of all four and may be at most 2^30 bytes. At 4 bytes a
        // texel, six faces of 6688 squared make 1,073,504,256 and fit, while 6689 squared makes
        // 1,073,825,304 and does not.
        uint32_t w, h, layers, texel;
        bool fits;
    } cases[] = {
        {16384, 16384, 1, kLdrTexelBytes, true},   // exactly 1 GiB
        {16384, 16384, 6, kLdrTexelBytes, false},  // a cube of such faces
        {16384, 16384, 1, kHdrTexelBytes, false},
        {8192, 8192, 1, kHdrTexelBytes, true},
        {8193, 8192, 1, kHdrTexelBytes, false},
        {6688, 6688, 6, kLdrTexelBytes, true},
        {6689, 6689, 6, kLdrTexelBytes, false},
        {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, kHdrTexelBytes, false},  // no wrap
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + "x" +
                     std::to_string(c.layers));
        // The last case multiplies to far more than 64 bits can hold. A plain product would wrap
        // and might look small, so the function has to refuse it without relying on that product.
        EXPECT_EQ(decodeFits(c.w, c.h, c.layers, c.texel), c.fits);
    }
}

// What each request makes of a texture: a compressed source with the levels its data holds
// whole, decoded pixels, or a failure with its line.
TEST_F(HslTexturesTest, CompressedOrDecodedByRequestAndData) {
    // The block counts of the nine levels are 1024, 256, 64, 16, 4 and then four times 1, which is
    // 1368 blocks of 16 bytes, or 21888.
    const Bytes full = hslfix::solidBlocks(21888 / 16, 10, 20, 30);  // 256^2, 8x8, 9 levels
    // The base level needs 16384 bytes and the next one 4096. Only 16 bytes follow the base, so
    // one level is whole although the header claims nine, and the source is cut to 16384 bytes.
    const Bytes baseOnly = hslfix::solidBlocks(16400 / 16, 10, 20, 30);
    const Bytes rgba = Bytes(8 * 8 * 4, 77);  // w x h x 4: raw pixels, not blocks
    add("t/full.png", homerec::texture(256, 256, 9, -1, &full));
    add("t/base.png", homerec::texture(256, 256, 9, -1, &baseOnly));
    add("t/raw.png", homerec::texture(8, 8, 1, -1, &rgba));
    add("t/solid.png", hslfix::solidTexture(16, 8, 200, 100, 50));
    add("t/bad.png", homeapk::bytesOf("nothing like a texture record"));
    const auto a = open();
    HslTextures t(**a);

    struct Case {
        std::string path;
        bool hdr, sky, keep;
        bool ok;
        // Compressed and decoded results exclude each other in this table: a case with levels has
        // no pixel bytes, and a case with pixels has no source.
        uint32_t levels;       // of the source; 0: no source
        size_t sourceBytes;
        size_t pixelBytes;
        std::string skipped;
    } cases[] = {
        {"t/full.png", false, false, true, true, 9, 21888, 0, ""},
        {"t/base.png", false, false, true, true, 1, 16384, 0, ""},
        {"t/raw.png", false, false, true, true, 0, 0, 8 * 8 * 4, ""},
        {"t/solid.png", false, false, true, true, 1, 8 * 16, 0, ""},
        {"t/solid.png", false, false, false, true, 0, 0, 16 * 8 * 4, ""},
        {"t/solid.png", true, false, true, true, 0, 0, 16 * 8 * 4, ""},  // HDR: decoded
        {"t/missing.png", false, false, true, false, 0, 0, 0, "texture data empty: t/missing.png"},
        {"t/bad.png", false, false, true, false, 0, 0, 0, "RENDTXTR header parse failed: t/bad.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + (c.hdr ? " hdr" : "") + (c.keep ? " keep" : ""));
        // The cases share one `HslTextures`, so the cache carries over from one to the next.
        // `t/solid.png` is requested with three sets of flags and must give three independent
        // results.
        const auto e = t.loadTexture(c.path, c.hdr, c.sky, c.keep);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->ok, c.ok ? 1 : 0);
        EXPECT_EQ(e->source != nullptr, c.levels != 0);
        if (e->source) {
            EXPECT_EQ(e->source->levels, c.levels);
            EXPECT_EQ(e->source->data.size(), c.sourceBytes);
            EXPECT_EQ(e->source->hdr, 0);
        }
        EXPECT_EQ(e->pixels.size(), c.pixelBytes);
        // The list of skipped lines grows over all cases, so the check is whether the line is in
        // it and not whether it is the last.
        if (!c.skipped.empty()) {
            EXPECT_TRUE(hasLine(t.assets.loader.skipped, c.skipped));
        }
    }
    // Constant-colour blocks decode to their colour.
    const auto solid = t.loadTexture("t/solid.png", false, false, false);
    EXPECT_EQ(solid->pixels[0], 200);
    EXPECT_EQ(solid->pixels[2], 50);
    // One entry per path and flags; a failure is cached and not read again.
    const size_t skips = t.assets.loader.skipped.size();
    EXPECT_EQ(t.loadTexture("t/missing.png", false, false, true),
              t.loadTexture("t/missing.png", false, false, true));
    EXPECT_EQ(t.assets.loader.skipped.size(), skips);
    // The key records what was asked for, not what came out: the HDR request ends in `#hdr#src`
    // even though its result was decoded.
    EXPECT_EQ(t.decoded.count("t/solid.png#src"), 1u);
    EXPECT_EQ(t.decoded.count("t/solid.png"), 1u);
    EXPECT_EQ(t.decoded.count("t/solid.png#hdr#src"), 1u);
    // Separate entries keep a caller that wants pixels from being handed a compressed one, and the
    // other way round.
    EXPECT_NE(t.loadTexture("t/solid.png", false, false, true),
              t.loadTexture("t/solid.png", false, false, false));
}

TEST_F(HslTexturesTest, SkyCubesStayCompressedOrDecodeFaceByFace) {
    add("sky/cube.png", hslfix::cubeTexture(8));
    add("sky/flat.png", hslfix::solidTexture(16, 16, 5, 6, 7));
    const auto a = open();
    HslTextures t(**a);

    const auto kept = t.loadTexture("sky/cube.png", false, true, true);
    ASSERT_TRUE(kept->ok);
    ASSERT_NE(kept->cubeSource, nullptr);
    EXPECT_EQ(kept->cubeSource->layers, 6u);
    // An 8 x 8 face in 4 x 4 blocks takes 4 blocks of 16 bytes, and there are six faces. The flat
    // source below holds the 64 bytes of a single face.
    EXPECT_EQ(kept->cubeSource->data.size(), 6u * 4 * 16);
    EXPECT_EQ(kept->source->layers, 1u);
    EXPECT_EQ(kept->source->data.size(), 4u * 16);
    EXPECT_EQ(kept->cubeSize, 8u);
    EXPECT_TRUE(kept->pixels.empty());
    EXPECT_TRUE(kept->cubePixels.empty());

    const auto decoded = t.loadTexture("sky/cube.png", false, true, false);
    ASSERT_TRUE(decoded->ok);
    ASSERT_EQ(decoded->cubePixels.size(), 6u * 8 * 8 * 4);
    // A decoded face is 8 x 8 x 4 = 256 bytes, so face 2 starts at byte 512 and must read 30. Each
    // face has its own value, which makes a wrong order or stride visible.
    for (int f = 0; f < 6; ++f) EXPECT_EQ(decoded->cubePixels[size_t(f) * 256], 10 * (f + 1));
    EXPECT_EQ(decoded->pixels.size(), 8u * 8 * 4);
    EXPECT_EQ(decoded->cubeSize, 8u);

    // Through the base colour of a sky mesh: a cube becomes the reflection source without a
    // decode; a flat sky texture is decoded as one image.
    const AssetKey cubeKey{homeapk::kPackage, homeapk::kFirstIngestion, hslfix::kTextureTarget};
    const AssetKey flatKey{homeapk::kPackage, homeapk::kFirstIngestion + 1,
                           hslfix::kTextureTarget};
    MeshData sky;
    sky.sky = 1;
    ASSERT_TRUE(t.loadBaseTexture(cubeKey, sky));
    EXPECT_EQ(sky.reflectionSize, 8u);
    // Comparing pointers shows that the mesh shares the cached source and that no second copy was
    // made.
    EXPECT_EQ(sky.reflectionSource, kept->cubeSource);
    EXPECT_EQ(sky.baseColorSource, kept->source);
    EXPECT_TRUE(sky.baseColorPixels.empty());
    MeshData flat;
    flat.sky = 1;
    ASSERT_TRUE(t.loadBaseTexture(flatKey, flat));
    // A sky texture without cube faces takes the decoded way: pixels are present, and neither a
    // reflection nor a compressed source is set.
    EXPECT_EQ(flat.baseColorPixels.size(), 16u * 16 * 4);
    EXPECT_EQ(flat.reflectionSize, 0u);
    EXPECT_EQ(flat.baseColorSource, nullptr);
}

// A record that claims 16384 x 16384 sky faces without their data fails with the decode line
// and asks for no decode buffer.
TEST_F(HslTexturesTest, HugeSkyFaceClaimFailsWithoutAllocating) {
    // 64 blocks are 1024 bytes, while one face of the claimed size decodes to exactly 1 GiB.
    // `decodeFits` accepts that much for a single face, so the size limit alone would not stop
    // such a decode.
    const Bytes few = hslfix::solidBlocks(64, 1, 2, 3);
    add("sky/huge.png", homerec::texture(16384, 16384, 1, 6, &few));
    const auto a = open();
    HslTextures t(**a);
    MeshData sky;
    sky.sky = 1;
    // Reset before tracking starts, and tracking stops right after the call, so the allocations of
    // the setup and of the checks are left out.
    g_largest = 0;
    g_tracking = true;
    const bool ok = t.loadBaseTexture(
        {homeapk::kPackage, homeapk::kFirstIngestion, hslfix::kTextureTarget}, sky);
    g_tracking = false;
    EXPECT_FALSE(ok);
    EXPECT_TRUE(hasLine(t.assets.loader.skipped, "ASTC decode failed: sky/huge.png"));
    if (ORVEL_TRACK_ALLOCATIONS) {
        EXPECT_GT(g_largest.load(), 0u);  // the tracker saw the load
        // The bound of 1 MiB leaves room for the ordinary buffers of a load but is far below the
        // gigabyte of a face.
        EXPECT_LT(g_largest.load(), size_t(1) << 20);
    }
    EXPECT_TRUE(sky.baseColorPixels.empty());
}

TEST_F(HslTexturesTest, HdrTexturesRawHalvesOrCompressedBlocks) {
    Bytes halves;
    // 64 different values, four for each of the 16 texels. Element 5 must then read 0x3C05, which
    // shows that order and bits survive unchanged.
    for (int i = 0; i < 4 * 4 * 4; ++i) bytes::put16(halves, uint16_t(0x3C00 + i));
    add("lm/raw.hdr", homerec::texture(4, 4, 1, -1, &halves));
    add("lm/astc.hdr", hslfix::hdrTexture(8, 8, 0x4000));
    const auto a = open();
    HslTextures t(**a);

    const HdrEntry& raw = t.loadHdrTexture("lm/raw.hdr", true);
    // Raw data arrives as half floats, block data as a compressed source; the block case below
    // checks that the halves stay null.
    ASSERT_NE(raw.half, nullptr);
    EXPECT_EQ(raw.half->size(), 64u);
    EXPECT_EQ((*raw.half)[5], 0x3C05);
    EXPECT_EQ(raw.width, 4u);
    const HdrEntry& blocks = t.loadHdrTexture("lm/astc.hdr", false);
    ASSERT_NE(blocks.source, nullptr);
    EXPECT_EQ(blocks.source->hdr, 1);
    EXPECT_EQ(blocks.half, nullptr);
    EXPECT_EQ(blocks.width, 8u);
    // Equal addresses show that the second request returned the cached entry itself.
    EXPECT_EQ(&t.loadHdrTexture("lm/astc.hdr", false), &blocks);  // cached
    // A missing texture still yields a valid reference, to an entry with neither halves nor
    // source, so callers have to test the members.
    const HdrEntry& none = t.loadHdrTexture("lm/none.hdr", true);
    EXPECT_FALSE(none.half || none.source);
}

// ---- materials ----

class HslMaterialTest : public ::testing::Test {
protected:
    TempDir tmp{"orvel-hslmat"};

    // Binds a material of the shader path (with `shaderBytes`) and the textures (path,
    // sampler hash) to a fresh mesh.
    struct Bound {
        // Declared before `t` so that it is destroyed after it, since `t` is built on these
        // assets. Both are held by pointer and keep their address when a `Bound` is returned or
        // moved.
        std::unique_ptr<Assets> assets;
        std::unique_ptr<HslTextures> t;
        MeshData mesh;
        bool result = false;
    };
    // `home` is taken by value and starts empty by default, so the ids begin anew on each call:
    // the shader gets the first and the textures the following ones in list order.
    Bound bind(const std::string& shaderPath, const Bytes& shaderBytes,
               const std::vector<std::pair<std::string, uint32_t>>& textures,
               bool templateA = false, bool templateB = false, Home home = Home()) {
        const uint64_t shader = home.add(shaderPath, shaderBytes, hslfix::kShaderTarget);
        std::vector<std::pair<uint32_t, uint64_t>> refs;
        for (const auto& [path, hash] : textures) {
            const bool vat = path.find("vatdata") != std::string::npos;
            Bytes tex;
            if (vat) {
                // 4 x 2 texels of four half floats are 64 bytes. Paths with `vatdata` get this raw
                // data, the others get an 8 x 8 compressed texture.
                Bytes halves(4 * 2 * 8, 9);
                tex = homerec::texture(4, 2, 1, -1, &halves);
            } else {
                tex = hslfix::solidTexture(8, 8, 40, 50, 60);
            }
            // The order of the list is kept, as later textures can replace earlier ones and the
            // base colour choice may fall back to the first.
            refs.push_back({hash, home.add(path, tex, hslfix::kTextureTarget)});
        }
        Bytes mat = hslfix::material(shader, refs);
        MatlmatlInfo info;
        // An EXPECT, because an ASSERT can only be used in a function that returns void and this
        // one returns a `Bound`.
        EXPECT_TRUE(parseMatlmatl(mat.data(), mat.size(), info));
        // The flags are set on the parsed result, so tests can try every combination with the same
        // material bytes.
        info.templateA = templateA;
        info.templateB = templateB;
        Bound b;
        b.assets = std::make_unique<Assets>(home, tmp / "scene.zip");
        // The tests read the chosen base texture and the template lines from the log, so verbosity
        // goes up before the material is applied.
        b.assets->loader.verbose = 1;
        b.t = std::make_unique<HslTextures>(**b.assets);
        b.mesh.name = "Mesh";
        ::testing::internal::CaptureStderr();
        b.result = applyMaterial(*b.t, info, b.mesh);
        // Each `bind` overwrites the member, so a test has to look at the log before it binds the
        // next material.
        log = ::testing::internal::GetCapturedStderr();
        return b;
    }
    std::string log;
};

TEST_F(HslMaterialTest, ShaderPathRulesAndPassFlags) {
    // These bytes alone lead to no blending, as the plain path shows. Where the same bytes come
    // with a blend of 1, the path decided it.
    const Bytes opaque = hslfix::shader(true, false);
    struct Case {
        std::string path;
        Bytes bytes;
        int blend, additive, cutout, alphaMask;
    } cases[] = {
        {"s/plain.surface/shader", opaque, 0, 0, 0, 0},
        {"s/rock_a_dc.surface/shader", opaque, 1, 1, 0, 0},
        {"s/glass_b.surface/shader", opaque, 1, 0, 0, 0},
        {"s/Water_alpha.surface/shader", opaque, 1, 0, 0, 0},  // "alpha.surface", not "water"
        {"s/fx_a.surface/alpha.surface", opaque, 1, 1, 0, 0},
        {"s/foliage.surface/shader", opaque, 1, 0, 1, 0},
        {"s/cutout.surface/shader", opaque, 0, 0, 1, 0},
        {"s/lamp_glow.surface/shader", opaque, 1, 1, 0, 0},
        {"s/fireflame.surface/shader", opaque, 1, 1, 0, 0},
        {"s/mattepainting.surface/shader", opaque, 1, 0, 0, 0},
        {"s/BlendMe.surface/shader", opaque, 1, 0, 0, 0},
        {"s/x.surface/shader", hslfix::shader(false, false), 1, 0, 0, 0},  // no blend state
        {"s/y.surface/shader", hslfix::shader(true, true), 0, 0, 0, 1},    // blend state only
        {"s/z.surface/shader", homeapk::bytesOf("not a container"), 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // One base colour texture is enough for the material to bind, so the result is true even
        // for the shader bytes that are no container.
        const Bound b = bind(c.path, c.bytes, {{"t/a_basecolor.png", 0}});
        EXPECT_EQ(b.mesh.program, c.path);
        EXPECT_EQ(b.mesh.blend, c.blend);
        EXPECT_EQ(b.mesh.additive, c.additive);
        EXPECT_EQ(b.mesh.cutout, c.cutout);
        EXPECT_EQ(b.mesh.alphaMask, c.alphaMask);
        EXPECT_TRUE(b.result);
    }
}

TEST_F(HslMaterialTest, TemplateFlags) {
    const Bytes opaque = hslfix::shader(true, false);
    struct Case {
        bool a, b;
        const char* path;
        // The first flag alone turns on both blend and additive. The second clears them, whether
        // they came from the first flag or from a path such as `glass_b`, and with nothing to
        // clear the outcome stays opaque.
        int blend, additive;
        const char* line;
    } cases[] = {
        {true, false, "s/p.surface/shader", 1, 1, "cook BLEND-template MATL"},
        {true, true, "s/p.surface/shader", 0, 0, "cook OPAQUE-SKINNED MATL"},
        {false, true, "s/glass_b.surface/shader", 0, 0, "cook OPAQUE-SKINNED MATL"},
        {false, true, "s/p.surface/shader", 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.a) + std::to_string(c.b) + c.path);
        const Bound b = bind(c.path, opaque, {{"t/a.png", 0}}, c.a, c.b);
        EXPECT_EQ(b.mesh.blend, c.blend);
        EXPECT_EQ(b.mesh.additive, c.additive);
        // An empty string means that the log is not checked in this case, not that it has to be
        // empty.
        if (*c.line) {
            EXPECT_NE(log.find(c.line), std::string::npos);
        }
        // With both flags the log has both lines: the blend template is applied first and then
        // overruled.
        if (c.a && c.b) {
            EXPECT_NE(log.find("cook BLEND-template MATL"), std::string::npos);
        }
    }
}

TEST_F(HslMaterialTest, TextureRolesBySamplerHashThenPath) {
    const Bytes opaque = hslfix::shader(true, false);
    // Hashes made from the sampler names the loader knows. The paths paired with the first and
    // last of them say little or nothing about the role, so the hash has to decide.
    const uint32_t orm = nameHash("RBAoDir_Tx"),
                   emissive = nameHash("Emissive_Tx"), base = nameHash("BaseColor_Tx");
    const Bound b = bind("s/p.surface/shader", opaque,
                         {{"t/rock_nrm.png", 0},              // normal by path
                          {"t/anything.png", orm},            // ORM by hash
                          {"t/glow.png", emissive},           // emissive by hash
                          {"t/second_albedo.png", base},      // preferred base colour
                          {"t/T_Rock_ORM.png", 0x12345678},   // unknown hash: by path
                          {"t/fx_missing_lightmap.png", 0},   // the four lightmap names
                          {"t/fx_vatdata.png", 0}});
    const MeshData& m = b.mesh;
    EXPECT_TRUE(b.result);
    EXPECT_EQ(m.hasNormal, 1);
    EXPECT_NE(m.normalSource, nullptr);
    EXPECT_EQ(m.hasOrm, 1);
    EXPECT_EQ(m.ormPath, "t/T_Rock_ORM.png");  // the later ORM texture rebinds
    EXPECT_EQ(m.hasEmissive, 1);
    EXPECT_EQ(m.hasBaseColor, 1);
    // The shader has id 0x100000000 and the textures follow from 0x100000001.
    // `t/second_albedo.png` is the fourth in the list, hence the 4 at the end.
    EXPECT_NE(log.find("[base]     ing=0000000100000004"), std::string::npos);
    EXPECT_EQ(m.hasVat, 1);
    EXPECT_EQ(m.vatWidth, 4u);
    // 4 x 2 texels with four values each, so 32 values from the 64 bytes of the fixture.
    EXPECT_EQ(m.vatTexels.size(), 4u * 2 * 4);
    // Registered: one entry a hashed texture, then the four lightmap names.
    std::vector<uint32_t> hashes;
    for (const auto& [h, src] : m.namedTextures) hashes.push_back(h);
    // Entries follow the order of the list. The normal map and the `vatdata` texture have hash 0
    // and are left out, the unknown hash is kept as it is, and the lightmap has hash 0 too but is
    // entered under four fixed names.
    const std::vector<uint32_t> expect = {orm,
                                          emissive,
                                          base,
                                          0x12345678,
                                          nameHash("lightmap"),
                                          nameHash("LightMap_Tx"),
                                          nameHash("lightMap"),
                                          nameHash("Lightmap_Tx")};
    EXPECT_EQ(hashes, expect);
    EXPECT_EQ(m.paramBytes, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    ASSERT_EQ(m.paramIndex.size(), 1u);
    EXPECT_EQ(m.paramIndex[0].hash, 0xABCDu);
}

TEST_F(HslMaterialTest, BaseColourChoice) {
    const Bytes opaque = hslfix::shader(true, false);
    const uint32_t normal = nameHash("Normal_Tx");
    // A telling name beats position: `_diffuse` wins over `white.png`, and `_BaseColor` over the
    // `renderer_module` albedo, though both winners come second. When no name helps, the first
    // texture is taken.
    struct Case {
        std::vector<std::pair<std::string, uint32_t>> textures;
        uint64_t base;  // index among the textures (ingestion ids follow the shader)
        bool result;
    } cases[] = {
        // The only texture is a normal map: it is also the base colour (the first texture).
        {{{"t/n.png", normal}}, 0, true},
        {{{"t/white.png", 0}, {"t/a_diffuse.png", 0}}, 1, true},
        {{{"t/renderer_module_albedo.png", 0}, {"t/x_BaseColor.png", 0}}, 1, true},
        {{{"t/plain.png", 0}, {"t/other.png", 0}}, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.textures[0].first);
        const Bound b = bind("s/p.surface/shader", opaque, c.textures);
        EXPECT_EQ(b.result, c.result);
        char line[64];
        // The shader takes the first id, so texture n has `kFirstIngestion + 1 + n`. For the
        // second texture that prints 0000000100000002.
        std::snprintf(line, sizeof line, "[base]     ing=%016llX",
                      (unsigned long long)(homeapk::kFirstIngestion + 1 + c.base));
        EXPECT_NE(log.find(line), std::string::npos) << log;
    }
    // A material without textures (or whose texture is not in the manifest) does not bind.
    const Bound none = bind("s/p.surface/shader", opaque, {});
    EXPECT_FALSE(none.result);
    EXPECT_EQ(none.mesh.hasBaseColor, 0);
    // The program is set before the outcome of the textures matters, so a mesh whose material
    // fails to bind can still be drawn by its shader.
    EXPECT_EQ(none.mesh.program, "s/p.surface/shader");
}

TEST_F(HslMaterialTest, LightmapRoleKeepsHdrCompressed) {
    const Bytes opaque = hslfix::shader(true, false);
    Home home;
    const uint64_t shader = home.add("s/p.surface/shader", opaque, hslfix::kShaderTarget);
    const uint64_t lm = home.add("t/room_lightmap.png", hslfix::hdrTexture(8, 8, 0x4000),
                                 hslfix::kTextureTarget);
    // Its path contains both `white.png` and `lightmap`, and it comes first in the material. At 4
    // x 4 it is easy to tell from the real lightmap.
    const uint64_t white = home.add("t/white.png_lightmap", hslfix::solidTexture(4, 4, 1, 1, 1),
                                    hslfix::kTextureTarget);
    const uint64_t base = home.add("t/b.png", hslfix::solidTexture(4, 4, 1, 1, 1),
                                   hslfix::kTextureTarget);
    const Bytes mat = hslfix::material(shader, {{0, white}, {nameHash("Lightmap_Tx"), lm}, {0, base}});
    MatlmatlInfo info;
    ASSERT_TRUE(parseMatlmatl(mat.data(), mat.size(), info));
    // Built by hand and not through `bind`, which gives textures solid colour data while this test
    // needs an HDR one.
    Assets a(home, tmp / "scene.zip");
    HslTextures t(*a);
    MeshData m;
    EXPECT_TRUE(applyMaterial(t, info, m));
    EXPECT_EQ(m.hasLightmap, 1);
    ASSERT_NE(m.lightmapSource, nullptr);
    EXPECT_EQ(m.lightmapSource->hdr, 1);
    // A width of 4 would mean that the white texture had kept the lightmap slot.
    EXPECT_EQ(m.lightmapWidth, 8u);
    EXPECT_EQ(m.lightmapHalf, nullptr);
}

}  // namespace
