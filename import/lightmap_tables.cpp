#include "import/lightmap_tables.h"

#include "core/ascii.h"

void collectOverrideLightmaps(const SceneLoader& own, const SceneLoader* other,
                              const SceneLoader& from, LightmapNameTables& tables) {
    for (const auto& [key, bytes] : from.overrideLightmaps) {
        if (bytes.empty()) continue;
        auto found = own.entityNames.find(key);
        if (found == own.entityNames.end()) {
            if (!other) continue;
            found = other->entityNames.find(key);
            if (found == other->entityNames.end()) continue;
        }
        const std::string name = asciiLower(found->second);
        tables.lightmaps[name] = &bytes;
        if (const auto t = from.lightmapUvTransforms.find(key); t != from.lightmapUvTransforms.end())
            tables.transforms[name] = &t->second;
    }
}
