// Writes the seed inputs of the Clay fuzz targets with the tests' own writers:
//   clay_fuzz_seeds DIR   (DIR gets one folder per target: clay_ktx, clay_mat_text, clay_opaa,
//                         clay_model, clay_tracks, clay_clips, clay_vat, clay_skin)
// The committed seeds under clay/tests/fuzz/seeds/ were made with it.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "clay/tests/anim_writer.h"
#include "clay/tests/clay_fixture.h"
#include "clay/tests/model_writer.h"
#include "clay/tests/skin_writer.h"

namespace fs = std::filesystem;

namespace {

using claytest::Bytes;

void write(const fs::path& p, const Bytes& b) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    if (!out) {
        std::fprintf(stderr, "clay_fuzz_seeds: cannot write %s\n", p.c_str());
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: clay_fuzz_seeds DIR\n");
        return 2;
    }
    const fs::path dir = argv[1];

    // KTX files: a full 4 x 4 chain, a single 8 x 8 level of real blocks with key/value
    // data, and plain RGBA8 texels.
    write(dir / "clay_ktx" / "chain.ktx", ktxw::build(claytest::solidChain(32, 32, 0, 6, 6)));
    ktxw::Ktx single;
    single.width = single.height = 24;
    single.keyValue = claytest::textBytes("KTXorientation S=r,T=d");
    single.levels = {claytest::encode(claytest::picture(24, 24), 24, 24, 8, 8)};
    write(dir / "clay_ktx" / "single.ktx", ktxw::build(single));
    ktxw::Ktx rgba;
    rgba.internalFormat = ktxw::kRgba8;
    rgba.width = rgba.height = 4;
    rgba.levels = {claytest::picture(4, 4)};
    write(dir / "clay_ktx" / "rgba8.ktx", ktxw::build(rgba));

    // Material texts.
    write(dir / "clay_mat_text" / "full.mat.txt",
          claytest::textBytes(
              "Shader: Clay/Lit\nTransparent: true\nDoubleSided: false\nTextures:\n"
              "  - TextureProperty\n    Name: diffuse\n    Id: 4101\n"
              "    Path: Assets/Tex/Wood_Floor.png\n  - TextureProperty\n    Name: lightmap\n"
              "    Id: 4102\nUniforms:\n  - UniformProperty\n    Name: diffuse\n"
              "    Value: [0.8, 0.7, 0.6, 1]\n  - UniformProperty\n    Name: alpha\n"
              "    Value: [0.5]\n  - UniformProperty\n    Name: roughness\n    Value: [0.4]\n"
              "  - UniformProperty\n    Name: lightmappower\n    Value: [2.0, 1.5]\n"));
    write(dir / "clay_mat_text" / "asset.png.asset",
          claytest::textBytes("fileFormatVersion: 2\nAssetId: 4101\n"));

    // Containers: typed payloads with strings, with and without the word before the type.
    Bytes body = opaaw::str("root");
    const Bytes wide = opaaw::str("node", true);
    body.insert(body.end(), wide.begin(), wide.end());
    write(dir / "clay_opaa" / "typed.opa", opaaw::container(opaaw::typed(1033, "MeshData", body)));
    write(dir / "clay_opaa" / "bare.opa",
          opaaw::container(opaaw::typed(1027, "SkinData", body, true), 64, 64));

    // Model files: an animated hierarchy with an atlas and two submeshes, and an old layout.
    modelw::Model m = modelw::simple(1033);
    m.nodes = {{"root", -1, {0, 1, 0}}, {"arm", 0}, {"water", 0}, {"glow", 1}};
    m.mats.push_back(modelw::mat("M/B.mat.asset"));
    m.entries.push_back(modelw::quad(1));
    m.entries[1].submeshes.push_back({1, 0, 3, 0});
    m.instances = {{1, 0, 0, 0, 0}, {2, 1, 0, 0, 3}, {3, 1, 0, 0, 1}};
    write(dir / "clay_model" / "animated.fbx.opa", modelw::build(m));
    modelw::Model old = modelw::simple(1027);
    old.instances.clear();
    write(dir / "clay_model" / "old.fbx.opa", modelw::build(old));

    // Track files: node channels with a frame rate and a UV channel; material tints and UVs.
    Bytes scene = animw::frameRate(24);
    animw::add(scene, animw::token("Door"));
    animw::add(scene, animw::channel("Translation", animw::ramp(4, 3)));
    animw::add(scene, animw::channel("Rotation", {0, 0, 0, 1, 0, 0, -0.7f, -0.7f, 0, 0, 0, 1}));
    animw::add(scene, animw::channel("Scale", animw::ramp(2, 3, 1)));
    animw::add(scene, animw::token("Water"));
    animw::add(scene, animw::channel("UVTransform", {1, 0, 0, 0, 1, 0, 1, 0, 0.01f, 0, 1, 0}));
    write(dir / "clay_tracks" / "scene.sanim.opa", animw::trackFile(scene));
    Bytes mat = animw::token("Glow");
    animw::add(mat, animw::channel("MaterialTint", animw::ramp(3, 4)));
    animw::add(mat, animw::token("Screen"));
    animw::add(mat, animw::channel("UVTransform", animw::ramp(2, 6)));
    write(dir / "clay_tracks" / "glow.mat.sanim.opa", animw::trackFile(mat));

    // A skeleton with the word after its version, and a clip of 2 bones and 3 frames.
    write(dir / "clay_clips" / "walk.skel.opa", animw::skeleton(1032, {-1, 0}));
    write(dir / "clay_clips" / "walk.anim.opa", animw::clip({"Hip", "Leg"}, 3, true));

    // Vertex animation: 4 vertices over 3 frames with key/value data.
    write(dir / "clay_vat" / "flag_vatdata.exr.opa", animw::vat(4, 3, 0x1406, -1, 8));

    // Skins: two submeshes over joints of the check's clip with a material name, and the
    // scanned joint form.
    skinw::Skin skin = skinw::strip(6, 3);
    skin.joints = {"hip", "knee", "j1"};
    skin.materials = {"Mats/Fur.mat.asset"};
    skin.vertices[2].w[0] = 0.5f, skin.vertices[2].w[1] = 0.5f, skin.vertices[2].j[1] = 1;
    skin.submeshes = {{0, 0, 6, 0}, {1, 3, 6, 0}};
    write(dir / "clay_skin" / "body.skin.opa", skinw::build(skin));
    skin.scanned = true;
    skin.version = 1027;
    write(dir / "clay_skin" / "scanned.skin.opa", skinw::build(skin));
    return 0;
}
