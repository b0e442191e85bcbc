// Package loading: an environment package through the extraction cache, then its baked scene
// or its homes and models.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "bake/unbake.h"
#include "core/world_json.h"
#include "import/hsl_scene.h"
#include "package/oenv_extract.h"

namespace {

// The whole file, empty when it cannot be opened or read.
std::vector<uint8_t> fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::vector<uint8_t> out((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    if (in.bad()) return {};
    return out;
}

}  // namespace

bool loadOenv(const std::string& path, HslScene& scene, std::string& error) {
    const std::string root = oenvCacheRoot();
    if (root.empty()) {
        // No safe place to unpack: refuse rather than unpack under the working directory.
        error = "no cache folder for packages: " + path;
        return false;
    }
    OenvManifest manifest;
    std::vector<std::string> homes, models;
    std::string edits;
    if (!oenvExtract(path, root, manifest, homes, models, edits, error)) return false;
    const bool baked = !manifest.scene.empty();
    if (baked) {
        const std::vector<uint8_t> bytes = fileBytes(manifest.scene);
        if (!unbakeScene(bytes.data(), bytes.size(), scene, error)) {
            error += ": " + path;
            return false;
        }
        scene.sourceFiles.resize(scene.sources.size());
    } else {
        std::vector<std::string> inputs = homes;
        inputs.insert(inputs.end(), models.begin(), models.end());
        if (inputs.empty()) {
            error = "empty environment: " + path;
            return false;
        }
        if (!loadHslScene(inputs, scene, error)) return false;
    }
    scene.packagePath = path;
    scene.packageEdits = edits;
    if (!manifest.world.empty()) {
        const std::vector<uint8_t> text = fileBytes(manifest.world);
        HomeWorld world;
        if (!text.empty() && worldFromJson(std::string(text.begin(), text.end()), world))
            scene.world = std::move(world);
    }
    std::fprintf(stderr, "[scene] environment %s (%s): %zu meshes\n", manifest.name.c_str(),
                 baked ? "baked" : "from its homes", scene.meshes.size());
    return true;
}
