// Reading a home's edits and applying its object edits to the meshes on screen.
#include "runtime/edits_apply.h"

#include <cstdio>

#include "render/renderer.h"

// Finds the edits file that belongs to a home and writes its object edits onto the renderer's mesh
// records, leaving the scene's own meshes unchanged. A file beside the home that does not load
// falls through to the packaged one.
bool homeEditsFor(const HslScene& scene, const std::string& homePath, HomeEdits& edits,
                  std::string& editsPath) {
    const std::string beside = homePath + ".edits.json";
    if (loadHomeEdits(beside, edits)) {
        editsPath = beside;
        return true;
    }
    if (!scene.packageEdits.empty() && loadHomeEdits(scene.packageEdits, edits)) {
        editsPath = scene.packageEdits;
        return true;
    }
    edits = HomeEdits();
    editsPath.clear();
    return false;
}

void applyEdits(HslRenderer& renderer, const HslScene& scene, const std::string& homePath) {
    HomeEdits edits;
    std::string editsPath;
    if (!homeEditsFor(scene, homePath, edits, editsPath)) return;
    size_t applied = 0;
    for (const ObjectEdit& e : edits.objects) {
        if (e.index < 0 || size_t(e.index) >= scene.meshes.size()) continue;
        // The name check keeps an edit saved for a different mesh order from moving the wrong
        // mesh.
        if (e.name != scene.meshes[size_t(e.index)].name) continue;
        // Runs to the end because several records can share one meshIndex; applied counts records,
        // so it can exceed the number of edits.
        for (size_t i = 0; i < renderer.gpuMeshes.size(); ++i) {
            if (renderer.gpuMeshes[i].meshIndex != e.index) continue;
            renderer.setMeshWorld(i, e.world);
            renderer.gpuMeshes[i].shown = e.deleted ? 0 : 1;
            ++applied;
        }
    }
    std::fprintf(stderr, "[orvel-home] applied %zu of %zu object edits\n", applied,
                 edits.objects.size());
}
