// Writes the seed inputs of the baked scene fuzz target with the project's own writers:
// bake_fuzz_seeds DIR (DIR/unbake/ gets the files). The committed seeds under
// bake/tests/fuzz/seeds/ were made with it.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bake/tests/baked_fixture.h"
#include "testing/baked_scene_writer.h"

namespace fs = std::filesystem;

namespace {

void write(const fs::path& p, const std::vector<uint8_t>& b) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    if (!out) {
        std::fprintf(stderr, "bake_fuzz_seeds: cannot write %s\n", p.c_str());
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bake_fuzz_seeds DIR\n");
        return 2;
    }
    const fs::path dir = fs::path(argv[1]) / "unbake";
    fs::create_directories(dir);
    HslScene s = bakedtest::fullScene();
    s.meshes.resize(2);
    s.meshSource.resize(2);
    s.animatedMeshes = {1};
    s.animGroups[0].meshes = {0};
    bakedtest::Extras x;
    x.fog.set = 1;
    x.fog.density = 0.5f;
    x.walkGrid = "g";
    write(dir / "v13_small.bin", bakedtest::writeScene(s, x));
    HslScene legacy = s;
    legacy.world.walkablePositions = bakedtest::floats(9, 1);
    legacy.world.walkableIndices = {0, 1, 2};
    for (uint32_t v : {2u, 3u, 5u, 9u, 12u})
        write(dir / ("v" + std::to_string(v) + ".bin"), bakedtest::writeScene(legacy, x, v));
    write(dir / "empty_v13.bin", bakedtest::writeScene(HslScene{}));
    return 0;
}
