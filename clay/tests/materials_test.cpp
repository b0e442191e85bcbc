// Clay material metadata: the .mat.txt and .png.asset searches, and the material step.
#include "clay/materials.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "clay/loader_record.h"
#include "clay/tests/clay_fixture.h"

namespace {

using namespace claytest;
using Props = OpaLoader::MatProps;

// This builds one entry in the layout of a Uniforms list. The value is passed with its brackets,
// so a case can give malformed or empty lists.
std::string uniform(const std::string& name, const std::string& value) {
    return "  - UniformProperty\n    Name: " + name + "\n    Value: " + value + "\n";
}

// `gap` filler bytes put between a slot's name and its "Id:".
std::string idAt(size_t offset) {
    const std::string head = "Name: diffuse";
    return "Textures:\n" + head + std::string(offset - head.size(), ' ') + "Id: 4242\n";
}

TEST(ClayMaterialText, Searches) {
    struct Case {
        const char* what;
        std::string text;
        // A plain function pointer is enough because the lambdas capture nothing; a check that
        // needs outside values would not convert.
        void (*check)(const Props&);
    };
    // The text mixes a tab, single spaces and double spaces after the colons, so the full case
    // also covers the separators a flag may have.
    const std::string full =
        "Shader: Clay/Lit\nTransparent: true\nAdditive:\tfalse\nAlphaTest: true\n"
        "DoubleSided:  true\nTextures:\n  - TextureProperty\n    Name: diffuse\n    Id: 12345\n"
        "    Path: Assets/Tex/Wood_Floor.png\n  - TextureProperty\n    Name: lightmap\n"
        "    Id: 777\nUniforms:\n" +
        uniform("diffuse", "[0.2, 0.4, 1.2, 1]") + uniform("alpha", "[0.25]") +
        uniform("metallic", "[0.3]") + uniform("roughness", "[0.6]") +
        uniform("specibldiffusescale", "[2]") + uniform("speciblspecularscale", "[3]") +
        uniform("alphatestthreshold", "[0.1]") + uniform("lightmappower", "[2.0, 1.5]");
    // The ".png" cut is case-sensitive, so Rock.PNG keeps its extension and becomes "rock.png".
    // For alpha only the first entry is looked at: its value stands too far away behind 70 filler
    // bytes, and the 0.7 of the second entry is not used. Metallic differs, as it goes on past an
    // entry without a value in reach, and past the longer name "metallicity", to 0.75.
    const Case cases[] = {
        {"a full material", full,
         [](const Props& p) {
             EXPECT_TRUE(p.transparent);
             EXPECT_FALSE(p.additive);
             EXPECT_TRUE(p.alphaTest);
             EXPECT_TRUE(p.doubleSided);
             EXPECT_EQ(p.diffuseId, 12345u);
             EXPECT_EQ(p.lightmapId, 777u);
             // The folder and the extension are removed and the rest is lower-cased, which is the
             // form the loader gives its texture names.
             EXPECT_EQ(p.diffuseBase, "wood_floor");
             EXPECT_FLOAT_EQ(p.color[0], 0.2f);
             EXPECT_FLOAT_EQ(p.color[1], 0.4f);
             // The parser keeps values above 1 as written; they are clamped only when the material
             // step turns them into pixels.
             EXPECT_FLOAT_EQ(p.color[2], 1.2f);
             EXPECT_FLOAT_EQ(p.alpha, 0.25f);
             EXPECT_FLOAT_EQ(p.metallic, 0.3f);
             EXPECT_FLOAT_EQ(p.roughness, 0.6f);
             EXPECT_FLOAT_EQ(p.iblDiffuseScale, 2);
             EXPECT_FLOAT_EQ(p.iblSpecularScale, 3);
             EXPECT_FLOAT_EQ(p.alphaTestThreshold, 0.1f);
             EXPECT_FLOAT_EQ(p.lightmapPower[0], 2);
             EXPECT_FLOAT_EQ(p.lightmapPower[1], 1.5f);
             // Only two numbers were given, so the third component keeps its default of 1.
             EXPECT_FLOAT_EQ(p.lightmapPower[2], 1);
         }},
        {"flag spellings", "Transparent: True\nAdditive: tru\nAlphaTest:true\nDoubleSided : true",
         [](const Props& p) {
             // The value is compared exactly, so "True" and the cut-off "tru" both count as false.
             EXPECT_FALSE(p.transparent);
             EXPECT_FALSE(p.additive);
             // The blank after the colon is optional, and in the next flag a blank before the
             // colon is accepted too.
             EXPECT_TRUE(p.alphaTest);
             EXPECT_TRUE(p.doubleSided);
         }},
        {"path cut keeps its case rule", "Textures:\nName:basecolor\nPath:\tC:\\Tex\\Rock.PNG\r\n",
         [](const Props& p) { EXPECT_EQ(p.diffuseBase, "rock.png"); }},
        {"Id at 199", idAt(199), [](const Props& p) { EXPECT_EQ(p.diffuseId, 4242u); }},
        {"Id at 200", idAt(200), [](const Props& p) { EXPECT_EQ(p.diffuseId, 0u); }},
        {"threshold is not alpha", "Uniforms:\n" + uniform("alphatestthreshold", "[0.3]"),
         [](const Props& p) {
             // "alphatestthreshold" begins with "alpha", so a search by prefix would put 0.3 here;
             // the name has to match as a whole.
             EXPECT_EQ(p.alpha, 1.0f);
             EXPECT_FLOAT_EQ(p.alphaTestThreshold, 0.3f);
         }},
        {"only the first alpha entry counts",
         "Uniforms:\n  Name: alpha\n" + std::string(70, '.') + "Value: [0.5]\n" +
             uniform("alpha", "[0.7]"),
         [](const Props& p) { EXPECT_EQ(p.alpha, 1.0f); }},
        {"tweaks when lightmappower has no number",
         uniform("lightmappower", "[]") + uniform("lightmappowertweaks", "[3, 4, 5, 6]"),
         [](const Props& p) {
             // An empty lightmappower list hands over to lightmappowertweaks, of which the first
             // three numbers are used and the fourth is ignored.
             EXPECT_FLOAT_EQ(p.lightmapPower[0], 3);
             EXPECT_FLOAT_EQ(p.lightmapPower[2], 5);
         }},
        {"a named float goes on to the next entry",
         "Name: metallic\n" + std::string(80, '.') + "Value: [1]\nName: metallicity\nValue: [9]\n"
         "Name: metallic\nValue: [0.75]",
         [](const Props& p) { EXPECT_FLOAT_EQ(p.metallic, 0.75f); }},
        {"a lightmap slot needs Textures:", "Name: diffuse\nId: 5\nName: lightmap\nId: 6",
         [](const Props& p) {
             // The diffuse slot is found even without a "Textures:" heading, while the lightmap
             // slot is not, so the two searches cannot be merged as they stand.
             EXPECT_EQ(p.diffuseId, 5u);
             EXPECT_EQ(p.lightmapId, 0u);
         }},
        {"malformed numbers are skipped", "Uniforms:\n" + uniform("basecolor", "[abc, -.5, .., 1e3]"),
         [](const Props& p) {
             // Only the pieces that are numbers fill components, and they close up: "abc" and ".."
             // take no place, so -.5 lands in the first component and 1e3 in the second, and the
             // third keeps 1.
             EXPECT_FLOAT_EQ(p.color[0], -0.5f);
             EXPECT_FLOAT_EQ(p.color[1], 1000.0f);
             EXPECT_FLOAT_EQ(p.color[2], 1.0f);
         }},
        {"colour stops at the next entry", "Uniforms:\n" + uniform("diffuse", "[0.5]") + uniform("x", "[0.1, 0.2]"),
         [](const Props& p) {
             EXPECT_FLOAT_EQ(p.color[0], 0.5f);
             // The 0.2 belongs to the entry "x". A search that ran past the end of the diffuse
             // list would pick it up here.
             EXPECT_FLOAT_EQ(p.color[1], 1.0f);
         }},
        {"empty text", "",
         [](const Props& p) {
             // The defaults matter to callers: 0 stands for no texture id, and roughness 1 and
             // threshold 0.5 apply when the text is silent.
             EXPECT_EQ(p.diffuseId, 0u);
             EXPECT_EQ(p.roughness, 1.0f);
             EXPECT_EQ(p.alphaTestThreshold, 0.5f);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.check(claymat::parseMatText(c.text));
    }
}

TEST(ClayMaterialText, StemsAndAssetIds) {
    EXPECT_EQ(OpaLoader::matStem("Materials/Wood_Floor.mat.txt"), "wood_floor");
    EXPECT_EQ(OpaLoader::matStem("Wood_Floor.mat.asset"), "wood_floor");
    // matStem also cuts at backslashes and accepts a name without any extension.
    EXPECT_EQ(OpaLoader::matStem("A\\B\\Stone"), "stone");
    EXPECT_EQ(claymat::assetIdOf("guid: 1\nAssetId: 98765\n"), 98765u);
    // Text without digits gives 0, the same as a missing line, so 0 cannot be used as a real id.
    EXPECT_EQ(claymat::assetIdOf("AssetId: none"), 0u);
    // A number too large for 64 bits stops at the largest value instead of wrapping to some other
    // id that might be in use.
    EXPECT_EQ(claymat::assetIdOf("AssetId: 99999999999999999999999"), UINT64_MAX);
}

TEST(ClayMaterialText, ArchiveMetadata) {
    OpaLoader l;
    const Bytes zip = zipOf({
        {"Materials/Wood_Floor.mat.txt", textBytes("Transparent: true")},
        {"Other/WOOD_FLOOR.mat.txt", textBytes("Additive: true")},  // same stem: replaces
        {".mat.txt", textBytes("Transparent: true")},               // too short a name
        {"Textures/Bark.png.asset", textBytes("AssetId: 11")},
        {"Textures/Leaf.png.asset", textBytes("AssetId: 11")},  // later wins
        {"Textures/Zero.png.asset", textBytes("AssetId: 0")},
        {"Textures/None.png.asset", textBytes("nothing")},
        {"Textures/Moss.png.asset", textBytes("AssetId:42")},
        {"Textures/Win\\Back.png.asset", textBytes("AssetId: 43")},  // only '/' separates
    });
    testing::internal::CaptureStderr();
    l.parseAssetMeta(zip);
    // The counts are of distinct results, not of entries: both wood_floor files share one stem,
    // and the ids are 11, 42 and 43.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[OPA] parsed metadata: 1 materials, 3 texture AssetIds\n");
    ASSERT_EQ(l.matProps.count("wood_floor"), 1u);
    // The later file replaces the earlier one as a whole. If the two were merged, the first file's
    // Transparent flag would still be set.
    EXPECT_FALSE(l.matProps["wood_floor"].transparent);
    EXPECT_TRUE(l.matProps["wood_floor"].additive);
    EXPECT_EQ(l.texIds[11], "leaf");
    EXPECT_EQ(l.texIds[42], "moss");
    // Texture names are cut only at '/', unlike material stems, so the backslash stays part of the
    // name.
    EXPECT_EQ(l.texIds[43], "win\\back");
    EXPECT_EQ(l.texIds.count(0), 0u);

    OpaLoader bad;
    bad.verbose = 0;
    // Bytes that are no archive must leave the maps empty rather than fail.
    bad.parseAssetMeta(Bytes(64, 3));
    EXPECT_TRUE(bad.matProps.empty());
}

// A loader holding textures made by hand, one material per case.
struct StepFixture {
    OpaLoader l;
    StepFixture() {
        l.verbose = 0;
        // Each texture is 2 x 2 with red 200, green and blue 0 and the given alpha. The order of
        // the calls below matters, because the cases refer to textures by index: 0 is wood, 1
        // lightmap_a and 2 lightmap_plain.
        auto tex = [&](const std::string& name, uint8_t alpha, bool src, uint8_t cut = 0) {
            OpaLoader::Tex t;
            t.name = name;
            t.width = t.height = 2;
            t.rgba = Bytes(16, 0);
            for (size_t i = 0; i < 16; i += 4) t.rgba[i] = 200, t.rgba[i + 3] = alpha;
            t.alphaCut = cut;
            // The cases only compare the source pointer with the one in the mesh, so the block
            // data just has to exist. Textures without a source cover the path where the pixels
            // themselves are handed over.
            if (src) {
                auto s = std::make_shared<TexSource>();
                s->width = s->height = 2;
                s->data = Bytes(16, 1);
                t.src = s;
            }
            l.textures.push_back(t);
        };
        // Alpha 200 instead of 255 lets a case tell scaled alpha from alpha that was copied or
        // overwritten.
        tex("wood", 200, true);
        tex("lightmap_a", 255, true);
        tex("lightmap_plain", 255, false);
        // The two brick textures share the prefix "brick_", so the name fallback has to choose the
        // longer match, not the first one it meets.
        tex("brick_floor", 255, true);
        tex("brick_wall_d", 255, true, 1);
        // Id 4 leads to a name that no texture has, which covers an id that is known but cannot be
        // resolved.
        l.texIds = {{1, "wood"}, {2, "lightmap_a"}, {3, "lightmap_plain"}, {4, "missing"}};
    }
    void material(uint64_t id, const std::string& path, const Props* p) {
        // The position in mats is the index that applyMaterial takes, so the order of these calls
        // matters. A null p leaves the material without a matProps entry, which is a different
        // case from an entry full of defaults.
        l.mats.push_back({id, path});
        if (p) l.matProps[OpaLoader::matStem(path)] = *p;
    }
};

// Props values are set in a small function so that each table row can state just the fields it
// changes.
Props props(void (*f)(Props&)) {
    Props p;
    f(p);
    return p;
}

TEST(ClayMaterialStep, Cases) {
    struct Case {
        const char* what;
        std::string path;
        bool withProps;
        Props p;
        bool lightmapUv;
        OpaLoader::VertexColors colors;
        const char* expectTex;  // diffuse texture returned, or null
        void (*check)(const MeshData&, const OpaLoader&);
    };
    const OpaLoader::VertexColors none;
    OpaLoader::VertexColors some;
    some.count = 2;
    // The sums cover two vertices, so the average is 50, 100, 25 and 255, which is the colour the
    // vertex-coloured cases expect.
    some.sum[0] = 100, some.sum[1] = 200, some.sum[2] = 50, some.sum[3] = 510;
    const Case cases[] = {
        {"untextured colour", "M/Plain.mat.asset", true,
         props([](Props& p) { p.color[0] = 0.2f, p.color[1] = 0.4f, p.color[2] = 1.2f; }), false,
         some, nullptr,
         [](const MeshData& m, const OpaLoader&) {
             // 0.2 x 255 is 51 and 0.4 x 255 is 102, while 1.2 is clamped to 255. The material's
             // own colour wins over the vertex colours passed in.
             EXPECT_EQ(m.baseColorPixels, (Bytes{51, 102, 255, 255}));
             EXPECT_EQ(m.hasBaseColor, 1);
             // The material-id tint: id 0x00804020.
             EXPECT_FLOAT_EQ(m.colorFactor[0], 0.45f + 0.5f * 0x20 / 255.0f);
             // The lowest byte of the id drives red, the next green and the third blue. Here 0x40
             // is 64, so green is 0.45 + 0.5 x 64 / 255, about 0.575; the tint always lies between
             // 0.45 and 0.95.
             EXPECT_FLOAT_EQ(m.colorFactor[1], 0.45f + 0.5f * 0x40 / 255.0f);
             EXPECT_FLOAT_EQ(m.colorFactor[2], 0.45f + 0.5f * 0x80 / 255.0f);
             EXPECT_EQ(m.blend, 0);
         }},
        {"additive untextured", "M/Glow.mat.asset", true,
         props([](Props& p) { p.additive = 1, p.color[0] = 0.1f; }), false, some, nullptr,
         [](const MeshData& m, const OpaLoader&) {
             // An untextured additive material gets white with zero alpha; neither its colour of
             // 0.1 nor the vertex colours reach the pixel.
             EXPECT_EQ(m.baseColorPixels, (Bytes{255, 255, 255, 0}));
             EXPECT_EQ(m.blend, 1);
             EXPECT_EQ(m.doubleSided, 0);  // a blended material's own flag
         }},
        {"white material takes the vertex colours", "M/White.mat.asset", true, Props{}, false,
         some, nullptr,
         [](const MeshData& m, const OpaLoader&) {
             // The properties exist here but the colour is still the default white, which counts
             // as no colour of its own, so the vertex average is used.
             EXPECT_EQ(m.baseColorPixels, (Bytes{50, 100, 25, 255}));
         }},
        {"no properties: vertex colours", "M/Unknown.mat.asset", false, Props{}, false, some,
         nullptr,
         [](const MeshData& m, const OpaLoader&) {
             EXPECT_EQ(m.baseColorPixels, (Bytes{50, 100, 25, 255}));
         }},
        {"no properties, no colours: white", "M/Unknown.mat.asset", false, Props{}, false, none,
         nullptr,
         [](const MeshData& m, const OpaLoader&) {
             EXPECT_EQ(m.baseColorPixels, (Bytes{255, 255, 255, 255}));
             // An opaque material is drawn double-sided even though nothing asks for it; only
             // blended ones follow their own flag.
             EXPECT_EQ(m.doubleSided, 1);
         }},
        {"transparent texture scales alpha", "M/Glass.mat.asset", true,
         props([](Props& p) {
             // "Wood" with a capital must still find the texture "wood".
             p.transparent = 1, p.diffuseBase = "Wood", p.alpha = 0.5f, p.alphaTest = 1;
             p.alphaTestThreshold = 0.3f, p.doubleSided = 1;
         }),
         false, none, "wood",
         [](const MeshData& m, const OpaLoader& l) {
             EXPECT_EQ(m.blend, 1);
             EXPECT_EQ(m.cutout, 1);
             EXPECT_FLOAT_EQ(m.alphaCutoff, 0.3f);
             ASSERT_EQ(m.baseColorPixels.size(), 16u);
             // An alpha of 0.5 becomes 128 after rounding, and 200 x 128 / 255 is 100 in whole
             // numbers.
             EXPECT_EQ(m.baseColorPixels[3], 200 * 128 / 255);
             EXPECT_EQ(m.baseColorSource, l.textures[0].src);
             // The factor stays 1 because the material-id tint is only for meshes without a
             // texture.
             EXPECT_EQ(m.colorFactor[0], 1.0f);
             EXPECT_EQ(m.doubleSided, 1);
         }},
        {"additive texture keeps alpha", "M/Add.mat.asset", true,
         props([](Props& p) { p.additive = 1, p.diffuseId = 1, p.alpha = 0.5f; }), false, none,
         "wood",
         [](const MeshData& m, const OpaLoader&) {
             // The material's alpha of 0.5 is not applied to an additive texture, so the texel
             // keeps its 200.
             EXPECT_EQ(m.baseColorPixels[3], 200);
             EXPECT_EQ(m.additive, 1);
         }},
        {"opaque texture with a lightmap", "M/Floor.mat.asset", true,
         props([](Props& p) {
             // The name is tried first and finds nothing, so the step goes on to diffuseId 1,
             // which is wood.
             p.diffuseBase = "nothere", p.diffuseId = 1, p.lightmapId = 2;
             p.lightmapPower[0] = 2;
         }),
         true, none, "wood",
         [](const MeshData& m, const OpaLoader& l) {
             // The lightmap is used as such because the mesh has lightmap coordinates; the power
             // then goes into its tint.
             EXPECT_EQ(m.hasLightmap, 1);
             EXPECT_EQ(m.lightmapLdrSource, l.textures[1].src);
             EXPECT_FLOAT_EQ(m.lightmapTint[0], 2);
             EXPECT_EQ(m.iblLit, 0);
         }},
        {"lightmap as base colour without lightmap coordinates", "M/Lm.mat.asset", true,
         props([](Props& p) { p.lightmapId = 2, p.lightmapPower[1] = 3; }), false, none, nullptr,
         [](const MeshData& m, const OpaLoader& l) {
             // Without lightmap coordinates the lightmap image becomes the base colour, still
             // scaled by its power, yet the returned diffuse texture is null.
             EXPECT_EQ(m.baseColorSource, l.textures[1].src);
             EXPECT_EQ(m.hasLightmap, 0);
             EXPECT_FLOAT_EQ(m.lightmapTint[1], 3);
             EXPECT_EQ(m.colorFactor[2], 1.0f);
         }},
        {"lightmap as lightmap on white", "M/Lm.mat.asset", true,
         props([](Props& p) { p.lightmapId = 3; }), true, none, nullptr,
         [](const MeshData& m, const OpaLoader& l) {
             EXPECT_EQ(m.baseColorPixels, (Bytes{255, 255, 255, 255}));
             EXPECT_EQ(m.hasLightmap, 1);
             // This lightmap has no source, so its RGBA8 pixels are copied into the mesh instead.
             EXPECT_FALSE(m.lightmapLdrSource);
             EXPECT_EQ(m.lightmapPixels, l.textures[2].rgba);
         }},
        {"name fallback takes the longest prefix", "Mats/House.M_Brick_Wall.mat.asset", false,
         Props{}, false, none, "brick_wall_d",
         [](const MeshData& m, const OpaLoader&) {
             // "House.M_Brick_Wall" is reduced to "brick_wall", which brick_wall_d matches in full
             // and brick_floor only up to "brick_".
             EXPECT_EQ(m.blend, 1);  // the texture's own cut-out flag without properties
             EXPECT_EQ(m.alphaCutoff, 0.5f);
         }},
        {"name fallback needs three characters", "Mats/House.M_Bx.mat.asset", false, Props{},
         false, none, nullptr, [](const MeshData&, const OpaLoader&) {}},
        {"a missing texture id falls to a solid colour", "M/Gone.mat.asset", true,
         props([](Props& p) { p.diffuseId = 4; }), false, none, nullptr,
         [](const MeshData& m, const OpaLoader&) {
             EXPECT_EQ(m.baseColorPixels, (Bytes{255, 255, 255, 255}));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case gets a new loader and mesh, so nothing set by one row can carry over to the
        // next.
        StepFixture f;
        f.material(0x00804020, c.path, c.withProps ? &c.p : nullptr);
        MeshData m;
        // Having lightmap coordinates at all is what switches the lightmap path on; their values
        // do not matter here.
        if (c.lightmapUv) m.lightmapUv = {0, 0};
        const OpaLoader::Tex* d = f.l.applyMaterial(m, 0, c.colors, 0);
        if (c.expectTex) {
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(d->name, c.expectTex);
        } else {
            EXPECT_EQ(d, nullptr);
        }
        c.check(m, f.l);
    }
}

TEST(ClayMaterialStep, OutOfRangeMaterialUsesItsIndex) {
    StepFixture f;
    MeshData m;
    // No material is registered, so the index itself takes the place of the id in the tint: the
    // low byte 255 gives red 0.95, and the zero bytes leave green and blue at 0.45.
    EXPECT_EQ(f.l.applyMaterial(m, 0x0000FF, {}, 0), nullptr);
    EXPECT_FLOAT_EQ(m.colorFactor[0], 0.95f);
    EXPECT_FLOAT_EQ(m.colorFactor[1], 0.45f);
    EXPECT_EQ(m.baseColorPixels, (Bytes{255, 255, 255, 255}));
}

TEST(ClayMaterialStep, ImageBasedLightingSwitch) {
    StepFixture f;
    Props p;
    p.color[0] = 0.5f, p.metallic = 0.2f, p.roughness = 0.7f, p.iblDiffuseScale = 3;
    f.material(7, "Mats/Metal_SpecIBL.mat.asset", &p);
    f.material(8, "Mats/Wood_SpecIBL.mat.asset", nullptr);
    {
        // This first call, with the switch off, sets the baseline: the colour is baked into the
        // pixel, where 0.5 x 255 rounds to 128.
        MeshData m;
        f.l.applyMaterial(m, 0, {}, 0);
        EXPECT_EQ(m.iblLit, 0);
        EXPECT_EQ(m.baseColorPixels, (Bytes{128, 255, 255, 255}));
    }
    ::setenv("QMB_IBL", "1", 1);
    // The same material is applied again, and the result changes because QMB_IBL is looked up
    // again and not kept from the first call.
    MeshData m;
    f.l.applyMaterial(m, 0, {}, 0);
    // A textured specibl mesh (fallback by name) is lit too.
    f.l.mats[1].path = "Mats/House.M_Wood_SpecIBL.mat.asset";
    MeshData t;
    // "Wood_SpecIBL" has no properties, so its name leads to the texture "wood" through the prefix
    // fallback.
    EXPECT_NE(f.l.applyMaterial(t, 1, {}, 0), nullptr);
    ::unsetenv("QMB_IBL");
    // When lit, the pixel turns white and the colour of 0.5 moves to iblScales below, so it is not
    // applied twice.
    EXPECT_EQ(m.baseColorPixels, (Bytes{255, 255, 255, 255}));
    EXPECT_EQ(m.iblLit, 1);
    EXPECT_EQ(m.iblValuesSet, 1);
    EXPECT_FLOAT_EQ(m.iblParams[0], 0.2f);
    EXPECT_FLOAT_EQ(m.iblParams[1], 0.7f);
    EXPECT_FLOAT_EQ(m.iblParams[2], 3);
    EXPECT_FLOAT_EQ(m.iblScales[0], 0.5f);
    EXPECT_EQ(t.iblLit, 1);
}

TEST(ClayMaterialStep, OpaqueCullingSwitch) {
    StepFixture f;
    Props p;
    p.transparent = 1;
    f.material(1, "M/Glass.mat.asset", &p);
    ::setenv("QMB_NOOPACULL", "1", 1);
    // The material is blended and its own doubleSided flag is off, so only the switch can make the
    // result double-sided.
    MeshData m;
    f.l.applyMaterial(m, 0, {}, 0);
    ::unsetenv("QMB_NOOPACULL");
    EXPECT_EQ(m.doubleSided, 1);
}

TEST(ClayMaterialStep, BaseColourSharing) {
    StepFixture f;
    Props glass;
    glass.transparent = 1;
    glass.diffuseBase = "wood";
    Props opaque;
    opaque.diffuseBase = "wood";
    f.material(1, "M/A.mat.asset", &opaque);
    f.material(2, "M/G.mat.asset", &glass);
    // The table remembers which mesh first held a texture's pixels. It has to live across the
    // whole loop, and meshes must be passed in index order so that an owner always comes before
    // those that share with it.
    std::unordered_map<const OpaLoader::Tex*, int32_t> table;
    std::vector<MeshData> meshes(4);
    const uint32_t mat[4] = {0, 1, 0, 0};
    for (size_t i = 0; i < 4; ++i) {
        // Mesh 3 has the same opaque material as mesh 0, so only the extra state set here and
        // after the material step can keep it from sharing.
        if (i == 3) meshes[i].lightmapUv = {0, 0};
        const OpaLoader::Tex* d = f.l.applyMaterial(meshes[i], mat[i], {}, i);
        if (i == 3) meshes[i].hasNormal = 1;
        OpaLoader::shareBaseColor(meshes[i], d, i, table);
    }
    // An owner of -1 means that the mesh holds its own pixels; any other value is the index of the
    // mesh to take them from.
    EXPECT_EQ(meshes[0].baseColorOwner, -1);
    EXPECT_FALSE(meshes[0].baseColorPixels.empty());
    EXPECT_EQ(meshes[1].baseColorOwner, -1);  // blended: never shares
    EXPECT_EQ(meshes[2].baseColorOwner, 0);
    // A sharing mesh gives up its copy, so its pixels must be reached through baseColorOwner.
    EXPECT_TRUE(meshes[2].baseColorPixels.empty());
    EXPECT_EQ(meshes[3].baseColorOwner, -1);  // holds another image
}

}  // namespace
