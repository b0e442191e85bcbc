// The HSL home loader record: one per input of a load, made empty by the scene-loading entry,
// filled on that input's own thread, read by the merge and the lightmap overrides once every
// thread has joined, and destroyed when the load ends. It owns everything it holds, except the
// compressed-clip handles of its rig clips, which pass on to the scene that keeps them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/home_world.h"
#include "core/hsl_scene.h"
#include "core/mesh_data.h"
#include "core/tex_source.h"
#include "core/tinyjson.h"
#include "import/mat_override.h"

struct SceneLoader {
    // One mesh driven by a rig, with the copies the rig pass makes of its vertex data.
    struct SkinRec {
        int32_t mesh = -1;                  // index into `meshes`
        std::vector<float> bindPositions;   // 3 a vertex
        std::vector<uint8_t> jointIndices;  // 4 a vertex, remapped onto the skeleton
        std::vector<uint8_t> jointWeights;  // 4 a vertex
    };

    // One rig of the home.
    struct AnimGroup {
        RendSkel skeleton;
        RendClip clip;
        std::vector<SkinRec> skins;
    };

    // A spawn marker read from the scene text.
    struct SpawnPt {
        std::string name;
        std::string tag;
        float position[3] = {0, 0, 0};
        float rotation[3] = {0, 0, 0};
        int32_t marker = -1;  // index of its marker mesh in `meshes`, -1 before it exists
    };

    std::vector<MeshData> meshes;
    std::vector<uint8_t> iblPixels;  // equirectangular image-based-lighting picture
    uint32_t iblWidth = 0;
    uint32_t iblHeight = 0;
    uint8_t verbose = 0;

    // Keyed by the 13-character entity key of an entity id or sourceId.
    std::map<std::string, std::string> entityNames;
    std::map<std::string, std::vector<uint8_t>> overrideLightmaps;     // lightmap texture bytes
    std::map<std::string, std::array<float, 4>> lightmapUvTransforms;  // scale u, v, offset u, v
    // Baked lightmap texture bytes by lightmap key (a lower-case stem of the asset path).
    std::map<std::string, std::vector<uint8_t>> lightmapCache;
    // Material-override deltas, keyed by the entity key of the object they change.
    std::map<std::string, std::vector<MatOverride>> constantOverrides;
    // Each texture with the name hash of its parameter.
    std::map<std::string, std::vector<std::pair<uint32_t, std::shared_ptr<const TexSource>>>>
        textureOverrides;
    std::map<std::string, std::vector<uint8_t>> lightmapOverrides;  // lightmap texture bytes

    float nearClip = 0;
    float farClip = 0;
    std::vector<std::string> skipped;  // meshes skipped or failed
    std::vector<AnimGroup> animGroups;
    std::vector<SpawnPt> spawnPoints;
    HomeWorld world;

    // Loads the HSL home of the APK at `apkPath` (outside input) into the members above,
    // reading its scene archive through the scene-archive cache. False on a fatal fault (one
    // "FATAL: " line, verbose only) or when no entity or unclaimed mesh was built; the members
    // then hold what was filled. Prints the "[LOAD REPORT] " lines whatever `verbose` says.
    // One call per loader; loaders of different inputs may load on different threads.
    bool load(const std::string& apkPath);
    // Binds baked lightmaps to `meshes` (this loader's own), with names and candidates from
    // `other` too when it is not null.
    void applyLightmapOverrides(std::vector<MeshData>& meshes, const SceneLoader* other);

    // Why the last load failed, once its input was known for an HSL home (it has a scene
    // archive): the first fatal fault, as one short lower-case text; empty otherwise.
    std::string failure;

    // With `verbose` set, "[LOADER] " + the formatted text + a newline on standard error.
    void log(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    // Keeps the formatted text as `failure` unless one is kept already; returns false.
    bool fail(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // True when the HSTF entity has a component of the exact mesh class: it draws something.
    static bool entityDrawn(const tinyjson::Value& entity);
    // The vertical extent of a collider placed by its world matrix (metres).
    static float verticalExtent(const WorldCollider& collider);
};
