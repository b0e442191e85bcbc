// The home report: what in a loaded home is costly or broken, with counts and sizes, the meshes
// with the most triangles, the biggest textures and a list of findings for the home's author.
// Made on the loader thread after every load; shown as JSON by the dashboard panel and written
// as text to the logs folder. Also printed by the packer's report command.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/home_world.h"
#include "core/hsl_scene.h"

// One finding.
struct HomeProblem {
    int32_t level = 0;  // 0 note, 1 warning, 2 problem
    std::string what;   // the sentence shown to the user
    int32_t mesh = -1;  // index into HomeReport::meshNames; -1 for the whole home
};

// One distinct texture (compressed source or decoded image) while the report is made, and one
// entry of the biggest-textures list.
struct TexUse {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t mips = 0;    // levels of a compressed texture, 1 for a decoded image
    double mb = 0;        // data size in MiB
    uint64_t meshes = 0;  // mesh slots using it
    int32_t mesh = -1;    // first mesh using it
};

struct HomeReport {
    struct Mesh {
        uint64_t tris = 0;
        int32_t mesh = -1;
    };
    using Tex = TexUse;

    std::string name;
    std::string format;
    uint64_t meshes = 0;
    uint64_t triangles = 0;
    uint64_t vertices = 0;
    uint64_t emptyMeshes = 0;
    uint64_t seeThrough = 0;
    uint64_t seeThroughTris = 0;
    uint64_t cutout = 0;
    uint64_t skinned = 0;
    uint64_t animated = 0;
    uint64_t lightmapped = 0;
    uint64_t sky = 0;
    uint64_t programs = 0;
    uint64_t textures = 0;
    double textureMB = 0;
    double decodedMB = 0;
    double geometryMB = 0;
    uint64_t spawns = 0;
    uint64_t seats = 0;
    uint64_t hotspots = 0;
    uint64_t colliders = 0;
    uint64_t wallSpots = 0;
    uint64_t gravityZones = 0;
    double walkArea = -1;  // m², -1 without a walk grid
    double loadSec = 0;    // filled in by the runtime
    std::vector<Mesh> biggestMeshes;    // at most 8, most triangles first
    std::vector<Tex> biggestTextures;   // at most 8, most MiB first
    std::vector<HomeProblem> problems;  // highest level first
    std::vector<std::string> meshNames;

    // `text` as a JSON string, quotes included: quotes and backslashes escaped, bytes below 0x20
    // dropped, every other byte copied (the statistics file quotes its strings the same way).
    static std::string q(const std::string& text);
    // x with "%.*f" and `decimals` decimals; a value that is not finite prints as 0.
    static std::string num(double x, int decimals);

    // The display name of mesh `index`; empty for an index outside meshNames.
    const std::string& meshName(int64_t index) const;
    // The highest problem level, 0 without problems.
    int32_t highestLevel() const;
    // One line of JSON followed by "\n".
    std::string json() const;
    // Text lines, each ending in "\n".
    std::string text() const;
    // The lines of text() for the findings of `level` or higher, in the same words.
    std::string findingLines(int32_t level) const;
};

// Decimal width, "x", decimal height.
std::string sizeText(const TexUse& texture);

// The report of a loaded scene. `world` is its walk world (made by walkWorld) or null; with
// null the scene's own world is counted and the checks needing a walk grid are skipped. Never
// fails: any scene content (hostile counts, indices past the vertices, non-finite positions)
// only gives findings.
HomeReport makeHomeReport(const HslScene& scene, const HomeWorld* world);
